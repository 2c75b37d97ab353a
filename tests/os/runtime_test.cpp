// The runtime record: environment switches, frame counting, fake code
// addresses and the heap table.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "tests/os/os_env.h"

using namespace zorv;

namespace {

// Checks the runtime record both as a throwaway local object and as the one the shared guest
// environment fills. The frame, environment and heap tests build their own os::Runtime, so limits
// and heaps do not carry over between tests. The fake address tests need the shared environment,
// because its registration decides which addresses are already taken. g_hits is reset by the test
// before its guest calls, and count_hit also writes r3 to show that the caller's context reaches
// it.
int g_hits = 0;
void count_hit(ppc::Context& ctx, std::uint8_t*) {
  ++g_hits;
  ctx.gpr[3] = 0x5A5A;
}

TEST(Runtime, FakeAddressesAreCallable) {
  test::os_env();  // the memory registration made the first five
  // Five earlier addresses, 4 apart, put the next free one at 0xC1000014. Other registrations in
  // this process may have taken more, hence a lower bound.
  std::uint32_t a = os::hle_function_address(count_hit);
  std::uint32_t b = os::hle_function_address(count_hit);
  EXPECT_GE(a, 0xC1000014u);
  EXPECT_EQ(b, a + 4) << "two addresses for one function, 4 apart";
  ppc::Context c = test::fresh_context();
  g_hits = 0;
  ppc::call_indirect(c, test::gbase(), a);
  ppc::call_indirect(c, test::gbase(), b);
  EXPECT_EQ(g_hits, 2);
  EXPECT_EQ(c.gpr[3], 0x5A5Au);
}

TEST(Runtime, FirstFakeAddressesBelongToTheMemoryFunctions) {
  std::uint8_t* base = test::gbase();
  EXPECT_EQ(ppc::load32(base, 0xC0007F88u), 0xC1000008u);
  EXPECT_EQ(ppc::load32(base, 0xC0007F90u), 0xC100000Cu);
  EXPECT_EQ(ppc::load32(base, 0xC0007F98u), 0xC1000010u);
}

TEST(Runtime, EnvironmentSwitches) {
  struct Case {
    const char* trace;        // null: unset
    const char* frames;       // null: unset
    bool want_trace;
    std::uint32_t want_limit;
  } cases[] = {{nullptr, nullptr, false, 0}, {"", "0", true, 0}, {"1", "3", true, 3},
               {nullptr, "12x", false, 12},  {nullptr, " 5", false, 5}, {nullptr, "+5", false, 5},
               {nullptr, "x5", false, 0},    {nullptr, "-1", false, 0}, {nullptr, "99999999999", false, 0xFFFFFFFFu}};
  // A set but empty trace variable counts as on. The frame limit takes the leading decimal digits,
  // so 12x gives 12, a negative number gives 0 and an overflowing one saturates.
  for (const Case& k : cases) {
    if (k.trace) setenv("ZORV_TRACE", k.trace, 1); else unsetenv("ZORV_TRACE");
    if (k.frames) setenv("ZORV_EXIT_AFTER_FRAMES", k.frames, 1); else unsetenv("ZORV_EXIT_AFTER_FRAMES");
    os::Runtime r;
    os::read_runtime_environment(r);
    EXPECT_EQ(r.trace, k.want_trace) << (k.trace ? k.trace : "(unset)");
    EXPECT_EQ(r.frame_limit, k.want_limit) << (k.frames ? k.frames : "(unset)");
  }
  unsetenv("ZORV_TRACE");
  unsetenv("ZORV_EXIT_AFTER_FRAMES");
}

TEST(Runtime, FrameLimit) {
  os::Runtime none;
  for (std::uint32_t i = 1; i <= 5; ++i) EXPECT_EQ(os::count_frame(none), i);
  EXPECT_EQ(none.frame_count, 5u) << "no limit: every frame counts";
  os::Runtime two;
  two.frame_limit = 2;
  EXPECT_EQ(os::count_frame(two), 1u);
  EXPECT_EQ(os::count_frame(two), 2u);
  EXPECT_EQ(os::count_frame(two), 0u) << "past the limit nothing is counted";
  EXPECT_EQ(two.frame_count, 2u);
  EXPECT_FALSE(two.frame_limit_hit) << "the frame path raises the flag once the frame is shown";
  // Swaps from several threads never count past the limit.
  os::Runtime many;
  // Four threads make 2400 attempts, of which exactly 1000 may count.
  many.frame_limit = 1000;
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < 600; ++i) os::count_frame(many);
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(many.frame_count, 1000u);
}

// A heap looked up stays usable while another thread destroys it: every
// heap found (current or already removed) answers as a whole heap would.
TEST(Runtime, HeapTableSurvivesConcurrentDestroy) {
  os::Runtime r;
  std::atomic<bool> stop{false};
  std::thread t([&] {
    while (!stop) {
      r.add_heap(0x1000, std::make_shared<os::ExpHeap>(0x1040, 0x2000));
      r.remove_heap(0x1000);
    }
  });
  int used = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (used < 2000 && std::chrono::steady_clock::now() < deadline) {
    // The returned pointer shares ownership, so the heap outlives a removal by the other thread.
    // Freeing the block makes the heap whole again, since the next lookup may find the same one.
    if (auto h = r.find_heap(0x1000)) {
      const std::uint32_t a = h->alloc(16, 4);
      ASSERT_EQ(a, 0x1040u);
      EXPECT_EQ(h->size_of(a), 16u);
      h->free(a);
      ASSERT_EQ(h->total_free(), 0x2000u - 0x1040u);
      ++used;
    }
  }
  stop = true;
  t.join();
  EXPECT_EQ(used, 2000) << "lookups that found a heap";
  EXPECT_EQ(r.find_heap(0x1000), nullptr) << "the last add was removed again";
}

TEST(Runtime, GuestExitOnAHostMadeThreadEndsTheProcess) {
  // The threadsafe style runs the death test in a freshly started process, which matters because
  // this test starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::thread t([] { os::run_guest_callback([] { throw os::GuestExit{9}; }); });
        t.join();
      },
      testing::ExitedWithCode(9), "");
}

}  // namespace
