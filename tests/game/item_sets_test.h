// Shared by the item-set tests: a save folder of its own, a hunter with a
// pouch and an Item Box in guest memory, and what the hooks said.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "game/item_sets_internal.h"
#include "hook_test.h"

namespace zorv::test {

using game::item_sets::Slot;

// A folder removed at the end of the test.
struct TempFolder {
  std::filesystem::path path;
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zorv-item-sets-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
};

inline std::string read_whole(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
inline void write_whole(const std::filesystem::path& file, const std::string& text) {
  std::ofstream(file, std::ios::binary) << text;
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

constexpr std::uint32_t kUserData = 0x10315F50u;
constexpr std::uint32_t kGunnerCall = 0x02199E48u;
constexpr std::uint32_t kBoxCount = 0x0219880Cu;
constexpr std::uint32_t kItemName = 0x0205AD00u;
constexpr std::uint32_t kSound = 0x020BFC74u;

// The current hunter: user data with the hunter record at +0x38 and the Item
// Box at +0x1C0 (room for 2100 slots), the gunner and Item Box calls answered,
// the item-set file in a folder of its own, and the messages kept.
struct Hunter {
  bench::Guest& g = fresh_guest();
  TempFolder folder;
  std::filesystem::path file = folder.path / "zib-zib-item-sets.ini";
  std::uint32_t user = g.object(0x1C0 + 2100 * 4).at;
  std::uint32_t hunter = user + 0x38;
  std::vector<std::string> said;

  bool gunner = false;
  std::uint32_t pouch_at = 0;
  std::uint32_t pouch_count = 0;

  explicit Hunter(const std::string& name = "Alpha", bool gunner_pouch = false, std::uint32_t box_count = 100)
      : gunner(gunner_pouch), pouch_at(hunter + (gunner_pouch ? 0x108u : 0xA8u)), pouch_count(gunner_pouch ? 32 : 24) {
    g.put32(kUserData, user);
    for (std::size_t i = 0; i < name.size(); ++i) g.put8(hunter + 3 + static_cast<std::uint32_t>(i), name[i]);
    bench::program(kGunnerCall, bench::returns(gunner ? 1 : 0));
    bench::program(kBoxCount, bench::returns(box_count));
    game::item_sets::set_file_path(file);
    game::item_sets::set_notify([this](const std::string& text) { said.push_back(text); });
  }
  ~Hunter() { game::item_sets::set_notify(nullptr); }
  Hunter(const Hunter&) = delete;
  Hunter& operator=(const Hunter&) = delete;

  void set_pouch(const std::vector<Slot>& slots) { put(pouch_at, slots); }
  void set_box(const std::vector<Slot>& slots) { put(user + 0x1C0, slots); }
  std::vector<Slot> pouch() const { return get(pouch_at, pouch_count); }
  std::vector<Slot> box(std::uint32_t n) const { return get(user + 0x1C0, n); }
  void put(std::uint32_t at, const std::vector<Slot>& slots) {
    for (std::size_t i = 0; i < slots.size(); ++i) {
      g.put16(at + 4 * static_cast<std::uint32_t>(i), slots[i].item);
      g.put16(at + 4 * static_cast<std::uint32_t>(i) + 2, slots[i].count);
    }
  }
  std::vector<Slot> get(std::uint32_t at, std::uint32_t n) const {
    std::vector<Slot> out(n);
    for (std::uint32_t i = 0; i < n; ++i) out[i] = {g.get16(at + 4 * i), g.get16(at + 4 * i + 2)};
    return out;
  }
  // The menu sounds played so far.
  std::vector<std::uint32_t> sounds() const {
    std::vector<std::uint32_t> out;
    for (const bench::Call& c : bench::calls_to(kSound)) out.push_back(c.arg(4));
    return out;
  }
};

// count slots, the given ones first and empty ones after.
inline std::vector<Slot> slots(std::vector<Slot> first, std::size_t count) {
  first.resize(count);
  return first;
}

}  // namespace zorv::test

namespace zorv::game::item_sets {
inline void PrintTo(const Slot& s, std::ostream* os) { *os << "{" << s.item << ", " << s.count << "}"; }
}  // namespace zorv::game::item_sets
