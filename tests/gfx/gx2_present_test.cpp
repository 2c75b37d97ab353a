// Frame end with a real presenter (a window under Xvfb on lavapipe): the
// registration with the Vulkan renderer, pacing to the display, and what each
// frame end presents.
#include <SDL3/SDL.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "gfx/vk/presenter.h"
#include "tests/gfx/gx2_env_test.h"

namespace zorv::test {
namespace {

namespace d = gfx::detail;

// The centre pixel of a 32-bit bottom-up BMP as {r, g, b}.
bool centre_pixel(std::string const& path, int rgb[3]) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (b.size() < 54) return false;
  auto u32 = [&](std::size_t at) {
    return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
           std::uint32_t(b[at + 3]) << 24;
  };
  std::uint32_t off = u32(10), w = u32(18), h = u32(22);
  std::size_t at = off + (std::size_t{h / 2} * w + w / 2) * 4;
  if (at + 3 > b.size()) return false;
  rgb[0] = b[at + 2], rgb[1] = b[at + 1], rgb[2] = b[at];
  return true;
}

TEST(Gx2Present, FrameEndPresentsOnTheWindow) {
  gx2_env(false);
  char const* display = std::getenv("DISPLAY");
  ASSERT_TRUE(display && *display) << "no DISPLAY: window tests run under xvfb-run";
  gfx::Presenter p;
  for (int attempt = 0;; ++attempt) {
    if (p.init("Zib-Zib", 320, 240, false)) break;
    ASSERT_TRUE(p.error.rfind("SDL_Init: ", 0) == 0 && attempt < 30) << p.error;
    SDL_Delay(100);
  }
  os::Runtime& r = os::rt();
  r.presenter = &p;
  unsetenv("ZORV_FPS");
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  gfx::register_gx2(r);
  std::string err = testing::internal::GetCapturedStderr();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(err, "");
  ASSERT_TRUE(d::g_renderer) << "the Vulkan renderer on the presenter's device";
  char line[64];
  std::snprintf(line, sizeof line, "frame pacing: %.0f FPS (ZORV_FPS)\n", p.refresh_rate());
  EXPECT_EQ(out, line);
  EXPECT_EQ(d::g_target_fps, p.refresh_rate());
  setenv("ZORV_FPS", "max", 1);
  testing::internal::CaptureStdout();
  d::read_frame_environment(r);
  testing::internal::GetCapturedStdout();

  std::string shot = (std::filesystem::temp_directory_path() / ("zorv_gx2_shot_" + std::to_string(getpid()) + ".bmp")).string();
  auto present = [&](int rgb[3]) {
    std::remove(shot.c_str());
    p.capture(shot);
    std::uint64_t before = p.frames_presented();
    testing::internal::CaptureStdout();
    call("gx2.GX2SwapScanBuffers", {});
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(p.frames_presented(), before + 1);
    ASSERT_TRUE(centre_pixel(shot, rgb));
  };
  // Nothing rendered and no CPU picture: the clear colour.
  int rgb[3];
  present(rgb);
  // (the presenter's colour handling decides the exact bytes: a dark
  // blue-grey, red below green below blue)
  EXPECT_LT(rgb[0], rgb[2]);
  EXPECT_LE(rgb[0], rgb[1]);
  EXPECT_LE(rgb[1], rgb[2]);
  EXPECT_LT(rgb[2], 64);
  // A CPU TV picture is shown when the GPU gave none.
  {
    d::StateLock lock;
    d::g_tv_image.assign(16 * 16 * 4, 0);
    for (std::size_t i = 0; i < d::g_tv_image.size(); i += 4) d::g_tv_image[i] = 255, d::g_tv_image[i + 3] = 255;
    d::g_tv_w = 16;
    d::g_tv_h = 16;
  }
  present(rgb);
  EXPECT_GT(rgb[0], 240);
  EXPECT_LT(rgb[1], 16);
  EXPECT_LT(rgb[2], 16);
  // A picture the renderer scanned out wins over the CPU picture.
  {
    d::StateLock lock;
    gfx::GuestSurface s;
    s.image = 0x10000000;
    s.width = 64;
    s.height = 32;
    s.format = 0x1A;
    float const green[4] = {0, 1, 0, 1};
    ASSERT_TRUE(d::g_renderer->clear_color(s, green));
    ASSERT_TRUE(d::g_renderer->scan_out(s, false));
  }
  present(rgb);
  EXPECT_LT(rgb[0], 16);
  EXPECT_GT(rgb[1], 240);
  EXPECT_LT(rgb[2], 16);
  {
    d::StateLock lock;
    d::g_tv_image.clear();
    d::g_tv_w = d::g_tv_h = 0;
  }
  std::remove(shot.c_str());
  // The renderer holds objects of the presenter's device: it goes first.
  gfx::shutdown_gx2();
  r.presenter = nullptr;
}

}  // namespace
}  // namespace zorv::test
