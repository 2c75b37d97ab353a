// precompile of 300 recorded pipelines (the demo title's shaders with
// varied blend, depth, cull and topology state) on the headless device: all
// cores (one worker per hardware thread but one) beside a single worker.
// Each run starts from a fresh renderer without driver cache data, and the
// driver's own shader cache is off, so both compile everything.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gfx/vk/presenter.h"
#include "gfx/vk/vk_renderer.h"
#include "tests/support/demo_shaders.h"

namespace {

using zorv::gfx::VkRenderer;

// Times how long a fresh renderer takes to build the same set of pipelines with many workers and
// with one. A temporary directory links the steps: main puts the translated shaders there, a first
// renderer creates each pipeline that desc describes, and every later renderer made by run on that
// directory builds them again in precompile. The recording must therefore come before the first
// run. The exit status also tells whether both measured runs built the full set.
constexpr int kPipelines = 300;

// Never returns null, as a failure ends the process. The downcast is unchecked and relies on
// create making a VkRenderer; release hands the ownership over to the returned pointer.
std::unique_ptr<VkRenderer> make(zorv::gfx::Presenter& p, std::filesystem::path const& dir) {
  std::string error;
  auto made = zorv::gfx::Renderer::create(p.vk(), nullptr, dir / "shaders", &error);
  if (!made) {
    std::fprintf(stderr, "pipeline_precompile: %s\n", error.c_str());
    std::exit(1);
  }
  return std::unique_ptr<VkRenderer>(static_cast<VkRenderer*>(made.release()));
}

VkRenderer::PipelineDesc desc(int i, std::vector<zorv::latte::Shader> const& s) {
  VkRenderer::PipelineDesc d{};
  d.vs = s[0].key();
  d.ps = s[1].key();
  d.topology = static_cast<std::uint32_t>(i % 4 == 3 ? VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP
                                                     : VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST);
  d.vertex_attrib_count = 2;
  d.vertex_semantics[1] = 1;
  d.color_count = 1;
  d.color_formats[0] = VK_FORMAT_R8G8B8A8_UNORM;
  d.blend_enable[0] = 1;
  // The three blend values are the digits of i in a mixed base, so they alone make all 300
  // descriptions distinct: i = 299 gives 14, 9 and 1, while i = 151 gives 1, 0 and 1. A repeated
  // description would leave fewer pipelines than main expects.
  d.blend[0][0] = static_cast<std::uint32_t>(i % 15);
  d.blend[0][1] = static_cast<std::uint32_t>(i / 15 % 10);
  d.blend[0][2] = static_cast<std::uint32_t>(i / 150);
  d.write_mask[0] = 0xF;
  d.depth_format = VK_FORMAT_D32_SFLOAT;
  d.depth_test = 1;
  d.depth_write = static_cast<std::uint32_t>(i & 1);
  d.depth_func = 3;
  d.cull_back = 1;
  return d;
}

double run(zorv::gfx::Presenter& p, std::filesystem::path const& dir, unsigned workers, std::size_t& built) {
  // Only the driver's cache data goes, and it has to go before make, since the new renderer could
  // otherwise start with what an earlier one left. The clock starts after make, so creating the
  // renderer is not counted.
  std::filesystem::remove(dir / "pipeline_cache.bin");
  std::unique_ptr<VkRenderer> r = make(p, dir);
  r->precompile_threads = workers;
  auto t0 = std::chrono::steady_clock::now();
  built = r->precompile(nullptr);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main() {
  // Mesa reads this from the environment when the driver sets up its cache, so it must be set
  // before the presenter opens the device.
  setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
  std::filesystem::path const dir =
      std::filesystem::temp_directory_path() / ("zorv_bench_pipelines_" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  if (zorv::support::build_demo_shader_cache(dir / "shaders") != 2) {
    std::fprintf(stderr, "pipeline_precompile: the demo shaders did not translate\n");
    return 1;
  }

  // Declared ahead of every renderer, which all use its device; each of them is destroyed at the
  // end of its block or of run, while the presenter still exists.
  zorv::gfx::Presenter presenter;
  if (!presenter.init("Zib-Zib", 1280, 720, true)) {
    std::fprintf(stderr, "pipeline_precompile: no Vulkan device (%s)\n", presenter.error.c_str());
    return 1;
  }
  std::vector<zorv::latte::Shader> const shaders = zorv::support::demo_shaders();
  {
    // The first run records the pipelines the game would have drawn with.
    std::unique_ptr<VkRenderer> r = make(presenter, dir);
    // Indexed by stage: vertex, pixel, and a third slot left null because desc names only two
    // shaders.
    VkRenderer::ShaderInfo const* sh[3] = {r->shader_by_key(0, shaders[0].key()), r->shader_by_key(1, shaders[1].key()),
                                           nullptr};
    for (int i = 0; i < kPipelines; ++i)
      if (r->pipeline_for(desc(i, shaders), sh) == VK_NULL_HANDLE) {
        std::fprintf(stderr, "pipeline_precompile: pipeline %d could not be created\n", i);
        return 1;
      }
  }
  unsigned const all = VkRenderer::precompile_workers(std::thread::hardware_concurrency());
  std::size_t built_all = 0, built_one = 0;
  run(presenter, dir, all, built_all);  // warm-up: the driver's first compiles
  double const t_all = run(presenter, dir, all, built_all);
  double const t_one = run(presenter, dir, 1, built_one);
  std::printf("pipeline_precompile: %zu recorded pipelines\n", built_all);
  std::printf("  %2u workers %8.1f ms  (%.0f pipelines/s)\n", all, t_all * 1e3, built_all / t_all);
  std::printf("   1 worker  %8.1f ms  (%.0f pipelines/s)\n", t_one * 1e3, built_one / t_one);
  std::printf("  speed-up %.2fx on %u hardware threads\n", t_one / t_all, std::thread::hardware_concurrency());
  std::filesystem::remove_all(dir);
  // Success needs 300 pipelines from both measured runs, since times for unequal work could not be
  // compared: 300 and 299 would return 1.
  return built_all == static_cast<std::size_t>(kPipelines) && built_one == built_all ? 0 : 1;
}
