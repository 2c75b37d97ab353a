// coreinit: the C library's lock hooks, memory copy and fill, core and
// interrupt queries, console output, hardware registers and process exit.
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <set>
#include <utility>

#include "os/hle.h"
#include "os/registration.h"
#include "os/call_layer.h"

namespace zorv::os {
namespace {

using ppc::Context;

// One recursive lock stands for every lock of the game's C library. An
// unlock by a thread that does not hold it is ignored: unlocking a mutex
// another thread owns (or nobody does) would be undefined.
class LibraryLock {
 public:
  // The owner is recorded only on the outermost lock. Two nested locks bring depth_ to 2, and the
  // mutex becomes free for others after the second unlock.
  void lock() {
    m_.lock();
    if (depth_++ == 0) owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  }
  void unlock() {
    // Relaxed order is enough: only this thread ever stores its own id, so a stale value from
    // another thread can never look like a match.
    if (owner_.load(std::memory_order_relaxed) != std::this_thread::get_id()) return;
    // The owner is cleared while the mutex is still held. Done after m_.unlock(), the store could
    // erase the id of the next owner.
    if (--depth_ == 0) owner_.store(std::thread::id(), std::memory_order_relaxed);
    m_.unlock();
  }

 private:
  std::recursive_mutex m_;
  std::atomic<std::thread::id> owner_{};
  unsigned depth_ = 0;  // guarded by m_
};

LibraryLock g_ghs_lock;

std::mutex g_register_log_m;
// Pairs already reported, so a register polled in a loop prints one line instead of flooding
// stderr. The function name is not part of the key.
std::set<std::pair<std::uint32_t, std::uint32_t>> g_register_log;

void log_register(const char* name, std::uint32_t a, std::uint32_t b) {
  std::lock_guard<std::mutex> g(g_register_log_m);
  if (g_register_log.insert({a, b}).second) std::fprintf(stderr, "[hw] %s(%u, 0x%X)\n", name, a, b);
}

void hle_coreinit_OSIsDebuggerInitialized(Context& ctx, std::uint8_t*) { ctx.gpr[3] = 0; }
void hle_coreinit___ghsLock(Context&, std::uint8_t*) { g_ghs_lock.lock(); }
void hle_coreinit___ghsUnlock(Context&, std::uint8_t*) { g_ghs_lock.unlock(); }
// The guest's mutex object is never touched, since g_ghs_lock stands in for it; creating and
// destroying one therefore needs no work.
void hle_coreinit___ghs_mtx_init(Context&, std::uint8_t*) {}
void hle_coreinit___ghs_mtx_dst(Context&, std::uint8_t*) {}
void hle_coreinit___ghs_mtx_lock(Context&, std::uint8_t*) { g_ghs_lock.lock(); }
void hle_coreinit___ghs_mtx_unlock(Context&, std::uint8_t*) { g_ghs_lock.unlock(); }

// Both ranges are checked before a byte moves, so a bad range copies nothing at all. r3 is left
// alone and still holds dst, which is the value C's memcpy returns.
void hle_coreinit_memcpy(Context& ctx, std::uint8_t* base) {
  std::uint32_t dst = ctx.gpr[3], src = ctx.gpr[4], n = ctx.gpr[5];
  if (n == 0 || !guest_span_ok(dst, n) || !guest_span_ok(src, n)) return;
  std::memcpy(base + dst, base + src, n);
}
void hle_coreinit_memmove(Context& ctx, std::uint8_t* base) {
  std::uint32_t dst = ctx.gpr[3], src = ctx.gpr[4], n = ctx.gpr[5];
  if (n == 0 || !guest_span_ok(dst, n) || !guest_span_ok(src, n)) return;
  // Unlike std::memcpy, this is defined for overlapping ranges, so the two imports must not be
  // merged onto memcpy.
  std::memmove(base + dst, base + src, n);
}
void hle_coreinit_memset(Context& ctx, std::uint8_t* base) {
  std::uint32_t dst = ctx.gpr[3], n = ctx.gpr[5];
  if (n == 0 || !guest_span_ok(dst, n)) return;
  // Only the low byte of the fill value counts, as in C: 0x1234 fills with 0x34.
  std::memset(base + dst, static_cast<int>(ctx.gpr[4] & 0xFF), n);
}

void hle_coreinit_OSGetMainCoreId(Context& ctx, std::uint8_t*) { ctx.gpr[3] = 1; }
void hle_coreinit_OSGetCoreId(Context& ctx, std::uint8_t*) { ctx.gpr[3] = 1; }
// No state is kept between this and OSRestoreInterrupts; both answer 1 whatever they are passed.
void hle_coreinit_OSDisableInterrupts(Context& ctx, std::uint8_t*) { ctx.gpr[3] = 1; }
void hle_coreinit_OSRestoreInterrupts(Context& ctx, std::uint8_t*) { ctx.gpr[3] = 1; }
// Guest memory is plain host memory at base plus the address, so there is no separate guest cache
// to write back.
void hle_coreinit_DCFlushRange(Context&, std::uint8_t*) {}
void hle_coreinit_DCTouchRange(Context&, std::uint8_t*) {}
void hle_coreinit_OSEnforceInorderIO(Context&, std::uint8_t*) {}
void hle_coreinit_OSSetThreadName(Context&, std::uint8_t*) {}
void hle_coreinit_OSSetThreadPriority(Context& ctx, std::uint8_t*) { ctx.gpr[3] = 1; }
void hle_coreinit_OSSetThreadAffinity(Context& ctx, std::uint8_t*) { ctx.gpr[3] = 1; }
// An affinity is a mask with one bit per core: 2 is 1 << 1, in step with the core number 1 that
// OSGetCoreId reports.
void hle_coreinit_OSGetThreadAffinity(Context& ctx, std::uint8_t*) { ctx.gpr[3] = 2; }
void hle_coreinit_OSYieldThread(Context&, std::uint8_t*) { sched_yield(); }

void hle_coreinit_OSConsoleWrite(Context& ctx, std::uint8_t* base) {
  std::uint32_t src = ctx.gpr[3], n = ctx.gpr[4];
  if (n == 0 || !guest_span_ok(src, n)) return;
  // The length comes from the guest, so the text needs no terminator, and a percent sign in it is
  // printed as it is.
  std::fwrite(base + src, 1, n, stdout);
}

void hle_coreinit_OSEnableHomeButtonMenu(Context& ctx, std::uint8_t*) { ctx.gpr[3] = 1; }
void hle_coreinit_OSSetScreenCapturePermission(Context& ctx, std::uint8_t*) { ctx.gpr[3] = 1; }
void hle_coreinit_OSGetShutdownReason(Context& ctx, std::uint8_t*) { ctx.gpr[3] = 0; }
void hle_coreinit_OSBlockThreadsOnExit(Context&, std::uint8_t*) {}
void hle_coreinit_OSSavesDone_ReadyToRelease(Context&, std::uint8_t*) {}
void hle_coreinit___ghs_flock_create(Context&, std::uint8_t*) {}
void hle_coreinit___ghs_flock_destroy(Context&, std::uint8_t*) {}
void hle_coreinit___ghs_flock_file(Context&, std::uint8_t*) { g_ghs_lock.lock(); }
void hle_coreinit___ghs_funlock_file(Context&, std::uint8_t*) { g_ghs_lock.unlock(); }
// Waits for the lock instead of reporting it busy, so the 0 returned means the caller holds it and
// owes one __ghs_funlock_file.
void hle_coreinit___ghs_ftrylock_file(Context& ctx, std::uint8_t*) {
  g_ghs_lock.lock();
  ctx.gpr[3] = 0;
}
void hle_coreinit___gh_set_errno(Context&, std::uint8_t*) {}

void hle_coreinit_OSReadRegister16(Context& ctx, std::uint8_t*) {
  // Logged first, because r3 carries the first argument in and the result out.
  log_register("OSReadRegister16", ctx.gpr[3], ctx.gpr[4]);
  ctx.gpr[3] = 0;
}
void hle_coreinit_OSWriteRegister16(Context& ctx, std::uint8_t*) {
  log_register("OSWriteRegister16", ctx.gpr[3], ctx.gpr[4]);
}
void hle_coreinit___OSReadRegister32Ex(Context& ctx, std::uint8_t*) {
  log_register("__OSReadRegister32Ex", ctx.gpr[3], ctx.gpr[4]);
  ctx.gpr[3] = 0;
}
void hle_coreinit___OSWriteRegister32Ex(Context& ctx, std::uint8_t*) {
  log_register("__OSWriteRegister32Ex", ctx.gpr[3], ctx.gpr[4]);
}
void hle_coreinit_bspGetHardwareVersion(Context& ctx, std::uint8_t* base) {
  // A null or out-of-range pointer skips the store, yet the call still returns 0.
  if (ctx.gpr[3] != 0 && guest_span_ok(ctx.gpr[3], 4)) ppc::store32(base, ctx.gpr[3], 0x26100010u);
  ctx.gpr[3] = 0;
}
void hle_coreinit_OSDriver_Register(Context& ctx, std::uint8_t*) { ctx.gpr[3] = 0; }
// Throwing unwinds the host frames of the running guest code up to a handler; on the alarm thread
// that is run_callback, which ends the process with this code. The cast keeps the sign, so
// 0xFFFFFFFF arrives as -1.
void hle_coreinit_exit(Context& ctx, std::uint8_t*) { throw GuestExit{static_cast<std::int32_t>(ctx.gpr[3])}; }
void hle_coreinit__Exit(Context& ctx, std::uint8_t*) { throw GuestExit{static_cast<std::int32_t>(ctx.gpr[3])}; }

}  // namespace

void register_coreinit_base(Runtime&) {
// Builds the import name and the handler name from one word: REG(memset) ties "coreinit.memset" to
// hle_coreinit_memset. Operands of # and ## are not macro-expanded, so a C library that defines
// memset as a macro cannot change either name.
#define REG(name) ppc::register_import("coreinit." #name, hle_coreinit_##name)
  REG(OSIsDebuggerInitialized);
  REG(__ghsLock);
  REG(__ghsUnlock);
  REG(__ghs_mtx_init);
  REG(__ghs_mtx_dst);
  REG(__ghs_mtx_lock);
  REG(__ghs_mtx_unlock);
  REG(memcpy);
  REG(memmove);
  REG(memset);
  REG(OSGetMainCoreId);
  REG(OSGetCoreId);
  REG(OSDisableInterrupts);
  REG(OSRestoreInterrupts);
  REG(DCFlushRange);
  REG(DCTouchRange);
  REG(OSEnforceInorderIO);
  REG(OSSetThreadName);
  REG(OSSetThreadPriority);
  REG(OSSetThreadAffinity);
  REG(OSGetThreadAffinity);
  REG(OSYieldThread);
  REG(OSConsoleWrite);
  REG(OSEnableHomeButtonMenu);
  REG(OSSetScreenCapturePermission);
  REG(OSGetShutdownReason);
  REG(OSBlockThreadsOnExit);
  REG(OSSavesDone_ReadyToRelease);
  REG(__ghs_flock_create);
  REG(__ghs_flock_destroy);
  REG(__ghs_flock_file);
  REG(__ghs_funlock_file);
  REG(__ghs_ftrylock_file);
  REG(__gh_set_errno);
  REG(OSReadRegister16);
  REG(OSWriteRegister16);
  REG(__OSReadRegister32Ex);
  REG(__OSWriteRegister32Ex);
  REG(bspGetHardwareVersion);
  REG(OSDriver_Register);
  REG(exit);
  REG(_Exit);
#undef REG
}

}  // namespace zorv::os
