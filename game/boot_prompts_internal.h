// Inside the boot-prompt hooks, for their tests.
#pragma once

#include <cstdint>
#include <set>

namespace zorv::game {

// The start-menu states to confirm after reading a ZORV_BOOT_STATES value:
// null or empty keeps `states`; otherwise the set starts empty and takes
// every decimal number of the list (each as strtoul reads it, cut to 32
// bits), one character after each number being its separator; the list ends
// at the end of the value or where no number can be read.
std::set<std::uint32_t> parse_boot_states(const char* value, std::set<std::uint32_t> states);

// The states that the start-menu step confirms (after registration).
std::set<std::uint32_t> boot_states();

}  // namespace zorv::game
