// Host input with SDL's offscreen video driver, virtual gamepads and synthetic
// key and mouse events.
#include "input/host_input.h"
#include "input/host_state.h"
#include "tests/input/sdl_events.h"
#include "tests/input/virtual_pad.h"

#include <gtest/gtest.h>

#include <SDL3/SDL.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace zorv::input;
namespace d = zorv::input::detail;
using zorv::test::key;
using zorv::test::mouse_button;
using zorv::test::VirtualPad;
using zorv::test::wheel;

namespace {

class SdlEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    // Windows on SDL's offscreen video driver: real SDL windows, titles,
    // cursors, focus and relative mouse mode without a display.
    setenv("SDL_VIDEO_DRIVER", "offscreen", 1);
    setenv("SDL_AUDIO_DRIVER", "dummy", 1);
    set_hints();
    ASSERT_TRUE(SDL_Init(SDL_INIT_VIDEO | SDL_INIT_GAMEPAD)) << SDL_GetError();
  }
};
const auto* const kSdl = testing::AddGlobalTestEnvironment(new SdlEnvironment);

// Hands every pending SDL event to host input, as the main loop does.
void pump() {
  SDL_Event e;
  while (SDL_PollEvent(&e)) handle_event(&e);
}

void feed(const SDL_Event& e) { handle_event(&e); }

SDL_Event motion(float xrel, float yrel) {
  SDL_Event e{};
  e.type = SDL_EVENT_MOUSE_MOTION;
  e.motion.x = 100;
  e.motion.y = 50;
  e.motion.xrel = xrel;
  e.motion.yrel = yrel;
  return e;
}

SDL_Event simple(Uint32 type) {
  SDL_Event e{};
  e.type = type;
  return e;
}

SDL_Event touch(Uint32 type, SDL_JoystickID id, int finger, float x, float y) {
  SDL_Event e{};
  e.type = type;
  e.gtouchpad.which = id;
  e.gtouchpad.finger = finger;
  e.gtouchpad.x = x;
  e.gtouchpad.y = y;
  return e;
}

std::vector<std::uint32_t> holds(int n) {
  std::vector<std::uint32_t> v;
  for (int i = 0; i < n; ++i) v.push_back(read().hold);
  return v;
}

class HostInput : public testing::Test {
 protected:
  void SetUp() override {
    reset();
    dir_ = fs::temp_directory_path() / ("zorv-host-input-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    pads_.clear();
    pump();
    reset();
    if (window_) SDL_DestroyWindow(window_);
    fs::remove_all(dir_);
  }
  static void reset() {
    std::lock_guard lock(d::g_m);
    d::reset_locked();
  }
  // A start: the controls from dir_/input.ini (when written), pads opened.
  void start(const std::string& ini_text = {}) {
    if (!ini_text.empty()) std::ofstream(dir_ / "input.ini", std::ios::binary) << ini_text;
    testing::internal::CaptureStdout();
    init(dir_, true);
    start_output_ = testing::internal::GetCapturedStdout();
  }
  VirtualPad& add_pad() {
    pads_.push_back(std::make_unique<VirtualPad>());
    pump();
    return *pads_.back();
  }
  void make_window() {
    window_ = SDL_CreateWindow("zorv test", 640, 360, 0);
    ASSERT_NE(window_, nullptr) << SDL_GetError();
    std::lock_guard lock(d::g_m);
    d::g_window = window_;
  }
  static void set_pointer(bool on) {
    std::lock_guard lock(d::g_m);
    d::g_pointer = on;
  }

  fs::path dir_;
  std::string start_output_;
  std::vector<std::unique_ptr<VirtualPad>> pads_;
  SDL_Window* window_ = nullptr;
};

}  // namespace

TEST_F(HostInput, KeysDriveButtonsAndSticks) {
  start();
  EXPECT_NE(start_output_.find("input: no controller connected (keyboard + mouse)\n"), std::string::npos);
  feed(key(true, SDL_SCANCODE_W));
  InputState s = read();
  EXPECT_EQ(s.lx, 0.0f);
  EXPECT_EQ(s.ly, 1.0f);
  EXPECT_EQ(s.hold, 0x10000000u);
  feed(key(true, SDL_SCANCODE_D));
  feed(key(true, SDL_SCANCODE_RETURN));
  feed(key(true, SDL_SCANCODE_F));  // also A: bits are ORed
  s = read();
  EXPECT_FLOAT_EQ(s.lx, 0.7071f);
  EXPECT_FLOAT_EQ(s.ly, 0.7071f);
  EXPECT_EQ(s.hold, 0x30008000u);
  // Opposite keys cancel; two keys on one axis are clamped.
  feed(key(true, SDL_SCANCODE_S));
  feed(key(true, SDL_SCANCODE_K));
  s = read();
  EXPECT_EQ(s.ly, 0.0f);
  EXPECT_EQ(s.lx, 1.0f);
  EXPECT_EQ(s.rx, -1.0f);
  EXPECT_EQ(s.hold, 0x24008000u);
  for (SDL_Scancode sc : {SDL_SCANCODE_W, SDL_SCANCODE_D, SDL_SCANCODE_RETURN, SDL_SCANCODE_F, SDL_SCANCODE_S,
                          SDL_SCANCODE_K})
    feed(key(false, sc));
  EXPECT_EQ(read().hold, 0u);
  // Repeats are not presses; unbound keys and bogus scancodes do nothing.
  feed(key(true, SDL_SCANCODE_RETURN, true));
  feed(key(true, SDL_SCANCODE_P));
  feed(key(true, static_cast<SDL_Scancode>(1000)));
  EXPECT_EQ(read().hold, 0u);
}

TEST_F(HostInput, CombinedStateOfPadsKeysAndTouch) {
  start();
  VirtualPad& p1 = add_pad();
  VirtualPad& p2 = add_pad();
  EXPECT_EQ(d::g_pads.size(), 2u);

  p1.button(SDL_GAMEPAD_BUTTON_NORTH, true);                // X on "nintendo"
  p2.button(SDL_GAMEPAD_BUTTON_LEFT_SHOULDER, true);        // L
  p2.axis(SDL_GAMEPAD_AXIS_RIGHT_TRIGGER, 32767);           // ZR
  p1.axis(SDL_GAMEPAD_AXIS_LEFT_TRIGGER, -1000);            // under half: nothing
  pump();
  feed(key(true, SDL_SCANCODE_RETURN));                     // A
  InputState s = read();
  EXPECT_EQ(s.hold, 0x8000u | 0x2000u | 0x0020u | 0x0040u);

  // Sticks: a key-driven left stick (length 1) is kept against a shorter pad
  // stick; the longer pad stick wins. Pad Y is inverted so that up is +.
  feed(key(true, SDL_SCANCODE_A));                          // lx = -1
  p1.axis(SDL_GAMEPAD_AXIS_LEFTX, 16000);
  p2.axis(SDL_GAMEPAD_AXIS_RIGHTY, -32767);                 // right stick fully up
  pump();
  s = read();
  EXPECT_EQ(s.lx, -1.0f);
  EXPECT_EQ(s.ly, 0.0f);
  EXPECT_FLOAT_EQ(s.rx, 0.0f);
  EXPECT_FLOAT_EQ(s.ry, 1.0f);
  EXPECT_EQ(s.hold & 0x41800000u, 0x41000000u);             // left, right-stick up

  // A pad stick of exactly the same length does not replace the key stick.
  p1.axis(SDL_GAMEPAD_AXIS_LEFTX, 0);
  p1.axis(SDL_GAMEPAD_AXIS_LEFTY, -32767);
  pump();
  s = read();
  EXPECT_EQ(s.lx, -1.0f);
  EXPECT_EQ(s.ly, 0.0f);
  feed(key(false, SDL_SCANCODE_A));
  s = read();
  EXPECT_EQ(s.lx, 0.0f);
  EXPECT_FLOAT_EQ(s.ly, 1.0f);

  // The radial dead zone (0.15): a small deflection is nothing, a larger one
  // is rescaled to (m - d) / (1 - d).
  p1.axis(SDL_GAMEPAD_AXIS_LEFTY, 0);
  p1.axis(SDL_GAMEPAD_AXIS_LEFTX, 3000);
  pump();
  EXPECT_EQ(read().lx, 0.0f);
  p1.axis(SDL_GAMEPAD_AXIS_LEFTX, 16384);
  pump();
  EXPECT_NEAR(read().lx, (16384 / 32767.0f - 0.15f) / 0.85f, 1e-5);

  // Touch: finger 0 only, clamped to the 854 x 480 screen; a later pad wins.
  feed(touch(SDL_EVENT_GAMEPAD_TOUCHPAD_DOWN, p1.id, 0, 1.2f, -0.1f));
  s = read();
  EXPECT_TRUE(s.touched);
  EXPECT_EQ(s.touch_x, 853);
  EXPECT_EQ(s.touch_y, 0);
  feed(touch(SDL_EVENT_GAMEPAD_TOUCHPAD_DOWN, p2.id, 0, 0.5f, 0.5f));
  feed(touch(SDL_EVENT_GAMEPAD_TOUCHPAD_MOTION, p2.id, 1, 0.0f, 0.0f));
  s = read();
  EXPECT_EQ(s.touch_x, 426);
  EXPECT_EQ(s.touch_y, 239);
  feed(touch(SDL_EVENT_GAMEPAD_TOUCHPAD_UP, p1.id, 0, 0, 0));
  feed(touch(SDL_EVENT_GAMEPAD_TOUCHPAD_UP, p2.id, 0, 0, 0));
  EXPECT_FALSE(read().touched);

  // Unplugging a pad drops its buttons.
  p2.detach();
  pump();
  EXPECT_EQ(d::g_pads.size(), 1u);
  EXPECT_EQ(read().hold & 0x0060u, 0u);
}

TEST_F(HostInput, LayoutsPutConfirmOnTheRightFaceButton) {
  struct Case {
    const char* layout;
    SDL_GamepadButton confirm, cancel;
  };
  for (const Case& c : {Case{"nintendo", SDL_GAMEPAD_BUTTON_EAST, SDL_GAMEPAD_BUTTON_SOUTH},
                        Case{"xbox", SDL_GAMEPAD_BUTTON_SOUTH, SDL_GAMEPAD_BUTTON_EAST}}) {
    SCOPED_TRACE(c.layout);
    pads_.clear();
    pump();
    reset();
    start(std::string("[gamepad]\nlayout = ") + c.layout + "\n");
    VirtualPad& p = add_pad();
    p.button(c.confirm, true);
    pump();
    EXPECT_EQ(read().hold, 0x8000u);
    p.button(c.confirm, false);
    p.button(c.cancel, true);
    pump();
    EXPECT_EQ(read().hold, 0x4000u);
    p.button(c.cancel, false);
    p.button(SDL_GAMEPAD_BUTTON_START, true);
    p.button(SDL_GAMEPAD_BUTTON_BACK, true);
    pump();
    EXPECT_EQ(read().hold, 0x0004u | 0x0008u);  // start MINUS, back PLUS
  }
}

TEST_F(HostInput, SuspensionDropsKeysAndMasksHeldButtons) {
  start();
  VirtualPad& p = add_pad();
  feed(key(true, SDL_SCANCODE_RETURN));
  p.button(SDL_GAMEPAD_BUTTON_EAST, true);  // A, held through the launcher
  pump();
  EXPECT_EQ(read().hold, 0x8000u);

  set_suspended(true);
  EXPECT_EQ(read().hold, 0u);
  feed(key(true, SDL_SCANCODE_E));  // ignored while suspended
  p.button(SDL_GAMEPAD_BUTTON_SOUTH, true);
  pump();
  p.button(SDL_GAMEPAD_BUTTON_SOUTH, false);
  pump();
  InputState s = read();
  EXPECT_EQ(s.hold, 0u);
  EXPECT_EQ(s.lx, 0.0f);

  set_suspended(false);
  EXPECT_EQ(read().hold, 0u);  // Return forgotten, the pad's A masked
  p.button(SDL_GAMEPAD_BUTTON_NORTH, true);  // a new button passes at once
  pump();
  EXPECT_EQ(read().hold, 0x2000u);
  EXPECT_EQ(read().hold, 0x2000u);
  p.button(SDL_GAMEPAD_BUTTON_EAST, false);  // let go once ...
  pump();
  EXPECT_EQ(read().hold, 0x2000u);
  p.button(SDL_GAMEPAD_BUTTON_EAST, true);   // ... then it counts again
  pump();
  EXPECT_EQ(read().hold, 0xA000u);
  feed(key(true, SDL_SCANCODE_E));           // a new key-down counts
  EXPECT_EQ(read().hold, 0xB000u);
  set_suspended(false);                      // no change: nothing masked anew
  EXPECT_EQ(read().hold, 0xB000u);
}

TEST_F(HostInput, RightButtonHeldInPointerModeIsReleasedWithHeldKeys) {
  start();
  make_window();
  set_pointer(true);
  feed(mouse_button(true, SDL_BUTTON_RIGHT));
  feed(key(true, SDL_SCANCODE_E));
  EXPECT_EQ(read().hold, 0x4000u | 0x1000u);  // right button reads as B
  feed(simple(SDL_EVENT_WINDOW_FOCUS_LOST));
  EXPECT_EQ(read().hold, 0u);                 // its up event never arrives

  feed(mouse_button(true, SDL_BUTTON_RIGHT));
  EXPECT_EQ(read().hold, 0x4000u);
  set_suspended(true);
  set_suspended(false);
  EXPECT_EQ(read().hold, 0u);

  feed(mouse_button(true, SDL_BUTTON_RIGHT));
  feed(mouse_button(false, SDL_BUTTON_RIGHT));
  EXPECT_EQ(read().hold, 0u);
}

TEST_F(HostInput, PointerModeClicksAndWheel) {
  start();
  set_pointer(true);
  feed(mouse_button(true, SDL_BUTTON_LEFT, 300, 200));
  feed(mouse_button(false, SDL_BUTTON_LEFT, 300, 200));
  feed(mouse_button(true, SDL_BUTTON_LEFT, 310, 210));
  feed(mouse_button(true, SDL_BUTTON_MIDDLE, 999, 999));  // ignored, position too
  EXPECT_EQ(d::g_clicks, 2);
  EXPECT_EQ(d::g_ptr_x, 310.0f);
  EXPECT_EQ(d::g_ptr_y, 210.0f);
  EXPECT_EQ(read().hold, 0u);  // the left button does not reach its binding
  feed(wheel(1));
  EXPECT_EQ(holds(4), (std::vector<std::uint32_t>{0x0200, 0x0200, 0x0200, 0}));
  feed(wheel(-2));
  EXPECT_EQ(holds(4), (std::vector<std::uint32_t>{0x0100, 0x0100, 0x0100, 0}));
}

TEST_F(HostInput, MouseCaptureMotionAndWheel) {
  start("[mouse]\nsensitivity = 0.05\nwheel_frames = 3\n");
  // Without a window the mouse cannot be captured.
  feed(mouse_button(true, SDL_BUTTON_LEFT));
  feed(motion(40, 0));
  feed(wheel(1));
  InputState s = read();
  EXPECT_FALSE(d::g_captured);
  EXPECT_EQ(s.rx, 0.0f);
  EXPECT_EQ(s.hold, 0u);

  make_window();
  feed(mouse_button(true, SDL_BUTTON_LEFT));  // captures; not a press
  EXPECT_TRUE(d::g_captured);
  EXPECT_EQ(read().hold, 0u);
  feed(mouse_button(true, SDL_BUTTON_LEFT));  // now the game's X
  feed(mouse_button(true, 9));                // button 9 counts as mouse 5 (R)
  EXPECT_EQ(read().hold, 0x2010u);
  feed(mouse_button(false, SDL_BUTTON_LEFT));
  feed(mouse_button(false, 9));

  // Motion: the mean of this read's and the previous read's motion; moving
  // the mouse up looks up.
  feed(motion(10, 0));
  feed(motion(10, -4));
  s = read();
  EXPECT_FLOAT_EQ(s.rx, 0.5f);   // (0 + 20 * 0.05) / 2
  EXPECT_FLOAT_EQ(s.ry, 0.1f);
  s = read();
  EXPECT_FLOAT_EQ(s.rx, 0.5f);   // (1 + 0) / 2
  EXPECT_EQ(read().rx, 0.0f);
  feed(motion(1000, 0));
  EXPECT_EQ(read().rx, 1.0f);    // clamped
  read();

  // Each notch presses its binding (wheel up: D-pad left) for 3 reads, a new
  // notch restarts the count.
  feed(wheel(1));
  feed(wheel(1));
  EXPECT_EQ(holds(2), (std::vector<std::uint32_t>{0x0800, 0x0800}));
  feed(wheel(1));
  EXPECT_EQ(holds(4), (std::vector<std::uint32_t>{0x0800, 0x0800, 0x0800, 0}));

  // Escape releases the capture; the next left click captures again.
  feed(key(true, SDL_SCANCODE_ESCAPE));
  EXPECT_FALSE(d::g_captured);
  EXPECT_TRUE(d::g_freed);
  feed(motion(10, 0));
  EXPECT_EQ(read().rx, 0.0f);
  feed(mouse_button(true, SDL_BUTTON_LEFT));
  EXPECT_TRUE(d::g_captured);
  EXPECT_FALSE(d::g_freed);
  // Focus loss releases the capture and the held mouse buttons.
  feed(mouse_button(true, SDL_BUTTON_RIGHT));
  EXPECT_EQ(read().hold, 0x8000u);
  feed(simple(SDL_EVENT_WINDOW_FOCUS_LOST));
  EXPECT_FALSE(d::g_captured);
  EXPECT_EQ(read().hold, 0u);

  // Inverted Y.
  {
    std::lock_guard lock(d::g_m);
    d::g_cfg.invert_y = true;
  }
  feed(mouse_button(true, SDL_BUTTON_LEFT));
  feed(motion(0, -4));
  EXPECT_FLOAT_EQ(read().ry, -0.1f);
}

TEST_F(HostInput, TapsLastTheirReads) {
  start();
  tap(0x4000);
  EXPECT_EQ(holds(4), (std::vector<std::uint32_t>{0x4000, 0x4000, 0x4000, 0}));
  tap(0x0200);
  read();
  tap(0x0200);  // restarts the count
  tap(0x0100);
  EXPECT_EQ(holds(4), (std::vector<std::uint32_t>{0x0300, 0x0300, 0x0300, 0}));
  set_suspended(true);
  tap(0x8000);
  EXPECT_EQ(read().hold, 0u);  // suspended reads do not use up the tap
  set_suspended(false);
  EXPECT_EQ(holds(4), (std::vector<std::uint32_t>{0x8000, 0x8000, 0x8000, 0}));
}

TEST_F(HostInput, RepeatHeldReleasesSomeReads) {
  start();
  feed(key(true, SDL_SCANCODE_RETURN));  // A
  feed(key(true, SDL_SCANCODE_E));       // Y, not repeated
  repeat_held(0x8000, 3000);
  for (int n = 1; n <= 24; ++n) {
    const bool released = n % 8 == 6 || n % 8 == 7;
    EXPECT_EQ(read().hold, released ? 0x1000u : 0x9000u) << "read " << n;
  }
  // Letting go restarts the count.
  feed(key(false, SDL_SCANCODE_RETURN));
  EXPECT_EQ(read().hold, 0x1000u);
  feed(key(true, SDL_SCANCODE_RETURN));
  EXPECT_EQ(holds(6), (std::vector<std::uint32_t>{0x9000, 0x9000, 0x9000, 0x9000, 0x9000, 0x1000}));
  // After the window A stays pressed.
  repeat_held(0x8000, 20);
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  for (std::uint32_t h : holds(16)) EXPECT_EQ(h, 0x9000u);
}

TEST_F(HostInput, HotPlugAndPressLog) {
  start();
  testing::internal::CaptureStdout();
  VirtualPad& p = add_pad();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("input: gamepad connected: Test pad\n"), std::string::npos) << out;
  ASSERT_EQ(d::g_pads.count(p.id), 1u);

  testing::internal::CaptureStdout();
  for (int i = 0; i < 13; ++i) {
    if (i == 11) set_suspended(true);
    p.button(SDL_GAMEPAD_BUTTON_SOUTH, true);
    pump();
    p.button(SDL_GAMEPAD_BUTTON_SOUTH, false);
    pump();
  }
  out = testing::internal::GetCapturedStdout();
  const std::string line = "input: controller " + std::to_string(p.id) + " button a -> game buttons 00004000";
  std::size_t count = 0;
  for (std::size_t at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) ++count;
  EXPECT_EQ(count, 12u) << out;
  EXPECT_NE(out.find(line + " (menu open: for the launcher)\n"), std::string::npos) << out;

  p.detach();
  pump();
  EXPECT_TRUE(d::g_pads.empty());
  // Events for pads that are not open are ignored.
  SDL_Event e{};
  e.type = SDL_EVENT_GAMEPAD_BUTTON_DOWN;
  e.gbutton.which = 12345;
  feed(e);
  feed(touch(SDL_EVENT_GAMEPAD_TOUCHPAD_DOWN, 12345, 0, 0.5f, 0.5f));
  EXPECT_FALSE(read().touched);
  // A pad that cannot be opened stays unopened.
  e.type = SDL_EVENT_GAMEPAD_ADDED;
  e.gdevice.which = 12345;
  testing::internal::CaptureStderr();
  feed(e);
  EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("input: cannot open controller 12345: ", 0), 0u);
  EXPECT_TRUE(d::g_pads.empty());
}

TEST_F(HostInput, PadsConnectedAtStartAreOpened) {
  VirtualPad p;  // attached before start; its added event not yet handled
  start();
  EXPECT_NE(start_output_.find("input: gamepad connected: Test pad\n"), std::string::npos) << start_output_;
  EXPECT_EQ(start_output_.find("no controller connected"), std::string::npos);
  EXPECT_EQ(d::g_pads.size(), 1u);
  p.detach();
  pump();
}

TEST_F(HostInput, RumbleIsPlayedOnEveryPad) {
  start();
  VirtualPad& a = add_pad();
  VirtualPad& b = add_pad();
  struct Case {
    float strength;
    unsigned ms;
    Uint16 expect;
  };
  for (const Case& c : {Case{0.5f, 100, 32767}, Case{3.0f, 50, 65535}, Case{-1.0f, 10, 0}, Case{0, 0, 0}}) {
    rumble(c.strength, c.ms);
    {
      std::lock_guard lock(d::g_m);
      EXPECT_TRUE(d::g_rumble_pending);
      d::play_rumble_locked();
      EXPECT_FALSE(d::g_rumble_pending);
    }
    for (VirtualPad* p : {&a, &b}) {
      EXPECT_EQ(p->rumble.low, c.expect) << c.strength;
      EXPECT_EQ(p->rumble.high, c.expect) << c.strength;
    }
  }
  const int calls = a.rumble.calls;
  {
    std::lock_guard lock(d::g_m);
    d::play_rumble_locked();  // nothing pending
  }
  EXPECT_EQ(a.rumble.calls, calls);
}

TEST_F(HostInput, SaveBindingsThenANewStartReproducesTheControls) {
  EXPECT_FALSE(save_bindings());  // before init
  start();
  {
    std::lock_guard lock(d::g_m);
    Config& c = d::g_cfg;
    c.keys.erase(SDL_SCANCODE_SPACE);                                   // removed default
    c.keys[SDL_SCANCODE_LEFTBRACKET] = Target{0x2000 | 0x8000, -1, 0};  // "[" -> a+x
    c.keys[SDL_SCANCODE_SEMICOLON] = Target{0, 3, -1};                  // rstick_down
    c.keys[SDL_SCANCODE_RETURN2] = Target{0x0002, -1, 0};               // shares the name "Return"
    c.keys[SDL_SCANCODE_KP_HASH] = Target{0x0008, -1, 0};               // "Keypad #"
    c.keys[0] = Target{0x10000, -1, 0};                                 // no SDL name
    c.keys[kWheelUp] = Target{0, 0, -1};
    c.nintendo = false;
    fill_layout_defaults(c);
    c.pad.erase(SDL_GAMEPAD_BUTTON_NORTH);
    c.pad[SDL_GAMEPAD_BUTTON_LEFT_PADDLE1] = 0xA000;
    c.pad[kLeftTrigger] = 0x0010;
    c.deadzone = 0.25f;
    c.sensitivity = 0.125f;
    c.invert_y = true;
    c.wheel_frames = 5;
  }
  const Config before = d::g_cfg;
  ASSERT_TRUE(save_bindings());
  EXPECT_FALSE(fs::exists(dir_ / "input.ini.tmp"));

  reset();
  testing::internal::CaptureStderr();
  start();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // every line read back
  EXPECT_EQ(start_output_.rfind("input: loaded " + (dir_ / "input.ini").string() + "\n", 0), 0u) << start_output_;
  const Config& after = d::g_cfg;
  ASSERT_EQ(after.keys.size(), before.keys.size());
  for (const auto& [code, t] : before.keys) {
    ASSERT_EQ(after.keys.count(code), 1u) << code;
    EXPECT_EQ(after.keys.at(code).bits, t.bits) << code;
    EXPECT_EQ(after.keys.at(code).axis, t.axis) << code;
    EXPECT_EQ(after.keys.at(code).direction, t.direction) << code;
  }
  EXPECT_EQ(after.keys.count(SDL_SCANCODE_SPACE), 0u);
  EXPECT_EQ(after.pad, before.pad);
  EXPECT_TRUE(after.pad_set);
  EXPECT_EQ(after.nintendo, false);
  EXPECT_EQ(after.deadzone, 0.25f);
  EXPECT_EQ(after.sensitivity, 0.125f);
  EXPECT_EQ(after.invert_y, true);
  EXPECT_EQ(after.wheel_frames, 5);

  // The reloaded "[" binding drives the game.
  feed(key(true, SDL_SCANCODE_LEFTBRACKET));
  EXPECT_EQ(read().hold, 0xA000u);
}

TEST_F(HostInput, HandWrittenFileAtStart) {
  testing::internal::CaptureStderr();
  start("# my controls\n[gamepad]\nlayout = xbox\ndeadzone = 0.3\n\n[bindings]\nSpace = x  ; jump\nW = fly # oops\n");
  const std::string ini = (dir_ / "input.ini").string();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), ini + ":8: ignored \"W = fly\"\n");
  EXPECT_NE(start_output_.find("input: loaded " + ini + "\n"), std::string::npos);
  EXPECT_FLOAT_EQ(d::g_cfg.deadzone, 0.3f);
  EXPECT_FALSE(d::g_cfg.nintendo);
  EXPECT_EQ(d::g_cfg.pad.at(SDL_GAMEPAD_BUTTON_SOUTH), 0x8000u);
  feed(key(true, SDL_SCANCODE_SPACE));
  feed(key(true, SDL_SCANCODE_W));
  InputState s = read();
  EXPECT_EQ(s.hold, 0x10002000u);  // Space is X; W kept its default
  EXPECT_EQ(s.ly, 1.0f);
}

// Guest threads read while the main thread feeds events and suspends.
TEST_F(HostInput, ReadsFromOtherThreads) {
  start();
  std::atomic<bool> stop{false};
  std::atomic<long> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t)
    readers.emplace_back([&] {
      while (!stop) {
        const InputState s = read();
        if (s.lx < -1 || s.lx > 1 || s.ly < -1 || s.ly > 1) ++bad;
        tap(0x0001);
        rumble(0.1f, 1);
      }
    });
  for (int i = 0; i < 2000; ++i) {
    feed(key(i % 2 == 0, SDL_SCANCODE_W));
    feed(key(i % 3 == 0, SDL_SCANCODE_D));
    if (i % 100 == 0) set_suspended(i % 200 == 0);
    repeat_held(0x8000, 5);
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
}
