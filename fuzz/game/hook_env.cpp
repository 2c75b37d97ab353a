// Fuzz target: the hooks' environment values (ZORV_BOOT_STATES,
// ZORV_TRACE_TEXT, ZORV_POINTER_SCRIPT and ZORV_MENU_HUNT) as read at
// registration. Reading never runs past the
// value's end, and what is read agrees with the value.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "game/boot_prompts_internal.h"
#include "game/menu_internal.h"
#include "game/text_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An environment value ends at its first NUL; the copy holds exactly the
  // value and its NUL, so reading past it is caught.
  std::size_t n = 0;
  while (n < size && data[n] != 0) ++n;
  char* value = static_cast<char*>(std::malloc(n + 1));
  if (value == nullptr) return 0;
  for (std::size_t i = 0; i < n; ++i) value[i] = static_cast<char>(data[i]);
  value[n] = '\0';

  const std::set<std::uint32_t> states = zorv::game::parse_boot_states(value, {0, 1});
  // Each number takes at least one character of the value.
  if (n > 0 && states.size() > n) std::abort();
  if (n == 0 && states != std::set<std::uint32_t>{0, 1}) std::abort();

  if (const auto range = zorv::game::parse_trace_range(value)) {
    // Two numbers around a dash: at least three characters.
    if (n < 3) std::abort();
  }
  // A script entry takes at least "0::"; a hunt group at least its ';'.
  if (zorv::game::menu::parse_pointer_script(value).size() > n / 3) std::abort();
  if (zorv::game::menu::parse_hunts(value).size() > n + 1) std::abort();
  std::free(value);
  return 0;
}
