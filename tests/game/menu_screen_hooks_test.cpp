// The per-screen cursor hooks, one call at a time on the hook bench: the
// menu's object and the pointer go in; the game's cursor, the taps, the
// game functions called (the cursor sound among them) and the registers the
// game's own body sees come out. Every game function that a hook calls is
// programmed to clobber the registers, so a hook that does not put the
// context back shows in what its original sees.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "menu_test.h"

namespace {

namespace menu = zorv::game::menu;
namespace bench = zorv::bench;
using zorv::test::call;
using zorv::test::expect_in_child;
using zorv::test::MenuBench;
using Taps = std::vector<unsigned>;
using Regs = std::vector<std::pair<unsigned, std::uint32_t>>;

// Button masks as the tap callback receives them. Scenarios compare whole lists of them, so {A, A}
// means two separate presses and {LEFT} exactly one.
constexpr unsigned A = 0x8000, LEFT = 0x0800, RIGHT = 0x0400;
// The value of r1 when a hook is entered. The game's own body must see it again, and so must
// called game functions that do not name another r1.
constexpr std::uint32_t kTop = bench::kStackTop;
// The link register of a call unless a scenario names its own. It shows up in the probe text as
// 02000100 and in the recorded callers.
constexpr std::uint32_t kCaller = 0x02000100u;
// Stored into the frame counter before the calls. No pad update runs in a scenario, so the counter
// stays at 100: that is the number in the probe lines and in the recorded stamps.
constexpr std::uint32_t kFrame = 100;  // the hook frame of every call

// Three game objects, placed first in every case.
constexpr std::uint32_t O = 0x30000000u;
// The three objects lie 0x10000 apart because each is allocated with that size. The largest offset
// used on them, +0x7FCA, stays well inside its own object.
constexpr std::uint32_t O2 = 0x30010000u;
constexpr std::uint32_t O3 = 0x30020000u;

// Guest pointer words that the hooks read.
constexpr std::uint32_t kPadWord = 0x10312BB0u;
// The option list hook reaches its mode through this word: with O2 stored here, the mode is the
// byte at O2 + 0x5450.
constexpr std::uint32_t kLobbyWord = 0x103147A0u;
// What this word holds becomes r3 of the lookup at 0x02166A14, and the supply box's cursor is then
// found in the object which that call returns.
constexpr std::uint32_t kSupplyWord = 0x1031537Cu;
// Left at zero, it makes farm_stats do nothing and leave its click waiting. The ferry list passes
// its value as r3 to 0x0219C830.
constexpr std::uint32_t kUserWord = 0x10315F50u;
// With this word zero the room spot hooks still move their cursor and play the sound, but leave
// out the call to 0x0222B34C.
constexpr std::uint32_t kRoomViewWord = 0x103A02D0u;

// The hooked game functions.
constexpr std::uint32_t kDirections = 0x0221A430u, kOptionPage = 0x0275BD84u, kTwoChoice = 0x020435B4u,
                        kMessageChoice = 0x0261C0FCu, kMakeStep = 0x0275412Cu, kCardStep = 0x0268E7DCu,
                        kLobbyOptions = 0x0221C614u, kShop = 0x02217F10u, kBox = 0x021F1140u,
                        kQuestList = 0x021E3978u, kStore = 0x021F1B00u, kSmithy = 0x021CE834u,
                        kPlaques = 0x021E55A8u, kFurnishing = 0x021EF1A8u, kCanteen = 0x021D8C8Cu,
                        kSupply = 0x02863258u, kOnline = 0x026ACF64u, kFarmNames = 0x022101F4u,
                        kFarmStats = 0x021D431Cu, kStackedYesNo = 0x02043308u, kCultivate = 0x021D4420u,
                        kForecast = 0x021D2724u, kResources = 0x021D24BCu, kCrop = 0x021EFA70u,
                        kFerry = 0x026AD984u, kPicker = 0x021C3DCCu, kPickerRemove = 0x021C4304u,
                        kQuestResults = 0x020E8DD4u, kRewards = 0x02180870u;

// A guest value: width 1 (byte), 2 (BE 16 bits) or 4 (BE 32 bits).
struct Put {
  // A full guest address, so one list can mix fields of O, O2 and O3 with the guest pointer words.
  std::uint32_t address;
  // Anything other than 1 or 2 is handled as 4, both when reading and when writing.
  unsigned width;
  // Must fit the width. put() cuts it down to 8 or 16 bits, while the checks compare all 32 bits,
  // so 0x1FF with width 1 would be stored as 0xFF and never match.
  std::uint32_t value;
};

// Reads with the entry's own width, so a 16-bit cursor is compared without the bytes that follow
// it.
std::uint32_t get(const bench::Guest& g, const Put& p) {
  return p.width == 1 ? g.get8(p.address) : p.width == 2 ? g.get16(p.address) : g.get32(p.address);
}
// Writes no more than the entry's width, so neighbouring fields such as the bytes +0xB3, +0xB4 and
// +0xB5 of the spot list can be set one by one.
void put(bench::Guest& g, const Put& p) {
  if (p.width == 1) {
    g.put8(p.address, static_cast<std::uint8_t>(p.value));
  } else if (p.width == 2) {
    g.put16(p.address, static_cast<std::uint16_t>(p.value));
  } else {
    g.put32(p.address, p.value);
  }
}

// A call of another game function and the registers it must see; r1 is the
// hook's own stack pointer unless the call names it.
struct GameCall {
  // Compared position by position with the calls the bench saw, so the order of entries in a
  // scenario matters.
  std::uint32_t address;
  // Registers left out here are not checked, with r1 as the exception: without an entry it must
  // equal kTop.
  Regs regs;
};
// The cursor sound is called on a stack lowered by 0x40, with r3 pointing 0x20 bytes into that new
// space. A scenario that moves a cursor lists this call, and one whose cursor stays put leaves it
// out, which proves silence.
const GameCall kSound{zorv::test::kCursorSound, {{1, kTop - 0x40}, {3, kTop - 0x20}, {4, 3}}};

// Floats, because the pointer callback reports its position as floats.
struct Point {
  float x;
  float y;
};

struct Scenario {
  // Goes into the failure trace, which is the one thing that tells the entries of a table apart
  // when a check fails.
  const char* name;
  // Used twice: it is the address that gets called, and its body is replaced by one that checks
  // the values in during.
  std::uint32_t hook;
  // More than a label for the log: the option list hook picks its row layout by it. From
  // 0x021C4424 the rows lie at x 400, from 0x021C4B48 at x 1600.
  std::uint32_t caller = kCaller;
  // Laid over the bench's own context. The game's body is later checked for r3 to r10 as a whole,
  // including the registers not named here.
  Regs regs{};                    // argument registers in
  // Written in order after the objects exist, so a later entry for the same address wins.
  std::vector<Put> in{};          // the menu's objects
  // With no value the bench pointer is told to leave, so the hook finds no position and has
  // nothing to follow.
  std::optional<Point> pointer{};  // canvas position; none = outside the picture
  // Stored straight into the shared click count, in place of a pad update that would have offered
  // them.
  int clicks = 0;                 // clicks waiting for the hooks
  // Two calls show what must happen once: a log line that is not repeated, or a resting pointer
  // that does not move the cursor or sound again.
  int repeat = 1;                 // calls of the hook
  // The default of 0 is itself a case: the supply box gets 0 from its lookup, takes that as no
  // list and leaves the click waiting.
  std::map<std::uint32_t, std::uint32_t> returns{};  // r3 of called game functions (else 0)
  // Checked after the last repeat. Addresses not listed are not looked at, so a field that has to
  // stay unchanged needs an entry with its old value.
  std::vector<Put> out{};         // guest values after
  // Needed where a hook changes memory for the game's body and then restores it: option page 23
  // shows 0x13 here and 0x1F again in out.
  std::vector<Put> during{};      // guest values while the game's body runs
  // The complete list of taps. Left empty, it asserts that the hook pressed nothing.
  Taps taps{};
  // The complete list as well, with the hooked function's own body left out. An unexpected extra
  // call fails the scenario.
  std::vector<GameCall> calls{};  // other game functions called, in order
  // Some hooks confirm by setting this bit in a register the game's body reads instead of tapping
  // A. No scenario expects both, since one click must not act twice.
  unsigned confirm = 0;           // register whose bit 0x10 the hook sets (4 or 5), 0 = none
  // Compared as exact text. Left empty, it asserts that the hook logs nothing even with the probe
  // switch on.
  std::string probe{};            // standard output
  // Besides link registers, two hooks record values built from their state: view 4 of the quest
  // results gives 0xE0000004, and state 1 with sub-state 1 of the rewards gives 0xE1000101.
  std::set<std::uint32_t> callers{};
  // Points at the menu's shared atomics, which are read after the calls. These must hold with the
  // switches off too, because screen recognition depends on them.
  std::vector<std::pair<const std::atomic<std::uint32_t>*, std::uint32_t>> recorded{};
  // The default of 0 means the hook took the clicks, even where it then dropped them. A count
  // above 0 means the hook stood aside and left them for others.
  int clicks_left = 0;
  // False is checked just as strictly, so a hook that finds its menu inactive must not raise the
  // sign.
  bool lobby = false;   // the lobby sign is up afterwards
  // Independent of the lobby sign: stacked_yes_no and the rewards' state 1 raise both.
  bool prompt = false;  // the prompt sign is up afterwards
};

// A body that leaves junk in every register a caller might rely on.
bench::Body clobber(std::uint32_t r3) {
  // Takes r3 by value, because the bench keeps the body and runs it long after this function has
  // returned.
  return [r3](zorv::ppc::Context& ctx, std::uint8_t*) {
    // A hook that goes on without restoring r1 would hand this junk to its next call or to the
    // game's body, and both are compared with kTop.
    ctx.gpr[1] = 0xDEAD0001u;
    // Starts at r4 because r3 carries the result. The range ends at r10, the last register checked
    // in the game's body.
    for (unsigned r = 4; r <= 10; ++r) ctx.gpr[r] = 0xDEAD0000u + r;
    ctx.gpr[3] = r3;
    ctx.lr = 0xDEADBEEFu;
    // Also overwrites the first floating-point register, so a pointer coordinate kept there across
    // a call would be lost.
    ctx.fpr[1].ps0 = -1.0;
  };
}

// Runs a scenario with the probe and learn switches on, or with both off:
// then nothing is logged or recorded and everything else is the same.
void run_scenario(const Scenario& s, bool switches = true) {
  SCOPED_TRACE(s.name);
  // A null value stands for a switch that is off. An empty string would not do: for the learn
  // switch it counts as on.
  const char* on = switches ? "1" : nullptr;
  // Shared state such as the last logged choice would otherwise carry over from one scenario to
  // the next and suppress expected lines.
  expect_in_child({{"ZORV_MENU_PROBE", on}, {"ZORV_MENU_LEARN", on}}, [&] {
    MenuBench m;
    // The tables are written with fixed addresses, so these must be the first three allocations,
    // in this order. If the bench ever places them elsewhere, the scenario stops here instead of
    // failing in many confusing places.
    ASSERT_EQ(m.g.object(0x10000).at, O);
    ASSERT_EQ(m.g.object(0x10000).at, O2);
    ASSERT_EQ(m.g.object(0x10000).at, O3);
    // Covers the functions the hooks may call, not just those the scenario expects, so an
    // unexpected call is harmless to run and is still recorded.
    for (std::uint32_t f : bench::hook_game_functions()) {
      const auto r = s.returns.find(f);
      bench::program(f, clobber(r == s.returns.end() ? 0 : r->second));
    }
    // Collected while the body runs and judged afterwards, next to the other results. The
    // addresses are printed in decimal.
    std::vector<std::string> wrong_during;
    // Stands in for the game's own body. The references it captures stay valid because the body
    // runs only inside the calls below.
    bench::program(s.hook, [&](zorv::ppc::Context&, std::uint8_t*) {
      for (const Put& p : s.during)
        if (get(m.g, p) != p.value) wrong_during.push_back(std::to_string(p.address));
    });
    for (const Put& p : s.in) put(m.g, p);
    if (s.pointer) {
      m.pointer.place(s.pointer->x, s.pointer->y);
    } else {
      m.pointer.leave();
    }
    // Fixed before the calls so that stamps and log lines have known numbers.
    menu::g_frame.store(kFrame);
    menu::g_clicks.store(s.clicks);
    // Cleared so that a sign found up afterwards can only come from the hook.
    menu::g_lobby_menu.store(false);
    menu::g_prompt.store(false);

    // Kept unchanged as the reference for the register checks at the end.
    zorv::ppc::Context in = m.g.context();
    for (auto [reg, v] : s.regs) in.gpr[reg] = v;
    bench::CaptureStdout out;
    for (int i = 0; i < s.repeat; ++i) {
      // A fresh copy for each repeat. Without it a confirm bit or a changed register from the
      // first call would leak into the second.
      zorv::ppc::Context ctx = in;
      call(ctx, s.hook, s.caller);
    }
    // With the switches off the same scenario must print nothing at all.
    EXPECT_EQ(out.take(), switches ? s.probe : "");

    for (const Put& p : s.out) EXPECT_EQ(get(m.g, p), p.value) << std::hex << "at " << p.address;
    // front() on an empty list is not evaluated here: gtest builds the message only when the check
    // has failed.
    EXPECT_TRUE(wrong_during.empty()) << wrong_during.front();
    EXPECT_EQ(m.pointer.taps(), s.taps);

    // Game functions called, in order, and what they saw.
    std::vector<bench::Call> others;
    // The bench records the hooked function's own body as well. Dropping it leaves just the calls
    // that the hook made itself.
    for (const bench::Call& c : bench::calls())
      if (c.address != s.hook) others.push_back(c);
    // An ASSERT, because the loop below indexes both lists with the same number.
    ASSERT_EQ(others.size(), s.calls.size());
    for (std::size_t i = 0; i < others.size(); ++i) {
      SCOPED_TRACE("call " + std::to_string(i));
      EXPECT_EQ(others[i].address, s.calls[i].address) << std::hex << others[i].address;
      bool r1_named = false;
      for (auto [reg, v] : s.calls[i].regs) {
        if (reg == 1) {
          r1_named = true;
          // The bench keeps r1 in a field of its own, apart from the argument registers.
          EXPECT_EQ(others[i].r1, v);
        } else {
          EXPECT_EQ(others[i].arg(reg), v) << "r" << reg;
        }
      }
      if (!r1_named) {
        // After an earlier call has clobbered r1, this holds only if the hook put the context back
        // in between, as in the ferry list's second marking call.
        EXPECT_EQ(others[i].r1, kTop);
      }
    }

    // The game's body saw the registers the hook was called with, with the
    // confirm bit where the hook sets it.
    const std::vector<bench::Call> originals = bench::calls_to(s.hook);
    // The hook must run the game's body exactly once per call. The ASSERT also makes back() valid,
    // since repeat is at least 1 in the tables.
    ASSERT_EQ(originals.size(), static_cast<std::size_t>(s.repeat));
    // With repeats, the registers of the last run alone are inspected. The number of runs was
    // checked just above.
    const bench::Call& o = originals.back();
    EXPECT_EQ(o.r1, kTop);
    EXPECT_EQ(o.lr, s.caller);
    for (unsigned reg = 3; reg <= 10; ++reg) {
      // The bit is added to what was passed in, so other buttons survive: the furnishing list
      // enters with r4 = 0x20 and the game must see 0x30. Registers other than the confirming one
      // must be unchanged.
      const std::uint32_t want = in.gpr[reg] | (reg == s.confirm ? 0x10u : 0u);
      EXPECT_EQ(o.arg(reg), want) << "r" << reg << " of the game's body";
    }

    // Recording belongs to the learn switch, so without it the set must stay empty whatever the
    // scenario lists.
    EXPECT_EQ(menu::callers(), switches ? s.callers : std::set<std::uint32_t>{});
    for (auto [value, want] : s.recorded) EXPECT_EQ(value->load(), want);
    EXPECT_EQ(menu::g_clicks.load(), s.clicks_left);
    EXPECT_EQ(menu::g_lobby_menu.load(), s.lobby);
    EXPECT_EQ(menu::g_prompt.load(), s.prompt);
  });
}

// ---- the scenarios, by hook ----

const Scenario kRecorders[] = {
    {.name = "menu_directions records its caller and the lobby sign",
     .hook = kDirections,
     .caller = 0x021C4400u,
     .callers = {0x021C4400u},
     .lobby = true},
    {.name = "option_page 23 hides the pad's bits 0xC from the game's body and puts them back",
     .hook = kOptionPage,
     .regs = {{3, O}, {4, 23}},
     .in = {{kPadWord, 4, O3}, {O3 + 0x6C, 4, 0x1F}, {O3 + 0x80, 4, 0xFC}},
     .out = {{O3 + 0x6C, 4, 0x1F}, {O3 + 0x80, 4, 0xFC}},
     .during = {{O3 + 0x6C, 4, 0x13}, {O3 + 0x80, 4, 0xF0}},
     .probe = "menu probe: frame 100 options page 23 object 30000000 (start menu 00000000)\n",
     .recorded = {{&menu::g_option, O}, {&menu::g_option_page, 23}, {&menu::g_option_frame, kFrame}}},
    {.name = "option_page of another page leaves the pad alone",
     .hook = kOptionPage,
     .regs = {{3, O}, {4, 8}},
     .in = {{kPadWord, 4, O3}, {O3 + 0x6C, 4, 0x1F}},
     .during = {{O3 + 0x6C, 4, 0x1F}},
     .probe = "menu probe: frame 100 options page 8 object 30000000 (start menu 00000000)\n",
     .recorded = {{&menu::g_option_page, 8}}},
    {.name = "message_choice records the choice",
     .hook = kMessageChoice,
     .caller = 0x0261D000u,
     .regs = {{7, 1}},
     .probe = "menu probe: frame 100 message choice 1 (from 0261D000)\n",
     .callers = {0x0261D000u},
     .recorded = {{&menu::g_message_value, 1}, {&menu::g_message_frame, kFrame}},
     .prompt = true},
    {.name = "make_character_step records the object",
     .hook = kMakeStep,
     .regs = {{3, O}},
     .recorded = {{&menu::g_make, O}, {&menu::g_make_frame, kFrame}}},
    {.name = "card_list_step records the object",
     .hook = kCardStep,
     .regs = {{3, O}},
     .recorded = {{&menu::g_card, O}, {&menu::g_card_frame, kFrame}}},
    {.name = "online_choice logs a new choice once",
     .hook = kOnline,
     .regs = {{3, O}},
     .in = {{O + 0x408, 4, 2}, {O + 0x404, 4, 1}, {O + 0x42C, 4, 0}},
     .pointer = Point{960, 540},
     .repeat = 2,
     .probe = "menu probe: frame 100 online choice 2 (+404 1, lock 0) pointer 960,540\n",
     .lobby = true},
    {.name = "quest_results logs the results view",
     .hook = kQuestResults,
     .regs = {{4, O}},
     .in = {{O, 1, 3},
            {O + 0x2F, 1, 4},
            {O + 0x20, 1, 1},
            {O + 0x21, 1, 4},
            {O + 0x29, 1, 2},
            {O + 0x2A, 1, 3},
            {O + 0x23, 1, 5},
            {O + 0x2C, 1, 6},
            {O + 0x2D, 1, 7},
            {O + 0x44, 1, 8}},
     .repeat = 2,
     .probe = "menu probe: frame 100 results view 4 hunter 1/4 row 2 col 3 (+23 5 +2C 6 +2D 7 +44 8)\n",
     .callers = {0xE0000004u},
     .prompt = true},
    {.name = "quest_results of another view records nothing",
     .hook = kQuestResults,
     .regs = {{4, O}},
     .in = {{O, 1, 2}}},
};

// The masks in r5 and r6 select the layout: 4 and 8 mean boxes side by side, and the other pair
// used here, 1 and 2, means stacked ones. That is why a click at (800, 630) is dropped in the
// third case although it would hit choice 0 of the first layout.
const Scenario kPrompts[] = {
    {.name = "two_choice side by side: the hovered box becomes the choice, a click confirms in r4",
     .hook = kTwoChoice,
     .caller = 0x02043AB0u,
     .regs = {{3, O}, {5, 4}, {6, 8}},
     .pointer = Point{1100, 630},
     .clicks = 1,
     .out = {{O, 4, 1}},
     .calls = {kSound},
     .confirm = 4,
     .probe = "menu probe: frame 100 yes/no from 02043AB0 masks 4 8\n",
     .callers = {0x02043AB0u},
     .recorded = {{&menu::g_two_choice_frame, kFrame}},
     .prompt = true},
    {.name = "two_choice stacked for other masks; a resting pointer and the same prompt again change nothing",
     .hook = kTwoChoice,
     .regs = {{3, O}, {5, 1}, {6, 2}},
     .pointer = Point{1300, 960},
     .repeat = 2,
     .out = {{O, 4, 1}},
     .calls = {kSound},
     .probe = "menu probe: frame 100 yes/no from 02000100 masks 1 2\n",
     .callers = {kCaller},
     .prompt = true},
    {.name = "two_choice drops a click outside both boxes",
     .hook = kTwoChoice,
     .regs = {{3, O}, {5, 1}, {6, 2}},
     .pointer = Point{800, 630},  // choice 0 of the side-by-side boxes
     .clicks = 2,
     .out = {{O, 4, 0}},
     .probe = "menu probe: frame 100 yes/no from 02000100 masks 1 2\n",
     .callers = {kCaller},
     .prompt = true},
    {.name = "stacked_yes_no: a click on the lower row chooses it and confirms in r4",
     .hook = kStackedYesNo,
     .regs = {{3, O}, {4, 0x01}},
     .pointer = Point{926, 996},
     .clicks = 1,
     .out = {{O, 4, 1}},
     .calls = {kSound},
     .confirm = 4,
     .callers = {kCaller},
     .lobby = true,
     .prompt = true},
};

// The lobby's option lists: the lobby object O2 in the given mode, the list O
// with its cursor and count.
std::vector<Put> lobby_list(std::uint8_t mode, std::uint16_t cursor, std::uint16_t count) {
  // The mode sits in the lobby object and is found through the guest word, while cursor and count
  // belong to the list passed in r4. A case with mode 0 therefore turns the hook off without
  // touching the list.
  return {{kLobbyWord, 4, O2}, {O2 + 0x5450, 1, mode}, {O + 4, 2, cursor}, {O + 0xE, 2, count}};
}

// Rows are shown in pages of six, chosen by the cursor. Cursor 8 lies on the page that starts at
// row 6, so the third visible row is 6 + 2 = 8. With count 12 that row exists; with count 8 the
// last row is 7, so the result is -1 and the click is dropped. The log line shows the cursor as it
// was before the move.
const Scenario kLobbyOptionLists[] = {
    {.name = "cursor 8 on page 6 to 11: the third row is row 8, a click there confirms in r5",
     .hook = kLobbyOptions,
     .regs = {{4, O}},
     .in = lobby_list(5, 8, 12),
     .pointer = Point{1500, 380},
     .clicks = 1,
     .out = {{O + 4, 2, 8}},
     .confirm = 5,
     .probe = "menu probe: frame 100 options list 30000000 (from 02000100) mode 5 pointer 1500,380 -> row 8 "
              "(cursor 8, count 12)\n"},
    {.name = "with count 8 that row is none and the click is dropped",
     .hook = kLobbyOptions,
     .regs = {{4, O}},
     .in = lobby_list(5, 8, 8),
     .pointer = Point{1500, 380},
     .clicks = 1,
     .out = {{O + 4, 2, 8}},
     .probe = "menu probe: frame 100 options list 30000000 (from 02000100) mode 5 pointer 1500,380 -> row -1 "
              "(cursor 8, count 8)\n"},
    {.name = "the narrow list of three callers; the next call reports the row set",
     .hook = kLobbyOptions,
     .caller = 0x021C4424u,
     .regs = {{4, O}},
     .in = lobby_list(5, 0, 6),
     .pointer = Point{400, 486},
     .repeat = 2,
     .out = {{O + 4, 2, 4}},
     .calls = {kSound},
     .probe = "menu probe: frame 100 options list 30000000 (from 021C4424) mode 5 pointer 400,486 -> row 4 "
              "(cursor 0, count 6)\n"
              "menu probe: frame 100 options list 30000000 (from 021C4424) set 4, now 4\n"},
    {.name = "the right-hand list: a move and a click in one call sound once",
     .hook = kLobbyOptions,
     .caller = 0x021C4B48u,
     .regs = {{4, O}},
     .in = lobby_list(5, 0, 6),
     .pointer = Point{1600, 358},
     .clicks = 1,
     .out = {{O + 4, 2, 1}},
     .calls = {kSound},
     .confirm = 5,
     .probe = "menu probe: frame 100 options list 30000000 (from 021C4B48) mode 5 pointer 1600,358 -> row 1 "
              "(cursor 0, count 6)\n"},
    {.name = "three clicks in one call on another row: one write, one sound, all taken, confirmed",
     .hook = kLobbyOptions,
     .regs = {{4, O}},
     .in = lobby_list(5, 0, 6),
     .pointer = Point{1500, 380},
     .clicks = 3,
     .out = {{O + 4, 2, 2}},
     .calls = {kSound},
     .confirm = 5,
     .probe = "menu probe: frame 100 options list 30000000 (from 02000100) mode 5 pointer 1500,380 -> row 2 "
              "(cursor 0, count 6)\n"},
    {.name = "three clicks in one call on the cursor's row: all taken, confirmed, no sound",
     .hook = kLobbyOptions,
     .regs = {{4, O}},
     .in = lobby_list(5, 2, 6),
     .pointer = Point{1500, 380},
     .clicks = 3,
     .out = {{O + 4, 2, 2}},
     .confirm = 5,
     .probe = "menu probe: frame 100 options list 30000000 (from 02000100) mode 5 pointer 1500,380 -> row 2 "
              "(cursor 2, count 6)\n"},
    {.name = "mode 29: tall rows with a half height of 40",
     .hook = kLobbyOptions,
     .regs = {{4, O}},
     .in = lobby_list(29, 0, 6),
     .pointer = Point{1500, 566},
     .out = {{O + 4, 2, 2}},
     .calls = {kSound},
     .probe = "menu probe: frame 100 options list 30000000 (from 02000100) mode 29 pointer 1500,566 -> row 2 "
              "(cursor 0, count 6)\n"},
    {.name = "mode 0 is no option list",
     .hook = kLobbyOptions,
     .regs = {{4, O}},
     .in = lobby_list(0, 0, 6),
     .pointer = Point{1500, 380},
     .clicks = 1,
     .out = {{O + 4, 2, 0}},
     .clicks_left = 1},
};

// Counts are exclusive: at (1470, 435) the shop list finds row 3, which exists with count 8 but
// not with count 3. Cases differ in what happens to a click. A miss on an active list takes and
// drops it, while an inactive list leaves it waiting. Where a pane must be redrawn, the refresh
// calls come after the cursor is written and the sound is played.
const Scenario kLists[] = {
    {.name = "shop_list moves the cursor to the hovered row",
     .hook = kShop,
     .regs = {{3, O}},
     .in = {{O + 0x5558, 2, 1}, {O + 0x5564, 2, 8}},
     .pointer = Point{1470, 435},
     .out = {{O + 0x5558, 2, 3}},
     .calls = {kSound},
     .lobby = true},
    {.name = "shop_list on the cursor's own row: no write, no sound, a click taps A",
     .hook = kShop,
     .regs = {{3, O}},
     .in = {{O + 0x5558, 2, 3}, {O + 0x5564, 2, 8}},
     .pointer = Point{1470, 435},
     .clicks = 1,
     .out = {{O + 0x5558, 2, 3}},
     .taps = {A},
     .lobby = true},
    {.name = "shop_list past its count",
     .hook = kShop,
     .regs = {{3, O}},
     .in = {{O + 0x5558, 2, 1}, {O + 0x5564, 2, 3}},
     .pointer = Point{1470, 435},
     .clicks = 1,
     .out = {{O + 0x5558, 2, 1}},
     .lobby = true},
    {.name = "shop_list while its byte +5551 is set",
     .hook = kShop,
     .regs = {{3, O}},
     .in = {{O + 0x5551, 1, 1}, {O + 0x5558, 2, 1}, {O + 0x5564, 2, 8}},
     .pointer = Point{1470, 435},
     .clicks = 1,
     .out = {{O + 0x5558, 2, 1}},
     .clicks_left = 1},
    {.name = "box_grid: row 3, column 7",
     .hook = kBox,
     .regs = {{4, O}},
     .pointer = Point{1601, 378},
     .out = {{O + 0x0C, 2, 7}, {O + 0x0E, 2, 3}},
     .calls = {kSound},
     .lobby = true},
    {.name = "quest_list follows and a click taps A",
     .hook = kQuestList,
     .regs = {{4, O}},
     .in = {{O + 0x1AC, 2, 0x00FF}, {O + 0x16, 2, 0}, {O + 0x18, 2, 5}},
     .pointer = Point{1525, 444},
     .clicks = 1,
     .out = {{O + 0x16, 2, 2}},
     .taps = {A},
     .calls = {kSound},
     .lobby = true},
    {.name = "quest_list without its mark 00FF",
     .hook = kQuestList,
     .regs = {{4, O}},
     .in = {{O + 0x1AC, 2, 0x0100}, {O + 0x16, 2, 0}, {O + 0x18, 2, 5}},
     .pointer = Point{1525, 444},
     .out = {{O + 0x16, 2, 0}}},
    {.name = "store_list of eight rows",
     .hook = kStore,
     .regs = {{4, O}},
     .in = {{O + 0x14, 2, 7}},
     .pointer = Point{1620, 360},
     .out = {{O + 0x14, 2, 1}},
     .calls = {kSound},
     .lobby = true},
    {.name = "smithy_list refreshes the list and its pane after the sound",
     .hook = kSmithy,
     .regs = {{3, O}},
     .in = {{O + 0x5C60, 1, 3}, {O + 0x5DC8, 2, 0xFFFF}, {O + 0x5944, 2, 0}, {O + 0x5950, 2, 8}},
     .pointer = Point{1471, 382},
     .out = {{O + 0x5944, 2, 2}},
     .calls = {kSound, {0x021CCDD4u, {{3, O}}}, {0x021CDCF0u, {{3, O}, {4, O + 0x5828}}}},
     .lobby = true},
    {.name = "smithy_list in its state 4",
     .hook = kSmithy,
     .regs = {{3, O}},
     .in = {{O + 0x5C60, 1, 4}, {O + 0x5944, 2, 0}, {O + 0x5950, 2, 8}},
     .pointer = Point{1471, 382},
     .out = {{O + 0x5944, 2, 0}}},
    {.name = "quest_plaques of tall rows",
     .hook = kPlaques,
     .regs = {{4, O}},
     .in = {{O + 0x38, 2, 0}, {O + 0x3A, 2, 6}},
     .pointer = Point{1524, 663},
     .clicks = 1,
     .out = {{O + 0x38, 2, 3}},
     .taps = {A},
     .calls = {kSound},
     .lobby = true},
    {.name = "furnishing_list confirms a click in r4",
     .hook = kFurnishing,
     .regs = {{3, O}, {4, 0x20}},
     .in = {{O + 0x6EC4, 2, 8}},
     .pointer = Point{1620, 515},
     .clicks = 1,
     .out = {{O + 0x6EB9, 1, 4}},
     .calls = {kSound},
     .confirm = 4,
     .lobby = true},
    {.name = "furnishing_list with r5 set",
     .hook = kFurnishing,
     .regs = {{3, O}, {5, 1}},
     .in = {{O + 0x6EC4, 2, 8}},
     .pointer = Point{1620, 515},
     .clicks = 1,
     .out = {{O + 0x6EB9, 1, 0}},
     .clicks_left = 1},
    {.name = "canteen_list",
     .hook = kCanteen,
     .regs = {{4, O}},
     .in = {{O + 0x1E, 2, 2}, {O + 0x28, 2, 6}},
     .pointer = Point{1471, 546},
     .out = {{O + 0x1E, 2, 5}},
     .calls = {kSound},
     .lobby = true},
    {.name = "supply_box looks its list up, then follows the grid",
     .hook = kSupply,
     .regs = {{4, O}},
     .in = {{kSupplyWord, 4, O3}, {O + 0xBAE, 1, 1}, {O2 + 0x6BF, 1, 0xFF}},
     .pointer = Point{1444, 341},
     .clicks = 1,
     .returns = {{0x02166A14u, O2}},
     .out = {{O2 + 0x6BF, 1, 19}},
     .taps = {A},
     .calls = {{0x02166A14u, {{3, O3}}}, kSound},
     .lobby = true},
    {.name = "supply_box without a list",
     .hook = kSupply,
     .regs = {{4, O}},
     .in = {{kSupplyWord, 4, O3}, {O + 0xBAE, 1, 1}},
     .pointer = Point{1444, 341},
     .clicks = 1,
     .calls = {{0x02166A14u, {{3, O3}}}},
     .clicks_left = 1},
    {.name = "supply_box closed: no lookup",
     .hook = kSupply,
     .regs = {{4, O}},
     .in = {{kSupplyWord, 4, O3}},
     .pointer = Point{1444, 341},
     .returns = {{0x02166A14u, O2}},
     .out = {{O2 + 0x6BF, 1, 0}}},
    {.name = "farm_names",
     .hook = kFarmNames,
     .regs = {{3, O}},
     .in = {{O + 0x7FC0, 1, 1}, {O + 0x7FCA, 2, 5}},
     .pointer = Point{1510, 488},
     .clicks = 1,
     .out = {{O + 0x7FC2, 2, 4}},
     .taps = {A},
     .calls = {kSound},
     .lobby = true},
    {.name = "farm_stats refreshes the page with the hook's r3 and r4; a click does nothing more",
     .hook = kFarmStats,
     .regs = {{3, O2}, {4, O}},
     .in = {{kUserWord, 4, O3}, {O3 + 0x5E78, 1, 3}},
     .pointer = Point{1657, 217},
     .clicks = 1,
     .out = {{O + 0x38, 2, 2}},
     .calls = {kSound, {0x021D3E1Cu, {{3, O2}, {4, O}}}},
     .lobby = true},
    {.name = "farm_stats without user data",
     .hook = kFarmStats,
     .regs = {{3, O2}, {4, O}},
     .pointer = Point{1657, 217},
     .clicks = 1,
     .out = {{O + 0x38, 2, 0}},
     .clicks_left = 1},
    {.name = "stock_forecast",
     .hook = kForecast,
     .regs = {{4, O}},
     .in = {{O + 0x0E, 2, 3}},
     .pointer = Point{1411, 221},
     .clicks = 1,
     .out = {{O + 0x0C, 2, 1}},
     .calls = {kSound},
     .lobby = true},
    {.name = "stock_resources: two clicks on the left arrow tap LEFT once",
     .hook = kResources,
     .regs = {{4, O}},
     .in = {{O + 0x10, 2, 12}},
     .pointer = Point{1603, 195},
     .clicks = 2,
     .taps = {LEFT},
     .lobby = true},
    {.name = "stock_resources: the list holds at most eight rows",
     .hook = kResources,
     .regs = {{4, O}},
     .in = {{O + 0x10, 2, 12}},
     .pointer = Point{1480, 651},
     .out = {{O + 8, 2, 7}},
     .calls = {kSound},
     .lobby = true},
};

// A click on the cultivation page F = O (state 1, cursor on row 0): the
// cursor goes to the row, then the click acts.
Scenario cultivate_click(const char* name, Point at, std::uint32_t row, Taps taps) {
  // The cursor starts at row 0, so the sound is expected because the row changes; a row of 0 would
  // not fit this helper. The click is taken even when it taps nothing. On row 2 the x position
  // decides: 1300 gives LEFT, 1700 RIGHT, and 1500 between them gives no press.
  return {.name = name,
          .hook = kCultivate,
          .regs = {{4, O}},
          .in = {{O + 1, 1, 1}},
          .pointer = at,
          .clicks = 1,
          .out = {{O + 0x3A, 2, row}},
          .taps = std::move(taps),
          .calls = {kSound},
          .lobby = true};
}

// The crop grid's index is row times columns plus column: row 2, column 2 of 4 columns gives 2 * 4
// + 2 = 10. A column count of 0 or a row count of 0xFFFF leaves the click to the game. The ferry
// list marks the new row before it unmarks the old one, whose number comes from +0x40C; 7 there
// names no row, so the unmarking call is left out. Row words start at +0x2E4, four bytes each, so
// row 2 is read from +0x2EC.
const Scenario kFarmAndRoom[] = {
    cultivate_click("farm_cultivate row 2 at x 1300 taps LEFT", {1300, 629}, 2, {LEFT}),
    cultivate_click("farm_cultivate row 2 at x 1700 taps RIGHT", {1700, 629}, 2, {RIGHT}),
    cultivate_click("farm_cultivate row 2 at x 1500 taps nothing", {1500, 629}, 2, {}),
    cultivate_click("farm_cultivate's button row taps A", {1400, 754}, 3, {A}),
    {.name = "farm_cultivate's opening prompt: a click on its button taps A",
     .hook = kCultivate,
     .regs = {{4, O}},
     .pointer = Point{1400, 530},
     .clicks = 1,
     .taps = {A}},
    {.name = "crop_box grid: column, row and index",
     .hook = kCrop,
     .regs = {{3, O}},
     .in = {{O + 0x693C, 1, 1}, {O + 0x6974, 2, 4}, {O + 0x6976, 2, 3}},
     .pointer = Point{1340, 326},
     .clicks = 1,
     .out = {{O + 0x693D, 1, 2}, {O + 0x694E, 2, 2}, {O + 0x694C, 2, 10}},
     .taps = {A},
     .calls = {kSound},
     .lobby = true},
    {.name = "crop_box grid without columns is left to the game",
     .hook = kCrop,
     .regs = {{3, O}},
     .in = {{O + 0x693C, 1, 2}, {O + 0x6974, 2, 0}, {O + 0x6976, 2, 3}},
     .pointer = Point{1236, 222},
     .clicks = 1,
     .clicks_left = 1},
    {.name = "crop_box grid without rows is left to the game",
     .hook = kCrop,
     .regs = {{3, O}},
     .in = {{O + 0x693C, 1, 1}, {O + 0x6974, 2, 4}, {O + 0x6976, 2, 0xFFFF}},
     .pointer = Point{1236, 222},
     .clicks = 1,
     .clicks_left = 1},
    {.name = "crop_box list without its word ignores row 0",
     .hook = kCrop,
     .regs = {{3, O}},
     .in = {{O + 0x693E, 1, 2}},
     .pointer = Point{422, 360},
     .clicks = 1,
     .out = {{O + 0x693E, 1, 2}},
     .lobby = true},
    {.name = "crop_box list without its word follows row 2",
     .hook = kCrop,
     .regs = {{3, O}},
     .pointer = Point{422, 468},
     .out = {{O + 0x693E, 1, 2}},
     .calls = {kSound},
     .lobby = true},
    {.name = "ferry_list marks row 2 (36 for kind 2), unmarks row 1 (3), then sounds",
     .hook = kFerry,
     .regs = {{3, O}},
     .in = {{kUserWord, 4, O3},
            {O + 0x400, 4, 2},
            {O + 0x404, 4, 1},
            {O + 0x40C, 4, 1},
            {O + 0x2E8, 4, 0xA1},
            {O + 0x2EC, 4, 0xA2}},
     .pointer = Point{1500, 489},
     .clicks = 1,
     .out = {{O + 0x404, 4, 2}, {O + 0x408, 4, 2}, {O + 0x40C, 4, 2}},
     .taps = {A},
     .calls = {{0x0219C830u, {{3, O3}, {4, 639}}},
               {0x026ACBB8u, {{3, O}, {4, 0xA2}, {5, 36}}},
               {0x026ACBB8u, {{3, O}, {4, 0xA1}, {5, 3}}},
               kSound},
     .lobby = true},
    {.name = "ferry_list kind 3: row 3 marked 36, row 0 unmarked 0",
     .hook = kFerry,
     .regs = {{3, O}},
     .in = {{kUserWord, 4, O3}, {O + 0x400, 4, 3}, {O + 0x404, 4, 0}, {O + 0x2E4, 4, 0xA0}, {O + 0x2F0, 4, 0xA3}},
     .pointer = Point{1500, 612},
     .returns = {{0x0219C830u, 1}},
     .out = {{O + 0x404, 4, 3}, {O + 0x408, 4, 3}, {O + 0x40C, 4, 3}},
     .calls = {{0x0219C830u, {{3, O3}, {4, 639}}},
               {0x026ACBB8u, {{3, O}, {4, 0xA3}, {5, 36}}},
               {0x026ACBB8u, {{3, O}, {4, 0xA0}, {5, 0}}},
               kSound},
     .lobby = true},
    {.name = "ferry_list: no old row to unmark",
     .hook = kFerry,
     .regs = {{3, O}},
     .in = {{kUserWord, 4, O3}, {O + 0x40C, 4, 7}, {O + 0x2E8, 4, 0xA1}},
     .pointer = Point{1500, 429},
     .returns = {{0x0219C830u, 1}},
     .out = {{O + 0x404, 4, 1}, {O + 0x40C, 4, 1}},
     .calls = {{0x0219C830u, {{3, O3}, {4, 639}}}, {0x026ACBB8u, {{3, O}, {4, 0xA1}, {5, 1}}}, kSound},
     .lobby = true},
    {.name = "furnishing_picker selects the nearest spot and turns the room view to it",
     .hook = kPicker,
     .regs = {{3, O2}, {4, O}},
     .in = {{O2 + 0x5451, 1, 26},
            {O2 + 0x5452, 1, 1},
            {O + 2, 1, 1},
            {O + 0xC4, 2, 3},
            {O + 0xB3, 1, 0},
            {O + 0xB4, 1, 1},
            {O + 0xB5, 1, 2},
            {kRoomViewWord, 4, O3}},
     .pointer = Point{1400, 730},
     .clicks = 1,
     .out = {{O + 0xCA, 2, 2}},
     .taps = {A},
     .calls = {{0x021C3C5Cu, {{3, O2}, {4, O}}}, {0x0222B34Cu, {{3, O3}, {4, 2}}}, kSound},
     .lobby = true},
    {.name = "furnishing_remove: of two spots at one place the lower wins; no room view, no second call",
     .hook = kPickerRemove,
     .regs = {{3, O2}, {4, O}},
     .in = {{O2 + 0x5451, 1, 26},
            {O2 + 0x5452, 1, 1},
            {O + 2, 1, 1},
            {O + 0xC4, 2, 3},
            {O + 0xCA, 2, 0},
            {O + 0xB3, 1, 2},
            {O + 0xB4, 1, 1},
            {O + 0xB5, 1, 1}},
     .pointer = Point{830, 520},
     .out = {{O + 0xCA, 2, 1}},
     .calls = {{0x021C3C5Cu, {{3, O2}, {4, O}}}, kSound},
     .lobby = true},
    {.name = "furnishing_picker outside area 26, room 1 hits no spot",
     .hook = kPicker,
     .regs = {{3, O2}, {4, O}},
     .in = {{O2 + 0x5451, 1, 25}, {O2 + 0x5452, 1, 1}, {O + 2, 1, 1}, {O + 0xC4, 2, 3}, {O + 0xB3, 1, 1}},
     .pointer = Point{827, 515},
     .clicks = 1,
     .out = {{O + 0xCA, 2, 0}},
     .lobby = true},
};

// The reward screen V = O in a state and sub-state.
std::vector<Put> rewards(std::uint32_t state, std::uint8_t sub, std::vector<Put> more) {
  // Inserted in front, so a scenario's own entries are written later and would override the state
  // or sub-state if they named the same address.
  more.insert(more.begin(), {{O + 0x2FF4, 4, state}, {O + 2, 1, sub}});
  return more;
}

// With three pages the arrows wrap: left from page 0 goes to page 2. In state 5 without pages two
// clicks on an arrow are dropped. In state 3 two clicks become two A presses. The recorded value
// combines state and sub-state: state 5, sub 0 gives 0xE1000500. The log is written before the
// move, so it still shows cursor 0.
const Scenario kRewardScreens[] = {
    {.name = "state 5, three pages, cursor 0: the left arrow goes to page 2",
     .hook = kRewards,
     .regs = {{4, O}},
     .in = rewards(5, 0, {{O + 0x3067, 1, 3}}),
     .pointer = Point{1372, 140},
     .clicks = 1,
     .out = {{O + 0x3066, 1, 2}},
     .calls = {kSound},
     .probe = "menu probe: frame 100 rewards state 5 sub 0 cursor 0/3 grid 0,0 yes/no 0\n",
     .callers = {0xE1000500u},
     .prompt = true},
    {.name = "state 5 without pages drops arrow clicks",
     .hook = kRewards,
     .regs = {{4, O}},
     .in = rewards(5, 0, {}),
     .pointer = Point{1612, 140},
     .clicks = 2,
     .out = {{O + 0x3066, 1, 0}},
     .probe = "menu probe: frame 100 rewards state 5 sub 0 cursor 0/0 grid 0,0 yes/no 0\n",
     .callers = {0xE1000500u},
     .prompt = true},
    {.name = "state 5 with one page drops them too; a click elsewhere taps A",
     .hook = kRewards,
     .regs = {{4, O}},
     .in = rewards(5, 0, {{O + 0x3067, 1, 1}}),
     .pointer = Point{960, 540},
     .clicks = 1,
     .taps = {A},
     .probe = "menu probe: frame 100 rewards state 5 sub 0 cursor 0/1 grid 0,0 yes/no 0\n",
     .callers = {0xE1000500u},
     .prompt = true},
    {.name = "state 1 reward list",
     .hook = kRewards,
     .regs = {{4, O}},
     .in = rewards(1, 0, {{O + 0x3067, 1, 3}}),
     .pointer = Point{510, 401},
     .out = {{O + 0x3066, 1, 2}},
     .calls = {kSound},
     .probe = "menu probe: frame 100 rewards state 1 sub 0 cursor 0/3 grid 0,0 yes/no 0\n",
     .callers = {0xE1000100u},
     .lobby = true,
     .prompt = true},
    {.name = "state 1 item grid of eight columns",
     .hook = kRewards,
     .regs = {{4, O}},
     .in = rewards(1, 1, {{O + 0x3072, 1, 2}, {O + 0x3084, 4, 1}}),
     .pointer = Point{1444, 302},
     .clicks = 1,
     .out = {{O + 0x306E, 1, 3}, {O + 0x306F, 1, 1}},
     .taps = {A},
     .calls = {kSound},
     .probe = "menu probe: frame 100 rewards state 1 sub 1 cursor 0/0 grid 0,0 yes/no 1\n",
     .callers = {0xE1000101u},
     .lobby = true,
     .prompt = true},
    {.name = "another state: every click taps A",
     .hook = kRewards,
     .regs = {{4, O}},
     .in = rewards(3, 0, {}),
     .pointer = Point{960, 540},
     .clicks = 2,
     .taps = {A, A},
     .probe = "menu probe: frame 100 rewards state 3 sub 0 cursor 0/0 grid 0,0 yes/no 0\n",
     .callers = {0xE1000300u},
     .prompt = true},
};

// Like the other table tests below, this one runs with both switches on, the default of
// run_scenario, so log lines and recorded callers are checked here.
TEST(ScreenHooks, RecordersAndLogs) {
  for (const Scenario& s : kRecorders) run_scenario(s);
}
TEST(ScreenHooks, YesNoPrompts) {
  for (const Scenario& s : kPrompts) run_scenario(s);
}
TEST(ScreenHooks, LobbyOptionLists) {
  for (const Scenario& s : kLobbyOptionLists) run_scenario(s);
}
TEST(ScreenHooks, ListsAndGrids) {
  for (const Scenario& s : kLists) run_scenario(s);
}
TEST(ScreenHooks, FarmFerryAndRoomSpots) {
  for (const Scenario& s : kFarmAndRoom) run_scenario(s);
}
TEST(ScreenHooks, RewardScreen) {
  for (const Scenario& s : kRewardScreens) run_scenario(s);
}

// Used by the run without switches and by the coverage test. A new table needs an entry here as
// well as a test of its own, or both would pass it by.
const std::span<const Scenario> kTables[] = {kRecorders, kLists, kPrompts, kLobbyOptionLists, kFarmAndRoom,
                                             kRewardScreens};

TEST(ScreenHooks, WithoutTheSwitchesNothingIsLoggedOrRecorded) {
  // The expected text and callers of the tables are ignored in this run, while memory, taps,
  // calls, registers, signs and stamps must come out the same.
  for (std::span<const Scenario> table : kTables)
    for (const Scenario& s : table) run_scenario(s, false);
}

// Every hook that registration installs, the pad update aside, has its
// scenarios above.
TEST(ScreenHooks, EveryScreenHookHasScenarios) {
  // A set, because most hooks appear in several scenarios and one is enough to count as covered.
  std::set<std::uint32_t> covered;
  for (std::span<const Scenario> table : kTables)
    for (const Scenario& s : table) covered.insert(s.hook);
  expect_in_child([&] {
    // An empty pointer will do, since no hook is called here; just the installed addresses matter.
    zorv::game::register_menu_mouse({});
    std::set<std::uint32_t> hooks = zorv::test::hooked_slots();
    // The pad update is driven by whole frames rather than by scenarios, so it is taken out: 30
    // menu hooks less this one leave 29. The three extra slots of the learn switch are not part of
    // that number.
    hooks.erase(zorv::test::kPadUpdate);
    EXPECT_EQ(hooks.size(), 29u);
    // Equality works both ways: it catches a hook without a scenario and a scenario for an address
    // that is not hooked.
    EXPECT_EQ(covered, hooks);
  });
}

// The opening prompt's click opens the page at once when the game has
// already taken it (a tap that the game answers before the hook goes on):
// the same call then follows the pointer on the page.
TEST(ScreenHooks, FarmCultivateGoesOnToThePageItOpened) {
  expect_in_child([] {
    bench::ScriptedPointer script;
    zorv::game::Pointer p = script.pointer();
    bench::Guest& g = bench::Guest::get();
    // The old callback is copied into the lambda before p.tap is replaced. Taking p by reference
    // instead would make the new callback call itself.
    p.tap = [&g, tap = p.tap](unsigned buttons) {
      tap(buttons);
      // State 1 at +1 is the open page. Setting it inside the tap makes the change visible to the
      // hook before it returns from pressing A.
      if (buttons == A) g.put8(O + 1, 1);  // the page opens
    };
    // The callbacks must be complete by now, because the pointer is moved into the bench. The
    // script is declared earlier and so outlives it.
    MenuBench m(std::move(p));
    // The lambda above writes to the fixed address O, so the object has to be the first allocation
    // here too.
    ASSERT_EQ(m.g.object(0x100).at, O);
    script.place(1400, 530);  // the prompt's button, row 1 of the page
    menu::g_clicks.store(1);
    zorv::ppc::Context c = m.g.context();
    c.gpr[4] = O;
    call(c, kCultivate);
    // A single press: the click that opened the page is used up and must not act again on the row
    // beneath it.
    EXPECT_EQ(script.taps(), Taps{A});
    // The same position counts as row 1 once the page is open, so the cursor moves from 0 to 1 and
    // sounds once.
    EXPECT_EQ(m.g.get16(O + 0x3A), 1);
    EXPECT_EQ(bench::count(zorv::test::kCursorSound), 1u);
    // Shows that the call went on to the page: the prompt alone leaves the sign down, as its
    // scenario above expects.
    EXPECT_TRUE(menu::g_lobby_menu.load());
  });
}

// Frame by frame: the pad update offers a click to the shop list's hook,
// which moves the cursor back and presses A once; a resting pointer leaves
// the controller's moves alone, and the pointer stays on in play.
TEST(ScreenHooks, TheShopListTakesItsClickFromThePadUpdate) {
  expect_in_child([] {
    MenuBench m;
    const bench::Object shop = m.g.object(0x6000).u16(0x5558, 1).u16(0x5564, 8);
    // In play with no menu open, the pointer would go off. Only the lobby sign that the shop hook
    // raises keeps it on.
    m.game(true);
    m.pointer.place(1470, 435);  // row 3
    // The hook runs before the pad update, as one game frame. A click taken up by the pad update
    // at the end of one frame therefore reaches the hook in the next.
    auto frame = [&] {
      zorv::ppc::Context c = m.g.context();
      c.gpr[3] = shop.at;
      call(c, kShop);
      m.frame();
    };
    // The first call moves the cursor from row 1 to row 3 and sounds. The next two find the
    // pointer at rest and change nothing.
    for (int i = 0; i < 3; ++i) frame();
    EXPECT_EQ(m.g.get16(shop.at + 0x5558), 3);
    // Written straight to the menu's object, as the game would do it, so no sound belongs to this
    // move.
    m.g.put16(shop.at + 0x5558, 5);  // the controller moves on
    for (int i = 0; i < 3; ++i) frame();
    EXPECT_EQ(m.g.get16(shop.at + 0x5558), 5);
    EXPECT_TRUE(m.pointer.taps().empty());
    // The first frame after this offers the click, the second lets the hook act on it, and the
    // third shows that it is not used again.
    m.pointer.click();
    for (int i = 0; i < 3; ++i) frame();
    // A click overrides the controller even though the pointer has not moved: the cursor returns
    // from row 5 to the hovered row 3 before A is pressed.
    EXPECT_EQ(m.g.get16(shop.at + 0x5558), 3);
    // One press in all. The pad update must not turn the click into an A of its own while the hook
    // keeps the hover alive.
    EXPECT_EQ(m.pointer.taps(), Taps{A});
    // One sound for the first move and one for the return to row 3.
    EXPECT_EQ(bench::count(zorv::test::kCursorSound), 2u);
    // Guards the back() on the next line.
    ASSERT_FALSE(m.pointer.menu_opens().empty());
    EXPECT_TRUE(m.pointer.menu_opens().back());
  });
}

}  // namespace
