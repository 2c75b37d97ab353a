/*
 * Holds the window's GamePad view number and steps it in a compare-and-swap loop, so two racing
 * callers each move it one step.
 */
#include "gfx/gamepad_view.h"

#include <cstdio>

namespace zorv::gfx {

std::atomic<int> g_gamepad_view{0};

void cycle_gamepad_view() {
  static char const* const kNames[3] = {"hidden", "picture-in-picture", "GamePad only"};
  int old = g_gamepad_view.load();
  int next = 0;
  do {
    next = old >= 0 && old < 2 ? old + 1 : 0;
  } while (!g_gamepad_view.compare_exchange_weak(old, next));
  std::printf("GamePad screen: %s\n", kNames[next]);
  std::fflush(stdout);
}

}  // namespace zorv::gfx
