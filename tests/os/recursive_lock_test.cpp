#include "os/recursive_lock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

using zorv::os::RecursiveLock;

namespace {

// The owner may take the lock again and must give it back as often; until
// then nobody else gets it.
TEST(RecursiveLock, OwnerTakesItAgainOthersWaitForTheLastUnlock) {
  RecursiveLock lock;
  lock.lock();
  lock.lock();
  ASSERT_TRUE(lock.try_lock());
  auto other_gets_it = [&lock] {
    bool got = false;
    std::thread([&] {
      got = lock.try_lock();
      if (got) lock.unlock();
    }).join();
    return got;
  };
  EXPECT_FALSE(other_gets_it());
  lock.unlock();
  lock.unlock();
  EXPECT_FALSE(other_gets_it()) << "still held once";
  lock.unlock();
  EXPECT_TRUE(other_gets_it());

  // A waiter blocked in lock() gets it once the owner lets go.
  lock.lock();
  std::atomic<bool> entered{false};
  std::thread waiter([&] {
    std::lock_guard<RecursiveLock> g(lock);
    entered = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(entered.load());
  lock.unlock();
  waiter.join();
  EXPECT_TRUE(entered.load());
}

// Threads that nest the lock never run their critical sections at once: a
// plain counter comes out exact (and ThreadSanitizer sees no race).
TEST(RecursiveLock, NestedCriticalSectionsExcludeEachOther) {
  RecursiveLock lock;
  long counter = 0;
  int inside = 0, most_inside = 0;
  constexpr int kThreads = 8, kRounds = 20000;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        std::lock_guard<RecursiveLock> outer(lock);
        std::lock_guard<RecursiveLock> inner(lock);
        most_inside = std::max(most_inside, ++inside);
        ++counter;
        --inside;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(counter, long{kThreads} * kRounds);
  EXPECT_EQ(most_inside, 1);
}

}  // namespace
