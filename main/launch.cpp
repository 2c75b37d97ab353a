/*
 * Turns the command line into an Args value and shares each window event between host input, the
 * frame-dump key and the launcher. Host input gets the event first, even while no launcher exists.
 * The settings button, F1 and F2 end the handling here; what is left goes to the launcher's own
 * handler.
 */
#include "main/launch.h"

#include <SDL3/SDL.h>

#include <cstring>

#include "boot/launcher/launcher.h"
#include "gfx/gx2.h"
#include "input/bindings.h"
#include "input/host_input.h"
#include "main/diagnostics.h"

namespace zorv {

boot::Launcher* g_launcher = nullptr;

// An option that matches nothing here is dropped without a message, and so is a --data-dir or
// --game that comes last with no value. When a word does follow, it is taken as the value even if
// it starts with a dash.
Args parse_args(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (std::strcmp(arg, "--headless") == 0) {
      a.headless = true;
    } else if (std::strcmp(arg, "--console") == 0) {
      a.console = true;
    } else if (std::strcmp(arg, "--play") == 0) {
      a.play = true;
    } else if (std::strcmp(arg, "--install") == 0) {
      a.install = true;
    } else if (std::strcmp(arg, "--data-dir") == 0 && i + 1 < argc) {
      a.data_dir = std::filesystem::path(argv[++i]);
    } else if (std::strcmp(arg, "--game") == 0 && i + 1 < argc) {
      a.games.emplace_back(argv[++i]);
    } else if (arg[0] != '\0' && arg[0] != '-') {
      a.games.emplace_back(arg);
    }
  }
  return a;
}

void on_event(const void* sdl_event) {
  input::handle_event(sdl_event);
  const auto* e = static_cast<const SDL_Event*>(sdl_event);
  if (g_dump_key && e->type == SDL_EVENT_KEY_DOWN && !e->key.repeat && e->key.key == SDLK_F9) {
    gfx::dump_frames(6, 4);
  }
  if (!g_launcher) return;
  if (e->type == SDL_EVENT_GAMEPAD_BUTTON_DOWN && input::is_settings_button(e->gbutton.button)) {
    g_launcher->toggle_settings();
    return;
  }
  if (e->type == SDL_EVENT_KEY_DOWN && !e->key.repeat && e->key.key == SDLK_F1) {
    g_launcher->toggle_settings();
    return;
  }
  if (e->type == SDL_EVENT_KEY_DOWN && !e->key.repeat && e->key.key == SDLK_F2) {
    g_launcher->toggle_mods();
    return;
  }
  g_launcher->handle_event(sdl_event);
}

}  // namespace zorv
