// Controls record, binding vocabulary and the controls file input.ini.
//
// Bindings are keyed by an int code: 0 ... 511 keyboard scancodes, 1000 ...
// 1006 mouse buttons and wheel directions. The gamepad map is keyed by a
// gamepad button number (0 ... 25) or a trigger code (200 left, 201 right)
// and gives VPAD button bits.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace zorv::input {

// Mouse codes of the binding maps.
inline constexpr int kMouseLeft = 1000;
inline constexpr int kMouseRight = 1001;
inline constexpr int kMouseMiddle = 1002;
inline constexpr int kMouseX1 = 1003;
inline constexpr int kMouseX2 = 1004;  // also every higher button number
inline constexpr int kWheelUp = 1005;
inline constexpr int kWheelDown = 1006;
inline constexpr int kMouseFirst = kMouseLeft;
inline constexpr int kMouseLast = kWheelDown;
// Keyboard scancodes lie in [0, kScancodeLimit).
inline constexpr int kScancodeLimit = 512;

// Trigger codes of the gamepad map.
inline constexpr int kLeftTrigger = 200;
inline constexpr int kRightTrigger = 201;

// File names and screen labels of the mouse codes, indexed by code - 1000.
inline constexpr const char* kMouseNames[7] = {"mouse_left", "mouse_right", "mouse_middle", "mouse_x1",
                                               "mouse_x2",   "wheel_up",    "wheel_down"};
inline constexpr const char* kMouseLabels[7] = {"Left click", "Right click", "Middle click", "Mouse 4",
                                                "Mouse 5",    "Wheel up",    "Wheel down"};

// The right side of a binding.
struct Target {
  std::uint32_t bits = 0;   // VPAD button bits pressed while the source is held
  std::int32_t axis = -1;   // -1 none; 0 left X, 1 left Y, 2 right X, 3 right Y
  float direction = 0.0f;   // added to that axis while held (+1 or -1)
};

// The player's controls.
struct Config {
  std::map<int, Target> keys;          // keyboard scancodes and mouse codes
  std::map<int, std::uint32_t> pad;    // gamepad buttons and trigger codes -> VPAD bits
  bool pad_set = false;                // the gamepad map has been set
  bool nintendo = true;                // face-button layout: true "nintendo", false "xbox"
  float deadzone = 0.15f;              // radial stick dead zone, in [0, 0.99]
  float sensitivity = 0.05f;           // right-stick units per pixel of captured mouse motion
  bool invert_y = false;               // mouse moved down looks up
  int wheel_frames = 3;                // reads one wheel notch stays pressed, at least 1
};

// Upper-case target names of single VPAD buttons (18) and of stick
// directions (8), in byte-wise name order.
extern const std::map<std::string, std::uint32_t> kButtonTargets;
struct AxisTarget {
  std::int32_t axis;
  float direction;
};
extern const std::map<std::string, AxisTarget> kAxisTargets;

// Gamepad buttons reserved for opening the settings (guide, misc1,
// touchpad); they never hold a binding.
bool is_settings_button(int button);

// Writes the 32 default key and mouse bindings into cfg.keys, replacing
// those codes' entries and keeping all others.
void set_defaults(Config& cfg);

// Replaces the gamepad map with the 16 defaults of cfg.nintendo's layout and
// sets pad_set.
void fill_layout_defaults(Config& cfg);

// Target names ("none", "a", "a+x", "lstick_up"; any case). False for an
// unknown name, target then being none.
bool parse_target(const std::string& name, Target& target);
// Lower-case name of a target ("none" when it has no name).
std::string target_name(const Target& target);

// File name of a gamepad code: "lefttrigger", "righttrigger", else the
// gamepad button string (empty when there is none).
std::string pad_source_name(int code);
// Code of a [bindings] key name: a mouse name, "scancode_<n>" or a key
// name; -1 when there is none.
int parse_source(const std::string& key);
// File name of a key or mouse code, one that parse_source reads back to the
// same code: the mouse name, the key name, else "scancode_<code>".
std::string key_source_name(int code);

// Reads controls text into cfg (on top of what cfg holds), reporting
// ignored lines to `errors` (standard error; null for none) as
// "<path>:<line>: ignored ...". Does not fill the layout defaults.
void parse_controls(std::string_view text, const std::string& path, Config& cfg, std::FILE* errors = stderr);
// Reads the controls file at path when it can be opened (printing
// "input: loaded <path>"), then fills the layout defaults when pad_set is
// still false.
void load_controls(const std::filesystem::path& path, Config& cfg);
// The text of the controls file for cfg.
std::string controls_text(const Config& cfg);
// Writes the controls file through a temporary file that is flushed and
// renamed over path; false (old file left whole) when any step fails.
bool write_controls(const std::filesystem::path& path, const Config& cfg);

}  // namespace zorv::input
