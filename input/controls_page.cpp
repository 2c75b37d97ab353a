/*
 * Turns requests from a settings screen into edits of the two source maps in g_cfg, and turns
 * those maps back into readable names. An edit first parses the target name and translates the SDL
 * event to a source code, and takes g_m only once both have succeeded, so a refused event leaves
 * the old binding in place. Keyboard and mouse sources are matched by target name, gamepad sources
 * by their exact button bits. The helpers that touch g_cfg take no lock themselves and rely on
 * their caller holding g_m.
 */
#include "input/controls_page.h"

#include "input/bindings.h"
#include "input/host_state.h"

namespace zorv::input {

using namespace detail;

namespace {

// The separator depends on the text so far, not on the item's position: {"Q", "E"} gives "Q, E",
// and an empty list gives an empty string.
std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& s : items) {
    if (!out.empty()) out += ", ";
    out += s;
  }
  return out;
}

// How the page names a gamepad source: both families' names where they
// differ, else SDL's button string.
std::string pad_source_label(int code) {
  // The trigger codes share one number space with SDL's button values, so a single int can name
  // any gamepad source here and as a key of g_cfg.pad.
  switch (code) {
    case SDL_GAMEPAD_BUTTON_SOUTH: return "A / Cross";
    case SDL_GAMEPAD_BUTTON_EAST: return "B / Circle";
    case SDL_GAMEPAD_BUTTON_WEST: return "X / Square";
    case SDL_GAMEPAD_BUTTON_NORTH: return "Y / Triangle";
    case SDL_GAMEPAD_BUTTON_BACK: return "Back / Create";
    case SDL_GAMEPAD_BUTTON_START: return "Start / Options";
    case SDL_GAMEPAD_BUTTON_LEFT_STICK: return "L3";
    case SDL_GAMEPAD_BUTTON_RIGHT_STICK: return "R3";
    case SDL_GAMEPAD_BUTTON_LEFT_SHOULDER: return "LB / L1";
    case SDL_GAMEPAD_BUTTON_RIGHT_SHOULDER: return "RB / R1";
    case SDL_GAMEPAD_BUTTON_DPAD_UP: return "D-pad up";
    case SDL_GAMEPAD_BUTTON_DPAD_DOWN: return "D-pad down";
    case SDL_GAMEPAD_BUTTON_DPAD_LEFT: return "D-pad left";
    case SDL_GAMEPAD_BUTTON_DPAD_RIGHT: return "D-pad right";
    case SDL_GAMEPAD_BUTTON_RIGHT_PADDLE1: return "Paddle 1";
    case SDL_GAMEPAD_BUTTON_LEFT_PADDLE1: return "Paddle 2";
    case SDL_GAMEPAD_BUTTON_RIGHT_PADDLE2: return "Paddle 3";
    case SDL_GAMEPAD_BUTTON_LEFT_PADDLE2: return "Paddle 4";
    case SDL_GAMEPAD_BUTTON_TOUCHPAD: return "Touchpad";
    case kLeftTrigger: return "LT / L2";
    case kRightTrigger: return "RT / R2";
    default: return pad_source_name(code);
  }
}

// Screen name of a key or mouse code.
std::string key_label(int code) {
  // Mouse codes are tested first because they index their own label table relative to kMouseFirst;
  // what remains must be a valid scancode before the cast, and anything else gets an empty name.
  if (code >= kMouseFirst && code <= kMouseLast) return kMouseLabels[code - kMouseFirst];
  if (code < 0 || code >= kScancodeLimit) return {};
  const char* n = SDL_GetScancodeName(static_cast<SDL_Scancode>(code));
  return n ? std::string(n) : std::string();
}

// A negative axis marks a target made of button bits; 0 and above is a stick direction, which has
// no place in the gamepad map.
bool is_stick(const Target& t) { return t.axis >= 0; }

// Compares whole masks, not overlapping bits, so clearing "a" leaves a source bound to the pair
// "a+x" alone. The caller must hold g_m.
void erase_pad_bits(std::uint32_t bits) {
  std::erase_if(g_cfg.pad, [bits](const auto& entry) { return entry.second == bits; });
}

// Goes by name because a key target can be a stick direction as well as button bits, so comparing
// bits would not be enough. The caller must hold g_m.
void erase_keys_named(const std::string& target) {
  std::erase_if(g_cfg.keys, [&target](const auto& entry) { return target_name(entry.second) == target; });
}

// The gamepad code an event selects for the gamepad column, -1 for none.
int pad_event_code(const SDL_Event& e) {
  if (e.type == SDL_EVENT_GAMEPAD_AXIS_MOTION) {
    // Full pull is 32767, so 16385 is the lowest value accepted. A trigger resting slightly off
    // zero therefore cannot bind itself while the page waits for a button.
    if (e.gaxis.value < 16385) return -1;  // more than half pulled
    if (e.gaxis.axis == SDL_GAMEPAD_AXIS_LEFT_TRIGGER) return kLeftTrigger;
    if (e.gaxis.axis == SDL_GAMEPAD_AXIS_RIGHT_TRIGGER) return kRightTrigger;
    return -1;
  }
  if (e.type == SDL_EVENT_GAMEPAD_BUTTON_DOWN) {
    const int b = e.gbutton.button;
    // The range check keeps values that are not SDL buttons out of the map, where refresh() would
    // later cast them back to a button.
    if (b >= SDL_GAMEPAD_BUTTON_COUNT || is_settings_button(b)) return -1;
    return b;
  }
  return -1;
}

// The key or mouse code an event selects for the keyboard column, -1 for none.
int key_event_code(const SDL_Event& e) {
  switch (e.type) {
    case SDL_EVENT_MOUSE_WHEEL:
      if (e.wheel.y > 0) return kWheelUp;
      if (e.wheel.y < 0) return kWheelDown;
      return -1;  // no vertical turn (or not a number)
    case SDL_EVENT_MOUSE_BUTTON_DOWN:
      switch (e.button.button) {
        case SDL_BUTTON_LEFT: return kMouseLeft;
        case SDL_BUTTON_MIDDLE: return kMouseMiddle;
        case SDL_BUTTON_RIGHT: return kMouseRight;
        case SDL_BUTTON_X1: return kMouseX1;
        default: return kMouseX2;
      }
    case SDL_EVENT_KEY_DOWN: {
      // A key still held from before the page began waiting sends repeats, which must not count as
      // the user's choice.
      if (e.key.repeat) return -1;
      const int sc = static_cast<int>(e.key.scancode);
      return sc >= 0 && sc < kScancodeLimit ? sc : -1;
    }
    default:
      return -1;
  }
}

bool is_playstation(SDL_GamepadType t) {
  return t == SDL_GAMEPAD_TYPE_PS3 || t == SDL_GAMEPAD_TYPE_PS4 || t == SDL_GAMEPAD_TYPE_PS5;
}
bool is_nintendo(SDL_GamepadType t) {
  return t == SDL_GAMEPAD_TYPE_NINTENDO_SWITCH_PRO || t == SDL_GAMEPAD_TYPE_NINTENDO_SWITCH_JOYCON_PAIR;
}

}  // namespace

const std::vector<BindingRow>& binding_rows() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid. The eight stick rows have pad_allowed false, in line with bind_from_event, which
  // refuses stick targets for the gamepad.
  static const std::vector<BindingRow> rows = {
      {"a", "A", true},
      {"b", "B", true},
      {"x", "X", true},
      {"y", "Y", true},
      {"a+x", "X + A together", true},
      {"l", "L", true},
      {"r", "R", true},
      {"zl", "ZL", true},
      {"zr", "ZR", true},
      {"plus", "+ (Start)", true},
      {"minus", "- (Select)", true},
      {"lstick", "Left stick click", true},
      {"rstick", "Right stick click", true},
      {"up", "D-pad up", true},
      {"down", "D-pad down", true},
      {"left", "D-pad left", true},
      {"right", "D-pad right", true},
      {"lstick_up", "Move up", false},
      {"lstick_down", "Move down", false},
      {"lstick_left", "Move left", false},
      {"lstick_right", "Move right", false},
      {"rstick_up", "Camera up", false},
      {"rstick_down", "Camera down", false},
      {"rstick_left", "Camera left", false},
      {"rstick_right", "Camera right", false},
  };
  return rows;
}

std::string key_names(const std::string& target) {
  std::lock_guard lock(g_m);
  std::vector<std::string> names;
  for (const auto& [code, t] : g_cfg.keys)
    if (target_name(t) == target) names.push_back(key_label(code));
  return join(names);
}

std::string pad_names(const std::string& target) {
  Target t;
  if (!parse_target(target, t)) return {};
  // Axes 0 and 1 belong to the left stick, 2 and 3 to the right. This needs no lookup, since
  // gamepad sticks are not rebindable.
  if (is_stick(t)) return t.axis <= 1 ? "Left stick" : "Right stick";
  std::lock_guard lock(g_m);
  std::vector<std::string> names;
  for (const auto& [code, bits] : g_cfg.pad)
    if (bits == t.bits) names.push_back(pad_source_label(code));
  return join(names);
}

bool bind_from_event(const std::string& target, bool pad, const void* event) {
  Target t;
  if (!event || !parse_target(target, t)) return false;
  const SDL_Event& e = *static_cast<const SDL_Event*>(event);
  if (pad) {
    if (is_stick(t)) return false;
    const int code = pad_event_code(e);
    if (code < 0) return false;
    std::lock_guard lock(g_m);
    // Old sources go first, then the assignment also takes the code from whatever target had it.
    // If West carries "a" and East carries "b", binding East to "a" frees West and leaves "b"
    // without East.
    erase_pad_bits(t.bits);
    g_cfg.pad[code] = t.bits;
    return true;
  }
  const int code = key_event_code(e);
  if (code < 0) return false;
  std::lock_guard lock(g_m);
  erase_keys_named(target);
  g_cfg.keys[code] = t;
  return true;
}

void clear_binding(const std::string& target, bool pad) {
  Target t;
  if (!parse_target(target, t)) return;
  std::lock_guard lock(g_m);
  // A stick target in the gamepad column falls through both branches and changes nothing.
  if (!pad)
    erase_keys_named(target);
  else if (!is_stick(t))
    erase_pad_bits(t.bits);
}

void reset_bindings() {
  std::lock_guard lock(g_m);
  // Emptied first so that a key the user added cannot outlive the reset.
  g_cfg.keys.clear();
  set_defaults(g_cfg);
  fill_layout_defaults(g_cfg);
}

ControlOptions control_options() {
  std::lock_guard lock(g_m);
  return {g_cfg.nintendo, g_cfg.sensitivity, g_cfg.invert_y};
}

void set_control_options(const ControlOptions& options) {
  std::lock_guard lock(g_m);
  // Compared before the new value is stored. Refilling only on a real change keeps the user's
  // gamepad bindings when just the sensitivity or inversion is edited.
  const bool changed = options.nintendo_layout != g_cfg.nintendo;
  g_cfg.nintendo = options.nintendo_layout;
  g_cfg.sensitivity = options.sensitivity;
  g_cfg.invert_y = options.invert_y;
  // Must follow the assignment of g_cfg.nintendo, because the config is all that tells
  // fill_layout_defaults which layout to use.
  if (changed) fill_layout_defaults(g_cfg);
}

std::string pad_prompt(const std::string& target) {
  Target t;
  if (!parse_target(target, t) || is_stick(t)) return {};
  std::lock_guard lock(g_m);
  if (g_pads.empty()) return {};
  const SDL_GamepadType type = SDL_GetGamepadType(g_pads.begin()->second.gamepad);
  const bool ps = is_playstation(type), nin = is_nintendo(type);
  int code = -1;
  // With several sources on one target, the one with the lowest code gives the hint, as the map is
  // ordered by code.
  for (const auto& [c, bits] : g_cfg.pad) {
    if (bits == t.bits) {
      code = c;
      break;
    }
  }
  if (code < 0) return {};
  // Triggers are settled before the cast below, since their codes are not SDL_GamepadButton
  // values.
  if (code == kRightTrigger) return ps ? "R2" : nin ? "ZR" : "RT";
  if (code == kLeftTrigger) return ps ? "L2" : nin ? "ZL" : "LT";
  // SDL knows labels for the four face buttons only; other buttons come back as unknown and go on
  // to the second switch.
  switch (SDL_GetGamepadButtonLabelForType(type, static_cast<SDL_GamepadButton>(code))) {
    case SDL_GAMEPAD_BUTTON_LABEL_A: return "A";
    case SDL_GAMEPAD_BUTTON_LABEL_B: return "B";
    case SDL_GAMEPAD_BUTTON_LABEL_X: return "X";
    case SDL_GAMEPAD_BUTTON_LABEL_Y: return "Y";
    case SDL_GAMEPAD_BUTTON_LABEL_CROSS: return "Cross";
    case SDL_GAMEPAD_BUTTON_LABEL_CIRCLE: return "Circle";
    case SDL_GAMEPAD_BUTTON_LABEL_SQUARE: return "Square";
    case SDL_GAMEPAD_BUTTON_LABEL_TRIANGLE: return "Triangle";
    default: break;
  }
  auto pick = [ps, nin](const char* p, const char* n, const char* other) { return ps ? p : nin ? n : other; };
  switch (code) {
    case SDL_GAMEPAD_BUTTON_BACK: return pick("Create", "-", "View");
    case SDL_GAMEPAD_BUTTON_START: return pick("Options", "+", "Menu");
    case SDL_GAMEPAD_BUTTON_LEFT_STICK: return pick("L3", "LS", "LS");
    case SDL_GAMEPAD_BUTTON_RIGHT_STICK: return pick("R3", "RS", "RS");
    case SDL_GAMEPAD_BUTTON_LEFT_SHOULDER: return pick("L1", "L", "LB");
    case SDL_GAMEPAD_BUTTON_RIGHT_SHOULDER: return pick("R1", "R", "RB");
    default: return pad_source_label(code);
  }
}

std::uint32_t pad_buttons_for(int button) {
  std::lock_guard lock(g_m);
  // Uses find rather than the subscript operator, which would insert an empty entry for each
  // unbound button asked about.
  auto it = g_cfg.pad.find(button);
  return it == g_cfg.pad.end() ? 0 : it->second;
}

}  // namespace zorv::input
