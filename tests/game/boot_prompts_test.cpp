// Boot prompts: the start-menu step, the yes/no answer and the notices.
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "game/boot_prompts_internal.h"
#include "game/hooks.h"
#include "hook_test.h"

namespace {

using zorv::bench::Guest;
using zorv::test::call;
using zorv::test::expect_in_child;
using zorv::test::fresh_guest;
using States = std::set<std::uint32_t>;

// Guest addresses: the hooked step and question, then the two game functions through which a
// notice is answered. The bench records calls to them by address.
constexpr std::uint32_t kStartMenuStep = 0x027695A0u;
constexpr std::uint32_t kYesNo = 0x020E28A0u;
constexpr std::uint32_t kChoose = 0x02119CE0u;
constexpr std::uint32_t kClose = 0x02143064u;

// Null and empty give the fallback {0, 1}, while a value that starts with no number gives the
// empty set. Numbers are taken modulo 2^32: 4294967301 is 2^32 + 5 and becomes 5, and -1 becomes
// 0xFFFFFFFF. "3,,4" ends at the empty item and keeps just 3.
TEST(BootStates, ParsedAsTheListSays) {
  struct Case {
    const char* value;
    States states;
  } cases[] = {
      {nullptr, {0, 1}},   {"", {0, 1}},          {"2,5", {2, 5}},    {"2, 5", {2, 5}},
      {"2;5", {2, 5}},     {"a", {}},             {"3,,4", {3}},      {"7", {7}},
      {"1,2,", {1, 2}},    {" 9 x", {9}},         {"6 7", {6, 7}},    {"4294967301", {5}},
      {"-1", {0xFFFFFFFFu}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(zorv::game::parse_boot_states(c.value, {0, 1}), c.states) << (c.value ? c.value : "(unset)");
  }
  // Reading stops at the end of the value: what lies behind its NUL is not
  // part of it.
  const char value[] = {'7', '\0', '8', '\0'};
  EXPECT_EQ(zorv::game::parse_boot_states(value, {0, 1}), States{7});
}

TEST(BootStates, ReadFromTheEnvironmentAtRegistration) {
  struct Case {
    const char* value;
    States states;
  } cases[] = {{nullptr, {0, 1}}, {"", {0, 1}}, {"2,5", {2, 5}}, {"a", {}}};
  for (const Case& c : cases) {
    // The set is fixed when the hooks register, so the variable must be in place before that call,
    // and each value gets a registration of its own.
    expect_in_child({{"ZORV_BOOT_STATES", c.value}}, [&] {
      zorv::game::register_boot_prompts(true);
      EXPECT_EQ(zorv::game::boot_states(), c.states);
    });
  }
}

// The press and confirm objects of a confirmed step.
struct StepFixture {
  // Members are initialised in the order they are declared, so the guest must stay first: the
  // objects below are allocated from it.
  Guest& g = fresh_guest();
  std::uint32_t menu = g.object(0x400).at;
  // Both words start without bit 0x20, the one a confirmed step adds, so setting and restoring it
  // can be seen.
  std::uint32_t press = g.object(0x200).u32(0x6C, 0x100).u32(0x11C, 0x1).at;
  std::uint32_t confirm = g.object(0x27FA00).at;
  StepFixture() {
    // The hook finds both objects through these two guest words, which is why a test can swap or
    // zero them after the fixture is built.
    g.put32(0x10312BB0u, press);
    g.put32(0x101D6D08u, confirm);
    // Neither 0 nor the 1 that a confirmed step writes, so a 9 read afterwards proves that the old
    // byte was put back.
    g.put8(confirm + 0x27F931u, 9);
  }
  // Plays one frame: the hook reads the state from the menu at +0x2A0 and gets the menu itself in
  // r3.
  void step(std::uint32_t state) {
    g.put32(menu + 0x2A0u, state);
    zorv::ppc::Context c = g.context();
    c.gpr[3] = menu;
    call(c, kStartMenuStep);
  }
};

TEST(BootPrompts, ConfirmedStepAnswersYesAndRestoresTheSavedValues) {
  expect_in_child([] {
    StepFixture f;
    zorv::game::register_boot_prompts(true);
    std::uint32_t during[3] = {};
    std::uint32_t answer = 0;
    std::uint32_t other_thread_answer = 0;
    // This body stands in for the game's step and runs inside the hook, after the values are set
    // and before they are restored, so it sees what the game would see.
    zorv::bench::program(kStartMenuStep, [&](zorv::ppc::Context& ctx, std::uint8_t*) {
      during[0] = f.g.get32(f.press + 0x11Cu);
      during[1] = f.g.get32(f.press + 0x6Cu);
      during[2] = f.g.get8(f.confirm + 0x27F931u);
      // The game asks a yes/no question during the step, on this thread and
      // on another one.
      zorv::ppc::Context q = ctx;
      // The bench's default body leaves r3 alone: 0x55 coming back means that the question reached
      // the game, 1 that the hook answered it.
      q.gpr[3] = 0x55;
      call(q, kYesNo);
      answer = q.gpr[3];
      // Joined before the step returns, so the other thread asks while this one is still
      // confirming.
      std::thread([&] {
        zorv::ppc::Context t = f.g.context();
        t.gpr[3] = 0x55;
        call(t, kYesNo);
        other_thread_answer = t.gpr[3];
      }).join();
    });
    zorv::bench::CaptureStdout out;
    f.step(0);
    // Bit 0x20 is added to what was there: 0x1 becomes 0x21 and 0x100 becomes 0x120.
    EXPECT_EQ(during[0], 0x21u);
    EXPECT_EQ(during[1], 0x120u);
    EXPECT_EQ(during[2], 1u);
    EXPECT_EQ(answer, 1u);
    EXPECT_EQ(other_thread_answer, 0x55u) << "only the confirming thread is answered";
    EXPECT_EQ(zorv::bench::count(kYesNo), 1u) << "the other thread's question reached the game";
    EXPECT_EQ(f.g.get32(f.press + 0x11Cu), 1u);
    EXPECT_EQ(f.g.get32(f.press + 0x6Cu), 0x100u);
    EXPECT_EQ(f.g.get8(f.confirm + 0x27F931u), 9u);
    EXPECT_EQ(zorv::game::start_menu_widget(), f.menu);

    // After the step a question is the game's again.
    zorv::ppc::Context q = f.g.context();
    q.gpr[3] = 0x55;
    call(q, kYesNo);
    EXPECT_EQ(q.gpr[3], 0x55u);

    // One state over many frames is logged once; a state outside the set is
    // logged but not confirmed; a state seen again after another is logged
    // again.
    f.step(0);
    f.step(0);
    // State 7 is not in the default set {0, 1}, so it gets the first log line but not the
    // "confirmed" one.
    f.step(7);
    f.step(1);
    f.step(0);
    // The steps were 0, 0, 0, 7, 1, 0. The first three share one pair of lines, 7 adds one line,
    // and 1 and the last 0 add a pair each: seven lines in all.
    EXPECT_EQ(out.take(),
              "boot prompts: start menu state 0\n"
              "boot prompts: start menu state 0 confirmed\n"
              "boot prompts: start menu state 7\n"
              "boot prompts: start menu state 1\n"
              "boot prompts: start menu state 1 confirmed\n"
              "boot prompts: start menu state 0\n"
              "boot prompts: start menu state 0 confirmed\n");
    EXPECT_EQ(zorv::bench::count(kStartMenuStep), 6u);
  });
}

TEST(BootPrompts, SavedValuesGoBackInOrder) {
  expect_in_child([] {
    // The confirm byte is the low byte of the press word at +0x6C: written
    // back last, it keeps the value that the step set in that word.
    StepFixture f;
    // Chosen so that adding 0x27F931 lands on press + 0x6F, the last and so lowest byte of the
    // big-endian word at +0x6C.
    f.g.put32(0x101D6D08u, f.press + 0x6Cu + 3 - 0x27F931u);
    zorv::game::register_boot_prompts(true);
    f.step(1);
    EXPECT_EQ(f.g.get32(f.press + 0x11Cu), 0x1u);
    // The word goes from 0x100 to 0x120, then the byte 0x20 is saved and set to 1. Restoring the
    // word gives 0x100, and the saved 0x20 written over its low byte gives 0x120. The opposite
    // order would end at 0x100.
    EXPECT_EQ(f.g.get32(f.press + 0x6Cu), 0x120u);
  });
}

TEST(BootPrompts, GuestExitThroughTheStepLeavesNothingSet) {
  expect_in_child([] {
    StepFixture f;
    zorv::game::register_boot_prompts(true);
    // The exception leaves through the hook, so the values and the thread's confirming state must
    // be put back during unwinding and not just on a normal return.
    zorv::bench::program(kStartMenuStep, [](zorv::ppc::Context&, std::uint8_t*) {
      throw std::runtime_error("guest exit");
    });
    EXPECT_THROW(f.step(0), std::runtime_error);
    EXPECT_EQ(f.g.get32(f.press + 0x11Cu), 1u);
    EXPECT_EQ(f.g.get32(f.press + 0x6Cu), 0x100u);
    EXPECT_EQ(f.g.get8(f.confirm + 0x27F931u), 9u);
    zorv::ppc::Context q = f.g.context();
    q.gpr[3] = 0x55;
    call(q, kYesNo);
    EXPECT_EQ(q.gpr[3], 0x55u) << "the thread is no longer confirming";
  });
}

TEST(BootPrompts, MissingPressAndConfirmObjectsAreSkipped) {
  expect_in_child([] {
    StepFixture f;
    // With both pointers null there is nothing to set or restore, but the thread still counts as
    // confirming, so the question is answered with 1.
    f.g.put32(0x10312BB0u, 0);
    f.g.put32(0x101D6D08u, 0);
    zorv::game::register_boot_prompts(true);
    std::uint32_t answer = 0;
    zorv::bench::program(kStartMenuStep, [&](zorv::ppc::Context& ctx, std::uint8_t*) {
      call(ctx, kYesNo);
      answer = ctx.gpr[3];
    });
    f.step(0);
    EXPECT_EQ(answer, 1u);
    // The press object still exists and is merely no longer pointed to; its word must stay
    // untouched.
    EXPECT_EQ(f.g.get32(f.press + 0x6Cu), 0x100u);
  });
}

TEST(BootPrompts, NoticesAnsweredWhenEnabled) {
  struct Case {
    std::uint32_t address;
    int choice;  // r5 of the controller choice; -1: no choice reported
    bool closes;
    bool clears_menu;
  } cases[] = {
      {0x02019C0Cu, 1, true, false},  {0x02019AD4u, 0, true, false},  {0x02019B70u, 0, true, false},
      {0x02019CA8u, -1, true, false}, {0x02019D30u, -1, true, false}, {0x02019E38u, -1, false, true},
      {0x0201A020u, -1, false, true},
  };
  expect_in_child([&] {
    zorv::game::register_boot_prompts(true);
    for (const Case& k : cases) {
      SCOPED_TRACE(testing::Message() << std::hex << k.address);
      // A new guest for each notice keeps the calls and menu values of the one before out of the
      // checks below.
      Guest& g = fresh_guest();
      // Recognisable values for the two objects: the hook must load them from these words and pass
      // them on in r3 of the choice and of the close.
      g.put32(0x101FDB9Cu, 0x30100000u);
      g.put32(0x10314578u, 0x30200000u);
      // Nonzero start values, so that a cleared field differs from one left alone.
      const std::uint32_t menu = g.object(0x400).u8(0x52, 5).u32(0x2FC, 6).at;
      g.put32(0x10314980u, menu);
      zorv::ppc::Context c = g.context();
      // The 0 expected in r3 afterwards must come from the hook, since 0x77 goes in.
      c.gpr[3] = 0x77;
      call(c, k.address);
      EXPECT_EQ(c.gpr[3], 0u);
      EXPECT_EQ(zorv::bench::count(k.address), 0u) << "the notice itself does not run";
      const auto chosen = zorv::bench::calls_to(kChoose);
      if (k.choice >= 0) {
        ASSERT_EQ(chosen.size(), 1u);
        EXPECT_EQ(chosen[0].arg(3), 0x30100000u);
        EXPECT_EQ(chosen[0].arg(4), 0x1Du);
        EXPECT_EQ(chosen[0].arg(5), static_cast<std::uint32_t>(k.choice));
      } else {
        EXPECT_TRUE(chosen.empty());
      }
      const auto closed = zorv::bench::calls_to(kClose);
      ASSERT_EQ(closed.size(), k.closes ? 1u : 0u);
      if (k.closes) {
        EXPECT_EQ(closed[0].arg(3), 0x30200000u);
      }
      if (k.choice >= 0) {
        const auto all = zorv::bench::calls();
        ASSERT_EQ(all.size(), 2u);
        EXPECT_EQ(all[0].address, kChoose) << "the choice goes first";
        EXPECT_EQ(all[1].address, kClose);
      }
      EXPECT_EQ(g.get8(menu + 0x52u), k.clears_menu ? 0u : 5u);
      EXPECT_EQ(g.get32(menu + 0x2FCu), k.clears_menu ? 0u : 6u);
      if (k.clears_menu) {
        // Without a menu object nothing is written and the notice still
        // does not run.
        g.put32(0x10314980u, 0);
        c.gpr[3] = 0x77;
        call(c, k.address);
        EXPECT_EQ(c.gpr[3], 0u);
        EXPECT_EQ(zorv::bench::count(k.address), 0u);
      }
    }
  });
}

TEST(BootPrompts, DisabledEveryHookPassesThroughAndStatesAreStillLogged) {
  expect_in_child([] {
    StepFixture f;
    zorv::game::register_boot_prompts(false);
    for (std::uint32_t address : {0x02019AD4u, 0x02019B70u, 0x02019C0Cu, 0x02019CA8u, 0x02019D30u, 0x02019E38u,
                                  0x0201A020u, kYesNo}) {
      zorv::ppc::Context c = f.g.context();
      // Passing through shows in two ways: the default body leaves 0x77 in r3, and the bench
      // counts one call at the address.
      c.gpr[3] = 0x77;
      call(c, address);
      EXPECT_EQ(c.gpr[3], 0x77u) << std::hex << address;
      EXPECT_EQ(zorv::bench::count(address), 1u) << std::hex << address;
    }
    EXPECT_EQ(zorv::bench::count(kChoose) + zorv::bench::count(kClose), 0u);
    // State 0 would be confirmed if the prompts were enabled, so an unchanged 0x100 during the
    // step shows that the switch decides. The menu is noted and the state logged either way.
    std::uint32_t during = 0;
    zorv::bench::program(kStartMenuStep, [&](zorv::ppc::Context&, std::uint8_t*) {
      during = f.g.get32(f.press + 0x6Cu);
    });
    zorv::bench::CaptureStdout out;
    f.step(0);
    EXPECT_EQ(during, 0x100u);
    EXPECT_EQ(out.take(), "boot prompts: start menu state 0\n");
    EXPECT_EQ(zorv::game::start_menu_widget(), f.menu);
  });
}

}  // namespace
