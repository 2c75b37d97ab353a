// Draw filters, frame limit, monster HP, carving, wind pressure and grab
// escape.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "game/hooks.h"
#include "hook_test.h"

namespace {

using zorv::bench::Guest;
using zorv::test::call;
using zorv::test::expect_in_child;
using zorv::test::fresh_guest;

// Tests each gameplay hook as a wrapper around a game function whose body the bench scripts. A
// test takes a fresh guest, registers the hook, calls the function's address through the call
// layer and then compares guest memory, call counts or the printed line. Monster and Windy build
// the linked guest objects that their hooks walk. The tests run in child processes, so a hook
// registered in one does not reach the next.
constexpr std::uint32_t kBloom = 0x02A7830Cu;
constexpr std::uint32_t kDof = 0x02A8504Cu;
constexpr std::uint32_t kBokeh = 0x02A79F90u;

TEST(Filters, EachPassRunsOnlyWhileItsFilterIsOn) {
  struct Case {
    bool bloom, dof;
  } cases[] = {{true, true}, {false, true}, {true, false}, {false, false}};
  for (const Case& at_start : cases) {
    expect_in_child([&] {
      Guest& g = fresh_guest();
      zorv::game::register_filters(at_start.bloom, at_start.dof);
      auto draws = [&](bool bloom, bool dof) {
        // Clears the call counts, so the checks below see only this round's three calls and expect
        // 0 or 1 for each.
        zorv::bench::reset();
        for (std::uint32_t address : {kBloom, kDof, kBokeh}) {
          zorv::ppc::Context c = g.context();
          call(c, address);
        }
        EXPECT_EQ(zorv::bench::count(kBloom), bloom ? 1u : 0u);
        EXPECT_EQ(zorv::bench::count(kDof), dof ? 1u : 0u);
        EXPECT_EQ(zorv::bench::count(kBokeh), dof ? 1u : 0u) << "bokeh follows depth of field";
      };
      // The first round checks the state given at registration, before set_filters has been called
      // at all.
      draws(at_start.bloom, at_start.dof);
      // Switched while the game runs.
      for (const Case& now : cases) {
        // The list also contains the state already in force, so setting the same filters again is
        // covered too.
        zorv::game::set_filters(now.bloom, now.dof);
        draws(now.bloom, now.dof);
      }
    });
  }
}

TEST(FrameLimit, TheGameWaitsOnlyWithoutHostPacing) {
  for (bool own_pacing : {true, false}) {
    expect_in_child([&] {
      Guest& g = fresh_guest();
      zorv::game::register_frame_limit(own_pacing);
      zorv::ppc::Context c = g.context();
      call(c, 0x02BBFD3Cu);
      EXPECT_EQ(zorv::bench::count(0x02BBFD3Cu), own_pacing ? 0u : 1u);
    });
  }
}

// A monster, its stat record and the quest data of the HP rule.
struct Monster {
  // Members are initialised in the order they are declared: the guest is cleared first and the
  // objects are placed in it afterwards.
  Guest& g = fresh_guest();
  std::uint32_t o = g.object(0x2000).u8(0xE33, 12).at;
  std::uint32_t s = g.object(0x1000).u8(0x8E8, 3).at;
  std::uint32_t game = g.object(0x400).at;
  std::uint32_t quest = g.object(0x400).u32(0x1E4, 0).u8(0x24F, 5).at;
  // Links the objects as the hook finds them: the monster's +0x1BE0 leads to the stat record, and
  // 0x1031537C leads through +0xB050 and +0x3C to the quest with its flags and rank.
  Monster() {
    g.put32(o + 0x1BE0u, s);
    g.put32(0x101FDB9Cu, game);
    g.put32(0x103147A0u, g.object(0x6000).u16(0x522C, 17).at);
    const std::uint32_t b = g.object(0x100).u32(0x3C, quest).at;
    g.put32(0x1031537Cu, g.object(0xC000).u32(0xB050, b).at);
  }
  // The game sets the maximum to hp; the hook then applies its rule.
  std::string set_max_hp(std::uint32_t hp) {
    // The scripted original writes the HP during the call, so the hook has to read it afterwards.
    // The body keeps a pointer to this Monster and must not run once the object is gone.
    zorv::bench::program(0x0259FB84u, [this, hp](zorv::ppc::Context&, std::uint8_t*) { g.put32(s + 0x8BCu, hp); });
    zorv::bench::CaptureStdout out;
    zorv::ppc::Context c = g.context();
    c.gpr[3] = o;
    c.gpr[4] = 900;
    call(c, 0x0259FB84u);
    return out.take();
  }
};

// The result is 65 percent, cut to a whole number and at least 1: 7 gives 4.55 and so 4, while 1
// gives 0.65 and is raised to 1. The largest input shows single precision: it rounds to 2^32, and
// times the float nearest 0.65 that is 2791728640, where exact arithmetic would give 2791728741.
// Flag 0x10, flag 0x00100000 or a game byte of 1 keeps the full HP.
TEST(MonsterHp, LoweredTo65PercentUnlessTheQuestSaysOtherwise) {
  expect_in_child([] {
    zorv::game::register_monster_hp();
    struct Case {
      std::uint32_t hp;
      std::uint32_t flags;
      std::uint8_t game_byte;
      std::uint32_t expected;
    } cases[] = {
        {1000, 0, 0, 650}, {7, 0, 0, 4}, {1, 0, 0, 1}, {0, 0, 0, 1}, {4294967295u, 0, 0, 2791728640u},
        {1000, 0x10, 0, 1000}, {1000, 0x00100000, 0, 1000}, {1000, 0x00200001, 0, 650}, {1000, 0, 1, 1000},
        {1000, 0, 2, 650},
    };
    for (const Case& k : cases) {
      SCOPED_TRACE(testing::Message() << k.hp << " flags " << k.flags << " byte " << int{k.game_byte});
      Monster m;
      m.g.put32(m.quest + 0x1E4u, k.flags);
      m.g.put8(m.game + 0x1B9u, k.game_byte);
      const std::string line = m.set_max_hp(k.hp);
      EXPECT_EQ(m.g.get32(m.s + 0x8BCu), k.expected);
      char want[200];
      std::snprintf(want, sizeof want,
                    "monster hp: em012 base 900 -> %u -> %u (stat row 3; quest 17 rank 5 flags %08X sGame+1B9 %u)\n",
                    k.hp, k.expected, k.flags, unsigned{k.game_byte});
      EXPECT_EQ(line, want);
    }
  });
}

TEST(MonsterHp, MissingObjects) {
  expect_in_child([] {
    zorv::game::register_monster_hp();
    {
      // No stat record: the original ran, nothing is logged.
      Monster m;
      m.g.put32(m.o + 0x1BE0u, 0);
      EXPECT_EQ(m.set_max_hp(1000), "");
      EXPECT_EQ(zorv::bench::count(0x0259FB84u), 1u);
    }
    {
      // No game object: the HP stands, logged with 1.
      Monster m;
      // Without the game object the byte counts as 1, the value that leaves the HP alone in the
      // table above.
      m.g.put32(0x101FDB9Cu, 0);
      EXPECT_EQ(m.set_max_hp(1000),
                "monster hp: em012 base 900 -> 1000 -> 1000 (stat row 3; quest 17 rank 5 flags 00000000 sGame+1B9 1)\n");
      EXPECT_EQ(m.g.get32(m.s + 0x8BCu), 1000u);
    }
    {
      // A broken quest chain gives flags and rank 0; no lobby gives quest 0.
      Monster m;
      // This flag would keep the HP at 1000. With the link at +0xB050 cut it can't be reached, so
      // flags read as 0 and the HP drops to 650.
      m.g.put32(m.quest + 0x1E4u, 0x10);
      m.g.put32(m.g.get32(0x1031537Cu) + 0xB050u, 0);
      m.g.put32(0x103147A0u, 0);
      EXPECT_EQ(m.set_max_hp(1000),
                "monster hp: em012 base 900 -> 1000 -> 650 (stat row 3; quest 0 rank 0 flags 00000000 sGame+1B9 0)\n");
    }
  });
}

TEST(Carving, CallbackAfterAResultOfZeroOrOne) {
  expect_in_child([] {
    Guest& g = fresh_guest();
    int calls = 0;
    zorv::game::register_carving([&] { ++calls; });
    // 0xFFFFFFFF makes sure the result is compared as unsigned; as a signed -1 it would pass a
    // test for at most 1.
    for (std::uint32_t result : {0u, 1u, 2u, 0xFFFFFFFFu}) {
      zorv::bench::program(0x020ECA2Cu, zorv::bench::returns(result));
      const int before = calls;
      zorv::ppc::Context c = g.context();
      call(c, 0x020ECA2Cu);
      EXPECT_EQ(c.gpr[3], result);
      EXPECT_EQ(calls - before, result <= 1 ? 1 : 0) << result;
    }
    // Without a callback only the original runs.
    zorv::game::register_carving({});
    zorv::bench::program(0x020ECA2Cu, zorv::bench::returns(0));
    zorv::ppc::Context c = g.context();
    call(c, 0x020ECA2Cu);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(zorv::bench::count(0x020ECA2Cu), 5u);
  });
}

// A character under wind pressure whose original adds (4, -2) to the push.
struct Windy {
  Guest& g = fresh_guest();
  // The byte at +7 must be 1 for wind pressure to apply; the two floats are the push before the
  // call.
  std::uint32_t w = g.object(0x1000).u8(7, 1).f32(0xE0, 10).f32(0xE8, 20).at;
  std::uint32_t o = g.object(0x1000).u32(0xE30, w).at;
  void press(float factor_after, bool clears = false) {
    zorv::bench::program(0x028ABC3Cu, [=, this](zorv::ppc::Context&, std::uint8_t*) {
      g.put_float(w + 0xE0u, g.get_float(w + 0xE0u) + 4);
      g.put_float(w + 0xE8u, g.get_float(w + 0xE8u) - 2);
      g.put_float(o + 0x1Cu, factor_after);  // the factor is read after the call
      if (clears) g.put8(w + 7, 0);
    });
    zorv::ppc::Context c = g.context();
    c.gpr[3] = o;
    call(c, 0x028ABC3Cu);
  }
};

// Only what the original added is scaled, by half the factor. With factor 1, 10 + 4 becomes 10 + 2
// = 12 and 20 - 2 becomes 19; with 100 the additions grow fifty times, to 210 and -80. Zero,
// negative, non-finite and above-100 factors leave the push unscaled. So does 2.0001, which
// scaling would turn into about 14.0002, outside the tolerance of EXPECT_FLOAT_EQ.
TEST(Windpress, PushScaledByTheFrameTimeFactor) {
  expect_in_child([] {
    zorv::game::register_windpress();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
      float factor;
      float a, b;
    } cases[] = {
        {1, 12, 19},       {2, 14, 18},  {0.5f, 11, 19.5f}, {100, 210, -80}, {100.5f, 14, 18}, {0, 14, 18},
        {-1, 14, 18},      {nan, 14, 18}, {inf, 14, 18},   {2.0001f, 14, 18}, {2.001f, 14.002f, 17.999f},
    };
    for (const Case& k : cases) {
      SCOPED_TRACE(k.factor);
      Windy wind;
      wind.press(k.factor);
      EXPECT_FLOAT_EQ(wind.g.get_float(wind.w + 0xE0u), k.a);
      EXPECT_FLOAT_EQ(wind.g.get_float(wind.w + 0xE8u), k.b);
    }
    {
      // Wind pressure ended during the call: the push stands.
      Windy wind;
      // Factor 1 would give 12, so 14 shows that the byte at +7 is checked again after the
      // original has run.
      wind.press(1, true);
      EXPECT_EQ(wind.g.get_float(wind.w + 0xE0u), 14);
    }
    {
      // Not under wind pressure, or no record: only the original.
      Windy wind;
      wind.g.put8(wind.w + 7, 2);
      wind.press(1);
      EXPECT_EQ(wind.g.get_float(wind.w + 0xE0u), 14);
      Windy none;
      none.g.put32(none.o + 0xE30u, 0);
      none.press(1);
      EXPECT_EQ(none.g.get_float(none.w + 0xE0u), 14);
      // The count is 1 and not 2 because building the second Windy took a fresh guest, which reset
      // the bench.
      EXPECT_EQ(zorv::bench::count(0x028ABC3Cu), 1u);
    }
  });
}

TEST(GrabEscape, ParameterPointerSetForTheOneCall) {
  expect_in_child([] {
    zorv::game::register_grab_escape();
    Guest& g = fresh_guest();
    const std::uint32_t w = g.object(0x1000).u32(0x6BC, 0x12345678).at;
    const std::uint32_t o = g.object(0x1000).u32(0xE30, w).at;
    std::uint32_t during = 0;
    // Reads the pointer while the original runs, the one moment at which the replaced value can be
    // seen.
    zorv::bench::program(0x028B0F70u, [&](zorv::ppc::Context&, std::uint8_t*) { during = g.get32(w + 0x6BCu); });
    zorv::ppc::Context c = g.context();
    c.gpr[3] = o;
    call(c, 0x028B0F70u);
    EXPECT_EQ(during, 0x10029C08u);
    EXPECT_EQ(g.get32(w + 0x6BCu), 0x12345678u);

    // Put back also when the call leaves by an exception.
    zorv::bench::program(0x028B0F70u, [](zorv::ppc::Context&, std::uint8_t*) { throw std::runtime_error("exit"); });
    // The context is used again: the scripted bodies leave r3 alone, so it still holds the
    // character.
    EXPECT_THROW(call(c, 0x028B0F70u), std::runtime_error);
    EXPECT_EQ(g.get32(w + 0x6BCu), 0x12345678u);

    // No record: only the original.
    zorv::bench::program(0x028B0F70u, {});
    g.put32(o + 0xE30u, 0);
    call(c, 0x028B0F70u);
    EXPECT_EQ(zorv::bench::count(0x028B0F70u), 3u);
  });
}

}  // namespace
