// The game's quest save files quest1..quest4 in the save folder: quest1 to
// quest3 hold event quests, quest4 challenge quests, 20 slots each. Listing
// what is installed, writing one quest into a slot and clearing it again.
// Writes go inside the existing file and never change its size; the 40-byte
// header and every other slot stay as they were.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "boot/quests/library.h"

namespace zorv::boot::quests {

inline constexpr std::array<const char*, 3> kEventFiles = {"quest1", "quest2", "quest3"};

// One slot write, for patching the copy the running game holds.
struct SlotChange {
  std::string file;                     // quest1..quest4
  std::size_t offset = 0;               // 40 + 8208 * slot
  std::vector<std::uint8_t> old_bytes;  // the slot's 8208 bytes before the write
  std::vector<std::uint8_t> new_bytes;  // the 8208 bytes written
};

// Every used slot with a valid quest name in the four files, by id.
std::vector<Quest> installed(const std::filesystem::path& save_dir);

// Writes the quest into the slot that already carries its name, else into
// the first free slot of its files. On failure the error text is set and the
// change record left alone; both pointers may be null.
bool install(const std::filesystem::path& save_dir, const Quest& quest, std::string* error, SlotChange* change);

// Clears the first slot (files in order quest1..quest4) carrying the name.
bool uninstall(const std::filesystem::path& save_dir, const std::string& name, std::string* error, SlotChange* change);

// A save file's bytes: at most the 164,200 that hold its 20 slots; empty
// when missing or unreadable.
std::vector<std::uint8_t> read_save(const std::filesystem::path& file);

}  // namespace zorv::boot::quests
