// Texture pack files: the CRC against zlib's, names, the DDS reader's checks
// and level handling, the writer's round trip, and the pack folder scan.
#include "gfx/texture_pack.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "tests/support/hostile_files.h"

namespace tp = zorv::gfx::texpack;
namespace fs = std::filesystem;

namespace {

// DDS files are built byte by byte, in memory or in a temporary folder, and what the texture pack
// code makes of them is compared with sizes, offsets, formats and error texts worked out by hand.
// dds_header lays down 32-bit little-endian fields through put32, and a test then overwrites
// single fields to spoil one property at a time. put32 grows the buffer when a field lies past its
// end, so the same call also appends. Tests that touch the disk hold a TempDir, which must outlive
// each use of a path below it.
void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  if (b.size() < at + 4) b.resize(at + 4);
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// A DDS header: fourcc "DX10" with a DXGI format (dxgi != 0), another fourcc,
// or (fourcc empty) an uncompressed RGB layout with the given red mask.
std::vector<std::uint8_t> dds_header(std::uint32_t w, std::uint32_t h, std::uint32_t mips, char const* fourcc,
                                     std::uint32_t dxgi = 0, std::uint32_t red_mask = 0x000000FF) {
  std::vector<std::uint8_t> b(128, 0);
  put32(b, 0, 0x20534444);
  put32(b, 4, 124);
  put32(b, 12, h);
  put32(b, 16, w);
  put32(b, 28, mips);
  put32(b, 76, 32);
  // The two pixel format layouts exclude each other: flag 4 announces a fourcc at offset 84, flag
  // 0x40 a bit count and channel masks. Of the masks just the red one is written, so uncompressed
  // headers here differ by it alone.
  if (fourcc[0] != '\0') {
    put32(b, 80, 4);
    std::memcpy(&b[84], fourcc, 4);
  } else {
    put32(b, 80, 0x40);
    put32(b, 88, 32);
    put32(b, 92, red_mask);
  }
  // Offset 128 lies just past the base header, so these calls make the buffer longer. The 3 means
  // a 2D texture and the 1 is the array size; the rejection test overwrites both.
  if (std::strcmp(fourcc, "DX10") == 0) {
    put32(b, 128, dxgi);
    put32(b, 132, 3);
    put32(b, 140, 1);
  }
  return b;
}

// The process id in the name keeps test processes that run at the same time apart. Two TempDir
// objects alive in one process would share the folder, and the first to go would delete it for
// both.
struct TempDir {
  fs::path path = fs::temp_directory_path() / ("zorv_texpack_" + std::to_string(getpid()));
  TempDir() { fs::create_directories(path); }
  ~TempDir() {
    // With an error code, a failed clean-up does not throw out of the destructor, which would end
    // the test program.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

void write_file(fs::path const& p, std::vector<std::uint8_t> const& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary)
      .write(reinterpret_cast<char const*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

TEST(TexturePack, Crc32MatchesZlib) {
  EXPECT_EQ(tp::crc32(nullptr, 0), 0u);
  std::string const check = "123456789";
  EXPECT_EQ(tp::crc32(reinterpret_cast<std::uint8_t const*>(check.data()), check.size()), 0xCBF43926u);
  std::mt19937 rng(7);
  for (std::size_t n : {1u, 2u, 3u, 255u, 4096u, 10001u}) {
    std::vector<std::uint8_t> d(n);
    for (auto& b : d) b = static_cast<std::uint8_t>(rng());
    // The leading :: picks zlib's function rather than the one under test. The fixed seed gives
    // the same bytes on each run.
    EXPECT_EQ(tp::crc32(d.data(), n), ::crc32(0, d.data(), static_cast<uInt>(n))) << n;
  }
}

TEST(TexturePack, FileNamesAndTheStrictNameParser) {
  EXPECT_EQ(tp::file_name(64, 32, 0x1A2B), "tex_64x32_00001A2B.dds");
  // The table pins the edges of the name syntax. An all-lower or all-upper prefix passes but
  // "Tex_" does not, five digits pass but six do not, and a zero side is refused. The CRC needs
  // eight hex digits of either case, and "_extra" may follow it.
  struct Case {
    char const* name;
    bool ok;
    std::uint32_t w, h, crc;
  } const cases[] = {
      {"tex_64x64_DEADBEEF.dds", true, 64, 64, 0xDEADBEEF},
      {"TEX_12X3_deadbeef_extra.DDS", true, 12, 3, 0xDEADBEEF},
      {"tex_99999x1_00000001.dds", true, 99999, 1, 1},
      {"Tex_64x64_DEADBEEF.dds", false, 0, 0, 0},
      {"tex_0x64_DEADBEEF.dds", false, 0, 0, 0},
      {"tex_64x0_DEADBEEF.dds", false, 0, 0, 0},
      {"tex_123456x4_DEADBEEF.dds", false, 0, 0, 0},
      {"tex_64x64_DEADBEE.dds", false, 0, 0, 0},
      {"tex_64x64_DEADBEEG.dds", false, 0, 0, 0},
      {"tex_x64_DEADBEEF.dds", false, 0, 0, 0},
      {"tex_64y64_DEADBEEF.dds", false, 0, 0, 0},
      {"tex_64x64-DEADBEEF.dds", false, 0, 0, 0},
      {"tex_", false, 0, 0, 0},
  };
  for (Case const& c : cases) {
    std::uint32_t w = 0, h = 0, crc = 0;
    EXPECT_EQ(tp::parse_name(c.name, w, h, crc), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(w, c.w) << c.name;
      EXPECT_EQ(h, c.h) << c.name;
      EXPECT_EQ(crc, c.crc) << c.name;
    }
  }
}

TEST(TexturePack, DdsReaderRejectsWhatItCannotUse) {
  auto with_data = [](std::vector<std::uint8_t> b, std::size_t n) {
    b.resize(b.size() + n, 0xAB);
    return b;
  };
  std::vector<std::uint8_t> array6 = dds_header(4, 4, 1, "DX10", 28);
  put32(array6, 140, 6);
  std::vector<std::uint8_t> volume = dds_header(4, 4, 1, "DX10", 28);
  put32(volume, 132, 4);
  std::vector<std::uint8_t> bad_magic = with_data(dds_header(4, 4, 1, "DXT1"), 8);
  bad_magic[0] = 'X';
  std::vector<std::uint8_t> no_rgb = dds_header(4, 4, 1, "");
  // With the flags cleared, neither the fourcc nor the RGB layout is announced, although the bit
  // count and the mask are still there.
  put32(no_rgb, 80, 0);
  struct Case {
    char const* what;
    std::vector<std::uint8_t> bytes;
    char const* error;
  } const cases[] = {
      {"short", std::vector<std::uint8_t>(100, 0), "not a DDS file"},
      {"magic", bad_magic, "not a DDS file"},
      {"no data", dds_header(4, 4, 1, "DXT1"), "truncated DDS data"},
      {"dx10 header cut",
       [] {
         auto b = dds_header(4, 4, 1, "DX10", 28);
         b.resize(140);
         return b;
       }(),
       "truncated DX10 header"},
      {"array of 6", with_data(array6, 64), "only single 2D textures are supported"},
      {"volume", with_data(volume, 64), "only single 2D textures are supported"},
      {"fourcc", with_data(dds_header(4, 4, 1, "ABCD"), 64), "unsupported DDS format"},
      {"no rgb flag", with_data(no_rgb, 64), "unsupported DDS format"},
      {"channel layout", with_data(dds_header(4, 4, 1, "", 0, 0x0000FF00), 64), "unsupported DDS channel layout"},
      {"too wide", with_data(dds_header(16385, 1, 1, "DX10", 28), 16385 * 4), "unsupported DDS size or format"},
      {"zero height", with_data(dds_header(4, 0, 1, "DX10", 28), 64), "unsupported DDS size or format"},
      {"unknown dxgi", with_data(dds_header(4, 4, 1, "DX10", 2), 256), "unsupported DDS size or format"},
      {"level 0 cut", with_data(dds_header(8, 8, 1, "DX10", 28), 255), "truncated DDS data"},
  };
  for (Case const& c : cases) {
    tp::Dds d;
    std::string error;
    EXPECT_FALSE(tp::read_dds_bytes(c.bytes.data(), c.bytes.size(), d, &error)) << c.what;
    EXPECT_EQ(error, c.error) << c.what;
    // A refused file must leave no pixels behind, so a caller can't pick up half a texture.
    EXPECT_TRUE(d.data.empty()) << c.what;
  }
  TempDir t;
  tp::Dds d;
  std::string error;
  EXPECT_FALSE(tp::read_dds(t.path / "missing.dds", d, &error));
  EXPECT_EQ(error, "can't open");
}

TEST(TexturePack, DdsLevelsAreCappedAndCutToTheData) {
  // 10 levels announced, data for 3 levels of 16x16 BC1 (4x4, 2x2, 1x1 blocks).
  std::vector<std::uint8_t> b = dds_header(16, 16, 10, "DXT1");
  // BC1 takes 8 bytes per block, so the levels are 128, 32 and 8 bytes long and start at 0, 128
  // and 160. The 5 bytes added below are too few for a fourth level of one block, which is why the
  // count drops from 10 to 3.
  std::size_t const three = (16 + 4 + 1) * 8;
  for (std::size_t i = 0; i < three + 5; ++i) b.push_back(static_cast<std::uint8_t>(i));
  TempDir t;
  write_file(t.path / "a.dds", b);
  tp::Dds d;
  ASSERT_TRUE(tp::read_dds(t.path / "a.dds", d, nullptr));
  EXPECT_EQ(d.format, 71u);
  EXPECT_EQ(d.levels, 3u);
  EXPECT_EQ(d.level_offsets, (std::vector<std::uint64_t>{0, 128, 160}));
  ASSERT_EQ(d.data.size(), three);
  EXPECT_EQ(d.data[0], 0);
  EXPECT_EQ(d.data[three - 1], static_cast<std::uint8_t>(three - 1));

  // A count beyond the full chain is capped: a 4x2 image has 3 levels at most,
  // whatever trailing bytes the file holds.
  std::vector<std::uint8_t> c = dds_header(4, 2, 200, "", 0, 0x00FF0000);
  c.resize(c.size() + 4096, 1);
  tp::Dds e;
  ASSERT_TRUE(tp::read_dds_bytes(c.data(), c.size(), e, nullptr));
  EXPECT_EQ(e.format, 87u);
  EXPECT_EQ(e.levels, 3u);
  // The levels are 4x2, 2x1 and 1x1, thus 11 pixels or 44 bytes; the rest of the 4096 bytes is not
  // taken over.
  EXPECT_EQ(e.data.size(), (8u + 2u + 1u) * 4u);
}

TEST(TexturePack, WrittenDdsReadsBack) {
  TempDir t;
  // The header's size field depends on the kind of format. For 4-byte pixels it is the row pitch,
  // 5 * 4 = 20; for block formats it is the size of the whole level, two 8-byte blocks for 8x4 or
  // one 16-byte block for 4x4. The flags say which of the two meanings applies.
  struct Case {
    std::uint32_t dxgi, w, h;
    std::uint32_t flags, pitch;
  } const cases[] = {{28, 5, 3, 0x100F, 20}, {71, 8, 4, 0x81007, 16}, {77, 4, 4, 0x81007, 16}};
  for (Case const& c : cases) {
    std::vector<std::uint8_t> px(tp::level_bytes(c.dxgi, c.w, c.h));
    for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<std::uint8_t>(i * 7);
    // Neither folder exists before the first case, so write_dds has to create them. The format
    // number stands in the CRC's place to give each case its own name.
    fs::path const f = t.path / "sub" / "dir" / tp::file_name(c.w, c.h, c.dxgi);
    ASSERT_TRUE(tp::write_dds(f, c.dxgi, c.w, c.h, px.data(), px.size()));
    EXPECT_EQ(fs::file_size(f), 148 + px.size());
    std::ifstream in(f, std::ios::binary);
    std::vector<std::uint8_t> raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto le = [&](std::size_t at) {
      return std::uint32_t{raw[at]} | std::uint32_t{raw[at + 1]} << 8 | std::uint32_t{raw[at + 2]} << 16 |
             std::uint32_t{raw[at + 3]} << 24;
    };
    EXPECT_EQ(le(8), c.flags);
    EXPECT_EQ(le(20), c.pitch);
    tp::Dds d;
    ASSERT_TRUE(tp::read_dds(f, d, nullptr));
    EXPECT_EQ(d.format, c.dxgi);
    EXPECT_EQ(d.width, c.w);
    EXPECT_EQ(d.height, c.h);
    EXPECT_EQ(d.levels, 1u);
    EXPECT_EQ(d.data, px);
  }
  EXPECT_FALSE(tp::write_dds(t.path / "sub", 28, 1, 1, nullptr, 0));  // a folder is not a file
}

// What may stand at a DDS name: a FIFO is neither read nor written (and
// blocks neither), a link is replaced instead of written through, and a
// full disk leaves no part of a file that would then never be written again.
TEST(TexturePack, DdsFilesOverFifosLinksAndAFullDisk) {
  TempDir t;
  std::vector<std::uint8_t> const px(64 * 64 * 4, 9);
  fs::path const fifo = t.path / "fifo.dds";
  ASSERT_TRUE(zorv::support::make_fifo(fifo));
  {
    // Opening a FIFO the plain way waits for the other end, so without the watchdog a regression
    // could hang the test instead of failing it.
    zorv::support::FifoWatchdog watch(fifo);
    EXPECT_FALSE(tp::write_dds(fifo, 28, 64, 64, px.data(), px.size()));
    tp::Dds d;
    std::string error;
    EXPECT_FALSE(tp::read_dds(fifo, d, &error));
    EXPECT_EQ(error, "not a regular file");
    EXPECT_FALSE(watch.fired()) << "a DDS file's reader or writer blocked on a FIFO";
  }
  EXPECT_TRUE(fs::is_fifo(fifo));

  fs::path const target = t.path / "target", link = t.path / "link.dds";
  std::ofstream(target) << "precious";
  fs::create_symlink(target, link);
  ASSERT_TRUE(tp::write_dds(link, 28, 64, 64, px.data(), px.size()));
  EXPECT_EQ(fs::file_size(target), 8u);
  // symlink_status looks at the link itself; a status that follows links would report a regular
  // file either way.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(link)));

  fs::path const full = t.path / "full.dds";
  {
    // The pixels alone take 16384 bytes, so the limit strikes in the middle of the write, after
    // the file could have been started.
    zorv::support::FileSizeLimit limit(4096);
    EXPECT_FALSE(tp::write_dds(full, 28, 64, 64, px.data(), px.size()));
  }
  EXPECT_FALSE(fs::exists(full));
}

TEST(TexturePack, ScanKeepsTheLastOfEqualKeysAndIgnoresOtherNames) {
  TempDir t;
  std::vector<std::uint8_t> const any = {1};
  write_file(t.path / "a" / "tex_64x64_DEADBEEF.dds", any);
  write_file(t.path / "b" / "tex_64x64_deadbeef.DDS", any);
  write_file(t.path / "b" / "Tex_64x64_DEADBEEF.dds", any);
  write_file(t.path / "b" / "tex_0x64_DEADBEEF.dds", any);
  write_file(t.path / "b" / "tex_64x64_DEADBEE.dds", any);
  write_file(t.path / "c" / "tex_8x8_00000001.png", any);
  write_file(t.path / "c" / "tex_8x8_00000002.dds", any);
  fs::create_symlink(t.path / "c" / "tex_8x8_00000002.dds", t.path / "tex_8x8_00000003.dds");
  fs::create_directories(t.path / "tex_8x8_00000004.dds");  // a folder
  tp::Library lib;
  // The three keys are DEADBEEF, found in both a and b, then 00000002 and the link 00000003. The
  // one-byte files show that the scan goes by names and does not read contents.
  EXPECT_EQ(lib.scan(t.path), 3u);
  ASSERT_NE(lib.find(64, 64, 0xDEADBEEF), nullptr);
  // Directory iteration has no fixed order, so this holds on each machine only if the scan itself
  // settles which of two equal keys comes last.
  EXPECT_EQ(*lib.find(64, 64, 0xDEADBEEF), t.path / "b" / "tex_64x64_deadbeef.DDS");
  EXPECT_NE(lib.find(8, 8, 2), nullptr);
  EXPECT_NE(lib.find(8, 8, 3), nullptr);
  EXPECT_EQ(lib.find(8, 8, 1), nullptr);
  EXPECT_EQ(lib.find(8, 8, 4), nullptr);
  // Scanning again starts afresh: the entries of the first scan are gone even though the new
  // folder doesn't exist.
  EXPECT_EQ(lib.scan(t.path / "missing"), 0u);
  EXPECT_TRUE(lib.empty());
}

}  // namespace
