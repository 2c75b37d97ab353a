// Executable reader: header and section-table checks, section bytes,
// compressed sections, names, section lookup, read32 and load.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>

#include "core/elf.h"
#include "core/zlib.h"
#include "tests/support/child_process.h"
#include "tests/support/rpx_writer.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using zorv::recomp::ElfImage;
using zorv::support::Deflate;
using zorv::support::RpxLayout;
using zorv::support::RpxSection;
using zorv::support::RpxWriter;

// Writes the value in place, high byte first, because the images under test are big-endian. There
// is no bounds check, so both at and at + 1 must already lie inside the buffer. The tests use it
// to overwrite single header fields of a finished image.
void put16(Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
  // The shift runs 24, 16, 8, 0, so 0x11223344 is stored as 11 22 33 44 on a host of either byte
  // order.
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}
Bytes be32(std::uint32_t v) {
  Bytes b(4);
  put32(b, 0, v);
  return b;
}

// Makes bytes that depend on position, so shifted or cut data does not compare equal by accident.
// The i >> 5 term changes the step every 32 bytes: pattern(256, 1) starts 1, 4, 7, and its byte 32
// is 1 + 96 + 1 = 98. Sums wrap at 256.
Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 3 + (i >> 5));
  return b;
}

// Sections 1 .text (compressed), 2 .data, 3 .bss (zero-filled), then the
// writer's tables.
RpxWriter small_writer() {
  RpxWriter w;
  RpxSection text;
  text.name = ".text";
  text.addr = 0x02000000;
  text.data = pattern(256, 1);
  text.compress = true;
  w.add_section(text);
  RpxSection data;
  data.name = ".data";
  data.addr = 0x10000000;
  data.data = pattern(32, 9);
  w.add_section(data);
  RpxSection bss;
  bss.name = ".bss";
  // Type 8 is the ELF type for sections that occupy no file bytes, so a parser that checked this
  // size against the file would wrongly refuse the image.
  bss.type = 8;
  bss.addr = 0x10001000;
  bss.size = 0x7FFFFFFF;  // far beyond the file
  w.add_section(bss);
  // Without a symbol table the image has exactly five sections: the null section at 0, the three
  // added here at 1 to 3, and .shstrtab at 4. The tests below index by these numbers.
  w.set_symtab(false);
  return w;
}

std::string parse_error(const Bytes& b) {
  // The text set beforehand exposes a parse that fails without writing a message: the caller would
  // then get "previous text" instead of the message it compares with.
  std::string err = "previous text";
  auto img = ElfImage::parse(b, &err);
  EXPECT_FALSE(img.has_value());
  return img ? std::string("(parsed)") : err;
}

TEST(ElfImage, ParsesTheWritersSections) {
  RpxLayout layout;
  RpxWriter w = small_writer();
  // Headers are placed 64 bytes apart while an ELF32 section header has 40 bytes, so the parser
  // must step by the stride stored in the file and not by the size of its own structure.
  w.set_shentsize(64);
  Bytes b = w.build(&layout);
  // Garbage in the header padding beyond the first 40 bytes is not read.
  for (std::size_t i = 0; i < layout.names.size(); ++i)
    for (std::size_t k = 40; k < 64; ++k) b[layout.header(i) + k] = 0xEE;
  ASSERT_EQ(layout.shoff + layout.names.size() * 64, b.size()) << "the table ends exactly at the end of the file";

  std::string err;
  auto img = ElfImage::parse(b, &err);
  ASSERT_TRUE(img) << err;
  // This must stop the test on failure, since the lines below index up to section 4.
  ASSERT_EQ(img->sections.size(), 5u);

  const auto& null = img->sections[0];
  EXPECT_EQ(null.name, "");
  EXPECT_TRUE(null.data.empty());
  EXPECT_EQ(null.type, 0u);

  const auto& text = img->sections[1];
  EXPECT_EQ(text.name, ".text");
  EXPECT_EQ(text.type, 1u);
  EXPECT_EQ(text.flags & zorv::recomp::kShfCompressed, 0u) << "compressed flag cleared";
  EXPECT_EQ(text.addr, 0x02000000u);
  EXPECT_EQ(text.size, 256u) << "inflated size";
  EXPECT_EQ(text.data, pattern(256, 1));

  EXPECT_EQ(img->sections[2].data, pattern(32, 9));
  const auto& bss = img->sections[3];
  EXPECT_EQ(bss.name, ".bss");
  EXPECT_TRUE(bss.data.empty());
  EXPECT_EQ(bss.size, 0x7FFFFFFFu);
  EXPECT_EQ(img->sections[4].name, ".shstrtab");
  // Comparing addresses shows that the lookup returns a pointer into the image's own section list
  // and not to a copy.
  EXPECT_EQ(img->section(".data"), &img->sections[2]);
  EXPECT_EQ(img->section(".nothing"), nullptr);
}

TEST(ElfImage, HeaderAndTableErrors) {
  RpxLayout layout;
  const Bytes good = small_writer().build(&layout);
  // Valid section indexes run from 0 to shnum - 1, so shnum itself, here 5, is the smallest name
  // table index that must be refused.
  const auto shnum = static_cast<std::uint16_t>(layout.names.size());
  struct Case {
    const char* what;
    std::function<void(Bytes&)> damage;
    const char* message;
  } cases[] = {
      {"51 bytes", [](Bytes& b) { b.resize(51); }, "not an ELF"},
      {"wrong magic", [](Bytes& b) { b[1] = 'e'; }, "not an ELF"},
      {"64-bit", [](Bytes& b) { b[4] = 2; }, "not ELF32 big-endian"},
      {"little-endian", [](Bytes& b) { b[5] = 1; }, "not ELF32 big-endian"},
      {"no section headers", [](Bytes& b) { put16(b, 0x30, 0); }, "bad section header table"},
      {"e_shstrndx equal to e_shnum", [&](Bytes& b) { put16(b, 0x32, shnum); }, "bad section header table"},
      {"e_shentsize 39", [](Bytes& b) { put16(b, 0x2E, 39); }, "bad section header table"},
      {"table one byte past the end", [](Bytes& b) { b.pop_back(); }, "bad section header table"},
      {"table offset near 4 GiB", [](Bytes& b) { put32(b, 0x20, 0xFFFFFFF0u); }, "bad section header table"},
      {"truncated", [&](Bytes& b) { b.resize(layout.shoff + 10); }, "bad section header table"},
      {"section beyond the file",
       [&](Bytes& b) { put32(b, layout.header(2) + 16, static_cast<std::uint32_t>(b.size()) - 31); },
       "section data out of range"},
      {"section offset and size near 4 GiB",
       [&](Bytes& b) {
         // Fields 16 and 20 of a section header are its file offset and size. Their sum here is
         // 0x1FFFFFFFE, which does not fit in 32 bits, so the range check has to hold without
         // relying on a 32-bit sum.
         put32(b, layout.header(2) + 16, 0xFFFFFFFFu);
         put32(b, layout.header(2) + 20, 0xFFFFFFFFu);
       },
       "section data out of range"},
      {"compressed section of 3 bytes", [&](Bytes& b) { put32(b, layout.header(1) + 20, 3); },
       "compressed section too small"},
      {"bad compressed stream", [&](Bytes& b) { b[layout.offsets[1] + 4] ^= 0x01; }, "cannot decompress an RPX section"},
      {"declared size 512 MiB, reserved only as far as the stream can reach",
       [&](Bytes& b) { put32(b, layout.offsets[1], 0x20000000u); }, "cannot decompress an RPX section"},
      {"declared size 4 GiB - 1", [&](Bytes& b) { put32(b, layout.offsets[1], 0xFFFFFFFFu); },
       "cannot decompress an RPX section"},
  };
  for (const Case& c : cases) {
    // Each case damages a fresh copy; otherwise an earlier error would hide the one under test.
    Bytes b = good;
    c.damage(b);
    EXPECT_EQ(parse_error(b), c.message) << c.what;
  }
  // A null error pointer is allowed.
  Bytes b = good;
  // An ELF32 header takes 52 bytes, so 51 is the longest input that is still too short.
  b.resize(51);
  EXPECT_FALSE(ElfImage::parse(b, nullptr));
}

// A compressed section is stored as a four-byte big-endian inflated size followed by a zlib
// stream. The declared size must match what the stream yields exactly: for this 100-byte body, 99
// and 101 both fail.
TEST(ElfImage, CompressedSectionSizes) {
  const Bytes body = pattern(100, 4);
  const Bytes z = zorv::support::zlib_compress(body, Deflate::Dynamic);
  auto image_with = [](Bytes stored, std::uint32_t type = 1) {
    RpxWriter w;
    w.set_symtab(false);
    RpxSection s;
    s.name = ".packed";
    s.type = type;
    // The flag is set by hand, so the test itself supplies the size word and the stream, including
    // malformed ones.
    s.flags = zorv::recomp::kShfCompressed;
    s.addr = 0x1000;
    s.size = 0x20;
    s.data = std::move(stored);
    w.add_section(s);
    return w.build();
  };
  auto with_size = [&](std::uint32_t declared) {
    Bytes s(z.size() + 4);
    put32(s, 0, declared);
    std::copy(z.begin(), z.end(), s.begin() + 4);
    return s;
  };

  // Four bytes pass the minimum length that three bytes fail, so the error comes from inflating
  // and not from the size check.
  EXPECT_EQ(parse_error(image_with(be32(10))), "cannot decompress an RPX section") << "4 bytes: empty stream";
  EXPECT_EQ(parse_error(image_with(with_size(101))), "cannot decompress an RPX section") << "one byte short";
  EXPECT_EQ(parse_error(image_with(with_size(99))), "cannot decompress an RPX section") << "one byte more";

  auto ok = ElfImage::parse(image_with(with_size(100)), nullptr);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->sections[1].data, body);
  EXPECT_EQ(ok->sections[1].size, 100u);
  EXPECT_EQ(ok->sections[1].flags, 0u);

  // A zero-filled section is never inflated, whatever its flags.
  auto nobits = ElfImage::parse(image_with({}, 8), nullptr);
  ASSERT_TRUE(nobits);
  EXPECT_TRUE(nobits->sections[1].data.empty());
  EXPECT_EQ(nobits->sections[1].flags, zorv::recomp::kShfCompressed);
  EXPECT_EQ(nobits->sections[1].size, 0x20u);
}

TEST(ElfImage, CompressedNameTableAndStride) {
  for (std::uint16_t stride : {40, 44, 64, 200}) {
    RpxWriter w = small_writer();
    w.set_shentsize(stride);
    // With the name table compressed too, names come out right only if it is inflated before they
    // are looked up.
    w.set_compress_tables(true);
    auto img = ElfImage::parse(w.build(), nullptr);
    ASSERT_TRUE(img) << stride;
    ASSERT_EQ(img->sections.size(), 5u);
    EXPECT_EQ(img->sections[1].name, ".text") << stride;
    EXPECT_EQ(img->sections[4].name, ".shstrtab") << stride;
    EXPECT_EQ(img->sections[2].data, pattern(32, 9)) << stride;
  }
}

TEST(ElfImage, Names) {
  RpxLayout layout;
  Bytes b = small_writer().build(&layout);
  const std::uint32_t names_size = layout.sizes[layout.shstrndx];
  // The first header field is the offset of the name in the table. An offset equal to the table
  // size is the first invalid one; it gives an empty name and does not fail the parse.
  put32(b, layout.header(1), names_size);       // at the end of the table
  put32(b, layout.header(2), 0xFFFFFFFFu);      // far past it
  b[layout.offsets[layout.shstrndx] + names_size - 1] = 'X';  // the last name loses its zero
  auto img = ElfImage::parse(b, nullptr);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->sections[1].name, "");
  EXPECT_EQ(img->sections[2].name, "");
  EXPECT_EQ(img->sections[3].name, ".bss");
  EXPECT_EQ(img->sections[4].name, ".shstrtabX") << "a name without a zero ends at the end of the table";

  // A name table without bytes leaves every name empty.
  Bytes c = small_writer().build(&layout);
  // Field 4 is the section type. Type 8 makes the name table zero-filled, so no name bytes are
  // loaded for it.
  put32(c, layout.header(layout.shstrndx) + 4, 8);
  auto unnamed = ElfImage::parse(c, nullptr);
  ASSERT_TRUE(unnamed);
  for (const auto& s : unnamed->sections) EXPECT_EQ(s.name, "");
}

// read32 needs all four bytes inside the stored data of one section. The first .a covers 0x1000 to
// 0x1005 and the second 0x1000 to 0x1007, so a read at 0x1003 needs 0x1006 and falls through to
// the second, while one at 0x1005 needs 0x1008 and finds none.
TEST(ElfImage, SectionLookupAndRead32) {
  RpxWriter w;
  w.set_symtab(false);
  auto add = [&](const char* name, std::uint32_t type, std::uint32_t addr, Bytes data, std::uint32_t size = 0) {
    RpxSection s;
    s.name = name;
    s.type = type;
    s.addr = addr;
    s.data = std::move(data);
    s.size = size;
    w.add_section(s);
  };
  add(".zero", 1, 0, {1, 2, 3, 4, 5, 6, 7, 8});          // address 0: never searched
  add(".a", 1, 0x1000, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66});
  add(".a", 1, 0x1000, {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x01, 0x02});  // same name, same address
  add(".bss", 8, 0x2000, {}, 0x100);
  auto img = ElfImage::parse(w.build(), nullptr);
  ASSERT_TRUE(img);

  EXPECT_EQ(img->section(".a"), &img->sections[2]) << "the first of two with one name";
  EXPECT_EQ(img->read32(0x1000), 0x11223344u);
  EXPECT_EQ(img->read32(0x1002), 0x33445566u) << "last byte at the end of the first .a";
  EXPECT_EQ(img->read32(0x1003), 0xDDEEFF01u) << "past the first section's data: the next one holding it";
  EXPECT_EQ(img->read32(0x1005), std::nullopt);
  EXPECT_EQ(img->read32(0x0), std::nullopt) << "section at address 0";
  EXPECT_EQ(img->read32(0x2010), std::nullopt) << "zero-filled section";
  // The end of this read lies past 2^32; computed in 32 bits it would wrap to 2 and could look
  // like a low address.
  EXPECT_EQ(img->read32(0xFFFFFFFEu), std::nullopt);
  // Three of the four bytes lie in .a, but the read starts one byte before it.
  EXPECT_EQ(img->read32(0x0FFF), std::nullopt);
}

TEST(ElfImage, LoadFromFile) {
  // The process id keeps test processes running at the same time out of each other's folder.
  const auto dir = std::filesystem::temp_directory_path() / ("elf_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const Bytes b = small_writer().build();
  {
    // The inner block closes the stream, which flushes the file before load reads it.
    std::ofstream f(dir / "game.rpx", std::ios::binary);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  }
  std::string err;
  auto img = ElfImage::load(dir / "game.rpx", &err);
  ASSERT_TRUE(img) << err;
  EXPECT_EQ(img->sections[2].data, pattern(32, 9));

  err = "previous";
  EXPECT_FALSE(ElfImage::load(dir / "missing.rpx", &err));
  EXPECT_EQ(err, "cannot open file");
  {
    std::ofstream f(dir / "short.rpx", std::ios::binary);
    f.write(reinterpret_cast<const char*>(b.data()), 40);
  }
  EXPECT_FALSE(ElfImage::load(dir / "short.rpx", &err));
  EXPECT_EQ(err, "not an ELF");
  // A FIFO or a folder given as the executable is refused at once (in a
  // child that a blocking open would leave hanging until its alarm).
  ASSERT_EQ(::mkfifo((dir / "fifo.rpx").c_str(), 0644), 0);
  // Opening a FIFO for reading normally waits for a writer, and none exists here. The child
  // returns 0 only if load both fails and gives the right message.
  const int rc = zorv::test::run_in_child([&] {
    ::alarm(10);
    std::string e;
    return !ElfImage::load(dir / "fifo.rpx", &e) && e == "not a regular file" ? 0 : 1;
  });
  EXPECT_EQ(rc, 0) << "128 + " << SIGALRM << ": the open blocked";
  EXPECT_FALSE(ElfImage::load(dir, &err));
  EXPECT_EQ(err, "not a regular file");
  std::filesystem::remove_all(dir);
}

}  // namespace
