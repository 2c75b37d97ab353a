#include "boot/paths.h"

#include <cstdlib>
#include <system_error>

namespace zorv::boot {

namespace fs = std::filesystem;

namespace {

bool exists_quiet(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec) && !ec;
}

// A checkout root has both config/target.txt and runtime (of any file type).
bool is_checkout_root(const fs::path& dir) {
  return exists_quiet(dir / "config" / "target.txt") && exists_quiet(dir / "runtime");
}

// Walks from start up to the file-system root (the root itself included) and
// returns the first checkout root, or an empty path.
fs::path find_checkout(fs::path dir) {
  while (!dir.empty()) {
    if (is_checkout_root(dir)) return dir;
    fs::path parent = dir.parent_path();
    if (parent == dir) break;
    dir = std::move(parent);
  }
  return {};
}

fs::path absolute_quiet(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  return ec ? p : abs;
}

const char* env_nonempty(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

}  // namespace

AppPaths find_paths(const fs::path& argv0, const fs::path& data_dir) {
  AppPaths paths;
  paths.exe_dir = absolute_quiet(argv0).parent_path();
  if (const char* appimage = env_nonempty("APPIMAGE")) paths.exe_dir = fs::path(appimage).parent_path();

  // The working folder first, then the executable's: a checkout found from
  // the executable replaces one found from the working folder.
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (!ec) {
    if (fs::path repo = find_checkout(cwd); !repo.empty()) paths.repo = std::move(repo);
  }
  if (fs::path repo = find_checkout(paths.exe_dir); !repo.empty()) paths.repo = std::move(repo);

  if (!data_dir.empty()) {
    paths.data = absolute_quiet(data_dir);
  } else if (exists_quiet(paths.exe_dir / "portable.txt")) {
    paths.data = paths.exe_dir / "data";
  } else if (!paths.repo.empty()) {
    paths.data = paths.repo;
  } else if (const char* xdg = env_nonempty("XDG_DATA_HOME")) {
    paths.data = fs::path(xdg) / "Zib-Zib";
  } else if (const char* home = std::getenv("HOME")) {
    paths.data = fs::path(home) / ".local" / "share" / "Zib-Zib";
  } else {
    paths.data = paths.exe_dir / "data";
  }

  fs::create_directories(paths.data, ec);
  return paths;
}

}  // namespace zorv::boot
