/*
 * Builds byte images of quest files and save files for tests and moves bytes to and from disk. The
 * output of quest_file can be handed to quest_slot, and slots go with their indices into
 * quest_save; write_bytes then stores the result.
 */
#include "tests/support/quest_files.h"

#include <algorithm>
#include <fstream>
#include <iterator>

namespace zorv::support {

Bytes quest_file(std::uint32_t length_field, const std::string& title, std::size_t size, std::uint8_t seed) {
  Bytes b = {'Q', 'T', 'D', 'S', 1, 2, 3, 4};
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(length_field >> (8 * i)));
  b.insert(b.end(), title.begin(), title.end());
  // With seed 1 the filler runs 2, 9, 16 and so on, wrapping at 256. A title that already reaches
  // size gets none.
  for (std::size_t i = 0; b.size() < size; ++i) b.push_back(static_cast<std::uint8_t>(seed + i * 7 + 1));
  b.resize(size);
  return b;
}

Bytes quest_slot(const Bytes& quest, const std::string& name) {
  Bytes s(kQuestSlot, 0);
  std::copy_n(quest.begin(), std::min<std::size_t>(quest.size(), 8192), s.begin());
  // 8192 plus 16 is exactly kQuestSlot, so both copies fit; a name of 16 or more characters leaves
  // no terminating zero.
  std::copy_n(name.begin(), std::min<std::size_t>(name.size(), 16), s.begin() + 8192);
  return s;
}

Bytes quest_save(const std::vector<std::pair<std::size_t, Bytes>>& slots, std::size_t size) {
  // At least a header long, so the fill stays in bounds for a smaller size. The last resize cuts
  // the excess, including slots placed beyond size.
  Bytes b(std::max(size, kQuestHeader), 0);
  std::fill_n(b.begin(), kQuestHeader, 0xA5);
  for (const auto& [index, slot] : slots) {
    const std::size_t at = kQuestHeader + index * kQuestSlot;
    if (at + slot.size() > b.size()) b.resize(at + slot.size());
    std::copy(slot.begin(), slot.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
  }
  b.resize(size);
  return b;
}

void write_bytes(const std::filesystem::path& file, const Bytes& bytes) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void write_text(const std::filesystem::path& file, const std::string& text) {
  write_bytes(file, Bytes(text.begin(), text.end()));
}

Bytes read_bytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace zorv::support
