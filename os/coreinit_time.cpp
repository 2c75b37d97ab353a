// coreinit time: clocks in timer ticks, sleeps, calendar conversion, system
// information, OSReport and OSPanic with the guest printf.
#include <time.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstring>

#include "core/guest_memory.h"
#include "os/call_layer.h"
#include "os/guest_printf.h"
#include "os/guest_time.h"
#include "os/hle.h"
#include "os/registration.h"

namespace zorv::os {
namespace {

using ppc::Context;

// Turns host clocks into guest ticks and back, and serves the guest's sleep, calendar and text
// output calls. Calendar time counts from the start of 2000 UTC, which is this many seconds after
// the Unix epoch; system time counts from g_boot on a steady clock. The import handlers only move
// values between guest registers or memory and the plain functions below them, which other host
// code can call too. Registration must run before the guest asks for the system information, as it
// allocates that record.
constexpr std::int64_t kEpochOffsetSeconds = 946684800;

// Taken during static initialisation, before main: the origin of system time.
const std::chrono::steady_clock::time_point g_boot = std::chrono::steady_clock::now();
std::uint32_t g_system_info = 0;

// The product is formed in double because it could exceed 64 bits. Large values are therefore
// rounded to double precision, and the fraction of a tick is dropped.
std::int64_t ns_to_ticks(std::int64_t ns) {
  return static_cast<std::int64_t>(static_cast<double>(ns) * static_cast<double>(kTicksPerSecond) / 1e9);
}

void hle_coreinit_OSGetTime(Context& ctx, std::uint8_t*) { set_r3r4(ctx, static_cast<std::uint64_t>(guest_time_now())); }
void hle_coreinit_OSGetSystemTime(Context& ctx, std::uint8_t*) {
  set_r3r4(ctx, static_cast<std::uint64_t>(guest_system_time_now()));
}
void hle_coreinit_OSGetSystemInfo(Context& ctx, std::uint8_t*) { ctx.gpr[3] = g_system_info; }
void hle_coreinit_OSSleepTicks(Context& ctx, std::uint8_t*) {
  sleep_ticks(static_cast<std::int64_t>(get_u64(ctx, 3)));
}

void hle_coreinit_OSTicksToCalendarTime(Context& ctx, std::uint8_t* base) {
  std::uint32_t rec = ctx.gpr[5];
  // Ten 32-bit fields make 40 bytes; with a bad address nothing is written.
  if (!guest_span_ok(rec, 40)) return;
  std::int32_t f[10] = {};
  // The result is not checked: on failure f holds zeros, and those are stored.
  ticks_to_calendar(static_cast<std::int64_t>(get_u64(ctx, 3)), f);
  for (int i = 0; i < 10; ++i) ppc::store32(base, rec + 4 * i, static_cast<std::uint32_t>(f[i]));
}

void hle_coreinit_OSCalendarTimeToTicks(Context& ctx, std::uint8_t* base) {
  std::uint32_t rec = ctx.gpr[3];
  if (!guest_span_ok(rec, 40)) {
    set_r3r4(ctx, 0);
    return;
  }
  std::int32_t f[10];
  for (int i = 0; i < 10; ++i) f[i] = static_cast<std::int32_t>(ppc::load32(base, rec + 4 * i));
  set_r3r4(ctx, static_cast<std::uint64_t>(calendar_to_ticks(f)));
}

void hle_coreinit_OSReport(Context& ctx, std::uint8_t* base) {
  std::string text = guest_format(ctx, base, ctx.gpr[3], 4);
  // Ends every report with a newline exactly once; empty text also gets one.
  bool nl = !text.empty() && text.back() == '\n';
  std::printf("[OSReport] %s%s", text.c_str(), nl ? "" : "\n");
}

void hle_coreinit_OSPanic(Context& ctx, std::uint8_t* base) {
  std::string file = guest_string(base, ctx.gpr[3]);
  std::string text = guest_format(ctx, base, ctx.gpr[5], 6);
  std::fprintf(stderr, "[OSPanic] %s:%u: %s\n", file.c_str(), ctx.gpr[4], text.c_str());
  // Control does not go back to the guest: the exception unwinds to whoever started this thread's
  // guest code, which treats it as an exit with code -1.
  throw GuestExit{-1};
}

}  // namespace

// Follows the host's wall clock, so it can jump when that clock is set; intervals belong to
// guest_system_time_now. Times before 2000 come out negative.
std::int64_t guest_time_now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  std::int64_t ns = (static_cast<std::int64_t>(ts.tv_sec) - kEpochOffsetSeconds) * 1000000000 + ts.tv_nsec;
  return ns_to_ticks(ns);
}

std::int64_t guest_system_time_now() {
  auto d = std::chrono::steady_clock::now() - g_boot;
  return ns_to_ticks(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

void sleep_ticks(std::int64_t ticks) {
  if (ticks <= 0) return;
  // 10^9 / tick rate in double; very long sleeps saturate and are slept in
  // chunks, so no conversion overflows into a short or negative sleep.
  double ns = static_cast<double>(ticks) * 1e9 / static_cast<double>(kTicksPerSecond);
  // Less than a nanosecond is no sleep at all.
  if (!(ns >= 1.0)) return;
  // Just below the 64-bit limit of about 9.22e18, so the cast that follows stays in range.
  constexpr double kMaxNs = 9.0e18;
  auto total = static_cast<std::int64_t>(ns < kMaxNs ? ns : kMaxNs);
  constexpr std::int64_t kChunk = 1000000000LL * 3600;  // one hour
  while (total > 0) {
    // Two and a half hours are slept as 3600, 3600 and 1800 seconds. A signal does not shorten a
    // part, as the remainder is slept again.
    std::int64_t part = total < kChunk ? total : kChunk;
    timespec req{static_cast<time_t>(part / 1000000000), static_cast<long>(part % 1000000000)};
    timespec rem{};
    while (nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
    total -= part;
  }
}

namespace {
// Division rounding toward negative infinity: calendar fields of times before
// the guest epoch must not borrow a wrong second.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  // C++ division rounds toward zero, so a quotient with a remainder and operands of opposite sign
  // is one too high: -1 / 1000000 gives 0 and becomes -1.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}
}  // namespace

// Clears out first, so a false return leaves all ten fields zero.
bool ticks_to_calendar(std::int64_t ticks, std::int32_t out[10]) {
  std::memset(out, 0, 10 * sizeof(std::int32_t));
  // ticks * 10^6 / rate, in 128 bits so no tick count overflows.
  __int128 u128 = static_cast<__int128>(ticks) * 1000000 / kTicksPerSecond;
  auto u = static_cast<std::int64_t>(u128);
  // One microsecond before the guest epoch, u is -1: secs is -1 and sub 999999, which reads as
  // 23:59:59 on 31 December 1999 with 999 in both last fields.
  std::int64_t secs = floor_div(u, 1000000);
  std::int64_t unix_secs = secs + kEpochOffsetSeconds;
  time_t t = static_cast<time_t>(unix_secs);
  tm b{};
  // Refuses a year that would overflow when 1900 is added.
  if (gmtime_r(&t, &b) == nullptr || b.tm_year > INT32_MAX - 1900) return false;
  std::int64_t sub = u - secs * 1000000;  // 0..999999
  out[0] = b.tm_sec;
  out[1] = b.tm_min;
  out[2] = b.tm_hour;
  out[3] = b.tm_mday;
  // Months count from 0, as do the weekday (from Sunday) and the day of the year.
  out[4] = b.tm_mon;
  out[5] = b.tm_year + 1900;
  out[6] = b.tm_wday;
  out[7] = b.tm_yday;
  out[8] = static_cast<std::int32_t>(sub / 1000);
  out[9] = static_cast<std::int32_t>(sub % 1000);
  return true;
}

// Fields 6 and 7, weekday and day of the year, are not read: the date alone decides.
std::int64_t calendar_to_ticks(const std::int32_t f[10]) {
  tm b{};
  b.tm_sec = f[0];
  b.tm_min = f[1];
  b.tm_hour = f[2];
  b.tm_mday = f[3];
  b.tm_mon = f[4];
  // Subtracted in 64 bits, since a very negative guest year would overflow an int.
  b.tm_year = static_cast<int>(static_cast<std::int64_t>(f[5]) - 1900);
  // Reads the fields as UTC and carries those out of range, so month 12 means January of the next
  // year.
  time_t s = timegm(&b);
  // The milliseconds product is formed in 64 bits.
  __int128 u = static_cast<__int128>(s) * 1000000 + static_cast<std::int64_t>(f[8]) * 1000 + f[9] -
               static_cast<__int128>(kEpochOffsetSeconds) * 1000000;
  // Multiplying before dividing keeps the fraction of a tick per microsecond from being lost
  // early.
  return static_cast<std::int64_t>(u * kTicksPerSecond / 1000000);
}

void register_coreinit_time(Runtime& r) {
  // Allocated once, so each OSGetSystemInfo call returns the same guest address.
  g_system_info = r.memory->alloc_hle(32, 8);
  std::uint8_t* base = r.memory->base;
  ppc::store32(base, g_system_info + 0, 248625000u);
  ppc::store32(base, g_system_info + 4, 1243125000u);
#define REG(name) ppc::register_import("coreinit." #name, hle_coreinit_##name)
  REG(OSGetTime);
  REG(OSGetSystemTime);
  REG(OSGetSystemInfo);
  REG(OSSleepTicks);
  REG(OSTicksToCalendarTime);
  REG(OSCalendarTimeToTicks);
  REG(OSReport);
  REG(OSPanic);
#undef REG
}

}  // namespace zorv::os
