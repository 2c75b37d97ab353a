// Draws per second through the whole draw path on the headless device: the
// GX2 handler, the index and vertex caches, the pipeline look-up, the open
// pass and the recorded draw of a small indexed triangle with the state
// unchanged between draws (the demo title's shaders), beside the GX2 front
// end alone without a renderer and beside a bare Vulkan loop of the same
// draws on the same device (the anchor); one frame end per 1000 draws. Then the same
// with vertex and index bytes that change at every draw (converted each
// time). The share of index and vertex conversion is the time of those two
// steps alone, run on the same renderer for the same draws.
//
// On a software rasteriser the wall-clock figures mostly measure the GPU: the
// recording thread spends nearly all of the bare loop waiting for the frame
// before. So both loops are also measured by the recording thread's own CPU
// time without those waits (after every frame end the bench waits for the
// frame slot the next frame records into, outside the measured time, so the
// renderer finds its fence signalled), along with the C++ heap allocations
// per draw. An optional argument sets the number of draws per run.
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <new>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/guest_memory.h"
#include "gfx/gx2.h"
#include "gfx/gx2_records.h"
#include "gfx/vk/presenter.h"
#include "gfx/vk/vk_compat.h"
#include "gfx/vk/vk_renderer.h"
#include "os/runtime.h"
#include "ppc/call_layer.h"
#include "ppc/guest.h"
#include "tests/support/demo_shaders.h"

namespace {

using zorv::gfx::VkRenderer;
using zorv::ppc::store32;

int kDraws = 200'000;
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

double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The recording thread's CPU time and C++ heap allocations over a loop,
// without the stretches in which it waits for the GPU.
std::atomic<std::uint64_t> g_allocations{0};

// The lowest figure of runs of this many frames is printed beside the mean:
// the machine's other load only ever adds to a run.
constexpr int kRunFrames = 20;

struct RecordingClock {
  double cpu = 0.0;
  std::uint64_t allocations = 0;
  double run_cpu = 0.0;
  int run_frames = 0;
  double best_frame_cpu = 1e9;  // the lowest mean per frame of a whole run
  double cpu0 = 0.0;
  std::uint64_t allocations0 = 0;
  void start() {
    allocations0 = g_allocations.load(std::memory_order_relaxed);
    cpu0 = thread_cpu_seconds();
  }
  void stop() {
    double const d = thread_cpu_seconds() - cpu0;
    cpu += d;
    run_cpu += d;
    allocations += g_allocations.load(std::memory_order_relaxed) - allocations0;
  }
  // Ends a frame: waits, outside the measured time, for the frame slot that
  // the next frame records into.
  void wait_for_gpu(VkRenderer const& r) {
    stop();
    if (++run_frames == kRunFrames) {
      best_frame_cpu = std::min(best_frame_cpu, run_cpu / kRunFrames);
      run_cpu = 0.0;
      run_frames = 0;
    }
    VkFence const f = r.frames[r.frame & 1].fence;
    vkWaitForFences(r.device, 1, &f, VK_TRUE, UINT64_MAX);
    start();
  }
  double best_ns_per_draw() const { return 1e9 * best_frame_cpu / kPerFrame; }
};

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

// Records kDraws indexed triangles with the renderer's own objects and
// nothing of its per-draw work; returns the seconds taken (negative when an
// object is missing).
template <typename Swap>
double bare_loop(VkRenderer& r, std::uint32_t target, std::uint32_t vs, std::uint32_t ps, Swap&& swap,
                 RecordingClock& clock) {
  VkRenderer::ShaderInfo const* const shaders[2] = {r.shader(0, vs), r.shader(1, ps)};
  VkPipeline pipeline = VK_NULL_HANDLE;
  for (auto const& [key, p] : r.pipelines)
    if (p != VK_NULL_HANDLE) pipeline = p;
  VkRenderer::Alloc vertices, indices;
  for (auto const& [key, e] : r.vertex_cache)
    if (e.static_buffer != VK_NULL_HANDLE) vertices = {e.static_buffer, e.static_offset, nullptr};
  for (auto const& [key, e] : r.index_cache)
    if (e.static_buffer != VK_NULL_HANDLE) indices = {e.static_buffer, e.static_offset, nullptr};
  auto t = r.targets.find(target);
  if (shaders[0] == nullptr || shaders[1] == nullptr || pipeline == VK_NULL_HANDLE ||
      vertices.buffer == VK_NULL_HANDLE || indices.buffer == VK_NULL_HANDLE || t == r.targets.end())
    return -1.0;
  VkRenderer::Image& img = *t->second;
  VkPipelineLayout const layout = r.pipeline_layout(shaders[0], shaders[1], nullptr);
  auto frame = [&] {
    r.begin();
    r.end_rendering();
    r.transition(img, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    VkRenderingAttachmentInfo color{};
    color.sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
    color.imageView = r.view(img, VK_IMAGE_VIEW_TYPE_2D, {}, img.aspect);
    color.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    color.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
    color.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    VkRenderingInfo ri{};
    ri.sType = VK_STRUCTURE_TYPE_RENDERING_INFO;
    ri.renderArea = {{0, 0}, {img.width, img.height}};
    ri.layerCount = 1;
    ri.colorAttachmentCount = 1;
    ri.pColorAttachments = &color;
    VkFormat const formats[1] = {img.format};
    VkCommandBuffer const cmd = r.slot().cmd;
    if (!zorv::gfx::vkc::cmd_begin_rendering(cmd, ri, formats, VK_FORMAT_UNDEFINED)) return false;
    // The frame end closes the pass.
    r.rendering = true;
    r.attachments = {&img};
    r.depth_attachment = nullptr;
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
    for (std::uint32_t stage = 0; stage < 2; ++stage) {
      VkRenderer::ShaderInfo const& sh = *shaders[stage];
      if (sh.ubos.empty()) continue;
      VkDescriptorSet const set = r.descriptor_set(sh.layout);
      std::vector<VkDescriptorBufferInfo> infos(sh.ubos.size());
      std::vector<VkWriteDescriptorSet> writes(sh.ubos.size());
      for (std::size_t i = 0; i < sh.ubos.size(); ++i) {
        std::uint64_t const len = std::max<std::uint64_t>(16, 16 * std::uint64_t{sh.ubos[i].rows});
        VkRenderer::Alloc const a = r.alloc(len, r.ubo_align);
        std::memset(a.data, 0, len);
        infos[i] = {a.buffer, a.offset, len};
        writes[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        writes[i].dstSet = set;
        writes[i].dstBinding = sh.ubos[i].slot;
        writes[i].descriptorCount = 1;
        writes[i].descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
        writes[i].pBufferInfo = &infos[i];
      }
      vkUpdateDescriptorSets(r.device, static_cast<std::uint32_t>(writes.size()), writes.data(), 0, nullptr);
      vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, layout, stage, 1, &set, 0, nullptr);
    }
    VkViewport const vp{0, static_cast<float>(img.height), static_cast<float>(img.width),
                        -static_cast<float>(img.height), 0, 1};
    VkRect2D const sc{{0, 0}, {img.width, img.height}};
    vkCmdSetViewport(cmd, 0, 1, &vp);
    vkCmdSetScissor(cmd, 0, 1, &sc);
    float const blend[4] = {};
    vkCmdSetBlendConstants(cmd, blend);
    vkCmdSetStencilCompareMask(cmd, VK_STENCIL_FACE_FRONT_AND_BACK, 0xFF);
    vkCmdSetStencilWriteMask(cmd, VK_STENCIL_FACE_FRONT_AND_BACK, 0xFF);
    vkCmdSetStencilReference(cmd, VK_STENCIL_FACE_FRONT_AND_BACK, 0);
    struct {
      std::uint32_t func;
      float ref;
    } const alpha{7, 0.0f};
    vkCmdPushConstants(cmd, layout, VK_SHADER_STAGE_FRAGMENT_BIT, 0, 8, &alpha);
    float const point = 1.0f;
    vkCmdPushConstants(cmd, layout, VK_SHADER_STAGE_VERTEX_BIT, 16, 4, &point);
    vkCmdBindVertexBuffers(cmd, 0, 1, &vertices.buffer, &vertices.offset);
    vkCmdBindIndexBuffer(cmd, indices.buffer, indices.offset, VK_INDEX_TYPE_UINT32);
    for (int i = 0; i < kPerFrame; ++i) vkCmdDrawIndexed(cmd, 3, 1, 0, 0, 0);
    swap();
    return true;
  };
  if (!frame()) return -1.0;  // warm-up
  auto t0 = std::chrono::steady_clock::now();
  for (int f = 0; f < kDraws / kPerFrame; ++f)
    if (!frame()) return -1.0;
  double const s = seconds_since(t0);
  // Once more, each frame after the GPU has finished the frame before.
  clock.start();
  for (int f = 0; f < kDraws / kPerFrame; ++f) {
    if (!frame()) return -1.0;
    clock.wait_for_gpu(r);
  }
  clock.stop();
  return s;
}

}  // namespace

// Every C++ heap allocation of the process is counted. (The compiler sees
// free() of what these operators' new allocated as a mismatch; it is not.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

int main(int argc, char** argv) {
  if (argc > 1) {
    long const n = std::strtol(argv[1], nullptr, 10);
    if (n < kPerFrame || n > 10'000'000) {
      std::fprintf(stderr, "draw_path: the number of draws must be %d to 10000000\n", kPerFrame);
      return 1;
    }
    kDraws = static_cast<int>(n / kPerFrame * kPerFrame);
  }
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
  // The draw and the frame end are looked up once, as translated code calls
  // its imports through resolved thunks.
  zorv::ppc::GuestFunction const draw_indexed = zorv::ppc::resolve_import("gx2.GX2DrawIndexedEx");
  zorv::ppc::GuestFunction const swap = zorv::ppc::resolve_import("gx2.GX2SwapScanBuffers");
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
  // With a clock: measured by it, waiting for the GPU after every frame end.
  VkRenderer* r = nullptr;
  auto draws = [&](int n, bool changing, RecordingClock* clock = nullptr) {
    auto t0 = std::chrono::steady_clock::now();
    if (clock != nullptr) clock->start();
    for (int i = 0; i < n; ++i) {
      if (changing) {
        put_float(base, kVertices + 4, (i & 1) ? -.1f : -.11f);
        zorv::ppc::store16(base, kIndices, static_cast<std::uint16_t>(i & 1));
      }
      c.gpr[3] = 4, c.gpr[4] = 3, c.gpr[5] = 4, c.gpr[6] = kIndices, c.gpr[7] = 0, c.gpr[8] = 1;
      draw_indexed(c, base);
      if (i % kPerFrame == kPerFrame - 1) {
        swap(c, base);
        if (clock != nullptr) clock->wait_for_gpu(*r);
      }
    }
    if (clock != nullptr) clock->stop();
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
  r = static_cast<VkRenderer*>(made.get());
  zorv::gfx::install_renderer(std::move(made));
  set_state();
  draws(kPerFrame, false);
  double const whole_s = draws(kDraws, false);
  RecordingClock whole_clock;
  draws(kDraws, false, &whole_clock);
  std::uint64_t const recorded = r->draws;

  // The anchor: a bare Vulkan loop of the same draws on the same device,
  // with the pipeline, static vertex and index buffers and render target the
  // whole path made: one pass and one set of bindings per frame, one
  // vkCmdDrawIndexed per draw, the same frame end every 1000 draws.
  RecordingClock bare_clock;
  double const bare_s = bare_loop(*r, kTarget, kVs, kPs, [&] { swap(c, base); }, bare_clock);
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
  if (bare_s > 0) {
    std::printf("  bare Vulkan loop, same draws (anchor):    %10.0f draws/s\n", kDraws / bare_s);
  } else {
    std::printf("  bare Vulkan loop: the whole path left no pipeline, buffers or target to reuse\n");
  }
  std::printf("  whole path, state unchanged:              %10.0f draws/s  (front end alone %.0fx as fast)\n",
              kDraws / whole_s, whole_s / front_s);
  if (bare_s > 0) std::printf("    against the bare loop:                  %5.2fx its draws/s\n", bare_s / whole_s);
  std::printf("    index and vertex steps:                 %5.1f%% of the time\n", 100.0 * steps_s / whole_s);
  std::printf("  recording thread's CPU time per draw, without its waits for the GPU (lowest of runs of %d frames;"
              " mean):\n",
              kRunFrames);
  if (bare_s > 0)
    std::printf("    bare Vulkan loop (anchor):              %7.0f ns  (mean %.0f ns)\n", bare_clock.best_ns_per_draw(),
                1e9 * bare_clock.cpu / kDraws);
  std::printf("    whole path, state unchanged:            %7.0f ns  (mean %.0f ns)\n", whole_clock.best_ns_per_draw(),
              1e9 * whole_clock.cpu / kDraws);
  if (bare_s > 0)
    std::printf("    whole path against the bare loop:       %5.1fx  (means %.1fx)\n",
                whole_clock.best_frame_cpu / bare_clock.best_frame_cpu, whole_clock.cpu / bare_clock.cpu);
  std::printf("    C++ heap allocations per draw, whole path: %.3f\n",
              static_cast<double>(whole_clock.allocations) / kDraws);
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
