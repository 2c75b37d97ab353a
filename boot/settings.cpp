#include "boot/settings.h"

#include "fs/replace_file.h"

#include <fcntl.h>
#include <locale.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <fstream>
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

// The file's key=value pairs in file order: one trailing "\r" dropped, empty
// lines and lines starting with ";" or "#" skipped, lines without "=" skipped;
// nothing trimmed or unescaped.
Pairs read_ini(const fs::path& file) {
  Pairs pairs;
  std::ifstream in(file, std::ios::binary);
  if (!in) return pairs;
  std::string text(kMaxIniBytes, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));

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
    pairs.emplace_back(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
  }
  return pairs;
}

bool bool_value(const std::string& v) { return v == "1" || v == "true" || v == "on"; }

// strtod in the C locale, whatever locale the process runs in.
double c_strtod(const char* s) {
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  if (!c_locale) return std::strtod(s, nullptr);
  return strtod_l(s, nullptr, c_locale);
}

float render_scale_value(const std::string& v) {
  const double d = c_strtod(v.c_str());
  if (!std::isfinite(d)) return 1.0f;  // "nan" and "inf" would survive a plain clamp
  return static_cast<float>(std::clamp(d, 0.25, 4.0));
}

std::int32_t fps_limit_value(const std::string& v) {
  if (v == "unlimited") return -1;
  const long long n = std::strtoll(v.c_str(), nullptr, 10);
  if (n <= 0) return 0;
  return static_cast<std::int32_t>(std::min<long long>(n, std::numeric_limits<std::int32_t>::max()));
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
  text += '\n';
}

// config.ini is replaced whole: a failed write leaves the old file.
bool replace_file(const fs::path& file, const std::string& text) { return zorv::fs::replace_file(file, text); }

// True when config.ini is missing or can be read: a file that exists but
// cannot be read is not replaced, or its game lines would be lost.
bool old_file_readable(const fs::path& file) {
  std::error_code ec;
  if (!fs::exists(file, ec) && !ec) return true;
  std::ifstream in(file, std::ios::binary);
  return static_cast<bool>(in);
}

// Serialises the read-modify-write cycles of config.ini within the process.
std::mutex g_file_mutex;

}  // namespace

Settings load_settings(const AppPaths& paths) {
  Settings s;
  for (const auto& [key, value] : read_ini(paths.config())) apply(s, key, value);
  return s;
}

bool save_settings(const AppPaths& paths, const Settings& s) {
  for (const std::string* v : {&s.display_mode, &s.window_size, &s.depth_of_field, &s.look}) {
    if (has_line_break(*v)) return false;
  }
  const std::lock_guard<std::mutex> lock(g_file_mutex);
  if (!old_file_readable(paths.config())) return false;
  std::string text = kHeader;
  for (const auto& [key, value] : read_ini(paths.config())) {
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
  for (const auto& [key, value] : read_ini(paths.config())) {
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
  const std::lock_guard<std::mutex> lock(g_file_mutex);
  if (!old_file_readable(paths.config())) return false;
  for (const auto& [key, value] : read_ini(paths.config())) {
    if (key != "game") put(text, key.c_str(), value);
  }
  return replace_file(paths.config(), text);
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
