// The translated code's tables and its entry point, as the call layer sees
// them.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ppc/call_layer.h"
#include "ppc/guest.h"
#include "recomp/out/imports.h"
#include "recomp/out/translated.h"

using namespace zorv::ppc;

namespace {

// One row of the generated import list, kept as the expected side when the call layer's table is
// checked.
struct ListedImport {
  std::string library;
  std::string symbol;
  std::uint32_t address;
  GuestFunction thunk;
};

// The list is built once, by expanding each row of the include file into an initializer. The row
// for coreinit and DCFlushRange, for example, becomes the two names as strings, the address and
// &import_coreinit_DCFlushRange.
const std::vector<ListedImport>& listed() {
  static const std::vector<ListedImport> v = {
#define ZORV_IMPORT(library, symbol, address) {#library, #symbol, address, &import_##library##_##symbol},
#include "recomp/out/imports.inc"
#undef ZORV_IMPORT
  };
  return v;
}

TEST(ImportTable, SortedUniqueAlignedAndMatchesTheList) {
  ASSERT_EQ(kImportCount, 578u);
  // Both sizes are asserted first because the loop uses one index for the table and the list.
  ASSERT_EQ(listed().size(), 578u);
  for (std::uint64_t i = 0; i < kImportCount; ++i) {
    const ImportEntry& e = kImportTable[i];
    EXPECT_EQ(e.address % 8, 0u) << i;
    EXPECT_EQ(e.zero, 0u) << i;
    EXPECT_NE(e.thunk, nullptr) << i;
    // The limits are the first coreinit stub and the last nn_acp stub, as in the block list of the
    // next test.
    EXPECT_GE(e.address, 0xC0006058u);
    EXPECT_LE(e.address, 0xC000CBC8u);
    if (i > 0) {
      EXPECT_LT(kImportTable[i - 1].address, e.address) << i;  // sorted and unique
    }
    EXPECT_EQ(e.address, listed()[i].address) << i;
    // Comparing the thunks row by row catches a table whose addresses are right but whose
    // functions are shifted.
    EXPECT_EQ(e.thunk, listed()[i].thunk) << i;
  }
}

TEST(ImportTable, LibraryBlocks) {
  struct Block {
    const char* library;
    unsigned count;
    std::uint32_t first, last;
  };
  // The libraries stand in address order and their counts add up to 578. The loop below relies on
  // that order, since it walks the list once and never goes back.
  const Block blocks[] = {
      {"coreinit", 146, 0xC0006058u, 0xC0007F08u}, {"snd_user", 37, 0xC0008520u, 0xC00086B8u},
      {"proc_ui", 7, 0xC0008C10u, 0xC0008C78u},    {"nsyshid", 9, 0xC0008CC8u, 0xC0008D30u},
      {"nlibcurl", 24, 0xC0008D48u, 0xC0008EE0u},  {"nsysnet", 29, 0xC0008F08u, 0xC00093D8u},
      {"gx2", 101, 0xC0009408u, 0xC0009E48u},      {"snd_core", 37, 0xC0009FF8u, 0xC000A4C8u},
      {"dmae", 2, 0xC000A788u, 0xC000A7C8u},       {"nn_save", 9, 0xC000A838u, 0xC000A920u},
      {"nn_act", 17, 0xC000A978u, 0xC000AC90u},    {"vpad", 20, 0xC000AD90u, 0xC000AF78u},
      {"nn_fp", 32, 0xC000AFD8u, 0xC000B268u},     {"nn_uds", 28, 0xC000B2C8u, 0xC000B5D8u},
      {"nn_ndm", 5, 0xC000B688u, 0xC000B718u},     {"nn_ac", 13, 0xC000BAA0u, 0xC000BCE0u},
      {"h264", 12, 0xC000BE08u, 0xC000BE90u},      {"padscore", 29, 0xC000BED8u, 0xC000C4C0u},
      {"mic", 8, 0xC000C708u, 0xC000C740u},        {"usb_mic", 9, 0xC000C788u, 0xC000C7D0u},
      {"sysapp", 2, 0xC000C868u, 0xC000C880u},     {"nn_acp", 2, 0xC000CB38u, 0xC000CBC8u},
  };
  std::size_t i = 0;
  for (const Block& b : blocks) {
    ASSERT_LT(i, listed().size());
    const std::size_t start = i;
    while (i < listed().size() && listed()[i].library == b.library) {
      if (i > start) {
        // Within a library the symbols rise by byte value, so capitals sort before small letters.
        EXPECT_LT(listed()[i - 1].symbol, listed()[i].symbol) << b.library;  // byte order
      }
      ++i;
    }
    // This must stop the test: with no matching row, the index i - 1 below would point before the
    // block, or wrap around at 0.
    ASSERT_EQ(i - start, b.count) << b.library;
    EXPECT_EQ(listed()[start].address, b.first) << b.library;
    EXPECT_EQ(listed()[i - 1].address, b.last) << b.library;
  }
  // No row may be left over after the last library.
  EXPECT_EQ(i, listed().size());
  // The first stub is DCFlushRange; the word after it is a gap.
  EXPECT_EQ(kImportTable[0].thunk, &import_coreinit_DCFlushRange);
  EXPECT_GT(kImportTable[1].address, 0xC0006060u);
}

TEST(FunctionTable, BoundsAndEntries) {
  ASSERT_GE(kFunctionCount, 3u);
  EXPECT_EQ(kFunctionTable[0].address, 0x02000000u);
  EXPECT_EQ(kFunctionTable[kFunctionCount - 1].address, 0x03196390u);
  // The map is filled during the walk so that the checks after it can look functions up by
  // address.
  std::map<std::uint32_t, GuestFunction> by_address;
  for (std::uint64_t i = 0; i < kFunctionCount; ++i) {
    const FunctionEntry& e = kFunctionTable[i];
    EXPECT_EQ(e.address % 4, 0u);
    EXPECT_EQ(e.zero, 0u);
    EXPECT_NE(e.fn, nullptr);
    if (i > 0) {
      EXPECT_LT(kFunctionTable[i - 1].address, e.address);
    }
    by_address[e.address] = e.fn;
  }
  EXPECT_EQ(by_address[kRpxStart], &sub_02E84370);
  // Every overridable function is in the table, through its dispatcher.
  unsigned overridable = 0;
// The macro pastes the hex digits twice: 02019AD4 gives the key 0x02019AD4u and the function
// sub_02019AD4. An address missing from the table yields a null entry, so the comparison fails.
#define ZORV_OVERRIDABLE(hex)                         \
  EXPECT_EQ(by_address[0x##hex##u], &sub_##hex) << #hex; \
  ++overridable;
#include "recomp/out/overrides.inc"
#undef ZORV_OVERRIDABLE
  EXPECT_EQ(overridable, 62u);
}

// A 4 GiB guest space with a committed stack, as start-up makes one.
class GuestSpace : public testing::Test {
 protected:
  static constexpr std::uint32_t kStack = 0x60000000u;
  static constexpr std::uint32_t kStackSize = 0x10000u;
  void SetUp() override {
    // The whole 32-bit range is reserved, so base_ plus a guest address always stays inside the
    // mapping. Nothing is accessible at first, and touching a page outside the stack faults.
    void* p = mmap(nullptr, std::size_t{1} << 32, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    // On failure this returns before base_ is set, so TearDown finds null and unmaps nothing.
    ASSERT_NE(p, MAP_FAILED);
    base_ = static_cast<std::uint8_t*>(p);
    ASSERT_EQ(mprotect(base_ + kStack, kStackSize, PROT_READ | PROT_WRITE), 0);
  }
  void TearDown() override {
    if (base_ != nullptr) munmap(base_, std::size_t{1} << 32);
  }
  std::uint8_t* base_ = nullptr;
};

std::vector<std::string> g_reports;
void capture_report(Context& c, std::uint8_t* base) {
  // r3 holds a guest address, and the text there is copied, so the report outlives the guest
  // memory.
  g_reports.emplace_back(reinterpret_cast<const char*>(base + c.gpr[3]));
}

using RpxStart = GuestSpace;

TEST_F(RpxStart, ReportsAndReturnsZero) {
  // The demo's main does only its report in this mode (a stand-in switch).
  setenv("ZORV_DEMO", "report", 1);
  // The registration has to come before the call, because a thunk keeps the function it finds on
  // its first use.
  register_import("coreinit.OSReport", capture_report);
  Context c{};
  // The stack pointer starts at 0x6000FFE0, 32 bytes below the top of the committed range.
  c.gpr[1] = kStack + kStackSize - 0x20;
  // r3 starts at 1 so that the 0 checked below must come from the guest code.
  c.gpr[3] = 1;
  c.lr = 0;
  call_indirect(c, base_, kRpxStart);
  ASSERT_EQ(g_reports.size(), 1u);
  EXPECT_EQ(g_reports[0], "zorv demo: __rpx_start\n");
  EXPECT_EQ(c.gpr[3], 0u);
  EXPECT_EQ(c.gpr[1], kStack + kStackSize - 0x20);  // frame popped
  EXPECT_EQ(c.lr, 0u);                              // link register restored
  // The back chain of its frame points to the caller's stack pointer.
  EXPECT_EQ(load32(base_, c.gpr[1] - 0x30), c.gpr[1]);
  // Its result came through an indirect call, the latest on this thread.
  EXPECT_EQ(current_indirect_target(), 0x03196390u);
}

}  // namespace
