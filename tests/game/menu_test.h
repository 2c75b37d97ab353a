// Shared by the menu-pointer tests: the menu hooks registered with a scripted
// pointer, the game's pad update called frame by frame, and the game objects
// that the screen recognition reads. The hooks' state is process-wide, so
// each test runs its scenario in a child process (expect_in_child).
#pragma once

#include <cstdint>

#include "game/hooks.h"
#include "game/menu_internal.h"
#include "hook_test.h"
#include "tests/support/hooks/pointer.h"

namespace zorv::test {

inline constexpr std::uint32_t kPadUpdate = 0x020E0CFCu;
inline constexpr std::uint32_t kStartMenuStep = 0x027695A0u;
inline constexpr std::uint32_t kCursorSound = 0x020BFC74u;
inline constexpr std::uint32_t kGameWord = 0x101FDB9Cu;
inline constexpr std::uint32_t kMenuWord = 0x10314980u;
// A guest address in no committed window of the bench.
inline constexpr std::uint32_t kNowhere = bench::kDataEnd + 0x100000u;

// The script's callbacks without tap (no recognition, no taps).
inline game::Pointer without_tap(const bench::ScriptedPointer& script) {
  game::Pointer p = script.pointer();
  p.tap = nullptr;
  return p;
}

struct MenuBench {
  bench::Guest& g = fresh_guest();
  bench::ScriptedPointer pointer;
  ppc::Context ctx = g.context();

  // Registers the menu hooks with the scripted pointer (or with the given
  // callbacks), and the start-menu hook that records the widget.
  explicit MenuBench(bool with_pointer = true) {
    game::register_boot_prompts(false);
    game::register_menu_mouse(with_pointer ? pointer.pointer() : game::Pointer{});
  }
  explicit MenuBench(game::Pointer callbacks) {
    game::register_boot_prompts(false);
    game::register_menu_mouse(std::move(callbacks));
  }

  // One game frame: the pad update; the hook frame it was.
  std::uint32_t frame() {
    call(ctx, kPadUpdate);
    return game::menu::frame();
  }
  // Pad updates until the hook frame counter reaches n.
  void run_to(std::uint32_t n) {
    while (game::menu::frame() < n) frame();
  }

  // The game object outside play (in_play false) or in play.
  bench::Object game(bool in_play) {
    bench::Object o = g.object(0x100).u8(0x48, in_play ? 1 : 0);
    g.put32(kGameWord, o.at);
    return o;
  }
  // The start-menu widget in the given state, recorded by the start-menu step.
  bench::Object widget(std::uint32_t state) {
    bench::Object w = g.object(0x400).u32(0x2A0, state);
    ppc::Context c = g.context();
    c.gpr[3] = w.at;
    call(c, kStartMenuStep);
    return w;
  }
  // The field menu, open, at a level, page and item.
  bench::Object field_menu(std::uint8_t level, std::uint8_t page = 0, std::uint8_t item = 0) {
    bench::Object m = g.object(0x400).u8(0x4C, 1).u8(0x34, level).u8(0x52, page).u8(0x35, item);
    g.put32(kMenuWord, m.at);
    return m;
  }
  // The character-making object at a step and mode, seen by its hook now.
  bench::Object making(std::uint32_t step, std::uint32_t mode, std::uint32_t list_cursor = 0) {
    bench::Object m = g.object(0x1000).u32(0x868, step).u32(0x874, mode).u32(0x884, list_cursor);
    game::menu::record(game::menu::g_make, m.at);
    game::menu::record(game::menu::g_make_frame, game::menu::frame());
    return m;
  }
};

}  // namespace zorv::test
