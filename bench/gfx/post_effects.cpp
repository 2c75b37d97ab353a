// GPU time of each post effect at 1280x720 on the headless device, from the
// renderer's own frame timestamps: a frame that holds only the scene (colour
// and depth cleared, the colour scanned out to the TV) is the anchor, and
// each effect is timed on the same frame with only that effect on. The scene
// is a plane at one depth, so depth of field is timed both with the plane in
// focus (its early exit) and with its blur forced on every pixel.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "gfx/vk/presenter.h"
#include "gfx/vk/vk_renderer.h"

namespace {

constexpr int kFrames = 40;
constexpr std::uint32_t kW = 1280, kH = 720;

struct Config {
  char const* name;
  bool look, ao, dof, vignette, gi;
  bool blur_all = false;  // depth of field with every pixel out of focus
};

double median(std::vector<float> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  zorv::gfx::Presenter presenter;
  if (!presenter.init("Zib-Zib", 1280, 720, true)) {
    std::fprintf(stderr, "post_effects: no Vulkan device (%s)\n", presenter.error.c_str());
    return 1;
  }
  std::string error;
  auto made = zorv::gfx::Renderer::create(presenter.vk(), nullptr,
                                          std::filesystem::temp_directory_path() / "zorv_bench_shaders", &error);
  if (!made) {
    std::fprintf(stderr, "post_effects: %s\n", error.c_str());
    return 1;
  }
  auto* r = static_cast<zorv::gfx::VkRenderer*>(made.get());
  if (r->query_pool == VK_NULL_HANDLE) {
    std::fprintf(stderr, "post_effects: the device writes no timestamps\n");
    return 1;
  }

  zorv::gfx::GuestSurface color;
  color.image = 0x20000000;
  color.width = kW;
  color.height = kH;
  color.format = 0x1A;  // RGBA8
  zorv::gfx::GuestSurface depth = color;
  depth.image = 0x21000000;
  depth.format = 0x806;  // 32-bit float depth
  float const sky[4] = {0.4f, 0.5f, 0.7f, 1.0f};

  auto frame = [&](bool scene_fx) {
    r->clear_color(color, sky);
    r->clear_depth_stencil(depth, 0.98f, 0, 1);  // a plane at eye depth 100
    if (scene_fx) r->scene_effects(*r->targets.at(color.image), *r->targets.at(depth.image));
    r->scan_out(color, false);
    r->end_frame();
  };

  Config const configs[] = {
      {"scene alone (anchor)", false, false, false, false, false},
      {"look (grade, haze, glow)", true, false, false, false, false},
      {"ambient occlusion", false, true, false, false, false},
      {"depth of field, all in focus", false, false, true, false, false},
      {"depth of field, all blurred", false, false, true, false, false, true},
      {"global illumination", false, false, false, false, true},
      {"vignette", false, false, false, true, false},
      {"all five", true, true, true, true, true, true},
  };
  std::printf("post_effects: %ux%u, %d frames per row, median GPU time per frame on %s\n", kW, kH, kFrames,
              presenter.device_name().c_str());
  double anchor = 0.0;
  for (Config const& c : configs) {
    r->set_effects(c.look, c.ao, c.dof, c.vignette, c.gi);
    // Blur begins at once and is full a tenth past the focus.
    r->dof_start = c.blur_all ? -1.0f : 3.0f;
    r->dof_range = c.blur_all ? 0.1f : 12.0f;
    frame(false);  // latches the switches
    for (int i = 0; i < 4; ++i) frame(c.look || c.ao || c.dof || c.gi);  // warm-up, pipelines made
    r->end_frame();
    r->end_frame();
    r->gpu_ms.clear();
    for (int i = 0; i < kFrames; ++i) frame(c.look || c.ao || c.dof || c.gi);
    r->end_frame();
    r->end_frame();
    std::vector<float> samples(r->gpu_ms.begin() + std::min<std::ptrdiff_t>(2, std::ssize(r->gpu_ms)),
                               r->gpu_ms.end());
    double const ms = median(samples);
    if (&c == &configs[0]) {
      anchor = ms;
      std::printf("  %-30s %8.3f ms\n", c.name, ms);
    } else {
      std::printf("  %-30s %8.3f ms  (+%.3f ms over the anchor)\n", c.name, ms, ms - anchor);
    }
  }
  std::fflush(stdout);
  return 0;
}
