// Host input: SDL gamepads, keyboard and mouse combined into one controller
// state for the emulated controller libraries.
//
// Fed on the host main thread (handle_event for every SDL event), read from
// guest threads (read, rumble, tap, repeat_held). One mutex guards all state.
#pragma once

#include "input/bindings.h"

#include <cstdint>
#include <filesystem>

namespace zorv::input {

// The combined controller state of one guest controller read.
struct InputState {
  std::uint32_t hold = 0;          // VPAD button bits plus the stick-emulation bits
  float lx = 0, ly = 0, rx = 0, ry = 0;  // sticks in [-1, 1]; right and up are positive
  bool touched = false;            // a gamepad touchpad finger is down
  std::uint16_t touch_x = 0;       // 0 ... 853
  std::uint16_t touch_y = 0;       // 0 ... 479
};

// Sets the SDL hints host input needs; call before SDL is initialised.
void set_hints();
// Loads the controls (defaults, then data_folder / "input.ini") and, when
// open_pads, starts SDL gamepad support and opens every connected gamepad.
void init(const std::filesystem::path& data_folder, bool open_pads);
// Takes one SDL_Event (pointer to it) from the main loop.
void handle_event(const void* event);
// The combined state for one guest controller read; all zero while suspended.
InputState read();
// Records a rumble request, played on every open gamepad at the next update.
void rumble(float strength, unsigned ms);
// Suspends (launcher visible) or resumes game input.
void set_suspended(bool suspended);
// For ms milliseconds from now, held `buttons` read as released on reads 6
// and 7 of every 8, so that the game sees repeated presses.
void repeat_held(unsigned buttons, unsigned ms);
// Presses `buttons` for the next 3 reads.
void tap(unsigned buttons);
// Writes input.ini from the controls in force; true when the whole file was
// written. False before init.
bool save_bindings();

}  // namespace zorv::input
