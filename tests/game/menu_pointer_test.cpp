// The menu pointer core: registration, screen recognition, pointer on and
// off, the click window and the entry points for other hooks.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include "menu_test.h"

namespace {

namespace menu = zorv::game::menu;
using zorv::bench::Object;
using zorv::test::expect_in_child;
using zorv::test::MenuBench;

using Addresses = std::set<std::uint32_t>;

using zorv::test::hooked_slots;

TEST(MenuPointer, RegistrationInstallsThePadUpdateAndTheScreenHooks) {
  const Addresses menu_hooks = {
      0x020E0CFCu, 0x0221A430u, 0x0275BD84u, 0x020435B4u, 0x0261C0FCu, 0x0275412Cu, 0x0268E7DCu, 0x0221C614u,
      0x02217F10u, 0x021F1140u, 0x021E3978u, 0x021F1B00u, 0x021CE834u, 0x021E55A8u, 0x021EF1A8u, 0x021D8C8Cu,
      0x02863258u, 0x026ACF64u, 0x022101F4u, 0x021D431Cu, 0x02043308u, 0x021D4420u, 0x021D2724u, 0x021D24BCu,
      0x021EFA70u, 0x026AD984u, 0x021C3DCCu, 0x021C4304u, 0x020E8DD4u, 0x02180870u};
  ASSERT_EQ(menu_hooks.size(), 30u);
  Addresses learning = menu_hooks;
  learning.insert({0x020431F8u, 0x020432BCu, 0x020432C8u});
  for (const char* learn : {static_cast<const char*>(nullptr), ""}) {
    SCOPED_TRACE(learn ? "learn" : "no learn");
    expect_in_child({{"ZORV_MENU_LEARN", learn}}, [&] {
      zorv::game::register_menu_mouse({});
      EXPECT_EQ(hooked_slots(), learn ? learning : menu_hooks);
    });
  }
}

// ---- screen recognition ----

struct Recognition {
  const char* name;
  // Prepares the guest (and may run frames); returns the expected object.
  std::function<std::uint32_t(MenuBench&)> setup;
  const char* screen;  // null = none
  const char* pad;     // the colour pad, null = none
};

void expect_recognised(const Recognition& c) {
  SCOPED_TRACE(c.name);
  expect_in_child([&] {
    MenuBench m;
    m.run_to(2);
    const std::uint32_t object = c.setup(m);
    m.frame();
    const menu::Screen* s = menu::recognised_screen();
    const menu::Analog* a = menu::recognised_analog();
    EXPECT_EQ(std::string(s ? s->name : "(none)"), std::string(c.screen ? c.screen : "(none)"));
    EXPECT_EQ(std::string(a ? a->name : "(none)"), std::string(c.pad ? c.pad : "(none)"));
    if (s != nullptr || a != nullptr) {
      EXPECT_EQ(menu::recognised_object(), object) << std::hex << menu::recognised_object();
      EXPECT_EQ(menu::g_hover_frames.load(), 3);
    }
  });
}

std::uint32_t now() { return menu::frame(); }

// The start-menu widget in a state, outside play.
std::uint32_t title(MenuBench& m, std::uint32_t state) {
  m.game(false);
  return m.widget(state).at;
}

TEST(MenuRecognition, StartMenuPromptsCardsAndOptions) {
  const Recognition cases[] = {
      {"main menu", [](MenuBench& m) { return title(m, 7); }, "main menu", nullptr},
      {"a second widget value first",
       [](MenuBench& m) {
         const std::uint32_t w = title(m, 14);
         m.g.put32(w + 0x290, 6);
         return w;
       },
       "character prompt", nullptr},
      {"the same state without it",
       [](MenuBench& m) {
         const std::uint32_t w = title(m, 14);
         m.g.put32(w + 0x290, 5);
         return w;
       },
       "character select", nullptr},
      {"unknown widget state", [](MenuBench& m) { return title(m, 99); }, nullptr, nullptr},
      {"no widget screens in play",
       [](MenuBench& m) {
         m.game(true);
         return m.widget(7).at;
       },
       nullptr, nullptr},
      {"no game object: no widget screens",
       [](MenuBench& m) { return m.widget(7).at; }, nullptr, nullptr},
      {"the yes/no prompt drives itself",
       [](MenuBench& m) {
         const std::uint32_t w = title(m, 7);
         menu::record(menu::g_two_choice_frame, now());
         return w;
       },
       nullptr, nullptr},
      {"message box before the main menu, object kept",
       [](MenuBench& m) {
         const std::uint32_t w = title(m, 7);
         m.frame();  // frame 3: the main menu, object = widget
         menu::record(menu::g_message_frame, now());
         return w;
       },
       "message box", nullptr},
      {"guild-card list",
       [](MenuBench& m) {
         const std::uint32_t card = m.g.object(0x400).at;
         menu::record(menu::g_card, card);
         menu::record(menu::g_card_frame, now() - 1);  // two frames old
         return card;
       },
       "guild card list", nullptr},
      {"guild-card list three frames old",
       [](MenuBench& m) {
         menu::record(menu::g_card, m.g.object(0x400).at);
         menu::record(menu::g_card_frame, now() - 2);
         return 0u;
       },
       nullptr, nullptr},
      {"guild-card list busy",
       [](MenuBench& m) {
         menu::record(menu::g_card, m.g.object(0x400).u8(0x3D2, 1).at);
         menu::record(menu::g_card_frame, now());
         return 0u;
       },
       nullptr, nullptr},
      {"option page",
       [](MenuBench& m) {
         const std::uint32_t o = m.g.object(0x400).at;
         menu::record(menu::g_option, o);
         menu::record(menu::g_option_page, 18);
         menu::record(menu::g_option_frame, now() - 1);
         return o;
       },
       "sound", nullptr},
      {"option page before the main menu",
       [](MenuBench& m) {
         title(m, 7);
         const std::uint32_t o = m.g.object(0x400).at;
         menu::record(menu::g_option, o);
         menu::record(menu::g_option_page, 24);
         menu::record(menu::g_option_frame, now());
         return o;
       },
       "language", nullptr},
      {"option page three frames old, then the main menu",
       [](MenuBench& m) {
         const std::uint32_t w = title(m, 7);
         menu::record(menu::g_option, m.g.object(0x400).at);
         menu::record(menu::g_option_page, 18);
         menu::record(menu::g_option_frame, now() - 2);
         return w;
       },
       "main menu", nullptr},
  };
  for (const Recognition& c : cases) expect_recognised(c);
}

TEST(MenuRecognition, FieldMenu) {
  // In play with the field menu open; an option page recorded as well never
  // wins over it.
  auto field = [](std::uint8_t level, std::uint8_t page, std::uint8_t item) {
    return [=](MenuBench& m) {
      m.game(true);
      menu::record(menu::g_option_page, 18);
      menu::record(menu::g_option_frame, now());
      return m.field_menu(level, page, item).at;
    };
  };
  const Recognition cases[] = {
      {"top level", field(0, 7, 7), "field menu", nullptr},
      {"item pouch", field(1, 0, 0), "item pouch", nullptr},
      {"item action", field(1, 0, 1), "item action", nullptr},
      {"swap to", field(1, 0, 2), "swap to", nullptr},
      {"field options", field(1, 4, 0), "field options", nullptr},
      {"option value", field(1, 4, 1), "option value", nullptr},
      {"monster list", field(1, 37, 1), "monster list", nullptr},
      {"unknown page", field(1, 99, 0), nullptr, nullptr},
      {"deeper level", field(2, 0, 0), nullptr, nullptr},
      {"menu closed: the option page",
       [](MenuBench& m) {
         m.game(true);
         m.field_menu(0).u8(0x4C, 0);
         const std::uint32_t o = m.g.object(0x400).at;
         menu::record(menu::g_option, o);
         menu::record(menu::g_option_page, 19);
         menu::record(menu::g_option_frame, now());
         return o;
       },
       "effect", nullptr},
  };
  for (const Recognition& c : cases) expect_recognised(c);
}

TEST(MenuRecognition, ObjectsOutsideCommittedMemoryCountAsNone) {
  using zorv::test::kNowhere;
  const Recognition cases[] = {
      {"field menu",
       [](MenuBench& m) {
         EXPECT_FALSE(m.g.memory().committed(kNowhere));
         m.game(true);
         m.g.put32(zorv::test::kMenuWord, kNowhere);
         return 0u;
       },
       nullptr, nullptr},
      {"game object",
       [](MenuBench& m) {
         title(m, 7);
         m.g.put32(zorv::test::kGameWord, kNowhere);
         return 0u;
       },
       nullptr, nullptr},
      {"guild-card list",
       [](MenuBench&) {
         menu::record(menu::g_card, kNowhere);
         menu::record(menu::g_card_frame, now());
         return 0u;
       },
       nullptr, nullptr},
      {"character making",
       [](MenuBench&) {
         menu::record(menu::g_make, zorv::bench::kDataEnd - 0x800u);  // its step and mode lie beyond
         menu::record(menu::g_make_frame, now());
         return 0u;
       },
       nullptr, nullptr},
  };
  for (const Recognition& c : cases) expect_recognised(c);
}

TEST(MenuRecognition, CharacterMaking) {
  auto making = [](std::uint32_t step, std::uint32_t mode, std::uint32_t cursor = 0) {
    return [=](MenuBench& m) { return m.making(step, mode, cursor).at; };
  };
  const Recognition cases[] = {
      {"skin tone", making(3, 2), nullptr, "skin tone"},
      {"clothing gradient", making(5, 3), nullptr, "clothing gradient"},
      {"hair gradient", making(9, 3), nullptr, "hair gradient"},
      {"main list", making(0, 2, 11), "character creation", nullptr},
      {"main list, cursor out of range", making(0, 2, 12), nullptr, nullptr},
      {"main list, cursor 0", making(0, 2, 0), nullptr, nullptr},
      {"sub-page", making(6, 2), "face", nullptr},
      {"features", making(7, 2), "features", nullptr},
      {"unknown sub-page", making(2, 2), nullptr, nullptr},
      {"mode 3, another step", making(4, 3), nullptr, nullptr},
      {"prompt", making(0, 3), "creation prompt", nullptr},
      {"name entry", making(1, 5), "name entry", nullptr},
      {"unknown mode", making(0, 9), nullptr, nullptr},
      {"nothing found: the general path is not tried",
       [](MenuBench& m) {
         title(m, 7);
         return m.making(2, 2).at;
       },
       nullptr, nullptr},
      {"seen three frames ago: the general path",
       [](MenuBench& m) {
         const std::uint32_t w = title(m, 7);
         m.making(6, 2);
         m.frame();
         m.frame();
         return w;
       },
       "main menu", nullptr},
      {"seen long ago but the widget is in state 10",
       [](MenuBench& m) {
         title(m, 10);
         const std::uint32_t o = m.making(6, 2).at;
         m.frame();
         m.frame();
         return o;
       },
       "face", nullptr},
  };
  for (const Recognition& c : cases) expect_recognised(c);
}

TEST(MenuRecognition, FrameStampsAcrossTheWrapAndFromFrameThree) {
  expect_in_child([] {
    MenuBench m;
    title(m, 7);
    // The initial stamps are frame 0, so the prompt test holds the first two
    // frames: the main menu shows from frame 3.
    EXPECT_EQ(m.frame(), 1u);
    EXPECT_EQ(menu::recognised_screen(), nullptr);
    m.frame();
    EXPECT_EQ(menu::recognised_screen(), nullptr);
    m.frame();
    ASSERT_NE(menu::recognised_screen(), nullptr);
    EXPECT_STREQ(menu::recognised_screen()->name, "main menu");
    const std::uint32_t widget = menu::recognised_object();
    // A frame that recognises nothing keeps the object.
    m.game(true);
    m.frame();
    EXPECT_EQ(menu::recognised_screen(), nullptr);
    EXPECT_EQ(menu::recognised_object(), widget);
    m.game(false);
    // A prompt stamped just before the counter wraps still holds for three
    // frames after it.
    menu::g_frame = 0xFFFFFFFEu;
    menu::record(menu::g_message_frame, 0x80000000u);
    menu::record(menu::g_two_choice_frame, 0xFFFFFFFFu);
    for (std::uint32_t f : {0xFFFFFFFFu, 0u, 1u}) {
      EXPECT_EQ(m.frame(), f);
      EXPECT_EQ(menu::recognised_screen(), nullptr) << f;
    }
    EXPECT_EQ(m.frame(), 2u);
    ASSERT_NE(menu::recognised_screen(), nullptr);
    EXPECT_STREQ(menu::recognised_screen()->name, "main menu");
  });
}

// The stamps the per-screen hooks record, through the hooks themselves: a
// stamp made two frames before the counter wraps still holds after it.
TEST(MenuRecognition, HookStampsAcrossTheWrap) {
  struct Case {
    const char* name;
    std::uint32_t hook;
    std::function<std::uint32_t(MenuBench&)> object;
    std::uint32_t r4;
    const char* screen;
  } cases[] = {
      {"character making", 0x0275412Cu, [](MenuBench& m) { return m.g.object(0x1000).u32(0x874, 2).u32(0x884, 1).at; },
       0, "character creation"},
      {"guild-card list", 0x0268E7DCu, [](MenuBench& m) { return m.g.object(0x400).at; }, 0, "guild card list"},
      {"option page", 0x0275BD84u, [](MenuBench& m) { return m.g.object(0x400).at; }, 19, "effect"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_in_child([&] {
      MenuBench m;
      const std::uint32_t object = c.object(m);
      // The prompt stamps out of the way.
      menu::record(menu::g_two_choice_frame, 0x80000000u);
      menu::record(menu::g_message_frame, 0x80000000u);
      menu::g_frame = 0xFFFFFFFEu;
      zorv::ppc::Context ctx = m.g.context();
      ctx.gpr[3] = object;
      ctx.gpr[4] = c.r4;
      zorv::test::call(ctx, c.hook);
      for (std::uint32_t f : {0xFFFFFFFFu, 0u}) {
        EXPECT_EQ(m.frame(), f);
        const menu::Screen* s = menu::recognised_screen();
        ASSERT_NE(s, nullptr) << f;
        EXPECT_STREQ(s->name, c.screen);
        EXPECT_EQ(menu::recognised_object(), object);
      }
      EXPECT_EQ(m.frame(), 1u);
      EXPECT_EQ(menu::recognised_screen(), nullptr);
    });
  }
}

TEST(MenuRecognition, NothingWithoutTap) {
  expect_in_child([] {
    zorv::bench::ScriptedPointer script;
    MenuBench m(zorv::test::without_tap(script));
    title(m, 7);
    m.run_to(5);
    EXPECT_EQ(menu::recognised_screen(), nullptr);
    EXPECT_EQ(menu::g_hover_frames.load(), 0);
  });
}

// ---- pointer on and off ----

TEST(MenuPointerMode, OnWhileAMenuSignIsFresh) {
  expect_in_child({{"ZORV_MENU_PROBE", "1"}}, [] {
    MenuBench m;
    m.game(true);
    zorv::bench::CaptureStdout out;
    m.run_to(4);  // in play, nothing open: off, and off was the start
    menu::g_lobby_menu = true;
    m.frame();  // 5: on
    m.run_to(12);
    EXPECT_EQ(m.pointer.menu_opens().back(), true);
    m.frame();  // 13: eight frames after the sign
    m.run_to(15);
    std::vector<bool> want(15, false);
    for (int f = 5; f <= 12; ++f) want[f - 1] = true;
    EXPECT_EQ(m.pointer.menu_opens(), want);
    EXPECT_EQ(out.take(),
              "menu probe: frame 1 game+48 = 1\n"
              "menu probe: frame 5 pointer on\nmenu probe: frame 13 pointer off\n");
    EXPECT_FALSE(menu::g_lobby_menu.load());
  });
}

TEST(MenuPointerMode, EachSignTurnsItOn) {
  const struct {
    const char* name;
    std::function<void(MenuBench&)> sign;
  } cases[] = {
      {"no game object", [](MenuBench&) {}},
      {"outside play", [](MenuBench& m) { m.game(false); }},
      {"field menu open",
       [](MenuBench& m) {
         m.game(true);
         m.field_menu(0);
       }},
      {"lobby sign",
       [](MenuBench& m) {
         m.game(true);
         menu::lobby_sign();
       }},
      {"prompt sign",
       [](MenuBench& m) {
         m.game(true);
         menu::prompt_sign();
       }},
      {"nothing", [](MenuBench& m) { m.game(true); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_in_child([&] {
      MenuBench m;
      c.sign(m);
      m.frame();
      EXPECT_EQ(m.pointer.menu_opens(), std::vector<bool>{std::string(c.name) != "nothing"});
    });
  }
}

// ---- the click window ----

TEST(MenuClicks, OfferedWhileTheHoverLivesElseA) {
  expect_in_child([] {
    MenuBench m;
    m.game(true);
    // No hook read the pointer: a click is the A button.
    m.pointer.click();
    m.frame();
    EXPECT_EQ(m.pointer.taps(), std::vector<unsigned>{0x8000});
    EXPECT_EQ(menu::g_clicks.load(), 0);
    // A hook reads the pointer: the clicks wait for the hooks.
    float x = 0, y = 0;
    m.pointer.place(960, 540);
    EXPECT_TRUE(zorv::game::menu_pointer(x, y));
    EXPECT_EQ(x, 960);
    EXPECT_EQ(y, 540);
    m.pointer.click(2);
    m.frame();
    EXPECT_EQ(m.pointer.taps().size(), 1u);
    EXPECT_TRUE(zorv::game::menu_click());
    // The one left over is dropped once the hover lapses, without an A.
    m.frame();
    m.frame();
    EXPECT_EQ(menu::g_clicks.load(), 1);
    m.frame();
    EXPECT_EQ(menu::g_clicks.load(), 0);
    EXPECT_FALSE(zorv::game::menu_click());
    EXPECT_EQ(m.pointer.taps().size(), 1u);
    zorv::game::menu_confirm();
    EXPECT_EQ(m.pointer.taps(), (std::vector<unsigned>{0x8000, 0x8000}));
  });
}

TEST(MenuClicks, MenuPointerWithoutAPositionKeepsTheHoverAndTheValues) {
  expect_in_child([] {
    zorv::game::Pointer p;
    p.position = [](float& x, float& y) {
      x = 7;  // host input writes the values even when outside the picture
      y = 7;
      return false;
    };
    MenuBench m(std::move(p));
    float x = 1, y = 2;
    EXPECT_FALSE(zorv::game::menu_pointer(x, y));
    EXPECT_EQ(x, 1);
    EXPECT_EQ(y, 2);
    EXPECT_EQ(menu::g_hover_frames.load(), 3);
  });
  expect_in_child([] {
    MenuBench m(false);
    float x = 1, y = 2;
    EXPECT_FALSE(zorv::game::menu_pointer(x, y));
    EXPECT_EQ(menu::g_hover_frames.load(), 3);
  });
}

TEST(MenuClicks, WithoutATapCallbackClicksAreStillOfferedAndNothingIsPressed) {
  // An empty tap member is not available: the click window still takes the
  // clicks and offers them while the hover lives, the lapsed window drops
  // them, and menu_confirm does nothing.
  expect_in_child([] {
    int asked = 0;
    std::vector<bool> opens;
    zorv::game::Pointer p;
    p.menu_open = [&opens](bool open) { opens.push_back(open); };
    p.take_clicks = [&asked] {
      ++asked;
      return 2;
    };
    MenuBench m(std::move(p));
    menu::g_hover_frames = 0;
    EXPECT_NO_THROW(m.frame());
    EXPECT_EQ(menu::g_clicks.load(), 0);
    float x = 0, y = 0;
    EXPECT_FALSE(zorv::game::menu_pointer(x, y));
    m.frame();
    EXPECT_EQ(menu::g_clicks.load(), 2);
    EXPECT_TRUE(zorv::game::menu_click());
    EXPECT_EQ(menu::g_clicks.load(), 1);
    EXPECT_NO_THROW(zorv::game::menu_confirm());
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(opens, (std::vector<bool>{true, true})) << "no game object: outside play";
    EXPECT_EQ(menu::recognised_screen(), nullptr);
  });
}

// ---- threads ----

// Per-screen hooks called through the call layer on another guest thread
// set what the pad update reads and take what it offers while the pad update
// runs (ThreadSanitizer sees every shared value here).
TEST(MenuThreads, HooksOnAnotherThreadWhileThePadUpdateRuns) {
  expect_in_child([] {
    MenuBench m;
    title(m, 7);
    // The stock forecast's row of three cells (cursor +0x0C, count +0x0E);
    // the pointer on its second cell.
    const Object forecast = m.g.object(0x100).u16(0x0E, 3);
    m.pointer.place(1157 + 254.5f, 221);
    std::atomic<bool> stop{false};
    std::atomic<int> rounds{0};
    std::thread hook([&] {
      zorv::ppc::Context on_thread = m.g.context();
      on_thread.gpr[1] -= 0x10000;  // a stack of its own
      for (std::uint32_t i = 0; !stop.load(); ++i) {
        zorv::ppc::Context c = on_thread;
        c.gpr[7] = i & 1;
        zorv::test::call(c, 0x0261C0FCu);  // the message box's choice: stamp, value, prompt sign
        c = on_thread;
        zorv::test::call(c, 0x0221A430u);  // the lobby's direction reader: lobby sign
        c = on_thread;
        c.gpr[4] = forecast.at;
        zorv::test::call(c, 0x021D2724u);  // the forecast follows the pointer and takes the clicks
        rounds.fetch_add(1);
        std::this_thread::yield();
      }
    });
    for (int i = 0; i < 200; ++i) {
      // The hooks run at least once between two pad updates, as menu
      // functions run in every game frame.
      for (const int r = rounds.load(); rounds.load() == r;) std::this_thread::yield();
      if (i % 10 == 0) m.pointer.click();
      m.frame();
    }
    for (const int r = rounds.load(); rounds.load() == r;) std::this_thread::yield();
    stop = true;
    hook.join();
    // The message box was the screen; every click went to the hooks, none
    // became an A press while they kept the hover alive.
    ASSERT_NE(menu::recognised_screen(), nullptr);
    EXPECT_STREQ(menu::recognised_screen()->name, "message box");
    EXPECT_EQ(menu::g_clicks.load(), 0);
    for (unsigned t : m.pointer.taps()) EXPECT_NE(t, 0x8000u);
    EXPECT_EQ(m.g.get16(forecast.at + 0x0C), 1u);
  });
}

}  // namespace
