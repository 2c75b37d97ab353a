// Fuzz target: the window size of the settings file as the launcher applies
// it. A size is taken only when both numbers are read, each side clamped
// to 1..16384; the outputs are untouched otherwise, and a taken size reads
// back the same when written.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "boot/launcher/launcher_impl.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  int w = -7, h = -9;
  if (!zorv::boot::parse_window_size(text, w, h)) {
    if (w != -7 || h != -9) std::abort();
    return 0;
  }
  if (w < 1 || w > 16384 || h < 1 || h > 16384) std::abort();
  int w2 = 0, h2 = 0;
  if (!zorv::boot::parse_window_size(std::to_string(w) + "x" + std::to_string(h), w2, h2) || w2 != w || h2 != h) {
    std::abort();
  }
  return 0;
}
