// Fuzz target: mods.ini as the quest refresh reads it. What is read and
// written again reads back the same.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "boot/quests/quest_state.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zorv::boot::quests;
  const auto modes = parse_pack_modes(std::string_view(reinterpret_cast<const char*>(data), size));
  for (const auto& [key, mode] : modes) {
    if (key.find('\n') != std::string::npos || static_cast<int>(mode) < 0 || static_cast<int>(mode) > 2) std::abort();
  }
  if (parse_pack_modes(format_pack_modes(modes)) != modes) std::abort();
  return 0;
}
