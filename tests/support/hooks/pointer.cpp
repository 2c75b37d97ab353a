/*
 * Answers the hooks' pointer calls from one mutex-guarded state that the test writes through the
 * class's setters. Each callable holds its own shared_ptr to that state, so it outlives the
 * ScriptedPointer, and later setter calls reach pointers already handed out.
 */
#include "tests/support/hooks/pointer.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "ppc/guest.h"

namespace zorv::bench {

struct ScriptedPointer::State {
  std::mutex m;
  bool inside = false;
  float x = 0;
  float y = 0;
  int clicks = 0;
  int reads = 0;
  std::vector<unsigned> taps;
  std::vector<bool> menu_opens;
  // the cursor that taps move
  std::uint8_t* base = nullptr;
  std::uint32_t cursor = 0;
  unsigned width = 0;
  int step = 0;
  int side_step = 0;
  int min = 0;
  int max = 0;

  // Runs with m already held by the tap callable, so it must not lock again. The bits of a mask
  // add up: with step 1 and side_step 5, mask 0x0500 moves the cursor by 6, and opposite
  // directions cancel.
  void move(unsigned buttons) {
    if (base == nullptr) return;
    int delta = 0;
    if (buttons & 0x0100u) delta += step;       // DOWN
    if (buttons & 0x0200u) delta -= step;       // UP
    if (buttons & 0x0400u) delta += side_step;  // RIGHT
    if (buttons & 0x0800u) delta -= side_step;  // LEFT
    if (width == 2) {
      // The signed cast makes 0xFFFF count as -1. Adding in int keeps the sum from wrapping at 16
      // bits before the clamp, which needs min <= max.
      const int v = std::clamp(static_cast<int>(static_cast<std::int16_t>(ppc::load16(base, cursor))) + delta, min, max);
      ppc::store16(base, cursor, static_cast<std::uint16_t>(static_cast<std::int16_t>(v)));
    } else {
      const int v = std::clamp(static_cast<int>(static_cast<std::int32_t>(ppc::load32(base, cursor))) + delta, min, max);
      ppc::store32(base, cursor, static_cast<std::uint32_t>(v));
    }
  }
};

ScriptedPointer::ScriptedPointer() : state_(std::make_shared<State>()) {}

game::Pointer ScriptedPointer::pointer() const {
  std::shared_ptr<State> s = state_;
  game::Pointer p;
  p.menu_open = [s](bool open) {
    std::lock_guard<std::mutex> lock(s->m);
    s->menu_opens.push_back(open);
  };
  p.position = [s](float& x, float& y) {
    std::lock_guard<std::mutex> lock(s->m);
    // Counted before the inside test, so calls answered with false count too; x and y are then
    // left untouched.
    ++s->reads;
    if (!s->inside) return false;
    x = s->x;
    y = s->y;
    return true;
  };
  p.take_clicks = [s] {
    std::lock_guard<std::mutex> lock(s->m);
    return std::exchange(s->clicks, 0);
  };
  p.tap = [s](unsigned buttons) {
    std::lock_guard<std::mutex> lock(s->m);
    s->taps.push_back(buttons);
    s->move(buttons);
  };
  return p;
}

void ScriptedPointer::place(float x, float y) {
  std::lock_guard<std::mutex> lock(state_->m);
  state_->inside = true;
  state_->x = x / 1920.0f;
  state_->y = y / 1080.0f;
}

void ScriptedPointer::leave() {
  std::lock_guard<std::mutex> lock(state_->m);
  state_->inside = false;
}

void ScriptedPointer::click(int n) {
  std::lock_guard<std::mutex> lock(state_->m);
  state_->clicks += n;
}

void ScriptedPointer::move_cursor(std::uint8_t* base, std::uint32_t address, unsigned width, int step, int side_step,
                                  int min, int max) {
  std::lock_guard<std::mutex> lock(state_->m);
  state_->base = base;
  state_->cursor = address;
  // Any width but 2 becomes 4, matching the two branches of move().
  state_->width = width == 2 ? 2 : 4;
  state_->step = step;
  state_->side_step = side_step;
  state_->min = min;
  state_->max = max;
}

// The copy is made under the lock, so the caller can inspect it while hooks go on tapping.
std::vector<unsigned> ScriptedPointer::taps() const {
  std::lock_guard<std::mutex> lock(state_->m);
  return state_->taps;
}

std::vector<bool> ScriptedPointer::menu_opens() const {
  std::lock_guard<std::mutex> lock(state_->m);
  return state_->menu_opens;
}

int ScriptedPointer::position_reads() const {
  std::lock_guard<std::mutex> lock(state_->m);
  return state_->reads;
}

}  // namespace zorv::bench
