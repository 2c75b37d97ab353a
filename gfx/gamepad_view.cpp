#include "gfx/gamepad_view.h"

#include <cstdio>

namespace zorv::gfx {

std::atomic<int> g_gamepad_view{0};

void cycle_gamepad_view() {
  static char const* const names[3] = {"hidden", "picture-in-picture", "GamePad only"};
  int v = (g_gamepad_view.load() + 1) % 3;
  if (v < 0) v = 0;
  g_gamepad_view.store(v);
  std::printf("GamePad screen: %s\n", names[v]);
  std::fflush(stdout);
}

}  // namespace zorv::gfx
