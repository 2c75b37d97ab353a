// The Item Box menu's drawing hooks: the seven-option layout, the frame
// objects kept a row lower, the pointer on the rows, the set preview and the
// sub-list placement.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "game/hooks.h"
#include "game/item_sets_internal.h"
#include "item_sets_test.h"
#include "menu_test.h"

namespace {

using zorv::bench::CaptureStdout;
using zorv::bench::Guest;
using zorv::test::call;
using zorv::test::expect_in_child;
using zorv::game::item_sets::Slot;
using zorv::test::Hunter;
using zorv::test::lines_of;
using zorv::test::MenuBench;
using zorv::test::TempFolder;
namespace is = zorv::game::item_sets;

// Tests the Item Box drawing hooks on guest objects built by hand. Widget lays out the option
// list; draw_options and update call the game's drawing and transform functions, so the hooks run
// around bodies the bench scripts. A drawing turns the row arrays for the length of the call and
// records the frame objects, which later updates shift. Hover adds a scripted pointer to the
// drawing, and Preview first opens the set picker through the step hook. Hooks must be registered
// before the first draw, and each test body gets its own process.
constexpr std::uint32_t kDrawOptions = 0x026A6B80u;
constexpr std::uint32_t kDrawBoxMenu = 0x02687D38u;
constexpr std::uint32_t kTransforms = 0x02AE1E40u;
constexpr std::uint32_t kPlate = 0x0228D1B4u;
constexpr std::uint32_t kHide = 0x02AF349Cu;
constexpr std::uint32_t kSound = 0x020BFC74u;
constexpr std::uint32_t kStep = 0x021F0E7Cu;

// The option-list widget: a tree whose top node (at 10, 20) holds the eight
// row plates (plate r at 100, 200 + 54 r under it), the frame instance (kind
// 428) with its root object of five children and the corner instance (kind
// 593) with its root of one; the highlight, plate and text arrays.
struct Widget {
  // The initialisers below place guest objects through g, so it must stay the first member.
  Guest& g;
  std::uint32_t at = g.object(0x400).at;
  std::uint32_t top = node(1, 10, 20);
  std::array<std::uint32_t, 8> plates{}, highlights{}, texts{};
  std::uint32_t plate_array = g.object(32).at;
  std::uint32_t highlight_array = g.object(32).at;
  std::uint32_t text_array = g.object(32).at;
  std::uint32_t frame = node(428, 0, 0);
  std::uint32_t corner = node(593, 0, 0);
  std::uint32_t frame_root = g.object(0x100).at;
  std::uint32_t corner_root = g.object(0x100).at;
  std::array<std::uint32_t, 5> frame_objects{};
  std::uint32_t corner_object = object(0x100A7F30u, 40);

  explicit Widget(Guest& guest) : g(guest) {
    g.put32(at + 244, top);
    std::uint32_t last = 0;
    for (unsigned r = 0; r < 8; ++r) {
      // Positions are relative to the top node at 10, 20: plate 3 has y 200 + 162 = 362 here and
      // 382 on the screen.
      plates[r] = node(2, 100, 200 + 54.0f * r);
      highlights[r] = node(3, 0, 0);
      texts[r] = node(4, 0, 0);
      g.put32(plate_array + 4 * r, plates[r]);
      g.put32(highlight_array + 4 * r, highlights[r]);
      g.put32(text_array + 4 * r, texts[r]);
      if (last == 0) {
        // The first plate hangs from the top node's child link at +96; each later node hangs from
        // its predecessor's sibling link at +100.
        g.put32(top + 96, plates[r]);
      } else {
        g.put32(last + 100, plates[r]);
      }
      last = plates[r];
    }
    // The frame and corner instances end the same sibling chain, so a walk from the top node
    // passes the eight plates before it meets them.
    g.put32(last + 100, frame);
    g.put32(frame + 100, corner);
    g.put32(frame + 252, frame_root);
    g.put32(corner + 252, corner_root);
    // The 2nd and 3rd children share a type word, so the type alone can't tell them apart; their
    // place in the chain matters too.
    const std::uint32_t types[5] = {0x100B0001u, 0x100A7F30u, 0x100A7F30u, 0x100B0002u, 0x100A7CB0u};
    for (unsigned i = 0; i < 5; ++i) {
      frame_objects[i] = object(types[i], 100.0f + i);
      // Objects use other links than nodes: the root's first child is at +104 and each next
      // sibling at +108.
      g.put32(i == 0 ? frame_root + 104 : frame_objects[i - 1] + 108, frame_objects[i]);
    }
    g.put32(corner_root + 104, corner_object);
    g.put32(at + 684, highlight_array);
    g.put32(at + 688, plate_array);
    g.put32(at + 696, text_array);
  }
  std::uint32_t node(std::uint32_t kind, float x, float y) {
    return g.object(0x100).u32(4, kind).f32(160, x).f32(164, y).at;
  }
  // An object keeps its type word at +0 and its y at +132, unlike a node, whose kind is at +4 and
  // y at +164.
  std::uint32_t object(std::uint32_t type, float y) { return g.object(0x100).u32(0, type).f32(132, y).at; }
  std::array<std::uint32_t, 8> array(std::uint32_t a) const {
    std::array<std::uint32_t, 8> out{};
    for (unsigned i = 0; i < 8; ++i) out[i] = g.get32(a + 4 * i);
    return out;
  }
  // Absolute position of plate r.
  static float plate_x() { return 110.0f; }
  static float plate_y(int r) { return 220.0f + 54.0f * r; }
};

// The option-list record: the pointer's state 2, option count, small flag.
std::uint32_t record(Guest& g, std::uint16_t options, bool small, std::uint16_t cursor = 0) {
  // The fields are the state at +0, the small flag at +2, the cursor at +6 and the option count at
  // +12. The halfword at +10 stays 0, which means the sub-list is closed.
  return g.object(16).u8(0, 2).u8(2, small ? 1 : 0).u16(6, cursor).u16(12, options).at;
}

void draw_options(Guest& g, std::uint32_t w, std::uint32_t m) {
  zorv::ppc::Context c = g.context();
  c.gpr[3] = w;
  c.gpr[4] = m;
  call(c, kDrawOptions);
}
void update(Guest& g, std::uint32_t instance) {
  zorv::ppc::Context c = g.context();
  c.gpr[3] = instance;
  call(c, kTransforms);
}
// Keeps the calls in the order the bench recorded them, so tests can compare sequences as well as
// counts.
std::vector<zorv::bench::Call> calls_among(std::initializer_list<std::uint32_t> addresses) {
  std::vector<zorv::bench::Call> out;
  for (const zorv::bench::Call& c : zorv::bench::calls())
    if (std::find(addresses.begin(), addresses.end(), c.address) != addresses.end()) out.push_back(c);
  return out;
}

// A fresh guest with the item-set hooks registered and one widget.
struct List {
  // Must come before the widget: fresh_guest clears the guest and would wipe a widget built
  // earlier.
  Guest& g = zorv::test::fresh_guest();
  TempFolder folder;
  Widget w{g};
  List() { zorv::game::register_item_sets(folder.path, nullptr); }
};

TEST(ItemBoxList, RegistrationInstallsTheThreeDrawingHooks) {
  expect_in_child([] {
    TempFolder f;
    zorv::game::register_item_sets(f.path, nullptr);
    // With the text lookup that carries the replaced texts.
    EXPECT_EQ(zorv::test::hooked_slots(),
              (std::set<std::uint32_t>{0x02141DE0u, kStep, kDrawBoxMenu, kDrawOptions, kTransforms}));
  });
}

TEST(ItemBoxList, SevenOptionsDrawRowsThreeToSevenTurnedAndPutBack) {
  for (bool small : {false, true}) {
    SCOPED_TRACE(small ? "small" : "full");
    expect_in_child([small] {
      List list;
      Guest& g = list.g;
      Widget& w = list.w;
      const std::uint32_t m = record(g, 7, small);
      std::array<std::uint32_t, 8> drawn_h{}, drawn_t{};
      // The scripted original copies the arrays while it runs, the only time at which the turned
      // order exists; after the call they must be back.
      zorv::bench::program(kDrawOptions, [&](zorv::ppc::Context&, std::uint8_t*) {
        drawn_h = w.array(w.highlight_array);
        drawn_t = w.array(w.text_array);
      });
      draw_options(g, w.at, m);
      const auto& h = w.highlights;
      const auto& t = w.texts;
      // Entries 3 to 7 are turned by one place. The game draws option 3 from entry 4, which now
      // holds row 5, and option 6 from entry 7, which now holds row 3. Entry 3 holds row 4, the
      // gap.
      EXPECT_EQ(drawn_h, (std::array<std::uint32_t, 8>{h[0], h[1], h[2], h[4], h[5], h[6], h[7], h[3]}));
      EXPECT_EQ(drawn_t, (std::array<std::uint32_t, 8>{t[0], t[1], t[2], t[4], t[5], t[6], t[7], t[3]}));
      EXPECT_EQ(w.array(w.highlight_array), h);
      EXPECT_EQ(w.array(w.text_array), t);

      // The rows the game's drawing leaves: Item Sets' plate shown; the full
      // box hides the gap row and marks the last text, the small one hides
      // rows 4 to 7.
      std::vector<std::vector<std::uint32_t>> rows;
      for (const auto& c : calls_among({kPlate, kHide})) {
        if (c.address == kPlate) {
          rows.push_back({c.arg(3), c.arg(4), c.arg(5)});
        } else {
          rows.push_back({c.arg(3), c.arg(4)});
        }
      }
      const auto& p = w.plates;
      // The order of the calls is part of the check: Item Sets' plate is shown first, then the
      // rows are corrected from top to bottom, in the small box each plate before its text.
      std::vector<std::vector<std::uint32_t>> expected = {{w.at, p[3], 1}};
      if (small) {
        for (int r = 4; r < 8; ++r) {
          expected.push_back({w.at, p[r], 0});
          expected.push_back({t[r], 0});
        }
      } else {
        expected.push_back({w.at, p[4], 0});
        expected.push_back({w.at, p[7], 1});
      }
      EXPECT_EQ(rows, expected);
      // The mark is the lowest bit of the text's word at +84; the small box, whose row 7 is
      // hidden, must not set it.
      EXPECT_EQ(g.get32(t[7] + 84) & 1u, small ? 0u : 1u);
    });
  }
}

TEST(ItemBoxList, OtherCountsAndNoPlatesDrawAsTheGameDoes) {
  expect_in_child([] {
    List list;
    Guest& g = list.g;
    Widget& w = list.w;
    std::array<std::uint32_t, 8> drawn{};
    zorv::bench::program(kDrawOptions,
                         [&](zorv::ppc::Context&, std::uint8_t*) { drawn = w.array(w.highlight_array); });
    draw_options(g, w.at, record(g, 6, false));
    EXPECT_EQ(drawn, w.highlights);
    EXPECT_EQ(zorv::bench::count(kPlate) + zorv::bench::count(kHide), 0u);
    // In the big-endian guest this byte is the low end of the word at +84, so it would show the
    // last-text mark of the seven-option drawing.
    EXPECT_EQ(g.get8(w.texts[7] + 87), 0u);

    // Without a plate array the small box hides the texts of rows 4 to 7.
    g.put32(w.at + 688, 0);
    // The texts are hidden through their own array, so a missing plate array drops the plate calls
    // and nothing else.
    draw_options(g, w.at, record(g, 7, true));
    std::vector<std::uint32_t> hidden;
    for (const auto& c : zorv::bench::calls_to(kHide)) hidden.push_back(c.arg(3));
    EXPECT_EQ(hidden, (std::vector<std::uint32_t>{w.texts[4], w.texts[5], w.texts[6], w.texts[7]}));
    EXPECT_EQ(zorv::bench::count(kPlate), 0u);
  });
}

TEST(ItemBoxList, TheDrawingRunsTheGuiDumpAndTheGuiTest) {
  expect_in_child([] {
    List list;
    int captures = 0;
    zorv::game::set_frame_capture([&captures] { ++captures; });
    is::arm_research(true, true);
    CaptureStdout out;
    draw_options(list.g, list.w.at, record(list.g, 6, false));
    // rfind with position 0 tests only whether the output begins with the prefix. Taking it also
    // empties the capture, so the next check sees new lines only.
    EXPECT_EQ(out.take().rfind("box menu GUI (widget ", 0), 0u) << "the dump runs at any option count";
    const std::uint32_t m = record(list.g, 7, false);
    // Thirty drawings are enough for one capture. The exact output below also shows that the dump,
    // already printed by the six-option drawing, does not come again.
    for (int i = 0; i < 30; ++i) draw_options(list.g, list.w.at, m);
    EXPECT_EQ(captures, 1) << "the seven-option drawing counts";
    EXPECT_EQ(out.take(), "gui test: capture (full box)\n");
  });
}

TEST(ItemBoxList, FrameObjectsStayARowLowerUntilTheCountdownEnds) {
  expect_in_child([] {
    List list;
    Guest& g = list.g;
    Widget& w = list.w;
    const std::uint32_t m = record(g, 7, false);
    const auto y = [&](std::uint32_t object) { return g.get_float(object + 132); };
    const std::uint32_t a = w.frame_objects[1];  // 2nd, 3rd and 5th child move
    const std::uint32_t b = w.frame_objects[2];
    const std::uint32_t c = w.frame_objects[4];
    const std::uint32_t still = w.frame_objects[0];

    CaptureStdout out;
    // The drawing only records the objects; the shift is written by the update of the instance
    // that owns them.
    draw_options(g, w.at, m);
    EXPECT_EQ(out.take(), "");
    update(g, w.frame);
    EXPECT_EQ(y(a), 101.0f + 54);
    EXPECT_EQ(y(b), 102.0f + 54);
    EXPECT_EQ(y(c), 104.0f + 54);
    EXPECT_EQ(y(still), 100.0f);
    EXPECT_EQ(y(w.corner_object), 40.0f) << "moved by its own instance's update";
    // Along with the new y, a bit in the object's word at +84 and one in the root's word at +140
    // must be set.
    EXPECT_NE(g.get32(a + 84) & 0x00020000u, 0u);
    EXPECT_NE(g.get32(w.frame_root + 140) & 0x2u, 0u);
    update(g, w.corner);
    EXPECT_EQ(y(w.corner_object), 40.0f + 54);

    // Drawn every frame, the shift stays; a y the game sets anew is shifted.
    for (int i = 0; i < 20; ++i) {
      draw_options(g, w.at, m);
      update(g, w.frame);
    }
    EXPECT_EQ(y(a), 101.0f + 54);
    // A y that differs from the one the hook last wrote counts as the game's new value, so 120
    // becomes the base and 174 the shifted y.
    g.put_float(a + 132, 120.0f);
    update(g, w.frame);
    EXPECT_EQ(y(a), 120.0f + 54);

    // No longer drawn: back to the game's y at the eighth update.
    for (int i = 0; i < 5; ++i) update(g, w.frame);
    EXPECT_EQ(y(a), 120.0f + 54);
    update(g, w.frame);
    EXPECT_EQ(y(a), 120.0f);
    EXPECT_EQ(y(b), 102.0f);
    EXPECT_EQ(y(c), 104.0f);
    EXPECT_EQ(y(w.corner_object), 40.0f + 54) << "until its own instance updates";
    update(g, w.corner);
    EXPECT_EQ(y(w.corner_object), 40.0f);
    // A further update after the restore must neither shift the objects again nor subtract the row
    // a second time.
    update(g, w.frame);
    EXPECT_EQ(y(a), 120.0f);

    // The next drawing records the objects again.
    draw_options(g, w.at, m);
    update(g, w.frame);
    EXPECT_EQ(y(a), 120.0f + 54);

    // An object whose type word changed is left alone.
    g.put32(b, 0x100B0009u);
    g.put_float(b + 132, 7.0f);
    update(g, w.frame);
    EXPECT_EQ(y(b), 7.0f);
    EXPECT_EQ(out.take(), "");
  });
}

// Records belong to one widget at a time. Drawing w2 drops those of w1, which was never updated
// and so still has its own y.
TEST(ItemBoxList, AnotherWidgetIsRecordedAgainAndMissingObjectsAreSaid) {
  expect_in_child([] {
    List list;
    Guest& g = list.g;
    Widget& w1 = list.w;
    Widget w2(g);
    const std::uint32_t m = record(g, 7, false);
    draw_options(g, w1.at, m);
    // w2's frame root has only two children and its corner no root.
    g.put32(w2.frame_objects[1] + 108, 0);
    g.put32(w2.corner + 252, 0);
    CaptureStdout out;
    draw_options(g, w2.at, m);
    char line[96];
    std::snprintf(line, sizeof line, "item sets: box menu layout object not found (instance %08X)\n", w2.frame);
    std::string expected = std::string(line) + line;
    std::snprintf(line, sizeof line, "item sets: box menu layout object not found (instance %08X)\n", w2.corner);
    expected += line;
    EXPECT_EQ(out.take(), expected);
    update(g, w1.frame);
    EXPECT_EQ(g.get_float(w1.frame_objects[1] + 132), 101.0f) << "the first widget's records are gone";
    update(g, w2.frame);
    EXPECT_EQ(g.get_float(w2.frame_objects[1] + 132), 101.0f + 54);
    // Failed searches are remembered as well, so drawing the same widget again does not repeat the
    // lines.
    draw_options(g, w2.at, m);
    EXPECT_EQ(out.take(), "") << "recorded once per widget";

    // A frame instance without a root object is said once.
    Widget w3(g);
    // Without a root no child can be looked for, so the frame gets one line in place of one for
    // each object.
    g.put32(w3.frame + 252, 0);
    draw_options(g, w3.at, m);
    std::snprintf(line, sizeof line, "item sets: box menu layout object not found (instance %08X)\n", w3.frame);
    EXPECT_EQ(out.take(), line);
  });
}

TEST(ItemBoxList, ARecordedObjectWhoseYIsNotCommittedIsLeftAlone) {
  expect_in_child([] {
    List list;
    Guest& g = list.g;
    Widget& w = list.w;
    // The 2nd child of the frame root lies 64 bytes before the end of
    // committed memory: its type word is there, its y is not.
    const std::uint32_t edge = zorv::bench::kDataEnd - 64u;
    ASSERT_FALSE(g.memory().committed(zorv::bench::kDataEnd));
    g.put32(edge, 0x100A7F30u);
    g.put32(w.frame_objects[0] + 108, edge);
    const std::uint32_t m = record(g, 7, false);
    CaptureStdout out;
    draw_options(g, w.at, m);
    update(g, w.frame);
    update(g, w.corner);
    EXPECT_EQ(g.get_float(w.corner_object + 132), 40.0f + 54) << "the other records still move";
    EXPECT_EQ(g.get32(edge), 0x100A7F30u);
    char line[96];
    std::snprintf(line, sizeof line, "item sets: box menu layout object not found (instance %08X)\n", w.frame);
    EXPECT_EQ(out.take(), std::string(line) + line) << "the 3rd and 5th children are past the end";
  });
}

// The pointer on the option rows, through the menu hooks and a scripted
// pointer.
struct Hover : MenuBench {
  TempFolder folder;
  Widget w{g};
  std::uint32_t m;
  // The record is made after the widget because m is declared after w; the hooks are registered
  // once both exist.
  explicit Hover(std::uint16_t options = 7, bool small = false) : m(record(g, options, small)) {
    zorv::game::register_item_sets(folder.path, nullptr);
    game(false);
  }
  // Draws with the pointer at the middle of row r (or at x, y).
  void at_row(int r) { at(Widget::plate_x() + 220, Widget::plate_y(r) + 28); }
  void at(float x, float y) {
    // The pointer is placed before the drawing because the hook tests the rows during that call.
    pointer.place(x, y);
    draw_options(g, w.at, m);
  }
  std::uint16_t cursor() const { return g.get16(m + 6); }
  std::size_t sounds() const { return zorv::bench::calls_to(kSound).size(); }
};

TEST(ItemBoxHover, TheCursorFollowsAMovingPointerToTheRowsOption) {
  struct Case {
    std::uint16_t options;
    bool small;
    // With seven options row 3 stands for option 6 and rows 5 to 7 for options 3 to 5. With six,
    // row 3 has no option and rows 4 to 6 follow on.
    std::array<int, 8> rows;  // the cursor each row sets, -1 none
  } cases[] = {
      {7, false, {0, 1, 2, 6, -1, 3, 4, 5}},
      {7, true, {0, 1, 2, 6, -1, -1, -1, -1}},
      {6, false, {0, 1, 2, -1, 3, 4, 5, -1}},
      {3, true, {0, 1, 2, -1, -1, -1, -1, -1}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(::testing::Message() << k.options << (k.small ? " small" : " full"));
    expect_in_child([&] {
      Hover h(k.options, k.small);
      for (int r = 0; r < 8; ++r) {
        SCOPED_TRACE(r);
        // No row sets 9, so finding it afterwards means the pointer left the cursor alone.
        h.g.put16(h.m + 6, 9);
        h.at_row(r);
        EXPECT_EQ(h.cursor(), k.rows[r] < 0 ? 9 : k.rows[r]);
      }
    });
  }
}

TEST(ItemBoxHover, EdgesOfARowAndAPointerThatRests) {
  expect_in_child([] {
    Hover h;
    const float x = Widget::plate_x();
    const float top = Widget::plate_y(3);
    struct Case {
      float x, y;
      // Both side edges belong to the row: 110 and 550 hit, 109 and 551 miss. Rows change between
      // half a unit and one unit below a row's top: row 3 starts at 382, yet 382.5 still sets row
      // 2's option, and 383 sets option 6.
      int cursor;
    } cases[] = {
        {x, top + 1, 6},          {x + 440, top + 54.5f, 6}, {x - 1, top + 20, 9},
        {x + 441, top + 20, 9},   {x + 10, top, 2},          {x + 10, top + 55, 9},  // row 4 is the gap
        {x + 10, top + 0.5f, 2},
    };
    for (const Case& k : cases) {
      SCOPED_TRACE(::testing::Message() << k.x << ", " << k.y);
      h.g.put16(h.m + 6, 9);
      h.at(k.x, k.y);
      EXPECT_EQ(h.cursor(), k.cursor);
    }

    // The cursor sound plays when the pointer moves the cursor; a pointer at
    // rest leaves the cursor to the pad.
    h.at_row(0);
    EXPECT_EQ(h.cursor(), 0);
    const std::size_t sounds = h.sounds();
    // Acts as the pad moving the cursor. The pointer is then placed where it already was, so the
    // drawing must neither take the cursor back nor play the sound.
    h.g.put16(h.m + 6, 5);
    h.at_row(0);
    EXPECT_EQ(h.cursor(), 5);
    EXPECT_EQ(h.sounds(), sounds);
    h.at_row(1);
    EXPECT_EQ(h.cursor(), 1);
    ASSERT_EQ(h.sounds(), sounds + 1);
    EXPECT_EQ(zorv::bench::calls_to(kSound).back().arg(4), 3u);
    h.at(Widget::plate_x() + 100, Widget::plate_y(1) + 10);
    EXPECT_EQ(h.sounds(), sounds + 1) << "moved within the row that is already the cursor";

    // Outside the option list (another state, or the sub-list open) the
    // pointer does nothing.
    h.g.put16(h.m + 6, 9);
    h.g.put8(h.m, 1);
    h.at_row(2);
    EXPECT_EQ(h.cursor(), 9);
    h.g.put8(h.m, 2);
    h.g.put16(h.m + 10, 1);
    // The halfword at +10 is not 0 while the sub-list is open, even though the state is back at 2.
    h.at_row(2);
    EXPECT_EQ(h.cursor(), 9);
  });
}

TEST(ItemBoxHover, AClickPicksTheRowsOptionAndConfirms) {
  expect_in_child([] {
    Hover h;
    h.at_row(3);
    // A resting pointer would not move the cursor by itself, so reaching 6 again proves that the
    // click picks the row under it.
    h.g.put16(h.m + 6, 0);  // the pad moved away; the pointer rests on row 3
    h.pointer.click();
    h.frame();
    h.at_row(3);
    EXPECT_EQ(h.cursor(), 6);
    EXPECT_EQ(h.pointer.taps(), std::vector<unsigned>{0x8000});
    // A click on the gap row is used up without effect.
    h.at_row(4);
    h.pointer.click();
    h.frame();
    // Neither a tap nor a cursor change follows, yet the click count must return to 0; otherwise
    // the click would stay pending for later use.
    h.at_row(4);
    EXPECT_EQ(h.cursor(), 6);
    EXPECT_EQ(h.pointer.taps().size(), 1u);
    EXPECT_EQ(zorv::game::menu::g_clicks.load(), 0);
  });
}

TEST(ItemBoxHover, ItsLinesOnlyWithTheProbeSwitch) {
  for (const char* probe : {static_cast<const char*>(nullptr), "1"}) {
    SCOPED_TRACE(probe ? "probe" : "no probe");
    zorv::bench::ChildRun run = expect_in_child({{"ZORV_MENU_PROBE", probe}}, [probe] {
      // Built inside the child, where the probe switch has already been set or unset.
      Hover h(7, true);
      CaptureStdout out;
      h.at_row(1);
      h.at_row(1);
      h.pointer.click();
      h.frame();
      h.at_row(1);
      std::vector<std::string> said;
      for (const std::string& line : lines_of(out.take()))
        if (line.rfind("item box hover", 0) == 0) said.push_back(line);
      if (probe == nullptr) {
        EXPECT_EQ(said, std::vector<std::string>{});
        return;
      }
      // Three drawings list the rows only once, and the second one, with the pointer at rest, adds
      // nothing. The small box lists rows 0 to 3, the last as option 6 at y 220 + 3 * 54 = 382.
      EXPECT_EQ(said, (std::vector<std::string>{
                          "item box hover: row 0 option 0 at 110.0, 220.0",
                          "item box hover: row 1 option 1 at 110.0, 274.0",
                          "item box hover: row 2 option 2 at 110.0, 328.0",
                          "item box hover: row 3 option 6 at 110.0, 382.0",
                          "item box hover: pointer 330,302 -> option 1 (cursor 0)",
                          "item box hover: set 1, now 1",
                          "item box hover: click at 330.0, 302.0 -> option 1",
                      }));
    });
  }
}

// The picker open on a gunner's pouch of 32 slots (register mode), a set
// registered in set 1, and the game's item list widget L answered.
struct Preview : Hunter {
  // Large enough to hold the option-list record at +0x6F10, whose cursor, set cursor, state and
  // option count are the halfwords at +0x6F16, +0x6F18, +0x6F1A and +0x6F1C.
  std::uint32_t m = g.object(0x7000).at;
  std::uint32_t d = g.object(0x800).at;
  std::uint32_t l = g.object(0x600).at;
  std::uint32_t vtable = g.object(0x100).at;
  std::uint32_t list = g.object(0x100).u32(148, l).at;
  std::uint32_t mode_word = g.object(16).u32(0, 77).at;
  static constexpr std::uint32_t kShow = 0x026ACBB8u;  // L's function at +228

  Preview() : Hunter("Gunner", true) {
    zorv::bench::program(0x0205AD00u, zorv::bench::returns(0));
    std::vector<Slot> pouch(32);
    // Each slot gets its own pair of numbers, from 100 and 1 up to 131 and 32, so a shifted or
    // repeated slot can't go unnoticed.
    for (std::uint16_t k = 0; k < 32; ++k) pouch[k] = {static_cast<std::uint16_t>(100 + k), static_cast<std::uint16_t>(k + 1)};
    set_pouch(pouch);
    // Fills the set with index 1 before the picker opens; the tests count on it being registered
    // and index 0 being empty.
    is::register_step(ctx_, g.base(), 1);
    zorv::game::register_item_sets(folder.path, nullptr);
    g.put16(m + 0x6F1C, 6);
    step(6, 1, 6, 1, 1);  // Register confirmed on Item Sets: the picker opens
    g.put32(l, vtable);
    // The show function is reached through the widget's function table, so the table entry must
    // hold an address the bench can record.
    g.put32(vtable + 228, kShow);
    g.put32(l + 12, 0x1);
    // Answers only the request with 2 in r4, so asking for another widget gets a null address.
    zorv::bench::program(0x0213F040u, [this](zorv::ppc::Context& c, std::uint8_t*) {
      c.gpr[3] = c.gpr[4] == 2 ? list : 0;
    });
    zorv::bench::program(0x0214218Cu, zorv::bench::returns(mode_word));
  }
  zorv::ppc::Context ctx_ = g.context();

  void step(std::uint16_t cursor_before, std::uint16_t state_before, std::uint16_t cursor_after,
            std::uint16_t state_after, std::uint32_t r3) {
    g.put16(m + 0x6F16, cursor_before);
    g.put16(m + 0x6F1A, state_before);
    // Changes the cursor and state during the call, so the hook sees one pair before the original
    // and another after it, as in a real step.
    zorv::bench::program(kStep, [=, this](zorv::ppc::Context& ctx, std::uint8_t*) {
      g.put16(m + 0x6F16, cursor_after);
      g.put16(m + 0x6F1A, state_after);
      ctx.gpr[3] = r3;
    });
    zorv::ppc::Context c = g.context();
    c.gpr[3] = m;
    call(c, kStep);
  }
  void draw(std::uint16_t set) {
    g.put16(m + 0x6F18, set);
    zorv::ppc::Context c = g.context();
    c.gpr[3] = d;
    c.gpr[4] = m + 0x6F10;
    call(c, kDrawBoxMenu);
  }
};

TEST(ItemBoxPreview, TheSetsSlotsGoToTheGamesItemListPageByPage) {
  expect_in_child([] {
    Preview p;
    ASSERT_EQ(is::picker_state().pick, 1);
    zorv::bench::reset();
    // The reset is followed by programming the answers again; without a widget and a mode word the
    // preview would have nothing to draw into.
    zorv::bench::program(0x0213F040u, [&p](zorv::ppc::Context& c, std::uint8_t*) { c.gpr[3] = p.list; });
    zorv::bench::program(0x0214218Cu, zorv::bench::returns(p.mode_word));
    std::uint32_t ninth = 0;
    zorv::bench::program(0x026611B8u, [&](zorv::ppc::Context& c, std::uint8_t* base) {
      // Registers r3 to r10 carry the first eight arguments and the ninth lies at r1 + 8. It is
      // read during the call, while the caller's frame still exists.
      ninth = zorv::ppc::load32(base, c.gpr[1] + 8);
    });
    p.draw(1);
    const auto seq = calls_among({0x0213F040u, 0x0214218Cu, 0x0203787Cu, 0x02037600u, Preview::kShow, 0x0265E308u,
                                  0x0265F010u, 0x0265FAE4u, 0x026611B8u});
    std::vector<std::uint32_t> order;
    for (const auto& c : seq) order.push_back(c.address);
    // The game's calls must come in exactly this order, with the list of slots filled last.
    EXPECT_EQ(order, (std::vector<std::uint32_t>{0x0213F040u, 0x0214218Cu, 0x0203787Cu, 0x02037600u, Preview::kShow,
                                                 0x0265E308u, 0x0265F010u, 0x0265FAE4u, 0x026611B8u}));
    ASSERT_EQ(seq.size(), 9u);
    EXPECT_EQ(seq[0].arg(4), 2u);
    EXPECT_EQ(seq[1].arg(4), 0u);
    EXPECT_EQ((std::vector<std::uint32_t>{seq[2].arg(3), seq[2].arg(4)}), (std::vector<std::uint32_t>{p.l + 724, 0}));
    EXPECT_EQ((std::vector<std::uint32_t>{seq[3].arg(3), seq[3].arg(4), seq[3].arg(5)}),
              (std::vector<std::uint32_t>{p.l + 724, 3, 0}));
    EXPECT_EQ((std::vector<std::uint32_t>{seq[4].arg(3), seq[4].arg(4)}), (std::vector<std::uint32_t>{p.l, 1}));
    for (int i = 5; i < 8; ++i) {
      EXPECT_EQ(seq[i].arg(3), p.l);
      EXPECT_EQ(seq[i].arg(5), 0u);
      EXPECT_EQ(seq[i].arg(6), 0u);
    }
    EXPECT_EQ((std::vector<std::uint32_t>{seq[5].arg(4), seq[6].arg(4), seq[7].arg(4)}),
              (std::vector<std::uint32_t>{0, 1, 8}));
    const zorv::bench::Call& list = seq[8];
    EXPECT_EQ(list.r1, zorv::bench::kStackTop - 0x40);
    EXPECT_EQ(ninth, 8u);
    const std::uint32_t slots = list.arg(4);
    const std::uint32_t entries = list.arg(5);
    EXPECT_EQ(list.arg(3), p.l);
    EXPECT_EQ(list.arg(6), 1u) << "page + 1";
    // 32 slots at eight to a page make four pages, and the page argument counts from 1.
    EXPECT_EQ(list.arg(7), 4u) << "pages";
    EXPECT_EQ(list.arg(8), 0u);
    EXPECT_EQ(list.arg(9), 2048u);
    // The eight entries of 24 bytes take 192 bytes, and this argument points just behind them.
    EXPECT_EQ(list.arg(10), entries + 192);
    EXPECT_EQ(slots % 16, 0u);
    EXPECT_EQ(entries % 16, 0u);
    EXPECT_EQ(p.get(slots, 32), p.get(p.pouch_at, 32)) << "set 2 holds the registered pouch";
    for (std::uint32_t k = 0; k < 8; ++k) {
      EXPECT_EQ(p.g.get8(entries + 24 * k + 2), 1u);
      EXPECT_EQ(p.g.get16(entries + 24 * k + 4), k);
    }
    EXPECT_EQ(p.g.get32(p.mode_word), 6u);
    EXPECT_EQ(p.g.get16(p.l + 1012), 8u);
    EXPECT_EQ(p.g.get16(p.l + 1324), 0u);
    // The bit that was already set must survive: 0x00130000 is added to the earlier 0x1.
    EXPECT_EQ(p.g.get32(p.l + 12), 0x00130001u);
    EXPECT_EQ(is::picker_state().shown_set, 1);

    // Paging back from page 0 gives the last page: slots 24 to 31.
    zorv::bench::program(0x0221A430u, zorv::bench::returns(0x4));
    p.step(6, 1, 6, 1, 0);
    p.draw(1);
    const auto last = zorv::bench::calls_to(0x026611B8u).back();
    EXPECT_EQ(last.arg(6), 4u);
    EXPECT_EQ(last.arg(7), 4u);
    EXPECT_EQ(last.arg(4), slots) << "the blocks are made once";
    for (std::uint32_t k = 0; k < 8; ++k) EXPECT_EQ(p.g.get16(entries + 24 * k + 4), 24 + k);
    // Set 1 (index 0) is not registered: its preview is 32 empty slots.
    p.draw(0);
    EXPECT_EQ(p.get(slots, 32), std::vector<Slot>(32));
    EXPECT_EQ(is::picker_state().shown_set, 0);
  });
}

TEST(ItemBoxPreview, LeavingThePickerHidesThePreviewOnce) {
  expect_in_child([] {
    Preview p;
    p.draw(2);
    ASSERT_EQ(is::picker_state().shown_set, 2);
    p.step(6, 0, 6, 0, 0);  // the picker closes
    ASSERT_EQ(is::picker_state().pick, 0);
    zorv::bench::reset();
    zorv::bench::program(0x0213F040u, [&p](zorv::ppc::Context& c, std::uint8_t*) { c.gpr[3] = p.list; });
    zorv::bench::program(0x0214218Cu, zorv::bench::returns(p.mode_word));
    // The first drawing after the picker closed hides the preview: the mode word goes to 0, the
    // show function gets 0 and no slots are sent.
    p.draw(2);
    EXPECT_EQ(is::picker_state().shown_set, -1);
    EXPECT_EQ(p.g.get32(p.mode_word), 0u);
    const auto shows = zorv::bench::calls_to(Preview::kShow);
    ASSERT_EQ(shows.size(), 1u);
    EXPECT_EQ(shows[0].arg(3), p.l);
    EXPECT_EQ(shows[0].arg(4), 0u);
    EXPECT_EQ(zorv::bench::count(0x026611B8u), 0u);
    // The shown set is now -1, which stops later drawings from hiding it again.
    p.draw(2);
    EXPECT_EQ(zorv::bench::count(Preview::kShow), 1u) << "not again on later frames";
  });
}

TEST(ItemBoxPreview, OtherConditionsNeitherDrawNorHide) {
  expect_in_child([] {
    Preview p;
    p.draw(1);
    struct Case {
      const char* name;
      std::function<void()> change;
      std::uint16_t set;
    } cases[] = {
        {"set cursor 5", [] {}, 5},
        {"no list widget", [&p] { p.g.put32(p.list + 148, 0); }, 1},
        {"no widget", [] { zorv::bench::program(0x0213F040u, zorv::bench::returns(0)); }, 1},
        // Its first words are committed, the fields the preview writes are not.
        {"list widget running past committed memory",
         [&p] {
           // The block ends 0x200 = 512 bytes further on, so the function table pointer can be
           // read while fields such as +724 and +1012 lie outside.
           const std::uint32_t l = zorv::bench::kDataEnd - 0x200u;
           ASSERT_FALSE(p.g.memory().committed(zorv::bench::kDataEnd));
           p.g.put32(l, p.vtable);
           p.g.put32(p.list + 148, l);
         },
         1},
    };
    for (const Case& k : cases) {
      SCOPED_TRACE(k.name);
      zorv::bench::reset();
      zorv::bench::program(0x0213F040u, [&p](zorv::ppc::Context& c, std::uint8_t*) { c.gpr[3] = p.list; });
      // Restores the widget link before each case, because an earlier case may have cleared or
      // redirected it; the case's own change has to come after this.
      p.g.put32(p.list + 148, p.l);
      k.change();
      p.draw(k.set);
      EXPECT_EQ(zorv::bench::count(Preview::kShow), 0u);
      EXPECT_EQ(zorv::bench::count(0x026611B8u), 0u);
      EXPECT_EQ(is::picker_state().shown_set, 1);
    }
    // A picker opened without a pouch has previews of no slots: not drawn,
    // and the shown preview is not hidden either.
    p.g.put32(zorv::test::kUserData, 0);
    p.step(6, 0, 6, 0, 0);
    p.g.put16(p.m + 0x6F18, 0);
    p.step(6, 1, 6, 1, 1);
    ASSERT_NE(is::picker_state().pick, 0);
    // Sets a value no drawing here would produce, so both a new preview and a hide, which leaves
    // -1, would show up.
    is::set_shown_set(3);
    zorv::bench::reset();
    zorv::bench::program(0x0213F040u, [&p](zorv::ppc::Context& c, std::uint8_t*) { c.gpr[3] = p.list; });
    p.draw(0);
    EXPECT_EQ(zorv::bench::count(Preview::kShow), 0u);
    EXPECT_EQ(is::picker_state().shown_set, 3);
  });
}

TEST(ItemBoxSubList, PlacedBesideItsOptionsRow) {
  struct Case {
    std::uint16_t cursor;
    std::uint16_t entries;
    float h;
    // Option 3 is on row 5: 100 + 5 * 40 = 300, moved by 5 to 305. Two entries and the margin end
    // at 300 + 80 + 10 = 390; with a limit of 350 that is 40 too low, so the list moves up by 40
    // to 260. The side parts start from 50 and get the same shift.
    float top, side;  // f1 of part 559, and of parts 474 and 600
  } cases[] = {
      {3, 2, 1000, 100 + 5 * 40 + 5, 5 * 40 + 50 + 5},  // row 5, room below: shift f
      {6, 2, 1000, 100 + 3 * 40 + 5, 3 * 40 + 50 + 5},  // Item Sets on row 3
      {3, 2, 350, 300 - 40, 5 * 40 + 50 - 40},         // bottom 390 above h 350
      {4, 5, 1000, 100 + 6 * 40 + 5, 6 * 40 + 50 + 5},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.cursor);
    expect_in_child([&] {
      Guest& g = zorv::test::fresh_guest();
      TempFolder f;
      zorv::game::register_item_sets(f.path, nullptr);
      // These four guest floats are the row height 40, the margin 10, the usual shift 5 and the
      // lower limit for the sub-list.
      g.put_float(0x1005C520u, 40);
      g.put_float(0x1005C524u, 10);
      g.put_float(0x1005C530u, 5);
      g.put_float(0x1005C534u, k.h);
      const std::uint32_t d = g.object(0x500).u32(1048, 100).u32(1052, 50).at;
      const std::uint32_t m = g.object(16).u16(6, k.cursor).u16(10, 1).u16(12, 7).u16(14, k.entries).at;
      // The answer contains the part's number, so each move below can be matched to the part it
      // was meant for.
      zorv::bench::program(0x02A72CE8u, [](zorv::ppc::Context& c, std::uint8_t*) { c.gpr[3] = 0x30F00000u + c.gpr[4]; });
      zorv::ppc::Context c = g.context();
      c.gpr[3] = d;
      c.gpr[4] = m;
      // A marker value: the hook's own calls pass their y in f1 and must not leave it there for
      // the caller.
      c.fpr[1].ps0 = 1.25;
      call(c, kDrawBoxMenu);
      EXPECT_EQ(c.gpr[4], m);
      EXPECT_EQ(c.fpr[1].ps0, 1.25) << "the context is put back";
      const auto parts = zorv::bench::calls_to(0x02A72CE8u);
      ASSERT_EQ(parts.size(), 3u);
      const auto moves = zorv::bench::calls_to(0x02ADEF64u);
      ASSERT_EQ(moves.size(), 3u);
      const std::uint32_t ids[3] = {559, 474, 600};
      const float ys[3] = {k.top, k.side, k.side};
      for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(parts[i].arg(3), d);
        EXPECT_EQ(parts[i].arg(4), ids[i]);
        EXPECT_EQ(parts[i].arg(5), 1u);
        EXPECT_EQ(moves[i].arg(3), 0x30F00000u + ids[i]);
        EXPECT_EQ(moves[i].f1, ys[i]);
      }
      // Not for the options 0 to 2, the list without the sub-list, or the
      // byte at +3 set.
      for (auto change : {std::pair<std::uint32_t, std::uint16_t>{6, 2}, {10, 0}}) {
        zorv::bench::reset();
        g.put16(m + change.first, change.second);
        // The context is used again without being filled in, which works only because the hook
        // puts its registers back.
        call(c, kDrawBoxMenu);
        EXPECT_EQ(zorv::bench::count(0x02A72CE8u), 0u);
        // Puts both fields back, so each case differs from the drawn one in a single value.
        g.put16(m + 6, k.cursor);
        g.put16(m + 10, 1);
      }
      zorv::bench::reset();
      g.put8(m + 3, 1);
      call(c, kDrawBoxMenu);
      EXPECT_EQ(zorv::bench::count(0x02A72CE8u), 0u);
    });
  }
}

}  // namespace
