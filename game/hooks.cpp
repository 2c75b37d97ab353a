// Registration points of the game hooks that are not written yet: until then
// such a registration installs no override, so the game's own translated
// functions run.
#include "game/hooks.h"

#include <utility>

namespace zorv::game {

void register_camera_speed() {}
void register_play_log(std::function<void(std::uint32_t)>) {}
void register_item_sets(const std::filesystem::path&, std::function<void(const std::string&)>) {}
void set_frame_capture(std::function<void()>) {}

}  // namespace zorv::game
