// The window side of host input: pointer position in the picture, clicks,
// the pointer-mode switch and what holds it back, the title and the arrow
// cursor's size.
#include "tests/input/window_env.h"

#include <array>
#include <utility>
#include <vector>
#include <cstdlib>

namespace zorv::test {
namespace {

namespace d = input::detail;

SDL_Event motion(float x, float y) {
  SDL_Event e{};
  e.type = SDL_EVENT_MOUSE_MOTION;
  e.motion.x = x;
  e.motion.y = y;
  return e;
}
bool pointer_mode() {
  std::lock_guard lock(d::g_m);
  return d::g_pointer;
}

TEST_F(InputWindow, PointerPositionInThePicture) {
  const struct {
    int w, h;
    float mx, my;
    bool inside;
    float x, y;
  } cases[] = {
      {1280, 720, 640, 360, true, 0.5f, 0.5f},
      {1280, 720, 0, 0, true, 0, 0},
      {1280, 720, 1280, 720, true, 1, 1},
      {1920, 800, 100, 400, false, (100 - (1920 - 16 * 800 / 9.0f) / 2) / (16 * 800 / 9.0f), 0.5f},
      {1920, 800, 960, 400, true, 0.5f, 0.5f},
      // Taller than 16:9: bands above and below (1280 x 720 from y = 152).
      {1280, 1024, 640, 152, true, 0.5f, 0},
      {1280, 1024, 320, 100, false, 0.25f, (100 - 152) / 720.0f},
      {1280, 1024, 1280, 872, true, 1, 1},
      {1280, 1024, 1280, 873, false, 1, 721 / 720.0f},
      {800, 600, 200, 300, true, 0.25f, 0.5f},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(testing::Message() << k.w << "x" << k.h << " at " << k.mx << "," << k.my);
    make_window(k.w, k.h);
    float x = -7, y = -7;
    input::set_menu_open(true);
    EXPECT_FALSE(input::pointer_position(x, y));  // not switched before update
    input::update();
    ASSERT_TRUE(pointer_mode());
    EXPECT_FALSE(input::pointer_position(x, y));  // no mouse position yet
    EXPECT_EQ(x, -7.0f);
    feed(motion(k.mx, k.my));
    EXPECT_EQ(input::pointer_position(x, y), k.inside);
    EXPECT_NEAR(x, k.x, 1e-5);
    EXPECT_NEAR(y, k.y, 1e-5);
    TearDown();
    SetUp();
  }
}

TEST_F(InputWindow, ClicksCountOnlyInPointerMode) {
  make_window(1280, 720);
  feed(mouse_button(true, SDL_BUTTON_LEFT));  // game mode: captures the mouse, no click
  feed(mouse_button(false, SDL_BUTTON_LEFT));
  EXPECT_EQ(input::take_clicks(), 0);
  input::set_menu_open(true);
  input::update();
  {
    std::lock_guard lock(d::g_m);
    EXPECT_FALSE(d::g_captured);  // pointer mode frees the mouse
    EXPECT_TRUE(d::g_recapture);
  }
  for (int i = 0; i < 2; ++i) {
    feed(mouse_button(true, SDL_BUTTON_LEFT));
    feed(mouse_button(false, SDL_BUTTON_LEFT));
  }
  feed(mouse_button(true, SDL_BUTTON_RIGHT));
  EXPECT_EQ(input::read().hold & 0x4000u, 0x4000u);  // right button reads as B
  EXPECT_EQ(input::take_clicks(), 2);
  EXPECT_EQ(input::take_clicks(), 0);
  // The arrow cursor is shown in pointer mode, the default one after it.
  EXPECT_NE(SDL_GetCursor(), nullptr);
  EXPECT_NE(SDL_GetCursor(), SDL_GetDefaultCursor());
  feed(mouse_button(true, SDL_BUTTON_LEFT));
  input::set_menu_open(false);
  input::update();
  EXPECT_FALSE(pointer_mode());
  EXPECT_EQ(SDL_GetCursor(), SDL_GetDefaultCursor());
  EXPECT_EQ(input::take_clicks(), 0);          // nothing leaks across the switch
  EXPECT_EQ(input::read().hold & 0x4000u, 0u);
  // Captured again only when the window has keyboard focus.
  const bool focus = (SDL_GetWindowFlags(window_) & SDL_WINDOW_INPUT_FOCUS) != 0;
  std::lock_guard lock(d::g_m);
  EXPECT_EQ(d::g_captured, focus);
}

bool captured() {
  std::lock_guard lock(d::g_m);
  return d::g_captured;
}
TEST_F(InputWindow, ModeSwitchDropsHeldMouseInputWarpsAndRecapturesOnlyWithFocus) {
  make_window(1280, 720);
  input::update();
  EXPECT_FALSE(SDL_CursorVisible());  // game mode hides the cursor over the focused window
  feed(mouse_button(true, SDL_BUTTON_LEFT));  // captures
  ASSERT_TRUE(captured());
  ASSERT_TRUE(SDL_GetWindowRelativeMouseMode(window_));
  feed(mouse_button(true, SDL_BUTTON_RIGHT));  // held: "a"
  feed(wheel(1));                       // a pulse: "left"
  feed(key(true, SDL_SCANCODE_W));      // held key: "lstick_up"
  SDL_WarpMouseInWindow(window_, 10, 10);

  input::set_menu_open(true);
  input::update();
  ASSERT_TRUE(pointer_mode());
  EXPECT_FALSE(captured());
  EXPECT_FALSE(SDL_GetWindowRelativeMouseMode(window_));
  EXPECT_TRUE(SDL_CursorVisible());
  float mx = 0, my = 0;
  SDL_GetMouseState(&mx, &my);
  EXPECT_EQ(mx, 640.0f);  // warped to the centre
  EXPECT_EQ(my, 360.0f);
  input::InputState st = input::read();
  EXPECT_EQ(st.hold & 0x8800u, 0u);  // neither the held button nor the wheel pulse came along
  EXPECT_EQ(st.ly, 1.0f);            // keys keep working

  // Leaving while the window has no focus: the mouse stays free.
  SDL_HideWindow(window_);
  ASSERT_EQ(SDL_GetWindowFlags(window_) & SDL_WINDOW_INPUT_FOCUS, 0u);
  input::set_menu_open(false);
  input::update();
  EXPECT_FALSE(pointer_mode());
  EXPECT_FALSE(captured());
  EXPECT_FALSE(SDL_GetWindowRelativeMouseMode(window_));

  // With focus it is captured again, and nothing held in pointer mode leaks.
  SDL_ShowWindow(window_);
  ASSERT_NE(SDL_GetWindowFlags(window_) & SDL_WINDOW_INPUT_FOCUS, 0u);
  feed(mouse_button(true, SDL_BUTTON_LEFT));
  input::set_menu_open(true);
  input::update();
  ASSERT_TRUE(pointer_mode());
  feed(mouse_button(true, SDL_BUTTON_RIGHT));
  feed(mouse_button(true, SDL_BUTTON_LEFT));
  feed(wheel(-1));
  input::set_menu_open(false);
  input::update();
  EXPECT_TRUE(captured());
  EXPECT_TRUE(SDL_GetWindowRelativeMouseMode(window_));
  EXPECT_FALSE(SDL_CursorVisible());
  st = input::read();
  EXPECT_EQ(st.hold & 0xC500u, 0u);  // no B (right button), no "right" (wheel), no D-pad down
  EXPECT_EQ(input::take_clicks(), 0);

  // F11 frees the mouse and shows the cursor until the next capture.
  press(SDL_SCANCODE_F11);
  input::update();
  EXPECT_FALSE(captured());
  EXPECT_TRUE(SDL_CursorVisible());
}

TEST_F(InputWindow, ArrowIsPutBackAfterTheLauncherChangedTheCursor) {
  make_window(1280, 720);
  input::set_menu_open(true);
  input::update();
  SDL_Cursor* arrow = SDL_GetCursor();
  ASSERT_NE(arrow, SDL_GetDefaultCursor());
  SDL_Surface* picture = SDL_CreateSurface(4, 4, SDL_PIXELFORMAT_ARGB8888);
  ASSERT_NE(picture, nullptr) << SDL_GetError();
  SDL_Cursor* other = SDL_CreateColorCursor(picture, 0, 0);  // the launcher's own cursor
  SDL_DestroySurface(picture);
  ASSERT_NE(other, nullptr) << SDL_GetError();
  SDL_SetCursor(other);
  input::update();
  EXPECT_EQ(SDL_GetCursor(), arrow);
  // While the launcher is open its cursor stays.
  input::set_suspended(true);
  SDL_SetCursor(other);
  input::update();
  EXPECT_EQ(SDL_GetCursor(), other);
  input::set_suspended(false);
  input::update();
  EXPECT_EQ(SDL_GetCursor(), arrow);
  SDL_SetCursor(SDL_GetDefaultCursor());
  SDL_DestroyCursor(other);
}

// Puts a surface maker in place of the arrow's for one test.
class SurfaceMaker {
 public:
  explicit SurfaceMaker(d::ArrowSurfaceMaker maker) : real_(d::g_arrow_surface) { d::g_arrow_surface = maker; }
  ~SurfaceMaker() { d::g_arrow_surface = real_; }
  SurfaceMaker(const SurfaceMaker&) = delete;
  SurfaceMaker& operator=(const SurfaceMaker&) = delete;

 private:
  d::ArrowSurfaceMaker real_;
};

std::vector<std::pair<int, int>> g_surface_sizes;
SDL_Surface* recorded_surface(int w, int h) {
  g_surface_sizes.emplace_back(w, h);
  return SDL_CreateSurface(w, h, SDL_PIXELFORMAT_ABGR8888);
}

// Entering pointer mode draws the arrow for the window's height, once per
// height.
TEST_F(InputWindow, ArrowIsDrawnForTheWindowHeightOnEntry) {
  SurfaceMaker maker(recorded_surface);
  g_surface_sizes.clear();
  make_window(1280, 720);
  const struct {
    int w, h;
  } windows[] = {{1280, 720}, {1920, 1080}, {1920, 1080}, {3840, 2160}, {7680, 4320}};
  for (const auto& k : windows) {
    SDL_SetWindowSize(window_, k.w, k.h);
    input::set_menu_open(true);
    input::update();
    ASSERT_TRUE(pointer_mode());
    EXPECT_NE(SDL_GetCursor(), SDL_GetDefaultCursor());
    input::set_menu_open(false);
    input::update();
  }
  const std::vector<std::pair<int, int>> expected = {{18, 27}, {26, 39}, {51, 76}, {75, 114}};
  EXPECT_EQ(g_surface_sizes, expected);
}

int g_surface_attempts = 0;
SDL_Surface* no_surface(int, int) {
  ++g_surface_attempts;
  return nullptr;
}

TEST_F(InputWindow, ArrowWithoutASurfaceIsTriedOncePerHeight) {
  SurfaceMaker maker(no_surface);
  g_surface_attempts = 0;
  make_window(1280, 720);
  ASSERT_NE(SDL_GetDefaultCursor(), nullptr);
  for (int i = 0; i < 3; ++i) {
    input::set_menu_open(true);
    input::update();
    ASSERT_TRUE(pointer_mode());
    EXPECT_EQ(SDL_GetCursor(), SDL_GetDefaultCursor());  // the system cursor serves
    input::set_menu_open(false);
    input::update();
  }
  EXPECT_EQ(g_surface_attempts, 1);
  SDL_SetWindowSize(window_, 1920, 1080);
  input::set_menu_open(true);
  input::update();
  EXPECT_EQ(g_surface_attempts, 2);  // a new height tries again
  // Pointer mode itself works without the arrow.
  SDL_Event m{};
  m.type = SDL_EVENT_MOUSE_MOTION;
  m.motion.x = 960;
  m.motion.y = 540;
  feed(m);
  float x = 0, y = 0;
  EXPECT_TRUE(input::pointer_position(x, y));
  EXPECT_FLOAT_EQ(x, 0.5f);
}

TEST_F(InputWindow, SwitchWaitsForTheLauncherAndTextEntry) {
  make_window(1280, 720);
  input::set_suspended(true);
  input::set_menu_open(true);
  input::update();
  EXPECT_FALSE(pointer_mode());
  input::set_suspended(false);
  input::update();
  EXPECT_TRUE(pointer_mode());

  input::begin_text(u"", 0);
  input::set_menu_open(false);
  input::update();
  EXPECT_TRUE(pointer_mode());  // held while the entry is open, decided or not
  press(SDL_SCANCODE_RETURN);
  input::update();
  EXPECT_TRUE(pointer_mode());
  input::end_text();
  input::update();
  EXPECT_FALSE(pointer_mode());

  // Without a window pointer mode never starts.
  TearDown();
  SetUp();
  input::set_menu_open(true);
  input::update();
  EXPECT_FALSE(pointer_mode());
  float x, y;
  EXPECT_FALSE(input::pointer_position(x, y));
}

TEST_F(InputWindow, TitleWithStatus) {
  make_window(640, 360, "Zib-Zib");
  input::update();
  EXPECT_EQ(title(), "Zib-Zib");  // nothing changed: untouched
  input::set_title_status("60 FPS");
  input::update();
  EXPECT_EQ(title(), "Zib-Zib  |  60 FPS");
  SDL_SetWindowTitle(window_, "other");
  input::set_title_status("60 FPS");  // the same status: no rebuild
  input::update();
  EXPECT_EQ(title(), "other");
  input::set_title_status("");
  input::update();
  EXPECT_EQ(title(), "Zib-Zib");
}

// The arrow's picture: size and hot spot per height, and the colours of its
// layers (transparent, shadow, outline, rim and the fill's gradient) at
// pixels picked where one layer covers the pixel whole.
TEST(ArrowCursor, PictureSizesAndColours) {
  using Px = std::array<int, 4>;
  const struct {
    int h, w, ht, hot;
  } sizes[] = {{720, 18, 27, 2}, {1080, 26, 39, 2}, {2160, 51, 76, 5}, {4320, 75, 114, 8}};
  auto pixel = [](SDL_Surface* s, int i, int j) {
    const auto* p = static_cast<const Uint8*>(s->pixels) + j * s->pitch + i * 4;
    return Px{p[0], p[1], p[2], p[3]};
  };
  auto near = [](Px a, Px b) {
    for (int k = 0; k < 4; ++k)
      if (std::abs(a[k] - b[k]) > 1) return false;
    return true;
  };
  for (const auto& k : sizes) {
    SCOPED_TRACE(k.h);
    SDL_Surface* s = d::draw_arrow(k.h);
    ASSERT_NE(s, nullptr) << SDL_GetError();
    EXPECT_EQ(s->w, k.w);
    EXPECT_EQ(s->h, k.ht);
    EXPECT_EQ(s->format, SDL_PIXELFORMAT_ABGR8888);
    EXPECT_EQ(d::arrow_metrics(k.h).hot, k.hot);
    EXPECT_EQ(pixel(s, k.hot, k.hot)[3], 255);           // the hot spot is on the tip
    EXPECT_EQ(pixel(s, k.w - 1, 0), (Px{0, 0, 0, 0}));  // top right: nothing
    SDL_DestroySurface(s);
  }
  SDL_Surface* s = d::draw_arrow(4320);
  ASSERT_NE(s, nullptr);
  const struct {
    int i, j;
    Px rgba;
  } pixels[] = {
      {71, 60, {0, 0, 0, 89}},         // shadow alone: 35 % black
      {4, 44, {59, 36, 15, 255}},      // outside the left edge: the outline
      {10, 44, {199, 153, 61, 255}},   // just inside it: the rim
      {17, 44, {233, 215, 173, 255}},  // fill, upper part: cream
      {39, 76, {224, 202, 153, 255}},  // fill, in the tail: towards amber
  };
  for (const auto& p : pixels) {
    const Px got = pixel(s, p.i, p.j);
    EXPECT_TRUE(near(got, p.rgba)) << p.i << "," << p.j << ": " << got[0] << " " << got[1] << " " << got[2] << " "
                                   << got[3];
  }
  SDL_DestroySurface(s);
}

TEST(ArrowCursor, SizeFollowsTheWindowHeight) {
  const struct {
    int h, size, w, ht, hot;
  } cases[] = {{0, 20, 18, 26, 2},      {600, 20, 18, 26, 2},      {720, 21, 18, 27, 2},
               {1080, 32, 26, 39, 2},   {2160, 64, 51, 76, 5},     {4320, 96, 75, 114, 8},
               {100000, 96, 75, 114, 8}};
  for (const auto& k : cases) {
    const d::ArrowMetrics m = d::arrow_metrics(k.h);
    EXPECT_EQ(m.size, k.size) << k.h;
    EXPECT_EQ(m.width, k.w) << k.h;
    EXPECT_EQ(m.height, k.ht) << k.h;
    EXPECT_EQ(m.hot, k.hot) << k.h;
  }
}

}  // namespace
}  // namespace zorv::test
