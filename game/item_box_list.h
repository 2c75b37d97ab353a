// The Item Box menu's drawing hooks: the seven-option list laid out in
// display order, the pointer's hover and click on its rows, and the
// highlighted set's preview in the game's item list while the picker is open.
// Installed by register_item_sets.
#pragma once

#include <cstdint>

#include "ppc/context.h"

namespace zorv::game::item_sets {

// Option-list drawing (r3 the list widget, r4 the option-list record).
void draw_options(ppc::Context& ctx, std::uint8_t* base);
// A GUI instance's transform update (r3 the instance).
void update_transforms(ppc::Context& ctx, std::uint8_t* base);
// Item Box menu drawing (r3 the menu's draw object, r4 the option-list record).
void draw_box_menu(ppc::Context& ctx, std::uint8_t* base);

}  // namespace zorv::game::item_sets
