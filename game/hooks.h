// The game hooks and mods: replacements for individual game functions,
// installed through the call layer's override slots. Start-up calls each
// registration once, in a fixed order, before the game's entry point runs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace zorv::game {

// The four host-input callbacks of the menu hooks.
struct Pointer {
  std::function<void(bool)> menu_open;
  std::function<bool(float& x, float& y)> position;
  std::function<int()> take_clicks;
  std::function<void(unsigned)> tap;
};

void register_boot_prompts(bool enabled);
// The guest address of the start-menu object that the start-menu step last
// ran on; 0 until it first ran. Any thread.
std::uint32_t start_menu_widget();

void register_filters(bool bloom, bool depth_of_field);
// Switches the bloom pass and the depth-of-field and bokeh passes while the
// game runs. Any thread.
void set_filters(bool bloom, bool depth_of_field);
void register_frame_limit(bool own_pacing);
void register_camera_speed();
void register_windpress();
void register_grab_escape();
void register_play_log(std::function<void(std::uint32_t)> watch);
void register_text_trace();
// Replaces a game text from now on: text `index` of `group` as fetched from
// the call site `caller` (the return address of the text lookup's call), or
// from any call site without a text of its own when caller is 0. Any thread.
void set_text(std::uint32_t group, std::uint32_t index, const std::string& text, std::uint32_t caller = 0);
void register_monster_hp();
void register_carving(std::function<void()> repeat);
void register_item_sets(const std::filesystem::path& save_folder, std::function<void(const std::string&)> notify);
void register_menu_mouse(Pointer pointer);
// For hooks that show a pointer-driven menu of their own (any guest thread):
// the pointer on the 1920 x 1080 menu canvas, false (x, y untouched) without
// one; it keeps the hover alive either way, so clicks stay with the hooks.
bool menu_pointer(float& x, float& y);
// Takes one click offered to the hooks; false when none waits.
bool menu_click();
// Taps A.
void menu_confirm();
// What start-up hands to the hooks.
struct HookSetup {
  bool skip_boot_notices = false;
  bool bloom = false;
  bool depth_of_field = false;
  bool own_pacing = false;  // the frame limit's own pacing (windowed runs)
  std::function<void(std::uint32_t)> play_watch;
  std::function<void()> carving_repeat;
  std::filesystem::path item_sets_folder;
  std::function<void(const std::string&)> item_sets_notify;
  Pointer pointer;
};
// Every registration above, in start-up's order; start-up calls it once,
// before the game's entry point runs.
void register_hooks(HookSetup setup);

void set_frame_capture(std::function<void()> capture);
// Asks the frame-capture callback for a frame dump; nothing without one.
void capture_frame();

}  // namespace zorv::game
