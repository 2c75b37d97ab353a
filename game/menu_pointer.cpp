// The menu pointer: while a game menu is open the host mouse points and
// clicks in it. A hook on the game's per-frame pad update recognises the
// menu screen that is showing, turns the pointer on and off, offers clicks
// to the hooks that follow the pointer, and then walks the game's cursor to
// the hovered choice.
#include <cstdio>
#include <mutex>
#include <set>
#include <string_view>
#include <utility>

#include "game/hooks.h"
#include "game/menu_internal.h"
#include "ppc/call_layer.h"
#include "ppc/guest.h"
#include "recomp/out/translated.h"

namespace zorv::game {

namespace menu {

namespace {

using ppc::Context;

constexpr std::uint32_t kPadUpdate = 0x020E0CFCu;
// Frames the pointer stays on after the last menu sign.
constexpr int kOpenFrames = 8;

std::mutex g_callers_m;  // guards g_callers
std::set<std::uint32_t> g_callers;

// The pad update's own state.
int g_open_frames = 0;
bool g_open = false;
const Screen* g_screen = nullptr;
std::uint32_t g_object = 0;
const Analog* g_analog = nullptr;

// An age test of a recorded frame stamp: fewer than `frames` pad updates ago
// (unsigned, so the wrap of the frame counter is harmless).
bool within(std::uint32_t now, const std::atomic<std::uint32_t>& stamp, std::uint32_t frames) {
  return now - recorded(stamp) < frames;
}

const Screen* first_screen(std::uint32_t kind, const auto& test) {
  for (const Screen& s : screens())
    if (s.kind == kind && test(s)) return &s;
  return nullptr;
}

const Analog* analog(const char* name) {
  for (const Analog& a : analogs())
    if (std::string_view(a.name) == name) return &a;
  return nullptr;
}

// The character-making screens; the object is the character-making object.
void recognise_making(const std::uint8_t* base, std::uint32_t make) {
  const std::uint32_t a = peek32(base, make + 0x868u);  // step
  const std::uint32_t b = peek32(base, make + 0x874u);  // mode
  const std::uint32_t c = peek32(base, make + 0x884u);  // list cursor
  g_object = make;
  if (b == 2 && a == 3) {
    g_analog = analog("skin tone");
  } else if (b == 3 && a == 5) {
    g_analog = analog("clothing gradient");
  } else if (b == 3 && a == 9) {
    g_analog = analog("hair gradient");
  } else if (b == 2 && a == 0) {
    g_screen = (c >= 1 && c <= 11) ? first_screen(2, [](const Screen&) { return true; }) : nullptr;
  } else if (b == 2) {
    g_screen = first_screen(3, [a](const Screen& s) { return s.id == a; });
  } else if (b == 3 && a != 0) {
    g_screen = nullptr;
  } else {
    g_screen = first_screen(4, [b](const Screen& s) { return s.id == b; });
  }
}

// The general path: start-menu screens, prompts, the guild-card list, the
// field menu and the option pages.
void recognise_general(const std::uint8_t* base, std::uint32_t now) {
  const std::uint32_t game = game_object(base);
  const std::uint32_t widget = start_menu_widget();
  const std::uint32_t menu = field_menu_object(base);
  g_screen = nullptr;
  auto found = [](const Screen* s, std::uint32_t object) {
    if (s == nullptr) return false;
    g_screen = s;
    g_object = object;
    return true;
  };

  // Screens with a second widget value win over those of the same state
  // without one.
  const bool widget_allowed = game != 0 && widget != 0 && peek8(base, game + 0x48u) == 0;
  if (widget_allowed) {
    const std::uint32_t state = peek32(base, widget + 0x2A0u);
    if (found(first_screen(0,
                           [&](const Screen& s) {
                             return s.sub_offset != 0 && s.id == state && s.sub_value == peek32(base, widget + s.sub_offset);
                           }),
              widget))
      return;
  }
  if (within(now, g_two_choice_frame, 3)) return;  // the yes/no hook drives it
  if (within(now, g_message_frame, 3)) {
    g_screen = &message_box();
    return;
  }
  const std::uint32_t card = recorded(g_card);
  if (card != 0 && now - recorded(g_card_frame) <= 2 && guest_committed(std::uint64_t{card} + 0x3D2u, 1) &&
      peek8(base, card + 0x3D2u) == 0) {
    if (found(first_screen(7, [](const Screen&) { return true; }), card)) return;
  }
  if (game != 0 && menu != 0 && peek8(base, game + 0x48u) != 0 && peek8(base, menu + 0x4Cu) != 0) {
    const std::uint32_t level = peek8(base, menu + 0x34u);
    if (level == 0) {
      found(first_screen(5, [](const Screen&) { return true; }), menu);
    } else if (level == 1) {
      const std::uint32_t page = peek8(base, menu + 0x52u);
      const std::uint32_t item = peek8(base, menu + 0x35u);
      found(first_screen(6, [&](const Screen& s) { return s.id == page && s.sub_value == item; }), menu);
    }
    return;
  }
  if (now - recorded(g_option_frame) <= 2) {
    const std::uint32_t page = recorded(g_option_page);
    if (found(first_screen(1, [page](const Screen& s) { return s.id == page; }), recorded(g_option))) return;
  }
  if (widget_allowed) {
    const std::uint32_t state = peek32(base, widget + 0x2A0u);
    found(first_screen(0,
                       [&](const Screen& s) {
                         return s.id == state && (s.sub_offset == 0 || s.sub_value == peek32(base, widget + s.sub_offset));
                       }),
          widget);
  }
}

void recognise(const std::uint8_t* base, std::uint32_t now) {
  g_analog = nullptr;
  if (!g_pointer.tap) {
    g_screen = nullptr;
    return;
  }
  const std::uint32_t make = recorded(g_make);
  const std::uint32_t widget = start_menu_widget();
  const bool making =
      within(now, g_make_frame, 3) || (widget != 0 && make != 0 && peek32(base, widget + 0x2A0u) == 10);
  if (making && make != 0) {
    g_screen = nullptr;
    recognise_making(base, make);
  } else {
    recognise_general(base, now);
  }
  if (g_screen != nullptr || g_analog != nullptr) keep_hover();
}

// The pointer is on outside play, and in play while the field menu is open
// or a hooked menu or prompt ran in one of the last 8 pad updates.
void pointer_on_off(const std::uint8_t* base, std::uint32_t now) {
  const std::uint32_t game = game_object(base);
  const std::uint32_t menu = field_menu_object(base);
  const bool lobby = g_lobby_menu.exchange(false, std::memory_order_relaxed);
  const bool prompt = g_prompt.exchange(false, std::memory_order_relaxed);
  if (game == 0 || peek8(base, game + 0x48u) == 0 || (menu != 0 && peek8(base, menu + 0x4Cu) != 0) || lobby ||
      prompt) {
    g_open_frames = kOpenFrames;
  } else if (g_open_frames > 0) {
    --g_open_frames;
  }
  const bool open = g_open_frames > 0;
  if (g_switches.probe && open != g_open) std::printf("menu probe: frame %u pointer %s\n", now, open ? "on" : "off");
  g_open = open;
  if (g_pointer.menu_open) g_pointer.menu_open(open);
}

// Clicks go to the hooks while one of them keeps the hover alive; otherwise
// a click acts as the A button.
void click_window() {
  const int n = g_pointer.take_clicks ? g_pointer.take_clicks() : 0;
  if (g_hover_frames.load(std::memory_order_relaxed) > 0) {
    g_clicks.fetch_add(n, std::memory_order_relaxed);
    g_hover_frames.fetch_sub(1, std::memory_order_relaxed);
  } else {
    g_clicks.exchange(0, std::memory_order_relaxed);
    if (n != 0) tap(kButtonA);
  }
}

void pad_update(Context& ctx, std::uint8_t* base) {
  sub_020E0CFC__orig(ctx, base);
  const std::uint32_t now = g_frame.fetch_add(1, std::memory_order_relaxed) + 1;
  if (g_switches.learn) learn_step(base);
  if (g_switches.probe) probe_step(base);
  clear_callers();
  hunt_step(base);
  snapshot_step(base);
  recognise(base, now);
  pointer_on_off(base, now);
  click_window();
  if (g_screen != nullptr) {
    screen_hover(ctx, base, *g_screen, g_screen->use_menu ? field_menu_object(base) : g_object);
  } else {
    clear_walk();
  }
  if (g_analog != nullptr) analog_update(ctx, base, *g_analog, g_object);
  field_prompt(ctx, base);
}

}  // namespace

bool take_click() {
  int n = g_clicks.load(std::memory_order_relaxed);
  while (n > 0) {
    if (g_clicks.compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) return true;
  }
  return false;
}

int take_all_clicks() {
  int taken = 0;
  while (take_click()) ++taken;
  return taken;
}

void tap(unsigned buttons) {
  if (g_pointer.tap) g_pointer.tap(buttons);
}

bool canvas_position(float& x, float& y) {
  float px = 0;
  float py = 0;
  if (!g_pointer.position || !g_pointer.position(px, py)) return false;
  x = px * kCanvasWidth;
  y = py * kCanvasHeight;
  return true;
}

std::uint32_t recognised_object() { return g_object; }
const Screen* recognised_screen() { return g_screen; }
const Analog* recognised_analog() { return g_analog; }

void record_caller(std::uint32_t key) {
  std::lock_guard<std::mutex> lock(g_callers_m);
  g_callers.insert(key);
}

std::set<std::uint32_t> callers() {
  std::lock_guard<std::mutex> lock(g_callers_m);
  return g_callers;
}

void clear_callers() {
  std::lock_guard<std::mutex> lock(g_callers_m);
  g_callers.clear();
}

}  // namespace menu

void register_menu_mouse(Pointer pointer) {
  menu::g_pointer = std::move(pointer);
  menu::read_switches();
  ppc::set_override(menu::kPadUpdate, menu::pad_update);
  menu::install_screen_hooks();
  if (menu::g_switches.learn) menu::install_learn_hooks();
}

bool menu_pointer(float& x, float& y) {
  menu::keep_hover();
  return menu::canvas_position(x, y);
}

bool menu_click() { return menu::take_click(); }

void menu_confirm() { menu::tap(menu::kButtonA); }

}  // namespace zorv::game
