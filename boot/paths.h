// Where the program lives and which folder holds everything it keeps between
// runs (settings, saves, caches, quests). Decided once at start-up.
#pragma once

#include <filesystem>

namespace zorv::boot {

struct AppPaths {
  std::filesystem::path exe_dir;  // folder of the executable (or of the AppImage file)
  std::filesystem::path data;     // the data folder; always set
  std::filesystem::path repo;     // root of a development checkout, or empty

  // These only join paths; none touches the disk.
  std::filesystem::path config() const { return data / "config.ini"; }
  std::filesystem::path saves() const { return data / "save"; }
  std::filesystem::path cache() const { return data / "cache"; }
};

// argv0: the program's first command-line word; data_dir: the value of
// --data-dir, empty when absent. Never fails and never throws: the data
// folder is created when missing, and a failure to create it shows later as
// failed reads and writes inside it.
AppPaths find_paths(const std::filesystem::path& argv0, const std::filesystem::path& data_dir);

}  // namespace zorv::boot
