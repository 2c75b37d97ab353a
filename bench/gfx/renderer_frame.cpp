// The renderer's fixed costs on the headless device: end_frame of an empty
// frame beside a bare submit of an empty command buffer and a wait for its
// fence on the same queue, and streaming allocations beside a bump pointer.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gfx/vk/presenter.h"
#include "gfx/vk/vk_renderer.h"

namespace {

constexpr int kFrames = 5000;
constexpr int kAllocs = 100'000;  // per frame, 256 bytes each: 25 MB of a 32 MiB block
constexpr int kAllocFrames = 20;

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main() {
  zorv::gfx::Presenter presenter;
  if (!presenter.init("Zib-Zib", 1280, 720, true)) {
    std::fprintf(stderr, "renderer_frame: no Vulkan device (%s)\n", presenter.error.c_str());
    return 1;
  }
  zorv::gfx::VulkanContext const& vk = presenter.vk();
  std::string error;
  auto made = zorv::gfx::Renderer::create(vk, nullptr, std::filesystem::temp_directory_path() / "zorv_bench_shaders",
                                          &error);
  if (!made) {
    std::fprintf(stderr, "renderer_frame: %s\n", error.c_str());
    return 1;
  }
  auto* r = static_cast<zorv::gfx::VkRenderer*>(made.get());
  std::uint64_t sink = 0;

  // Empty frames through the renderer, after a warm-up.
  for (int i = 0; i < 100; ++i) r->end_frame();
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kFrames; ++i) r->end_frame();
  double const frame_s = seconds_since(t0);
  // The same without the two timestamp queries of each frame, whose cost is
  // the driver's.
  VkQueryPool const queries = r->query_pool;
  for (int i = 0; i < 2; ++i) r->end_frame();  // both slots read their last timestamps
  r->query_pool = VK_NULL_HANDLE;
  t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kFrames; ++i) r->end_frame();
  double const untimed_s = seconds_since(t0);
  r->query_pool = queries;
  for (auto& slot : r->frames) slot.timestamps_written = false;

  // The anchor: bare submits of empty command buffers through two slots, as
  // the renderer does: a slot's fence is waited for (and its buffer reset)
  // only when the slot comes round again, so one submission stays in flight.
  // `timestamps` adds the renderer's query work in raw form: 0 none, 1 the
  // reset and the two timestamp writes, 2 also the read of the slot's two
  // results once its fence has signalled.
  VkCommandPool pool = VK_NULL_HANDLE;
  VkCommandPoolCreateInfo cpi{};
  cpi.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
  cpi.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
  cpi.queueFamilyIndex = vk.queue_family;
  vkCreateCommandPool(vk.device, &cpi, nullptr, &pool);
  VkCommandBuffer cmds[2] = {VK_NULL_HANDLE, VK_NULL_HANDLE};
  VkCommandBufferAllocateInfo cai{};
  cai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
  cai.commandPool = pool;
  cai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  cai.commandBufferCount = 2;
  vkAllocateCommandBuffers(vk.device, &cai, cmds);
  VkFence fences[2] = {VK_NULL_HANDLE, VK_NULL_HANDLE};
  VkFenceCreateInfo fi{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO, nullptr, VK_FENCE_CREATE_SIGNALED_BIT};
  for (VkFence& f : fences) vkCreateFence(vk.device, &fi, nullptr, &f);
  bool written[2] = {false, false};
  auto bare = [&](int i, int timestamps) {
    int const s = i & 1;
    std::uint32_t const q = static_cast<std::uint32_t>(s) * 2;
    vkWaitForFences(vk.device, 1, &fences[s], VK_TRUE, UINT64_MAX);
    vkResetFences(vk.device, 1, &fences[s]);
    if (timestamps == 2 && written[s]) {
      std::uint64_t ts[2] = {0, 0};
      if (vkGetQueryPoolResults(vk.device, queries, q, 2, sizeof ts, ts, sizeof ts[0], VK_QUERY_RESULT_64_BIT) ==
          VK_SUCCESS)
        sink += ts[1] - ts[0];
    }
    written[s] = timestamps != 0;
    vkResetCommandBuffer(cmds[s], 0);
    VkCommandBufferBeginInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(cmds[s], &bi);
    if (timestamps != 0) {
      vkCmdResetQueryPool(cmds[s], queries, q, 2);
      vkCmdWriteTimestamp(cmds[s], VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, queries, q);
      vkCmdWriteTimestamp(cmds[s], VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, queries, q + 1);
    }
    vkEndCommandBuffer(cmds[s]);
    VkSubmitInfo si{};
    si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    si.commandBufferCount = 1;
    si.pCommandBuffers = &cmds[s];
    std::lock_guard lock(*vk.queue_mutex);
    vkQueueSubmit(vk.queue, 1, &si, fences[s]);
  };
  auto bare_run = [&](int timestamps) {
    vkDeviceWaitIdle(vk.device);
    written[0] = written[1] = false;
    for (int i = 0; i < 100; ++i) bare(i, timestamps);
    auto const start = std::chrono::steady_clock::now();
    for (int i = 0; i < kFrames; ++i) bare(i, timestamps);
    return seconds_since(start);
  };
  double const bare_s = bare_run(0);
  double raw_ts_s = 0, raw_read_s = 0;
  if (queries) {
    raw_ts_s = bare_run(1);
    raw_read_s = bare_run(2);
  }
  vkDeviceWaitIdle(vk.device);

  // Streaming allocations, a frame end every kAllocs of them.
  for (int i = 0; i < kAllocs; ++i) sink += r->alloc(256, 16).offset;
  r->end_frame();
  r->end_frame();
  double alloc_s = 0;
  for (int f = 0; f < kAllocFrames; ++f) {
    t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kAllocs; ++i) sink += r->alloc(256, 16).offset;
    alloc_s += seconds_since(t0);
    r->end_frame();
  }
  // The bump pointer over one block of the same size.
  std::vector<std::uint8_t> block(32u << 20);
  double bump_s = 0;
  for (int f = 0; f < kAllocFrames; ++f) {
    std::uint64_t used = 0;
    t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kAllocs; ++i) {
      std::uint64_t off = (used + 15) & ~std::uint64_t{15};
      used = off + 256;
      sink += reinterpret_cast<std::uintptr_t>(block.data() + off) & 0xFF;
    }
    bump_s += seconds_since(t0);
  }

  double const frame_us = frame_s / kFrames * 1e6, bare_us = bare_s / kFrames * 1e6;
  double const untimed_us = untimed_s / kFrames * 1e6;
  double const alloc_ns = alloc_s / (double(kAllocs) * kAllocFrames) * 1e9;
  double const bump_ns = bump_s / (double(kAllocs) * kAllocFrames) * 1e9;
  std::printf("renderer_frame: %d frames on %s\n", kFrames, presenter.device_name().c_str());
  std::printf("  end_frame of an empty frame:           %8.2f us/frame  (%.2fx the anchor; goal at most 1.5x)\n",
              frame_us, frame_us / bare_us);
  std::printf("  the same without timestamp queries:    %8.2f us/frame  (%.2fx the anchor)\n", untimed_us,
              untimed_us / bare_us);
  std::printf("  anchor: bare submit and fence wait:    %8.2f us/frame  (two slots, as the renderer)\n", bare_us);
  if (queries) {
    std::printf("    with the reset and two timestamps:   %8.2f us/frame\n", raw_ts_s / kFrames * 1e6);
    std::printf("    and the read of the results:         %8.2f us/frame\n", raw_read_s / kFrames * 1e6);
  }
  std::printf("  alloc(256, 16):                        %8.2f ns/alloc  (%.2fx the anchor)\n", alloc_ns,
              alloc_ns / bump_ns);
  std::printf("  anchor: bump pointer:                  %8.2f ns/alloc\n", bump_ns);
  std::printf("  (checksum %llu)\n", static_cast<unsigned long long>(sink));
  std::fflush(stdout);
  vkDeviceWaitIdle(vk.device);
  for (VkFence f : fences) vkDestroyFence(vk.device, f, nullptr);
  vkDestroyCommandPool(vk.device, pool, nullptr);
  made.reset();
  return 0;
}
