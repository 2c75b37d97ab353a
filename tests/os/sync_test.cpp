// Mutexes, condition variables, events, semaphores and message queues,
// within one thread and across guest threads.
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/os/threads_env.h"

namespace zorv::test {
namespace {

using ppc::Context;
using Clock = std::chrono::steady_clock;

// A fresh guest address for a synchronisation object. Shadow objects live for
// the whole process, so every test (and every repetition) takes new ones.
std::uint32_t fresh_object() {
  // The tests in this file do not call thread_env themselves. They rely on this call, so each has
  // to take its first object before it uses guest threads.
  thread_env();
  return os_env().alloc_hle(64, 8);
}

std::uint32_t r3(const char* name, std::initializer_list<std::uint32_t> args) { return call(name, args).gpr[3]; }

// Looks for a fragment such as " waiting in OSWaitEvent(02001000)", with the address as eight
// uppercase hex digits. The longest name used has 16 letters and gives 38 characters, which fits
// the buffer. A thread takes time to reach its wait, so callers poll this through eventually.
bool waiting_in(std::uint32_t block, const char* what, std::uint32_t object) {
  char want[64];
  std::snprintf(want, sizeof want, " waiting in %s(%08X)", what, object);
  return dump_line(block).find(want) != std::string::npos;
}

// Takes four bytes in memory order. The explicit length matters, because no terminator follows the
// tag.
std::string tag_at(std::uint32_t addr) { return std::string(reinterpret_cast<const char*>(gbase() + addr), 4); }

// Turns milliseconds into timeout ticks: 30 ms is 1864680 ticks, which fits the low word of the
// 64-bit timeout.
constexpr std::uint32_t kTicksPerMs = 62156;

TEST(Sync, InitCallsWriteOnlyTheirTags) {
  const struct {
    const char* call;
    const char* tag;
  } cases[] = {{"coreinit.OSInitMutex", "mUtx"},   {"coreinit.OSInitCond", "cNdV"},
               {"coreinit.OSInitEvent", "eVnT"},   {"coreinit.OSInitSemaphore", "sPhR"},
               {"coreinit.OSInitMessageQueue", "mSgQ"}};
  for (const auto& k : cases) {
    const std::uint32_t at = fresh_object();
    // The first four bytes must become the tag and the other twelve must keep 0x5A, so an init
    // call that stores more state in the object fails.
    std::memset(gbase() + at, 0x5A, 16);
    Context c = call(k.call, {at, 0, 0});
    EXPECT_EQ(tag_at(at), k.tag) << k.call;
    for (int i = 4; i < 16; ++i) EXPECT_EQ(gbase()[at + i], 0x5A) << k.call;
    EXPECT_EQ(c.gpr[3], at) << k.call;  // r3 unchanged
  }
  const std::uint32_t mx = fresh_object();
  // This variant stores its second argument in the word after the tag as well.
  call("coreinit.OSInitMutexEx", {mx, 0x0203A0B0u});
  EXPECT_EQ(tag_at(mx), "mUtx");
  EXPECT_EQ(ppc::load32(gbase(), mx + 4), 0x0203A0B0u);
}

TEST(Sync, MutexOwnershipAndRecursion) {
  const std::uint32_t mx = fresh_object();  // never initialised: works, no tag
  // Ownership belongs to a thread, so the attempt needs a thread of its own. A result of 9 would
  // mean it never ran. A successful attempt is undone at once to leave the mutex as it was, and
  // the join makes the captures by reference valid.
  auto other_try = [&] {
    std::uint32_t got = 9;
    const std::uint32_t t = create_thread([&](Context& c, std::uint8_t*) {
      got = imp(c, "coreinit.OSTryLockMutex", {mx});
      if (got == 1) imp(c, "coreinit.OSUnlockMutex", {mx});
    });
    resume(t);
    join(t);
    return got;
  };
  // The levels run 1 here, 2 after the owner's second lock, still 2 after the foreign unlock, then
  // 1 and 0 after the owner's unlocks. Other threads get the mutex only at 0.
  call("coreinit.OSLockMutex", {mx});
  EXPECT_EQ(r3("coreinit.OSTryLockMutex", {mx}), 1u);  // the owner locks again
  EXPECT_EQ(other_try(), 0u);
  // An unlock by a thread that does not own it is ignored.
  const std::uint32_t t = create_thread([&](Context& c, std::uint8_t*) { imp(c, "coreinit.OSUnlockMutex", {mx}); });
  resume(t);
  join(t);
  call("coreinit.OSUnlockMutex", {mx});
  EXPECT_EQ(other_try(), 0u);  // still held at one level
  call("coreinit.OSUnlockMutex", {mx});
  EXPECT_EQ(other_try(), 1u);
  // The surplus unlock must not push the level below zero. The next attempt by another thread
  // still succeeds as usual.
  call("coreinit.OSUnlockMutex", {mx});  // not held at all: ignored
  EXPECT_EQ(other_try(), 1u);
  // Locking and unlocking leave the first word alone, and only an init call puts the tag there.
  EXPECT_EQ(ppc::load32(gbase(), mx), 0u);
}

TEST(Sync, LockBlocksAcrossThreadsAndShowsInDump) {
  const std::uint32_t mx = fresh_object();
  call("coreinit.OSInitMutex", {mx});
  std::atomic<int> inside{0};
  // Taken before the thread is resumed, so its lock is certain to block.
  call("coreinit.OSLockMutex", {mx});
  const std::uint32_t t = create_thread([&](Context& c, std::uint8_t*) {
    // The last argument is the calling address, which the dump line shows as "from 02007770".
    imp(c, "coreinit.OSLockMutex", {mx}, 0x02007770u);
    inside = 1;
    imp(c, "coreinit.OSUnlockMutex", {mx});
  });
  resume(t);
  EXPECT_TRUE(eventually([&] { return waiting_in(t, "OSLockMutex", mx); })) << dump_text();
  EXPECT_NE(dump_line(t).find(") from 02007770 since frame "), std::string::npos);
  // The thread sets this only after its lock returns, so 0 confirms that it really is held up.
  EXPECT_EQ(inside.load(), 0);
  call("coreinit.OSUnlockMutex", {mx});
  join(t);
  EXPECT_EQ(inside.load(), 1);
  EXPECT_EQ(dump_line(t).find("waiting"), std::string::npos);
}

TEST(Sync, ConditionWaitReleasesOneLevelAndWakesOnSignal) {
  const std::uint32_t mx = fresh_object(), cv = fresh_object();
  call("coreinit.OSInitCond", {cv});
  // A condition variable keeps no count, so this signal must not satisfy the later wait.
  call("coreinit.OSSignalCond", {cv});  // no waiter: no lasting effect
  std::atomic<int> woke{0};
  const std::uint32_t t = create_thread([&](Context& c, std::uint8_t*) {
    // Two locks make two levels and the wait gives up one, which is why the main thread's attempt
    // below fails. After waking, the thread is back at two, and its two unlocks free the mutex.
    imp(c, "coreinit.OSLockMutex", {mx});
    imp(c, "coreinit.OSLockMutex", {mx});
    imp(c, "coreinit.OSWaitCond", {cv, mx}, 0x02008880u);
    woke = 1;
    imp(c, "coreinit.OSUnlockMutex", {mx});
    imp(c, "coreinit.OSUnlockMutex", {mx});
  });
  resume(t);
  EXPECT_TRUE(eventually([&] { return waiting_in(t, "OSWaitCond", cv); })) << dump_text();
  EXPECT_EQ(r3("coreinit.OSTryLockMutex", {mx}), 0u);  // still held at the other level
  // Gives a wrongly remembered signal time to wake the thread before the check.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(woke.load(), 0);  // the early signal did not count
  // Sent without holding the mutex, since the waiter still owns one level and the main thread
  // could not lock it.
  call("coreinit.OSSignalCond", {cv});
  join(t);
  EXPECT_EQ(woke.load(), 1);
  EXPECT_EQ(r3("coreinit.OSTryLockMutex", {mx}), 1u);
  call("coreinit.OSUnlockMutex", {mx});
}

TEST(Sync, ConditionWithMutexHandOff) {
  // The classic use: a flag guarded by the mutex, waited for in a loop.
  const std::uint32_t mx = fresh_object(), cv = fresh_object();
  call("coreinit.OSInitMutex", {mx});
  call("coreinit.OSInitCond", {cv});
  // A plain int is enough because both threads touch it only with the guest mutex held.
  int flag = 0;  // guarded by the guest mutex
  const std::uint32_t t = create_thread([&](Context& c, std::uint8_t*) {
    imp(c, "coreinit.OSLockMutex", {mx});
    while (flag == 0) imp(c, "coreinit.OSWaitCond", {cv, mx});
    const std::uint32_t seen = static_cast<std::uint32_t>(flag);
    imp(c, "coreinit.OSUnlockMutex", {mx});
    // Set after the last import call, because those calls use r3 too. This value is the thread's
    // result, returned by join as the second of the pair.
    c.gpr[3] = seen;
  });
  resume(t);
  // Makes it likely, not certain, that the thread is already waiting. Either order passes: if the
  // flag is set first, the loop never waits, so the signal is not missed.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  call("coreinit.OSLockMutex", {mx});
  flag = 6;
  call("coreinit.OSSignalCond", {cv});
  call("coreinit.OSUnlockMutex", {mx});
  EXPECT_EQ(join(t), std::make_pair(1u, 6));
}

TEST(Sync, WaitCondWithoutOwningTheMutexDoesNotTakeIt) {
  const std::uint32_t mx = fresh_object(), cv = fresh_object();
  const std::uint32_t t = create_thread([=](Context& c, std::uint8_t*) {
    imp(c, "coreinit.OSWaitCond", {cv, mx});
    // An attempt also succeeds for an owner, so 1 here does not prove that the wait left the mutex
    // alone. The proof comes after the join: had the wait taken a level, the single unlock would
    // leave one held and the main thread's attempt would fail.
    const std::uint32_t got = imp(c, "coreinit.OSTryLockMutex", {mx});
    imp(c, "coreinit.OSUnlockMutex", {mx});
    c.gpr[3] = got;
  });
  resume(t);
  EXPECT_TRUE(eventually([&] { return waiting_in(t, "OSWaitCond", cv); }));
  call("coreinit.OSSignalCond", {cv});
  EXPECT_EQ(join(t), std::make_pair(1u, 1));
  EXPECT_EQ(r3("coreinit.OSTryLockMutex", {mx}), 1u);  // the waiter left it free
  call("coreinit.OSUnlockMutex", {mx});
}

TEST(Sync, MutexExcludesAcrossGuestThreads) {
  const std::uint32_t mx = fresh_object();
  call("coreinit.OSInitMutex", {mx});
  long counter = 0;  // guarded by the guest mutex only
  std::vector<std::uint32_t> ts;
  for (int k = 0; k < 4; ++k) {
    ts.push_back(create_thread([&, mx](Context& c, std::uint8_t*) {
      for (int i = 0; i < 2000; ++i) {
        imp(c, "coreinit.OSLockMutex", {mx});
        // The read and the write are kept apart with a yield between them, so two threads inside
        // at once would soon lose an increment. With exclusion intact, 4 threads times 2000 rounds
        // give 8000.
        const long v = counter;
        std::this_thread::yield();
        counter = v + 1;
        imp(c, "coreinit.OSUnlockMutex", {mx});
      }
    }));
  }
  for (std::uint32_t t : ts) resume(t);
  for (std::uint32_t t : ts) join(t);
  EXPECT_EQ(counter, 8000);
}

// Starts n guest threads that wait on an event and count their wake-ups.
std::vector<std::uint32_t> event_waiters(std::uint32_t ev, int n, std::atomic<int>& woke) {
  std::vector<std::uint32_t> out;
  for (int i = 0; i < n; ++i) {
    // The counter is captured by reference, so callers must join these threads before it goes out
    // of scope.
    out.push_back(create_thread([&woke, ev](Context& c, std::uint8_t*) {
      imp(c, "coreinit.OSWaitEvent", {ev});
      woke.fetch_add(1);
    }));
    resume(out.back());
  }
  // Returns only after each thread has been looked for in its wait, so a signal sent by the caller
  // does not come too early.
  for (std::uint32_t t : out) EXPECT_TRUE(eventually([&] { return waiting_in(t, "OSWaitEvent", ev); }));
  return out;
}

TEST(Sync, AutoResetEventReleasesOneWaiterPerSignal) {
  const std::uint32_t ev = fresh_object();
  // The second argument is the initial state and the third selects the mode: 1 resets the event
  // when a waiter is released, 0 keeps it signaled.
  call("coreinit.OSInitEvent", {ev, 0, 1});
  std::atomic<int> woke{0};
  std::vector<std::uint32_t> ts = event_waiters(ev, 2, woke);
  call("coreinit.OSSignalEvent", {ev});
  EXPECT_TRUE(eventually([&] { return woke.load() >= 1; }));
  // Time for the second waiter to show up if one signal wrongly released both.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(woke.load(), 1);
  // The timeout is a 64-bit value, which the 32-bit PowerPC convention places in the register pair
  // r5 and r6, high word first. The 0 before it only fills the skipped r4. A timeout of zero tests
  // the event without waiting.
  EXPECT_EQ(r3("coreinit.OSWaitEventWithTimeout", {ev, 0, 0, 0}), 0u);  // reset by the waiter
  call("coreinit.OSSignalEvent", {ev});
  for (std::uint32_t t : ts) join(t);
  EXPECT_EQ(woke.load(), 2);
}

TEST(Sync, ManualResetEventReleasesAllAndStaysSignaled) {
  const std::uint32_t ev = fresh_object();
  call("coreinit.OSInitEvent", {ev, 0, 0});
  std::atomic<int> woke{0};
  std::vector<std::uint32_t> ts = event_waiters(ev, 2, woke);
  // Re-initialising as signaled wakes nobody.
  call("coreinit.OSInitEvent", {ev, 1, 0});
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(woke.load(), 0);
  // The event is already signaled by the second init call, yet this signal must still release both
  // waiters.
  call("coreinit.OSSignalEvent", {ev});
  for (std::uint32_t t : ts) join(t);
  EXPECT_EQ(woke.load(), 2);
  // Asked twice, because a wait that succeeds must not use up the signal in this mode.
  EXPECT_EQ(r3("coreinit.OSWaitEventWithTimeout", {ev, 0, 0, 0}), 1u);
  EXPECT_EQ(r3("coreinit.OSWaitEventWithTimeout", {ev, 0, 0, 0}), 1u);
  call("coreinit.OSResetEvent", {ev});
  EXPECT_EQ(r3("coreinit.OSWaitEventWithTimeout", {ev, 0, 0, 0}), 0u);
}

TEST(Sync, EventWaitWithTimeout) {
  const std::uint32_t ev = fresh_object();
  call("coreinit.OSInitEvent", {ev, 1, 1});
  EXPECT_EQ(r3("coreinit.OSWaitEventWithTimeout", {ev, 0, 0, 0}), 1u);  // signaled: at once, and reset
  EXPECT_EQ(r3("coreinit.OSWaitEventWithTimeout", {ev, 0, 0, 0}), 0u);
  // Both words of all ones make -1 as a signed 64-bit value, which must expire at once and not
  // count as a huge unsigned limit.
  EXPECT_EQ(r3("coreinit.OSWaitEventWithTimeout", {ev, 0, 0xFFFFFFFFu, 0xFFFFFFFFu}), 0u);  // negative
  const auto t0 = Clock::now();
  EXPECT_EQ(r3("coreinit.OSWaitEventWithTimeout", {ev, 0, 0, 30 * kTicksPerMs}), 0u);
  // Only a lower bound is checked, with a millisecond of slack, since a busy machine may wake the
  // thread late.
  EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(29));

  // A signal from another guest thread ends a wait whose limit is huge: the
  // largest timeouts saturate rather than wrap into an immediate expiry.
  const struct {
    // A tick is about 16 ns, so the first value, 2^63 - 1 ticks, is some 1.5e20 ns and exceeds a
    // signed 64-bit count. The second, 2^56 - 1 ticks, is about 1.2e18 ns and still fits, though a
    // step on the way may not.
    std::uint32_t hi, lo;
  } huge[] = {{0x7FFFFFFFu, 0xFFFFFFFFu}, {0x00FFFFFFu, 0xFFFFFFFFu}};
  for (const auto& h : huge) {
    const std::uint32_t t = create_thread([ev](Context& c, std::uint8_t*) {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      imp(c, "coreinit.OSSignalEvent", {ev});
    });
    resume(t);
    const auto t1 = Clock::now();
    EXPECT_EQ(r3("coreinit.OSWaitEventWithTimeout", {ev, 0, h.hi, h.lo}), 1u);
    // The clock is read after the thread is resumed, so part of its 30 ms may already be over.
    // Hence the lower bound of 25.
    EXPECT_GE(Clock::now() - t1, std::chrono::milliseconds(25));
    join(t);
  }
}

TEST(Sync, Semaphore) {
  const std::uint32_t s = fresh_object();
  call("coreinit.OSInitSemaphore", {s, 0});
  // Signal and wait both return the count from before their change: signal gives 0 and leaves 1,
  // then wait gives 1 and leaves 0.
  EXPECT_EQ(r3("coreinit.OSSignalSemaphore", {s}), 0u);
  EXPECT_EQ(r3("coreinit.OSWaitSemaphore", {s}), 1u);
  EXPECT_EQ(r3("coreinit.OSSignalSemaphore", {s}), 0u);  // left 0
  EXPECT_EQ(r3("coreinit.OSWaitSemaphore", {s}), 1u);

  // Waiting blocks until another thread signals.
  const std::uint32_t t = create_thread([s](Context& c, std::uint8_t*) {
    // The added 100 sets the result apart from a plain 0 or 1: 101 means the wait returned 1, the
    // count it found on waking.
    c.gpr[3] = imp(c, "coreinit.OSWaitSemaphore", {s}) + 100;
  });
  resume(t);
  EXPECT_TRUE(eventually([&] { return waiting_in(t, "OSWaitSemaphore", s); }));
  EXPECT_EQ(r3("coreinit.OSSignalSemaphore", {s}), 0u);
  EXPECT_EQ(join(t), std::make_pair(1u, 101));
  // As a signed value this is -2, and the signal returns that old count.
  call("coreinit.OSInitSemaphore", {s, 0xFFFFFFFEu});  // negative: a wait blocks
  EXPECT_EQ(r3("coreinit.OSSignalSemaphore", {s}), 0xFFFFFFFEu);
}

struct Msg {
  std::uint32_t w[4];
};
// Sends from one fixed scratch slot that the next call overwrites, so messages must be copied when
// sent. Only the main thread may use it, and guest threads take slots of their own.
std::uint32_t send(std::uint32_t q, Msg m, std::uint32_t flags) {
  const std::uint32_t at = kScratch + 0x3000;
  for (int i = 0; i < 4; ++i) ppc::store32(gbase(), at + 4 * i, m.w[i]);
  return r3("coreinit.OSSendMessage", {q, at, flags});
}
// The slot is filled with 0xEEEEEEEE first, so a receive that fails can be seen to leave it
// untouched. It also serves the main thread only.
std::pair<std::uint32_t, Msg> receive(std::uint32_t q, std::uint32_t flags) {
  const std::uint32_t at = kScratch + 0x3100;
  for (int i = 0; i < 4; ++i) ppc::store32(gbase(), at + 4 * i, 0xEEEEEEEEu);
  const std::uint32_t r = r3("coreinit.OSReceiveMessage", {q, at, flags});
  Msg m;
  for (int i = 0; i < 4; ++i) m.w[i] = ppc::load32(gbase(), at + 4 * i);
  return {r, m};
}

TEST(Sync, MessageQueueWithoutBlocking) {
  const std::uint32_t before = fresh_object();  // used before any init
  // A queue that was never initialised behaves as if it had no room, and the send returns 0
  // without blocking.
  EXPECT_EQ(send(before, {{1, 2, 3, 4}}, 0), 0u);
  const std::uint32_t zero = fresh_object();
  call("coreinit.OSInitMessageQueue", {zero, kScratch, 0});
  EXPECT_EQ(send(zero, {{1, 2, 3, 4}}, 0), 0u);
  const auto [got, m] = receive(zero, 0);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(m.w[0], 0xEEEEEEEEu);  // untouched

  const std::uint32_t q = fresh_object();
  call("coreinit.OSInitMessageQueue", {q, kScratch, 3});
  const std::uint32_t flags[] = {0, 2, 0, 2};
  // The words differ in kind to catch different damage: the order number, a value with the top bit
  // set, a byte pattern and a complement. Neither flag value 0 nor 2 makes a send wait, as the
  // refused fourth send shows.
  for (std::uint32_t i = 0; i < 3; ++i) EXPECT_EQ(send(q, {{i, 0x80000000u | i, 0x01020304u, ~i}}, flags[i]), 1u);
  EXPECT_EQ(send(q, {{9, 9, 9, 9}}, 2), 0u);  // full
  for (std::uint32_t i = 0; i < 3; ++i) {
    const auto [r, msg] = receive(q, 0);
    EXPECT_EQ(r, 1u);
    EXPECT_EQ(msg.w[0], i);  // in the order they went in, whatever the flags
    EXPECT_EQ(msg.w[1], 0x80000000u | i);
    EXPECT_EQ(msg.w[3], ~i);
  }
  // Checks the third word of the last message as raw bytes in the receive slot, at 0x3100 + 8,
  // without going through load32.
  EXPECT_EQ(std::memcmp(gbase() + kScratch + 0x3108, "\x01\x02\x03\x04", 4), 0);  // bytes unchanged
  EXPECT_EQ(receive(q, 0).first, 0u);

  // Re-initialising drops what the queue holds.
  send(q, {{5, 5, 5, 5}}, 0);
  call("coreinit.OSInitMessageQueue", {q, kScratch, 3});
  EXPECT_EQ(receive(q, 0).first, 0u);

  // A negative capacity is in effect unlimited.
  const std::uint32_t big = fresh_object();
  // A thousand messages of 16 bytes would need 16000 bytes and run over the slots at 0x3000 and
  // 0x3100, so this passes only if the messages are kept outside the guest array.
  call("coreinit.OSInitMessageQueue", {big, kScratch, 0x80000000u});
  // ASSERT ends the test at the first failure instead of repeating it up to a thousand times.
  for (std::uint32_t i = 0; i < 1000; ++i) ASSERT_EQ(send(big, {{i, 0, 0, 0}}, 0), 1u);
  for (std::uint32_t i = 0; i < 1000; ++i) ASSERT_EQ(receive(big, 0).second.w[0], i);
}

TEST(Sync, MessageQueueBlocksBothWays) {
  const std::uint32_t q = fresh_object();
  // With room for a single message, one send fills the queue and the next must wait.
  call("coreinit.OSInitMessageQueue", {q, kScratch, 1});
  // A receiver that blocks until a message arrives.
  const std::uint32_t rx = create_thread([q](Context& c, std::uint8_t* base) {
    // Separate from the slots of send and receive, which the main thread uses while this thread is
    // blocked.
    const std::uint32_t at = kScratch + 0x3200;
    imp(c, "coreinit.OSReceiveMessage", {q, at, 1}, 0x02009990u);
    // The word at offset 8 is the third of the message, the 77 sent below.
    c.gpr[3] = ppc::load32(base, at + 8);
  });
  resume(rx);
  EXPECT_TRUE(eventually([&] { return waiting_in(rx, "OSReceiveMessage", q); }));
  EXPECT_EQ(send(q, {{0, 0, 77, 0}}, 0), 1u);
  EXPECT_EQ(join(rx), std::make_pair(1u, 77));

  // A sender that blocks while the queue is full; its message is read before
  // it waits, so a later change of the buffer has no effect.
  EXPECT_EQ(send(q, {{1, 1, 1, 1}}, 0), 1u);
  const std::uint32_t tx = create_thread([q](Context& c, std::uint8_t* base) {
    const std::uint32_t at = kScratch + 0x3300;
    for (int i = 0; i < 4; ++i) ppc::store32(base, at + 4 * i, 2);
    c.gpr[3] = imp(c, "coreinit.OSSendMessage", {q, at, 1});
  });
  resume(tx);
  EXPECT_TRUE(eventually([&] { return waiting_in(tx, "OSSendMessage", q); }));
  ppc::store32(gbase(), kScratch + 0x3300, 3);
  // Takes the message that filled the queue, which makes room for the blocked sender.
  EXPECT_EQ(receive(q, 1).second.w[0], 1u);
  EXPECT_EQ(join(tx), std::make_pair(1u, 1));  // sent
  // The value is 2 and not the 3 stored meanwhile, so the message was copied before the wait.
  EXPECT_EQ(receive(q, 1).second.w[0], 2u);
  EXPECT_EQ(receive(q, 0).first, 0u);
}

TEST(Sync, ProducersAndConsumersLoseNothing) {
  // Several guest threads through one small queue guarded by a semaphore
  // count: every message arrives exactly once.
  const std::uint32_t q = fresh_object(), mx = fresh_object();
  // Four places for 600 messages keep the queue full or empty much of the time, so both sides can
  // block.
  call("coreinit.OSInitMessageQueue", {q, kScratch, 4});
  constexpr std::uint32_t kEach = 200, kProducers = 3;
  std::vector<std::uint32_t> threads;
  std::atomic<std::uint64_t> sum{0};
  for (std::uint32_t p = 0; p < kProducers; ++p) {
    threads.push_back(create_thread([=](Context& c, std::uint8_t* base) {
      // Each thread has its own slot, since several of them fill or read one at the same time.
      const std::uint32_t at = os_env().alloc_hle(16, 8);
      for (std::uint32_t i = 1; i <= kEach; ++i) {
        // Every message has a different value: 1 to 200, 1001 to 1200 and 2001 to 2200.
        ppc::store32(base, at, p * 1000 + i);
        imp(c, "coreinit.OSSendMessage", {q, at, 1});
      }
    }));
  }
  for (std::uint32_t k = 0; k < 2; ++k) {
    threads.push_back(create_thread([&, q, mx](Context& c, std::uint8_t* base) {
      const std::uint32_t at = os_env().alloc_hle(16, 8);
      // Each of the two consumers takes 300, together the 600 that are sent. With a larger share a
      // consumer would wait forever and the join below would never return.
      for (std::uint32_t i = 0; i < kEach * kProducers / 2; ++i) {
        imp(c, "coreinit.OSReceiveMessage", {q, at, 1});
        imp(c, "coreinit.OSLockMutex", {mx});
        sum += ppc::load32(base, at);
        imp(c, "coreinit.OSUnlockMutex", {mx});
      }
    }));
  }
  for (std::uint32_t t : threads) resume(t);
  for (std::uint32_t t : threads) join(t);
  std::uint64_t want = 0;
  for (std::uint32_t p = 0; p < kProducers; ++p)
    for (std::uint32_t i = 1; i <= kEach; ++i) want += p * 1000 + i;
  // The total is 660300. A message that is lost, or delivered twice in place of another, changes
  // it.
  EXPECT_EQ(sum.load(), want);
  EXPECT_EQ(receive(q, 0).first, 0u);
}

}  // namespace
}  // namespace zorv::test
