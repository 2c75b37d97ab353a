// The Controls page back end: rows and names, rebinding from events in both
// columns, clearing and resetting, the options, and button hints on virtual
// controllers of each kind (SDL gives them their real gamepad types).
#include "input/controls_page.h"

#include "input/host_input.h"
#include "input/host_state.h"
#include "input/pointer_window.h"
#include "tests/input/sdl_events.h"
#include "tests/input/virtual_pad.h"

#include <gtest/gtest.h>

#include <SDL3/SDL.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace zorv::test {
namespace {

namespace d = input::detail;
using input::bind_from_event;
using input::key_names;
using input::pad_names;
using input::pad_prompt;

void pump() {
  SDL_Event e;
  while (SDL_PollEvent(&e)) input::handle_event(&e);
}

SDL_Event trigger(SDL_GamepadAxis axis, Sint16 value) {
  SDL_Event e{};
  e.type = SDL_EVENT_GAMEPAD_AXIS_MOTION;
  e.gaxis.axis = static_cast<Uint8>(axis);
  e.gaxis.value = value;
  return e;
}
bool bind(const char* target, bool pad, const SDL_Event& e) { return bind_from_event(target, pad, &e); }

input::Config config() {
  std::lock_guard lock(d::g_m);
  return d::g_cfg;
}

bool same_bindings(const input::Config& a, const input::Config& b) {
  if (a.pad != b.pad || a.keys.size() != b.keys.size()) return false;
  for (auto ia = a.keys.begin(), ib = b.keys.begin(); ia != a.keys.end(); ++ia, ++ib)
    if (ia->first != ib->first || input::target_name(ia->second) != input::target_name(ib->second)) return false;
  return true;
}

// Host input as after a start without a controls file and without pads.
class ControlsPage : public testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override {
    pads_.clear();
    pump();
    reset();
  }
  static void reset() {
    std::lock_guard lock(d::g_m);
    d::reset_locked();
    input::fill_layout_defaults(d::g_cfg);
  }
  VirtualPad& add_pad(PadKind kind) {
    pads_.push_back(std::make_unique<VirtualPad>(kind));
    pump();
    return *pads_.back();
  }
  void remove_pad(VirtualPad& pad) {
    pad.detach();
    pump();
  }
  static void set_layout(bool nintendo) {
    input::ControlOptions o = input::control_options();
    o.nintendo_layout = nintendo;
    input::set_control_options(o);
  }

  std::vector<std::unique_ptr<VirtualPad>> pads_;
};

TEST_F(ControlsPage, RowsAndTheirSources) {
  const auto& rows = input::binding_rows();
  ASSERT_EQ(rows.size(), 25u);
  EXPECT_STREQ(rows[0].target, "a");
  EXPECT_STREQ(rows[4].label, "X + A together");
  EXPECT_STREQ(rows[9].label, "+ (Start)");
  EXPECT_STREQ(rows[24].target, "rstick_right");
  EXPECT_STREQ(rows[24].label, "Camera right");
  for (std::size_t i = 0; i < rows.size(); ++i) {
    input::Target t;
    ASSERT_TRUE(input::parse_target(rows[i].target, t)) << rows[i].target;
    EXPECT_EQ(input::target_name(t), rows[i].target);  // the name the bindings compare with
    EXPECT_EQ(rows[i].pad_allowed, t.axis < 0) << rows[i].target;
    EXPECT_EQ(rows[i].pad_allowed, i < 17);
  }

  EXPECT_EQ(key_names("a"), "F, Return, Right click");
  EXPECT_EQ(key_names("b"), "Backspace, Space");
  EXPECT_EQ(key_names("a+x"), "Mouse 4");
  EXPECT_EQ(key_names("right"), "Right, Wheel down");
  EXPECT_EQ(key_names("none"), "");
  EXPECT_EQ(key_names("A"), "");  // compared with the written name exactly
  EXPECT_EQ(pad_names("a"), "B / Circle");
  EXPECT_EQ(pad_names("zr"), "RT / R2");
  EXPECT_EQ(pad_names("lstick_up"), "Left stick");
  EXPECT_EQ(pad_names("rstick_left"), "Right stick");
  EXPECT_EQ(pad_names("a+x"), "");
  EXPECT_EQ(pad_names("bogus"), "");
  set_layout(false);
  EXPECT_EQ(pad_names("a"), "A / Cross");

  // Every source the page can show, by its gamepad code.
  const struct {
    int code;
    const char* label;
  } labels[] = {{0, "A / Cross"},     {1, "B / Circle"}, {2, "X / Square"},  {3, "Y / Triangle"},
                {4, "Back / Create"}, {6, "Start / Options"}, {7, "L3"},     {8, "R3"},
                {9, "LB / L1"},       {10, "RB / R1"},   {11, "D-pad up"},    {14, "D-pad right"},
                {16, "Paddle 1"},     {19, "Paddle 4"},  {20, "Touchpad"},    {200, "LT / L2"},
                {201, "RT / R2"},     {5, "guide"},      {21, "misc2"}};
  for (const auto& l : labels) {
    {
      std::lock_guard lock(d::g_m);
      d::g_cfg.pad = {{l.code, 0x0002}};
    }
    EXPECT_EQ(pad_names("home"), l.label) << l.code;
  }
}

TEST_F(ControlsPage, GamepadColumnKeepsOneSourcePerControl) {
  VirtualPad& pad = add_pad(PadKind::Generic);
  // "x" onto the button that carries "a" (east, in the "nintendo" layout).
  ASSERT_TRUE(bind("x", true, gamepad_button(SDL_GAMEPAD_BUTTON_EAST)));
  EXPECT_EQ(input::pad_buttons_for(SDL_GAMEPAD_BUTTON_EAST), 0x2000u);
  EXPECT_EQ(input::pad_buttons_for(SDL_GAMEPAD_BUTTON_NORTH), 0u);  // X's old button is free
  EXPECT_EQ(pad_names("a"), "");
  EXPECT_EQ(pad_names("x"), "B / Circle");
  pad.button(SDL_GAMEPAD_BUTTON_EAST, true);  // the real pad now gives X
  pump();
  EXPECT_EQ(input::read().hold & 0xE000u, 0x2000u);
  pad.button(SDL_GAMEPAD_BUTTON_EAST, false);
  pump();

  ASSERT_TRUE(bind("a+x", true, gamepad_button(SDL_GAMEPAD_BUTTON_SOUTH)));
  EXPECT_EQ(input::pad_buttons_for(SDL_GAMEPAD_BUTTON_SOUTH), 0xA000u);
  EXPECT_EQ(pad_names("a+x"), "A / Cross");
  EXPECT_EQ(pad_names("x"), "B / Circle");  // exact bits: a+x is not x

  // Triggers count when pulled more than half.
  EXPECT_FALSE(bind("home", true, trigger(SDL_GAMEPAD_AXIS_RIGHT_TRIGGER, 16384)));
  ASSERT_TRUE(bind("home", true, trigger(SDL_GAMEPAD_AXIS_RIGHT_TRIGGER, 16385)));
  EXPECT_EQ(input::pad_buttons_for(input::kRightTrigger), 0x0002u);
  EXPECT_EQ(input::pad_buttons_for(SDL_GAMEPAD_BUTTON_RIGHT_SHOULDER), 0x0010u);
  EXPECT_EQ(pad_names("zr"), "");  // the trigger lost its old control
  ASSERT_TRUE(bind("zr", true, trigger(SDL_GAMEPAD_AXIS_LEFT_TRIGGER, 32767)));
  EXPECT_EQ(pad_names("zr"), "LT / L2");

  // Events that cannot bind change nothing.
  const input::Config before = config();
  SDL_Event motion{};
  motion.type = SDL_EVENT_MOUSE_MOTION;
  const struct {
    const char* target;
    SDL_Event event;
  } refused[] = {
      {"a", gamepad_button(SDL_GAMEPAD_BUTTON_GUIDE)},
      {"a", gamepad_button(SDL_GAMEPAD_BUTTON_MISC1)},
      {"a", gamepad_button(SDL_GAMEPAD_BUTTON_TOUCHPAD)},
      {"a", trigger(SDL_GAMEPAD_AXIS_LEFTX, 32767)},
      {"a", key(true, SDL_SCANCODE_G)},
      {"a", motion},
      {"lstick_up", gamepad_button(SDL_GAMEPAD_BUTTON_SOUTH)},
      {"bogus", gamepad_button(SDL_GAMEPAD_BUTTON_SOUTH)},
  };
  for (const auto& r : refused) EXPECT_FALSE(bind_from_event(r.target, true, &r.event)) << r.target;
  EXPECT_FALSE(bind_from_event("a", true, nullptr));
  EXPECT_TRUE(same_bindings(config(), before));
}

TEST_F(ControlsPage, KeyboardColumnKeepsOneSourcePerControl) {
  ASSERT_TRUE(bind("x", false, key(true, SDL_SCANCODE_SPACE)));
  EXPECT_EQ(key_names("x"), "Space");  // the left click lost "x"
  EXPECT_EQ(key_names("b"), "Backspace");
  ASSERT_TRUE(bind("lstick_up", false, wheel(-2)));  // sticks bind on keys and the mouse
  EXPECT_EQ(key_names("lstick_up"), "Wheel down");
  EXPECT_EQ(key_names("right"), "Right");
  ASSERT_TRUE(bind("a+x", false, mouse_button(true, 7)));  // any higher button is mouse 5
  EXPECT_EQ(key_names("a+x"), "Mouse 5");
  ASSERT_TRUE(bind("home", false, mouse_button(true, SDL_BUTTON_MIDDLE)));
  EXPECT_EQ(key_names("home"), "Middle click");
  EXPECT_EQ(key_names("rstick"), "");

  const input::Config before = config();
  const struct {
    const char* target;
    SDL_Event event;
  } refused[] = {
      {"a", key(true, SDL_SCANCODE_G, true)},  // a repeat
      {"a", key(false, SDL_SCANCODE_G)},       // key up
      {"a", wheel(0)},
      {"a", wheel(std::nanf(""))},
      {"a", gamepad_button(SDL_GAMEPAD_BUTTON_SOUTH)},
      {"nonsense", key(true, SDL_SCANCODE_G)},
  };
  for (const auto& r : refused) EXPECT_FALSE(bind_from_event(r.target, false, &r.event)) << r.target;
  EXPECT_TRUE(same_bindings(config(), before));
}

TEST_F(ControlsPage, ClearResetAndOptions) {
  const input::Config defaults = config();
  input::clear_binding("a", false);
  EXPECT_EQ(key_names("a"), "");
  EXPECT_EQ(pad_names("a"), "B / Circle");  // the other column stays
  input::clear_binding("a", true);
  EXPECT_EQ(pad_names("a"), "");
  ASSERT_TRUE(bind("a+x", true, gamepad_button(SDL_GAMEPAD_BUTTON_DPAD_LEFT)));
  input::clear_binding("x", true);  // exact bits: "a+x" is not "x"
  EXPECT_EQ(pad_names("x"), "");
  EXPECT_EQ(pad_names("a+x"), "D-pad left");
  input::clear_binding("lstick_up", true);  // a stick has no gamepad binding to clear
  input::clear_binding("bogus", false);
  EXPECT_EQ(key_names("lstick_up"), "W");
  input::clear_binding("lstick_up", false);
  EXPECT_EQ(key_names("lstick_up"), "");
  ASSERT_TRUE(bind("y", false, key(true, SDL_SCANCODE_G)));

  // Reset: exactly the defaults (the extra G binding goes too); options stay.
  input::set_control_options({true, 0.2f, true});
  input::reset_bindings();
  EXPECT_TRUE(same_bindings(config(), defaults));
  EXPECT_EQ(key_names("y"), "E");
  EXPECT_FLOAT_EQ(input::control_options().sensitivity, 0.2f);
  EXPECT_TRUE(input::control_options().invert_y);

  // A new sensitivity alone keeps custom gamepad bindings; a new layout
  // brings that layout's defaults.
  ASSERT_TRUE(bind("home", true, gamepad_button(SDL_GAMEPAD_BUTTON_DPAD_UP)));
  input::set_control_options({true, 0.1f, false});
  EXPECT_EQ(input::pad_buttons_for(SDL_GAMEPAD_BUTTON_DPAD_UP), 0x0002u);
  const input::ControlOptions o = input::control_options();
  EXPECT_TRUE(o.nintendo_layout);
  EXPECT_FLOAT_EQ(o.sensitivity, 0.1f);
  EXPECT_FALSE(o.invert_y);
  set_layout(false);
  EXPECT_EQ(input::pad_buttons_for(SDL_GAMEPAD_BUTTON_DPAD_UP), 0x0200u);
  EXPECT_EQ(input::pad_buttons_for(SDL_GAMEPAD_BUTTON_SOUTH), 0x8000u);
  input::reset_bindings();  // keeps the "xbox" layout
  EXPECT_EQ(input::pad_buttons_for(SDL_GAMEPAD_BUTTON_SOUTH), 0x8000u);
  set_layout(true);
  EXPECT_TRUE(same_bindings(config(), defaults));

  for (int b : {5, 15, 20}) EXPECT_TRUE(input::is_settings_button(b)) << b;
  for (int b : {-1, 0, 4, 21, 200}) EXPECT_FALSE(input::is_settings_button(b)) << b;
  EXPECT_EQ(input::pad_buttons_for(SDL_GAMEPAD_BUTTON_GUIDE), 0u);
  EXPECT_EQ(input::pad_buttons_for(-3), 0u);
}

TEST_F(ControlsPage, PromptsNameTheButtonAsTheControllerShowsIt) {
  EXPECT_EQ(pad_prompt("a"), "");  // no controller
  const struct {
    const char* target;
    const char* ps;   // PlayStation 4 style
    const char* sw;   // Switch Pro style
    const char* xb;   // Xbox style
  } cases[] = {
      // "nintendo" layout defaults: A on the east button, B south, X north, Y west.
      {"a", "Circle", "A", "B"},
      {"b", "Cross", "B", "A"},
      {"x", "Triangle", "X", "Y"},
      {"y", "Square", "Y", "X"},
      {"plus", "Create", "-", "View"},  // on the back button
      {"minus", "Options", "+", "Menu"},
      {"zl", "L2", "ZL", "LT"},
      {"zr", "R2", "ZR", "RT"},
      {"l", "L1", "L", "LB"},
      {"r", "R1", "R", "RB"},
      {"lstick", "L3", "LS", "LS"},
      {"rstick", "R3", "RS", "RS"},
      {"up", "D-pad up", "D-pad up", "D-pad up"},
      {"a+x", "", "", ""},       // no gamepad source
      {"lstick_up", "", "", ""},  // a stick
      {"bogus", "", "", ""},
  };
  const struct {
    PadKind kind;
    SDL_GamepadType type;
  } kinds[] = {{PadKind::PlayStation4, SDL_GAMEPAD_TYPE_PS4},
               {PadKind::SwitchPro, SDL_GAMEPAD_TYPE_NINTENDO_SWITCH_PRO},
               {PadKind::XboxOne, SDL_GAMEPAD_TYPE_XBOXONE}};
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE(static_cast<int>(kinds[k].type));
    VirtualPad& pad = add_pad(kinds[k].kind);
    {
      std::lock_guard lock(d::g_m);
      ASSERT_EQ(d::g_pads.size(), 1u);
      ASSERT_EQ(SDL_GetGamepadType(d::g_pads.begin()->second.gamepad), kinds[k].type);
    }
    for (const auto& c : cases) EXPECT_EQ(pad_prompt(c.target), k == 0 ? c.ps : k == 1 ? c.sw : c.xb) << c.target;
    remove_pad(pad);
  }
  EXPECT_EQ(pad_prompt("a"), "");

  // The face buttons follow the layout: with "xbox", A sits south.
  set_layout(false);
  VirtualPad& sw = add_pad(PadKind::SwitchPro);
  EXPECT_EQ(pad_prompt("a"), "B");
  EXPECT_EQ(pad_prompt("plus"), "-");
  // Several controllers: the one with the lowest id decides.
  add_pad(PadKind::PlayStation4);
  EXPECT_EQ(pad_prompt("a"), "B");
  remove_pad(sw);
  EXPECT_EQ(pad_prompt("a"), "Cross");
}

// update plays the latest rumble request on every open controller, once.
TEST_F(ControlsPage, UpdatePlaysRumbleOnEveryController) {
  VirtualPad& ps = add_pad(PadKind::PlayStation4);
  VirtualPad& sw = add_pad(PadKind::SwitchPro);
  VirtualPad& xb = add_pad(PadKind::XboxOne);
  const struct {
    float strength;
    unsigned ms;
    Uint16 value;
  } steps[] = {{0.5f, 200, 32767}, {2.0f, 100, 65535}, {0.25f, 50, 16383}, {0, 0, 0}};
  int calls = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.strength);
    input::rumble(1.0f, 10);  // replaced before the pass: only the latest is played
    input::rumble(s.strength, s.ms);
    input::update();
    ++calls;
    for (VirtualPad* p : {&ps, &sw, &xb}) {
      EXPECT_EQ(p->rumble.calls, calls);
      EXPECT_EQ(p->rumble.low, s.value);
      EXPECT_EQ(p->rumble.high, s.value);
    }
  }
  input::update();  // nothing pending
  EXPECT_EQ(ps.rumble.calls, calls);
}

}  // namespace
}  // namespace zorv::test
