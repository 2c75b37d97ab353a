// The linked game executable: its sections with every relocation applied and
// the list of its imports, made from the executable's bytes by load_image.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/elf.h"

namespace zorv::recomp {

// Relocation types the linker applies.
inline constexpr std::uint8_t kRelAddr32 = 1;
inline constexpr std::uint8_t kRelAddr16Lo = 4;
inline constexpr std::uint8_t kRelAddr16Hi = 5;
inline constexpr std::uint8_t kRelAddr16Ha = 6;
inline constexpr std::uint8_t kRelRel24 = 10;

// One imported symbol of a ".fimport_<library>" or ".dimport_<library>" section.
struct Import {
  std::string library;
  std::string name;
  bool is_data = false;
  std::uint32_t address = 0;  // the guest address of the import's slot
};

// One applied relocation whose symbol is an import.
struct ImportRef {
  std::uint32_t site = 0;
  std::uint8_t type = 0;
  std::uint32_t import = 0;  // index into Image::imports
};

struct Image {
  std::vector<Section> sections;
  std::vector<Import> imports;                  // symbol-table order
  std::vector<ImportRef> import_refs;           // by site ascending
  std::map<std::uint32_t, std::uint32_t> import_calls;  // branch site -> import index
  std::vector<std::uint32_t> undef_sites;       // ascending
  std::uint64_t applied = 0;
  std::uint64_t changed = 0;
  std::uint64_t import_changed = 0;
  std::map<int, std::uint64_t> by_type;

  // The import that a relocation site within the four bytes from `addr` on
  // refers to (the lowest such site); null when there is none.
  const Import* import_at(std::uint32_t addr) const;
};

// Parses and links an executable held in memory.
std::optional<Image> load_image(const std::vector<std::uint8_t>& bytes, std::string* err);
// Reads, parses and links an executable file.
std::optional<Image> load_image(const std::filesystem::path& path, std::string* err);
// Reads the symbol table, collects the imports and applies the relocations.
std::optional<Image> link_image(ElfImage elf, std::string* err);

}  // namespace zorv::recomp
