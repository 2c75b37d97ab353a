// The Item Box's Item Sets option and its set picker on the game's Item Box
// menu step.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <map>

#include "game/hooks.h"
#include "item_sets_test.h"
#include "ppc/call_layer.h"

namespace {

using zorv::game::item_sets::Slot;
using zorv::test::call;
using zorv::test::expect_in_child;
using zorv::test::Hunter;
using zorv::test::read_whole;
using zorv::test::slots;
using zorv::test::write_whole;
namespace is = zorv::game::item_sets;

// The address is used from both sides: step() programs the game's own behaviour at it and then
// calls it, so an installed hook runs around that behaviour.
constexpr std::uint32_t kStep = 0x021F0E7Cu;
constexpr std::uint32_t kLookup = 0x02141DE0u;
constexpr std::uint32_t kDirections = 0x0221A430u;
// The help texts are replaced only when the lookup is called from this address; from elsewhere the
// same index still gives the game's text.
constexpr std::uint32_t kSite = 0x026508C4u;
// These three are 16-bit cells that switch with the mode. The two-entry sub-list has count 2 and
// first label 386; the open picker has count 5 and first label 380.
constexpr std::uint32_t kSubCount = 0x10170F3Cu;
constexpr std::uint32_t kSubText = 0x10170F4Cu;
constexpr std::uint32_t kSubHelp = 0x10170F5Cu;

constexpr const char* kHelp180 = "Save your pouch as an item set and\r\nrefill it from the Item Box in one go.";
// Indices 181 and 182 serve two modes: these fixed texts while the picker is closed, and the
// descriptions of sets 1 and 2 while it is open.
constexpr const char* kHelp181 = "Choose a set to register the items\r\nin your pouch as.";
constexpr const char* kHelp182 = "Choose a set: your pouch goes into the\r\nItem Box and the set comes out of it.";

// The game's direction reading as a hook installed on it would answer it.
std::atomic<std::uint32_t> g_direction_bits{0};
// Counts the answers given here, so a test can tell that a direction reading came through the
// override and not from the programmed routine.
std::atomic<int> g_direction_calls{0};
void direction_hook(zorv::ppc::Context& ctx, std::uint8_t*) {
  ++g_direction_calls;
  ctx.gpr[3] = g_direction_bits.load();
}

// A hunter at the Item Box menu m, with the game's texts and item names
// answered, after registration.
struct Box : Hunter {
  // These initialisers use g from the Hunter base, which is constructed before the members of Box.
  std::uint32_t m = g.object(0x7000).at;
  std::uint32_t game_text = g.text("game");
  std::map<std::uint16_t, std::uint32_t> names;

  // The small menu starts with 3 options and the normal one with 6. Both the name lookup and the
  // message callback capture this, so a Box must stay where it was built while hooks can still
  // run.
  explicit Box(bool gunner = false, bool small = false) : Hunter("Alpha", gunner) {
    g.put8(m + 0x6F12, small ? 1 : 0);
    g.put16(m + 0x6F1C, small ? 3 : 6);
    zorv::bench::program(kLookup, zorv::bench::returns(game_text));
    // Takes the item number from r4 and answers 0 for an item that name() was never called for.
    zorv::bench::program(0x0205AD00u, [this](zorv::ppc::Context& ctx, std::uint8_t*) {
      auto it = names.find(static_cast<std::uint16_t>(ctx.gpr[4]));
      ctx.gpr[3] = it == names.end() ? 0 : it->second;
    });
    zorv::game::register_item_sets(folder.path, [this](const std::string& text) { said.push_back(text); });
  }
  void name(std::uint16_t item, const std::string& text) { names[item] = g.text(text); }

  std::uint16_t cursor() const { return g.get16(m + 0x6F16); }
  std::uint16_t sub_cursor() const { return g.get16(m + 0x6F18); }
  std::uint16_t sub_state() const { return g.get16(m + 0x6F1A); }
  std::uint16_t options() const { return g.get16(m + 0x6F1C); }
  std::uint16_t sub_entries() const { return g.get16(m + 0x6F1E); }

  // One menu step: the menu as it is before, then the game's own step moves
  // the cursor, sets the sub-list state and returns r3; r3 as the game sees
  // it on return.
  std::uint32_t step(std::uint16_t cursor_before, std::uint16_t state_before, std::uint16_t cursor_after,
                     std::uint16_t state_after, std::uint32_t r3) {
    g.put16(m + 0x6F16, cursor_before);
    g.put16(m + 0x6F1A, state_before);
    // The after-values are written inside the programmed step, not before the call, so the hook
    // finds the old cursor and state on entry and the new ones once the game's step has run. Both
    // pairs are needed to tell a move or a back-out from an unchanged menu.
    zorv::bench::program(kStep, [=, this](zorv::ppc::Context& ctx, std::uint8_t*) {
      g.put16(m + 0x6F16, cursor_after);
      g.put16(m + 0x6F1A, state_after);
      ctx.gpr[3] = r3;
    });
    zorv::ppc::Context c = g.context();
    c.gpr[3] = m;
    call(c, kStep);
    return c.gpr[3];
  }
  // The picker opened from the Register (sub-list cursor 0) or Load (1)
  // entry; r3 on return.
  std::uint32_t open(std::uint16_t entry) {
    // The step that follows keeps the cursor on option 6 with the sub-list open and has the game
    // return 1, which is how a confirmation looks to the hook.
    g.put16(m + 0x6F18, entry);
    return step(6, 1, 6, 1, 1);
  }

  // The default site differs from kSite, so a help text is replaced only if the caller asks for it
  // from there.
  std::string text(std::uint32_t group, std::uint32_t index, std::uint32_t site = 0x02000100u) {
    zorv::ppc::Context c = g.context();
    c.gpr[4] = group;
    c.gpr[5] = index;
    call(c, kLookup, site);
    return g.read_text(c.gpr[3]);
  }
};

TEST(ItemBoxOption, RegistrationSetsTheTextsAndTheFirstStepTheSubList) {
  for (bool small : {false, true}) {
    expect_in_child([small] {
      Box b(false, small);
      EXPECT_TRUE(zorv::test::hooked(kStep));
      EXPECT_EQ(b.text(46, 395), "Item Sets");
      EXPECT_EQ(b.text(46, 386), "Register Item Set");
      EXPECT_EQ(b.text(46, 387), "Load Item Set");
      EXPECT_EQ(b.text(47, 180, kSite), kHelp180);
      EXPECT_EQ(b.text(47, 180), "game") << "the help text only at its own call site";
      EXPECT_EQ(b.text(47, 181, kSite), kHelp181);
      EXPECT_EQ(b.text(47, 182, kSite), kHelp182);

      // The sub-list cells and the option count are checked after one step because the menu object
      // takes part only from then on. The count becomes 7 for the small menu too, although it
      // began at 3.
      b.step(0, 0, 0, 0, 0);
      EXPECT_EQ(b.g.get16(kSubCount), 2u);
      EXPECT_EQ(b.g.get16(kSubText), 386u);
      EXPECT_EQ(b.g.get16(kSubHelp), 180u);
      EXPECT_EQ(b.options(), 7u) << "Item Sets is the seventh option";
      EXPECT_EQ(zorv::bench::count(kStep), 1u);
    });
  }
}

TEST(ItemBoxOption, TheCursorMovesInDisplayOrder) {
  // The game moves by index, with 6 last, but Item Sets is displayed after option 2: the order is
  // 0, 1, 2, 6, 3, 4, 5, or 0, 1, 2, 6 in the small menu. Going down from 6, the game wraps to 0
  // and the hook turns that into 3; going up from 0, it wraps to 6, which becomes 5.
  struct Case {
    const char* name;
    bool small;
    std::uint16_t before, state_before, game_after, after;
  } cases[] = {
      {"down from option 2 to Item Sets", false, 2, 0, 3, 6},
      {"down from Item Sets to option 3", false, 6, 0, 0, 3},
      {"up from option 3 to Item Sets", false, 3, 0, 2, 6},
      {"up from option 0 to option 5", false, 0, 0, 6, 5},
      {"down from option 5 to option 0", false, 5, 0, 6, 0},
      {"small: up from option 0 to Item Sets", true, 0, 0, 6, 6},
      {"small: down from Item Sets to option 0", true, 6, 0, 0, 0},
      {"a jump is left as the game made it", false, 0, 0, 3, 3},
      {"not while the sub-list is open", false, 2, 1, 3, 3},
  };
  expect_in_child([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Box b(false, c.small);
      b.step(c.before, c.state_before, c.game_after, c.state_before, 0);
      EXPECT_EQ(b.cursor(), c.after);
    }
  });
}

TEST(SetPicker, OpensPagesAndClosesWithItsTextsAndWords) {
  for (bool gunner : {false, true}) {
    expect_in_child([gunner] {
      Box b(gunner);
      zorv::ppc::set_override(kDirections, direction_hook);
      b.name(1, "Potion");
      b.name(2, "Mega Potion");
      const std::string pouch = gunner ? "gunner" : "blademaster";
      // A record is hunter, pouch kind and set number, then item:count per slot. The leading 0:0
      // is an empty slot: the label skips it and takes its name from the next one, while the
      // preview keeps it in place.
      write_whole(b.file, "Alpha/" + pouch + "#1=0:0,1:10,2:2\n");
      b.set_pouch({{3, 3}});

      EXPECT_EQ(b.open(0), 0u) << "the game does not act on the confirmation";
      EXPECT_EQ(b.text(46, 380), "Set 1: Potion");
      EXPECT_EQ(b.text(46, 381), "Set 2 (empty)");
      EXPECT_EQ(b.text(46, 384), "Set 5 (empty)");
      EXPECT_EQ(b.text(47, 181, kSite), "Potion x10, Mega Potion x2");
      EXPECT_EQ(b.text(47, 182, kSite), "Empty. Register your pouch here.");
      EXPECT_EQ(b.text(47, 185, kSite), "Empty. Register your pouch here.");
      EXPECT_EQ(b.g.get16(kSubText), 380u);
      EXPECT_EQ(b.g.get16(kSubCount), 5u);
      EXPECT_EQ(b.sub_entries(), 5u);
      EXPECT_EQ(b.sub_cursor(), 0u);
      EXPECT_EQ(b.sounds(), std::vector<std::uint32_t>{5});
      is::PickerState s = is::picker_state();
      // pick is 0 while the picker is closed, 1 when opened from Register and 2 when opened from
      // Load.
      EXPECT_EQ(s.pick, 1);
      EXPECT_EQ(s.page, 0);
      EXPECT_EQ(s.shown_set, -1);
      EXPECT_EQ(s.preview_pouch.count, b.pouch_count);
      EXPECT_EQ(s.preview[0], slots({{0, 0}, {1, 10}, {2, 2}}, b.pouch_count));
      EXPECT_EQ(s.preview[1], slots({}, b.pouch_count));

      // Paging: 3 pages of 8 slots for 24 slots, 4 for 32; backwards from
      // page 0 gives the last.
      const int pages = gunner ? 4 : 3;
      // Bit 0x8 turns forward and 0x4 back, wrapping at both ends. From page 0 the presses give 1,
      // 0, the last page (2 or 3), and 0 again; 0x1 turns nothing.
      struct Page {
        std::uint32_t bits;
        int page;
      } pages_seen[] = {{0x8, 1}, {0x4, 0}, {0x4, pages - 1}, {0x8, 0}, {0x1, 0}};
      for (const Page& p : pages_seen) {
        g_direction_bits = p.bits;
        EXPECT_EQ(b.step(6, 1, 6, 1, 0), 0u);
        EXPECT_EQ(is::picker_state().page, p.page);
        EXPECT_EQ(is::picker_state().pick, 1);
      }
      // Five steps give five readings, so opening the picker reads no directions. The counter is
      // never reset, so this holds on both passes of the loop only because each child body starts
      // with fresh globals.
      EXPECT_EQ(g_direction_calls.load(), 5) << "through the installed hook";
      EXPECT_EQ(zorv::bench::calls_to(kDirections).size(), 0u);
      // One sound 5 for the opening and one sound 6 for each of the four page turns; the 0x1 press
      // is silent.
      EXPECT_EQ(b.sounds(), (std::vector<std::uint32_t>{5, 6, 6, 6, 6}));

      // Confirming set 2 registers the pouch there and closes the picker.
      g_direction_bits = 0;
      // The sub-list cursor counts sets from 0, so 1 is set 2.
      b.g.put16(b.m + 0x6F18, 1);
      EXPECT_EQ(b.step(6, 1, 6, 1, 1), 0u);
      // The message counts filled slots, not quantities: three of item 3 in one slot is "1 item".
      EXPECT_EQ(b.said, std::vector<std::string>{"Item set 2 registered (1 item, " +
                                                 std::string(gunner ? "Gunner's" : "Blademaster's") + " Pouch)"});
      EXPECT_NE(read_whole(b.file).find("Alpha/" + pouch + "#2=3:3,"), std::string::npos);
      EXPECT_EQ(is::picker_state().pick, 0);
      EXPECT_EQ(b.sub_state(), 0u);
      EXPECT_EQ(b.g.get16(kSubText), 386u);
      EXPECT_EQ(b.g.get16(kSubCount), 2u);
      EXPECT_EQ(b.sub_entries(), 2u);
      EXPECT_EQ(b.sub_cursor(), 0u) << "back on Register";
      EXPECT_EQ(b.text(47, 181, kSite), kHelp181);
      EXPECT_EQ(b.text(47, 182, kSite), kHelp182);
      EXPECT_EQ(b.text(46, 380), "Set 1: Potion") << "labels stay until the next opening";
    });
  }
}

TEST(SetPicker, PagingReadsTheGamesDirectionsThroughTheMenuHooks) {
  expect_in_child([] {
    zorv::game::register_menu_mouse(zorv::game::Pointer{});
    Box b(true);
    ASSERT_TRUE(zorv::test::hooked(kDirections));
    b.open(0);
    // No override is set here, so the reading has to pass through the hook from the menu mouse
    // registration and reach this programmed answer, with the menu in r3 and 0 in r4.
    zorv::bench::program(kDirections, zorv::bench::returns(0x8));
    b.step(6, 1, 6, 1, 0);
    EXPECT_EQ(is::picker_state().page, 1);
    const auto calls = zorv::bench::calls_to(kDirections);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].arg(3), b.m);
    EXPECT_EQ(calls[0].arg(4), 0u);
  });
}

TEST(SetPicker, NoPagingWithoutAPouch) {
  expect_in_child([] {
    Box b;
    zorv::ppc::set_override(kDirections, direction_hook);
    b.g.put32(zorv::test::kUserData, 0);  // no pouch
    b.open(0);
    g_direction_bits = 0x8;
    b.step(6, 1, 6, 1, 0);
    EXPECT_EQ(is::picker_state().page, 0);
    // Only the opening sound is heard, so the forward press was ignored rather than wrapped back
    // to page 0.
    EXPECT_EQ(b.sounds(), std::vector<std::uint32_t>{5});
  });
}

TEST(SetPicker, BackingOutShowsTheSubListAgain) {
  expect_in_child([] {
    Box b;
    b.open(1);
    EXPECT_EQ(is::picker_state().pick, 2);
    EXPECT_EQ(b.text(47, 181, kSite), "No items registered in this set.");
    // The player backs out of the picker.
    EXPECT_EQ(b.step(6, 1, 6, 0, 0), 0u);
    EXPECT_EQ(is::picker_state().pick, 0);
    // The game's step took the state from 1 to 0, and the hook puts it back to 1, so backing out
    // costs one level only.
    EXPECT_EQ(b.sub_state(), 1u) << "the Register/Load sub-list again";
    EXPECT_EQ(b.sub_cursor(), 1u) << "on the entry that opened the picker";
    EXPECT_EQ(b.g.get16(kSubText), 386u);
    EXPECT_EQ(b.sub_entries(), 2u);

    // Leaving the sub-list altogether closes it as well; r3 stays the game's.
    b.open(0);
    // Here the state is already 0 before the step, so the hook closes the picker without reopening
    // the sub-list and passes the 7 through.
    EXPECT_EQ(b.step(6, 0, 6, 0, 7), 7u);
    EXPECT_EQ(is::picker_state().pick, 0);
    EXPECT_EQ(b.sub_state(), 0u);
    EXPECT_EQ(b.sub_cursor(), 0u);
    EXPECT_TRUE(b.said.empty());
  });
}

TEST(SetPicker, TheLoadPreviewLeavesGuestMemoryAloneAndConfirmingLoads) {
  expect_in_child([] {
    Box b;
    b.name(1, "Potion");
    write_whole(b.file, "Alpha/blademaster#3=1:10,0:0\n");
    b.set_pouch({{5, 2}});
    b.set_box({{1, 4}});
    b.g.put16(b.m + 0x6F18, 1);
    const auto pouch = b.pouch();
    const auto box = b.box(100);
    b.open(1);
    EXPECT_EQ(b.text(46, 382), "Set 3: Potion");
    EXPECT_EQ(b.text(47, 183, kSite), "Potion x10");
    // The set asks for 10 of item 1 but the box holds 4, so the preview shows 4; the other 6 are
    // reported as missing on loading.
    EXPECT_EQ(is::picker_state().preview[2], slots({{1, 4}}, 24)) << "what the load would give";
    EXPECT_EQ(b.pouch(), pouch);
    EXPECT_EQ(b.box(100), box);

    b.g.put16(b.m + 0x6F18, 2);
    EXPECT_EQ(b.step(6, 1, 6, 1, 1), 0u);
    EXPECT_EQ(b.said, std::vector<std::string>{"Item set 3 loaded - 6 missing (not in the Item Box)"});
    EXPECT_EQ(b.pouch(), slots({{1, 4}}, 24));
    // The old pouch goes in before the set comes out: item 5 lands in the second box slot because
    // the first is still occupied, and that first slot is emptied afterwards.
    EXPECT_EQ(b.box(2), (std::vector<Slot>{{0, 0}, {5, 2}}));
    EXPECT_EQ(b.sub_cursor(), 1u) << "back on Load";
  });
}

TEST(SetPicker, WithoutAPouchItOpensAndDoesNothing) {
  expect_in_child([] {
    Box b;
    b.g.put32(zorv::test::kUserData, 0);
    write_whole(b.file, "#1=1:1\n");
    b.open(0);
    const is::PickerState s = is::picker_state();
    EXPECT_EQ(s.pick, 1);
    for (const auto& preview : s.preview) EXPECT_TRUE(preview.empty());
    // Confirming without a pouch still closes the picker, but gives no message and leaves the file
    // as it was.
    b.step(6, 1, 6, 1, 1);
    EXPECT_TRUE(b.said.empty());
    EXPECT_EQ(read_whole(b.file), "#1=1:1\n");
    EXPECT_EQ(is::picker_state().pick, 0);
  });
}

// The 40-byte limit leaves out the comma that ends a line: 31 letters with " x1" make 34 bytes,
// and ", b x2" brings them to exactly 40, so both entries share the line.
TEST(SetPicker, LabelsAndDescriptions) {
  using Entries = std::vector<std::pair<std::string, std::uint16_t>>;
  auto numbered = [](int n) {
    Entries e;
    // The zero padding keeps each entry at 9 bytes up to 99. Three with two separators make 31
    // bytes; a fourth would make 42, so the line breaks there.
    for (int i = 1; i <= n; ++i) e.emplace_back("Item" + std::string(i < 10 ? "0" : "") + std::to_string(i), 1);
    return e;
  };
  // The set index counts from 0. A name of 16 bytes is kept whole; a longer one is cut to 15 and a
  // full stop.
  EXPECT_EQ(is::set_label(0, {{"ABCDEFGHIJKLMNOPQRST", 1}}), "Set 1: ABCDEFGHIJKLMNO.");
  EXPECT_EQ(is::set_label(1, {{"ABCDEFGHIJKLMNOP", 1}}), "Set 2: ABCDEFGHIJKLMNOP");
  EXPECT_EQ(is::set_label(4, {}), "Set 5 (empty)");
  // The flag chooses the wording for an empty set: true for registering, false for loading.
  EXPECT_EQ(is::set_description(true, {}), "Empty. Register your pouch here.");
  EXPECT_EQ(is::set_description(false, {}), "No items registered in this set.");
  EXPECT_EQ(is::set_description(true, {{"Potion", 10}}), "Potion x10");
  // Three entries of 9 bytes fill a line of 40 at most.
  EXPECT_EQ(is::set_description(true, numbered(7)),
            "Item01 x1, Item02 x1, Item03 x1,\r\nItem04 x1, Item05 x1, Item06 x1,\r\nItem07 x1");
  // Text stops at three lines. When the entries do not fit, the third line gives the number left
  // out: 30 less the 6 shown is 24.
  EXPECT_EQ(is::set_description(true, numbered(30)),
            "Item01 x1, Item02 x1, Item03 x1,\r\nItem04 x1, Item05 x1, Item06 x1,\r\n ... (24 more)");
  // A line takes an entry while it stays within 40 bytes; an entry longer
  // than that takes an empty line whole.
  EXPECT_EQ(is::set_description(true, {{std::string(31, 'a'), 1}, {"b", 2}, {std::string(50, 'c'), 3}}),
            std::string(31, 'a') + " x1, b x2,\r\n" + std::string(50, 'c') + " x3");
}

}  // namespace
