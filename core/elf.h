// Reader of the game executable: an ELF32 big-endian file whose sections may
// be stored zlib-compressed. Reads the ELF header and the section header
// table and keeps every section's bytes, compressed sections inflated.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zorv::recomp {

// Section types and flags the executable's readers interpret.
inline constexpr std::uint32_t kShtNull = 0;
inline constexpr std::uint32_t kShtProgbits = 1;
inline constexpr std::uint32_t kShtSymtab = 2;
inline constexpr std::uint32_t kShtRela = 4;
inline constexpr std::uint32_t kShtNobits = 8;
inline constexpr std::uint32_t kShfCompressed = 0x08000000;

// One section: header values as stored (the compressed flag cleared and
// `size` the inflated size once a compressed section was inflated) and its
// bytes; `data` is empty for sections of type 0 and 8.
struct Section {
  std::string name;
  std::uint32_t type = 0;
  std::uint32_t flags = 0;
  std::uint32_t addr = 0;
  std::uint32_t size = 0;
  std::vector<std::uint8_t> data;
};

// The sections of an executable in section-header-table order, so that a
// section's position is its ELF section index.
struct ElfImage {
  std::vector<Section> sections;

  // Parses an executable held in memory. On failure the result is empty and
  // `*err` (when not null) receives the message.
  static std::optional<ElfImage> parse(const std::vector<std::uint8_t>& bytes, std::string* err);
  // Reads the whole file and parses it; "cannot open file" when it cannot be opened.
  static std::optional<ElfImage> load(const std::filesystem::path& path, std::string* err);

  // The first section, in table order, with this name; null when none.
  const Section* section(const std::string& name) const;
  // The big-endian word at a guest address, from the first section with a
  // non-zero address and bytes that hold all four bytes of it.
  std::optional<std::uint32_t> read32(std::uint32_t addr) const;
};

// The run of bytes from `offset` up to the first zero byte or the end of
// `table`; empty when the offset lies at or past the end.
std::string table_string(const std::vector<std::uint8_t>& table, std::uint64_t offset);

}  // namespace zorv::recomp
