/*
 * Converts between the text of the controls file and a Config, in both directions. Reading runs
 * from load_controls through parse_controls, which resolves the left side of a binding to an int
 * code and the right side with parse_target. Writing runs from write_controls through
 * controls_text, which uses the inverse functions, so a name written here must read back to the
 * same code. Parsing works on top of what the Config already holds: earlier entries survive unless
 * a line replaces them or a clear line empties the map. While pad_set is false, the gamepad
 * defaults are still owed, and they are filled in at the first controller binding or at the end of
 * load_controls.
 */
#include "input/bindings.h"

#include "core/numbers.h"
#include "fs/host_file.h"

#include <SDL3/SDL_gamepad.h>
#include <SDL3/SDL_keyboard.h>
#include <SDL3/SDL_scancode.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <limits>
#include <locale>
#include <sstream>
#include <utility>
#include <vector>

namespace zorv::input {

// One separate bit per name, so parse_target can OR names into a chord and target_name can test
// them one by one.
const std::map<std::string, std::uint32_t> kButtonTargets = {
    {"A", 0x8000},      {"B", 0x4000},     {"X", 0x2000},       {"Y", 0x1000},      {"LEFT", 0x0800},
    {"RIGHT", 0x0400},  {"UP", 0x0200},    {"DOWN", 0x0100},    {"ZL", 0x0080},     {"ZR", 0x0040},
    {"L", 0x0020},      {"R", 0x0010},     {"PLUS", 0x0008},    {"MINUS", 0x0004},  {"HOME", 0x0002},
    {"TV", 0x10000},    {"RSTICK", 0x20000}, {"LSTICK", 0x40000},
};

// Up and right are positive. target_name compares direction with ==, which works because
// parse_target copies these exact values.
const std::map<std::string, AxisTarget> kAxisTargets = {
    {"LSTICK_UP", {1, +1.0f}},  {"LSTICK_DOWN", {1, -1.0f}},  {"LSTICK_LEFT", {0, -1.0f}},
    {"LSTICK_RIGHT", {0, +1.0f}}, {"RSTICK_UP", {3, +1.0f}},  {"RSTICK_DOWN", {3, -1.0f}},
    {"RSTICK_LEFT", {2, -1.0f}}, {"RSTICK_RIGHT", {2, +1.0f}},
};

namespace {

// ASCII-only character classes, so that nothing depends on the locale.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
// Bytes outside a to z pass through, so multi-byte characters in a key name stay intact.
char to_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
char to_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string upper(std::string s) {
  for (char& c : s) c = to_upper(c);
  return s;
}
std::string lower(std::string s) {
  for (char& c : s) c = to_lower(c);
  return s;
}

// The result is a view into the caller's characters and must not outlive them. Text of white space
// alone gives an empty view.
std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// The leading number of a value as strtof or strtol (base 10) takes it
// (white space, a sign, then the number; trailing characters are ignored).
// False when the value does not start with a number, or an integer is out
// of range.
bool leading_number(std::string_view v, float& out) {
  const NumberRead<float> r = c_strtof(v);
  // Range is not tested here, unlike in the long overload; the callers clamp the value or demand a
  // finite one.
  if (!r.ok()) return false;
  out = r.value;
  return true;
}

bool leading_number(std::string_view v, long& out) {
  const NumberRead<long> r = c_strtol(v, 10);
  if (!r.ok() || r.out_of_range) return false;
  out = r.value;
  return true;
}

// Goes through long because long may be wider than int; without the range check the cast could
// change the value.
bool leading_number(std::string_view v, int& out) {
  long value = 0;
  if (!leading_number(v, value) || value < INT_MIN || value > INT_MAX) return false;
  out = static_cast<int>(value);
  return true;
}

// The target is a name, not bits, so a row can hold a stick direction or a chord such as "a+x".
struct DefaultKey {
  int code;
  const char* target;
};

// Several codes may share a target, as Return, F and the right mouse button all give "a". A code
// belongs in one row, since a later row would replace the earlier one in set_defaults.
constexpr DefaultKey kDefaultKeys[] = {
    {SDL_SCANCODE_W, "lstick_up"},     {SDL_SCANCODE_S, "lstick_down"},
    {SDL_SCANCODE_A, "lstick_left"},   {SDL_SCANCODE_D, "lstick_right"},
    {SDL_SCANCODE_O, "rstick_up"},     {SDL_SCANCODE_L, "rstick_down"},
    {SDL_SCANCODE_K, "rstick_left"},   {SDL_SCANCODE_SEMICOLON, "rstick_right"},
    {SDL_SCANCODE_UP, "up"},           {SDL_SCANCODE_DOWN, "down"},
    {SDL_SCANCODE_LEFT, "left"},       {SDL_SCANCODE_RIGHT, "right"},
    {SDL_SCANCODE_V, "lstick"},        {kMouseLeft, "x"},
    {kMouseRight, "a"},                {kMouseMiddle, "rstick"},
    {SDL_SCANCODE_RETURN, "a"},        {SDL_SCANCODE_BACKSPACE, "b"},
    {SDL_SCANCODE_SPACE, "b"},         {SDL_SCANCODE_F, "a"},
    {SDL_SCANCODE_E, "y"},             {SDL_SCANCODE_LSHIFT, "r"},
    {SDL_SCANCODE_Q, "l"},             {SDL_SCANCODE_LCTRL, "l"},
    {SDL_SCANCODE_Z, "zl"},            {SDL_SCANCODE_C, "zr"},
    {SDL_SCANCODE_TAB, "plus"},        {SDL_SCANCODE_M, "minus"},
    {kMouseX1, "a+x"},                 {kMouseX2, "r"},
    {kWheelUp, "left"},                {kWheelDown, "right"},
};

struct LayoutEntry {
  int code;
  std::uint32_t nintendo;
  std::uint32_t xbox;
};

// The two columns differ in the four face buttons alone. The south button, for example, gives
// 0x4000 (B) in the nintendo layout and 0x8000 (A) in the xbox one.
constexpr LayoutEntry kLayoutDefaults[] = {
    {SDL_GAMEPAD_BUTTON_SOUTH, 0x4000, 0x8000},
    {SDL_GAMEPAD_BUTTON_EAST, 0x8000, 0x4000},
    {SDL_GAMEPAD_BUTTON_WEST, 0x1000, 0x2000},
    {SDL_GAMEPAD_BUTTON_NORTH, 0x2000, 0x1000},
    {SDL_GAMEPAD_BUTTON_LEFT_SHOULDER, 0x0020, 0x0020},
    {SDL_GAMEPAD_BUTTON_RIGHT_SHOULDER, 0x0010, 0x0010},
    {kLeftTrigger, 0x0080, 0x0080},
    {kRightTrigger, 0x0040, 0x0040},
    {SDL_GAMEPAD_BUTTON_START, 0x0004, 0x0004},
    {SDL_GAMEPAD_BUTTON_BACK, 0x0008, 0x0008},
    {SDL_GAMEPAD_BUTTON_LEFT_STICK, 0x40000, 0x40000},
    {SDL_GAMEPAD_BUTTON_RIGHT_STICK, 0x20000, 0x20000},
    {SDL_GAMEPAD_BUTTON_DPAD_UP, 0x0200, 0x0200},
    {SDL_GAMEPAD_BUTTON_DPAD_DOWN, 0x0100, 0x0100},
    {SDL_GAMEPAD_BUTTON_DPAD_LEFT, 0x0800, 0x0800},
    {SDL_GAMEPAD_BUTTON_DPAD_RIGHT, 0x0400, 0x0400},
};

// The SDL name of a scancode, empty when SDL has none.
std::string sdl_key_name(int code) {
  if (code < 0 || code >= kScancodeLimit) return {};
  const char* n = SDL_GetScancodeName(static_cast<SDL_Scancode>(code));
  return n ? std::string(n) : std::string();
}

// The classic locale keeps the decimal point a '.', whatever the global locale is. The stream's
// default precision is six significant digits, so 0.15 is written as "0.15" but 0.1234567 as
// "0.123457".
std::string format_float(float v) {
  std::ostringstream os;
  os.imbue(std::locale::classic());
  os << v;
  return os.str();
}

void report_ignored(std::FILE* errors, const std::string& path, std::size_t line, std::string_view text) {
  if (!errors) return;
  // The text is a view without a terminating zero, so its length goes in as the precision, which
  // printf takes as an int.
  std::fprintf(errors, "%s:%zu: ignored \"%.*s\"\n", path.c_str(), line, static_cast<int>(text.size()),
               text.data());
}

// Files above this size are not controls files; they are not read.
constexpr std::size_t kMaxControlsFile = 1u << 20;

}  // namespace

bool is_settings_button(int button) {
  return button == SDL_GAMEPAD_BUTTON_GUIDE || button == SDL_GAMEPAD_BUTTON_MISC1 ||
         button == SDL_GAMEPAD_BUTTON_TOUCHPAD;
}

// The result of parse_target is not looked at: a misspelt name in the table would store an empty
// target for its key.
void set_defaults(Config& cfg) {
  for (const DefaultKey& d : kDefaultKeys) {
    Target t;
    parse_target(d.target, t);
    cfg.keys[d.code] = t;
  }
}

// The map is cleared first so that nothing of another layout remains. The layout is read at the
// time of the call; changing cfg.nintendo later does not alter the map.
void fill_layout_defaults(Config& cfg) {
  cfg.pad.clear();
  for (const LayoutEntry& e : kLayoutDefaults) cfg.pad[e.code] = cfg.nintendo ? e.nintendo : e.xbox;
  cfg.pad_set = true;
}

// Tries "none", a single button, a chord and a stick direction, in that order. White space inside
// a name is not skipped, so "a + x" fails, and a stick direction cannot be part of a chord.
bool parse_target(const std::string& name, Target& target) {
  const std::string n = upper(name);
  target = Target{};
  if (n == "NONE") return true;
  if (auto it = kButtonTargets.find(n); it != kButtonTargets.end()) {
    target.bits = it->second;
    return true;
  }
  if (n.find('+') != std::string::npos) {
    std::size_t start = 0;
    for (;;) {
      const std::size_t plus = n.find('+', start);
      // For "A+X" the pieces are "A" and "X", and the bits become 0x8000 | 0x2000 = 0xA000. An
      // empty piece, as in "A+", is no button name and fails the whole target.
      const std::string piece = n.substr(start, plus == std::string::npos ? std::string::npos : plus - start);
      auto it = kButtonTargets.find(piece);
      if (it == kButtonTargets.end()) {
        // Drops the bits gathered from the pieces before the unknown one.
        target = Target{};
        return false;
      }
      target.bits |= it->second;
      if (plus == std::string::npos) break;
      start = plus + 1;
    }
    return true;
  }
  if (auto it = kAxisTargets.find(n); it != kAxisTargets.end()) {
    target.axis = it->second.axis;
    target.direction = it->second.direction;
    return true;
  }
  return false;
}

std::string target_name(const Target& target) {
  std::string name = "NONE";
  if (target.axis < 0 && target.bits != 0) {
    std::string joined;
    // Map order decides the order of a chord, so "x+a" is written back as "a+x". Bits without a
    // name are left out.
    for (const auto& [n, bit] : kButtonTargets) {
      if ((target.bits & bit) == bit) {
        if (!joined.empty()) joined += '+';
        joined += n;
      }
    }
    if (!joined.empty()) name = joined;
  }
  // The rows have axes 0 to 3, so an axis of -1 matches none and the name found above stands.
  for (const auto& [n, a] : kAxisTargets) {
    if (a.axis == target.axis && a.direction == target.direction) {
      name = n;
      break;
    }
  }
  return lower(name);
}

std::string pad_source_name(int code) {
  // The trigger codes 200 and 201 lie beyond SDL's button numbers; the range check below would
  // turn them away.
  if (code == kLeftTrigger) return "lefttrigger";
  if (code == kRightTrigger) return "righttrigger";
  if (code < 0 || code >= SDL_GAMEPAD_BUTTON_COUNT) return {};
  const char* n = SDL_GetGamepadStringForButton(static_cast<SDL_GamepadButton>(code));
  return n ? std::string(n) : std::string();
}

// Mouse names come first, then numbered scancodes, then SDL's key names. Case does not matter in
// any of them: the first two compare the lowered copy, and SDL's lookup ignores case itself.
int parse_source(const std::string& key) {
  const std::string k = lower(key);
  for (int i = 0; i < 7; ++i)
    if (k == kMouseNames[i]) return kMouseFirst + i;
  constexpr std::string_view kPrefix = "scancode_";
  if (k.size() >= kPrefix.size() && k.compare(0, kPrefix.size(), kPrefix) == 0) {
    long code = -1;
    // "scancode_47" gives 47. A number outside 0 to 511, such as 512, gives -1 rather than a code
    // the maps do not use.
    if (!leading_number(std::string_view(k).substr(kPrefix.size()), code)) return -1;
    return code >= 0 && code < kScancodeLimit ? static_cast<int>(code) : -1;
  }
  const SDL_Scancode sc = SDL_GetScancodeFromName(key.c_str());
  return sc == SDL_SCANCODE_UNKNOWN ? -1 : static_cast<int>(sc);
}

std::string key_source_name(int code) {
  if (code >= kMouseFirst && code <= kMouseLast) return kMouseNames[code - kMouseFirst];
  const std::string name = sdl_key_name(code);
  // The reader must get the same code back from the name: it cuts comments
  // at '#' and ';', splits at '=', takes '[' as a section, trims white space,
  // and some keys have no name or share one with another key.
  bool plain = !name.empty() && name.front() != '[' && trim(name).size() == name.size() &&
               name.find_first_of("#;=") == std::string::npos;
  if (plain && parse_source(name) != code) plain = false;
  // The semicolon key, bound by default, is written as "scancode_51", since its own name would
  // start a comment.
  return plain ? name : "scancode_" + std::to_string(code);
}

// Lines take effect one after another, so a later binding of a code wins. A rejected line is
// reported and reading goes on; a setting ahead of the first section header counts as rejected.
void parse_controls(std::string_view text, const std::string& path, Config& cfg, std::FILE* errors) {
  std::string section;
  std::size_t line_no = 0;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view raw = text.substr(0, nl);
    // The npos test ends the loop: npos + 1 wraps to 0, and the last line would be read again
    // without end.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    ++line_no;

    if (const std::size_t c = raw.find_first_of("#;"); c != std::string_view::npos) raw = raw.substr(0, c);
    const std::string_view line = trim(raw);
    if (line.empty()) continue;
    // Files written before "[" was written as scancode_47 hold the line
    // "[ = <target>"; it is a binding of the "[" key, not a section.
    const std::size_t first_eq = line.find('=');
    const bool bracket_key =
        line.front() == '[' && first_eq != std::string_view::npos && trim(line.substr(1, first_eq - 1)).empty();
    if (line.front() == '[' && !bracket_key) {
      std::string_view name = line.substr(1);
      // A header without ']' takes the rest of the line as its name. Section names are matched
      // with their case.
      if (const std::size_t close = name.find(']'); close != std::string_view::npos) name = name.substr(0, close);
      section = std::string(trim(name));
      continue;
    }
    const std::size_t eq = line.find('=');
    // A line without '=' is passed over with no report.
    if (eq == std::string_view::npos) continue;
    const std::string key(trim(line.substr(0, eq)));
    const std::string value(trim(line.substr(eq + 1)));

    bool ok = false;
    if (section == "gamepad") {
      if (key == "layout") {
        cfg.nintendo = value == "nintendo";
        ok = true;
      } else if (key == "deadzone") {
        float v = 0;
        // NaN must be turned away here, because both comparisons of the clamp are false for it and
        // it would pass through. Infinity is clamped to 0.99.
        if (leading_number(value, v) && !std::isnan(v)) {
          // 1 or more would divide by zero or below in the dead-zone formula.
          cfg.deadzone = v < 0.0f ? 0.0f : (v > 0.99f ? 0.99f : v);
          ok = true;
        }
      }
    } else if (section == "mouse") {
      if (key == "sensitivity") {
        float v = 0;
        // There is no clamp for this value, so infinity has to be refused as well as NaN.
        if (leading_number(value, v) && std::isfinite(v)) {
          cfg.sensitivity = v;
          ok = true;
        }
      } else if (key == "invert_y") {
        cfg.invert_y = value == "1" || value == "true";
        ok = true;
      } else if (key == "wheel_frames") {
        int v = 0;
        if (leading_number(value, v)) {
          cfg.wheel_frames = v < 1 ? 1 : v;
          ok = true;
        }
      }
    } else if (section == "bindings") {
      // The value is not looked at; the key alone empties the map.
      if (key == "clear") {
        cfg.keys.clear();
        ok = true;
      } else {
        const int code = parse_source(key);
        Target t;
        if (code >= 0 && parse_target(value, t)) {
          // A target of "none" is stored as an empty Target, not erased, so the key stays in the
          // map and is written back as "none".
          cfg.keys[code] = t;
          ok = true;
        }
      }
    } else if (section == "controller") {
      if (key == "clear") {
        cfg.pad.clear();
        // Marks the empty map as intended; otherwise the next binding or load_controls would fill
        // the defaults in again.
        cfg.pad_set = true;
        ok = true;
      } else {
        // The first binding starts from the defaults, so a file can change one button and keep the
        // rest. They follow the layout known so far: a layout line counts here when it comes
        // earlier in the text.
        if (!cfg.pad_set) fill_layout_defaults(cfg);
        int code = -1;
        // SDL treats the triggers as axes, not buttons, so its button lookup does not cover them.
        if (key == "lefttrigger")
          code = kLeftTrigger;
        else if (key == "righttrigger")
          code = kRightTrigger;
        else
          code = SDL_GetGamepadButtonFromString(key.c_str());
        Target t;
        // The gamepad map holds button bits alone, so a stick direction is refused and the line
        // reported.
        if (code >= 0 && parse_target(value, t) && t.axis < 0) {
          // A settings button is accepted without a report but loses its entry, which keeps it out
          // of the map. "none" removes a binding in the same way.
          if (is_settings_button(code) || t.bits == 0)
            cfg.pad.erase(code);
          else
            cfg.pad[code] = t.bits;
          ok = true;
        }
      }
    }
    if (!ok) report_ignored(errors, path, line_no, line);
  }
}

// What cfg holds on entry is the base for the file. A missing file prints nothing, and cfg then
// keeps its values apart from the gamepad defaults below.
void load_controls(const std::filesystem::path& path, Config& cfg) {
  // Only a regular file is read: a FIFO in its place would block the start.
  const fs::ReadResult read = fs::read_file(path, kMaxControlsFile);
  if (read.whole()) {
    parse_controls(read.data, path.string(), cfg);
    std::printf("input: loaded %s\n", path.string().c_str());
  } else if (read.status == fs::ReadStatus::too_large) {
    std::fprintf(stderr, "input: %s is larger than %ju bytes, not read\n", path.string().c_str(),
                 static_cast<std::uintmax_t>(kMaxControlsFile));
  } else if (read.status == fs::ReadStatus::not_regular) {
    std::fprintf(stderr, "input: %s\n", read.message.c_str());
  }
  if (!cfg.pad_set) fill_layout_defaults(cfg);
}

std::string controls_text(const Config& cfg) {
  std::string s;
  s += "# Zib-Zib controls, written by the launcher (Settings > Controls). See docs/input.md.\n";
  s += "[gamepad]\nlayout = ";
  s += cfg.nintendo ? "nintendo" : "xbox";
  s += "\ndeadzone = " + format_float(cfg.deadzone) + "\n\n";
  s += "[mouse]\nsensitivity = " + format_float(cfg.sensitivity);
  s += "\ninvert_y = ";
  s += cfg.invert_y ? "1" : "0";
  s += "\nwheel_frames = " + std::to_string(cfg.wheel_frames);
  // The clear line comes before the bindings so that reading the text over the defaults gives this
  // map exactly; without it a binding the player removed would come back.
  s += "\n\n[bindings]\nclear = 1\n";
  for (const auto& [code, target] : cfg.keys) s += key_source_name(code) + " = " + target_name(target) + "\n";
  s += "\n[controller]\nclear = 1\n";
  for (const auto& [code, bits] : cfg.pad) {
    const std::string name = pad_source_name(code);
    // A code without a name could not be read back; it is left out.
    if (name.empty()) continue;
    // The axis of -1 makes target_name take its button path.
    s += name + " = " + target_name(Target{bits, -1, 0.0f}) + "\n";
  }
  return s;
}

bool write_controls(const std::filesystem::path& path, const Config& cfg) {
  if (path.empty()) return false;
  // A file that load_controls could not read whole (over the cap, or not a
  // regular file) is left alone: replacing it would lose what it holds.
  const fs::ReadResult old = fs::read_file(path, kMaxControlsFile);
  // A missing file is the one failed read that may go on to the write, as there is nothing to
  // lose.
  if (!old.whole() && old.status != fs::ReadStatus::missing) return false;
  // A private or linked input.ini keeps its mode and its link.
  return fs::write_file(path, controls_text(cfg), fs::Keeper::user);
}

}  // namespace zorv::input
