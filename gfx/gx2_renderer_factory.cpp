// The renderer factory until the Vulkan renderer exists: no renderer, so the
// front end takes its paths without one.
#include "gfx/renderer.h"

namespace zorv::gfx {

std::unique_ptr<Renderer> Renderer::create(VulkanContext const&, std::uint8_t*, std::filesystem::path const&,
                                           std::string* error) {
  if (error != nullptr) *error = "the Vulkan renderer is not part of this build";
  return nullptr;
}

}  // namespace zorv::gfx
