// The Item Box's seventh option, Item Sets: its sub-list offers Register and
// Load, and either turns the sub-list into a picker of the five sets with a
// label, a description and a preview of each. The hook runs the game's own
// Item Box menu step and adjusts the menu object and the game's sub-list data
// around it.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>

#include "game/hooks.h"
#include "game/item_box_list.h"
#include "game/item_sets_internal.h"
#include "ppc/call_layer.h"
#include "ppc/guest.h"
#include "recomp/out/translated.h"

namespace zorv::game {

namespace item_sets {

namespace {

using ppc::Context;
using ppc::load16;
using ppc::store16;

constexpr std::uint32_t kBoxMenuStep = 0x021F0E7Cu;
constexpr std::uint32_t kHelpSite = 0x026508C4u;  // the help text's lookup

// The game's sub-list data of the added option.
constexpr std::uint32_t kSubCount = 0x10170F3Cu;
// Text number of the sub-list's first row; the rows after it take the numbers that follow. 386
// with a count of 2 gives Register and Load (386, 387), 380 with a count of 5 gives the five set
// labels (380 to 384).
constexpr std::uint32_t kSubText = 0x10170F4Cu;
constexpr std::uint32_t kSubHelp = 0x10170F5Cu;
constexpr std::uint16_t kRegisterText = 386;
constexpr std::uint16_t kLabelText = 380;

// Fields of the Item Box menu object m.
constexpr std::uint32_t kSmall = 0x6F12;      // byte
constexpr std::uint32_t kCursor = 0x6F16;     // option cursor
constexpr std::uint32_t kSubCursor = 0x6F18;  // sub-list cursor
constexpr std::uint32_t kSubState = 0x6F1A;   // 0 option list, 1 sub-list open
constexpr std::uint32_t kOptions = 0x6F1C;    // option count
constexpr std::uint32_t kSubEntries = 0x6F1E;
constexpr std::uint32_t kItemSets = 6;  // the added option

// The option shown at each list position, and each option's position.
constexpr std::uint16_t kOrder[7] = {0, 1, 2, 6, 3, 4, 5};
// Inverse of kOrder, so the two must change together: option 6 stands at position 3, hence
// kOrder[3] is 6 and kPos[6] is 3.
constexpr int kPos[7] = {0, 1, 2, 4, 5, 6, 3};

constexpr std::size_t kLineWidth = 40;
constexpr std::size_t kLabelName = 16;

// Not recursive, and picker_state and set_shown_set take it too, so it is held just to copy or
// change the state and released before any call into the game.
std::mutex g_m;  // guards g_state
PickerState g_state;
std::atomic<bool> g_patched{false};

using Entries = std::vector<std::pair<std::string, std::uint16_t>>;

void menu_step_original(Context& ctx, std::uint8_t* base) { sub_021F0E7C__orig(ctx, base); }

// Page keys of the open picker: the game's direction reading, through its
// override when one is installed, so that the hooks on it run too.
std::uint32_t directions(Context& ctx, std::uint8_t* base, std::uint32_t m) {
  return game_call(ctx, base, sub_0221A430, {m, 0});
}

// Puts the Register/Load sub-list back: open_picker wrote its descriptions over help texts 181 and
// 182 and changed the first text and the row count. The cursor returns to the row the picker was
// opened from, so mode 2 (load) gives row 1. The sub-list's open state is left to the caller.
void close_picker(std::uint8_t* base, std::uint32_t m) {
  int mode;
  {
    std::lock_guard<std::mutex> lock(g_m);
    mode = std::exchange(g_state.pick, 0);
  }
  menu_texts();
  store16(base, kSubText, kRegisterText);
  store16(base, kSubCount, 2);
  store16(base, m + kSubEntries, 2);
  store16(base, m + kSubCursor, mode == 2 ? 1 : 0);
}

void open_picker(Context& ctx, std::uint8_t* base, std::uint32_t m) {
  // Row 0 is Register. This has to be read before the cursor is set to 0 for the picker below.
  const bool register_mode = load16(base, m + kSubCursor) == 0;
  const Pouch rec = pouch(ctx, base);
  const SetTable sets = load_file().sets;
  std::vector<Slot> current;
  std::vector<Slot> box;
  if (!register_mode && rec.address != 0) {
    current = read_slots(base, rec.address, rec.count);
    const std::uint32_t user = ppc::load32(base, kUserDataWord);
    // 0xFFFFFE40 + 0x1C0 is 2^32, so the bound keeps the 32-bit sum from wrapping to a low
    // address.
    if (user != 0 && user < 0xFFFFFE40u) box = read_slots(base, user + 0x1C0u, box_slots(ctx, base, user, rec.hunter));
  }
  std::array<std::vector<Slot>, kSets> preview;
  for (int i = 0; i < kSets; ++i) {
    const auto found = sets.find(set_key(rec, i));
    Entries entries;
    if (found != sets.end()) {
      for (const Slot& s : found->second) {
        if (s.item != 0) entries.emplace_back(item_name(ctx, base, s.item), s.count);
      }
    }
    set_text(46, kLabelText + i, set_label(i, entries), 0);
    set_text(47, 181 + i, set_description(register_mode, entries), kHelpSite);
    // Starts with a blank pouch of full size, so an unregistered set previews as empty slots and a
    // stored set with fewer slots is padded. The copy below is cut to rec.count for a stored set
    // that has more.
    preview[i].assign(rec.count, Slot{});
    if (found == sets.end()) continue;
    if (register_mode) {
      std::copy_n(found->second.begin(), std::min<std::size_t>(found->second.size(), rec.count), preview[i].begin());
    } else {
      // Pouch and box are passed by value, so each set is tried from the same starting contents
      // and nothing is written to guest memory.
      preview[i] = simulate_load(current, box, found->second).pouch_slots;
    }
  }
  {
    std::lock_guard<std::mutex> lock(g_m);
    g_state.preview = std::move(preview);
    g_state.preview_pouch = rec;
    g_state.shown_set = -1;
    g_state.page = 0;
  }
  store16(base, kSubText, kLabelText);
  store16(base, kSubCount, kSets);
  store16(base, m + kSubEntries, kSets);
  store16(base, m + kSubCursor, 0);
  {
    std::lock_guard<std::mutex> lock(g_m);
    // Set last: a drawing hook that sees the picker open then finds the previews and the sub-list
    // data of this opening in place.
    g_state.pick = register_mode ? 1 : 2;
  }
  menu_sound(ctx, base, 5);
  // Takes back the confirm result 1, so the menu step's caller does not act on it.
  ctx.gpr[3] = 0;
}

// The game moves its cursor by one over its own option order; each single
// move becomes one move in display order, wrapping at both ends.
void display_order(std::uint8_t* base, std::uint32_t m, bool small, std::uint16_t before) {
  const std::uint16_t after = load16(base, m + kCursor);
  if (load16(base, m + kOptions) != 7 || before > 6 || after == before) return;
  // The remainder of a negative number is negative in C++, so 7 is added before the second one: 6
  // to 0 gives 1 (forward), 0 to 6 gives 6 (back).
  const int d = ((int{after} - int{before}) % 7 + 7) % 7;
  const int step = d == 1 ? 1 : d == 6 ? -1 : 0;
  if (step == 0) return;  // a jump is the game's
  const int k = small ? 4 : 7;
  const int p = std::min(kPos[before], k - 1);
  store16(base, m + kCursor, kOrder[(p + step + k) % k]);
}

// Notes cursor and state, runs the game's step, then compares to learn what the player did. With
// the picker closed, a confirm on the added option opens it; with it open, the step turns pages,
// backs out or acts on the chosen set.
void box_menu_step(Context& ctx, std::uint8_t* base) {
  const std::uint32_t m = ctx.gpr[3];
  // Covers all the fields used here, up to the end of kSubEntries at 0x6F20. Otherwise the game's
  // step runs alone.
  if (!readable(std::uint64_t{m} + 0x6F10, 0x10)) {
    menu_step_original(ctx, base);
    return;
  }
  if (!g_patched.exchange(true)) {
    store16(base, kSubCount, 2);
    store16(base, kSubText, kRegisterText);
    store16(base, kSubHelp, 180);
  }
  const bool small = ppc::load8(base, m + kSmall) != 0;
  // Raised before the game's step so that its cursor can reach the added option. The small menu
  // gets 7 as well, since display_order works on seven options and narrows them to four itself.
  if (load16(base, m + kOptions) == (small ? 3 : 6)) store16(base, m + kOptions, 7);
  const std::uint16_t cursor_before = load16(base, m + kCursor);
  const std::uint16_t state_before = load16(base, m + kSubState);
  menu_step_original(ctx, base);
  const std::uint16_t state_after = load16(base, m + kSubState);
  if (state_before == 0 && state_after == 0) display_order(base, m, small, cursor_before);
  // Read after display_order, which may have moved the cursor.
  const bool confirmed = ctx.gpr[3] == 1 && load16(base, m + kCursor) == kItemSets;

  int pick;
  Pouch shown;
  {
    std::lock_guard<std::mutex> lock(g_m);
    pick = g_state.pick;
    shown = g_state.preview_pouch;
  }
  if (pick == 0) {
    if (confirmed) open_picker(ctx, base, m);
    return;
  }
  if (state_before == 1) {
    const std::uint32_t bits = directions(ctx, base, m);
    if ((bits & 0xCu) != 0 && shown.count >= 9) {
      // Eight slots to a page: 24 slots make 3 pages, 32 make 4. Adding pages - 1 steps back
      // without going negative, so page 0 of 3 goes to page 2.
      const int pages = static_cast<int>((shown.count + 7) / 8);
      {
        std::lock_guard<std::mutex> lock(g_m);
        g_state.page = (bits & 0x8u) != 0 ? (g_state.page + 1) % pages : (g_state.page + pages - 1) % pages;
      }
      menu_sound(ctx, base, 6);
    }
  }
  // The option list was showing before and after the step, so a picker still marked open has no
  // sub-list to belong to and is dropped.
  if (state_before == 0 && state_after == 0) {
    close_picker(base, m);
    return;
  }
  if (state_before == 1 && state_after == 0 && ctx.gpr[3] == 0) {
    // Backed out: the Register/Load sub-list shows again.
    close_picker(base, m);
    store16(base, m + kSubState, 1);
    return;
  }
  if (!confirmed) return;
  // Read before close_picker, which overwrites the sub-list cursor.
  const std::uint16_t set = load16(base, m + kSubCursor);
  if (set < kSets) {
    if (pick == 1) {
      register_step(ctx, base, set);
    } else {
      load_step(ctx, base, set);
    }
  }
  close_picker(base, m);
  // Back to the option list whether or not the action succeeded; register_step and load_step
  // report the outcome themselves.
  store16(base, m + kSubState, 0);
  ctx.gpr[3] = 0;
}

}  // namespace

PickerState picker_state() {
  std::lock_guard<std::mutex> lock(g_m);
  return g_state;
}

void set_shown_set(int set) {
  std::lock_guard<std::mutex> lock(g_m);
  g_state.shown_set = set;
}

// Names the set after its first item. A name over 16 bytes keeps 15 and a full stop.
std::string set_label(int index, const Entries& entries) {
  std::string label = "Set " + std::to_string(index + 1);
  if (entries.empty()) return label + " (empty)";
  const std::string& name = entries.front().first;
  return label + ": " + (name.size() > kLabelName ? name.substr(0, kLabelName - 1) + "." : name);
}

// Packs the entries into at most three lines, breaking between entries. When a third line would
// overflow, it is dropped whole and its entries are counted with the rest: with 10 entries and the
// third line starting at index 6, it reads "... (4 more)".
std::string set_description(bool register_mode, const Entries& entries) {
  if (entries.empty()) return register_mode ? "Empty. Register your pouch here." : "No items registered in this set.";
  std::string out;
  std::string line;
  std::size_t line_start = 0;
  int ended = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string entry = entries[i].first + " x" + std::to_string(entries[i].second);
    if (line.empty()) {
      line = entry;
      line_start = i;
    } else if (line.size() + 2 + entry.size() <= kLineWidth) {
      line += ", " + entry;
    } else if (ended < 2) {
      out += line + ",\r\n";
      ++ended;
      line = entry;
      line_start = i;
    } else {
      return out + " ... (" + std::to_string(entries.size() - line_start) + " more)";
    }
  }
  return out + line;
}

void menu_texts() {
  set_text(47, 181, "Choose a set to register the items\r\nin your pouch as.", kHelpSite);
  set_text(47, 182, "Choose a set: your pouch goes into the\r\nItem Box and the set comes out of it.", kHelpSite);
}

}  // namespace item_sets

void register_item_sets(const std::filesystem::path& save_folder, std::function<void(const std::string&)> notify) {
  if (const char* delay = std::getenv("ZORV_ITEMSET_PROBE")) {
    std::thread(item_sets::probe, save_folder, item_sets::probe_delay(delay)).detach();
  }
  item_sets::arm_research(std::getenv("ZORV_DUMP_GUI") != nullptr, std::getenv("ZORV_GUI_TEST") != nullptr);
  item_sets::set_file_path(save_folder / "zib-zib-item-sets.ini");
  item_sets::set_notify(std::move(notify));
  set_text(46, 395, "Item Sets");
  set_text(46, 386, "Register Item Set");
  set_text(46, 387, "Load Item Set");
  set_text(47, 180, "Save your pouch as an item set and\r\nrefill it from the Item Box in one go.", item_sets::kHelpSite);
  item_sets::menu_texts();
  // The hooks go in after the file path, the notify callback and the texts, which the menu step
  // relies on.
  ppc::set_override(item_sets::kBoxMenuStep, item_sets::box_menu_step);
  ppc::set_override(0x026A6B80u, item_sets::draw_options);
  ppc::set_override(0x02687D38u, item_sets::draw_box_menu);
  ppc::set_override(0x02AE1E40u, item_sets::update_transforms);
}

}  // namespace zorv::game
