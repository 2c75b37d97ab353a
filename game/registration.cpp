// Every game hook that start-up installs, in start-up's order, from one
// function, so that what the program installs is what its tests count.
#include <utility>

#include "game/hooks.h"

namespace zorv::game {

void register_hooks(HookSetup setup) {
  register_boot_prompts(setup.skip_boot_notices);
  register_filters(setup.bloom, setup.depth_of_field);
  register_frame_limit(setup.own_pacing);
  register_camera_speed();
  register_windpress();
  register_grab_escape();
  register_play_log(std::move(setup.play_watch));
  register_text_trace();
  register_monster_hp();
  register_carving(std::move(setup.carving_repeat));
  register_item_sets(setup.item_sets_folder, std::move(setup.item_sets_notify));
  register_menu_mouse(std::move(setup.pointer));
}

}  // namespace zorv::game
