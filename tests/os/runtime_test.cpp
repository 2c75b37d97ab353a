// The runtime record: environment switches, frame counting, fake code
// addresses and the heap table.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "tests/os/os_env.h"

using namespace zorv;

namespace {

int g_hits = 0;
void count_hit(ppc::Context& ctx, std::uint8_t*) {
  ++g_hits;
  ctx.gpr[3] = 0x5A5A;
}

TEST(Runtime, FakeAddressesAreCallable) {
  test::os_env();  // the memory registration made the first five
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
  for (int i = 0; i < 5; ++i) os::count_frame(none);
  EXPECT_FALSE(none.frame_limit_hit) << "no limit, never hit";
  EXPECT_EQ(none.frame_count, 5u);
  os::Runtime one;
  one.frame_limit = 1;
  EXPECT_EQ(os::count_frame(one), 1u);
  EXPECT_TRUE(one.frame_limit_hit);
}

// A heap looked up stays usable while another thread destroys it.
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
  for (int i = 0; i < 20000; ++i) {
    if (auto h = r.find_heap(0x1000)) {
      std::uint32_t a = h->alloc(16, 4);
      if (a) h->free(a);
      ++used;
    }
  }
  stop = true;
  t.join();
  SUCCEED() << used << " lookups found a heap";
}

TEST(Runtime, GuestExitOnAHostMadeThreadEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::thread t([] { os::run_guest_callback([] { throw os::GuestExit{9}; }); });
        t.join();
      },
      testing::ExitedWithCode(9), "");
}

}  // namespace
