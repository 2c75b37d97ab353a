// Shared by the menu-pointer hooks: the pointer callbacks, the hook frame
// clock, the click counter and hover keep-alive, the menu signs, the values
// that the per-screen hooks record for the screen recognition, the screen
// table and the hit tests on the 1920 x 1080 menu canvas.
//
// The pad update runs on one guest thread; the per-screen hooks may run on
// others. Everything a hook sets and the pad update reads (or the other way
// round) is a relaxed atomic; the caller set has its own small mutex. The
// rest of the state is the pad update's alone.
#pragma once

#include <atomic>
#include <bit>
#include <cstdint>
#include <set>
#include <string_view>
#include <vector>

#include "game/hook_util.h"
#include "game/hooks.h"
#include "ppc/context.h"
#include "ppc/guest.h"

namespace zorv::game::menu {

// Buttons that the hooks tap (VPAD bits).
inline constexpr unsigned kButtonA = 0x8000u;
inline constexpr unsigned kButtonLeft = 0x0800u;
inline constexpr unsigned kButtonRight = 0x0400u;
inline constexpr unsigned kButtonUp = 0x0200u;
inline constexpr unsigned kButtonDown = 0x0100u;

// Pointer words of the game (0 = no object).
inline constexpr std::uint32_t kGameWord = 0x101FDB9Cu;  // byte +0x48: in play
inline constexpr std::uint32_t kMenuWord = 0x10314980u;  // the field menu
// The fields of those objects that the hooks read (the field menu's up to the
// two-button prompt's cursor at +0x204).
inline constexpr std::uint32_t kGameBytes = 0x49;
inline constexpr std::uint32_t kMenuBytes = 0x208;

// The object a pointer word names, 0 when the word is 0 or the object's
// first `size` bytes are not all in committed memory (then no step reads it).
inline std::uint32_t checked_object(const std::uint8_t* base, std::uint32_t word, std::uint32_t size) {
  const std::uint32_t object = peek32(base, word);
  return object != 0 && guest_committed(object, size) ? object : 0;
}
inline std::uint32_t game_object(const std::uint8_t* base) { return checked_object(base, kGameWord, kGameBytes); }
inline std::uint32_t field_menu_object(const std::uint8_t* base) {
  return checked_object(base, kMenuWord, kMenuBytes);
}

inline constexpr float kCanvasWidth = 1920.0f;
inline constexpr float kCanvasHeight = 1080.0f;
// Pad updates that a hover keep-alive lasts.
inline constexpr int kHoverFrames = 3;

// ---- state shared by the menu hooks ----

// The callbacks given at registration (set before any guest code runs and
// never changed afterwards).
inline Pointer g_pointer;

// The developer switches, read once at registration.
struct Switches {
  bool probe = false;
  bool learn = false;
  bool snap_make = false;
  bool picker_cal = false;
  bool hunt_live = false;
  bool snap_smenu = false;
};
inline Switches g_switches;

inline std::atomic<std::uint32_t> g_frame{0};  // +1 at every pad update
inline std::atomic<int> g_clicks{0};           // clicks offered to the hooks
inline std::atomic<int> g_hover_frames{0};     // hover keep-alive
inline std::atomic<bool> g_lobby_menu{false};  // a pointer-following hook ran this frame
inline std::atomic<bool> g_prompt{false};      // a prompt hook ran this frame

// Recorded by the per-screen hooks for the screen recognition.
inline std::atomic<std::uint32_t> g_make{0};  // character-making object
inline std::atomic<std::uint32_t> g_make_frame{0};
inline std::atomic<std::uint32_t> g_card{0};  // guild-card list object
inline std::atomic<std::uint32_t> g_card_frame{0};
inline std::atomic<std::uint32_t> g_option{0};  // option-page object
inline std::atomic<std::uint32_t> g_option_page{0};
inline std::atomic<std::uint32_t> g_option_frame{0};
inline std::atomic<std::uint32_t> g_two_choice_frame{0};
inline std::atomic<std::uint32_t> g_message_frame{0};
inline std::atomic<std::uint32_t> g_message_value{0};

inline std::uint32_t frame() { return g_frame.load(std::memory_order_relaxed); }
inline void keep_hover() { g_hover_frames.store(kHoverFrames, std::memory_order_relaxed); }
inline void lobby_sign() { g_lobby_menu.store(true, std::memory_order_relaxed); }
inline void prompt_sign() { g_prompt.store(true, std::memory_order_relaxed); }
inline void record(std::atomic<std::uint32_t>& value, std::uint32_t v) {
  value.exchange(v, std::memory_order_relaxed);
}
inline std::uint32_t recorded(const std::atomic<std::uint32_t>& value) {
  return value.load(std::memory_order_relaxed);
}

// Takes one waiting click; false when none waits.
bool take_click();
// Takes every waiting click; the number taken.
int take_all_clicks();
// Taps buttons when the tap callback is set.
void tap(unsigned buttons);
// The pointer on the menu canvas; false (x, y untouched) without one.
bool canvas_position(float& x, float& y);

// Keys recorded by the hooks for the developer tools during one frame.
void record_caller(std::uint32_t key);
std::set<std::uint32_t> callers();
void clear_callers();

inline float load_float(const std::uint8_t* base, std::uint32_t ea) {
  return std::bit_cast<float>(ppc::load32(base, ea));
}
inline void store_float(std::uint8_t* base, std::uint32_t ea, float v) {
  ppc::store32(base, ea, std::bit_cast<std::uint32_t>(v));
}

// ---- screens and hit cells ----

// A hit rectangle on the canvas; a point on its edge hits it.
struct Rect {
  float x0 = 0;
  float y0 = 0;
  float x1 = 0;
  float y1 = 0;
  bool contains(float x, float y) const { return x0 <= x && x <= x1 && y0 <= y && y <= y1; }
  bool operator==(const Rect&) const = default;
};

struct GridPos {
  std::int32_t row = 0;
  std::int32_t column = 0;
  bool operator==(const GridPos&) const = default;
};

// One menu screen that the pad update recognises and walks.
struct Screen {
  const char* name = "";
  std::uint32_t kind = 0;
  std::uint32_t id = 0;
  std::uint32_t cursor_offset = 0;  // 0 = no cursor
  std::uint32_t cursor_width = 4;   // 1 = u8, 2 = s16, else u32
  bool horizontal = false;
  bool confirm = false;
  std::vector<Rect> cells{};
  float value_x0 = 0;
  float value_x1 = 0;
  std::uint32_t level_offset = 0;
  float level_x = 0;
  float level_step = 0;
  std::int32_t level_max = 0;
  std::uint32_t sub_offset = 0;
  std::uint32_t sub_value = 0;
  bool use_menu = false;
  std::vector<std::uint32_t> values{};
  std::vector<GridPos> positions{};
  std::int32_t value_cell = -1;
  std::int32_t modulo = 0;
  std::vector<Rect> tabs{};
  std::uint32_t tab_offset = 0;
  std::uint32_t count_offset = 0;
  std::uint32_t flag_offset = 0;
  std::uint32_t flag_page_offset = 0;
};

// A regular grid of hit boxes; cell (r, c) has index r * col_count + c.
struct Cells {
  float x = 0;
  float y = 0;
  float dx = 0;
  float dy = 0;
  float half_w = 0;
  float half_h = 0;
  std::int32_t col_count = 0;
  std::int32_t row_count = 0;
};

// One colour pad of character creation.
struct Analog {
  const char* name = "";
  std::uint32_t step = 0;
  std::uint32_t mode = 0;
  std::uint32_t x_offset = 0;
  std::uint32_t y_offset = 0;  // 0 = one-dimensional (s32 value)
  float range_x = 0;
  float range_y = 0;
  float x0 = 0;
  float y0 = 0;
  float width = 0;
  float height = 0;
  ppc::GuestFunction refresh = nullptr;
};

// The screen table, built on first use, in recognition order.
const std::vector<Screen>& screens();
// The message-box screen (not in the table).
const Screen& message_box();
// The three colour pads: skin tone, clothing gradient, hair gradient.
const std::vector<Analog>& analogs();

std::vector<Rect> rows(int count, float x0, float x1, float y0, float height, float step);
Screen make_grid(const char* name, unsigned id, int rows, float y0);

// Bits of the hover_cells result beside the cell index (low 32 bits, signed).
inline constexpr std::uint64_t kMovedBit = 1ull << 32;
inline constexpr std::uint64_t kClickedBit = 1ull << 40;
std::uint64_t hover_cells(const Cells& cells, int count, float& last_x, float& last_y);
inline std::int32_t hover_index(std::uint64_t r) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(r)); }

// The game's cursor-move sound.
void cursor_sound(ppc::Context& ctx, std::uint8_t* base);

// ---- the pad update's last steps (menu_walk.cpp) ----

// The game object of the screen or colour pad recognised last (kept when a
// frame recognises nothing).
std::uint32_t recognised_object();
// The screen and the colour pad recognised by the last pad update (null for
// none).
const Screen* recognised_screen();
const Analog* recognised_analog();

void screen_hover(ppc::Context& ctx, std::uint8_t* base, const Screen& screen, std::uint32_t object);
// Forgets the walk (no screen this frame).
void clear_walk();
void analog_update(ppc::Context& ctx, std::uint8_t* base, const Analog& pad, std::uint32_t object);
void field_prompt(ppc::Context& ctx, std::uint8_t* base);

// ---- per-screen hooks and developer tools ----

// Installs the per-screen hooks, in registration order.
void install_screen_hooks();
// One scripted pointer entry: from hook frame `frame` on the pointer is at
// (x, y) on the canvas; click = a click at exactly that frame.
struct ScriptStep {
  std::uint32_t frame = 0;
  float x = 0;
  float y = 0;
  bool click = false;
};
// Entries "frame:x:y" with an optional ",click", one separator character
// between entries (for example 120:960:540,click;180:1300:700); the frame as
// strtoul reads it, kept in 32 bits, x and y as strtof. A malformed
// entry ends the list; the entries before it stay. Nothing is read past the
// end of the text: an entry that ends after its x ("120:960") is malformed.
std::vector<ScriptStep> parse_pointer_script(std::string_view text);

// One memory hunt: copy at one frame, keep the bytes that grew by one at the
// search, grew by one again at up and shrank by one at down (then report).
struct HuntRequest {
  std::uint32_t copy_frame = 0;
  std::uint32_t search_frame = 0;
  std::uint32_t up_frame = 0;
  std::uint32_t down_frame = 0;
};
// Groups of four decimal numbers, each optionally followed by ',', groups
// separated by ';' (600,700,800,830;900,950,1000,1030). Each number as
// strtoul reads it, kept in 32 bits.
std::vector<HuntRequest> parse_hunts(std::string_view text);

// Reads the developer switches (ZORV_POINTER_SCRIPT first, which may replace
// the position and take_clicks callbacks of g_pointer).
void read_switches();
// The learn-mode hooks (only with the learn switch).
void install_learn_hooks();
// The tools' steps inside the pad update.
void learn_step(std::uint8_t* base);
void probe_step(std::uint8_t* base);
void hunt_step(std::uint8_t* base);
void snapshot_step(std::uint8_t* base);
// Selects spot `spot` of the room's spot picker: the picker's cursor, its
// highlight and the room view's camera on the spot's type (no sound).
void picker_select(ppc::Context& ctx, std::uint8_t* base, std::uint32_t room, std::uint32_t picker, int spot);
// The room spot picker's calibration pass (picker switch), run by the picker
// hooks in place of their pointer handling: n spots of picker in room.
void picker_calibration(ppc::Context& ctx, std::uint8_t* base, std::uint32_t room, std::uint32_t picker,
                        std::int32_t n);

}  // namespace zorv::game::menu
