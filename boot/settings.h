// The user's settings and remembered game sources, kept in config.ini in the
// data folder as key=value lines.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "boot/paths.h"

namespace zorv::boot {

struct Settings {
  bool skip_boot_notices = true;
  float render_scale = 1.0f;  // 0.25 to 4
  std::string display_mode = "windowed";  // "windowed", "borderless" or "fullscreen"
  std::string window_size = "1280x720";
  bool sharp_scaling = false;  // key "scaling": "sharp" or "smooth"
  bool bloom = true;
  std::string depth_of_field = "original";  // "original", "off" or "enhanced"
  bool ambient_occlusion = false;
  bool global_illumination = false;
  bool vignette = false;
  bool texture_packs = true;
  std::string look = "original";  // "original" or "fen"
  std::int32_t fps_limit = 0;     // 0: display refresh rate; -1: unlimited
  bool vsync = false;

  friend bool operator==(const Settings&, const Settings&) = default;
};

// The defaults, overridden by the values in config.ini; a missing or
// unreadable file gives the defaults. Only a regular file is read (a FIFO or
// device named config.ini is not opened for blocking reads), at most 1 MiB of
// it; the line that the cap cuts is dropped.
Settings load_settings(const AppPaths& paths);

// Rewrites config.ini: the header, the game lines the file already has and
// the fourteen settings lines. The new text goes to a temporary file in the
// same folder that replaces config.ini only once it is written whole; on
// failure the old file stays as it was and the result is false. A string
// setting containing a line break is refused (false, nothing written), and
// so is an existing config.ini that was not read whole (over 1 MiB, not a
// regular file, unreadable), whose unread lines would be lost. Each
// read-modify-write holds a lock on "config.ini.lock" beside the file, so
// another process's update is never undone. A linked config.ini keeps its
// link and the file keeps its mode.
bool save_settings(const AppPaths& paths, const Settings& settings);

// The non-empty values of every "game" line, in file order.
std::vector<std::filesystem::path> load_game_sources(const AppPaths& paths);

// Rewrites config.ini with one game line per source (made absolute), then
// every other pair of the old file. Written like save_settings; a source
// whose path holds a line break is refused (false, nothing written).
bool save_game_sources(const AppPaths& paths, const std::vector<std::filesystem::path>& sources);

// The window size of the setting window_size (or ZORV_WINDOW) read as
// "%dx%d" reads it, each side clamped to 1..16384: the number of values read
// (0, 1: the width only, or 2); each value read replaces the one given.
// The one reader of a window size, for start-up and the launcher alike.
int read_window_size(std::string_view text, int& width, int& height);

// The game dump inside a development checkout: repo/extracted when it holds
// the update title, else the first .wua file in repo/game (by name); empty
// without a checkout or a dump.
std::vector<std::filesystem::path> repo_game_sources(const AppPaths& paths);

}  // namespace zorv::boot
