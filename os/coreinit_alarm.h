// Alarms: guest callbacks run once their deadline has passed, one after the
// other on a single host thread (the alarm service).
#pragma once

#include <cstdint>

#include "os/runtime.h"

namespace zorv::os {

// The top of the alarm service's guest stack (0 before setup).
inline constexpr std::uint32_t kAlarmStackTop = 0x64000000u;

// Sets up the alarm service's guest resources (its stack top and the
// OSContext block every callback receives). Part of register_coreinit_misc.
void setup_alarms(Runtime& r);
// Registers the six alarm imports. Part of register_coreinit_misc.
void register_alarm_imports();

}  // namespace zorv::os
