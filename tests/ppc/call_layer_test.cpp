// The call layer: import registry and thunks, indirect calls, the fake-address
// map and override slots. Each test uses thunks no other test calls, because a
// thunk binds once per process.
#include <cstdlib>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <latch>
#include <set>
#include <thread>
#include <vector>

#include "ppc/call_layer.h"
#include "recomp/out/imports.h"
#include "recomp/out/translated.h"

using namespace zorv::ppc;

namespace {

Context fresh() { return Context{}; }

// Host functions that mark the context so that a test sees which one ran.
void set_r3_1(Context& c, std::uint8_t*) { c.gpr[3] = 1; }
void set_r3_2(Context& c, std::uint8_t*) { c.gpr[3] = 2; }
void set_r3_7(Context& c, std::uint8_t*) { c.gpr[3] = 7; }

// ---- import registry and thunks --------------------------------------------

TEST(ImportRegistry, RegisterResolveReplace) {
  EXPECT_EQ(resolve_import("test.Nothing"), nullptr);
  register_import("test.Twice", set_r3_1);
  EXPECT_EQ(resolve_import("test.Twice"), &set_r3_1);
  register_import("test.Twice", set_r3_2);
  EXPECT_EQ(resolve_import("test.Twice"), &set_r3_2);
  register_import(nullptr, set_r3_1);  // ignored
  EXPECT_EQ(resolve_import(nullptr), nullptr);
}

TEST(ImportThunk, FirstCallBindsToLastRegistration) {
  register_import("coreinit.OSGetTime", set_r3_1);
  register_import("coreinit.OSGetTime", set_r3_2);
  Context c = fresh();
  import_coreinit_OSGetTime(c, nullptr);
  EXPECT_EQ(c.gpr[3], 2u);
}

TEST(ImportThunk, LaterRegistrationDoesNotReachABoundThunk) {
  register_import("coreinit.OSGetSystemTime", set_r3_1);
  Context c = fresh();
  import_coreinit_OSGetSystemTime(c, nullptr);
  EXPECT_EQ(c.gpr[3], 1u);
  register_import("coreinit.OSGetSystemTime", set_r3_2);
  c.gpr[3] = 0;
  import_coreinit_OSGetSystemTime(c, nullptr);
  EXPECT_EQ(c.gpr[3], 1u);
  EXPECT_EQ(resolve_import("coreinit.OSGetSystemTime"), &set_r3_2);
}

std::atomic<int> g_reached_a{0};
std::atomic<int> g_reached_b{0};
void count_a(Context&, std::uint8_t*) { g_reached_a.fetch_add(1); }
void count_b(Context&, std::uint8_t*) { g_reached_b.fetch_add(1); }

// Eight threads make the first call of one thunk together while another thread
// keeps switching the registration: all eight reach the same function.
TEST(ImportThunk, EightThreadsFirstCallReachOneFunction) {
  register_import("coreinit.OSGetCoreId", count_a);
  std::atomic<bool> stop{false};
  std::latch go(9);
  std::thread flipper([&] {
    go.arrive_and_wait();
    for (unsigned i = 0; !stop.load(); ++i) register_import("coreinit.OSGetCoreId", (i & 1) ? count_a : count_b);
  });
  std::vector<std::thread> callers;
  for (int t = 0; t < 8; ++t) {
    callers.emplace_back([&] {
      Context c = fresh();
      go.arrive_and_wait();
      import_coreinit_OSGetCoreId(c, nullptr);
    });
  }
  for (auto& t : callers) t.join();
  stop.store(true);
  flipper.join();
  EXPECT_TRUE((g_reached_a.load() == 8 && g_reached_b.load() == 0) ||
              (g_reached_a.load() == 0 && g_reached_b.load() == 8))
      << "a " << g_reached_a.load() << ", b " << g_reached_b.load();
}

std::vector<std::string>* g_traced = nullptr;
void record_trace(const char* name) { g_traced->push_back(name); }

TEST(ImportThunk, TraceHookSeesEveryCall) {
  std::vector<std::string> traced;
  g_traced = &traced;
  register_import("coreinit.OSGetThreadAffinity", set_r3_7);
  import_trace_hook = record_trace;
  Context c = fresh();
  import_coreinit_OSGetThreadAffinity(c, nullptr);
  import_coreinit_OSGetThreadAffinity(c, nullptr);
  import_trace_hook = nullptr;
  import_coreinit_OSGetThreadAffinity(c, nullptr);
  EXPECT_EQ(c.gpr[3], 7u);
  EXPECT_EQ(traced, (std::vector<std::string>{"coreinit.OSGetThreadAffinity", "coreinit.OSGetThreadAffinity"}));
}

void trace_to_stderr(const char* name) { std::fprintf(stderr, "trace %s\n", name); }

TEST(ImportThunkDeathTest, UnregisteredImportTracesThenStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        import_trace_hook = trace_to_stderr;
        Context c = fresh();
        import_nn_fp_IsInitialized__Q2_2nn2fpFv(c, nullptr);
      },
      testing::ExitedWithCode(2),
      testing::EndsWith("trace nn_fp.IsInitialized__Q2_2nn2fpFv\n"
                        "recomp: import nn_fp.IsInitialized__Q2_2nn2fpFv has no HLE implementation\n"));
}

// A thunk whose first resolution found nothing keeps that: registering the
// name afterwards (here from the trace hook, between resolution and the call)
// does not help.
void register_late(const char*) { register_import("nn_fp.Logout__Q2_2nn2fpFv", set_r3_1); }

TEST(ImportThunkDeathTest, NullResolutionIsKept) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        import_trace_hook = register_late;
        Context c = fresh();
        import_nn_fp_Logout__Q2_2nn2fpFv(c, nullptr);
      },
      testing::ExitedWithCode(2), testing::EndsWith("recomp: import nn_fp.Logout__Q2_2nn2fpFv has no HLE implementation\n"));
}

// ---- indirect calls ---------------------------------------------------------

std::string not_recompiled(const char* hex) {
  return std::string("recomp: function ") + hex + " was not recompiled (see recomp/out/emit_report.txt)\n";
}

TEST(CallIndirectDeathTest, UnknownTargetsStop) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    std::uint32_t target;
    const char* hex;
  };
  // Unaligned inside the direct table, an import-area gap, zero, past the end
  // of the direct table, and the fake-address area before any registration of
  // that address.
  const Case cases[] = {{0x02E84372u, "02E84372"}, {0xC0006060u, "C0006060"}, {0u, "00000000"},
                        {0x03196398u, "03196398"}, {0xC1FFFFF0u, "C1FFFFF0"}};
  for (const Case& k : cases) {
    EXPECT_EXIT(
        {
          Context c = fresh();
          call_indirect(c, nullptr, k.target);
        },
        testing::ExitedWithCode(2), testing::EndsWith(not_recompiled(k.hex)))
        << k.hex;
  }
}

std::uint32_t g_flushed = 0;
void fake_flush(Context& c, std::uint8_t*) { g_flushed = c.gpr[3]; }

TEST(CallIndirect, ImportStubRunsItsThunk) {
  std::vector<std::string> traced;
  g_traced = &traced;
  register_import("coreinit.DCFlushRange", fake_flush);
  import_trace_hook = record_trace;  // the thunk reports its name
  Context c = fresh();
  c.gpr[3] = 0x10001000u;
  call_indirect(c, nullptr, 0xC0006058u);
  import_trace_hook = nullptr;
  EXPECT_EQ(g_flushed, 0x10001000u);
  EXPECT_EQ(traced, std::vector<std::string>{"coreinit.DCFlushRange"});
  EXPECT_EQ(current_indirect_target(), 0xC0006058u);
}

TEST(CallIndirect, DirectTableBounds) {
  // The last entry is the demo's main; in this mode it returns 0 at once
  // (a stand-in switch).
  setenv("ZORV_DEMO", "report", 1);
  Context c = fresh();
  c.gpr[3] = 99;
  call_indirect(c, nullptr, 0x03196390u);  // the last entry: returns 0
  EXPECT_EQ(c.gpr[3], 0u);
  EXPECT_EQ(current_indirect_target(), 0x03196390u);

  // Just past the table, unaligned inside it, and an empty aligned slot inside
  // it: each falls through to the fake-address lookup.
  for (std::uint32_t target : {0x03196394u, 0x02000002u, 0x02000004u}) {
    register_indirect(target, set_r3_7);
    c.gpr[3] = 0;
    call_indirect(c, nullptr, target);
    EXPECT_EQ(c.gpr[3], 7u) << std::hex << target;
    EXPECT_EQ(current_indirect_target(), target);
  }
}

TEST(CallIndirect, LookupOrder) {
  // A translated function wins over a fake registration of its address.
  register_indirect(0x02000000u, set_r3_7);
  Context c = fresh();
  c.gpr[3] = 5;
  call_indirect(c, nullptr, 0x02000000u);  // the empty leaf leaves r3 alone
  EXPECT_EQ(c.gpr[3], 5u);
  // An import stub wins over a fake registration of its address.
  register_import("coreinit.DCTouchRange", set_r3_2);
  register_indirect(0xC0006088u, set_r3_7);
  call_indirect(c, nullptr, 0xC0006088u);
  EXPECT_EQ(c.gpr[3], 2u);
}

TEST(CallIndirect, FakeAddressIsCalledAndReplaced) {
  register_indirect(0xC1000000u, set_r3_1);
  Context c = fresh();
  call_indirect(c, nullptr, 0xC1000000u);
  EXPECT_EQ(c.gpr[3], 1u);
  EXPECT_EQ(current_indirect_target(), 0xC1000000u);
  register_indirect(0xC1000000u, set_r3_2);
  call_indirect(c, nullptr, 0xC1000000u);
  EXPECT_EQ(c.gpr[3], 2u);
}

std::uint32_t g_seen_target = 0;
void note_target(Context&, std::uint8_t*) { g_seen_target = current_indirect_target(); }

TEST(CallIndirect, TargetIsPerThread) {
  register_indirect(0xC1000100u, note_target);
  register_indirect(0xC1000104u, note_target);
  Context c = fresh();
  call_indirect(c, nullptr, 0xC1000100u);
  EXPECT_EQ(g_seen_target, 0xC1000100u);
  std::uint32_t other = 0;
  std::thread([&] {
    Context d = fresh();
    call_indirect(d, nullptr, 0xC1000104u);
    other = current_indirect_target();
  }).join();
  EXPECT_EQ(other, 0xC1000104u);
  EXPECT_EQ(current_indirect_target(), 0xC1000100u);
}

// ---- fake-address map ---------------------------------------------------------

TEST(FindIndirect, ManyRegistrationsSurviveGrowth) {
  constexpr std::uint32_t kFirst = 0xC2000000u;
  for (std::uint32_t i = 0; i < 5000; ++i) register_indirect(kFirst + 8 * i, (i & 1) ? set_r3_1 : set_r3_2);
  for (std::uint32_t i = 0; i < 5000; ++i) {
    ASSERT_EQ(find_indirect(kFirst + 8 * i), (i & 1) ? &set_r3_1 : &set_r3_2) << i;
    ASSERT_EQ(find_indirect(kFirst + 8 * i + 4), nullptr) << i;
  }
  register_indirect(0u, set_r3_7);  // address 0 is a key like any other
  EXPECT_EQ(find_indirect(0u), &set_r3_7);
  EXPECT_EQ(find_indirect(0xFFFFFFFCu), nullptr);
}

// Readers look addresses up without a lock while a writer keeps registering
// (and the map keeps growing): a registered address is always found.
TEST(FindIndirect, LookupsDuringRegistration) {
  constexpr std::uint32_t kOld = 0xC3000000u;
  constexpr std::uint32_t kNew = 0xC3800000u;
  for (std::uint32_t i = 0; i < 64; ++i) register_indirect(kOld + 4 * i, set_r3_1);
  std::atomic<std::uint32_t> published{0};
  std::atomic<bool> failed{false};
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!done.load(std::memory_order_acquire)) {
        for (std::uint32_t i = 0; i < 64; ++i)
          if (find_indirect(kOld + 4 * i) != &set_r3_1) failed.store(true);
        std::uint32_t n = published.load(std::memory_order_acquire);
        if (n > 0 && find_indirect(kNew + 4 * (n - 1)) != &set_r3_2) failed.store(true);
      }
    });
  }
  for (std::uint32_t i = 0; i < 20000; ++i) {
    register_indirect(kNew + 4 * i, set_r3_2);
    published.store(i + 1, std::memory_order_release);
  }
  done.store(true, std::memory_order_release);
  for (auto& t : readers) t.join();
  EXPECT_FALSE(failed.load());
}

// ---- overrides ------------------------------------------------------------------

TEST(Override, SetThenClearSwitchesTheDispatcher) {
  Context c = fresh();
  c.gpr[3] = 5;
  sub_02019AD4(c, nullptr);  // translated body: returns 0
  EXPECT_EQ(c.gpr[3], 0u);
  OverrideSlot* slot = set_override(0x02019AD4u, set_r3_7);
  EXPECT_EQ(slot, override_slot(0x02019AD4u));
  sub_02019AD4(c, nullptr);
  EXPECT_EQ(c.gpr[3], 7u);
  // Through the function table too: the entry is the dispatcher.
  c.gpr[3] = 0;
  call_indirect(c, nullptr, 0x02019AD4u);
  EXPECT_EQ(c.gpr[3], 7u);
  EXPECT_EQ(set_override(0x02019AD4u, nullptr), slot);
  sub_02019AD4(c, nullptr);
  EXPECT_EQ(c.gpr[3], 0u);
}

TEST(Override, OneSlotPerAddress) {
  OverrideSlot* a = override_slot(0x12345678u);
  EXPECT_EQ(override_slot(0x12345678u), a);
  EXPECT_NE(override_slot(0x1234567Cu), a);
  EXPECT_EQ(a->load(), nullptr);
}

// A hook that wraps the game's function: the translated body, then its own work.
void wrap_orig(Context& c, std::uint8_t* base) {
  sub_0259FB84__orig(c, base);
  c.gpr[3] += 40;
}

TEST(Override, HookCallsTranslatedBody) {
  set_override(0x0259FB84u, wrap_orig);
  Context c = fresh();
  c.gpr[3] = 3;
  sub_0259FB84(c, nullptr);
  EXPECT_EQ(c.gpr[3], 40u);
  set_override(0x0259FB84u, nullptr);
}

// One thread calls a dispatcher in a loop while another flips its override;
// every call runs one of the two whole.
TEST(Override, FlipWhileCalling) {
  std::atomic<bool> stop{false};
  std::atomic<bool> bad{false};
  std::thread caller([&] {
    Context c = fresh();
    while (!stop.load(std::memory_order_relaxed)) {
      c.gpr[3] = 1;
      sub_020E28A0(c, nullptr);
      if (c.gpr[3] != 0 && c.gpr[3] != 7) bad.store(true);
    }
  });
  for (int i = 0; i < 20000; ++i) set_override(0x020E28A0u, (i & 1) ? nullptr : set_r3_7);
  stop.store(true);
  caller.join();
  EXPECT_FALSE(bad.load());
  set_override(0x020E28A0u, nullptr);
  Context c = fresh();
  c.gpr[3] = 1;
  sub_020E28A0(c, nullptr);
  EXPECT_EQ(c.gpr[3], 0u);
}

}  // namespace
