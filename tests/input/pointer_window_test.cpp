// The window side of host input: pointer position in the picture, clicks,
// the pointer-mode switch and what holds it back, the title and the arrow
// cursor's size.
#include "tests/input/window_env.h"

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
SDL_Event click(bool down, Uint8 button) {
  SDL_Event e{};
  e.type = down ? SDL_EVENT_MOUSE_BUTTON_DOWN : SDL_EVENT_MOUSE_BUTTON_UP;
  e.button.button = button;
  e.button.down = down;
  e.button.x = 1;
  e.button.y = 1;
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
  feed(click(true, SDL_BUTTON_LEFT));  // game mode: captures the mouse, no click
  feed(click(false, SDL_BUTTON_LEFT));
  EXPECT_EQ(input::take_clicks(), 0);
  input::set_menu_open(true);
  input::update();
  {
    std::lock_guard lock(d::g_m);
    EXPECT_FALSE(d::g_captured);  // pointer mode frees the mouse
    EXPECT_TRUE(d::g_recapture);
  }
  for (int i = 0; i < 2; ++i) {
    feed(click(true, SDL_BUTTON_LEFT));
    feed(click(false, SDL_BUTTON_LEFT));
  }
  feed(click(true, SDL_BUTTON_RIGHT));
  EXPECT_EQ(input::read().hold & 0x4000u, 0x4000u);  // right button reads as B
  EXPECT_EQ(input::take_clicks(), 2);
  EXPECT_EQ(input::take_clicks(), 0);
  // The arrow cursor is shown in pointer mode, the default one after it.
  EXPECT_NE(SDL_GetCursor(), nullptr);
  EXPECT_NE(SDL_GetCursor(), SDL_GetDefaultCursor());
  feed(click(true, SDL_BUTTON_LEFT));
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
