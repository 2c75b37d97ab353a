/*
 * Draws the menu arrow cursor and applies window, cursor, title and text-input changes on the main
 * thread. The setters store a request under g_m, and update carries it out on its next pass, so
 * guest threads make no SDL window call here. A menu request becomes pointer mode in
 * switch_pointer_mode, which drops held mouse input, hands the mouse over and remembers whether to
 * capture it again. Pointer positions are worked out from the window size that update last stored,
 * so update must have run before they can be read.
 */
#include "input/pointer_window.h"

#include "input/host_state.h"
#include "input/text_entry_state.h"

#include <algorithm>
#include <cmath>

namespace zorv::input {

using namespace detail;

namespace {

std::string g_base_title;
std::string g_title_status;
int g_win_w = 0, g_win_h = 0;
// The mode asked for; g_pointer is the mode in force. They differ until update can switch, for
// instance during suspension or text entry.
bool g_menu_open = false;
SDL_Cursor* g_cursor = nullptr;
int g_cursor_h = 0;
// Set even when making the cursor failed, so a failure is not retried on each menu opening, only
// at a new window height.
bool g_cursor_tried = false;
bool g_cursor_hidden = false;

struct Point {
  float x, y;
};

// The arrow outline in units of the arrow size (x times s, y times 0.95 s):
// tip, left edge down, notch, tail, back up to the right wing.
constexpr Point kArrow[7] = {{0, 0}, {0, 0.80f}, {0.20f, 0.63f}, {0.33f, 0.93f}, {0.46f, 0.87f}, {0.33f, 0.58f},
                             {0.58f, 0.58f}};

float segment_distance(Point p, Point a, Point b) {
  const float dx = b.x - a.x, dy = b.y - a.y;
  const float len2 = dx * dx + dy * dy;
  // t is the position of p's projection along the segment, 0 at a and 1 at b. Clamping it makes
  // the nearest end count beyond the segment, and a zero-length edge falls back to a.
  float t = len2 > 0 ? ((p.x - a.x) * dx + (p.y - a.y) * dy) / len2 : 0;
  t = std::clamp(t, 0.0f, 1.0f);
  const float ex = a.x + t * dx - p.x, ey = a.y + t * dy - p.y;
  return std::sqrt(ex * ex + ey * ey);
}

// Signed distance to the polygon: negative inside (even-odd rule).
float signed_distance(Point p, const Point (&poly)[7]) {
  float d = 1e30f;
  bool inside = false;
  for (int i = 0, j = 6; i < 7; j = i++) {
    d = std::min(d, segment_distance(p, poly[j], poly[i]));
    // Counts the edges crossed by a ray going right from p. The first test passes only if the
    // edge's ends lie on different sides of p.y, so the division never sees a horizontal edge.
    if ((poly[i].y > p.y) != (poly[j].y > p.y) &&
        p.x < (poly[j].x - poly[i].x) * (p.y - poly[i].y) / (poly[j].y - poly[i].y) + poly[i].x)
      inside = !inside;
  }
  return inside ? -d : d;
}

float clamp01(float v) { return std::clamp(v, 0.0f, 1.0f); }

SDL_Surface* create_surface(int width, int height) {
  return SDL_CreateSurface(width, height, SDL_PIXELFORMAT_ABGR8888);
}

}  // namespace

namespace detail {

ArrowSurfaceMaker g_arrow_surface = create_surface;

// A cream-to-amber arrow with an amber rim, a dark brown outline and a soft
// drop shadow, sized for the window height.
SDL_Surface* draw_arrow(int window_height) {
  const ArrowMetrics m = arrow_metrics(window_height);
  const float s = static_cast<float>(m.size);
  // The margin o must match the one in arrow_metrics, which sizes the surface and puts the hot
  // spot on the tip.
  const float o = std::max(s / 12, 2.0f);
  const float w = std::max(s / 14, 1.5f);
  const float wi = std::max(s / 24, 1.0f);
  const float sh = std::max(s * 0.0625f, 1.0f);
  SDL_Surface* surface = g_arrow_surface(m.width, m.height);
  if (!surface) return nullptr;
  Point poly[7];
  for (int k = 0; k < 7; ++k) poly[k] = {o + kArrow[k].x * s, o + kArrow[k].y * 0.95f * s};
  for (int j = 0; j < m.height; ++j) {
    auto* row = static_cast<Uint8*>(surface->pixels) + static_cast<std::ptrdiff_t>(j) * surface->pitch;
    for (int i = 0; i < m.width; ++i) {
      const Point p{i + 0.5f, j + 0.5f};
      const float d = signed_distance(p, poly);
      const float ds = signed_distance({p.x - sh, p.y - sh}, poly);
      const float t = clamp01((j + 0.5f - o) / s);
      struct Layer {
        float a, r, g, b;
      };
      // Bottom to top: outline, rim, fill. Each coverage falls from 1 to 0 across one pixel, which
      // smooths the edge: with w = 1.5 the outline is full at d = 1, half at 1.5 and gone at 2.
      // The rim and fill start further inside, where d is negative.
      const Layer layers[3] = {
          {clamp01(w - d + 0.5f), 0.23f, 0.14f, 0.06f},
          {clamp01(0.5f - (d + 0.15f * w)), 0.78f, 0.60f, 0.24f},
          {clamp01(0.5f - (d + 0.15f * w + wi)), 0.95f - 0.10f * t, 0.90f - 0.15f * t, 0.77f - 0.24f * t}};
      // The shadow is the starting layer: black at up to 35 % opacity, from the outline shape
      // moved right and down by sh.
      float alpha = 0.35f * clamp01(w - ds + 0.5f);
      float cr = 0, cg = 0, cb = 0;
      for (const Layer& l : layers) {
        // Blends the layer over what is there with straight, not premultiplied, alpha, hence the
        // division by the new alpha na, which is skipped when it is 0.
        const float na = alpha * (1 - l.a) + l.a;
        if (na > 0) {
          cr = (l.a * l.r + (1 - l.a) * alpha * cr) / na;
          cg = (l.a * l.g + (1 - l.a) * alpha * cg) / na;
          cb = (l.a * l.b + (1 - l.a) * alpha * cb) / na;
        } else {
          cr = cg = cb = 0;
        }
        alpha = na;
      }
      auto byte = [](float v) { return static_cast<Uint8>(std::clamp(std::floor(v * 255 + 0.5f), 0.0f, 255.0f)); };
      Uint8* px = row + static_cast<std::ptrdiff_t>(i) * 4;
      px[0] = byte(cr);
      px[1] = byte(cg);
      px[2] = byte(cb);
      px[3] = byte(alpha);
    }
  }
  return surface;
}

}  // namespace detail

namespace {

SDL_Cursor* make_arrow(int window_height) {
  SDL_Surface* surface = draw_arrow(window_height);
  if (!surface) return nullptr;
  const int hot = arrow_metrics(window_height).hot;
  SDL_Cursor* cursor = SDL_CreateColorCursor(surface, hot, hot);
  SDL_DestroySurface(surface);
  return cursor;
}

bool has_focus() { return g_window && (SDL_GetWindowFlags(g_window) & SDL_WINDOW_INPUT_FOCUS) != 0; }

// While an entry is active without the soft keyboard, the title bar is the text field; otherwise
// it shows the base title and status.
void rebuild_title() {
  g_title_dirty = false;
  std::string title;
  if (g_text.active && !g_soft_keyboard) {
    title = "Type: " + utf8(g_text.text);
    if (g_text.confirmed)
      title += "  [confirmed]";
    else if (g_text.cancelled)
      title += "  [cancelled]";
    else
      title += "_   (Enter or A = OK, Esc or B = cancel)";
  } else {
    title = g_base_title;
    if (!g_title_status.empty()) title += "  |  " + g_title_status;
  }
  SDL_SetWindowTitle(g_window, title.c_str());
}

void switch_pointer_mode() {
  g_pointer = g_menu_open;
  // A button held across the switch would otherwise stay down in the mode being left, as its
  // release may be handled in the other one.
  for (int code = kMouseFirst; code <= kMouseLast; ++code) {
    g_down.erase(code);
    g_pulses.erase(code);
  }
  g_pointer_down.clear();
  g_clicks = 0;
  if (g_pointer) {
    int w = 0, h = 0;
    SDL_GetWindowSize(g_window, &w, &h);
    if (!g_cursor_tried || g_cursor_h != h) {
      if (g_cursor) SDL_DestroyCursor(g_cursor);
      g_cursor = make_arrow(h);
      g_cursor_h = h;
      g_cursor_tried = true;
    }
    // Must be read before release_capture_locked clears the capture.
    g_recapture = g_captured;
    release_capture_locked();
    if (g_recapture) SDL_WarpMouseInWindow(g_window, w * 0.5f, h * 0.5f);
  } else {
    SDL_SetCursor(SDL_GetDefaultCursor());
    // A mouse that was free when the menu opened stays free, and an unfocused window does not grab
    // it.
    if (g_recapture && has_focus()) {
      g_captured = true;
      g_freed = false;
      SDL_SetWindowRelativeMouseMode(g_window, true);
      g_mouse_dx = g_mouse_dy = 0;
    }
  }
}

}  // namespace

namespace detail {

void reset_window_locked() {
  g_base_title.clear();
  g_title_status.clear();
  g_win_w = g_win_h = 0;
  g_menu_open = false;
  if (g_cursor) SDL_DestroyCursor(g_cursor);
  g_cursor = nullptr;
  g_cursor_h = 0;
  g_cursor_tried = false;
  g_cursor_hidden = false;
}

// The size is 32 at height 1080 and stays within 20 (below 675) and 96. For 1080 the margin is
// 2.67, giving a 26 x 39 surface with its hot spot at 2, 2.
ArrowMetrics arrow_metrics(int window_height) {
  const long long h = std::max(window_height, 0);
  const int s = 32 * h < 21600 ? 20 : static_cast<int>(std::min(32 * h / 1080, 96LL));
  const float sf = static_cast<float>(s);
  const float o = std::max(sf / 12, 2.0f);
  return {s, static_cast<int>(std::floor(0.6f * sf + 2 * o)) + 2, static_cast<int>(std::floor(sf + 2 * o)) + 2,
          static_cast<int>(std::floor(o))};
}

}  // namespace detail

void set_window(void* window) {
  std::lock_guard lock(g_m);
  g_window = static_cast<SDL_Window*>(window);
  const char* title = g_window ? SDL_GetWindowTitle(g_window) : nullptr;
  g_base_title = title ? title : "";
}

void set_title_status(const std::string& status) {
  std::lock_guard lock(g_m);
  if (status == g_title_status) return;
  g_title_status = status;
  g_title_dirty = true;
}

void set_menu_open(bool open) {
  std::lock_guard lock(g_m);
  g_menu_open = open;
}

bool pointer_position(float& x, float& y) {
  std::lock_guard lock(g_m);
  if (!g_pointer || g_win_w <= 0 || g_win_h <= 0 || g_ptr_x < 0) return false;
  const float w = static_cast<float>(g_win_w), h = static_cast<float>(g_win_h);
  // u is one sixteenth of the picture's width. In a 1280 x 800 window u = 80, so the picture is
  // 1280 x 720 with bars of 40, and mouse y 400 gives (400 - 40) / 720 = 0.5. Outside the picture
  // x and y are still written, but the result is false.
  const float u = std::min(h / 9, w / 16);
  x = (g_ptr_x - (w - 16 * u) / 2) / (16 * u);
  y = (g_ptr_y - (h - 9 * u) / 2) / (9 * u);
  return x >= 0 && x <= 1 && y >= 0 && y <= 1;
}

int take_clicks() {
  std::lock_guard lock(g_m);
  const int n = g_clicks;
  g_clicks = 0;
  return n;
}

void update() {
  std::lock_guard lock(g_m);
  if (g_window) SDL_GetWindowSize(g_window, &g_win_w, &g_win_h);

  // A text entry let the mouse go on a guest thread; SDL's side of that
  // belongs here, also when the entry has ended again since (unless a click
  // captured the mouse anew in between).
  if (g_release_pending) {
    g_release_pending = false;
    if (g_window && !g_captured) SDL_SetWindowRelativeMouseMode(g_window, false);
  }

  if (g_window && g_menu_open != g_pointer && !g_suspended && !g_text.active) switch_pointer_mode();

  const bool hide = g_window && !g_pointer && !g_suspended && !g_text.active && !g_freed && has_focus();
  // SDL is called only when the wanted state changes.
  if (hide != g_cursor_hidden) {
    if (hide)
      SDL_HideCursor();
    else
      SDL_ShowCursor();
    g_cursor_hidden = hide;
  }

  if (g_window && g_pointer && !g_suspended && g_cursor && SDL_GetCursor() != g_cursor) SDL_SetCursor(g_cursor);

  if (g_window) {
    if (g_text_start) {
      g_text_start = false;
      SDL_StartTextInput(g_window);
      g_title_dirty = true;
    }
    // end_text does not mark the title dirty, so the title is rebuilt here to remove the prompt.
    if (g_text_stop) {
      g_text_stop = false;
      SDL_StopTextInput(g_window);
      rebuild_title();
    } else if (g_title_dirty) {
      rebuild_title();
    }
  }

  play_rumble_locked();
}

}  // namespace zorv::input
