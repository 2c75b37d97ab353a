// The Item Box menu on screen: the game draws its option list in its own
// order; around that drawing the Item Sets option moves to the fourth row and
// options 3 to 5 one row lower, the rows the small Item Box does not use are
// hidden, a few frame objects of the list stay one row lower while the
// seven-option list is shown, the menu pointer hovers and clicks the rows,
// and the highlighted set's preview fills the game's item list while the
// picker is open.
#include "game/item_box_list.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "core/guest_memory.h"
#include "game/hooks.h"
#include "game/item_sets_internal.h"
#include "ppc/call_layer.h"
#include "ppc/guest.h"
#include "recomp/out/translated.h"

namespace zorv::game::item_sets {

namespace {

using ppc::Context;
using ppc::load16;
using ppc::load8;

// The option-list widget W.
constexpr std::uint32_t kTree = 244;        // first node of the GUI tree
constexpr std::uint32_t kHighlights = 684;  // 8 node addresses, one per row
constexpr std::uint32_t kPlates = 688;
constexpr std::uint32_t kTexts = 696;
constexpr int kRows = 8;
// GUI nodes.
constexpr std::uint32_t kNodeKind = 4;
constexpr std::uint32_t kNodeFlags = 84;
constexpr std::uint32_t kNodeChild = 96;
constexpr std::uint32_t kNodeSibling = 100;
constexpr std::uint32_t kNodeX = 160;
constexpr std::uint32_t kNodeY = 164;
constexpr std::uint32_t kNodeRoot = 252;
// GUI objects.
constexpr std::uint32_t kObjectFlags = 84;
constexpr std::uint32_t kObjectChild = 104;
constexpr std::uint32_t kObjectSibling = 108;
constexpr std::uint32_t kObjectY = 132;
constexpr std::uint32_t kObjectFlags2 = 140;
// The option-list record M.
constexpr std::uint32_t kListState = 0;  // the pointer works only at 2
constexpr std::uint32_t kSmall = 2;
constexpr std::uint32_t kListByte = 3;
constexpr std::uint32_t kCursor = 6;
constexpr std::uint32_t kSubCursor = 8;
constexpr std::uint32_t kSubState = 10;
constexpr std::uint32_t kOptions = 12;
constexpr std::uint32_t kSubEntries = 14;

constexpr std::size_t kMaxNodes = 600;
constexpr float kRowStep = 54.0f;
constexpr float kRowWidth = 440.0f;
constexpr int kLayoutFrames = 8;
constexpr std::uint32_t kFrameType = 0x100A7F30u;
constexpr std::uint32_t kCornerType = 0x100A7CB0u;

// The option shown on each row (-1 none), with seven options and otherwise.
constexpr std::array<int, kRows> kSevenRows = {0, 1, 2, 6, -1, 3, 4, 5};
constexpr std::array<int, kRows> kGameRows = {0, 1, 2, -1, 3, 4, 5, -1};

// The game's list widgets and the preview's calls.
constexpr std::uint32_t kWidgetManager = 0x10314578u;
constexpr std::uint32_t kSublistFloats = 0x1005C520u;  // dy, e, -, f, h
constexpr std::uint64_t kListBytes = 1326;              // the item list widget's fields, up to the u16 at +1324

// A guest word or float, 0 when it is not in committed memory.
std::uint32_t word(const std::uint8_t* base, std::uint64_t address) {
  return readable(address, 4) ? ppc::load32(base, static_cast<std::uint32_t>(address)) : 0;
}
float guest_float(const std::uint8_t* base, std::uint64_t address) { return std::bit_cast<float>(word(base, address)); }
void store_float(std::uint8_t* base, std::uint32_t address, float v) {
  ppc::store32(base, address, std::bit_cast<std::uint32_t>(v));
}
void set_bits(std::uint8_t* base, std::uint32_t address, std::uint32_t bits) {
  if (readable(address, 4)) ppc::store32(base, address, ppc::load32(base, address) | bits);
}

// One object kept a row lower while the seven-option list is shown.
struct Moved {
  std::uint32_t instance;  // whose transform update moves it
  std::uint32_t parent;    // the instance's root object
  std::uint32_t object;
  std::uint32_t type;  // the object's type word when it was recorded
  float base_y;        // the y the game gave it
  float shifted_y;     // the y last written here
};

std::mutex g_layout_m;  // guards the three below
std::vector<Moved> g_moved;
std::uint32_t g_moved_widget = 0;
int g_layout_frames = 0;

// The pointer's state on the list (only the drawing thread changes it).
std::mutex g_hover_m;
float g_hover_x = -1.0f;
float g_hover_y = -1.0f;
bool g_hover_logged = false;
int g_last_set = -1;

// The preview's two blocks in the host-object area, made once.
std::mutex g_preview_m;
std::uint32_t g_preview_slots = 0;
std::uint32_t g_preview_entries = 0;

bool probe_on() {
  static const bool on = std::getenv("ZORV_MENU_PROBE") != nullptr;
  return on;
}

// Depth-first walk of W's node tree, children before siblings, at most
// kMaxNodes nodes: visit(node, x, y) gets each node with its position (the
// sum of the x and y on the path to it) and ends the walk by returning true.
template <typename Visit>
void walk(const std::uint8_t* base, std::uint32_t w, Visit visit) {
  struct At {
    std::uint32_t node;
    float x, y;  // the parent's position
  };
  std::vector<At> stack;
  if (const std::uint32_t first = word(base, std::uint64_t{w} + kTree); first != 0) stack.push_back({first, 0, 0});
  for (std::size_t seen = 0; !stack.empty() && seen < kMaxNodes; ++seen) {
    const At top = stack.back();
    const float x = top.x + guest_float(base, std::uint64_t{top.node} + kNodeX);
    const float y = top.y + guest_float(base, std::uint64_t{top.node} + kNodeY);
    if (visit(top.node, x, y)) return;
    if (const std::uint32_t next = word(base, std::uint64_t{top.node} + kNodeSibling); next != 0) {
      stack.back().node = next;
    } else {
      stack.pop_back();
    }
    if (const std::uint32_t child = word(base, std::uint64_t{top.node} + kNodeChild); child != 0) {
      stack.push_back({child, x, y});
    }
  }
}

// The first node of W's tree with the kind id, or 0.
std::uint32_t find_instance(const std::uint8_t* base, std::uint32_t w, std::uint32_t kind) {
  std::uint32_t found = 0;
  walk(base, w, [&](std::uint32_t node, float, float) {
    if (word(base, std::uint64_t{node} + kNodeKind) != kind) return false;
    found = node;
    return true;
  });
  return found;
}

// The position of a node of W's tree, false when the walk does not reach it.
bool node_position(const std::uint8_t* base, std::uint32_t w, std::uint32_t target, float& x, float& y) {
  bool found = false;
  walk(base, w, [&](std::uint32_t node, float nx, float ny) {
    if (node != target) return false;
    x = nx;
    y = ny;
    found = true;
    return true;
  });
  return found;
}

// The n-th child object (1 = the first) of a root object; 0 when missing.
std::uint32_t child_object(const std::uint8_t* base, std::uint32_t root, int n) {
  std::uint32_t at = root == 0 ? 0 : word(base, std::uint64_t{root} + kObjectChild);
  for (int i = 1; i < n && at != 0; ++i) at = word(base, std::uint64_t{at} + kObjectSibling);
  return at;
}

void report_missing(std::uint32_t instance) {
  std::printf("item sets: box menu layout object not found (instance %08X)\n", instance);
  std::fflush(stdout);
}

// Records an object when it is there with its type word (g_layout_m held).
void find_moved(const std::uint8_t* base, std::uint32_t instance, std::uint32_t parent, std::uint32_t object,
                std::uint32_t type) {
  if (object == 0 || word(base, object) != type) {
    report_missing(instance);
    return;
  }
  const float y = guest_float(base, std::uint64_t{object} + kObjectY);
  g_moved.push_back({instance, parent, object, type, y, y});
}

// The frame objects of a newly drawn seven-option list (g_layout_m held).
void record_moved(const std::uint8_t* base, std::uint32_t w) {
  if (const std::uint32_t i = find_instance(base, w, 428); i != 0) {
    const std::uint32_t r = word(base, std::uint64_t{i} + kNodeRoot);
    if (r == 0) {
      report_missing(i);
    } else {
      find_moved(base, i, r, child_object(base, r, 2), kFrameType);
      find_moved(base, i, r, child_object(base, r, 3), kFrameType);
      find_moved(base, i, r, child_object(base, r, 5), kCornerType);
    }
  }
  if (const std::uint32_t j = find_instance(base, w, 593); j != 0) {
    const std::uint32_t r = word(base, std::uint64_t{j} + kNodeRoot);
    find_moved(base, j, r, child_object(base, r, 1), kFrameType);
  }
}

std::array<std::uint32_t, kRows> read_array(const std::uint8_t* base, std::uint32_t array) {
  std::array<std::uint32_t, kRows> out{};
  if (array == 0) return out;
  for (int i = 0; i < kRows; ++i) out[i] = word(base, std::uint64_t{array} + 4u * i);
  return out;
}
void write_array(std::uint8_t* base, std::uint32_t array, const std::array<std::uint32_t, kRows>& entries) {
  if (array == 0 || !readable(array, 4 * kRows)) return;
  for (int i = 0; i < kRows; ++i) ppc::store32(base, array + 4u * i, entries[i]);
}

// The highlight and text arrays with entries 3 to 7 turned by one, so that
// the game draws options 3 to 5 on rows 5 to 7 and Item Sets on row 3; put
// back when the scope ends, also by an exception out of the original.
class RotatedRows {
 public:
  RotatedRows(std::uint8_t* base, std::uint32_t w)
      : base_(base),
        highlights_(word(base, std::uint64_t{w} + kHighlights)),
        texts_(word(base, std::uint64_t{w} + kTexts)),
        kept_highlights_(read_array(base, highlights_)),
        kept_texts_(read_array(base, texts_)) {
    write_array(base, highlights_, rotated(kept_highlights_));
    write_array(base, texts_, rotated(kept_texts_));
  }
  ~RotatedRows() {
    write_array(base_, highlights_, kept_highlights_);
    write_array(base_, texts_, kept_texts_);
  }
  RotatedRows(const RotatedRows&) = delete;
  RotatedRows& operator=(const RotatedRows&) = delete;
  const std::array<std::uint32_t, kRows>& texts() const { return kept_texts_; }

 private:
  static std::array<std::uint32_t, kRows> rotated(std::array<std::uint32_t, kRows> a) {
    std::rotate(a.begin() + 3, a.begin() + 4, a.end());
    return a;
  }
  std::uint8_t* base_;
  std::uint32_t highlights_;
  std::uint32_t texts_;
  std::array<std::uint32_t, kRows> kept_highlights_;
  std::array<std::uint32_t, kRows> kept_texts_;
};

// Shows or hides the rows that the game's own drawing does not handle.
void lay_out_rows(Context& ctx, std::uint8_t* base, std::uint32_t w, bool small,
                  const std::array<std::uint32_t, kRows>& texts) {
  const auto plate = [&](std::uint32_t node, std::uint32_t s) {
    if (node != 0) game_call(ctx, base, sub_0228D1B4, {w, node, s});
  };
  const auto hide = [&](std::uint32_t text) {
    if (text != 0) game_call(ctx, base, sub_02AF349C, {text, 0});
  };
  const auto mark_last = [&] {
    if (texts[7] != 0) set_bits(base, texts[7] + kNodeFlags, 0x1u);
  };
  const std::uint32_t plates = word(base, std::uint64_t{w} + kPlates);
  const std::array<std::uint32_t, kRows> p = read_array(base, plates);
  if (plates != 0) {
    plate(p[3], 1);
    if (small) {
      for (int row = 4; row < kRows; ++row) {
        plate(p[row], 0);
        hide(texts[row]);
      }
    } else {
      plate(p[4], 0);
      plate(p[7], 1);
      mark_last();
    }
  } else if (small) {
    for (int row = 4; row < kRows; ++row) hide(texts[row]);
  } else {
    mark_last();
  }
}

// The pointer on the option rows: hover moves the cursor when the pointer
// moves, a click picks the row's option and confirms it.
void box_hover(Context& ctx, std::uint8_t* base, std::uint32_t w, std::uint32_t m) {
  if (load8(base, m + kListState) != 2 || load16(base, m + kSubState) != 0) return;
  float x = -1.0f;
  float y = -1.0f;
  const bool known = menu_pointer(x, y);
  const std::uint16_t options = load16(base, m + kOptions);
  const bool small = load8(base, m + kSmall) != 0;
  const bool probe = probe_on();
  int hovered = -1;
  std::unique_lock<std::mutex> lock(g_hover_m);
  if (const std::uint32_t plates = word(base, std::uint64_t{w} + kPlates); plates != 0) {
    const auto& rows = options == 7 ? kSevenRows : kGameRows;
    const std::array<std::uint32_t, kRows> p = read_array(base, plates);
    for (int row = 0; row < kRows; ++row) {
      const int option = rows[row];
      if (option < 0 || option >= options || (small && row >= 4)) continue;
      float h = 0;
      float l = 0;
      if (p[row] == 0 || !node_position(base, w, p[row], h, l)) continue;
      if (probe && !g_hover_logged) std::printf("item box hover: row %d option %d at %.1f, %.1f\n", row, option, h, l);
      if (known && y >= l + 1 && y < l + 1 + kRowStep && x >= h && x <= h + kRowWidth) hovered = option;
    }
  }
  g_hover_logged = true;
  const bool moved = known && (x != g_hover_x || y != g_hover_y);
  if (known) {
    g_hover_x = x;
    g_hover_y = y;
  }
  const std::uint16_t cursor = load16(base, m + kCursor);
  if (probe && g_last_set >= 0) std::printf("item box hover: set %d, now %d\n", g_last_set, cursor);
  g_last_set = -1;
  if (probe && moved) std::printf("item box hover: pointer %.0f,%.0f -> option %d (cursor %d)\n", x, y, hovered, cursor);
  const bool follow = moved && hovered >= 0 && hovered != cursor;
  if (follow) g_last_set = hovered;
  lock.unlock();
  if (follow) {
    ppc::store16(base, m + kCursor, static_cast<std::uint16_t>(hovered));
    menu_sound(ctx, base, 3);
  }
  while (menu_click()) {
    if (probe) std::printf("item box hover: click at %.1f, %.1f -> option %d\n", x, y, hovered);
    if (hovered < 0) continue;  // outside every row: used up
    if (load16(base, m + kCursor) != hovered) ppc::store16(base, m + kCursor, static_cast<std::uint16_t>(hovered));
    menu_confirm();
  }
  if (probe) std::fflush(stdout);
}

// The game's item list widget L, or 0 (G is the game's widget of kind 2).
std::uint32_t list_widget(Context& ctx, std::uint8_t* base) {
  const std::uint32_t g = game_call(ctx, base, sub_0213F040, {word(base, kWidgetManager), 2});
  return g == 0 ? 0 : word(base, std::uint64_t{g} + 148);
}
void set_list_mode(Context& ctx, std::uint8_t* base, std::uint32_t mode) {
  const std::uint32_t a = game_call(ctx, base, sub_0214218C, {word(base, kWidgetManager), 0});
  if (a != 0 && readable(a, 4)) ppc::store32(base, a, mode);
}
// L's virtual function at +228 (show) with r4 = on.
void show_list(Context& ctx, std::uint8_t* base, std::uint32_t l, std::uint32_t on) {
  const std::uint32_t target = word(base, std::uint64_t{word(base, l)} + 228);
  const Context saved = ctx;
  ctx.gpr[3] = l;
  ctx.gpr[4] = on;
  ppc::call_indirect(ctx, base, target);
  ctx = saved;
}

// Fills the game's item list with set s's preview slots, one page of 8.
void draw_preview(Context& ctx, std::uint8_t* base, const PickerState& st, std::uint32_t s) {
  core::GuestMemory* memory = core::GuestMemory::current();
  const std::uint32_t l = list_widget(ctx, base);
  // A list widget that is not in committed memory counts as missing: the
  // preview writes its fields up to +1324.
  if (memory == nullptr || l == 0 || !readable(l, kListBytes)) return;
  std::uint32_t slots_at;
  std::uint32_t entries_at;
  {
    std::lock_guard<std::mutex> lock(g_preview_m);
    if (g_preview_slots == 0) {
      g_preview_slots = memory->alloc_hle(144, 16);
      g_preview_entries = memory->alloc_hle(208, 16);
    }
    slots_at = g_preview_slots;
    entries_at = g_preview_entries;
  }
  const std::vector<Slot>& preview = st.preview[s];
  for (std::uint32_t k = 0; k < 32; ++k) {
    const Slot slot = k < preview.size() ? preview[k] : Slot{};
    ppc::store16(base, slots_at + 4 * k, slot.item);
    ppc::store16(base, slots_at + 4 * k + 2, slot.count);
  }
  const std::uint32_t pages = (st.preview_pouch.count + 7) / 8;
  const std::uint32_t page = static_cast<std::uint32_t>(st.page) % pages;
  std::fill_n(base + entries_at, 208, std::uint8_t{0});
  for (std::uint32_t k = 0; k < 8; ++k) {
    ppc::store8(base, entries_at + 24 * k + 2, 1);
    ppc::store16(base, entries_at + 24 * k + 4, static_cast<std::uint16_t>(page * 8 + k));
  }
  set_list_mode(ctx, base, 6);
  ppc::store16(base, l + 1012, 8);
  game_call(ctx, base, sub_0203787C, {l + 724, 0});
  game_call(ctx, base, sub_02037600, {l + 724, 3, 0});
  set_bits(base, l + 12, 0x00100000u);
  show_list(ctx, base, l, 1);
  game_call(ctx, base, sub_0265E308, {l, 0, 0, 0});
  game_call(ctx, base, sub_0265F010, {l, 1, 0, 0});
  game_call(ctx, base, sub_0265FAE4, {l, 8, 0, 0});
  ppc::store16(base, l + 1324, 0);
  {
    // Nine arguments: the ninth goes on the stack of a new frame.
    const Context saved = ctx;
    ctx.gpr[1] = saved.gpr[1] - 0x40;
    const std::uint32_t args[8] = {l, slots_at, entries_at, page + 1, pages, 0, 2048, entries_at + 192};
    for (unsigned i = 0; i < 8; ++i) ctx.gpr[3 + i] = args[i];
    ppc::store32(base, ctx.gpr[1] + 8, 8);
    sub_026611B8(ctx, base);
    ctx = saved;
  }
  set_bits(base, l + 12, 0x00030000u);
  set_shown_set(static_cast<int>(s));
}

void hide_preview(Context& ctx, std::uint8_t* base) {
  set_shown_set(-1);
  set_list_mode(ctx, base, 0);
  if (const std::uint32_t l = list_widget(ctx, base); l != 0) show_list(ctx, base, l, 0);
}

// The game's sub-list next to the row of its option.
void place_sublist(Context& ctx, std::uint8_t* base, std::uint32_t d, std::uint32_t m) {
  const int c = load16(base, m + kCursor);
  const float dy = guest_float(base, kSublistFloats);
  const float e = guest_float(base, kSublistFloats + 4);
  const float f = guest_float(base, kSublistFloats + 0x10);
  const float h = guest_float(base, kSublistFloats + 0x14);
  const auto n = static_cast<float>(static_cast<std::int16_t>(load16(base, m + kSubEntries)));
  const auto row = static_cast<float>(c == 6 ? 3 : c + 2);
  const float top = static_cast<float>(static_cast<std::int32_t>(word(base, std::uint64_t{d} + 1048))) + row * dy;
  const float bottom = n * dy + e + top;
  const float shift = h < bottom ? h - bottom : f;
  const float side = row * dy + static_cast<float>(static_cast<std::int32_t>(word(base, std::uint64_t{d} + 1052))) + shift;
  const Context saved = ctx;
  const std::pair<std::uint32_t, float> parts[] = {{559, top + shift}, {474, side}, {600, side}};
  for (const auto& [id, y] : parts) {
    const std::uint32_t o = game_call(ctx, base, sub_02A72CE8, {d, id, 1});
    if (o == 0) continue;
    ctx.gpr[3] = o;
    ctx.fpr[1].ps0 = ctx.fpr[1].ps1 = static_cast<double>(y);
    sub_02ADEF64(ctx, base);
  }
  ctx = saved;
}

}  // namespace

void draw_options(Context& ctx, std::uint8_t* base) {
  const std::uint32_t w = ctx.gpr[3];
  const std::uint32_t m = ctx.gpr[4];
  gui_dump_step(base, w);
  if (!readable(m, 16) || load16(base, m + kOptions) != 7) {
    sub_026A6B80__orig(ctx, base);
    if (readable(m, 16)) box_hover(ctx, base, w, m);
    return;
  }
  std::array<std::uint32_t, kRows> texts;
  {
    RotatedRows rotated(base, w);
    texts = rotated.texts();
    sub_026A6B80__orig(ctx, base);
    box_hover(ctx, base, w, m);
  }
  lay_out_rows(ctx, base, w, load8(base, m + kSmall) != 0, texts);
  {
    std::lock_guard<std::mutex> lock(g_layout_m);
    if (w != g_moved_widget) {
      g_moved.clear();
      g_moved_widget = w;
      record_moved(base, w);
    }
    g_layout_frames = kLayoutFrames;
  }
  gui_test_step(base, m);
}

void update_transforms(Context& ctx, std::uint8_t* base) {
  const std::uint32_t instance = ctx.gpr[3];
  {
    std::lock_guard<std::mutex> lock(g_layout_m);
    if (!g_moved.empty() && g_moved.front().instance == instance && g_layout_frames > 0) --g_layout_frames;
    const bool active = g_layout_frames > 0;
    for (Moved& r : g_moved) {
      // An object whose y is not in committed memory is left alone.
      if (r.instance != instance || word(base, r.object) != r.type || !readable(std::uint64_t{r.object} + kObjectY, 4))
        continue;
      const float e = guest_float(base, std::uint64_t{r.object} + kObjectY);
      if (e != r.shifted_y) r.base_y = e;  // the game placed it anew
      const float target = active ? r.base_y + kRowStep : r.base_y;
      r.shifted_y = target;
      if (target != e) {
        store_float(base, r.object + kObjectY, target);
        set_bits(base, r.object + kObjectFlags, 0x00020000u);
        set_bits(base, r.parent + kObjectFlags2, 0x2u);
      }
    }
    if (!active) {
      std::erase_if(g_moved, [instance](const Moved& r) { return r.instance == instance; });
      if (g_moved.empty()) g_moved_widget = 0;
    }
  }
  sub_02AE1E40__orig(ctx, base);
}

void draw_box_menu(Context& ctx, std::uint8_t* base) {
  const std::uint32_t d = ctx.gpr[3];
  const std::uint32_t m = ctx.gpr[4];
  sub_02687D38__orig(ctx, base);
  if (!readable(m, 16)) return;
  const PickerState st = picker_state();
  const std::uint16_t s = load16(base, m + kSubCursor);
  const std::uint16_t sub_state = load16(base, m + kSubState);
  if (st.pick != 0 && sub_state == 1) {
    // A preview whose slot count no longer matches the pouch is left as it is.
    if (s <= 4 && st.preview_pouch.address != 0 && st.preview_pouch.count > 0 && st.preview_pouch.count <= 32 &&
        st.preview[s].size() == st.preview_pouch.count) {
      draw_preview(ctx, base, st, s);
    }
  } else if (st.shown_set >= 0) {
    hide_preview(ctx, base);
  }
  const auto sub_open = static_cast<std::int16_t>(sub_state);
  const std::uint16_t c = load16(base, m + kCursor);
  if (load16(base, m + kOptions) == 7 && load8(base, m + kListByte) == 0 && sub_open > 0 && c >= 3 && c <= 6) {
    place_sublist(ctx, base, d, m);
  }
}

}  // namespace zorv::game::item_sets
