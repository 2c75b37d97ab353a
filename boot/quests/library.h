// The quest library: the quest folder (`quests` in the data folder) read into
// one value. Quests arrive as single files q_<id>.quest (with an optional
// picture and description beside them) or inside copies of the game's quest
// save files quest1..quest4; quests below a first-level folder belong to the
// pack named after that folder. Scanning never writes and never fails: what
// cannot be used is skipped.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace zorv::boot::quests {

// The quest area of one save slot, and the most a quest file may hold.
inline constexpr std::size_t kQuestSize = 8192;
// Save-file layout: a 40-byte header, then 20 slots of 8208 bytes each (the
// quest area, then a 16-byte NUL-padded name field).
inline constexpr std::size_t kHeaderSize = 40;
inline constexpr std::size_t kNameSize = 16;
inline constexpr std::size_t kSlotSize = kQuestSize + kNameSize;
inline constexpr std::size_t kSlotCount = 20;
inline constexpr std::size_t kSaveSize = kHeaderSize + kSlotCount * kSlotSize;
// Text files (descriptions, pack.json) contribute at most this many bytes.
inline constexpr std::size_t kTextLimit = 4000;

inline constexpr std::array<const char*, 4> kFiles = {"quest1", "quest2", "quest3", "quest4"};
inline constexpr std::array<const char*, 5> kImageExtensions = {".png", ".jpg", ".jpeg", ".webp", ".bmp"};

struct Quest {
  std::uint32_t id = 0;
  std::string name;                // q_<id>.quest as found; unique in a library
  std::string title;               // from the quest bytes, else the name
  std::string text;                // composed description
  std::vector<std::uint8_t> data;  // the bytes written into a save slot, beginning "QTDS"
  std::filesystem::path file;      // the .quest file or save file it came from
  std::filesystem::path image;     // picture, or empty
  int pack = -1;                   // index into Library::packs, -1 for none
};

struct Pack {
  std::string key;                  // first-level folder name below the quest folder
  std::string name;                 // pack.json "name", else the key
  std::string author;               // pack.json "author"
  std::string description;          // pack.json "description"
  std::string text;                 // composed description
  std::filesystem::path cover;      // empty for an official pack
  bool official = false;            // a quest of it came from a quest1..quest4 save file
  std::vector<std::size_t> quests;  // indices into Library::quests, ascending
};

struct Library {
  std::vector<Quest> quests;
  std::vector<Pack> packs;
};

// Reads the quest folder. A missing folder gives an empty library.
Library scan_library(const std::filesystem::path& quest_dir);

// Challenge quests have ids 60000..69999; every other quest is an event quest.
inline bool is_challenge(std::uint32_t id) { return id >= 60000 && id <= 69999; }

// The pieces of the scan, shared with the save files and open to the tests
// and fuzz targets.

// Accepts "q_" + 1 to 7 decimal digits + ".quest" (the text from the first
// point on is exactly ".quest") and gives the digits' value.
bool parse_name(const std::string& name, std::uint32_t& id);

// A quest with id, name, data and file set, its title from the data (the
// name when the data carry none), no pack.
Quest make(std::uint32_t id, std::string name, std::vector<std::uint8_t> data, std::filesystem::path file);

// The first existing stem + extension of kImageExtensions in the folder, or
// empty.
std::filesystem::path find_image(const std::filesystem::path& folder, const std::string& stem);

// The first `limit` bytes of a file (empty when it cannot be read), without
// a leading UTF-8 byte-order mark, without any carriage return, and without
// spaces and line feeds at the end.
std::string read_text(const std::filesystem::path& file, std::size_t limit);
// The same rule applied to bytes already read.
std::string clean_text(std::string text, std::size_t limit);

// The string value of "key" in pack.json by plain text search: the first
// quoted key, the next colon, the next quote, then the characters up to the
// closing quote with backslash escapes (\n, \t, anything else as itself).
std::string json_string(const std::string& text, const char* key);

// The path as UTF-8 text.
std::string utf8(const std::filesystem::path& path);

// The used slots of a save-file image (at most its first 20 whole slots):
// a slot is used when it begins "QTDS" and its name passes parse_name. The
// quests carry the slot's 8192 bytes without trailing zeros and `file`.
std::vector<Quest> read_slots(const std::vector<std::uint8_t>& bytes, const std::filesystem::path& file);

// The name of the slot at byte offset `offset` of a save-file image: its
// name field up to the first NUL when the quest area begins "QTDS", else
// empty. The slot must lie wholly inside the bytes.
std::string slot_name(const std::vector<std::uint8_t>& bytes, std::size_t offset);

// Reads at most `cap` bytes of a regular file into `out`; false (out empty)
// when it cannot be opened or is not a regular file. The file's size is
// looked at before anything is read: a file larger than `cap` is refused
// when `refuse_larger` is set, else only its first `cap` bytes are read.
bool read_capped(const std::filesystem::path& file, std::size_t cap, bool refuse_larger,
                 std::vector<std::uint8_t>& out);

}  // namespace zorv::boot::quests
