// Texture cache and samplers. Not built yet: no texture is bound.
#include "gfx/vk/vk_renderer.h"

namespace zorv::gfx {

VkRenderer::TextureBinding VkRenderer::texture_binding(int, ShaderInfo::Sampler const&, std::vector<Image*> const&) {
  return {};
}

}  // namespace zorv::gfx
