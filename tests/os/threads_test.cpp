// Guest threads: creation, resume, join and exit codes, the current thread,
// the wait records and the thread dump, exits from guest threads.
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "os/coreinit_thread.h"
#include "tests/os/threads_env.h"
#include "os/wait.h"

namespace zorv::test {
namespace {

using ppc::Context;

// The two threads end in different ways: one returns from its body with 7 in r3, the other calls
// OSExitThread(5). The joiner must see both as an exit code in the same form.
TEST(GuestThreads, ResumeCountsJoinCodesAndRejoin) {
  const std::uint32_t seven = create_thread([](Context& c, std::uint8_t*) { c.gpr[3] = 7; });
  const std::uint32_t five = create_thread([](Context& c, std::uint8_t*) { imp(c, "coreinit.OSExitThread", {5}); });
  EXPECT_EQ(resume(seven), 1u);
  EXPECT_EQ(resume(seven), 0u);  // already running: starts nothing
  EXPECT_EQ(resume(five), 1u);
  EXPECT_EQ(join(seven), std::make_pair(1u, 7));
  EXPECT_EQ(join(five), std::make_pair(1u, 5));
  EXPECT_EQ(join(seven), std::make_pair(1u, 7));  // joined before: at once, same code
  // A finished thread is not started a second time, so the resume again reports 0.
  EXPECT_EQ(resume(seven), 0u);

  // r4 = 0 writes nothing.
  ppc::store32(gbase(), kScratch + 0x100, 0x12345678u);
  // The marked word is the one join() uses as its output, so a stray write by the null case would
  // show up there.
  EXPECT_EQ(call("coreinit.OSJoinThread", {five, 0}).gpr[3], 1u);
  EXPECT_EQ(ppc::load32(gbase(), kScratch + 0x100), 0x12345678u);

  // A block no OSCreateThread recorded.
  const std::uint32_t none = kScratch + 0x800;
  // Zero is also what resume gives for a running or finished thread, so it only says that nothing
  // was started.
  EXPECT_EQ(resume(none), 0u);
  // Here r4 is a valid address, yet a failed join must leave the word alone: the marker stored
  // above has to survive.
  EXPECT_EQ(call("coreinit.OSJoinThread", {none, kScratch + 0x100}).gpr[3], 0u);
  EXPECT_EQ(ppc::load32(gbase(), kScratch + 0x100), 0x12345678u);
  EXPECT_EQ(dump_line(none), "");
}

// This test fills in the OSCreateThread arguments itself, because create_thread always passes 0 as
// the entry's second argument and a stack top that is already aligned.
TEST(GuestThreads, EntryGetsItsArgumentsAndStack) {
  thread_env();
  // The start values differ from the expected ones, so each check proves that the thread really
  // ran and stored its register. That is why lr starts at 1: the expected value is 0.
  std::atomic<std::uint32_t> r1{0}, r4{0}, lr{1};
  const std::uint32_t block = os_env().alloc_hle(0x6A0, 8);
  std::uint32_t idx;
  {
    std::lock_guard<std::mutex> g(bodies().m);
    idx = bodies().next++;
    bodies().by_index[idx] = [&](Context& c, std::uint8_t*) {
      r1 = c.gpr[1];
      r4 = c.gpr[4];
      lr = c.lr;
    };
  }
  call("coreinit.OSCreateThread", {block, entry_address(), idx, 0xA4A4A4A4u, 0x6100003Fu, 0x4000, 3, 0});
  resume(block);
  // The body writes to locals of this test by reference, so it must have ended before they are
  // read or go out of scope.
  join(block);
  // The entry stack pointer is the given top less 32, rounded down to 16 bytes: 0x6100003F - 32 =
  // 0x6100001F, which becomes 0x61000010.
  EXPECT_EQ(r1.load(), (0x6100003Fu - 32) & 0xFFFFFFF0u);
  EXPECT_EQ(r4.load(), 0xA4A4A4A4u);
  EXPECT_EQ(lr.load(), 0u);
}

TEST(GuestThreads, BlockAfterCreate) {
  thread_env();
  // The 16 extra bytes are a guard zone that shows a write past the end of the block.
  const std::uint32_t block = os_env().alloc_hle(0x6A0 + 16, 8);
  // With the block filled with 0xAA first, each zero found later must have been written by the
  // creation itself.
  std::memset(gbase() + block, 0xAA, 0x6A0 + 16);
  create_thread([](Context&, std::uint8_t*) {}, 16, block);
  for (std::uint32_t i = 0; i < 0x6A0; ++i) {
    // Bytes 800 to 803 hold the tag and the others are zero. For example, offset 802 expects
    // "tHrD"[2], which is 'r'.
    const std::uint8_t want = i >= 800 && i < 804 ? static_cast<std::uint8_t>("tHrD"[i - 800]) : 0;
    ASSERT_EQ(gbase()[block + i], want) << "offset " << i;
  }
  EXPECT_EQ(gbase()[block + 0x6A0], 0xAA);  // nothing past the block
  // A block that would pass the top of the address space is refused.
  EXPECT_EQ(call("coreinit.OSCreateThread", {0xFFFFFA00u, entry_address(), 0, 0, 0x61000000u, 0x4000, 16, 0}).gpr[3],
            0u);
  // 0xFFFFFA00 + 0x6A0 is 0x1000000A0, beyond 32 bits. The refused creation must leave no record
  // behind, so there is nothing to resume.
  EXPECT_EQ(resume(0xFFFFFA00u), 0u);
  EXPECT_NE(dump_line(block).find("suspended"), std::string::npos);
}

TEST(GuestThreads, CurrentThreadOnCreatedAndOtherThreads) {
  thread_env();
  std::atomic<std::uint32_t> seen{0};
  const std::uint32_t block =
      create_thread([&](Context& c, std::uint8_t*) { seen = imp(c, "coreinit.OSGetCurrentThread", {}); });
  resume(block);
  join(block);
  EXPECT_EQ(seen.load(), block);
  // The test's own thread was not made by OSCreateThread, so it counts as the guest main thread.
  // The same holds for the plain host thread below.
  EXPECT_EQ(call("coreinit.OSGetCurrentThread", {}).gpr[3], os::rt().main_thread);
  std::uint32_t other = 0;
  std::thread([&] { other = call("coreinit.OSGetCurrentThread", {}).gpr[3]; }).join();
  EXPECT_EQ(other, os::rt().main_thread);
  EXPECT_EQ(os::current_thread(), os::rt().main_thread);
}

TEST(GuestThreads, HostThreadNameAndStack) {
  std::string name;
  std::size_t stack = 0;
  const std::uint32_t block = create_thread([&](Context&, std::uint8_t*) {
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    name = buf;
    pthread_attr_t a;
    pthread_getattr_np(pthread_self(), &a);
    pthread_attr_getstacksize(&a, &stack);
    pthread_attr_destroy(&a);
  });
  resume(block);
  join(block);
  char want[16];
  std::snprintf(want, sizeof want, "guest %08X", block);
  EXPECT_EQ(name, want);
  // Only a lower bound is checked, since the host may give a thread more stack than was asked for.
  EXPECT_GE(stack, os::kGuestHostStackBytes);
}

// A Linux thread name holds 15 bytes plus the terminator, so "host main (window events)" ends
// after "wind". A character outside ASCII becomes one question mark however many bytes it takes:
// the two-byte and the three-byte one here give one each.
TEST(GuestThreads, HostThreadNamesAreCutAndAscii) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"host main (window events)", "host main (wind"},
      {"guest main thread (core 1)", "guest main thre"},
      {"\xC3\xBC-thread \xE2\x82\xAC!", "?-thread ?!"},
      {"short", "short"},
  };
  for (const auto& k : cases) {
    std::string got;
    // The naming runs on a short-lived thread so that the test thread keeps its own name.
    std::thread([&] {
      os::name_host_thread(k.in);
      char buf[32] = {};
      pthread_getname_np(pthread_self(), buf, sizeof buf);
      got = buf;
    }).join();
    EXPECT_EQ(got, k.out) << k.in;
  }
}

TEST(GuestThreads, JoinerWaitsAndShowsInDump) {
  thread_env();
  const std::uint32_t ev = kScratch + 0x1000;
  // The event starts unset, so the worker blocks until the signal further down.
  call("coreinit.OSInitEvent", {ev, 0, 0});
  const std::uint32_t worker = create_thread([&](Context& c, std::uint8_t*) {
    // imp() calls the registered function directly, and the dump line below expects a count of
    // exactly 1, so the import is noted by hand.
    os::note_import("coreinit.OSWaitEvent");
    imp(c, "coreinit.OSWaitEvent", {ev}, 0x02004444u);
    // The exit code is set after the wait because imp() puts its arguments in r3 and up.
    c.gpr[3] = 11;
  }, 20);
  // Two joiners on host threads; both get the code, the host thread is
  // joined once.
  std::int32_t codes[2] = {0, 0};
  std::uint32_t results[2] = {0, 0};
  std::thread joiners[2];
  resume(worker);
  for (int i = 0; i < 2; ++i) {
    joiners[i] = std::thread([&, i] {
      // Each joiner has its own output word, at 0x200 and 0x204, so one result cannot hide a
      // missing write of the other.
      const std::uint32_t out = kScratch + 0x200 + 4 * static_cast<std::uint32_t>(i);
      Context c = fresh_context();
      c.lr = 0x02005550u;
      results[i] = call("coreinit.OSJoinThread", {worker, out}, c).gpr[3];
      codes[i] = static_cast<std::int32_t>(ppc::load32(gbase(), out));
    });
  }
  char want[160];
  // Both frame numbers are read from the current count, so the text matches only while the frame
  // count stands still between the creation and this line.
  std::snprintf(want, sizeof want,
                "  %08X entry %08X prio 20 running   created f%u, 1 imports, last coreinit.OSWaitEvent waiting in "
                "OSWaitEvent(%08X) from 02004444 since frame %u",
                worker, entry_address(), os::rt().frame_count.load(), ev, os::rt().frame_count.load());
  // The worker reaches its wait at some later moment, so the dump is polled instead of read once.
  EXPECT_TRUE(eventually([&] { return dump_line(worker) == want; })) << dump_line(worker);
  // The joiners run no created thread: they show on the main thread's line.
  EXPECT_TRUE(eventually([&] {
    return dump_line(os::rt().main_thread).find(" waiting in OSJoinThread(" + [&] {
      char b[9];
      std::snprintf(b, sizeof b, "%08X", worker);
      return std::string(b);
    }() + ") from 02005550") != std::string::npos;
  })) << dump_text();
  // The signal has to come after both dump checks, because it ends the waits they look for.
  call("coreinit.OSSignalEvent", {ev});
  for (auto& j : joiners) j.join();
  // The dump check proves only that one joiner was waiting. The other may arrive after the worker
  // has ended and must still get 1 and the code 11.
  EXPECT_EQ(results[0], 1u);
  EXPECT_EQ(results[1], 1u);
  EXPECT_EQ(codes[0], 11);
  EXPECT_EQ(codes[1], 11);
  EXPECT_NE(dump_line(worker).find(" finished  created f"), std::string::npos);
  EXPECT_EQ(dump_line(os::rt().main_thread).find("waiting"), std::string::npos);
}

TEST(GuestThreads, RecreateWhileRunningKeepsTheOldThreadAlive) {
  thread_env();
  const std::uint32_t ev = kScratch + 0x1010;
  call("coreinit.OSInitEvent", {ev, 0, 0});
  std::atomic<int> old_done{0};
  const std::uint32_t block = create_thread([&](Context& c, std::uint8_t*) {
    imp(c, "coreinit.OSWaitEvent", {ev});
    os::note_import("coreinit.OSWaitEvent");  // touches the old record after the re-creation
    old_done = 1;
    c.gpr[3] = 1;
  });
  resume(block);
  // The old thread must be inside its wait before the block is reused, or the test would not cover
  // a running thread.
  EXPECT_TRUE(eventually([&] { return dump_line(block).find("waiting in OSWaitEvent") != std::string::npos; }));
  // A new thread on the same block while the old one still runs.
  create_thread([](Context& c, std::uint8_t*) { c.gpr[3] = 2; }, 16, block);
  // The block's line now describes the new record, although the old thread is still blocked.
  EXPECT_NE(dump_line(block).find("suspended"), std::string::npos);
  call("coreinit.OSSignalEvent", {ev});
  // The block now stands for the new thread, so the old one cannot be joined through it. The flag
  // tells when it has touched its record, and keeps the captured locals alive until then.
  EXPECT_TRUE(eventually([&] { return old_done.load() == 1; }));
  EXPECT_NE(dump_line(block).find("suspended"), std::string::npos);  // the new record is untouched
  EXPECT_EQ(resume(block), 1u);
  // The old body leaves 1 and the new one 2, so the code 2 shows which thread was joined.
  EXPECT_EQ(join(block), std::make_pair(1u, 2));
}

TEST(GuestThreads, WaitRecordsOfThreadsWithoutAGuestThreadAreShared) {
  thread_env();
  const std::uint32_t main = os::rt().main_thread;
  // Optionals let the test end the scopes by hand, in an order and on threads that normal block
  // scope would not allow.
  std::optional<os::WaitScope> first, second;
  first.emplace("OSLockMutex", 0x1111u, 0x2222u);
  EXPECT_NE(dump_line(main).find(" waiting in OSLockMutex(00001111) from 00002222 since frame "), std::string::npos);
  // The later wait replaces the shown one, and its record outlasts the host thread that made it.
  std::thread([&] { second.emplace("OSWaitEvent", 0x3333u, 0x4444u); }).join();
  EXPECT_NE(dump_line(main).find(" waiting in OSWaitEvent(00003333) from 00004444"), std::string::npos);
  first.reset();  // the first to leave removes the shared record
  EXPECT_EQ(dump_line(main).find("waiting"), std::string::npos);
  // The shared record is already gone, so this second leave has nothing to remove and must cope
  // with that.
  std::thread([&] { second.reset(); }).join();
  EXPECT_EQ(dump_line(main).find("waiting"), std::string::npos);
}

TEST(GuestThreads, NoteImportCountsOnlyOnCreatedThreads) {
  const std::uint32_t block = create_thread([](Context&, std::uint8_t*) {
    for (int i = 0; i < 3; ++i) os::note_import("coreinit.OSGetTime");
    os::note_import("coreinit.OSReport");
  });
  os::note_import("coreinit.OSFatal");  // the test thread runs no created thread
  resume(block);
  join(block);
  // Three OSGetTime notes and one OSReport make 4, and the last name wins.
  EXPECT_NE(dump_line(block).find(", 4 imports, last coreinit.OSReport"), std::string::npos) << dump_line(block);
  EXPECT_EQ(dump_text().find("OSFatal"), std::string::npos);
}

TEST(GuestThreads, CancelIsIgnored) {
  std::atomic<bool> go{false};
  // The body spins until go is set, so the thread is certain to be unfinished when the cancel
  // arrives.
  const std::uint32_t block = create_thread([&](Context& c, std::uint8_t*) {
    while (!go) std::this_thread::yield();
    c.gpr[3] = 4;
  });
  resume(block);
  testing::internal::CaptureStderr();
  Context c = call("coreinit.OSCancelThread", {block});
  const std::string err = testing::internal::GetCapturedStderr();
  char want[64];
  std::snprintf(want, sizeof want, "[thread] OSCancelThread(%08X) ignored\n", block);
  EXPECT_EQ(err, want);
  // r3 still holds the argument, so the ignored call sets no result.
  EXPECT_EQ(c.gpr[3], block);
  go = true;
  EXPECT_EQ(join(block), std::make_pair(1u, 4));
}

TEST(GuestThreads, MainThreadBodyEnds) {
  thread_env();
  const std::uint32_t ret = os::hle_function_address([](Context& c, std::uint8_t*) { c.gpr[3] = 21; });
  const std::uint32_t ex = os::hle_function_address([](Context& c, std::uint8_t*) { imp(c, "coreinit.exit", {3}); });
  const std::uint32_t tx =
      os::hle_function_address([](Context& c, std::uint8_t*) { imp(c, "coreinit.OSExitThread", {9}); });
  // One context serves all three runs. Here exit and OSExitThread come back to the caller as a
  // GuestMainEnd with a kind and a code, whereas exit on a created thread ends the process.
  Context c = fresh_context();
  os::GuestMainEnd e = os::run_guest_main(c, gbase(), ret);
  EXPECT_EQ(e.how, os::GuestMainEnd::returned);
  EXPECT_EQ(e.code, 21);
  e = os::run_guest_main(c, gbase(), ex);
  EXPECT_EQ(e.how, os::GuestMainEnd::exit);
  EXPECT_EQ(e.code, 3);
  e = os::run_guest_main(c, gbase(), tx);
  EXPECT_EQ(e.how, os::GuestMainEnd::thread_exit);
  EXPECT_EQ(e.code, 9);
}

TEST(GuestThreadsDeath, ExitOnACreatedThreadEndsTheProcess) {
  // The threadsafe style runs the test binary anew for the child instead of only forking, which
  // matters when threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Should join return after all, _Exit(0) would give status 0 and fail the check for 42.
  EXPECT_EXIT(
      {
        const std::uint32_t block = create_thread([](Context& c, std::uint8_t*) { imp(c, "coreinit.exit", {42}); });
        resume(block);
        join(block);  // never returns: the process ends first
        std::_Exit(0);
      },
      testing::ExitedWithCode(42), "guest thread [0-9A-F]{8} called exit\\(42\\)");
  // The panic ends as exit(-1), and the process status keeps only the low eight bits, hence 255.
  EXPECT_EXIT(
      {
        const std::uint32_t block =
            create_thread([](Context& c, std::uint8_t*) { imp(c, "coreinit.OSPanic", {0, 0, 0}); });
        resume(block);
        join(block);
        std::_Exit(0);
      },
      testing::ExitedWithCode(255), "called exit\\(-1\\)");
}

TEST(GuestThreadsDeath, DumpWithNoThreads) {
  // The new process is also what makes the count 0: threads created by earlier tests are not in
  // it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A fresh process, in which no thread was created yet.
  EXPECT_EXIT(
      {
        thread_env();
        os::dump_threads(stderr);
        std::fflush(stderr);
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "^guest threads \\(0 \\+ main\\):\n  [0-9A-F]{8} entry 00000000 prio 16 main     \n$");
}

TEST(GuestThreadsDeath, CreateTraceLine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Tracing is switched on only in the child, so other tests stay quiet. The priority word
  // 0xFFFFFFFE must print as signed, -2, and the stack size in hex.
  EXPECT_EXIT(
      {
        thread_env();
        os::rt().trace = true;
        call("coreinit.OSCreateThread", {kScratch + 0x2000, 0x02001230u, 0, 0, 0x61000000u, 0x4000, 0xFFFFFFFEu, 0});
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "^  OSCreateThread\\(02002000, entry 02001230, stack 61000000\\+4000, prio -2\\)\n$");
}

}  // namespace
}  // namespace zorv::test
