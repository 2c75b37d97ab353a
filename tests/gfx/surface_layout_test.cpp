// Latte surface layout and the CPU tiler: sizes, alignments, pitches and mip
// offsets of worked surfaces, the element addresser against the tiler, and
// the tiler's own offsets, round trips and refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "gfx/surface_layout.h"
#include "gfx/tiling.h"

namespace zorv::test {
namespace {

using namespace gfx::addrlib;
using gfx::SurfaceLevel;

SurfaceDesc surface(u32 dim, u32 w, u32 h, u32 depth, u32 mips, u32 format, u32 tile, u32 use, u32 aa = 0,
                    u32 swizzle = 0) {
  SurfaceDesc d;
  d.dim = dim;
  d.width = w;
  d.height = h;
  d.depth = depth;
  d.mipLevels = mips;
  d.format = format;
  d.tileMode = tile;
  d.use = use;
  d.aa = aa;
  d.swizzle = swizzle;
  return d;
}

constexpr u32 kTex = 1;  // texture use
constexpr u32 kColor = kUseColorBuffer;

struct LayoutCase {
  char const* name;
  SurfaceDesc in;
  u32 tileMode, swizzle, pitch, imageSize, alignment, mipLevels, mipmapSize;
  std::vector<u32> offsets;  // mipLevelOffset[0..]
};

TEST(SurfaceLayout, WorkedSurfaces) {
  LayoutCase const cases[] = {
      {"2D colour buffer, default mode", surface(1, 1280, 720, 1, 1, 0x1A, 0, kColor), 4, 0x0D0000, 1280, 3686400,
       2048, 1, 0, {0}},
      {"1D texture, default mode", surface(0, 100, 1, 1, 1, 0x1A, 0, kTex), 1, 0, 128, 512, 256, 1, 0, {0}},
      {"256x256 chain, micro from level 4", surface(1, 256, 256, 1, 9, 0x1A, 4, kTex), 4, 0x040000, 256, 262144,
       2048, 9, 88064, {262144, 65536, 81920, 86016, 87040, 87296, 87552, 87808}},
      {"256x256 chain with pipe and bank swizzle", surface(1, 256, 256, 1, 9, 0x1A, 4, kTex, 0, 0x700), 4, 0x040700,
       256, 262144, 2048, 9, 89856, {262144, 65536, 81920, 87808, 88832, 89088, 89344, 89600}},
      {"mip count cut to the bit length", surface(1, 64, 16, 1, 20, 0x1A, 4, kTex), 4, 0x010000, 64, 4096, 2048, 7,
       0, {}},
      {"mip count cut to 14", surface(1, 65536, 1, 1, 20, 0x1A, 1, kTex), 1, 0, 65536, 262144, 256, 14, 0, {}},
      {"small colour buffer falls to micro tiling", surface(1, 16, 8, 1, 1, 0x1A, 0, kColor), 2, 0, 16, 512, 256, 1,
       0, {0}},
      {"3D texture is thick", surface(2, 64, 64, 8, 1, 0x1A, 0, kTex), 7, 0x0D0000, 64, 131072, 8192, 1, 0, {0}},
      {"3D depth rounded up to 4", surface(2, 64, 64, 2, 1, 0x1A, 0, kTex), 7, 0x0D0000, 64, 65536, 8192, 1, 0, {0}},
      {"3D 128-bit splits to thin", surface(2, 32, 32, 4, 1, 0x23, 0, kTex), 4, 0x0D0000, 32, 65536, 8192, 1, 0,
       {0}},
      {"cube keeps 6 faces", surface(3, 64, 64, 1, 1, 0x1A, 0, kTex), 4, 0x0D0000, 64, 98304, 2048, 1, 0, {0}},
      {"bank-swap width widens the pitch", surface(1, 130, 64, 1, 1, 0x1A, 8, kTex), 8, 0x0D0000, 256, 65536, 2048,
       1, 0, {0}},
      {"linear special", surface(1, 100, 10, 1, 1, 0x1A, 16, kTex), 16, 0, 100, 4000, 1, 1, 0, {0}},
      {"linear special, unsupported format", surface(1, 100, 10, 1, 1, 0x00, 16, kTex), 16, 0, 100, 0, 1, 1, 0,
       {0}},
      {"4 samples", surface(1, 64, 64, 1, 1, 0x1A, 0, kColor, 2), 4, 0x0D0000, 64, 65536, 8192, 1, 0, {0}},
      {"8 samples", surface(1, 64, 64, 1, 1, 0x1A, 0, kColor, 3), 4, 0x0D0000, 64, 131072, 16384, 1, 0, {0}},
      {"BC1 2x2 is one block", surface(1, 2, 2, 1, 1, 0x31, 0, kTex), 2, 0, 8, 512, 256, 1, 0, {0}},
  };
  for (LayoutCase const& c : cases) {
    SCOPED_TRACE(c.name);
    SurfaceDesc d = c.in;
    calc_size_and_alignment(d);
    EXPECT_EQ(d.tileMode, c.tileMode);
    EXPECT_EQ(d.swizzle, c.swizzle);
    EXPECT_EQ(d.pitch, c.pitch);
    EXPECT_EQ(d.imageSize, c.imageSize);
    EXPECT_EQ(d.alignment, c.alignment);
    EXPECT_EQ(d.mipLevels, c.mipLevels);
    if (!c.offsets.empty()) {
      EXPECT_EQ(d.mipmapSize, c.mipmapSize);
    }
    for (std::size_t i = 0; i < c.offsets.size(); ++i) EXPECT_EQ(d.mipLevelOffset[i], c.offsets[i]) << "level " << i + 1;
  }
}

TEST(SurfaceLayout, MipDegradationAndOffsets) {
  SurfaceDesc d = surface(1, 256, 256, 1, 9, 0x1A, 4, kTex, 0, 0x700);
  calc_size_and_alignment(d);
  SurfaceParams p = params_of(d);
  u32 const modes[9] = {4, 4, 4, 4, 2, 2, 2, 2, 2};
  for (u32 level = 0; level < 9; ++level) EXPECT_EQ(surface_info(p, level).tileMode, modes[level]) << level;
  // The renderer's mip offsets agree with the ones written into the surface.
  EXPECT_EQ(mip_offset(p, 4, d.swizzle, 1), 0u);
  for (u32 level = 2; level < 9; ++level) EXPECT_EQ(mip_offset(p, 4, d.swizzle, level), d.mipLevelOffset[level - 1]);

  // A cube's mips are laid out with a power-of-two face count.
  SurfaceParams cube{0x1A, 64, 64, 1, 3, 4, 0, false, false};
  EXPECT_EQ(surface_info(cube, 0).size, 98304u);
  EXPECT_EQ(surface_info(cube, 1).size, 32768u);
  EXPECT_EQ(surface_info(cube, 1).depth, 8u);
}

TEST(SurfaceLayout, UnsupportedAndOutOfRangeWords) {
  // aa above 3 would shift the sample count past its range: unsupported.
  SurfaceDesc d = surface(1, 64, 64, 1, 1, 0x1A, 0, kColor, 4);
  calc_size_and_alignment(d);
  EXPECT_EQ(d.imageSize, 0u);
  EXPECT_EQ(surface_info(SurfaceParams{0x1A, 64, 64, 1, 1, 4, 32, false, false}, 0).bpp, 0u);
  EXPECT_EQ(surface_info(SurfaceParams{0x00, 64, 64, 1, 1, 4, 0, false, false}, 0).bpp, 0u);
  // Sides past the layout's domain, and levels of 32 or more.
  EXPECT_EQ(surface_info(SurfaceParams{0x1A, 0xFFFFFFFFu, 64, 1, 1, 4, 0, false, false}, 0).size, 0u);
  Level out;
  EXPECT_FALSE(level_layout(surface(1, 64, 64, 1, 1, 0x1A, 4, kTex), 0, 0, 32, 0, out));
  EXPECT_FALSE(level_layout(surface(1, 64, 64, 1, 1, 0x00, 4, kTex), 0, 0, 0, 0, out));
  // A level whose elements would pass the end of guest memory.
  EXPECT_FALSE(level_layout(surface(1, 64, 64, 1, 1, 0x1A, 4, kTex), 0xFFFFF000u, 0, 0, 0, out));
  // An offset table beyond the host buffer bound is not built.
  EXPECT_FALSE(level_layout(surface(1, 20000, 16, 1, 1, 0x1A, 1, kTex), 0, 0, 0, 0, out));
  // Every level of a 2x2 BC1 surface is one 4x4 block.
  SurfaceDesc bc = surface(1, 2, 2, 1, 2, 0x31, 0, kTex);
  calc_size_and_alignment(bc);
  for (u32 level = 0; level < 2; ++level) {
    ASSERT_TRUE(level_layout(bc, 0x1000, 0x2000, level, 0, out));
    EXPECT_EQ(out.width, 1u);
    EXPECT_EQ(out.height, 1u);
    EXPECT_EQ(out.bytes, 8u);
  }
}

// Levels above 0 of a surface whose level 1 is still macro-tiled take their
// pipe and bank swizzle from the mip pointer, whose bits 8-10 are cleared in
// the address; otherwise the surface's swizzle and the pointer as given.
// Offsets worked out by hand: a macro element's pipe and bank are those of
// its 8x8 tile, (x/8 ^ y/8) & 1 and ((x/8 ^ y/32) & 1) | ((x/16 ^ y/16) & 1)
// << 1, XORed with pipe + 2 * bank of the swizzle.
TEST(SurfaceLayout, LevelsAboveZeroTakeTheMipPointersSwizzle) {
  struct Pin {
    u32 x, y, offset;
  };
  struct Case {
    char const* name;
    u32 level, address, width, pitch;
    std::vector<Pin> pins;
  };
  // 256 x 256 RGBA8 in mode 4, swizzle 0x700 (pipe 1, bank 3); mip pointer
  // 0x20000500 (pipe 1, bank 2). Level 1 (128 x 128) is macro-tiled.
  SurfaceDesc d = surface(1, 256, 256, 1, 9, 0x1A, 4, kTex, 0, 0x700);
  calc_size_and_alignment(d);
  Case const cases[] = {
      {"level 0: the surface's swizzle", 0, 0x10000000u, 256, 256, {{0, 0, 0x700}, {8, 0, 0x400}, {1, 0, 0x704}}},
      {"level 1 at the cleared mip pointer", 1, 0x20000000u, 128, 128, {{0, 0, 0x500}}},
      // After level 1's 65536 bytes (a multiple of the 2048-byte alignment).
      {"level 2: the mip pointer's swizzle", 2, 0x20010000u, 64, 64,
       {{0, 0, 0x500}, {8, 0, 0x600}, {0, 8, 0x400}, {0, 16, 0x1100}}},
      // Levels 2 and 3 take 16384 and 4096 bytes; level 4 (16 x 16) is the
      // first micro-tiled level and also skips the swizzle's low 16 bits,
      // 0x700: 65536 + 16384 + 4096 + 0x700.
      {"level 4: micro-tiled", 4, 0x20015700u, 16, 16, {{1, 0, 4}, {0, 1, 16}, {8, 0, 256}, {0, 8, 512}}},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    Level out;
    ASSERT_TRUE(level_layout(d, 0x10000000u, 0x20000500u, c.level, 0, out));
    EXPECT_EQ(out.address, c.address);
    EXPECT_EQ(out.width, c.width);
    EXPECT_EQ(out.pitch, c.pitch);
    for (Pin const& p : c.pins) EXPECT_EQ((*out.offsets)[p.x + p.y * out.width], p.offset) << p.x << "," << p.y;
  }
  // 32 x 32 in mode 4: level 1 (16 x 16) is micro-tiled, so the mip pointer
  // is used as given.
  SurfaceDesc small = surface(1, 32, 32, 1, 2, 0x1A, 4, kTex, 0, 0x300);
  calc_size_and_alignment(small);
  Level out;
  ASSERT_TRUE(level_layout(small, 0x10000000u, 0x20000500u, 1, 0, out));
  EXPECT_EQ(out.address, 0x20000500u);
}

TEST(SurfaceLayout, LevelTablesAreShared) {
  SurfaceDesc d = surface(1, 96, 40, 1, 1, 0x1A, 0, kTex, 0, 0x300);
  calc_size_and_alignment(d);
  Level a, b, c;
  ASSERT_TRUE(level_layout(d, 0x10000000u, 0, 0, 0, a));
  ASSERT_TRUE(level_layout(d, 0x20000000u, 0, 0, 0, b));
  EXPECT_EQ(a.offsets, b.offsets);
  EXPECT_EQ(b.address, 0x20000000u);
  d.swizzle ^= 0x200;  // another bank swizzle: another table
  ASSERT_TRUE(level_layout(d, 0x10000000u, 0, 0, 0, c));
  EXPECT_NE(a.offsets, c.offsets);
}

u32 format_of(u32 bpp) {
  switch (bpp) {
    case 8: return 0x01;
    case 16: return 0x05;
    case 64: return 0x1F;
    case 128: return 0x23;
    default: return 0x1A;
  }
}

// Every element of every slice in the set lands on its own bytes inside the
// level's size.
TEST(SurfaceLayout, AddresserIsOneToOne) {
  struct Case {
    u32 tm, bpp, w, h, depth, slices;
  };
  Case const cases[] = {
      {1, 32, 100, 10, 1, 1}, {2, 8, 64, 32, 1, 1},   {2, 16, 64, 32, 1, 1},  {2, 32, 40, 24, 1, 1},
      {2, 64, 64, 32, 1, 1},  {2, 128, 64, 32, 1, 1}, {3, 32, 32, 32, 4, 4},  {4, 8, 128, 64, 1, 1},
      {4, 16, 128, 64, 1, 1}, {4, 32, 160, 48, 1, 1}, {4, 64, 128, 64, 1, 1}, {4, 128, 64, 32, 1, 1},
      {5, 32, 64, 128, 1, 1}, {6, 32, 32, 128, 1, 1}, {7, 32, 64, 32, 4, 4},  {8, 32, 256, 64, 1, 1},
      {9, 32, 128, 64, 1, 1}, {12, 32, 64, 32, 2, 2}, {14, 32, 256, 32, 1, 1},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE("mode " + std::to_string(c.tm) + ", " + std::to_string(c.bpp) + " bits");
    SurfaceParams p{format_of(c.bpp), c.w, c.h, c.depth, c.depth > 1 ? 2u : 1u, c.tm, 0, false, false};
    SurfaceInfo info = surface_info(p, 0);
    ASSERT_EQ(info.tileMode, c.tm);
    std::set<u64> seen;
    for (u32 s = 0; s < c.slices; ++s) {
      ElementAddresser a(info, s, 1, 2);
      for (u32 y = 0; y < c.h; ++y) {
        for (u32 x = 0; x < c.w; ++x) {
          u64 off = a(x, y);
          ASSERT_LE(off + c.bpp / 8, info.size) << x << "," << y << " slice " << s;
          ASSERT_TRUE(seen.insert(off).second) << x << "," << y << " slice " << s;
        }
      }
    }
  }
}

// For the linear, micro and 2D thin modes at slice 0 the front end's tiler
// and the layout's addresser agree, swizzles included.
TEST(SurfaceLayout, AddresserAgreesWithTheTiler) {
  struct Case {
    u32 tm, bpp, w, h, swizzle;
  };
  Case const cases[] = {
      {0, 32, 37, 5, 0},       {1, 16, 70, 9, 0},         {2, 32, 40, 24, 0},      {2, 8, 64, 16, 0},
      {4, 32, 96, 40, 0},      {4, 32, 96, 40, 0x300},    {4, 8, 256, 64, 0x500},  {4, 64, 64, 48, 0x700},
      {4, 128, 64, 32, 0x200}, {4, 16, 160, 32, 0x100},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE("mode " + std::to_string(c.tm) + ", " + std::to_string(c.bpp) + " bits, swizzle " +
                 std::to_string(c.swizzle));
    SurfaceDesc d = surface(1, c.w, c.h, 1, 1, format_of(c.bpp), c.tm, kTex, 0, c.swizzle);
    if (c.tm == 0) {
      d.pitch = c.w;  // the default mode, not run through the layout
    } else {
      calc_size_and_alignment(d);
      ASSERT_EQ(d.tileMode, c.tm);
    }
    Level level;
    ASSERT_TRUE(level_layout(d, 0, 0, 0, 0, level));
    std::vector<u32> const& tiler = gfx::element_offsets({c.w, c.h, c.bpp, d.tileMode, d.pitch, d.swizzle, 0});
    EXPECT_EQ(*level.offsets, tiler);
  }
}

TEST(Tiling, ElementOffsets) {
  struct Case {
    char const* name;
    SurfaceLevel level;
    u32 x, y, offset;
  };
  Case const cases[] = {
      {"micro (1, 0)", {16, 16, 32, 2, 16, 0, 0}, 1, 0, 4},
      {"micro (0, 1)", {16, 16, 32, 2, 16, 0, 0}, 0, 1, 16},
      {"micro (8, 0)", {16, 16, 32, 2, 16, 0, 0}, 8, 0, 256},
      {"thick micro as thin", {16, 16, 32, 3, 16, 0, 0}, 8, 0, 256},
      {"macro (8, 0): pipe 1, bank 1", {64, 32, 32, 4, 64, 0, 0}, 8, 0, 0x300},
      {"macro (0, 8): pipe 1, bank 0", {64, 32, 32, 4, 64, 0, 0}, 0, 8, 0x100},
      {"macro with pipe swizzle", {64, 32, 32, 4, 64, 0x100, 0}, 0, 0, 0x100},
      {"linear special as macro", {64, 32, 32, 16, 64, 0, 0}, 8, 0, 0x300},
      {"linear, pitch 0 is the width", {10, 4, 32, 1, 0, 0, 0}, 0, 1, 40},
      {"linear ignores the slice", {10, 4, 32, 1, 12, 0, 5}, 1, 1, 52},
  };
  for (Case const& c : cases) {
    std::vector<u32> const& t = gfx::element_offsets(c.level);
    ASSERT_EQ(t.size(), std::size_t{c.level.width} * c.level.height) << c.name;
    EXPECT_EQ(t[c.x + c.y * c.level.width], c.offset) << c.name;
  }
  // The single-element forms agree with the table; their slice offset uses
  // the height as given.
  SurfaceLevel micro{32, 16, 16, 2, 32, 0, 1}, macro{64, 32, 32, 4, 64, 0x300, 1};
  std::vector<u32> const& tm = gfx::element_offsets(micro);
  std::vector<u32> const& tM = gfx::element_offsets(macro);
  for (u32 y = 0; y < 16; ++y) {
    for (u32 x = 0; x < 32; ++x) EXPECT_EQ(gfx::addr_1d_thin1(x, y, 16, 32, 16, 1), tm[x + y * 32]);
  }
  for (u32 y = 0; y < 32; ++y) {
    for (u32 x = 0; x < 64; ++x) EXPECT_EQ(gfx::addr_2d_thin1(x, y, 32, 64, 32, 1, 1, 1), tM[x + y * 64]);
  }
}

TEST(Tiling, DetileThenRetileGivesTheSameBytes) {
  std::mt19937 rng(7);
  auto random_bytes = [&](std::size_t n) {
    std::vector<std::uint8_t> v(n);
    for (auto& b : v) b = static_cast<std::uint8_t>(rng());
    return v;
  };
  // Levels whose elements cover every tiled byte.
  for (SurfaceLevel l : {SurfaceLevel{64, 32, 32, 4, 64, 0x300, 0}, SurfaceLevel{32, 16, 16, 2, 32, 0, 0},
                         SurfaceLevel{128, 64, 8, 4, 128, 0x600, 0}, SurfaceLevel{32, 16, 128, 4, 32, 0, 0}}) {
    std::size_t const bytes = std::size_t{l.width} * l.height * l.bits / 8;
    ASSERT_EQ(gfx::tiled_span(l), bytes);
    std::vector<std::uint8_t> tiled = random_bytes(bytes), linear(bytes), back(bytes, 0);
    gfx::detile(tiled.data(), linear.data(), l);
    gfx::retile(linear.data(), back.data(), l);
    EXPECT_EQ(back, tiled) << l.tileMode << " " << l.bits;
  }
  // Levels of odd size (copied in whole runs with a tail, or element by
  // element): rows survive a retile and detile.
  for (SurfaceLevel odd : {SurfaceLevel{37, 21, 16, 2, 40, 0, 1}, SurfaceLevel{37, 5, 32, 1, 37, 0, 0}}) {
    std::vector<std::uint8_t> rows = random_bytes(std::size_t{odd.width} * odd.height * odd.bits / 8);
    std::vector<std::uint8_t> tiled(gfx::tiled_span(odd)), back(rows.size());
    gfx::retile(rows.data(), tiled.data(), odd);
    gfx::detile(tiled.data(), back.data(), odd);
    EXPECT_EQ(back, rows) << odd.tileMode;
  }
}

TEST(Tiling, RefusedLevels) {
  EXPECT_TRUE(gfx::element_offsets({16, 16, 12, 2, 16, 0, 0}).empty());       // not whole bytes
  EXPECT_TRUE(gfx::element_offsets({16, 16, 256, 2, 16, 0, 0}).empty());      // elements too large
  EXPECT_TRUE(gfx::element_offsets({20000, 4, 32, 1, 0, 0, 0}).empty());      // a side beyond the bound
  EXPECT_TRUE(gfx::element_offsets({16, 16, 32, 1, 0x40000000u, 0, 0}).empty());  // past 4 GiB
  EXPECT_EQ(gfx::tiled_span({16, 16, 32, 1, 0x40000000u, 0, 0}), 0u);
  std::uint8_t a[4] = {1, 2, 3, 4}, b[4] = {};
  gfx::detile(a, b, {20000, 4, 32, 1, 0, 0, 0});  // copies nothing
  EXPECT_EQ(b[0], 0);
}

}  // namespace
}  // namespace zorv::test
