// Fixture writers for the quest library: quest files (q_<id>.quest), the
// game's quest save files (a 40-byte header and 20 slots of 8208 bytes) and
// whole quest folders.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace zorv::support {

inline constexpr std::size_t kQuestHeader = 40;
inline constexpr std::size_t kQuestSlot = 8208;
inline constexpr std::size_t kQuestSaveSize = kQuestHeader + 20 * kQuestSlot;

using Bytes = std::vector<std::uint8_t>;

// A quest file: "QTDS", four bytes 01 02 03 04, the little-endian title
// length `length_field`, the title bytes, then bytes derived from `seed`
// up to `size` bytes in all (cut to `size` when the title is longer).
Bytes quest_file(std::uint32_t length_field, const std::string& title, std::size_t size, std::uint8_t seed = 1);

// A slot: the quest bytes (at most 8192), zeros, and the name field.
Bytes quest_slot(const Bytes& quest, const std::string& name);

// A save file of `size` bytes: a header of 0xA5 bytes, the given slots at
// their indices, every other byte zero.
Bytes quest_save(const std::vector<std::pair<std::size_t, Bytes>>& slots, std::size_t size = kQuestSaveSize);

// Writes the bytes, creating the parent folders.
void write_bytes(const std::filesystem::path& file, const Bytes& bytes);
void write_text(const std::filesystem::path& file, const std::string& text);
Bytes read_bytes(const std::filesystem::path& file);

}  // namespace zorv::support
