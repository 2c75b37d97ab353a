// The launcher's quest state: where the quest and save folders are, the pack
// modes kept in mods.ini, the refresh that brings the save files in line
// with the packs set to "all" or "off", the single-quest change of the quest
// tab, and the live sync that patches the running game's copies of a changed
// save file. Main thread only. The launcher owns one of these; the texts its
// calls produce for the user come back as results for the launcher's toast.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "boot/quests/library.h"
#include "boot/quests/save_files.h"

namespace zorv::boot::quests {

// Stored in mods.ini by name; the values are part of the launcher's labels.
enum class PackMode : int { all = 0, choose = 1, off = 2 };

// "all" for official packs, "choose" for every other.
PackMode default_mode(const Pack& pack);
// "all", "off", and "choose" for any other value.
const char* mode_name(PackMode mode);
// Exact "all", "off" or "choose", else the fallback.
PackMode mode_from_name(const std::string& name, PackMode fallback);

// mods.ini's text: "pack.<key>=<mode>" lines (split at the last "="; one
// carriage return at the line end dropped; unknown modes read as choose;
// later lines win); everything else is ignored.
std::map<std::string, PackMode> parse_pack_modes(std::string_view text);
// The comment line, then one line per key in byte order. Keys holding a
// line feed are left out: they could not be read back as written.
std::string format_pack_modes(const std::map<std::string, PackMode>& modes);

// How long a toast of the quest state is shown.
inline constexpr double kToastSeconds = 3.5;

// Where sync_live searches for copies of a save file: the game's MEM2 area.
inline constexpr std::uint32_t kLiveSearchStart = 0x10600000;
inline constexpr std::uint32_t kLiveSearchEnd = 0x50000000;

class QuestState {
 public:
  explicit QuestState(std::filesystem::path data_dir);

  std::filesystem::path quest_dir() const { return data_ / "quests"; }
  std::filesystem::path save_dir() const { return data_ / "save" / "80000001"; }
  std::filesystem::path modes_file() const { return data_ / "mods.ini"; }

  // The stored mode of the pack's key, else its default.
  PackMode pack_mode(const Pack& pack) const;
  void load_pack_modes();
  // Rewrites mods.ini whole through a temporary file; false on failure (the
  // old file then stays as it was).
  bool save_pack_modes() const;

  // Rescans the quest folder, rereads the modes and the save, installs the
  // missing quests of packs in "all" and removes those of packs in "off".
  // The result is the text to show as the toast now, replacing any toast
  // being shown, for kToastSeconds; empty: leave the toast alone.
  std::string refresh_quests();

  // Removes the quest from the save when `installed`, else installs it; the
  // running game's copy is patched too, and needs_reload set when none was.
  // The failure text lands in `error`.
  bool change_quest(const Quest& quest, bool installed, std::string& error);

  // Patches the running game's copies of the changed save file: -1 when
  // there is nothing to patch yet (no game, or the file never read), 0 when
  // no copy was found although the game read the file, else the number of
  // copies written.
  int sync_live(const SlotChange& change);

  Library library;
  std::vector<Quest> installed_quests;
  std::map<std::string, PackMode> pack_modes;
  bool quests_dirty = true;
  bool needs_reload = false;
  // Save file name -> guest addresses of the known copies of its byte 40.
  std::map<std::string, std::vector<std::uint32_t>> live_copies;
  // Save file name -> the game's read count at the last fruitless search.
  std::map<std::string, std::uint64_t> live_reads;

 private:
  std::filesystem::path data_;
};

}  // namespace zorv::boot::quests
