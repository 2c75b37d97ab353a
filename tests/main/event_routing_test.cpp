// The window-event hook with a launcher (Xvfb, lavapipe): host input first,
// then the launcher's own keys (F1, F2, the controller's settings button),
// then the launcher's event filter.
#include <gtest/gtest.h>

#include <SDL3/SDL.h>
#include <unistd.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "boot/launcher/launcher.h"
#include "boot/launcher/launcher_impl.h"
#include "gfx/vk/presenter.h"
#include "input/host_input.h"
#include "main/launch.h"
#include "tests/input/sdl_events.h"

namespace zorv {
namespace {

using Mode = boot::Launcher::Impl::Mode;
using Panel = boot::Launcher::Impl::Panel;

SDL_Event key_down(SDL_Keycode key, bool repeat = false) {
  SDL_Event e{};
  e.type = SDL_EVENT_KEY_DOWN;
  e.key.key = key;
  e.key.scancode = SDL_GetScancodeFromKey(key, nullptr);
  e.key.down = true;
  e.key.repeat = repeat;
  return e;
}

TEST(EventRouting, LauncherKeysAndTheRest) {
  const char* display = std::getenv("DISPLAY");
  ASSERT_TRUE(display && *display) << "no DISPLAY: window tests run under xvfb-run";
  std::string name = "zorv-routing-";
  name += std::to_string(getpid());
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / name;
  std::filesystem::create_directories(dir);
  boot::AppPaths paths;
  paths.data = dir;
  paths.exe_dir = dir;
  {
    gfx::Presenter presenter;
    ASSERT_TRUE(presenter.init("Zib-Zib", 1280, 720, false)) << presenter.error;
    input::init(dir, false);
    auto launcher = std::make_unique<boot::Launcher>(paths, presenter, std::vector<std::filesystem::path>{},
                                                     std::nullopt, std::string(), boot::Settings{}, true);
    boot::Launcher::Impl& m = *launcher->impl;
    m.mode = Mode::hidden;

    // Without a launcher the hook stops after host input.
    SDL_Event f1 = key_down(SDLK_F1);
    on_event(&f1);
    EXPECT_EQ(m.mode, Mode::hidden);

    g_launcher = launcher.get();
    on_event(&f1);  // F1 opens SETTINGS over the game
    EXPECT_EQ(m.mode, Mode::panel);
    EXPECT_EQ(m.panel, Panel::settings);
    SDL_Event f1_again = key_down(SDLK_F1, true);
    on_event(&f1_again);  // a held key toggles once
    EXPECT_EQ(m.panel, Panel::settings);

    m.capturing = true;  // a capture of the Input tab waits
    SDL_Event f2 = key_down(SDLK_F2);
    on_event(&f2);  // F2 switches to MODS and ends the capture
    EXPECT_EQ(m.panel, Panel::mods);
    EXPECT_FALSE(m.capturing);

    SDL_Event guide = test::gamepad_button(SDL_GAMEPAD_BUTTON_GUIDE);
    m.capturing = true;  // during a capture the settings button is refused
    on_event(&guide);
    EXPECT_EQ(m.panel, Panel::mods);
    EXPECT_TRUE(m.capturing);
    m.capturing = false;
    on_event(&guide);  // the settings button: SETTINGS again
    EXPECT_EQ(m.panel, Panel::settings);
    on_event(&f1);  // and F1 closes it
    EXPECT_EQ(m.mode, Mode::hidden);

    // Other events reach the launcher's filter: with a panel open, a
    // bound gamepad button becomes a navigation key.
    on_event(&f1);
    ImGui::GetCurrentContext()->InputEventsQueue.resize(0);
    SDL_Event south = test::gamepad_button(SDL_GAMEPAD_BUTTON_SOUTH);
    on_event(&south);
    EXPECT_GT(ImGui::GetCurrentContext()->InputEventsQueue.Size, 0);
    EXPECT_EQ(m.panel, Panel::settings);

    g_launcher = nullptr;
    launcher.reset();
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zorv
