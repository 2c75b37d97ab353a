// Executable linker: symbols, import lists and relocations applied to the
// section bytes in big-endian guest byte order.
#include "core/image.h"

#include <algorithm>
#include <array>

namespace zorv::recomp {
namespace {

// Links a parsed big-endian ELF executable by patching its section bytes in place. Both load_image
// overloads parse first and hand the result to link_image, which decodes the symbol table before
// any relocation, because relocation records name their symbols by index. Each relocation then
// rewrites its site and is logged as an import reference, an undefined site or a plain change. The
// final sort of the import references is what the binary search in import_at relies on. A failure
// at any step yields no image at all, never a partly linked one.
constexpr std::size_t kSymbolSize = 16;
constexpr std::size_t kRelaSize = 12;
constexpr std::size_t kPrefixLength = 9;  // ".fimport_" and ".dimport_"
constexpr std::size_t kRelaPrefixLength = 5;  // ".rela"

// What the relocation pass needs of a symbol. import is an index into Image::imports, or -1 for a
// symbol that is not an import.
struct LinkSymbol {
  std::uint32_t value = 0;
  std::int32_t import = -1;
  bool undef = false;
};

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
void put32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}
void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

// Lets callers return the error in one statement; err may be null, and the message is then
// dropped.
std::optional<Image> fail(std::string* err, std::string msg) {
  if (err) *err = std::move(msg);
  return std::nullopt;
}

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

// The search finds the first site at or above addr, so the subtraction cannot go negative. With
// addr 0x1000, a site at 0x1002 matches and one at 0x1004 does not.
const Import* Image::import_at(std::uint32_t addr) const {
  auto it = std::lower_bound(import_refs.begin(), import_refs.end(), addr,
                             [](const ImportRef& r, std::uint32_t a) { return r.site < a; });
  if (it == import_refs.end()) return nullptr;
  if (std::uint64_t{it->site} - addr >= 4) return nullptr;
  if (it->import >= imports.size()) return nullptr;
  return &imports[it->import];
}

std::optional<Image> link_image(ElfImage elf, std::string* err) {
  std::vector<Section>& sections = elf.sections;

  const Section* symtab = nullptr;
  for (const Section& s : sections)
    if (s.type == kShtSymtab) symtab = &s;
  if (!symtab) return fail(err, "no .symtab");
  const Section* strtab = elf.section(".strtab");
  if (!strtab) return fail(err, "no .strtab");

  Image image;
  // Indexed by an 8-bit type, so every possible value is in bounds.
  std::array<std::uint64_t, 256> per_type{};  // folded into by_type at the end
  // The division drops an incomplete record at the end of the table.
  std::vector<LinkSymbol> symbols(symtab->data.size() / kSymbolSize);
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    const std::uint8_t* e = symtab->data.data() + i * kSymbolSize;
    const std::uint32_t name_off = be32(e);
    LinkSymbol& sym = symbols[i];
    sym.value = be32(e + 4);
    const std::uint8_t sym_type = e[12] & 0x0F;
    const std::uint16_t shndx = be16(e + 14);
    if (shndx == 0) {
      sym.undef = table_string(strtab->data, name_off) == "$UNDEF";
    } else if (shndx < sections.size() && sym_type != 3) {
      // Symbols of type 3 stand for a section itself and are kept out, so they never become
      // imports.
      const std::string& sec = sections[shndx].name;
      const bool data = starts_with(sec, ".dimport_");
      if (sec.size() >= kPrefixLength && (data || starts_with(sec, ".fimport_"))) {
        Import imp;
        imp.library = sec.substr(kPrefixLength);
        imp.name = table_string(strtab->data, name_off);
        imp.is_data = data;
        imp.address = sym.value;
        sym.import = static_cast<std::int32_t>(image.imports.size());
        image.imports.push_back(std::move(imp));
      }
    }
  }

  for (std::size_t r = 0; r < sections.size(); ++r) {
    if (sections[r].type != kShtRela) continue;
    const std::string& rela_name = sections[r].name;
    Section* target = nullptr;
    if (rela_name.size() >= kRelaPrefixLength) {
      // The target is found by name: ".rela.text" patches ".text".
      const std::string want = rela_name.substr(kRelaPrefixLength);
      for (Section& s : sections)
        if (s.name == want) target = &s;
    }
    if (!target) return fail(err, "no target section for " + rela_name);

    const std::vector<std::uint8_t>& rel = sections[r].data;
    const std::size_t count = rel.size() / kRelaSize;
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint8_t* e = rel.data() + i * kRelaSize;
      const std::uint32_t offset = be32(e);
      const std::uint32_t info = be32(e + 4);
      const std::uint32_t addend = be32(e + 8);
      // The upper 24 bits are the symbol index and the low 8 the type: 0x0000050A is symbol 5,
      // type 10.
      const std::uint32_t sym_index = info >> 8;
      const std::uint8_t type = static_cast<std::uint8_t>(info & 0xFF);

      if (sym_index >= symbols.size()) return fail(err, "relocation symbol out of range");
      const std::uint64_t width = (type == kRelAddr32 || type == kRelRel24) ? 4 : 2;
      // The first test keeps the subtraction from wrapping, and the 64-bit sum keeps the end of
      // the site from doing so.
      if (offset < target->addr || std::uint64_t{offset} - target->addr + width > target->data.size())
        return fail(err, "relocation outside " + target->name);
      if (type != kRelAddr32 && type != kRelAddr16Lo && type != kRelAddr16Hi && type != kRelAddr16Ha &&
          type != kRelRel24)
        return fail(err, "unsupported relocation type " + std::to_string(type) + " in " + rela_name);

      const LinkSymbol& sym = symbols[sym_index];
      // Arithmetic is modulo 2^32, so an addend of 0xFFFFFFFC subtracts 4.
      const std::uint32_t v = sym.value + addend;
      const std::uint32_t p = offset;
      std::uint8_t* site = target->data.data() + (offset - target->addr);
      bool changed;
      if (width == 4) {
        const std::uint32_t old = be32(site);
        // A branch keeps its opcode and two low flag bits and gets the distance from the site:
        // 0x48000001 at 0x10000 with target 0x10100 becomes 0x48000101.
        const std::uint32_t now = type == kRelAddr32 ? v : (old & 0xFC000003u) | ((v - p) & 0x03FFFFFCu);
        changed = now != old;
        put32(site, now);
      } else {
        const std::uint16_t old = be16(site);
        std::uint16_t now;
        if (type == kRelAddr16Lo) {
          now = static_cast<std::uint16_t>(v & 0xFFFF);
        } else if (type == kRelAddr16Hi) {
          now = static_cast<std::uint16_t>(v >> 16);
        } else {
          // The low half is sign-extended when added, so the high half is rounded up to make up
          // for it. For 0x12348000 this gives 0x1235, and 0x12350000 - 0x8000 is the address
          // again.
          now = static_cast<std::uint16_t>((v + 0x8000u) >> 16);
        }
        changed = now != old;
        put16(site, now);
      }

      // Counts every relocation, including those whose site already held the right value.
      image.applied++;
      per_type[type]++;
      if (sym.import >= 0) {
        if (changed) image.import_changed++;
        image.import_refs.push_back({p, type, static_cast<std::uint32_t>(sym.import)});
        if (type == kRelRel24) image.import_calls[p] = static_cast<std::uint32_t>(sym.import);
      } else if (sym.undef) {
        image.undef_sites.push_back(p);
      } else if (changed) {
        image.changed++;
      }
    }
  }

  for (std::size_t t = 0; t < per_type.size(); ++t)
    if (per_type[t]) image.by_type[static_cast<int>(t)] = per_type[t];
  std::sort(image.undef_sites.begin(), image.undef_sites.end());
  // Stable, so references sharing a site stay in the order applied and import_at returns the first
  // of them.
  std::stable_sort(image.import_refs.begin(), image.import_refs.end(),
                   [](const ImportRef& a, const ImportRef& b) { return a.site < b.site; });
  // Moved last, since the loops above read and patch the sections through this vector.
  image.sections = std::move(sections);
  return image;
}

// Linking patches the sections owned by the parsed ELF, which is moved in rather than copied.
std::optional<Image> load_image(const std::vector<std::uint8_t>& bytes, std::string* err) {
  std::optional<ElfImage> elf = ElfImage::parse(bytes, err);
  if (!elf) return std::nullopt;
  return link_image(std::move(*elf), err);
}

std::optional<Image> load_image(const std::filesystem::path& path, std::string* err) {
  std::optional<ElfImage> elf = ElfImage::load(path, err);
  if (!elf) return std::nullopt;
  return link_image(std::move(*elf), err);
}

}  // namespace zorv::recomp
