// The menu screen table, its cell builders and the grid hit test.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "menu_test.h"

namespace {

using zorv::game::menu::Cells;
using zorv::game::menu::GridPos;
using zorv::game::menu::Rect;
using zorv::game::menu::Screen;
using zorv::test::expect_in_child;
using zorv::test::MenuBench;

// ---- the golden table ----

// count rectangles of height h, step apart, from (x0, y0) to x1.
std::vector<Rect> R(int count, double x0, double x1, double y0, double h, double step) {
  std::vector<Rect> out;
  // Each y is worked out from i rather than summed, so a fractional step such as 66.6 gathers no
  // error on the way down. R(5, 588, 1336, 201, 110, 126) gives y 201 to 311, then 327 to 437,
  // leaving gaps of 16. A count of 0 returns an empty list.
  for (int i = 0; i < count; ++i)
    out.push_back({float(x0), float(y0 + i * step), float(x1), float(y0 + i * step + h)});
  return out;
}

// A character-creation grid page of n rows of four from y0.
Screen G(const char* name, unsigned id, int n, double y0, int modulo) {
  // These settings are shared by the pages built here; the parameters supply the name, id, rows
  // and modulo.
  Screen s{.name = name, .kind = 3, .id = id, .cursor_offset = 0x890, .cursor_width = 4, .confirm = true};
  for (int r = 0; r < n; ++r) {
    // Columns are the inner loop, so cell r * 4 + c sits at row r, column c.
    for (int c = 0; c < 4; ++c) {
      // Boxes are 208 wide and 64 high with a pitch of 225 by 76, so neighbours are 17 apart
      // across and 12 apart down and never overlap.
      s.cells.push_back({float(186 + 225 * c), float(y0 + 76 * r), float(394 + 225 * c), float(y0 + 76 * r + 64)});
      // Pushed together with the cell so that the same index finds a box and its grid position.
      s.positions.push_back({r, c});
    }
  }
  // Passed in rather than taken as 4 * n, because the 13-cell pages need 0 where the plain ones
  // use their cell count, 4 or 20.
  s.modulo = modulo;
  return s;
}

// Appends one wide cell below a grid page. It fits a three-row page only: the new cell becomes
// index 12, row 3 follows rows 0 to 2, and with y0 at 360 the last row ends at 576, above the new
// top of 606. Screen is taken by value, so the caller's own object is unchanged.
Screen with13th(Screen s) {
  s.cells.push_back({200, 606, 602, 728});
  s.positions.push_back({3, 0});
  return s;
}

// The expected table, written out as literals plus R and G. It does not use rows or make_grid, so
// a mistake in those builders cannot appear on both sides of the comparison and cancel out.
std::vector<Screen> golden() {
  // Row sets shared by several screens below. They differ by a few units in edges and start, so
  // they are not interchangeable: pouch starts at y 282 and ends at x 1815, info at 284 and 1825.
  const auto pouch = R(8, 1415, 1815, 282, 46, 52);
  const auto info = R(8, 1415, 1825, 284, 46, 52);
  const auto options = R(7, 1410, 1830, 282, 46, 52);
  // Order counts, since the table is compared as one text. Kind and id together are not unique:
  // kind 6 with id 0 appears as the item pouch, the item action and the swap list, the latter two
  // told apart by sub_value 1 and 2. Fields not named keep the defaults of Screen.
  return {
      {.name = "main menu", .kind = 0, .id = 7, .cursor_offset = 0x2AC, .cursor_width = 4, .confirm = true,
       .cells = R(5, 588, 1336, 201, 110, 126)},
      {.name = "character prompt", .kind = 0, .id = 14, .cursor_offset = 0x59, .cursor_width = 1, .confirm = true,
       .cells = {{1250, 870, 1468, 922}, {1250, 936, 1468, 992}}, .sub_offset = 0x290, .sub_value = 6,
       .use_menu = true},
      {.name = "character select", .kind = 0, .id = 14, .cursor_offset = 0x318, .cursor_width = 4, .confirm = true,
       .cells = R(3, 240, 930, 205, 190, 208)},
      {.name = "touch panel", .kind = 0, .id = 12, .cursor_offset = 0x324, .cursor_width = 4, .confirm = true,
       .cells = {{1290, 873, 1770, 933}, {1290, 951, 1770, 1014}}},
      {.name = "save slot", .kind = 0, .id = 13, .cursor_offset = 0x318, .cursor_width = 4, .confirm = true,
       .cells = R(3, 240, 930, 205, 190, 208)},
      {.name = "game options", .kind = 1, .id = 8, .cursor_offset = 0x330, .cursor_width = 2, .confirm = true,
       .cells = R(6, 175, 790, 190, 92, 106)},
      {.name = "sound", .kind = 1, .id = 18, .cursor_offset = 0x368, .cursor_width = 4,
       .cells = {{354, 366, 1590, 495}, {354, 600, 1590, 729}}, .value_x0 = 750, .value_x1 = 1545,
       .level_offset = 0x360, .level_x = 921, .level_step = 68, .level_max = 7},
      {.name = "effect", .kind = 1, .id = 19, .cursor_offset = 0x37C, .cursor_width = 4, .horizontal = true,
       .cells = {{315, 411, 900, 729}, {1020, 411, 1545, 729}}},
      {.name = "game", .kind = 1, .id = 20, .cursor_offset = 0x3BC, .cursor_width = 4,
       .cells = {{354, 366, 1590, 429}, {354, 468, 1590, 531}}, .value_x0 = 1000, .value_x1 = 1520},
      {.name = "monitor", .kind = 1, .id = 22, .cells = {{400, 420, 1530, 540}}, .value_x0 = 400, .value_x1 = 1530},
      {.name = "field menu", .kind = 5, .id = 0, .cursor_offset = 0x5C, .cursor_width = 2, .confirm = true,
       .cells = R(6, 1412, 1826, 286, 44, 52), .use_menu = true,
       .tabs = {{1424, 204, 1556, 248}, {1564, 204, 1684, 248}}, .tab_offset = 0x84},
      {.name = "item pouch", .kind = 6, .id = 0, .cursor_offset = 0x21F, .cursor_width = 1, .confirm = true,
       .cells = pouch, .use_menu = true, .modulo = 8},
      {.name = "combine", .kind = 6, .id = 1, .cursor_offset = 0x21F, .cursor_width = 1, .confirm = true,
       .cells = pouch, .use_menu = true, .modulo = 8},
      {.name = "combo list", .kind = 6, .id = 2, .cursor_offset = 0x21F, .cursor_width = 1, .confirm = true,
       .cells = pouch, .use_menu = true, .modulo = 8},
      {.name = "gestures", .kind = 6, .id = 11, .cursor_offset = 0x21F, .cursor_width = 1, .confirm = true,
       .cells = pouch, .use_menu = true, .modulo = 8},
      {.name = "hunter's notes", .kind = 6, .id = 3, .cursor_offset = 0x5F, .cursor_width = 1, .confirm = true,
       .cells = R(2, 1082, 1326, 436, 49, 52), .use_menu = true},
      {.name = "guild card", .kind = 6, .id = 12, .cursor_offset = 0x36, .cursor_width = 1, .confirm = true,
       .cells = R(4, 1082, 1326, 438, 49, 52), .use_menu = true},
      {.name = "equipment", .kind = 6, .id = 8, .cursor_offset = 0x5F, .cursor_width = 1, .confirm = true,
       .cells = {{1415, 285, 1780, 335},
                 {1415, 365, 1780, 412},
                 {1415, 417, 1780, 464},
                 {1415, 469, 1780, 516},
                 {1415, 521, 1780, 568},
                 {1415, 573, 1780, 620},
                 {1415, 653, 1780, 700}},
       .use_menu = true},
      {.name = "field options", .kind = 6, .id = 4, .cursor_offset = 0x225, .cursor_width = 1, .confirm = true,
       .cells = options, .use_menu = true, .modulo = 7},
      {.name = "item action", .kind = 6, .id = 0, .cursor_offset = 0x5A, .cursor_width = 1, .confirm = true,
       .cells = {{1124, 592, 1344, 644}, {1124, 648, 1344, 696}}, .sub_value = 1, .use_menu = true},
      {.name = "swap to", .kind = 6, .id = 0, .cursor_offset = 0x21F, .cursor_width = 1, .confirm = true,
       .cells = pouch, .sub_value = 2, .use_menu = true, .modulo = 8},
      {.name = "hunter info", .kind = 6, .id = 38, .cursor_offset = 0x225, .cursor_width = 1, .confirm = true,
       .cells = info, .sub_value = 1, .use_menu = true, .modulo = 8, .count_offset = 0x229},
      {.name = "option value", .kind = 6, .id = 4, .cursor_offset = 0x225, .cursor_width = 1, .confirm = true,
       .cells = options, .value_x0 = 1660, .value_x1 = 1830, .sub_value = 1, .use_menu = true, .modulo = 7},
      {.name = "monster list", .kind = 6, .id = 37, .cursor_offset = 0x225, .cursor_width = 1, .confirm = true,
       .cells = info, .sub_value = 1, .use_menu = true, .modulo = 8, .count_offset = 0x229},
      {.name = "guild card list", .kind = 7, .id = 0, .cursor_offset = 0x3D4, .cursor_width = 1, .confirm = true,
       .cells = R(8, 162, 1756, 240, 58, 66.6), .modulo = 8, .flag_offset = 0x3DC, .flag_page_offset = 0x3D8},
      {.name = "character creation", .kind = 2, .id = 0, .cursor_offset = 0x884, .cursor_width = 4, .confirm = true,
       .cells = {{135, 267, 570, 325},
                 {570, 285, 800, 380},
                 {144, 408, 600, 474},
                 {654, 408, 1110, 474},
                 {144, 495, 600, 561},
                 {654, 495, 1110, 561},
                 {144, 585, 600, 651},
                 {654, 585, 1110, 651},
                 {144, 675, 600, 738},
                 {654, 675, 1110, 738},
                 {264, 765, 984, 822}},
       .values = {1, 2, 4, 5, 6, 7, 8, 9, 10, 3, 11},
       .positions = {{0, 0}, {1, 0}, {2, 0}, {2, 1}, {3, 0}, {3, 1}, {4, 0}, {4, 1}, {5, 0}, {5, 1}, {6, 0}},
       .value_cell = 1},
      G("clothing", 4, 1, 504, 4),
      G("face", 6, 5, 360, 20),
      G("hairstyle", 8, 5, 360, 20),
      G("voice", 10, 5, 360, 20),
      with13th(G("clothing color", 5, 3, 360, 0)),
      with13th(G("hair color", 9, 3, 360, 0)),
      {.name = "creation prompt", .kind = 4, .id = 3, .cursor_offset = 0x89C, .cursor_width = 4, .confirm = true,
       .cells = {{855, 900, 1155, 954}, {855, 966, 1155, 1020}}},
      {.name = "name entry", .kind = 4, .id = 4},
      {.name = "name entry", .kind = 4, .id = 5},
      {.name = "features", .kind = 3, .id = 7, .cursor_offset = 0x890, .cursor_width = 4, .confirm = true,
       .cells = {{128, 290, 270, 344}, {128, 416, 270, 466}, {386, 416, 530, 466}}, .values = {0, 2, 3},
       .positions = {{0, 0}, {1, 0}, {1, 1}}},
      {.name = "language", .kind = 1, .id = 24, .cells = {{354, 366, 1590, 429}}, .value_x0 = 1000,
       .value_x1 = 1520},
  };
}

// Boxes are written in list order, each with a leading space; an empty list gives an empty string.
std::string rects(const std::vector<Rect>& v) {
  std::string out;
  char buf[96];
  for (const Rect& r : v) {
    // %g keeps six significant digits, so a float near 306.6 prints as 306.6 and rounding in the
    // last bits does not show up as a difference. Changes smaller than that are not seen by the
    // table test either.
    std::snprintf(buf, sizeof buf, " (%g,%g,%g,%g)", double(r.x0), double(r.y0), double(r.x1), double(r.y1));
    out += buf;
  }
  return out;
}

// Every field of a screen, on one line.
std::string describe(const Screen& s) {
  char buf[512];
  // The three bools become the letters H, C and M, or nothing when false. A field added to Screen
  // has to be added here too, or the table test will not notice a change in it.
  std::snprintf(buf, sizeof buf,
                "%s: kind %u id %u cursor %X/%u%s%s%s value %g-%g level %X %g %g %d sub %X=%u cell %d modulo %d "
                "tab %X count %X flags %X page %X values",
                s.name, s.kind, s.id, s.cursor_offset, s.cursor_width, s.horizontal ? " H" : "", s.confirm ? " C" : "",
                s.use_menu ? " M" : "", double(s.value_x0), double(s.value_x1), s.level_offset, double(s.level_x),
                double(s.level_step), s.level_max, s.sub_offset, s.sub_value, s.value_cell, s.modulo, s.tab_offset,
                s.count_offset, s.flag_offset, s.flag_page_offset);
  // Copied out before the loops below reuse buf for single numbers.
  std::string out = buf;
  // The lists vary in length, so they are appended item by item after the fixed part instead of
  // being fitted into the one format.
  for (std::uint32_t v : s.values) {
    std::snprintf(buf, sizeof buf, " %u", v);
    out.append(buf);
  }
  out.append(" positions");
  for (const GridPos& p : s.positions) {
    std::snprintf(buf, sizeof buf, " %d,%d", p.row, p.column);
    out.append(buf);
  }
  // Tabs and cells are both rectangle lists, so the labels keep a box moved from one to the other
  // visible. The newline ends the screen's line, which lets a failed comparison be read line by
  // line.
  out.append(" tabs").append(rects(s.tabs)).append(" cells").append(rects(s.cells)).append("\n");
  return out;
}

// Joins the screens in table order, so a missing, extra or swapped entry changes the text just as
// a wrong field does.
std::string describe(const std::vector<Screen>& table) {
  std::string out;
  for (const Screen& s : table) out += describe(s);
  return out;
}

TEST(MenuScreens, TableAsAWhole) {
  // Comparing text rather than structs makes a failure print the differing screens with their
  // values.
  EXPECT_EQ(describe(zorv::game::menu::screens()), describe(golden()));
  // The message box comes from its own function and has no entry in golden(), so it is checked
  // separately. Its two cells share y 595 to 668 and lie side by side, matching the horizontal
  // flag.
  EXPECT_EQ(describe(zorv::game::menu::message_box()),
            describe(Screen{.name = "message box",
                            .kind = 0,
                            .id = 0,
                            .cursor_offset = 1,
                            .cursor_width = 4,
                            .horizontal = true,
                            .confirm = true,
                            .cells = {{690, 595, 925, 668}, {1000, 595, 1230, 668}}}));
}

TEST(MenuScreens, Builders) {
  using zorv::game::menu::make_grid;
  using zorv::game::menu::rows;
  // The second row starts one step down, 5 + 4 = 9, and ends at 9 + 3 = 12.
  EXPECT_EQ(rows(2, 10, 20, 5, 3, 4), (std::vector<Rect>{{10, 5, 20, 8}, {10, 9, 20, 12}}));
  EXPECT_TRUE(rows(0, 10, 20, 5, 3, 4).empty());
  // Called without a modulo, unlike G above; the check below expects it to come out as the number
  // of cells, 5 * 4 = 20.
  const Screen face = make_grid("face", 6, 5, 360);
  ASSERT_EQ(face.cells.size(), 20u);
  ASSERT_EQ(face.positions.size(), 20u);
  // Row 4, column 3: x starts at 186 + 3 * 225 = 861 and y at 360 + 4 * 76 = 664.
  EXPECT_EQ(face.cells.back(), (Rect{861, 664, 1069, 728}));
  EXPECT_EQ(face.positions.back(), (GridPos{4, 3}));
  // Index 5 is 1 * 4 + 1. A builder that filled column by column would put another box here,
  // though its first and last cells would still match.
  EXPECT_EQ(face.cells[5], (Rect{411, 436, 619, 500}));  // row 1, column 1
  EXPECT_EQ(face.modulo, 20);
  EXPECT_EQ(face.kind, 3u);
  EXPECT_EQ(face.id, 6u);
  EXPECT_EQ(face.cursor_offset, 0x890u);
  EXPECT_TRUE(face.confirm);
}

// ---- hover_cells ----

using zorv::game::menu::hover_cells;
using zorv::game::menu::kClickedBit;
using zorv::game::menu::kMovedBit;

// The low 32 bits all set stand for no cell. The result is 64 bits wide so that flags can be
// combined with either a cell number or this value.
constexpr std::uint64_t kNone = 0xFFFFFFFFull;

// One bench and one remembered position serve the whole test, so the steps depend on their order:
// whether a reading counts as moved is decided against the one before it.
TEST(MenuHoverCells, LastContainingCellAndTheResultBits) {
  expect_in_child([] {
    MenuBench m;
    namespace menu = zorv::game::menu;
    // Two columns 100 apart whose boxes overlap between x 140 and 160; two
    // rows 50 apart whose boxes overlap between y 80 and 90.
    const Cells grid{100, 60, 100, 50, 60, 30, 2, 2};
    // hover_cells reads and updates these as the last seen position. Starting at -1, -1 differs
    // from the first point, which is why the first case expects the moved bit. Column boxes span x
    // 40 to 160 and 140 to 260, row boxes y 30 to 90 and 80 to 140, and cells are numbered row * 2
    // + column.
    float lx = -1, ly = -1;
    struct Case {
      float x, y;
      int clicks;
      // Cell numbers from count upwards are not reported. At 150,85 with a count of 3 the answer
      // is no cell, although cell 2 also contains the point: the last containing cell, 3, is the
      // one held against the count, with no falling back to an earlier one.
      int count;
      // The cell number or kNone, combined with the expected flags. A repeated position expects no
      // moved bit, even when a click arrives with it.
      std::uint64_t want;
    } cases[] = {
        {100, 60, 0, 4, 0 | kMovedBit},                   // first reading counts as moved
        {100, 60, 0, 4, 0},                               // still
        {150, 60, 0, 4, 1 | kMovedBit},                   // both columns: the later wins
        {150, 85, 0, 4, 3 | kMovedBit},                   // all four: the last in row order
        {150, 85, 1, 4, 3 | kClickedBit},                 // a click on a cell
        {150, 85, 2, 3, kNone},                           // cell 3 is beyond the count: clicks taken, not reported
        {100, 140, 0, 4, 2 | kMovedBit},                  // on the bottom edge of row 1's box
        {300, 60, 1, 4, kNone | kMovedBit},               // on no cell: the click is dropped
    };
    for (const Case& c : cases) {
      m.pointer.place(c.x, c.y);
      m.pointer.click(c.clicks);
      // Clicks reach the hooks through the pad update's click window.
      menu::keep_hover();
      // Run after the position and clicks are scripted and the hover is kept, so that this case's
      // clicks are waiting when hover_cells is called.
      m.frame();
      SCOPED_TRACE(testing::Message() << c.x << "," << c.y << " clicks " << c.clicks);
      // Cleared for each case so that the check below proves this call set it, rather than an
      // earlier one.
      menu::g_lobby_menu = false;
      EXPECT_EQ(hover_cells(grid, c.count, lx, ly), c.want);
      EXPECT_TRUE(menu::g_lobby_menu.load());
      // Clicks are used up even when they are not reported, beyond the count or off the cells, so
      // they cannot carry over to a later call.
      EXPECT_EQ(menu::g_clicks.load(), 0);
      EXPECT_EQ(menu::g_hover_frames.load(), 3);
    }
    // A NaN position always counts as moved.
    lx = std::numeric_limits<float>::quiet_NaN();
    // The same y as the next position, so the NaN in x alone has to produce the moved bit. NaN is
    // unequal to every number, but a test such as difference greater than a limit would come out
    // false.
    ly = 0;
    m.pointer.place(300, 0);
    EXPECT_EQ(hover_cells(grid, 4, lx, ly), kNone | kMovedBit);
    // Without a position: no cell, no bits, but the hover is kept alive.
    m.pointer.leave();
    // Zeroed first, so the 3 found afterwards must come from this call and not from the cases
    // above.
    menu::g_hover_frames = 0;
    EXPECT_EQ(hover_cells(grid, 4, lx, ly), kNone);
    EXPECT_EQ(menu::g_hover_frames.load(), 3);
    // 300 was stored by the NaN step above. A call without a position leaves it alone, so the next
    // real reading is still compared with the last real one.
    EXPECT_EQ(lx, 300);  // untouched
    // An empty row or column count hits nothing.
    m.pointer.place(100, 60);
    // 100,60 hit cell 0 in the first case, so the zero count alone explains the miss. The move
    // from 300,0 is still reported.
    EXPECT_EQ(hover_cells(Cells{100, 60, 100, 50, 60, 30, 0, 2}, 4, lx, ly), kNone | kMovedBit);
  });
}

// Without a tap the call still marks the lobby menu, but it neither reads the pointer nor keeps
// the hover alive.
TEST(MenuHoverCells, WithoutTapOnlyTheLobbySign) {
  expect_in_child([] {
    // Declared before the bench that is built from it, so it is destroyed after it.
    zorv::bench::ScriptedPointer script;
    MenuBench m(zorv::test::without_tap(script));
    namespace menu = zorv::game::menu;
    // The centre of the single cell below, so a call that did use the pointer would return cell 0
    // instead of kNone.
    script.place(100, 60);
    float lx = -1, ly = -1;
    EXPECT_EQ(hover_cells(Cells{100, 60, 0, 0, 10, 10, 1, 1}, 1, lx, ly), kNone);
    EXPECT_TRUE(menu::g_lobby_menu.load());
    EXPECT_EQ(menu::g_hover_frames.load(), 0);
    // Counts the reads themselves: a position that was fetched and then ignored would pass the
    // result check but fail here.
    EXPECT_EQ(script.position_reads(), 0);
    // Still the starting value, so no position was stored.
    EXPECT_EQ(lx, -1);
  });
}

}  // namespace
