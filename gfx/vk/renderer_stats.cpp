// Renderer statistics and the per-frame trace. The report itself is not
// built yet; the trace switch, its text and the target ranges are.
#include <utility>

#include "gfx/vk/vk_renderer.h"

namespace zorv::gfx {

std::string VkRenderer::stats() const { return {}; }

std::vector<TargetRange> VkRenderer::target_ranges() const {
  std::vector<TargetRange> out;
  out.reserve(targets.size());
  for (auto const& [address, img] : targets) out.push_back({address, img->surface.imageSize});
  return out;
}

void VkRenderer::set_trace(bool on) { trace = on; }

std::string VkRenderer::take_trace() { return std::exchange(trace_text, {}); }

}  // namespace zorv::gfx
