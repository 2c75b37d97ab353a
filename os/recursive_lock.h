// A recursive lock for short critical sections, such as one heap operation:
// one atomic exchange takes it and a plain store gives it back. A thread that
// finds it held spins for a while and then yields its time slice until it is
// free, so a holder that was preempted gets to run.
#pragma once

#include <sched.h>

#include <atomic>
#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace zorv::os {

class RecursiveLock {
 public:
  RecursiveLock() = default;
  RecursiveLock(const RecursiveLock&) = delete;
  RecursiveLock& operator=(const RecursiveLock&) = delete;

  void lock() noexcept {
    if (again()) return;
    while (held_.exchange(true, std::memory_order_acquire)) wait_until_free();
    own();
  }

  bool try_lock() noexcept {
    if (again()) return true;
    if (held_.load(std::memory_order_relaxed) || held_.exchange(true, std::memory_order_acquire)) return false;
    own();
    return true;
  }

  // Only the owner may call it, as with any mutex.
  void unlock() noexcept {
    if (--depth_ != 0) return;
    owner_.store(nullptr, std::memory_order_relaxed);
    held_.store(false, std::memory_order_release);
  }

 private:
  static const void* self_tag() noexcept {
    static thread_local char tag;
    return &tag;
  }

  // Takes it once more when this thread holds it already. Only this thread
  // ever stores its own tag, so seeing it means holding.
  bool again() noexcept {
    if (owner_.load(std::memory_order_relaxed) != self_tag()) return false;
    ++depth_;
    return true;
  }

  // Just acquired.
  void own() noexcept {
    owner_.store(self_tag(), std::memory_order_relaxed);
    depth_ = 1;
  }

  // Reads only, so the waiters do not take the cache line from the holder.
  void wait_until_free() const noexcept {
    for (unsigned spins = 0; held_.load(std::memory_order_relaxed); ++spins) {
      if (spins < 256) {
#if defined(__x86_64__) || defined(__i386__)
        _mm_pause();
#endif
      } else {
        sched_yield();
      }
    }
  }

  std::atomic<bool> held_{false};
  std::atomic<const void*> owner_{nullptr};
  std::uint32_t depth_ = 0;  // only the owner reads or writes it
};

}  // namespace zorv::os
