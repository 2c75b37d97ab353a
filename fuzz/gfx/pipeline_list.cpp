// Fuzzes the walk of a pipeline list file ("pipelines.bin") and the key
// parser behind it: truncated, torn, wrongly stamped files and random keys.
// Every record must lie inside the file, every accepted key must serialise
// back to its own bytes, and every key the precompile would accept must give
// a create-info whose counts, enumerations, formats and attribute locations
// the driver takes.
#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "gfx/vk/vk_renderer.h"

using zorv::gfx::VkRenderer;

namespace {

// Traps in every build type, unlike assert, so the fuzzer reports a failed check as a crash.
void check(bool ok) {
  if (!ok) __builtin_trap();
}

// Follows the create-info's pointers without testing them, so a null one also ends the run as a
// finding. The bounds are on what build_pipeline wrote; no Vulkan call is made.
void check_create_info(VkRenderer::PipelineBuild const& b) {
  VkGraphicsPipelineCreateInfo const& pi = b.info;
  check(pi.stageCount >= 2 && pi.stageCount <= 3);
  for (std::uint32_t i = 0; i < pi.stageCount; ++i) check(pi.pStages[i].module != VK_NULL_HANDLE);
  VkPipelineVertexInputStateCreateInfo const& vi = *pi.pVertexInputState;
  check(vi.vertexBindingDescriptionCount <= 2);
  std::set<std::uint32_t> bindings, locations;
  for (std::uint32_t i = 0; i < vi.vertexBindingDescriptionCount; ++i) {
    VkVertexInputBindingDescription const& d = vi.pVertexBindingDescriptions[i];
    // insert().second is false for a repeated binding number. The stride limit is 32 attributes of
    // 16 bytes, 512 in all.
    check(bindings.insert(d.binding).second && d.binding < 2 && d.stride <= 16 * 32 && d.stride % 16 == 0);
  }
  check(vi.vertexAttributeDescriptionCount <= 32);
  for (std::uint32_t i = 0; i < vi.vertexAttributeDescriptionCount; ++i) {
    VkVertexInputAttributeDescription const& a = vi.pVertexAttributeDescriptions[i];
    check(locations.insert(a.location).second && a.location < 32 && bindings.count(a.binding) == 1);
    check(a.format == VK_FORMAT_R32G32B32A32_UINT);
    // Bindings are matched by number, since an array index need not equal it. An attribute of this
    // format is 16 bytes, so with a stride of 32 the highest offset that passes is 16.
    for (std::uint32_t k = 0; k < vi.vertexBindingDescriptionCount; ++k)
      if (vi.pVertexBindingDescriptions[k].binding == a.binding) check(a.offset + 16 <= vi.pVertexBindingDescriptions[k].stride);
  }
  VkPrimitiveTopology const t = pi.pInputAssemblyState->topology;
  // Enumerators past the fan are the adjacency and patch topologies, which are refused here.
  check(t <= VK_PRIMITIVE_TOPOLOGY_TRIANGLE_FAN);
  bool const strip = t == VK_PRIMITIVE_TOPOLOGY_LINE_STRIP || t == VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP ||
                     t == VK_PRIMITIVE_TOPOLOGY_TRIANGLE_FAN;
  // Restart has to be on for strips and fans and off for lists, where core Vulkan doesn't allow it
  // without an extra feature.
  check(pi.pInputAssemblyState->primitiveRestartEnable == (strip ? VK_TRUE : VK_FALSE));
  check(pi.pViewportState->viewportCount == 1 && pi.pViewportState->scissorCount == 1);
  check(pi.pRasterizationState->cullMode <= VK_CULL_MODE_FRONT_AND_BACK);
  check(pi.pRasterizationState->frontFace <= VK_FRONT_FACE_CLOCKWISE);
  VkPipelineDepthStencilStateCreateInfo const& ds = *pi.pDepthStencilState;
  check(ds.depthCompareOp <= VK_COMPARE_OP_ALWAYS);
  // Both faces are checked whether or not the stencil test is enabled, as the enumerations must be
  // valid either way.
  for (VkStencilOpState const* f : {&ds.front, &ds.back})
    check(f->compareOp <= VK_COMPARE_OP_ALWAYS && f->passOp <= VK_STENCIL_OP_DECREMENT_AND_WRAP &&
          f->failOp <= VK_STENCIL_OP_DECREMENT_AND_WRAP && f->depthFailOp <= VK_STENCIL_OP_DECREMENT_AND_WRAP);
  VkPipelineRenderingCreateInfo const& r = b.rendering;
  check(pi.pColorBlendState->attachmentCount == r.colorAttachmentCount && r.colorAttachmentCount <= 8);
  for (std::uint32_t i = 0; i < r.colorAttachmentCount; ++i) {
    VkPipelineColorBlendAttachmentState const& a = pi.pColorBlendState->pAttachments[i];
    // This bound also shuts out the dual-source factors, which are numbered after
    // SRC_ALPHA_SATURATE.
    for (VkBlendFactor f : {a.srcColorBlendFactor, a.dstColorBlendFactor, a.srcAlphaBlendFactor, a.dstAlphaBlendFactor})
      check(f <= VK_BLEND_FACTOR_SRC_ALPHA_SATURATE);
    check(a.colorBlendOp <= VK_BLEND_OP_MAX && a.alphaBlendOp <= VK_BLEND_OP_MAX && a.colorWriteMask <= 0xF);
    // A slot without a format keeps its place in the array but must neither blend nor write.
    if (r.pColorAttachmentFormats[i] == VK_FORMAT_UNDEFINED) check(!a.blendEnable && a.colorWriteMask == 0);
  }
  check(r.stencilAttachmentFormat == VK_FORMAT_UNDEFINED || r.stencilAttachmentFormat == r.depthAttachmentFormat);
  std::set<VkDynamicState> dynamic;
  for (std::uint32_t i = 0; i < pi.pDynamicState->dynamicStateCount; ++i)
    check(dynamic.insert(pi.pDynamicState->pDynamicStates[i]).second);
  // Bias is enabled exactly when its values are dynamic state, so a pipeline never relies on bias
  // values baked into it.
  check(pi.pRasterizationState->depthBiasEnable == (dynamic.count(VK_DYNAMIC_STATE_DEPTH_BIAS) ? VK_TRUE : VK_FALSE));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  VkRenderer::PipelineList const list = VkRenderer::walk_pipeline_list(data, size);
  check(list.whole_end <= size);
  // One build object serves all keys of an input, so anything left over from an earlier key would
  // show up in the checks of a later one.
  auto build = std::make_unique<VkRenderer::PipelineBuild>();
  for (auto const& [offset, n] : list.keys) {
    // The order matters: offset <= size keeps the subtraction from wrapping, and n <= size -
    // offset then keeps offset + n from wrapping. With size 100 and offset 90, n may be at most
    // 10.
    check(offset >= 16 && offset <= size && n <= size - offset && offset + n <= list.whole_end);
    std::string_view const key(reinterpret_cast<char const*>(data + offset), n);
    VkRenderer::PipelineDesc d;
    // Refusing a key is a normal outcome for random bytes; only accepted ones have to serialise
    // back exactly.
    if (!VkRenderer::parse_pipeline_key(key, d)) continue;
    std::string again;
    VkRenderer::append_key(again, d);
    check(again == key);
    // A key can parse and still be one the precompile would refuse; the create-info checks don't
    // apply to those.
    if (!VkRenderer::pipeline_desc_producible(d, 32)) continue;
    // Made-up non-null handles are enough, because they are only stored and compared with null.
    // The third is null when d.gs is 0, which exercises both stage counts.
    VkShaderModule const modules[3] = {reinterpret_cast<VkShaderModule>(1), reinterpret_cast<VkShaderModule>(2),
                                       d.gs != 0 ? reinterpret_cast<VkShaderModule>(3) : VK_NULL_HANDLE};
    VkRenderer::PipelineEnv env;
    env.blendable = [](VkFormat) { return true; };
    // The low bit of the input's size picks the setting, so both get covered: 100 bytes gives
    // false, 101 true.
    env.depth_clip_control = (size & 1) != 0;
    VkRenderer::build_pipeline(d, reinterpret_cast<VkPipelineLayout>(4), modules, env, *build);
    check_create_info(*build);
  }
  return 0;
}
