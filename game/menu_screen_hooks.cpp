// The per-screen cursor hooks of the menu pointer: one hook on each game
// function that runs a menu of its own. For now each runs the game's own body
// unchanged; the pointer handling of each menu comes with its own change.
#include "game/menu_internal.h"
#include "ppc/call_layer.h"
#include "recomp/out/translated.h"

namespace zorv::game::menu {

namespace {

using ppc::Context;

void menu_directions(Context& ctx, std::uint8_t* base) { sub_0221A430__orig(ctx, base); }
void option_page(Context& ctx, std::uint8_t* base) { sub_0275BD84__orig(ctx, base); }
void two_choice(Context& ctx, std::uint8_t* base) { sub_020435B4__orig(ctx, base); }
void message_choice(Context& ctx, std::uint8_t* base) { sub_0261C0FC__orig(ctx, base); }
void make_character_step(Context& ctx, std::uint8_t* base) { sub_0275412C__orig(ctx, base); }
void card_list_step(Context& ctx, std::uint8_t* base) { sub_0268E7DC__orig(ctx, base); }
void lobby_options(Context& ctx, std::uint8_t* base) { sub_0221C614__orig(ctx, base); }
void shop_list(Context& ctx, std::uint8_t* base) { sub_02217F10__orig(ctx, base); }
void box_grid(Context& ctx, std::uint8_t* base) { sub_021F1140__orig(ctx, base); }
void quest_list(Context& ctx, std::uint8_t* base) { sub_021E3978__orig(ctx, base); }
void store_list(Context& ctx, std::uint8_t* base) { sub_021F1B00__orig(ctx, base); }
void smithy_list(Context& ctx, std::uint8_t* base) { sub_021CE834__orig(ctx, base); }
void quest_plaques(Context& ctx, std::uint8_t* base) { sub_021E55A8__orig(ctx, base); }
void furnishing_list(Context& ctx, std::uint8_t* base) { sub_021EF1A8__orig(ctx, base); }
void canteen_list(Context& ctx, std::uint8_t* base) { sub_021D8C8C__orig(ctx, base); }
void supply_box(Context& ctx, std::uint8_t* base) { sub_02863258__orig(ctx, base); }
void online_choice(Context& ctx, std::uint8_t* base) { sub_026ACF64__orig(ctx, base); }
void farm_names(Context& ctx, std::uint8_t* base) { sub_022101F4__orig(ctx, base); }
void farm_stats(Context& ctx, std::uint8_t* base) { sub_021D431C__orig(ctx, base); }
void stacked_yes_no(Context& ctx, std::uint8_t* base) { sub_02043308__orig(ctx, base); }
void farm_cultivate(Context& ctx, std::uint8_t* base) { sub_021D4420__orig(ctx, base); }
void stock_forecast(Context& ctx, std::uint8_t* base) { sub_021D2724__orig(ctx, base); }
void stock_resources(Context& ctx, std::uint8_t* base) { sub_021D24BC__orig(ctx, base); }
void crop_box(Context& ctx, std::uint8_t* base) { sub_021EFA70__orig(ctx, base); }
void ferry_list(Context& ctx, std::uint8_t* base) { sub_026AD984__orig(ctx, base); }
void furnishing_picker(Context& ctx, std::uint8_t* base) { sub_021C3DCC__orig(ctx, base); }
void furnishing_remove(Context& ctx, std::uint8_t* base) { sub_021C4304__orig(ctx, base); }
void quest_results(Context& ctx, std::uint8_t* base) { sub_020E8DD4__orig(ctx, base); }
void result_rewards(Context& ctx, std::uint8_t* base) { sub_02180870__orig(ctx, base); }

}  // namespace

void install_screen_hooks() {
  ppc::set_override(0x0221A430u, menu_directions);
  ppc::set_override(0x0275BD84u, option_page);
  ppc::set_override(0x020435B4u, two_choice);
  ppc::set_override(0x0261C0FCu, message_choice);
  ppc::set_override(0x0275412Cu, make_character_step);
  ppc::set_override(0x0268E7DCu, card_list_step);
  ppc::set_override(0x0221C614u, lobby_options);
  ppc::set_override(0x02217F10u, shop_list);
  ppc::set_override(0x021F1140u, box_grid);
  ppc::set_override(0x021E3978u, quest_list);
  ppc::set_override(0x021F1B00u, store_list);
  ppc::set_override(0x021CE834u, smithy_list);
  ppc::set_override(0x021E55A8u, quest_plaques);
  ppc::set_override(0x021EF1A8u, furnishing_list);
  ppc::set_override(0x021D8C8Cu, canteen_list);
  ppc::set_override(0x02863258u, supply_box);
  ppc::set_override(0x026ACF64u, online_choice);
  ppc::set_override(0x022101F4u, farm_names);
  ppc::set_override(0x021D431Cu, farm_stats);
  ppc::set_override(0x02043308u, stacked_yes_no);
  ppc::set_override(0x021D4420u, farm_cultivate);
  ppc::set_override(0x021D2724u, stock_forecast);
  ppc::set_override(0x021D24BCu, stock_resources);
  ppc::set_override(0x021EFA70u, crop_box);
  ppc::set_override(0x026AD984u, ferry_list);
  ppc::set_override(0x021C3DCCu, furnishing_picker);
  ppc::set_override(0x021C4304u, furnishing_remove);
  ppc::set_override(0x020E8DD4u, quest_results);
  ppc::set_override(0x02180870u, result_rewards);
}

}  // namespace zorv::game::menu
