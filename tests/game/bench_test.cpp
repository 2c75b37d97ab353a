// The hook bench itself: every stand-in body that the hooks replace or call
// reaches the bench, through the dispatchers and the function table.
#include <gtest/gtest.h>

#include <set>

#include "ppc/call_layer.h"
#include "tests/support/hooks/bench.h"
#include "tests/support/hooks/guest.h"
#include "tests/support/hooks/pointer.h"

namespace {

using zorv::bench::Guest;

TEST(HookBench, EveryBodyRecordsItsCallAndLeavesR3) {
  Guest& g = Guest::get();
  zorv::bench::reset();
  std::vector<std::uint32_t> all = zorv::bench::overridable_functions();
  const std::vector<std::uint32_t>& direct = zorv::bench::hook_game_functions();
  EXPECT_EQ(all.size(), 62u);
  EXPECT_EQ(direct.size(), 29u);
  all.insert(all.end(), direct.begin(), direct.end());
  EXPECT_EQ(std::set<std::uint32_t>(all.begin(), all.end()).size(), 91u) << "the two lists overlap";
  for (std::uint32_t address : all) {
    zorv::ppc::Context c = g.context();
    for (unsigned r = 3; r <= 10; ++r) c.gpr[r] = address + r;
    c.fpr[1].ps0 = 2.5;
    c.lr = 0x02000100u;
    // An indirect call finds the function in the table (the dispatcher for an
    // overridable one, whose slot is empty, so the translated body runs).
    zorv::ppc::call_indirect(c, g.base(), address);
    EXPECT_EQ(c.gpr[3], address + 3) << std::hex << address;
    const std::vector<zorv::bench::Call> calls = zorv::bench::calls_to(address);
    ASSERT_EQ(calls.size(), 1u) << std::hex << address;
    EXPECT_EQ(calls[0].r1, zorv::bench::kStackTop);
    for (unsigned r = 3; r <= 10; ++r) EXPECT_EQ(calls[0].arg(r), address + r);
    EXPECT_EQ(calls[0].f1, 2.5);
    EXPECT_EQ(calls[0].lr, 0x02000100u);
  }
  EXPECT_EQ(zorv::bench::calls().size(), 91u);

  // A programmed body answers; an empty one restores the default.
  zorv::bench::program(0x02119CE0u, zorv::bench::returns(7));
  zorv::ppc::Context c = g.context();
  zorv::ppc::call_indirect(c, g.base(), 0x02119CE0u);
  EXPECT_EQ(c.gpr[3], 7u);
  zorv::bench::program(0x02119CE0u, {});
  c.gpr[3] = 9;
  zorv::ppc::call_indirect(c, g.base(), 0x02119CE0u);
  EXPECT_EQ(c.gpr[3], 9u);
  EXPECT_EQ(zorv::bench::count(0x02119CE0u), 3u);
}

TEST(HookBench, ScriptedPointerMovesTheGuestCursorAndHandsClicksOverOnce) {
  Guest& g = Guest::get();
  g.clear();
  zorv::bench::ScriptedPointer script;
  zorv::game::Pointer p = script.pointer();
  float x = -1, y = -1;
  EXPECT_FALSE(p.position(x, y));
  script.place(960, 540);
  ASSERT_TRUE(p.position(x, y));
  EXPECT_EQ(x, 0.5f);
  EXPECT_EQ(y, 0.5f);
  script.click(2);
  EXPECT_EQ(p.take_clicks(), 2);
  EXPECT_EQ(p.take_clicks(), 0);
  p.menu_open(true);
  p.menu_open(false);
  EXPECT_EQ(script.menu_opens(), (std::vector<bool>{true, false}));

  const std::uint32_t cursor = g.object(16).at;
  g.put16(cursor, 1);
  script.move_cursor(g.base(), cursor, 2, 1, 3, 0, 4);
  p.tap(0x0100);  // DOWN
  EXPECT_EQ(g.get16(cursor), 2u);
  p.tap(0x0400);  // RIGHT, held at the last row
  EXPECT_EQ(g.get16(cursor), 4u);
  p.tap(0x0800);  // LEFT
  p.tap(0x0200);  // UP
  p.tap(0x0200);  // UP, held at the first row
  EXPECT_EQ(g.get16(cursor), 0u);
  EXPECT_EQ(script.taps(), (std::vector<unsigned>{0x0100, 0x0400, 0x0800, 0x0200, 0x0200}));
  EXPECT_EQ(script.position_reads(), 2);
}

}  // namespace
