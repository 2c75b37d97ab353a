// Alarms: a host record per guest OSAlarm, keyed by its guest address; due
// callbacks run in deadline order on one host thread with a guest stack and
// an OSContext block of their own.
#include "os/coreinit_alarm.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>

#include "core/guest_memory.h"
#include "os/coreinit_thread.h"
#include "os/hle.h"
#include "ppc/call_layer.h"
#include "ppc/guest.h"

namespace zorv::os {

namespace {

using ppc::Context;
using Clock = std::chrono::steady_clock;

// One record holds both the timing and the arguments of an alarm. The service thread and the
// imports share these records under g_alarm_m, and the shown code only ever adds or resets them;
// cancelling just clears armed.
struct Alarm {
  std::int64_t deadline = 0;  // ns of the monotonic clock
  std::int64_t period = 0;    // ns a fired alarm moves on; 0: one-shot
  std::uint32_t callback = 0;
  std::uint32_t user_data = 0;
  std::uint32_t tag = 0;
  bool armed = false;
};

// Never destroyed: the service thread runs until the process ends.
std::mutex g_alarm_m;
auto& g_alarms = *new std::map<std::uint32_t, Alarm>();
auto& g_alarm_cv = *new std::condition_variable();
auto& g_alarm_thread = *new HostThread();
// Guarded by g_alarm_m, so two threads setting their first alarm at once still start a single
// service thread.
bool g_alarm_started = false;
std::uint32_t g_alarm_stack_top = 0;
std::uint32_t g_alarm_context = 0;

// The longest delay an alarm can ask for, about 95 years: longer ones
// saturate here instead of wrapping into an immediate expiry.
constexpr double kMaxDelayNs = 3.0e18;

// Uses the same steady clock as the wait in alarm_service, so a stored deadline converts straight
// back into a time point.
std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Runs on the service thread with g_alarm_m released. Each callback begins with zeroed registers
// and the same stack, which works because callbacks never overlap. With the stack top at
// 0x64000000, r1 starts at 0x63FFFFE0. No exception may leave this function: one escaping the
// thread would terminate the process without a message.
void run_callback(std::uint32_t alarm, std::uint32_t callback) {
  Context ctx;
  std::memset(&ctx, 0, sizeof ctx);
  ctx.gpr[1] = g_alarm_stack_top - 32;
  ctx.gpr[3] = alarm;
  ctx.gpr[4] = g_alarm_context;
  try {
    ppc::call_indirect(ctx, rt().memory->base, callback);
  } catch (const ThreadExit&) {
    // OSExitThread in a callback ends that callback; the service goes on.
  } catch (const GuestExit& e) {
    std::fprintf(stderr, "guest thread %08X called exit(%d)\n", current_thread(), e.code);
    exit_now(e.code);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "alarm %08X: %s\n", alarm, e.what());
    exit_now(1);
  } catch (...) {
    std::fprintf(stderr, "alarm %08X: unknown exception\n", alarm);
    exit_now(1);
  }
}

// Every pass scans all records afresh for the earliest armed deadline, so a wake-up for any
// reason, even a spurious one, is harmless. On equal deadlines the lower guest address wins, since
// the map is ordered and the comparison is strict.
void alarm_service() {
  std::unique_lock<std::mutex> g(g_alarm_m);
  for (;;) {
    std::uint32_t addr = 0;
    Alarm* next = nullptr;
    for (auto& [a, rec] : g_alarms) {
      if (rec.armed && (!next || rec.deadline < next->deadline)) {
        addr = a;
        next = &rec;
      }
    }
    if (!next) {
      g_alarm_cv.wait(g);
      continue;
    }
    if (next->deadline > now_ns()) {
      g_alarm_cv.wait_until(g, Clock::time_point(std::chrono::nanoseconds(next->deadline)));
      continue;
    }
    // Copied while the lock is held, because another thread may re-arm or reset the record once it
    // is released.
    const std::uint32_t callback = next->callback;
    if (next->period != 0) {
      // Counts from the old deadline, not from now, so lateness does not add up: deadline 100 and
      // period 50, served at 130, gives 150.
      next->deadline += next->period;
    } else {
      next->armed = false;
    }
    // The callback may itself set or cancel alarms, which would deadlock if g_alarm_m were still
    // held.
    g.unlock();
    run_callback(addr, callback);
    g.lock();
  }
}

// ---- imports ----------------------------------------------------------------

void hle_OSCreateAlarm(Context& ctx, std::uint8_t* base) {
  std::lock_guard<std::mutex> g(g_alarm_m);
  // Creating an alarm again at the same address wipes its record, which also disarms it.
  g_alarms[ctx.gpr[3]] = Alarm{};
  if (guest_span_ok(ctx.gpr[3], 4)) std::memcpy(base + ctx.gpr[3], "aLrM", 4);
}

void hle_OSSetAlarm(Context& ctx, std::uint8_t*) {
  {
    std::lock_guard<std::mutex> g(g_alarm_m);
    Alarm& a = g_alarms[ctx.gpr[3]];
    // Converts the 64-bit guest delay to nanoseconds: a delay of 1000 becomes about 16088 ns. The
    // cap comes before the cast because converting an out-of-range double to an integer is
    // undefined.
    double delay = static_cast<double>(get_u64(ctx, 5)) * 16.08848667672197;
    if (delay > kMaxDelayNs) delay = kMaxDelayNs;
    a.deadline = now_ns() + static_cast<std::int64_t>(delay);
    a.period = 0;
    a.callback = ctx.gpr[7];
    a.armed = true;
    if (!g_alarm_started) {
      if (!g_alarm_thread.start(alarm_service)) {
        std::fprintf(stderr, "cannot start the alarm thread\n");
        exit_now(1);
      }
      g_alarm_thread.detach();
      g_alarm_started = true;
    }
  }
  // The service may be asleep until a later deadline, or with none at all; waking it makes it scan
  // again and see this one.
  g_alarm_cv.notify_all();
  ctx.gpr[3] = 1;
}

// Needs no notify: the service at worst wakes at the old deadline, finds the record disarmed and
// goes back to waiting.
void hle_OSCancelAlarm(Context& ctx, std::uint8_t*) {
  std::lock_guard<std::mutex> g(g_alarm_m);
  g_alarms[ctx.gpr[3]].armed = false;
  ctx.gpr[3] = 1;
}

void hle_OSCancelAlarms(Context& ctx, std::uint8_t*) {
  std::lock_guard<std::mutex> g(g_alarm_m);
  for (auto& [addr, a] : g_alarms) {
    if (a.tag == ctx.gpr[3]) a.armed = false;
  }
}

void hle_OSSetAlarmUserData(Context& ctx, std::uint8_t*) {
  std::lock_guard<std::mutex> g(g_alarm_m);
  g_alarms[ctx.gpr[3]].user_data = ctx.gpr[4];
}

// An address with no record yet gets an empty one here, so the answer is 0.
void hle_OSGetAlarmUserData(Context& ctx, std::uint8_t*) {
  std::lock_guard<std::mutex> g(g_alarm_m);
  ctx.gpr[3] = g_alarms[ctx.gpr[3]].user_data;
}

}  // namespace

// Must run before the first alarm fires, as run_callback takes its stack and context block from
// here. One block serves all alarms since callbacks run one at a time.
void setup_alarms(Runtime& r) {
  std::lock_guard<std::mutex> g(g_alarm_m);
  g_alarm_stack_top = kAlarmStackTop;
  g_alarm_context = r.memory->alloc_hle(800, 8);
}

void register_alarm_imports() {
  ppc::register_import("coreinit.OSCreateAlarm", hle_OSCreateAlarm);
  ppc::register_import("coreinit.OSSetAlarm", hle_OSSetAlarm);
  ppc::register_import("coreinit.OSCancelAlarm", hle_OSCancelAlarm);
  ppc::register_import("coreinit.OSCancelAlarms", hle_OSCancelAlarms);
  ppc::register_import("coreinit.OSSetAlarmUserData", hle_OSSetAlarmUserData);
  ppc::register_import("coreinit.OSGetAlarmUserData", hle_OSGetAlarmUserData);
}

}  // namespace zorv::os
