// coreinit base, memory and time functions, called by name as the game does.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <set>
#include <thread>
#include <vector>

#include "os/coreinit_memory.h"
#include "os/guest_printf.h"
#include "os/guest_time.h"
#include "tests/os/os_env.h"

using namespace zorv;
using namespace zorv::test;
using ppc::load32;
using ppc::store32;

namespace {

// Scratch area shared by the tests below, which use offsets up to the guest stack at kData +
// 0x800. Each test should write what it reads, since earlier tests leave their data here.
constexpr std::uint32_t kData = kScratch + 0x1000;

// ---- base functions -------------------------------------------------------

TEST(CoreinitBase, CopyAndFill) {
  std::uint8_t* b = gbase();
  // The fill value is cut to its low byte, as in C: 0x1234 fills with 0x34.
  ppc::Context c = call("coreinit.memset", {kData, 0x1234, 8});
  EXPECT_EQ(c.gpr[3], kData) << "returns the destination";
  for (int i = 0; i < 8; ++i) EXPECT_EQ(b[kData + i], 0x34);
  // Shows that the fill stops after 8 bytes. This relies on nothing having written to kData + 8
  // before.
  EXPECT_EQ(b[kData + 8], 0);

  std::memcpy(b + kData + 0x100, "abcdefgh", 8);
  c = call("coreinit.memcpy", {kData, kData + 0x100, 0});
  EXPECT_EQ(c.gpr[3], kData);
  EXPECT_EQ(b[kData], 0x34) << "a zero-length copy changes nothing";
  call("coreinit.memcpy", {kData, kData + 0x100, 8});
  EXPECT_EQ(std::memcmp(b + kData, "abcdefgh", 8), 0);
  // Source and destination overlap by six bytes. A plain forward byte copy would spread the first
  // letter and give "aaaaaaaa".
  call("coreinit.memmove", {kData + 1, kData, 7});
  EXPECT_EQ(std::memcmp(b + kData, "aabcdefg", 8), 0);
}

// A range that would pass the end of the guest address space is refused
// instead of touching host memory beyond the reservation.
TEST(CoreinitBase, RangesPastTheAddressSpaceAreRefused) {
  // The end is 0x100000100, which wraps to 0x100 in 32 bits, so the bounds check has to be done in
  // a wider type. The refused call still returns its destination.
  ppc::Context c = call("coreinit.memset", {0xFFFFFF00u, 0xAA, 0x200});
  EXPECT_EQ(c.gpr[3], 0xFFFFFF00u);
  // The bad range is the source here and the destination in the next call; both sides need the
  // check.
  call("coreinit.memcpy", {kData, 0xFFFFFFF0u, 0x100});
  call("coreinit.memcpy", {0xFFFFFFF0u, kData, 0x100});
  call("coreinit.OSConsoleWrite", {0xFFFFFFF0u, 0x100});
  SUCCEED() << "no fault";
}

TEST(CoreinitBase, FixedAnswers) {
  struct Case {
    const char* name;
    std::uint32_t r3;
  } cases[] = {{"coreinit.OSIsDebuggerInitialized", 0}, {"coreinit.OSGetMainCoreId", 1},
               {"coreinit.OSGetCoreId", 1},             {"coreinit.OSDisableInterrupts", 1},
               {"coreinit.OSGetThreadAffinity", 2},     {"coreinit.OSSetThreadPriority", 1},
               {"coreinit.OSGetShutdownReason", 0},     {"coreinit.OSDriver_Register", 0},
               {"coreinit.OSEnableHomeButtonMenu", 1}};
  // The argument 0x77 differs from every expected answer, so a function that left r3 alone would
  // be caught.
  for (const Case& k : cases) EXPECT_EQ(call(k.name, {0x77}).gpr[3], k.r3) << k.name;
  EXPECT_EQ(call("coreinit.DCFlushRange", {0x77}).gpr[3], 0x77u) << "nothing to return leaves r3";
}

TEST(CoreinitBase, HardwareVersion) {
  std::uint8_t* b = gbase();
  store32(b, kData, 0);
  // A null pointer is accepted and gives the same answer; the next call shows the word that is
  // stored, high byte first.
  EXPECT_EQ(call("coreinit.bspGetHardwareVersion", {0}).gpr[3], 0u);
  EXPECT_EQ(call("coreinit.bspGetHardwareVersion", {kData}).gpr[3], 0u);
  EXPECT_EQ(b[kData], 0x26);
  EXPECT_EQ(b[kData + 1], 0x10);
  EXPECT_EQ(b[kData + 2], 0x00);
  EXPECT_EQ(b[kData + 3], 0x10);
}

TEST(CoreinitBase, RegisterAccessIsLoggedOncePerArguments) {
  // The log is process-wide: fresh arguments for every run of this test.
  static std::uint32_t run = 0;
  // Gives 3, 1003, 2003 and so on when the tests are repeated in one process, so the arguments
  // have not been logged before.
  const std::uint32_t a = 3 + 1000 * run++;
  testing::internal::CaptureStderr();
  EXPECT_EQ(call("coreinit.OSReadRegister16", {a, 0x10}).gpr[3], 0u);
  call("coreinit.OSReadRegister16", {a, 0x10});
  // Prints nothing although it is another function: the two arguments alone decide what counts as
  // seen, and the read above already used them. The next call changes the first argument and is
  // logged.
  call("coreinit.OSWriteRegister16", {a, 0x10});
  call("coreinit.__OSWriteRegister32Ex", {a + 1, 0x20});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[hw] OSReadRegister16(" + std::to_string(a) +
                                                        ", 0x10)\n[hw] __OSWriteRegister32Ex(" +
                                                        std::to_string(a + 1) + ", 0x20)\n");
}

// A thread that takes the library lock, says so, and gives it back.
std::thread lock_taker(std::atomic<bool>& got) {
  // The thread holds a reference to got, so the caller must join it before the flag goes out of
  // scope.
  return std::thread([&got] {
    call("coreinit.__ghs_mtx_lock", {0x999});
    got = true;
    call("coreinit.__ghs_mtx_unlock", {0x999});
  });
}

TEST(CoreinitBase, LibraryLockIsRecursiveAndShared) {
  call("coreinit.__ghsLock", {});
  // Taken through a different function and a different argument, yet it is the same lock, now held
  // twice. 0 means success.
  EXPECT_EQ(call("coreinit.__ghs_ftrylock_file", {0x1234}).gpr[3], 0u) << "the holder takes it again at once";
  std::atomic<bool> other_got_it{false};
  std::thread t = lock_taker(other_got_it);
  // Gives the other thread time to start and block; without the wait the flag could be false
  // merely because the thread had not run yet.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(other_got_it) << "another thread waits for every lock of the library";
  // Two takes need two releases. If one were not counted, the join below would wait forever.
  call("coreinit.__ghs_funlock_file", {0x1234});
  call("coreinit.__ghsUnlock", {});
  t.join();
  EXPECT_TRUE(other_got_it);
}

// Unlocks by a thread that holds nothing leave the lock with its holder.
TEST(CoreinitBase, LibraryUnlockChecksTheOwner) {
  call("coreinit.__ghsUnlock", {});  // held by nobody: ignored
  call("coreinit.__ghsLock", {});
  std::thread stranger([] {
    call("coreinit.__ghsUnlock", {});
    call("coreinit.__ghs_mtx_unlock", {0x999});
    call("coreinit.__ghs_funlock_file", {0x1234});
  });
  // Joined before the waiter starts, so all three foreign unlocks have been tried by the time the
  // lock is tested.
  stranger.join();
  std::atomic<bool> other_got_it{false};
  std::thread waiter = lock_taker(other_got_it);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(other_got_it) << "the holder still holds the lock";
  // A single unlock is enough, so the stranger's calls changed neither the owner nor the count.
  call("coreinit.__ghsUnlock", {});
  waiter.join();
  EXPECT_TRUE(other_got_it);
}

TEST(CoreinitBase, ExitThrowsTheGameCode) {
  // The guest's exit arrives as a C++ exception, which carries the code up to the host caller. The
  // code is signed: 0xFFFFFFFE below comes out as -2.
  try {
    call("coreinit.exit", {7});
    FAIL() << "exit returned";
  } catch (const os::GuestExit& e) {
    EXPECT_EQ(e.code, 7);
  }
  try {
    call("coreinit._Exit", {0xFFFFFFFEu});
    FAIL() << "_Exit returned";
  } catch (const os::GuestExit& e) {
    EXPECT_EQ(e.code, -2);
  }
}

// ---- memory functions -----------------------------------------------------

TEST(CoreinitMemory, FrameHeapOfMem1) {
  const std::uint32_t h = 0xF4000000u;
  // Mode 3 releases both ends of the heap, so the addresses below do not depend on what ran
  // earlier.
  call("coreinit.MEMFreeToFrmHeap", {h, 3});
  // The first block follows the 0x40-byte header at the bottom.
  EXPECT_EQ(call("coreinit.MEMAllocFromFrmHeapEx", {h, 0x100, 4}).gpr[3], 0xF4000040u);
  // The alignment is -32 as a signed number, and a negative one allocates from the top: the end
  // 0xF6000000 minus 0x100 is 0xF5FFFF00.
  EXPECT_EQ(call("coreinit.MEMAllocFromFrmHeapEx", {h, 0x100, 0xFFFFFFE0u}).gpr[3], 0xF5FFFF00u);
  // 32 MiB less the header and the two blocks of 0x100, one at each end.
  EXPECT_EQ(call("coreinit.MEMGetAllocatableSizeForFrmHeapEx", {h, 4}).gpr[3], 0x02000000u - 0x40 - 0x200);
  call("coreinit.MEMFreeToFrmHeap", {h, 3});
  EXPECT_EQ(call("coreinit.MEMGetAllocatableSizeForFrmHeapEx", {h, 4}).gpr[3], 0x02000000u - 0x40);
  // Size 0 from the bottom returns head aligned up and moves head there.
  EXPECT_EQ(call("coreinit.MEMAllocFromFrmHeapEx", {h, 0, 0x100}).gpr[3], 0xF4000100u);
  // Lands on the address the zero-size call returned, which shows that the head moved there.
  EXPECT_EQ(call("coreinit.MEMAllocFromFrmHeapEx", {h, 4, 4}).gpr[3], 0xF4000100u);
  // Too big, an unknown heap, and an alignment of 2^31 fail without change.
  EXPECT_EQ(call("coreinit.MEMAllocFromFrmHeapEx", {h, 0x02000000u, 4}).gpr[3], 0u);
  // A top allocation this large would wrap below zero in 32-bit arithmetic and could look as if it
  // fitted.
  EXPECT_EQ(call("coreinit.MEMAllocFromFrmHeapEx", {h, 0xFFFFFFFFu, 0xFFFFFFFCu}).gpr[3], 0u);
  EXPECT_EQ(call("coreinit.MEMAllocFromFrmHeapEx", {0x1234, 4, 4}).gpr[3], 0u);
  // 0x80000000 is the one nonzero 32-bit value that is its own negative, so negating it does not
  // yield a usable positive alignment.
  EXPECT_EQ(call("coreinit.MEMAllocFromFrmHeapEx", {h, 4, 0x80000000u}).gpr[3], 0u);
  EXPECT_EQ(call("coreinit.MEMGetAllocatableSizeForFrmHeapEx", {0x1234, 4}).gpr[3], 0u);
  call("coreinit.MEMFreeToFrmHeap", {h, 3});
}

TEST(CoreinitMemory, FrameHeapIsSafeAcrossThreads) {
  const std::uint32_t h = 0xE0000000u;
  call("coreinit.MEMFreeToFrmHeap", {h, 3});
  std::vector<std::uint32_t> got[4];
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&, t] {
      // Each thread appends to a vector of its own, so the heap is the one thing they contend for.
      // The blocks need 4 * 2000 * 64 = 512,000 bytes, far less than this heap holds.
      for (int i = 0; i < 2000; ++i) got[t].push_back(call("coreinit.MEMAllocFromFrmHeapEx", {h, 64, 4}).gpr[3]);
    });
  }
  for (auto& t : ts) t.join();
  std::set<std::uint32_t> all;
  for (auto& v : got) all.insert(v.begin(), v.end());
  // The set drops duplicates. Two threads given one block, or several failed calls that each
  // returned 0, would bring the count below 8000.
  EXPECT_EQ(all.size(), 8000u) << "no block handed out twice";
  call("coreinit.MEMFreeToFrmHeap", {h, 3});
}

TEST(CoreinitMemory, ExpandedHeapsCreatedByTheGame) {
  std::uint8_t* b = gbase();
  const std::uint32_t at = kScratch + 0x10000;
  // A pattern that differs from both the tag and zero, so the checks can tell bytes that were
  // written from bytes left alone.
  std::memset(b + at, 0xEE, 0x100);
  // The header takes 64 bytes, so a heap of 64 has nothing to manage and is refused; 65 is the
  // smallest size accepted.
  EXPECT_EQ(call("coreinit.MEMCreateExpHeapEx", {at, 64, 0}).gpr[3], 0u);
  EXPECT_EQ(b[at], 0xEE) << "a refused heap writes nothing";
  EXPECT_EQ(call("coreinit.MEMCreateExpHeapEx", {at, 65, 0}).gpr[3], at);
  EXPECT_EQ(std::memcmp(b + at, "EXPH", 4), 0);
  // The whole header is written: the tag in the first 4 bytes, zeros in the other 60.
  for (int i = 4; i < 64; ++i) ASSERT_EQ(b[at + i], 0) << i;
  EXPECT_EQ(call("coreinit.MEMAllocFromExpHeapEx", {at, 1, 4}).gpr[3], 0u) << "1 byte managed, 4 needed";

  // Creating a heap at an address that already has one replaces it, with the new size.
  EXPECT_EQ(call("coreinit.MEMCreateExpHeapEx", {at, 0x1000, 0}).gpr[3], at);
  EXPECT_EQ(call("coreinit.MEMGetTotalFreeSizeForExpHeap", {at}).gpr[3], 0x1000u - 64);
  std::uint32_t blk = call("coreinit.MEMAllocFromExpHeapEx", {at, 100, 64}).gpr[3];
  // The lowest managed byte already has the alignment of 64, so no padding comes before the block.
  EXPECT_EQ(blk, at + 64);
  EXPECT_EQ(call("coreinit.MEMGetSizeForMBlockExpHeap", {blk}).gpr[3], 100u);
  call("coreinit.MEMFreeToExpHeap", {at, blk});
  EXPECT_EQ(call("coreinit.MEMGetSizeForMBlockExpHeap", {blk}).gpr[3], 0u);
  // The largest single block equals the total free size again, so freeing left the space in one
  // piece.
  EXPECT_EQ(call("coreinit.MEMGetAllocatableSizeForExpHeapEx", {at, 4}).gpr[3], 0x1000u - 64);
  call("coreinit.MEMDestroyExpHeap", {at});
  // After the destroy the handle is unknown, and both calls answer 0.
  EXPECT_EQ(call("coreinit.MEMAllocFromExpHeapEx", {at, 4, 4}).gpr[3], 0u);
  EXPECT_EQ(call("coreinit.MEMGetTotalFreeSizeForExpHeap", {at}).gpr[3], 0u);
  // A heap that would pass the end of the address space is refused.
  EXPECT_EQ(call("coreinit.MEMCreateExpHeapEx", {0xFFFFF000u, 0x2000, 0}).gpr[3], 0u);
}

TEST(CoreinitMemory, BaseHeapHandles) {
  EXPECT_EQ(call("coreinit.MEMGetBaseHeapHandle", {0}).gpr[3], 0xF4000000u);
  EXPECT_EQ(call("coreinit.MEMGetBaseHeapHandle", {1}).gpr[3], 0x10600000u);
  EXPECT_EQ(call("coreinit.MEMGetBaseHeapHandle", {2}).gpr[3], 0u);
  std::uint32_t old_fg = call("coreinit.MEMGetBaseHeapHandle", {8}).gpr[3];
  // Numbers 5 and 8 name one slot: setting through 5 returns what 8 gave, and 8 then reads the new
  // value. The old handle is put back at the end because later tests share these slots.
  EXPECT_EQ(call("coreinit.MEMSetBaseHeapHandle", {5, 0x12340000u}).gpr[3], old_fg);
  EXPECT_EQ(call("coreinit.MEMGetBaseHeapHandle", {8}).gpr[3], 0x12340000u);
  call("coreinit.MEMSetBaseHeapHandle", {8, old_fg});
}

TEST(CoreinitMemory, MemBoundsAndBucket) {
  std::uint8_t* b = gbase();
  store32(b, kData, 0);
  store32(b, kData + 4, 0);
  // A null pointer for the size is allowed and skips that word.
  EXPECT_EQ(call("coreinit.OSGetMemBound", {2, kData, 0}).gpr[3], 0u);
  EXPECT_EQ(load32(b, kData), 0x10600000u);
  EXPECT_EQ(load32(b, kData + 4), 0u) << "only the start word is asked for";
  EXPECT_EQ(call("coreinit.OSGetMemBound", {1, kData, kData + 4}).gpr[3], 0u);
  EXPECT_EQ(load32(b, kData), 0xF4000000u);
  EXPECT_EQ(load32(b, kData + 4), 0x02000000u);
  EXPECT_EQ(call("coreinit.OSGetMemBound", {3, kData, kData + 4}).gpr[3], 0xFFFFFFFFu);
  // Success is 1 here but 0 for OSGetMemBound above, so the two results must not be tested alike.
  EXPECT_EQ(call("coreinit.OSGetForegroundBucket", {kData, kData + 4}).gpr[3], 1u);
  EXPECT_EQ(load32(b, kData), 0xE0000000u);
  EXPECT_EQ(load32(b, kData + 4), 0x02800000u);
}

TEST(CoreinitMemory, DefaultHeapThroughItsGuestWords) {
  std::uint8_t* b = gbase();
  // These guest words hold function addresses. The game loads one and calls through it, which the
  // test imitates with call_indirect. The three functions sit 4 bytes apart.
  std::uint32_t alloc_fn = load32(b, os::kDefaultAllocWord);
  std::uint32_t alloc_ex_fn = load32(b, os::kDefaultAllocExWord);
  std::uint32_t free_fn = load32(b, os::kDefaultFreeWord);
  EXPECT_GE(alloc_fn, 0xC1000000u);
  EXPECT_EQ(alloc_ex_fn, alloc_fn + 4);
  EXPECT_EQ(free_fn, alloc_fn + 8);

  ppc::Context c = fresh_context();
  c.gpr[3] = 0x1000;
  // The context carries the arguments in and the result out, so r3 has to be loaded again before
  // each further call.
  ppc::call_indirect(c, b, alloc_fn);
  std::uint32_t blk = c.gpr[3];
  // The base of the MEM2 heap plus its 64-byte header.
  EXPECT_GE(blk, 0x10600040u);
  EXPECT_LT(blk, 0x50000000u);
  // The call passed a size and no alignment, so 64 is the default.
  EXPECT_EQ(blk % 64, 0u);
  EXPECT_EQ(call("coreinit.MEMGetSizeForMBlockExpHeap", {blk}).gpr[3], 0x1000u);

  c.gpr[3] = blk;
  ppc::call_indirect(c, b, free_fn);
  EXPECT_EQ(call("coreinit.MEMGetSizeForMBlockExpHeap", {blk}).gpr[3], 0u);
  c.gpr[3] = 0x1000;
  // The variant with an explicit alignment, given the default one so that it can find the very
  // block just freed.
  c.gpr[4] = 64;
  ppc::call_indirect(c, b, alloc_ex_fn);
  EXPECT_EQ(c.gpr[3], blk) << "the freed block is available again";
  c.gpr[3] = blk;
  ppc::call_indirect(c, b, free_fn);
}

// A heap the game makes inside MEM2 and sets as the MEM2 base heap gets its
// blocks back through the default free, and their sizes are found.
TEST(CoreinitMemory, GameHeapInsideMem2) {
  std::uint8_t* b = gbase();
  std::uint32_t mem2 = call("coreinit.MEMGetBaseHeapHandle", {1}).gpr[3];
  // The game's heap lies in a block of the MEM2 heap, so an address in it falls within the ranges
  // of both heaps.
  std::uint32_t game = call("coreinit.MEMAllocFromExpHeapEx", {mem2, 0x10000, 64}).gpr[3];
  ASSERT_NE(game, 0u);
  ASSERT_EQ(call("coreinit.MEMCreateExpHeapEx", {game, 0x10000, 0}).gpr[3], game);
  call("coreinit.MEMSetBaseHeapHandle", {1, game});

  ppc::Context c = fresh_context();
  c.gpr[3] = 0x100;
  ppc::call_indirect(c, b, load32(b, os::kDefaultAllocWord));
  std::uint32_t blk = c.gpr[3];
  // The default allocator looks up the base heap at each call, so the block comes from the game's
  // heap, past its header.
  EXPECT_GE(blk, game + 64);
  EXPECT_LT(blk, game + 0x10000);
  // The lookup must find the inner block of 0x100 and not the enclosing MEM2 block of 0x10000.
  EXPECT_EQ(call("coreinit.MEMGetSizeForMBlockExpHeap", {blk}).gpr[3], 0x100u);
  c.gpr[3] = blk;
  ppc::call_indirect(c, b, load32(b, os::kDefaultFreeWord));
  EXPECT_EQ(call("coreinit.MEMGetSizeForMBlockExpHeap", {blk}).gpr[3], 0u) << "freed back to the game heap";
  EXPECT_EQ(call("coreinit.MEMGetTotalFreeSizeForExpHeap", {game}).gpr[3], 0x10000u - 64);

  // A base heap handle that is no expanded heap: the default heap fails.
  call("coreinit.MEMSetBaseHeapHandle", {1, 0x1234});
  c.gpr[3] = 0x100;
  ppc::call_indirect(c, b, load32(b, os::kDefaultAllocWord));
  EXPECT_EQ(c.gpr[3], 0u);

  // The order matters: first the base handle stops naming the game's heap, then the heap is
  // destroyed, and last its memory goes back to MEM2.
  call("coreinit.MEMSetBaseHeapHandle", {1, mem2});
  call("coreinit.MEMDestroyExpHeap", {game});
  call("coreinit.MEMFreeToExpHeap", {mem2, game});
}

TEST(CoreinitMemory, AllocatorRecords) {
  std::uint8_t* b = gbase();
  const std::uint32_t rec = kData + 0x200;
  const std::uint32_t at = kScratch + 0x20000;
  ASSERT_EQ(call("coreinit.MEMCreateExpHeapEx", {at, 0x1000, 0}).gpr[3], at);
  // The record has four words: the address of a function table, the heap, the alignment and a
  // zero. MEMAllocFromAllocator takes a size and reads the rest from here.
  call("coreinit.MEMInitAllocatorForExpHeap", {rec, at, 0xFFFFFFC0u});
  EXPECT_EQ(load32(b, rec + 4), at);
  EXPECT_EQ(load32(b, rec + 8), 0xFFFFFFC0u);
  EXPECT_EQ(load32(b, rec + 12), 0u);
  std::uint32_t table = load32(b, rec);
  EXPECT_GE(table, 0x70000000u);
  // The table's first entry is a function address in the same range as the default heap's
  // functions.
  EXPECT_GE(load32(b, table), 0xC1000000u);

  std::uint32_t blk = call("coreinit.MEMAllocFromAllocator", {rec, 0x40}).gpr[3];
  EXPECT_EQ(blk, at + 0x1000 - 0x40) << "negative alignment allocates from the top";
  call("coreinit.MEMFreeToAllocator", {rec, blk});
  EXPECT_EQ(call("coreinit.MEMGetTotalFreeSizeForExpHeap", {at}).gpr[3], 0x1000u - 64);
  call("coreinit.MEMDestroyExpHeap", {at});
  EXPECT_EQ(call("coreinit.MEMAllocFromAllocator", {rec, 0x40}).gpr[3], 0u) << "its heap is gone";
}

// ---- time -----------------------------------------------------------------

TEST(CoreinitTime, CalendarConversion) {
  std::int32_t f[10];
  ASSERT_TRUE(os::ticks_to_calendar(0, f));
  // The order is second, minute, hour, day, month from 0, year, weekday from Sunday as 0, day of
  // the year from 0, millisecond, microsecond. Tick 0 is Saturday, 1 January 2000.
  const std::int32_t epoch[10] = {0, 0, 0, 1, 0, 2000, 6, 0, 0, 0};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(f[i], epoch[i]) << i;
  EXPECT_EQ(os::calendar_to_ticks(epoch), 0);
  ASSERT_TRUE(os::ticks_to_calendar(62156, f));
  // 62156 ticks are just short of a millisecond, and the conversion cuts off instead of rounding:
  // 0 ms and 999 us.
  EXPECT_EQ(f[8], 0);
  EXPECT_EQ(f[9], 999);
  // One second before the epoch: floor division keeps every field in range.
  ASSERT_TRUE(os::ticks_to_calendar(-os::kTicksPerSecond, f));
  EXPECT_EQ(f[5], 1999);
  EXPECT_EQ(f[0], 59);
  EXPECT_EQ(f[8], 0);
  // Half a second before the epoch: 23:59:59.500.
  ASSERT_TRUE(os::ticks_to_calendar(-os::kTicksPerSecond / 2, f));
  EXPECT_EQ(f[0], 59);
  // Division that rounds toward zero would leave -500 here. Rounding down borrows a second and
  // gives 59 s and 500 ms.
  EXPECT_EQ(f[8], 500);

  // Through the guest calls, and a round trip.
  std::uint8_t* b = gbase();
  const std::uint32_t rec = kData + 0x300;
  // 700,000,000 seconds are a little over 22 years. The extra 12345 ticks, about 198.6 us, leave a
  // remainder that the calendar cannot hold.
  std::uint64_t t = 700000000ull * os::kTicksPerSecond + 12345;
  call("coreinit.OSTicksToCalendarTime", {static_cast<std::uint32_t>(t >> 32), static_cast<std::uint32_t>(t), rec});
  // The sixth 32-bit word, at byte 20, is the year.
  EXPECT_EQ(load32(b, rec + 20), 2022u);
  ppc::Context c = call("coreinit.OSCalendarTimeToTicks", {rec});
  std::uint64_t back = (std::uint64_t{c.gpr[3]} << 32) | c.gpr[4];
  // The record stores whole microseconds, so up to one microsecond of ticks is lost. The
  // difference is unsigned: a result later than t would wrap to a huge number and fail.
  EXPECT_LE(t - back, static_cast<std::uint64_t>(os::kTicksPerSecond / 1000000 + 1));
}

TEST(CoreinitTime, ClocksAndSleep) {
  ppc::Context c = call("coreinit.OSGetTime", {});
  std::int64_t ticks = static_cast<std::int64_t>((std::uint64_t{c.gpr[3]} << 32) | c.gpr[4]);
  auto unix_now = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch()).count();
  // Guest time counts from the start of 2000, which is 946,684,800 seconds after the Unix epoch.
  // The two seconds of tolerance cover the whole seconds of unix_now and the delay between the two
  // readings.
  EXPECT_NEAR(static_cast<double>(ticks) / os::kTicksPerSecond, static_cast<double>(unix_now - 946684800), 2.0);

  c = call("coreinit.OSGetSystemTime", {});
  std::int64_t sys1 = static_cast<std::int64_t>((std::uint64_t{c.gpr[3]} << 32) | c.gpr[4]);
  auto start = std::chrono::steady_clock::now();
  call("coreinit.OSSleepTicks", {0, 0});
  // The pair is -1 as a signed 64-bit number. Read as unsigned it would sleep for thousands of
  // years.
  call("coreinit.OSSleepTicks", {0xFFFFFFFFu, 0xFFFFFFFFu});  // negative
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
  // A twentieth of a second is 50 ms, the bound checked next on the host clock and then on the
  // guest's system time.
  call("coreinit.OSSleepTicks", {0, static_cast<std::uint32_t>(os::kTicksPerSecond / 20)});
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
  c = call("coreinit.OSGetSystemTime", {});
  std::int64_t sys2 = static_cast<std::int64_t>((std::uint64_t{c.gpr[3]} << 32) | c.gpr[4]);
  EXPECT_GE(sys2 - sys1, os::kTicksPerSecond / 20);

  c = call("coreinit.OSGetSystemInfo", {});
  EXPECT_EQ(load32(gbase(), c.gpr[3]), 248625000u);
  // Five times the word before it.
  EXPECT_EQ(load32(gbase(), c.gpr[3] + 4), 1243125000u);
}

// ---- guest printf ---------------------------------------------------------

struct FormatCase {
  const char* format;
  std::vector<std::uint32_t> words;  // r4 upward
  std::vector<double> doubles;       // f1 upward
  const char* expected;
};

TEST(GuestPrintf, FormatTable) {
  const std::uint32_t str_ab = put_string(kData + 0x400, "ab");
  const std::uint32_t str_long = put_string(kData + 0x410, "hello");
  // In the first %lld row r4 holds 0xDEAD and is skipped, because a 64-bit value starts at an odd
  // register: r5 and r6 give -2. In the next row 0x12 and 0x345678 join to 1200345678, and %d
  // takes 9 from r7. %hd keeps the low 16 bits, 0x5678 or 22136. A null string prints nothing, an
  // unfinished conversion at the end is dropped, and unsupported ones such as %q and %*d are
  // copied as they stand.
  const FormatCase cases[] = {
      {"hello", {}, {}, "hello"},
      {"%d %s", {0xFFFFFFFFu, str_ab}, {}, "-1 ab"},
      {"%ld", {0xFFFFFFFFu}, {}, "-1"},
      {"%u", {0xFFFFFFFFu}, {}, "4294967295"},
      {"%5.1f|%x", {255}, {2.3}, "  2.3|ff"},
      {"%lld", {0xDEAD, 0xFFFFFFFFu, 0xFFFFFFFEu}, {}, "-2"},
      {"%llx %d", {1, 0x12, 0x345678, 9}, {}, "1200345678 9"},
      {"%-4d|%04d|%+d|% d", {1, 2, 3, 4}, {}, "1   |0002|+3| 4"},
      {"%#x %#o %X", {255, 8, 0xABCDEF}, {}, "0xff 010 ABCDEF"},
      {"%hd %hhx", {0x12345678, 0x1FF}, {}, "22136 ff"},
      {"%c%c", {'o', 'k'}, {}, "ok"},
      {"[%c]", {0}, {}, "[]"},
      {"%s|%.2s|%5s", {0, str_long, str_ab}, {}, "|he|   ab"},
      {"%p", {0x1234}, {}, "0x00001234"},
      {"%e %g %G", {}, {12345.678, 0.0001, 1e20}, "1.234568e+04 0.0001 1E+20"},
      {"abc%", {}, {}, "abc"},
      {"%q", {}, {}, "%q"},
      {"%%", {}, {}, "%"},
      {"100%5", {}, {}, "100"},
      {"%*d", {5}, {}, "%*d"},
      {"%zu", {7}, {}, "7"},
  };
  for (const FormatCase& k : cases) {
    ppc::Context c = fresh_context();
    for (std::size_t i = 0; i < k.words.size(); ++i) c.gpr[4 + i] = k.words[i];
    // Doubles are counted apart from the words: in "%5.1f|%x" the double comes from f1 and %x
    // still reads r4.
    for (std::size_t i = 0; i < k.doubles.size(); ++i) c.fpr[1 + i].ps0 = k.doubles[i];
    std::uint32_t fmt = put_string(kData + 0x500, k.format);
    // The 4 is the first general register that holds a variable argument. A function with more
    // fixed parameters starts later.
    EXPECT_EQ(os::guest_format(c, gbase(), fmt, 4), k.expected) << k.format;
  }
  // A null format gives an empty string.
  EXPECT_EQ(os::guest_format(fresh_context(), gbase(), 0, 4), "");
}

// Widths and precisions far beyond the 511-character piece give the cut
// output at once instead of keeping the host printf busy for seconds (or
// allocating gigabytes for a precision).
TEST(GuestPrintf, HugeWidthsAndPrecisions) {
  const std::uint32_t str_ab = put_string(kData + 0x400, "ab");
  // Each is 511 characters long: "1.5" and 508 zeros make up the third. In the %e case the cut
  // falls before the exponent, so it expects the same text as %f.
  const std::string spaces(511, ' '), zeros(511, '0'), one_and_a_half = "1.5" + std::string(508, '0');
  // The limit applies to each conversion, not to the whole output: the "|" after the left-aligned
  // number still follows its 511 characters. A precision on %s is an upper bound, so "ab" comes
  // out unchanged.
  struct Case {
    const char* format;
    std::uint32_t word;
    double real;
    std::string want;
  } cases[] = {
      {"%999999999d", 7, 0, spaces},
      {"%99999999999999999999d", 7, 0, spaces},
      {"%1025x", 7, 0, spaces},
      {"%-999999999d|", 7, 0, "7" + std::string(510, ' ') + "|"},
      {"%0999999999d", 7, 0, zeros},
      {"%.999999999d", 7, 0, zeros},
      {"%.99999999f", 0, 1.5, one_and_a_half},
      {"%.0099999999e", 0, 1.5, one_and_a_half},
      {"%.999999999s", str_ab, 0, "ab"},
      {"%999999999s", str_ab, 0, spaces},
  };
  const auto t0 = std::chrono::steady_clock::now();
  for (const Case& k : cases) {
    ppc::Context c = fresh_context();
    c.gpr[4] = k.word;
    c.fpr[1].ps0 = k.real;
    EXPECT_EQ(os::guest_format(c, gbase(), put_string(kData + 0x500, k.format), 4), k.want) << k.format;
  }
  // A hang guard: the uncapped formats took seconds each.
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 2.0);
}

// Arguments past the registers come from the guest stack at r1 + 8.
TEST(GuestPrintf, StackArguments) {
  std::uint8_t* b = gbase();
  ppc::Context c = fresh_context();
  c.gpr[1] = kData + 0x800;
  // Each register holds its own number, so the output shows which one was read. Seven words use up
  // r4 to r10, and the eighth and ninth come from r1 + 8 and r1 + 12.
  for (unsigned r = 4; r <= 10; ++r) c.gpr[r] = r;
  store32(b, c.gpr[1] + 8, 88);
  store32(b, c.gpr[1] + 12, 99);
  std::uint32_t fmt = put_string(kData + 0x600, "%d%d%d%d%d%d%d %d %d");
  EXPECT_EQ(os::guest_format(c, b, fmt, 4), "45678910 88 99");

  // A 64-bit argument that no longer fits in registers comes from the stack,
  // 8-aligned, and later words follow it there.
  c = fresh_context();
  c.gpr[1] = kData + 0x800;
  for (unsigned r = 4; r <= 10; ++r) c.gpr[r] = r;
  // Six words leave r10 alone, too little for a pair. The value is read from r1 + 8 as high word 1
  // and low word 2, or 0x100000002, and the following %d takes 77 from r1 + 16 instead of going
  // back to r10.
  store32(b, c.gpr[1] + 8, 0x1);
  store32(b, c.gpr[1] + 12, 0x2);
  store32(b, c.gpr[1] + 16, 77);
  fmt = put_string(kData + 0x600, "%d%d%d%d%d%d %llx %d");
  EXPECT_EQ(os::guest_format(c, b, fmt, 4), "456789 100000002 77");
  // After five words the pair r9:r10 still holds it.
  fmt = put_string(kData + 0x600, "%d%d%d%d%d %llx");
  // r9 is the high word and r10 the low one: 9 and 10 make 0x90000000a.
  EXPECT_EQ(os::guest_format(c, b, fmt, 4), "45678 90000000a");

  // Doubles after f8 come from the stack.
  c = fresh_context();
  c.gpr[1] = kData + 0x800;
  for (unsigned f = 1; f <= 8; ++f) c.fpr[f].ps0 = f;
  // The ninth double is 8 raw bytes in the first stack slot, since f1 to f8 hold the other eight.
  ppc::store64(b, c.gpr[1] + 8, ppc::double_to_raw(9.5));
  fmt = put_string(kData + 0x600, "%g%g%g%g%g%g%g%g %g");
  EXPECT_EQ(os::guest_format(c, b, fmt, 4), "12345678 9.5");
}

TEST(GuestPrintf, ReportAndPanic) {
  std::uint8_t* b = gbase();
  testing::internal::CaptureStdout();
  call("coreinit.OSReport", {put_string(kData + 0x700, "hello")});
  // This text ends in a newline and the one before does not, yet both give one line: the newline
  // is added just when it is missing.
  call("coreinit.OSReport", {put_string(kData + 0x700, "hello\n")});
  call("coreinit.OSReport", {put_string(kData + 0x700, "%d_%s"), 0xFFFFFFFFu, put_string(kData + 0x720, "ab")});
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[OSReport] hello\n[OSReport] hello\n[OSReport] -1_ab\n");

  testing::internal::CaptureStderr();
  try {
    // File, line and format take r3 to r5, so the variable arguments begin at r6, here with 5. A
    // null file name prints as empty.
    call("coreinit.OSPanic", {0, 42, put_string(kData + 0x700, "bad %d"), 5});
    FAIL() << "OSPanic returned";
  } catch (const os::GuestExit& e) {
    EXPECT_EQ(e.code, -1);
  }
  try {
    // The line number is printed as unsigned, so 0xFFFFFFFF appears as 4294967295.
    call("coreinit.OSPanic", {put_string(kData + 0x740, "game.c"), 0xFFFFFFFFu, put_string(kData + 0x700, "x")});
    FAIL() << "OSPanic returned";
  } catch (const os::GuestExit&) {
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[OSPanic] :42: bad 5\n[OSPanic] game.c:4294967295: x\n");
  (void)b;
}

}  // namespace
