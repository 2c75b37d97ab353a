// The launcher on a real presenter (Xvfb, lavapipe, SDL's dummy audio): the
// mode and panel machine, toasts, the on-screen keyboard's transitions,
// ZORV_LAUNCHER_OPEN, event routing with the binding capture, the picture
// handed to presented frames, and teardown. LauncherChecked reruns the
// window tests with the validation layer (synchronization checks too), on
// both rendering paths of the device.
#include "boot/launcher/launcher.h"

#include <gtest/gtest.h>

#include <SDL3/SDL.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "boot/launcher/launcher_impl.h"
#include "fs/game_dump.h"
#include "gfx/vk/presenter.h"
#include "gfx/vk/presenter_impl.h"
#include "input/controls_page.h"
#include "input/host_input.h"
#include "input/pointer_window.h"
#include "input/text_entry.h"
#include "input/host_state.h"
#include "input/text_entry_state.h"
#include "tests/boot/boot_test_util.h"
#include "tests/boot/validated_run.h"
#include "tests/boot/window_suite.h"

namespace zorv::boot {
namespace {

using Mode = Launcher::Impl::Mode;
using Panel = Launcher::Impl::Panel;
using testing::EnvGuard;
using testing::TempDir;

using testing::key_event;

// The presenter outlives every launcher of the suite, as it does in the
// program.
class LauncherTest : public testing::WindowSuite {
 protected:
  std::unique_ptr<Launcher> make(bool open = true) {
    return std::make_unique<Launcher>(paths_, *presenter_, std::vector<std::filesystem::path>{}, std::nullopt,
                                      std::string(), Settings{}, open);
  }
  // The presented frame's pixels, BGRA.
  std::vector<std::uint8_t> present_and_capture() {
    const std::string path = (dir_.path() / "frame.bmp").string();
    std::filesystem::remove(path);
    presenter_->capture(path);
    presenter_->present_clear(0, 0, 0);
    const std::string bytes = testing::read_file(path);
    if (bytes.size() < 54) return {};
    return std::vector<std::uint8_t>(bytes.begin() + 54, bytes.end());
  }
  static std::size_t lit_pixels(const std::vector<std::uint8_t>& bgra) {
    std::size_t n = 0;
    for (std::size_t i = 0; i + 3 < bgra.size(); i += 4) {
      if (bgra[i] > 8 || bgra[i + 1] > 8 || bgra[i + 2] > 8) ++n;
    }
    return n;
  }
  static bool has_snapshot(Launcher& l) {
    std::lock_guard lock(l.impl->snapshot_mutex);
    return l.impl->snapshot != nullptr;
  }
  // Runs frames until one draws (the 15 ms cadence).
  static bool draw_now(Launcher& l, const LaunchState& s = {}) {
    l.impl->last_draw = Clock::time_point{};
    return l.frame(s);
  }
};

TEST_F(LauncherTest, PanelMachine) {
  struct Row {
    const char* what;
    Mode mode;
    Panel panel;
    bool keyboard;
    bool capturing;
    Panel toggle;
    Mode want_mode;
    Panel want_panel;
    int sound;  // -1: none
    bool saves;
  };
  const int tab = static_cast<int>(Sfx::tab), back = static_cast<int>(Sfx::back);
  const int select = static_cast<int>(Sfx::select);
  const Row rows[] = {
      {"hidden opens", Mode::hidden, Panel::none, false, false, Panel::settings, Mode::panel, Panel::settings, -1,
       false},
      {"panel closes", Mode::panel, Panel::settings, false, false, Panel::settings, Mode::hidden, Panel::none, -1,
       true},
      {"panel switches", Mode::panel, Panel::settings, false, false, Panel::mods, Mode::panel, Panel::mods, tab,
       false},
      {"title closes", Mode::title, Panel::settings, false, false, Panel::settings, Mode::title, Panel::none, back,
       true},
      {"title opens", Mode::title, Panel::none, false, false, Panel::mods, Mode::title, Panel::mods, select, false},
      {"title switches", Mode::title, Panel::mods, false, false, Panel::settings, Mode::title, Panel::settings, tab,
       false},
      {"keyboard up", Mode::panel, Panel::settings, true, true, Panel::mods, Mode::panel, Panel::settings, -1, false},
      // F1 and F2 toggle as ever while a binding capture waits, ending it.
      {"capture over the game", Mode::panel, Panel::settings, false, true, Panel::settings, Mode::hidden,
       Panel::none, -1, true},
      {"capture on the title", Mode::title, Panel::settings, false, true, Panel::mods, Mode::title, Panel::mods,
       tab, false},
  };
  auto l = make();
  Launcher::Impl& m = *l->impl;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    std::filesystem::remove(paths_.config());
    m.mode = r.mode;
    m.panel = r.panel;
    m.keyboard_shown = r.keyboard;
    m.capturing = r.capturing;
    m.capture_refused = false;
    m.edit_ready = true;
    m.focus_request = false;
    m.quests.quests_dirty = false;
    m.last_draw = Clock::now();
    m.replace_snapshot(std::make_unique<DrawSnapshot>());
    g_sound.last = -1;
    r.toggle == Panel::settings ? l->toggle_settings() : l->toggle_mods();
    EXPECT_EQ(m.mode, r.want_mode);
    EXPECT_EQ(m.panel, r.want_panel);
    EXPECT_EQ(g_sound.last, r.sound);
    EXPECT_EQ(std::filesystem::exists(paths_.config()), r.saves);
    if (r.keyboard) {
      EXPECT_TRUE(m.capturing);
      EXPECT_FALSE(m.capture_refused);
      EXPECT_TRUE(m.edit_ready);
      continue;
    }
    EXPECT_FALSE(m.capturing);
    const bool opened = r.want_panel != Panel::none;
    EXPECT_EQ(m.focus_request, opened || r.mode == Mode::title);
    EXPECT_EQ(m.quests.quests_dirty, opened);
    if (r.mode == Mode::hidden) {
      EXPECT_EQ(m.last_draw, Clock::time_point{});
    }
    if (r.want_mode == Mode::hidden) {
      EXPECT_FALSE(has_snapshot(*l));
      EXPECT_FALSE(m.edit_ready);
    }
    EXPECT_EQ(l->visible(), r.want_mode != Mode::hidden);
  }

  // The controller's settings button during a capture neither closes the
  // panel nor ends the capture, and the Input tab names the reserved keys;
  // without a capture it toggles SETTINGS.
  for (const Mode mode : {Mode::panel, Mode::title}) {
    m.mode = mode;
    m.panel = Panel::settings;
    m.keyboard_shown = false;
    m.capturing = true;
    m.capture_refused = false;
    l->settings_button();
    EXPECT_EQ(m.mode, mode);
    EXPECT_EQ(m.panel, Panel::settings);
    EXPECT_TRUE(m.capturing);
    EXPECT_TRUE(m.capture_refused);
    m.capturing = false;
    l->settings_button();
    EXPECT_EQ(m.panel, Panel::none);
  }
}

TEST_F(LauncherTest, LauncherOpenVariable) {
  struct Row {
    const char* value;  // null: unset
    Panel panel;
    int tab;
  };
  const Row rows[] = {{nullptr, Panel::none, 0},           {"mods", Panel::mods, 0},
                      {"settings-video", Panel::settings, 1}, {"x", Panel::settings, 0},
                      {"modsinput", Panel::mods, 2},       {"", Panel::settings, 0},
                      {"mod", Panel::settings, 0}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.value ? r.value : "(unset)");
    EnvGuard env;
    if (r.value) {
      env.set("ZORV_LAUNCHER_OPEN", r.value);
    } else {
      env.unset("ZORV_LAUNCHER_OPEN");
    }
    auto l = make();
    EXPECT_EQ(l->impl->mode, Mode::title);
    EXPECT_EQ(l->impl->panel, r.panel);
    EXPECT_EQ(l->impl->settings_tab, r.tab);
  }
}

TEST_F(LauncherTest, OpeningErrorShownOnlyForGivenSources) {
  Launcher given(paths_, *presenter_, {dir_.path() / "missing.wua"}, std::nullopt, "cannot open it", Settings{},
                 true);
  EXPECT_EQ(given.impl->error, "cannot open it");
  EXPECT_FALSE(given.ready_to_boot());
}

TEST_F(LauncherTest, ReadyToBootOnceTheShaderJobIsTakenIn) {
  const std::filesystem::path wua = std::filesystem::path(std::getenv("ZORV_BINARY_DIR")) / "demo-title" /
                                    "ZRVG_demo.wua";
  std::string error;
  std::optional<fs::GameImage> game = fs::open_game({wua}, &error);
  ASSERT_TRUE(game) << error;
  Settings settings;
  settings.look = "fen";
  {
    Launcher l(paths_, *presenter_, {wua}, game, "", settings, true);
    EXPECT_TRUE(l.impl->job_running);  // a fresh data folder has no cache
    EXPECT_FALSE(l.ready_to_boot());
    const auto until = Clock::now() + std::chrono::seconds(60);
    while (!l.ready_to_boot() && Clock::now() < until) {
      ASSERT_TRUE(draw_now(l));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(l.ready_to_boot());
    EXPECT_EQ(l.impl->error, "");  // every shader was prepared
    const fs::GameImage taken = l.take_game();
    EXPECT_EQ(taken.sha1, game->sha1);
    EXPECT_FALSE(l.ready_to_boot());
    EXPECT_EQ(l.impl->boot_settings.look, "fen");
    EXPECT_EQ(l.impl->boot_sources, std::vector<std::filesystem::path>{wua});
    EXPECT_EQ(load_settings(paths_).look, "fen");
  }
  // The next start finds the cache current: no job, ready at once.
  Launcher again(paths_, *presenter_, {wua}, game, "", settings, true);
  EXPECT_FALSE(again.impl->job_running);
  EXPECT_TRUE(again.ready_to_boot());
}

TEST_F(LauncherTest, NoSourcesNoError) {
  Launcher none(paths_, *presenter_, {}, std::nullopt, "No game set up yet.", Settings{}, true);
  EXPECT_EQ(none.impl->error, "");
  EXPECT_EQ(none.shader_dir(), paths_.cache() / "shaders");
}

TEST_F(LauncherTest, ToastsShowTheLastTextAndClearTheOverlayWhenDone) {
  auto l = make();
  Launcher::Impl& m = *l->impl;
  m.mode = Mode::hidden;
  std::thread other([&] { l->post_toast("first"); });
  other.join();
  l->post_toast("second");
  l->post_toast("third");
  const auto before = Clock::now();
  ASSERT_TRUE(l->frame({}));
  EXPECT_EQ(m.toast, "third");
  EXPECT_GE(m.toast_until, before + kToastTime);
  EXPECT_LE(m.toast_until, Clock::now() + kToastTime);
  EXPECT_TRUE(m.toast_shown);
  EXPECT_TRUE(has_snapshot(*l));  // the toast is drawn over the game
  EXPECT_FALSE(l->visible());

  m.toast_until = Clock::now() - std::chrono::milliseconds(1);  // the toast ran out
  ASSERT_TRUE(l->frame({}));
  EXPECT_FALSE(m.toast_shown);
  EXPECT_FALSE(has_snapshot(*l));
}

TEST_F(LauncherTest, PlayFlagEntersTheGameOnceReady) {
  for (bool open : {false, true}) {
    SCOPED_TRACE(open ? "without --play" : "--play");
    std::filesystem::remove(paths_.config());
    auto l = make(open);
    LaunchState s;
    EXPECT_TRUE(draw_now(*l, s));  // before boot: the title screen
    EXPECT_EQ(l->impl->mode, Mode::title);
    EXPECT_TRUE(has_snapshot(*l));
    s.booted = true;
    EXPECT_TRUE(draw_now(*l, s));
    EXPECT_EQ(l->impl->mode, Mode::title);  // not ready yet
    s.ready = true;
    EXPECT_TRUE(draw_now(*l, s));
    EXPECT_EQ(l->impl->mode, open ? Mode::title : Mode::hidden);
    EXPECT_EQ(std::filesystem::exists(paths_.config()), !open);
    EXPECT_EQ(has_snapshot(*l), open);
  }
}

TEST_F(LauncherTest, FrameKeepsItsCadence) {
  auto l = make();
  Launcher::Impl& m = *l->impl;
  ASSERT_TRUE(draw_now(*l));
  // A frame that begins within 15 ms of the last pass draws nothing. The
  // frame reads the clock after the pass time is set here and before the
  // time taken after it returns, so an attempt that returns within the
  // interval certainly began within it. An attempt that this thread was
  // held off past the interval proves nothing and is made again; at least
  // one must count.
  int counted = 0;
  for (int attempt = 0; attempt < 50 && counted < 3; ++attempt) {
    const int passes = ImGui::GetFrameCount();
    const Clock::time_point drawn = Clock::now();
    m.last_draw = drawn;
    ASSERT_TRUE(l->frame({}));
    if (Clock::now() - drawn >= kDrawInterval) continue;
    ++counted;
    EXPECT_EQ(m.last_draw, drawn);
    EXPECT_EQ(ImGui::GetFrameCount(), passes) << "a second pass within the interval";
  }
  ASSERT_GT(counted, 0) << "no frame came within 15 ms of the last pass";

  // Once the interval has passed, the next frame draws.
  const int passes = ImGui::GetFrameCount();
  const Clock::time_point drawn = Clock::now();
  m.last_draw = drawn;
  std::this_thread::sleep_for(kDrawInterval + std::chrono::milliseconds(2));
  ASSERT_TRUE(l->frame({}));
  EXPECT_GT(m.last_draw, drawn);
  EXPECT_EQ(ImGui::GetFrameCount(), passes + 1);
}

TEST_F(LauncherTest, OnScreenKeyboardTransitions) {
  auto l = make();
  Launcher::Impl& m = *l->impl;
  // A key ImGui still holds from before the player entered the game.
  ImGui::GetIO().AddKeyEvent(ImGuiKey_F5, true);
  ASSERT_TRUE(draw_now(*l));
  ASSERT_TRUE(ImGui::IsKeyDown(ImGuiKey_F5));
  m.mode = Mode::hidden;
  m.capturing = true;
  m.capture_started = Clock::now();
  m.keyboard_shift = true;
  input::begin_text(u"abc", 0);
  // Drawn just now: only the keyboard coming up makes this frame draw.
  const Clock::time_point before = Clock::now();
  m.last_draw = before;
  ASSERT_TRUE(l->frame({}));
  EXPECT_TRUE(m.keyboard_shown);
  EXPECT_FALSE(m.keyboard_shift);
  EXPECT_GT(m.last_draw, before);
  EXPECT_TRUE(has_snapshot(*l));  // the pass ran at once
  {
    std::lock_guard lock(input::detail::g_m);
    EXPECT_TRUE(input::detail::g_soft_keyboard);
  }
  // Over the game ImGui starts from released keys, and the focus request
  // puts the keyboard focus on the first key (ImGui moves it there at the
  // next pass), with the cursor shown.
  EXPECT_FALSE(ImGui::IsKeyDown(ImGuiKey_F5));
  EXPECT_FALSE(m.focus_request);
  ASSERT_TRUE(draw_now(*l));
  const ImGuiWindow* window = ImGui::FindWindowByName("launcher");
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(ImGui::GetCurrentContext()->NavId, ImHashStr("k0_0", 0, window->ID));
  EXPECT_TRUE(ImGui::GetCurrentContext()->NavCursorVisible);
  EXPECT_FALSE(m.capturing);  // the game's text entry takes the keys now
  EXPECT_TRUE(l->visible());
  // F1 and F2 do nothing while the keyboard is up.
  l->toggle_settings();
  EXPECT_EQ(m.mode, Mode::hidden);
  // Keys go to the game's text entry, not to the launcher.
  m.capturing = true;
  SDL_Event esc = key_event(true, SDL_SCANCODE_ESCAPE);
  l->handle_event(&esc);
  EXPECT_TRUE(m.capturing);
  m.capturing = false;

  input::finish_text(true);
  ASSERT_TRUE(l->frame({}));
  EXPECT_FALSE(m.keyboard_shown);
  EXPECT_FALSE(m.keyboard_shift);
  {
    std::lock_guard lock(input::detail::g_m);
    EXPECT_FALSE(input::detail::g_soft_keyboard);
  }
  EXPECT_FALSE(has_snapshot(*l));  // nothing left to show over the game
  EXPECT_FALSE(l->visible());
  input::end_text();
}

TEST_F(LauncherTest, BindingCapture) {
  auto l = make();
  Launcher::Impl& m = *l->impl;
  input::reset_bindings();
  auto start = [&] {
    m.capturing = true;
    m.capture_slot = false;
    m.capture_target = "a";
    m.capture_started = Clock::now();
    m.last_draw = Clock::now();
  };
  const std::string before = input::key_names("a");
  ASSERT_FALSE(before.empty());

  start();  // Escape ends it, the binding stays
  SDL_Event esc = key_event(true, SDL_SCANCODE_ESCAPE);
  l->handle_event(&esc);
  EXPECT_FALSE(m.capturing);
  EXPECT_EQ(m.last_draw, Clock::time_point{});
  EXPECT_EQ(input::key_names("a"), before);

  start();  // a gamepad arriving does not end it
  SDL_Event added{};
  added.type = SDL_EVENT_GAMEPAD_ADDED;
  l->handle_event(&added);
  EXPECT_TRUE(m.capturing);

  SDL_Event up = key_event(false, SDL_SCANCODE_G);  // a key-up cannot bind
  l->handle_event(&up);
  EXPECT_TRUE(m.capturing);
  SDL_Event g = key_event(true, SDL_SCANCODE_G);  // a key-down binds and saves
  std::filesystem::remove(input_dir_->path() / "input.ini");
  l->handle_event(&g);
  EXPECT_FALSE(m.capturing);
  EXPECT_EQ(input::key_names("a"), "G");
  EXPECT_TRUE(std::filesystem::exists(input_dir_->path() / "input.ini"));

  start();  // Delete clears the column
  SDL_Event del = key_event(true, SDL_SCANCODE_DELETE);
  l->handle_event(&del);
  EXPECT_FALSE(m.capturing);
  EXPECT_EQ(input::key_names("a"), "");

  start();  // the time limit is kept by frame, whatever is drawn
  m.capture_started = Clock::now() - kCaptureLimit;
  ASSERT_TRUE(l->frame({}));
  EXPECT_FALSE(m.capturing);
  input::reset_bindings();
  input::save_bindings();
}

// A key event for the window, so that the ImGui backend takes it.
SDL_Event window_key(void* window, bool down, SDL_Scancode sc) {
  SDL_Event e = key_event(down, sc);
  e.key.windowID = SDL_GetWindowID(static_cast<SDL_Window*>(window));
  return e;
}

SDL_Event pad_event(bool down, SDL_GamepadButton b) {
  SDL_Event e{};
  e.type = down ? SDL_EVENT_GAMEPAD_BUTTON_DOWN : SDL_EVENT_GAMEPAD_BUTTON_UP;
  e.gbutton.button = static_cast<Uint8>(b);
  e.gbutton.down = down;
  return e;
}

TEST_F(LauncherTest, CaptureKeysLeaveTheNextPressWhole) {
  input::reset_bindings();
  auto owner = make();
  Launcher& l = *owner;
  Launcher::Impl& m = *l.impl;
  // Keys only: the pointer is shared with every window on the display.
  ImGui::GetIO().ConfigFlags |= ImGuiConfigFlags_NoMouse;
  void* window = presenter_->window_handle();
  auto draw = [&] {
    m.last_draw = Clock::time_point{};
    ASSERT_TRUE(l.frame(LaunchState{}));
  };
  // Down and up, a pass after each, as the main loop would run them.
  auto tap = [&](const SDL_Event& down, const SDL_Event& up) {
    l.handle_event(&down);
    draw();
    l.handle_event(&up);
    draw();
  };
  auto key = [&](SDL_Scancode sc) { tap(window_key(window, true, sc), window_key(window, false, sc)); };
  m.settings_tab = 2;
  l.toggle_settings();
  draw();
  for (int i = 0; i < 3; ++i) key(SDL_SCANCODE_DOWN);  // past the three option rows to a binding cell
  ASSERT_FALSE(m.capturing);
  struct Case {
    const char* what;
    SDL_Event down, up;
  };
  // The face button bound to the game's a, by the controller layout.
  const SDL_GamepadButton a =
      input::pad_buttons_for(SDL_GAMEPAD_BUTTON_SOUTH) & 0x8000 ? SDL_GAMEPAD_BUTTON_SOUTH : SDL_GAMEPAD_BUTTON_EAST;
  ASSERT_NE(input::pad_buttons_for(a) & 0x8000, 0u);
  const Case cases[] = {
      {"Return", window_key(window, true, SDL_SCANCODE_RETURN), window_key(window, false, SDL_SCANCODE_RETURN)},
      {"the pad's a", pad_event(true, a), pad_event(false, a)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Started, cancelled, and started again at the very next press.
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      tap(c.down, c.up);
      EXPECT_TRUE(m.capturing);
      key(SDL_SCANCODE_ESCAPE);
      EXPECT_FALSE(m.capturing);
      EXPECT_EQ(m.panel, Panel::settings);
    }
  }
  input::reset_bindings();
}

bool key_down(ImGuiKey key) { return ImGui::GetKeyData(key)->Down; }
float key_amount(ImGuiKey key) { return ImGui::GetKeyData(key)->AnalogValue; }

TEST_F(LauncherTest, GamepadEventsBecomeNavigationKeys) {
  auto l = make();
  struct Row {
    Sint16 value;
    bool down;
    float amount;
  };
  // Right and down are positive; the dead zone is a quarter of the travel.
  const Row rows[] = {{32767, true, 1.0f}, {8191, false, 0.0f}, {16384, true, (0.5f - 0.25f) / 0.75f},
                      {0, false, 0.0f}, {-32768, false, 0.0f}};
  for (Uint8 axis : {Uint8{0}, Uint8{1}}) {
    const ImGuiKey minus = axis == 0 ? ImGuiKey_GamepadLStickLeft : ImGuiKey_GamepadLStickUp;
    const ImGuiKey plus = axis == 0 ? ImGuiKey_GamepadLStickRight : ImGuiKey_GamepadLStickDown;
    for (const Row& r : rows) {
      SCOPED_TRACE(std::to_string(axis) + ": " + std::to_string(r.value));
      SDL_Event e{};
      e.type = SDL_EVENT_GAMEPAD_AXIS_MOTION;
      e.gaxis.axis = axis;
      e.gaxis.value = r.value;
      l->handle_event(&e);
      ASSERT_TRUE(draw_now(*l));
      EXPECT_EQ(key_down(plus), r.down);
      EXPECT_NEAR(key_amount(plus), r.amount, 1e-4);
      // The opposite direction: full travel presses it all the way.
      EXPECT_EQ(key_down(minus), r.value == -32768);
      EXPECT_NEAR(key_amount(minus), r.value == -32768 ? 1.0f : 0.0f, 1e-4);
    }
  }

  // A button reaches ImGui as the game buttons the user bound to it.
  input::reset_bindings();
  ASSERT_NE(input::pad_buttons_for(SDL_GAMEPAD_BUTTON_SOUTH), 0u);
  auto any_face = [] {
    return key_down(ImGuiKey_GamepadFaceDown) || key_down(ImGuiKey_GamepadFaceRight) ||
           key_down(ImGuiKey_GamepadFaceLeft) || key_down(ImGuiKey_GamepadFaceUp);
  };
  SDL_Event b{};
  b.type = SDL_EVENT_GAMEPAD_BUTTON_DOWN;
  b.gbutton.button = SDL_GAMEPAD_BUTTON_SOUTH;
  b.gbutton.down = true;
  l->handle_event(&b);
  ASSERT_TRUE(draw_now(*l));
  EXPECT_TRUE(any_face());
  b.type = SDL_EVENT_GAMEPAD_BUTTON_UP;
  b.gbutton.down = false;
  l->handle_event(&b);
  ASSERT_TRUE(draw_now(*l));
  EXPECT_FALSE(any_face());

  // While the player is in the game nothing reaches the interface.
  l->impl->mode = Mode::hidden;
  ImGui::GetCurrentContext()->InputEventsQueue.resize(0);
  b.type = SDL_EVENT_GAMEPAD_BUTTON_DOWN;
  b.gbutton.down = true;
  l->handle_event(&b);
  EXPECT_EQ(ImGui::GetCurrentContext()->InputEventsQueue.Size, 0);
}

TEST_F(LauncherTest, DroppedFileJoinsTheSources) {
  auto l = make();
  Launcher::Impl& m = *l->impl;
  const std::string dropped = (dir_.path() / "d\xC3\xA9mo.wua").string();
  testing::write_file(dropped, "not a dump");
  SDL_Event e{};
  e.type = SDL_EVENT_DROP_FILE;
  e.drop.data = dropped.c_str();
  l->handle_event(&e);
  {
    std::lock_guard lock(m.dialog.mutex);
    ASSERT_EQ(m.dialog.paths.size(), 1u);
    EXPECT_EQ(m.dialog.paths[0].string(), dropped);
  }
  ASSERT_TRUE(draw_now(*l));  // the pass takes it in and tries to open it
  EXPECT_EQ(m.sources.size(), 1u);
  EXPECT_FALSE(m.game.has_value());
  EXPECT_FALSE(m.error.empty());
  EXPECT_FALSE(l->ready_to_boot());
}

TEST_F(LauncherTest, PictureReachesPresentedFramesAndTeardownEmptiesTheOverlay) {
  auto l = make();
  ASSERT_TRUE(draw_now(*l));
  const std::vector<std::uint8_t> title = present_and_capture();
  ASSERT_EQ(title.size(), 1280u * 720u * 4u);
  EXPECT_GT(lit_pixels(title), title.size() / 4 / 2);  // the backdrop covers the screen

  l->impl->hide();
  ASSERT_TRUE(l->frame({}));
  EXPECT_EQ(lit_pixels(present_and_capture()), 0u);  // nothing over the game

  l->post_toast("hello");
  ASSERT_TRUE(l->frame({}));
  const std::size_t toast = lit_pixels(present_and_capture());
  EXPECT_GT(toast, 100u);
  EXPECT_LT(toast, 1280u * 720u / 10);

  l.reset();
  EXPECT_FALSE(static_cast<bool>(presenter_->impl->overlay));
  EXPECT_EQ(ImGui::GetCurrentContext(), nullptr);
  EXPECT_EQ(lit_pixels(present_and_capture()), 0u);
}

TEST_F(LauncherTest, GameThreadPresentsWhileTheMainThreadDraws) {
  auto l = make();
  std::atomic<bool> stop{false};
  std::atomic<int> frames{0};
  // The game's frames come from another thread, as GX2SwapScanBuffers
  // presents them; the overlay is recorded into each.
  std::thread game([&] {
    while (!stop.load()) {
      presenter_->present_clear(0.1f, 0.1f, 0.1f);
      frames.fetch_add(1);
    }
  });
  // A fixed number of passes, and game frames in between, rather than a time
  // window: a loaded machine (or the validation layer) only makes it slower.
  // The deadline only keeps a broken presenter from hanging the test.
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  int passes = 0;
  while ((passes < 40 || frames.load() < 6) && Clock::now() < deadline) {
    ASSERT_TRUE(draw_now(*l, LaunchState{true, true, 0, 0, false}));
    if (++passes % 10 == 0) l->toggle_settings();  // the panel opens and closes over the title
    if (passes == 25) l->post_toast("from the loop");
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  l->impl->hide();
  l->post_toast("while playing");
  ASSERT_TRUE(l->frame({}));
  stop.store(true);
  game.join();
  EXPECT_GE(frames.load(), 6);
  EXPECT_GE(passes, 40);
  l.reset();  // teardown while the last frames may still be in flight
  EXPECT_FALSE(static_cast<bool>(presenter_->impl->overlay));
}

TEST_F(LauncherTest, QuitFromTheTitleScreenSavesTheSettings) {
  auto l = make();
  l->impl->quit_requested = true;
  EXPECT_FALSE(draw_now(*l));
  EXPECT_TRUE(std::filesystem::exists(paths_.config()));
}

TEST_F(LauncherTest, ApplyPushesTheSettingsToTheWindow) {
  auto l = make();
  Launcher::Impl& m = *l->impl;
  auto* window = static_cast<SDL_Window*>(presenter_->window_handle());
  auto size = [&] {
    SDL_SyncWindow(window);
    int w = 0, h = 0;
    SDL_GetWindowSize(window, &w, &h);
    return std::to_string(w) + "x" + std::to_string(h);
  };
  m.edit = m.settings;
  m.edit.window_size = "1600x900";
  g_sound.last = -1;
  m.apply();
  EXPECT_EQ(g_sound.last, static_cast<int>(Sfx::confirm));
  EXPECT_EQ(m.settings, m.edit);
  EXPECT_EQ(load_settings(paths_).window_size, "1600x900");
  EXPECT_EQ(size(), "1600x900");
  // A size that does not read as two numbers leaves the window alone; one
  // that does is read as "%dx%d" reads it (the clamps: WindowSizeText).
  for (const char* bad : {"huge", "1280x", "x720"}) {
    m.edit.window_size = bad;
    m.apply();
    EXPECT_EQ(size(), "1600x900") << bad;
  }
  m.edit.window_size = " +1280x720";
  m.apply();
  EXPECT_EQ(size(), "1280x720");
}

TEST_F(LauncherTest, TextureDumpToastNamesTheRenderersFolder) {
  auto l = make();
  EnvGuard env;
  env.unset("ZORV_TEXTURE_DIR");
  EXPECT_EQ(l->impl->dump_folder(), (paths_.data / "texture_dump").string());
  env.set("ZORV_TEXTURE_DIR", "/packs/replacements");
  EXPECT_EQ(l->impl->dump_folder(), "/packs/texture_dump");
  env.set("ZORV_TEXTURE_DIR", "/packs/replacements/");
  EXPECT_EQ(l->impl->dump_folder(), "/packs/texture_dump");
}

TEST(LauncherParts, WindowSizeText) {
  // "%dx%d" as the C library reads it (white space and a sign before each
  // number), each side clamped to 1..16384; the launcher takes two numbers,
  // start-up also one.
  struct Row {
    const char* text;
    int read;  // values read
    int w, h;  // the size after reading into 7x9
  };
  const Row rows[] = {{"1920x1080", 2, 1920, 1080},   {"+1920x1080", 2, 1920, 1080}, {"\n1920x1080", 2, 1920, 1080},
                      {" 1920x 1080", 2, 1920, 1080}, {"1x16384", 2, 1, 16384},      {"0x720", 2, 1, 720},
                      {"16385x720", 2, 16384, 720},   {"100000x100000", 2, 16384, 16384},
                      {"1280x0", 2, 1280, 1},         {"-1280x720", 2, 1, 720},      {"1920", 1, 1920, 9},
                      {"1280x", 1, 1280, 9},          {"1280 720", 1, 1280, 9},      {"1920x1080junk", 2, 1920, 1080},
                      {"x720", 0, 7, 9},              {"big", 0, 7, 9},              {"99999999999x720", 0, 7, 9},
                      {"", 0, 7, 9}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    int w = 7, h = 9;
    EXPECT_EQ(read_window_size(r.text, w, h), r.read);
    EXPECT_EQ(w, r.w);
    EXPECT_EQ(h, r.h);
    int lw = 7, lh = 9;
    EXPECT_EQ(parse_window_size(r.text, lw, lh), r.read == 2);
    EXPECT_EQ(lw, r.read == 2 ? r.w : 7);
    EXPECT_EQ(lh, r.read == 2 ? r.h : 9);
  }
}

TEST(LauncherParts, OfferedWindowSizes) {
  using V = std::vector<std::string>;
  EXPECT_EQ(fitting_window_sizes(1920, 1080), (V{"1280x720", "1600x900", "1920x1080"}));
  EXPECT_EQ(fitting_window_sizes(1000, 600), (V{"1280x720"}));
  EXPECT_EQ(fitting_window_sizes(0, 0).size(), 6u);
  EXPECT_EQ(fitting_window_sizes(3840, 2160).back(), "3840x2160");
  EXPECT_EQ(fitting_window_sizes(2560, 1080), (V{"1280x720", "1600x900", "1920x1080"}));
}

// The magnitude of one frequency in samples [from, to) of a 48 kHz sound.
double magnitude_at(const std::vector<float>& s, std::size_t from, std::size_t to, double frequency) {
  double re = 0, im = 0;
  for (std::size_t i = from; i < to; ++i) {
    const double t = static_cast<double>(i - from) / 48000;
    re += s[i] * std::cos(2 * M_PI * frequency * t);
    im -= s[i] * std::sin(2 * M_PI * frequency * t);
  }
  return std::hypot(re, im);
}

// Each sound is its tones one after another: every tone starts from silence,
// crosses zero twice per period of its frequency, carries a quarter of that
// amplitude at twice the frequency, and follows the envelope
// exp(-5 t / d) x min(400 t, 1) scaled by the sound's amplitude.
TEST(LauncherParts, ToneSynthesis) {
  struct Sound {
    Sfx sfx;
    float amplitude;
    std::vector<Tone> tones;
  };
  const Sound sounds[] = {
      {Sfx::move, 0.10f, {{1760, 0.035f}}},
      {Sfx::select, 0.16f, {{988, 0.05f}, {1480, 0.09f}}},
      {Sfx::back, 0.16f, {{740, 0.05f}, {494, 0.09f}}},
      {Sfx::tab, 0.12f, {{1319, 0.04f}}},
      {Sfx::confirm, 0.16f, {{784, 0.06f}, {988, 0.06f}, {1568, 0.14f}}},
      {Sfx::key, 0.08f, {{2349, 0.025f}}},
  };
  for (const Sound& sound : sounds) {
    SCOPED_TRACE(static_cast<int>(sound.sfx));
    float a = 0;
    const std::vector<Tone> tones = sfx_tones(sound.sfx, a);
    EXPECT_EQ(a, sound.amplitude);
    ASSERT_EQ(tones.size(), sound.tones.size());
    for (std::size_t k = 0; k < tones.size(); ++k) {
      EXPECT_EQ(tones[k].frequency, sound.tones[k].frequency);
      EXPECT_EQ(tones[k].seconds, sound.tones[k].seconds);
    }
    const std::vector<float> s = synthesize(tones, a);
    std::size_t begin = 0;
    for (const Tone& tone : sound.tones) {
      SCOPED_TRACE(tone.frequency);
      const std::size_t n = static_cast<std::size_t>(tone.seconds * 48000.0f);
      ASSERT_LE(begin + n, s.size());
      EXPECT_EQ(s[begin], 0.0f);
      const double d = tone.seconds;
      auto envelope = [&](std::size_t i) {
        const double t = static_cast<double>(i) / 48000;
        return std::exp(-5 * t / d) * std::min(400 * t, 1.0);
      };

      int crossings = 0;
      float last = 0;
      for (std::size_t i = begin; i < begin + n; ++i) {
        if (s[i] == 0.0f) continue;
        if (last != 0.0f && (s[i] > 0) != (last > 0)) ++crossings;
        last = s[i];
      }
      const double periods = tone.frequency * static_cast<double>(n) / 48000;
      EXPECT_NEAR(crossings, 2 * periods, 1.5);

      // By quarters: the tone at its frequency as strong as half the
      // amplitude times the envelope's sum, its octave a quarter of that.
      for (std::size_t q = 0; q < 4; ++q) {
        const std::size_t from = begin + n * q / 4, to = begin + n * (q + 1) / 4;
        double area = 0;
        for (std::size_t i = from; i < to; ++i) area += envelope(i - begin);
        const double want = a / 2.0 * area;
        const double fundamental = magnitude_at(s, from, to, tone.frequency);
        EXPECT_NEAR(fundamental, want, 0.05 * want) << "quarter " << q;
        EXPECT_NEAR(magnitude_at(s, from, to, 2.0 * tone.frequency), 0.25 * want, 0.05 * want) << "quarter " << q;
      }
      begin += n;
    }
    EXPECT_EQ(s.size(), begin);
  }
}

TEST(LauncherParts, ASoundCutsOffTheOneStillQueued) {
  SoundBank bank;
  bank.open();
  ASSERT_NE(bank.stream, nullptr) << SDL_GetError();
  SDL_PauseAudioStreamDevice(bank.stream);
  bank.play(Sfx::confirm);
  bank.play(Sfx::move);
  EXPECT_EQ(SDL_GetAudioStreamQueued(bank.stream),
            static_cast<int>(bank.buffers[static_cast<int>(Sfx::move)].size() * sizeof(float)));
  EXPECT_EQ(bank.last, static_cast<int>(Sfx::move));
  bank.close();
  EXPECT_EQ(bank.stream, nullptr);
  bank.play(Sfx::back);  // silent without a stream
  EXPECT_EQ(bank.plays, 3u);
}

TEST(LauncherParts, FontsBodyFirstAtScaledSizesWithTheBuiltInFallback) {
  TempDir dir;
  testing::write_file(dir.path() / "broken.ttf", "not a font at all");
  const std::filesystem::path system = find_font_file(system_font_files());
  struct Row {
    const char* what;
    std::vector<std::filesystem::path> files;
    bool built_in;
  };
  const Row rows[] = {{"none present", {dir.path() / "missing.ttf"}, true},
                      {"unreadable", {dir.path() / "broken.ttf"}, true},
                      {"system font", {system}, false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    if (!r.built_in) {
      ASSERT_FALSE(system.empty()) << "no font of the system list is installed";
    }
    ImGui::CreateContext();
    const Fonts f = load_fonts(1.5f, r.files);
    ImFontAtlas* atlas = ImGui::GetIO().Fonts;
    ASSERT_EQ(atlas->Fonts.Size, 3);
    EXPECT_EQ(atlas->Fonts[0], f.body);
    EXPECT_EQ(f.body->LegacySize, 30.0f);
    EXPECT_EQ(f.large->LegacySize, 45.0f);
    EXPECT_EQ(f.small->LegacySize, 24.0f);
    const std::string name = f.body->GetDebugName();
    EXPECT_EQ(name.find("ProggyClean") != std::string::npos, r.built_in) << name;
    ImGui::DestroyContext();
  }
}

// Counts the blocks ImGui's allocator hands out and takes back.
int g_live_blocks = 0;
void* counting_alloc(std::size_t n, void*) {
  ++g_live_blocks;
  return std::malloc(n);
}
void counting_free(void* p, void*) {
  if (p) --g_live_blocks;
  std::free(p);
}

TEST(LauncherParts, SnapshotIsADeepCopyFreedThroughImGui) {
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.DisplaySize = ImVec2(320, 200);
  io.Fonts->AddFontDefault();
  io.BackendFlags |= ImGuiBackendFlags_RendererHasTextures;
  ImGui::NewFrame();
  ImGui::GetForegroundDrawList()->AddRectFilled(ImVec2(1, 2), ImVec2(30, 40), 0xff00ff00u);
  ImGui::Begin("w");
  ImGui::Text("snapshot");
  ImGui::End();
  ImGui::Render();
  ImDrawData* d = ImGui::GetDrawData();
  ASSERT_GT(d->CmdListsCount, 0);

  ImGuiMemAllocFunc old_alloc;
  ImGuiMemFreeFunc old_free;
  void* old_user;
  ImGui::GetAllocatorFunctions(&old_alloc, &old_free, &old_user);
  ImGui::SetAllocatorFunctions(counting_alloc, counting_free);
  g_live_blocks = 0;
  {
    std::unique_ptr<DrawSnapshot> s = make_snapshot(*d);
    EXPECT_GT(g_live_blocks, d->CmdListsCount);  // record, array, the lists and their buffers
    const ImDrawData& c = *s->data;
    EXPECT_EQ(c.CmdListsCount, d->CmdListsCount);
    EXPECT_EQ(c.TotalVtxCount, d->TotalVtxCount);
    EXPECT_EQ(c.TotalIdxCount, d->TotalIdxCount);
    EXPECT_EQ(c.DisplaySize.x, 320.0f);
    EXPECT_EQ(c.Textures, nullptr);
    for (int i = 0; i < c.CmdListsCount; ++i) {
      EXPECT_NE(c.CmdLists[i], d->CmdLists[i]);
      EXPECT_EQ(c.CmdLists[i]->VtxBuffer.Size, d->CmdLists[i]->VtxBuffer.Size);
      EXPECT_NE(c.CmdLists[i]->VtxBuffer.Data, d->CmdLists[i]->VtxBuffer.Data);
    }
    // The next pass reuses the source's lists; the copy keeps its own.
    const int vertices = c.CmdLists[0]->VtxBuffer.Size;
    ImGui::NewFrame();
    ImGui::Render();
    EXPECT_EQ(c.CmdLists[0]->VtxBuffer.Size, vertices);
  }
  EXPECT_EQ(g_live_blocks, 0);
  ImGui::SetAllocatorFunctions(old_alloc, old_free, old_user);
  ImGui::DestroyContext();
}

// The window tests again in a child process with the validation layer on
// (synchronization checks too); legacy selects the render-pass path.
void expect_clean(bool legacy) {
  const std::string output = testing::expect_clean_run("LauncherTest.*", legacy);
  EXPECT_EQ(output.find("(ZORV_VK_LEGACY): render passes") != std::string::npos, legacy);
}

TEST(LauncherChecked, DynamicRenderingWithoutValidationMessages) {
  const char* display = std::getenv("DISPLAY");
  ASSERT_TRUE(display && *display) << "no DISPLAY: window tests run under xvfb-run";
  expect_clean(false);
}

TEST(LauncherChecked, RenderPassesWithoutValidationMessages) {
  const char* display = std::getenv("DISPLAY");
  ASSERT_TRUE(display && *display) << "no DISPLAY: window tests run under xvfb-run";
  expect_clean(true);
}

}  // namespace
}  // namespace zorv::boot
