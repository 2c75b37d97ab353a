// The window side of host input: the window and its title, the mouse cursor,
// and the menu-pointer mode in which the mouse points and clicks in the
// game's menus instead of turning the camera.
//
// set_window, set_title_status and update run on the main thread (update
// makes every SDL window, cursor and text-input call); set_menu_open,
// pointer_position and take_clicks run on the guest threads of the menu
// hooks and only read or set stored values, so a request from a guest thread
// takes effect at the next update.
#pragma once

#include <string>

struct SDL_Surface;

namespace zorv::input {

// The game window (an SDL_Window*, or null); remembers its title as the base
// title. Call once after init.
void set_window(void* window);
// A status text shown after the base title ("60 FPS").
void set_title_status(const std::string& status);
// Asks for menu-pointer mode (true) or game mode; takes effect at the next
// update while input is neither suspended nor in text entry.
void set_menu_open(bool open);
// The pointer in picture coordinates 0 ... 1 (the picture is the largest
// 16:9 area centred in the window); true when inside it. False with x and y
// untouched when not in pointer mode or without a mouse position.
bool pointer_position(float& x, float& y);
// Left clicks in pointer mode since the last call.
int take_clicks();
// Once per main-loop pass on the main thread: window size, pointer-mode
// switch, cursor, text input and title, rumble.
void update();

}  // namespace zorv::input

namespace zorv::input::detail {
// Returns the window state of this file to its start (tests; under g_m).
void reset_window_locked();
// The size of the arrow cursor surface and its hot spot for a window height.
struct ArrowMetrics {
  int size, width, height, hot;
};
ArrowMetrics arrow_metrics(int window_height);
// The arrow cursor's picture for a window height (RGBA bytes; the caller
// destroys it), null when no surface can be made.
SDL_Surface* draw_arrow(int window_height);
// Makes the arrow's surface of the given size; tests replace it.
using ArrowSurfaceMaker = SDL_Surface* (*)(int width, int height);
extern ArrowSurfaceMaker g_arrow_surface;
}  // namespace zorv::input::detail
