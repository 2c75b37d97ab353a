// The per-screen cursor hooks of the menu pointer: one hook on each game
// function that runs a menu of its own. A hook reads the menu's object, maps
// the pointer onto the menu's choices, writes the game's cursor when the
// hovered choice changes (with the cursor sound) and turns a click into the
// menu's confirmation; a few only record what the screen recognition of the
// pad update needs. Each hook does its work and then runs the game's body.
//
// Game functions other than the hooked one are always called on a saved copy
// of the guest context, which is put back afterwards, so that the game's body
// sees the registers it was called with (apart from the confirm bit that a
// hook sets on purpose).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "game/hook_util.h"
#include "game/menu_internal.h"
#include "ppc/call_layer.h"
#include "ppc/guest.h"
#include "recomp/out/translated.h"

namespace zorv::game::menu {

namespace {

using ppc::Context;
using ppc::load16;
using ppc::load32;
using ppc::load8;
using ppc::store16;
using ppc::store32;
using ppc::store8;

// The bit of a pressed-buttons mask that the menu functions read as confirm.
constexpr std::uint32_t kConfirmBit = 0x10u;

// Guest pointer words of the game (0 = no object).
constexpr std::uint32_t kPadWord = 0x10312BB0u;      // the pad object
constexpr std::uint32_t kLobbyWord = 0x103147A0u;    // the lobby object
constexpr std::uint32_t kSupplyWord = 0x1031537Cu;   // the supply box's owner
constexpr std::uint32_t kUserWord = 0x10315F50u;     // the player's user data
constexpr std::uint32_t kRoomViewWord = 0x103A02D0u;  // the room view of the spot picker

// The sign matters because cursors are compared with signed cell indexes: a stored 0xFFFF reads as
// -1, which equals no hovered cell, where an unsigned read would give 65535.
std::int32_t s16(const std::uint8_t* base, std::uint32_t ea) {
  return static_cast<std::int16_t>(load16(base, ea));
}
// Keeps the low 16 bits of the value, so callers pass indexes that fit a signed halfword.
void put16(std::uint8_t* base, std::uint32_t ea, std::int32_t v) {
  store16(base, ea, static_cast<std::uint16_t>(static_cast<std::int16_t>(v)));
}

// The pointer over a grid of cells (hover_cells), split into its parts.
struct Hover {
  int hit = -1;  // the hovered cell, -1 = none
  bool moved = false;
  bool clicked = false;  // a click landed on the hovered cell
  // The cursor should go to the hovered cell: it is hit, the pointer moved or
  // clicked, and the cursor is elsewhere.
  bool changes(std::int32_t cursor) const { return hit >= 0 && (moved || clicked) && hit != cursor; }
};

// The packed result of hover_cells carries the index and two flag bits in one word. The last
// position is the caller's, one pair per list, so that movement over one menu is judged apart from
// the others.
Hover hover(const Cells& cells, int count, float& last_x, float& last_y) {
  const std::uint64_t r = hover_cells(cells, count, last_x, last_y);
  return {hover_index(r), (r & kMovedBit) != 0, (r & kClickedBit) != 0};
}

// Whether the pointer moved since the last position a hook saw; stores the
// new one.
bool moved_to(float x, float y, float& last_x, float& last_y) {
  // The comparison is exact and the new position is stored either way, so a pointer at rest counts
  // as moved once and then no more. That leaves the cursor to the pad until the mouse moves again.
  // With the starting values of -1, the first position seen normally counts as a move.
  const bool moved = x != last_x || y != last_y;
  last_x = x;
  last_y = y;
  return moved;
}

// Moves a list's cursor (BE s16 at `at`) to the hovered cell, with the cursor
// sound, when the hover changes it; true when it did.
bool follow16(Context& ctx, std::uint8_t* base, const Hover& p, std::uint32_t at) {
  // A hover without a cell has hit -1 and fails changes(), so no negative index reaches the
  // guest's cursor.
  if (!p.changes(s16(base, at))) return false;
  put16(base, at, p.hit);
  cursor_sound(ctx, base);
  return true;
}

// A list whose cursor (BE s16 at `at`) follows the pointer and whose row a
// click confirms with the A button.
void point_list(Context& ctx, std::uint8_t* base, const Cells& cells, int count, float& last_x, float& last_y,
                std::uint32_t at) {
  // The cursor is moved before A is tapped, so the confirmation applies to the clicked row. Since
  // changes() also accepts a click, this holds when the pointer has not moved since the last call,
  // for example after the pad has moved the cursor away.
  const Hover p = hover(cells, count, last_x, last_y);
  follow16(ctx, base, p, at);
  if (p.clicked) tap(kButtonA);
}

// ---- hooks that only record or log ----

void menu_directions(Context& ctx, std::uint8_t* base) {
  lobby_sign();
  // The link register holds the return address of the guest's call. It has to be read before the
  // body runs, because calls made by the body overwrite it.
  if (g_switches.probe || g_switches.learn) record_caller(ctx.lr);
  sub_0221A430__orig(ctx, base);
}

void option_page(Context& ctx, std::uint8_t* base) {
  const std::uint32_t object = ctx.gpr[3];
  const std::uint32_t page = ctx.gpr[4];
  // The comparison needs the values of the previous call, so it comes before the record calls
  // below. One line is printed per change of object or page instead of one per call.
  if (g_switches.probe && (object != recorded(g_option) || page != recorded(g_option_page)))
    std::printf("menu probe: frame %u options page %u object %08X (start menu %08X)\n", frame(), page, object,
                start_menu_widget());
  record(g_option, object);
  record(g_option_page, page);
  record(g_option_frame, frame());
  const std::uint32_t pad = load32(base, kPadWord);
  if (page != 23 || pad == 0) {
    sub_0275BD84__orig(ctx, base);
    return;
  }
  // Page 23 must not see the pad's bits 0xC while it runs.
  GuestRestore restore(base);
  // Only bits 2 and 3 are masked out in the two pad words: 0x1C becomes 0x10, and the other
  // buttons still reach the page.
  restore.set32(pad + 0x6Cu, load32(base, pad + 0x6Cu) & ~0xCu);
  restore.set32(pad + 0x80u, load32(base, pad + 0x80u) & ~0xCu);
  sub_0275BD84__orig(ctx, base);
}

void message_choice(Context& ctx, std::uint8_t* base) {
  const std::uint32_t choice = ctx.gpr[7];
  if (g_switches.probe && choice != recorded(g_message_value))
    std::printf("menu probe: frame %u message choice %u (from %08X)\n", frame(), choice, ctx.lr);
  // Stored after the probe's comparison, which needs the old value, and before the body, which is
  // free to change r7.
  record(g_message_value, choice);
  if (g_switches.learn) record_caller(ctx.lr);
  record(g_message_frame, frame());
  prompt_sign();
  sub_0261C0FC__orig(ctx, base);
}

void make_character_step(Context& ctx, std::uint8_t* base) {
  // The object is stored together with the frame number. Nothing here clears the pair when the
  // screen closes, so the age of the frame is what tells a live object from a stale one.
  record(g_make, ctx.gpr[3]);
  record(g_make_frame, frame());
  sub_0275412C__orig(ctx, base);
}

void card_list_step(Context& ctx, std::uint8_t* base) {
  record(g_card, ctx.gpr[3]);
  record(g_card_frame, frame());
  sub_0268E7DC__orig(ctx, base);
}

// Wider than the guest word on purpose: -1 differs from all 32-bit choices, 0xFFFFFFFF included,
// so the first choice is logged whatever it is.
std::int64_t g_online_logged = -1;  // the online choice logged last

void online_choice(Context& ctx, std::uint8_t* base) {
  lobby_sign();
  const std::uint32_t o = ctx.gpr[3];
  if (g_switches.probe && o != 0) {
    keep_hover();
    float x = 0;
    float y = 0;
    const std::uint32_t w = load32(base, o + 0x408u);
    // A choice is marked as logged only once it has been printed. While the pointer has no canvas
    // position, the line is held back, not lost.
    if (canvas_position(x, y) && w != g_online_logged) {
      std::printf("menu probe: frame %u online choice %u (+404 %u, lock %u) pointer %.0f,%.0f\n", frame(), w,
                  load32(base, o + 0x404u), load32(base, o + 0x42Cu), static_cast<double>(x), static_cast<double>(y));
      g_online_logged = w;
    }
  }
  sub_026ACF64__orig(ctx, base);
}

std::int64_t g_results_logged = -1;  // the results view logged last

void quest_results(Context& ctx, std::uint8_t* base) {
  const std::uint32_t v = ctx.gpr[4];
  // The hook handles a view only when its first byte is 3 and its second is 0; other views go
  // straight to the game's body.
  if (v != 0 && load8(base, v) == 3 && load8(base, v + 1u) == 0) {
    prompt_sign();
    const auto byte = [&](std::uint32_t offset) -> std::uint32_t { return load8(base, v + offset); };
    // This records a tag instead of a return address: 0xE0000000 plus the view byte. The reward
    // screen uses tags from 0xE1000000 up, so the two ranges do not meet.
    if (g_switches.learn) record_caller(0xE0000000u + byte(0x2F));
    // Only these four bytes decide whether a new line is printed. The further bytes in the message
    // are shown for information, and a change in them alone logs nothing.
    const std::int64_t key = byte(0x2F) << 24 | byte(0x20) << 16 | byte(0x29) << 8 | byte(0x2A);
    if (g_switches.probe && key != g_results_logged) {
      std::printf("menu probe: frame %u results view %u hunter %u/%u row %u col %u (+23 %u +2C %u +2D %u +44 %u)\n",
                  frame(), byte(0x2F), byte(0x20), byte(0x21), byte(0x29), byte(0x2A), byte(0x23), byte(0x2C),
                  byte(0x2D), byte(0x44));
      g_results_logged = key;
    }
  }
  sub_020E8DD4__orig(ctx, base);
}

// ---- prompts ----

float g_yn_x = -1, g_yn_y = -1;
// Needed because the frame below starts at 0: without it, a first prompt before frame 61 would
// look like the continuation of an earlier one and go unlogged.
bool g_yn_seen = false;  // the yes/no prompt ran before
std::uint32_t g_yn_frame = 0;

// r3 is the guest address of a word holding the choice, 0 or 1, and r4 is the mask of pressed
// buttons. A click sets the confirm bit in r4 instead of tapping a button, so this very call of
// the body sees it together with the updated choice.
void two_choice(Context& ctx, std::uint8_t* base) {
  record(g_two_choice_frame, frame());
  prompt_sign();
  if (g_switches.learn) record_caller(ctx.lr);
  // The frame is refreshed on each call, so a prompt that stays open is logged once. It is logged
  // again after a pause: with the last call at frame 100, a call at 160 prints nothing and one at
  // 161 does.
  if (g_switches.probe && (!g_yn_seen || frame() - g_yn_frame >= 61))
    std::printf("menu probe: frame %u yes/no from %08X masks %X %X\n", frame(), ctx.lr, ctx.gpr[5], ctx.gpr[6]);
  g_yn_seen = true;
  g_yn_frame = frame();

  const std::uint32_t choice = ctx.gpr[3];
  float x = 0;
  float y = 0;
  if (choice != 0 && g_pointer.tap) {
    keep_hover();
    if (canvas_position(x, y)) {
      // Side by side for the masks 4 and 8, else stacked.
      const bool side = ctx.gpr[5] == 4 && ctx.gpr[6] == 8;
      const Rect boxes[2] = {side ? Rect{690, 595, 925, 668} : Rect{1250, 870, 1468, 922},
                             side ? Rect{1000, 595, 1230, 668} : Rect{1250, 936, 1468, 992}};
      // The box index doubles as the value written to the choice word: 0 for the first box, 1 for
      // the second, -1 for neither.
      const int k = boxes[0].contains(x, y) ? 0 : boxes[1].contains(x, y) ? 1 : -1;
      const bool moved = moved_to(x, y, g_yn_x, g_yn_y);
      if (k < 0) {
        // A click beside the boxes is consumed here; left pending, it would confirm as soon as the
        // pointer entered a box.
        take_all_clicks();  // dropped
      } else {
        const auto want = static_cast<std::uint32_t>(k);
        // Requiring movement lets the pad change the choice while the pointer rests on the other
        // box.
        if (moved && load32(base, choice) != want) {
          store32(base, choice, want);
          cursor_sound(ctx, base);
        }
        bool confirmed = false;
        // Clicks count even without movement. With choice 0 and two clicks waiting on box 1, the
        // first stores 1 and plays the sound, the second finds the choice already set, and
        // together they give one confirmation.
        while (take_click()) {
          if (load32(base, choice) != want) {
            store32(base, choice, want);
            cursor_sound(ctx, base);
          }
          confirmed = true;
        }
        if (confirmed) ctx.gpr[4] |= kConfirmBit;
      }
    }
  }
  sub_020435B4__orig(ctx, base);
}

float g_stack_x = -1, g_stack_y = -1;

void stacked_yes_no(Context& ctx, std::uint8_t* base) {
  prompt_sign();
  if (g_switches.learn) record_caller(ctx.lr);
  const std::uint32_t choice = ctx.gpr[3];
  if (choice != 0) {
    // The cell block ends with its columns and rows, here 1 and 2. The third and fourth numbers
    // are the steps between cells, so the x step of a single column is 0.
    const Hover p = hover({926, 940, 0, 56, 115, 25, 1, 2}, 2, g_stack_x, g_stack_y);
    if (p.changes(static_cast<std::int32_t>(load32(base, choice)))) {
      store32(base, choice, static_cast<std::uint32_t>(p.hit));
      cursor_sound(ctx, base);
    }
    // The choice has been stored by now, so the body reads the clicked answer along with the
    // confirm bit.
    if (p.clicked) ctx.gpr[4] |= kConfirmBit;
  }
  sub_02043308__orig(ctx, base);
}

// ---- the lobby's option lists ----

float g_opt_x = -1, g_opt_y = -1;
// This and the next variable serve the probe alone: on the following call it prints the row set
// here beside the cursor the game has by then.
std::uint32_t g_opt_list = 0;  // the list of the last call
int g_opt_set = -1;            // the row that call set, -1 = none

// The tables below fill this by position, and the right edge comes before the left: {53, 274, 634,
// 202} means rows 53 apart from y 274, between x 202 and x 634.
struct ListGeometry {
  float step;
  float y0;
  float x_max;
  float x_min;
};

// The same list function draws at several places, so the layout is picked by the return address of
// the call. The mode counts only for callers not listed here.
ListGeometry option_geometry(std::uint32_t caller, std::uint32_t mode) {
  switch (caller) {
    case 0x021C436Cu:
    case 0x021C4424u:
    case 0x021C4834u:
      return {53, 274, 634, 202};
    case 0x021C4B48u:
      return {52, 306, 1830, 1416};
    default:
      return mode == 29 ? ListGeometry{127, 277, 1720, 1290} : ListGeometry{54, 272, 1740, 1280};
  }
}

// r4 is the list, with its cursor at +4 and its row count at +0xE, and r5 is the mask of pressed
// buttons. Lobby mode 0 is treated as no list. The early returns still run the game's body, which
// must happen exactly once on each path.
void lobby_options(Context& ctx, std::uint8_t* base) {
  const std::uint32_t lobby = load32(base, kLobbyWord);
  const std::uint32_t list = ctx.gpr[4];
  const std::uint32_t mode = lobby != 0 ? load8(base, lobby + 0x5450u) : 0;
  float x = 0;
  float y = 0;
  if (lobby == 0 || list == 0 || mode == 0 || !g_pointer.tap) return sub_0221C614__orig(ctx, base);
  keep_hover();
  if (!canvas_position(x, y)) return sub_0221C614__orig(ctx, base);

  const ListGeometry g = option_geometry(ctx.lr, mode);
  // The half height depends on the mode alone, while the geometry looks at the caller first.
  const float half = mode == 29 ? 40.0f : 25.0f;
  std::int32_t c = s16(base, list + 4u);
  const std::int32_t n = s16(base, list + 0xEu);
  // The list shows the page of six rows that holds the cursor.
  int row = -1;
  if (g.x_min <= x && x <= g.x_max) {
    // With the cursor on row 8 the page starts at 8 - 8 % 6 = 6. A pointer at y 380 in the default
    // layout (272 + 2 * 54) matches i = 2 and gives row 8.
    const std::int32_t first = c - c % 6;
    for (int i = 0; i < 6; ++i)
      if (std::fabs(y - (g.y0 + static_cast<float>(i) * g.step)) <= half) row = first + i;
    // The last page can be partly empty: with 8 rows in the list, slots 2 to 5 of its second page
    // belong to no row.
    if (row >= n) row = -1;
  }
  const bool moved = moved_to(x, y, g_opt_x, g_opt_y);
  if (g_switches.probe) {
    // Compares notes with the previous call: if the cursor printed as the current one differs from
    // the row that was set, something has moved it in between.
    if (list == g_opt_list && g_opt_set >= 0)
      std::printf("menu probe: frame %u options list %08X (from %08X) set %d, now %d\n", frame(), list, ctx.lr,
                  g_opt_set, c);
    if (moved)
      std::printf("menu probe: frame %u options list %08X (from %08X) mode %u pointer %.0f,%.0f -> row %d (cursor %d, "
                  "count %d)\n",
                  frame(), list, ctx.lr, mode, static_cast<double>(x), static_cast<double>(y), row, c, n);
  }
  int set = -1;
  // Movement alone moves the cursor but never confirms. The row is noted for the probe even when
  // the cursor was already on it.
  if (row >= 0 && moved) {
    if (row != c) {
      put16(base, list + 4u, row);
      cursor_sound(ctx, base);
      c = row;
    }
    set = row;
  }
  if (row < 0) {
    take_all_clicks();  // dropped
  } else {
    // A click confirms, on the cursor's row as on another one.
    while (take_click()) {
      if (row != c) {
        put16(base, list + 4u, row);
        cursor_sound(ctx, base);
        c = row;
      }
      // The pressed mask is in r5 here, unlike the yes/no prompts, where it is in r4. Several
      // clicks set the same bit and confirm once.
      ctx.gpr[5] |= kConfirmBit;
    }
  }
  g_opt_list = list;
  g_opt_set = set;
  sub_0221C614__orig(ctx, base);
}

// ---- lists and grids that follow the pointer ----

float g_shop_x = -1, g_shop_y = -1;

void shop_list(Context& ctx, std::uint8_t* base) {
  const std::uint32_t o = ctx.gpr[3];
  // The pointer acts only while the byte at +0x5551 is zero. The count comes from the guest on
  // each call, so the list may change length between calls.
  if (o != 0 && load8(base, o + 0x5551u) == 0) {
    point_list(ctx, base, {1470, 273, 0, 54, 280, 25, 1, 8}, s16(base, o + 0x5564u), g_shop_x, g_shop_y, o + 0x5558u);
  }
  sub_02217F10__orig(ctx, base);
}

float g_box_x = -1, g_box_y = -1;

// The cursor is kept as two halfwords, column at +0xC and row at +0xE, while the hover works with
// a single index. Column 4 of row 3 is cell 34, and 34 % 10 and 34 / 10 give the pair back.
void box_grid(Context& ctx, std::uint8_t* base) {
  const std::uint32_t o = ctx.gpr[4];
  if (o != 0) {
    const Hover p = hover({1236, 222, 52.2f, 51.9f, 25, 25, 10, 10}, 100, g_box_x, g_box_y);
    if (p.changes(s16(base, o + 0x0Eu) * 10 + s16(base, o + 0x0Cu))) {
      put16(base, o + 0x0Cu, p.hit % 10);  // column
      put16(base, o + 0x0Eu, p.hit / 10);  // row
      cursor_sound(ctx, base);
    }
    if (p.clicked) tap(kButtonA);
  }
  sub_021F1140__orig(ctx, base);
}

float g_quest_x = -1, g_quest_y = -1;

void quest_list(Context& ctx, std::uint8_t* base) {
  const std::uint32_t o = ctx.gpr[4];
  // The halfword at +0x1AC has to be exactly 0x00FF, that is a zero byte followed by 0xFF; with
  // other values the list ignores the pointer.
  if (o != 0 && load8(base, o + 1u) == 0 && load16(base, o + 0x1ACu) == 0x00FFu) {
    point_list(ctx, base, {1525, 336, 0, 54, 230, 25, 1, 8}, s16(base, o + 0x18u), g_quest_x, g_quest_y, o + 0x16u);
  }
  sub_021E3978__orig(ctx, base);
}

float g_store_x = -1, g_store_y = -1;

void store_list(Context& ctx, std::uint8_t* base) {
  const std::uint32_t o = ctx.gpr[4];
  if (o != 0 && load8(base, o + 1u) == 0) {
    // The count is fixed at the eight rows of the layout, so the index written is at most 7.
    point_list(ctx, base, {1620, 308, 0, 51.84f, 204, 25, 1, 8}, 8, g_store_x, g_store_y, o + 0x14u);
  }
  sub_021F1B00__orig(ctx, base);
}

float g_smithy_x = -1, g_smithy_y = -1;

void smithy_list(Context& ctx, std::uint8_t* base) {
  const std::uint32_t o = ctx.gpr[3];
  // All three conditions must hold before the pointer may act. The halfword at +0x5DC8 is read
  // signed, so a negative value passes as zero does.
  if (o != 0 && load8(base, o + 0x5829u) == 0 && load8(base, o + 0x5C60u) != 4 && s16(base, o + 0x5DC8u) <= 0) {
    const Hover p = hover({1471, 274, 0, 53.8f, 281, 25, 1, 8}, s16(base, o + 0x5950u), g_smithy_x, g_smithy_y);
    // The two game functions run only when the cursor has really changed, not on each call with
    // the pointer over the list, and before the A tap below.
    if (follow16(ctx, base, p, o + 0x5944u)) {
      // The list and its detail pane follow the new cursor.
      game_call(ctx, base, sub_021CCDD4, {o});
      game_call(ctx, base, sub_021CDCF0, {o, o + 0x5828u});
    }
    if (p.clicked) tap(kButtonA);
  }
  sub_021CE834__orig(ctx, base);
}

float g_plaque_x = -1, g_plaque_y = -1;

void quest_plaques(Context& ctx, std::uint8_t* base) {
  const std::uint32_t o = ctx.gpr[4];
  if (o != 0) {
    point_list(ctx, base, {1524, 274, 0, 129.6f, 233, 45, 1, 6}, s16(base, o + 0x3Au), g_plaque_x, g_plaque_y, o + 0x38u);
  }
  sub_021E55A8__orig(ctx, base);
}

float g_furn_x = -1, g_furn_y = -1;

void furnishing_list(Context& ctx, std::uint8_t* base) {
  const std::uint32_t o = ctx.gpr[3];
  if (o != 0 && ctx.gpr[5] == 0 && load8(base, o + 0x6EB8u) == 0) {
    const Hover p = hover({1620, 308, 0, 51.84f, 204, 25, 1, 8}, s16(base, o + 0x6EC4u), g_furn_x, g_furn_y);
    // The cursor is a single byte here, so follow16 does not fit: its halfword write would also
    // overwrite the byte at +0x6EBA.
    if (p.changes(load8(base, o + 0x6EB9u))) {
      store8(base, o + 0x6EB9u, static_cast<std::uint8_t>(p.hit));
      cursor_sound(ctx, base);
    }
    // Confirmation goes through the pressed mask in r4, for this call of the body.
    if (p.clicked) ctx.gpr[4] |= kConfirmBit;
  }
  sub_021EF1A8__orig(ctx, base);
}

float g_canteen_x = -1, g_canteen_y = -1;

void canteen_list(Context& ctx, std::uint8_t* base) {
  const std::uint32_t o = ctx.gpr[4];
  if (o != 0) {
    point_list(ctx, base, {1471, 276.5f, 0, 54, 285, 25, 1, 6}, s16(base, o + 0x28u), g_canteen_x, g_canteen_y, o + 0x1Eu);
  }
  sub_021D8C8C__orig(ctx, base);
}

float g_supply_x = -1, g_supply_y = -1;

void supply_box(Context& ctx, std::uint8_t* base) {
  const std::uint32_t box = ctx.gpr[4];
  const std::uint32_t owner = load32(base, kSupplyWord);
  // The owner is tested before the lookup, since it is the lookup's argument. The lookup can
  // return 0, in which case the grid is left alone.
  if (box != 0 && owner != 0 && load8(base, box + 0xBAEu) != 0) {
    // The game's lookup of the box's item list.
    const std::uint32_t list = game_call(ctx, base, sub_02166A14, {owner});
    if (list != 0) {
      const Hover p = hover({1288, 237, 51.9f, 52, 25, 25, 8, 5}, 40, g_supply_x, g_supply_y);
      // The cursor is a signed byte: 0xFF reads as -1 and equals no cell, so the first hover
      // always places it. Cells run from 0 to 39, which fits.
      if (p.changes(static_cast<std::int8_t>(load8(base, list + 0x6BFu)))) {
        store8(base, list + 0x6BFu, static_cast<std::uint8_t>(p.hit));
        cursor_sound(ctx, base);
      }
      if (p.clicked) tap(kButtonA);
    }
  }
  sub_02863258__orig(ctx, base);
}

float g_names_x = -1, g_names_y = -1;

void farm_names(Context& ctx, std::uint8_t* base) {
  const std::uint32_t o = ctx.gpr[3];
  if (o != 0 && load8(base, o + 0x7FC0u) == 1) {
    point_list(ctx, base, {1510, 272, 0, 54, 230, 25, 1, 5}, s16(base, o + 0x7FCAu), g_names_x, g_names_y, o + 0x7FC2u);
  }
  sub_022101F4__orig(ctx, base);
}

float g_farm_x = -1, g_farm_y = -1;

void farm_stats(Context& ctx, std::uint8_t* base) {
  const std::uint32_t o = ctx.gpr[4];
  const std::uint32_t user = load32(base, kUserWord);
  if (ctx.gpr[3] != 0 && o != 0 && user != 0) {
    // The stats lie side by side, so the x step is 250 and the y step 0. The number that can be
    // chosen comes from the user data, and the layout has three columns.
    const Hover p = hover({1157, 217, 250, 0, 120, 35, 3, 1}, load8(base, user + 0x5E78u), g_farm_x, g_farm_y);
    // A click selects the stat just as movement does, but it taps no button.
    if (follow16(ctx, base, p, o + 0x38u)) {
      // The page shows the newly chosen stat.
      game_call(ctx, base, sub_021D3E1C, {ctx.gpr[3], o});
    }
  }
  sub_021D431C__orig(ctx, base);
}

float g_forecast_x = -1, g_forecast_y = -1;

void stock_forecast(Context& ctx, std::uint8_t* base) {
  const std::uint32_t o = ctx.gpr[4];
  if (o != 0) {
    const Hover p = hover({1157, 221, 254.5f, 0, 120, 35, 3, 1}, s16(base, o + 0x0Eu), g_forecast_x, g_forecast_y);
    follow16(ctx, base, p, o + 0x0Cu);
  }
  sub_021D2724__orig(ctx, base);
}

float g_resources_x = -1, g_resources_y = -1;

void stock_resources(Context& ctx, std::uint8_t* base) {
  const std::uint32_t o = ctx.gpr[4];
  if (o != 0 && g_pointer.tap) {
    keep_hover();
    float x = 0;
    float y = 0;
    const bool pointer = canvas_position(x, y);
    // The arrows sit above the list, at x 1563 to 1643 and x 1709 to 1789. The two zones do not
    // overlap, so the order of the tests does not matter.
    const bool row = pointer && std::fabs(y - 195) < 30;
    const unsigned arrow = row && std::fabs(x - 1603) < 40   ? kButtonLeft
                           : row && std::fabs(x - 1749) < 40 ? kButtonRight
                                                             : 0u;
    if (arrow != 0) {
      lobby_sign();
      // Several waiting clicks turn into one tap. Over an arrow the list's hover is skipped, so
      // its cursor stays where it is.
      if (take_all_clicks() > 0) tap(arrow);
    } else {
      // The list can hold more entries than the eight rows of the layout, hence the cap. A click
      // on a row moves the cursor without confirming.
      const Hover p = hover({1480, 273, 0, 54, 290, 25, 1, 8}, std::min(s16(base, o + 0x10u), 8), g_resources_x,
                            g_resources_y);
      follow16(ctx, base, p, o + 8u);
    }
  }
  sub_021D24BC__orig(ctx, base);
}

float g_cult_x = -1, g_cult_y = -1;

// The cultivation page's rows: 0 to 2 in the main column, 3 the button below.
int cultivate_row(float x, float y) {
  int row = -1;
  if (1090 <= x && x <= 1718) {
    if (std::fabs(y - 629) <= 28) {
      row = 2;
    } else if (std::fabs(y - 551) <= 28) {
      row = 1;
    } else if (std::fabs(y - 420) <= 28) {
      row = 0;
    }
  }
  if (1236 <= x && x <= 1575 && std::fabs(y - 754) <= 26) row = 3;
  return row;
}

// The byte at +1 is the stage: 0 for the opening prompt, 1 for the page itself. In other stages
// the hook leaves the pointer alone and just runs the body.
void farm_cultivate(Context& ctx, std::uint8_t* base) {
  const std::uint32_t f = ctx.gpr[4];
  if (f == 0 || !g_pointer.tap) return sub_021D4420__orig(ctx, base);
  float x = 0;
  float y = 0;
  if (load8(base, f + 1u) == 0) {
    // The opening prompt: a click on its button opens the page.
    keep_hover();
    // The clicks are taken last in the chain, so a click outside the prompt's button is not
    // consumed by this test.
    if (canvas_position(x, y) && 1238 <= x && x <= 1579 && 505 <= y && y <= 552 && take_all_clicks() > 0)
      tap(kButtonA);
  }
  if (load8(base, f + 1u) == 1) {
    lobby_sign();
    keep_hover();
    if (canvas_position(x, y)) {
      const int row = cultivate_row(x, y);
      const bool moved = moved_to(x, y, g_cult_x, g_cult_y);
      // The clicks are taken first and the row is tested second, so clicks beside the rows are
      // consumed too and cannot act later on a row the pointer moves to.
      const bool clicked = take_all_clicks() > 0 && row >= 0;
      if (row >= 0 && (moved || clicked) && row != s16(base, f + 0x3Au)) {
        put16(base, f + 0x3Au, row);
        cursor_sound(ctx, base);
      }
      if (clicked) {
        // Row 2 is a value with arrows at both ends.
        if (row != 2) {
          tap(kButtonA);
        } else if (x < 1400) {
          tap(kButtonLeft);
        } else if (x > 1660) {
          tap(kButtonRight);
        }
      }
    }
  }
  sub_021D4420__orig(ctx, base);
}

float g_crop_x = -1, g_crop_y = -1;

void crop_box(Context& ctx, std::uint8_t* base) {
  const std::uint32_t o = ctx.gpr[3];
  // A missing object gets mode 0xFF, which matches neither branch, so nothing below reads through
  // a null address.
  const std::uint32_t mode = o != 0 ? load8(base, o + 0x693Cu) : 0xFFu;
  if (mode == 1 || mode == 2) {
    // A grid of k columns and j rows; an empty grid has no cell to follow.
    const std::int32_t k = s16(base, o + 0x6974u);
    const std::int32_t j = s16(base, o + 0x6976u);
    if (k > 0 && j > 0) {
      const Hover p = hover({1236, 222, 52.2f, 52, 25, 25, k, j}, k * j, g_crop_x, g_crop_y);
      // The row at +0x694E and the column byte at +0x693D are joined into one index, counted by
      // the grid's own width k.
      if (p.changes(s16(base, o + 0x694Eu) * k + load8(base, o + 0x693Du))) {
        store8(base, o + 0x693Du, static_cast<std::uint8_t>(p.hit % k));
        put16(base, o + 0x694Eu, p.hit / k);
        // The box holds its cursor three ways, as column, row and running index, and all three are
        // written together so that they agree. With k = 6, cell 14 gives column 2, row 2 and index
        // 14.
        put16(base, o + 0x694Cu, p.hit);
        cursor_sound(ctx, base);
      }
      if (p.clicked) tap(kButtonA);
    }
  } else if (mode == 0) {
    const Hover p = hover({422, 360, 0, 54, 220, 25, 1, 3}, 3, g_crop_x, g_crop_y);
    // The first two rows are there only while the box has its word at +0x6958.
    if (!(p.hit == 0 || p.hit == 1) || load32(base, o + 0x6958u) != 0) {
      if (p.changes(load8(base, o + 0x693Eu))) {
        store8(base, o + 0x693Eu, static_cast<std::uint8_t>(p.hit));
        cursor_sound(ctx, base);
      }
      if (p.clicked) tap(kButtonA);
    }
  }
  sub_021EFA70__orig(ctx, base);
}

float g_ferry_x = -1, g_ferry_y = -1;

void ferry_list(Context& ctx, std::uint8_t* base) {
  lobby_sign();
  const std::uint32_t f = ctx.gpr[3];
  const std::uint32_t user = load32(base, kUserWord);
  float x = 0;
  float y = 0;
  if (f == 0 || user == 0 || !g_pointer.tap) return sub_026AD984__orig(ctx, base);
  keep_hover();
  if (!canvas_position(x, y)) return sub_026AD984__orig(ctx, base);

  // The rows are unevenly spaced, so their positions are listed instead of computed from a step.
  // The closest pair is 59 apart and each band reaches 26 both ways, so a point matches one row at
  // most.
  static constexpr float kRows[6] = {269, 429, 489, 612, 671, 758};
  int row = -1;
  if (1416 <= x && x <= 1795)
    for (int i = 0; i < 6; ++i)
      if (std::fabs(y - kRows[i]) <= 26) row = i;
  const bool moved = moved_to(x, y, g_ferry_x, g_ferry_y);
  const bool clicked = take_all_clicks() > 0 && row >= 0;
  if (row >= 0 && (moved || clicked) && static_cast<std::uint32_t>(row) != load32(base, f + 0x404u)) {
    // The lookup and the repaint run only when the cursor changes. The previously highlighted row
    // has to be read from +0x40C before that word is overwritten below.
    const std::uint32_t unlocked = game_call(ctx, base, sub_0219C830, {user, 639});
    const std::uint32_t kind = load32(base, f + 0x400u);
    const std::uint32_t old = load32(base, f + 0x40Cu);
    // The rows that the destination kind (or a missing unlock) highlights
    // differently.
    const auto special = [&](std::uint32_t r) {
      // With kind 2, rows 1 and 2 are special; without the unlock, rows 2 and 4 are so for any
      // kind. A special row gets 36 when chosen and 3 when left, other rows get 1 and 0.
      return (r == 0 && kind == 1) || ((r == 1 || r == 2) && kind == 2) || ((r == 3 || r == 4) && kind == 3) ||
             (unlocked == 0 && (r == 2 || r == 4));
    };
    const auto target = static_cast<std::uint32_t>(row);
    store32(base, f + 0x408u, target);
    store32(base, f + 0x404u, target);
    // The words at +0x2E4 are one per row, four bytes each: row 3 is read from +0x2F0.
    game_call(ctx, base, sub_026ACBB8, {f, load32(base, f + 0x2E4u + 4u * target), special(target) ? 36u : 1u});
    // Only 0 to 5 index the row words, so any other old value means there is no row to reset. The
    // second test keeps the row highlighted just above from being reset at once.
    if (old <= 5 && old != target)
      game_call(ctx, base, sub_026ACBB8, {f, load32(base, f + 0x2E4u + 4u * old), special(old) ? 3u : 0u});
    store32(base, f + 0x40Cu, target);
    cursor_sound(ctx, base);
  }
  // Tapped after the cursor has moved, so that the clicked row is the one confirmed.
  if (clicked) tap(kButtonA);
  sub_026AD984__orig(ctx, base);
}

// ---- the room's spot picker ----

float g_pick_x = -1, g_pick_y = -1;

}  // namespace

// Makes a spot the current one: the cursor is stored first, then the game's function runs on the
// picker, then the room view, if there is one, gets the spot's type byte. The spot indexes the
// bytes at +0xB3, so the caller must pass one from 0 to below the count. The cursor sound is left
// to the caller.
void picker_select(Context& ctx, std::uint8_t* base, std::uint32_t room, std::uint32_t picker, int spot) {
  put16(base, picker + 0xCAu, spot);
  game_call(ctx, base, sub_021C3C5C, {room, picker});
  if (const std::uint32_t view = load32(base, kRoomViewWord); view != 0)
    game_call(ctx, base, sub_0222B34C, {view, load8(base, picker + 0xB3u + static_cast<std::uint32_t>(spot))});
}

namespace {

// The canvas point of a spot of the given type, in area 26, room 1.
bool spot_point(std::uint32_t type, float& x, float& y) {
  static constexpr float kPoints[3][2] = {{475, 658}, {827, 515}, {1415, 738}};
  if (type > 2) return false;
  x = kPoints[type][0];
  y = kPoints[type][1];
  return true;
}

// The pointer work shared by the two picker hooks below. It never runs a game body itself, so its
// early returns are plain ones and each hook calls its own body afterwards. The byte at +2 of the
// picker must be 1.
void picker_hover(Context& ctx, std::uint8_t* base) {
  const std::uint32_t room = ctx.gpr[3];
  const std::uint32_t picker = ctx.gpr[4];
  if (room == 0 || picker == 0 || load8(base, picker + 2u) != 1) return;
  const std::int32_t n = s16(base, picker + 0xC4u);
  lobby_sign();
  // Calibration takes the place of the normal pointer handling: the hook returns before it moves
  // the cursor or takes a click.
  if (g_switches.picker_cal) {
    picker_calibration(ctx, base, room, picker, n);
    return;
  }
  if (!g_pointer.tap) return;
  keep_hover();
  float x = 0;
  float y = 0;
  if (!canvas_position(x, y)) return;
  int spot = -1;
  // The points are known for this one room only. Elsewhere the spot stays -1, so the pointer
  // selects nothing and clicks are dropped.
  if (n > 0 && load8(base, room + 0x5451u) == 26 && load8(base, room + 0x5452u) == 1) {
    float best = 4900;  // within 70 px
    for (int i = 0; i < std::min(n, 8); ++i) {
      float sx = 0;
      float sy = 0;
      if (!spot_point(load8(base, picker + 0xB3u + static_cast<std::uint32_t>(i)), sx, sy)) continue;
      const float d = (x - sx) * (x - sx) + (y - sy) * (y - sy);
      // Distances are compared squared, 4900 being 70 * 70. Each nearer spot lowers the limit, so
      // the nearest wins; at equal distance the earlier one stays. A spot exactly 70 away is not
      // hit.
      if (d < best) {
        best = d;
        spot = i;
      }
    }
  }
  const bool moved = moved_to(x, y, g_pick_x, g_pick_y);
  const bool clicked = take_all_clicks() > 0 && spot >= 0;
  // The spot is selected before the A tap, and only when it differs from the cursor, so the game's
  // select function does not run again while the pointer moves around within one spot.
  if (spot >= 0 && (moved || clicked) && spot != s16(base, picker + 0xCAu)) {
    picker_select(ctx, base, room, picker, spot);
    cursor_sound(ctx, base);
  }
  if (clicked) tap(kButtonA);
}

void furnishing_picker(Context& ctx, std::uint8_t* base) {
  picker_hover(ctx, base);
  sub_021C3DCC__orig(ctx, base);
}

void furnishing_remove(Context& ctx, std::uint8_t* base) {
  picker_hover(ctx, base);
  sub_021C4304__orig(ctx, base);
}

// ---- the reward screen after a quest ----

float g_reward_x = -1, g_reward_y = -1;
std::uint64_t g_rewards_logged = ~std::uint64_t{0};

void result_rewards(Context& ctx, std::uint8_t* base) {
  const std::uint32_t v = ctx.gpr[4];
  if (v == 0) return sub_02180870__orig(ctx, base);
  const std::uint32_t state = load32(base, v + 0x2FF4u);
  const std::uint32_t sub = load8(base, v + 2u);
  const auto byte = [&](std::uint32_t offset) -> std::uint32_t { return load8(base, v + offset); };
  prompt_sign();
  // The tag packs the low 16 bits of the state above the sub byte: state 5 with sub 0 gives
  // 0xE1000500.
  if (g_switches.learn) record_caller(0xE1000000u + ((state & 0xFFFFu) << 8) + sub);
  if (g_switches.probe) {
    // Seven fields share the 64 bits without overlap, the state in the top 16 and one byte for
    // each of the rest. The byte at +0x3087 is the low one of the big-endian word at +0x3084 that
    // the message prints.
    const std::uint64_t key = std::uint64_t{state & 0xFFFFu} << 48 | std::uint64_t{sub} << 40 |
                              std::uint64_t{byte(0x3066)} << 32 | std::uint64_t{byte(0x3067)} << 24 |
                              byte(0x3073) << 16 | byte(0x3075) << 8 | byte(0x3087);
    if (key != g_rewards_logged) {
      std::printf("menu probe: frame %u rewards state %u sub %u cursor %u/%u grid %u,%u yes/no %u\n", frame(), state,
                  sub, byte(0x3066), byte(0x3067), byte(0x3073), byte(0x3075), load32(base, v + 0x3084u));
      g_rewards_logged = key;
    }
  }

  float x = 0;
  float y = 0;
  if (state == 1 && sub == 0) {
    // The reward list.
    const Hover p = hover({510, 289, 0, 56, 180, 25, 1, 3}, static_cast<int>(byte(0x3067)), g_reward_x, g_reward_y);
    if (p.changes(static_cast<std::int32_t>(byte(0x3066)))) {
      store8(base, v + 0x3066u, static_cast<std::uint8_t>(p.hit));
      cursor_sound(ctx, base);
    }
    if (p.clicked) tap(kButtonA);
  } else if (state == 1 && sub == 1) {
    // The item grid, eight columns.
    const Hover p =
        hover({1288, 250, 52, 52, 25, 25, 8, 6}, 8 * static_cast<int>(byte(0x3072)), g_reward_x, g_reward_y);
    // Column and row are single bytes at +0x306E and +0x306F. Cell 19 is row 2, column 3, since 19
    // / 8 = 2 and 19 % 8 = 3.
    if (p.changes(static_cast<std::int32_t>(byte(0x306E) + 8 * byte(0x306F)))) {
      store8(base, v + 0x306Fu, static_cast<std::uint8_t>(p.hit / 8));
      store8(base, v + 0x306Eu, static_cast<std::uint8_t>(p.hit % 8));
      cursor_sound(ctx, base);
    }
    if (p.clicked) tap(kButtonA);
  } else if (state == 5) {
    // Pages with arrows; a page needs two or more entries to turn.
    if (g_pointer.tap) {
      keep_hover();
      if (canvas_position(x, y)) {
        const std::uint32_t n = byte(0x3067);
        const bool row = std::fabs(y - 140) < 45;
        const bool left = row && std::fabs(x - 1372) < 60;
        const bool right = row && std::fabs(x - 1612) < 60;
        // Clicks are taken one by one because each is an action of its own: two waiting clicks on
        // an arrow turn two pages. A click away from the arrows taps A.
        while (take_click()) {
          if (!left && !right) {
            tap(kButtonA);
          } else if (n >= 2) {
            const std::uint32_t cursor = byte(0x3066);
            // Adding n before subtracting 1 keeps the unsigned value from wrapping below zero.
            // With 3 entries, left from 0 gives (0 + 3 - 1) % 3 = 2, and right from 2 gives 0. The
            // test for two or more also rules out a division by zero.
            store8(base, v + 0x3066u, static_cast<std::uint8_t>(left ? (cursor + n - 1) % n : (cursor + 1) % n));
            cursor_sound(ctx, base);
          }
        }
      }
    }
  } else if (g_pointer.tap) {
    keep_hover();
    if (canvas_position(x, y))
      while (take_click()) tap(kButtonA);
  }
  sub_02180870__orig(ctx, base);
}

}  // namespace

// Ties each hook to the guest address of the function it stands in for. The address has to match
// the __orig body that the hook calls at its end: with a mismatched pair, the guest would call one
// function and get the body of another.
void install_screen_hooks() {
  ppc::set_override(0x0221A430u, menu_directions);
  ppc::set_override(0x0275BD84u, option_page);
  ppc::set_override(0x020435B4u, two_choice);
  ppc::set_override(0x0261C0FCu, message_choice);
  ppc::set_override(0x0275412Cu, make_character_step);
  ppc::set_override(0x0268E7DCu, card_list_step);
  ppc::set_override(0x0221C614u, lobby_options);
  ppc::set_override(0x02217F10u, shop_list);
  ppc::set_override(0x021F1140u, box_grid);
  ppc::set_override(0x021E3978u, quest_list);
  ppc::set_override(0x021F1B00u, store_list);
  ppc::set_override(0x021CE834u, smithy_list);
  ppc::set_override(0x021E55A8u, quest_plaques);
  ppc::set_override(0x021EF1A8u, furnishing_list);
  ppc::set_override(0x021D8C8Cu, canteen_list);
  ppc::set_override(0x02863258u, supply_box);
  ppc::set_override(0x026ACF64u, online_choice);
  ppc::set_override(0x022101F4u, farm_names);
  ppc::set_override(0x021D431Cu, farm_stats);
  ppc::set_override(0x02043308u, stacked_yes_no);
  ppc::set_override(0x021D4420u, farm_cultivate);
  ppc::set_override(0x021D2724u, stock_forecast);
  ppc::set_override(0x021D24BCu, stock_resources);
  ppc::set_override(0x021EFA70u, crop_box);
  ppc::set_override(0x026AD984u, ferry_list);
  ppc::set_override(0x021C3DCCu, furnishing_picker);
  ppc::set_override(0x021C4304u, furnishing_remove);
  ppc::set_override(0x020E8DD4u, quest_results);
  ppc::set_override(0x02180870u, result_rewards);
}

}  // namespace zorv::game::menu
