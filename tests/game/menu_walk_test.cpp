// The cursor walk on the screens of the table, the colour pads of character
// creation and the field menu's two-button prompt, frame by frame through the
// game's pad update. A screen is recognised from frame 3 on (the prompt
// stamps start at frame 0), so the walks start there.
#include <gtest/gtest.h>

#include <bit>
#include <functional>
#include <string>
#include <vector>

#include "menu_test.h"

namespace {

namespace menu = zorv::game::menu;
using zorv::bench::Object;
using zorv::test::expect_in_child;
using zorv::test::MenuBench;
using Taps = std::vector<unsigned>;

constexpr unsigned A = 0x8000, LEFT = 0x0800, RIGHT = 0x0400, UP = 0x0200, DOWN = 0x0100;

// Pad updates until frame n, with `each` run before every one of them (a
// per-screen hook recording its object, say).
void run_to(MenuBench& m, std::uint32_t n, const std::function<void()>& each) {
  while (menu::frame() < n) {
    each();
    m.frame();
  }
}

// The main menu on the title screen: five rows 126 apart from y 201.
struct MainMenu {
  MenuBench& m;
  Object widget;
  explicit MainMenu(MenuBench& bench) : m(bench), widget(bench.widget(7)) { m.game(false); }
  std::uint32_t cursor() const { return widget.at + 0x2AC; }
  void point_at_row(int row) { m.pointer.place(960, 256 + 126 * row); }
};

TEST(MenuWalk, MainMenuTapsDownToTheHoveredRowAndStops) {
  expect_in_child({{"ZORV_MENU_PROBE", "1"}}, [] {
    MenuBench m;
    MainMenu title(m);
    m.pointer.move_cursor(m.g.base(), title.cursor(), 4, 1, 0, 0, 4);
    title.point_at_row(3);
    zorv::bench::CaptureStdout out;
    m.run_to(40);
    EXPECT_EQ(m.pointer.taps(), (Taps{DOWN, DOWN, DOWN}));
    EXPECT_EQ(m.g.get32(title.cursor()), 3u);
    EXPECT_EQ(out.take(),
              "menu probe: frame 1 game+48 = 0\n"
              "menu probe: frame 1 pointer on\n"
              "menu probe: frame 3 screen main menu cursor 0 sub 0 mode 0\n"
              "menu probe: frame 3 main menu tap 100 (cursor 0, target 3)\n"
              "menu probe: frame 4 screen main menu cursor 1 sub 0 mode 0\n"
              "menu probe: frame 9 main menu tap 100 (cursor 1, target 3)\n"
              "menu probe: frame 10 screen main menu cursor 2 sub 0 mode 0\n"
              "menu probe: frame 15 main menu tap 100 (cursor 2, target 3)\n"
              "menu probe: frame 16 screen main menu cursor 3 sub 0 mode 0\n");
  });
}

TEST(MenuWalk, TargetsAndGivingUp) {
  struct Case {
    const char* name;
    int step;  // how far a tap moves the cursor; 0 = the game ignores taps
    std::function<void(MenuBench&, MainMenu&)> script;
    Taps taps;
    std::uint32_t cursor;
  } cases[] = {
      {"a resting pointer sets the target once; the controller's moves stay", 1,
       [](MenuBench& m, MainMenu& t) {
         t.point_at_row(1);
         m.run_to(12);
         m.g.put32(t.cursor(), 4);  // the player moves on with the controller
         m.run_to(40);
       },
       {DOWN}, 4},
      {"a click on a confirming screen presses A after arrival", 1,
       [](MenuBench& m, MainMenu& t) {
         t.point_at_row(3);
         m.pointer.click();
         m.run_to(40);
       },
       {DOWN, DOWN, DOWN, A}, 3},
      {"a tap that does not move the cursor ends the walk", 0,
       [](MenuBench& m, MainMenu& t) {
         t.point_at_row(3);
         m.run_to(40);
       },
       {DOWN}, 0},
      {"a cursor that never lands gives up after 2K + 3 taps", 2,
       [](MenuBench& m, MainMenu& t) {
         t.point_at_row(3);
         m.run_to(120);
       },
       {DOWN, DOWN, UP, DOWN, UP, DOWN, UP, DOWN, UP, DOWN, UP, DOWN, UP}, 2},
      {"walking up", 1,
       [](MenuBench& m, MainMenu& t) {
         m.g.put32(t.cursor(), 4);
         t.point_at_row(2);
         m.run_to(40);
       },
       {UP, UP}, 2},
      {"a pointer between the rows keeps the old target", 1,
       [](MenuBench& m, MainMenu& t) {
         t.point_at_row(2);
         m.run_to(4);
         m.pointer.place(960, 201 + 126 * 3 - 8);  // in the gap above row 3
         m.run_to(40);
       },
       {DOWN, DOWN}, 2},
      {"a frame without a screen forgets the walk", 1,
       [](MenuBench& m, MainMenu& t) {
         t.point_at_row(4);
         m.run_to(3);
         m.game(true);  // the title screen is gone for a frame
         m.frame();
         m.game(false);
         m.run_to(40);
       },
       {DOWN}, 1},
      {"a walk after a frame without a screen starts afresh", 1,
       [](MenuBench& m, MainMenu& t) {
         t.point_at_row(2);
         m.run_to(3);  // the first DOWN: cursor 1
         m.game(true);
         m.frame();
         m.game(false);
         m.g.put32(t.cursor(), 0);  // the title comes back on row 0
         m.pointer.place(970, 256 + 126 * 2);
         m.run_to(40);
       },
       {DOWN, DOWN, DOWN}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_in_child([&] {
      MenuBench m;
      MainMenu title(m);
      if (c.step != 0) m.pointer.move_cursor(m.g.base(), title.cursor(), 4, c.step, 0, 0, 4);
      m.run_to(2);
      c.script(m, title);
      EXPECT_EQ(m.pointer.taps(), c.taps);
      EXPECT_EQ(m.g.get32(title.cursor()), c.cursor);
    });
  }
}

TEST(MenuWalk, TabsOfTheFieldMenu) {
  for (bool moves : {false, true}) {
    SCOPED_TRACE(moves ? "the tab follows" : "the game ignores the taps");
    expect_in_child([&] {
      MenuBench m;
      m.game(true);
      const Object f = m.field_menu(0);
      if (moves) m.pointer.move_cursor(m.g.base(), f.at + 0x84, 2, 0, 1, 0, 1);
      m.run_to(2);
      m.pointer.place(1600, 226);  // the second tab
      m.pointer.click();
      m.run_to(60);
      // Four presses at most, each five frames apart; the cells are not walked.
      EXPECT_EQ(m.pointer.taps(), (moves ? Taps{RIGHT} : Taps{RIGHT, RIGHT, RIGHT, RIGHT}));
    });
  }
}

// The sound page: two level rows; levels are BE s32 at +0x360, 4 bytes a row.
TEST(MenuWalk, LevelRowsAndValueAreas) {
  struct Case {
    const char* name;
    std::uint32_t page;
    float x;
    std::int32_t level;  // start level of row 0
    Taps taps;
    std::int32_t end;
  } cases[] = {
      {"level 3 at two steps right of level 1", 18, 921 + 2 * 68, 1, {RIGHT, RIGHT}, 3},
      {"clamped to the highest level", 18, 1545, 3, {RIGHT, RIGHT, RIGHT, RIGHT}, 7},
      {"left of level 1: level 0", 18, 800, 2, {LEFT, LEFT}, 0},
      {"already there", 18, 921, 1, {}, 1},
      {"a level outside the range is left alone", 18, 921, 9, {}, 9},
      {"value area without levels: right half", 20, 1300, 0, {RIGHT}, 1},
      {"value area without levels: left half", 20, 1100, 0, {LEFT}, -1},
      {"outside the value area: no step", 20, 900, 0, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_in_child([&] {
      MenuBench m;
      const Object o = m.g.object(0x400).u32(0x360, static_cast<std::uint32_t>(c.level));
      // LEFT and RIGHT move the level of row 0 (or the value on page 20).
      m.pointer.move_cursor(m.g.base(), o.at + 0x360, 4, 0, 1, -1, 9);
      auto option_hook = [&] {
        menu::record(menu::g_option, o.at);
        menu::record(menu::g_option_page, c.page);
        menu::record(menu::g_option_frame, menu::frame());
      };
      run_to(m, 2, option_hook);
      m.pointer.place(c.x, 400);
      m.pointer.click();
      run_to(m, 60, option_hook);
      EXPECT_EQ(m.pointer.taps(), c.taps);
      EXPECT_EQ(static_cast<std::int32_t>(m.g.get32(o.at + 0x360)), c.end);
    });
  }
}

// Character creation's main list: cells in a grid, cursor values per cell,
// cell 1 a value cell.
TEST(MenuWalk, GridPositionsValuesAndTheValueCell) {
  struct Case {
    const char* name;
    std::uint32_t value;  // the cursor value at the start
    float x, y;
    Taps taps;
  } cases[] = {
      {"down a row, then the value step of cell 1", 1, 680, 330, {DOWN, RIGHT}},
      {"the shared edge of cells 0 and 1 is cell 0's: confirm", 1, 570, 300, {A}},
      {"across a row", 7, 300, 520, {LEFT}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_in_child([&] {
      MenuBench m;
      Object o = m.making(0, 2, c.value);
      // The game's cursor values of the cells in row-major order: 1, 2, 4, 5,
      // 6, 7, ... so one DOWN from 1 gives 2 here.
      m.pointer.move_cursor(m.g.base(), o.at + 0x884, 4, 1, 0, 1, 11);
      auto making_hook = [&] { menu::record(menu::g_make_frame, menu::frame()); };
      run_to(m, 2, making_hook);
      m.pointer.place(c.x, c.y);
      float x = 0, y = 0;
      ASSERT_TRUE(zorv::game::menu_pointer(x, y));
      ASSERT_EQ(x, c.x);
      m.pointer.click();
      run_to(m, 40, making_hook);
      EXPECT_EQ(m.pointer.taps(), c.taps);
    });
  }
}

using Scene = std::function<void(MenuBench&, std::function<void()>& each)>;

// The monster list with three live rows; the pointer on a row.
Scene monster_list(int row) {
  return [row](MenuBench& m, std::function<void()>&) {
    m.game(true);
    m.field_menu(1, 37, 1).u8(0x229, 3);
    m.pointer.place(1600, static_cast<float>(284 + row * 52 + 20));
  };
}

// Page 1 of the guild-card list (flag bytes at +0x3DC + 8 + cell), card 2
// disabled; the pointer on a row.
Scene card_list(int row) {
  return [row](MenuBench& m, std::function<void()>& each) {
    const Object card = m.g.object(0x800).u16(0x3D8, 1).u8(0x3DC + 8 + 2, 0x80);
    each = [at = card.at] {
      menu::record(menu::g_card, at);
      menu::record(menu::g_card_frame, menu::frame());
    };
    m.pointer.place(900, 240 + static_cast<float>(row) * 66.6f + 20);
  };
}

// A character-making sub-page with a cursor value; the pointer at (x, y).
Scene making_page(std::uint32_t step, std::uint32_t cursor, float x, float y) {
  return [=](MenuBench& m, std::function<void()>& each) {
    m.making(step, 2).u32(0x890, cursor);
    each = [] { menu::record(menu::g_make_frame, menu::frame()); };
    m.pointer.place(x, y);
  };
}

TEST(MenuWalk, CountFlagsAndRemainders) {
  struct Case {
    const char* name;
    Scene setup;
    Taps taps;
  } cases[] = {
      {"cells beyond the count byte are not walked to", monster_list(5), {}},
      {"cells within the count are", monster_list(2), {DOWN}},
      {"a disabled guild card cannot be hovered", card_list(2), {}},
      {"the next one can", card_list(3), {DOWN}},
      // face: -1 % 20 = -1
      {"a negative cursor keeps its C remainder and maps to no cell", making_page(6, 0xFFFFFFFFu, 290, 392), {}},
      // face: 21 is cell 1 of the second page
      {"a cursor past the page is taken modulo the page", making_page(6, 21, 290, 392), {LEFT}},
      // features: cursor values 0, 2, 3
      {"a cursor value of no cell walks nowhere", making_page(7, 1, 200, 317), {}},
      {"a cursor value of a cell is its index", making_page(7, 2, 200, 317), {UP}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_in_child([&] {
      MenuBench m;
      std::function<void()> each = [] {};
      c.setup(m, each);
      run_to(m, 40, each);
      EXPECT_EQ(m.pointer.taps(), c.taps);
    });
  }
}

TEST(MenuWalk, MessageBoxUsesTheRecordedChoice) {
  expect_in_child([] {
    MenuBench m;
    MainMenu title(m);
    m.run_to(3);  // the main menu: its object is the widget
    auto message_hook = [] {
      menu::record(menu::g_message_value, 0);
      menu::record(menu::g_message_frame, menu::frame());
    };
    m.pointer.place(1100, 630);  // the second choice
    run_to(m, 30, message_hook);
    ASSERT_NE(menu::recognised_screen(), nullptr);
    EXPECT_STREQ(menu::recognised_screen()->name, "message box");
    EXPECT_EQ(menu::recognised_object(), title.widget.at);
    // Side by side: RIGHT; the game's choice never changed, so one press.
    EXPECT_EQ(m.pointer.taps(), Taps{RIGHT});
  });
}

// ---- colour pads ----

TEST(MenuColourPads, SkinToneTakesThePointerAsItsValue) {
  expect_in_child({{"ZORV_MENU_PROBE", "1"}}, [] {
    MenuBench m;
    const Object o = m.making(3, 2);
    auto making_hook = [] { menu::record(menu::g_make_frame, menu::frame()); };
    zorv::bench::CaptureStdout out;
    m.pointer.place(910, 540);  // past the pad's right end, inside its margin: 99
    run_to(m, 3, making_hook);
    EXPECT_EQ(m.g.get32(o.at + 0x8B4), 99u);
    std::vector<zorv::bench::Call> refresh = zorv::bench::calls_to(0x027518E8u);
    ASSERT_EQ(refresh.size(), 1u);  // a still pointer changes nothing more
    EXPECT_EQ(refresh[0].arg(3), o.at);
    EXPECT_EQ(refresh[0].r1, zorv::bench::kStackTop - 0x40);
    EXPECT_EQ(m.ctx.gpr[1], zorv::bench::kStackTop);
    m.pointer.place(594, 528);  // just past the middle: 49.51
    run_to(m, 4, making_hook);
    EXPECT_EQ(m.g.get32(o.at + 0x8B4), 50u);
    m.pointer.place(594, 557);  // below the pad's margin
    run_to(m, 5, making_hook);
    EXPECT_EQ(m.g.get32(o.at + 0x8B4), 50u);
    // A click on the pad presses A, the value unchanged.
    m.pointer.place(594, 528);
    m.pointer.click();
    run_to(m, 6, making_hook);
    EXPECT_EQ(zorv::bench::count(0x027518E8u), 2u);
    EXPECT_EQ(m.pointer.taps(), Taps{A});
    const std::string log = out.take();
    EXPECT_NE(log.find("menu probe: frame 1 analog skin tone 99, 0\n"), std::string::npos) << log;
    EXPECT_NE(log.find("menu probe: frame 4 analog skin tone 50, 0\n"), std::string::npos) << log;
  });
}

TEST(MenuColourPads, GradientsTakeBothAxes) {
  struct Case {
    std::uint32_t step;
    std::uint32_t x_offset, y_offset, refresh;
  } cases[] = {{5, 0x8AC, 0x8B0, 0x02752470u}, {9, 0x8A4, 0x8A8, 0x02751E5Cu}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    expect_in_child([&] {
      MenuBench m;
      const Object o = m.making(c.step, 3);
      m.pointer.place(400, 668);  // the middle of the pad
      m.frame();
      EXPECT_EQ(m.g.get_float(o.at + c.x_offset), 88.0f);  // 87.5 rounded away from zero
      EXPECT_EQ(m.g.get_float(o.at + c.y_offset), 25.0f);
      EXPECT_EQ(zorv::bench::count(c.refresh), 1u);
      m.pointer.place(180, 590);  // in the margin, top left: clamped to 0, 0
      menu::record(menu::g_make_frame, menu::frame());
      m.frame();
      EXPECT_EQ(m.g.get_float(o.at + c.x_offset), 0.0f);
      EXPECT_EQ(m.g.get_float(o.at + c.y_offset), 0.0f);
      EXPECT_EQ(zorv::bench::count(c.refresh), 2u);
    });
  }
}

// ---- the field menu's two-button prompt ----

TEST(MenuFieldPrompt, ButtonsFollowThePointer) {
  expect_in_child([] {
    MenuBench m;
    m.game(true);
    Object f = m.field_menu(1, 5, 0);
    m.pointer.place(1111, 666);  // the second button
    m.frame();
    EXPECT_EQ(m.g.get32(f.at + 0x204), 1u);
    std::vector<zorv::bench::Call> sound = zorv::bench::calls_to(0x020BFC74u);
    ASSERT_EQ(sound.size(), 1u);
    EXPECT_EQ(sound[0].arg(4), 3u);
    EXPECT_EQ(sound[0].arg(3), zorv::bench::kStackTop - 0x20);
    EXPECT_EQ(sound[0].r1, zorv::bench::kStackTop - 0x40);
    m.frame();  // still: no sound
    m.pointer.click();
    m.frame();  // the click reaches the prompt through the click window
    m.frame();
    EXPECT_EQ(m.pointer.taps(), Taps{A});
    EXPECT_EQ(zorv::bench::count(0x020BFC74u), 1u);
    m.pointer.place(700, 666);  // beside both buttons
    m.pointer.click();
    m.run_to(10);
    EXPECT_EQ(m.g.get32(f.at + 0x204), 1u);
    EXPECT_EQ(m.pointer.taps(), Taps{A});
    // Another page: the prompt is not there.
    f.u8(0x52, 4);
    m.pointer.place(810, 666);
    m.run_to(12);
    EXPECT_EQ(m.g.get32(f.at + 0x204), 1u);
  });
}

}  // namespace
