// Fuzz target: the item-set file reader. Any bytes read as a table without a
// crash, its slots bounded by the input's size, and the table written back
// reads as the same table.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "game/item_sets_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace is = zorv::game::item_sets;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const is::SetTable sets = is::parse_sets(text);
  std::size_t slots = 0;
  for (const auto& [key, set] : sets) {
    // Each slot takes at least "0:0" of the input, each key a line.
    slots += set.size();
    if (key.find('#') == std::string::npos) std::abort();
  }
  if (slots > size / 3 || sets.size() > size) std::abort();
  if (is::parse_sets(is::format_sets(sets)) != sets) std::abort();
  return 0;
}
