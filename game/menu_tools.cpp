// The menu pointer's developer tools, each switched on by an environment
// variable read once at registration: scripted pointer, probe log, learn
// mode, snapshots, memory hunt and picker calibration. The switches are read
// here; the tools' own work comes with their own change, so for now their
// steps inside the pad update do nothing.
#include <cstdlib>

#include "game/menu_internal.h"
#include "ppc/call_layer.h"
#include "recomp/out/translated.h"

namespace zorv::game::menu {

namespace {

using ppc::Context;

bool is_set(const char* name) { return std::getenv(name) != nullptr; }

// The scripted pointer (ZORV_POINTER_SCRIPT): would replace the position and
// take_clicks callbacks of g_pointer.
void use_pointer_script(const char*) {}
// Hunt requests (ZORV_MENU_HUNT) and the snapshot file (ZORV_MENU_SNAP).
void use_hunt_requests(const char*) {}
void open_snapshots(const char*) {}

void learn_cursor_a(Context& ctx, std::uint8_t* base) { sub_020431F8__orig(ctx, base); }
void learn_cursor_b(Context& ctx, std::uint8_t* base) { sub_020432BC__orig(ctx, base); }
void learn_cursor_c(Context& ctx, std::uint8_t* base) { sub_020432C8__orig(ctx, base); }

}  // namespace

void read_switches() {
  if (const char* script = std::getenv("ZORV_POINTER_SCRIPT")) use_pointer_script(script);
  g_switches.probe = is_set("ZORV_MENU_PROBE");
  g_switches.learn = is_set("ZORV_MENU_LEARN");
  g_switches.snap_make = is_set("ZORV_MENU_SNAP_MAKE");
  if (const char* hunts = std::getenv("ZORV_MENU_HUNT")) use_hunt_requests(hunts);
  g_switches.picker_cal = is_set("ZORV_MENU_PICKER_CAL");
  g_switches.hunt_live = is_set("ZORV_MENU_HUNT_LIVE");
  g_switches.snap_smenu = is_set("ZORV_MENU_SNAP_SMENU");
  if (const char* path = std::getenv("ZORV_MENU_SNAP")) open_snapshots(path);
}

void install_learn_hooks() {
  ppc::set_override(0x020431F8u, learn_cursor_a);
  ppc::set_override(0x020432BCu, learn_cursor_b);
  ppc::set_override(0x020432C8u, learn_cursor_c);
}

void learn_step(std::uint8_t*) {}
void probe_step(std::uint8_t*) {}
void hunt_step(std::uint8_t*) {}
void snapshot_step(std::uint8_t*) {}

}  // namespace zorv::game::menu
