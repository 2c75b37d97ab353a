// Post effects. The launcher's switches are stored and latched at frame end;
// the effect passes themselves are not built yet and record nothing.
#include "gfx/vk/vk_renderer.h"

namespace zorv::gfx {

void VkRenderer::set_effects(bool fen_look, bool ambient_occlusion, bool depth_of_field, bool vignette,
                             bool global_illumination) {
  vignette_req.exchange(vignette);
  look_req.exchange(fen_look);
  ao_req.exchange(ambient_occlusion);
  dof_req.exchange(depth_of_field);
  gi_req.exchange(global_illumination);
}

void VkRenderer::latch_frame_switches() {
  latch_texture_dump();
  vignette_on = vignette_req.load();
  look_on = look_req.load();
  ao_on = ao_req.load();
  dof_on = dof_req.load();
  gi_on = gi_req.load();
  scene_color = 0;
  scene_depth = 0;
  scene_done = false;
}

VkShaderModule VkRenderer::fx_module(std::string const&, char const*, bool, std::string*) { return VK_NULL_HANDLE; }

VkPipeline VkRenderer::fx_pipeline(VkShaderModule, VkFormat, FxBlend) { return VK_NULL_HANDLE; }

void VkRenderer::fx_pass(VkPipeline, Image&, std::vector<Image*> const&, float const*) {}

void VkRenderer::scene_effects(Image&, Image&) {}

VkRenderer::Image* VkRenderer::vignette_pass() { return nullptr; }

}  // namespace zorv::gfx
