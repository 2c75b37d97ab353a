// SDL virtual gamepads standing in for real controllers: SDL derives their
// gamepad type (and so their button labels) from the vendor and product ids,
// as for a real controller, and records the rumble SDL sends them.
#pragma once

#include <gtest/gtest.h>

#include <SDL3/SDL.h>

namespace zorv::test {

// Rumble requests a virtual pad received.
struct RumbleLog {
  int calls = 0;
  Uint16 low = 0, high = 0;
};

// The controllers the tests use, by the USB ids of a real model of each kind.
enum class PadKind { Generic, PlayStation4, SwitchPro, XboxOne };

// A virtual gamepad with every standard button and axis, triggers at rest.
class VirtualPad {
 public:
  explicit VirtualPad(PadKind kind = PadKind::Generic) {
    SDL_VirtualJoystickDesc desc;
    SDL_INIT_INTERFACE(&desc);
    desc.type = SDL_JOYSTICK_TYPE_GAMEPAD;
    desc.naxes = SDL_GAMEPAD_AXIS_COUNT;
    desc.nbuttons = SDL_GAMEPAD_BUTTON_COUNT;
    desc.name = "Test pad";
    switch (kind) {
      case PadKind::Generic: break;
      case PadKind::PlayStation4: desc.vendor_id = 0x054C, desc.product_id = 0x05C4; break;
      case PadKind::SwitchPro: desc.vendor_id = 0x057E, desc.product_id = 0x2009; break;
      case PadKind::XboxOne: desc.vendor_id = 0x045E, desc.product_id = 0x02EA; break;
    }
    desc.userdata = &rumble;
    desc.Rumble = record_rumble;
    id = SDL_AttachVirtualJoystick(&desc);
    EXPECT_NE(id, 0u) << SDL_GetError();
    joystick = SDL_OpenJoystick(id);
    EXPECT_NE(joystick, nullptr) << SDL_GetError();
    // A trigger's raw value 0 is half pulled; rest is the lowest value.
    axis(SDL_GAMEPAD_AXIS_LEFT_TRIGGER, -32768);
    axis(SDL_GAMEPAD_AXIS_RIGHT_TRIGGER, -32768);
  }
  VirtualPad(const VirtualPad&) = delete;
  VirtualPad& operator=(const VirtualPad&) = delete;
  ~VirtualPad() { detach(); }
  void detach() {
    if (!joystick) return;
    SDL_CloseJoystick(joystick);
    SDL_DetachVirtualJoystick(id);
    joystick = nullptr;
  }
  void button(SDL_GamepadButton b, bool down) { SDL_SetJoystickVirtualButton(joystick, b, down); }
  void axis(SDL_GamepadAxis a, Sint16 v) { SDL_SetJoystickVirtualAxis(joystick, a, v); }

  SDL_JoystickID id = 0;
  SDL_Joystick* joystick = nullptr;
  RumbleLog rumble;

 private:
  static bool SDLCALL record_rumble(void* user, Uint16 low, Uint16 high) {
    auto* log = static_cast<RumbleLog*>(user);
    ++log->calls;
    log->low = low;
    log->high = high;
    return true;
  }
};

}  // namespace zorv::test
