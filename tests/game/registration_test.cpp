// Each registration installs its hooks on exactly its guest addresses.
#include <gtest/gtest.h>

#include <functional>
#include <set>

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

// All of them together, as start-up registers them.
TEST(Registration, StartUpSetsEighteenSlots) {
  zorv::test::expect_in_child({{"ZORV_TRACE_TEXT", "1-2"}}, [] {
    zorv::game::register_boot_prompts(true);
    zorv::game::register_filters(true, true);
    zorv::game::register_frame_limit(false);
    zorv::game::register_windpress();
    zorv::game::register_grab_escape();
    zorv::game::register_text_trace();
    zorv::game::register_monster_hp();
    zorv::game::register_carving([] {});
    EXPECT_EQ(hooked_slots().size(), 18u);
  });
}

}  // namespace
