// The post effects on lavapipe with the validation layer and its
// synchronization checks on: every module compiles at set-up, each effect
// changes a small synthetic scene the way it should (and leaves what it
// should alone), the switches change only at frame end, and the failure
// paths skip their pass. Both compatibility modes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gfx/vk/effect_shaders.h"
#include "gfx/vk/presenter.h"
#include "gfx/vk/vk_renderer.h"
#include "latte/shader_cache.h"
#include "tests/gfx/vk_validation.h"

using zorv::gfx::GuestSurface;
using zorv::gfx::Presenter;
using zorv::gfx::Renderer;
using zorv::gfx::VkRenderer;
using Image = VkRenderer::Image;

namespace {

constexpr std::uint32_t kN = 96;  // scene size of the synthetic scenes

// Eye depth z (in near-plane units) as the depth-buffer value the effects read.
float raw_depth(float z) { return 1.0f - 2.0f / z; }

class Effects : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { start(); }
  // Sets the renderer up with these effect sources in place of the built-in
  // ones, keeping what set-up printed.
  void start(std::map<std::string, std::string> const& sources = {}) {
    zorv::test::arm_validation(GetParam());
    presenter = std::make_unique<Presenter>();
    ASSERT_TRUE(presenter->init("Zib-Zib", 1280, 720, true)) << "no Vulkan device: " << presenter->error;
    dir = std::filesystem::temp_directory_path() / ("zorv_fx_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir / "shaders");
    r = std::make_unique<VkRenderer>(presenter->vk(), nullptr, dir / "shaders");
    for (auto const& [name, glsl] : sources) r->fx_sources[name] = glsl;
    std::string error;
    std::fflush(stdout);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    bool const ok = r->init(&error);
    std::fflush(stdout);
    std::fflush(stderr);
    startup_out = ::testing::internal::GetCapturedStdout();
    startup_err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ok) << error;
  }
  void TearDown() override {
    for (auto& img : own) r->retire(std::move(img));
    r.reset();
    presenter.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    EXPECT_EQ(zorv::test::take_validation_messages(), "") << "the validation layer reported messages";
  }

  Image* upload(VkFormat format, VkImageAspectFlags aspect, VkImageUsageFlags usage, std::uint32_t w,
                std::uint32_t h, void const* data, std::size_t bytes) {
    own.push_back(r->create_image(format, VK_IMAGE_TYPE_2D, w, h, 1, false,
                                  usage | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
                                      VK_IMAGE_USAGE_SAMPLED_BIT,
                                  aspect, 1));
    Image* img = own.back().get();
    EXPECT_NE(img, nullptr);
    if (img == nullptr) return nullptr;
    r->begin();
    r->end_rendering();
    VkRenderer::Alloc a = r->alloc(bytes, 16);
    EXPECT_NE(a.buffer, VK_NULL_HANDLE);
    std::memcpy(a.data, data, bytes);
    r->transition(*img, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    VkBufferImageCopy c{};
    c.bufferOffset = a.offset;
    c.imageSubresource = {aspect & VK_IMAGE_ASPECT_DEPTH_BIT ? VkImageAspectFlags{VK_IMAGE_ASPECT_DEPTH_BIT} : aspect,
                          0, 0, 1};
    c.imageExtent = {w, h, 1};
    vkCmdCopyBufferToImage(r->slot().cmd, a.buffer, img->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &c);
    return img;
  }
  // An RGBA8 scene colour from a function of the texel.
  template <typename F>
  Image* color(F f, VkFormat format = VK_FORMAT_R8G8B8A8_UNORM, std::uint32_t n = kN) {
    std::vector<std::uint8_t> px(std::size_t{n} * n * 4);
    for (std::uint32_t y = 0; y < n; ++y)
      for (std::uint32_t x = 0; x < n; ++x) f(x, y, &px[(std::size_t{y} * n + x) * 4]);
    return upload(format, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT, n, n, px.data(), px.size());
  }
  Image* grey(std::uint8_t v, std::uint32_t n = kN) {
    return color([v](std::uint32_t, std::uint32_t, std::uint8_t* p) { p[0] = p[1] = p[2] = v, p[3] = 255; },
                 VK_FORMAT_R8G8B8A8_UNORM, n);
  }
  // A D32 scene depth from the eye depth of each texel.
  template <typename F>
  Image* depth(F eye_z, std::uint32_t n = kN) {
    std::vector<float> d(std::size_t{n} * n);
    for (std::uint32_t y = 0; y < n; ++y)
      for (std::uint32_t x = 0; x < n; ++x) d[std::size_t{y} * n + x] = raw_depth(eye_z(x, y));
    return upload(VK_FORMAT_D32_SFLOAT, VK_IMAGE_ASPECT_DEPTH_BIT, VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT, n, n,
                  d.data(), d.size() * 4);
  }
  // Submits the frame and returns the image's bytes (bytes_per_texel each).
  std::vector<std::uint8_t> read(Image& img, std::uint32_t bytes_per_texel = 4) {
    std::uint64_t const bytes = std::uint64_t{img.width} * img.height * bytes_per_texel;
    r->begin();
    r->end_rendering();
    VkRenderer::Alloc a = r->alloc(bytes < 16 ? 16 : bytes, 16);
    std::vector<std::uint8_t> out;
    EXPECT_TRUE(r->read_back(img, a, bytes, out));
    return out;
  }
  static int at(std::vector<std::uint8_t> const& px, std::uint32_t x, std::uint32_t y, int c,
                std::uint32_t w = kN) {
    return px[(std::size_t{y} * w + x) * 4 + c];
  }
  // Turns one scene effect on from the next frame on.
  void only(bool look, bool ao, bool dof, bool gi) {
    r->set_effects(look, ao, dof, false, gi);
    r->end_frame();
  }

  std::unique_ptr<Presenter> presenter;
  std::unique_ptr<VkRenderer> r;
  std::vector<std::unique_ptr<Image>> own;
  std::filesystem::path dir;
  std::string startup_out, startup_err;
};

INSTANTIATE_TEST_SUITE_P(Modes, Effects, ::testing::Values(false, true),
                         [](::testing::TestParamInfo<bool> const& i) { return i.param ? "Legacy" : "Modern"; });

TEST_P(Effects, EveryModuleCompilesAtSetUpWithTheEffectsOff) {
  EXPECT_EQ(r->fx_modules.size(), 9u);
  for (VkShaderModule m : {r->post_vert, r->vignette_frag, r->look_frag, r->gi_frag, r->gi_apply_frag, r->ao_frag,
                           r->ao_apply_frag, r->focus_frag, r->dof_frag})
    EXPECT_NE(m, VK_NULL_HANDLE);
  EXPECT_NE(r->vignette_pipeline, VK_NULL_HANDLE);
  EXPECT_FALSE(r->look_on || r->ao_on || r->dof_on || r->gi_on || r->vignette_on);
  // Every fragment module links with the vertex stage and the shared layout.
  for (VkShaderModule m : {r->look_frag, r->gi_frag, r->gi_apply_frag, r->ao_frag, r->ao_apply_frag, r->focus_frag,
                           r->dof_frag})
    EXPECT_NE(r->fx_pipeline(m, VK_FORMAT_R16G16B16A16_SFLOAT, VkRenderer::fx_replace), VK_NULL_HANDLE);
  EXPECT_TRUE(r->warned.empty());
  // Nothing requested, nothing failed: set-up says nothing.
  EXPECT_EQ(startup_out, "");
  EXPECT_EQ(startup_err, "");
}

// A module that does not compile turns only its own effect off, for good, and
// set-up says so once with the compiler's text; a failed vertex stage turns
// every effect off.
TEST_P(Effects, AModuleThatDoesNotCompileTurnsItsEffectOff) {
  std::string const broken = "#version 450\nvoid main() { nope(); }\n";
  // The compiler's text may run over several lines.
  auto off_line = [](std::string const& err, char const* name) {
    std::string const head = std::string("renderer: ") + name + ": " + name + ":";
    std::string const tail = " (that effect is off)\n";
    return err.rfind(head, 0) == 0 && err.size() > head.size() + tail.size() &&
           err.compare(err.size() - tail.size(), tail.size(), tail) == 0 &&
           err.find("(that effect is off)") == err.size() - tail.size() + 1;
  };
  r.reset();
  presenter.reset();
  start({{"ao_apply.frag", broken}});
  EXPECT_TRUE(off_line(startup_err, "ao_apply.frag")) << startup_err;
  EXPECT_EQ(r->ao_frag, VK_NULL_HANDLE);
  EXPECT_EQ(r->ao_apply_frag, VK_NULL_HANDLE);
  EXPECT_EQ(r->fx_modules.size(), 8u);
  r->set_effects(true, true, true, true, true);
  r->end_frame();
  EXPECT_FALSE(r->ao_on);
  EXPECT_TRUE(r->look_on && r->dof_on && r->gi_on && r->vignette_on);

  r.reset();
  presenter.reset();
  start({{"post.vert", broken}});
  EXPECT_TRUE(off_line(startup_err, "post.vert")) << startup_err;
  EXPECT_TRUE(r->fx_modules.empty());
  EXPECT_EQ(r->vignette_pipeline, VK_NULL_HANDLE);
  r->set_effects(true, true, true, true, true);
  r->end_frame();
  EXPECT_FALSE(r->look_on || r->ao_on || r->dof_on || r->gi_on || r->vignette_on);
}

TEST_P(Effects, SwitchesChangeOnlyAtFrameEnd) {
  r->set_effects(true, true, true, true, true);
  EXPECT_FALSE(r->look_on || r->ao_on || r->dof_on || r->gi_on || r->vignette_on);
  r->end_frame();
  EXPECT_TRUE(r->look_on && r->ao_on && r->dof_on && r->gi_on && r->vignette_on);
  r->set_effects(false, false, false, false, false);
  EXPECT_TRUE(r->look_on && r->ao_on && r->dof_on && r->gi_on && r->vignette_on);
  r->end_frame();
  EXPECT_FALSE(r->look_on || r->ao_on || r->dof_on || r->gi_on || r->vignette_on);
}

TEST_P(Effects, VignetteDarkensTheCornersAndKeepsTheCentreFromTheNextFrame) {
  GuestSurface s;
  s.image = 0x10000000;
  s.width = 160;
  s.height = 90;
  s.format = 0x1A;
  float const grey[4] = {0.5f, 0.5f, 0.5f, 1.0f};
  ASSERT_TRUE(r->clear_color(s, grey));
  ASSERT_TRUE(r->scan_out(s, false));
  r->set_effects(false, false, false, true, false);
  // This frame still ends without the vignette.
  std::vector<std::uint8_t> px;
  std::uint32_t w = 0, h = 0;
  ASSERT_TRUE(r->read_tv(px, w, h));
  EXPECT_EQ(px[0], px[(std::size_t{h / 2} * w + w / 2) * 4]);
  ASSERT_TRUE(r->vignette_on);

  ASSERT_TRUE(r->clear_color(s, grey));
  ASSERT_TRUE(r->scan_out(s, false));
  zorv::gfx::FrameImage f = r->end_frame();
  ASSERT_NE(r->vignette_image, nullptr);
  EXPECT_EQ(f.image, r->vignette_image->image);
  ASSERT_TRUE(r->read_tv(px, w, h));
  // Grey 128 at the centre; a corner lies past the smoothstep's end (length
  // of (uv - 0.5) * (1, 0.8) times 1.25 is 0.79), so it keeps 1 - 0.55 of
  // 128: 58.
  EXPECT_EQ(px[(std::size_t{h / 2} * w + w / 2) * 4], 128);
  for (std::size_t corner : {std::size_t{0}, std::size_t{w - 1}, std::size_t{h - 1} * w, std::size_t{h} * w - 1})
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(px[corner * 4 + c], 58, 1) << "corner " << corner << " channel " << c;

  // With the GamePad view the frame shows the GamePad picture untouched.
  GuestSurface pad = s;
  pad.image = 0x10100000;
  ASSERT_TRUE(r->clear_color(pad, grey));
  ASSERT_TRUE(r->scan_out(s, false));
  ASSERT_TRUE(r->scan_out(pad, true));
  r->set_gamepad_view(2);
  f = r->end_frame();
  EXPECT_EQ(f.image, r->pad_image->image);
}

TEST_P(Effects, AmbientOcclusionDarkensACreaseAndNotAFlatPlane) {
  // Left half: a flat plane facing the camera; right half: a valley whose
  // two walls meet at x = 72.
  Image* c = grey(128);
  Image* d = depth([](std::uint32_t x, std::uint32_t) {
    if (x < 48) return 100.0f;
    float const k = 24.0f - std::fabs(static_cast<float>(x) - 72.0f);
    return 100.0f + 1.5f * k;
  });
  only(false, true, false, false);
  r->scene_effects(*c, *d);
  std::vector<std::uint8_t> px = read(*c);
  EXPECT_NEAR(at(px, 20, 48, 0), 128, 1);
  EXPECT_LT(at(px, 72, 48, 0), 118);
  EXPECT_EQ(at(px, 72, 48, 3), 255);  // alpha is kept
  ASSERT_NE(r->fx_images[VkRenderer::fx_ao_image], nullptr);
  EXPECT_EQ(r->fx_images[VkRenderer::fx_ao_image]->width, kN);
}

TEST_P(Effects, GlobalIlluminationBrightensACreaseAndNotAFlatPlane) {
  Image* c = grey(128);
  Image* d = depth([](std::uint32_t x, std::uint32_t) {
    if (x < 48) return 100.0f;
    return 100.0f + 1.5f * (24.0f - std::fabs(static_cast<float>(x) - 72.0f));
  });
  only(false, false, false, true);
  r->scene_effects(*c, *d);
  std::vector<std::uint8_t> px = read(*c);
  EXPECT_NEAR(at(px, 20, 48, 1), 128, 1);
  EXPECT_GT(at(px, 70, 48, 1), 136);
  ASSERT_NE(r->fx_images[VkRenderer::fx_gi_image], nullptr);
  EXPECT_EQ(r->fx_images[VkRenderer::fx_gi_image]->width, kN / 2);
}

TEST_P(Effects, LookHazesTheDistanceGradesAndGlows) {
  // Black, with the right half far away and a white square at the top left.
  Image* c = color([](std::uint32_t x, std::uint32_t y, std::uint8_t* p) {
    std::uint8_t const v = (x >= 8 && x < 16 && y >= 8 && y < 16) ? 255 : (y >= 64 ? 128 : 0);
    p[0] = p[1] = p[2] = v;
    p[3] = 255;
  });
  Image* d = depth([](std::uint32_t x, std::uint32_t) { return x < 48 ? 100.0f : 50000.0f; });
  r->glow_radius = 8.0f * 1080.0f / kN;  // 8 pixels here
  only(true, false, false, false);
  r->scene_effects(*c, *d);
  std::vector<std::uint8_t> px = read(*c);
  EXPECT_LE(at(px, 40, 40, 0), 6);   // near black: only the grade's lift
  EXPECT_GE(at(px, 80, 40, 0), 40);  // far black: hazed towards grey-blue
  EXPECT_GT(at(px, 80, 40, 2), at(px, 80, 40, 0));
  EXPECT_GT(at(px, 20, 80, 2), at(px, 20, 80, 0) + 2);  // grey turns slightly blue
  EXPECT_GT(at(px, 17, 12, 0), at(px, 40, 40, 0) + 5);  // glow next to the white square
}

TEST_P(Effects, DepthOfFieldBlursTheDistanceAndFocusFollowsTheCentre) {
  // A checkerboard; the centre near (eye depth 100), the border far.
  Image* c = color([](std::uint32_t x, std::uint32_t y, std::uint8_t* p) {
    p[0] = p[1] = p[2] = ((x / 2 + y / 2) & 1) ? 255 : 0;
    p[3] = 255;
  });
  auto near_centre = [](std::uint32_t x, std::uint32_t y) { return x >= 24 && x < 72 && y >= 24 && y < 72; };
  Image* d = depth([&](std::uint32_t x, std::uint32_t y) { return near_centre(x, y) ? 100.0f : 4000.0f; });
  r->dof_radius = 6.0f * 1080.0f / kN;
  only(false, false, true, false);
  r->scene_effects(*c, *d);
  std::vector<std::uint8_t> px = read(*c);
  auto contrast = [&](std::uint32_t x0, std::uint32_t y0) {
    int lo = 255, hi = 0;
    for (std::uint32_t y = y0; y < y0 + 4; ++y)
      for (std::uint32_t x = x0; x < x0 + 4; ++x) {
        lo = std::min(lo, at(px, x, y, 0));
        hi = std::max(hi, at(px, x, y, 0));
      }
    return hi - lo;
  };
  EXPECT_GT(contrast(44, 44), 200);  // in focus
  EXPECT_LT(contrast(4, 44), 120);   // far: blurred

  // The focus starts at 50 and moves a tenth of the way to 100 per frame.
  auto focus = [&] {
    std::vector<std::uint8_t> f = read(*r->fx_images[VkRenderer::fx_focus_image], 2);
    std::uint16_t const hbits = static_cast<std::uint16_t>(f[0] | (f[1] << 8));
    int const e = (hbits >> 10) & 31;
    return std::ldexp(1.0f + static_cast<float>(hbits & 1023) / 1024.0f, e - 15);
  };
  EXPECT_NEAR(focus(), 55.0f, 0.1f);
  r->scene_effects(*c, *d);
  EXPECT_NEAR(focus(), 59.5f, 0.1f);

  // The depth view: red log2 of the eye depth / 16, green (1 - depth) * 1000,
  // blue the in-focus marker (the centre is at 100, the focus near 64).
  r->fx_debug = 1.0f;
  r->scene_effects(*c, *d);
  px = read(*c);
  EXPECT_NEAR(at(px, 48, 48, 0), 255 * std::log2(100.0) / 16, 1.5);
  EXPECT_EQ(at(px, 48, 48, 1), 255);
  EXPECT_EQ(at(px, 48, 48, 2), 0);
  EXPECT_NEAR(at(px, 4, 4, 0), 255 * std::log2(4000.0) / 16, 1.5);
}

TEST_P(Effects, SceneEffectsSkipAColourThatCannotBlendOrADepthlessDepth) {
  r->set_effects(true, true, true, false, true);
  r->end_frame();
  Image* c = color([](std::uint32_t, std::uint32_t, std::uint8_t* p) { p[0] = p[1] = p[2] = p[3] = 77; },
                   VK_FORMAT_R8G8B8A8_UINT);
  Image* d = depth([](std::uint32_t x, std::uint32_t) { return 100.0f + static_cast<float>(x); });
  r->scene_effects(*c, *d);
  Image* g = grey(128);
  r->scene_effects(*g, *grey(10));  // a colour image as depth
  std::vector<std::uint8_t> px = read(*c);
  EXPECT_EQ(at(px, 50, 50, 0), 77);
  px = read(*g);
  EXPECT_EQ(at(px, 50, 50, 0), 128);
  EXPECT_EQ(r->warned.count("scene effects skipped: scene colour format " +
                            std::to_string(int{VK_FORMAT_R8G8B8A8_UINT}) + " cannot blend"),
            1u);
  EXPECT_FALSE(r->scene_reported);
}

TEST_P(Effects, EffectImagesAreReplacedWhenTheSceneSizeChanges) {
  only(false, true, false, false);
  r->scene_effects(*grey(128), *depth([](std::uint32_t, std::uint32_t) { return 100.0f; }));
  Image* first = r->fx_images[VkRenderer::fx_ao_image].get();
  r->scene_effects(*grey(128), *depth([](std::uint32_t, std::uint32_t) { return 100.0f; }));
  EXPECT_EQ(r->fx_images[VkRenderer::fx_ao_image].get(), first);  // same size: kept
  r->scene_effects(*grey(128, 32), *depth([](std::uint32_t, std::uint32_t) { return 100.0f; }, 32));
  ASSERT_NE(r->fx_images[VkRenderer::fx_ao_image], nullptr);
  EXPECT_EQ(r->fx_images[VkRenderer::fx_ao_image]->width, 32u);
  bool retired = false;
  for (auto& img : r->slot().retired_images) retired = retired || img.get() == first;
  EXPECT_TRUE(retired);
  read(*r->fx_images[VkRenderer::fx_ao_image], 1);
}

TEST_P(Effects, APipelineThatCannotBeMadeIsReportedOnceAndItsPassSkipped) {
  // A depth format is no colour attachment; a blending pass cannot target
  // an integer format.
  std::string const text = "effect pipeline creation failed (format " + std::to_string(int{VK_FORMAT_D32_SFLOAT}) + ")";
  EXPECT_EQ(r->fx_pipeline(r->look_frag, VK_FORMAT_D32_SFLOAT, VkRenderer::fx_replace), VK_NULL_HANDLE);
  EXPECT_EQ(r->fx_pipeline(r->look_frag, VK_FORMAT_D32_SFLOAT, VkRenderer::fx_replace), VK_NULL_HANDLE);
  EXPECT_EQ(r->fx_pipeline(r->ao_apply_frag, VK_FORMAT_R8G8B8A8_UINT, VkRenderer::fx_multiply), VK_NULL_HANDLE);
  EXPECT_EQ(r->warned.count(text), 1u);
  EXPECT_EQ(r->fx_pipelines.size(), 3u);  // vignette and the two failures, remembered
  // A source that does not compile gives no module and names itself.
  std::string error;
  std::size_t const modules = r->fx_modules.size();
  EXPECT_EQ(r->fx_module("#version 450\nvoid main() { nope(); }\n", "broken.frag", false, &error), VK_NULL_HANDLE);
  EXPECT_EQ(error.rfind("broken.frag: ", 0), 0u) << error;
  EXPECT_GT(error.size(), std::strlen("broken.frag: "));
  EXPECT_EQ(r->fx_modules.size(), modules);
  Image* g = grey(128);
  r->fx_pass(VK_NULL_HANDLE, *g, {g}, nullptr);
  EXPECT_EQ(at(read(*g), 1, 1, 0), 128);
}

// The draw path hands the scene over when a draw first samples the colour
// target that a depth-writing draw at the TV's size rendered into. The draws
// have no shaders, so each is skipped right after the hand-over.
TEST_P(Effects, SceneIsHandedOverWhenADrawSamplesIt) {
  auto surf = [](std::uint32_t address, std::uint32_t w, std::uint32_t h, std::uint32_t format) {
    GuestSurface g;
    g.image = address;
    g.width = w;
    g.height = h;
    g.format = format;
    return g;
  };
  GuestSurface const tv = surf(0x10000000, 160, 90, 0x1A), scene = surf(0x10100000, 160, 90, 0x1A),
                     small = surf(0x10200000, 80, 45, 0x1A), depth = surf(0x10300000, 160, 90, 0x806);
  float const grey[4] = {0.5f, 0.5f, 0.5f, 1.0f};
  auto frame = [&](GuestSurface const& color, bool sample) {
    ASSERT_TRUE(r->clear_color(tv, grey));
    ASSERT_TRUE(r->clear_color(color, grey));
    ASSERT_TRUE(r->clear_depth_stencil(depth, 0.98f, 0, 1));
    ASSERT_TRUE(r->scan_out(tv, false));
    zorv::gfx::DrawState s;
    s.color[0] = color;
    s.color_bound[0] = true;
    s.depth = depth;
    s.depth_bound = true;
    s.depth_write = true;
    zorv::gfx::DrawCall c;
    c.count = 3;
    r->draw(s, c);  // renders the scene
    zorv::gfx::DrawState post;
    post.color[0] = tv;
    post.color_bound[0] = true;
    post.pixel.textures[3].surface = color;
    post.pixel.textures[3].bound = sample;
    r->draw(post, c);  // reads it
  };
  struct Case {
    char const* name;
    bool look;
    GuestSurface const* color;
    bool sample;
    bool handed_over;
  } const cases[] = {
      {"effects off", false, &scene, true, false},
      {"scene not at the TV's size", true, &small, true, false},
      {"nothing samples the scene", true, &scene, false, false},
      {"handed over", true, &scene, true, true},
  };
  for (Case const& k : cases) {
    SCOPED_TRACE(k.name);
    only(k.look, false, false, false);
    frame(*k.color, k.sample);
    EXPECT_EQ(r->scene_done, k.handed_over);
    EXPECT_EQ(r->scene_reported, k.handed_over);
    std::vector<std::uint8_t> px;
    std::uint32_t w = 0, h = 0;
    ASSERT_TRUE(r->read_target(k.color->image, px, w, h));
    // The look's grade turns grey slightly blue.
    EXPECT_EQ(at(px, w / 2, h / 2, 2, w) > at(px, w / 2, h / 2, 0, w) + 2, k.handed_over);
    EXPECT_FALSE(r->scene_done);  // reset at the frame end
    EXPECT_EQ(r->scene_color, 0u);
  }
}

TEST(EffectShaders, CompileForTheProjectsSpirvTarget) {
  namespace g = zorv::gfx::fx_glsl;
  struct Source {
    char const* glsl;
    zorv::latte::Stage stage;
  } const sources[] = {{g::kPostVert, zorv::latte::Stage::vertex}, {g::kVignette, zorv::latte::Stage::pixel},
                       {g::kLook, zorv::latte::Stage::pixel},      {g::kGi, zorv::latte::Stage::pixel},
                       {g::kGiApply, zorv::latte::Stage::pixel},   {g::kAo, zorv::latte::Stage::pixel},
                       {g::kAoApply, zorv::latte::Stage::pixel},   {g::kFocus, zorv::latte::Stage::pixel},
                       {g::kDof, zorv::latte::Stage::pixel}};
  for (Source const& s : sources) {
    std::string error;
    std::vector<std::uint32_t> spirv = zorv::latte::compile_glsl(s.glsl, s.stage, "effect", true, &error);
    ASSERT_GE(spirv.size(), 5u) << error;
    EXPECT_EQ(spirv[1], 0x00010300u);  // SPIR-V 1.3, as the shader cache
  }
}

TEST(EffectEnvironment, SwitchValues) {
  struct Case {
    char const* value;
    bool on;
  } const cases[] = {{nullptr, false}, {"", false},  {"0", false},  {"abc", false}, {"0.0", false},
                     {"1", true},      {"0.5", true}, {"nan", true}, {" 2", true},   {"-1", true}};
  for (Case const& c : cases)
    EXPECT_EQ(zorv::gfx::parse_effect_switch(c.value), c.on) << (c.value ? c.value : "(unset)");
}

TEST(EffectEnvironment, ParametersKeepTheirDefaultUnlessUsable) {
  // Text that is no number reads as 0, which a divisor refuses.
  struct Case {
    char const* value;
    bool divisor;
    float want;
  } const cases[] = {
      {"250", true, 250.0f}, {"0.5", false, 0.5f}, {"-2", false, -2.0f}, {"0", false, 0.0f},
      {"abc", false, 0.0f},  {"", false, 7.0f},    {"inf", false, 7.0f}, {"nan", false, 7.0f},
      {"0", true, 7.0f},     {"-3", true, 7.0f},   {"1e99", true, 7.0f}, {"abc", true, 7.0f},
      {"1e-50", false, 0.0f},
  };
  for (Case const& c : cases) {
    float f = 7.0f;
    zorv::gfx::parse_effect_param(c.value, f, c.divisor);
    EXPECT_EQ(f, c.want) << c.value << (c.divisor ? " (divisor)" : "");
  }
}

class EffectsFromEnvironment : public Effects {
 protected:
  void SetUp() override {
    setenv("ZORV_LOOK", "fen", 1);
    setenv("ZORV_AO", "0.5", 1);
    setenv("ZORV_DOF", "abc", 1);
    setenv("ZORV_VIGNETTE", "1", 1);
    setenv("ZORV_AO_RADIUS", "-3", 1);
    setenv("ZORV_DOF_RANGE", "0", 1);
    setenv("ZORV_GI", "1", 1);
    setenv("ZORV_GI_STRENGTH", "2", 1);
    start();
    for (char const* v : {"ZORV_LOOK", "ZORV_AO", "ZORV_DOF", "ZORV_VIGNETTE", "ZORV_AO_RADIUS", "ZORV_DOF_RANGE",
                          "ZORV_GI", "ZORV_GI_STRENGTH"})
      unsetenv(v);
  }
};

INSTANTIATE_TEST_SUITE_P(Modes, EffectsFromEnvironment, ::testing::Values(false));

TEST_P(EffectsFromEnvironment, SetUpLatchesTheRequestedEffects) {
  EXPECT_TRUE(r->look_on);
  EXPECT_TRUE(r->ao_on);
  EXPECT_FALSE(r->dof_on);
  EXPECT_TRUE(r->gi_on);
  EXPECT_TRUE(r->vignette_on && r->vignette_shade);
  EXPECT_EQ(r->ao_radius, 200.0f);
  EXPECT_EQ(r->dof_range, 12.0f);
  EXPECT_EQ(r->gi_strength, 2.0f);
  // One line per requested effect, in set-up order; none for the depth of
  // field, whose switch did not read as on, nor for the vignette.
  EXPECT_EQ(startup_out,
            "renderer: look \"fen\" on\n"
            "renderer: global illumination on (radius 600, strength 2)\n"
            "renderer: ambient occlusion on (radius 200, strength 1.4)\n");
  EXPECT_EQ(startup_err, "");
}

}  // namespace
