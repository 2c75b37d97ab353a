// Shader modules from the shader cache. Not built yet: no shader is found,
// so every draw that needs one is skipped.
#include <memory>

#include "gfx/vk/vk_renderer.h"

namespace zorv::gfx {

VkRenderer::ShaderInfo const* VkRenderer::shader(int, std::uint32_t) { return nullptr; }

VkRenderer::ShaderInfo* VkRenderer::shader_by_key(int stage, std::uint64_t key) {
  std::unique_ptr<ShaderInfo>& info = shader_infos[{stage, key}];
  if (!info) {
    info = std::make_unique<ShaderInfo>();
    info->key = key;  // ok stays false: nothing is loaded yet
  }
  return info.get();
}

}  // namespace zorv::gfx
