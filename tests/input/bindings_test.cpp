// Binding vocabulary and the controls file reader and writer.
#include "input/bindings.h"

#include <gtest/gtest.h>

#include <SDL3/SDL.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace zorv::input;

namespace {

// Fills in the key and scalar defaults. The controller map is a separate step, so tests that look
// at the pad call fill_layout_defaults or load_controls afterwards.
Config defaults() {
  Config c;
  set_defaults(c);
  return c;
}

// A text that does not parse is reported as a non-fatal failure with the text itself, and the name
// of whatever parse_target left in the target is still returned.
std::string name_of(const std::string& target) {
  Target t;
  EXPECT_TRUE(parse_target(target, t)) << target;
  return target_name(t);
}

// The tag keeps the tests of one run apart and the process id keeps parallel runs apart. Removing
// the folder first matters to WriteFailureKeepsTheOldFile, which lists the whole folder and
// expects a single entry.
fs::path temp_dir(const char* tag) {
  fs::path p = fs::temp_directory_path() / ("zorv-input-" + std::string(tag) + "-" + std::to_string(::getpid()));
  fs::remove_all(p);
  fs::create_directories(p);
  return p;
}

// Binary mode keeps line endings and byte counts exactly as given. The stream closes on return, so
// the text is in the file before the caller reads it back.
void write_file(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

// A file that cannot be opened gives an empty string, because the iterator is then at its end from
// the start.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TEST(Targets, ParseAndName) {
  struct Case {
    const char* text;
    bool ok;
    std::uint32_t bits;
    int axis;
    float dir;
    const char* name;
  };
  // Bits of a combination are or-ed together and named in sorted order: "x+a" is 0x2000 | 0x8000 =
  // 0xA000 and comes back as "a+x". Buttons and a stick direction exclude each other, so an axis
  // of -1 marks a button target and "a+lstick_up" fails.
  const Case cases[] = {
      {"none", true, 0, -1, 0, "none"},
      {"NoNe", true, 0, -1, 0, "none"},
      {"a", true, 0x8000, -1, 0, "a"},
      {"Y", true, 0x1000, -1, 0, "y"},
      {"tv", true, 0x10000, -1, 0, "tv"},
      {"lstick", true, 0x40000, -1, 0, "lstick"},
      {"x+a", true, 0xA000, -1, 0, "a+x"},
      {"zr+zl+plus", true, 0x00C8, -1, 0, "plus+zl+zr"},
      {"a + x", false, 0, -1, 0, "none"},
      {"a+", false, 0, -1, 0, "none"},
      {"+a", false, 0, -1, 0, "none"},
      {"a+lstick_up", false, 0, -1, 0, "none"},
      {"lstick_up", true, 0, 1, 1, "lstick_up"},
      {"RSTICK_LEFT", true, 0, 2, -1, "rstick_left"},
      {"rstick_down", true, 0, 3, -1, "rstick_down"},
      {"bogus", false, 0, -1, 0, "none"},
      {"", false, 0, -1, 0, "none"},
  };
  for (const Case& c : cases) {
    // The target starts out dirty on purpose. A failed parse must reset it to no bits, axis -1 and
    // direction 0, and stale values would show up here if it did not.
    Target t{0x1, 3, 5.0f};
    EXPECT_EQ(parse_target(c.text, t), c.ok) << c.text;
    EXPECT_EQ(t.bits, c.bits) << c.text;
    EXPECT_EQ(t.axis, c.axis) << c.text;
    EXPECT_EQ(t.direction, c.dir) << c.text;
    EXPECT_EQ(target_name(t), c.name) << c.text;
  }
  // Every button bit combined: names in byte-wise order.
  EXPECT_EQ(name_of("zr+zl+y+x+up+tv+rstick+right+r+plus+minus+lstick+left+l+home+down+b+a"),
            "a+b+down+home+l+left+lstick+minus+plus+r+right+rstick+tv+up+x+y+zl+zr");
  // An axis direction other than +-1 has no name.
  EXPECT_EQ(target_name(Target{0, 1, 0.5f}), "none");
}

TEST(Sources, ParseSource) {
  struct Case {
    const char* key;
    int code;
  };
  // Keyboard codes stay below 512 and mouse codes start at 1000, so both fit in one map without
  // clashing. A number is read up to its first non-digit ("scancode_51x" gives 51), while a
  // missing, negative or too large one gives -1.
  const Case cases[] = {
      {"mouse_left", 1000}, {"Mouse_Right", 1001}, {"mouse_middle", 1002}, {"mouse_x1", 1003},
      {"MOUSE_X2", 1004},   {"wheel_up", 1005},    {"wheel_down", 1006},   {"scancode_51", 51},
      {"SCANCODE_47", 47},  {"scancode_51x", 51},  {"scancode_511", 511},  {"scancode_512", -1},
      {"scancode_-4", -1},  {"scancode_", -1},     {"scancode_99999999999999999999", -1},
      {"Space", 44},        {"space", 44},         {"Left Ctrl", 224},     {"]", 48},
      {"nosuchkey", -1},    {"", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_source(c.key), c.code) << c.key;
}

// Every code the maps can hold is written under a name that reads back to
// the same code: "[" would open a section, ';' starts a comment, several
// keys have no name or share one ("Return").
TEST(Sources, EveryKeyNameReadsBack) {
  for (int code = 0; code < kScancodeLimit; ++code) {
    const std::string name = key_source_name(code);
    EXPECT_EQ(parse_source(name), code) << code << " written as \"" << name << "\"";
    EXPECT_EQ(name.find_first_of("#;=["), std::string::npos) << code;
  }
  for (int code = kMouseFirst; code <= kMouseLast; ++code) EXPECT_EQ(parse_source(key_source_name(code)), code);
  EXPECT_EQ(key_source_name(SDL_SCANCODE_SEMICOLON), "scancode_51");
  EXPECT_EQ(key_source_name(SDL_SCANCODE_LEFTBRACKET), "scancode_47");
  // SDL gives this key the same name as the main Return key. Written as "Return" it would read
  // back as the other code, so it falls back to its number.
  EXPECT_EQ(key_source_name(SDL_SCANCODE_RETURN2), "scancode_158");
  EXPECT_EQ(key_source_name(SDL_SCANCODE_RETURN), "Return");
  EXPECT_EQ(key_source_name(SDL_SCANCODE_RIGHTBRACKET), "]");
  // Code 0 has no SDL name but is still a valid code. Failure is reported as -1, so callers must
  // not test the result of parse_source for zero.
  EXPECT_EQ(key_source_name(0), "scancode_0");
}

TEST(Sources, PadNamesAndSettingsButtons) {
  // SDL treats the triggers as axes, not buttons, so they have codes and names of their own
  // outside the button range that the loop below walks.
  EXPECT_EQ(pad_source_name(kLeftTrigger), "lefttrigger");
  EXPECT_EQ(pad_source_name(kRightTrigger), "righttrigger");
  for (int b = 0; b < SDL_GAMEPAD_BUTTON_COUNT; ++b)
    EXPECT_EQ(SDL_GetGamepadButtonFromString(pad_source_name(b).c_str()), b) << b;
  EXPECT_EQ(pad_source_name(-1), "");
  EXPECT_EQ(pad_source_name(SDL_GAMEPAD_BUTTON_COUNT), "");
  // These are SDL's guide (5), misc1 (15) and touchpad (20) buttons. The range runs past both ends
  // of the button enum, so negative and too large codes are covered as well.
  for (int b = -2; b < 30; ++b) EXPECT_EQ(is_settings_button(b), b == 5 || b == 15 || b == 20) << b;
}

TEST(Defaults, KeysAndLayouts) {
  Config c = defaults();
  // The 32 entries are 25 keyboard keys, five mouse buttons and two wheel directions, the same
  // ones that WriterTextOfTheDefaults lists line by line.
  EXPECT_EQ(c.keys.size(), 32u);
  EXPECT_EQ(c.keys.at(SDL_SCANCODE_W).axis, 1);
  EXPECT_EQ(c.keys.at(kMouseX1).bits, 0xA000u);
  // Space has a default and P has none. After the second set_defaults, Space must go from 0x2000
  // back to 0x4000 while P keeps 0x1000.
  c.keys[SDL_SCANCODE_SPACE] = Target{0x2000, -1, 0};
  c.keys[SDL_SCANCODE_P] = Target{0x1000, -1, 0};
  set_defaults(c);  // replaces the default codes, keeps others
  EXPECT_EQ(c.keys.at(SDL_SCANCODE_SPACE).bits, 0x4000u);
  EXPECT_EQ(c.keys.at(SDL_SCANCODE_P).bits, 0x1000u);

  // An extra entry made before the fill shows that the controller map is replaced, not merged: the
  // layout has 14 buttons and two triggers, so a surviving paddle would make the size 17.
  c.pad[SDL_GAMEPAD_BUTTON_RIGHT_PADDLE1] = 0x8000;
  fill_layout_defaults(c);
  EXPECT_TRUE(c.pad_set);
  ASSERT_EQ(c.pad.size(), 16u);
  // In this layout the east button gives 0x8000 (a) and the south button 0x4000 (b). With nintendo
  // off the two swap, as do the x and y pair, which the checks further down confirm.
  EXPECT_EQ(c.pad.at(SDL_GAMEPAD_BUTTON_EAST), 0x8000u);
  EXPECT_EQ(c.pad.at(SDL_GAMEPAD_BUTTON_SOUTH), 0x4000u);
  EXPECT_EQ(c.pad.at(SDL_GAMEPAD_BUTTON_START), 0x0004u);
  EXPECT_EQ(c.pad.at(SDL_GAMEPAD_BUTTON_BACK), 0x0008u);
  c.nintendo = false;
  fill_layout_defaults(c);
  EXPECT_EQ(c.pad.at(SDL_GAMEPAD_BUTTON_SOUTH), 0x8000u);
  EXPECT_EQ(c.pad.at(SDL_GAMEPAD_BUTTON_EAST), 0x4000u);
  EXPECT_EQ(c.pad.at(SDL_GAMEPAD_BUTTON_WEST), 0x2000u);
  EXPECT_EQ(c.pad.at(SDL_GAMEPAD_BUTTON_NORTH), 0x1000u);
}

// Reader cases: the text of a file, the "ignored" line numbers expected,
// and a check of the resulting controls (defaults before, layout filled
// after as at start-up).
TEST(ControlsFile, ReaderCases) {
  struct Case {
    const char* name;
    std::string text;
    std::string ignored;  // expected standard error
    std::function<void(const Config&)> check;
  };
  // The reference for cases that should change nothing. It is built by the same two steps that the
  // loop below applies around parse_controls, so the maps can be compared directly.
  const Config d = [] {
    Config c = defaults();
    fill_layout_defaults(c);
    return c;
  }();
  // Compares the number of entries, which suits the two cases whose text contains no binding line.
  auto same_keys = [&](const Config& c) { return c.keys.size() == d.keys.size(); };
  const Case cases[] = {
      {"empty", "", "", [&](const Config& c) {
         EXPECT_TRUE(same_keys(c));
         EXPECT_EQ(c.pad, d.pad);
         EXPECT_FLOAT_EQ(c.deadzone, 0.15f);
       }},
      {"comments only", "# nothing\n; here\n\n   \n", "", [&](const Config& c) { EXPECT_TRUE(same_keys(c)); }},
      {"clear with any value", "[bindings]\nclear = 0\n", "", [](const Config& c) { EXPECT_TRUE(c.keys.empty()); }},
      {"space rebinds", "[bindings]\r\nSpace = x\r\n", "", [&](const Config& c) {
         // The lines of this case end in "\r\n", so the carriage return must not become part of
         // the target. Space is replaced in place and the count stays at 32.
         EXPECT_EQ(c.keys.at(SDL_SCANCODE_SPACE).bits, 0x2000u);
         EXPECT_EQ(c.keys.at(SDL_SCANCODE_BACKSPACE).bits, 0x4000u);
         EXPECT_EQ(c.keys.size(), 32u);
       }},
      {"scancode key and spaced combination",
       "[bindings]\nclear = 1\nscancode_51 = rstick_right\na = a + x\n",
       "P:4: ignored \"a = a + x\"\n", [](const Config& c) {
         // "clear = 1" drops the 32 defaults, and "a = a + x" is refused because spaces around the
         // plus are not allowed. That leaves just the entry for code 51.
         ASSERT_EQ(c.keys.size(), 1u);
         EXPECT_EQ(c.keys.at(51).axis, 2);
         EXPECT_EQ(c.keys.at(51).direction, 1.0f);
       }},
      {"bad sources and targets",
       "[bindings]\nnosuchkey = a\nscancode_9999 = a\nW = jump\n= a\nW\n",
       "P:2: ignored \"nosuchkey = a\"\nP:3: ignored \"scancode_9999 = a\"\nP:4: ignored \"W = jump\"\n"
       "P:5: ignored \"= a\"\n",
       [&](const Config& c) { EXPECT_EQ(c.keys.at(SDL_SCANCODE_W).axis, 1); }},
      {"south button removed", "[controller]\na = none\n", "", [&](const Config& c) {
         // "none" erases the entry instead of storing zero bits, so 16 defaults minus one leaves
         // 15.
         EXPECT_EQ(c.pad.size(), 15u);
         EXPECT_EQ(c.pad.count(SDL_GAMEPAD_BUTTON_SOUTH), 0u);
       }},
      {"guide accepted, stays unbound", "[controller]\nguide = a\n", "", [&](const Config& c) {
         // The line is not reported as ignored, yet it makes no entry. Guide is one of the buttons
         // for which is_settings_button returns true.
         EXPECT_EQ(c.pad.count(SDL_GAMEPAD_BUTTON_GUIDE), 0u);
         EXPECT_EQ(c.pad, d.pad);
       }},
      {"stick target on the pad", "[controller]\nlefttrigger = lstick_up\nnosuch = a\n",
       "P:2: ignored \"lefttrigger = lstick_up\"\nP:3: ignored \"nosuch = a\"\n",
       [&](const Config& c) { EXPECT_EQ(c.pad, d.pad); }},
      {"controller lines before the layout",
       "[controller]\npaddle1 = a+x\n[gamepad]\nlayout = xbox\n", "", [](const Config& c) {
         // The first [controller] line fills the map from the layout in force at that moment. The
         // later "layout = xbox" still changes the flag, but the map is already set and keeps
         // south on 0x4000. The next case has the sections the other way round and gets 0x8000.
         EXPECT_FALSE(c.nintendo);
         EXPECT_EQ(c.pad.at(SDL_GAMEPAD_BUTTON_SOUTH), 0x4000u);  // the "nintendo" defaults
         EXPECT_EQ(c.pad.at(SDL_GAMEPAD_BUTTON_RIGHT_PADDLE1), 0xA000u);
       }},
      {"controller lines after the layout",
       "[gamepad]\nlayout = xbox\n[controller]\nrighttrigger = r\n", "", [](const Config& c) {
         EXPECT_EQ(c.pad.at(SDL_GAMEPAD_BUTTON_SOUTH), 0x8000u);
         EXPECT_EQ(c.pad.at(kRightTrigger), 0x0010u);
       }},
      {"layout other value", "[gamepad]\nlayout = Nintendo\n", "", [](const Config& c) { EXPECT_FALSE(c.nintendo); }},
      {"controller clear", "[controller]\nclear = yes\n", "", [](const Config& c) {
         // The empty map must come with pad_set true. Otherwise the fill after parsing would take
         // it for an untouched map and bring the defaults back.
         EXPECT_TRUE(c.pad.empty());
         EXPECT_TRUE(c.pad_set);
       }},
      {"numbers",
       "[gamepad]\ndeadzone = 0.2 # firmer\n[mouse]\nsensitivity = +0.125x\ninvert_y = true\nwheel_frames = 7 ; seven\n",
       "", [](const Config& c) {
         // Numbers are read from the start of the value and trailing text does no harm: "+0.125x"
         // gives 0.125 and "7 ; seven" gives 7.
         EXPECT_FLOAT_EQ(c.deadzone, 0.2f);
         EXPECT_FLOAT_EQ(c.sensitivity, 0.125f);
         EXPECT_TRUE(c.invert_y);
         EXPECT_EQ(c.wheel_frames, 7);
       }},
      {"hexadecimal and spaced numbers, as strtof and strtol read them",
       "[gamepad]\ndeadzone = 0x0.4\n[mouse]\nsensitivity = 0x1p-4\nwheel_frames = +5\n", "", [](const Config& c) {
         // 0x0.4 is 4/16 = 0.25 and 0x1p-4 is 1/16 = 0.0625. Both are exact in binary, so a plain
         // comparison is enough.
         EXPECT_EQ(c.deadzone, 0.25f);
         EXPECT_EQ(c.sensitivity, 0.0625f);
         EXPECT_EQ(c.wheel_frames, 5);
       }},
      {"clamped numbers", "[gamepad]\ndeadzone = 5\n[mouse]\nwheel_frames = -3\ninvert_y = yes\n", "",
       [](const Config& c) {
         // Readable numbers outside the range are clamped without a message: 5 becomes 0.99 and -3
         // becomes 1. The word "yes" does not switch invert_y on, although "true" does in the
         // numbers case.
         EXPECT_FLOAT_EQ(c.deadzone, 0.99f);
         EXPECT_EQ(c.wheel_frames, 1);
         EXPECT_FALSE(c.invert_y);
       }},
      {"negative dead zone", "[gamepad]\ndeadzone = -0.5\n", "", [](const Config& c) { EXPECT_EQ(c.deadzone, 0.0f); }},
      {"unusable numbers",
       "[gamepad]\ndeadzone = nan\ndeadzone = firm\n[mouse]\nsensitivity = inf\nsensitivity = 1e999\n"
       "sensitivity =\nwheel_frames = 99999999999\nwheel_frames = x3\n",
       "P:2: ignored \"deadzone = nan\"\nP:3: ignored \"deadzone = firm\"\nP:5: ignored \"sensitivity = inf\"\n"
       "P:6: ignored \"sensitivity = 1e999\"\nP:7: ignored \"sensitivity =\"\nP:8: ignored \"wheel_frames = 99999999999\"\n"
       "P:9: ignored \"wheel_frames = x3\"\n",
       [](const Config& c) {
         // Values that are not finite, overflow, are empty or do not start with a number leave the
         // earlier setting alone and are reported. Clamping is for numbers that could be read.
         EXPECT_FLOAT_EQ(c.deadzone, 0.15f);
         EXPECT_FLOAT_EQ(c.sensitivity, 0.05f);
         EXPECT_EQ(c.wheel_frames, 3);
       }},
      {"outside sections", "layout = xbox\n[Gamepad]\nlayout = xbox\n[gamepad\nlayout = xbox\nspeed = 3\n",
       "P:1: ignored \"layout = xbox\"\nP:3: ignored \"layout = xbox\"\nP:6: ignored \"speed = 3\"\n",
       [](const Config& c) { EXPECT_FALSE(c.nintendo); }},  // "[gamepad" opens [gamepad]
      {"old file with a \"[\" key", "[bindings]\nclear = 1\n[ = a+x\n[= b\n] = y\nmouse_left = x\n[mouse]\nwheel_frames = 4\n",
       "", [](const Config& c) {
         // A line starting with "[" followed by "=" is a binding for that key, not a section,
         // while "[mouse]" further down still opens one. The key is bound twice and the later line
         // wins, so it ends at 0x4000 (b) and not at 0xA000.
         ASSERT_EQ(c.keys.size(), 3u);
         EXPECT_EQ(c.keys.at(SDL_SCANCODE_LEFTBRACKET).bits, 0x4000u);
         EXPECT_EQ(c.keys.at(SDL_SCANCODE_RIGHTBRACKET).bits, 0x1000u);
         EXPECT_EQ(c.keys.at(kMouseLeft).bits, 0x2000u);
         EXPECT_EQ(c.wheel_frames, 4);
       }},
      {"no final newline", "[mouse]\nwheel_frames = 9", "", [](const Config& c) { EXPECT_EQ(c.wheel_frames, 9); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh config, so a section or "clear" in one text cannot affect the next.
    Config cfg = defaults();
    testing::internal::CaptureStderr();
    parse_controls(c.text, "P", cfg);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.ignored);
    // Skipped when a [controller] line has already settled the map. Filling again would undo
    // removed buttons and cleared maps.
    if (!cfg.pad_set) fill_layout_defaults(cfg);
    c.check(cfg);
  }
}

TEST(ControlsFile, LoadPrintsPathAndMissingFileIsSilent) {
  const fs::path dir = temp_dir("load");
  const fs::path ini = dir / "input.ini";
  write_file(ini, "[bindings]\nclear = 1\nQ = zl\n[mouse]\nbogus\nwheel_frames = two\n");
  Config cfg = defaults();
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  load_controls(ini, cfg);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "input: loaded " + ini.string() + "\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), ini.string() + ":6: ignored \"wheel_frames = two\"\n");
  ASSERT_EQ(cfg.keys.size(), 1u);
  EXPECT_EQ(cfg.keys.at(SDL_SCANCODE_Q).bits, 0x0080u);
  // load_controls fills the controller layout itself when the file has no [controller] section;
  // the test never calls fill_layout_defaults.
  EXPECT_EQ(cfg.pad.size(), 16u);

  Config none = defaults();
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  load_controls(dir / "missing.ini", none);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(none.keys.size(), 32u);
  // The layout is filled even though there was nothing to read, so a caller gets a usable
  // controller map either way.
  EXPECT_TRUE(none.pad_set);

  // A folder in place of the file is a file that cannot be opened.
  fs::create_directory(dir / "folder.ini");
  testing::internal::CaptureStdout();
  load_controls(dir / "folder.ini", none);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  // An oversized file is not read; the defaults stay.
  write_file(ini, std::string((1u << 20) + 1, '\n'));
  Config big = defaults();
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  load_controls(ini, big);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_NE(testing::internal::GetCapturedStderr().find("not read"), std::string::npos);
  EXPECT_EQ(big.keys.size(), 32u);
  fs::remove_all(dir);
}

TEST(ControlsFile, WriterTextOfTheDefaults) {
  Config c = defaults();
  fill_layout_defaults(c);
  // Both lists begin with "clear = 1", so reading the file back gives exactly the listed entries
  // and deleted defaults stay deleted. Keys follow in order of their code, and the semicolon key
  // appears as scancode_51 because its character would start a comment.
  EXPECT_EQ(controls_text(c),
            "# Zib-Zib controls, written by the launcher (Settings > Controls). See docs/input.md.\n"
            "[gamepad]\nlayout = nintendo\ndeadzone = 0.15\n\n"
            "[mouse]\nsensitivity = 0.05\ninvert_y = 0\nwheel_frames = 3\n\n"
            "[bindings]\nclear = 1\n"
            "A = lstick_left\nC = zr\nD = lstick_right\nE = y\nF = a\nK = rstick_left\nL = rstick_down\nM = minus\n"
            "O = rstick_up\nQ = l\nS = lstick_down\nV = lstick\nW = lstick_up\nZ = zl\nReturn = a\nBackspace = b\n"
            "Tab = plus\nSpace = b\nscancode_51 = rstick_right\nRight = right\nLeft = left\nDown = down\nUp = up\n"
            "Left Ctrl = l\nLeft Shift = r\nmouse_left = x\nmouse_right = a\nmouse_middle = rstick\nmouse_x1 = a+x\n"
            "mouse_x2 = r\nwheel_up = left\nwheel_down = right\n"
            "\n[controller]\nclear = 1\n"
            "a = b\nb = a\nx = y\ny = x\nback = plus\nstart = minus\nleftstick = lstick\nrightstick = rstick\n"
            "leftshoulder = l\nrightshoulder = r\ndpup = up\ndpdown = down\ndpleft = left\ndpright = right\n"
            "lefttrigger = zl\nrighttrigger = zr\n");
}

TEST(ControlsFile, WriteFailureKeepsTheOldFile) {
  const fs::path dir = temp_dir("write");
  const fs::path ini = dir / "input.ini";
  write_file(ini, "old\n");
  Config c = defaults();
  // A write that fails part-way (a file-size limit below the new file's
  // size, as on a full disk), in a child process so the limit stays there.
  std::fflush(nullptr);
  // The child reports through its exit status: 0 only if the limit could be set and write_controls
  // returned false.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // Sixteen bytes are far fewer than the new text needs. With SIGXFSZ ignored, crossing the
    // limit makes the write fail with an error instead of killing the child, which is the path
    // under test.
    const rlimit lim{16, 16};
    ::_exit(::setrlimit(RLIMIT_FSIZE, &lim) == 0 && !write_controls(ini, c) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a write that failed reported success";
  EXPECT_EQ(read_file(ini), "old\n");
  EXPECT_TRUE(write_controls(ini, c));
  EXPECT_EQ(read_file(ini), controls_text(c));
  std::vector<fs::path> left;
  // After one failed and one successful write the folder must hold input.ini alone, so a temporary
  // file left by either attempt would be caught here.
  for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path());
  EXPECT_EQ(left, std::vector<fs::path>{ini}) << "nothing is left beside the file";
  // The folder "no" does not exist. write_controls reports failure and does not create it.
  EXPECT_FALSE(write_controls(dir / "no" / "input.ini", c));

  // A file that was not read whole is never replaced.
  const std::string big((1u << 20) + 1, '\n');
  write_file(ini, big);
  EXPECT_FALSE(write_controls(ini, c));
  EXPECT_EQ(read_file(ini).size(), big.size());
  fs::remove(ini);
  // A folder at the target path is refused like an oversized file, and it must still be a folder
  // afterwards.
  fs::create_directory(ini);
  EXPECT_FALSE(write_controls(ini, c));
  EXPECT_TRUE(fs::is_directory(ini));
  fs::remove_all(dir);
}

TEST(ControlsFile, WriteKeepsModeAndLink) {
  const fs::path dir = temp_dir("link");
  const fs::path kept = dir / "dotfiles" / "controls.ini";
  const fs::path ini = dir / "input.ini";
  fs::create_directories(kept.parent_path());
  write_file(kept, "old\n");
  ::chmod(kept.c_str(), 0600);
  // The settings path is a link to a file in another folder. Renaming a new file over the link
  // would leave the linked file with its old text and turn input.ini into a regular file.
  fs::create_symlink(kept, ini);
  Config c = defaults();
  ASSERT_TRUE(write_controls(ini, c));
  EXPECT_TRUE(fs::is_symlink(ini));
  EXPECT_EQ(read_file(kept), controls_text(c));
  struct stat st{};
  ASSERT_EQ(::stat(kept.c_str(), &st), 0);
  // The mode was narrowed to 0600 before the write. A new file created with the usual mask would
  // often come out readable by others, so the old mode has to be carried over.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  fs::remove_all(dir);
}
