// The draw path and the renderer report. CPU: index and primitive
// conversion, rectangles, viewport and scissor, the sample summary and the
// exact report text. On lavapipe with the validation layer (synchronization
// checks included) in both compatibility modes: the demo title's stand-in
// shaders draw every primitive kind and index type into a target at twice
// the guest resolution, read back pixel by pixel; skips are counted by reason.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "gfx/vk/presenter.h"
#include "gfx/vk/vk_compat.h"
#include "gfx/vk/vk_renderer.h"
#include "latte/shader_cache.h"
#include "tests/gfx/guest_space.h"
#include "tests/gfx/vk_validation.h"
#include "tests/support/demo_shaders.h"

using zorv::gfx::AttribStream;
using zorv::gfx::DrawCall;
using zorv::gfx::DrawState;
using zorv::gfx::GuestSurface;
using zorv::gfx::Presenter;
using zorv::gfx::Renderer;
using zorv::gfx::VkRenderer;
namespace fs = std::filesystem;
using zorv::test::guest;
using zorv::test::put_be32;
using zorv::test::put_shader;
using U = std::vector<std::uint32_t>;

namespace {

constexpr std::uint32_t R = 0xFFFFFFFFu;

void put_float_be(std::uint32_t address, float f) {
  std::uint32_t v;
  std::memcpy(&v, &f, 4);
  put_be32(address, v);
}

// Indices of a GX2 index type at address.
void put_indices(std::uint32_t address, std::uint32_t type, U const& v) {
  bool const wide = (type & ~8u) == 1, big = type >= 4;
  std::uint32_t const w = wide ? 4 : 2;
  for (std::size_t i = 0; i < v.size(); ++i)
    for (std::uint32_t b = 0; b < w; ++b) {
      std::uint32_t const shift = big ? 8 * (w - 1 - b) : 8 * b;
      guest()[address + w * i + b] = static_cast<std::uint8_t>(v[i] >> shift);
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// CPU.

TEST(DrawIndices, TypesRestartAndRebasing) {
  struct Case {
    std::uint32_t type;
    U in;
    U out;
    std::uint32_t min, max;
  };
  Case const cases[] = {
      {0, {100, 101, 102}, {0, 1, 2}, 100, 102},
      {4, {7, 0xFFFF, 9}, {0, R, 2}, 7, 9},
      {1, {0x10000, 0xFFFFFFFF, 0x10002}, {0, R, 2}, 0x10000, 0x10002},
      {9, {5, 3, 0xFFFF}, {2, 0, 0xFFFC}, 3, 0xFFFF},  // 0xFFFF is no restart for 32-bit indices
      {4, {0xFFFF, 0xFFFF}, {R, R}, 0xFFFFFFFF, 0},     // all restarts: nothing to draw
  };
  for (Case const& k : cases) {
    SCOPED_TRACE(k.type);
    std::vector<std::uint8_t> bytes(4 * k.in.size());
    bool const wide = (k.type & ~8u) == 1, big = k.type >= 4;
    std::uint32_t const w = wide ? 4 : 2;
    for (std::size_t i = 0; i < k.in.size(); ++i)
      for (std::uint32_t b = 0; b < w; ++b)
        bytes[w * i + b] = static_cast<std::uint8_t>(k.in[i] >> (big ? 8 * (w - 1 - b) : 8 * b));
    VkRenderer::IndexEntry e;
    VkRenderer::convert_indices(bytes.data(), static_cast<std::uint32_t>(k.in.size()), k.type, e);
    EXPECT_EQ(e.indices, k.out);
    EXPECT_EQ(e.min, k.min);
    EXPECT_EQ(e.max, k.max);
  }
}

TEST(DrawIndices, PrimitiveConversion) {
  struct Case {
    std::uint32_t mode;
    U in, out;
  };
  Case const cases[] = {
      {0x13, {0, 1, 2, 3, 4, 5}, {0, 1, 2, 0, 2, 3}},
      {0x13, {0, 1, 2}, {}},
      {0x14, {0, 1, 2, 3, 4, 5}, {0, 1, 2, 2, 1, 3, 2, 3, 4, 4, 3, 5}},
      {0x12, {0, 1, 2}, {0, 1, 2, 0}},
      // A quad that holds a restart entry is dropped, the others stay.
      {0x13, {0, 1, R, 3, 4, 5, 6, 7}, {4, 5, 6, 4, 6, 7}},
  };
  for (Case const& k : cases) {
    U out;
    VkRenderer::convert_primitives(k.mode, k.in, out);
    EXPECT_EQ(out, k.out) << std::hex << k.mode;
  }
  U out;
  VkRenderer::drop_restart_primitives(3, U{0, 1, 2, 3, R, 4, 5, 6, 7, 8}, out);
  EXPECT_EQ(out, (U{0, 1, 2, 5, 6, 7})) << "the triangle with the restart and the trailing pair go";
}

TEST(DrawIndices, RectangleGetsItsFourthCorner) {
  // Two float attributes per vertex: (x, y, 0, 1) and a colour.
  float v[4][8] = {{0, 0, 0, 1, 1, 0, 0, 1}, {10, 0, 0, 1, 0, 1, 0, 1}, {0, 10, 0, 1, 0, 0, 1, 1}, {}};
  U out;
  VkRenderer::complete_rectangles(U{0, 1, 2, 0, R, 2}, 3, 32, reinterpret_cast<std::uint8_t*>(v), out);
  EXPECT_EQ(out, (U{0, 1, 2, 1, 3, 2})) << "the rectangle with a restart corner draws nothing";
  float const fourth[8] = {10, 10, 0, 1, -1, 1, 1, 1};
  for (int w = 0; w < 8; ++w) EXPECT_EQ(v[3][w], fourth[w]) << w;
}

TEST(DrawState, ViewportAndScissor) {
  VkPhysicalDeviceLimits lim{};
  lim.maxViewportDimensions[0] = lim.maxViewportDimensions[1] = 4096;
  lim.viewportBoundsRange[0] = -8192;
  lim.viewportBoundsRange[1] = 8191;
  float const vp[6] = {10, 20, 100, 50, -0.5f, 2};
  VkViewport v = VkRenderer::draw_viewport(vp, 2.0f, false, 640, 480, lim);
  EXPECT_EQ(v.x, 20);
  EXPECT_EQ(v.y, 140);
  EXPECT_EQ(v.width, 200);
  EXPECT_EQ(v.height, -100);
  EXPECT_EQ(v.minDepth, 0);
  EXPECT_EQ(v.maxDepth, 1);
  EXPECT_EQ(VkRenderer::draw_viewport(vp, 2.0f, true, 640, 480, lim).minDepth, -0.5f);
  // Zero width or zero height: the whole render area, flipped.
  float const empty[2][6] = {{5, 5, 0, 50, 0.2f, 0.3f}, {5, 5, 50, 0, 0.2f, 0.3f}};
  for (auto const& e : empty) {
    v = VkRenderer::draw_viewport(e, 1.0f, false, 640, 480, lim);
    EXPECT_EQ(v.x, 0);
    EXPECT_EQ(v.y, 480);
    EXPECT_EQ(v.width, 640);
    EXPECT_EQ(v.height, -480);
    EXPECT_EQ(v.minDepth, 0);
    EXPECT_EQ(v.maxDepth, 1);
  }
  // Far outside the device's bounds: clamped.
  float const huge[6] = {1e9f, 0, 1e9f, 10, 0, 1};
  v = VkRenderer::draw_viewport(huge, 1.0f, false, 640, 480, lim);
  EXPECT_LE(v.width, 4096);
  EXPECT_LE(v.x + v.width, 8191);

  std::uint32_t const sc[4] = {10, 20, 0, 7};
  VkRect2D r = VkRenderer::draw_scissor(true, sc, 2.0f, 640, 480);
  EXPECT_EQ(r.offset.x, 20);
  EXPECT_EQ(r.offset.y, 40);
  EXPECT_EQ(r.extent.width, 1u) << "a zero width becomes 1";
  EXPECT_EQ(r.extent.height, 14u);
  std::uint32_t const past[4] = {600, 0, 100, 1000};
  r = VkRenderer::draw_scissor(true, past, 1.0f, 640, 480);
  EXPECT_EQ(r.extent.width, 40u);
  EXPECT_EQ(r.extent.height, 480u);
  r = VkRenderer::draw_scissor(false, past, 1.0f, 640, 480);
  EXPECT_EQ(r.extent.width, 640u);
}

TEST(RendererReport, SampleSummary) {
  EXPECT_EQ(VkRenderer::sample_summary({}), "n/a");
  EXPECT_EQ(VkRenderer::sample_summary({16.5f}), "avg 16.50, median 16.50, p90 16.50, max 16.50");
  EXPECT_EQ(VkRenderer::sample_summary({4, 2, 3, 1}), "avg 2.50, median 3.00, p90 4.00, max 4.00");
  // Only the newest 600 of 1000 count: 400 .. 999, p90 at index 540.
  std::vector<float> many;
  for (int i = 0; i < 1000; ++i) many.push_back(static_cast<float>(i));
  EXPECT_EQ(VkRenderer::sample_summary(many), "avg 699.50, median 700.00, p90 940.00, max 999.00");
  // A summary longer than any fixed line is whole (a GPU time from a
  // timestamp that wrapped).
  std::string const big = "1000000015047466219876688855040.00";
  EXPECT_EQ(VkRenderer::sample_summary({1e30f}),
            "avg " + big + ", median " + big + ", p90 " + big + ", max " + big);
}

// ---------------------------------------------------------------------------
// On the device.

namespace {

constexpr std::uint32_t kVs = 0x10000000, kVsProgram = 0x10001000;
constexpr std::uint32_t kPs = 0x10002000, kPsProgram = 0x10003000;
constexpr std::uint32_t kTint = 0x10004000;
constexpr std::uint32_t kVertices = 0x10010000;
constexpr std::uint32_t kIndices = 0x10020000;
constexpr std::uint32_t kTarget = 0x10100000;
constexpr std::uint32_t kSize = 64;  // guest pixels; the target is twice that

struct Vertex {
  float x, y, r, g, b;
};

}  // namespace

class RendererDraws : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    ASSERT_NE(guest(), nullptr) << "no 4 GiB guest reservation";
    dir = fs::temp_directory_path() / ("zorv_draw_" + std::to_string(getpid()));
    fs::remove_all(dir);
    ASSERT_EQ(zorv::support::build_demo_shader_cache(dir / "shaders"), 2);
    zorv::test::arm_validation(GetParam());
    presenter = std::make_unique<Presenter>();
    ASSERT_TRUE(presenter->init("Zib-Zib", 1280, 720, true)) << "no Vulkan device: " << presenter->error;
    std::string error;
    std::unique_ptr<Renderer> made = Renderer::create(presenter->vk(), guest(), dir / "shaders", &error);
    ASSERT_TRUE(made) << error;
    r.reset(static_cast<VkRenderer*>(made.release()));
    r->render_scale = 2.0f;

    std::vector<zorv::latte::Shader> const demo = zorv::support::demo_shaders();
    put_shader(demo[0], kVs, kVsProgram);
    put_shader(demo[1], kPs, kPsProgram);
    for (int i = 0; i < 4; ++i) std::memcpy(guest() + kTint + 4 * i, "\x00\x00\x80\x3F", 4);  // 1.0, as the GPU reads it

    s.vs = kVs;
    s.ps = kPs;
    s.attribs = {AttribStream{0, 0, 0, 0x813, 0, 0, 0x00010203u, 2}, AttribStream{1, 0, 16, 0x813, 0, 0, 0x00010203u, 2}};
    s.attrib_buffers[0] = {kVertices, 32 * 64, 32};
    s.pixel.uniform_blocks[0] = {kTint, 16};
    target.width = target.height = kSize;
    target.format = 0x1A;
    target.image = kTarget;
    target.tileMode = 1;
    target.pitch = kSize;
    target.imageSize = kSize * kSize * 4;
    s.color[0] = target;
    s.color_bound[0] = true;
    s.viewport[2] = s.viewport[3] = static_cast<float>(kSize);
  }
  void TearDown() override {
    r.reset();
    presenter.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
    std::string log = zorv::test::take_validation_messages();
    if (drop_unused_output_warning) log = without_unused_output_warning(log);
    EXPECT_EQ(log, "") << "the validation layer reported messages";
  }
  // The log without the layer's warnings that a fragment output has no
  // attachment (each message is its first line and the indented ones after).
  static std::string without_unused_output_warning(std::string const& log) {
    std::string out;
    bool dropping = false;
    for (std::size_t at = 0; at < log.size();) {
      std::size_t end = log.find('\n', at);
      end = end == std::string::npos ? log.size() : end + 1;
      std::string const line = log.substr(at, end - at);
      if (line[0] != ' ') dropping = line.find("Shader-OutputNotConsumed") != std::string::npos;
      if (!dropping) out += line;
      at = end;
    }
    return out;
  }
  // Vertices from index first on: position and colour (alpha 1).
  void put_vertices(std::vector<Vertex> const& v, std::uint32_t first = 0) {
    for (std::size_t i = 0; i < v.size(); ++i) {
      std::uint32_t const at = kVertices + 32 * (first + static_cast<std::uint32_t>(i));
      float const w[8] = {v[i].x, v[i].y, 0, 1, v[i].r, v[i].g, v[i].b, 1};
      for (int k = 0; k < 8; ++k) put_float_be(at + 4 * k, w[k]);
    }
  }
  void clear_blue() {
    float const blue[4] = {0, 0, 1, 1};
    ASSERT_TRUE(r->clear_color(target, blue));
  }
  // The target read back: RGBA of the pixel at (x, y) of the 128x128 image.
  std::vector<std::uint8_t> picture() {
    std::vector<std::uint8_t> rgba;
    std::uint32_t w = 0, h = 0;
    EXPECT_TRUE(r->read_target(kTarget, rgba, w, h));
    EXPECT_EQ(w, 2 * kSize);
    EXPECT_EQ(h, 2 * kSize);
    return rgba;
  }
  static std::string at(std::vector<std::uint8_t> const& rgba, std::uint32_t x, std::uint32_t y) {
    std::size_t const i = (std::size_t{y} * 2 * kSize + x) * 4;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%u,%u,%u", rgba[i], rgba[i + 1], rgba[i + 2]);
    return buf;
  }

  fs::path dir;
  std::unique_ptr<Presenter> presenter;
  std::unique_ptr<VkRenderer> r;
  DrawState s;
  GuestSurface target;
  bool drop_unused_output_warning = false;
};

INSTANTIATE_TEST_SUITE_P(Modes, RendererDraws, ::testing::Values(false, true),
                         [](::testing::TestParamInfo<bool> const& i) { return i.param ? "Legacy" : "Modern"; });

// The square from -0.5 to 0.5 covers pixels 32 to 95 of the 128x128 target
// (clip-space y up). Every kind of draw fills it green and leaves the rest
// blue; the rectangle's fourth corner and the line loop's closing edge are
// looked at where only they reach.
TEST_P(RendererDraws, EveryPrimitiveKindAndIndexType) {
  auto V = [&](float x, float y) { return Vertex{x, y, 0, 1, 0}; };
  std::string const green = "0,255,0", blue = "0,0,255";
  struct Case {
    char const* name;
    std::uint32_t mode;
    std::vector<Vertex> verts;
    std::int32_t index_type;  // -1: not indexed
    U indices;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> green_at, blue_at;
  };
  std::vector<Vertex> const square_list = {V(-.5f, -.5f), V(.5f, -.5f), V(-.5f, .5f),
                                           V(.5f, -.5f),  V(.5f, .5f),  V(-.5f, .5f)};
  // Strip order, then a small triangle in the top-left corner.
  std::vector<Vertex> const strips = {V(-.5f, -.5f), V(.5f, -.5f), V(-.5f, .5f), V(.5f, .5f),
                                      V(-1, 1),      V(-.8f, 1),   V(-1, .8f)};
  std::vector<Case> cases = {
      {"triangle list", 4, square_list, -1, {}, {{40, 40}, {90, 90}}, {{10, 64}, {64, 110}}},
      {"quad list", 0x13, {V(-.5f, -.5f), V(.5f, -.5f), V(.5f, .5f), V(-.5f, .5f), V(-1, -1), V(1, -1)}, -1, {},
       {{40, 40}, {90, 90}}, {{10, 120}, {120, 120}}},
      {"quad strip", 0x14, {V(-.5f, -.5f), V(.5f, -.5f), V(-.5f, .5f), V(.5f, .5f)}, -1, {},
       {{40, 40}, {90, 90}}, {{10, 64}}},
      {"rectangle", 0x11, {V(-.5f, -.5f), V(.5f, -.5f), V(-.5f, .5f)}, -1, {}, {{90, 36}, {36, 90}}, {{100, 20}}},
      // Closing edge c -> a along pixel row 64 (clip y = -1/128).
      {"line loop", 0x12, {V(-.5f, -.0078125f), V(0, .5f), V(.5f, -.0078125f)}, -1, {}, {{64, 64}}, {{64, 100}}},
  };
  // Indexed strips with a restart, rebased from vertex 10 on, in all four
  // index types; vertices 0 to 9 would paint everything black.
  for (std::uint32_t type : {0u, 1u, 4u, 9u}) {
    std::uint32_t const restart = (type & ~8u) == 1 ? 0xFFFFFFFFu : 0xFFFFu;
    cases.push_back({"indexed strip", 6, strips, static_cast<std::int32_t>(type),
                     {10, 11, 12, 13, restart, 14, 15, 16}, {{40, 40}, {90, 90}, {2, 2}}, {{20, 20}, {2, 125}}});
  }
  // A triangle list holding a restart: the triangle with it is dropped.
  cases.push_back({"indexed list with restart", 4, square_list, 4, {10, 11, 12, 13, 0xFFFF, 15},
                   {{40, 90}}, {{90, 40}}});

  for (Case const& k : cases) {
    SCOPED_TRACE(std::string(k.name) + " type " + std::to_string(k.index_type));
    clear_blue();
    DrawCall c;
    c.mode = k.mode;
    c.instances = 1;
    if (k.index_type < 0) {
      put_vertices(k.verts);
      c.count = static_cast<std::uint32_t>(k.verts.size());
    } else {
      put_vertices(std::vector<Vertex>(10, Vertex{-1, -1, 0, 0, 0}));
      put_vertices({Vertex{-1, -1, 0, 0, 0}, Vertex{1, -1, 0, 0, 0}, Vertex{-1, 1, 0, 0, 0}}, 7);
      put_vertices(k.verts, 10);
      put_indices(kIndices, static_cast<std::uint32_t>(k.index_type), k.indices);
      c.indexed = true;
      c.count = static_cast<std::uint32_t>(k.indices.size());
      c.index_type = static_cast<std::uint32_t>(k.index_type);
      c.index_address = kIndices;
      c.first = 0;
      // Indices 10 and up over base vertex 0: vertices 10 on are drawn.
    }
    std::uint64_t const before = r->draws;
    r->draw(s, c);
    EXPECT_EQ(r->draws, before + 1);
    std::vector<std::uint8_t> const px = picture();
    for (auto [x, y] : k.green_at) EXPECT_EQ(at(px, x, y), green) << x << "," << y;
    for (auto [x, y] : k.blue_at) EXPECT_EQ(at(px, x, y), blue) << x << "," << y;
  }
  EXPECT_EQ(r->skipped, 0u);
  EXPECT_EQ(r->pipelines.size(), 3u) << "one pipeline per topology: triangle list, line strip, triangle strip";
}

TEST_P(RendererDraws, IndexCacheAndSkipsByReason) {
  clear_blue();
  put_vertices({{-.5f, -.5f, 0, 1, 0}, {.5f, -.5f, 0, 1, 0}, {0, .5f, 0, 1, 0}});
  put_indices(kIndices, 4, {0, 1, 2});
  DrawCall c;
  c.mode = 4;
  c.count = 3;
  c.indexed = true;
  c.index_type = 4;
  c.index_address = kIndices;
  r->draw(s, c);
  r->draw(s, c);
  EXPECT_EQ(r->index_conversions, 1u) << "unchanged indices convert once";
  EXPECT_EQ(r->draws, 2u);
  // Changed within two frames: streamed from then on.
  r->end_frame();
  put_indices(kIndices, 4, {2, 1, 0});
  r->draw(s, c);
  EXPECT_EQ(r->index_conversions, 2u);
  ASSERT_EQ(r->index_cache.size(), 1u);
  EXPECT_TRUE(r->index_cache.begin()->second.dynamic);

  // Count 0 and all-restart indices: nothing recorded, nothing counted.
  DrawCall none = c;
  none.count = 0;
  r->draw(s, none);
  put_indices(kIndices + 0x100, 4, {0xFFFF, 0xFFFF});
  DrawCall restarts = c;
  restarts.count = 2;
  restarts.index_address = kIndices + 0x100;
  r->draw(s, restarts);
  EXPECT_EQ(r->draws, 3u);
  EXPECT_EQ(r->skipped, 0u);

  // One skip per reason.
  DrawState missing = s;
  zorv::latte::Shader other = zorv::support::demo_shaders()[0];
  other.regs[20] ^= 1;  // another key: not in the cache
  put_shader(other, 0x10005000, 0x10006000);
  missing.vs = 0x10005000;
  r->draw(missing, c);
  DrawState no_target = s;
  no_target.color_bound[0] = false;
  r->draw(no_target, c);
  put_indices(kIndices + 0x200, 1, {0, 0x400001, 1});
  DrawCall wide = c;
  wide.index_type = 1;
  wide.index_address = kIndices + 0x200;
  r->draw(s, wide);
  DrawCall past = c;
  past.index_address = 0xFFFFFFFCu;
  r->draw(s, past);
  EXPECT_EQ(r->skipped, 4u);
  EXPECT_EQ(r->skip_reasons, (std::map<std::string, std::uint64_t>{{"index data past the end of guest memory", 1},
                                                                   {"no render target", 1},
                                                                   {"shader missing", 1},
                                                                   {"vertex range too large", 1}}));
  // A uniform block at the very end of guest memory is read up to 2^32 only.
  DrawState end_block = s;
  end_block.pixel.uniform_blocks[0] = {0xFFFFFFF0u, 64};
  std::memset(guest() + 0xFFFFFFF0u, 0, 16);
  r->draw(end_block, c);
  EXPECT_EQ(r->draws, 4u);

  std::string const report = r->stats();
  EXPECT_NE(report.find("\n  skipped 1: index data past the end of guest memory\n  skipped 1: no render target\n"
                        "  skipped 1: shader missing\n  skipped 1: vertex range too large"),
            std::string::npos)
      << report;
  EXPECT_NE(report.back(), '\n');
}

// Depth-only draws, stencil on a stencil format, depth bias for a draw that
// tests depth without writing it, and the pass kept open for the same
// attachments; then the cache flush past 256 MiB of static memory.
TEST_P(RendererDraws, DepthStencilBiasAndFlush) {
  put_vertices({{-.5f, -.5f, 0, 1, 0}, {.5f, -.5f, 0, 1, 0}, {0, .5f, 0, 1, 0}});
  GuestSurface depth;
  depth.width = depth.height = kSize;
  depth.format = 0x81C;  // 32-bit float depth with stencil
  depth.image = kTarget + 0x100000;
  s.depth = depth;
  s.depth_bound = true;
  s.depth_test = s.depth_write = true;
  s.depth_func = 3;
  DrawCall c;
  c.mode = 4;
  c.count = 3;

  ASSERT_TRUE(r->clear_depth_stencil(depth, 1.0f, 0, 3));
  // The stand-in pixel shader writes colour 0 also where no colour target
  // takes it; the layer warns about the unused output, which is expected.
  drop_unused_output_warning = true;
  DrawState only_depth = s;
  only_depth.color_bound[0] = false;
  r->draw(only_depth, c);
  EXPECT_EQ(r->draws, 1u);
  EXPECT_EQ(r->desc.color_count, 0u);
  EXPECT_EQ(r->desc.depth_format, static_cast<std::uint32_t>(VK_FORMAT_D32_SFLOAT_S8_UINT));

  clear_blue();
  s.stencil_test = true;
  s.front.func = 7;
  s.front.zpass = 2;
  s.poly_offset_back = true;
  s.poly_offset[2] = 2.0f;
  s.poly_offset[3] = 1.5f;
  r->draw(s, c);  // writes depth: no bias
  EXPECT_EQ(r->desc.stencil_test, 1u);
  EXPECT_EQ(r->desc.front[1], 2u);
  EXPECT_EQ(r->desc.depth_bias, 0u);
  s.depth_write = false;
  r->draw(s, c);
  EXPECT_EQ(r->desc.depth_bias, 1u);
  EXPECT_TRUE(r->rendering);
  ASSERT_EQ(r->attachments.size(), 1u);
  VkRenderer::Image* const colour = r->attachments[0];
  r->draw(s, c);
  EXPECT_EQ(r->attachments[0], colour) << "the same attachments: the pass goes on";
  EXPECT_EQ(r->draws, 4u);
  EXPECT_EQ(r->skipped, 0u);

  // Static memory past 256 MiB: every static block goes at the next draw,
  // and the data is converted again.
  ASSERT_FALSE(r->static_blocks.empty());
  std::uint64_t const conversions = r->vertex_conversions;
  r->static_bytes = 0x10000001;
  r->draw(s, c);
  EXPECT_EQ(r->vertex_conversions, conversions + 1);
  EXPECT_EQ(r->static_blocks.size(), 1u) << "only the block of the new upload";
  EXPECT_EQ(r->draws, 5u);

  // A traced draw reads its vertices back: streamed although a static copy exists.
  std::uint64_t const streamed = r->streamed_vertex_bytes;
  r->set_trace(true);
  r->draw(s, c);
  r->set_trace(false);
  EXPECT_EQ(r->streamed_vertex_bytes, streamed + 3 * 32);
  EXPECT_EQ(r->vertex_conversions, conversions + 1);
  EXPECT_NE(r->take_trace().find("  polygon offset front 0 back 1: 0 x 0 / 2 x 1.5 clamp 0\n"), std::string::npos);
  std::vector<std::uint8_t> const px = picture();
  EXPECT_EQ(at(px, 64, 64), "0,255,0");
}

// With an effect on, the scene is taken from the first draw that writes
// depth into a target of the TV picture's size and handed over when a later
// draw samples it; a pixel shader that samples a render target.
TEST_P(RendererDraws, SceneHandOverWhenTheSceneIsSampled) {
  // The stand-in pixel shader again, declared with a sampler in slot 0.
  zorv::latte::Shader sampling = zorv::support::demo_shaders()[1];
  sampling.regs[20] ^= 1;
  put_shader(sampling, 0x10005000, 0x10006000);
  char stem[40], demo_stem[40];
  std::snprintf(stem, sizeof stem, "%016llx.frag", static_cast<unsigned long long>(sampling.key()));
  std::snprintf(demo_stem, sizeof demo_stem, "%016llx.frag",
                static_cast<unsigned long long>(zorv::support::demo_shaders()[1].key()));
  fs::path const sh = dir / "shaders";
  fs::copy_file(sh / (std::string(demo_stem) + ".spv"), sh / (std::string(stem) + ".spv"));
  {
    std::ofstream meta(sh / (std::string(stem) + ".meta"));
    meta << "ubo 0 1\nsampler 0 1\n";
  }
  put_vertices({{-.5f, -.5f, 0, 1, 0}, {.5f, -.5f, 0, 1, 0}, {0, .5f, 0, 1, 0}});
  r->look_on = true;
  r->tv_width = r->tv_height = kSize;
  clear_blue();
  GuestSurface depth;
  depth.width = depth.height = kSize;
  depth.format = 0x806;
  depth.image = kTarget + 0x100000;
  ASSERT_TRUE(r->clear_depth_stencil(depth, 1.0f, 0, 1));
  DrawState scene = s;
  scene.depth = depth;
  scene.depth_bound = true;
  scene.depth_test = scene.depth_write = true;
  scene.depth_func = 7;
  DrawCall c;
  c.mode = 4;
  c.count = 3;
  r->draw(scene, c);
  EXPECT_EQ(r->scene_color, kTarget);
  EXPECT_EQ(r->scene_depth, depth.image);
  EXPECT_FALSE(r->scene_done);

  // Another target, the scene bound as texture 0.
  DrawState post = s;
  post.ps = 0x10005000;
  post.color[0].image = kTarget + 0x200000;
  post.pixel.textures[0].bound = true;
  post.pixel.textures[0].surface = target;
  r->draw(post, c);
  EXPECT_TRUE(r->scene_done);
  EXPECT_EQ(r->draws, 2u);
  EXPECT_EQ(r->skipped, 0u);
  r->end_frame();
  EXPECT_FALSE(r->scene_done) << "reset at the frame end";
}

// The whole report of a renderer whose figures are set: every line, in order,
// the conditional ones included.
TEST_P(RendererDraws, ReportTextIsExact) {
  r->draws = 3;
  r->skipped = 7;
  r->skip_reasons = {{"pipeline creation failed", 2}, {"no render target", 5}};
  r->gpu_ms = {1, 2, 3, 4};
  r->stream_mib.clear();
  r->streamed_vertex_bytes = (3u << 20) - 1;
  r->uniform_bytes = 5u << 20;
  r->index_conversions = 9;
  r->vertex_conversions = 8;
  r->content_hashes = 6;
  r->vertex_cache_bytes = 1u << 20;
  r->dumped = 3;
  r->uploads = 4;
  r->target_misses = 2;
  ASSERT_EQ(r->pipelines.size() + r->texture_cache.size() + r->packs.size() + r->targets.size() + r->shader_map.size(),
            0u)
      << "a fresh renderer";
  // Another test of this program may have left guest memory with its write
  // watch: that line is looked at on its own.
  std::string report = r->stats();
  std::size_t const watch = report.find("\n  write watch: ");
  if (watch != std::string::npos) {
    std::size_t const end = report.find('\n', watch + 1);
    EXPECT_NE(report.find(" scans, ", watch), std::string::npos);
    EXPECT_EQ(report.compare(end - 14, 14, " written pages"), 0) << report;
    report.erase(watch, end - watch);
  }
  EXPECT_EQ(report,
            "renderer: 3 draws, 7 skipped, 0 pipelines, 0 shaders, 0 render targets, 0 textures, 4 uploads, 2 render "
            "targets recreated\n"
            "  GPU ms/frame (last 600): avg 2.50, median 3.00, p90 4.00, max 4.00\n"
            "  streamed MB/frame (last 600): n/a\n"
            "  texture content hashes: 6, vertex conversions: 8, index conversions: 9 (cache 1 MB)\n"
            "  streamed in total: vertices 2 MB, uniform blocks 5 MB\n"
            "  texture packs: 0 files, 0 replaced, 3 dumped\n"
            "  skipped 5: no render target\n"
            "  skipped 2: pipeline creation failed");
  EXPECT_EQ(r->take_trace(), "");
}

TEST_P(RendererDraws, TraceLinesOfADraw) {
  clear_blue();
  put_vertices({{-.5f, -.5f, 0, 1, 0}, {.5f, -.5f, 0, 1, 0}, {0, .5f, 0, 1, 0}});
  r->set_trace(true);
  DrawCall c;
  c.mode = 4;
  c.count = 3;
  r->draw(s, c);
  std::string const t = r->take_trace();
  EXPECT_EQ(r->take_trace(), "");
  char head[160];
  std::snprintf(head, sizeof head, "draw 0: mode 4 count 3 inst 1 vs %016llx ps %016llx gs 0000000000000000 verts 0..2\n",
                static_cast<unsigned long long>(zorv::support::demo_shaders()[0].key()),
                static_cast<unsigned long long>(zorv::support::demo_shaders()[1].key()));
  EXPECT_EQ(t.rfind(head, 0), 0u) << t;
  for (char const* line : {
           "  attr sem 0: buf 0 (10010000 size 2048 stride 32) off 0 fmt 813 type 0 mask 00010203 endian 2: "
           "(-0.5 -0.5 0 1) (0.5 -0.5 0 1) (0 0.5 0 1)\n",
           "  attr sem 1: buf 0 (10010000 size 2048 stride 32) off 16 fmt 813 type 0 mask 00010203 endian 2:",
           "  colour 0: image 10100000 64x64 fmt 01A written F\n",
           "  stencil 0 back 0 func 7/7 ops 000 ref 0 mask FF/FF\n",
           "  depth none test 0 write 0 func 1; blend mask 0; cull 0/0 ff 0; viewport 0,0 64x64 0..1; alpha 0 7 0\n",
           "  frag ubo 0: 10004000 size 16 (shader reads 1 vec4): 1 1 1 1\n",
       })
    EXPECT_NE(t.find(line), std::string::npos) << line << "\n" << t;
}

// The call's base vertex moves the converted vertex range: indices 100 to
// 102 over base vertex 5 draw vertices 105 to 107 (rebased to 0, 1, 2).
TEST_P(RendererDraws, BaseVertexMovesTheVertexRange) {
  clear_blue();
  put_vertices(std::vector<Vertex>(8, Vertex{-1, -1, 0, 0, 0}), 100);  // 100 to 107: black, off the square
  put_vertices({{-.5f, -.5f, 0, 1, 0}, {.5f, -.5f, 0, 1, 0}, {0, .5f, 0, 1, 0}}, 105);
  put_vertices({{-1, -1, 1, 0, 0}, {1, -1, 1, 0, 0}, {-1, 1, 1, 0, 0}}, 100);  // red, if base 0 were used
  put_indices(kIndices, 4, {100, 101, 102});
  DrawCall c;
  c.mode = 4;
  c.count = 3;
  c.indexed = true;
  c.index_type = 4;
  c.index_address = kIndices;
  c.base_vertex = 5;
  s.attrib_buffers[0].size = 32 * 128;
  r->set_trace(true);
  r->draw(s, c);
  r->set_trace(false);
  EXPECT_NE(r->take_trace().find(" verts 105..107 indexed\n"), std::string::npos);
  // Read back in a frame of its own: the traced draw streamed its vertices.
  r->end_frame();
  clear_blue();
  r->draw(s, c);
  ASSERT_EQ(r->index_cache.size(), 1u);
  EXPECT_EQ(r->index_cache.begin()->second.min, 100u);
  EXPECT_EQ(r->index_cache.begin()->second.indices, (std::vector<std::uint32_t>{0, 1, 2}));
  std::vector<std::uint8_t> const px = picture();
  EXPECT_EQ(at(px, 64, 50), "0,255,0");  // inside the triangle of 105 to 107
  EXPECT_EQ(at(px, 10, 120), "0,0,255");  // where the triangle of 100 to 102 would be red
}

namespace {

// The source stages of each buffer barrier recorded through the classic
// barrier call (the legacy path).
std::vector<VkPipelineStageFlags> g_buffer_barriers;
VKAPI_ATTR void VKAPI_CALL logging_barrier(VkCommandBuffer cmd, VkPipelineStageFlags src, VkPipelineStageFlags dst,
                                           VkDependencyFlags flags, std::uint32_t nm, VkMemoryBarrier const* m,
                                           std::uint32_t nb, VkBufferMemoryBarrier const* b, std::uint32_t ni,
                                           VkImageMemoryBarrier const* i) {
  g_buffer_barriers.insert(g_buffer_barriers.end(), nb, src);
  zorv::gfx::vkc::detail::default_functions().cmd_pipeline_barrier(cmd, src, dst, flags, nm, m, nb, b, ni, i);
}

// On the legacy path (legacy true) the classic barrier call is replaced by
// the logging one until the object goes.
struct WatchedBarriers {
  explicit WatchedBarriers(bool legacy) : on(legacy) {
    g_buffer_barriers.clear();
    if (!on) return;
    auto fns = zorv::gfx::vkc::detail::default_functions();
    fns.cmd_pipeline_barrier = logging_barrier;
    zorv::gfx::vkc::detail::set_functions(fns);
  }
  ~WatchedBarriers() {
    if (on) zorv::gfx::vkc::detail::set_functions(zorv::gfx::vkc::detail::default_functions());
  }
  WatchedBarriers(WatchedBarriers const&) = delete;
  WatchedBarriers& operator=(WatchedBarriers const&) = delete;
  // Whether a buffer barrier from the vertex input stage was recorded since
  // the last call (always true where nothing is watched); starts afresh.
  bool waited_for_vertex_input() {
    bool seen = !on;
    for (VkPipelineStageFlags src : g_buffer_barriers) seen = seen || (src & VK_PIPELINE_STAGE_VERTEX_INPUT_BIT);
    g_buffer_barriers.clear();
    return seen;
  }
  bool on;
};

}  // namespace

// A traced draw binds streamed vertices (an indexed draw reads its binding to
// the end of the streaming block); a read-back in the same frame copies into
// that block. The layer must see the copy wait for the vertex input (on the
// legacy path the barrier before the depth copy is watched too), and the
// picture is the one drawn.
TEST_P(RendererDraws, TracedDrawThenReadBackInOneFrame) {
  put_vertices({{-.5f, -.5f, 0, 1, 0}, {.5f, -.5f, 0, 1, 0}, {0, .5f, 0, 1, 0}});
  put_indices(kIndices, 4, {0, 1, 2});
  // How the frame reads the target after the draw: back to the host, through
  // the TV, or as the depth copy a depth-compare sampler reads (made through
  // the same streaming block) of a second target that was scanned out before
  // the draw, so that it is already a transfer source and its copy gets no
  // layout barrier.
  enum class Read { target, tv, depth_copy };
  struct Case {
    char const* name;
    bool indexed;
    Read read;
  } const cases[] = {
      {"indexed, read_target", true, Read::target},
      {"not indexed, read_target", false, Read::target},
      {"indexed, read_tv", true, Read::tv},
      {"indexed, depth copy, read_target", true, Read::depth_copy},
  };
  GuestSurface second = target;
  second.image = kTarget + 0x200000;
  float const red[4] = {1, 0, 0, 1};
  WatchedBarriers watch(GetParam());
  for (Case const& k : cases) {
    SCOPED_TRACE(k.name);
    clear_blue();
    if (k.read == Read::depth_copy) {
      ASSERT_TRUE(r->clear_color(second, red));
      ASSERT_TRUE(r->scan_out(second, true));
    }
    DrawCall c;
    c.mode = 4;
    c.count = 3;
    c.indexed = k.indexed;
    c.index_type = 4;
    c.index_address = kIndices;
    r->set_trace(true);
    r->draw(s, c);
    r->set_trace(false);
    EXPECT_NE(r->take_trace().find(" verts 0..2"), std::string::npos);
    if (k.read == Read::depth_copy) {
      DrawState ds = s;
      ds.pixel.textures[0].surface = second;
      ds.pixel.textures[0].comp_sel = 0x00010203;
      ds.pixel.textures[0].bound = true;
      std::vector<VkRenderer::Image*> none;
      watch.waited_for_vertex_input();  // from here on
      VkRenderer::TextureUse const shadow = r->texture_use(ds, 1, VkRenderer::ShaderInfo::Sampler{0, 6}, none);
      ASSERT_NE(shadow.image, nullptr);
      EXPECT_EQ(shadow.image->aspect, VkImageAspectFlags{VK_IMAGE_ASPECT_DEPTH_BIT});
      EXPECT_TRUE(watch.waited_for_vertex_input()) << "the depth copy";
    }
    std::vector<std::uint8_t> px;
    if (k.read == Read::tv) {
      ASSERT_TRUE(r->scan_out(target, false));
      std::uint32_t w = 0, h = 0;
      ASSERT_TRUE(r->read_tv(px, w, h));
      ASSERT_EQ(w, 2 * kSize);
      ASSERT_EQ(h, 2 * kSize);
    } else {
      px = picture();
    }
    EXPECT_EQ(at(px, 64, 50), "0,255,0");
    EXPECT_EQ(at(px, 10, 120), "0,0,255");
  }
}

// Every GPU command that writes into the streaming or static blocks, after
// each kind of draw that binds streaming memory as vertex or index input in
// the same frame: the layer's synchronization checks (read at tear-down) see
// each write ordered after that input, and on the legacy path, where the
// barriers can be watched, each write is preceded by a buffer barrier from
// the vertex input stage. The depth copy's source is a target scanned out
// before the draw (already a transfer source, so no layout barrier orders its
// copy).
TEST_P(RendererDraws, EveryWriteIntoTheBuffersWaitsForTheFramesVertexInput) {
  WatchedBarriers watch(GetParam());
  enum class Input { traced_vertices, dynamic_vertices, streamed_indices };
  enum class Write { depth_copy, read_target, read_tv, static_upload };
  GuestSurface second = target;
  second.image = kTarget + 0x200000;
  float const red[4] = {1, 0, 0, 1};
  std::vector<Vertex> const square = {
      {-.5f, -.5f, 0, 1, 0}, {.5f, -.5f, 0, 1, 0}, {.5f, .5f, 0, 1, 0}, {-.5f, .5f, 0, 1, 0}};
  std::uint32_t fresh = 0;  // index lists not seen before, one per static upload
  for (Input in : {Input::traced_vertices, Input::dynamic_vertices, Input::streamed_indices})
    for (Write out : {Write::depth_copy, Write::read_target, Write::read_tv, Write::static_upload}) {
      SCOPED_TRACE(testing::Message() << "input " << static_cast<int>(in) << ", write " << static_cast<int>(out));
      DrawCall quads;
      quads.mode = 0x13;  // a quad list: its index list is streamed
      quads.count = 4;
      if (in == Input::dynamic_vertices) {
        // Changed since the frame before: converted again and streamed.
        std::vector<Vertex> other = square;
        other[0].x = -.6f;
        put_vertices(other);
        r->draw(s, quads);
        r->end_frame();
      }
      put_vertices(square);
      clear_blue();
      if (out == Write::depth_copy) {
        ASSERT_TRUE(r->clear_color(second, red));
        ASSERT_TRUE(r->scan_out(second, true));
      }
      std::uint64_t const streamed = r->streamed_vertex_bytes;
      r->set_trace(in == Input::traced_vertices);
      r->draw(s, quads);
      r->set_trace(false);
      r->take_trace();
      if (in != Input::streamed_indices) {
        EXPECT_GT(r->streamed_vertex_bytes, streamed) << "vertices streamed";
      }
      std::vector<std::uint8_t> px;
      watch.waited_for_vertex_input();  // from here on
      switch (out) {
        case Write::depth_copy: {
          DrawState ds = s;
          ds.pixel.textures[0].surface = second;
          ds.pixel.textures[0].bound = true;
          std::vector<VkRenderer::Image*> none;
          VkRenderer::TextureUse const shadow = r->texture_use(ds, 1, VkRenderer::ShaderInfo::Sampler{0, 6}, none);
          ASSERT_NE(shadow.image, nullptr);
          EXPECT_EQ(shadow.image->aspect, VkImageAspectFlags{VK_IMAGE_ASPECT_DEPTH_BIT});
          EXPECT_TRUE(watch.waited_for_vertex_input()) << "the depth copy";
          px = picture();
          break;
        }
        case Write::read_target:
          px = picture();
          break;
        case Write::read_tv: {
          ASSERT_TRUE(r->scan_out(target, false));
          std::uint32_t w = 0, h = 0;
          ASSERT_TRUE(r->read_tv(px, w, h));
          ASSERT_EQ(w, 2 * kSize);
          break;
        }
        case Write::static_upload: {
          // A triangle over half the square with an index list of its own:
          // its indices are copied into the static block.
          std::uint32_t const where = kIndices + 0x1000 + 0x10 * fresh++;
          put_indices(where, 4, {0, 1, 2});
          DrawCall c;
          c.mode = 4;
          c.count = 3;
          c.indexed = true;
          c.index_type = 4;
          c.index_address = where;
          std::uint64_t const conversions = r->index_conversions;
          r->draw(s, c);
          EXPECT_EQ(r->index_conversions, conversions + 1);
          EXPECT_TRUE(watch.waited_for_vertex_input()) << "the static upload";
          px = picture();
          break;
        }
      }
      // The read-back of the picture is a write into the streaming block too.
      EXPECT_TRUE(watch.waited_for_vertex_input()) << "the read-back";
      EXPECT_EQ(at(px, 64, 64), "0,255,0");
      EXPECT_EQ(at(px, 10, 120), "0,0,255");
    }
}

// A frame whose submission fails never made its copies into the static
// blocks: the next frame's unchanged draws, indexed and not, convert and
// upload their data again and draw as before.
TEST_P(RendererDraws, FailedSubmissionUploadsItsStaticDataAgain) {
  // Red triangles: vertices 0 to 2 on the left, 8 to 10 (indexed) on the right.
  put_vertices({{-.9f, -.5f, 1, 0, 0}, {-.1f, -.5f, 1, 0, 0}, {-.5f, .5f, 1, 0, 0}});
  put_vertices({{.1f, -.5f, 1, 0, 0}, {.9f, -.5f, 1, 0, 0}, {.5f, .5f, 1, 0, 0}}, 8);
  put_indices(kIndices, 4, {8, 9, 10});
  DrawCall plain;
  plain.mode = 4;
  plain.count = 3;
  DrawCall indexed = plain;
  indexed.indexed = true;
  indexed.index_type = 4;
  indexed.index_address = kIndices;
  auto fns = zorv::gfx::vkc::detail::default_functions();
  fns.queue_submit = zorv::test::failing_submit::submit;
  zorv::gfx::vkc::detail::set_functions(fns);
  for (int frame = 0; frame < 3; ++frame) {
    SCOPED_TRACE(frame);
    clear_blue();
    r->draw(s, plain);
    r->draw(s, indexed);
    if (frame == 0) {
      zorv::test::failing_submit::failures = 1;
      testing::internal::CaptureStderr();
      r->end_frame();
      testing::internal::GetCapturedStderr();
      EXPECT_EQ(r->failed_submits, 1u);
      continue;
    }
    std::vector<std::uint8_t> const px = picture();
    EXPECT_EQ(at(px, 36, 64), "255,0,0");
    EXPECT_EQ(at(px, 92, 64), "255,0,0");
    EXPECT_EQ(at(px, 64, 10), "0,0,255");
  }
  zorv::gfx::vkc::detail::set_functions(zorv::gfx::vkc::detail::default_functions());
  // Converted twice (the lost frame and the next), never turned dynamic.
  EXPECT_EQ(r->vertex_conversions, 4u);
  EXPECT_EQ(r->index_conversions, 2u);
  for (auto const& [key, e] : r->vertex_cache) EXPECT_FALSE(e.dynamic);
  for (auto const& [key, e] : r->index_cache) EXPECT_FALSE(e.dynamic);
}

// ZORV_RENDER_DEBUG bit 0x8 skips every draw without a geometry shader;
// bit 0x1 turns the alpha test off (the pushed function always passes).
TEST_P(RendererDraws, DebugBitsSkipNonGsDrawsAndDropTheAlphaTest) {
  put_vertices({{-.5f, -.5f, 0, 1, 0}, {.5f, -.5f, 0, 1, 0}, {0, .5f, 0, 1, 0}});
  DrawCall c;
  c.mode = 4;
  c.count = 3;
  s.alpha_test = true;
  s.alpha_func = 0;  // never passes
  struct Case {
    char const* name;
    std::uint32_t bits;
    std::uint64_t draws, skipped;
    char const* centre;
  } const cases[] = {
      {"alpha test on", 0, 1, 0, "0,0,255"},
      {"bit 0x1: alpha test off", 0x1, 1, 0, "0,255,0"},
      {"bit 0x8: non-GS draw skipped", 0x8, 0, 1, "0,0,255"},
  };
  for (Case const& k : cases) {
    SCOPED_TRACE(k.name);
    clear_blue();
    r->debug_bits = k.bits;
    std::uint64_t const draws = r->draws, skipped = r->skipped;
    r->draw(s, c);
    EXPECT_EQ(r->draws - draws, k.draws);
    EXPECT_EQ(r->skipped - skipped, k.skipped);
    EXPECT_EQ(at(picture(), 64, 50), k.centre);
  }
  EXPECT_EQ(r->skip_reasons, (std::map<std::string, std::uint64_t>{{"ZORV_RENDER_DEBUG: non-GS draw", 1}}));
}

// The caches are flushed when the index cache holds more than 65,536 entries
// or the vertex cache more than 512 MiB: not at the limit, past it at the
// next draw, which then converts its data again.
TEST_P(RendererDraws, CacheFlushAtTheEntryAndByteLimits) {
  put_vertices({{-.5f, -.5f, 0, 1, 0}, {.5f, -.5f, 0, 1, 0}, {0, .5f, 0, 1, 0}});
  put_indices(kIndices, 4, {0, 1, 2});
  DrawCall c;
  c.mode = 4;
  c.count = 3;
  c.indexed = true;
  c.index_type = 4;
  c.index_address = kIndices;
  clear_blue();
  r->draw(s, c);
  ASSERT_EQ(r->index_cache.size(), 1u);
  ASSERT_EQ(r->vertex_conversions, 1u);
  ASSERT_EQ(r->index_conversions, 1u);
  auto flushed = [&] {
    std::uint64_t const v = r->vertex_conversions, i = r->index_conversions;
    r->draw(s, c);
    return r->vertex_conversions == v + 1 && r->index_conversions == i + 1;
  };
  // 65,536 entries: kept.
  for (std::uint64_t k = 1; r->index_cache.size() < 65536; ++k) r->index_cache[k];
  EXPECT_FALSE(flushed());
  EXPECT_EQ(r->index_cache.size(), 65536u);
  // 65,537: the next draw starts from empty caches.
  r->index_cache[~std::uint64_t{0}];
  EXPECT_TRUE(flushed());
  EXPECT_EQ(r->index_cache.size(), 1u);
  EXPECT_EQ(r->vertex_cache.size(), 1u);
  // 512 MiB of converted vertices: kept; one byte more: flushed.
  std::uint64_t const held = r->vertex_cache_bytes;
  r->vertex_cache_bytes = 0x20000000;
  EXPECT_FALSE(flushed());
  r->vertex_cache_bytes = 0x20000001;
  EXPECT_TRUE(flushed());
  EXPECT_EQ(r->vertex_cache_bytes, held) << "counted again from 0";
  EXPECT_EQ(at(picture(), 64, 50), "0,255,0");
}

// Draws in one open pass record only the bindings and dynamic state that
// changed: a new tint, scissor or viewport still reaches its draw, an
// unchanged draw binds the same descriptor set again, and a new frame starts
// from nothing.
TEST_P(RendererDraws, StateChangesWithinOnePassReachTheirDraws) {
  clear_blue();
  put_vertices({{-1, -1, 0, 1, 0}, {1, -1, 0, 1, 0}, {-1, 1, 0, 1, 0}, {1, 1, 0, 1, 0}});
  DrawCall c;
  c.mode = 6;  // a strip over the whole viewport
  c.count = 4;
  s.viewport[2] = s.viewport[3] = 32;  // the top-left quarter
  r->draw(s, c);
  VkDescriptorSet const first_set = r->stage_sets[1].set;
  // The reuse compares the guest's blocks with copies in host memory and
  // reads nothing back from the streaming memory (often uncached): what
  // lies there by the next draw does not matter.
  std::vector<std::vector<std::uint8_t>> streamed;
  for (VkRenderer::Block& b : r->slot().stream) {
    streamed.emplace_back(b.data, b.data + b.used);
    std::memset(b.data, 0xA5, b.used);
  }
  r->draw(s, c);
  for (std::size_t i = 0; i < streamed.size(); ++i)
    std::memcpy(r->slot().stream[i].data, streamed[i].data(), streamed[i].size());
  EXPECT_EQ(r->stage_sets[1].set, first_set) << "same blocks: the same set";
  std::memcpy(guest() + kTint + 4, "\x00\x00\x00\x3F", 4);  // green * 0.5
  s.viewport[0] = 32;  // the top-right quarter
  r->draw(s, c);
  EXPECT_NE(r->stage_sets[1].set, first_set);
  std::memcpy(guest() + kTint + 4, "\x00\x00\x80\x3F", 4);
  s.viewport[0] = 0;
  s.viewport[1] = 32;
  s.viewport[2] = 64;  // the bottom half, cut to its left quarter
  s.scissor_set = true;
  s.scissor[0] = 0;
  s.scissor[1] = 32;
  s.scissor[2] = 32;
  s.scissor[3] = 32;
  r->draw(s, c);
  EXPECT_EQ(r->draws, 4u);
  std::vector<std::uint8_t> px = picture();
  EXPECT_EQ(at(px, 20, 20), "0,255,0");
  EXPECT_EQ(at(px, 100, 20), "0,128,0");
  EXPECT_EQ(at(px, 20, 100), "0,255,0");
  EXPECT_EQ(at(px, 100, 100), "0,0,255");
  // The next frame: the same draw binds everything anew.
  r->end_frame();
  clear_blue();
  s.scissor_set = false;
  r->draw(s, c);
  px = picture();
  EXPECT_EQ(at(px, 100, 100), "0,255,0");
  EXPECT_EQ(at(px, 100, 20), "0,0,255");
}

namespace {

std::vector<std::uint8_t> read_bytes(fs::path const& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string stem_of(std::uint64_t key, char const* ext) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%016llx.%s", static_cast<unsigned long long>(key), ext);
  return buf;
}

DrawCall triangle_list(std::uint32_t count = 3) {
  DrawCall c;
  c.mode = 4;
  c.count = count;
  return c;
}

}  // namespace

// The first operation of a frame is a draw past the flush limit while the
// frame before, which read the static blocks, may still run: the blocks go
// with the frame being started (destroyed once its slot comes round again),
// not at its start.
TEST_P(RendererDraws, FlushAtTheStartOfAFrameKeepsTheBlocksOfTheFrameBefore) {
  clear_blue();
  put_vertices({{-.5f, -.5f, 0, 1, 0}, {.5f, -.5f, 0, 1, 0}, {0, .5f, 0, 1, 0}});
  r->draw(s, triangle_list());
  ASSERT_EQ(r->static_blocks.size(), 1u);
  VkBuffer const used = r->static_blocks[0].buffer;
  r->end_frame();
  ASSERT_FALSE(r->recording);
  r->static_bytes = 0x10000001;
  r->draw(s, triangle_list());
  EXPECT_EQ(r->draws, 2u);
  ASSERT_EQ(r->slot().retired_buffers.size(), 1u) << "destroyed at the start of the frame that retired it";
  EXPECT_EQ(r->slot().retired_buffers[0].buffer, used);
  EXPECT_EQ(at(picture(), 64, 64), "0,255,0");
}

// Three indexed draws of one frame, each with its own vertices and indices:
// every one uploads into the static blocks that the draws before it read.
TEST_P(RendererDraws, SeveralNewUploadsInOneFrame) {
  clear_blue();
  float const x0[3] = {-0.9f, -0.2f, 0.5f};
  for (std::uint32_t i = 0; i < 3; ++i) {
    put_vertices({{x0[i], -.2f, 0, 1, 0}, {x0[i] + .4f, -.2f, 0, 1, 0}, {x0[i], .2f, 0, 1, 0}}, 8 * i);
    put_indices(kIndices + 0x100 * i, 4, {8 * i, 8 * i + 1, 8 * i + 2});
    DrawCall c = triangle_list();
    c.indexed = true;
    c.index_type = 4;
    c.index_address = kIndices + 0x100 * i;
    r->draw(s, c);
  }
  EXPECT_EQ(r->draws, 3u);
  EXPECT_EQ(r->vertex_conversions, 3u);
  EXPECT_EQ(r->index_conversions, 3u);
  std::vector<std::uint8_t> const px = picture();
  for (float x : x0) {
    std::uint32_t const col = static_cast<std::uint32_t>((x + 0.1f + 1.0f) * 64.0f);
    EXPECT_EQ(at(px, col, 64), "0,255,0") << x;
  }
  EXPECT_EQ(at(px, static_cast<std::uint32_t>((-0.35f + 1.0f) * 64.0f), 64), "0,0,255");
}

// A module with a whole header and a broken body never reaches the driver:
// reported once by name, its draws skipped as a missing shader.
TEST_P(RendererDraws, CorruptModuleSkipsItsDraws) {
  std::string const stem = stem_of(zorv::support::demo_shaders()[0].key(), "vert");
  fs::path const spv = dir / "shaders" / (stem + ".spv");
  std::vector<std::uint8_t> code = read_bytes(spv);
  ASSERT_GT(code.size(), 64u);
  for (std::size_t i = 20; i < code.size(); i += 8) code[i] ^= 0x5A;
  {
    std::ofstream out(spv, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<char const*>(code.data()), static_cast<std::streamsize>(code.size()));
  }
  ASSERT_TRUE(VkRenderer::spirv_ok(code)) << "the header is whole";
  put_vertices({{-.5f, -.5f, 0, 1, 0}, {.5f, -.5f, 0, 1, 0}, {0, .5f, 0, 1, 0}});
  r->draw(s, triangle_list());
  r->draw(s, triangle_list());
  EXPECT_EQ(r->draws, 0u);
  EXPECT_EQ(r->skip_reasons, (std::map<std::string, std::uint64_t>{{"shader missing", 2}}));
  EXPECT_EQ(r->warned.count("bad SPIR-V " + stem), 1u);
}

// A target made (with the guest's contents) in a frame whose submission
// fails holds nothing on the GPU: its next use takes the guest's contents
// again.
TEST_P(RendererDraws, FailedSubmissionUploadsTheTargetsGuestContentsAgain) {
  for (std::uint32_t i = 0; i < kSize * kSize; ++i) std::memcpy(guest() + kTarget + 4 * i, "\xFF\xFF\x00\xFF", 4);
  put_vertices({{-.5f, -.5f, 0, 1, 0}, {.5f, -.5f, 0, 1, 0}, {0, .5f, 0, 1, 0}});
  r->draw(s, triangle_list());
  zorv::test::failing_submit::end_frame(*r);
  ASSERT_EQ(r->failed_submits, 1u);
  r->draw(s, triangle_list());
  std::vector<std::uint8_t> const px = picture();
  EXPECT_EQ(at(px, 64, 64), "0,255,0");
  EXPECT_EQ(at(px, 10, 120), "255,255,0");
  EXPECT_EQ(r->target_misses, 1u) << "the same image";
}

// A valid module that samples a texture its meta does not list (a cache
// half-replaced by another build) never reaches pipeline creation: reported
// once by name, its draws skipped as a missing shader.
TEST_P(RendererDraws, ModuleThatDisagreesWithItsMetaSkipsItsDraws) {
  std::string const stem = stem_of(zorv::support::demo_shaders()[1].key(), "frag");
  std::string error;
  std::vector<std::uint32_t> const words = zorv::latte::compile_glsl(
      "#version 450\n"
      "layout(set = 1, binding = 0, std140) uniform B { ivec4 d[1]; } ub0;\n"
      "layout(set = 1, binding = 32) uniform sampler2D tex0;\n"
      "layout(location = 0) in vec4 v0;\nlayout(location = 0) out vec4 o0;\n"
      "void main() { o0 = v0 * intBitsToFloat(ub0.d[0]) * texture(tex0, v0.xy); }\n",
      zorv::latte::Stage::pixel, stem, false, &error);
  ASSERT_FALSE(words.empty()) << error;
  {
    std::ofstream out(dir / "shaders" / (stem + ".spv"), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<char const*>(words.data()), static_cast<std::streamsize>(4 * words.size()));
  }
  put_vertices({{-.5f, -.5f, 0, 1, 0}, {.5f, -.5f, 0, 1, 0}, {0, .5f, 0, 1, 0}});
  testing::internal::CaptureStderr();
  r->draw(s, triangle_list());
  r->draw(s, triangle_list());
  std::string const err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(r->draws, 0u);
  EXPECT_EQ(r->skip_reasons, (std::map<std::string, std::uint64_t>{{"shader missing", 2}}));
  EXPECT_EQ(err, "renderer: shader " + stem +
                     " disagrees with its interface file: set 1 binding 32 (sampler) is not in its meta\n");
  EXPECT_TRUE(r->pipelines.empty());
}

// A pipeline that cannot be created skips its draw and records nothing; the
// next draw of the same key tries again.
TEST_P(RendererDraws, FailedPipelineIsSkippedAndTriedAgain) {
  clear_blue();
  put_vertices({{-.5f, -.5f, 0, 1, 0}, {.5f, -.5f, 0, 1, 0}, {0, .5f, 0, 1, 0}});
  VkRenderer::ShaderInfo* vs = r->shader_by_key(0, zorv::support::demo_shaders()[0].key());
  ASSERT_TRUE(vs->ok);
  VkDescriptorSetLayout const layout = vs->layout;
  vs->layout = VK_NULL_HANDLE;  // no pipeline layout: no pipeline
  r->draw(s, triangle_list());
  EXPECT_EQ(r->skip_reasons, (std::map<std::string, std::uint64_t>{{"pipeline creation failed", 1}}));
  EXPECT_FALSE(fs::exists(dir / "pipelines.bin"));
  vs->layout = layout;
  r->draw(s, triangle_list());
  EXPECT_EQ(r->draws, 1u);
  EXPECT_TRUE(fs::exists(dir / "pipelines.bin"));
  EXPECT_EQ(at(picture(), 64, 64), "0,255,0");
}

// More attributes than a pipeline takes: the draw is skipped after its
// trace lines are written.
TEST_P(RendererDraws, TooManyAttributesIsTracedBeforeTheSkip) {
  put_vertices({{-.5f, -.5f, 0, 1, 0}, {.5f, -.5f, 0, 1, 0}, {0, .5f, 0, 1, 0}});
  VkRenderer::ShaderInfo* vs = r->shader_by_key(0, zorv::support::demo_shaders()[0].key());
  std::vector<std::uint32_t> const inputs = vs->inputs;
  for (std::uint32_t k = 100; vs->inputs.size() <= 32; ++k) vs->inputs.push_back(k);
  r->set_trace(true);
  r->draw(s, triangle_list());
  vs->inputs = inputs;
  EXPECT_EQ(r->skip_reasons, (std::map<std::string, std::uint64_t>{{"too many attributes", 1}}));
  std::string const t = r->take_trace();
  EXPECT_EQ(t.rfind("draw 0: mode 4 count 3 inst 1 ", 0), 0u) << t;
  EXPECT_NE(t.find("  attr sem 130: no stream\n"), std::string::npos) << t;
}

// A warning longer than any fixed buffer is printed whole.
TEST_P(RendererDraws, LongWarningsAreWhole) {
  GuestSurface huge = target;
  huge.width = huge.height = 0xFFFFFFFFu;
  huge.image = kTarget + 0x400000;
  EXPECT_EQ(r->target(huge, false, false), nullptr);
  std::string const text = "render target 8589934590x8589934590 exceeds the device limit " +
                           std::to_string(r->device_props.limits.maxImageDimension2D);
  EXPECT_EQ(r->warned.count(text), 1u) << *r->warned.begin();
}

// Vertex and index buffers, shaders and uniform blocks that the game points
// into guest memory that is not committed: nothing there is read; a draw
// without its buffers is skipped with its own reason, the same draw over
// committed memory is drawn.
TEST_P(RendererDraws, BuffersOutsideCommittedMemorySkipTheDraw) {
  using zorv::core::GuestMemory;
  std::unique_ptr<GuestMemory> owned;
  if (GuestMemory::current() == nullptr) owned = std::make_unique<GuestMemory>();
  GuestMemory& mem = *GuestMemory::current();
  constexpr std::uint32_t kFixture = 0x10000000, kFixtureSize = 0x00200000, kUncommitted = 0x50000000;
  ASSERT_FALSE(mem.committed(kUncommitted));
  put_vertices({{-.5f, -.5f, 0, 1, 0}, {.5f, -.5f, 0, 1, 0}, {0, .5f, 0, 1, 0}});
  put_indices(kIndices, 4, {0, 1, 2});
  ASSERT_TRUE(mem.commit(kFixture, kFixtureSize));
  std::memcpy(mem.base + kFixture, guest() + kFixture, kFixtureSize);
  r.reset();
  std::string error;
  std::unique_ptr<Renderer> made = Renderer::create(presenter->vk(), mem.base, dir / "shaders", &error);
  ASSERT_TRUE(made) << error;
  r.reset(static_cast<VkRenderer*>(made.release()));

  DrawState outside = s;
  outside.attrib_buffers[0].address = kUncommitted;
  r->draw(outside, triangle_list());
  DrawCall indexed = triangle_list();
  indexed.indexed = true;
  indexed.index_type = 4;
  indexed.index_address = kUncommitted;
  r->draw(s, indexed);
  EXPECT_EQ(r->skip_reasons, (std::map<std::string, std::uint64_t>{{"index data outside committed guest memory", 1},
                                                                   {"vertex data outside committed guest memory", 1}}));
  // A shader structure there is no shader; a uniform block there reads as
  // zeros and the draw goes on.
  DrawState no_shader = s;
  no_shader.vs = kUncommitted;
  r->draw(no_shader, triangle_list());
  EXPECT_EQ(r->skip_reasons.count("shader missing"), 1u);
  indexed.index_address = kIndices;
  DrawState zero_block = s;
  zero_block.pixel.uniform_blocks[0].address = kUncommitted;
  r->draw(zero_block, indexed);
  r->set_trace(true);
  r->draw(zero_block, indexed);
  r->set_trace(false);
  EXPECT_NE(r->take_trace().find("  frag ubo 0: 50000000 size 16 (shader reads 1 vec4):\n"), std::string::npos);
  EXPECT_EQ(r->draws, 2u);
  r.reset();
}

// Only the render-pass path makes objects to begin a pass, and their
// creation can fail.
class RendererDrawsLegacy : public RendererDraws {};
INSTANTIATE_TEST_SUITE_P(Modes, RendererDrawsLegacy, ::testing::Values(true),
                         [](::testing::TestParamInfo<bool> const&) { return "Legacy"; });

namespace failing_framebuffer {
bool on = false;
VKAPI_ATTR VkResult VKAPI_CALL create(VkDevice d, VkFramebufferCreateInfo const* ci, VkAllocationCallbacks const* a,
                                      VkFramebuffer* fb) {
  if (on) return VK_ERROR_OUT_OF_HOST_MEMORY;
  return vkCreateFramebuffer(d, ci, a, fb);
}
}  // namespace failing_framebuffer

// A pass whose framebuffer cannot be made skips its draws with their own
// reason: nothing is recorded outside a pass (the layer would report it) and
// no pass is left marked open; once the framebuffer can be made the same
// draw goes through.
TEST_P(RendererDrawsLegacy, PassThatCannotBeginSkipsTheDraw) {
  namespace vkc = zorv::gfx::vkc;
  clear_blue();
  put_vertices({{-.5f, -.5f, 0, 1, 0}, {.5f, -.5f, 0, 1, 0}, {0, .5f, 0, 1, 0}});
  vkc::detail::Functions fns = vkc::detail::default_functions();
  fns.create_framebuffer = failing_framebuffer::create;
  vkc::detail::set_functions(fns);
  failing_framebuffer::on = true;
  r->draw(s, triangle_list());
  r->draw(s, triangle_list());
  failing_framebuffer::on = false;
  EXPECT_EQ(r->draws, 0u);
  EXPECT_EQ(r->skip_reasons, (std::map<std::string, std::uint64_t>{{"render pass could not begin", 2}}));
  EXPECT_FALSE(r->rendering);
  EXPECT_TRUE(r->attachments.empty());
  EXPECT_EQ(at(picture(), 64, 64), "0,0,255");
  r->draw(s, triangle_list());
  vkc::detail::set_functions(vkc::detail::default_functions());
  EXPECT_EQ(r->draws, 1u);
  EXPECT_EQ(at(picture(), 64, 64), "0,255,0");
}

// A draw to the surface of the draw before takes the target found then only
// while the target map still holds it there: a clear of the address at
// another size replaces it, and the next draw at the first size finds the
// first image again, not the one it drew into last.
TEST_P(RendererDraws, TargetReplacedAtItsAddressIsLookedUpAgain) {
  clear_blue();
  put_vertices({{-.5f, -.5f, 0, 1, 0}, {.5f, -.5f, 0, 1, 0}, {0, .5f, 0, 1, 0}});
  r->draw(s, triangle_list());
  VkRenderer::Image* const first = r->targets.at(kTarget).get();
  GuestSurface half = target;
  half.width = half.height = kSize / 2;
  float const red[4] = {1, 0, 0, 1};
  ASSERT_TRUE(r->clear_color(half, red));
  ASSERT_NE(r->targets.at(kTarget).get(), first);
  r->draw(s, triangle_list());
  EXPECT_EQ(r->draws, 2u);
  EXPECT_EQ(r->targets.at(kTarget).get(), first);
  std::vector<std::uint8_t> const px = picture();
  EXPECT_EQ(at(px, 64, 64), "0,255,0");
  EXPECT_EQ(at(px, 4, 4), "0,0,255");
}
