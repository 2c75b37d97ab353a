/*
 * Writes settings into environment variables and leaves alone those the user had set. The first
 * export takes a snapshot of the names already present, and every export checks that snapshot, not
 * the live environment. Values written by an earlier export can therefore be replaced, as happens
 * when a windowed run calls settings_env a second time.
 */
#include "main/settings_export.h"

#include <charconv>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <system_error>

namespace zorv {

namespace {

// A name exported below but absent here would escape the snapshot, and the user's value would be
// overwritten.
constexpr const char* kExported[] = {
    "ZORV_FPS", "ZORV_VSYNC", "ZORV_LOOK", "ZORV_AO", "ZORV_GI",
    "ZORV_VIGNETTE", "ZORV_DOF", "ZORV_RENDER_SCALE", "ZORV_TEXTURE_PACKS",
};

// The variables the user set before the first export; filled once.
std::set<std::string> g_dev_env;
std::once_flag g_dev_env_once;

const char* flag(bool on) { return on ? "1" : "0"; }

// "%f" of the value (six decimals), without depending on the locale.
std::string fixed6(float value) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, static_cast<double>(value), std::chars_format::fixed, 6);
  if (r.ec != std::errc()) return "1.000000";
  return std::string(buf, r.ptr);
}

}  // namespace

void export_setting(const char* name, const std::string& value) {
  std::call_once(g_dev_env_once, [] {
    for (const char* n : kExported) {
      if (std::getenv(n) != nullptr) g_dev_env.insert(n);
    }
  });
  if (g_dev_env.count(name) != 0) return;
  ::setenv(name, value.c_str(), 1);
}

void settings_env(const boot::Settings& s, bool headless) {
  if (!headless) {
    // Stays empty for a limit of 0, so ZORV_FPS is then set to an empty value; -1 gives "max" and
    // 60 gives "60".
    std::string fps;
    if (s.fps_limit < 0) {
      fps = "max";
    } else if (s.fps_limit > 0) {
      fps = std::to_string(s.fps_limit);
    }
    export_setting("ZORV_FPS", fps);
    export_setting("ZORV_VSYNC", flag(s.vsync));
  }
  export_setting("ZORV_LOOK", s.look);
  export_setting("ZORV_AO", flag(s.ambient_occlusion));
  export_setting("ZORV_GI", flag(s.global_illumination));
  export_setting("ZORV_VIGNETTE", flag(s.vignette));
  export_setting("ZORV_DOF", flag(s.depth_of_field == "enhanced"));
  export_setting("ZORV_RENDER_SCALE", fixed6(s.render_scale));
  export_setting("ZORV_TEXTURE_PACKS", flag(s.texture_packs));
}

}  // namespace zorv
