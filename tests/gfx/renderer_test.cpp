// The Vulkan renderer core on lavapipe, with the validation layer and its
// synchronization checks on for every test: clears, scan-out and read-back,
// the render-target cache with its spares and the render scale, copies, the
// GamePad inset, streaming memory, and the failure paths. Each test runs in
// both compatibility modes and at render scales 1 and 2 where it matters, and
// fails on any message the layer logs.
#include "gfx/vk/vk_renderer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "gfx/vk/presenter.h"
#include "gfx/vk/vk_compat.h"
#include "tests/gfx/vk_validation.h"

using zorv::gfx::GuestSurface;
using zorv::gfx::Presenter;
using zorv::gfx::Renderer;
using zorv::gfx::VkRenderer;

namespace {

constexpr std::uint32_t kRgba8 = 0x1A;
constexpr std::uint32_t kRgba8Uint = 0x11A;
constexpr std::uint32_t kR32Float = 0x80E;  // colour R32_SFLOAT
constexpr std::uint32_t kDepth32 = 0x806;
constexpr std::uint32_t kDepth16 = 0x005;

GuestSurface surface(std::uint32_t address, std::uint32_t w, std::uint32_t h, std::uint32_t format = kRgba8) {
  GuestSurface s;
  s.image = address;
  s.width = w;
  s.height = h;
  s.format = format;
  s.imageSize = w * h * 4;
  return s;
}

std::filesystem::path temp_dir(char const* name) {
  auto p = std::filesystem::temp_directory_path() / ("zorv_rend_" + std::to_string(getpid()) + "_" + name);
  std::filesystem::create_directories(p / "shaders");
  return p;
}

// A renderer on the headless device of a presenter, with the validation layer
// armed before the instance exists and its log checked once both are gone.
class RendererHarness {
 public:
  void start(bool legacy, char const* scale) {
    zorv::test::arm_validation(legacy);
    if (scale)
      setenv("ZORV_RENDER_SCALE", scale, 1);
    else
      unsetenv("ZORV_RENDER_SCALE");
    presenter = std::make_unique<Presenter>();
    ASSERT_TRUE(presenter->init("Zib-Zib", 1280, 720, true)) << "no Vulkan device: " << presenter->error;
    dir = temp_dir("cache");
    std::string error;
    std::unique_ptr<Renderer> r = Renderer::create(presenter->vk(), nullptr, dir / "shaders", &error);
    ASSERT_TRUE(r) << error;
    renderer.reset(static_cast<VkRenderer*>(r.release()));
  }
  // Destroys renderer and presenter and returns what the layer logged.
  std::string stop() {
    renderer.reset();
    presenter.reset();
    unsetenv("ZORV_RENDER_SCALE");
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return zorv::test::take_validation_messages();
  }
  std::unique_ptr<Presenter> presenter;
  std::unique_ptr<VkRenderer> renderer;
  std::filesystem::path dir;
};

struct Mode {
  bool legacy;
  int scale;
};

void PrintTo(Mode const& m, std::ostream* os) { *os << (m.legacy ? "legacy" : "modern") << ", scale " << m.scale; }

std::string mode_name(::testing::TestParamInfo<Mode> const& i) {
  return std::string(i.param.legacy ? "Legacy" : "Modern") + "Scale" + std::to_string(i.param.scale);
}

class RendererCore : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    h.start(GetParam().legacy, GetParam().scale == 1 ? nullptr : std::to_string(GetParam().scale).c_str());
    r = h.renderer.get();
  }
  void TearDown() override {
    std::string log = h.stop();
    EXPECT_EQ(log, "") << "the validation layer reported messages";
  }
  std::uint32_t scaled(std::uint32_t v) const { return v * static_cast<std::uint32_t>(GetParam().scale); }

  // Clears a new colour target, scans it out to the TV and reads the TV back.
  ::testing::AssertionResult tv_is(std::uint8_t const want[4], std::uint32_t w, std::uint32_t h2) {
    std::vector<std::uint8_t> px;
    std::uint32_t rw = 0, rh = 0;
    if (!r->read_tv(px, rw, rh)) return ::testing::AssertionFailure() << "read_tv failed";
    if (rw != w || rh != h2) return ::testing::AssertionFailure() << "TV " << rw << "x" << rh;
    for (std::size_t i = 0; i < px.size(); i += 4)
      if (std::memcmp(&px[i], want, 4) != 0)
        return ::testing::AssertionFailure() << "pixel " << i / 4 << " = " << int(px[i]) << "," << int(px[i + 1])
                                             << "," << int(px[i + 2]) << "," << int(px[i + 3]);
    return ::testing::AssertionSuccess();
  }
  RendererHarness h;
  VkRenderer* r = nullptr;
};

INSTANTIATE_TEST_SUITE_P(Modes, RendererCore,
                         ::testing::Values(Mode{false, 1}, Mode{false, 2}, Mode{true, 1}, Mode{true, 2}), mode_name);

float const kBlue[4] = {0, 0, 1, 1};
std::uint8_t const kBlue8[4] = {0, 0, 255, 255};

TEST_P(RendererCore, ClearThenScanOutReadsBackTheColour) {
  GuestSurface s = surface(0x10000000, 320, 180);
  float const mix[4] = {1.0f, 0.0f, 0.5f, 0.25f};
  ASSERT_TRUE(r->clear_color(s, mix));
  ASSERT_TRUE(r->scan_out(s, false));
  // Alpha is read back opaque; 0.5 is 127 or 128 after conversion.
  std::vector<std::uint8_t> px;
  std::uint32_t w = 0, hh = 0;
  ASSERT_TRUE(r->read_tv(px, w, hh));
  ASSERT_EQ(w, scaled(320));
  ASSERT_EQ(hh, scaled(180));
  ASSERT_EQ(px.size(), std::size_t{w} * hh * 4);
  EXPECT_EQ(px[0], 255);
  EXPECT_EQ(px[1], 0);
  EXPECT_NEAR(px[2], 128, 1);
  EXPECT_EQ(px[3], 255);
  ASSERT_TRUE(r->clear_color(s, kBlue));
  ASSERT_TRUE(r->scan_out(s, false));
  EXPECT_TRUE(tv_is(kBlue8, scaled(320), scaled(180)));
  zorv::gfx::FrameImage img = r->end_frame();
  EXPECT_NE(img.image, VK_NULL_HANDLE);
  EXPECT_EQ(img.width, scaled(320));
  EXPECT_EQ(r->tv_width, 320u);
  EXPECT_EQ(r->tv_height, 180u);
}

TEST_P(RendererCore, ReadTvBeforeAnyScanOutFails) {
  std::vector<std::uint8_t> px;
  std::uint32_t w = 7, hh = 7;
  EXPECT_FALSE(r->read_tv(px, w, hh));
  zorv::gfx::FrameImage img = r->end_frame();
  EXPECT_EQ(img.image, VK_NULL_HANDLE);
  EXPECT_EQ(img.width, 0u);
  EXPECT_EQ(img.height, 0u);
  // A scan-out of a surface that has no GPU target leaves it to the CPU.
  EXPECT_FALSE(r->scan_out(surface(0x10000000, 64, 64), false));
}

TEST_P(RendererCore, TargetsAreScaledAndReusedAtOneAddress) {
  GuestSurface s = surface(0x10100000, 64, 64);
  VkRenderer::Image* t = r->target(s, false, false);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->width, scaled(64));
  EXPECT_EQ(t->height, scaled(64));
  EXPECT_EQ(t->surface.width, 64u);  // guest sizes stay guest sizes
  EXPECT_EQ(t->surface.height, 64u);
  EXPECT_EQ(r->target_misses, 1u);
  EXPECT_EQ(r->target(s, false, false), t);
  EXPECT_EQ(r->target_misses, 1u);

  // Two formats alternating at one address: two images, then only reuse.
  GuestSurface f = surface(0x10100000, 64, 64, kR32Float);
  VkRenderer::Image* u = r->target(f, false, false);
  ASSERT_NE(u, nullptr);
  EXPECT_NE(u, t);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(r->target(s, false, false), t);
    EXPECT_EQ(r->target(f, false, false), u);
  }
  EXPECT_EQ(r->target_misses, 2u);
  EXPECT_EQ(r->spare_targets[0x10100000].size(), 1u);
  EXPECT_TRUE(r->slot().retired_images.empty());

  // Up to four spares per address are kept; the next one retires the oldest.
  std::vector<VkRenderer::Image*> made{t, u};
  for (std::uint32_t k = 0; k < 3; ++k) {
    made.push_back(r->target(surface(0x10100000, 32 + k, 16), false, false));
    ASSERT_NE(made.back(), nullptr);
  }
  EXPECT_EQ(r->spare_targets[0x10100000].size(), 4u);
  EXPECT_TRUE(r->slot().retired_images.empty());
  VkRenderer::Image* sixth = r->target(surface(0x10100000, 8, 8), false, false);
  ASSERT_NE(sixth, nullptr);
  auto const& spares = r->spare_targets[0x10100000];
  ASSERT_EQ(spares.size(), 4u);
  ASSERT_EQ(r->slot().retired_images.size(), 1u);
  EXPECT_EQ(r->slot().retired_images[0].get(), t);  // the oldest spare
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(spares[i].get(), made[i + 1]);
  EXPECT_EQ(r->target_misses, 6u);
  r->end_frame();
}

TEST_P(RendererCore, TargetsRefuseWhatTheyCannotHold) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(r->target(surface(0, 64, 64), false, false), nullptr);
  EXPECT_EQ(r->target(surface(0x10200000, 0, 64), false, false), nullptr);
  EXPECT_EQ(r->target(surface(0x10200000, 64, 0), false, false), nullptr);
  float const c[4] = {1, 1, 1, 1};
  EXPECT_FALSE(r->clear_color(surface(0x10200000, 64, 64, 0x00), c));
  EXPECT_FALSE(r->clear_color(surface(0x10200000, 64, 64, 0x00), c));
  EXPECT_FALSE(r->clear_depth_stencil(surface(0x10200000, 64, 64, 0x1A), 1.0f, 0, 1));
  // The guest gives the size; beyond the device's limit there is no image.
  std::uint32_t const limit = r->device_props.limits.maxImageDimension2D;
  EXPECT_EQ(r->target(surface(0x10200000, limit + 1, 4), false, false), nullptr);
  EXPECT_EQ(r->target(surface(0x10200000, 4, 0xFFFFFFFFu), false, false), nullptr);
  std::string err = testing::internal::GetCapturedStderr();
  std::string const once = "renderer: colour render target format 0x000 unsupported\n";
  ASSERT_NE(err.find(once), std::string::npos) << err;
  EXPECT_EQ(err.find(once, err.find(once) + 1), std::string::npos) << "printed twice:\n" << err;
  EXPECT_NE(err.find("renderer: depth render target format 0x01A unsupported\n"), std::string::npos) << err;
  EXPECT_NE(err.find("exceeds the device limit"), std::string::npos) << err;
  EXPECT_TRUE(r->targets.empty());
}

TEST_P(RendererCore, DepthClearsAndDepthTargets) {
  GuestSurface d = surface(0x10300000, 64, 32, kDepth32);
  // Nothing to clear: true, and nothing recorded.
  EXPECT_TRUE(r->clear_depth_stencil(d, 1.0f, 0, 0));
  EXPECT_TRUE(r->clear_depth_stencil(d, 1.0f, 0, 2));  // stencil on a format without one
  VkRenderer::Image* t = r->target(d, true, false);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->writes, 0u);
  EXPECT_EQ(t->aspect, VkImageAspectFlags{VK_IMAGE_ASPECT_DEPTH_BIT});
  EXPECT_TRUE(r->clear_depth_stencil(d, 0.5f, 0, 1));
  EXPECT_EQ(t->writes, 1u);
  EXPECT_TRUE(r->clear_depth_stencil(d, 0.5f, 0, 3));  // the second clear is ordered after the first
  EXPECT_EQ(t->writes, 2u);
  GuestSurface ds = surface(0x10310000, 64, 32, 0x011);
  VkRenderer::Image* u = r->target(ds, true, false);
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->format, r->depth_stencil_format);
  EXPECT_EQ(u->aspect, VkImageAspectFlags{VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT});
  EXPECT_TRUE(r->clear_depth_stencil(ds, 1.0f, 0x7F, 3));
  // A depth target reads back as nothing, and so does an address without one.
  std::vector<std::uint8_t> px;
  std::uint32_t w = 0, hh = 0;
  EXPECT_FALSE(r->read_target(0x10300000, px, w, hh));
  EXPECT_FALSE(r->read_target(0x10390000, px, w, hh));
  EXPECT_FALSE(r->scan_out(d, false));  // depth cannot be shown
  r->end_frame();
}

TEST_P(RendererCore, CopiesBetweenTargets) {
  GuestSurface a = surface(0x10400000, 64, 48);
  GuestSurface b = surface(0x10410000, 64, 48);
  float const green[4] = {0, 1, 0, 1};
  ASSERT_TRUE(r->clear_color(a, green));
  ASSERT_TRUE(r->clear_color(b, kBlue));
  ASSERT_TRUE(r->copy_surface(a, 0, b, 0));
  std::vector<std::uint8_t> px;
  std::uint32_t w = 0, hh = 0;
  ASSERT_TRUE(r->read_target(b.image, px, w, hh));
  EXPECT_EQ(w, scaled(64));
  EXPECT_EQ(hh, scaled(48));
  std::uint8_t const green8[4] = {0, 255, 0, 255};
  for (std::size_t i = 0; i < px.size(); i += 4) ASSERT_EQ(std::memcmp(&px[i], green8, 4), 0) << "pixel " << i / 4;

  // The same image and slice: done without recording anything.
  VkRenderer::Image* ta = r->targets.at(a.image).get();
  std::uint64_t const writes = ta->writes;
  VkImageLayout const layout = ta->layout;
  EXPECT_TRUE(r->copy_surface(a, 0, a, 0));
  EXPECT_EQ(ta->writes, writes);
  EXPECT_EQ(ta->layout, layout);

  // A blit to another size keeps the colour.
  GuestSurface small = surface(0x10420000, 16, 16);
  ASSERT_TRUE(r->copy_surface(a, 0, small, 0));
  ASSERT_TRUE(r->read_target(small.image, px, w, hh));
  EXPECT_EQ(w, scaled(16));
  EXPECT_EQ(std::memcmp(&px[0], green8, 4), 0);

  // A format the device may not filter linearly is blitted with nearest
  // filtering (the layer would report a linear blit it cannot do).
  GuestSurface f32 = surface(0x10440000, 64, 64, kR32Float);
  ASSERT_TRUE(r->clear_color(f32, green));
  EXPECT_TRUE(r->copy_surface(f32, 0, surface(0x10450000, 16, 16, kR32Float), 0));

  // Slices other than 0, and a source without a GPU image: the caller copies
  // guest memory, so the destination's GPU copy is dropped.
  EXPECT_FALSE(r->copy_surface(a, 1, b, 0));
  EXPECT_EQ(r->targets.count(b.image), 0u);
  ASSERT_NE(r->target(b, false, false), nullptr);
  EXPECT_FALSE(r->copy_surface(surface(0x10430000, 64, 48), 0, b, 0));
  EXPECT_EQ(r->targets.count(b.image), 0u);
  // A destination format the renderer cannot hold: the same.
  ASSERT_NE(r->target(b, false, false), nullptr);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(r->copy_surface(a, 0, surface(b.image, 64, 48, 0x00), 0));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(r->targets.count(b.image), 0u);
  r->end_frame();
}

TEST_P(RendererCore, CopiesThatCannotBeMadeReturnFalse) {
  // Depth between different formats or sizes cannot be blitted.
  GuestSurface d32 = surface(0x10500000, 64, 64, kDepth32);
  GuestSurface d16 = surface(0x10510000, 64, 64, kDepth16);
  ASSERT_TRUE(r->clear_depth_stencil(d32, 1.0f, 0, 1));
  EXPECT_FALSE(r->copy_surface(d32, 0, d16, 0));
  EXPECT_EQ(r->targets.count(d16.image), 0u);
  // Depth of equal format and size is copied.
  GuestSurface d32b = surface(0x10520000, 64, 64, kDepth32);
  EXPECT_TRUE(r->copy_surface(d32, 0, d32b, 0));
  // Integer and normalised colour cannot be blitted into each other, and an
  // integer target cannot be converted for the screen.
  GuestSurface ui = surface(0x10530000, 64, 64, kRgba8Uint);
  float const one[4] = {1, 1, 1, 1};
  ASSERT_TRUE(r->clear_color(ui, one));
  EXPECT_FALSE(r->copy_surface(ui, 0, surface(0x10540000, 32, 32), 0));
  EXPECT_FALSE(r->scan_out(ui, false));
  std::vector<std::uint8_t> px;
  std::uint32_t w = 0, hh = 0;
  EXPECT_FALSE(r->read_target(ui.image, px, w, hh));
  r->end_frame();
}

TEST_P(RendererCore, GamePadInsetLandsBottomRight) {
  GuestSurface tv = surface(0x10600000, 1280, 720);
  GuestSurface pad = surface(0x10700000, 854, 480);
  float const red[4] = {1, 0, 0, 1};
  float const green[4] = {0, 1, 0, 1};
  ASSERT_TRUE(r->clear_color(tv, red));
  ASSERT_TRUE(r->clear_color(pad, green));
  ASSERT_TRUE(r->scan_out(tv, false));
  ASSERT_TRUE(r->scan_out(pad, true));
  r->set_gamepad_view(1);
  zorv::gfx::FrameImage img = r->end_frame();
  ASSERT_NE(img.image, VK_NULL_HANDLE);
  EXPECT_EQ(img.image, r->tv_image->image);
  std::vector<std::uint8_t> px;
  std::uint32_t w = 0, hh = 0;
  ASSERT_TRUE(r->read_tv(px, w, hh));
  ASSERT_EQ(w, scaled(1280));
  ASSERT_EQ(hh, scaled(720));
  zorv::gfx::InsetRect want = zorv::gfx::inset_rect(w, hh, scaled(854), scaled(480));
  if (GetParam().scale == 1) {
    EXPECT_EQ(want.x0, 876);
    EXPECT_EQ(want.y0, 485);
    EXPECT_EQ(want.x1, 1260);
    EXPECT_EQ(want.y1, 700);
  }
  std::size_t wrong = 0;
  for (std::uint32_t y = 0; y < hh; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      bool const inside = std::int32_t(x) >= want.x0 && std::int32_t(x) < want.x1 && std::int32_t(y) >= want.y0 &&
                          std::int32_t(y) < want.y1;
      std::uint8_t const* p = &px[(std::size_t{y} * w + x) * 4];
      wrong += inside ? !(p[0] == 0 && p[1] == 255 && p[2] == 0) : !(p[0] == 255 && p[1] == 0 && p[2] == 0);
    }
  EXPECT_EQ(wrong, 0u);
  // GamePad only: the frame is the GamePad picture.
  r->set_gamepad_view(2);
  img = r->end_frame();
  EXPECT_EQ(img.image, r->pad_image->image);
  EXPECT_EQ(img.width, scaled(854));
}

TEST_P(RendererCore, StreamingMemoryIsSubAllocated) {
  r->begin();
  VkRenderer::FrameSlot& s = r->slot();
  ASSERT_TRUE(s.stream.empty());  // nothing was streamed before the first frame
  VkRenderer::Alloc a = r->alloc(10, 16);
  ASSERT_NE(a.buffer, VK_NULL_HANDLE);
  EXPECT_EQ(a.offset, 0u);
  VkRenderer::Alloc b = r->alloc(100, 256);
  EXPECT_EQ(b.buffer, a.buffer);
  EXPECT_EQ(b.offset, 256u);
  EXPECT_EQ(b.data, a.data + 256);
  ASSERT_EQ(s.stream.size(), 1u);
  EXPECT_EQ(s.stream[0].size, 32ull << 20);
  VkRenderer::Alloc c = r->alloc(3, 7);  // any positive alignment
  EXPECT_EQ(c.offset % 7, 0u);
  VkRenderer::Alloc big = r->alloc(40ull << 20, 16);
  ASSERT_NE(big.buffer, VK_NULL_HANDLE);
  EXPECT_EQ(big.offset, 0u);
  ASSERT_EQ(s.stream.size(), 2u);
  EXPECT_EQ(s.stream.back().size, 40ull << 20);
  std::memset(big.data, 0xAB, 40ull << 20);
  // The static copy goes through streaming memory into a device-local block.
  std::vector<std::uint8_t> data(1000, 7);
  VkRenderer::Alloc st = r->upload_static(data.data(), data.size(), VK_PIPELINE_STAGE_2_VERTEX_ATTRIBUTE_INPUT_BIT,
                                          VK_ACCESS_2_VERTEX_ATTRIBUTE_READ_BIT);
  ASSERT_NE(st.buffer, VK_NULL_HANDLE);
  EXPECT_EQ(st.data, nullptr);
  EXPECT_EQ(r->static_bytes, 64ull << 20);
  VkRenderer::Alloc st2 = r->upload_static(data.data(), data.size(), VK_PIPELINE_STAGE_2_VERTEX_ATTRIBUTE_INPUT_BIT,
                                           VK_ACCESS_2_VERTEX_ATTRIBUTE_READ_BIT);
  EXPECT_EQ(st2.offset, 1024u);
  r->end_frame();
  // Two frames later the slot's blocks are empty again and stay allocated.
  r->end_frame();
  std::size_t const samples = r->stream_mib.size();
  r->begin();
  EXPECT_EQ(s.stream.size(), 2u);
  for (auto const& blk : s.stream) EXPECT_EQ(blk.used, 0u);
  // Beginning the slot again took its frame's figures: the streaming memory
  // it used and, with timestamps, its GPU time.
  ASSERT_NE(r->query_pool, VK_NULL_HANDLE) << "lavapipe has timestamps";
  ASSERT_EQ(r->stream_mib.size(), samples + 1);
  EXPECT_GT(r->stream_mib.back(), 40.0f);
  EXPECT_EQ(r->gpu_ms.size(), r->stream_mib.size());
  EXPECT_GE(r->gpu_ms.back(), 0.0f);
  r->end_frame();
}

TEST_P(RendererCore, ViewsAndSnapshotsAreCached) {
  GuestSurface s = surface(0x10800000, 32, 32);
  float const c[4] = {0.5f, 0.5f, 0.5f, 1};
  ASSERT_TRUE(r->clear_color(s, c));
  VkRenderer::Image& t = *r->targets.at(s.image);
  VkComponentMapping const id{};
  VkImageView v = r->view(t, VK_IMAGE_VIEW_TYPE_2D, id, 0);
  ASSERT_NE(v, VK_NULL_HANDLE);
  EXPECT_EQ(r->view(t, VK_IMAGE_VIEW_TYPE_2D, id, VK_IMAGE_ASPECT_COLOR_BIT), v);
  VkComponentMapping const bgra{VK_COMPONENT_SWIZZLE_B, VK_COMPONENT_SWIZZLE_G, VK_COMPONENT_SWIZZLE_R,
                                VK_COMPONENT_SWIZZLE_A};
  EXPECT_NE(r->view(t, VK_IMAGE_VIEW_TYPE_2D, bgra, 0), v);
  EXPECT_EQ(t.views.size(), 2u);
  VkRenderer::Image& copy = r->snapshot(t);
  EXPECT_NE(&copy, &t);
  EXPECT_EQ(&r->snapshot(t), &copy);
  EXPECT_EQ(copy.layout, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
  EXPECT_EQ(t.layout, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
  EXPECT_NE(r->descriptor_set(r->set_layouts.at("")), VK_NULL_HANDLE);
  r->end_frame();
}

TEST(RendererTables, RenderScaleFromTheEnvironment) {
  struct Case {
    char const* value;
    float want;
  };
  Case const cases[] = {
      {nullptr, 1.0f}, {"1", 1.0f},     {"2", 2.0f},     {"1.5x", 1.5f},  {" 0.5", 0.5f}, {"+3", 3.0f},
      {"8", 4.0f},     {"0.1", 0.25f},  {"-2", 0.25f},   {"abc", 0.25f},  {"", 0.25f},   {"inf", 4.0f},
      {"-inf", 0.25f}, {"nan", 0.25f},  {"1e400", 4.0f}, {"1e-400", 0.25f}, {"\n2", 2.0f}, {"0x2", 2.0f},
  };
  for (Case const& k : cases)
    EXPECT_EQ(zorv::gfx::parse_render_scale(k.value), k.want) << (k.value ? k.value : "(unset)");
}

TEST(RendererTables, GamePadInsetRectangle) {
  struct Case {
    std::uint32_t W, H, w, h;
    zorv::gfx::InsetRect want;
  };
  Case const cases[] = {
      {1280, 720, 854, 480, {876, 485, 1260, 700}},
      {2560, 1440, 1708, 960, {1752, 969, 2520, 1400}},
      // A very tall GamePad picture is clamped to the top of the TV picture.
      {1280, 720, 10, 10000, {876, 0, 1260, 700}},
      // A GamePad height whose product with the inset width overflows 32 bits.
      {16384, 16384, 1, 0xFFFFFFFFu, {11213, 0, 16128, 16128}},
      // Sizes beyond what a blit can address give no inset.
      {4000000000u, 100, 4000000000u, 100, {}},
      // Too small to hold an inset.
      {3, 3, 1, 1, {}},
  };
  for (Case const& k : cases) {
    zorv::gfx::InsetRect got = zorv::gfx::inset_rect(k.W, k.H, k.w, k.h);
    EXPECT_EQ(got.x0, k.want.x0) << k.W << "x" << k.H;
    EXPECT_EQ(got.y0, k.want.y0) << k.W << "x" << k.H;
    EXPECT_EQ(got.x1, k.want.x1) << k.W << "x" << k.H;
    EXPECT_EQ(got.y1, k.want.y1) << k.W << "x" << k.H;
  }
}

TEST(RendererTables, FormatsAndTopologies) {
  struct Case {
    std::uint32_t gx2;
    VkFormat want;
    std::uint32_t bytes;
    bool compressed;
  };
  Case const cases[] = {
      {0x01A, VK_FORMAT_R8G8B8A8_UNORM, 4, false},      {0x41A, VK_FORMAT_R8G8B8A8_SRGB, 4, false},
      {0x11A, VK_FORMAT_R8G8B8A8_UINT, 4, false},       {0x21A, VK_FORMAT_R8G8B8A8_SNORM, 4, false},
      {0x005, VK_FORMAT_R16_UNORM, 2, false},           {0x805, VK_FORMAT_R16_SFLOAT, 2, false},
      {0x30D, VK_FORMAT_R32_SINT, 4, false},            {0x80E, VK_FORMAT_R32_SFLOAT, 4, false},
      {0x81F, VK_FORMAT_R16G16B16A16_SFLOAT, 8, false}, {0x822, VK_FORMAT_R32G32B32A32_SFLOAT, 16, false},
      {0x431, VK_FORMAT_BC1_RGBA_SRGB_BLOCK, 8, true},  {0x235, VK_FORMAT_BC5_SNORM_BLOCK, 16, true},
      {0x000, VK_FORMAT_UNDEFINED, 0, false},           {0x03F, VK_FORMAT_UNDEFINED, 0, false},
  };
  for (Case const& k : cases) {
    zorv::gfx::FormatDesc d = zorv::gfx::color_format(k.gx2);
    EXPECT_EQ(d.format, k.want) << std::hex << k.gx2;
    EXPECT_EQ(d.bytes, k.bytes) << std::hex << k.gx2;
    EXPECT_EQ(d.compressed, k.compressed) << std::hex << k.gx2;
  }
  EXPECT_EQ(zorv::gfx::color_format(0x0A).swizzle.r, VK_COMPONENT_SWIZZLE_B);
  EXPECT_EQ(zorv::gfx::color_format(0x0B).swizzle.r, VK_COMPONENT_SWIZZLE_A);
  EXPECT_EQ(zorv::gfx::topology(0x01), VK_PRIMITIVE_TOPOLOGY_POINT_LIST);
  EXPECT_EQ(zorv::gfx::topology(0x12), VK_PRIMITIVE_TOPOLOGY_LINE_STRIP);
  EXPECT_EQ(zorv::gfx::topology(0x05), VK_PRIMITIVE_TOPOLOGY_TRIANGLE_FAN);
  EXPECT_EQ(zorv::gfx::topology(0x06), VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP);
  EXPECT_EQ(zorv::gfx::topology(0x13), VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST);
}

TEST(RendererSetUp, NoDeviceGivesNoRenderer) {
  std::string error;
  EXPECT_EQ(Renderer::create(zorv::gfx::VulkanContext{}, nullptr, "/tmp/shaders", &error), nullptr);
  EXPECT_EQ(error, "no Vulkan device");
}

// pipeline_cache.bin reaches the driver only when its header names this
// device; anything else starts an empty cache.
TEST(RendererSetUp, PipelineCacheFileMustMatchTheDevice) {
  RendererHarness h;
  h.start(false, nullptr);
  VkRenderer& r = *h.renderer;
  std::size_t n = 0;
  ASSERT_EQ(vkGetPipelineCacheData(r.device, r.pipeline_cache, &n, nullptr), VK_SUCCESS);
  std::vector<std::uint8_t> data(n);
  ASSERT_EQ(vkGetPipelineCacheData(r.device, r.pipeline_cache, &n, data.data()), VK_SUCCESS);
  data.resize(n);
  EXPECT_TRUE(zorv::gfx::pipeline_cache_matches(data, r.device_props));
  auto changed = [&](std::size_t at) {
    std::vector<std::uint8_t> d = data;
    d[at] ^= 0x5A;
    return d;
  };
  EXPECT_FALSE(zorv::gfx::pipeline_cache_matches(changed(0), r.device_props));   // header length
  EXPECT_FALSE(zorv::gfx::pipeline_cache_matches(changed(4), r.device_props));   // header version
  EXPECT_FALSE(zorv::gfx::pipeline_cache_matches(changed(8), r.device_props));   // vendor
  EXPECT_FALSE(zorv::gfx::pipeline_cache_matches(changed(12), r.device_props));  // device
  EXPECT_FALSE(zorv::gfx::pipeline_cache_matches(changed(20), r.device_props));  // cache UUID
  EXPECT_FALSE(zorv::gfx::pipeline_cache_matches(std::vector<std::uint8_t>(data.begin(), data.begin() + 20),
                                                 r.device_props));
  EXPECT_FALSE(zorv::gfx::pipeline_cache_matches({}, r.device_props));
  std::filesystem::path const dir = h.dir;
  h.renderer.reset();
  // A foreign file in the cache folder is not handed to the driver.
  {
    std::vector<std::uint8_t> foreign = changed(8);
    std::ofstream(dir / "pipeline_cache.bin", std::ios::binary)
        .write(reinterpret_cast<char const*>(foreign.data()), static_cast<std::streamsize>(foreign.size()));
  }
  std::string error;
  std::unique_ptr<Renderer> again = Renderer::create(h.presenter->vk(), nullptr, dir / "shaders", &error);
  EXPECT_TRUE(again) << error;
  again.reset();
  // A pipe of that name is not read (it would block set-up for ever).
  std::filesystem::remove(dir / "pipeline_cache.bin");
  ASSERT_EQ(mkfifo((dir / "pipeline_cache.bin").c_str(), 0600), 0);
  auto made = std::async(std::launch::async,
                         [&] { return Renderer::create(h.presenter->vk(), nullptr, dir / "shaders", &error); });
  if (made.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "set-up blocks on a pipe named pipeline_cache.bin";
    std::_Exit(1);
  }
  EXPECT_TRUE(made.get()) << error;
  EXPECT_EQ(h.stop(), "");
}

// A frame whose submission fails must not leave its slot's fence unsignalled,
// or the next frame in that slot waits for ever. Both fallbacks: the empty
// batch that signals the fence, and a fresh signalled fence when even that
// cannot be submitted.
TEST_P(RendererCore, FailedSubmissionDoesNotHangTheNextFrame) {
  auto fns = zorv::gfx::vkc::detail::default_functions();
  fns.queue_submit = zorv::test::failing_submit::submit;
  zorv::gfx::vkc::detail::set_functions(fns);
  GuestSurface s = surface(0x10900000, 64, 64);
  for (int fails : {1, 2}) {
    ASSERT_TRUE(r->clear_color(s, kBlue));
    ASSERT_TRUE(r->scan_out(s, false));
    zorv::test::failing_submit::failures = fails;
    testing::internal::CaptureStderr();
    zorv::gfx::FrameImage img = r->end_frame();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(img.image, VK_NULL_HANDLE) << "a frame that was not submitted is not shown";
    EXPECT_EQ(zorv::test::failing_submit::failures.load(), 0);
    if (fails == 1) {
      EXPECT_NE(err.find("renderer: frame submission failed"), std::string::npos) << err;
    }
    // Two more frames reuse both slots; each begin waits on its fence.
    auto next = std::async(std::launch::async, [&] {
      for (int i = 0; i < 2; ++i) {
        r->clear_color(s, kBlue);
        r->scan_out(s, false);
        if (r->end_frame().image == VK_NULL_HANDLE) return false;
      }
      return true;
    });
    if (next.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "the frame after a failed submission waits for ever";
      std::_Exit(1);
    }
    EXPECT_TRUE(next.get());
  }
  EXPECT_EQ(r->failed_submits, 2u);
  zorv::gfx::vkc::detail::set_functions(zorv::gfx::vkc::detail::default_functions());
  EXPECT_TRUE(tv_is(kBlue8, scaled(64), scaled(64)));
}

// The placeholder images are cleared in the first frame; when its submission
// fails, the next frame clears them again before anything samples them.
TEST_P(RendererCore, PlaceholdersOfAFailedFirstFrameAreClearedAgain) {
  zorv::test::failing_submit::end_frame(*r);
  ASSERT_EQ(r->failed_submits, 1u);
  r->begin();
  for (VkRenderer::Image* img : {r->dummy_1d.get(), r->dummy_2d.get(), r->dummy_cube.get(), r->dummy_depth.get()}) {
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(img->layout, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
  }
  EXPECT_EQ(r->end_frame().image, VK_NULL_HANDLE);
  EXPECT_EQ(r->failed_submits, 1u);
}

// Streaming memory that cannot be had gives an empty allocation and one
// warning; the callers skip their work instead of writing through null.
TEST(RendererSetUp, StreamingMemoryThatCannotBeHadIsEmpty) {
  RendererHarness h;
  h.start(false, nullptr);
  VkRenderer& r = *h.renderer;
  testing::internal::CaptureStderr();
  VkRenderer::Alloc a = r.alloc(std::uint64_t{1} << 62, 16);
  VkRenderer::Alloc b = r.alloc(std::uint64_t{1} << 61, 16);  // warned once for both
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(a.buffer, VK_NULL_HANDLE);
  EXPECT_EQ(a.data, nullptr);
  EXPECT_EQ(b.buffer, VK_NULL_HANDLE);
  std::string const line = "renderer: streaming memory could not be allocated\n";
  EXPECT_EQ(err, line);
  std::vector<std::uint8_t> data(64, 1);
  testing::internal::CaptureStderr();
  VkRenderer::Alloc s = r.upload_static(data.data(), std::uint64_t{1} << 62,
                                        VK_PIPELINE_STAGE_2_VERTEX_ATTRIBUTE_INPUT_BIT,
                                        VK_ACCESS_2_VERTEX_ATTRIBUTE_READ_BIT);
  err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(s.buffer, VK_NULL_HANDLE);
  EXPECT_EQ(err, "renderer: static memory could not be allocated\n");
  EXPECT_TRUE(r.static_blocks.empty());
  r.end_frame();
  EXPECT_EQ(h.stop(), "");
}

// The internal resolution is announced only when it is not 1.
TEST(RendererSetUp, ResolutionLine) {
  struct Case {
    char const* value;
    char const* line;
  };
  Case const cases[] = {{nullptr, ""}, {"1", ""}, {"2", "renderer: internal resolution 2.00x\n"},
                        {"8", "renderer: internal resolution 4.00x\n"},
                        {"junk", "renderer: internal resolution 0.25x\n"}};
  for (Case const& k : cases) {
    RendererHarness h;
    testing::internal::CaptureStdout();
    h.start(false, k.value);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, k.line) << (k.value ? k.value : "(unset)");
    EXPECT_EQ(h.stop(), "");
  }
}

// Depth clear values come from the guest: outside 0 to 1 they are clamped
// unless the device lifts that limit, and NaN never reaches the device.
TEST(RendererSetUp, DepthClearValuesTheDeviceAccepts) {
  for (bool unrestricted : {true, false}) {
    if (unrestricted)
      unsetenv("ZORV_NO_DEPTH_RANGE");
    else
      setenv("ZORV_NO_DEPTH_RANGE", "1", 1);
    RendererHarness h;
    h.start(false, nullptr);
    EXPECT_EQ(h.presenter->vk().depth_range_unrestricted, unrestricted);
    GuestSurface d = surface(0x10A00000, 16, 16, kDepth32);
    for (float v : {2.0f, -1.0f, std::nanf(""), 0.5f}) EXPECT_TRUE(h.renderer->clear_depth_stencil(d, v, 0, 1));
    h.renderer->end_frame();
    EXPECT_EQ(h.stop(), "") << "unrestricted " << unrestricted;
  }
  unsetenv("ZORV_NO_DEPTH_RANGE");
}

// The harness itself: two clears of one image without a barrier between
// them must reach the log as a synchronization hazard, so a clean log means
// the checks ran.
TEST(RendererValidation, HarnessCatchesAWriteAfterWriteHazard) {
  for (bool legacy : {false, true}) {
    RendererHarness h;
    h.start(legacy, nullptr);
    VkRenderer& r = *h.renderer;
    auto img = r.create_image(VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_TYPE_2D, 8, 8, 1, false,
                              VK_IMAGE_USAGE_TRANSFER_DST_BIT, VK_IMAGE_ASPECT_COLOR_BIT, 1);
    ASSERT_TRUE(img);
    r.begin();
    r.transition(*img, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    VkClearColorValue v{};
    VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdClearColorImage(r.slot().cmd, img->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &v, 1, &range);
    vkCmdClearColorImage(r.slot().cmd, img->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &v, 1, &range);
    r.end_frame();
    r.retire(std::move(img));
    std::string log = h.stop();
    EXPECT_NE(log.find("SYNC-HAZARD-WRITE-AFTER-WRITE"), std::string::npos) << "legacy " << legacy << ":\n" << log;
  }
}

}  // namespace
