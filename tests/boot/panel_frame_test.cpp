// The panel frame under a headless ImGui, on a launcher state without a
// window: tab keys and their wrap, focus on the first row after a tab
// change, the closing keys and the capture that holds them back, the
// working copy, Apply by Start, Ctrl+Enter and row activation, and when the
// restart notice is due.
#include <gtest/gtest.h>

#include <SDL3/SDL.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>

#include "boot/launcher/launcher_impl.h"
#include "boot/launcher/panel_rows.h"
#include "gfx/vk/presenter.h"
#include "tests/boot/boot_test_util.h"
#include "tests/boot/panel_test_util.h"
#include "tests/boot/window_suite.h"

namespace zorv::boot {
namespace {

using Mode = Launcher::Impl::Mode;
using Panel = Launcher::Impl::Panel;
using testing::HeadlessImGui;
using testing::TempDir;

class FrameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    paths_.data = dir_.path() / "data";
    paths_.exe_dir = dir_.path();
    std::filesystem::create_directories(paths_.data);
    impl_ = std::make_unique<Launcher::Impl>(paths_, presenter_);
    impl_->font_body = gui_.body();
    impl_->font_large = gui_.large();
    impl_->font_small = gui_.small();
    impl_->panel = Panel::settings;
    impl_->quests.quests_dirty = false;
    HeadlessImGui::mouse(-100, -100);
  }
  // One frame of the panel; rows draws the current tab's rows.
  void frame(const std::function<void(PanelLayout&)>& rows = {}) {
    gui_.frame([&] {
      // As after a key press: the navigation cursor shows.
      if (impl_->focus_request) ImGui::SetNavCursorVisible(true);
      impl_->draw_panel_with(ImGui::GetIO().DisplaySize, [&](PanelLayout& l) {
        if (rows) rows(l);
      });
    });
  }
  void tap(ImGuiKey key, const std::function<void(PanelLayout&)>& rows = {}) {
    HeadlessImGui::key(key, true);
    frame(rows);
    HeadlessImGui::key(key, false);
    frame(rows);
  }

  HeadlessImGui gui_;
  TempDir dir_;
  AppPaths paths_;
  gfx::Presenter presenter_;
  std::unique_ptr<Launcher::Impl> impl_;
};

TEST_F(FrameTest, TabKeysCycleTheSettingsTabs) {
  struct Case {
    const char* what;
    Panel panel;
    int tab;
    ImGuiKey key;
    bool capturing;
    int want;
  };
  const Case cases[] = {
      {"E moves on", Panel::settings, 0, ImGuiKey_E, false, 1},
      {"E wraps to General", Panel::settings, 2, ImGuiKey_E, false, 0},
      {"Q wraps to Input", Panel::settings, 0, ImGuiKey_Q, false, 2},
      {"right shoulder", Panel::settings, 1, ImGuiKey_GamepadR1, false, 2},
      {"left shoulder", Panel::settings, 1, ImGuiKey_GamepadL1, false, 0},
      {"not while a capture waits", Panel::settings, 1, ImGuiKey_E, true, 1},
      {"nothing on the MODS panel", Panel::mods, 1, ImGuiKey_E, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    impl_->panel = c.panel;
    impl_->settings_tab = c.tab;
    impl_->capturing = c.capturing;
    frame();
    g_sound.last = -1;
    tap(c.key);
    EXPECT_EQ(impl_->settings_tab, c.want);
    EXPECT_EQ(impl_->mods_tab, 0);
    EXPECT_EQ(g_sound.last, c.want != c.tab ? static_cast<int>(Sfx::tab) : -1);
    EXPECT_EQ(impl_->panel, c.panel);
  }
}

TEST_F(FrameTest, TabsAndTheCloseButtonTakeClicks) {
  // The tabs are their names plus 48 pixels wide, side by side, centred in
  // the panel (1220 pixels wide from x 30 at 1280 x 720), 38 high from 17
  // below its top (y 40).
  ImFont* f = gui_.body();
  auto width = [&](const char* name) { return f->CalcTextSizeA(f->LegacySize, 1e9f, 0, name).x + 48; };
  const float strip = width("General") + width("Video") + width("Input");
  const float video_x = 30 + (1220 - strip) / 2 + width("General") + width("Video") / 2;
  auto click = [&](float x, float y) {
    HeadlessImGui::mouse(x, y);
    frame();
    frame();
    HeadlessImGui::button(true);
    frame();
    HeadlessImGui::button(false);
    frame();
  };
  impl_->mode = Mode::title;
  g_sound.last = -1;
  click(video_x, 40 + 17 + 19);
  EXPECT_EQ(impl_->settings_tab, 1);
  EXPECT_EQ(g_sound.last, static_cast<int>(Sfx::tab));
  // The current tab again: nothing happens.
  g_sound.last = -1;
  click(video_x, 40 + 17 + 19);
  EXPECT_EQ(impl_->settings_tab, 1);
  EXPECT_EQ(g_sound.last, -1);
  // The close button: 36 pixels round, 50 left of the panel's right edge
  // (x 1250) and 36 below its top.
  click(1250 - 50, 40 + 36);
  EXPECT_EQ(impl_->panel, Panel::none);
  EXPECT_EQ(g_sound.last, static_cast<int>(Sfx::back));
}

TEST_F(FrameTest, TabChangePutsTheFocusOnTheFirstRow) {
  ImGuiID first = 0;
  auto rows = [&](PanelLayout& l) {
    group_begin(l, "Display");
    panel_row(l, Row::choice, "Display mode", "Windowed", nullptr, true, false);
    first = l.last_row;
    panel_row(l, Row::choice, "Window size", "1280x720", nullptr, true, false);
    group_end(l);
  };
  impl_->focus_request = true;
  frame(rows);
  frame(rows);
  ASSERT_EQ(HeadlessImGui::nav_id(), first);
  // Down to the second row, then E: the new tab starts at its first row.
  tap(ImGuiKey_DownArrow, rows);
  EXPECT_NE(HeadlessImGui::nav_id(), first);
  tap(ImGuiKey_E, rows);
  EXPECT_EQ(impl_->settings_tab, 1);
  EXPECT_FALSE(impl_->focus_request);
  EXPECT_EQ(HeadlessImGui::nav_id(), first);
}

TEST_F(FrameTest, EscapeAndTheBackButtonClose) {
  for (ImGuiKey key : {ImGuiKey_Escape, ImGuiKey_GamepadFaceRight}) {
    SCOPED_TRACE(ImGui::GetKeyName(key));
    impl_->mode = Mode::title;
    impl_->panel = Panel::settings;
    impl_->capturing = true;
    frame();
    // A waiting capture holds the panel open.
    tap(key);
    EXPECT_EQ(impl_->panel, Panel::settings);
    impl_->capturing = false;
    g_sound.last = -1;
    HeadlessImGui::key(key, true);
    frame();
    HeadlessImGui::key(key, false);
    EXPECT_EQ(impl_->panel, Panel::none);
    EXPECT_EQ(g_sound.last, static_cast<int>(Sfx::back));
    EXPECT_FALSE(impl_->edit_ready);
  }
}

TEST_F(FrameTest, ApplyByStartCtrlEnterOrRowActivation) {
  enum How { start, ctrl_enter, row_enter };
  struct Case {
    const char* what;
    How how;
    int tab;
    bool changed;
    bool applies;
  };
  const Case cases[] = {
      {"Start applies", start, 0, true, true},
      {"Ctrl+Enter applies", ctrl_enter, 1, true, true},
      {"Enter on a choice row applies", row_enter, 0, true, true},
      {"Start without changes does nothing", start, 0, false, false},
      {"Ctrl+Enter without changes does nothing", ctrl_enter, 0, false, false},
      {"Enter on the Input tab steps the row", row_enter, 2, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(paths_.config());
    impl_->settings = Settings{};
    impl_->edit_ready = false;
    impl_->settings_tab = c.tab;
    impl_->focus_request = true;
    std::vector<int> steps;
    auto rows = [&](PanelLayout& l) {
      if (const int st = panel_row(l, Row::choice, "Display mode", "Windowed", nullptr, true, false)) {
        steps.push_back(st);
      }
    };
    frame(rows);
    // The working copy is taken from the settings in force.
    ASSERT_TRUE(impl_->edit_ready);
    EXPECT_EQ(impl_->edit, impl_->settings);
    if (c.changed) impl_->edit.fps_limit = 60;
    frame(rows);
    g_sound.last = -1;
    if (c.how == start) {
      tap(ImGuiKey_GamepadStart, rows);
    } else if (c.how == ctrl_enter) {
      HeadlessImGui::key(ImGuiMod_Ctrl, true);
      HeadlessImGui::key(ImGuiKey_LeftCtrl, true);
      tap(ImGuiKey_Enter, rows);
      HeadlessImGui::key(ImGuiKey_LeftCtrl, false);
      HeadlessImGui::key(ImGuiMod_Ctrl, false);
      frame(rows);
    } else {
      tap(ImGuiKey_Enter, rows);
    }
    EXPECT_EQ(impl_->settings.fps_limit, c.applies ? 60 : 0);
    EXPECT_EQ(std::filesystem::exists(paths_.config()), c.applies);
    EXPECT_EQ(g_sound.last == static_cast<int>(Sfx::confirm), c.applies);
    if (c.how == row_enter) {
      // With changes pending the row asks for Apply and keeps its value.
      EXPECT_EQ(steps, c.applies ? std::vector<int>{} : std::vector<int>{2});
    } else {
      EXPECT_EQ(steps, std::vector<int>{});  // the focused row is not activated
    }
  }
}

TEST_F(FrameTest, ApplyKeysLeaveTheFocusedRowAlone) {
  // VSync switched on and pending, its row focused: Ctrl+Enter or Start
  // applies it and activates nothing else.
  enum How { ctrl_enter, ctrl_keypad_enter, start };
  for (How how : {ctrl_enter, ctrl_keypad_enter, start}) {
    SCOPED_TRACE(how == start ? "Start" : how == ctrl_enter ? "Ctrl+Enter" : "Ctrl+keypad Enter");
    std::filesystem::remove(paths_.config());
    impl_->settings = Settings{};
    impl_->edit_ready = false;
    impl_->settings_tab = 1;
    impl_->focus_request = true;
    int activations = 0;
    auto rows = [&](PanelLayout& l) {
      group_begin(l, "Display");
      switch_row(l, "VSync", impl_->edit.vsync, nullptr);
      if (panel_row(l, Row::action, "Change game...", "", nullptr, true, false) == 2) ++activations;
      group_end(l);
    };
    auto apply_keys = [&] {
      if (how == start) {
        tap(ImGuiKey_GamepadStart, rows);
        return;
      }
      HeadlessImGui::key(ImGuiMod_Ctrl, true);
      HeadlessImGui::key(ImGuiKey_LeftCtrl, true);
      tap(how == ctrl_enter ? ImGuiKey_Enter : ImGuiKey_KeypadEnter, rows);
      HeadlessImGui::key(ImGuiKey_LeftCtrl, false);
      HeadlessImGui::key(ImGuiMod_Ctrl, false);
      frame(rows);
    };
    frame(rows);
    frame(rows);
    tap(ImGuiKey_RightArrow, rows);
    ASSERT_TRUE(impl_->edit.vsync);
    ASSERT_FALSE(impl_->settings.vsync);
    apply_keys();
    EXPECT_TRUE(impl_->edit.vsync);
    EXPECT_TRUE(impl_->settings.vsync);
    EXPECT_NE(testing::read_file(paths_.config()).find("vsync=1"), std::string::npos);
    // Down to the action row: the same keys do not activate it either.
    tap(ImGuiKey_DownArrow, rows);
    impl_->edit.bloom = !impl_->edit.bloom;
    apply_keys();
    EXPECT_EQ(activations, 0);
    EXPECT_TRUE(impl_->settings == impl_->edit);
  }
}

TEST_F(FrameTest, ApplyButtonTakesAClickOnlyWithChangesPending) {
  // 1280 x 720: the panel is the display less 60 x 80, 1220 x 640, centred;
  // the button's right edge is 32 pixels inside it, centred in the 64-pixel
  // footer.
  const ImVec2 on_button(1250 - 32 - 10, 680 - 32);
  for (bool changed : {false, true}) {
    SCOPED_TRACE(changed ? "changes pending" : "no changes");
    impl_->settings = Settings{};
    impl_->edit_ready = false;
    frame();
    if (changed) impl_->edit.bloom = !impl_->edit.bloom;
    HeadlessImGui::mouse(on_button.x, on_button.y);
    frame();
    frame();
    HeadlessImGui::button(true);
    frame();
    HeadlessImGui::button(false);
    frame();
    EXPECT_EQ(impl_->settings.bloom, changed ? !Settings{}.bloom : Settings{}.bloom);
    EXPECT_EQ(impl_->edit, impl_->settings);
    EXPECT_EQ(std::filesystem::exists(paths_.config()), changed);
  }
}

TEST_F(FrameTest, RestartNoticeAfterBootForNextStartSettings) {
  struct Case {
    const char* what;
    bool taken;
    void (*change)(Launcher::Impl&);
    bool notice;
  };
  const std::filesystem::path game = dir_.path() / "game.wua";
  impl_->boot_sources = {game};
  const Case cases[] = {
      {"before boot", false, [](Launcher::Impl& m) { m.settings.fps_limit = 60; }, false},
      {"no change", true, [](Launcher::Impl&) {}, false},
      {"frame-rate limit", true, [](Launcher::Impl& m) { m.settings.fps_limit = 60; }, true},
      {"render scale", true, [](Launcher::Impl& m) { m.settings.render_scale = 2; }, true},
      {"vsync", true, [](Launcher::Impl& m) { m.settings.vsync = !m.settings.vsync; }, true},
      {"a live setting", true, [](Launcher::Impl& m) { m.settings.bloom = !m.settings.bloom; }, false},
      {"other sources", true, [](Launcher::Impl& m) { m.sources = {"/other.wua"}; }, true},
      {"sources emptied", true, [](Launcher::Impl& m) { m.sources.clear(); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    impl_->taken = c.taken;
    impl_->settings = impl_->boot_settings = Settings{};
    impl_->sources = {game};
    c.change(*impl_);
    EXPECT_EQ(impl_->needs_restart(), c.notice);
  }
}

// The frame inside the launcher's own draw pass, keys arriving as SDL
// events through the launcher's event filter.
class LauncherPanelTest : public testing::WindowSuite {};

SDL_Event key_event(void* window, bool down, SDL_Scancode sc) {
  return testing::key_event(down, sc, SDL_GetWindowID(static_cast<SDL_Window*>(window)));
}

TEST_F(LauncherPanelTest, DrawPassShowsThePanelAndItsKeysWork) {
  Launcher l(paths_, *presenter_, {}, std::nullopt, std::string(), Settings{}, true);
  Launcher::Impl& m = *l.impl;
  // Keys only: the pointer is shared with every window on the display, and
  // a row under it would be the one that is highlighted.
  ImGui::GetIO().ConfigFlags |= ImGuiConfigFlags_NoMouse;
  auto draw = [&] {
    m.last_draw = Clock::time_point{};
    ASSERT_TRUE(l.frame(LaunchState{}));
  };
  auto press = [&](SDL_Scancode sc) {
    void* window = presenter_->window_handle();
    const SDL_Event down = key_event(window, true, sc), up = key_event(window, false, sc);
    l.handle_event(&down);
    draw();
    l.handle_event(&up);
    draw();
  };
  l.toggle_settings();
  draw();
  EXPECT_TRUE(m.edit_ready);  // the frame took its working copy
  press(SDL_SCANCODE_E);
  EXPECT_EQ(m.settings_tab, 1);
  press(SDL_SCANCODE_Q);
  press(SDL_SCANCODE_Q);
  EXPECT_EQ(m.settings_tab, 2);
  g_sound.last = -1;
  void* window = presenter_->window_handle();
  const SDL_Event esc_down = key_event(window, true, SDL_SCANCODE_ESCAPE);
  const SDL_Event esc_up = key_event(window, false, SDL_SCANCODE_ESCAPE);
  l.handle_event(&esc_down);
  draw();
  EXPECT_EQ(m.panel, Panel::none);
  EXPECT_EQ(m.mode, Mode::title);
  EXPECT_EQ(g_sound.last, static_cast<int>(Sfx::back));
  // The next pass moves the focus from the panel's row to the title menu.
  l.handle_event(&esc_up);
  draw();
  EXPECT_EQ(g_sound.last, static_cast<int>(Sfx::move));
}

}  // namespace
}  // namespace zorv::boot
