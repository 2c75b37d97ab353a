// Each registration installs its hooks on exactly its guest addresses.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <utility>

#include "game/hooks.h"
#include "hook_test.h"

namespace {

using Addresses = std::set<std::uint32_t>;

using zorv::test::hooked_slots;

TEST(Registration, EachHookOnItsAddress) {
  struct Case {
    const char* name;
    const char* trace_text;
    std::function<void()> reg;
    Addresses addresses;
  } cases[] = {
      {"boot prompts", nullptr, [] { zorv::game::register_boot_prompts(true); },
       {0x02019AD4u, 0x02019B70u, 0x02019C0Cu, 0x02019CA8u, 0x02019D30u, 0x02019E38u, 0x0201A020u, 0x020E28A0u,
        0x027695A0u}},
      {"boot prompts off", nullptr, [] { zorv::game::register_boot_prompts(false); },
       {0x02019AD4u, 0x02019B70u, 0x02019C0Cu, 0x02019CA8u, 0x02019D30u, 0x02019E38u, 0x0201A020u, 0x020E28A0u,
        0x027695A0u}},
      {"filters", nullptr, [] { zorv::game::register_filters(false, false); },
       {0x02A7830Cu, 0x02A79F90u, 0x02A8504Cu}},
      {"frame limit", nullptr, [] { zorv::game::register_frame_limit(false); }, {0x02BBFD3Cu}},
      {"wind pressure", nullptr, [] { zorv::game::register_windpress(); }, {0x028ABC3Cu}},
      {"grab escape", nullptr, [] { zorv::game::register_grab_escape(); }, {0x028B0F70u}},
      {"text trace", "1-2", [] { zorv::game::register_text_trace(); }, {0x02141DE0u}},
      {"text trace unset", nullptr, [] { zorv::game::register_text_trace(); }, {}},
      {"monster hp", nullptr, [] { zorv::game::register_monster_hp(); }, {0x0259FB84u}},
      {"carving", nullptr, [] { zorv::game::register_carving([] {}); }, {0x020ECA2Cu}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    zorv::test::expect_in_child({{"ZORV_TRACE_TEXT", k.trace_text}}, [&] {
      ASSERT_TRUE(hooked_slots().empty());
      k.reg();
      EXPECT_EQ(hooked_slots(), k.addresses);
    });
  }
}

// Start-up's own registration function, as the program calls it: boot
// prompts 9 slots, filters 3, frame limit 1, camera speed 4, wind pressure
// 1, grab escape 1, monster HP 1, carving 1, item sets 5 (their menu step,
// the three Item Box drawing hooks and the text lookup that carries their
// texts, the slot the text trace shares) and the menu mouse 30; the play
// log's 3 and the learn hooks' 3 only with their switches. With both, every
// overridable game function has its hook.
void register_as_start_up() {
  zorv::game::HookSetup setup;
  setup.skip_boot_notices = true;
  setup.bloom = true;
  setup.depth_of_field = true;
  setup.own_pacing = true;
  setup.play_watch = [](std::uint32_t) {};
  setup.carving_repeat = [] {};
  setup.item_sets_folder = testing::TempDir();
  setup.item_sets_notify = [](const std::string&) {};
  zorv::game::register_hooks(std::move(setup));
}

TEST(Registration, StartUpSetsTheSlotsOfEveryHook) {
  const std::string log = testing::TempDir() + "registration_play.log";
  const Addresses play_log = {0x0227E138u, 0x025F2810u, 0x02C0E43Cu};
  const Addresses learn = {0x020431F8u, 0x020432BCu, 0x020432C8u};
  struct Case {
    const char* name;
    const char* play_log;
    const char* learn;
    std::size_t slots;
  } cases[] = {
      {"plain run", nullptr, nullptr, 56},
      {"play log", log.c_str(), nullptr, 59},
      {"learn mode", nullptr, "", 59},
      {"both", log.c_str(), "1", 62},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    zorv::test::expect_in_child({{"ZORV_PLAY_LOG", k.play_log}, {"ZORV_MENU_LEARN", k.learn}, {"ZORV_TRACE_TEXT", nullptr}},
                                [&] {
                                  register_as_start_up();
                                  const Addresses slots = hooked_slots();
                                  EXPECT_EQ(slots.size(), k.slots);
                                  for (std::uint32_t a : play_log) EXPECT_EQ(slots.count(a), k.play_log ? 1u : 0u);
                                  for (std::uint32_t a : learn) EXPECT_EQ(slots.count(a), k.learn ? 1u : 0u);
                                  if (k.play_log && k.learn) {
                                    const auto& all = zorv::bench::overridable_functions();
                                    EXPECT_EQ(slots, Addresses(all.begin(), all.end()));
                                  }
                                });
  }
}

}  // namespace
