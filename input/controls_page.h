// The bindings back end of the launcher's Controls page: which keys and
// gamepad buttons carry each game control, rebinding from the next event,
// clearing, resetting, the page's options, and button hints for the
// connected controller.
//
// Every operation works on the controls in force under the host input mutex;
// none writes the controls file (the launcher calls save_bindings after each
// change). Main thread only (the pad hints ask SDL about the open gamepads).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zorv::input {

// One row of the Controls page.
struct BindingRow {
  const char* target;  // a target name ("a", "a+x", "lstick_up")
  const char* label;   // shown on the page
  bool pad_allowed;    // the control can be bound on a gamepad
};

// The options shown on the page.
struct ControlOptions {
  bool nintendo_layout = true;  // the gamepad layout is "nintendo" (else "xbox")
  float sensitivity = 0.05f;    // right-stick units per pixel of captured mouse motion
  bool invert_y = false;
};

// The 25 rows of the page, in page order.
const std::vector<BindingRow>& binding_rows();
// Keyboard and mouse sources bound to exactly `target`, in code order,
// joined with ", ".
std::string key_names(const std::string& target);
// Gamepad sources whose bits equal the target's exactly, joined with ", ";
// a stick target names the stick itself.
std::string pad_names(const std::string& target);
// Binds the source of an SDL_Event (pointer to it) to `target` in the
// gamepad column (`pad`) or the keyboard column; the control then has that
// one source in the column. False, nothing changed, when the event cannot
// bind (key repeat or key up, motion, a trigger pulled half-way or less, a
// settings button, a stick target on the gamepad, an unknown target).
bool bind_from_event(const std::string& target, bool pad, const void* event);
// Removes the target's bindings of one column.
void clear_binding(const std::string& target, bool pad);
// Restores the default key, mouse and gamepad bindings; the options stay.
void reset_bindings();
ControlOptions control_options();
// Stores the options; a changed layout replaces the gamepad map with that
// layout's defaults.
void set_control_options(const ControlOptions& options);
// The label of the button that carries `target` on the connected controller
// (the open gamepad with the lowest id), named as that controller shows it;
// empty without a gamepad or a gamepad source.
std::string pad_prompt(const std::string& target);
// The VPAD bits bound to a gamepad button or trigger code (0 when unbound).
std::uint32_t pad_buttons_for(int button);

}  // namespace zorv::input
