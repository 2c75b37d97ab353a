// Fuzz target: config.ini as read at start-up. Loading never crashes and the
// loaded values are in range; saving what was loaded and loading it again
// gives the same settings and game sources (render_scale to the six
// significant digits it is written with), and a second save changes nothing.
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "boot/settings.h"

namespace {

// Equal but for render_scale, which is written with six significant digits.
bool same_but_scale(zorv::boot::Settings a, zorv::boot::Settings b) {
  const float sa = a.render_scale, sb = b.render_scale;
  if (!(std::fabs(sa - sb) <= 1e-5f * std::fabs(sa))) return false;
  a.render_scale = b.render_scale = 1.0f;
  return a == b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::filesystem::path dir = [] {
    auto d = std::filesystem::temp_directory_path() / ("zorv-fuzz-settings-" + std::to_string(getpid()));
    std::filesystem::create_directories(d);
    return d;
  }();
  zorv::boot::AppPaths paths;
  paths.exe_dir = dir;
  paths.data = dir;
  {
    std::ofstream out(paths.config(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const zorv::boot::Settings s = zorv::boot::load_settings(paths);
  if (!(s.render_scale >= 0.25f && s.render_scale <= 4.0f)) std::abort();
  if (s.fps_limit < -1) std::abort();
  const auto sources = zorv::boot::load_game_sources(paths);
  if (!zorv::boot::save_settings(paths, s)) return 0;  // refused: a value holds a line break
  const zorv::boot::Settings again = zorv::boot::load_settings(paths);
  if (!same_but_scale(again, s)) std::abort();
  if (zorv::boot::load_game_sources(paths) != sources) std::abort();
  if (!zorv::boot::save_settings(paths, again)) std::abort();
  if (!(zorv::boot::load_settings(paths) == again)) std::abort();
  return 0;
}
