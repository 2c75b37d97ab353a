// Texture upload, replacement packs and texture dumps. The switches are
// stored; uploads of guest surfaces are not built yet and leave images as
// they are.
#include "gfx/vk/vk_renderer.h"

namespace zorv::gfx {

bool VkRenderer::upload_surface(Image&, GuestSurface const&, std::uint32_t) { return false; }

void VkRenderer::set_texture_packs(bool on) { packs_on.exchange(on); }

void VkRenderer::set_texture_dump(bool on) { dump_requested.exchange(on); }

std::uint64_t VkRenderer::texture_dumps() const { return dumped.load(); }

}  // namespace zorv::gfx
