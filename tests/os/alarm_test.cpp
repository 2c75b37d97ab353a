// Alarms: firing in deadline order on the alarm service, re-arming, cancels,
// user data, and what a callback's exit does.
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "os/coreinit_alarm.h"
#include "tests/os/threads_env.h"

namespace zorv::test {
namespace {

using ppc::Context;

// The alarm service thread, once started by these tests, lives until the
// process ends, so every death test of this program runs after threads exist:
// they re-execute the program instead of forking it.
class ThreadsafeDeathTests : public testing::Environment {
 public:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};
// The static initializer registers the environment before the first test runs. GoogleTest takes
// ownership of the object and deletes it, so nothing here may do so.
testing::Environment* const g_death_style = testing::AddGlobalTestEnvironment(new ThreadsafeDeathTests);

// Rounded down to whole ticks: coreinit_test.cpp turns the same 62156 ticks into 0 ms and 999 us,
// so n * kTicksPerMs falls a hair short of n milliseconds.
constexpr std::uint32_t kTicksPerMs = 62156;

// One callback run: the alarm from r3, the number of the callback that ran, the guest stack
// pointer, the context argument from r4, and the size of the host stack it ran on.
struct Fired {
  std::uint32_t alarm, which, r1, r4;
  std::size_t stack;
};

// Every callback run, in order.
struct FireLog {
  // Guards fired, which the alarm service appends to while the test thread reads it.
  std::mutex m;
  std::condition_variable cv;
  std::vector<Fired> fired;
};
// Allocated once and left alive on purpose: the service thread lasts until the process ends and
// may still log while static objects are being destroyed.
FireLog& fire_log() {
  static auto* l = new FireLog;
  return *l;
}

void note_fired(const Context& c, std::uint32_t which) {
  pthread_attr_t a;
  std::size_t stack = 0;
  // Asks for the attributes of the running thread, so the size is that of the host thread that
  // executes the callback, not of the test's own.
  pthread_getattr_np(pthread_self(), &a);
  pthread_attr_getstacksize(&a, &stack);
  pthread_attr_destroy(&a);
  {
    // The inner scope drops the lock before the notify, so a woken waiter can take it at once.
    std::lock_guard<std::mutex> g(fire_log().m);
    fire_log().fired.push_back({c.gpr[3], which, c.gpr[1], c.gpr[4], stack});
  }
  fire_log().cv.notify_all();
}

// Takes the log's mutex, which is not recursive. Code that already holds it must count by itself,
// as the predicate in wait_fired does.
std::size_t fire_count(std::uint32_t alarm) {
  std::lock_guard<std::mutex> g(fire_log().m);
  return static_cast<std::size_t>(std::count_if(fire_log().fired.begin(), fire_log().fired.end(),
                                                [&](const Fired& f) { return f.alarm == alarm; }));
}

// The runs of the given alarms, in firing order.
std::vector<Fired> fired_of(std::initializer_list<std::uint32_t> alarms) {
  // Returns copies, so a test can examine them without the lock. The filter matters because the
  // log is not cleared between tests and still holds earlier runs.
  std::lock_guard<std::mutex> g(fire_log().m);
  std::vector<Fired> out;
  for (const Fired& f : fire_log().fired) {
    if (std::find(alarms.begin(), alarms.end(), f.alarm) != alarms.end()) out.push_back(f);
  }
  return out;
}

// Counts before it first sleeps, so a run logged before this call is seen too. More than n runs
// also satisfy it; tests that need an exact number settle and count afterwards. Gives false after
// ten seconds.
bool wait_fired(std::uint32_t alarm, std::size_t n) {
  std::unique_lock<std::mutex> g(fire_log().m);
  return fire_log().cv.wait_for(g, std::chrono::seconds(10), [&] {
    return static_cast<std::size_t>(std::count_if(fire_log().fired.begin(), fire_log().fired.end(),
                                                  [&](const Fired& f) { return f.alarm == alarm; })) >= n;
  });
}

std::uint32_t callback_a() {
  static const std::uint32_t a = os::hle_function_address([](Context& c, std::uint8_t*) { note_fired(c, 1); });
  return a;
}
std::uint32_t callback_b() {
  static const std::uint32_t a = os::hle_function_address([](Context& c, std::uint8_t*) { note_fired(c, 2); });
  return a;
}
// Arms its own alarm again until it has run three times.
std::uint32_t callback_rearm() {
  // The lambda can name callback_rearm because it runs after the static has its address. Logging
  // comes first so that the count includes the present run: runs 1 and 2 see 1 and 2 and arm again
  // 5 ms ahead, run 3 sees 3 and stops.
  static const std::uint32_t a = os::hle_function_address([](Context& c, std::uint8_t*) {
    note_fired(c, 3);
    if (fire_count(c.gpr[3]) < 3) imp(c, "coreinit.OSSetAlarm", {c.gpr[3], 0, 0, 5 * kTicksPerMs, callback_rearm()});
  });
  return a;
}
// Leaves through OSExitThread.
std::uint32_t callback_exit_thread() {
  static const std::uint32_t a = os::hle_function_address([](Context& c, std::uint8_t*) {
    note_fired(c, 4);
    imp(c, "coreinit.OSExitThread", {1});
    note_fired(c, 5);  // never reached
  });
  return a;
}

// Each alarm's guest address is its identity in the log, so tests make new alarms instead of
// sharing one.
std::uint32_t new_alarm() {
  thread_env();
  const std::uint32_t a = os_env().alloc_hle(64, 8);
  call("coreinit.OSCreateAlarm", {a});
  return a;
}

// A 64-bit argument takes a register pair that starts at an odd register. The alarm is in r3, so
// r4 is a filler, the ticks go in r5 (high) and r6 (low), and the callback in r7.
std::uint32_t set_alarm(std::uint32_t alarm, std::uint64_t ticks, std::uint32_t callback) {
  return call("coreinit.OSSetAlarm", {alarm, 0, static_cast<std::uint32_t>(ticks >> 32),
                                      static_cast<std::uint32_t>(ticks), callback})
      .gpr[3];
}

// Gives an unwanted extra run time to reach the log before a test counts.
void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(40)); }

TEST(Alarms, ZeroDelayFiresOnceOnTheAlarmStack) {
  const std::uint32_t a = new_alarm(), b = new_alarm();
  EXPECT_EQ(set_alarm(a, 0, callback_a()), 1u);
  ASSERT_TRUE(wait_fired(a, 1));
  EXPECT_EQ(set_alarm(b, 0, callback_a()), 1u);
  ASSERT_TRUE(wait_fired(b, 1));
  settle();
  const std::vector<Fired> f = fired_of({a, b});
  ASSERT_EQ(f.size(), 2u);
  for (const Fired& x : f) {
    // The stack top is 0x64000000. Both alarms start 32 bytes below it, so the second callback
    // begins with a fresh stack and not below the first one's frame.
    EXPECT_EQ(x.r1, 0x63FFFFE0u);
    EXPECT_EQ(x.r1, os::kAlarmStackTop - 32);
    EXPECT_EQ(x.r4, f[0].r4);  // one context block for every callback
    EXPECT_GE(x.r4, core::GuestMemory::kHleStart);
    EXPECT_LT(x.r4, core::GuestMemory::kHleEnd);
    EXPECT_EQ(x.r4 % 8, 0u);
    EXPECT_GE(x.stack, os::kGuestHostStackBytes);
  }
}

TEST(Alarms, FireInDeadlineOrder) {
  const std::uint32_t a = new_alarm(), b = new_alarm(), c = new_alarm();
  // Armed in an order that differs from the deadlines, so neither arming order nor its reverse
  // passes. Waiting for a, the latest, suffices: b and c must be in the log by then.
  set_alarm(a, 90 * kTicksPerMs, callback_a());
  set_alarm(b, 30 * kTicksPerMs, callback_a());
  set_alarm(c, 60 * kTicksPerMs, callback_a());
  ASSERT_TRUE(wait_fired(a, 1));
  const std::vector<Fired> f = fired_of({a, b, c});
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[0].alarm, b);
  EXPECT_EQ(f[1].alarm, c);
  EXPECT_EQ(f[2].alarm, a);
}

TEST(Alarms, SettingAgainReplacesDeadlineAndCallback) {
  const std::uint32_t a = new_alarm();
  set_alarm(a, 20 * kTicksPerMs, callback_a());
  set_alarm(a, 50 * kTicksPerMs, callback_b());
  ASSERT_TRUE(wait_fired(a, 1));
  // If the first setting were still armed, callback_a would have logged 1 at 20 ms, and the size
  // check below would find two runs.
  settle();
  const std::vector<Fired> f = fired_of({a});
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].which, 2u);
}

TEST(Alarms, RearmingInItsOwnCallbackRepeats) {
  const std::uint32_t a = new_alarm();
  set_alarm(a, 0, callback_rearm());
  ASSERT_TRUE(wait_fired(a, 3));
  // A fourth run would be due 5 ms after the third, well inside this wait.
  settle();
  EXPECT_EQ(fire_count(a), 3u);
}

TEST(Alarms, Cancels) {
  const std::uint32_t a = new_alarm(), never = new_alarm();
  set_alarm(a, 30 * kTicksPerMs, callback_a());
  // The answer is 1 whether the alarm was armed, was created but not armed, or has no record.
  EXPECT_EQ(call("coreinit.OSCancelAlarm", {a}).gpr[3], 1u);
  EXPECT_EQ(call("coreinit.OSCancelAlarm", {never}).gpr[3], 1u);
  EXPECT_EQ(call("coreinit.OSCancelAlarm", {kScratch + 0x4000}).gpr[3], 1u);  // no record at all

  // Every alarm has tag 0: any other tag cancels nothing, 0 cancels all.
  const std::uint32_t b = new_alarm(), c = new_alarm(), d = new_alarm();
  set_alarm(b, 30 * kTicksPerMs, callback_a());
  // The call returns nothing, so r3 still holds the tag that was passed in.
  EXPECT_EQ(call("coreinit.OSCancelAlarms", {5}).gpr[3], 5u);
  set_alarm(c, 30 * kTicksPerMs, callback_a());
  set_alarm(d, 30 * kTicksPerMs, callback_a());
  call("coreinit.OSCancelAlarms", {0});
  // b was cancelled by the second call as well; one more alarm shows the
  // service still runs.
  const std::uint32_t e = new_alarm();
  // Due later than the 30 ms alarms, so once e has run, an alarm that escaped its cancel has had
  // its chance to run.
  set_alarm(e, 60 * kTicksPerMs, callback_a());
  ASSERT_TRUE(wait_fired(e, 1));
  settle();
  EXPECT_EQ(fire_count(a), 0u);
  EXPECT_EQ(fire_count(b), 0u);
  EXPECT_EQ(fire_count(c), 0u);
  EXPECT_EQ(fire_count(d), 0u);

  // A tag other than 0 leaves armed alarms armed.
  const std::uint32_t f = new_alarm();
  set_alarm(f, 20 * kTicksPerMs, callback_a());
  call("coreinit.OSCancelAlarms", {7});
  ASSERT_TRUE(wait_fired(f, 1));
}

TEST(Alarms, CreateWritesTagAndClearsUserData) {
  thread_env();
  const std::uint32_t a = os_env().alloc_hle(64, 8);
  // User data can be read and set before the alarm is created; creating it afterwards resets the
  // value to 0.
  EXPECT_EQ(call("coreinit.OSGetAlarmUserData", {a}).gpr[3], 0u);
  call("coreinit.OSSetAlarmUserData", {a, 0xCAFEF00Du});
  EXPECT_EQ(call("coreinit.OSGetAlarmUserData", {a}).gpr[3], 0xCAFEF00Du);
  Context c = call("coreinit.OSCreateAlarm", {a});
  EXPECT_EQ(c.gpr[3], a);
  EXPECT_EQ(std::memcmp(gbase() + a, "aLrM", 4), 0);
  EXPECT_EQ(ppc::load32(gbase(), a + 4), 0u);
  EXPECT_EQ(call("coreinit.OSGetAlarmUserData", {a}).gpr[3], 0u);
  // User data survives arming and firing.
  call("coreinit.OSSetAlarmUserData", {a, 17});
  set_alarm(a, 0, callback_a());
  ASSERT_TRUE(wait_fired(a, 1));
  EXPECT_EQ(call("coreinit.OSGetAlarmUserData", {a}).gpr[3], 17u);
}

TEST(Alarms, HugeDelaysSaturateInsteadOfFiringAtOnce) {
  // Read as signed, the first is -1 and the second the lowest 64-bit value, both long past. The
  // third is positive, about 1.3 billion seconds, but multiplying it by 1,000,000,000 for
  // nanoseconds would overflow 64 bits.
  const std::uint64_t delays[] = {~0ull, 0x8000000000000000ull, 0x0123456789ABCDEFull};
  std::vector<std::uint32_t> alarms;
  for (std::uint64_t d : delays) {
    alarms.push_back(new_alarm());
    set_alarm(alarms.back(), d, callback_a());
  }
  const std::uint32_t soon = new_alarm();
  set_alarm(soon, 20 * kTicksPerMs, callback_a());
  ASSERT_TRUE(wait_fired(soon, 1));
  settle();
  for (std::uint32_t a : alarms) {
    EXPECT_EQ(fire_count(a), 0u);
    // Disarms them so that they do not stay queued for the tests that follow.
    call("coreinit.OSCancelAlarm", {a});
  }
}

TEST(Alarms, ThreadExitEndsOnlyTheCallback) {
  const std::uint32_t a = new_alarm(), b = new_alarm();
  set_alarm(a, 0, callback_exit_thread());
  ASSERT_TRUE(wait_fired(a, 1));
  // Armed after the exit, so its run shows that the service outlived the callback. A return from
  // OSExitThread would have logged a 5 for a by then.
  set_alarm(b, 0, callback_a());
  ASSERT_TRUE(wait_fired(b, 1));
  const std::vector<Fired> f = fired_of({a});
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].which, 4u);
}

TEST(AlarmsDeath, ExitInACallbackEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child starts the program anew and so has an alarm service of its own. If the exit in the
  // callback did not end the process, the statement would leave with code 0 after ten seconds,
  // which fails the match instead of hanging.
  EXPECT_EXIT(
      {
        const std::uint32_t a = new_alarm();
        set_alarm(a, 0, os::hle_function_address([](Context& c, std::uint8_t*) { imp(c, "coreinit.exit", {17}); }));
        std::this_thread::sleep_for(std::chrono::seconds(10));
        std::_Exit(0);
      },
      testing::ExitedWithCode(17), "guest thread [0-9A-F]{8} called exit\\(17\\)");
}

}  // namespace
}  // namespace zorv::test
