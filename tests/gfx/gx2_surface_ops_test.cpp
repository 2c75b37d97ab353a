// Clears, copies and scan-outs on guest memory, the surface-layout calls and
// the tiling apertures, through the gx2 imports.
#include <cmath>
#include <cstring>
#include <limits>

#include "gfx/surface_layout.h"
#include "gfx/tiling.h"
#include "tests/gfx/gx2_env_test.h"

namespace zorv::test {
namespace {

namespace d = gfx::detail;
using gfx::GuestSurface;

constexpr std::uint32_t kSurf = kGx2Data;           // a GX2Surface / GX2ColorBuffer
constexpr std::uint32_t kSurf2 = kGx2Data + 0x100;  // a second one
constexpr std::uint32_t kOut = kGx2Data + 0x200;    // result words
constexpr std::uint32_t kImage = kGx2Data + 0x1000;
constexpr std::uint32_t kImage2 = kGx2Data + 0x20000;

// A renderer that declines every surface operation: the surfaces live only in
// guest memory.
struct DecliningRenderer : MockRenderer {
  bool clear_color(gfx::GuestSurface const&, float const*) override {
    note("clear_color");
    return false;
  }
  bool clear_depth_stencil(gfx::GuestSurface const&, float, std::uint32_t, std::uint32_t) override {
    note("clear_depth_stencil");
    return false;
  }
  bool copy_surface(gfx::GuestSurface const&, std::uint32_t, gfx::GuestSurface const&, std::uint32_t) override {
    note("copy_surface");
    return false;
  }
  bool scan_out(gfx::GuestSurface const&, bool) override {
    note("scan_out");
    return false;
  }
};

void put_surface(std::uint32_t at, GuestSurface const& s, std::uint32_t alignment = 0) {
  std::uint32_t const w[] = {s.dim,  s.width,      s.height,  s.depth,    s.mipLevels, s.format,  s.aa,      s.use,
                             s.imageSize, s.image, s.mipmapSize, s.mipmaps, s.tileMode, s.swizzle, alignment, s.pitch};
  for (std::uint32_t i = 0; i < 16; ++i) put32(at + 4 * i, w[i]);
  for (std::uint32_t i = 0; i < 13; ++i) put32(at + 0x40 + 4 * i, s.mipLevelOffset[i]);
}

GuestSurface make(std::uint32_t w, std::uint32_t h, std::uint32_t format, std::uint32_t tile, std::uint32_t pitch,
                  std::uint32_t image, std::uint32_t size, std::uint32_t swizzle = 0) {
  GuestSurface s;
  s.width = w;
  s.height = h;
  s.format = format;
  s.tileMode = tile;
  s.pitch = pitch;
  s.image = image;
  s.imageSize = size;
  s.swizzle = swizzle;
  return s;
}

std::uint8_t* at(std::uint32_t a) { return gbase() + a; }

void fill_bytes(std::uint32_t a, std::size_t n, std::uint8_t v) { std::memset(at(a), v, n); }

std::vector<std::uint8_t> bytes_at(std::uint32_t a, std::size_t n) { return {at(a), at(a) + n}; }

std::vector<std::uint8_t> repeat(std::vector<std::uint8_t> const& p, std::size_t n) {
  std::vector<std::uint8_t> out;
  while (out.size() + p.size() <= n) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Fills n little-endian words from a with first, first + 1, ...: a word read
// back elsewhere tells which word (byte offset / 4) it was taken from.
void put_word_indices(std::uint32_t a, std::uint32_t n, std::uint32_t first = 0) {
  for (std::uint32_t i = 0; i < n; ++i) {
    std::uint32_t const v = first + i;
    std::memcpy(at(a + 4 * i), &v, 4);
  }
}

std::uint32_t le_word(std::uint32_t a) {
  std::uint32_t v;
  std::memcpy(&v, at(a), 4);
  return v;
}

// Byte offsets of 32-bit elements in tiled 64 x 32 levels, worked out by hand
// from the tiling rules. Micro (mode 2): 256 bytes per 8x8 tile, the element
// index from the bits x0 x1 y0 x2 y1 y2. Macro (mode 4): the same index inside
// 32 x 16 macro tiles of 2048 bytes, with the pipe (bit 8) and bank (bits
// 9-10) of the element's 8x8 tile XORed with the swizzle's.
struct TiledElement {
  std::uint32_t x, y, offset;
};

void clear_color(std::uint32_t buffer, double r, double g, double b, double a) {
  call_f("gx2.GX2ClearColor", {buffer}, {r, g, b, a});
}

TEST(Gx2Clear, ColorPatternsByFormat) {
  gx2_env(false);
  double const nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    char const* name;
    std::uint32_t format;
    double rgba[4];
    std::vector<std::uint8_t> pattern;
  };
  Case const cases[] = {
      {"RGBA8", 0x01A, {1.0, 0.5, 0.0, 1.0}, {0xFF, 0x80, 0x00, 0xFF}},
      {"RGBA8 clamped, NaN as 0", 0x41A, {2.0, -1.0, nan, 0.5}, {0xFF, 0x00, 0x00, 0x80}},
      {"R10G10B10A2", 0x019, {1.0, 0.0, 1.0, 1.0}, {0xFF, 0x03, 0xF0, 0xFF}},
      {"R32 float unclamped", 0x80E, {2.0, 0, 0, 0}, {0x00, 0x00, 0x00, 0x40}},
      {"R32 float negative", 0x80E, {-1.0, 0, 0, 0}, {0x00, 0x00, 0x80, 0xBF}},
      // halves: 1.0, -2.0, a value too small (signed zero), a value too large (infinity)
      {"RGBA16 float", 0x81F, {1.0, -2.0, -1e-6, 70000.0}, {0x00, 0x3C, 0x00, 0xC0, 0x00, 0x80, 0x00, 0x7C}},
      {"two-byte format", 0x005, {1.0, 0.0, 1.0, 1.0}, {0xFF, 0x00}},
      {"one-byte format", 0x001, {0.5, 1.0, 1.0, 1.0}, {0x80}},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    fill_bytes(kImage, 64, 0x55);
    put_surface(kSurf, make(4, 4, c.format, 4, 32, kImage, 22));
    clear_color(kSurf, c.rgba[0], c.rgba[1], c.rgba[2], c.rgba[3]);
    std::vector<std::uint8_t> want = repeat(c.pattern, 22);
    want.resize(24, 0x55);  // whole patterns only; the rest is left as it was
    EXPECT_EQ(bytes_at(kImage, 24), want);
  }
  // An image of 3 bytes holds no whole 4-byte pattern.
  fill_bytes(kImage, 8, 0x55);
  put_surface(kSurf, make(1, 1, 0x01A, 4, 32, kImage, 3));
  clear_color(kSurf, 1, 1, 1, 1);
  EXPECT_EQ(bytes_at(kImage, 4), std::vector<std::uint8_t>(4, 0x55));
}

TEST(Gx2Clear, CountsLogsAndOffersTheRendererFirst) {
  gx2_env(false);
  std::uint64_t clears = d::g_total_clears;
  put_surface(kSurf, make(4, 4, 0x01A, 4, 32, kImage, 64));
  clear_color(kSurf, 0, 0, 1, 1);
  EXPECT_EQ(d::g_total_clears, clears + 1);
  ASSERT_EQ(d::g_frame_events.size(), 1u);
  EXPECT_EQ(d::g_frame_events[0], "clear color 02080000 (image 02081000) 4x4 fmt 01A tile 4 -> (0.000 0.000 1.000 1.000)");
  // No image: nothing at all.
  put_surface(kSurf2, make(4, 4, 0x01A, 4, 32, 0, 64));
  clear_color(kSurf2, 0, 0, 1, 1);
  EXPECT_EQ(d::g_total_clears, clears + 1);

  // A renderer that did the clear leaves guest memory alone.
  MockRenderer* mock = gx2_env();
  fill_bytes(kImage, 64, 0x55);
  clear_color(kSurf, 0, 0, 1, 1);
  EXPECT_EQ(mock->count("clear_color"), 1u);
  EXPECT_EQ(bytes_at(kImage, 4), std::vector<std::uint8_t>(4, 0x55));
  // One that declines gets the CPU fill.
  auto declining = std::make_unique<DecliningRenderer>();
  DecliningRenderer* dr = declining.get();
  gfx::install_renderer(std::move(declining));
  clear_color(kSurf, 0, 0, 1, 1);
  EXPECT_EQ(dr->count("clear_color"), 1u);
  EXPECT_EQ(bytes_at(kImage, 4), (std::vector<std::uint8_t>{0, 0, 0xFF, 0xFF}));
  gfx::install_renderer(nullptr);
}

TEST(Gx2Clear, DepthStencil) {
  gx2_env(false);
  auto words = [](std::uint32_t a, int n) {
    std::vector<std::uint32_t> v;
    for (int i = 0; i < n; ++i) {
      std::uint8_t const* p = at(a + 4 * i);
      v.push_back(p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t{p[3]} << 24);
    }
    return v;
  };
  auto preset = [](std::uint32_t v) {
    for (int i = 0; i < 5; ++i) {
      std::uint8_t* p = at(kImage + 4 * i);
      for (int k = 0; k < 4; ++k) p[k] = static_cast<std::uint8_t>(v >> (8 * k));
    }
  };
  auto clear = [](std::uint32_t format, double depth, std::uint32_t stencil, std::uint32_t flags, std::uint32_t size) {
    put_surface(kSurf, make(4, 1, format, 4, 32, kImage, size));
    call_f("gx2.GX2ClearDepthStencilEx", {kSurf, stencil, flags}, {depth});
  };
  struct Case {
    char const* name;
    std::uint32_t format;
    double depth;
    std::uint32_t stencil, flags, want;
  };
  Case const cases[] = {
      {"D24S8 both", 0x011, 0.5, 0x17F, 3, 0x7F800000u},  // the stencil keeps its low 8 bits
      {"D24S8 depth only keeps the stencil", 0x011, 0.5, 0x7F, 1, 0xAB800000u},
      {"D24S8 stencil only keeps the depth", 0x811, 0.5, 0x7F, 2, 0x7F123456u},
      {"D24S8 neither", 0x011, 0.5, 0x7F, 0, 0xAB123456u},
      {"D24S8 depth clamped", 0x011, 3.0, 0, 1, 0xABFFFFFFu},
      {"D32 float unclamped", 0x806, 2.0, 0, 1, 0x40000000u},
      {"D32 float needs the depth flag", 0x80E, 2.0, 0, 2, 0xAB123456u},
      {"no rule for the format", 0x01A, 1.0, 0, 3, 0xAB123456u},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    preset(0xAB123456u);
    clear(c.format, c.depth, c.stencil, c.flags, 16);
    std::vector<std::uint32_t> want(4, c.want);
    want.push_back(0xAB123456u);  // past imageSize
    EXPECT_EQ(words(kImage, 5), want);
  }
  // 16-bit depth.
  preset(0xAB123456u);
  clear(0x005, 1.0, 0, 1, 6);
  EXPECT_EQ(bytes_at(kImage, 8), (std::vector<std::uint8_t>{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x12, 0xAB}));
  EXPECT_TRUE(d::g_frame_events.empty());  // depth clears are not logged
}

TEST(Gx2Copy, SurfaceCopies) {
  gx2_env(false);
  std::uint64_t copies = d::g_total_copies;
  auto copy = [](std::uint32_t src_mip, std::uint32_t src_slice, std::uint32_t dst_mip, std::uint32_t dst_slice) {
    call("gx2.GX2CopySurface", {kSurf, src_mip, src_slice, kSurf2, dst_mip, dst_slice});
  };
  for (std::uint32_t i = 0; i < 8192; ++i) at(kImage)[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
  fill_bytes(kImage2, 8192, 0);

  // A mip other than 0: nothing at all.
  put_surface(kSurf, make(8, 8, 0x01A, 1, 64, kImage, 256));
  put_surface(kSurf2, make(8, 8, 0x01A, 1, 64, kImage2, 256));
  copy(1, 0, 0, 0);
  EXPECT_EQ(d::g_total_copies, copies);
  EXPECT_TRUE(d::g_frame_events.empty());

  // Different element sides: counted and logged, nothing copied.
  put_surface(kSurf2, make(16, 4, 0x01A, 1, 64, kImage2, 256));
  copy(0, 0, 0, 0);
  EXPECT_EQ(d::g_total_copies, copies + 1);
  ASSERT_EQ(d::g_frame_events.size(), 1u);
  EXPECT_EQ(d::g_frame_events[0], "copy 02081000 8x8 fmt 01A slice 0 -> 020A0000 16x4 fmt 01A slice 0");
  EXPECT_EQ(bytes_at(kImage2, 256), std::vector<std::uint8_t>(256, 0));

  // The same layout: a straight move of imageSize bytes.
  put_surface(kSurf2, make(8, 8, 0x01A, 1, 64, kImage2, 256));
  copy(0, 0, 0, 0);
  EXPECT_EQ(bytes_at(kImage2, 256), bytes_at(kImage, 256));
  EXPECT_EQ(at(kImage2)[256], 0);

  // Macro-tiled (swizzle 0x300: pipe 1, bank 1) to linear: each linear
  // element holds the word at its tiled offset.
  put_word_indices(kImage, 2048);
  put_surface(kSurf, make(64, 32, 0x01A, 4, 64, kImage, 8192, 0x300));
  put_surface(kSurf2, make(64, 32, 0x01A, 1, 64, kImage2, 8192));
  copy(0, 0, 0, 0);
  TiledElement const macro[] = {{0, 0, 0x300}, {1, 0, 0x304},  {3, 2, 0x34C},
                                {8, 0, 0x000}, {0, 8, 0x200},  {32, 0, 0xB00}, {0, 16, 0x1700}};
  for (TiledElement const& e : macro)
    EXPECT_EQ(le_word(kImage2 + 4 * (e.y * 64 + e.x)), e.offset / 4) << e.x << "," << e.y;
  // Linear into slice 1 of a micro-tiled surface (slice 0 is 8192 bytes).
  fill_bytes(kImage, 8192 * 2, 0);
  put_word_indices(kImage2, 2048, 0x10000);
  put_surface(kSurf, make(64, 32, 0x01A, 1, 64, kImage2, 8192));
  put_surface(kSurf2, make(64, 32, 0x01A, 2, 64, kImage, 8192 * 2));
  call("gx2.GX2CopySurface", {kSurf, 0, 0, kSurf2, 0, 1});
  TiledElement const micro[] = {{0, 0, 8192}, {1, 0, 8196}, {0, 1, 8208},
                                {5, 3, 8308}, {8, 0, 8448}, {0, 8, 10240}};
  for (TiledElement const& e : micro) EXPECT_EQ(le_word(kImage + e.offset), 0x10000 + e.y * 64 + e.x) << e.x << "," << e.y;
  EXPECT_EQ(bytes_at(kImage, 8192), std::vector<std::uint8_t>(8192, 0));  // slice 0 untouched
}

TEST(Gx2ScanOut, CpuConversion) {
  gx2_env(false);
  auto scan = [](std::uint32_t target) { call("gx2.GX2CopyColorBufferToScanBuffer", {kSurf, target}); };
  // R10G10B10A2: 1023 gives 255, 512 gives 128; alpha is opaque.
  std::uint32_t const px[2] = {1023u | 512u << 10 | 0u << 20, 512u | 1023u << 10 | 1023u << 20};
  for (int i = 0; i < 2; ++i) std::memcpy(at(kImage + 4 * i), &px[i], 4);
  put_surface(kSurf, make(2, 1, 0x019, 1, 2, kImage, 8));
  scan(1);
  EXPECT_EQ(d::g_tv_w, 2u);
  EXPECT_EQ(d::g_tv_h, 1u);
  EXPECT_EQ(d::g_tv_image, (std::vector<std::uint8_t>{255, 128, 0, 255, 128, 255, 255, 255}));
  ASSERT_FALSE(d::g_frame_events.empty());
  EXPECT_EQ(d::g_frame_events.back(), "scan-out 02080000 2x1 fmt 019 tile 1 pitch 2 swizzle 0");

  // Half floats: 1.0, 0.5, NaN (as 0); values past 1 clamp.
  std::uint16_t const h[4] = {0x3C00, 0x3800, 0x7E00, 0x4000};
  std::memcpy(at(kImage), h, 8);
  put_surface(kSurf, make(1, 1, 0x81F, 1, 1, kImage, 8));
  scan(1);
  EXPECT_EQ(d::g_tv_image, (std::vector<std::uint8_t>{255, 128, 0, 255}));

  // RGBA8 micro-tiled 16 x 8: word k of the image is (k, k ^ 0x55, k ^ 0xAA,
  // 0x11); each pixel shows the word at its tiled offset, alpha 255.
  for (std::uint8_t k = 0; k < 128; ++k) {
    std::uint8_t const word[4] = {k, static_cast<std::uint8_t>(k ^ 0x55), static_cast<std::uint8_t>(k ^ 0xAA), 0x11};
    std::memcpy(at(kImage + 4u * k), word, 4);
  }
  put_surface(kSurf, make(16, 8, 0x01A, 2, 16, kImage, 512));
  scan(1);
  ASSERT_EQ(d::g_tv_image.size(), 512u);
  EXPECT_EQ(d::g_tv_w, 16u);
  EXPECT_EQ(d::g_tv_h, 8u);
  TiledElement const pins[] = {{0, 0, 0}, {1, 0, 4}, {2, 0, 8}, {0, 1, 16}, {3, 5, 156}, {8, 0, 256}, {15, 7, 508}};
  for (TiledElement const& e : pins) {
    std::uint8_t const k = static_cast<std::uint8_t>(e.offset / 4);
    std::uint8_t const* p = &d::g_tv_image[4 * (e.y * 16 + e.x)];
    EXPECT_EQ(std::vector<std::uint8_t>(p, p + 4),
              (std::vector<std::uint8_t>{k, static_cast<std::uint8_t>(k ^ 0x55), static_cast<std::uint8_t>(k ^ 0xAA), 255}))
        << e.x << "," << e.y;
  }
  std::vector<int> seen(128, 0);  // every word shows up once
  for (std::size_t i = 0; i < 512; i += 4) {
    ++seen[d::g_tv_image[i] & 127];
    EXPECT_EQ(d::g_tv_image[i + 3], 255);
  }
  EXPECT_EQ(seen, std::vector<int>(128, 1));
  std::vector<std::uint8_t> const rows = d::g_tv_image;

  // No CPU path for the GamePad, none for small elements, none past the
  // host bound: the TV keeps its picture.
  scan(4);
  put_surface(kSurf, make(16, 8, 0x005, 2, 16, kImage, 256));
  scan(1);
  put_surface(kSurf, make(20000, 8, 0x01A, 1, 20000, kImage, 256));
  scan(1);
  EXPECT_EQ(d::g_tv_image, rows);
  EXPECT_EQ(d::g_tv_w, 16u);
}

TEST(Gx2ScanOut, RendererFirst) {
  MockRenderer* mock = gx2_env();
  d::g_tv_image.assign(4, 9);
  put_surface(kSurf, make(2, 2, 0x01A, 1, 2, kImage, 16));
  call("gx2.GX2CopyColorBufferToScanBuffer", {kSurf, 1});
  call("gx2.GX2CopyColorBufferToScanBuffer", {kSurf, 4});
  call("gx2.GX2CopyColorBufferToScanBuffer", {kSurf, 2});  // neither screen
  EXPECT_EQ(mock->count("scan_out"), 2u);
  EXPECT_EQ(d::g_tv_image, std::vector<std::uint8_t>(4, 9));
  ASSERT_EQ(d::g_frame_events.size(), 2u);
  EXPECT_EQ(d::g_frame_events[0], "scan-out 02080000 (image 02081000) 2x2 fmt 01A (GPU)");
  EXPECT_EQ(d::g_frame_events[1], "scan-out GamePad 02080000 (image 02081000) 2x2 fmt 01A (GPU)");

  gfx::install_renderer(std::make_unique<DecliningRenderer>());
  call("gx2.GX2CopyColorBufferToScanBuffer", {kSurf, 1});
  EXPECT_EQ(d::g_tv_image.size(), 16u);
  gfx::install_renderer(nullptr);
}

TEST(Gx2Layout, SurfaceCalls) {
  gx2_env(false);
  // GX2CalcSurfaceSizeAndAlignment writes the layout words only.
  GuestSurface s;
  s.dim = 1;
  s.width = 1280;
  s.height = 720;
  s.format = 0x01A;
  s.use = 2;
  s.image = 0x12345678;
  put_surface(kSurf, s, 0xDEAD);
  call("gx2.GX2CalcSurfaceSizeAndAlignment", {kSurf});
  GuestSurface got = gfx::guest_surface(gbase(), kSurf);
  EXPECT_EQ(got.tileMode, 4u);
  EXPECT_EQ(got.swizzle, 0x0D0000u);
  EXPECT_EQ(got.pitch, 1280u);
  EXPECT_EQ(got.imageSize, 3686400u);
  EXPECT_EQ(get32(kSurf + 0x38), 2048u);
  EXPECT_EQ(got.image, 0x12345678u);
  EXPECT_EQ(got.width, 1280u);

  // GX2GetSurfaceMipPitch: the level's own pitch from the layout, also past
  // the mip chain (a level of one element is micro-tiled, pitch 8); the
  // stored pitch only for an unsupported format.
  s = make(256, 256, 0x01A, 4, 0, 0, 0);
  s.mipLevels = 9;
  s.use = 1;
  put_surface(kSurf, s);
  call("gx2.GX2CalcSurfaceSizeAndAlignment", {kSurf});
  EXPECT_EQ(call("gx2.GX2GetSurfaceMipPitch", {kSurf, 0}).gpr[3], 256u);
  EXPECT_EQ(call("gx2.GX2GetSurfaceMipPitch", {kSurf, 4}).gpr[3], 16u);
  EXPECT_EQ(call("gx2.GX2GetSurfaceMipPitch", {kSurf, 9}).gpr[3], 8u);   // past the mips
  EXPECT_EQ(call("gx2.GX2GetSurfaceMipPitch", {kSurf, 40}).gpr[3], 8u);  // level of 32 or more
  s = make(64, 16, 0x01A, 4, 0, 0, 0);
  s.mipLevels = 7;
  s.use = 1;
  put_surface(kSurf, s);
  call("gx2.GX2CalcSurfaceSizeAndAlignment", {kSurf});
  ASSERT_EQ(get32(kSurf + 0x3C), 64u);
  EXPECT_EQ(call("gx2.GX2GetSurfaceMipPitch", {kSurf, 13}).gpr[3], 8u);
  put32(kSurf + 0x14, 0);  // unsupported format
  put32(kSurf + 0x3C, 77);
  EXPECT_EQ(call("gx2.GX2GetSurfaceMipPitch", {kSurf, 1}).gpr[3], 77u);

  // HiZ of a 1280x720 depth buffer.
  put_surface(kSurf, make(1280, 720, 0x011, 4, 0, 0, 0));
  call("gx2.GX2CalcDepthBufferHiZInfo", {kSurf, kOut, kOut + 4});
  EXPECT_EQ(get32(kOut), 59392u);
  EXPECT_EQ(get32(kOut + 4), 2048u);
  EXPECT_EQ(call("gx2.GX2GetSurfaceFormatBits", {0x81F}).gpr[3], 64u);
}

TEST(Gx2Aperture, RoundTripsThroughThePool) {
  gx2_env(false);
  auto allocate = [](std::uint32_t mip, std::uint32_t slice) {
    put32(kOut, 0xFFFFFFFF);
    put32(kOut + 4, 0xFFFFFFFF);
    call("gx2.GX2AllocateTilingApertureEx", {kSurf, mip, slice, 0, kOut, kOut + 4});
    return std::pair{get32(kOut), get32(kOut + 4)};
  };
  // Untiled surfaces and mips other than 0 get no aperture.
  put_surface(kSurf, make(64, 32, 0x01A, 1, 64, kImage, 8192));
  EXPECT_EQ(allocate(0, 0), (std::pair{0u, kImage}));
  put_surface(kSurf, make(64, 32, 0x01A, 4, 64, kImage, 8192, 0x200));
  EXPECT_EQ(allocate(1, 0), (std::pair{0u, kImage}));

  // Swizzle 0x200: bank 1, pipe 0. The linear view (rows of 256 bytes)
  // holds at each element the word at its tiled offset.
  put_word_indices(kImage, 2048);
  std::vector<std::uint8_t> const original = bytes_at(kImage, 8192);
  auto [h1, p1] = allocate(0, 0);
  ASSERT_NE(h1, 0u);
  EXPECT_GE(p1, core::GuestMemory::kHleStart);
  EXPECT_EQ(p1 % 256, 0u);
  TiledElement const pins[] = {{0, 0, 0x200}, {1, 0, 0x204}, {3, 2, 0x24C},
                               {8, 0, 0x100}, {0, 8, 0x300}, {32, 0, 0xA00}, {0, 16, 0x1600}};
  for (TiledElement const& e : pins) EXPECT_EQ(le_word(p1 + 256 * e.y + 4 * e.x), e.offset / 4) << e.x << "," << e.y;
  // The game writes one element through the linear view; the release
  // carries it into the tiled image, at element (3, 2)'s offset only.
  at(p1)[4 * (3 + 64 * 2)] ^= 0xFF;
  call("gx2.GX2FreeTilingAperture", {h1});
  std::vector<std::uint8_t> want = original;
  want[0x24C] ^= 0xFF;
  EXPECT_EQ(bytes_at(kImage, 8192), want);
  call("gx2.GX2FreeTilingAperture", {h1});  // freed already: nothing
  call("gx2.GX2FreeTilingAperture", {0});
  EXPECT_EQ(bytes_at(kImage, 8192), want);

  // The same size again: the same area, a new handle.
  auto [h2, p2] = allocate(0, 0);
  EXPECT_EQ(p2, p1);
  EXPECT_GT(h2, h1);
  call("gx2.GX2FreeTilingAperture", {h2});

  // A pitch word of 0: the width is the pitch (three 8x8 tiles a row) and
  // the rows of the view are as long as the width (96 bytes).
  put_word_indices(kImage, 192);
  put_surface(kSurf, make(24, 8, 0x01A, 2, 0, kImage, 768));
  auto [h3, p3] = allocate(0, 0);
  ASSERT_NE(h3, 0u);
  TiledElement const micro[] = {{0, 1, 16}, {1, 1, 20}, {8, 0, 256}, {16, 0, 512}, {23, 7, 764}};
  for (TiledElement const& e : micro) EXPECT_EQ(le_word(p3 + 96 * e.y + 4 * e.x), e.offset / 4) << e.x << "," << e.y;
  call("gx2.GX2FreeTilingAperture", {h3});
}

}  // namespace
}  // namespace zorv::test
