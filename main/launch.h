// The command line and the window-event handler of the launch phase.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace zorv::boot {
class Launcher;
}

namespace zorv {

// The launcher of a windowed run (null in console runs and before it is
// built), for the event hook, the timed actions and the item-set toasts.
extern boot::Launcher* g_launcher;

struct Args {
  bool headless = false;
  bool install = false;
  bool console = false;
  bool play = false;
  std::filesystem::path data_dir;
  std::vector<std::filesystem::path> games;
};

Args parse_args(int argc, char** argv);

// The presenter's event hook: host input first, the frame-dump key, then
// the launcher's keys and events.
void on_event(const void* sdl_event);

}  // namespace zorv
