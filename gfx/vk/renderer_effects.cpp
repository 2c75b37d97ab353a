// Post effects: the look, ambient occlusion, global illumination and depth of
// field on the game's 3D scene, and the vignette on the finished TV picture.
// Every module is compiled at set-up so that the launcher can switch any
// effect on later; the switches take effect at the next frame end.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/numbers.h"
#include "gfx/vk/effect_shaders.h"
#include "gfx/vk/vk_compat.h"
#include "gfx/vk/vk_renderer.h"
#include "latte/shader_cache.h"

namespace zorv::gfx {

namespace {

using u32 = std::uint32_t;

// Returns VK_NULL_HANDLE when creation fails. Clamping to the edge makes reads past the border
// repeat the last texel instead of wrapping round to the opposite side, and a maximum LOD of zero
// keeps sampling on the base level.
VkSampler make_sampler(VkDevice device, VkFilter filter) {
  VkSamplerCreateInfo si{};
  si.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
  si.magFilter = filter;
  si.minFilter = filter;
  si.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
  si.addressModeU = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
  si.addressModeV = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
  si.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
  si.minLod = 0.0f;
  si.maxLod = 0.0f;
  VkSampler s = VK_NULL_HANDLE;
  if (vkCreateSampler(device, &si, nullptr, &s) != VK_SUCCESS) return VK_NULL_HANDLE;
  return s;
}

}  // namespace

// Unset and empty both mean off. Otherwise the number decides: "0" is off, while "1", "0.5" and
// "-1" are on.
bool parse_effect_switch(char const* value) {
  if (value == nullptr || *value == '\0') return false;
  return c_strtof(value).value != 0.0f;
}

// Writes field only when the value is accepted, so after a false return the earlier value still
// stands. With divisor set, "0" and "-2" are refused; without it both are stored.
bool parse_effect_param(char const* value, float& field, bool divisor) {
  if (value == nullptr || *value == '\0') return false;
  float const f = c_strtof(value).value;
  // Infinity and NaN are refused because these fields go to the shaders as they are. Writing the
  // test as !(f > 0) refuses zero and negative numbers alike.
  if (!std::isfinite(f) || (divisor && !(f > 0.0f))) return false;
  field = f;
  return true;
}

namespace {

bool env_switch(char const* name) { return parse_effect_switch(std::getenv(name)); }

// The result is dropped on purpose: a missing or refused variable leaves the field's default in
// place without a message.
void env_param(char const* name, float& field, bool divisor) { parse_effect_param(std::getenv(name), field, divisor); }

}  // namespace

// The keys are the names by which init_effects looks up fx_sources, so a renamed key has to change
// in both places.
std::map<std::string, std::string> effect_sources() {
  return {{"post.vert", fx_glsl::kPostVert}, {"vignette.frag", fx_glsl::kVignette}, {"fen.frag", fx_glsl::kLook},
          {"gi.frag", fx_glsl::kGi},         {"gi_apply.frag", fx_glsl::kGiApply},  {"ao.frag", fx_glsl::kAo},
          {"ao_apply.frag", fx_glsl::kAoApply}, {"focus.frag", fx_glsl::kFocus},   {"dof.frag", fx_glsl::kDof}};
}

// Reads the switches and parameters from the environment, builds the layout and samplers the
// passes share, then compiles the modules. A failure does not stop set-up; it leaves a null
// handle, and latch_effects keeps an effect off while its handle is null.
void VkRenderer::init_effects() {
  char const* look = std::getenv("ZORV_LOOK");
  // The look is chosen by name, so only the exact text "fen" turns it on; "1" or "Fen" does not.
  bool const look_wanted = look != nullptr && std::strcmp(look, "fen") == 0;
  vignette_req.store(env_switch("ZORV_VIGNETTE"));
  ao_req.store(env_switch("ZORV_AO"));
  dof_req.store(env_switch("ZORV_DOF"));
  gi_req.store(env_switch("ZORV_GI"));
  // The true flag marks parameters that must be above zero. Setting this one to "0" therefore
  // keeps the default, whereas a strength of "0" is accepted.
  env_param("ZORV_AO_RADIUS", ao_radius, true);
  env_param("ZORV_AO_STRENGTH", ao_strength, false);
  env_param("ZORV_DOF_RADIUS", dof_radius, false);
  env_param("ZORV_DOF_START", dof_start, false);
  env_param("ZORV_DOF_RANGE", dof_range, true);
  env_param("ZORV_DOF_NEAR", dof_near, false);
  env_param("ZORV_FX_DEBUG", fx_debug, false);
  env_param("ZORV_GI_RADIUS", gi_radius, true);
  env_param("ZORV_GI_STRENGTH", gi_strength, false);
  env_param("ZORV_FEN_GLOW_RADIUS", glow_radius, false);
  env_param("ZORV_FEN_GLOW", glow, false);
  env_param("ZORV_FEN_HAZE", haze, false);
  env_param("ZORV_FEN_HAZE_START", haze_start, false);
  look_req.store(look_wanted);
  // scene_effects indexes this list by fixed slot, so the slots must exist before the first frame.
  // The images themselves are made on first use.
  fx_images.resize(fx_image_count);

  VkDescriptorSetLayoutBinding bindings[3] = {};
  // All passes share this one layout of three sampled images. fx_pass fills each binding even when
  // an effect has fewer inputs.
  for (u32 i = 0; i < 3; ++i) {
    bindings[i].binding = i;
    bindings[i].descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    bindings[i].descriptorCount = 1;
    bindings[i].stageFlags = VK_SHADER_STAGE_FRAGMENT_BIT;
  }
  VkDescriptorSetLayoutCreateInfo li{};
  li.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
  li.bindingCount = 3;
  li.pBindings = bindings;
  if (vkCreateDescriptorSetLayout(device, &li, nullptr, &fx_set_layout) != VK_SUCCESS) fx_set_layout = VK_NULL_HANDLE;
  // 32 bytes are eight floats, the size of the p and q arrays handed to fx_pass. The range, the
  // arrays and the push in fx_pass must change together.
  VkPushConstantRange range{VK_SHADER_STAGE_FRAGMENT_BIT, 0, 32};
  VkPipelineLayoutCreateInfo pli{};
  pli.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
  pli.setLayoutCount = fx_set_layout ? 1 : 0;
  pli.pSetLayouts = &fx_set_layout;
  pli.pushConstantRangeCount = 1;
  pli.pPushConstantRanges = &range;
  if (!fx_set_layout || vkCreatePipelineLayout(device, &pli, nullptr, &fx_layout) != VK_SUCCESS)
    fx_layout = VK_NULL_HANDLE;
  linear_sampler = make_sampler(device, VK_FILTER_LINEAR);
  nearest_sampler = make_sampler(device, VK_FILTER_NEAREST);

  std::string error;
  // Every effect pipeline uses this vertex stage, so without it no fragment module is worth
  // compiling. The switches are still latched before leaving, so that the on flags are settled on
  // this path too.
  post_vert = fx_module(fx_sources["post.vert"], "post.vert", true, &error);
  if (!post_vert) {
    std::fprintf(stderr, "renderer: %s (that effect is off)\n", error.c_str());
    latch_effects();
    return;
  }
  vignette_frag = fx_module(fx_sources["vignette.frag"], "vignette.frag", false, &error);
  // The vignette always draws to this one format, so its pipeline can be built now. The scene
  // passes depend on the format of the game's colour target and get their pipelines on first use.
  if (vignette_frag) vignette_pipeline = fx_pipeline(vignette_frag, VK_FORMAT_R8G8B8A8_UNORM, fx_replace);
  look_frag = fx_module(fx_sources["fen.frag"], "fen.frag", false, &error);
  if (look_frag && look_wanted) std::printf("renderer: look \"fen\" on\n");
  // The two modules of one effect, compiled in this order; when either
  // failed the effect stays off for the run.
  auto both = [&](VkShaderModule& first, char const* first_name, VkShaderModule& second, char const* second_name) {
    // Both modules are compiled before the test, so a failure in the first does not keep the
    // second from being tried.
    first = fx_module(fx_sources[first_name], first_name, false, &error);
    second = fx_module(fx_sources[second_name], second_name, false, &error);
    return first && second;
  };
  // Clearing one handle is enough to disable the pair, because latch_effects looks at gi_frag
  // alone. A module that did compile is still recorded in fx_modules, so its handle is not lost.
  if (!both(gi_frag, "gi.frag", gi_apply_frag, "gi_apply.frag"))
    gi_frag = VK_NULL_HANDLE;
  else if (gi_req.load())
    std::printf("renderer: global illumination on (radius %g, strength %g)\n", static_cast<double>(gi_radius),
                static_cast<double>(gi_strength));
  if (!both(ao_frag, "ao.frag", ao_apply_frag, "ao_apply.frag"))
    ao_frag = VK_NULL_HANDLE;
  else if (ao_req.load())
    std::printf("renderer: ambient occlusion on (radius %g, strength %g)\n", static_cast<double>(ao_radius),
                static_cast<double>(ao_strength));
  // Here the second handle is the one cleared, since latch_effects tests dof_frag and not
  // focus_frag.
  if (!both(focus_frag, "focus.frag", dof_frag, "dof.frag"))
    dof_frag = VK_NULL_HANDLE;
  else if (dof_req.load())
    std::printf("renderer: depth of field on (radius %g, start %g, range %g, near %g)\n",
                static_cast<double>(dof_radius), static_cast<double>(dof_start), static_cast<double>(dof_range),
                static_cast<double>(dof_near));
  latch_effects();
  // This looks at the handles and not at the requests, so a failed effect is reported even when
  // nobody asked for it. Each failure overwrites error, so the text is that of the latest one.
  if (!vignette_pipeline || !look_frag || !gi_frag || !ao_frag || !dof_frag)
    std::fprintf(stderr, "renderer: %s (that effect is off)\n", error.c_str());
}

// Only records the requests. The passes read the on flags, which change when latch_effects next
// runs, so a call in mid-frame does not alter the frame being drawn.
void VkRenderer::set_effects(bool fen_look, bool ambient_occlusion, bool depth_of_field, bool vignette,
                             bool global_illumination) {
  vignette_req.exchange(vignette);
  look_req.exchange(fen_look);
  ao_req.exchange(ambient_occlusion);
  dof_req.exchange(depth_of_field);
  gi_req.exchange(global_illumination);
}

// Turns requests into the flags the passes read, each needing both the request and a usable
// handle. A request for a failed effect stays stored but has no result.
void VkRenderer::latch_effects() {
  look_on = look_req.load() && look_frag != VK_NULL_HANDLE;
  vignette_shade = vignette_req.load();
  vignette_on = vignette_shade && vignette_pipeline != VK_NULL_HANDLE;
  ao_on = ao_req.load() && ao_frag != VK_NULL_HANDLE;
  dof_on = dof_req.load() && dof_frag != VK_NULL_HANDLE;
  gi_on = gi_req.load() && gi_frag != VK_NULL_HANDLE;
}

// Belongs at the boundary between frames: it forgets which scene targets were found and whether
// the effects have run, then takes over the requested switches for the next frame.
void VkRenderer::latch_frame_switches() {
  latch_texture_dump();
  scene_color = 0;
  scene_depth = 0;
  scene_done = false;
  latch_effects();
}

// Compiles GLSL to SPIR-V and wraps it in a module. On failure it returns a null handle and, if
// error is given, puts the module's name and the reason there.
VkShaderModule VkRenderer::fx_module(std::string const& glsl, char const* name, bool vertex, std::string* error) {
  std::string message;
  std::vector<std::uint32_t> const spirv =
      latte::compile_glsl(glsl, vertex ? latte::Stage::vertex : latte::Stage::pixel, name, true, &message);
  // An empty result is how the compiler reports failure; the reason is then in message.
  if (spirv.empty()) {
    if (error != nullptr) *error = std::string(name) + ": " + message;
    return VK_NULL_HANDLE;
  }
  VkShaderModuleCreateInfo ci{};
  ci.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
  // Vulkan wants the size in bytes, not words: 300 words give 1200.
  ci.codeSize = spirv.size() * sizeof(std::uint32_t);
  ci.pCode = spirv.data();
  VkShaderModule m = VK_NULL_HANDLE;
  if (vkCreateShaderModule(device, &ci, nullptr, &m) != VK_SUCCESS) {
    if (error != nullptr) *error = std::string(name) + ": vkCreateShaderModule failed";
    return VK_NULL_HANDLE;
  }
  // Records every module created here, including those whose own handle init_effects later clears.
  fx_modules.push_back(m);
  return m;
}

// Builds a pipeline once for each combination of fragment module, target format and blend, then
// returns it from the map. The result may be null, which fx_pass accepts by drawing nothing.
VkPipeline VkRenderer::fx_pipeline(VkShaderModule fragment, VkFormat format, FxBlend blend) {
  auto const key = std::make_tuple(fragment, format, blend);
  auto it = fx_pipelines.find(key);
  if (it != fx_pipelines.end()) return it->second;
  VkPipeline pipeline = VK_NULL_HANDLE;
  VkFormatProperties fp{};
  vkGetPhysicalDeviceFormatProperties(ctx.physical_device, format, &fp);
  // A blending pass needs a format that can blend; creating it anyway would
  // be invalid.
  bool const attachable = (fp.optimalTilingFeatures & VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT) != 0 &&
                          (blend == fx_replace || (fp.optimalTilingFeatures & VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BLEND_BIT));
  // If any of these is missing the pipeline stays null and falls through to the warning and the
  // cache below.
  if (fragment && post_vert && fx_layout && attachable) {
    VkPipelineShaderStageCreateInfo stages[2] = {};
    for (auto& st : stages) {
      st.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
      st.pName = "main";
    }
    stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
    stages[0].module = post_vert;
    stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
    stages[1].module = fragment;
    // Left empty because no vertex buffer is bound: post.vert has to make the three corners of the
    // triangle by itself.
    VkPipelineVertexInputStateCreateInfo vi{};
    vi.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
    VkPipelineInputAssemblyStateCreateInfo ia{};
    ia.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
    ia.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    VkPipelineViewportStateCreateInfo vp{};
    vp.sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO;
    // Only the counts are fixed here. The rectangles are dynamic state set by fx_pass, so one
    // pipeline serves targets of any size.
    vp.viewportCount = 1;
    vp.scissorCount = 1;
    VkPipelineRasterizationStateCreateInfo rs{};
    rs.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
    rs.polygonMode = VK_POLYGON_MODE_FILL;
    rs.cullMode = VK_CULL_MODE_NONE;
    rs.frontFace = VK_FRONT_FACE_COUNTER_CLOCKWISE;
    rs.lineWidth = 1.0f;
    VkPipelineMultisampleStateCreateInfo ms{};
    ms.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
    ms.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    VkPipelineColorBlendAttachmentState att{};
    VkColorComponentFlags const rgba = VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT |
                                       VK_COLOR_COMPONENT_B_BIT | VK_COLOR_COMPONENT_A_BIT;
    VkPipelineColorBlendStateCreateInfo cb{};
    cb.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
    switch (blend) {
      case fx_multiply:
        // colour = destination * source; alpha kept.
        att.blendEnable = VK_TRUE;
        att.srcColorBlendFactor = VK_BLEND_FACTOR_ZERO;
        // The blend unit reads the scene colour itself, so the shader needs no copy of it. A scene
        // value of 0.8 and a pass output of 0.5 leave 0.4.
        att.dstColorBlendFactor = VK_BLEND_FACTOR_SRC_COLOR;
        att.colorBlendOp = VK_BLEND_OP_ADD;
        att.srcAlphaBlendFactor = VK_BLEND_FACTOR_ZERO;
        att.dstAlphaBlendFactor = VK_BLEND_FACTOR_ONE;
        att.alphaBlendOp = VK_BLEND_OP_ADD;
        att.colorWriteMask = VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT | VK_COLOR_COMPONENT_B_BIT;
        break;
      case fx_constant_mix:
        // 0.1 of the new value, 0.9 of what is there.
        att.blendEnable = VK_TRUE;
        att.srcColorBlendFactor = VK_BLEND_FACTOR_CONSTANT_COLOR;
        att.dstColorBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_CONSTANT_COLOR;
        att.colorBlendOp = VK_BLEND_OP_ADD;
        att.srcAlphaBlendFactor = VK_BLEND_FACTOR_CONSTANT_ALPHA;
        att.dstAlphaBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_CONSTANT_ALPHA;
        att.alphaBlendOp = VK_BLEND_OP_ADD;
        att.colorWriteMask = rgba;
        // The constant is the weight of the new value, so a stored value closes in on a steady
        // input by a tenth of the gap per pass. From 100 towards 200 it goes to 110, then 119.
        for (float& c : cb.blendConstants) c = 0.1f;
        break;
      default:
        // Blending stays off, so the shader's output replaces all four channels.
        att.colorWriteMask = rgba;
        break;
    }
    cb.attachmentCount = 1;
    cb.pAttachments = &att;
    VkDynamicState const dyn[2] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
    VkPipelineDynamicStateCreateInfo ds{};
    ds.sType = VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO;
    ds.dynamicStateCount = 2;
    ds.pDynamicStates = dyn;
    VkPipelineRenderingCreateInfo ri{};
    ri.sType = VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO;
    ri.colorAttachmentCount = 1;
    // With dynamic rendering there is no render pass to supply the format, so it is named here and
    // must equal the format of the target given to fx_pass. That is why format is part of the key.
    ri.pColorAttachmentFormats = &format;
    VkGraphicsPipelineCreateInfo pi{};
    pi.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
    pi.pNext = &ri;
    pi.stageCount = 2;
    pi.pStages = stages;
    pi.pVertexInputState = &vi;
    pi.pInputAssemblyState = &ia;
    pi.pViewportState = &vp;
    pi.pRasterizationState = &rs;
    pi.pMultisampleState = &ms;
    pi.pColorBlendState = &cb;
    pi.pDynamicState = &ds;
    pi.layout = fx_layout;
    if (vkc::pipeline_rendering(pi, ri) &&
        vkCreateGraphicsPipelines(device, pipeline_cache, 1, &pi, nullptr, &pipeline) != VK_SUCCESS)
      pipeline = VK_NULL_HANDLE;
  }
  if (!pipeline)
    warn("effect pipeline creation failed (format " + std::to_string(static_cast<int>(format)) + ")");
  // A null result is stored as well. A combination that cannot be built is thus tried and warned
  // about once, not on each frame.
  fx_pipelines[key] = pipeline;
  return pipeline;
}

// Draws one triangle into target with up to three sampled inputs. A null pipeline or a missing
// first input makes it do nothing. params is null, meaning all zeros, or points to eight floats.
// The target must not be among the inputs, so callers that need its old content pass a snapshot.
void VkRenderer::fx_pass(VkPipeline pipeline, Image& target, std::vector<Image*> const& inputs, float const* params) {
  if (!pipeline || inputs.empty() || inputs[0] == nullptr) return;
  begin();
  // Any open rendering scope has to end first, because the layout changes and the new scope below
  // cannot be recorded inside it.
  end_rendering();
  // Unused bindings repeat the first input, so that every descriptor is valid. {&depth} binds
  // depth three times; {&s, &depth} binds s, depth, s.
  Image* in[3] = {inputs[0], inputs[0], inputs[0]};
  for (std::size_t i = 1; i < 3 && i < inputs.size(); ++i)
    if (inputs[i] != nullptr) in[i] = inputs[i];
  for (Image* img : in) transition(*img, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
  // If the target were also an input, this would take it out of the read-only layout that the
  // descriptors below declare.
  transition(target, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
  VkDescriptorSet set = descriptor_set(fx_set_layout);
  VkImageView const out_view = view(target, VK_IMAGE_VIEW_TYPE_2D, VkComponentMapping{}, VK_IMAGE_ASPECT_COLOR_BIT);
  if (!set || !out_view) return;
  VkDescriptorImageInfo infos[3] = {};
  VkWriteDescriptorSet writes[3] = {};
  for (u32 i = 0; i < 3; ++i) {
    bool const depth = (in[i]->aspect & VK_IMAGE_ASPECT_DEPTH_BIT) != 0;
    // Depth is read unfiltered: a mix of near and far across an edge would be a distance where no
    // surface lies, and depth formats need not support linear filtering.
    infos[i].sampler = depth ? nearest_sampler : linear_sampler;
    // A sampled view may name only one aspect, so an image with both depth and stencil is viewed
    // as depth alone.
    infos[i].imageView = view(*in[i], VK_IMAGE_VIEW_TYPE_2D, VkComponentMapping{},
                              depth ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_COLOR_BIT);
    infos[i].imageLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    if (!infos[i].imageView) return;
    writes[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    writes[i].dstSet = set;
    writes[i].dstBinding = i;
    writes[i].descriptorCount = 1;
    writes[i].descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    writes[i].pImageInfo = &infos[i];
  }
  vkUpdateDescriptorSets(device, 3, writes, 0, nullptr);

  VkRenderingAttachmentInfo color{};
  color.sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
  color.imageView = out_view;
  color.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
  // The old content must be loaded because the multiply and constant-mix pipelines blend with it.
  // Clearing or discarding it would lose the scene colour or the stored focus distance.
  color.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
  color.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
  VkRenderingInfo ri{};
  ri.sType = VK_STRUCTURE_TYPE_RENDERING_INFO;
  ri.renderArea = {{0, 0}, {target.width, target.height}};
  ri.layerCount = 1;
  ri.colorAttachmentCount = 1;
  ri.pColorAttachments = &color;
  VkCommandBuffer const cmd = slot().cmd;
  if (!vkc::cmd_begin_rendering(cmd, ri, &target.format, VK_FORMAT_UNDEFINED)) return;
  VkViewport const vp{0.0f, 0.0f, static_cast<float>(target.width), static_cast<float>(target.height), 0.0f, 1.0f};
  VkRect2D const sc{{0, 0}, {target.width, target.height}};
  vkCmdSetViewport(cmd, 0, 1, &vp);
  vkCmdSetScissor(cmd, 0, 1, &sc);
  vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
  vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, fx_layout, 0, 1, &set, 0, nullptr);
  float const zeros[8] = {};
  // Always copies the full 32 bytes, so a shorter array would be read past its end. Elements the
  // callers leave out of their initialisers are zero.
  vkCmdPushConstants(cmd, fx_layout, VK_SHADER_STAGE_FRAGMENT_BIT, 0, 32, params != nullptr ? params : zeros);
  vkCmdDraw(cmd, 3, 1, 0, 0);
  vkc::cmd_end_rendering(cmd);
}

namespace {

// An effect image of the wanted format and size: kept when it already fits,
// else made anew (the old one retired by the caller's retire function).
template <typename Make, typename Retire>
VkRenderer::Image* fit_image(std::unique_ptr<VkRenderer::Image>& img, VkFormat format, u32 w, u32 h, Make make,
                             Retire retire) {
  // Moving the old image out leaves img null, which makes the next line create the replacement. A
  // change from 1280x720 to 1920x1080 takes this path. If creation fails the result is null, and
  // callers must check for it.
  if (img && (img->format != format || img->width != w || img->height != h)) retire(std::move(img));
  if (!img) img = make();
  return img.get();
}

}  // namespace

// Applies the enabled effects to color in place: global illumination, ambient occlusion, look,
// then depth of field. Each works on what the one before left, so the order shapes the picture;
// depth of field, for instance, blurs the glow and haze as well.
void VkRenderer::scene_effects(Image& color, Image& depth) {
  if (!(depth.aspect & VK_IMAGE_ASPECT_DEPTH_BIT)) return;
  // The passes blend into and render to the scene colour, which integer
  // formats and formats without blending cannot take.
  VkFormatProperties fp{};
  vkGetPhysicalDeviceFormatProperties(ctx.physical_device, color.format, &fp);
  if (!(fp.optimalTilingFeatures & VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BLEND_BIT)) {
    warn("scene effects skipped: scene colour format " + std::to_string(static_cast<int>(color.format)) +
         " cannot blend");
    return;
  }
  // The flag is not cleared here, so the target is reported once and not on each frame.
  if (!scene_reported) {
    scene_reported = true;
    std::printf("renderer: scene effects on target %08X (%ux%u), depth %08X\n", color.surface.image, color.width,
                color.height, depth.surface.image);
  }
  u32 const W = color.width, H = color.height;
  auto retire_fn = [this](std::unique_ptr<Image> old) { retire(std::move(old)); };
  // Transfer source too, so that the images can be read back.
  VkImageUsageFlags const rt =
      VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;

  if (gi_on) {
    // Light is gathered at half size, a quarter of the pixels: 1920x1080 gives 960x540. The lower
    // bound matters for a side of one pixel, where 1 / 2 is 0 and an image may not have a zero
    // size.
    u32 const gw = std::max<u32>(1, W / 2), gh = std::max<u32>(1, H / 2);
    Image* gi = fit_image(fx_images[fx_gi_image], VK_FORMAT_R16G16B16A16_SFLOAT, gw, gh, [&] {
      return create_image(VK_FORMAT_R16G16B16A16_SFLOAT, VK_IMAGE_TYPE_2D, gw, gh, 1, false, rt,
                          VK_IMAGE_ASPECT_COLOR_BIT, 1);
    }, retire_fn);
    if (gi != nullptr) {
      float p[8] = {gi_radius};
      Image& s = snapshot(color);
      fx_pass(fx_pipeline(gi_frag, gi->format, fx_replace), *gi, {&s, &depth}, p);
      // The apply pass writes color and also needs its old value, and an image cannot be both
      // target and input here. It therefore reads this copy and, with fx_replace, outputs the
      // finished colour itself.
      Image& s2 = snapshot(color);
      float q[8] = {gi_strength};
      fx_pass(fx_pipeline(gi_apply_frag, color.format, fx_replace), color, {gi, &depth, &s2}, q);
    }
  }
  if (ao_on) {
    u32 aw = W, ah = H;
    // Full size up to and including 1440 lines, half size above: 2560x1440 stays as it is,
    // 3840x2160 becomes 1920x1080.
    if (H > 1440) {
      aw = std::max<u32>(1, W / 2);
      ah = std::max<u32>(1, H / 2);
    }
    Image* ao = fit_image(fx_images[fx_ao_image], VK_FORMAT_R8_UNORM, aw, ah, [&] {
      return create_image(VK_FORMAT_R8_UNORM, VK_IMAGE_TYPE_2D, aw, ah, 1, false, rt, VK_IMAGE_ASPECT_COLOR_BIT, 1);
    }, retire_fn);
    if (ao != nullptr) {
      // The strength is used while the occlusion is computed, so the apply pass needs no
      // parameters.
      float p[8] = {ao_radius, ao_strength};
      fx_pass(fx_pipeline(ao_frag, ao->format, fx_replace), *ao, {&depth}, p);
      // The multiply blend darkens color directly, so unlike the other effects this one takes no
      // snapshot.
      fx_pass(fx_pipeline(ao_apply_frag, color.format, fx_multiply), color, {ao, &depth}, nullptr);
    }
  }
  if (look_on) {
    Image& s = snapshot(color);
    // The glow radius is given for a picture 1080 lines high and scaled to the real height, so the
    // glow covers the same share of the picture: 6 becomes 12 at 2160 lines and 4 at 720.
    float p[8] = {glow_radius * static_cast<float>(H) / 1080.0f, haze, haze_start, haze_density, glow};
    fx_pass(fx_pipeline(look_frag, color.format, fx_replace), color, {&s, &depth}, p);
  }
  if (dof_on) {
    std::unique_ptr<Image>& focus = fx_images[fx_focus_image];
    // This single pixel holds the smoothed focus distance and lives on from frame to frame. Its
    // size does not follow the scene, so it is made once without fit_image.
    if (!focus) {
      focus = create_image(VK_FORMAT_R16_SFLOAT, VK_IMAGE_TYPE_2D, 1, 1, 1, false,
                           VK_IMAGE_USAGE_TRANSFER_DST_BIT | rt, VK_IMAGE_ASPECT_COLOR_BIT, 1);
      if (focus) {
        // The focus distance starts at 50 and then follows the scene.
        begin();
        end_rendering();
        transition(*focus, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
        VkClearColorValue fifty{};
        // The first focus pass mixes with what is stored, so the pixel needs a defined value
        // beforehand. If the scene gives 10, the first result is 0.1 * 10 + 0.9 * 50 = 46.
        for (float& c : fifty.float32) c = 50.0f;
        VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        vkCmdClearColorImage(slot().cmd, focus->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &fifty, 1, &range);
      }
    }
    if (focus) {
      // Updates the distance before the blur reads it as the third input below, so the blur
      // already uses this frame's value.
      fx_pass(fx_pipeline(focus_frag, focus->format, fx_constant_mix), *focus, {&depth}, nullptr);
      Image& s = snapshot(color);
      // Only the radius is scaled with the picture height, in the same way as the glow radius; the
      // other values go through unchanged.
      float p[8] = {dof_radius * static_cast<float>(H) / 1080.0f, dof_start, dof_range, dof_near, fx_debug};
      fx_pass(fx_pipeline(dof_frag, color.format, fx_replace), color, {&s, &depth, focus.get()}, p);
    }
  }
}

// Draws the TV picture with the vignette into an image of its own and leaves tv_image's pixels
// alone. Returns null when there is nothing to draw or the image cannot be made.
VkRenderer::Image* VkRenderer::vignette_pass() {
  if (!vignette_on || !tv_scanned || !tv_image || gamepad_view == 2 || !vignette_pipeline) return nullptr;
  Image& tv = *tv_image;
  // The format must stay the one init_effects built vignette_pipeline for; the size follows the TV
  // picture.
  Image* out = fit_image(vignette_image, VK_FORMAT_R8G8B8A8_UNORM, tv.width, tv.height, [&] {
    return create_image(VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_TYPE_2D, tv.width, tv.height, 1, false,
                        VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT,
                        VK_IMAGE_ASPECT_COLOR_BIT, 1);
  }, [this](std::unique_ptr<Image> old) { retire(std::move(old)); });
  if (out == nullptr) return nullptr;
  float p[8] = {0.0f, vignette_shade ? 0.55f : 0.0f};
  fx_pass(vignette_pipeline, *out, {&tv}, p);
  // fx_pass leaves the result as a colour attachment and the TV picture as a shader input. Both
  // are moved to the transfer source layout, so that either can be copied from next.
  transition(*out, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
  transition(tv, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
  return out;
}

}  // namespace zorv::gfx
