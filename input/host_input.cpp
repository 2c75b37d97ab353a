/*
 * Collects host keyboard, mouse and gamepad events into shared state and condenses that state into
 * one game controller reading. handle_event records what is held, how far the mouse moved and a
 * snapshot of each gamepad; read() merges these through the bindings in g_cfg. Reading also uses
 * things up: mouse motion, wheel pulses and taps are spent by it, so a second call for the same
 * frame would take input from the next. All state is guarded by g_m, and functions ending in
 * _locked expect it to be held already. init loads the bindings and can open the gamepads before
 * events are handled.
 */
#include "input/host_input.h"

#include "input/host_state.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>

namespace zorv::input {

namespace detail {

// Not recursive: code running with it held, including the text hook called from handle_event, must
// not call a function that locks it again.
std::mutex g_m;

namespace {
// Also runs during static initialisation, to build g_cfg, so set_defaults must not depend on
// globals that may not be constructed yet.
Config default_config() {
  Config c;
  set_defaults(c);
  return c;
}
}  // namespace

Config g_cfg = default_config();
std::filesystem::path g_ini;

std::map<std::uint32_t, Pad> g_pads;
std::set<int> g_down;
// Wheel code to the number of reads it still counts as held.
std::map<int, int> g_pulses;
// Button mask to the number of reads it is still reported.
std::map<std::uint32_t, int> g_taps;
std::set<int> g_pointer_down;
bool g_captured = false;
bool g_freed = false;
bool g_recapture = false;
bool g_release_pending = false;
float g_mouse_dx = 0, g_mouse_dy = 0;
float g_prev_rx = 0, g_prev_ry = 0;
float g_ptr_x = -1, g_ptr_y = -1;
bool g_suspended = false;
// Buttons already down when the menu closed, hidden from the game until they are released.
std::uint32_t g_masked = 0;
std::uint32_t g_repeat_button = 0;
std::chrono::steady_clock::time_point g_repeat_until{};
int g_repeat_reads = 0;
float g_rumble = 0;
std::uint32_t g_rumble_ms = 0;
bool g_rumble_pending = false;
SDL_Window* g_window = nullptr;
bool g_pointer = false;
int g_clicks = 0;
int logged = 0;
TextEventHook g_text_hook = nullptr;

void release_capture_locked() {
  g_captured = false;
  if (g_window) SDL_SetWindowRelativeMouseMode(g_window, false);
  g_mouse_dx = g_mouse_dy = 0;
  // Motion from before the release must not turn the camera on the first
  // read after the next capture.
  g_prev_rx = g_prev_ry = 0;
}

// Needed whenever releases may go unseen, as after losing focus; otherwise a key would stay down
// for good. Gamepad snapshots are not touched.
void drop_held_locked() {
  g_down.clear();
  g_pointer_down.clear();
}

void play_rumble_locked() {
  if (!g_rumble_pending) return;
  // Cleared before playing, so one request is sent once, even when no gamepad is connected to
  // receive it.
  g_rumble_pending = false;
  float s = g_rumble;
  if (!(s > 0)) s = 0;  // negative or NaN: off
  if (s > 1) s = 1;
  // Both motors get the same level: 0.5 becomes 32767. Zero is sent too, which stops a rumble
  // still running.
  const auto v = static_cast<Uint16>(std::trunc(s * 65535.0f));
  for (auto& [id, pad] : g_pads) SDL_RumbleGamepad(pad.gamepad, v, v, g_rumble_ms);
}

void reset_locked() {
  // The handles must be closed before the map that holds them is cleared.
  for (auto& [id, pad] : g_pads) SDL_CloseGamepad(pad.gamepad);
  g_pads.clear();
  g_cfg = default_config();
  g_ini.clear();
  g_down.clear();
  g_pulses.clear();
  g_taps.clear();
  g_pointer_down.clear();
  g_captured = g_freed = g_recapture = g_release_pending = false;
  g_mouse_dx = g_mouse_dy = g_prev_rx = g_prev_ry = 0;
  g_ptr_x = g_ptr_y = -1;
  g_suspended = false;
  g_masked = 0;
  g_repeat_button = 0;
  g_repeat_until = {};
  g_repeat_reads = 0;
  g_rumble = 0;
  g_rumble_ms = 0;
  g_rumble_pending = false;
  g_window = nullptr;
  g_pointer = false;
  g_clicks = 0;
  logged = 0;
  g_text_hook = nullptr;
}

}  // namespace detail

using namespace detail;

namespace {

float clamp1(float v) {
  // std::clamp passes NaN straight through, so it is caught first.
  if (std::isnan(v)) return 0;
  return std::clamp(v, -1.0f, 1.0f);
}

float clamp01(float v) {
  if (std::isnan(v)) return 0;
  return std::clamp(v, 0.0f, 1.0f);
}

// Works on the stick's length, keeping its direction, and rescales so that output starts from 0 at
// the edge of the zone. With d = 0.2, (0.6, 0) becomes (0.5, 0), as 0.4 / 0.8 = 0.5. Needs 0 <= d
// < 1; a centred stick returns early, so m is never zero in the division.
void dead_zone(float& x, float& y, float d) {
  const float m = std::sqrt(x * x + y * y);
  if (d >= m) {
    x = y = 0;
    return;
  }
  const float k = std::min((m - d) / (1 - d), 1.0f) / m;
  x *= k;
  y *= k;
}

// Rebuilds the whole snapshot from SDL's current state instead of applying one event. Bits are
// combined, so two sources on one target both work, and one source can press several buttons. The
// caller must hold g_m.
void refresh(Pad& pad) {
  SDL_Gamepad* g = pad.gamepad;
  // SDL's range reaches -32768, which would give slightly less than -1 without the clamp.
  auto axis = [g](SDL_GamepadAxis a) { return clamp1(SDL_GetGamepadAxis(g, a) / 32767.0f); };
  pad.lt = axis(SDL_GAMEPAD_AXIS_LEFT_TRIGGER);
  pad.rt = axis(SDL_GAMEPAD_AXIS_RIGHT_TRIGGER);
  pad.buttons = 0;
  for (const auto& [code, bits] : g_cfg.pad) {
    bool pressed;
    if (code == kRightTrigger)
      pressed = pad.rt > 0.5f;
    else if (code == kLeftTrigger)
      pressed = pad.lt > 0.5f;
    else
      pressed = SDL_GetGamepadButton(g, static_cast<SDL_GamepadButton>(code));
    if (pressed) pad.buttons |= bits;
  }
  pad.lx = axis(SDL_GAMEPAD_AXIS_LEFTX);
  // SDL counts down as positive, while read() treats up as positive.
  pad.ly = -axis(SDL_GAMEPAD_AXIS_LEFTY);
  pad.rx = axis(SDL_GAMEPAD_AXIS_RIGHTX);
  pad.ry = -axis(SDL_GAMEPAD_AXIS_RIGHTY);
  float d = g_cfg.deadzone;
  // Written in this form so that NaN also becomes 0; the upper limit below keeps 1 - d from
  // reaching zero.
  if (!(d >= 0)) d = 0;
  if (d > 0.99f) d = 0.99f;
  dead_zone(pad.lx, pad.ly, d);
  dead_zone(pad.rx, pad.ry, d);
}

void open_pad(std::uint32_t id) {
  // The same pad can arrive twice, from init and from SDL's added event; opening it again would
  // take a second reference that is never closed.
  if (g_pads.count(id)) return;
  SDL_Gamepad* g = SDL_OpenGamepad(id);
  if (!g) {
    std::fprintf(stderr, "input: cannot open controller %u: %s\n", id, SDL_GetError());
    return;
  }
  Pad& pad = g_pads[id];
  pad = Pad{};
  pad.gamepad = g;
  const char* name = SDL_GetGamepadName(g);
  std::printf("input: gamepad connected: %s\n", name ? name : "");
  SDL_SetGamepadSensorEnabled(g, SDL_SENSOR_GYRO, false);
  // Picks up buttons already held at connection, without waiting for the pad's first event.
  refresh(pad);
}

void press(int code, bool down) {
  if (down)
    g_down.insert(code);
  else
    g_down.erase(code);
}

void capture(bool on) {
  // Without a window there is nothing to capture, so the request has no effect on the flag.
  g_captured = on && g_window;
  if (g_captured) g_freed = false;
  if (g_window) SDL_SetWindowRelativeMouseMode(g_window, g_captured);
  g_mouse_dx = g_mouse_dy = 0;
  g_prev_rx = g_prev_ry = 0;
}

int mouse_code(Uint8 button) {
  switch (button) {
    case SDL_BUTTON_LEFT: return kMouseLeft;
    case SDL_BUTTON_MIDDLE: return kMouseMiddle;
    case SDL_BUTTON_RIGHT: return kMouseRight;
    case SDL_BUTTON_X1: return kMouseX1;
    default: return kMouseX2;
  }
}

// Pointer-mode meaning of a held right button or a wheel pulse.
std::uint32_t pointer_bits(int code) {
  switch (code) {
    case kMouseRight: return 0x4000;
    case kWheelUp: return 0x0200;
    case kWheelDown: return 0x0100;
    default: return 0;
  }
}

// Stick contributions add up, so opposite directions held together cancel out. An axis above 3 is
// ignored, as acc has four slots.
void apply_binding(int code, std::uint32_t& hold, float acc[4]) {
  auto it = g_cfg.keys.find(code);
  if (it == g_cfg.keys.end()) return;
  const Target& t = it->second;
  if (t.axis < 0)
    hold |= t.bits;
  else if (t.axis < 4)
    acc[t.axis] += t.direction;
}

// Two keys at once would give (1, 1), longer than a real stick can reach; scaling makes it
// (0.7071, 0.7071), with length about 1.
void diagonal(float& x, float& y) {
  if (x != 0 && y != 0) {
    x *= 0.7071f;
    y *= 0.7071f;
  }
}

std::uint16_t touch_coord(float v, float scale) {
  // Clamped before the cast so the result fits: 0.5 with scale 853 gives 426, and 1.0 gives 853.
  return static_cast<std::uint16_t>(std::trunc(clamp01(v) * scale));
}

}  // namespace

void set_hints() {
  SDL_SetHint("SDL_JOYSTICK_HIDAPI_PS4", "1");
  SDL_SetHint("SDL_JOYSTICK_HIDAPI_PS5", "1");
  SDL_SetHint("SDL_JOYSTICK_ALLOW_BACKGROUND_EVENTS", "1");
}

void init(const std::filesystem::path& data_folder, bool open_pads) {
  std::lock_guard lock(g_m);
  g_cfg = Config{};
  set_defaults(g_cfg);
  g_ini = data_folder / "input.ini";
  load_controls(g_ini, g_cfg);
  if (!open_pads) return;
  // The hints must be set before the gamepad subsystem starts, because SDL reads them while it
  // sets up its drivers.
  set_hints();
  if (!SDL_InitSubSystem(SDL_INIT_GAMEPAD))
    std::fprintf(stderr, "input: SDL gamepad init failed: %s\n", SDL_GetError());
  int count = 0;
  SDL_JoystickID* ids = SDL_GetGamepads(&count);
  if (!ids) count = 0;
  for (int i = 0; i < count; ++i) open_pad(ids[i]);
  SDL_free(ids);
  if (count == 0) std::printf("input: no controller connected (keyboard + mouse)\n");
}

void handle_event(const void* event) {
  if (!event) return;
  const SDL_Event& e = *static_cast<const SDL_Event*>(event);
  std::lock_guard lock(g_m);

  if (g_text_hook && (e.type == SDL_EVENT_KEY_DOWN || e.type == SDL_EVENT_KEY_UP || e.type == SDL_EVENT_TEXT_INPUT ||
                      e.type == SDL_EVENT_GAMEPAD_BUTTON_DOWN)) {
    // A gamepad press goes on even when the hook takes it, so that the pad's snapshot below stays
    // current.
    if (g_text_hook(e) && e.type != SDL_EVENT_GAMEPAD_BUTTON_DOWN) return;
  }

  if (e.type == SDL_EVENT_GAMEPAD_BUTTON_DOWN) {
    const bool log = logged < 12;
    // Only the first 12 presses are printed; the counter stops at INT_MAX instead of overflowing.
    if (logged < INT_MAX) ++logged;
    if (log) {
      const int button = e.gbutton.button;
      auto it = g_cfg.pad.find(button);
      const char* name = SDL_GetGamepadStringForButton(static_cast<SDL_GamepadButton>(button));
      std::printf("input: controller %u button %s -> game buttons %08X%s\n", e.gbutton.which,
                  name ? name : "unknown", it == g_cfg.pad.end() ? 0u : it->second,
                  g_suspended ? " (menu open: for the launcher)" : "");
    }
  }

  switch (e.type) {
    case SDL_EVENT_WINDOW_FOCUS_LOST:
      drop_held_locked();
      release_capture_locked();
      break;

    case SDL_EVENT_KEY_DOWN:
    case SDL_EVENT_KEY_UP: {
      if (g_suspended || e.key.repeat) break;
      const int sc = static_cast<int>(e.key.scancode);
      const bool down = e.type == SDL_EVENT_KEY_DOWN;
      // These two keys free the mouse and never enter g_down, so the game does not see them
      // through the bindings.
      if (sc == SDL_SCANCODE_F11 || sc == SDL_SCANCODE_ESCAPE) {
        if (down) {
          if (g_captured) release_capture_locked();
          g_recapture = false;
          g_freed = true;
        }
      } else if (sc >= 0 && sc < kScancodeLimit) {
        press(sc, down);
      }
      break;
    }

    case SDL_EVENT_MOUSE_MOTION:
      if (g_suspended) break;
      g_ptr_x = e.motion.x;
      g_ptr_y = e.motion.y;
      if (g_captured) {
        g_mouse_dx += e.motion.xrel;
        g_mouse_dy += e.motion.yrel;
      }
      break;

    case SDL_EVENT_MOUSE_BUTTON_DOWN:
    case SDL_EVENT_MOUSE_BUTTON_UP: {
      if (g_suspended) break;
      const bool down = e.type == SDL_EVENT_MOUSE_BUTTON_DOWN;
      const Uint8 b = e.button.button;
      if (g_pointer) {
        if (b != SDL_BUTTON_LEFT && b != SDL_BUTTON_RIGHT) break;
        g_ptr_x = e.button.x;
        g_ptr_y = e.button.y;
        if (b == SDL_BUTTON_LEFT) {
          // A left click in pointer mode is counted, not held, so a quick press and release
          // between two reads is not lost.
          if (down && g_clicks < INT_MAX) ++g_clicks;
        } else if (down) {
          g_pointer_down.insert(kMouseRight);
        } else {
          g_pointer_down.erase(kMouseRight);
        }
      } else if (b == SDL_BUTTON_LEFT && down && !g_captured) {
        // The matching release arrives with capture on and erases a code that was never inserted,
        // which is harmless.
        capture(true);  // this click only captures; the game does not see it
      } else if (g_captured) {
        press(mouse_code(b), down);
      }
      break;
    }

    case SDL_EVENT_MOUSE_WHEEL:
      if (g_suspended) break;
      if ((g_captured || g_pointer) && e.wheel.y != 0 && !std::isnan(e.wheel.y))
        g_pulses[e.wheel.y > 0 ? kWheelUp : kWheelDown] = std::max(g_cfg.wheel_frames, 1);
      break;

    case SDL_EVENT_GAMEPAD_AXIS_MOTION:
    case SDL_EVENT_GAMEPAD_BUTTON_DOWN:
    case SDL_EVENT_GAMEPAD_BUTTON_UP: {
      const std::uint32_t id = e.type == SDL_EVENT_GAMEPAD_AXIS_MOTION ? e.gaxis.which : e.gbutton.which;
      // Runs while suspended too, because set_suspended(false) needs to know which buttons are
      // down at that moment.
      if (auto it = g_pads.find(id); it != g_pads.end()) refresh(it->second);
      break;
    }

    case SDL_EVENT_GAMEPAD_ADDED:
      open_pad(e.gdevice.which);
      break;

    case SDL_EVENT_GAMEPAD_REMOVED:
      if (auto it = g_pads.find(e.gdevice.which); it != g_pads.end()) {
        SDL_CloseGamepad(it->second.gamepad);
        g_pads.erase(it);
      }
      break;

    case SDL_EVENT_GAMEPAD_TOUCHPAD_DOWN:
    case SDL_EVENT_GAMEPAD_TOUCHPAD_MOTION:
    case SDL_EVENT_GAMEPAD_TOUCHPAD_UP:
      // Only the first finger is followed; a second one would make the touch point jump.
      if (e.gtouchpad.finger != 0) break;
      if (auto it = g_pads.find(e.gtouchpad.which); it != g_pads.end()) {
        it->second.touching = e.type != SDL_EVENT_GAMEPAD_TOUCHPAD_UP;
        it->second.touch_x = e.gtouchpad.x;
        it->second.touch_y = e.gtouchpad.y;
      }
      break;

    default:
      break;
  }
}

InputState read() {
  InputState st;
  std::lock_guard lock(g_m);
  if (g_suspended) return st;

  std::uint32_t hold = 0;
  float acc[4] = {0, 0, 0, 0};
  for (int code : g_down) apply_binding(code, hold, acc);
  for (int code : g_pointer_down) hold |= pointer_bits(code);
  for (auto it = g_taps.begin(); it != g_taps.end();) {
    hold |= it->first;
    // The count drops after use, so an entry set to 3 is reported by exactly three reads.
    it = --it->second <= 0 ? g_taps.erase(it) : std::next(it);
  }
  for (auto it = g_pulses.begin(); it != g_pulses.end();) {
    if (g_pointer)
      hold |= pointer_bits(it->first);
    else
      apply_binding(it->first, hold, acc);
    it = --it->second <= 0 ? g_pulses.erase(it) : std::next(it);
  }

  float lx = clamp1(acc[0]), ly = clamp1(acc[1]), rx = clamp1(acc[2]), ry = clamp1(acc[3]);
  diagonal(lx, ly);
  diagonal(rx, ry);

  if (g_captured) {
    const float s = g_cfg.sensitivity;
    const float dx = g_mouse_dx * s;
    const float dy = (g_cfg.invert_y ? g_mouse_dy : -g_mouse_dy) * s;
    // Averages this read's motion with the last one's. At sensitivity 0.05, 10 pixels make 0.5,
    // which adds 0.25 now and 0.25 on the next read, so short bursts are smoothed without losing
    // motion.
    rx += (g_prev_rx + dx) * 0.5f;
    ry += (g_prev_ry + dy) * 0.5f;
    g_prev_rx = dx;
    g_prev_ry = dy;
    rx = clamp1(rx);
    ry = clamp1(ry);
  }
  g_mouse_dx = g_mouse_dy = 0;

  for (const auto& [id, pad] : g_pads) {
    // The source pushed furthest wins each stick whole; adding them would let a second pad distort
    // the first. Squared lengths are enough to compare.
    if (pad.lx * pad.lx + pad.ly * pad.ly > lx * lx + ly * ly) {
      lx = pad.lx;
      ly = pad.ly;
    }
    if (pad.rx * pad.rx + pad.ry * pad.ry > rx * rx + ry * ry) {
      rx = pad.rx;
      ry = pad.ry;
    }
    if (pad.touching) {
      st.touched = true;
      st.touch_x = touch_coord(pad.touch_x, 853.0f);
      st.touch_y = touch_coord(pad.touch_y, 479.0f);
    }
    hold |= pad.buttons;
  }

  // Stick directions are also reported as buttons, after merging, so keys and mouse motion set
  // them too. A keyboard diagonal of 0.7071 still passes 0.5 on both axes and sets two bits.
  if (lx < -0.5f) hold |= 0x40000000;
  if (lx > 0.5f) hold |= 0x20000000;
  if (ly > 0.5f) hold |= 0x10000000;
  if (ly < -0.5f) hold |= 0x08000000;
  if (rx < -0.5f) hold |= 0x04000000;
  if (rx > 0.5f) hold |= 0x02000000;
  if (ry > 0.5f) hold |= 0x01000000;
  if (ry < -0.5f) hold |= 0x00800000;

  const std::uint32_t old_mask = g_masked;
  // A bit stays masked only while it is held. Once a read finds it released it leaves the mask,
  // and the next press reaches the game.
  g_masked &= hold;
  hold &= ~old_mask;

  if (g_repeat_button != 0 && (hold & g_repeat_button) != 0 && std::chrono::steady_clock::now() < g_repeat_until) {
    const int n = ++g_repeat_reads;
    // Turns a steady hold into repeated presses: reads 1 to 5 are down, 6 and 7 up, 8 to 13 down,
    // 14 and 15 up, and so on. Releasing the button or passing the deadline restarts the count.
    if (n % 8 == 6 || n % 8 == 7) hold &= ~g_repeat_button;
    if (g_repeat_reads == INT_MAX) g_repeat_reads = 0;
  } else {
    g_repeat_reads = 0;
  }

  st.hold = hold;
  st.lx = lx;
  st.ly = ly;
  st.rx = rx;
  st.ry = ry;
  return st;
}

void rumble(float strength, unsigned ms) {
  std::lock_guard lock(g_m);
  // Only stores the request; play_rumble_locked sends it. A newer request replaces one not yet
  // played.
  g_rumble = strength;
  g_rumble_ms = ms;
  g_rumble_pending = true;
}

void set_suspended(bool suspended) {
  std::lock_guard lock(g_m);
  // A repeated call must stop here, or resuming twice would mask buttons the player has pressed
  // since.
  if (suspended == g_suspended) return;
  g_suspended = suspended;
  if (suspended) {
    // Key and mouse events are ignored while suspended, so a release during that time would be
    // missed.
    drop_held_locked();
    g_pulses.clear();
    release_capture_locked();
  } else {
    g_masked = 0;
    // Keeps the press that closed the menu from also acting in the game. Keys need no mask, as
    // g_down was emptied on suspending.
    for (const auto& [id, pad] : g_pads) g_masked |= pad.buttons;
  }
}

void repeat_held(unsigned buttons, unsigned ms) {
  std::lock_guard lock(g_m);
  g_repeat_button = buttons;
  // The steady clock keeps the deadline correct if the system time is changed.
  g_repeat_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
}

void tap(unsigned buttons) {
  std::lock_guard lock(g_m);
  // Suspended reads return before the countdown, so a tap made then waits for the game to resume.
  g_taps[buttons] = 3;
}

bool save_bindings() {
  std::lock_guard lock(g_m);
  // The path is empty until init has run, and again after reset_locked, so there is no file to
  // write to.
  if (g_ini.empty()) return false;
  return write_controls(g_ini, g_cfg);
}

}  // namespace zorv::input
