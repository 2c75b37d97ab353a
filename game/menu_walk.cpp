// The pad update's last steps: the cursor walk, which makes the game's own
// cursor follow the pointer on a screen of the table by pressing one
// direction at a time; the colour pads of character creation, which take the
// pointer position as their value; and the field menu's two-button prompt.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "game/menu_internal.h"
#include "ppc/guest.h"

namespace zorv::game::menu {

namespace {

using ppc::Context;
// A signed 16-bit guest value, 0 where it is not committed.
std::uint32_t peek16s(const std::uint8_t* base, std::uint64_t address) {
  return static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int16_t>(peek16(base, address))));
}

// Pad updates between two walking taps.
constexpr int kCooldown = 5;
// Tab taps of one tab walk, plus one.
constexpr int kTabSteps = 5;

// Walk state (the pad update's alone).
int g_target = -1;     // cell the walk heads for
int g_step_from = -1;  // cursor value at the last walking tap; -1 = none outstanding
int g_steps = 0;
int g_cooldown = 0;
bool g_confirm = false;
int g_value_steps = 0;  // > 0: RIGHT presses to make, < 0: LEFT presses
int g_level_target = -1;
int g_tab_target = -1;
float g_last_x = -1;
float g_last_y = -1;
float g_analog_x = -1;
float g_analog_y = -1;
float g_abandon_x = -1;
float g_abandon_y = -1;

// The screen and cursor that the probe logged last.
const Screen* g_logged_screen = nullptr;
int g_logged_cursor = -2;

void clear_cells() {
  g_target = -1;
  g_confirm = false;
  g_value_steps = 0;
  g_level_target = -1;
}

void walking_tap(const Screen& s, unsigned bits, int cursor, int target) {
  if (g_switches.probe)
    std::printf("menu probe: frame %u %s tap %X (cursor %d, target %d)\n", frame(), s.name, bits, cursor, target);
  tap(bits);
  g_cooldown = kCooldown;
}

int cursor_value(const std::uint8_t* base, const Screen& s, std::uint32_t object) {
  if (&s == &message_box()) return static_cast<int>(recorded(g_message_value));
  if (s.cursor_offset == 0 || object == 0) return 0;
  const std::uint32_t at = object + s.cursor_offset;
  if (s.cursor_width == 2) return static_cast<std::int32_t>(peek16s(base, at));
  if (s.cursor_width == 1) return peek8(base, at);
  return static_cast<std::int32_t>(peek32(base, at));
}

// The direction that takes the cursor from cell h towards cell o; 0 when both
// are at the same grid position.
unsigned direction(const Screen& s, int h, int o) {
  const auto n = static_cast<int>(s.positions.size());
  if (s.positions.empty() || h >= n || o >= n) {
    if (s.horizontal) return h > o ? kButtonLeft : kButtonRight;
    return h > o ? kButtonUp : kButtonDown;
  }
  const GridPos from = s.positions[static_cast<std::size_t>(h)];
  const GridPos to = s.positions[static_cast<std::size_t>(o)];
  if (from.row != to.row) return from.row > to.row ? kButtonUp : kButtonDown;
  if (from.column != to.column) return from.column > to.column ? kButtonLeft : kButtonRight;
  return 0;
}

// Steps taken once the cursor is on the target (or there is none): levels,
// value steps, then the confirming A.
void arrive(const std::uint8_t* base, const Screen& s, std::uint32_t object, int h, int e, int o) {
  if (g_level_target >= 0) {
    if (object == 0) {
      g_level_target = -1;
    } else {
      const auto v = static_cast<std::int32_t>(peek32(base, object + s.level_offset + 4u * static_cast<std::uint32_t>(h)));
      if (v == g_level_target || v < 0 || v > s.level_max) {
        g_level_target = -1;
      } else {
        walking_tap(s, v >= g_level_target ? kButtonLeft : kButtonRight, e, o);
        return;
      }
    }
  }
  if (g_value_steps != 0) {
    walking_tap(s, g_value_steps > 0 ? kButtonRight : kButtonLeft, e, o);
    g_value_steps += g_value_steps > 0 ? -1 : 1;
    return;
  }
  if (g_confirm) walking_tap(s, kButtonA, e, o);
  g_target = -1;
  g_confirm = false;
}

// A click on cell t at canvas x: walk there, then change the value, set the
// level or confirm.
void click_cell(const Screen& s, int t, float x) {
  g_target = t;
  if (s.value_x1 > s.value_x0 && s.value_x0 <= x && x <= s.value_x1) {
    if (s.level_max != 0) {
      if (x < s.level_x - s.level_step) {
        g_level_target = 0;
      } else {
        const float level = std::trunc((x - s.level_x) / s.level_step + 1.5f);
        g_level_target = static_cast<int>(std::clamp(level, 0.0f, static_cast<float>(s.level_max)));
      }
    } else {
      g_value_steps += x >= (s.value_x0 + s.value_x1) * 0.5f ? 1 : -1;
    }
  } else if (t == s.value_cell) {
    g_value_steps += 1;
  } else if (s.confirm) {
    g_confirm = true;
  }
}

}  // namespace

void clear_walk() {
  clear_cells();
  g_tab_target = -1;
  // A tap outstanding from the last screen would make the next walk give up
  // at once when the cursor comes back where it was.
  g_step_from = -1;
  g_steps = 0;
  g_cooldown = 0;
}

void screen_hover(Context&, std::uint8_t* base, const Screen& s, std::uint32_t object) {
  const auto cell_count = static_cast<int>(s.cells.size());
  int k = cell_count;
  if (s.count_offset != 0 && object != 0) k = std::min<int>(k, peek8(base, object + s.count_offset));
  const int d = cursor_value(base, s, object);
  const int e = s.modulo != 0 ? d % s.modulo : d;
  int h = e;
  if (!s.values.empty()) {
    h = -1;
    for (int i = 0; i < static_cast<int>(s.values.size()); ++i)
      if (e >= 0 && s.values[static_cast<std::size_t>(i)] == static_cast<std::uint32_t>(e)) h = i;
  }

  keep_hover();
  float x = 0;
  float y = 0;
  const bool pointing = canvas_position(x, y);
  int t = -1;
  if (pointing) {
    for (int i = 0; i < cell_count; ++i) {
      if (s.cells[static_cast<std::size_t>(i)].contains(x, y)) {
        t = i;
        break;
      }
    }
  }
  if (t >= 0 && s.flag_offset != 0 && object != 0) {
    const std::uint32_t page = peek16s(base, object + s.flag_page_offset);
    const std::uint32_t flag = object + s.flag_offset + page * static_cast<std::uint32_t>(s.modulo) +
                               static_cast<std::uint32_t>(t);
    if (peek8(base, flag) & 0x80u) t = -1;
  }

  if (g_switches.probe && (&s != g_logged_screen || d != g_logged_cursor)) {
    const std::uint32_t shown = recognised_object();
    const std::uint32_t make = recorded(g_make);
    std::printf("menu probe: frame %u screen %s cursor %d sub %u mode %u\n", frame(), s.name, d,
                shown != 0 ? peek32(base, shown + 0x290u) : 0u, make != 0 ? peek32(base, make + 0x874u) : 0u);
  }
  g_logged_screen = &s;
  g_logged_cursor = d;

  if (pointing) {
    if ((x != g_last_x || y != g_last_y) && t >= 0) g_target = t;
    g_last_x = x;
    g_last_y = y;
  }

  while (take_click()) {
    if (pointing && !s.tabs.empty()) {
      for (int i = 0; i < static_cast<int>(s.tabs.size()); ++i) {
        if (s.tabs[static_cast<std::size_t>(i)].contains(x, y)) {
          g_tab_target = i;
          g_target = -1;
          g_confirm = false;
        }
      }
    }
    if (t < 0) continue;
    click_cell(s, t, x);
  }

  if (g_cooldown > 0) {
    --g_cooldown;
    return;
  }

  if (g_tab_target >= 0) {
    const int c = object != 0 ? static_cast<std::int32_t>(peek16s(base, object + s.tab_offset)) : -1;
    if (c >= 0 && c != g_tab_target && c < static_cast<int>(s.tabs.size())) {
      ++g_steps;
      if (g_steps < kTabSteps) {
        tap(g_tab_target < c ? kButtonLeft : kButtonRight);
        g_cooldown = kCooldown;
        return;
      }
    }
    g_tab_target = -1;
    g_steps = 0;
  }

  int o = g_target;
  if (o >= k || h < 0 || h >= k) {
    clear_cells();
    return;
  }
  if (g_step_from >= 0) {
    bool give_up = g_step_from == e && h != o;  // the last tap did not move the cursor
    if (!give_up) give_up = ++g_steps > 2 * k + 2;
    if (give_up) {
      g_target = -1;
      g_confirm = false;
      g_step_from = -1;
      g_steps = 0;
      arrive(base, s, object, h, e, -1);
      return;
    }
  }
  g_step_from = -1;
  if (o < 0) {
    g_steps = 0;
    arrive(base, s, object, h, e, o);
    return;
  }
  if (h == o || s.cursor_offset == 0) {
    arrive(base, s, object, h, e, o);
    return;
  }
  g_step_from = e;
  const unsigned bits = direction(s, h, o);
  if (bits == 0) {
    g_target = -1;
    return;
  }
  walking_tap(s, bits, e, g_target);
}

void analog_update(Context& ctx, std::uint8_t* base, const Analog& pad, std::uint32_t object) {
  keep_hover();
  float x = 0;
  float y = 0;
  if (!canvas_position(x, y)) return;
  const bool flat = pad.y_offset == 0;
  const bool inside = pad.x0 - 24 <= x && x <= pad.x0 + pad.width + 24 &&
                      (flat ? pad.y0 - 28 <= y && y <= pad.y0 + 28 : pad.y0 - 24 <= y && y <= pad.y0 + pad.height + 24);
  const float prev_x = g_analog_x;
  const float prev_y = g_analog_y;
  g_analog_x = x;
  g_analog_y = y;
  const bool clicked = take_all_clicks() > 0 && inside;
  if (!inside || object == 0) return;
  if (x == prev_x && y == prev_y && !clicked) return;
  const float u = std::clamp((x - pad.x0) / pad.width, 0.0f, 1.0f);
  float v = 0;
  bool changed = false;
  // The values go into the character-making object only where it is in
  // committed memory.
  if (!guest_committed(std::uint64_t{object} + pad.x_offset, 4) ||
      (!flat && !guest_committed(std::uint64_t{object} + pad.y_offset, 4)))
    return;
  if (flat) {
    const auto value = static_cast<std::int32_t>(std::lroundf(pad.range_x * u));
    const std::uint32_t at = object + pad.x_offset;
    changed = static_cast<std::int32_t>(peek32(base, at)) != value;
    ppc::store32(base, at, static_cast<std::uint32_t>(value));
  } else {
    v = std::clamp((y - pad.y0) / pad.height, 0.0f, 1.0f);
    const float vx = std::roundf(pad.range_x * u);
    const float vy = std::roundf(pad.range_y * v);
    changed = load_float(base, object + pad.x_offset) != vx || load_float(base, object + pad.y_offset) != vy;
    store_float(base, object + pad.x_offset, vx);
    store_float(base, object + pad.y_offset, vy);
  }
  if (changed) {
    if (g_switches.probe)
      std::printf("menu probe: frame %u analog %s %.0f, %.0f\n", frame(), pad.name, static_cast<double>(u * pad.range_x),
                  static_cast<double>(v * pad.range_y));
    const Context saved = ctx;
    ctx.gpr[1] = saved.gpr[1] - 0x40u;
    ctx.gpr[3] = object;
    pad.refresh(ctx, base);
    ctx = saved;
  }
  if (clicked) tap(kButtonA);
}

void field_prompt(Context& ctx, std::uint8_t* base) {
  const std::uint32_t game = game_object(base);
  const std::uint32_t menu = field_menu_object(base);
  if (menu == 0 || game == 0 || peek8(base, game + 0x48u) == 0 || peek8(base, menu + 0x4Cu) == 0 ||
      peek8(base, menu + 0x34u) != 1 || peek8(base, menu + 0x52u) != 5 || peek8(base, menu + 0x35u) != 0)
    return;
  const Cells buttons{810, 666, 301, 0, 102, 22, 2, 1};
  const std::uint64_t r = hover_cells(buttons, 2, g_abandon_x, g_abandon_y);
  const std::int32_t h = hover_index(r);
  if (h < 0) return;
  if (r & (kMovedBit | kClickedBit)) {
    if (peek32(base, menu + 0x204u) != static_cast<std::uint32_t>(h)) {
      ppc::store32(base, menu + 0x204u, static_cast<std::uint32_t>(h));
      cursor_sound(ctx, base);
    }
  }
  if (r & kClickedBit) tap(kButtonA);
}

}  // namespace zorv::game::menu
