// Host read failures and interruptions, and destinations whose pages are
// write-protected the way tracked guest memory is.
#include <signal.h>
#include <sys/mman.h>

#include <atomic>
#include <cstring>

#include "fs/archive.h"
#include "tests/fs/fs_test_util.h"
#include "tests/fs/pread_fault.h"
#include "tests/support/wua_writer.h"

namespace zorv::fs {
namespace {

using test::pattern_bytes;
using test::TempDir;

// Declared before anything else in a test, so its destructor runs last, also when an ASSERT
// returns early, and no later test inherits a fault. The constructor drops the calls counted so
// far, because one test checks an exact count.
struct FaultSwitches {
  FaultSwitches() { test::take_pread_calls(); }
  ~FaultSwitches() {
    test::set_pread_eintr(false);
    test::set_pread_fail_after(-1);
  }
};

TEST(HostFaults, InterruptedReadsAreRetried) {
  FaultSwitches guard;
  TempDir dir;
  // 2.5 MiB, read in chunks of 1 MiB: 1 + 1 + 0.5 makes three chunks.
  const auto data = pattern_bytes(2621440, 5);
  test::write_file(dir / "f.bin", data);
  ASSERT_TRUE(support::write_wua(dir / "a.wua", {{"f.bin", data}}));

  test::set_pread_eintr(true);
  auto host = host_tree(dir.path());
  auto got = host->read_all("f.bin");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, data);
  EXPECT_EQ(test::take_pread_calls(), 6);  // three chunks, each interrupted once

  // Interruptions are still on here, so both opening the archive and reading from it have to
  // retry.
  std::string err;
  auto archive = ZArchive::open(dir / "a.wua", &err);
  ASSERT_NE(archive, nullptr) << err;
  auto in_archive = archive->subtree("")->read_all("f.bin");
  ASSERT_TRUE(in_archive);
  EXPECT_EQ(*in_archive, data);
}

TEST(HostFaults, ErrorInSecondChunkGivesTheFirst) {
  FaultSwitches guard;
  TempDir dir;
  const auto data = pattern_bytes(3 << 20, 6);
  test::write_file(dir / "f.bin", data);
  auto reader = host_tree(dir.path())->open("f.bin");
  ASSERT_NE(reader, nullptr);
  std::vector<std::uint8_t> buf(data.size());
  // One call succeeds, then calls fail: of the 3 MiB asked for, the read returns the 1 MiB it
  // already has instead of reporting nothing.
  test::set_pread_fail_after(1);
  ASSERT_EQ(reader->read(0, buf.data(), buf.size()), 1u << 20);
  EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + (1 << 20), data.begin()));
  // The same reader must deliver the whole file once reads work again, so a failure leaves no
  // lasting state in it.
  test::set_pread_fail_after(-1);
  EXPECT_EQ(reader->read(0, buf.data(), buf.size()), data.size());
}

TEST(HostFaults, ArchiveOpenWithFailingReads) {
  FaultSwitches guard;
  TempDir dir;
  ASSERT_TRUE(support::write_wua(dir / "a.wua", {{"f.bin", pattern_bytes(100000, 7)}}));
  std::string err;
  // Not even the first read succeeds, and the reader reports this as a file that is too small.
  test::set_pread_fail_after(0);
  EXPECT_EQ(ZArchive::open(dir / "a.wua", &err), nullptr);
  EXPECT_EQ(err, "file too small");
  test::set_pread_fail_after(1);  // the footer reads, the index does not
  EXPECT_EQ(ZArchive::open(dir / "a.wua", &err), nullptr);
  EXPECT_EQ(err, "cannot read the archive index");
  // The same file now opens, which shows that the two refusals came from the injected failures and
  // not from the archive.
  test::set_pread_fail_after(-1);
  EXPECT_NE(ZArchive::open(dir / "a.wua", &err), nullptr);
}

// Tracked guest pages are read-only until the fault handler unprotects
// them. A host read call writing there would fail with EFAULT instead of
// faulting; plain copies fault, get unprotected and go on.
std::uint8_t* g_area = nullptr;
// A signal handler gets no argument of its own, so the area's bounds reach it through globals.
// They are set before the handler is installed.
std::size_t g_area_size = 0;
std::atomic<int> g_faults{0};

// Returning from the handler runs the faulting instruction again. It now succeeds because the
// whole area was made writable, so later pages do not fault in the same read.
void unprotect_on_fault(int, siginfo_t* info, void*) {
  auto* addr = static_cast<std::uint8_t*>(info->si_addr);
  if (addr >= g_area && addr < g_area + g_area_size) {
    ::mprotect(g_area, g_area_size, PROT_READ | PROT_WRITE);
    g_faults++;
    return;
  }
  ::signal(SIGSEGV, SIG_DFL);  // not ours: fault again and stop
}

TEST(HostFaults, WriteProtectedDestinationIsFilled) {
  TempDir dir;
  // 1.5 MiB fits the 2 MiB area and takes the host reader more than one 1 MiB chunk.
  const auto data = pattern_bytes(1572864, 8);
  test::write_file(dir / "f.bin", data);
  ASSERT_TRUE(support::write_wua(dir / "a.wua", {{"f.bin", data}}));
  std::string err;
  auto archive = ZArchive::open(dir / "a.wua", &err);
  ASSERT_NE(archive, nullptr) << err;
  // The trees are held only by temporaries of this statement, so each reader has to keep working
  // without them.
  std::unique_ptr<FileReader> readers[2] = {host_tree(dir.path())->open("f.bin"), archive->subtree("")->open("f.bin")};

  g_area_size = 2 << 20;
  void* area = ::mmap(nullptr, g_area_size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(area, MAP_FAILED);
  g_area = static_cast<std::uint8_t*>(area);
  struct sigaction sa{}, old{};
  sa.sa_sigaction = unprotect_on_fault;
  // Selects the three-argument handler, which the fault address in `si_addr` depends on.
  sa.sa_flags = SA_SIGINFO;
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(::sigaction(SIGSEGV, &sa, &old), 0);
  for (auto& r : readers) {
    ASSERT_NE(r, nullptr);
    // The handler left the area writable after the previous reader, so without this the second one
    // would never meet a protected page.
    ASSERT_EQ(::mprotect(g_area, g_area_size, PROT_READ), 0);
    g_faults = 0;
    EXPECT_EQ(r->read(0, g_area, data.size()), data.size());
    EXPECT_EQ(std::memcmp(g_area, data.data(), data.size()), 0);
    // Shows that the destination really was protected when the copy reached it.
    EXPECT_GE(g_faults.load(), 1);
  }
  ::sigaction(SIGSEGV, &old, nullptr);
  ::munmap(area, g_area_size);
}

}  // namespace
}  // namespace zorv::fs
