// Writer of synthetic game executables: ELF32 big-endian files with any
// section-header stride, zlib-compressed sections, a symbol table and its
// string table, import sections and relocation sections. The output is
// deterministic: the same input gives the same bytes on every build. Also
// builds the demo title's executable from the stand-in's import list.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace zorv::support {

// How zlib_compress lays out the deflate data.
enum class Deflate {
  Stored,   // stored blocks only, written here
  Fixed,    // fixed-code blocks (system zlib, fixed strategy)
  Dynamic,  // dynamic-code blocks (system zlib, default strategy)
  Mixed,    // stored, fixed and dynamic blocks in turn within one stream
};

// A zlib stream of `data`. For Stored the blocks hold at most `block` bytes
// (1..65535); for Mixed the input is cut into runs of `block` bytes, each
// compressed with the next strategy in turn.
std::vector<std::uint8_t> zlib_compress(const std::vector<std::uint8_t>& data, Deflate mode,
                                        std::size_t block = 65535);

// Section types and flags written here beyond those the reader names.
inline constexpr std::uint32_t kShtStrtab = 3;
inline constexpr std::uint32_t kShtImports = 0x80000082;
inline constexpr std::uint32_t kShfWrite = 0x1;
inline constexpr std::uint32_t kShfAlloc = 0x2;
inline constexpr std::uint32_t kShfExec = 0x4;

struct RpxSection {
  std::string name;
  std::uint32_t type = 1;
  std::uint32_t flags = 0;
  std::uint32_t addr = 0;
  std::vector<std::uint8_t> data;  // the section's bytes (uncompressed)
  std::uint32_t size = 0;          // sh_size of a section without bytes (types 0 and 8)
  bool compress = false;           // store zlib-compressed, flag 0x08000000
  Deflate deflate = Deflate::Dynamic;
  std::uint32_t link = 0, info = 0, align = 4, entsize = 0;
};

struct RpxSymbol {
  std::string name;
  std::uint32_t value = 0;
  std::uint32_t size = 0;
  std::uint8_t info = 0;  // binding << 4 | type
  std::uint16_t shndx = 0;
};

struct RpxReloc {
  std::uint32_t offset = 0;
  std::uint32_t symbol = 0;  // index into the symbol table
  std::uint8_t type = 0;
  std::int32_t addend = 0;
};

// Where build() put things, for tests that damage the file on purpose.
struct RpxLayout {
  std::uint32_t shoff = 0;
  std::uint16_t shentsize = 0;
  std::uint16_t shstrndx = 0;
  std::vector<std::uint32_t> offsets;  // file offset of each section's stored bytes
  std::vector<std::uint32_t> sizes;    // stored sh_size of each section
  std::vector<std::string> names;      // each section's name, by index
  std::uint32_t header(std::size_t index) const { return shoff + static_cast<std::uint32_t>(index) * shentsize; }
};

class RpxWriter {
 public:
  RpxWriter();  // section 0 is the null section, symbol 0 the null symbol

  void set_shentsize(std::uint16_t stride) { shentsize_ = stride; }
  void set_entry(std::uint32_t entry) { entry_ = entry; }
  // Whether the symbol table, its string table and the relocation sections
  // are written (compressed or not). On by default.
  void set_symtab(bool on) { symtab_ = on; }
  void set_compress_tables(bool on) { compress_tables_ = on; }

  // Adds a section after the ones added before; returns its section index.
  std::uint16_t add_section(RpxSection s);
  RpxSection& section(std::uint16_t index) { return sections_.at(index); }
  // The section symbol (type 3) of a section, added on first use.
  std::uint32_t section_symbol(std::uint16_t index);
  // Adds a symbol; returns its index in the symbol table.
  std::uint32_t add_symbol(RpxSymbol sym);
  // Adds an import section ".fimport_<library>" or ".dimport_<library>"
  // covering [addr, addr + size); returns its section index.
  std::uint16_t add_import_section(const std::string& library, bool data, std::uint32_t addr, std::uint32_t size);
  // Adds an import symbol of an import section at its slot address.
  std::uint32_t add_import(std::uint16_t import_section, const std::string& name, std::uint32_t slot);
  // Relocations written to ".rela" + the target's name, in the order given.
  void add_relocations(std::uint16_t target, const std::vector<RpxReloc>& relocs);
  // Relocations written to a relocation section of any name (for fixtures
  // whose relocation section names no existing target).
  void add_rela_section(const std::string& name, const std::vector<RpxReloc>& relocs);

  std::vector<std::uint8_t> build(RpxLayout* layout = nullptr) const;

 private:
  struct Rela {
    std::string name;
    std::uint16_t target;
    std::vector<RpxReloc> relocs;
  };
  std::vector<RpxSection> sections_;
  std::vector<RpxSymbol> symbols_;
  std::vector<std::int64_t> section_symbols_;
  std::vector<Rela> relas_;
  std::uint16_t shentsize_ = 40;
  std::uint32_t entry_ = 0;
  bool symtab_ = true;
  bool compress_tables_ = false;
};

// ---- the demo title's executable ----------------------------------------

// One import of the stand-in's list: library without extension, symbol and
// stub address.
struct ImportEntry {
  std::string library;
  std::string symbol;
  std::uint32_t stub = 0;
};

// The stand-in's import list (recomp/out/imports.inc), in its order.
const std::vector<ImportEntry>& demo_imports();

// Guest layout of the demo executable.
inline constexpr std::uint32_t kDemoTextAddr = 0x02000000;
inline constexpr std::uint32_t kDemoEntry = 0x02E84370;
inline constexpr std::uint32_t kDemoLastFunction = 0x03196390;
inline constexpr std::uint32_t kDemoTextSize = 0x01196400;  // up to 0x03196400
inline constexpr std::uint32_t kDemoRodataAddr = 0x10000000;
inline constexpr std::uint32_t kDemoDataAddr = 0x10004000;
inline constexpr std::uint32_t kDemoBssAddr = 0x10010000;
inline constexpr std::uint32_t kDemoBssSize = 0x00008000;
// The functions of the stand-in's function table, each given a "blr" body.
inline constexpr std::uint32_t kDemoFunctions[] = {kDemoTextAddr, kDemoEntry, kDemoLastFunction};

// The data section starts with one word per import, in list order, which
// the relocations fill with the import's stub address; then one word per
// function of kDemoFunctions, then one per library name in .rodata.
// The entry function starts with "lis r3 / addi r3" pointing at that table
// (relocations 6 and 4) followed by one "bl" per library to its first import
// (relocation 10), then "blr".
std::vector<std::uint8_t> build_demo_rpx(const std::vector<ImportEntry>& imports);
std::vector<std::uint8_t> build_demo_rpx();  // from demo_imports()

// ---- fuzz seeds ----------------------------------------------------------

// The small seed corpus of a fuzz target ("zlib_inflate", "elf_parse" or
// "link_image"): file name and bytes of each seed. Empty for another name.
std::vector<std::pair<std::string, std::vector<std::uint8_t>>> fuzz_seeds(const std::string& target);

}  // namespace zorv::support
