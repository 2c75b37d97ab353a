// Vertex stream conversion and the hash of guest bytes. Not built yet.
#include "gfx/vk/vk_renderer.h"

namespace zorv::gfx {

std::uint64_t VkRenderer::hash_bytes(std::uint8_t const*, std::uint64_t) { return 0; }

}  // namespace zorv::gfx
