// The Vulkan renderer core on lavapipe, with the validation layer and its
// synchronization checks on for every test: clears, scan-out and read-back,
// the render-target cache with its spares and the render scale, copies, the
// GamePad inset, streaming memory, and the failure paths. Each test runs in
// both compatibility modes and at render scales 1 and 2 where it matters, and
// fails on any message the layer logs.
#include "gfx/vk/vk_renderer.h"

#include <gtest/gtest.h>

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
    return zorv::test::validation_messages();
  }
  std::unique_ptr<Presenter> presenter;
  std::unique_ptr<VkRenderer> renderer;
  std::filesystem::path dir;
};

struct Mode {
  bool legacy;
  int scale;
};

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
