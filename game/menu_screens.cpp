// The menu screens that the pad update recognises and walks, where each keeps
// its cursor and where each choice is drawn on the menu canvas; the grid hit
// test of the pointer-following hooks and the game's cursor sound.
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "game/menu_internal.h"
#include "recomp/out/translated.h"

namespace zorv::game::menu {

namespace {

// The offset and width say how the walk reads the cursor: 1 is a byte, 2 a signed 16-bit value,
// anything else a 32-bit word. An offset of 0 means no readable cursor; it then counts as 0 and a
// click acts without walking first.
Screen screen(const char* name, std::uint32_t kind, std::uint32_t id, std::uint32_t cursor_offset,
              std::uint32_t cursor_width, std::vector<Rect> cells) {
  Screen s;
  s.name = name;
  s.kind = kind;
  s.id = id;
  s.cursor_offset = cursor_offset;
  s.cursor_width = cursor_width;
  s.cells = std::move(cells);
  return s;
}

// A screen whose click confirms the cell once the cursor is on it.
Screen confirmed(Screen s, bool use_menu = false) {
  s.confirm = true;
  s.use_menu = use_menu;
  return s;
}

// A field-menu page (kind 6): the cursor in the field-menu object.
Screen page(const char* name, std::uint32_t id, std::uint32_t cursor_offset, std::vector<Rect> cells,
            std::int32_t modulo = 0, std::uint32_t item = 0) {
  Screen s = confirmed(screen(name, 6, id, cursor_offset, 1, std::move(cells)), true);
  s.modulo = modulo;
  s.sub_value = item;
  return s;
}

// Canvas x from x0 to x1, both included, changes the value instead of confirming. Unless the
// screen has levels, the right half presses RIGHT and the left half LEFT: with 1000 to 1520 the
// split is at 1260.
Screen value_area(Screen s, float x0, float x1) {
  s.value_x0 = x0;
  s.value_x1 = x1;
  return s;
}

// For screens whose cursor values are not cell indexes or whose cells are not one line. Entry i of
// both lists belongs to cell i, so their order must follow the cells.
Screen with_grid(Screen s, std::vector<std::uint32_t> values, std::vector<GridPos> positions) {
  s.values = std::move(values);
  s.positions = std::move(positions);
  return s;
}

// A colour page: the 3-row grid and, as a 13th cell, the gradient pad.
Screen colour_page(const char* name, unsigned id) {
  Screen s = make_grid(name, id, 3, 360);
  // The grid's modulo of 12 has to go: cursor 12, the pad, would wrap to 0 and be taken for the
  // first colour.
  s.modulo = 0;
  s.cells.push_back({200, 606, 602, 728});
  s.positions.push_back({3, 0});
  return s;
}

std::vector<Screen> build_screens() {
  std::vector<Screen> t;
  t.reserve(37);
  // Start-menu widget screens (kind 0).
  t.push_back(confirmed(screen("main menu", 0, 7, 0x2AC, 4, rows(5, 588, 1336, 201, 110, 126))));
  {
    // Kind 0 and id 14 are also those of the character select below, so the sub value 6 at 0x290
    // carries the difference.
    Screen s = confirmed(screen("character prompt", 0, 14, 0x59, 1, {{1250, 870, 1468, 922}, {1250, 936, 1468, 992}}),
                         true);
    s.sub_offset = 0x290;
    s.sub_value = 6;
    t.push_back(std::move(s));
  }
  t.push_back(confirmed(screen("character select", 0, 14, 0x318, 4, rows(3, 240, 930, 205, 190, 208))));
  t.push_back(confirmed(screen("touch panel", 0, 12, 0x324, 4, {{1290, 873, 1770, 933}, {1290, 951, 1770, 1014}})));
  t.push_back(confirmed(screen("save slot", 0, 13, 0x318, 4, rows(3, 240, 930, 205, 190, 208))));
  // Option pages (kind 1).
  t.push_back(confirmed(screen("game options", 1, 8, 0x330, 2, rows(6, 175, 790, 190, 92, 106))));
  {
    // Clicks left of 853 set level 0; from there the level is (x - 921) / 68 + 1.5, cut to a whole
    // number and held within 0 to 7. At x 1125 that is 4.5, so level 4. The walk then taps LEFT or
    // RIGHT until the word for the row, at 0x360 or 0x364, matches.
    Screen s = value_area(screen("sound", 1, 18, 0x368, 4, {{354, 366, 1590, 495}, {354, 600, 1590, 729}}), 750, 1545);
    s.level_offset = 0x360;
    s.level_x = 921;
    s.level_step = 68;
    s.level_max = 7;
    t.push_back(std::move(s));
  }
  {
    // Not confirmed and without a value area, so a click only walks the cursor to the cell.
    Screen s = screen("effect", 1, 19, 0x37C, 4, {{315, 411, 900, 729}, {1020, 411, 1545, 729}});
    s.horizontal = true;
    t.push_back(std::move(s));
  }
  t.push_back(value_area(screen("game", 1, 20, 0x3BC, 4, {{354, 366, 1590, 429}, {354, 468, 1590, 531}}), 1000, 1520));
  t.push_back(value_area(screen("monitor", 1, 22, 0, 4, {{400, 420, 1530, 540}}), 400, 1530));
  // The field menu (kinds 5 and 6).
  {
    Screen s = confirmed(screen("field menu", 5, 0, 0x5C, 2, rows(6, 1412, 1826, 286, 44, 52)), true);
    s.tab_offset = 0x84;
    s.tabs = {{1424, 204, 1556, 248}, {1564, 204, 1684, 248}};
    t.push_back(std::move(s));
  }
  // The pages using these rows have a modulo of 8, which reduces a cursor running over several
  // pages to its row: 19 becomes row 3.
  const std::vector<Rect> pouch = rows(8, 1415, 1815, 282, 46, 52);
  t.push_back(page("item pouch", 0, 0x21F, pouch, 8));
  t.push_back(page("combine", 1, 0x21F, pouch, 8));
  t.push_back(page("combo list", 2, 0x21F, pouch, 8));
  t.push_back(page("gestures", 11, 0x21F, pouch, 8));
  t.push_back(page("hunter's notes", 3, 0x5F, rows(2, 1082, 1326, 436, 49, 52)));
  t.push_back(page("guild card", 12, 0x36, rows(4, 1082, 1326, 438, 49, 52)));
  // Listed by hand because the gaps after the first and before the last row are wider than the
  // others, which the single step of rows() cannot express.
  t.push_back(page("equipment", 8, 0x5F,
                   {{1415, 285, 1780, 335},
                    {1415, 365, 1780, 412},
                    {1415, 417, 1780, 464},
                    {1415, 469, 1780, 516},
                    {1415, 521, 1780, 568},
                    {1415, 573, 1780, 620},
                    {1415, 653, 1780, 700}}));
  const std::vector<Rect> options = rows(7, 1410, 1830, 282, 46, 52);
  t.push_back(page("field options", 4, 0x225, options, 7));
  t.push_back(page("item action", 0, 0x5A, {{1124, 592, 1344, 644}, {1124, 648, 1344, 696}}, 0, 1));
  t.push_back(page("swap to", 0, 0x21F, pouch, 8, 2));
  {
    Screen s = page("hunter info", 38, 0x225, rows(8, 1415, 1825, 284, 46, 52), 8, 1);
    // The byte here limits the walk to the rows in use. With 5 entries, pointing at row 6 drops
    // the target instead of tapping towards a row that the cursor cannot reach.
    s.count_offset = 0x229;
    t.push_back(std::move(s));
  }
  t.push_back(value_area(page("option value", 4, 0x225, options, 7, 1), 1660, 1830));
  {
    Screen s = page("monster list", 37, 0x225, rows(8, 1415, 1825, 284, 46, 52), 8, 1);
    s.count_offset = 0x229;
    t.push_back(std::move(s));
  }
  // The guild-card list (kind 7).
  {
    Screen s = confirmed(screen("guild card list", 7, 0, 0x3D4, 1, rows(8, 162, 1756, 240, 58, 66.6f)));
    // Also the page length for the flag lookup: row 3 of page 2 has its flag byte at 0x3DC + 2 * 8
    // + 3 = 0x3EF. A flag with bit 0x80 set makes the row ignore the pointer.
    s.modulo = 8;
    s.flag_offset = 0x3DC;
    s.flag_page_offset = 0x3D8;
    t.push_back(std::move(s));
  }
  // Character creation (kinds 2, 3 and 4).
  {
    Screen s = confirmed(screen("character creation", 2, 0, 0x884, 4,
                                {{135, 267, 570, 325},
                                 {570, 285, 800, 380},
                                 {144, 408, 600, 474},
                                 {654, 408, 1110, 474},
                                 {144, 495, 600, 561},
                                 {654, 495, 1110, 561},
                                 {144, 585, 600, 651},
                                 {654, 585, 1110, 651},
                                 {144, 675, 600, 738},
                                 {654, 675, 1110, 738},
                                 {264, 765, 984, 822}}));
    // A click on this cell makes one RIGHT press once the cursor is there, in place of the
    // confirming A.
    s.value_cell = 1;
    // Cursor value 3 belongs to the tenth cell, right of value 10, hence its place near the end. A
    // value not in the list leaves the cursor's cell unknown, and the walk is dropped.
    s = with_grid(std::move(s), {1, 2, 4, 5, 6, 7, 8, 9, 10, 3, 11},
                  {{0, 0}, {1, 0}, {2, 0}, {2, 1}, {3, 0}, {3, 1}, {4, 0}, {4, 1}, {5, 0}, {5, 1}, {6, 0}});
    t.push_back(std::move(s));
  }
  t.push_back(make_grid("clothing", 4, 1, 504));
  t.push_back(make_grid("face", 6, 5, 360));
  t.push_back(make_grid("hairstyle", 8, 5, 360));
  t.push_back(make_grid("voice", 10, 5, 360));
  t.push_back(colour_page("clothing color", 5));
  t.push_back(colour_page("hair color", 9));
  t.push_back(confirmed(screen("creation prompt", 4, 3, 0x89C, 4, {{855, 900, 1155, 954}, {855, 966, 1155, 1020}})));
  // With no cells the walk has nothing to aim at: clicks are taken and discarded, and no button is
  // pressed.
  t.push_back(screen("name entry", 4, 4, 0, 4, {}));
  t.push_back(screen("name entry", 4, 5, 0, 4, {}));
  // From value 0 to value 3 the walk goes DOWN, then RIGHT, since rows are matched before columns.
  t.push_back(with_grid(confirmed(screen("features", 3, 7, 0x890, 4,
                                         {{128, 290, 270, 344}, {128, 416, 270, 466}, {386, 416, 530, 466}})),
                        {0, 2, 3}, {{0, 0}, {1, 0}, {1, 1}}));
  // The language page (kind 1) is tried last.
  t.push_back(value_area(screen("language", 1, 24, 0, 4, {{354, 366, 1590, 429}}), 1000, 1520));
  return t;
}

Screen build_message_box() {
  // The cursor is the choice that the message hook records; the offset only
  // has to be non-zero for the walk.
  Screen s = confirmed(screen("message box", 0, 0, 1, 4, {{690, 595, 925, 668}, {1000, 595, 1230, 668}}));
  s.horizontal = true;
  return s;
}

// The walk knows the message box by this object's address, so it must be passed on by reference; a
// copy would have its cursor read from offset 1 of a guest object.
const Screen g_message_box = build_message_box();

}  // namespace

// Each top is worked out from y0 rather than from the row before, so a fractional step such as
// 66.6 gathers no rounding error. A count of 0 or less gives no cells.
std::vector<Rect> rows(int count, float x0, float x1, float y0, float height, float step) {
  std::vector<Rect> out;
  for (int i = 0; i < count; ++i) {
    const float y = y0 + static_cast<float>(i) * step;
    out.push_back({x0, y, x1, y + height});
  }
  return out;
}

Screen make_grid(const char* name, unsigned id, int row_count, float y0) {
  Screen s = confirmed(screen(name, 3, id, 0x890, 4, {}));
  for (int r = 0; r < row_count; ++r) {
    for (int c = 0; c < 4; ++c) {
      const float x = 186.0f + 225.0f * static_cast<float>(c);
      const float y = y0 + 76.0f * static_cast<float>(r);
      // Cells go in row by row, so index r * 4 + c equals the cursor within a page. Row 1, column
      // 2 of a grid at 360 is cell 6, from 636, 436 to 844, 500.
      s.cells.push_back({x, y, x + 208.0f, y + 64.0f});
      s.positions.push_back({r, c});
    }
  }
  s.modulo = 4 * row_count;
  return s;
}

// Built on the first call and unchanged afterwards, so the walk may keep a pointer to the screen
// it logged last.
const std::vector<Screen>& screens() {
  static const std::vector<Screen> table = build_screens();
  return table;
}

const Screen& message_box() { return g_message_box; }

const std::vector<Analog>& analogs() {
  // A y offset of 0 marks a one-way slider stored as a whole number; the other pads store two
  // rounded floats. On the clothing gradient, x 300 and y 668 are a quarter across and halfway
  // down, giving 44 and 25. The function at the end is called with the object after a value
  // changes.
  static const std::vector<Analog> pads = {
      {"skin tone", 3, 2, 0x8B4, 0, 99, 0, 288, 528, 611.82f, 0, sub_027518E8},
      {"clothing gradient", 5, 3, 0x8AC, 0x8B0, 175, 50, 200, 610, 400, 116, sub_02752470},
      {"hair gradient", 9, 3, 0x8A4, 0x8A8, 175, 50, 200, 610, 400, 116, sub_02751E5C},
  };
  return pads;
}

// The low 32 bits of the result are the cell index, all ones for none, with the moved and clicked
// bits added. The early returns leave both the last position and waiting clicks untouched.
std::uint64_t hover_cells(const Cells& cells, int count, float& last_x, float& last_y) {
  constexpr std::uint64_t kNone = 0xFFFFFFFFull;
  lobby_sign();
  if (!g_pointer.tap) return kNone;
  keep_hover();
  float px = 0;
  float py = 0;
  if (!canvas_position(px, py)) return kNone;
  std::int64_t hit = -1;
  if (cells.row_count > 0 && cells.col_count > 0) {
    for (std::int32_t r = 0; r < cells.row_count; ++r) {
      if (!(std::fabs(py - (cells.y + static_cast<float>(r) * cells.dy)) <= cells.half_h)) continue;
      for (std::int32_t c = 0; c < cells.col_count; ++c) {
        if (std::fabs(px - (cells.x + static_cast<float>(c) * cells.dx)) <= cells.half_w) {
          hit = static_cast<std::int64_t>(r) * cells.col_count + c;
        }
      }
    }
  }
  // Drops the unused end of a grid: with 3 columns and a count of 5, the sixth place is no hit.
  if (hit >= count) hit = -1;
  const bool moved = px != last_x || py != last_y;
  last_x = px;
  last_y = py;
  // Clicks are taken before the hit is tested, so one made beside the cells is used up and cannot
  // fire on a later cell.
  const bool clicked = take_all_clicks() > 0 && hit >= 0;
  // Narrowing to 32 bits first keeps a miss at 0xFFFFFFFF; widening -1 directly would set every
  // upper bit and report a move and a click.
  return static_cast<std::uint32_t>(static_cast<std::int32_t>(hit)) | (moved ? kMovedBit : 0) |
         (clicked ? kClickedBit : 0);
}

void cursor_sound(ppc::Context& ctx, std::uint8_t* base) {
  // The call borrows the guest's registers in the middle of a hook. Its stack pointer is lowered
  // by 0x40 and r3 points inside that new space, clear of the interrupted frame; restoring the
  // whole context afterwards hides the call from the guest code.
  const ppc::Context saved = ctx;
  ctx.gpr[1] = saved.gpr[1] - 0x40u;
  ctx.gpr[3] = saved.gpr[1] - 0x20u;
  ctx.gpr[4] = 3;
  sub_020BFC74(ctx, base);
  ctx = saved;
}

}  // namespace zorv::game::menu
