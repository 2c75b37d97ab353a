// Synthetic SDL events for host-input tests.
#pragma once

#include <SDL3/SDL.h>

namespace zorv::test {

// Builds SDL events by value from a zeroed SDL_Event, setting just the type and the fields taken
// from the arguments, so timestamps and window or device ids stay 0. Nothing is queued; the caller
// has to feed the event on.
inline SDL_Event key(bool down, SDL_Scancode sc, bool repeat = false) {
  SDL_Event e{};
  e.type = down ? SDL_EVENT_KEY_DOWN : SDL_EVENT_KEY_UP;
  e.key.scancode = sc;
  e.key.down = down;
  e.key.repeat = repeat;
  return e;
}

// The default position serves tests where only the button matters.
inline SDL_Event mouse_button(bool down, Uint8 button, float x = 10, float y = 20) {
  SDL_Event e{};
  e.type = down ? SDL_EVENT_MOUSE_BUTTON_DOWN : SDL_EVENT_MOUSE_BUTTON_UP;
  e.button.button = button;
  e.button.down = down;
  e.button.x = x;
  e.button.y = y;
  return e;
}

inline SDL_Event wheel(float y) {
  SDL_Event e{};
  e.type = SDL_EVENT_MOUSE_WHEEL;
  e.wheel.y = y;
  return e;
}

inline SDL_Event gamepad_button(SDL_GamepadButton b, bool down = true) {
  SDL_Event e{};
  e.type = down ? SDL_EVENT_GAMEPAD_BUTTON_DOWN : SDL_EVENT_GAMEPAD_BUTTON_UP;
  e.gbutton.button = static_cast<Uint8>(b);
  e.gbutton.down = down;
  return e;
}

}  // namespace zorv::test
