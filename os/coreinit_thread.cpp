// Guest threads (OSCreateThread and friends), the wait records and the
// thread dump.
#include "os/coreinit_thread.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "core/guest_memory.h"
#include "os/hle.h"
#include "os/registration.h"
#include "os/runtime.h"
#include "os/wait.h"
#include "ppc/call_layer.h"
#include "ppc/guest.h"

namespace zorv::os {

using ppc::Context;

// ---- host threads -----------------------------------------------------------

namespace {

// Runs each created guest thread on a host thread of its own. Creation only fills a record filed
// under the guest block's address; the resume that brings its suspend count to 0 starts the host
// thread, whose body calls the guest entry and then publishes the exit code for joiners. Records
// are never freed, so a pointer from the table stays good after its lock is dropped. Blocking
// calls note themselves in a wait table, which the dump prints beside the records. Where locks
// nest, the order is g_wait_m, then g_m, then a record's m.
void* host_thread_trampoline(void* arg) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  (*body)();
  return nullptr;
}

}  // namespace

HostThread::~HostThread() {
  if (running_) detach();
}

// Ownership moves with running_: the source keeps its id but counts as empty, so only one object
// can join or detach the thread. A thread still held by the target is detached first, since
// overwriting its id would leave nobody able to release it.
HostThread& HostThread::operator=(HostThread&& o) noexcept {
  if (this != &o) {
    if (running_) detach();
    id_ = o.id_;
    running_ = o.running_;
    o.running_ = false;
  }
  return *this;
}

// A handle that already holds a thread is refused, because id_ would be overwritten.
bool HostThread::start(std::function<void()> body, std::size_t stack_bytes) {
  if (running_) return false;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  bool ok = pthread_attr_setstacksize(&attr, stack_bytes) == 0;
  // The body goes on the heap because the new thread may outlive this call. After a successful
  // create the trampoline owns and frees it; on failure it is freed here.
  auto* fn = new std::function<void()>(std::move(body));
  if (ok) ok = pthread_create(&id_, &attr, host_thread_trampoline, fn) == 0;
  pthread_attr_destroy(&attr);
  if (!ok) {
    delete fn;
    return false;
  }
  running_ = true;
  return true;
}

// Does nothing on an empty handle, so a second join, or one on a handle that was moved from, is
// harmless.
void HostThread::join() {
  if (!running_) return;
  pthread_join(id_, nullptr);
  running_ = false;
}

void HostThread::detach() {
  if (!running_) return;
  pthread_detach(id_);
  running_ = false;
}

void name_host_thread(const char* name) {
  // Linux limits a thread name to 16 bytes with the terminating zero, and pthread_setname_np
  // rejects longer ones, hence the cut at 15.
  char buf[16];
  std::size_t n = 0;
  // Read as unsigned so that bytes from 0x80 up compare as such. The two bytes C3 A9, one
  // character, give a single "?": C3 is a lead byte, A9 is skipped.
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p && n < 15; ++p) {
    if (*p < 0x80) {
      buf[n++] = static_cast<char>(*p);
    } else if ((*p & 0xC0) != 0x80) {
      buf[n++] = '?';  // the lead byte of a non-ASCII character; its continuation bytes are skipped
    }
  }
  buf[n] = 0;
  pthread_setname_np(pthread_self(), buf);
}

// ---- thread records ---------------------------------------------------------

namespace {

// The plain fields above m are set before the record enters the table and not changed afterwards,
// so they are read without a lock. The two atomics are written by the running thread while a dump
// may read them.
struct GuestThread {
  std::uint32_t thread = 0;
  std::uint32_t entry = 0;
  std::uint32_t argc = 0;
  std::uint32_t argv = 0;
  std::uint32_t stack_top = 0;
  std::int32_t priority = 0;
  std::uint32_t created_frame = 0;
  std::atomic<const char*> last_import{nullptr};
  std::atomic<std::uint64_t> imports{0};

  std::mutex m;  // guards the fields below
  std::condition_variable cv;
  HostThread host;
  // A new thread is suspended once, so one resume starts it.
  std::int32_t suspend = 1;
  bool started = false;
  bool finished = false;
  std::int32_t exit_code = 0;
};

// The tables live until the process ends and are never destroyed: guest
// threads may still run while static destructors would.
std::mutex g_m;  // the thread table lock
auto& g_threads = *new std::map<std::uint32_t, GuestThread*>();
// Records replaced by a later OSCreateThread on the same block. Their host
// threads (and joiners still holding them) may go on using them, so they are
// kept for the whole run.
auto& g_retired = *new std::vector<GuestThread*>();

std::mutex g_wait_m;  // leaf lock
auto& g_waits = *new std::map<std::uint32_t, WaitInfo>();

thread_local std::uint32_t t_current = 0;
thread_local GuestThread* t_thread = nullptr;

// The lock covers just the lookup. The record may be retired by a later create on the same block,
// but it is still valid memory for the caller.
GuestThread* find_thread(std::uint32_t addr) {
  std::lock_guard<std::mutex> g(g_m);
  auto it = g_threads.find(addr);
  return it == g_threads.end() ? nullptr : it->second;
}

// The body of every created guest thread's host thread.
void run(GuestThread* t) {
  // Set before any guest code runs: current_thread and note_import find the caller through these
  // two thread-locals.
  t_current = t->thread;
  t_thread = t;
  char name[16];
  std::snprintf(name, sizeof name, "guest %08X", t->thread);
  name_host_thread(name);

  Context ctx;
  std::memset(&ctx, 0, sizeof ctx);
  // Leaves 32 bytes below the stack top and rounds down to 16. A top of 0x10001008 gives
  // 0x10000FE8, then 0x10000FE0.
  ctx.gpr[1] = (t->stack_top - 32) & 0xFFFFFFF0u;
  ctx.gpr[3] = t->argc;
  ctx.gpr[4] = t->argv;
  std::int32_t code = 0;
  try {
    ppc::call_indirect(ctx, rt().memory->base, t->entry);
    // An entry that returns normally ends the thread with r3 as exit code, just as if it had
    // passed that value to OSExitThread.
    code = static_cast<std::int32_t>(ctx.gpr[3]);
  } catch (const ThreadExit& e) {
    code = e.code;
  } catch (const GuestExit& e) {
    std::fprintf(stderr, "guest thread %08X called exit(%d)\n", t->thread, e.code);
    // An exit called on any guest thread ends the whole run, not only this thread.
    exit_now(e.code);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "guest thread %08X: %s\n", t->thread, e.what());
    // An exception leaving a host thread's body would terminate the process without this message,
    // so the remaining kinds are caught and reported here.
    exit_now(1);
  } catch (...) {
    std::fprintf(stderr, "guest thread %08X: unknown exception\n", t->thread);
    exit_now(1);
  }
  {
    // Both fields change under m, so a joiner cannot test finished, miss the notify and then sleep
    // for good, nor see finished without its exit code.
    std::lock_guard<std::mutex> g(t->m);
    t->finished = true;
    t->exit_code = code;
  }
  // Several threads may be joining this one, so all are woken.
  t->cv.notify_all();
}

// ---- imports ----------------------------------------------------------------

void hle_OSCreateThread(Context& ctx, std::uint8_t* base) {
  const std::uint32_t block = ctx.gpr[3];
  // The whole block is checked before anything is allocated or cleared; a bad address returns 0
  // and changes nothing.
  if (!guest_span_ok(block, 0x6A0)) {
    ctx.gpr[3] = 0;
    return;
  }
  auto* t = new GuestThread;
  t->thread = block;
  t->entry = ctx.gpr[4];
  t->argc = ctx.gpr[5];
  t->argv = ctx.gpr[6];
  t->stack_top = ctx.gpr[7];
  t->priority = static_cast<std::int32_t>(ctx.gpr[9]);
  t->created_frame = rt().frame_count.load();

  std::memset(base + block, 0, 0x6A0);
  // The tag must follow the memset, which would wipe it.
  std::memcpy(base + block + 800, "tHrD", 4);
  ZORV_TRACE_LINE("  OSCreateThread(%08X, entry %08X, stack %08X+%X, prio %d)\n", block, t->entry, t->stack_top,
                  ctx.gpr[8], t->priority);
  {
    std::lock_guard<std::mutex> g(g_m);
    GuestThread*& slot = g_threads[block];
    if (slot) {
      // The earlier thread of this block may still run on its host thread:
      // its record stays alive, and its host thread, which nobody can join
      // any more, is detached.
      std::lock_guard<std::mutex> gm(slot->m);
      // Does nothing if the old thread was never started or its handle was already taken by a
      // joiner.
      slot->host.detach();
      g_retired.push_back(slot);
    }
    slot = t;
  }
  ctx.gpr[3] = 1;
}

// Returns the suspend count from before the call. The first resume of a new thread sees 1, stores
// 0 and starts it; a second sees 0, changes nothing and returns 0. An unknown thread also gives 0.
void hle_OSResumeThread(Context& ctx, std::uint8_t*) {
  GuestThread* t = find_thread(ctx.gpr[3]);
  if (!t) {
    ctx.gpr[3] = 0;
    return;
  }
  std::lock_guard<std::mutex> g(t->m);
  const std::int32_t old = t->suspend;
  if (old > 0) {
    t->suspend = old - 1;
    if (t->suspend == 0 && !t->started) {
      t->started = true;
      // Started while m is held: run's final update waits for the handle.
      if (!t->host.start([t] { run(t); })) {
        std::fprintf(stderr, "cannot start a host thread for guest thread %08X\n", t->thread);
        exit_now(1);
      }
    }
  }
  ctx.gpr[3] = static_cast<std::uint32_t>(old);
}

void hle_OSJoinThread(Context& ctx, std::uint8_t* base) {
  GuestThread* t = find_thread(ctx.gpr[3]);
  if (!t) {
    ctx.gpr[3] = 0;
    return;
  }
  WaitScope wait("OSJoinThread", ctx.gpr[3], ctx.lr);
  // The handle is moved out so that the host join happens without m held, leaving the record open
  // to other joiners and to the dump.
  HostThread host;
  std::int32_t code;
  {
    std::unique_lock<std::mutex> g(t->m);
    // A thread that has already finished passes at once; one that was never resumed keeps the
    // caller here until somebody resumes it and it ends.
    t->cv.wait(g, [t] { return t->finished; });
    code = t->exit_code;
    // The first joiner takes the handle; later ones find it empty.
    host = std::move(t->host);
  }
  host.join();
  const std::uint32_t out = ctx.gpr[4];
  // A zero or invalid result address skips the store, but the join still reports success.
  if (out != 0 && guest_span_ok(out, 4)) ppc::store32(base, out, static_cast<std::uint32_t>(code));
  ctx.gpr[3] = 1;
}

// The throw unwinds the guest frames up to run for a created thread, or to run_guest_main for the
// main one.
void hle_OSExitThread(Context& ctx, std::uint8_t*) { throw ThreadExit{static_cast<std::int32_t>(ctx.gpr[3])}; }

void hle_OSCancelThread(Context& ctx, std::uint8_t*) {
  std::fprintf(stderr, "[thread] OSCancelThread(%08X) ignored\n", ctx.gpr[3]);
}

void hle_OSGetCurrentThread(Context& ctx, std::uint8_t*) { ctx.gpr[3] = current_thread(); }

}  // namespace

// ---- operations for the rest of the system ---------------------------------

std::uint32_t current_thread() { return t_current != 0 ? t_current : rt().main_thread; }

void note_import(const char* name) {
  GuestThread* t = t_thread;
  if (!t) return;
  // Relaxed order is enough: these values are only shown in the dump and no other data depends on
  // them.
  t->last_import.store(name, std::memory_order_relaxed);
  t->imports.fetch_add(1, std::memory_order_relaxed);
}

WaitScope::WaitScope(const char* what, std::uint32_t object, std::uint32_t from) {
  const std::uint32_t self = current_thread();
  const std::uint64_t since = rt().frame_count.load();
  std::lock_guard<std::mutex> g(g_wait_m);
  // There is one record per guest thread. A nested scope would replace the outer record, and its
  // end would erase it, so a thread should hold one scope at a time.
  g_waits[self] = WaitInfo{what, object, from, since};
}

WaitScope::~WaitScope() {
  const std::uint32_t self = current_thread();
  std::lock_guard<std::mutex> g(g_wait_m);
  g_waits.erase(self);
}

void dump_threads() { dump_threads(stdout); }

void dump_threads(std::FILE* out) {
  // Held for the whole dump, so waits that begin or end meanwhile block until it is printed. No
  // WaitScope may be made or destroyed while holding g_m or a record's m, or it could deadlock
  // with this order.
  std::lock_guard<std::mutex> gw(g_wait_m);
  std::lock_guard<std::mutex> gt(g_m);
  auto wait_tail = [&](std::uint32_t addr) {
    auto it = g_waits.find(addr);
    if (it != g_waits.end()) {
      const WaitInfo& w = it->second;
      std::fprintf(out, " waiting in %s(%08X) from %08X since frame %llu", w.what, w.object, w.from,
                   static_cast<unsigned long long>(w.since));
    }
    std::fputc('\n', out);
  };
  std::fprintf(out, "guest threads (%zu + main):\n", g_threads.size());
  const std::uint32_t main = rt().main_thread;
  // The main thread has no record, so its entry and priority are printed as fixed values.
  std::fprintf(out, "  %08X entry %08X prio %2d %-9s", main, 0u, 16, "main");
  wait_tail(main);
  for (const auto& [addr, t] : g_threads) {
    const char* state;
    {
      std::lock_guard<std::mutex> g(t->m);
      state = t->finished ? "finished" : t->started ? "running" : "suspended";
    }
    const char* last = t->last_import.load(std::memory_order_relaxed);
    std::fprintf(out, "  %08X entry %08X prio %2d %-9s", t->thread, t->entry, t->priority, state);
    std::fprintf(out, " created f%u, %llu imports, last %s", t->created_frame,
                 static_cast<unsigned long long>(t->imports.load(std::memory_order_relaxed)), last ? last : "-");
    wait_tail(addr);
  }
  std::fflush(out);
}

GuestMainEnd run_guest_main(Context& ctx, std::uint8_t* base, std::uint32_t entry) {
  try {
    ppc::call_indirect(ctx, base, entry);
    return {GuestMainEnd::returned, static_cast<std::int32_t>(ctx.gpr[3])};
  } catch (const GuestExit& e) {
    return {GuestMainEnd::exit, e.code};
  } catch (const ThreadExit& e) {
    // Reported apart from exit so the caller can tell an ended main thread from an ended program.
    return {GuestMainEnd::thread_exit, e.code};
  }
}

void register_coreinit_thread(Runtime&) {
  ppc::register_import("coreinit.OSCreateThread", hle_OSCreateThread);
  ppc::register_import("coreinit.OSResumeThread", hle_OSResumeThread);
  ppc::register_import("coreinit.OSJoinThread", hle_OSJoinThread);
  ppc::register_import("coreinit.OSExitThread", hle_OSExitThread);
  ppc::register_import("coreinit.OSCancelThread", hle_OSCancelThread);
  ppc::register_import("coreinit.OSGetCurrentThread", hle_OSGetCurrentThread);
}

}  // namespace zorv::os
