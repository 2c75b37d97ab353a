// Guest time: timer ticks at 62,156,250 per second; wall-clock ticks count
// from 2000-01-01 00:00:00 UTC, system ticks from process start.
#pragma once

#include <cstdint>

namespace zorv::os {

inline constexpr std::int64_t kTicksPerSecond = 62156250;

std::int64_t guest_time_now();
std::int64_t guest_system_time_now();
// Sleeps the calling thread; non-positive counts return at once, very long
// ones saturate.
void sleep_ticks(std::int64_t ticks);
// The ten calendar fields (seconds, minutes, hours, day of month, month,
// year, day of week, day of year, ms, us). False (and all zero) when the
// time cannot be broken down.
bool ticks_to_calendar(std::int64_t ticks, std::int32_t out[10]);
std::int64_t calendar_to_ticks(const std::int32_t fields[10]);

}  // namespace zorv::os
