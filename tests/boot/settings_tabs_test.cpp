// The tabs of the SETTINGS and MODS panels on a launcher without a window,
// its ImGui frames driven by hand: every row of General, Video, Input and
// Quests is given the keyboard focus and stepped or activated, against a
// temporary data folder with synthetic quests and saves; the capture of a
// binding from SDL events into input.ini; the quest folder handed to the
// desktop's opener as a file URL; the texts the rows show.
#include <gtest/gtest.h>

#include <SDL3/SDL.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "boot/launcher/launcher.h"
#include "boot/launcher/launcher_impl.h"
#include "boot/launcher/panel_rows.h"
#include "boot/quests/save_files.h"
#include "boot/settings.h"
#include "gfx/vk/presenter.h"
#include "input/controls_page.h"
#include "input/host_input.h"
#include "tests/boot/boot_test_util.h"
#include "tests/support/quest_files.h"

namespace zorv::boot {
namespace {

namespace fs = std::filesystem;
using Mode = Launcher::Impl::Mode;
using Panel = Launcher::Impl::Panel;
using testing::EnvGuard;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
using namespace zorv::support;

std::string quest_name(std::uint32_t id) { return "q_" + std::to_string(id) + ".quest"; }

// The data folder's name holds the characters a URL must encode.
constexpr const char* kDataName = "my data #1 100%";

class TabsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The dialogs answer at once (as cancelled) instead of opening a window.
    env_.set("SDL_FILE_DIALOG_DRIVER", "none");
    paths_.data = dir_.path() / kDataName;
    paths_.exe_dir = dir_.path();
    fs::create_directories(paths_.data);
    input::init(paths_.data, false);
    input::reset_bindings();
    make_quests();
    launcher_ = std::make_unique<Launcher>(paths_, presenter_, std::vector<fs::path>{}, std::nullopt, std::string(),
                                           Settings{}, true);
    m_ = launcher_->impl.get();
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(1280, 720);
    io.DeltaTime = 1.0f / 60;
    io.BackendFlags |= ImGuiBackendFlags_HasGamepad | ImGuiBackendFlags_RendererHasTextures;
    io.AddMousePosEvent(-100, -100);
    m_->panel = Panel::settings;
  }
  void TearDown() override { launcher_.reset(); }

  // An official pack of an event and a challenge quest (a quest2 copy), a
  // custom pack of two quests, a quest without pack; the save holds a
  // quest that the folder no longer has.
  void make_quests() {
    const fs::path q = paths_.data / "quests";
    write_bytes(q / "DLC" / "quest2", quest_save({{0, quest_slot(quest_file(8, "Hot Hunt", 64, 1), quest_name(100))},
                                                   {1, quest_slot(quest_file(0, "", 64, 2), quest_name(61000))}}));
    write_bytes(q / "Custom" / "q_200.quest", quest_file(6, "Gather", 40, 3));
    write_bytes(q / "Custom" / "q_201.quest", quest_file(0, "", 40, 4));
    write_text(q / "Custom" / "pack.json", "{\"name\": \"My Pack\"}");
    write_bytes(q / "q_300.quest", quest_file(5, "Alone", 40, 5));
    const fs::path save = paths_.data / "save" / "80000001";
    write_bytes(save / "quest1", quest_save({{3, quest_slot(quest_file(4, "Gone", 50, 6), quest_name(999))}}));
    for (const char* f : {"quest2", "quest3", "quest4"}) write_bytes(save / f, quest_save({}));
  }

  // One frame of the open panel. A focus path set beforehand (ImGui ids from
  // the row column down to the row's label) gets the keyboard focus first.
  void frame() {
    ImGuiIO& io = ImGui::GetIO();
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(io.DisplaySize);
    ImGui::Begin("launcher", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
    m_->draw_panel_with(io.DisplaySize, [&](PanelLayout& layout) {
      if (!focus_.empty()) {
        ImGuiWindow* w = ImGui::GetCurrentWindow();
        ImGuiID id = w->IDStack.back();
        for (const std::string& part : focus_) id = ImHashStr(part.c_str(), 0, id);
        ImGui::SetFocusID(id, w->RootWindowForNav);
        ImGui::SetNavCursorVisible(true);
        focus_.clear();
      }
      m_->draw_tab(layout);
      help_ = layout.help_label ? layout.help_label : "";
      help_text_ = layout.help_text ? layout.help_text : "";
      picture_ = layout.picture;
    });
    ImGui::End();
    ImGui::EndFrame();
  }
  // Focuses a row (its ids; the button "row" is added) and draws until it
  // is current.
  void focus(std::vector<std::string> ids, const char* button = "row") {
    ids.emplace_back(button);
    // A panel's first frame puts the focus on its first row; so does a
    // focus request.
    frame();
    m_->focus_request = false;
    focus_ = ids;
    frame();
    frame();
  }
  void press(ImGuiKey key) {
    ImGui::GetIO().AddKeyEvent(key, true);
    frame();
    ImGui::GetIO().AddKeyEvent(key, false);
    frame();
  }
  std::vector<std::string> installed_names() {
    std::vector<std::string> out;
    for (const quests::Quest& q : quests::installed(m_->quests.save_dir())) out.push_back(q.name);
    std::sort(out.begin(), out.end());
    return out;
  }

  EnvGuard env_;
  TempDir dir_;
  AppPaths paths_;
  gfx::Presenter presenter_;
  std::unique_ptr<Launcher> launcher_;
  Launcher::Impl* m_ = nullptr;
  std::vector<std::string> focus_;
  std::string help_, help_text_;
  fs::path picture_;
};

// Each row of General and Video: the key pressed on it, the value it then
// holds in the working copy, and that Apply saves it; the rows that act at
// once change nothing in the settings.
TEST_F(TabsTest, GeneralAndVideoRowsEditTheWorkingCopyAndApply) {
  using Check = std::function<void(Launcher::Impl&)>;
  struct Case {
    const char* row;
    int tab;
    ImGuiKey key;
    Check setup;
    Check want;
    bool edits;  // the working copy differs afterwards
  };
  auto nothing = [](Launcher::Impl&) {};
  const Case cases[] = {
      {"Skip boot notices", 0, ImGuiKey_Enter, nothing, [](auto& m) { EXPECT_FALSE(m.edit.skip_boot_notices); }, true},
      {"Display mode", 1, ImGuiKey_RightArrow, nothing,
       [](auto& m) { EXPECT_EQ(m.edit.display_mode, "borderless"); }, true},
      {"Display mode", 1, ImGuiKey_LeftArrow, [](auto& m) { m.settings.display_mode = "odd"; },
       [](auto& m) { EXPECT_EQ(m.edit.display_mode, "fullscreen"); }, true},
      {"Window size", 1, ImGuiKey_RightArrow, nothing, [](auto& m) { EXPECT_EQ(m.edit.window_size, "1600x900"); },
       true},
      {"Window size", 1, ImGuiKey_LeftArrow, [](auto& m) { m.settings.window_size = "5x5"; },
       [](auto& m) { EXPECT_EQ(m.edit.window_size, "3840x2160"); }, true},
      {"Window size", 1, ImGuiKey_RightArrow, [](auto& m) { m.settings.display_mode = "borderless"; },
       [](auto& m) { EXPECT_EQ(m.edit.window_size, "1280x720"); }, false},
      {"Internal resolution", 1, ImGuiKey_RightArrow, [](auto& m) { m.settings.render_scale = 1.2f; },
       [](auto& m) { EXPECT_FLOAT_EQ(m.edit.render_scale, 1.5f); }, true},
      {"Internal resolution", 1, ImGuiKey_LeftArrow, [](auto& m) { m.settings.render_scale = 0.505f; },
       [](auto& m) { EXPECT_FLOAT_EQ(m.edit.render_scale, 4.0f); }, true},
      {"Scaling", 1, ImGuiKey_Enter, nothing, [](auto& m) { EXPECT_TRUE(m.edit.sharp_scaling); }, true},
      {"Frame rate limit", 1, ImGuiKey_RightArrow, [](auto& m) { m.settings.fps_limit = 75; },
       [](auto& m) { EXPECT_EQ(m.edit.fps_limit, 30); }, true},
      {"Frame rate limit", 1, ImGuiKey_LeftArrow, nothing, [](auto& m) { EXPECT_EQ(m.edit.fps_limit, -1); }, true},
      {"VSync", 1, ImGuiKey_RightArrow, nothing, [](auto& m) { EXPECT_TRUE(m.edit.vsync); }, true},
      {"Look", 1, ImGuiKey_RightArrow, nothing, [](auto& m) { EXPECT_EQ(m.edit.look, "fen"); }, true},
      {"Look", 1, ImGuiKey_LeftArrow, [](auto& m) { m.settings.look = "fen"; },
       [](auto& m) { EXPECT_EQ(m.edit.look, "original"); }, true},
      {"Bloom", 1, ImGuiKey_Enter, nothing, [](auto& m) { EXPECT_FALSE(m.edit.bloom); }, true},
      {"Depth of field", 1, ImGuiKey_RightArrow, [](auto& m) { m.settings.depth_of_field = "blur"; },
       [](auto& m) { EXPECT_EQ(m.edit.depth_of_field, "off"); }, true},
      {"Depth of field", 1, ImGuiKey_RightArrow, [](auto& m) { m.settings.depth_of_field = "enhanced"; },
       [](auto& m) { EXPECT_EQ(m.edit.depth_of_field, "original"); }, true},
      {"Ambient occlusion", 1, ImGuiKey_Enter, nothing, [](auto& m) { EXPECT_TRUE(m.edit.ambient_occlusion); }, true},
      {"Global illumination", 1, ImGuiKey_Enter, nothing, [](auto& m) { EXPECT_TRUE(m.edit.global_illumination); },
       true},
      {"Vignette", 1, ImGuiKey_Enter, nothing, [](auto& m) { EXPECT_TRUE(m.edit.vignette); }, true},
      {"Texture packs", 1, ImGuiKey_LeftArrow, nothing, [](auto& m) { EXPECT_FALSE(m.edit.texture_packs); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row);
    m_->settings = Settings{};
    c.setup(*m_);
    const Settings before = m_->settings;
    m_->edit_ready = false;
    m_->settings_tab = c.tab;
    focus({c.row});
    // A disabled row never becomes current.
    ASSERT_EQ(help_, c.edits ? c.row : "");
    press(c.key);
    c.want(*m_);
    EXPECT_EQ(m_->settings, before) << "nothing changes before Apply";
    EXPECT_EQ(!(m_->edit == before), c.edits);
    if (!c.edits) continue;
    // Start applies: the settings file holds the working copy.
    press(ImGuiKey_GamepadStart);
    EXPECT_EQ(m_->settings, m_->edit);
    EXPECT_EQ(load_settings(paths_), m_->edit);
  }
}

TEST_F(TabsTest, ActivatingAChoiceWithChangesPendingAppliesThem) {
  m_->settings_tab = 1;
  focus({"VSync"});
  press(ImGuiKey_Enter);
  ASSERT_TRUE(m_->edit.vsync);
  focus({"Look"});
  press(ImGuiKey_Enter);
  EXPECT_EQ(m_->edit.look, "original") << "the value stays";
  EXPECT_TRUE(m_->settings.vsync) << "applied";
  EXPECT_TRUE(load_settings(paths_).vsync);
  // Closing without applying drops the edit.
  focus({"Bloom"});
  press(ImGuiKey_Enter);
  m_->close_panel();
  EXPECT_TRUE(m_->settings.bloom);
}

TEST_F(TabsTest, GameRowsOpenTheDialogsAndQuitTakesTwoActivations) {
  m_->sources = {"/games/a.wua"};
  focus({"Choose a game folder..."});
  press(ImGuiKey_Enter);
  EXPECT_EQ(m_->sources.size(), 1u) << "the folder dialog keeps the sources";
  focus({"Change game..."});
  press(ImGuiKey_Enter);
  EXPECT_TRUE(m_->sources.empty()) << "cancelled: the sources stay empty";
  {
    std::lock_guard lock(m_->dialog.mutex);
    EXPECT_FALSE(m_->dialog.pending) << "the answer clears pending";
    m_->dialog.pending = true;
  }
  // While a dialog is open both rows are disabled: never current, no press.
  m_->sources = {"/games/a.wua"};
  focus({"Change game..."});
  EXPECT_NE(help_, "Change game...");
  press(ImGuiKey_Enter);
  EXPECT_EQ(m_->sources.size(), 1u);
  {
    std::lock_guard lock(m_->dialog.mutex);
    m_->dialog.pending = false;
  }

  // No Session card on the title screen.
  focus({"Quit game"});
  EXPECT_NE(help_, "Quit game");
  m_->mode = Mode::panel;
  focus({"Quit game"});
  ASSERT_EQ(help_, "Quit game");
  press(ImGuiKey_Enter);
  EXPECT_TRUE(m_->quit_armed);
  EXPECT_FALSE(m_->quit_requested);
  frame();
  EXPECT_EQ(help_, "Quit now") << "the focus follows the renamed row";
  press(ImGuiKey_Enter);
  EXPECT_TRUE(m_->quit_requested);
  EXPECT_EQ(m_->settings, Settings{});
}

TEST_F(TabsTest, TextureDumpActsAtOnceAndIsNeverSaved) {
  m_->settings_tab = 1;
  focus({"Dump textures"});
  press(ImGuiKey_Enter);
  EXPECT_TRUE(m_->dump_textures);
  EXPECT_EQ(m_->toast, "Dumping textures to " + m_->dump_folder());
  EXPECT_EQ(m_->edit, m_->settings) << "not a setting";
  press(ImGuiKey_Enter);
  EXPECT_FALSE(m_->dump_textures);
  EXPECT_EQ(m_->toast, "Texture dump off - 0 files so far in " + m_->dump_folder());
  m_->dump_textures = true;
  m_->save_settings();
  EXPECT_EQ(read_file(paths_.data / "config.ini").find("texture_dump"), std::string::npos);
  EXPECT_EQ(read_file(paths_.data / "config.ini").find("dump_textures"), std::string::npos);
}

TEST_F(TabsTest, ScaleHelpNamesTheRenderedSize) {
  m_->settings_tab = 1;
  const struct {
    float scale;
    const char* size;
  } cases[] = {{0.75f, "960x540 (0.75x the native"}, {1.2f, "1280x720 (1x (native) the native"}, {3.0f, "3840x2160 (3x"}};
  for (const auto& c : cases) {
    m_->settings.render_scale = c.scale;
    m_->edit_ready = false;
    focus({"Internal resolution"});
    EXPECT_NE(help_text_.find(c.size), std::string::npos) << help_text_;
  }
}

TEST(TabTexts, DataFolderIsShortenedByCharacters) {
  const std::string forty(40, 'a');
  EXPECT_EQ(shorten_path_text(forty), "..." + forty.substr(9));
  EXPECT_EQ(shorten_path_text(std::string(34, 'b')), std::string(34, 'b'));
  // Two-byte characters count once and are never cut in half.
  std::string wide;
  for (int i = 0; i < 40; ++i) wide += "\xC3\xA9";
  std::string kept;
  for (int i = 0; i < 31; ++i) kept += "\xC3\xA9";
  EXPECT_EQ(shorten_path_text(wide), "..." + kept);
  std::string mixed = std::string(30, 'x') + "\xE2\x82\xAC" + "abcd";  // 35 characters
  EXPECT_EQ(shorten_path_text(mixed), "..." + std::string(26, 'x') + "\xE2\x82\xAC" + "abcd");
}

TEST(TabTexts, FileUrlEncodesThePath) {
  EXPECT_EQ(file_url("/a b/#1/100%/q?x&y/\xC3\xA9"), "file:///a%20b/%231/100%25/q%3Fx%26y/%C3%A9");
  EXPECT_EQ(file_url("/plain/A-z_0.9~/"), "file:///plain/A-z_0.9~/");
}

TEST(TabTexts, InstalledCountsEventAndChallengeQuests) {
  std::vector<quests::Quest> installed;
  auto add = [&](std::uint32_t id) {
    installed.emplace_back();
    installed.back().id = id;
  };
  for (std::uint32_t id : {1u, 59999u, 70000u}) add(id);
  for (std::uint32_t i = 0; i < 11; ++i) add(60000 + i * 999);
  EXPECT_EQ(installed_count_text(installed), "3 / 60 event, 11 / 20 challenge");
  EXPECT_EQ(installed_count_text({}), "0 / 60 event, 0 / 20 challenge");
}

// The options and cells of the Input tab; every change is in input.ini at
// once, read back by a fresh start of host input.
TEST_F(TabsTest, InputRowsSaveToTheControlsFile) {
  m_->settings_tab = 2;
  const fs::path ini = paths_.data / "input.ini";
  const std::string defaults = input::key_names("a");
  input::ControlOptions options;
  options.nintendo_layout = true;
  options.sensitivity = 0.06f;
  options.invert_y = false;
  input::set_control_options(options);

  focus({"Invert camera Y"});
  press(ImGuiKey_Enter);
  input::init(paths_.data, false);
  EXPECT_TRUE(input::control_options().invert_y);
  EXPECT_FLOAT_EQ(input::control_options().sensitivity, 0.05f) << "0.06 showed as Medium and is stored as it";

  focus({"Mouse sensitivity"});
  press(ImGuiKey_LeftArrow);
  press(ImGuiKey_LeftArrow);
  input::init(paths_.data, false);
  EXPECT_FLOAT_EQ(input::control_options().sensitivity, 0.12f) << "Medium, Low, then round to Very high";

  focus({"Controller layout"});
  press(ImGuiKey_RightArrow);
  input::init(paths_.data, false);
  EXPECT_FALSE(input::control_options().nintendo_layout);

  // A capture from the keyboard cell of "a": a mouse click while it waits
  // binds the mouse button; input.ini holds it.
  focus({"a", "key"}, "");
  press(ImGuiKey_Enter);
  ASSERT_TRUE(m_->capturing);
  EXPECT_FALSE(m_->capture_slot);
  EXPECT_EQ(m_->capture_target, "a");
  // A second cell cannot start another capture meanwhile.
  focus({"b", "key"}, "");
  press(ImGuiKey_Enter);
  EXPECT_EQ(m_->capture_target, "a");
  SDL_Event click{};
  click.type = SDL_EVENT_MOUSE_BUTTON_DOWN;
  click.button.button = SDL_BUTTON_RIGHT;
  click.button.down = true;
  launcher_->handle_event(&click);
  EXPECT_FALSE(m_->capturing);
  const std::string bound = input::key_names("a");
  EXPECT_FALSE(bound.empty());
  // The controller cell of "a" from a gamepad button.
  focus({"a", "pad"}, "");
  press(ImGuiKey_Enter);
  ASSERT_TRUE(m_->capturing);
  EXPECT_TRUE(m_->capture_slot);
  SDL_Event pad{};
  pad.type = SDL_EVENT_GAMEPAD_BUTTON_DOWN;
  pad.gbutton.button = SDL_GAMEPAD_BUTTON_NORTH;
  pad.gbutton.down = true;
  launcher_->handle_event(&pad);
  EXPECT_FALSE(m_->capturing);
  const std::string pad_bound = input::pad_names("a");
  EXPECT_FALSE(pad_bound.empty());
  input::init(paths_.data, false);
  EXPECT_EQ(input::key_names("a"), bound);
  EXPECT_EQ(input::pad_names("a"), pad_bound);

  // Delete clears the cell; Escape cancels; the time limit ends a capture.
  focus({"a", "key"}, "");
  press(ImGuiKey_Enter);
  SDL_Event del{};
  del.type = SDL_EVENT_KEY_DOWN;
  del.key.key = SDLK_DELETE;
  del.key.scancode = SDL_SCANCODE_DELETE;
  del.key.down = true;
  launcher_->handle_event(&del);
  input::init(paths_.data, false);
  EXPECT_EQ(input::key_names("a"), "");
  focus({"a", "key"}, "");
  press(ImGuiKey_Enter);
  ASSERT_TRUE(m_->capturing);
  m_->capture_started = Clock::now() - kCaptureLimit;
  frame();
  EXPECT_FALSE(m_->capturing);

  // Reset rewrites the file at once.
  fs::remove(ini);
  focus({"Reset controls to defaults"});
  press(ImGuiKey_Enter);
  ASSERT_TRUE(fs::exists(ini));
  input::init(paths_.data, false);
  EXPECT_EQ(input::key_names("a"), defaults);
  EXPECT_NE(defaults, bound);
}

TEST_F(TabsTest, RowsWithoutAControllerBindingAreDimmed) {
  m_->settings_tab = 2;
  for (const input::BindingRow& row : input::binding_rows()) {
    if (row.pad_allowed) continue;
    SCOPED_TRACE(row.target);
    focus({row.target, "pad"}, "");
    press(ImGuiKey_Enter);
    EXPECT_FALSE(m_->capturing);
    return;
  }
  FAIL() << "every row takes a controller binding";
}

// The Quests tab on the fixture: packs with the official one first, the
// mode cycle, single changes and the quest only in the save.
TEST_F(TabsTest, QuestsRowsChangePacksAndQuests) {
  m_->panel = Panel::mods;
  m_->quests.quests_dirty = true;
  frame();
  ASSERT_EQ(m_->quests.library.packs.size(), 2u);
  EXPECT_EQ(installed_names(), (std::vector<std::string>{quest_name(100), quest_name(61000), quest_name(999)}))
      << "the official pack is installed by its default mode";

  // The official pack comes right after the Library card even though the
  // library lists it second.
  ASSERT_EQ(m_->quests.library.packs[1].key, "DLC");
  focus({"Installed"});
  press(ImGuiKey_DownArrow);
  EXPECT_EQ(help_, "DLC");

  // All -> Choose: the quests show with their switches on.
  focus({"DLC", "DLC"});
  press(ImGuiKey_RightArrow);
  EXPECT_EQ(m_->toast, "DLC: choose quests one by one");
  EXPECT_NE(read_file(paths_.data / "mods.ini").find("pack.DLC=choose"), std::string::npos);
  frame();
  focus({"DLC", quest_name(100), "Hot Hunt"});
  ASSERT_EQ(help_, "Hot Hunt");
  // Switching it off removes it from the save at once.
  press(ImGuiKey_LeftArrow);
  EXPECT_EQ(m_->toast, "Removed Hot Hunt");
  frame();
  EXPECT_EQ(installed_names(), (std::vector<std::string>{quest_name(61000), quest_name(999)}));

  // The custom pack is in Choose by default; a quest of it switched on.
  focus({"Custom", "My Pack"});
  EXPECT_EQ(help_, "My Pack");
  focus({"Custom", quest_name(200), "Gather"});
  ASSERT_EQ(help_, "Gather");
  press(ImGuiKey_RightArrow);
  EXPECT_EQ(m_->toast, "Installed Gather");
  // The quest without pack.
  focus({quest_name(300), "Alone"});
  press(ImGuiKey_Enter);
  EXPECT_EQ(m_->toast, "Installed Alone");
  // The quest only in the save.
  focus({quest_name(999), "Gone"});
  ASSERT_EQ(help_, "Gone");
  press(ImGuiKey_Enter);
  EXPECT_EQ(m_->toast, "Removed Gone");
  frame();
  EXPECT_EQ(installed_names(), (std::vector<std::string>{quest_name(200), quest_name(300), quest_name(61000)}));

  // Choose -> Off: the next frame's rescan removes the rest and hides the
  // pack's rows.
  focus({"DLC", "DLC"});
  ImGui::GetIO().AddKeyEvent(ImGuiKey_RightArrow, true);
  frame();
  EXPECT_EQ(m_->toast, "DLC: removed");
  ImGui::GetIO().AddKeyEvent(ImGuiKey_RightArrow, false);
  frame();
  EXPECT_EQ(m_->toast, "Quest packs: 1 removed");
  EXPECT_NE(read_file(paths_.data / "mods.ini").find("pack.DLC=off"), std::string::npos);
  EXPECT_EQ(installed_names(), (std::vector<std::string>{quest_name(200), quest_name(300)}));
  focus({"DLC", quest_name(61000), quest_name(61000)});
  EXPECT_EQ(help_, "");
  // Off -> All wraps forward; stepping back from All gives Off again.
  focus({"DLC", "DLC"});
  press(ImGuiKey_RightArrow);
  EXPECT_EQ(installed_names(), (std::vector<std::string>{quest_name(100), quest_name(200), quest_name(300), quest_name(61000)}));
  press(ImGuiKey_LeftArrow);
  EXPECT_NE(read_file(paths_.data / "mods.ini").find("pack.DLC=off"), std::string::npos);

  // Refresh marks the library for a rescan.
  focus({"Refresh"});
  press(ImGuiKey_Enter);
  EXPECT_EQ(m_->toast, "Quest folder read again");
}

TEST_F(TabsTest, FailedQuestChangeReportsTheReason) {
  m_->panel = Panel::mods;
  frame();
  // The save folder is a file: nothing can be installed.
  const fs::path save = m_->quests.save_dir();
  fs::remove_all(save);
  write_file(save, "not a folder");
  focus({quest_name(300), "Alone"});
  g_sound.last = -1;
  press(ImGuiKey_Enter);
  EXPECT_EQ(m_->toast.rfind("Couldn't install Alone: ", 0), 0u) << m_->toast;
  EXPECT_GT(m_->toast.size(), std::string("Couldn't install Alone: ").size());
  EXPECT_EQ(g_sound.last, static_cast<int>(Sfx::back));
}

TEST_F(TabsTest, EmptyQuestFolderSaysSo) {
  fs::remove_all(paths_.data / "quests");
  m_->panel = Panel::mods;
  m_->quests.quests_dirty = true;
  frame();
  focus({"No quests in the folder yet"});
  ASSERT_EQ(help_, "No quests in the folder yet");
  EXPECT_EQ(help_text_, "No quests in " + quests::utf8(m_->quests.quest_dir()) + " yet.");
  focus({"Quest folder"});
  EXPECT_NE(help_text_.find(quests::utf8(m_->quests.quest_dir())), std::string::npos);
}

// The desktop's opener gets the folder as one argument, a file URL with
// the space, '#' and '%' of the data folder's name encoded.
TEST_F(TabsTest, QuestFolderOpensThroughAnEncodedUrl) {
  const fs::path bin = dir_.path() / "bin";
  const fs::path record = dir_.path() / "opened.txt";
  write_file(bin / "xdg-open", "#!/bin/sh\nprintf '%s|%s' \"$#\" \"$1\" > \"" + record.string() + ".part\"\nmv \"" +
                                   record.string() + ".part\" \"" + record.string() + "\"\n");
  ASSERT_EQ(chmod((bin / "xdg-open").c_str(), 0755), 0);
  const char* path = std::getenv("PATH");
  env_.set("PATH", bin.string() + ":" + (path ? path : ""));
  m_->panel = Panel::mods;
  frame();
  focus({"Quest folder"});
  press(ImGuiKey_Enter);
  for (int i = 0; i < 200 && !fs::exists(record); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ASSERT_TRUE(fs::exists(record));
  std::string want = "1|file://";
  for (const char c : m_->quests.quest_dir().string()) {
    if (c == ' ') {
      want += "%20";
    } else if (c == '#') {
      want += "%23";
    } else if (c == '%') {
      want += "%25";
    } else {
      want += c;
    }
  }
  EXPECT_EQ(read_file(record), want);
  EXPECT_NE(want.find("my%20data%20%231%20100%25/quests"), std::string::npos);
}

}  // namespace
}  // namespace zorv::boot
