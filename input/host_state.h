// Shared state of host input, for the source files of the input area (menu
// pointer and window, controls page, text entry) and its tests. Everything
// here is guarded by g_m; the *_locked functions expect it held.
#pragma once

#include "input/bindings.h"

#include <SDL3/SDL.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

namespace zorv::input::detail {

// One opened gamepad.
struct Pad {
  SDL_Gamepad* gamepad = nullptr;      // owned; closed on removal
  std::uint32_t buttons = 0;           // VPAD bits of the bound buttons and triggers pressed
  float lx = 0, ly = 0, rx = 0, ry = 0;  // after scaling, inversion and the radial dead zone
  float lt = 0, rt = 0;                // triggers in [-1, 1]
  bool touching = false;               // finger 0 of the touchpad is down
  float touch_x = 0, touch_y = 0;      // finger 0 position as SDL reports it
};

extern std::mutex g_m;

extern Config g_cfg;
extern std::filesystem::path g_ini;    // input.ini; empty until init

extern std::map<std::uint32_t, Pad> g_pads;  // by joystick instance id
extern std::set<int> g_down;           // keys and mouse buttons held (game mode)
extern std::map<int, int> g_pulses;    // wheel codes -> reads left
extern std::map<std::uint32_t, int> g_taps;  // VPAD bits -> reads left
extern std::set<int> g_pointer_down;   // buttons held in menu-pointer mode (1001)
extern bool g_captured;                // relative mouse mode drives the right stick
extern bool g_freed;                   // released with F11 / Escape
extern bool g_recapture;               // captured when menu-pointer mode began
extern bool g_release_pending;         // released off the main thread: update turns
                                       // SDL's relative mouse mode off
extern float g_mouse_dx, g_mouse_dy;   // relative motion since the last read
extern float g_prev_rx, g_prev_ry;     // mouse contribution of the previous captured read
extern float g_ptr_x, g_ptr_y;         // last absolute mouse position; -1 before any
extern bool g_suspended;
extern std::uint32_t g_masked;         // pad bits held at resume, hidden until released
extern std::uint32_t g_repeat_button;
extern std::chrono::steady_clock::time_point g_repeat_until;
extern int g_repeat_reads;
extern float g_rumble;
extern std::uint32_t g_rumble_ms;
extern bool g_rumble_pending;
extern SDL_Window* g_window;           // null without a window
extern bool g_pointer;                 // menu-pointer mode in force
extern int g_clicks;                   // left clicks in pointer mode not yet taken
extern int logged;                     // gamepad button presses seen by the press log

// Offered key-down, key-up, text-input and gamepad-button-down events
// before anything else, under g_m; returns true when a text entry is being
// typed (key and text events then end there). Installed by text entry; null
// means no text entry.
using TextEventHook = bool (*)(const SDL_Event& event);
extern TextEventHook g_text_hook;

// Releases the mouse: not captured, relative mode off (with a window; an
// SDL call, so main thread only), motion deltas 0.
void release_capture_locked();
// Forgets every held key and mouse button (game and pointer mode), as on
// focus loss, suspension and text entry.
void drop_held_locked();
// Plays a pending rumble request on every open gamepad (main thread).
void play_rumble_locked();
// Closes every pad and returns all state to its start values, the controls
// included (compiled-in defaults, no file). For tests.
void reset_locked();

}  // namespace zorv::input::detail
