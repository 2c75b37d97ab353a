// Inside the item sets: the pouch as the game keeps it, the item-set file,
// loading and registering a set, the Item Box picker's state and the research
// tools. Shared by the item-set hooks and their tests.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "game/hook_util.h"
#include "ppc/context.h"

namespace zorv::game::item_sets {

// One pouch or Item Box slot, in host byte order; item 0 = empty.
struct Slot {
  std::uint16_t item = 0;
  std::uint16_t count = 0;
  friend bool operator==(const Slot&, const Slot&) = default;
};

// The current hunter's pouch; address 0 = no pouch.
struct Pouch {
  std::uint32_t hunter = 0;   // sUserData + 0x38
  std::uint32_t address = 0;  // first pouch slot
  std::uint32_t count = 0;    // 24 blademaster, 32 gunner
  bool gunner = false;
  std::string name;  // "<hunter name>/blademaster" or "<hunter name>/gunner"
};

// Key -> slots, in ascending byte order of the keys.
using SetTable = std::map<std::string, std::vector<Slot>>;

constexpr std::uint32_t kUserDataWord = 0x10315F50u;  // sUserData
constexpr std::uint32_t kMaxBoxSlots = 2000;
constexpr int kSets = 5;

// ---- guest access ----

// True when [address, address + size) lies below 2^32 in committed guest
// memory.
bool readable(std::uint64_t address, std::uint64_t size);
// n slots from address (nothing when the range is not readable).
std::vector<Slot> read_slots(const std::uint8_t* base, std::uint32_t address, std::uint32_t n);
void write_slots(std::uint8_t* base, std::uint32_t address, const std::vector<Slot>& slots);
// The item's name (game function 0x0205AD00), at most 64 bytes; "" when the
// game has none.
std::string item_name(ppc::Context& ctx, std::uint8_t* base, std::uint16_t item);
// The Item Box's usable slot count (game function 0x0219880C), at most 2000.
std::uint32_t box_slots(ppc::Context& ctx, std::uint8_t* base, std::uint32_t user_data, std::uint32_t hunter);
// Plays menu sound s (5 done, 2 refused, 6 page, 3 cursor).
void menu_sound(ppc::Context& ctx, std::uint8_t* base, std::uint32_t s);

// ---- pouch ----

Pouch pouch(ppc::Context& ctx, std::uint8_t* base);
// name + "#" + (index + 1).
std::string set_key(const Pouch& p, int index);

// ---- item-set file ----

// The file's text as read: every well-formed line, the last one of a key
// winning. Never fails.
SetTable parse_sets(std::string_view text);
// The file's text for a table: the header line, then one line per set.
std::string format_sets(const SetTable& sets);

enum class FileState { missing, read, unreadable };
struct SetFile {
  FileState state = FileState::missing;
  SetTable sets;
};
// The files this reader takes are at most this long.
constexpr std::uint64_t kMaxFileBytes = 4u << 20;
// Reads a set file: missing gives an empty table; a file that cannot be
// opened or read, is not a regular file or is longer than kMaxFileBytes is
// unreadable (with a line on standard error) and gives an empty table.
SetFile read_file(const std::filesystem::path& file);
// Replaces the file whole (temporary file beside it, renamed), keeping its
// mode; where the file is a link, its target is replaced and the link kept.
// False when any step failed (with a line on standard error), the old file is
// then left as it was.
bool write_file(const std::filesystem::path& file, const SetTable& sets);

// The path fixed at registration.
void set_file_path(const std::filesystem::path& file);
const std::filesystem::path& file_path();
// The registered file read.
SetFile load_file();

// ---- load and register ----

struct Loaded {
  std::vector<Slot> pouch_slots;
  std::vector<Slot> box_slots;
  int missing = 0;
};
// The pouch goes into the box, then the set comes out of it; host copies only.
Loaded simulate_load(std::vector<Slot> pouch, std::vector<Slot> box, const std::vector<Slot>& set);

// Prints "item sets: <text>" and hands the text to the notify callback.
void report(const std::string& text);
void set_notify(std::function<void(const std::string&)> notify);

void register_step(ppc::Context& ctx, std::uint8_t* base, int index);
void load_step(ppc::Context& ctx, std::uint8_t* base, int index);

// ---- picker ----

// The picker's state, shared between the Item Box menu step and the menu's
// drawing hooks (any guest thread): each access takes the picker's mutex.
struct PickerState {
  int pick = 0;  // 0 closed, 1 register, 2 load
  int page = 0;
  std::array<std::vector<Slot>, kSets> preview;
  Pouch preview_pouch;
  int shown_set = -1;
};
PickerState picker_state();
void set_shown_set(int set);

// The set's label and description texts of the picker; entries are the set's
// (name, count) pairs of its non-empty slots, register tells the mode.
std::string set_label(int index, const std::vector<std::pair<std::string, std::uint16_t>>& entries);
std::string set_description(bool register_mode, const std::vector<std::pair<std::string, std::uint16_t>>& entries);

// Sets the two help texts of the Register/Load sub-list (group 47, 181 and
// 182) again.
void menu_texts();

// ---- research tools ----

// ZORV_ITEMSET_PROBE's delay: a decimal number as strtol reads it (leading
// text that is no number gives 0), kept in [0, kMaxProbeDelay].
constexpr int kMaxProbeDelay = 86400;
int probe_delay(const char* value);
// The probe thread's body.
void probe(std::filesystem::path save_folder, int delay_seconds);
// Arms the switches (registration reads them from the environment).
void arm_research(bool dump_gui, bool gui_test);
// The GUI dump (once) of the option-list widget w, and the GUI test step of
// the option-list record m; run by the option-list drawing.
void gui_dump_step(std::uint8_t* base, std::uint32_t w);
void gui_test_step(const std::uint8_t* base, std::uint32_t m);

}  // namespace zorv::game::item_sets
