// Executable linker: symbol and string tables, imports, each relocation
// type, the counters and lists of the result, import_at, the error messages,
// and the demo title's executable whole and damaged.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "core/image.h"
#include "core/zlib.h"
#include "tests/support/rpx_writer.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using zorv::recomp::ElfImage;
using zorv::recomp::Image;
using zorv::recomp::link_image;
using zorv::recomp::load_image;
using zorv::support::RpxReloc;
using zorv::support::RpxSection;
using zorv::support::RpxSymbol;
using zorv::support::RpxWriter;

// Base addresses of the hand-built .text and .data sections. A relocation at kData + n patches
// byte n of the section's data, so the checks below read offset n directly.
constexpr std::uint32_t kText = 0x02000000;
constexpr std::uint32_t kData = 0x10000000;

// Reads a big-endian word, the byte order of the file and of the patched sections. The bytes are
// widened to unsigned before shifting, because a byte of 0x80 or more shifted left by 24 would
// overflow a signed int. The caller must ensure that at + 3 is inside the buffer.
std::uint32_t get32(const Bytes& b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}
std::uint16_t get16(const Bytes& b, std::size_t at) { return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]); }
// Stores v most significant byte first by shifting 24, 16, 8 and 0 bits. It overwrites four
// existing bytes and does not grow the buffer.
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

// Type 1 is SHT_PROGBITS. Tests pass 2 (symbol table), 3 (string table) or 4 (relocations with
// addends) where the linker has to recognise the section by its type.
RpxSection section(const char* name, std::uint32_t addr, Bytes data, std::uint32_t type = 1) {
  RpxSection s;
  s.name = name;
  s.type = type;
  s.addr = addr;
  s.data = std::move(data);
  return s;
}

// The default info 0x12 is a global function in ELF terms: binding 1 in the high four bits, type 2
// in the low four. Data symbols pass 0x11, a global object. A shndx of 0 makes the symbol
// undefined.
RpxSymbol symbol(const char* name, std::uint32_t value, std::uint16_t shndx, std::uint8_t info = 0x12) {
  RpxSymbol s;
  s.name = name;
  s.value = value;
  s.shndx = shndx;
  s.info = info;
  return s;
}

// Encodes relocations as 12-byte ELF entries: offset, then symbol index and type packed in one
// word, then addend. Symbol 5 with type 1 gives the info word 0x00000501. This serves the test
// that supplies its own symbol table and so adds the relocation section by hand.
Bytes rela_bytes(const std::vector<RpxReloc>& relocs) {
  Bytes b;
  for (const RpxReloc& r : relocs) {
    Bytes e(12);
    put32(e, 0, r.offset);
    put32(e, 4, (r.symbol << 8) | r.type);
    put32(e, 8, static_cast<std::uint32_t>(r.addend));
    b.insert(b.end(), e.begin(), e.end());
  }
  return b;
}

// Builds the file and loads it from memory, so each test goes through the ELF reader as well as
// the linker. Some tests pass a null err.
std::optional<Image> link(const RpxWriter& w, std::string* err) { return load_image(w.build(), err); }

std::string link_error(const RpxWriter& w) {
  // The text set beforehand shows up in the comparison if a failure leaves err untouched, and it
  // also proves that the message replaces old content instead of being appended.
  std::string err = "previous text";
  auto img = link(w, &err);
  // A successful link gives the marker "(linked)", so a table of cases can hold successes and
  // error messages in the same column.
  return img ? std::string("(linked)") : err;
}

// Returns the first section of that name, as a reference into img, which must outlive it. With
// duplicate names the later ones are out of reach here, so such tests index img.sections. A
// missing name throws, which gtest reports as a failure of the running test.
const zorv::recomp::Section& named(const Image& img, const std::string& name) {
  for (const auto& s : img.sections)
    if (s.name == name) return s;
  throw std::runtime_error("no section " + name);
}

TEST(LinkImage, AppliesEachRelocationType) {
  RpxWriter w;
  Bytes text(64, 0);
  put32(text, 0, 0x48000003);  // bla: top 6 bits and AA, LK kept
  // The old displacement is all ones with LK set and AA clear. The linker has to clear the old
  // 26-bit field before inserting the new one, or these bits would survive in the result.
  put32(text, 4, 0x4BFFFFFD);
  const auto t = w.add_section(section(".text", kText, text));
  const auto d = w.add_section(section(".data", kData, Bytes(32, 0)));
  // The low half 0x8765 has bit 15 set, so the high-adjusted half is 0x1234 + 1 = 0x1235: the
  // instruction that adds the low half sign-extends it, which subtracts 0x10000. The symbol below
  // has low half 0x4321, so its adjusted half stays 0x1234.
  const auto val = w.add_symbol(symbol("val", 0x12348765, d, 0x11));
  const auto low = w.add_symbol(symbol("low", 0x12344321, d, 0x11));
  const auto far = w.add_symbol(symbol("far", kText + 0x04000010, t));
  const auto zero = w.add_symbol(symbol("zero", 0, d, 0x11));
  // The types are those of the PowerPC ELF ABI: 1 is a full word, 4 the low half, 5 the high half,
  // 6 the adjusted high half and 10 a 24-bit relative branch. The half-word types patch two bytes,
  // so sites may lie two bytes apart.
  w.add_relocations(d, {{kData + 0, val, 1, 4},
                        {kData + 4, val, 4, 0},
                        {kData + 6, val, 5, 0},
                        {kData + 8, val, 6, 0},
                        {kData + 10, low, 6, 0},
                        {kData + 12, low, 5, 0},
                        {kData + 16, zero, 1, 0},     // writes what is there: not a change
                        {kData + 28, val, 1, -0x8765}});  // addend wraps modulo 2^32
  // Type 10 stores the distance from the site to the target. For the first site that is
  // 0x04000010, which masked with 0x03FFFFFC leaves 0x10; with the kept opcode and the low bits 3
  // the word becomes 0x48000013.
  w.add_relocations(t, {{kText + 0, far, 10, 0}, {kText + 4, val, 10, 0}});

  std::string err;
  auto img = link(w, &err);
  ASSERT_TRUE(img) << err;
  const Bytes& data = named(*img, ".data").data;
  EXPECT_EQ(get32(data, 0), 0x12348769u);
  EXPECT_EQ(get16(data, 4), 0x8765u);
  EXPECT_EQ(get16(data, 6), 0x1234u);
  EXPECT_EQ(get16(data, 8), 0x1235u) << "HA with bit 15 set";
  EXPECT_EQ(get16(data, 10), 0x1234u) << "HA with bit 15 clear";
  EXPECT_EQ(get16(data, 12), 0x1234u);
  EXPECT_EQ(get32(data, 16), 0u);
  // 0x12348765 - 0x8765 = 0x12340000.
  EXPECT_EQ(get32(data, 28), 0x12340000u);
  const Bytes& code = named(*img, ".text").data;
  EXPECT_EQ(get32(code, 0), 0x48000013u) << "a target 64 MiB away wraps into the 26-bit field";
  // The distance is 0x12348765 - 0x02000004 = 0x10348761, and the mask leaves 0x00348760. The low
  // two bits of the distance are dropped, so the instruction's own AA and LK bits stay as they
  // were.
  EXPECT_EQ(get32(code, 4), 0x48000001u | ((0x12348765u - (kText + 4)) & 0x03FFFFFCu));

  EXPECT_EQ(img->applied, 10u);
  // Ten relocations are applied, but the one against the zero symbol writes 0 over 0, which leaves
  // nine changes.
  EXPECT_EQ(img->changed, 9u);
  EXPECT_EQ(img->import_changed, 0u);
  EXPECT_EQ(img->by_type, (std::map<int, std::uint64_t>{{1, 3}, {4, 1}, {5, 2}, {6, 2}, {10, 2}}));
  EXPECT_TRUE(img->imports.empty());
  EXPECT_TRUE(img->import_refs.empty());
}

TEST(LinkImage, ImportsRefsAndUndefinedSymbols) {
  RpxWriter w;
  const auto t = w.add_section(section(".text", kText, Bytes(16, 0)));
  const auto d = w.add_section(section(".data", kData, Bytes(64, 0)));
  const auto fsec = w.add_import_section("coreinit", false, 0xC0001000, 0x20);
  const auto dsec = w.add_import_section("coreinit", true, 0xC0002000, 0x10);
  const auto bare = w.add_section(section(".fimport_", 0xC0003000, Bytes(8, 0), zorv::support::kShtImports));
  const auto f1 = w.add_import(fsec, "OSReport", 0xC0001000);
  const auto f2 = w.add_import(fsec, "OSReport", 0xC0001008);  // same name twice: two entries
  const auto d1 = w.add_import(dsec, "__gh_errno", 0xC0002000);
  const auto x = w.add_import(bare, "x", 0xC0003000);
  const auto fsec_sym = w.section_symbol(fsec);  // a section symbol is never an import
  const auto undef = w.add_symbol(symbol("$UNDEF", 0, 0));
  const auto other = w.add_symbol(symbol("other", 0x55, 0));
  // The sites are deliberately out of address order (6 before 4, 0x1C before 0x10), so the sorted
  // lists expected below cannot come from relocation order alone.
  w.add_relocations(d, {{kData + 0, f1, 1, 0},
                        {kData + 6, f2, 4, 0},
                        {kData + 4, f2, 6, 0},
                        {kData + 8, d1, 1, 0},
                        {kData + 12, fsec_sym, 1, 0},
                        {kData + 0x1C, undef, 1, 0},
                        {kData + 0x10, undef, 1, 0},
                        {kData + 0x14, other, 1, 0},
                        {kData + 0x18, x, 1, 0}});
  // Two branches at one site. The second writes over the first, and both still count as applied,
  // as changed and as import references.
  w.add_relocations(t, {{kText + 0, f1, 10, 0}, {kText + 0, f2, 10, 0}});

  std::string err;
  auto img = link(w, &err);
  ASSERT_TRUE(img) << err;

  // Imports follow symbol order, so f1, f2, d1 and x become entries 0 to 3. The numbers in
  // import_refs and import_calls are indices into this list.
  ASSERT_EQ(img->imports.size(), 4u);
  const auto& im = img->imports;
  EXPECT_EQ(im[0].library, "coreinit");
  EXPECT_EQ(im[0].name, "OSReport");
  EXPECT_FALSE(im[0].is_data);
  EXPECT_EQ(im[0].address, 0xC0001000u);
  EXPECT_EQ(im[1].name, "OSReport");
  EXPECT_EQ(im[1].address, 0xC0001008u);
  EXPECT_EQ(im[2].library, "coreinit");
  EXPECT_TRUE(im[2].is_data);
  EXPECT_EQ(im[3].library, "") << "a section named exactly .fimport_";
  EXPECT_EQ(im[3].name, "x");

  std::vector<std::pair<std::uint32_t, std::uint32_t>> refs;
  for (const auto& r : img->import_refs) refs.push_back({r.site, r.import});
  ASSERT_EQ(refs.size(), 7u);
  // Both references share the site kText, so their import numbers are left out of the comparison;
  // the data references after them are compared in full.
  EXPECT_EQ(refs[0].first, kText);
  EXPECT_EQ(refs[1].first, kText);
  EXPECT_EQ((std::vector<std::pair<std::uint32_t, std::uint32_t>>(refs.begin() + 2, refs.end())),
            (std::vector<std::pair<std::uint32_t, std::uint32_t>>{
                {kData + 0, 0}, {kData + 4, 1}, {kData + 6, 1}, {kData + 8, 2}, {kData + 0x18, 3}}));
  EXPECT_EQ(img->import_calls, (std::map<std::uint32_t, std::uint32_t>{{kText, 1}})) << "a later call replaces";
  // The $UNDEF sites are listed in ascending order and count neither as import references nor as
  // changes, since they write 0 over 0.
  EXPECT_EQ(img->undef_sites, (std::vector<std::uint32_t>{kData + 0x10, kData + 0x1C}));
  EXPECT_EQ(img->import_changed, 7u);
  EXPECT_EQ(img->changed, 2u) << "the section symbol and the undefined symbol other than $UNDEF";
  // Nine relocations in .data and two in .text.
  EXPECT_EQ(img->applied, 11u);

  const Bytes& data = named(*img, ".data").data;
  EXPECT_EQ(get32(data, 0), 0xC0001000u);
  EXPECT_EQ(get16(data, 4), 0xC000u);
  EXPECT_EQ(get16(data, 6), 0x1008u);
  // The section symbol resolves to the address of its section, although it leaves no import
  // reference.
  EXPECT_EQ(get32(data, 12), 0xC0001000u);
  EXPECT_EQ(get32(data, 0x14), 0x55u) << "an undefined symbol's stored value";

  // import_at: the lowest site in the four bytes from the address on.
  EXPECT_EQ(img->import_at(kData + 0), &im[0]);
  EXPECT_EQ(img->import_at(kData + 4), &im[1]) << "sites at P and P + 2: the one at P";
  // The window from kData + 1 covers offsets 1 to 4 and so reaches the site at 4. From kData + 5
  // it covers 5 to 8, which holds sites 6 and 8, and the lower one wins.
  EXPECT_EQ(img->import_at(kData + 1), &im[1]);
  EXPECT_EQ(img->import_at(kData + 5), &im[1]);
  EXPECT_EQ(img->import_at(kData + 9), nullptr) << "next site 15 bytes on";
  EXPECT_EQ(img->import_at(kData + 0x15), &im[3]);
  EXPECT_EQ(img->import_at(kData + 0x0C), nullptr) << "no import site in the window";
  EXPECT_EQ(img->import_at(kData + 0x19), nullptr);
  // Four bytes from here run past 2^32. The lookup must give nothing rather than wrap round to low
  // addresses.
  EXPECT_EQ(img->import_at(0xFFFFFFFEu), nullptr);
  EXPECT_EQ(img->import_at(kText - 4), nullptr);
  // The last byte of the window is kText. Of the two references there the lookup gives the first,
  // f1, whereas import_calls keeps the second.
  EXPECT_EQ(img->import_at(kText - 3), &im[0]);
}

TEST(LinkImage, SymbolAndStringTables) {
  {  // no symbol table, although a section is named .symtab
    RpxWriter w;
    w.set_symtab(false);
    // The type stays 1 here, so the name alone must not make it a symbol table.
    w.add_section(section(".symtab", 0, Bytes(32, 0)));
    w.add_section(section(".strtab", 0, Bytes(1, 0), 3));
    EXPECT_EQ(link_error(w), "no .symtab");
  }
  {
    std::string err;
    EXPECT_FALSE(link_image(ElfImage{}, &err));
    EXPECT_EQ(err, "no .symtab") << "no sections at all";
  }
  {
    RpxWriter w;
    w.set_symtab(false);
    w.add_section(section(".symtab", 0, Bytes(32, 0), 2));
    EXPECT_EQ(link_error(w), "no .strtab");
  }
  {  // 15 bytes hold no symbol, not even the null one
    RpxWriter w;
    w.set_symtab(false);
    // A symbol entry takes 16 bytes, so 15 bytes give a count of zero and even index 0 in the
    // relocation below is out of range.
    w.add_section(section(".symtab", 0, Bytes(15, 0), 2));
    w.add_section(section(".strtab", 0, Bytes(1, 0), 3));
    w.add_section(section(".data", kData, Bytes(8, 0)));
    w.add_section(section(".rela.data", 0, rela_bytes({{kData, 0, 1, 0}}), 4));
    EXPECT_EQ(link_error(w), "relocation symbol out of range");
  }
  {  // two symbol tables: the later one (the writer's own, after this one) is used
    RpxWriter w;
    Bytes early(32, 0);
    // Entry 1 starts at byte 16 and its value field is 4 bytes in. The value differs from the one
    // in the writer's table, so the patched word shows which table was read.
    put32(early, 16 + 4, 0x1111);
    w.add_section(section(".symtab.early", 0, early, 2));
    const auto d = w.add_section(section(".data", kData, Bytes(8, 0)));
    const auto s = w.add_symbol(symbol("s", 0x2222, d, 0x11));
    // Both tables must use index 1 for the comparison to mean anything; at another index the early
    // table would not hold 0x1111.
    ASSERT_EQ(s, 1u);
    w.add_relocations(d, {{kData, s, 1, 0}});
    auto img = link(w, nullptr);
    ASSERT_TRUE(img);
    EXPECT_EQ(get32(named(*img, ".data").data, 0), 0x2222u);
  }
  {  // symbol index past the table
    RpxWriter w;
    const auto d = w.add_section(section(".data", kData, Bytes(8, 0)));
    w.add_relocations(d, {{kData, 5, 1, 0}});
    EXPECT_EQ(link_error(w), "relocation symbol out of range");
  }
}

TEST(LinkImage, RelocationTargets) {
  {
    RpxWriter w;
    w.add_section(section(".text", kText, Bytes(8, 0)));
    // The target is found by taking ".rela" off the section name, which leaves ".data". A .text
    // section exists, but it must not be used instead.
    w.add_rela_section(".rela.data", {{kData, 0, 1, 0}});
    EXPECT_EQ(link_error(w), "no target section for .rela.data");
  }
  {  // a relocation section name shorter than ".rela"
    RpxWriter w;
    w.add_rela_section(".rel", {{kData, 0, 1, 0}});
    EXPECT_EQ(link_error(w), "no target section for .rel");
  }
  {  // two sections named .data: the later one is patched
    RpxWriter w;
    w.add_section(section(".data", kData, Bytes(8, 0)));
    const auto second = w.add_section(section(".data", kData + 0x100, Bytes(8, 0)));
    const auto s = w.add_symbol(symbol("s", 0xABCD0123, second, 0x11));
    // The site lies in the second section, which covers kData + 0x100 to 0x107. If the first were
    // chosen, the link would fail as out of bounds.
    w.add_relocations(second, {{kData + 0x104, s, 1, 0}});
    auto img = link(w, nullptr);
    ASSERT_TRUE(img);
    // Index 0 is the null section, so the two .data sections are 1 and 2. The first has to stay
    // all zero.
    EXPECT_EQ(img->sections[1].data, Bytes(8, 0));
    EXPECT_EQ(get32(img->sections[2].data, 4), 0xABCD0123u);
  }
}

TEST(LinkImage, RelocationBoundsAndTypes) {
  // Each case links one relocation into a 16-byte .data section. A word fits at offset 12 (12 + 4
  // = 16) but not at 13, and a half fits at 14 but not at 15. For kData - 1 the offset into the
  // section is 0xFFFFFFFF, and adding 4 in 32 bits gives 3, so a bounds check that wraps would
  // wrongly accept it.
  struct Case {
    std::uint32_t offset;
    std::uint8_t type;
    const char* result;
  } cases[] = {
      {kData + 12, 1, "(linked)"},  // the last 4 bytes
      {kData + 13, 1, "relocation outside .data"},
      {kData + 14, 4, "(linked)"},  // the last 2 bytes
      {kData + 15, 4, "relocation outside .data"},
      {kData + 12, 10, "(linked)"},
      {kData + 13, 10, "relocation outside .data"},
      {kData - 1, 1, "relocation outside .data"},
      {0xFFFFFFFFu, 1, "relocation outside .data"},
      {kData + 16, 3, "relocation outside .data"},  // bounds before type
      {kData + 4, 3, "unsupported relocation type 3 in .rela.data"},
      {kData + 4, 0, "unsupported relocation type 0 in .rela.data"},
      {kData + 4, 255, "unsupported relocation type 255 in .rela.data"},
  };
  for (const Case& c : cases) {
    RpxWriter w;
    const auto d = w.add_section(section(".data", kData, Bytes(16, 0)));
    const auto s = w.add_symbol(symbol("s", 0x1234, d, 0x11));
    w.add_relocations(d, {{c.offset, s, c.type, 0}});
    // The type is cast to int because a uint8_t would be printed as a character.
    EXPECT_EQ(link_error(w), c.result) << std::hex << c.offset << " type " << std::dec << int(c.type);
  }
}

TEST(LinkImage, LoadImageFromPathAndReaderErrors) {
  RpxWriter w;
  const auto d = w.add_section(section(".data", kData, Bytes(8, 0)));
  w.add_relocations(d, {{kData, w.section_symbol(d), 1, 4}});
  const Bytes b = w.build();
  // The process id keeps test processes running at the same time from sharing one file.
  const auto path = std::filesystem::temp_directory_path() / ("link_test_" + std::to_string(::getpid()) + ".rpx");
  {
    // The enclosing block closes the stream, so the bytes are on disk before load_image opens the
    // path.
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  }
  std::string err;
  auto img = load_image(path, &err);
  // The file goes before the assertion, so a failed load leaves nothing behind. The second load
  // then relies on the file being absent.
  std::filesystem::remove(path);
  ASSERT_TRUE(img) << err;
  EXPECT_EQ(get32(named(*img, ".data").data, 0), kData + 4);
  EXPECT_FALSE(load_image(path, &err));
  EXPECT_EQ(err, "cannot open file");
  // An ELF32 header is 52 bytes, so this is one byte too short.
  EXPECT_FALSE(load_image(Bytes(b.begin(), b.begin() + 51), &err));
  EXPECT_EQ(err, "not an ELF");
}

// ---- the demo title's executable ----------------------------------------

// Header table entry of section `index` in a file, and one of its words.
std::size_t header_at(const Bytes& b, std::size_t index) { return get32(b, 0x20) + index * get16(b, 0x2E); }
// The index found here is also the position in the header table, so it can be passed to header_at.
// The bytes must parse as an ELF, because the result is used without a check.
std::size_t index_of(const Bytes& b, const std::string& name) {
  auto elf = ElfImage::parse(b, nullptr);
  for (std::size_t i = 0; i < elf->sections.size(); ++i)
    if (elf->sections[i].name == name) return i;
  throw std::runtime_error("no section " + name);
}

TEST(DemoExecutable, LoadsAndLinks) {
  using namespace zorv::support;
  const auto& list = demo_imports();
  ASSERT_EQ(list.size(), 578u) << "the stand-in's import list";
  const Bytes b = build_demo_rpx();
  EXPECT_EQ(b, build_demo_rpx()) << "the same bytes every time";

  std::string err;
  auto img = load_image(b, &err);
  ASSERT_TRUE(img) << err;

  // Takes one name per run of equal libraries. This relies on the import list being grouped by
  // library: a split group would appear twice and upset the count of 22.
  std::vector<std::string> libs;
  for (const auto& e : list)
    if (libs.empty() || libs.back() != e.library) libs.push_back(e.library);
  ASSERT_EQ(libs.size(), 22u);
  std::vector<std::string> names;
  for (const auto& s : img->sections) names.push_back(s.name);
  std::vector<std::string> want = {"", ".text", ".rodata", ".data", ".bss"};
  for (const auto& l : libs) want.push_back(".fimport_" + l);
  for (const char* n : {".rela.data", ".rela.text", ".symtab", ".strtab", ".shstrtab"}) want.push_back(n);
  EXPECT_EQ(names, want);

  const auto& text = named(*img, ".text");
  EXPECT_EQ(text.addr, kDemoTextAddr);
  EXPECT_EQ(text.size, kDemoTextSize);
  EXPECT_EQ(text.data.size(), kDemoTextSize);
  // The loader clears the compressed flag once the data is inflated, so size and flags describe
  // the bytes actually held.
  EXPECT_EQ(text.flags & zorv::recomp::kShfCompressed, 0u);
  EXPECT_LE(text.addr, kDemoEntry);
  EXPECT_GT(text.addr + text.size, kDemoLastFunction);
  const auto& data = named(*img, ".data");
  EXPECT_GT(data.addr, text.addr + text.size) << "data above the code";
  const auto& bss = named(*img, ".bss");
  // Type 8 is SHT_NOBITS: the section has a size in memory but no bytes in the file, hence the
  // empty data.
  EXPECT_EQ(bss.type, 8u);
  EXPECT_EQ(bss.size, kDemoBssSize);
  EXPECT_TRUE(bss.data.empty());
  EXPECT_LT(bss.addr + bss.size, 0x10600000u) << "below the area start-up commits for MEM2";

  // Imports: the list, in order, each at its stub address.
  ASSERT_EQ(img->imports.size(), list.size());
  // Position i ties four things together: the list entry, the import, its stub address and word i
  // of the data table. Assertions stop at the first mismatch instead of repeating it for the rest
  // of the list.
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto& im = img->imports[i];
    ASSERT_EQ(im.library, list[i].library) << i;
    ASSERT_EQ(im.name, list[i].symbol) << i;
    ASSERT_EQ(im.address, list[i].stub) << i;
    ASSERT_FALSE(im.is_data);
    // The data table holds the stub address, and import_at finds the import from it.
    const std::uint32_t site = kDemoDataAddr + 4 * static_cast<std::uint32_t>(i);
    ASSERT_EQ(get32(data.data, site - data.addr), list[i].stub) << i;
    const auto* found = img->import_at(site);
    ASSERT_NE(found, nullptr) << i;
    ASSERT_EQ(found->address, list[i].stub);
    ASSERT_EQ(found->name, list[i].symbol);
  }
  EXPECT_EQ(img->imports[0].name, "DCFlushRange");
  EXPECT_EQ(img->imports[0].address, 0xC0006058u);

  // Function pointers and library-name pointers after the import table.
  std::uint32_t at = kDemoDataAddr + 4 * static_cast<std::uint32_t>(list.size()) - data.addr;
  // From here on, at is an offset into .data, not an address. It runs on through the function
  // pointers into the library-name pointers, so the two loops must stay in this order.
  for (std::uint32_t f : kDemoFunctions) {
    EXPECT_EQ(get32(data.data, at), f);
    at += 4;
  }
  const auto& rodata = named(*img, ".rodata");
  for (const auto& l : libs) {
    const std::uint32_t p = get32(data.data, at);
    ASSERT_GE(p, rodata.addr);
    // Each pointer leads to a NUL-terminated name in .rodata; subtracting the section's address
    // turns it into an offset into the data.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(rodata.data.data() + (p - rodata.addr))), l);
    at += 4;
  }

  // The entry: lis/addi of the import table, one bl per library, blr.
  const std::uint32_t e = kDemoEntry - kDemoTextAddr;
  // The first word is lis r3 with the upper half, the next addi r3,r3 with the lower. Expecting
  // the plain upper half holds as long as bit 15 of kDemoDataAddr is clear; otherwise the adjusted
  // half would be one higher.
  EXPECT_EQ(get32(text.data, e), 0x3C600000u | (kDemoDataAddr >> 16));
  EXPECT_EQ(get32(text.data, e + 4), 0x38630000u | (kDemoDataAddr & 0xFFFF));
  std::map<std::uint32_t, std::uint32_t> calls;
  std::uint32_t index = 0;
  // Call k goes to the first import of library k. The index moves only forward, which works
  // because libs was built in list order.
  for (std::size_t k = 0; k < libs.size(); ++k) {
    while (list[index].library != libs[k]) ++index;
    const std::uint32_t site = kDemoEntry + 8 + 4 * static_cast<std::uint32_t>(k);
    calls[site] = index;
    // The word is a bl. The distance to the stub is cut to the 26-bit field, so the bits alone do
    // not give the real target; import_calls, compared below, does.
    EXPECT_EQ(get32(text.data, site - kDemoTextAddr), 0x48000001u | ((list[index].stub - site) & 0x03FFFFFCu));
  }
  EXPECT_EQ(img->import_calls, calls);
  EXPECT_EQ(get32(text.data, kDemoLastFunction - kDemoTextAddr), 0x4E800020u);

  // Full-word relocations: one per import, one per function pointer and one per library name. The
  // remaining ones are the lis/addi pair, types 6 and 4, and one branch per library.
  const std::uint64_t words = list.size() + std::size(kDemoFunctions) + libs.size();
  EXPECT_EQ(img->by_type, (std::map<int, std::uint64_t>{{1, words}, {4, 1}, {6, 1}, {10, libs.size()}}));
  EXPECT_EQ(img->applied, words + 2 + libs.size());
  // One data word per import plus one call per library, 578 + 22 = 600. The lis/addi pair refers
  // to the table itself and adds no import reference.
  EXPECT_EQ(img->import_refs.size(), list.size() + libs.size());
  EXPECT_EQ(img->import_changed, list.size() + libs.size());
  EXPECT_TRUE(img->undef_sites.empty());
}

TEST(DemoExecutable, DamagedFilesGiveTheirMessage) {
  const Bytes good = zorv::support::build_demo_rpx();
  // The indices come from the intact file, since a damaged copy may no longer parse.
  const std::size_t data = index_of(good, ".data");
  const std::size_t text = index_of(good, ".text");
  const std::size_t rela = index_of(good, ".rela.data");
  // Word 16 of a section header is its file offset. In the entries found there, byte 7 is the
  // type, the low byte of the big-endian info word, so 12 * 7 + 7 = 91 hits the type of the eighth
  // entry. The info word 0xFFFFFF01 means symbol 0xFFFFFF with the valid type 1, so only the
  // symbol is at fault.
  const std::uint32_t rela_off = get32(good, header_at(good, rela) + 16);
  struct Case {
    const char* what;
    std::function<void(Bytes&)> damage;
    const char* message;
  } cases[] = {
      {"truncated to 51 bytes", [](Bytes& b) { b.resize(51); }, "not an ELF"},
      {"truncated by one byte", [](Bytes& b) { b.pop_back(); }, "bad section header table"},
      {"truncated to half", [](Bytes& b) { b.resize(b.size() / 2); }, "bad section header table"},
      {"section beyond the file",
       [&](Bytes& b) { put32(b, header_at(b, data) + 16, static_cast<std::uint32_t>(b.size())); },
       "section data out of range"},
      {"bad compressed section",
       [&](Bytes& b) {
         const std::uint32_t off = get32(b, header_at(b, text) + 16);
         // A compressed section starts with a four-byte inflated size, so offset 40 falls 36 bytes
         // into the zlib stream.
         b[off + 40] ^= 0x5A;
       },
       "cannot decompress an RPX section"},
      {"compressed section declaring more",
       [&](Bytes& b) {
         const std::uint32_t off = get32(b, header_at(b, text) + 16);
         // The stream stays intact but yields one byte fewer than now declared, which must be
         // refused too.
         put32(b, off, get32(b, off) + 1);
       },
       "cannot decompress an RPX section"},
      {"relocation outside its section", [&](Bytes& b) { put32(b, rela_off, 0x10005000u); },
       "relocation outside .data"},
      {"unsupported relocation type", [&](Bytes& b) { b[rela_off + 12 * 7 + 7] = 3; },
       "unsupported relocation type 3 in .rela.data"},
      {"relocation symbol out of range", [&](Bytes& b) { put32(b, rela_off + 4, 0xFFFFFF01u); },
       "relocation symbol out of range"},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh copy, so damage does not add up.
    Bytes b = good;
    c.damage(b);
    std::string err;
    EXPECT_FALSE(load_image(b, &err)) << c.what;
    EXPECT_EQ(err, c.message) << c.what;
  }
}

// ---- fuzz seed corpora ---------------------------------------------------

// The committed seed corpora under fuzz/corpus/ are the writer's seeds; with
// ZORV_WRITE_FUZZ_SEEDS=1 this test writes them anew. Otherwise it checks
// that each committed seed is there and is a well-formed input.
TEST(FuzzSeeds, CommittedCorporaAreTheWritersWellFormedSeeds) {
  const char* src = std::getenv("ZORV_SOURCE_DIR");
  ASSERT_NE(src, nullptr) << "ZORV_SOURCE_DIR is set for the tests";
  const char* write = std::getenv("ZORV_WRITE_FUZZ_SEEDS");
  for (const char* target : {"zlib_inflate", "elf_parse", "link_image"}) {
    const auto dir = std::filesystem::path(src) / "fuzz" / "corpus" / target;
    const auto seeds = zorv::support::fuzz_seeds(target);
    ASSERT_GE(seeds.size(), 2u) << target;
    if (write && std::string(write) == "1") {
      // Clearing the directory first drops seeds the writer no longer makes; left in place, they
      // would break the file count below.
      std::filesystem::remove_all(dir);
      std::filesystem::create_directories(dir);
      for (const auto& [name, bytes] : seeds) {
        std::ofstream f(dir / name, std::ios::binary);
        f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
      }
    }
    // Counting the files finds extra ones, while opening each seed by name finds missing ones.
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      (void)entry;
      ++files;
    }
    EXPECT_EQ(files, seeds.size()) << target;
    for (const auto& [name, bytes] : seeds) {
      std::ifstream f(dir / name, std::ios::binary);
      ASSERT_TRUE(f) << dir / name;
      // The checks that follow use the bytes read back from disk, not the writer's copy. The extra
      // parentheses keep this from being parsed as a function declaration.
      const Bytes seed((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      EXPECT_LE(seed.size(), 4096u) << name << ": small enough for the fuzzer's default input size";
      std::string err;
      // The target is wrapped in a std::string so that its text is compared, not its pointer.
      if (std::string(target) == "zlib_inflate") {
        Bytes out;
        EXPECT_TRUE(zorv::recomp::zlib_inflate(seed.data(), seed.size(), out)) << name;
      } else if (std::string(target) == "elf_parse") {
        EXPECT_TRUE(ElfImage::parse(seed, &err)) << name << ": " << err;
      } else {
        auto img = load_image(seed, &err);
        ASSERT_TRUE(img) << name << ": " << err;
        // Beyond linking, a seed must carry three imports and one $UNDEF site, so the fuzzer
        // starts from input that reaches those paths.
        EXPECT_EQ(img->imports.size(), 3u) << name;
        EXPECT_EQ(img->undef_sites.size(), 1u) << name;
      }
    }
  }
}

}  // namespace
