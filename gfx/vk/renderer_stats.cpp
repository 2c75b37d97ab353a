// Renderer statistics and the per-frame trace: the exit report, the guest
// ranges of the render targets, and the switch and text of the draw trace.
#include <algorithm>
#include <cstdio>
#include <utility>

#include "core/guest_memory.h"
#include "gfx/vk/vk_renderer.h"

namespace zorv::gfx {

// Collects the renderer's counters, cache sizes and per-frame samples into one text report, and
// hands out the render targets' address ranges and the draw trace. stats() builds the report from
// members that the rest of the renderer updates, and passes both sample series through
// sample_summary(), which works on a copy and so leaves their recorded order alone. set_trace()
// and take_trace() share the trace state with the drawing code.
std::string VkRenderer::sample_summary(std::vector<float> const& samples) {
  std::size_t const n = std::min<std::size_t>(samples.size(), 600);
  if (n == 0) return "n/a";
  std::vector<float> sorted(samples.end() - static_cast<std::ptrdiff_t>(n), samples.end());
  std::sort(sorted.begin(), sorted.end());
  float sum = 0.0f;
  for (float v : sorted) sum += v;
  float const avg = sum / static_cast<float>(n);
  // With n = 600 the median is sorted[300] and p90 is sorted[540]; with n = 1 every index is 0.
  // For an even n the median is the upper of the two middle samples, not their mean.
  return text_printf("avg %.2f, median %.2f, p90 %.2f, max %.2f", static_cast<double>(avg),
                     static_cast<double>(sorted[n / 2]), static_cast<double>(sorted[(9 * n) / 10]),
                     static_cast<double>(sorted[n - 1]));
}

std::string VkRenderer::stats() const {
  finish_precompile();
  auto num = [](std::uint64_t v) { return std::to_string(v); };
  // The shader count is of shader_map entries, which are keyed by stage, address, program and
  // size. Identical shaders at two guest addresses count twice although they share one record by
  // key.
  std::string out = "renderer: " + num(draws) + " draws, " + num(skipped) + " skipped, " + num(pipelines.size()) +
                    " pipelines, " + num(shader_map.size()) + " shaders, " + num(targets.size()) +
                    " render targets, " + num(texture_cache.size()) + " textures, " + num(uploads) + " uploads, " +
                    num(target_misses) + " render targets recreated";
  out += "\n  GPU ms/frame (last 600): " + sample_summary(gpu_ms);
  out += "\n  streamed MB/frame (last 600): " + sample_summary(stream_mib);
  if (core::GuestMemory const* m = core::GuestMemory::current()) {
    std::uint64_t const scans = m->scans.load();
    if (scans != 0) out += "\n  write watch: " + num(scans) + " scans, " + num(m->written_pages.load()) + " written pages";
  }
  // Byte totals are shifted right by 20, so they are whole units of 2^20 bytes, rounded down.
  out += "\n  texture content hashes: " + num(content_hashes) + ", vertex conversions: " + num(vertex_conversions) +
         ", index conversions: " + num(index_conversions) + " (cache " + num(vertex_cache_bytes >> 20) + " MB)";
  out += "\n  streamed in total: vertices " + num(streamed_vertex_bytes >> 20) + " MB, uniform blocks " +
         num(uniform_bytes >> 20) + " MB";
  std::uint64_t const dumps = dumped.load();
  if (packs.size() != 0 || dumps != 0)
    out += "\n  texture packs: " + num(packs.size()) + " files, " + num(replaced) + " replaced, " + num(dumps) +
           " dumped";
  for (auto const& [reason, count] : skip_reasons) out += "\n  skipped " + num(count) + ": " + reason;
  return out;
}

std::vector<TargetRange> VkRenderer::target_ranges() const {
  std::vector<TargetRange> out;
  out.reserve(targets.size());
  for (auto const& [address, img] : targets) out.push_back({address, img->surface.imageSize});
  return out;
}

void VkRenderer::set_trace(bool on) { trace = on; }

// The exchange leaves an empty string behind, so each piece of trace text is handed out once.
std::string VkRenderer::take_trace() { return std::exchange(trace_text, {}); }

}  // namespace zorv::gfx
