// The launcher: the program's own interface, drawn with Dear ImGui over the
// presenter's picture. Before the game runs it is the title screen; once the
// player is in the game the same object is the overlay that F1 (or the
// controller's settings button) and F2 bring up.
//
// Everything runs on the host main thread except post_toast, which any
// thread may call.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "boot/paths.h"
#include "boot/settings.h"
#include "fs/game_image.h"

namespace zorv::gfx {
class Presenter;
}

namespace zorv::boot {

// What the main loop knows about the game for one frame; all false or zero
// before the game boots.
struct LaunchState {
  bool booted = false;                 // the game has been started
  bool showing = false;                // the game presented a picture within the last 250 ms
  std::uint64_t pipelines_done = 0;    // graphics pipelines compiled so far
  std::uint64_t pipelines_total = 0;   // graphics pipelines to compile
  bool ready = false;                  // the game reached the point where PLAY hands over
};

class Launcher {
 public:
  // sources: the game sources start-up collected; game: opened from them
  // (empty when none or when opening failed); error: why opening failed;
  // open: stay on the title screen until PLAY (false with --play).
  Launcher(const AppPaths& paths, gfx::Presenter& presenter, std::vector<std::filesystem::path> sources,
           std::optional<fs::GameImage> game, std::string error, Settings settings, bool open);
  ~Launcher();
  Launcher(const Launcher&) = delete;
  Launcher& operator=(const Launcher&) = delete;

  // One pass; false when the user asked to quit.
  bool frame(const LaunchState& state);
  // One SDL event (an SDL_Event const*) that the main loop did not take.
  void handle_event(const void* event);
  // The title screen, a panel or the on-screen keyboard is shown.
  bool visible() const;
  void toggle_settings();
  void toggle_mods();
  // The controller's settings button: toggle_settings, except while a
  // binding capture waits, which the button neither ends nor closes (the
  // Input tab then names the reserved keys).
  void settings_button();
  // A game is open, no shader job runs and the game was not taken yet.
  bool ready_to_boot() const;
  // Marks the game taken, records this boot's settings and sources, saves
  // the settings and returns a copy of the game. Only after ready_to_boot.
  fs::GameImage take_game();
  const Settings& settings() const;
  std::filesystem::path shader_dir() const;
  // Queues a toast text; any thread.
  void post_toast(std::string text);

  struct Impl;
  std::unique_ptr<Impl> impl;
};

}  // namespace zorv::boot
