// The guest's mutexes, condition variables, events, semaphores and message
// queues. Each guest structure is shadowed by a host object found by its
// guest address; guest memory holds only the tag (and a mutex's name word).
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "os/hle.h"
#include "os/registration.h"
#include "os/runtime.h"
#include "os/wait.h"
#include "ppc/call_layer.h"
#include "ppc/guest.h"

namespace zorv::os {

namespace {

using ppc::Context;
using Clock = std::chrono::steady_clock;

// A recursive mutex whose owner is known, so that an unlock by another
// thread can be refused instead of being undefined.
struct Mutex {
  std::mutex m;
  std::condition_variable cv;
  std::thread::id owner;
  std::uint32_t depth = 0;

  bool try_lock() {
    std::lock_guard<std::mutex> g(m);
    return take();
  }
  void lock() {
    std::unique_lock<std::mutex> g(m);
    cv.wait(g, [this] { return depth == 0 || owner == std::this_thread::get_id(); });
    take();
  }
  // Releases one level; false (nothing changed) when the caller is not the owner.
  bool unlock() {
    {
      std::lock_guard<std::mutex> g(m);
      if (depth == 0 || owner != std::this_thread::get_id()) return false;
      if (--depth != 0) return true;
      owner = std::thread::id();
    }
    cv.notify_one();
    return true;
  }

 private:
  bool take() {  // under m
    const std::thread::id self = std::this_thread::get_id();
    if (depth != 0 && owner != self) return false;
    owner = self;
    ++depth;
    return true;
  }
};

struct Cond {
  std::mutex m;
  std::condition_variable cv;
  std::uint64_t generation = 0;  // counts signals, so a wait ends at the next one
};

struct Event {
  std::mutex m;
  std::condition_variable cv;
  bool signaled = false;
  bool auto_reset = false;
};

struct Sema {
  std::mutex m;
  std::condition_variable cv;
  std::int32_t count = 0;
};

using Message = std::array<std::uint32_t, 4>;

struct Queue {
  std::mutex m;
  std::condition_variable cv;  // both directions
  std::deque<Message> messages;
  std::uint32_t capacity = 0;
};

// The shadow object of kind T for a guest address, created at first use and
// kept for the whole run.
// The tables are never destroyed: blocked threads may outlive static
// destruction at process end.
template <typename T>
T& obj(std::uint32_t addr) {
  static std::mutex table_lock;
  static auto& table = *new std::unordered_map<std::uint32_t, T*>();
  std::lock_guard<std::mutex> g(table_lock);
  T*& p = table[addr];
  if (!p) p = new T();
  return *p;
}

void write_tag(std::uint8_t* base, std::uint32_t addr, const char tag[4]) {
  if (guest_span_ok(addr, 4)) std::memcpy(base + addr, tag, 4);
}

// ---- mutexes ----------------------------------------------------------------

void hle_OSInitMutex(Context& ctx, std::uint8_t* base) {
  obj<Mutex>(ctx.gpr[3]);
  write_tag(base, ctx.gpr[3], "mUtx");
}

void hle_OSInitMutexEx(Context& ctx, std::uint8_t* base) {
  obj<Mutex>(ctx.gpr[3]);
  if (!guest_span_ok(ctx.gpr[3], 8)) return;
  write_tag(base, ctx.gpr[3], "mUtx");
  ppc::store32(base, ctx.gpr[3] + 4, ctx.gpr[4]);
}

void hle_OSLockMutex(Context& ctx, std::uint8_t*) {
  Mutex& mx = obj<Mutex>(ctx.gpr[3]);
  if (mx.try_lock()) return;
  WaitScope wait("OSLockMutex", ctx.gpr[3], ctx.lr);
  mx.lock();
}

void hle_OSTryLockMutex(Context& ctx, std::uint8_t*) { ctx.gpr[3] = obj<Mutex>(ctx.gpr[3]).try_lock() ? 1 : 0; }

void hle_OSUnlockMutex(Context& ctx, std::uint8_t*) { obj<Mutex>(ctx.gpr[3]).unlock(); }

// ---- condition variables ----------------------------------------------------

void hle_OSInitCond(Context& ctx, std::uint8_t* base) {
  obj<Cond>(ctx.gpr[3]);
  write_tag(base, ctx.gpr[3], "cNdV");
}

void hle_OSWaitCond(Context& ctx, std::uint8_t*) {
  Mutex& mx = obj<Mutex>(ctx.gpr[4]);
  WaitScope wait("OSWaitCond", ctx.gpr[3], ctx.lr);
  Cond& c = obj<Cond>(ctx.gpr[3]);
  bool released;
  {
    std::unique_lock<std::mutex> g(c.m);
    // The guest mutex is released under the condition's lock, so a signal
    // sent after the release cannot be missed.
    released = mx.unlock();
    const std::uint64_t seen = c.generation;
    c.cv.wait(g, [&] { return c.generation != seen; });
  }
  // Only a level that was given up is taken back: a caller that did not own
  // the mutex does not come back owning it.
  if (released) mx.lock();
}

void hle_OSSignalCond(Context& ctx, std::uint8_t*) {
  Cond& c = obj<Cond>(ctx.gpr[3]);
  std::lock_guard<std::mutex> g(c.m);
  ++c.generation;
  c.cv.notify_all();
}

// ---- events -----------------------------------------------------------------

void hle_OSInitEvent(Context& ctx, std::uint8_t* base) {
  Event& e = obj<Event>(ctx.gpr[3]);
  {
    std::lock_guard<std::mutex> g(e.m);
    e.signaled = ctx.gpr[4] != 0;
    e.auto_reset = ctx.gpr[5] == 1;
  }
  write_tag(base, ctx.gpr[3], "eVnT");
}

void hle_OSSignalEvent(Context& ctx, std::uint8_t*) {
  Event& e = obj<Event>(ctx.gpr[3]);
  bool one;
  {
    std::lock_guard<std::mutex> g(e.m);
    e.signaled = true;
    one = e.auto_reset;
  }
  if (one) {
    e.cv.notify_one();
  } else {
    e.cv.notify_all();
  }
}

void hle_OSResetEvent(Context& ctx, std::uint8_t*) {
  Event& e = obj<Event>(ctx.gpr[3]);
  std::lock_guard<std::mutex> g(e.m);
  e.signaled = false;
}

void hle_OSWaitEvent(Context& ctx, std::uint8_t*) {
  WaitScope wait("OSWaitEvent", ctx.gpr[3], ctx.lr);
  Event& e = obj<Event>(ctx.gpr[3]);
  std::unique_lock<std::mutex> g(e.m);
  e.cv.wait(g, [&] { return e.signaled; });
  if (e.auto_reset) e.signaled = false;
}

// The longest wait a timeout can ask for, about 95 years: longer ones
// saturate here instead of overflowing the clock arithmetic.
constexpr double kMaxWaitNs = 3.0e18;

void hle_OSWaitEventWithTimeout(Context& ctx, std::uint8_t*) {
  const auto ticks = static_cast<std::int64_t>(get_u64(ctx, 5));
  double ns_d = static_cast<double>(ticks) / 0.06215625;
  if (ns_d > kMaxWaitNs) ns_d = kMaxWaitNs;
  if (ns_d < -kMaxWaitNs) ns_d = -kMaxWaitNs;
  const Clock::time_point deadline = Clock::now() + std::chrono::nanoseconds(static_cast<std::int64_t>(ns_d));

  Event& e = obj<Event>(ctx.gpr[3]);
  std::unique_lock<std::mutex> g(e.m);
  bool result;
  for (;;) {
    if (e.signaled) {
      result = true;
      break;
    }
    e.cv.wait_until(g, deadline);
    if (Clock::now() >= deadline) {
      result = e.signaled;
      break;
    }
  }
  if (result && e.auto_reset) e.signaled = false;
  ctx.gpr[3] = result ? 1 : 0;
}

// ---- semaphores -------------------------------------------------------------

void hle_OSInitSemaphore(Context& ctx, std::uint8_t* base) {
  Sema& s = obj<Sema>(ctx.gpr[3]);
  {
    std::lock_guard<std::mutex> g(s.m);
    s.count = static_cast<std::int32_t>(ctx.gpr[4]);
  }
  write_tag(base, ctx.gpr[3], "sPhR");
}

void hle_OSWaitSemaphore(Context& ctx, std::uint8_t*) {
  WaitScope wait("OSWaitSemaphore", ctx.gpr[3], ctx.lr);
  Sema& s = obj<Sema>(ctx.gpr[3]);
  std::unique_lock<std::mutex> g(s.m);
  s.cv.wait(g, [&] { return s.count > 0; });
  ctx.gpr[3] = static_cast<std::uint32_t>(s.count);
  --s.count;
}

void hle_OSSignalSemaphore(Context& ctx, std::uint8_t*) {
  Sema& s = obj<Sema>(ctx.gpr[3]);
  {
    std::lock_guard<std::mutex> g(s.m);
    ctx.gpr[3] = static_cast<std::uint32_t>(s.count);
    // Wraps like the guest's 32-bit counter instead of overflowing.
    s.count = static_cast<std::int32_t>(static_cast<std::uint32_t>(s.count) + 1u);
  }
  s.cv.notify_one();
}

// ---- message queues ---------------------------------------------------------

void hle_OSInitMessageQueue(Context& ctx, std::uint8_t* base) {
  Queue& q = obj<Queue>(ctx.gpr[3]);
  {
    std::lock_guard<std::mutex> g(q.m);
    q.messages.clear();
    q.capacity = ctx.gpr[5];
    write_tag(base, ctx.gpr[3], "mSgQ");
  }
}

void hle_OSSendMessage(Context& ctx, std::uint8_t* base) {
  const std::uint32_t at = ctx.gpr[4];
  if (!guest_span_ok(at, 16)) {
    ctx.gpr[3] = 0;
    return;
  }
  const Message msg{ppc::load32(base, at), ppc::load32(base, at + 4), ppc::load32(base, at + 8),
                    ppc::load32(base, at + 12)};
  Queue& q = obj<Queue>(ctx.gpr[3]);
  {
    std::unique_lock<std::mutex> g(q.m);
    if (q.messages.size() >= q.capacity) {
      if ((ctx.gpr[5] & 1) == 0) {
        ctx.gpr[3] = 0;
        return;
      }
      WaitScope wait("OSSendMessage", ctx.gpr[3], ctx.lr);
      q.cv.wait(g, [&] { return q.messages.size() < q.capacity; });
    }
    q.messages.push_back(msg);
  }
  q.cv.notify_all();
  ctx.gpr[3] = 1;
}

void hle_OSReceiveMessage(Context& ctx, std::uint8_t* base) {
  const std::uint32_t at = ctx.gpr[4];
  if (!guest_span_ok(at, 16)) {
    ctx.gpr[3] = 0;
    return;
  }
  Queue& q = obj<Queue>(ctx.gpr[3]);
  Message msg;
  {
    std::unique_lock<std::mutex> g(q.m);
    if (q.messages.empty()) {
      if ((ctx.gpr[5] & 1) == 0) {
        ctx.gpr[3] = 0;
        return;
      }
      WaitScope wait("OSReceiveMessage", ctx.gpr[3], ctx.lr);
      q.cv.wait(g, [&] { return !q.messages.empty(); });
    }
    msg = q.messages.front();
    q.messages.pop_front();
  }
  q.cv.notify_all();
  for (unsigned i = 0; i < 4; ++i) ppc::store32(base, at + 4 * i, msg[i]);
  ctx.gpr[3] = 1;
}

}  // namespace

void register_coreinit_sync(Runtime&) {
#define REG(name) ppc::register_import("coreinit." #name, hle_##name)
  REG(OSInitMutex);
  REG(OSInitMutexEx);
  REG(OSLockMutex);
  REG(OSTryLockMutex);
  REG(OSUnlockMutex);
  REG(OSInitCond);
  REG(OSWaitCond);
  REG(OSSignalCond);
  REG(OSInitEvent);
  REG(OSSignalEvent);
  REG(OSResetEvent);
  REG(OSWaitEvent);
  REG(OSWaitEventWithTimeout);
  REG(OSInitSemaphore);
  REG(OSWaitSemaphore);
  REG(OSSignalSemaphore);
  REG(OSInitMessageQueue);
  REG(OSSendMessage);
  REG(OSReceiveMessage);
#undef REG
}

}  // namespace zorv::os
