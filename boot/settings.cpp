#include "boot/settings.h"

#include "core/numbers.h"
#include "fs/host_file.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>
#include <mutex>
#include <sstream>
#include <system_error>
#include <utility>

namespace zorv::boot {

namespace fs = std::filesystem;

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// config.ini is a few hundred bytes; anything past this is not read.
constexpr std::size_t kMaxIniBytes = 1u << 20;

constexpr const char* kHeader =
    "# Zib-Zib settings. game = your own dump of Skarnveil (US) + update v32:\n"
    "# a .wua file or game folders (code, content, meta). Several game lines are combined.\n";

// What reading config.ini found. A file that is there but was not read whole
// (larger than the cap, not a regular file, unreadable) is never rewritten,
// or the lines that were not read would be lost.
struct IniFile {
  Pairs pairs;
  bool missing = false;
  bool whole = false;
};

// The file's key=value pairs in file order: one trailing "\r" dropped, empty
// lines and lines starting with ";" or "#" skipped, lines without "=" skipped;
// nothing trimmed or unescaped. Of a file cut at the cap only its complete
// lines count: the last one, cut in the middle, would be a wrong value (a
// game source with half its path).
IniFile read_ini(const fs::path& file) {
  IniFile ini;
  zorv::fs::ReadResult read = zorv::fs::read_file_head(file, kMaxIniBytes);
  ini.missing = read.status == zorv::fs::ReadStatus::missing;
  ini.whole = read.whole();
  std::string& text = read.data;
  if (!ini.whole) {
    const std::size_t last_break = text.rfind('\n');
    text.resize(last_break == std::string::npos ? 0 : last_break + 1);
  }

  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    ini.pairs.emplace_back(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
  }
  return ini;
}

// A file that may be replaced: not there yet, or read whole.
bool rewritable(const IniFile& ini) { return ini.missing || ini.whole; }

bool bool_value(const std::string& v) { return v == "1" || v == "true" || v == "on"; }

// strtod narrowed to float and clamped; no number and NaN read as 0, the
// smallest scale, as ZORV_RENDER_SCALE does. Infinities (and numbers too
// large for a float) clamp like any other value out of range.
float render_scale_value(const std::string& v) { return zorv::c_strtod_clamped(v, 0.25f, 4.0f); }

std::int32_t fps_limit_value(const std::string& v) {
  if (v == "unlimited") return -1;
  const long n = zorv::c_strtol(v, 10).value;
  if (n <= 0) return 0;
  return static_cast<std::int32_t>(std::min<long>(n, std::numeric_limits<std::int32_t>::max()));
}

void apply(Settings& s, const std::string& key, const std::string& v) {
  if (key == "skip_boot_notices") {
    s.skip_boot_notices = bool_value(v);
  } else if (key == "render_scale") {
    s.render_scale = render_scale_value(v);
  } else if (key == "display_mode") {
    s.display_mode = (v == "borderless" || v == "fullscreen") ? v : "windowed";
  } else if (key == "window_size") {
    s.window_size = v;
  } else if (key == "scaling") {
    s.sharp_scaling = v == "sharp";
  } else if (key == "bloom") {
    s.bloom = bool_value(v);
  } else if (key == "depth_of_field") {
    if (v == "enhanced" || v == "2") {
      s.depth_of_field = "enhanced";
    } else if (bool_value(v) || v == "original") {
      s.depth_of_field = "original";
    } else {
      s.depth_of_field = "off";
    }
  } else if (key == "ambient_occlusion") {
    s.ambient_occlusion = bool_value(v);
  } else if (key == "global_illumination") {
    s.global_illumination = bool_value(v);
  } else if (key == "vignette") {
    s.vignette = bool_value(v);
  } else if (key == "texture_packs") {
    s.texture_packs = bool_value(v);
  } else if (key == "look") {
    s.look = v == "fen" ? v : "original";
  } else if (key == "fps_limit") {
    s.fps_limit = fps_limit_value(v);
  } else if (key == "vsync") {
    s.vsync = bool_value(v);
  }
}

bool has_line_break(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// A stream's default formatting of a double: up to six significant digits,
// no trailing zeros ("1", "0.75", "1.5"), independent of the global locale.
std::string stream_number(double v) {
  std::ostringstream out;
  out.imbue(std::locale::classic());
  out << v;
  return out.str();
}

void put_bool(std::string& text, const char* key, bool v) {
  text += key;
  text += v ? "=1\n" : "=0\n";
}

void put(std::string& text, const char* key, const std::string& v) {
  text += key;
  text += '=';
  text += v;
  // The reader drops one "\r" before the line break; a value that ends in
  // one (kept from the old file) gets it back that way.
  if (!v.empty() && v.back() == '\r') text += '\r';
  text += '\n';
}

// config.ini is replaced whole: a failed write leaves the old file, and a
// linked config.ini keeps its link and its mode.
bool replace_file(const fs::path& file, const std::string& text) {
  return zorv::fs::write_file(file, text, zorv::fs::Keeper::user);
}

// Serialises the read-modify-write cycles of config.ini: the mutex within
// the process, the lock beside the file between processes (a launcher and a
// game started from a shell share the data folder).
std::mutex g_file_mutex;
struct IniUpdate {
  explicit IniUpdate(const fs::path& file) : lock(file) {}
  std::lock_guard<std::mutex> guard{g_file_mutex};
  zorv::fs::FileLock lock;
};

}  // namespace

Settings load_settings(const AppPaths& paths) {
  Settings s;
  for (const auto& [key, value] : read_ini(paths.config()).pairs) apply(s, key, value);
  return s;
}

bool save_settings(const AppPaths& paths, const Settings& s) {
  for (const std::string* v : {&s.display_mode, &s.window_size, &s.depth_of_field, &s.look}) {
    if (has_line_break(*v)) return false;
  }
  const IniUpdate update(paths.config());
  const IniFile old = read_ini(paths.config());
  if (!rewritable(old)) return false;
  std::string text = kHeader;
  for (const auto& [key, value] : old.pairs) {
    if (key == "game") put(text, "game", value);
  }
  put_bool(text, "skip_boot_notices", s.skip_boot_notices);
  put(text, "render_scale", stream_number(s.render_scale));
  put(text, "display_mode", s.display_mode);
  put(text, "window_size", s.window_size);
  put(text, "scaling", s.sharp_scaling ? "sharp" : "smooth");
  put_bool(text, "bloom", s.bloom);
  put(text, "depth_of_field", s.depth_of_field);
  put_bool(text, "ambient_occlusion", s.ambient_occlusion);
  put_bool(text, "global_illumination", s.global_illumination);
  put_bool(text, "vignette", s.vignette);
  put_bool(text, "texture_packs", s.texture_packs);
  put(text, "look", s.look);
  put(text, "fps_limit", s.fps_limit < 0 ? std::string("unlimited") : std::to_string(s.fps_limit));
  put_bool(text, "vsync", s.vsync);
  return replace_file(paths.config(), text);
}

std::vector<fs::path> load_game_sources(const AppPaths& paths) {
  std::vector<fs::path> sources;
  for (const auto& [key, value] : read_ini(paths.config()).pairs) {
    if (key == "game" && !value.empty()) sources.emplace_back(value);
  }
  return sources;
}

bool save_game_sources(const AppPaths& paths, const std::vector<fs::path>& sources) {
  std::string text = kHeader;
  for (const fs::path& source : sources) {
    std::error_code ec;
    fs::path abs = fs::absolute(source, ec);
    const std::string& value = ec ? source.native() : abs.native();
    // A line break would end the game line and start another (a forged
    // setting or source) when the file is read back.
    if (has_line_break(value)) return false;
    put(text, "game", value);
  }
  const IniUpdate update(paths.config());
  const IniFile old = read_ini(paths.config());
  if (!rewritable(old)) return false;
  for (const auto& [key, value] : old.pairs) {
    if (key != "game") put(text, key.c_str(), value);
  }
  return replace_file(paths.config(), text);
}

int read_window_size(std::string_view text, int& width, int& height) {
  constexpr int kMaxSide = 16384;
  int w = 0, h = 0;
  const int n = zorv::c_scan_size_values(text, w, h);
  if (n >= 1) width = std::clamp(w, 1, kMaxSide);
  if (n == 2) height = std::clamp(h, 1, kMaxSide);
  return n;
}

std::vector<fs::path> repo_game_sources(const AppPaths& paths) {
  if (paths.repo.empty()) return {};
  std::error_code ec;
  const fs::path extracted = paths.repo / "extracted";
  if (fs::exists(extracted / "0005000e1F7A2D00_v32", ec) && !ec) return {extracted};

  // The first .wua file of the game folder by name, so that the choice does
  // not depend on the order the folder listing yields.
  fs::path best;
  fs::directory_iterator it(paths.repo / "game", ec);
  const fs::directory_iterator end;
  for (; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    if (p.extension() == ".wua" && (best.empty() || p < best)) best = p;
  }
  if (best.empty()) return {};
  return {best};
}

}  // namespace zorv::boot
