/*
 * Keeps pack modes as a map that is parsed from and written back to mods.ini text, and uses it to
 * decide which quests belong in the save. A refresh scans the library first, then loads the modes
 * and the installed quests, because its loop compares all three. Each slot that install or
 * uninstall changes yields a SlotChange, which goes straight to sync_live so that the running
 * game's memory follows the file. A result of 0 from there is what raises needs_reload.
 */
#include "boot/quests/quest_state.h"

#include <system_error>
#include <utility>

#include "fs/host_file.h"

namespace zorv::boot::quests {

namespace sfs = std::filesystem;

namespace {

// mods.ini holds one short line per pack; anything past this is not read.
constexpr std::size_t kMaxModesBytes = 1u << 20;

// The leading "#" keeps this line from matching the "pack." prefix, so parse_pack_modes skips it
// when the file is read back.
constexpr const char* kModesHeader = "# Zib-Zib mods. pack.<folder in quests> = all | choose | off\n";

}  // namespace

PackMode default_mode(const Pack& pack) { return pack.official ? PackMode::all : PackMode::choose; }

const char* mode_name(PackMode mode) {
  switch (mode) {
    case PackMode::all:
      return "all";
    case PackMode::off:
      return "off";
    default:
      return "choose";
  }
}

PackMode mode_from_name(const std::string& name, PackMode fallback) {
  if (name == "all") return PackMode::all;
  if (name == "off") return PackMode::off;
  if (name == "choose") return PackMode::choose;
  return fallback;
}

std::map<std::string, PackMode> parse_pack_modes(std::string_view text) {
  std::map<std::string, PackMode> modes;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    // For a last line without a line feed, end is text.size(), so pos moves past the size and the
    // loop stops.
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() < 5 || line.substr(0, 5) != "pack.") continue;
    // The prefix holds no "=", so eq is at least 5 and eq - 5 below cannot wrap. "pack.a=b=off"
    // gives the key "a=b" and the mode off.
    const std::size_t eq = line.rfind('=');
    if (eq == std::string_view::npos) continue;
    modes[std::string(line.substr(5, eq - 5))] = mode_from_name(std::string(line.substr(eq + 1)), PackMode::choose);
  }
  return modes;
}

std::string format_pack_modes(const std::map<std::string, PackMode>& modes) {
  std::string text = kModesHeader;
  for (const auto& [key, mode] : modes) {
    if (key.find('\n') != std::string::npos) continue;
    text += "pack." + key + "=" + mode_name(mode) + "\n";
  }
  return text;
}

QuestState::QuestState(sfs::path data_dir) : data_(std::move(data_dir)) {}

PackMode QuestState::pack_mode(const Pack& pack) const {
  auto it = pack_modes.find(pack.key);
  return it != pack_modes.end() ? it->second : default_mode(pack);
}

void QuestState::load_pack_modes() {
  // Cleared before reading, so when the file is missing or not read whole every pack falls back to
  // its default mode.
  pack_modes.clear();
  // A file over the cap is not read at all: a cut last line would be a
  // wrong mode, and the file is not rewritten either (save_pack_modes).
  const fs::ReadResult read = fs::read_file(modes_file(), kMaxModesBytes);
  if (read.whole()) pack_modes = parse_pack_modes(read.data);
}

bool QuestState::save_pack_modes() const {
  // A mods.ini that could not be read whole (over the cap, not a regular
  // file) is left alone, or the modes it holds past the cap would be lost.
  const fs::ReadResult old = fs::read_file(modes_file(), kMaxModesBytes);
  // A missing file passes, so the first save can create it.
  if (!old.whole() && old.status != fs::ReadStatus::missing) return false;
  return fs::write_file(modes_file(), format_pack_modes(pack_modes), fs::Keeper::user);
}

std::string QuestState::refresh_quests() {
  std::error_code ec;
  sfs::create_directories(quest_dir(), ec);
  library = scan_library(quest_dir());
  load_pack_modes();
  installed_quests = installed(save_dir());
  std::string error;
  needs_reload = false;
  int added = 0, removed = 0;
  for (const Pack& pack : library.packs) {
    const PackMode mode = pack_mode(pack);
    // Packs in "choose" are left as the user set them, quest by quest.
    if (mode != PackMode::all && mode != PackMode::off) continue;
    for (std::size_t index : pack.quests) {
      const Quest& quest = library.quests[index];
      bool present = false;
      for (const Quest& q : installed_quests) {
        if (q.name == quest.name) {
          present = true;
          break;
        }
      }
      SlotChange change;
      if (mode == PackMode::all && !present) {
        if (install(save_dir(), quest, &error, &change)) {
          ++added;
          // A result of -1 asks for no reload: with no game running, or the file not yet read,
          // there is no stale copy to replace.
          if (sync_live(change) == 0) needs_reload = true;
        }
      } else if (mode == PackMode::off && present) {
        if (uninstall(save_dir(), quest.name, &error, &change)) {
          ++removed;
          if (sync_live(change) == 0) needs_reload = true;
        }
      }
    }
  }
  std::string toast;
  if (added != 0 || removed != 0) {
    installed_quests = installed(save_dir());
    toast = "Quest packs: ";
    if (added > 0) toast += std::to_string(added) + " installed";
    if (added > 0 && removed > 0) toast += ", ";
    if (removed > 0) toast += std::to_string(removed) + " removed";
    if (needs_reload) toast += " - reload your save to see them";
  } else if (!error.empty() && error.find("no save") == std::string::npos) {
    // Reached only when nothing changed; error holds the last failure. The "no save yet" text from
    // install is kept quiet, since having no save is normal before the first game.
    toast = "Quest packs: " + error;
  }
  quests_dirty = false;
  return toast;
}

bool QuestState::change_quest(const Quest& quest, bool installed_now, std::string& error) {
  SlotChange change;
  const bool ok =
      installed_now ? uninstall(save_dir(), quest.name, &error, &change) : install(save_dir(), quest, &error, &change);
  if (!ok) return false;
  // Only ever raised here, so an earlier change that still needs a reload is not forgotten;
  // refresh_quests resets it. The installed_quests list is not reread by this call.
  if (sync_live(change) == 0) needs_reload = true;
  return true;
}

}  // namespace zorv::boot::quests
