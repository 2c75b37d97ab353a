// The launcher's draw pass on a real presenter (Xvfb, lavapipe, SDL's dummy
// audio): the title screen of a fresh data folder, games chosen in the file
// dialog or dropped on the window, the shader job's outcome, the progress
// box, PLAY, QUIT and the move sound, and the on-screen keyboard editing the
// game's text entry. What a pass shows is read back from its draw data: the
// glyphs of its text quads, looked up in the font atlas.
#include <gtest/gtest.h>

#include <SDL3/SDL.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "boot/launcher/launcher.h"
#include "boot/launcher/launcher_impl.h"
#include "boot/launcher/osk.h"
#include "boot/launcher/panel_rows.h"
#include "gfx/vk/presenter.h"
#include "fs/game_dump.h"
#include "input/controls_page.h"
#include "input/host_input.h"
#include "latte/shader_cache.h"
#include "input/pointer_window.h"
#include "input/text_entry.h"
#include "tests/boot/boot_test_util.h"
#include "tests/boot/validated_run.h"
#include "tests/boot/window_suite.h"
#include "tests/input/virtual_pad.h"

namespace zorv::boot {
namespace {

using Mode = Launcher::Impl::Mode;
using Panel = Launcher::Impl::Panel;
using testing::TempDir;

std::filesystem::path demo_wua() {
  return std::filesystem::path(std::getenv("ZORV_BINARY_DIR")) / "demo-title" / "ZRVG_demo.wua";
}

// A text as the glyph reader returns it: without spaces, which draw nothing.
std::string inked(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c != ' ') out += c;
  }
  return out;
}

// The visible characters of every text drawn in the last pass, one line per
// draw list, in drawing order.
std::string drawn_text() {
  std::map<std::pair<float, float>, const ImFontGlyph*> glyphs;
  for (ImFont* font : ImGui::GetIO().Fonts->Fonts) {
    ImFontBaked* baked = font->GetFontBaked(font->LegacySize);
    for (const ImFontGlyph& g : baked->Glyphs) {
      if (g.Visible) glyphs.emplace(std::make_pair(g.U0, g.V0), &g);
    }
  }
  std::string out;
  const ImDrawData* d = ImGui::GetDrawData();
  for (int l = 0; d && l < d->CmdListsCount; ++l) {
    const ImVector<ImDrawVert>& v = d->CmdLists[l]->VtxBuffer;
    for (int i = 0; i + 2 < v.Size; ++i) {
      auto it = glyphs.find(std::make_pair(v[i].uv.x, v[i].uv.y));
      if (it == glyphs.end()) continue;
      const ImFontGlyph& g = *it->second;
      if (v[i + 1].uv.x != g.U1 || v[i + 1].uv.y != g.V0 || v[i + 2].uv.x != g.U1 || v[i + 2].uv.y != g.V1) continue;
      char buf[5];
      ImTextCharToUtf8(buf, g.Codepoint);
      out += buf;
      i += 3;
    }
    out += '\n';
  }
  return out;
}

// Where a text of the last pass was drawn: the box of its line (from the
// line's top, font size high, as wide as its glyphs) and the clip rectangle
// of the draw command that holds it. What shows on screen is their
// intersection.
struct DrawnLine {
  bool found = false;
  ImVec2 min{0, 0}, max{0, 0};
  ImVec4 clip{0, 0, 0, 0};
  // The whole line lies inside the clip rectangle.
  bool whole() const {
    return found && min.x >= clip.x && min.y >= clip.y && max.x <= clip.z && max.y <= clip.w;
  }
};
DrawnLine find_line(const std::string& text, float font_size) {
  std::map<std::pair<float, float>, const ImFontGlyph*> glyphs;
  for (ImFont* font : ImGui::GetIO().Fonts->Fonts) {
    ImFontBaked* baked = font->GetFontBaked(font->LegacySize);
    for (const ImFontGlyph& g : baked->Glyphs) {
      if (g.Visible) glyphs.emplace(std::make_pair(g.U0, g.V0), &g);
    }
  }
  const std::string want = inked(text);
  const ImDrawData* d = ImGui::GetDrawData();
  for (int l = 0; d && l < d->CmdListsCount; ++l) {
    const ImDrawList* list = d->CmdLists[l];
    const ImVector<ImDrawVert>& v = list->VtxBuffer;
    for (const ImDrawCmd& cmd : list->CmdBuffer) {
      if (cmd.ElemCount == 0 || cmd.UserCallback) continue;
      unsigned lo = ~0u, hi = 0;
      for (unsigned i = cmd.IdxOffset; i < cmd.IdxOffset + cmd.ElemCount; ++i) {
        lo = std::min<unsigned>(lo, cmd.VtxOffset + list->IdxBuffer[static_cast<int>(i)]);
        hi = std::max<unsigned>(hi, cmd.VtxOffset + list->IdxBuffer[static_cast<int>(i)]);
      }
      std::string chars;
      std::vector<std::pair<const ImFontGlyph*, const ImDrawVert*>> quads;  // one per character
      for (unsigned i = lo; i + 2 <= hi; ++i) {
        auto it = glyphs.find(std::make_pair(v[i].uv.x, v[i].uv.y));
        if (it == glyphs.end()) continue;
        const ImFontGlyph& g = *it->second;
        if (v[i + 1].uv.x != g.U1 || v[i + 2].uv.y != g.V1) continue;
        char buf[5];
        const int n = ImTextCharToUtf8(buf, g.Codepoint);
        for (int k = 0; k < n; ++k) quads.emplace_back(&g, &v[i]);
        chars.append(buf, static_cast<std::size_t>(n));
        i += 3;
      }
      const std::size_t at = chars.find(want);
      if (at == std::string::npos) continue;
      DrawnLine line;
      line.found = true;
      const auto& [first, first_v] = quads[at];
      const auto& [last, last_v] = quads[at + want.size() - 1];
      const float top = first_v->pos.y - first->Y0;
      line.min = ImVec2(first_v->pos.x, top);
      line.max = ImVec2(last_v->pos.x + (last->X1 - last->X0), top + font_size);
      line.clip = cmd.ClipRect;
      return line;
    }
  }
  return {};
}

// The horizontal extent of the vertices of one colour in the last pass.
std::pair<float, float> extent_of(ImU32 colour) {
  float lo = 1e9f, hi = -1e9f;
  const ImDrawData* d = ImGui::GetDrawData();
  for (int l = 0; d && l < d->CmdListsCount; ++l) {
    for (const ImDrawVert& v : d->CmdLists[l]->VtxBuffer) {
      if (v.col != colour) continue;
      lo = std::min(lo, v.pos.x);
      hi = std::max(hi, v.pos.x);
    }
  }
  return {lo, hi};
}

// A connected controller for one test: host input sees a virtual gamepad
// with the default bindings; it goes again at the end.
class ConnectedPad {
 public:
  ConnectedPad() {
    input::reset_bindings();
    EXPECT_TRUE(SDL_InitSubSystem(SDL_INIT_GAMEPAD)) << SDL_GetError();
    pad_ = std::make_unique<test::VirtualPad>(test::PadKind::XboxOne);
    pump();
  }
  ~ConnectedPad() {
    pad_.reset();
    pump();
    SDL_QuitSubSystem(SDL_INIT_GAMEPAD);
    input::reset_bindings();
  }
  ConnectedPad(const ConnectedPad&) = delete;
  ConnectedPad& operator=(const ConnectedPad&) = delete;

 private:
  static void pump() {
    SDL_Event e;
    while (SDL_PollEvent(&e)) input::handle_event(&e);
  }
  std::unique_ptr<test::VirtualPad> pad_;
};

class TitleScreenTest : public testing::WindowSuite {
 protected:
  void TearDown() override { input::end_text(); }
  std::unique_ptr<Launcher> make(std::vector<std::filesystem::path> sources = {},
                                 std::optional<fs::GameImage> game = std::nullopt) {
    auto l = std::make_unique<Launcher>(paths_, *presenter_, std::move(sources), std::move(game), std::string(),
                                        Settings{}, true);
    // Input comes from the test alone: the keys and buttons it sends, all of
    // them in the pass they are sent in, and no mouse (the pointer is shared
    // with every other window on the display).
    ImGuiIO& io = ImGui::GetIO();
    io.ConfigInputTrickleEventQueue = false;
    io.ConfigFlags |= ImGuiConfigFlags_NoMouse;
    return l;
  }
  // One frame that draws, whatever the 15 ms cadence says.
  static bool pass(Launcher& l, const LaunchState& s = {}) {
    l.impl->last_draw = Clock::time_point{};
    return l.frame(s);
  }
  static bool has_snapshot(Launcher& l) {
    std::lock_guard lock(l.impl->snapshot_mutex);
    return l.impl->snapshot != nullptr;
  }
  // Two passes: the first bakes the glyphs the screen needs, the second
  // draws with a settled atlas, so its draw data can be read back.
  static std::string shown(Launcher& l, const LaunchState& s = {}) {
    pass(l, s);
    pass(l, s);
    return drawn_text();
  }
  // The keys pressed together in one pass, released in the next.
  static bool press(Launcher& l, std::initializer_list<ImGuiKey> keys, const LaunchState& s = {}) {
    for (ImGuiKey k : keys) ImGui::GetIO().AddKeyEvent(k, true);
    bool on = pass(l, s);
    for (ImGuiKey k : keys) ImGui::GetIO().AddKeyEvent(k, false);
    return pass(l, s) && on;
  }
  // The presented frame, BGRA rows from the top.
  std::vector<std::uint8_t> screenshot(int& width, int& height) {
    const std::filesystem::path path = dir_.path() / "frame.bmp";
    std::filesystem::remove(path);
    presenter_->capture(path.string());
    presenter_->present_clear(0, 0, 0);
    const std::string bytes = testing::read_file(path);
    if (bytes.size() < 54) return {};
    auto i32 = [&](int at) {
      std::uint32_t v = 0;
      for (int k = 3; k >= 0; --k) v = v << 8 | static_cast<std::uint8_t>(bytes[at + k]);
      return static_cast<std::int32_t>(v);
    };
    width = i32(18);
    const std::int32_t h = i32(22);
    height = h < 0 ? -h : h;
    const std::size_t row = static_cast<std::size_t>(width) * 4;
    std::vector<std::uint8_t> out(row * height);
    if (bytes.size() < 54 + out.size()) return {};
    for (int y = 0; y < height; ++y) {
      const int from = h < 0 ? y : height - 1 - y;
      std::memcpy(out.data() + y * row, bytes.data() + 54 + from * row, row);
    }
    return out;
  }

};

TEST_F(TitleScreenTest, FreshDataFolderAsksForTheGame) {
  auto l = make();
  const std::string text = shown(*l);
  for (const char* want : {"ZIB-ZIB  PRESENTS...", "CHOOSE GAME", "SETTINGS", "MODS", "QUIT", "No game chosen.",
                           "A .wua file or the game + update folders (code, content, meta)"}) {
    EXPECT_NE(text.find(inked(want)), std::string::npos) << want << " not in:\n" << text;
  }
  EXPECT_EQ(text.find("PLAY"), std::string::npos);
  EXPECT_EQ(text.find("Compiling"), std::string::npos);  // no progress box without a game

  // On the screen: the status line in its red, over the dark ground.
  int w = 0, h = 0;
  const std::vector<std::uint8_t> px = screenshot(w, h);
  ASSERT_EQ(w, 1280);
  ASSERT_EQ(px.size(), 1280u * 720u * 4u);
  const Launcher::Impl& m = *l->impl;
  int red = 0;
  for (int y = static_cast<int>(m.status_y); y < static_cast<int>(m.status_y + m.font_body->LegacySize); ++y) {
    for (int x = static_cast<int>(m.menu_x); x < static_cast<int>(m.menu_x + 150); ++x) {
      const std::uint8_t* p = &px[(static_cast<std::size_t>(y) * w + x) * 4];
      if (p[2] > 180 && p[2] > p[0] + 60 && p[1] > p[0]) ++red;  // BGRA
    }
  }
  EXPECT_GT(red, 20);
}

TEST_F(TitleScreenTest, DialogAnswerOpensTheGameAndPlayHandsOver) {
  auto l = make();
  Launcher::Impl& m = *l->impl;
  pass(*l);
  // CHOOSE GAME waits while a dialog is open.
  {
    std::lock_guard lock(m.dialog.mutex);
    m.dialog.pending = true;
  }
  std::string text = shown(*l);
  EXPECT_NE(text.find(inked("Choose your game...")), std::string::npos) << text;

  const std::string wua = demo_wua().string();
  std::thread sdl([&] {  // SDL's dialog thread answers
    const char* files[] = {wua.c_str(), nullptr};
    DialogResult::callback(&m.dialog, files, 0);
  });
  sdl.join();
  text = shown(*l);
  ASSERT_TRUE(m.game.has_value()) << m.error;
  EXPECT_EQ(m.error, "");
  EXPECT_EQ(m.sources, std::vector<std::filesystem::path>{wua});
  EXPECT_EQ(load_game_sources(paths_), std::vector<std::filesystem::path>{wua});
  // A fresh data folder has no shader cache: the job started (the demo
  // title's few shaders may be done already).
  EXPECT_EQ(m.job.stamp(), latte::cache_stamp(m.game->sha1));
  EXPECT_NE(text.find("PLAY"), std::string::npos) << text;
  EXPECT_EQ(text.find("CHOOSEGAME"), std::string::npos);
  EXPECT_NE(text.find(inked("Game ready.")), std::string::npos);
  EXPECT_NE(text.find(inked("Wii U  \xC2\xB7  USA  \xC2\xB7  update v32")), std::string::npos) << text;

  // The same file again adds nothing but opens the game again.
  {
    std::lock_guard lock(m.dialog.mutex);
    m.dialog.paths.push_back(wua);
  }
  pass(*l);
  EXPECT_EQ(m.sources.size(), 1u);
  EXPECT_TRUE(m.game.has_value());

  const auto until = Clock::now() + std::chrono::seconds(60);
  while (m.job_running && Clock::now() < until) {
    pass(*l);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_FALSE(m.job_running);
  EXPECT_EQ(m.error, "");

  // PLAY stays until the game booted and is ready; then the gamepad's a on
  // the first row hands over.
  const LaunchState booting{true, false, 3, 12, false};
  text = shown(*l, booting);
  EXPECT_NE(text.find("Compiling12pipelines"), std::string::npos) << text;
  EXPECT_EQ(m.mode, Mode::title);

  std::filesystem::remove(paths_.config());
  const LaunchState ready{true, true, 12, 12, true};
  m.focus_request = true;
  pass(*l, ready);
  g_sound.last = -1;
  EXPECT_TRUE(press(*l, {ImGuiKey_GamepadFaceDown}, ready));
  EXPECT_EQ(m.mode, Mode::hidden);
  EXPECT_EQ(m.panel, Panel::none);
  EXPECT_EQ(g_sound.last, static_cast<int>(Sfx::select));
  EXPECT_TRUE(std::filesystem::exists(paths_.config()));
  EXPECT_FALSE(has_snapshot(*l));  // nothing is drawn over the game
}

TEST_F(TitleScreenTest, CancelledOrFailedDialogOnlyReenablesChooseGame) {
  auto l = make();
  Launcher::Impl& m = *l->impl;
  m.error = "kept";
  for (bool failed : {false, true}) {
    SCOPED_TRACE(failed ? "failed" : "cancelled");
    {
      std::lock_guard lock(m.dialog.mutex);
      m.dialog.pending = true;
    }
    const char* none[] = {nullptr};
    DialogResult::callback(&m.dialog, failed ? nullptr : none, -1);
    {
      std::lock_guard lock(m.dialog.mutex);
      EXPECT_FALSE(m.dialog.pending);
      EXPECT_TRUE(m.dialog.paths.empty());
    }
    pass(*l);
    EXPECT_EQ(m.error, "kept");
    EXPECT_TRUE(m.sources.empty());
  }
  m.error.clear();
  const std::string text = shown(*l);
  EXPECT_NE(text.find("CHOOSEGAME"), std::string::npos);
  EXPECT_NE(text.find("Nogamechosen."), std::string::npos);
}

TEST_F(TitleScreenTest, DroppedSources) {
  const std::string not_found =
      "No Wii U game was found there. Choose a .wua file or a game folder (code, content, meta).";
  struct Row {
    const char* what;
    bool taken;
    bool demo;  // else an empty folder
    bool saved;
  };
  const Row rows[] = {{"folder that is not a dump", false, false, false},
                      {"folder after the game was taken", true, false, false},
                      {"demo title after the game was taken", true, true, true}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    std::filesystem::remove(paths_.config());
    const std::filesystem::path folder = dir_.path() / "photos";
    std::filesystem::create_directories(folder);
    auto l = make();
    Launcher::Impl& m = *l->impl;
    m.taken = r.taken;
    const std::string dropped = r.demo ? demo_wua().string() : folder.string();
    SDL_Event e{};
    e.type = SDL_EVENT_DROP_FILE;
    e.drop.data = dropped.c_str();
    l->handle_event(&e);
    const std::string text = shown(*l);
    EXPECT_FALSE(m.game.has_value());  // a taken game is never replaced
    EXPECT_FALSE(m.job_running);
    EXPECT_EQ(std::filesystem::exists(paths_.config()), r.saved);
    if (r.demo) {
      EXPECT_EQ(m.error, "");
      EXPECT_EQ(load_game_sources(paths_), std::vector<std::filesystem::path>{dropped});
    } else {
      EXPECT_EQ(m.error, not_found);
      EXPECT_NE(text.find(inked(not_found)), std::string::npos) << text;
      EXPECT_NE(text.find("Nogamechosen."), std::string::npos);
    }
  }
}

TEST_F(TitleScreenTest, ShaderJobOutcome) {
  struct Row {
    int found, written;
    const char* error;  // null: left as it was
    const char* line;
  };
  const Row rows[] = {
      {0, 0, "0 of 0 shaders could not be prepared; some effects may be missing.", "shaders: 0/0 ready in "},
      {10, 7, "3 of 10 shaders could not be prepared; some effects may be missing.", "shaders: 7/10 ready in "},
      {5, 5, nullptr, "shaders: 5/5 ready in "}};
  auto l = make();
  Launcher::Impl& m = *l->impl;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    m.error = "before";
    m.job_running = true;
    m.job.finished = true;
    m.job.found = r.found;
    m.job.written = r.written;
    m.job.started = Clock::now();
    ::testing::internal::CaptureStdout();
    pass(*l);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(m.job_running);
    EXPECT_EQ(m.error, r.error ? r.error : "before");
    EXPECT_EQ(out, std::string(r.line) + "0.0 s\n");
  }
}

TEST_F(TitleScreenTest, ProgressBoxFollowsTheJobThenThePipelines) {
  struct Row {
    bool job;
    std::uint64_t done, total;
    const char* label;
    double fraction;
  };
  const std::uint64_t big = 5'000'000'000ull;  // beyond 32 bits
  const Row rows[] = {{true, 0, 0, "Reading the game files", 0},
                      {true, 3, 12, "Compiling 12 shaders", 0.25},
                      {false, 0, 0, "Starting the game", 0},
                      {false, 1, 3, "Compiling 3 pipelines", 1.0 / 3},
                      {false, big / 2, big, "Compiling 5000000000 pipelines", 0.5},
                      {false, 7, 5, "Compiling 5 pipelines", 1}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    LaunchState s;
    s.pipelines_done = r.done;
    s.pipelines_total = r.total;
    const ProgressBox box = progress_box(r.job, r.done, r.total, s);
    EXPECT_EQ(box.label, r.label);
    EXPECT_DOUBLE_EQ(box.fraction, r.fraction);
  }

  // Drawn with a game that is still starting: the bar covers its fraction.
  std::string error;
  std::optional<fs::GameImage> game = fs::open_game({demo_wua()}, &error);
  ASSERT_TRUE(game) << error;
  auto l = make({demo_wua()}, game);
  Launcher::Impl& m = *l->impl;
  m.job_running = false;  // the shader job is not what this shows
  const LaunchState starting{true, false, 1, 4, false};
  const std::string text = shown(*l, starting);
  EXPECT_NE(text.find("Compiling4pipelines"), std::string::npos) << text;
  const auto [lo, hi] = extent_of(0xff3caaf0u);
  const float x0 = m.menu_x - 10, x1 = m.menu_x + 250 * m.ui_scale;
  EXPECT_NEAR(lo, x0 + 2, 0.5);
  EXPECT_NEAR(hi - lo, (x1 - x0 - 4) * 0.25f, 0.5);
  // Ready: the box goes.
  EXPECT_EQ(shown(*l, LaunchState{true, true, 4, 4, true}).find("Compiling"), std::string::npos);
}

TEST_F(TitleScreenTest, ToastFadesDuringItsLastHalfSecond) {
  struct Row {
    int n;
    double left;
    ImU32 alpha;
  };
  const Row rows[] = {{255, 3.5, 0xffu << 24}, {255, 0.5, 0xffu << 24}, {255, 0.25, 127u << 24},
                      {225, 0.1, 45u << 24},   {40, -1.0, 0}};
  for (const Row& r : rows) EXPECT_EQ(toast_alpha(r.n, r.left), r.alpha) << r.n << " at " << r.left;

  auto l = make();
  l->impl->mode = Mode::hidden;
  l->post_toast("Item set saved");
  l->frame({});
  EXPECT_NE(drawn_text().find("Itemsetsaved"), std::string::npos);
}

// At the default window size a panel on the title screen covers where the
// status area and the toast would go: the panel's footer band and its close
// button show exactly what they show with neither of them.
TEST_F(TitleScreenTest, StatusAndToastStayOffThePanelsFooterAndCloseButton) {
  std::string error;
  std::optional<fs::GameImage> game = fs::open_game({demo_wua()}, &error);
  ASSERT_TRUE(game) << error;
  auto l = make({demo_wua()}, game);
  Launcher::Impl& m = *l->impl;
  // The shader job's own status line stands where the progress box goes:
  // the job ends first.
  const auto until = Clock::now() + std::chrono::seconds(60);
  while (m.job_running && Clock::now() < until) {
    pass(*l);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_FALSE(m.job_running);
  m.panel = Panel::settings;
  const LaunchState booting{true, false, 3, 12, false};  // the progress box is up
  // The panel alone: over the game, where there is no status area, and no
  // toast.
  m.mode = Mode::panel;
  m.focus_request = true;
  shown(*l, booting);
  int w = 0, h = 0;
  const std::vector<std::uint8_t> alone = screenshot(w, h);
  ASSERT_EQ(w, 1280);
  ASSERT_EQ(h, 720);

  // The title screen under it, with its status lines and a toast.
  m.mode = Mode::title;
  m.focus_request = true;
  l->post_toast("Installed The Sunken Grotto - reload your save to see it");
  const std::string text = shown(*l, booting);
  EXPECT_NE(text.find(inked("Installed The Sunken Grotto")), std::string::npos) << text;
  const std::vector<std::uint8_t> title = screenshot(w, h);
  ASSERT_EQ(title.size(), alone.size());

  const ScreenBox card = panel_box(ImVec2(1280, 720), m.ui_scale);
  const float s = m.ui_scale;
  struct Area {
    const char* what;
    ScreenBox box;
  };
  // The band without its rounded bottom corners, where the backdrop shows.
  const Area areas[] = {
      {"footer band", {card.left + 14 * s, card.bottom - 64 * s, card.right - 14 * s, card.bottom - 1}},
      {"close button", {card.right - 50 * s - 18 * s, card.top + 36 * s - 18 * s, card.right - 50 * s + 18 * s,
                        card.top + 36 * s + 18 * s}},
  };
  for (const Area& a : areas) {
    SCOPED_TRACE(a.what);
    int differ = 0;
    for (int y = static_cast<int>(a.box.top); y < static_cast<int>(a.box.bottom); ++y) {
      for (int x = static_cast<int>(a.box.left); x < static_cast<int>(a.box.right); ++x) {
        const std::size_t at = (static_cast<std::size_t>(y) * w + x) * 4;
        if (std::memcmp(&alone[at], &title[at], 3) != 0) ++differ;
      }
    }
    EXPECT_EQ(differ, 0);
  }
  // The toast is still on the screen: its box differs from the panel alone.
  const ImVec2 toast_text = m.font_small->CalcTextSizeA(m.font_small->LegacySize, FLT_MAX, std::min(640.0f, 520 * s),
                                                        m.toast.c_str());
  const ImVec2 toast_line = m.font_small->CalcTextSizeA(m.font_small->LegacySize, FLT_MAX, 0, m.toast.c_str());
  const ScreenBox toast = toast_place(ImVec2(1280, 720), s, toast_text, toast_line, true).box;
  int toast_pixels = 0;
  for (int y = static_cast<int>(toast.top) + 1; y < static_cast<int>(toast.bottom) - 1; ++y) {
    for (int x = static_cast<int>(toast.left) + 1; x < static_cast<int>(toast.right) - 1; ++x) {
      const std::size_t at = (static_cast<std::size_t>(y) * w + x) * 4;
      if (std::memcmp(&alone[at], &title[at], 3) != 0) ++toast_pixels;
    }
  }
  EXPECT_GT(toast_pixels, 100);

  // With room beside the panel the status area is drawn.
  auto* window = static_cast<SDL_Window*>(presenter_->window_handle());
  presenter_->set_window_size(1920, 1080);
  SDL_SyncWindow(window);
  std::string wide = shown(*l, booting);
  presenter_->set_window_size(1280, 720);
  SDL_SyncWindow(window);
  EXPECT_NE(wide.find(inked("Game ready.")), std::string::npos) << wide;
  EXPECT_NE(wide.find("Compiling"), std::string::npos) << wide;  // the progress box
  EXPECT_NE(wide.find("General"), std::string::npos) << wide;
  EXPECT_EQ(text.find(inked("Game ready.")), std::string::npos) << "hidden under the panel at 1280x720";
}

// The toast shown while a panel is open covers no text or control of it:
// at the default and the smallest window size, with a short and a long
// data folder, after Return switched on "Dump textures" (the focused row)
// with the restart notice up. Nothing that the launcher's windows draw
// shows under the toast's box, and the toast's own text shows whole.
TEST_F(TitleScreenTest, ToastCoversNothingOfThePanel) {
  struct Case {
    const char* what;
    int w, h;
    bool long_path;
  };
  const Case cases[] = {
      {"1280x720", 1280, 720, false},
      {"1280x720, a long data folder", 1280, 720, true},
      {"960x540, the smallest window", 960, 540, false},
      {"960x540, a long data folder", 960, 540, true},
  };
  auto* window = static_cast<SDL_Window*>(presenter_->window_handle());
  struct SizeBack {
    gfx::Presenter* p;
    SDL_Window* w;
    ~SizeBack() {
      p->set_window_size(1280, 720);
      SDL_SyncWindow(w);
    }
  } size_back{presenter_, window};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    paths_.data = dir_.path() / "data";
    if (c.long_path) {
      paths_.data = dir_.path() / "a folder with a rather long name for the data of the game" / "and one more" /
                    "Zib-Zib data";
    }
    std::filesystem::create_directories(paths_.data);
    presenter_->set_window_size(c.w, c.h);
    SDL_SyncWindow(window);
    auto l = make();
    Launcher::Impl& m = *l->impl;
    m.panel = Panel::settings;
    m.settings_tab = 1;
    // Booted with another frame-rate limit than applied now: the notice.
    m.taken = true;
    m.boot_settings = m.settings;
    m.settings.fps_limit = 30;
    m.focus_request = true;
    shown(*l);
    ASSERT_EQ(ImGui::GetMainViewport()->Size.x, c.w);
    ASSERT_EQ(ImGui::GetMainViewport()->Size.y, c.h);
    ImGuiContext& g = *ImGui::GetCurrentContext();
    const ImGuiWindow* rows = nullptr;
    for (ImGuiWindow* w : g.Windows) {
      if (std::strncmp(w->Name, "launcher/rows", 13) == 0) rows = w;
    }
    ASSERT_NE(rows, nullptr);
    const ImGuiID dump_row = ImHashStr("row", 0, ImHashStr("Dump textures", 0, rows->ID));
    const SDL_WindowID id = SDL_GetWindowID(window);
    const SDL_Event down = testing::key_event(true, SDL_SCANCODE_DOWN, id),
                    up = testing::key_event(false, SDL_SCANCODE_DOWN, id);
    for (int i = 0; i < 20 && g.NavId != dump_row; ++i) {
      l->handle_event(&down);
      pass(*l);
      l->handle_event(&up);
      pass(*l);
    }
    ASSERT_EQ(g.NavId, dump_row);
    const SDL_Event ret = testing::key_event(true, SDL_SCANCODE_RETURN, id),
                    ret_up = testing::key_event(false, SDL_SCANCODE_RETURN, id);
    l->handle_event(&ret);
    pass(*l);
    l->handle_event(&ret_up);
    pass(*l);
    ASSERT_TRUE(m.dump_textures);
    ASSERT_EQ(m.toast, "Dumping textures to " + m.dump_folder());
    shown(*l);

    // The toast's box: what the foreground list holds.
    const ImDrawData* d = ImGui::GetDrawData();
    const ImDrawList* fg = ImGui::GetForegroundDrawList();
    const ImDrawList* bg = ImGui::GetBackgroundDrawList();
    ScreenBox toast{1e9f, 1e9f, -1e9f, -1e9f};
    for (const ImDrawVert& v : fg->VtxBuffer) {
      toast = {std::min(toast.left, v.pos.x), std::min(toast.top, v.pos.y), std::max(toast.right, v.pos.x),
               std::max(toast.bottom, v.pos.y)};
    }
    ASSERT_LT(toast.left, toast.right);
    EXPECT_GE(toast.left, 0);
    EXPECT_GE(toast.top, 0);
    EXPECT_LE(toast.right, c.w);
    EXPECT_LE(toast.bottom, c.h);
    EXPECT_TRUE(find_line("Dumping textures to", m.font_small->LegacySize).whole());
    EXPECT_TRUE(find_line("texture_dump", m.font_small->LegacySize).whole());
    // Anti-aliased edges reach half a pixel out.
    const ScreenBox inner{toast.left + 1, toast.top + 1, toast.right - 1, toast.bottom - 1};

    // The restart notice and the focused row are there, away from it.
    for (const char* text : {"Internal resolution, frame", "apply on the next start.", "Dump textures"}) {
      SCOPED_TRACE(text);
      const DrawnLine line = find_line(text, m.font_small->LegacySize);
      ASSERT_TRUE(line.found);
      EXPECT_FALSE(boxes_overlap({line.min.x, line.min.y, line.max.x, line.max.y}, inner));
    }
    const ImRect row = ImGui::WindowRectRelToAbs(g.NavWindow, g.NavWindow->NavRectRel[0]);
    EXPECT_FALSE(boxes_overlap({row.Min.x, row.Min.y, row.Max.x, row.Max.y}, inner));
    // Nothing of the windows' lists shows under it: every triangle, as far
    // as its clip rectangle lets it show.
    int under = 0;
    for (int l2 = 0; d && l2 < d->CmdListsCount; ++l2) {
      const ImDrawList* list = d->CmdLists[l2];
      if (list == fg || list == bg) continue;
      for (const ImDrawCmd& cmd : list->CmdBuffer) {
        for (unsigned i = cmd.IdxOffset; i + 2 < cmd.IdxOffset + cmd.ElemCount; i += 3) {
          ScreenBox t{1e9f, 1e9f, -1e9f, -1e9f};
          for (unsigned k = 0; k < 3; ++k) {
            const ImVec2 p = list->VtxBuffer[static_cast<int>(cmd.VtxOffset + list->IdxBuffer[static_cast<int>(i + k)])].pos;
            t = {std::min(t.left, p.x), std::min(t.top, p.y), std::max(t.right, p.x), std::max(t.bottom, p.y)};
          }
          t = {std::max(t.left, cmd.ClipRect.x), std::max(t.top, cmd.ClipRect.y), std::min(t.right, cmd.ClipRect.z),
               std::min(t.bottom, cmd.ClipRect.w)};
          if (t.left < t.right && t.top < t.bottom && boxes_overlap(t, inner)) ++under;
        }
      }
    }
    EXPECT_EQ(under, 0) << "toast " << toast.left << "," << toast.top << " .. " << toast.right << "," << toast.bottom;
  }
}

// A toast line too wide for the band keeps its start and its end and loses
// its middle, never half a character.
TEST_F(TitleScreenTest, ToastLineIsCutInTheMiddle) {
  auto l = make();
  pass(*l);
  ImFont* font = l->impl->font_small;
  const float size = font->LegacySize;
  auto width = [&](const std::string& t) { return font->CalcTextSizeA(size, FLT_MAX, 0, t.c_str()).x; };
  std::string accented;
  for (int i = 0; i < 40; ++i) accented += "\xC3\xA4\xE2\x80\xA2";  // two- and three-byte characters
  struct Case {
    const char* what;
    std::string text;
    float limit;
  };
  const Case cases[] = {
      {"fits", "Dumping textures to /data/texture_dump", 1000},
      {"a long path", "Dumping textures to /home/someone/" + std::string(120, 'x') + "/texture_dump", 400},
      {"UTF-8", "Saved " + accented + " done", 150},
      {"narrower than the dots", "abcdef", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string cut = text_cut_to_width(font, size, c.text, c.limit);
    if (width(c.text) <= c.limit) {
      EXPECT_EQ(cut, c.text);
      continue;
    }
    const std::size_t dots = cut.find("...");
    ASSERT_NE(dots, std::string::npos) << cut;
    EXPECT_EQ(c.text.compare(0, dots, cut, 0, dots), 0) << cut;
    const std::string tail = cut.substr(dots + 3);
    EXPECT_EQ(c.text.compare(c.text.size() - tail.size(), tail.size(), tail), 0) << cut;
    if (c.limit >= width("...")) {
      EXPECT_LE(width(cut), c.limit);
      EXPECT_GT(width(cut), c.limit - 2 * size) << "more could have been kept: " << cut;
    }
    // Neither end of the cut falls inside a character.
    if (!tail.empty()) {
      EXPECT_NE(static_cast<unsigned char>(tail[0]) & 0xC0, 0x80) << cut;
    }
    if (dots > 0) {
      const std::size_t next = dots;
      EXPECT_TRUE(next == c.text.size() || (static_cast<unsigned char>(c.text[next]) & 0xC0) != 0x80) << cut;
    }
  }
}

// Wherever a panel leaves the corner free the toast stays at the top right;
// elsewhere it goes on one line into the band above the panel, so that it
// covers nothing of the panel, from the smallest window up.
TEST(LauncherLayout, ToastKeepsClearOfThePanel) {
  struct Display {
    float w, h, s;
    bool corner_free;
  };
  const Display displays[] = {{960, 540, 1, false},   {1280, 720, 1, false},  {1366, 768, 1, false},
                              {1600, 900, 1, true},   {1920, 1080, 1, true},  {2560, 1440, 1, true},
                              {1920, 1080, 2, false}, {2560, 1440, 2, false}, {3840, 2160, 2, true}};
  for (const Display& d : displays) {
    SCOPED_TRACE(std::to_string(int(d.w)) + "x" + std::to_string(int(d.h)) + " at " + std::to_string(d.s));
    const ScreenBox card = panel_box(ImVec2(d.w, d.h), d.s);
    struct Text {
      ImVec2 wrapped, line;
    };
    for (const Text& text : {Text{ImVec2(300 * d.s, 16 * d.s), ImVec2(300 * d.s, 16 * d.s)},
                             Text{ImVec2(520 * d.s, 3 * 16 * d.s), ImVec2(1500 * d.s, 16 * d.s)}}) {
      SCOPED_TRACE(text.wrapped.y);
      const ToastPlace plain = toast_place(ImVec2(d.w, d.h), d.s, text.wrapped, text.line, false);
      EXPECT_FALSE(plain.one_line);
      EXPECT_FLOAT_EQ(plain.box.right, d.w - 30 * d.s);
      EXPECT_FLOAT_EQ(plain.box.top, 30 * d.s);
      EXPECT_FLOAT_EQ(plain.box.bottom - plain.box.top, text.wrapped.y + 28 * d.s);
      const ToastPlace t = toast_place(ImVec2(d.w, d.h), d.s, text.wrapped, text.line, true);
      EXPECT_FALSE(boxes_overlap(t.box, card));
      EXPECT_GE(t.box.left, 0);
      EXPECT_GE(t.box.top, 0);
      EXPECT_LE(t.box.right, d.w);
      EXPECT_GT(t.box.bottom - t.box.top, text.line.y);  // the line fits in it
      EXPECT_EQ(t.one_line, boxes_overlap(plain.box, card));
      if (t.one_line) {
        EXPECT_LE(t.box.right - t.box.left, d.w - 60 * d.s);
        EXPECT_LE(t.line_width, d.w - 60 * d.s - 34 * d.s);
      } else {
        EXPECT_FLOAT_EQ(t.box.top, plain.box.top);
        EXPECT_FLOAT_EQ(t.box.right, plain.box.right);
      }
      if (d.corner_free && text.wrapped.y < 20 * d.s) {
        EXPECT_FALSE(t.one_line);
      }
    }
  }
}

TEST_F(TitleScreenTest, QuitSavesTheSettings) {
  auto l = make();
  l->impl->focus_request = true;
  pass(*l);
  for (int i = 0; i < 3; ++i) press(*l, {ImGuiKey_GamepadDpadDown});  // QUIT
  std::filesystem::remove(paths_.config());
  EXPECT_FALSE(press(*l, {ImGuiKey_GamepadFaceDown}));
  EXPECT_TRUE(std::filesystem::exists(paths_.config()));
}

TEST_F(TitleScreenTest, MenuFollowsTheGamepad) {
  auto l = make();
  Launcher::Impl& m = *l->impl;
  m.focus_request = true;  // as after a panel closes: the first row
  pass(*l);
  pass(*l);
  const ImGuiID first = ImGui::GetCurrentContext()->NavId;
  EXPECT_NE(first, 0u);
  g_sound.last = -1;
  press(*l, {ImGuiKey_GamepadDpadDown});
  EXPECT_NE(ImGui::GetCurrentContext()->NavId, first);
  EXPECT_EQ(g_sound.last, static_cast<int>(Sfx::move));
  ImGui::GetIO().AddKeyEvent(ImGuiKey_GamepadFaceDown, true);  // SETTINGS
  pass(*l);
  EXPECT_EQ(m.panel, Panel::settings);
  EXPECT_EQ(g_sound.last, static_cast<int>(Sfx::select));
  ImGui::GetIO().AddKeyEvent(ImGuiKey_GamepadFaceDown, false);
  pass(*l);
  EXPECT_EQ(g_sound.last, static_cast<int>(Sfx::move)) << "the focus went to the panel's first row";
}

// Events as SDL delivers them to the launcher's window.
SDL_Event key_event(SDL_WindowID window, bool down, SDL_Scancode sc) { return testing::key_event(down, sc, window); }
// The controller's button that the default bindings give the game's a.
SDL_Event pad_a_event(bool down) {
  const SDL_GamepadButton a =
      input::pad_buttons_for(SDL_GAMEPAD_BUTTON_SOUTH) & 0x8000 ? SDL_GAMEPAD_BUTTON_SOUTH : SDL_GAMEPAD_BUTTON_EAST;
  SDL_Event e{};
  e.type = down ? SDL_EVENT_GAMEPAD_BUTTON_DOWN : SDL_EVENT_GAMEPAD_BUTTON_UP;
  e.gbutton.button = static_cast<Uint8>(a);
  e.gbutton.down = down;
  return e;
}

// The real pointer for one test: the launcher sees the mouse, and the
// pointer goes back where it was at the end.
class PointerTest : public TitleScreenTest {
 protected:
  void SetUp() override {
    TitleScreenTest::SetUp();
    input::reset_bindings();
    window_ = static_cast<SDL_Window*>(presenter_->window_handle());
    window_id_ = SDL_GetWindowID(window_);
    SDL_GetGlobalMouseState(&saved_x_, &saved_y_);
  }
  void TearDown() override {
    SDL_WarpMouseGlobal(saved_x_, saved_y_);
    TitleScreenTest::TearDown();
  }
  std::unique_ptr<Launcher> make_with_mouse() {
    auto l = make();
    ImGui::GetIO().ConfigFlags &= ~ImGuiConfigFlags_NoMouse;
    return l;
  }
  // The SETTINGS panel on a tab, with the mouse above it and the focus on
  // the first row.
  std::unique_ptr<Launcher> settings_with_mouse(int tab) {
    auto l = make_with_mouse();
    Launcher::Impl& m = *l->impl;
    m.panel = Panel::settings;
    m.settings_tab = tab;
    point_at(*l, ImVec2(1200, 10));
    m.focus_request = true;
    pass(*l);
    pass(*l);
    return l;
  }
  // The pointer to a spot of the window: as a motion event and as the
  // pointer itself, which the ImGui backend reads while the window has the
  // focus; two passes, so that the hover settles.
  void point_at(Launcher& l, ImVec2 at) {
    SDL_Event motion{};
    motion.type = SDL_EVENT_MOUSE_MOTION;
    motion.motion.windowID = window_id_;
    motion.motion.x = at.x;
    motion.motion.y = at.y;
    SDL_WarpMouseInWindow(window_, at.x, at.y);
    l.handle_event(&motion);
    pass(l);
    pass(l);
  }
  // Down and up, a pass after each, as the main loop runs them.
  static void tap(Launcher& l, const SDL_Event& down, const SDL_Event& up) {
    l.handle_event(&down);
    pass(l);
    l.handle_event(&up);
    pass(l);
  }
  void tap_key(Launcher& l, SDL_Scancode sc) { tap(l, key_event(window_id_, true, sc), key_event(window_id_, false, sc)); }
  void tap_activate(Launcher& l, bool pad) {
    if (pad) {
      tap(l, pad_a_event(true), pad_a_event(false));
    } else {
      tap_key(l, SDL_SCANCODE_RETURN);
    }
  }

  SDL_Window* window_ = nullptr;
  SDL_WindowID window_id_ = 0;
  float saved_x_ = 0, saved_y_ = 0;
};

// With the mouse over a row, that row is drawn highlighted, and Return or
// the pad's a act on it: also when nothing had the keyboard focus, and when
// the focus was on another row before the mouse moved.
TEST_F(PointerTest, ReturnAndTheButtonActOnTheHighlightedRow) {
  struct Case {
    const char* what;
    bool focused_first;
    bool pad;
  };
  const Case cases[] = {
      {"Return, nothing focused", false, false},
      {"Return, SETTINGS focused", true, false},
      {"the pad's a, nothing focused", false, true},
      {"the pad's a, SETTINGS focused", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto l = make_with_mouse();
    Launcher::Impl& m = *l->impl;
    // Away from the menu first.
    point_at(*l, ImVec2(1200, 20));
    if (c.focused_first) {
      m.focus_request = true;  // CHOOSE GAME, then down to SETTINGS
      pass(*l);
      tap_key(*l, SDL_SCANCODE_DOWN);
    }
    // The mouse onto MODS, the third row.
    const float step = m.font_large->LegacySize + 14 + ImGui::GetStyle().ItemSpacing.y;
    point_at(*l, ImVec2(m.menu_x + 100, m.menu_y + 2 * step + (m.font_large->LegacySize + 14) / 2));
    ASSERT_EQ(m.panel, Panel::none);
    const ImGuiWindow* launcher = ImGui::FindWindowByName("launcher");
    ASSERT_NE(launcher, nullptr);
    ASSERT_EQ(ImGui::GetCurrentContext()->HoveredId, ImHashStr("MODS", 0, launcher->ID));
    g_sound.last = -1;
    const SDL_Event down = c.pad ? pad_a_event(true) : key_event(window_id_, true, SDL_SCANCODE_RETURN);
    l->handle_event(&down);
    pass(*l);
    EXPECT_EQ(m.panel, Panel::mods);
    EXPECT_EQ(g_sound.last, static_cast<int>(Sfx::select));
    const SDL_Event up = c.pad ? pad_a_event(false) : key_event(window_id_, false, SDL_SCANCODE_RETURN);
    l->handle_event(&up);
    pass(*l);
  }
}

// In the panels the same: with the keyboard focus on the first row and the
// mouse over another row (or binding cell), Return or the pad's a act on
// the one under the mouse, drawn highlighted, and the focus follows it.
// Once the keys move the focus again, the row the mouse rests on is no
// longer highlighted, and the focused one acts.
TEST_F(PointerTest, PanelRowsAndCellsActOnTheHighlightedOne) {
  using Value = std::function<std::string(const Launcher::Impl&)>;
  const Value display_mode = [](const Launcher::Impl& m) { return m.edit.display_mode; };
  const Value window_size = [](const Launcher::Impl& m) { return m.edit.window_size; };
  const Value render_scale = [](const Launcher::Impl& m) { return std::to_string(m.edit.render_scale); };
  const Value vsync = [](const Launcher::Impl& m) { return std::to_string(m.edit.vsync); };
  const Value pad_layout = [](const Launcher::Impl&) { return std::to_string(input::control_options().nintendo_layout); };
  const Value capture = [](const Launcher::Impl& m) {
    return m.capturing ? m.capture_target + (m.capture_slot ? "/pad" : "/key") : std::string("none");
  };
  struct Case {
    const char* what;
    int tab;
    int downs;       // from the first row to the one the mouse goes to
    int keys_after;  // Down presses after the mouse moved
    bool pad;
    Value stays, acts;
    const char* acts_after;  // what the acting one then holds, when known
  };
  const Case cases[] = {
      {"Video: Return on a choice row", 1, 2, 0, false, display_mode, render_scale, nullptr},
      {"Video: the pad's a on a switch", 1, 5, 0, true, display_mode, vsync, nullptr},
      {"Input: Return on a binding cell", 2, 4, 0, false, pad_layout, capture, "b/key"},
      {"Input: the pad's a on a binding cell", 2, 4, 0, true, pad_layout, capture, "b/key"},
      {"Video: Return after the keys moved the focus", 1, 2, 1, false, render_scale, window_size, "1600x900"},
  };
  const input::ControlOptions options = input::control_options();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto l = settings_with_mouse(c.tab);
    Launcher::Impl& m = *l->impl;
    ImGuiContext& g = *ImGui::GetCurrentContext();
    const ImGuiID first = g.NavId;
    ASSERT_NE(first, 0u);
    // Where the row for the mouse lies: the keys go there, then the focus
    // returns to the first row.
    for (int i = 0; i < c.downs; ++i) tap_key(*l, SDL_SCANCODE_DOWN);
    const ImGuiID pointed = g.NavId;
    ASSERT_NE(pointed, first);
    const ImRect rect = ImGui::WindowRectRelToAbs(g.NavWindow, g.NavWindow->NavRectRel[0]);
    m.focus_request = true;
    pass(*l);
    pass(*l);
    ASSERT_EQ(g.NavId, first);

    point_at(*l, rect.GetCenter());
    ASSERT_EQ(g.HoveredId, pointed);
    for (int i = 0; i < c.keys_after; ++i) tap_key(*l, SDL_SCANCODE_DOWN);
    const ImGuiID acting = c.keys_after ? g.NavId : pointed;
    const std::string stays_before = c.stays(m), acts_before = c.acts(m);
    tap_activate(*l, c.pad);
    EXPECT_EQ(c.stays(m), stays_before) << "a row not drawn highlighted acted";
    EXPECT_NE(c.acts(m), acts_before) << "the highlighted row did not act";
    if (c.acts_after) {
      EXPECT_EQ(c.acts(m), c.acts_after);
    }
    EXPECT_EQ(g.NavId, acting);
    if (m.capturing) tap_key(*l, SDL_SCANCODE_ESCAPE);
    EXPECT_FALSE(m.capturing);
    input::set_control_options(options);
  }
  input::save_bindings();
}

// The mouse on a part of the panel that is not a row (a tab just clicked,
// the close button, Apply) leaves the highlight on the focused row: it is
// drawn lit, and Return or the pad's a act on it, not on what the mouse
// rests on.
TEST_F(PointerTest, KeysActOnTheFocusedRowWhileThePointerRestsElsewhere) {
  using Value = std::function<std::string(const Launcher::Impl&)>;
  const Value display_mode = [](const Launcher::Impl& m) { return m.edit.display_mode; };
  const Value vsync = [](const Launcher::Impl& m) { return std::to_string(m.edit.vsync); };
  const Value pad_layout = [](const Launcher::Impl&) { return std::to_string(input::control_options().nintendo_layout); };
  enum class At { tab, close, apply };
  struct Case {
    const char* what;
    int tab;         // the tab open first
    At at;           // where the pointer goes: tab (clicked) goes to the next tab
    int downs;       // rows down from the first, on the tab the keys act on
    bool dirty;      // unapplied changes, so that Apply is enabled
    bool pad;
    Value acts;
  };
  const Case cases[] = {
      {"a click on the Video tab, then Return", 0, At::tab, 0, false, false, display_mode},
      {"a click on the Input tab, then the pad's a", 1, At::tab, 0, false, true, pad_layout},
      {"the pointer on the close button, the pad's a", 1, At::close, 0, false, true, display_mode},
      {"the pointer on Apply, Return on a switch", 1, At::apply, 5, true, false, vsync},
  };
  const input::ControlOptions options = input::control_options();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto l = settings_with_mouse(c.tab);
    Launcher::Impl& m = *l->impl;
    if (c.dirty) m.edit.bloom = !m.settings.bloom;
    for (int i = 0; i < c.downs; ++i) tap_key(*l, SDL_SCANCODE_DOWN);

    const float s = m.ui_scale;
    const ScreenBox card = panel_box(ImGui::GetMainViewport()->Size, s);
    ImVec2 target;
    if (c.at == At::tab) {
      // The strip of tabs, centred; the tab after the open one.
      float widths[3], strip = 0;
      const char* names[] = {"General", "Video", "Input"};
      for (int i = 0; i < 3; ++i) {
        widths[i] = m.font_body->CalcTextSizeA(m.font_body->LegacySize, FLT_MAX, 0, names[i]).x + 48 * s;
        strip += widths[i];
      }
      float x = card.left + (card.right - card.left - strip) / 2;
      for (int i = 0; i <= c.tab; ++i) x += widths[i];
      target = ImVec2(x + widths[c.tab + 1] / 2, card.top + 17 * s + 19 * s);
      point_at(*l, target);
      SDL_Event click{};
      click.type = SDL_EVENT_MOUSE_BUTTON_DOWN;
      click.button.windowID = window_id_;
      click.button.button = SDL_BUTTON_LEFT;
      click.button.down = true;
      click.button.clicks = 1;
      click.button.x = target.x;
      click.button.y = target.y;
      l->handle_event(&click);
      pass(*l);
      click.type = SDL_EVENT_MOUSE_BUTTON_UP;
      click.button.down = false;
      l->handle_event(&click);
      pass(*l);
      pass(*l);
      ASSERT_EQ(m.settings_tab, c.tab + 1);
    } else if (c.at == At::close) {
      point_at(*l, ImVec2(card.right - 50 * s, card.top + 36 * s));
    } else {
      const float bw = m.font_body->CalcTextSizeA(m.font_body->LegacySize, FLT_MAX, 0, "Apply").x + 48 * s;
      point_at(*l, ImVec2(card.right - 32 * s - bw / 2, card.bottom - 32 * s));
    }
    ImGuiContext& g = *ImGui::GetCurrentContext();
    ASSERT_NE(g.HoveredId, 0u) << "the pointer rests on a control";
    ASSERT_NE(g.NavId, 0u);
    ASSERT_NE(g.HoveredId, g.NavId);
    const ImGuiID focused = g.NavId;
    // Drawn lit: the fill of the current row lies on the focused one.
    const ImRect rect = ImGui::WindowRectRelToAbs(g.NavWindow, g.NavWindow->NavRectRel[0]);
    bool lit = false;
    const ImDrawData* d = ImGui::GetDrawData();
    for (int i = 0; d && i < d->CmdListsCount; ++i) {
      for (const ImDrawVert& v : d->CmdLists[i]->VtxBuffer) {
        if (v.col == kCurrentFill && v.pos.y >= rect.Min.y - 1 && v.pos.y <= rect.Max.y + 1 &&
            v.pos.x >= rect.Min.x - 1 && v.pos.x <= rect.Max.x + 1) {
          lit = true;
        }
      }
    }
    EXPECT_TRUE(lit) << "the focused row is not drawn lit";
    const Settings applied = m.settings;
    const std::string before = c.acts(m);
    tap_activate(*l, c.pad);
    EXPECT_NE(c.acts(m), before) << "the focused row did not act";
    EXPECT_EQ(g.NavId, focused);
    EXPECT_EQ(m.panel, Panel::settings);
    EXPECT_TRUE(m.settings == applied) << "Apply took the key";
    input::set_control_options(options);
  }
  input::save_bindings();
}

// On the on-screen keyboard the pad's a types the key under the mouse,
// drawn highlighted, not the focused one.
TEST_F(PointerTest, OnScreenKeyboardTypesTheHighlightedKey) {
  auto l = make_with_mouse();
  Launcher::Impl& m = *l->impl;
  m.mode = Mode::hidden;
  point_at(*l, ImVec2(10, 10));  // above the keyboard
  input::begin_text(u"", 0);
  pass(*l);
  pass(*l);
  ASSERT_TRUE(m.keyboard_shown);
  const ImGuiWindow* launcher = ImGui::FindWindowByName("launcher");
  ASSERT_NE(launcher, nullptr);
  ImGuiContext& g = *ImGui::GetCurrentContext();
  ASSERT_EQ(g.NavId, ImHashStr("k0_0", 0, launcher->ID));  // "1"
  const ImVec2 size = ImGui::GetMainViewport()->Size;
  const KeyboardGeometry k =
      keyboard_geometry(size.x, size.y, m.ui_scale, m.font_body->LegacySize, m.font_small->LegacySize);
  point_at(*l, ImVec2(k.key_x(0) + k.kw / 2, k.key_y(1) + k.kh / 2));  // "q"
  ASSERT_EQ(g.HoveredId, ImHashStr("k1_0", 0, launcher->ID));
  g_sound.last = -1;
  tap_activate(*l, true);
  EXPECT_EQ(input::text_state().text, u"q");
  EXPECT_EQ(g_sound.last, static_cast<int>(Sfx::key));
  EXPECT_EQ(g.NavId, ImHashStr("k1_0", 0, launcher->ID));
}

// The controller legend at the foot of an open panel, read from the pass.
TEST_F(TitleScreenTest, PanelLegend) {
  struct Row {
    const char* what;
    bool capturing, changed;
    int tab;
    const char* want;
    const char* not_want;
  };
  const Row rows[] = {
      {"plain", false, false, 0, "EnterSelectEscClose", "Ctrl+Enter"},
      {"capturing", true, false, 0, "EscCancelDeleteClear", "EscClose"},
      {"changes pending", false, true, 0, "EnterSelectCtrl+EnterApplyEscClose", nullptr},
      {"Input tab", false, false, 2, "EnterRebindEscClose", nullptr},
  };
  auto l = make();
  Launcher::Impl& m = *l->impl;
  m.panel = Panel::settings;
  pass(*l);  // the panel takes its working copy
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    m.capturing = r.capturing;
    m.capture_started = Clock::now();
    m.edit = m.settings;
    if (r.changed) m.edit.bloom = !m.settings.bloom;
    m.settings_tab = r.tab;
    const std::string text = shown(*l);
    EXPECT_NE(text.find(r.want), std::string::npos) << text;
    if (r.not_want) {
      EXPECT_EQ(text.find(r.not_want), std::string::npos) << text;
    }
  }
  m.capturing = false;

  // A gamepad names its buttons, but only while both a and b have one.
  {
    ConnectedPad pad;
    const std::string a = input::pad_prompt("a"), b = input::pad_prompt("b");
    ASSERT_FALSE(a.empty() || b.empty());
    m.settings_tab = 0;
    m.edit = m.settings;
    std::string text = shown(*l);
    EXPECT_NE(text.find(a + "Select"), std::string::npos) << text;
    EXPECT_NE(text.find(b + "Close"), std::string::npos) << text;
    input::clear_binding("b", true);
    text = shown(*l);
    EXPECT_NE(text.find("EnterSelectEscClose"), std::string::npos) << text;
  }
}


// Keys that never reach the game cannot be bound: the capture refuses them,
// goes on, and its hint names the reserved keys.
TEST_F(TitleScreenTest, CaptureRefusesReservedKeys) {
  input::reset_bindings();
  auto l = make();
  Launcher::Impl& m = *l->impl;
  m.panel = Panel::settings;
  m.settings_tab = 2;
  const std::string reserved = inked("F1, F2, F11 and Home stay reserved. Esc cancels");
  // The hint sits below the bindings: the rows are scrolled to their end.
  auto shown_at_end = [&] {
    for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows) {
      if (std::strncmp(w->Name, "launcher/rows", 13) == 0) ImGui::SetScrollY(w, 1e6f);
    }
    return shown(*l);
  };
  shown(*l);  // the rows' window exists from here on
  struct Case {
    const char* what;
    bool pad;
    std::function<void()> send;
  };
  auto key = [&](SDL_Scancode sc) {
    return [&l, sc] {
      const SDL_Event down = testing::key_event(true, sc), up = testing::key_event(false, sc);
      l->handle_event(&down);
      l->handle_event(&up);
    };
  };
  auto guide = [&l] {
    SDL_Event e{};
    e.type = SDL_EVENT_GAMEPAD_BUTTON_DOWN;
    e.gbutton.button = SDL_GAMEPAD_BUTTON_GUIDE;
    e.gbutton.down = true;
    l->handle_event(&e);
  };
  const Case cases[] = {
      {"F11", false, key(SDL_SCANCODE_F11)},
      {"F1", false, key(SDL_SCANCODE_F1)},
      {"F2", false, key(SDL_SCANCODE_F2)},
      {"the settings button as an event", true, guide},
      // The main loop hands the settings button to the launcher first.
      {"the settings button's routing", true, [&l] { l->settings_button(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string before = c.pad ? input::pad_names("a") : input::key_names("a");
    m.capturing = true;
    m.capture_slot = c.pad;
    m.capture_target = "a";
    m.capture_started = Clock::now();
    m.capture_refused = false;
    std::string text = shown_at_end();
    ASSERT_NE(text.find(inked("Esc cancels, Delete clears this binding.")), std::string::npos) << text;
    ASSERT_EQ(text.find(reserved), std::string::npos) << text;
    c.send();
    text = shown_at_end();
    EXPECT_TRUE(m.capturing);
    EXPECT_EQ(m.panel, Panel::settings);
    EXPECT_EQ(m.settings_tab, 2);
    EXPECT_EQ(c.pad ? input::pad_names("a") : input::key_names("a"), before);
    EXPECT_NE(text.find(reserved), std::string::npos) << text;
  }
  // The capture still takes a key that reaches the game.
  key(SDL_SCANCODE_G)();
  m.capture_slot = false;
  key(SDL_SCANCODE_G)();
  EXPECT_FALSE(m.capturing);
  EXPECT_EQ(input::key_names("a"), "G");
  input::reset_bindings();
  input::save_bindings();
}

// At the default window size the hint lies below the visible bindings.
// The rows scrolled to their end show it whole; a key or button refused
// during a capture (F11, the controller's guide button) brings the hint
// that names the reserved keys into view by itself, whole, with the waiting
// cell where both fit (the last row's). Read from what is drawn: the
// hint's line against the clip rectangle it is drawn with.
TEST_F(TitleScreenTest, RefusedKeyHintComesIntoView) {
  input::reset_bindings();
  const std::string plain = "Choose a cell, then press the key or button for it. F1, F2, F11 and Home stay reserved.";
  const std::string reserved = "F1, F2, F11 and Home stay reserved. Esc cancels, Delete clears this binding.";
  auto scroll_to_end = [] {
    for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows) {
      if (std::strncmp(w->Name, "launcher/rows", 13) == 0) ImGui::SetScrollY(w, 1e6f);
    }
  };
  {
    SCOPED_TRACE("the default hint, the rows scrolled to their end");
    auto l = make();
    Launcher::Impl& m = *l->impl;
    m.panel = Panel::settings;
    m.settings_tab = 2;
    shown(*l);
    ASSERT_EQ(ImGui::GetMainViewport()->Size.x, 1280);
    ASSERT_EQ(ImGui::GetMainViewport()->Size.y, 720);
    EXPECT_FALSE(find_line(plain, m.font_small->LegacySize).whole()) << "the hint is in view from the start";
    scroll_to_end();
    shown(*l);
    const DrawnLine line = find_line(plain, m.font_small->LegacySize);
    ASSERT_TRUE(line.found);
    EXPECT_TRUE(line.whole()) << "line " << line.min.y << ".." << line.max.y << ", clip " << line.clip.y << ".."
                              << line.clip.w;
  }
  struct Case {
    const char* what;
    const char* target;
    bool pad;
    bool cell_in_view;  // the waiting cell is seen beside the hint
  };
  const Case cases[] = {
      {"F11 for a", "a", false, false},
      {"F11 for the last row", "rstick_right", false, true},
      {"the guide button for a", "a", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto l = make();
    Launcher::Impl& m = *l->impl;
    m.panel = Panel::settings;
    m.settings_tab = 2;
    shown(*l);
    m.capturing = true;
    m.capture_slot = c.pad;
    m.capture_target = c.target;
    m.capture_started = Clock::now();
    m.capture_refused = false;
    std::string text = shown(*l);
    ASSERT_EQ(text.find(inked("Esc cancels, Delete clears this binding.")), std::string::npos)
        << "the hint is in view from the start:\n" << text;
    if (c.pad) {
      SDL_Event e{};
      e.type = SDL_EVENT_GAMEPAD_BUTTON_DOWN;
      e.gbutton.button = SDL_GAMEPAD_BUTTON_GUIDE;
      e.gbutton.down = true;
      l->handle_event(&e);
      e.type = SDL_EVENT_GAMEPAD_BUTTON_UP;
      e.gbutton.down = false;
      l->handle_event(&e);
    } else {
      const SDL_Event down = testing::key_event(true, SDL_SCANCODE_F11),
                      up = testing::key_event(false, SDL_SCANCODE_F11);
      l->handle_event(&down);
      l->handle_event(&up);
    }
    text = shown(*l);
    EXPECT_TRUE(m.capturing);
    const DrawnLine line = find_line(reserved, m.font_small->LegacySize);
    ASSERT_TRUE(line.found) << text;
    EXPECT_TRUE(line.whole()) << "line " << line.min.y << ".." << line.max.y << ", clip " << line.clip.y << ".."
                              << line.clip.w;
    if (c.cell_in_view) {
      EXPECT_TRUE(find_line("Press a key...", m.font_body->LegacySize).whole()) << text;
    }
  }
}

TEST_F(TitleScreenTest, KeyboardOnlyOverTheGame) {
  auto l = make();
  Launcher::Impl& m = *l->impl;
  input::begin_text(u"", 0);
  std::string text = shown(*l);
  EXPECT_TRUE(m.keyboard_shown);
  EXPECT_EQ(text.find("SPACE"), std::string::npos);  // the title screen has no keyboard
  EXPECT_NE(text.find("CHOOSEGAME"), std::string::npos);

  m.mode = Mode::panel;
  m.panel = Panel::settings;
  text = shown(*l);
  EXPECT_NE(text.find("SPACE"), std::string::npos);
  EXPECT_EQ(text.find("CHOOSEGAME"), std::string::npos);
  EXPECT_EQ(extent_of(0x8c000000u).first, 1e9f);  // nor the panel's dimming
}

// The on-screen keyboard over the game, driven by the gamepad and the mouse.
TEST_F(TitleScreenTest, OnScreenKeyboardEditsTheTextEntry) {
  auto l = make();
  Launcher::Impl& m = *l->impl;
  m.mode = Mode::hidden;
  m.keyboard_shift = true;
  input::begin_text(u"ab\U0001F600", 7);  // a pair: two units, one character
  pass(*l);
  ASSERT_TRUE(m.keyboard_shown);
  EXPECT_FALSE(m.keyboard_shift);  // it comes up unshifted
  std::string text = shown(*l);
  EXPECT_NE(text.find("4/7"), std::string::npos) << text;
  EXPECT_NE(text.find(inked("Type on your keyboard or click the keys.   Enter OK   Esc cancel")), std::string::npos)
      << text;  // no gamepad: no badges, the plain legend
  EXPECT_EQ(extent_of(0xe654b2ecu).first, 1e9f);
  auto typed = [] { return input::text_state().text; };

  // Focus starts on "1"; the gamepad's a types it, y a space (only), b
  // deletes and the focus stays for the next a.
  press(*l, {ImGuiKey_GamepadFaceDown});
  EXPECT_EQ(typed(), u"ab\U0001F6001");
  press(*l, {ImGuiKey_GamepadFaceUp});
  EXPECT_EQ(typed(), u"ab\U0001F6001 ");
  press(*l, {ImGuiKey_GamepadFaceRight});
  EXPECT_EQ(typed(), u"ab\U0001F6001");
  press(*l, {ImGuiKey_GamepadFaceDown});
  EXPECT_EQ(typed(), u"ab\U0001F60011");
  // Shift from the gamepad's x, then down to "q".
  press(*l, {ImGuiKey_GamepadFaceLeft});
  EXPECT_TRUE(m.keyboard_shift);
  EXPECT_NE(shown(*l).find("abc"), std::string::npos);  // the shift key's label
  press(*l, {ImGuiKey_GamepadDpadDown});
  press(*l, {ImGuiKey_GamepadFaceDown});
  EXPECT_EQ(typed(), u"ab\U0001F60011Q");
  // Full: keys and spaces add nothing.
  press(*l, {ImGuiKey_GamepadFaceDown});
  press(*l, {ImGuiKey_GamepadFaceUp});
  EXPECT_EQ(typed(), u"ab\U0001F60011Q");
  EXPECT_NE(shown(*l).find("7/7"), std::string::npos);

  // Delete: one unit at a time, a pair at once.
  for (const char16_t* want : {u"ab\U0001F60011", u"ab\U0001F6001", u"ab\U0001F600", u"ab"}) {
    press(*l, {ImGuiKey_GamepadFaceRight});
    EXPECT_EQ(typed(), want);
  }
  press(*l, {ImGuiKey_GamepadFaceUp});
  EXPECT_EQ(typed(), u"ab ");

  // CANCEL (down from "q" to the fifth row, right past SPACE and DELETE)
  // and OK in one pass: OK wins.
  for (int i = 0; i < 3; ++i) press(*l, {ImGuiKey_GamepadDpadDown});
  for (int i = 0; i < 3; ++i) press(*l, {ImGuiKey_GamepadDpadRight});
  EXPECT_EQ(ImGui::GetCurrentContext()->NavId, ImGui::FindWindowByName("launcher")->GetID("cancel"));
  press(*l, {ImGuiKey_GamepadFaceDown, ImGuiKey_GamepadStart});
  const input::TextEntry done = input::text_state();
  EXPECT_TRUE(done.confirmed);
  EXPECT_FALSE(done.cancelled);
  EXPECT_EQ(done.text, u"ab ");
  pass(*l);
  EXPECT_FALSE(m.keyboard_shown);
}

TEST_F(TitleScreenTest, OnScreenKeyboardBadgesWithAGamepad) {
  ConnectedPad pad;
  const std::string a = input::pad_prompt("a"), b = input::pad_prompt("b"), y = input::pad_prompt("y"),
                    x = input::pad_prompt("x"), plus = input::pad_prompt("plus");
  ASSERT_FALSE(a.empty() || b.empty() || y.empty() || x.empty() || plus.empty());
  auto l = make();
  l->impl->mode = Mode::hidden;
  input::begin_text(u"", 0);
  pass(*l);
  const std::string text = shown(*l);
  EXPECT_NE(text.find(inked(keyboard_legend(a, b, y, x, plus))), std::string::npos) << text;
  EXPECT_NE(extent_of(0xe654b2ecu).first, 1e9f);  // the badges' pills
}

TEST_F(TitleScreenTest, OnScreenKeyboardCancel) {
  auto l = make();
  Launcher::Impl& m = *l->impl;
  m.mode = Mode::hidden;
  input::begin_text(u"name", 0);
  pass(*l);
  EXPECT_EQ(shown(*l).find("/"), std::string::npos);  // no limit: no counter
  for (int i = 0; i < 4; ++i) press(*l, {ImGuiKey_GamepadDpadDown});
  for (int i = 0; i < 3; ++i) press(*l, {ImGuiKey_GamepadDpadRight});
  EXPECT_EQ(ImGui::GetCurrentContext()->NavId, ImGui::FindWindowByName("launcher")->GetID("cancel"));
  press(*l, {ImGuiKey_GamepadFaceDown});
  EXPECT_TRUE(input::text_state().cancelled);
  EXPECT_EQ(input::text_state().text, u"name");
}

TEST(OnScreenKeyboard, Layout) {
  struct Row {
    float w, s;
    float pw, kh;
  };
  const Row rows[] = {{1920, 1, 860, 52},    // 0.7 KW is 54.2: at most 52
                      {800, 1, 760, 0.7f * (760 - 32 - 54) / 10},
                      {500, 1, 460, 30},     // 0.7 KW is 26.2: at least 30
                      {3840, 2, 1720, 104}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.w);
    const KeyboardGeometry k = keyboard_geometry(r.w, 1080, r.s, 20 * r.s, 16 * r.s);
    EXPECT_FLOAT_EQ(k.pw, r.pw);
    EXPECT_FLOAT_EQ(k.kh, r.kh);
    EXPECT_FLOAT_EQ(k.x0, (r.w - r.pw) / 2);
    EXPECT_FLOAT_EQ(k.y0 + k.ph, 1080 - 24 * r.s);
    // The tenth key ends at the inner margin.
    EXPECT_NEAR(k.key_x(9) + k.kw, k.x0 + k.pw - k.p, 1e-3);
  }
}

TEST(OnScreenKeyboard, ShiftChangesLettersOnly) {
  EXPECT_EQ(keyboard_char(1, 0, true), u'Q');
  EXPECT_EQ(keyboard_char(1, 0, false), u'q');
  EXPECT_EQ(keyboard_char(0, 0, true), u'1');
  EXPECT_EQ(keyboard_char(2, 9, true), u'\'');
  EXPECT_EQ(keyboard_char(3, 9, true), u'?');
  EXPECT_EQ(keyboard_char(3, 6, true), u'M');
}

TEST(OnScreenKeyboard, DeleteTakesAWholeCharacter) {
  struct Row {
    std::u16string text, want;
  };
  const Row rows[] = {{u"", u""},
                      {u"ab", u"a"},
                      {u"a\U0001F600", u"a"},
                      {std::u16string(u"a") + char16_t(0xD83D), u"a"},        // a lone high surrogate
                      {std::u16string(u"a") + char16_t(0xDE00), u"a"},        // a lone low surrogate
                      {std::u16string{char16_t(0xDE00), char16_t(0xDE00)}, std::u16string{char16_t(0xDE00)}}};
  for (const Row& r : rows) {
    std::u16string t = r.text;
    delete_last_char(t);
    EXPECT_EQ(t, r.want) << r.text.size();
  }
}

TEST(OnScreenKeyboard, DisplayReplacesLoneSurrogates) {
  struct Row {
    std::u16string text;
    const char* want;
  };
  const Row rows[] = {{u"Hunter", "Hunter"},
                      {u"\u00e9\u20ac", "\xC3\xA9\xE2\x82\xAC"},
                      {u"\U0001F600", "\xF0\x9F\x98\x80"},
                      {std::u16string{char16_t(0xD83D), u'a'}, "\xEF\xBF\xBD" "a"},
                      {std::u16string{u'a', char16_t(0xDE00)}, "a\xEF\xBF\xBD"},
                      {std::u16string{char16_t(0xDE00), char16_t(0xD83D)}, "\xEF\xBF\xBD\xEF\xBF\xBD"}};
  for (const Row& r : rows) EXPECT_EQ(display_utf8(r.text), r.want);
}

TEST(OnScreenKeyboard, LegendNamesTheBoundButtons) {
  EXPECT_EQ(keyboard_legend("", "", "", "", ""),
            "Type on your keyboard or click the keys.   Enter OK   Esc cancel");
  EXPECT_EQ(keyboard_legend("A", "B", "Y", "X", "+"), "A  type     B  delete     Y  space     X  shift     +  OK");
  EXPECT_EQ(keyboard_legend("", "Circle", "", "", "Options"), "Circle  delete     Options  OK");
}

// The window tests again in a child process with the validation layer on
// (synchronization checks too), on both rendering paths of the device.
TEST(TitleScreenChecked, DynamicRenderingWithoutValidationMessages) {
  testing::expect_clean_run("TitleScreenTest.*:PointerTest.*", false);
}
TEST(TitleScreenChecked, RenderPassesWithoutValidationMessages) {
  const std::string output = testing::expect_clean_run("TitleScreenTest.*:PointerTest.*", true);
  EXPECT_NE(output.find("(ZORV_VK_LEGACY): render passes"), std::string::npos);
}

}  // namespace
}  // namespace zorv::boot
