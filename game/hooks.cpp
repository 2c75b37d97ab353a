// Registration points of the game hooks that are not written yet: until then
// such a registration installs no override, so the game's own translated
// functions run.
#include "game/hooks.h"

#include <utility>

namespace zorv::game {

void register_camera_speed() {}

}  // namespace zorv::game
