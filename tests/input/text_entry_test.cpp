// Text entry: the headless answer, typing through synthetic SDL events with a
// window, the on-screen keyboard's calls, the window-title prompt and the
// text conversions.
#include "tests/input/window_env.h"

#include <cstdlib>

namespace zorv::test {
namespace {

namespace d = input::detail;
using input::TextEntry;

TextEntry state() { return input::text_state(); }

std::string begin_headless(const std::u16string& initial, std::size_t max) {
  testing::internal::CaptureStdout();
  input::begin_text(initial, max);
  return testing::internal::GetCapturedStdout();
}

TEST_F(InputWindow, HeadlessEntryIsAnsweredAtOnce) {
  const struct {
    const char* env;  // null: unset
    std::size_t max;
    std::u16string text;
    const char* line;
  } cases[] = {
      {nullptr, 4, u"Hunt", "input: text entry -> \"Hunt\"\n"},
      {nullptr, 0, u"Hunter", "input: text entry -> \"Hunter\"\n"},
      {"", 8, u"", "input: text entry -> \"\"\n"},
      {"Zib caf\xC3\xA9", 0, u"Zib caf\u00E9", "input: text entry -> \"Zib caf\xC3\xA9\"\n"},
      {"abcdef", 3, u"abc", "input: text entry -> \"abc\"\n"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.line);
    if (k.env)
      setenv("ZORV_TEXT_INPUT", k.env, 1);
    else
      unsetenv("ZORV_TEXT_INPUT");
    EXPECT_EQ(begin_headless(u"ignored initial", k.max), k.line);
    const TextEntry e = state();
    EXPECT_TRUE(e.active);
    EXPECT_TRUE(e.confirmed);
    EXPECT_FALSE(e.cancelled);
    EXPECT_EQ(e.text, k.text);
    EXPECT_EQ(e.revision, 1u);
    EXPECT_EQ(input::text_max(), k.max);
  }
  unsetenv("ZORV_TEXT_INPUT");
  // Closing keeps the outcome.
  input::end_text();
  const TextEntry e = state();
  EXPECT_FALSE(e.active);
  EXPECT_TRUE(e.confirmed);
  EXPECT_EQ(e.text, u"abc");
}

TEST_F(InputWindow, TypedEntryConfirmedWithEnter) {
  make_window();
  input::begin_text(u"abcdef", 3);
  TextEntry e = state();
  EXPECT_EQ(e.text, u"abc");
  EXPECT_EQ(e.revision, 1u);
  EXPECT_FALSE(e.confirmed);
  {
    std::lock_guard lock(d::g_m);
    EXPECT_TRUE(d::g_text_start);
  }
  press(SDL_SCANCODE_BACKSPACE);
  press(SDL_SCANCODE_BACKSPACE);
  type("\xC3\xA9");  // one unit, U+00E9
  e = state();
  EXPECT_EQ(e.text, u"a\u00E9");
  EXPECT_EQ(e.revision, 4u);
  type("\xF0\x9F\x98\x80");  // outside the basic plane: dropped, still a change
  type("xyz");               // only one more fits
  e = state();
  EXPECT_EQ(e.text, u"a\u00E9x");
  EXPECT_EQ(e.revision, 6u);
  // Keys do not reach the game's bindings while typing.
  feed(key(true, SDL_SCANCODE_W));
  {
    std::lock_guard lock(d::g_m);
    EXPECT_TRUE(d::g_down.empty());
  }
  feed(key(false, SDL_SCANCODE_W));
  press(SDL_SCANCODE_RETURN);
  e = state();
  EXPECT_TRUE(e.confirmed);
  EXPECT_EQ(e.revision, 7u);
  // After the confirmation keys are the game's again, and Enter changes nothing.
  press(SDL_SCANCODE_RETURN);
  feed(key(true, SDL_SCANCODE_W));
  EXPECT_EQ(state().revision, 7u);
  EXPECT_EQ(input::read().ly, 1.0f);
  feed(key(false, SDL_SCANCODE_W));
  input::end_text();
  e = state();
  EXPECT_FALSE(e.active);
  EXPECT_TRUE(e.confirmed);
  EXPECT_EQ(e.text, u"a\u00E9x");
  std::lock_guard lock(d::g_m);
  EXPECT_TRUE(d::g_text_stop);
  EXPECT_FALSE(d::g_text_start);
}

TEST_F(InputWindow, CancelledEntryAndTheEmptyBackspace) {
  make_window();
  input::begin_text(u"", 0);
  press(SDL_SCANCODE_BACKSPACE);  // nothing to remove: no change
  EXPECT_EQ(state().revision, 1u);
  type("Hello, ");
  type("world");
  press(SDL_SCANCODE_ESCAPE);
  TextEntry e = state();
  EXPECT_TRUE(e.cancelled);
  EXPECT_FALSE(e.confirmed);
  EXPECT_EQ(e.text, u"Hello, world");
  EXPECT_EQ(e.revision, 4u);
  type("more");  // not typing any longer
  EXPECT_EQ(state().text, u"Hello, world");

  // Keypad Enter confirms like Return.
  input::begin_text(u"x", 0);
  press(SDL_SCANCODE_KP_ENTER);
  EXPECT_TRUE(state().confirmed);
}

TEST_F(InputWindow, BackspaceRemovesAWholeCharacter) {
  make_window();
  // The game's initial text may hold characters outside the basic plane.
  const struct {
    std::u16string initial, after;
  } cases[] = {
      {u"a\U0001F600", u"a"},
      {u"\U0001F600\U0001F601", u"\U0001F600"},
      {std::u16string{u'a', char16_t(0xDE00)}, u"a"},        // a lone low surrogate
      {std::u16string{char16_t(0xD83D), u'b'}, std::u16string{char16_t(0xD83D)}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.initial.size());
    input::begin_text(k.initial, 0);
    press(SDL_SCANCODE_BACKSPACE);
    const TextEntry e = state();
    EXPECT_EQ(e.text, k.after);
    EXPECT_EQ(e.revision, 2u);  // one change
  }
  input::end_text();
}

TEST_F(InputWindow, GamepadButtonsFollowTheLayout) {
  make_window();
  const struct {
    bool nintendo;
    SDL_GamepadButton button;
    int outcome;  // 1 confirmed, -1 cancelled, 0 nothing
  } cases[] = {
      {true, SDL_GAMEPAD_BUTTON_EAST, 1},  {true, SDL_GAMEPAD_BUTTON_SOUTH, -1},
      {false, SDL_GAMEPAD_BUTTON_SOUTH, 1}, {false, SDL_GAMEPAD_BUTTON_EAST, -1},
      {true, SDL_GAMEPAD_BUTTON_START, 1}, {false, SDL_GAMEPAD_BUTTON_START, 1},
      {true, SDL_GAMEPAD_BUTTON_NORTH, 0}, {false, SDL_GAMEPAD_BUTTON_WEST, 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(testing::Message() << k.nintendo << " " << k.button);
    {
      std::lock_guard lock(d::g_m);
      d::g_cfg.nintendo = k.nintendo;
    }
    input::begin_text(u"t", 0);
    pad_button(k.button);
    const TextEntry e = state();
    EXPECT_EQ(e.confirmed, k.outcome == 1);
    EXPECT_EQ(e.cancelled, k.outcome == -1);
    EXPECT_EQ(e.revision, k.outcome == 0 ? 1u : 2u);
  }
  // While the on-screen keyboard serves the entry, the pad is its own.
  input::set_soft_keyboard(true);
  input::begin_text(u"t", 0);
  pad_button(SDL_GAMEPAD_BUTTON_START);
  EXPECT_FALSE(state().confirmed);
}

TEST_F(InputWindow, OnScreenKeyboardCalls) {
  make_window();
  input::set_text(u"ignored");  // no entry yet
  EXPECT_EQ(state().revision, 0u);
  input::begin_text(u"", 5);
  EXPECT_EQ(input::text_max(), 5u);
  input::set_text(u"Great Sword");
  EXPECT_EQ(state().text, u"Great");
  EXPECT_EQ(state().revision, 2u);
  input::finish_text(false);
  EXPECT_TRUE(state().cancelled);
  input::finish_text(true);  // already decided
  input::set_text(u"x");
  const TextEntry e = state();
  EXPECT_FALSE(e.confirmed);
  EXPECT_EQ(e.text, u"Great");
  EXPECT_EQ(e.revision, 3u);
  input::begin_text(u"", 0);
  input::finish_text(true);
  EXPECT_TRUE(state().confirmed);
}

TEST_F(InputWindow, TitlePromptFollowsTheEntry) {
  make_window(640, 360, "Zib-Zib");
  input::set_title_status("60 FPS");
  input::update();
  EXPECT_EQ(title(), "Zib-Zib  |  60 FPS");
  input::begin_text(u"A", 0);
  type("b");
  input::update();
  EXPECT_EQ(title(), "Type: Ab_   (Enter or A = OK, Esc or B = cancel)");
  press(SDL_SCANCODE_RETURN);
  input::update();
  EXPECT_EQ(title(), "Type: Ab  [confirmed]");
  input::end_text();
  input::update();
  EXPECT_EQ(title(), "Zib-Zib  |  60 FPS");

  input::begin_text(u"", 0);
  press(SDL_SCANCODE_ESCAPE);
  input::update();
  EXPECT_EQ(title(), "Type:   [cancelled]");
  // The on-screen keyboard shows the text itself: the title is the normal one.
  input::set_soft_keyboard(true);
  input::update();
  EXPECT_EQ(title(), "Zib-Zib  |  60 FPS");
  input::set_soft_keyboard(false);
  input::set_title_status("");
  input::end_text();
  input::update();
  EXPECT_EQ(title(), "Zib-Zib");

  // A character outside the basic plane in the game's text is one UTF-8
  // character in the prompt, not two encoded halves.
  input::begin_text(u"\U0001F600!", 0);
  input::update();
  EXPECT_EQ(title(), "Type: \xF0\x9F\x98\x80!_   (Enter or A = OK, Esc or B = cancel)");
  // A guest text with a lone surrogate still gives a valid UTF-8 title.
  input::begin_text(std::u16string{u'A', char16_t(0xD800), u'b'}, 0);
  input::update();
  EXPECT_EQ(title(), "Type: A\xEF\xBF\xBD" "b_   (Enter or A = OK, Esc or B = cancel)");
}

bool captured() {
  std::lock_guard lock(d::g_m);
  return d::g_captured;
}

// An entry opened and closed again by the game between two passes still lets
// the mouse go: SDL's relative mode goes off with the capture flag.
TEST_F(InputWindow, EntryBetweenTwoPassesReleasesTheCapturedMouse) {
  make_window();
  feed(mouse_button(true, SDL_BUTTON_LEFT));
  input::update();
  ASSERT_TRUE(captured());
  ASSERT_TRUE(SDL_GetWindowRelativeMouseMode(window_));

  input::begin_text(u"", 0);  // both on the game's thread, before the next pass
  input::end_text();
  EXPECT_FALSE(captured());
  input::update();
  EXPECT_FALSE(SDL_GetWindowRelativeMouseMode(window_));
  EXPECT_FALSE(captured());
  // The next click captures as usual.
  feed(mouse_button(true, SDL_BUTTON_LEFT));
  input::update();
  EXPECT_TRUE(captured());
  EXPECT_TRUE(SDL_GetWindowRelativeMouseMode(window_));

  // A click that captured the mouse again before the pass keeps it captured.
  input::begin_text(u"", 0);
  input::end_text();
  feed(mouse_button(true, SDL_BUTTON_LEFT));
  input::update();
  EXPECT_TRUE(captured());
  EXPECT_TRUE(SDL_GetWindowRelativeMouseMode(window_));
}

TEST(TextConversions, LenientUtf8AndSurrogatePairs) {
  const struct {
    const char* in;
    std::u16string out;
  } to16[] = {
      {"abc", u"abc"},
      {"\xC3\xA9", u"\u00E9"},
      {"\xE2\x82\xAC", u"\u20AC"},
      {"\xF0\x9F\x98\x80z", u"z"},      // above 0xFFFF: dropped
      {"\xC3" "A", u"A"},               // cut short: the value so far (3) is a control character
      {"\xE2\x82" "A", u"\u0082A"},     // cut short after one continuation byte: 0x82
      {"\xA9", u"\u00A9"},              // a stray continuation byte is its own value
      {"a\tb\n", u"ab"},                // control characters dropped
  };
  for (const auto& k : to16) EXPECT_EQ(d::utf16(k.in), k.out) << k.in;
  EXPECT_EQ(d::utf16(nullptr), u"");

  const struct {
    std::u16string in;
    std::string out;
  } to8[] = {
      {u"A\u00E9\u20AC", "A\xC3\xA9\xE2\x82\xAC"},
      {u"\U0001F600", "\xF0\x9F\x98\x80"},
      {u"\U0010FFFF", "\xF4\x8F\xBF\xBF"},
      // Surrogates without their partner become U+FFFD, never the invalid
      // three-byte form of the unit.
      {std::u16string(1, char16_t(0xD83D)), "\xEF\xBF\xBD"},
      {std::u16string(1, char16_t(0xDE00)) + u"x", "\xEF\xBF\xBDx"},
      {std::u16string{char16_t(0xDE00), char16_t(0xD83D)}, "\xEF\xBF\xBD\xEF\xBF\xBD"},  // reversed pair
      {std::u16string{char16_t(0xD83D), u'a', char16_t(0xDE00)}, "\xEF\xBF\xBD" "a\xEF\xBF\xBD"},
  };
  for (const auto& k : to8) EXPECT_EQ(d::utf8(k.in), k.out);
}

}  // namespace
}  // namespace zorv::test
