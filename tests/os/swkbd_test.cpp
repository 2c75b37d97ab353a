// The software keyboard against a recording stand-in for host text entry, and
// the error viewer's answers.
#include <mutex>
#include <string>
#include <vector>

#include "os/applets.h"
#include "tests/os/os_env.h"

namespace zorv::test {
namespace {

using ppc::Context;

// What the keyboard asked of text entry, and what text entry answers.
struct FakeEntry {
  // The three callbacks, set_entry and last_begin each hold this while they use the fields below.
  std::mutex m;
  // One pair of initial text and length limit for each begin call since install_fake, oldest
  // first.
  std::vector<std::pair<std::u16string, std::size_t>> begins;
  int ends = 0;
  os::TextEntrySnapshot state;
};
// The callbacks capture nothing, so they reach the recorder through this global. It outlives a
// test, which is why each test starts with install_fake.
FakeEntry g_fake;

// Clears the record and registers the begin, end and snapshot callbacks. The lock is held during
// registration and the callbacks take the same non-recursive mutex, so registration must not call
// them on this thread.
void install_fake() {
  std::lock_guard lock(g_fake.m);
  g_fake.begins.clear();
  g_fake.ends = 0;
  g_fake.state = {};
  os::set_text_entry_calls({[](const std::u16string& initial, std::size_t max) {
                              std::lock_guard l(g_fake.m);
                              g_fake.begins.emplace_back(initial, max);
                              // The right side is built before the assignment, so the new revision
                              // is one above the old one and opening counts as a change of its
                              // own.
                              g_fake.state = {true, false, false, initial, g_fake.state.revision + 1};
                            },
                            [] {
                              std::lock_guard l(g_fake.m);
                              ++g_fake.ends;
                              // Ending drops only the active flag. Text, decision flags and
                              // revision stay, so a decision that is no longer reported afterwards
                              // must have been dropped by the keyboard, not by the fake.
                              g_fake.state.active = false;
                            },
                            [] {
                              std::lock_guard l(g_fake.m);
                              return g_fake.state;
                            }});
}
// Plays the user's part. The active flag is left alone, and the revision is the caller's choice
// rather than a step up, so a test can craft a value such as 4 + 2^32.
void set_entry(const std::u16string& text, bool confirmed, bool cancelled, std::uint64_t revision) {
  std::lock_guard lock(g_fake.m);
  g_fake.state.text = text;
  g_fake.state.confirmed = confirmed;
  g_fake.state.cancelled = cancelled;
  g_fake.state.revision = revision;
}
std::pair<std::u16string, std::size_t> last_begin() {
  std::lock_guard lock(g_fake.m);
  // Calling back() on an empty vector is undefined, so a missing begin call is turned into a pair
  // that fails the comparison with a readable text.
  if (g_fake.begins.empty()) return {u"(none)", 0};
  return g_fake.begins.back();
}

// In the PowerPC calling convention r3 carries both the first argument and the result, so a
// handler that sets no result appears to return its first argument.
std::uint32_t r3(const std::string& name, std::initializer_list<std::uint32_t> args) {
  return call(("swkbd." + name).c_str(), args).gpr[3];
}
// Returns what the call printed and passes its r3 out through result. Captures cannot be nested,
// so nothing run inside may start another one.
std::string capture_call(const std::string& name, std::initializer_list<std::uint32_t> args, std::uint32_t* result) {
  testing::internal::CaptureStdout();
  *result = r3(name, args);
  return testing::internal::GetCapturedStdout();
}

// These are mangled C++ names whose suffix encodes the parameter types. The import is looked up by
// the whole string, so every character counts.
const std::string kCreate = "SwkbdCreate__3RplFPUcQ3_2nn5swkbd10RegionTypeUiP8FSClient";
const std::string kAppearForm = "SwkbdAppearInputForm__3RplFRCQ3_2nn5swkbd9AppearArg";
const std::string kAppearKeyboard = "SwkbdAppearKeyboard__3RplFRCQ3_2nn5swkbd11KeyboardArg";
const std::string kCalc = "SwkbdCalc__3RplFRCQ3_2nn5swkbd14ControllerInfo";
const std::string kFormString = "SwkbdGetInputFormString__3RplFv";
const std::string kLearnDic = "SwkbdInitLearnDic__3RplFPv";
const std::string kIsOk = "SwkbdIsDecideOkButton__3RplFPb";
const std::string kIsCancel = "SwkbdIsDecideCancelButton__3RplFPb";

// Expects the printed line and a result of 1 each time, also when a repeated run creates the
// keyboard again in the same process.
void create() {
  std::uint32_t result = 0;
  EXPECT_EQ(capture_call(kCreate, {0x02010000u, 0, 0, 0}, &result), "swkbd: created\n");
  EXPECT_EQ(result, 1u);
}

// Writes each unit with store16 and then a 0 unit, so the target needs 2 * size + 2 bytes: 24 for
// the 11 units of "Great Sword".
void put_utf16(std::uint32_t at, const std::u16string& s) {
  for (std::size_t i = 0; i < s.size(); ++i) ppc::store16(gbase(), at + static_cast<std::uint32_t>(2 * i), s[i]);
  ppc::store16(gbase(), at + static_cast<std::uint32_t>(2 * s.size()), 0);
}
// Stops at the first 0 unit, which is not included. The limit ends the loop if the terminator is
// missing and lies well above the 4095 units the form buffer can hold.
std::u16string get_utf16(std::uint32_t at, std::size_t limit = 10000) {
  std::u16string s;
  for (std::size_t i = 0; i < limit; ++i) {
    const std::uint16_t u = ppc::load16(gbase(), at + static_cast<std::uint32_t>(2 * i));
    if (u == 0) break;
    s.push_back(static_cast<char16_t>(u));
  }
  return s;
}

// In a fresh process, where the keyboard has not been created yet (the
// test may also run after the others, or repeated).
TEST(Swkbd, BeforeCreateNothingIsHandedOutOrWritten) {
  // In this style the child runs the test binary again from the start instead of continuing from a
  // fork, so it does not inherit a keyboard created by an earlier test.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Failed expectations in the child would not reach the parent, so the block gathers every check
  // in ok and reports it as the exit code.
  EXPECT_EXIT(
      {
        os_env();
        install_fake();
        const std::uint32_t dic = kScratch + 0x10000;
        std::memset(gbase() + dic, 0xAB, 42080);
        bool ok = r3(kLearnDic, {dic}) == 0u;
        ok = ok && gbase()[dic] == 0xAB && gbase()[dic + 42079] == 0xAB;
        set_entry(u"text", true, false, 1);
        ok = ok && r3(kFormString, {}) == 0u;  // no buffer yet, and nothing written at 0
        std::exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(Swkbd, CreateCountdownsFormStringAndDictionary) {
  os_env();
  install_fake();
  create();
  for (const char* kind : {"Font", "Predict"}) {
    const std::string need = std::string("SwkbdIsNeedCalcSubThread") + kind + "__3RplFv";
    const std::string step = std::string("SwkbdCalcSubThread") + kind + "__3RplFv";
    // Each kind needs exactly three steps: the query gives 1 before steps one, two and three, then
    // 0. The extra step after the loop shows that the count stays at 0 and does not wrap.
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(r3(need, {}), 1u) << kind << i;
      // The 77 is an arbitrary argument. Getting it back shows that the step function sets no
      // result.
      EXPECT_EQ(call(("swkbd." + step).c_str(), {77}).gpr[3], 77u);  // r3 untouched
    }
    EXPECT_EQ(r3(need, {}), 0u) << kind;
    call(("swkbd." + step).c_str(), {});
    EXPECT_EQ(r3(need, {}), 0u) << kind;
  }

  set_entry(u"Rathalos", true, false, 5);
  const std::uint32_t form = r3(kFormString, {});
  // Only the 16 MiB range is checked, since the exact address of the buffer is not fixed.
  EXPECT_GE(form, 0x70000000u);
  EXPECT_LT(form, 0x71000000u);
  EXPECT_EQ(get_utf16(form), u"Rathalos");
  // At most 4095 units and a 0 unit fit the 8192-byte buffer.
  set_entry(std::u16string(5000, u'x'), true, false, 6);
  // The second call must return the same address: the buffer is filled again, not allocated anew.
  // Of the 5000 units 4095 remain, and 4095 * 2 + 2 is 8192 bytes.
  EXPECT_EQ(r3(kFormString, {}), form);
  EXPECT_EQ(get_utf16(form).size(), 4095u);

  const std::uint32_t dic = kScratch + 0x10000;
  // The fill covers four bytes more than the 42080 of the dictionary, so a write past its end
  // shows. Being nonzero, it also exposes bytes inside that were never cleared.
  std::memset(gbase() + dic, 0xAB, 42084);
  EXPECT_EQ(r3(kLearnDic, {dic}), 1u);
  const struct {
    std::uint32_t offset, value;
  } words[] = {{0, 0x4E4A4443u},  {4, 0x00030000u},  {8, 0x80020000u},  {12, 0x0000A418u}, {16, 0x0000002Cu},
               {20, 0x0000006Eu}, {24, 0x0000006Eu}, {28, 0x00000FECu}, {40, 0x000003E8u}, {44, 0x00000020u},
               {60, 0x00000048u}, {64, 0x0000081Au}, {68, 0x00008CECu}, {42076, 0x4E4A4443u}};
  // Counting nonzero bytes proves that everything outside the listed words is zero. Each word adds
  // its own nonzero bytes: 0x00030000 adds one, 0x0000A418 two and 0x4E4A4443 four. A stray byte
  // anywhere makes the totals differ.
  std::uint32_t set_bytes = 0;
  for (std::uint32_t i = 0; i < 42080; ++i) set_bytes += gbase()[dic + i] != 0;
  std::uint32_t expected_set = 0;
  for (const auto& w : words) {
    EXPECT_EQ(ppc::load32(gbase(), dic + w.offset), w.value) << w.offset;
    for (int b = 0; b < 4; ++b) expected_set += ((w.value >> (8 * b)) & 0xFF) != 0;
  }
  EXPECT_EQ(set_bytes, expected_set);
  EXPECT_EQ(gbase()[dic + 42080], 0xAB);  // the dictionary's end
  EXPECT_EQ(r3(kLearnDic, {0}), 0u);
}

TEST(Swkbd, InputFormLimitsAndInitialText) {
  os_env();
  install_fake();
  const std::uint32_t arg = kScratch + 0x2000, text = kScratch + 0x3000;
  put_utf16(text, u"Great Sword");
  // A limit of 0 or one above 4095 becomes 4095, and others pass through. The initial text is cut
  // to the limit, so 5 leaves "Great" of the 11 units, and a text address of 0 gives an empty
  // text.
  const struct {
    std::uint32_t max;
    std::uint32_t text_at;
    std::size_t want_max;
    std::u16string want_text;
  } cases[] = {{0, text, 4095, u"Great Sword"}, {5000, text, 4095, u"Great Sword"}, {16, text, 16, u"Great Sword"},
               {5, text, 5, u"Great"},          {16, 0, 16, u""}};
  for (const auto& k : cases) {
    std::memset(gbase() + arg, 0, 256);
    // The argument block holds the address of the initial text at offset 200 and the length limit
    // at offset 208. The rest stays zero from the memset.
    ppc::store32(gbase(), arg + 200, k.text_at);
    ppc::store32(gbase(), arg + 208, k.max);
    std::uint32_t result = 0;
    EXPECT_EQ(capture_call(kAppearForm, {arg}, &result),
              "swkbd: input form opened (max " + std::to_string(k.want_max) + " characters)\n");
    EXPECT_EQ(result, 1u);
    EXPECT_EQ(last_begin(), std::make_pair(k.want_text, k.want_max)) << k.max;
    // Both state queries answer 2 although only the form was opened, and both return to 0 once it
    // is hidden.
    EXPECT_EQ(r3("SwkbdGetStateInputForm__3RplFv", {}), 2u);
    EXPECT_EQ(r3("SwkbdGetStateKeyboard__3RplFv", {}), 2u);
  }
  // The game's confirmation, then hiding the form: no decision is reported.
  set_entry(u"x", true, false, 9);
  // The pointer argument is null here, so the answer is read from r3 alone.
  EXPECT_EQ(r3(kIsOk, {0}), 1u);
  EXPECT_EQ(r3(kIsCancel, {0}), 0u);
  // Compared as a difference, so end calls made before this point do not matter.
  const int ends = g_fake.ends;
  EXPECT_EQ(r3("SwkbdDisappearInputForm__3RplFv", {}), 1u);
  EXPECT_EQ(g_fake.ends, ends + 1);
  // The fake still holds confirmed as true, so this 0 must come from the form being hidden.
  EXPECT_EQ(r3(kIsOk, {0}), 0u);
  EXPECT_EQ(r3("SwkbdGetStateInputForm__3RplFv", {}), 0u);
  EXPECT_EQ(r3("SwkbdGetStateKeyboard__3RplFv", {}), 0u);
  // A null argument reads as an empty one.
  std::uint32_t result = 0;
  EXPECT_EQ(capture_call(kAppearForm, {0}, &result), "swkbd: input form opened (max 4095 characters)\n");
  set_entry(u"", false, true, 11);
  EXPECT_EQ(r3(kIsCancel, {0}), 1u);
  EXPECT_EQ(r3("SwkbdDestroy__3RplFv", {}), 0u);
  // The cancelled flag is still set in the fake too. Destroying the keyboard is what stops it from
  // being reported.
  EXPECT_EQ(r3(kIsCancel, {0}), 0u);
}

// The receiver's callback: records its registers and the game's buffer.
struct ReceiverCall {
  // Register values as the callback found them, taken before it changes any of them.
  std::uint32_t r1, r3, r4, r31;
  // Contents of kBuffer during the call, which shows that the text is written before the callback
  // runs.
  std::u16string buffer;
  // The first eight bytes at the address in r4, read before the callback overwrites them.
  std::uint64_t block;
};
// Filled by a callback without captures, hence global. It survives repeated runs, so the test
// clears it first.
std::vector<ReceiverCall> g_receiver_calls;
constexpr std::uint32_t kBuffer = kScratch + 0x6000;

// The static registers the callback once per process, and later calls return the same guest
// address.
std::uint32_t receiver_fn() {
  static const std::uint32_t a = os::hle_function_address([](Context& c, std::uint8_t* base) {
    g_receiver_calls.push_back({c.gpr[1], c.gpr[3], c.gpr[4], c.gpr[31], get_utf16(kBuffer), ppc::load64(base, c.gpr[4])});
    c.gpr[31] = 0xDEAD;  // the copy, never the caller's context
    // Leaves the block nonzero, so the next delivery shows whether it is zeroed again.
    ppc::store64(base, c.gpr[4], 0x1122334455667788ull);
  });
  return a;
}

TEST(Swkbd, KeyboardDeliversOncePerRevision) {
  os_env();
  install_fake();
  g_receiver_calls.clear();
  const std::uint32_t arg = kScratch + 0x2000, receiver = kScratch + 0x4000, table = kScratch + 0x4100;
  // The callback is found as a virtual function would be: the receiver's first word points to a
  // table, and the word at offset 12 of that table is the function address.
  ppc::store32(gbase(), receiver, table);
  ppc::store32(gbase(), table + 12, receiver_fn());
  std::memset(gbase() + arg, 0, 256);
  // Offset 168 holds the receiver, 172 the text buffer and 176 its capacity in units, the
  // terminating 0 included. A capacity of 33 therefore gives text entry a limit of 32.
  ppc::store32(gbase(), arg + 168, receiver);
  ppc::store32(gbase(), arg + 172, kBuffer);
  ppc::store32(gbase(), arg + 176, 33);
  std::memset(gbase() + kBuffer, 0xEE, 200);
  std::uint32_t result = 0;
  EXPECT_EQ(capture_call(kAppearKeyboard, {arg}, &result), "swkbd: keyboard opened (buffer 33 characters)\n");
  EXPECT_EQ(result, 1u);
  EXPECT_EQ(last_begin(), std::make_pair(std::u16string(), std::size_t{32}));

  Context caller = fresh_context();
  caller.gpr[1] = 0x600FF000u;
  caller.gpr[31] = 0x1234;
  // Calls the import with a context of its own instead of going through call, so that r1 and r31
  // hold known values beforehand. Afterwards r31 must be intact although the callback overwrites
  // its own, and r3 must be unchanged.
  auto calc = [&] {
    Context c = caller;
    c.gpr[3] = kScratch + 0x2800;
    ppc::resolve_import(("swkbd." + kCalc).c_str())(c, gbase());
    EXPECT_EQ(c.gpr[31], 0x1234u);
    EXPECT_EQ(c.gpr[3], kScratch + 0x2800);
  };
  set_entry(u"Mo", false, false, 2);
  calc();
  calc();  // no change: nothing delivered
  ASSERT_EQ(g_receiver_calls.size(), 1u);
  EXPECT_EQ(g_receiver_calls[0].buffer, u"Mo");
  EXPECT_EQ(g_receiver_calls[0].r1, 0x600FF000u);  // a copy of the caller's context
  EXPECT_EQ(g_receiver_calls[0].r31, 0x1234u);
  EXPECT_EQ(g_receiver_calls[0].r3, receiver);
  EXPECT_EQ(g_receiver_calls[0].block, 0u);  // the event block is zeroed for each call
  // Revisions 3 and 4 carry the same 40 units and differ only in the confirmed flag, yet each is
  // delivered once, for three deliveries in all. The text is cut to 32 units, so the 0 unit lies
  // at byte 64.
  set_entry(std::u16string(40, u'k'), false, false, 3);
  calc();
  set_entry(std::u16string(40, u'k'), true, false, 4);  // the confirmation is a change too
  calc();
  ASSERT_EQ(g_receiver_calls.size(), 3u);
  EXPECT_EQ(g_receiver_calls[1].buffer, std::u16string(32, u'k'));
  EXPECT_EQ(g_receiver_calls[1].block, 0u);
  EXPECT_EQ(ppc::load16(gbase(), kBuffer + 64), 0u);
  EXPECT_EQ(gbase()[kBuffer + 66], 0xEE);  // 32 units and a 0 unit, nothing after
  EXPECT_EQ(r3(kIsOk, {0}), 1u);

  // A revision whose low 32 bits equal the last one delivered is no change.
  set_entry(u"same", true, false, 4 + (1ull << 32));
  calc();
  EXPECT_EQ(g_receiver_calls.size(), 3u);

  // Hidden: nothing is delivered.
  EXPECT_EQ(r3("SwkbdDisappearKeyboard__3RplFv", {}), 1u);
  // Revision 20 is new, so only the hidden state can explain why nothing arrives.
  set_entry(u"later", true, false, 20);
  calc();
  EXPECT_EQ(g_receiver_calls.size(), 3u);

  // A new receiver without a callback: the text still reaches the buffer.
  const std::uint32_t receiver_arg = kScratch + 0x2400, other = kScratch + 0x4200;
  ppc::store32(gbase(), other, 0);  // no function table
  ppc::store32(gbase(), receiver_arg, other);
  // The receiver argument holds the same three values as offsets 168 to 176 of the keyboard
  // argument: receiver, buffer and capacity.
  ppc::store32(gbase(), receiver_arg + 4, kBuffer);
  ppc::store32(gbase(), receiver_arg + 8, 10);
  EXPECT_EQ(r3("SwkbdSetReceiver__3RplFRCQ3_2nn5swkbd11ReceiverArg", {receiver_arg}), 0u);
  ppc::store32(gbase(), arg + 176, 10);
  capture_call(kAppearKeyboard, {arg}, &result);  // the arg's receiver again, capacity 10
  EXPECT_EQ(last_begin().second, 9u);
  // Opening the keyboard installed the receiver named in arg again, so the one without a table has
  // to be set once more. Otherwise the next delivery would reach the recording callback.
  r3("SwkbdSetReceiver__3RplFRCQ3_2nn5swkbd11ReceiverArg", {receiver_arg});
  set_entry(u"Nargacuga!", false, false, 21);
  calc();
  EXPECT_EQ(get_utf16(kBuffer), u"Nargacuga");  // capacity 10: 9 units and the 0 unit
  EXPECT_EQ(g_receiver_calls.size(), 3u);

  // A capacity of 0 means no limit for the entry and nothing written.
  ppc::store32(gbase(), arg + 176, 0);
  capture_call(kAppearKeyboard, {arg}, &result);
  // The capacity less one would wrap for 0, so text entry must get 0 itself.
  EXPECT_EQ(last_begin().second, 0u);
  std::memset(gbase() + kBuffer, 0xEE, 4);
  set_entry(u"abc", false, false, 30);
  calc();
  EXPECT_EQ(gbase()[kBuffer], 0xEE);
  // Opening brought back the receiver that has a callback, so an unchanged count shows that a
  // capacity of 0 also suppresses the callback.
  EXPECT_EQ(g_receiver_calls.size(), 3u);
}

TEST(Swkbd, FixedAnswers) {
  os_env();
  install_fake();
  for (const char* name :
       {"SwkbdConfirmUnfixAll__3RplFv", "SwkbdDrawDRC__3RplFv", "SwkbdDrawTV__3RplFv",
        "SwkbdGetKeyboardCondition__3RplFPQ3_2nn5swkbd17KeyboardCondition", "SwkbdInactivateSelectCursor__3RplFv",
        "SwkbdIsCoveredWithSubWindow__3RplFv", "SwkbdIsKeyboardTarget__3RplFPQ3_2nn5swkbd14IEventReceiver",
        "SwkbdIsSelectCursorActive__3RplFv", "SwkbdSetControllerRemo__3RplFQ3_2nn5swkbd14ControllerType",
        "SwkbdSetCursorPos__3RplFi", "SwkbdSetEnableOkButton__3RplFb", "SwkbdSetSelectFrom__3RplFi",
        "SwkbdSetUserControllerEventObj__3RplFPQ3_2nn5swkbd19IControllerEventObj",
        "SwkbdSetUserSoundObj__3RplFPQ3_2nn5swkbd9ISoundObj"}) {
    std::memset(gbase() + kScratch + 0x7000, 0xEE, 64);
    // Each name gets a scratch address as its argument, whatever its real parameter type, so a
    // handler that writes through it would disturb the 0xEE fill.
    EXPECT_EQ(r3(name, {kScratch + 0x7000}), 0u) << name;
    EXPECT_EQ(gbase()[kScratch + 0x7000], 0xEE) << name;
  }
  const std::uint32_t info = kScratch + 0x7100;
  std::memset(gbase() + info, 0xAB, 32);
  // Exactly 25 bytes are written: six words of all ones and a zero byte at offset 24. Byte 25
  // keeps the fill, and r3 still holds the argument.
  EXPECT_EQ(call("swkbd.SwkbdGetDrawStringInfo__3RplFPQ3_2nn5swkbd14DrawStringInfo", {info}).gpr[3], info);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(ppc::load32(gbase(), info + 4 * i), 0xFFFFFFFFu);
  EXPECT_EQ(gbase()[info + 24], 0);
  EXPECT_EQ(gbase()[info + 25], 0xAB);

  EXPECT_EQ(call("erreula.ErrEulaCreate__3RplFPUcQ3_2nn7erreula10RegionTypeQ3_2nn7erreula8LangTypeP8FSClient",
                 {kScratch + 0x7000, 0, 0, 0})
                .gpr[3],
            1u);
  const char* viewer[] = {"ErrEulaAppearError__3RplFRCQ3_2nn7erreula9AppearArg",
                          "ErrEulaAppearHomeNixSign__3RplFRCQ3_2nn7erreula14HomeNixSignArg",
                          "ErrEulaCalc__3RplFRCQ3_2nn7erreula14ControllerInfo",
                          "ErrEulaChangeLang__3RplFQ3_2nn7erreula8LangType",
                          "ErrEulaDestroy__3RplFv",
                          "ErrEulaDisappearError__3RplFv",
                          "ErrEulaDisappearHomeNixSign__3RplFv",
                          "ErrEulaDrawDRC__3RplFv",
                          "ErrEulaDrawTV__3RplFv",
                          "ErrEulaGetResultCode__3RplFv",
                          "ErrEulaGetResultType__3RplFv",
                          "ErrEulaGetSelectButtonNumError__3RplFv",
                          "ErrEulaGetStateErrorViewer__3RplFv",
                          "ErrEulaIsAppearHomeNixSign__3RplFv",
                          "ErrEulaIsDecideSelectButtonError__3RplFv",
                          "ErrEulaIsDecideSelectLeftButtonError__3RplFv",
                          "ErrEulaIsDecideSelectRightButtonError__3RplFv",
                          "ErrEulaIsSelectCursorActive__3RplFv",
                          "ErrEulaSetControllerRemo__3RplFQ3_2nn7erreula14ControllerType"};
  // Keeps the list complete: a name dropped by accident fails here instead of going untested.
  EXPECT_EQ(std::size(viewer), 19u);
  for (const char* name : viewer) {
    std::memset(gbase() + kScratch + 0x7000, 0xEE, 64);
    EXPECT_EQ(call((std::string("erreula.") + name).c_str(), {kScratch + 0x7000}).gpr[3], 0u) << name;
    EXPECT_EQ(gbase()[kScratch + 0x7000], 0xEE) << name;
  }
}

}  // namespace
}  // namespace zorv::test
