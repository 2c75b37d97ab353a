// Controls file reader: any text is read without a crash, and what it
// yields is written so that reading the written text gives the same
// bindings.
#include "input/bindings.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace zorv::input;

namespace {

bool same_keys(const Config& a, const Config& b) {
  if (a.keys.size() != b.keys.size()) return false;
  for (auto ia = a.keys.begin(), ib = b.keys.begin(); ia != a.keys.end(); ++ia, ++ib) {
    if (ia->first != ib->first || ia->second.bits != ib->second.bits || ia->second.axis != ib->second.axis ||
        ia->second.direction != ib->second.direction)
      return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Config cfg;
  set_defaults(cfg);
  parse_controls(std::string_view(reinterpret_cast<const char*>(data), size), "fuzz", cfg, nullptr);
  if (!cfg.pad_set) fill_layout_defaults(cfg);
  if (!(cfg.deadzone >= 0.0f && cfg.deadzone <= 0.99f) || cfg.wheel_frames < 1) std::abort();

  Config again;
  parse_controls(controls_text(cfg), "fuzz", again, nullptr);
  if (!same_keys(cfg, again) || cfg.pad != again.pad || cfg.nintendo != again.nintendo ||
      cfg.invert_y != again.invert_y || cfg.wheel_frames != again.wheel_frames)
    std::abort();
  return 0;
}
