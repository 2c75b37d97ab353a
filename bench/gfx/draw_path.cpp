// Draws per second through the whole draw path on the headless device: the
// GX2 handler, the index and vertex caches, the pipeline look-up, the open
// pass and the recorded draw of a small indexed triangle with the state
// unchanged between draws (the demo title's shaders), beside the GX2 front
// end alone without a renderer; one frame end per 1000 draws. Then the same
// with vertex and index bytes that change at every draw (converted each
// time). The share of index and vertex conversion is the time of those two
// steps alone, run on the same renderer for the same draws.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "core/guest_memory.h"
#include "gfx/gx2.h"
#include "gfx/gx2_records.h"
#include "gfx/vk/presenter.h"
#include "gfx/vk/vk_renderer.h"
#include "os/runtime.h"
#include "ppc/call_layer.h"
#include "ppc/guest.h"
#include "tests/support/demo_shaders.h"

namespace {

using zorv::gfx::VkRenderer;
using zorv::ppc::store32;

constexpr int kDraws = 200'000;
constexpr int kPerFrame = 1000;

constexpr std::uint32_t kArea = 0x10000000u;
constexpr std::uint32_t kVs = kArea, kVsProgram = kArea + 0x1000;
constexpr std::uint32_t kPs = kArea + 0x2000, kPsProgram = kArea + 0x3000;
constexpr std::uint32_t kTint = kArea + 0x4000;
constexpr std::uint32_t kFetch = kArea + 0x5000, kStreams = kArea + 0x5100;
constexpr std::uint32_t kColorBuffer = kArea + 0x6000;
constexpr std::uint32_t kVertices = kArea + 0x7000;
constexpr std::uint32_t kIndices = kArea + 0x8000;
constexpr std::uint32_t kTarget = kArea + 0x10000;

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void put_shader(std::uint8_t* base, zorv::latte::Shader const& s, std::uint32_t address, std::uint32_t program) {
  for (std::size_t i = 0; i < s.regs.size(); ++i) store32(base, address + 4 * static_cast<std::uint32_t>(i), s.regs[i]);
  std::uint32_t const regs = 4 * static_cast<std::uint32_t>(s.regs.size());
  store32(base, address + regs, static_cast<std::uint32_t>(s.program.size()));
  store32(base, address + regs + 4, program);
  std::memcpy(base + program, s.program.data(), s.program.size());
}

void put_float(std::uint8_t* base, std::uint32_t at, float f) {
  std::uint32_t v;
  std::memcpy(&v, &f, 4);
  store32(base, at, v);
}

}  // namespace

int main() {
  auto* mem = new zorv::core::GuestMemory();
  if (!mem->commit(kArea, 0x100000u) || !mem->commit(0x60000000u, 0x100000u)) {
    std::fprintf(stderr, "draw_path: cannot commit guest memory\n");
    return 1;
  }
  std::uint8_t* base = mem->base;
  zorv::os::Runtime& rt = zorv::os::rt();
  rt.memory = mem;
  setenv("ZORV_FPS", "max", 1);
  zorv::gfx::register_gx2(rt);  // no presenter: no renderer yet

  // The guest side: shaders, fetch shader, vertices, indices, tint, target.
  std::vector<zorv::latte::Shader> const demo = zorv::support::demo_shaders();
  put_shader(base, demo[0], kVs, kVsProgram);
  put_shader(base, demo[1], kPs, kPsProgram);
  for (std::uint32_t i = 0; i < 4; ++i) store32(base, kTint + 4 * i, 0x0000803Fu);
  std::uint32_t const streams[2][8] = {{0, 0, 0, 0x813, 0, 0, 0x00010203u, 2}, {1, 0, 16, 0x813, 0, 0, 0x00010203u, 2}};
  for (std::uint32_t s = 0; s < 2; ++s)
    for (std::uint32_t w = 0; w < 8; ++w) store32(base, kStreams + 32 * s + 4 * w, streams[s][w]);
  store32(base, kFetch + 0x0C, kStreams);
  store32(base, kFetch + 0x10, 2);
  float const tri[3][8] = {{-.1f, -.1f, 0, 1, 0, 1, 0, 1}, {.1f, -.1f, 0, 1, 0, 1, 0, 1}, {0, .1f, 0, 1, 0, 1, 0, 1}};
  for (std::uint32_t v = 0; v < 3; ++v)
    for (std::uint32_t w = 0; w < 8; ++w) put_float(base, kVertices + 32 * v + 4 * w, tri[v][w]);
  for (std::uint32_t i = 0; i < 3; ++i) zorv::ppc::store16(base, kIndices + 2 * i, static_cast<std::uint16_t>(i));
  std::uint32_t const surface[] = {1, 64, 64, 1, 1, 0x1A, 0, 2, 64 * 64 * 4, kTarget, 0, 0, 1, 0, 0, 64};
  for (std::uint32_t i = 0; i < std::size(surface); ++i) store32(base, kColorBuffer + 4 * i, surface[i]);

  zorv::ppc::Context c{};
  c.gpr[1] = 0x600FFF00u;
  auto call = [&](char const* name) { zorv::ppc::resolve_import(name)(c, base); };
  auto set_state = [&] {
    c.gpr[3] = kVs;
    call("gx2.GX2SetVertexShader");
    c.gpr[3] = kPs;
    call("gx2.GX2SetPixelShader");
    c.gpr[3] = kFetch;
    call("gx2.GX2SetFetchShader");
    c.gpr[3] = 0, c.gpr[4] = 96, c.gpr[5] = 32, c.gpr[6] = kVertices;
    call("gx2.GX2SetAttribBuffer");
    c.gpr[3] = 0, c.gpr[4] = 16, c.gpr[5] = kTint;
    call("gx2.GX2SetPixelUniformBlock");
    c.gpr[3] = kColorBuffer, c.gpr[4] = 0;
    call("gx2.GX2SetColorBuffer");
    double const vp[6] = {0, 0, 64, 64, 0, 1};
    for (int i = 0; i < 6; ++i) c.fpr[1 + i].ps0 = vp[i];
    call("gx2.GX2SetViewport");
  };
  auto draws = [&](int n, bool changing) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) {
      if (changing) {
        put_float(base, kVertices + 4, (i & 1) ? -.1f : -.11f);
        zorv::ppc::store16(base, kIndices, static_cast<std::uint16_t>(i & 1));
      }
      c.gpr[3] = 4, c.gpr[4] = 3, c.gpr[5] = 4, c.gpr[6] = kIndices, c.gpr[7] = 0, c.gpr[8] = 1;
      call("gx2.GX2DrawIndexedEx");
      if (i % kPerFrame == kPerFrame - 1) call("gx2.GX2SwapScanBuffers");
    }
    return seconds_since(t0);
  };

  set_state();
  draws(kPerFrame, false);
  double const front_s = draws(kDraws, false);

  // The renderer behind the front end.
  zorv::gfx::Presenter presenter;
  if (!presenter.init("Zib-Zib", 1280, 720, true)) {
    std::fprintf(stderr, "draw_path: no Vulkan device (%s)\n", presenter.error.c_str());
    return 1;
  }
  std::filesystem::path const dir = std::filesystem::temp_directory_path() / ("zorv_bench_draw_" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  if (zorv::support::build_demo_shader_cache(dir / "shaders") != 2) {
    std::fprintf(stderr, "draw_path: the demo shader cache could not be built\n");
    return 1;
  }
  std::string error;
  auto made = zorv::gfx::Renderer::create(presenter.vk(), base, dir / "shaders", &error);
  if (!made) {
    std::fprintf(stderr, "draw_path: %s\n", error.c_str());
    return 1;
  }
  auto* r = static_cast<VkRenderer*>(made.get());
  zorv::gfx::install_renderer(std::move(made));
  set_state();
  draws(kPerFrame, false);
  double const whole_s = draws(kDraws, false);
  std::uint64_t const recorded = r->draws;
  draws(kPerFrame, true);
  double const changing_s = draws(kDraws, true);

  // The index and vertex steps alone, on the same renderer and state.
  zorv::gfx::DrawState s;
  s.attribs = {zorv::gfx::AttribStream{0, 0, 0, 0x813, 0, 0, 0x00010203u, 2},
               zorv::gfx::AttribStream{1, 0, 16, 0x813, 0, 0, 0x00010203u, 2}};
  s.attrib_buffers[0] = {kVertices, 96, 32};
  std::vector<zorv::gfx::AttribStream const*> const sv = {&s.attribs[0], &s.attribs[1]};
  auto steps = [&](int n, bool changing) {
    VkRenderer::IndexEntry e;
    std::uint64_t sink = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) {
      if (changing) {
        put_float(base, kVertices + 4, (i & 1) ? -.1f : -.11f);
        zorv::ppc::store16(base, kIndices, static_cast<std::uint16_t>(i & 1));
      }
      std::uint32_t const key[3] = {kIndices, 3, 4};
      sink += VkRenderer::hash_bytes(reinterpret_cast<std::uint8_t const*>(key), 12);
      std::uint64_t const h = VkRenderer::hash_bytes(base + kIndices, 6);
      if (!e.valid || e.hash != h) {
        e.valid = true;
        e.hash = h;
        VkRenderer::convert_indices(base + kIndices, 3, 4, e);
      }
      VkRenderer::Alloc a;
      r->convert_streams(sv, 3, false, false, a, s, e.min);
    }
    return seconds_since(t0) + static_cast<double>(sink & 1) * 1e-12;
  };
  r->begin();
  steps(kPerFrame, false);
  double const steps_s = steps(kDraws, false);
  double const steps_changing_s = steps(kDraws, true);

  VkPhysicalDeviceProperties props;
  vkGetPhysicalDeviceProperties(presenter.vk().physical_device, &props);
  std::printf("draw_path: %d indexed triangles per run on %s, a frame end every %d draws\n", kDraws,
              props.deviceName, kPerFrame);
  std::printf("  GX2 front end alone (no renderer):        %10.0f draws/s\n", kDraws / front_s);
  std::printf("  whole path, state unchanged:              %10.0f draws/s  (front end alone %.0fx as fast)\n",
              kDraws / whole_s, whole_s / front_s);
  std::printf("    index and vertex steps:                 %5.1f%% of the time\n", 100.0 * steps_s / whole_s);
  std::printf("  whole path, vertex and index bytes change: %9.0f draws/s\n", kDraws / changing_s);
  std::printf("    index and vertex conversion:            %5.1f%% of the time\n",
              100.0 * steps_changing_s / changing_s);
  std::printf("  (%llu draws recorded, %llu skipped)\n", static_cast<unsigned long long>(recorded),
              static_cast<unsigned long long>(r->skipped));
  std::fflush(stdout);
  zorv::gfx::shutdown_gx2();
  std::filesystem::remove_all(dir);
  std::_Exit(0);
}
