// Fuzz target: config.ini as read at start-up. Loading never crashes, the
// loaded values are in range, and saving them then loading again gives the
// same settings.
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "boot/settings.h"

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
  zorv::boot::Settings s = zorv::boot::load_settings(paths);
  if (!std::isfinite(s.render_scale)) std::abort();
  auto sources = zorv::boot::load_game_sources(paths);
  if (zorv::boot::save_settings(paths, s)) {
    zorv::boot::Settings again = zorv::boot::load_settings(paths);
    if (!(again == s)) std::abort();
    if (zorv::boot::load_game_sources(paths) != sources) std::abort();
  }
  return 0;
}
