// The game's software keyboard through host text entry end to end: without a
// window the entry is answered from ZORV_TEXT_INPUT, with one it is typed
// through SDL text and key events; the game's buffer and receiver follow.
#include "tests/input/guest_env.h"
#include "tests/input/window_env.h"

#include <vector>

namespace zorv::test {
namespace {

using ppc::Context;

// Drives the swkbd calls as a game would. The fixture lays out a keyboard argument, a receiver
// with a function table and a text buffer in guest memory; appear() opens an entry, and calc()
// hands over the latest text if the entry has changed since the last call. The receiver saves each
// delivery in g_delivered, so the tests check both the texts and how many times they arrived.
constexpr std::uint32_t kArg = kData + 0x8000;
constexpr std::uint32_t kReceiver = kData + 0x8400;
constexpr std::uint32_t kTable = kData + 0x8500;
constexpr std::uint32_t kBuffer = kData + 0x9000;

// Reads up to the zero unit with no other bound, so the buffer must be terminated before this is
// called.
std::u16string buffer_text() {
  std::u16string s;
  for (std::uint32_t at = kBuffer;; at += 2) {
    const std::uint16_t u = ppc::load16(gmem(), at);
    if (u == 0) return s;
    s.push_back(static_cast<char16_t>(u));
  }
}

std::vector<std::u16string> g_delivered;

// The address is made once and reused by later tests. The callback copies the text while calc()
// runs, because the next delivery overwrites the same buffer.
std::uint32_t receiver_fn() {
  static const std::uint32_t a = os::hle_function_address([](Context& c, std::uint8_t*) {
    EXPECT_EQ(c.gpr[3], kReceiver);
    g_delivered.push_back(buffer_text());
  });
  return a;
}

std::uint32_t swkbd(const char* symbol, std::uint32_t arg = 0) {
  return call((std::string("swkbd.") + symbol).c_str(), {arg}).gpr[3];
}

class KeyboardFlow : public InputWindow {
 protected:
  void SetUp() override {
    InputWindow::SetUp();
    // The static initialiser runs once per process, however many tests use the fixture; the guest
    // memory below is written again for each test.
    static const bool registered = [] {
      register_controllers(nullptr);
      os::register_applets(os::rt());
      testing::internal::CaptureStdout();
      swkbd("SwkbdCreate__3RplFPUcQ3_2nn5swkbd10RegionTypeUiP8FSClient");
      testing::internal::GetCapturedStdout();
      return true;
    }();
    (void)registered;
    g_delivered.clear();
    ppc::store32(gmem(), kReceiver, kTable);
    // The receiver's first word points to the table, and the callback sits at byte 12, its fourth
    // 32-bit slot.
    ppc::store32(gmem(), kTable + 12, receiver_fn());
    std::memset(gmem() + kArg, 0, 256);
    ppc::store32(gmem(), kArg + 168, kReceiver);
    ppc::store32(gmem(), kArg + 172, kBuffer);
    // The 16 units include the terminator, which leaves at most 15 for text.
    ppc::store32(gmem(), kArg + 176, 16);
  }
  // Opens the keyboard; returns what was printed.
  static std::string appear() {
    testing::internal::CaptureStdout();
    EXPECT_EQ(swkbd("SwkbdAppearKeyboard__3RplFRCQ3_2nn5swkbd11KeyboardArg", kArg), 1u);
    return testing::internal::GetCapturedStdout();
  }
  static void calc() { swkbd("SwkbdCalc__3RplFRCQ3_2nn5swkbd14ControllerInfo", kData + 0x8800); }
  static std::uint32_t ok() { return swkbd("SwkbdIsDecideOkButton__3RplFPb"); }
  static std::uint32_t cancel() { return swkbd("SwkbdIsDecideCancelButton__3RplFPb"); }
};

TEST_F(KeyboardFlow, HeadlessAnswerFromTheEnvironment) {
  setenv("ZORV_TEXT_INPUT", "Zib-Zib caf\xC3\xA9 and a much longer tail", 1);
  EXPECT_EQ(appear(),
            "input: text entry -> \"Zib-Zib caf\xC3\xA9 an\"\n"
            "swkbd: keyboard opened (buffer 16 characters)\n");
  unsetenv("ZORV_TEXT_INPUT");
  EXPECT_EQ(ok(), 1u);  // confirmed at once
  EXPECT_EQ(cancel(), 0u);
  calc();
  calc();
  calc();
  ASSERT_EQ(g_delivered.size(), 1u);  // one revision, one delivery
  EXPECT_EQ(g_delivered[0], u"Zib-Zib caf\u00E9 an");  // 15 units
  EXPECT_EQ(swkbd("SwkbdDisappearKeyboard__3RplFv"), 1u);
  // Closing the keyboard ends its OK answer, although the text entry itself keeps its confirmed
  // flag.
  EXPECT_EQ(ok(), 0u);
  EXPECT_FALSE(input::text_state().active);
  EXPECT_TRUE(input::text_state().confirmed);

  // Unset: the built-in word.
  EXPECT_EQ(appear(), "input: text entry -> \"Hunter\"\nswkbd: keyboard opened (buffer 16 characters)\n");
  calc();
  ASSERT_EQ(g_delivered.size(), 2u);
  EXPECT_EQ(g_delivered[1], u"Hunter");
}

TEST_F(KeyboardFlow, TypedConfirmedAndCancelledWithAWindow) {
  make_window();
  EXPECT_EQ(appear(), "swkbd: keyboard opened (buffer 16 characters)\n");
  input::update();
  EXPECT_TRUE(SDL_TextInputActive(window_));
  calc();  // the opened, empty entry
  type("Ra");
  calc();
  type("th");
  press(SDL_SCANCODE_BACKSPACE);
  calc();  // two changes since the last call: one delivery of the latest text
  calc();
  EXPECT_EQ(ok(), 0u);
  press(SDL_SCANCODE_RETURN);
  EXPECT_EQ(ok(), 1u);
  calc();
  // Confirming counts as a change, so "Rat" arrives a second time; the idle calc() before it adds
  // nothing.
  const std::vector<std::u16string> want = {u"", u"Ra", u"Rat", u"Rat"};
  EXPECT_EQ(g_delivered, want);
  EXPECT_EQ(buffer_text(), u"Rat");
  EXPECT_EQ(swkbd("SwkbdDisappearKeyboard__3RplFv"), 1u);
  input::update();
  EXPECT_FALSE(SDL_TextInputActive(window_));

  // A second entry, cancelled with Escape.
  g_delivered.clear();
  appear();
  input::update();
  type("Nope");
  calc();
  press(SDL_SCANCODE_ESCAPE);
  EXPECT_EQ(cancel(), 1u);
  EXPECT_EQ(ok(), 0u);
  calc();
  // No calc() ran between opening and typing, so the empty text is not delivered here; the second
  // "Nope" comes from the cancellation.
  const std::vector<std::u16string> want2 = {u"Nope", u"Nope"};
  EXPECT_EQ(g_delivered, want2);
  EXPECT_EQ(swkbd("SwkbdDestroy__3RplFv"), 0u);
  EXPECT_EQ(cancel(), 0u);
}

}  // namespace
}  // namespace zorv::test
