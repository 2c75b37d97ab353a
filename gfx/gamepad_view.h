// Which GamePad picture the window shows: 0 hidden, 1 picture-in-picture,
// 2 GamePad only. The GX2 front end reads it at every frame end.
#pragma once

#include <atomic>

namespace zorv::gfx {

extern std::atomic<int> g_gamepad_view;

// The F3 key: moves to the next view and prints "GamePad screen: <name>".
void cycle_gamepad_view();

}  // namespace zorv::gfx
