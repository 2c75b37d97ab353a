// A scripted menu pointer for the menu hooks: the four callables of
// zorv::game::Pointer answer from a script that the test sets, and record
// what the hooks asked of them. Safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "game/hooks.h"

namespace zorv::bench {

class ScriptedPointer {
 public:
  ScriptedPointer();

  // The four callables; copies share this script.
  game::Pointer pointer() const;

  // The pointer is over the game picture at (x, y) on the 1920 x 1080 menu
  // canvas: position() answers x / 1920 and y / 1080, as host input answers
  // the fractions of the picture. (Most whole canvas points come back exactly
  // from the hooks' mapping; a few, such as x 63, do not exist in float.)
  void place(float x, float y);
  // The pointer is outside the picture: position() answers false.
  void leave();
  // Clicks waiting to be taken; take_clicks() hands them over once.
  void click(int n = 1);
  // From now on every tap also moves a guest cursor word as the game's own
  // pad handling would: DOWN adds step and UP takes it away, RIGHT adds
  // side_step and LEFT takes it away, the result held in [min, max]. The word
  // is a big-endian s16 (width 2) or s32 (width 4).
  void move_cursor(std::uint8_t* base, std::uint32_t address, unsigned width, int step, int side_step, int min,
                   int max);

  // What the hooks did: the button masks tapped and the menu_open values,
  // in order; the number of position() calls.
  std::vector<unsigned> taps() const;
  std::vector<bool> menu_opens() const;
  int position_reads() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace zorv::bench
