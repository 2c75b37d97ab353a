// Pipelines: the key, creation, the pipeline caches and the precompile of
// earlier runs' pipelines. Not built yet: no pipeline is made or recorded.
#include "gfx/vk/vk_renderer.h"

namespace zorv::gfx {

void VkRenderer::serialize(KeyWriter&, PipelineDesc const&) const {}

VkPipelineLayout VkRenderer::pipeline_layout(ShaderInfo const*, ShaderInfo const*, ShaderInfo const*) {
  return VK_NULL_HANDLE;
}

VkPipeline VkRenderer::create_pipeline(PipelineDesc const&, VkPipelineLayout, ShaderInfo const* const[3]) const {
  return VK_NULL_HANDLE;
}

void VkRenderer::record_pipeline(std::string const&) {}

std::size_t VkRenderer::precompile(std::function<void(std::size_t done, std::size_t total)> const&) { return 0; }

void VkRenderer::save_caches() {}

}  // namespace zorv::gfx
