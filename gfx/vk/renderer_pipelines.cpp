// Pipelines: the key of a pipeline description and its exact inverse, the
// create-info with its blend and dynamic-state rules, the pipeline list of
// earlier runs ("pipelines.bin") with its precompile on worker threads, and
// the driver's pipeline cache ("pipeline_cache.bin"), replaced through a
// temporary file.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <optional>
#include <set>
#include <thread>

#include "gfx/vk/vk_compat.h"
#include "gfx/vk/vk_renderer.h"

namespace zorv::gfx {

using u8 = std::uint8_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;

namespace {

// Eight bytes with no terminator. Together with the four version bytes they form the 12-byte
// header that open_pipeline_list writes and walk_pipeline_list checks.
constexpr char kPipelineListMagic[8] = {'Z', 'O', 'R', 'V', 'P', 'I', 'P', 'E'};
// Goes with the byte layout of append_key: a list with another number is reported as foreign, and
// precompile removes it instead of misreading its keys.
constexpr u32 kPipelineListVersion = 2;
// The list holds keys of a few hundred bytes each; a larger file is not one.
constexpr std::uintmax_t kPipelineListCap = 64ull << 20;
// Records kept while another process holds the list (beyond this, new
// pipelines of the run are not recorded).
constexpr std::size_t kPendingCap = 4u << 20;
constexpr std::chrono::milliseconds kPrecompileLockWait{1000};

// Writes byte by byte, so the key bytes do not depend on the byte order of the host: 0x01020304
// becomes 04 03 02 01.
void put32(std::string& out, u32 v) {
  u8 b[4] = {static_cast<u8>(v), static_cast<u8>(v >> 8), static_cast<u8>(v >> 16), static_cast<u8>(v >> 24)};
  out.append(reinterpret_cast<char const*>(b), 4);
}

// Low half first, the order in which KeyReader::q takes the halves back.
void put64(std::string& out, u64 v) {
  put32(out, static_cast<u32>(v));
  put32(out, static_cast<u32>(v >> 32));
}

// Each byte is widened to u32 before its shift, so a high byte of 0x80 or more does not overflow a
// signed int. The caller makes sure that four bytes are there.
u32 get32(u8 const* p) { return u32{p[0]} | u32{p[1]} << 8 | u32{p[2]} << 16 | u32{p[3]} << 24; }

// Reads little-endian values from a key; ok turns false when it runs out.
struct KeyReader {
  u8 const* p;
  std::size_t n;
  std::size_t at = 0;
  bool ok = true;
  u32 u() {
    // A short read is sticky: every later read returns 0 without moving, so a parser may read a
    // run of fields and test ok once afterwards. As at never passes n, the subtraction cannot
    // wrap.
    if (!ok || n - at < 4) {
      ok = false;
      return 0;
    }
    u32 const v = get32(p + at);
    at += 4;
    return v;
  }
  u64 q() {
    // Read in its own statement, because two calls of u() inside one expression would have no
    // fixed order.
    u64 const lo = u();
    return lo | u64{u()} << 32;
  }
};

// Maps a guest blend factor to Vulkan's number through a table. The bound keeps the index inside
// the 21 entries, and anything above 20 becomes ONE. Several inputs share a result (4 and 11 both
// give 6), so the map cannot be reversed.
VkBlendFactor blend_factor(u32 v) {
  static constexpr u8 kMap[21] = {0, 1, 2, 3, 6, 7, 8, 9, 4, 5, 14, 6, 7, 10, 11, 2, 3, 6, 7, 12, 13};
  return v <= 20 ? static_cast<VkBlendFactor>(kMap[v]) : VK_BLEND_FACTOR_ONE;
}

// A plain cast would be wrong, since the orders differ: 2 means MIN here but REVERSE_SUBTRACT in
// Vulkan. Zero and unknown values become ADD.
VkBlendOp blend_op(u32 v) {
  switch (v) {
    case 1: return VK_BLEND_OP_SUBTRACT;
    case 2: return VK_BLEND_OP_MIN;
    case 3: return VK_BLEND_OP_MAX;
    case 4: return VK_BLEND_OP_REVERSE_SUBTRACT;
    default: return VK_BLEND_OP_ADD;
  }
}

bool has_stencil(u32 f) {
  return f == VK_FORMAT_D16_UNORM_S8_UINT || f == VK_FORMAT_D24_UNORM_S8_UINT || f == VK_FORMAT_D32_SFLOAT_S8_UINT;
}

// The colour formats render targets can have: every uncompressed result of
// the GX2 format table.
std::set<u32> const& colour_formats() {
  // Filled on the first call. C++ makes the initialisation of a local static thread-safe, which
  // matters because the precompile workers get here through create_pipeline.
  static std::set<u32> const formats = [] {
    std::set<u32> out;
    // Tries all 4096 values from 0 to 0xFFF. Values without a Vulkan format are dropped, and those
    // that share one collapse in the set.
    for (u32 f = 0; f < 0x1000; ++f) {
      FormatDesc const d = color_format(f);
      if (d.format != VK_FORMAT_UNDEFINED && !d.compressed) out.insert(d.format);
    }
    return out;
  }();
  return formats;
}

// Shortens the regular file at path to size bytes; a link, FIFO or device
// there is left alone.
void cut_file(std::filesystem::path const& path, std::uint64_t size) {
  // O_NOFOLLOW makes the open fail on a link, and O_NONBLOCK keeps it from hanging on a FIFO that
  // has no reader.
  int const fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  // The type and size come from the open descriptor, so they describe the very file that is cut.
  // The size test matters because ftruncate would otherwise lengthen a shorter file with zeros.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > size)
    (void)::ftruncate(fd, static_cast<off_t>(size));
  ::close(fd);
}

}  // namespace

// ---------------------------------------------------------------------------
// The key.

void VkRenderer::serialize(KeyWriter& w, PipelineDesc const& d) const { append_key(w.out, d); }

// Fields go out in a fixed order, and each variable part follows the count or flag that governs
// it, so the key can be read back without separators. With no attributes, no colours and no
// stencil it is 80 bytes: 24 for the three shader keys and 14 values of 4. A change here needs the
// same change in parse_pipeline_key and a new kPipelineListVersion.
void VkRenderer::append_key(std::string& out, PipelineDesc const& d) {
  put64(out, d.vs);
  put64(out, d.ps);
  put64(out, d.gs);
  put32(out, d.topology);
  put32(out, d.clip_neg_one);
  put32(out, d.vertex_attrib_count);
  put32(out, d.instance_attrib_count);
  // A count beyond the arrays ends the key here, before anything is read past them. Such a key is
  // harmless as a map key: parse_pipeline_key rejects it and create_pipeline refuses the
  // description, so it is not recorded.
  if (d.vertex_attrib_count > 32 || d.instance_attrib_count > 32) return;
  for (u32 i = 0; i < d.vertex_attrib_count; ++i) put32(out, d.vertex_semantics[i]);
  for (u32 i = 0; i < d.instance_attrib_count; ++i) put32(out, d.instance_semantics[i]);
  put32(out, d.color_count);
  if (d.color_count > 8) return;
  for (u32 i = 0; i < d.color_count; ++i) {
    put32(out, d.color_formats[i]);
    put32(out, d.blend_enable[i]);
    for (u32 v : d.blend[i]) put32(out, v);
    put32(out, d.separate_alpha[i]);
    put32(out, d.write_mask[i]);
  }
  put32(out, d.depth_format);
  put32(out, d.depth_test);
  put32(out, d.depth_write);
  put32(out, d.depth_func);
  put32(out, d.stencil_test);
  // The face states are left out while the test is off, so descriptions that differ only in unused
  // stencil values share one key and one pipeline.
  if (d.stencil_test != 0) {
    for (u32 v : d.front) put32(out, v);
    for (u32 v : d.back) put32(out, v);
  }
  put32(out, d.cull_front);
  put32(out, d.cull_back);
  put32(out, d.front_face);
  put32(out, d.depth_bias);
}

// Mirrors append_key field by field. On false, d may be partly filled and must not be used.
bool VkRenderer::parse_pipeline_key(std::string_view key, PipelineDesc& d) {
  // Clears what the key may not carry: array entries beyond the counts, and both stencil faces
  // when the test is off.
  d = PipelineDesc{};
  KeyReader r{reinterpret_cast<u8 const*>(key.data()), key.size()};
  d.vs = r.q();
  d.ps = r.q();
  d.gs = r.q();
  d.topology = r.u();
  d.clip_neg_one = r.u();
  d.vertex_attrib_count = r.u();
  d.instance_attrib_count = r.u();
  // Must come before the loops, which use these counts as array bounds. A count read from a file
  // can be any 32-bit value.
  if (!r.ok || d.vertex_attrib_count > 32 || d.instance_attrib_count > 32) return false;
  for (u32 i = 0; i < d.vertex_attrib_count; ++i) d.vertex_semantics[i] = r.u();
  for (u32 i = 0; i < d.instance_attrib_count; ++i) d.instance_semantics[i] = r.u();
  d.color_count = r.u();
  if (!r.ok || d.color_count > 8) return false;
  for (u32 i = 0; i < d.color_count; ++i) {
    d.color_formats[i] = r.u();
    d.blend_enable[i] = r.u();
    for (u32& v : d.blend[i]) v = r.u();
    d.separate_alpha[i] = r.u();
    d.write_mask[i] = r.u();
  }
  d.depth_format = r.u();
  d.depth_test = r.u();
  d.depth_write = r.u();
  d.depth_func = r.u();
  d.stencil_test = r.u();
  if (d.stencil_test != 0) {
    for (u32& v : d.front) v = r.u();
    for (u32& v : d.back) v = r.u();
  }
  d.cull_front = r.u();
  d.cull_back = r.u();
  d.front_face = r.u();
  d.depth_bias = r.u();
  // Requires the exact length. A key that ran out anywhere above has left ok false, and one with
  // bytes left over is refused too, so an accepted key holds nothing unread.
  return r.ok && r.at == key.size();
}

// Tells whether a description is one the renderer could have made itself. precompile asks before
// it looks up shaders for a key from disk, and create_pipeline asks again for every description,
// so neither path hands the driver values out of range.
bool VkRenderer::pipeline_desc_producible(PipelineDesc const& d, u32 max_attributes) {
  // The enum values after TRIANGLE_FAN, such as the adjacency and patch topologies, are refused.
  if (d.topology > VK_PRIMITIVE_TOPOLOGY_TRIANGLE_FAN) return false;
  if (d.vertex_attrib_count > 32 || d.instance_attrib_count > 32 || d.color_count > 8) return false;
  // The limit is shared by both kinds of attribute and stops at 32 even on a device that allows
  // more: 20 per vertex and 13 per instance make 33 and are refused.
  if (d.vertex_attrib_count + d.instance_attrib_count > std::min<u32>(max_attributes, 32)) return false;
  // A geometry shader is optional, so gs may be 0.
  if (d.vs == 0 || d.ps == 0) return false;
  u64 seen = 0;
  // Claims a shader location by setting its bit in seen. The mask is shared by both loops below,
  // so a location used per vertex cannot come back per instance: after 5 is taken, bit 5 is set
  // and a second 5 fails.
  auto location = [&](u32 loc) {
    if (loc >= 32 || loc >= max_attributes || (seen >> loc & 1)) return false;
    seen |= u64{1} << loc;
    return true;
  };
  for (u32 i = 0; i < d.vertex_attrib_count; ++i)
    if (!location(d.vertex_semantics[i])) return false;
  for (u32 i = 0; i < d.instance_attrib_count; ++i)
    if (!location(d.instance_semantics[i])) return false;
  // Format 0 marks an unused slot and is allowed; it keeps the numbers of the attachments after it
  // in place.
  for (u32 i = 0; i < d.color_count; ++i)
    if (d.color_formats[i] != 0 && colour_formats().count(d.color_formats[i]) == 0) return false;
  switch (d.depth_format) {
    case 0:
    case VK_FORMAT_D16_UNORM:
    case VK_FORMAT_D24_UNORM_S8_UINT:
    case VK_FORMAT_D32_SFLOAT:
    case VK_FORMAT_D32_SFLOAT_S8_UINT:
      return true;
    default:
      return false;
  }
}

// ---------------------------------------------------------------------------
// The create-info.

void VkRenderer::build_pipeline(PipelineDesc const& d, VkPipelineLayout layout, VkShaderModule const modules[3],
                                PipelineEnv const& env, PipelineBuild& b) {
  // The structures filled below point at each other inside b. It must therefore stay where it is,
  // uncopied, until the driver call that reads b.info has returned. The reset comes first so that
  // counts start at zero and unset fields are null.
  b = PipelineBuild{};
  // modules is ordered vertex, fragment, geometry, the order of kStage. Null entries are skipped
  // and the stages are packed, so stage_count is also the next free index.
  for (int s = 0; s < 3; ++s) {
    if (modules[s] == VK_NULL_HANDLE) continue;
    static constexpr VkShaderStageFlagBits kStage[3] = {VK_SHADER_STAGE_VERTEX_BIT, VK_SHADER_STAGE_FRAGMENT_BIT,
                                                        VK_SHADER_STAGE_GEOMETRY_BIT};
    VkPipelineShaderStageCreateInfo& st = b.stages[b.stage_count++];
    st.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    st.stage = kStage[s];
    st.module = modules[s];
    st.pName = "main";
  }

  // Clamped again although create_pipeline has checked the description, so the loops stay inside
  // the arrays for any caller.
  u32 const counts[2] = {std::min<u32>(d.vertex_attrib_count, 32), std::min<u32>(d.instance_attrib_count, 32)};
  u32 const* const semantics[2] = {d.vertex_semantics, d.instance_semantics};
  for (u32 binding = 0; binding < 2; ++binding) {
    if (counts[binding] == 0) continue;
    // One interleaved buffer per rate, with 16 bytes for each attribute: three attributes give a
    // stride of 48 and offsets 0, 16 and 32. The binding number stays fixed, so a pipeline with
    // instance data alone has a single entry, numbered 1.
    b.bindings[b.binding_count++] = {binding, 16 * counts[binding],
                                     binding == 0 ? VK_VERTEX_INPUT_RATE_VERTEX : VK_VERTEX_INPUT_RATE_INSTANCE};
    // Every attribute is fetched as four raw 32-bit words, so vertex input does no format
    // conversion. The semantic serves directly as the shader location.
    for (u32 i = 0; i < counts[binding]; ++i)
      b.attributes[b.attribute_count++] = {semantics[binding][i], binding, VK_FORMAT_R32G32B32A32_UINT, 16 * i};
  }
  b.vertex_input.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
  b.vertex_input.vertexBindingDescriptionCount = b.binding_count;
  b.vertex_input.pVertexBindingDescriptions = b.bindings;
  b.vertex_input.vertexAttributeDescriptionCount = b.attribute_count;
  b.vertex_input.pVertexAttributeDescriptions = b.attributes;

  VkPrimitiveTopology const topo = static_cast<VkPrimitiveTopology>(d.topology);
  b.input_assembly.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
  b.input_assembly.topology = topo;
  // Restart is on for strips and fans alone; core Vulkan does not allow it for list topologies.
  b.input_assembly.primitiveRestartEnable = topo == VK_PRIMITIVE_TOPOLOGY_LINE_STRIP ||
                                            topo == VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP ||
                                            topo == VK_PRIMITIVE_TOPOLOGY_TRIANGLE_FAN;

  b.viewport.sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO;
  // Only the counts are given here; the rectangles themselves are dynamic state.
  b.viewport.viewportCount = 1;
  b.viewport.scissorCount = 1;
  // Chained only where the device has the extension, since the structure is not valid without it.
  // Otherwise Vulkan's default depth range of 0 to 1 applies.
  if (d.clip_neg_one != 0 && env.depth_clip_control) {
    b.clip_control.sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_DEPTH_CLIP_CONTROL_CREATE_INFO_EXT;
    b.clip_control.negativeOneToOne = VK_TRUE;
    b.viewport.pNext = &b.clip_control;
  }

  b.raster.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
  b.raster.polygonMode = VK_POLYGON_MODE_FILL;
  b.raster.cullMode = (d.cull_front ? VK_CULL_MODE_FRONT_BIT : 0) | (d.cull_back ? VK_CULL_MODE_BACK_BIT : 0);
  b.raster.frontFace = d.front_face ? VK_FRONT_FACE_CLOCKWISE : VK_FRONT_FACE_COUNTER_CLOCKWISE;
  b.raster.depthBiasEnable = d.depth_bias ? VK_TRUE : VK_FALSE;
  // Line width is not among the dynamic states below, and 1.0 is the value that needs no device
  // feature.
  b.raster.lineWidth = 1.0f;

  b.multisample.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
  b.multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;

  // GX2 compare functions and stencil operations share Vulkan's order; only
  // their low three bits name one.
  b.depth_stencil.sType = VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO;
  // Both switches need a depth attachment. Vulkan also writes no depth while the test is off,
  // whatever the write switch says.
  b.depth_stencil.depthTestEnable = d.depth_format != 0 && d.depth_test ? VK_TRUE : VK_FALSE;
  b.depth_stencil.depthWriteEnable = d.depth_format != 0 && d.depth_write ? VK_TRUE : VK_FALSE;
  b.depth_stencil.depthCompareOp = static_cast<VkCompareOp>(d.depth_func & 7);
  b.depth_stencil.stencilTestEnable = d.stencil_test ? VK_TRUE : VK_FALSE;
  // The four values are compare, pass, depth fail and fail, which is not the member order of
  // VkStencilOpState. The masks and the reference stay zero because they are dynamic state.
  auto face = [](u32 const f[4]) {
    VkStencilOpState s{};
    s.compareOp = static_cast<VkCompareOp>(f[0] & 7);
    s.passOp = static_cast<VkStencilOp>(f[1] & 7);
    s.depthFailOp = static_cast<VkStencilOp>(f[2] & 7);
    s.failOp = static_cast<VkStencilOp>(f[3] & 7);
    return s;
  };
  b.depth_stencil.front = face(d.front);
  b.depth_stencil.back = face(d.back);

  u32 const colours = std::min<u32>(d.color_count, 8);
  for (u32 i = 0; i < colours; ++i) {
    VkPipelineColorBlendAttachmentState& a = b.blend[i];
    u32 const f = d.color_formats[i];
    b.color_formats[i] = static_cast<VkFormat>(f);
    // Blending needs a used slot, the description's wish, bit 0x2 of debug_bits clear, and a
    // format the device can blend, which Vulkan demands. An env without a blendable function turns
    // it off everywhere.
    a.blendEnable = f != 0 && !(env.debug_bits & 0x2) && d.blend_enable[i] && env.blendable &&
                            env.blendable(static_cast<VkFormat>(f))
                        ? VK_TRUE
                        : VK_FALSE;
    u32 const* v = d.blend[i];
    // Without separate alpha, the alpha equation repeats the first three values and entries 3 to 5
    // are ignored.
    bool const sep = d.separate_alpha[i] != 0;
    a.srcColorBlendFactor = blend_factor(v[0]);
    a.dstColorBlendFactor = blend_factor(v[1]);
    a.colorBlendOp = blend_op(v[2]);
    a.srcAlphaBlendFactor = blend_factor(sep ? v[3] : v[0]);
    a.dstAlphaBlendFactor = blend_factor(sep ? v[4] : v[1]);
    a.alphaBlendOp = blend_op(sep ? v[5] : v[2]);
    // An unused slot gets mask 0, so nothing is written through it.
    a.colorWriteMask = f != 0 ? (d.write_mask[i] & 0xF) : 0;
  }
  b.color_blend.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
  // Must equal colorAttachmentCount in b.rendering below; both come from the same clamped count.
  b.color_blend.attachmentCount = colours;
  b.color_blend.pAttachments = b.blend;

  // Whatever is listed here must be set on the command buffer before a draw with this pipeline;
  // the values in the create-info are ignored.
  b.dynamic[b.dynamic_count++] = VK_DYNAMIC_STATE_VIEWPORT;
  b.dynamic[b.dynamic_count++] = VK_DYNAMIC_STATE_SCISSOR;
  b.dynamic[b.dynamic_count++] = VK_DYNAMIC_STATE_BLEND_CONSTANTS;
  b.dynamic[b.dynamic_count++] = VK_DYNAMIC_STATE_STENCIL_COMPARE_MASK;
  b.dynamic[b.dynamic_count++] = VK_DYNAMIC_STATE_STENCIL_WRITE_MASK;
  b.dynamic[b.dynamic_count++] = VK_DYNAMIC_STATE_STENCIL_REFERENCE;
  // Listed only when the bias is enabled, so draws without it need not set one.
  if (d.depth_bias) b.dynamic[b.dynamic_count++] = VK_DYNAMIC_STATE_DEPTH_BIAS;
  b.dynamic_state.sType = VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO;
  b.dynamic_state.dynamicStateCount = b.dynamic_count;
  b.dynamic_state.pDynamicStates = b.dynamic;

  b.rendering.sType = VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO;
  b.rendering.colorAttachmentCount = colours;
  b.rendering.pColorAttachmentFormats = b.color_formats;
  // Format 0 is VK_FORMAT_UNDEFINED, which means no depth attachment.
  b.rendering.depthAttachmentFormat = static_cast<VkFormat>(d.depth_format);
  b.rendering.stencilAttachmentFormat =
      has_stencil(d.depth_format) ? static_cast<VkFormat>(d.depth_format) : VK_FORMAT_UNDEFINED;

  VkGraphicsPipelineCreateInfo& pi = b.info;
  pi.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
  // With dynamic rendering, the attachment formats in this chained structure take the place of a
  // render pass.
  pi.pNext = &b.rendering;
  pi.stageCount = b.stage_count;
  pi.pStages = b.stages;
  pi.pVertexInputState = &b.vertex_input;
  pi.pInputAssemblyState = &b.input_assembly;
  pi.pViewportState = &b.viewport;
  pi.pRasterizationState = &b.raster;
  pi.pMultisampleState = &b.multisample;
  pi.pDepthStencilState = &b.depth_stencil;
  pi.pColorBlendState = &b.color_blend;
  pi.pDynamicState = &b.dynamic_state;
  pi.layout = layout;
}

// Finds or makes the layout for a combination of three set layouts, so pipelines with equal sets
// share one. It changes pipeline_layouts without a lock, which is why precompile calls it before
// it starts its workers.
VkPipelineLayout VkRenderer::pipeline_layout(ShaderInfo const* vs, ShaderInfo const* ps, ShaderInfo const* gs) {
  // Stands in for an absent stage, so that sets 0, 1 and 2 keep belonging to vertex, fragment and
  // geometry. Asking count first keeps operator[] from inserting a null entry.
  VkDescriptorSetLayout const empty = set_layouts.count("") ? set_layouts[""] : VK_NULL_HANDLE;
  VkDescriptorSetLayout const sets[3] = {vs ? vs->layout : empty, ps ? ps->layout : empty,
                                         gs ? gs->layout : empty};
  auto key = std::make_tuple(sets[0], sets[1], sets[2]);
  auto it = pipeline_layouts.find(key);
  if (it != pipeline_layouts.end()) return it->second;
  // Bytes 0 to 7 belong to the fragment stage and 16 to 19 to the vertex stage; pushes must use
  // these stages and offsets. The ranges are the same in every layout made here.
  VkPushConstantRange const ranges[2] = {{VK_SHADER_STAGE_FRAGMENT_BIT, 0, 8}, {VK_SHADER_STAGE_VERTEX_BIT, 16, 4}};
  VkPipelineLayoutCreateInfo li{};
  li.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
  li.setLayoutCount = 3;
  li.pSetLayouts = sets;
  li.pushConstantRangeCount = 2;
  li.pPushConstantRanges = ranges;
  VkPipelineLayout layout = VK_NULL_HANDLE;
  if (sets[0] == VK_NULL_HANDLE || sets[1] == VK_NULL_HANDLE || sets[2] == VK_NULL_HANDLE ||
      vkCreatePipelineLayout(device, &li, nullptr, &layout) != VK_SUCCESS)
    layout = VK_NULL_HANDLE;
  // A failure is stored as well: the next request for these sets gets the null back at once,
  // without another driver call.
  pipeline_layouts[key] = layout;
  return layout;
}

// Runs on the draw path and on several precompile workers at once. It changes no member, and its
// results leave only through the return value. Each refusal gives null before the driver sees the
// description.
VkPipeline VkRenderer::create_pipeline(PipelineDesc const& d, VkPipelineLayout layout,
                                       ShaderInfo const* const shaders[3]) const {
  if (layout == VK_NULL_HANDLE || shaders[0] == nullptr || shaders[1] == nullptr) return VK_NULL_HANDLE;
  if (!pipeline_desc_producible(d, device_props.limits.maxVertexInputAttributes)) return VK_NULL_HANDLE;
  VkShaderModule modules[3] = {shaders[0]->module, shaders[1]->module,
                               shaders[2] != nullptr ? shaders[2]->module : VK_NULL_HANDLE};
  if (modules[0] == VK_NULL_HANDLE || modules[1] == VK_NULL_HANDLE) return VK_NULL_HANDLE;
  // A geometry stage is valid only where the device has the feature, so such pipelines are refused
  // elsewhere.
  if (modules[2] != VK_NULL_HANDLE) {
    VkPhysicalDeviceFeatures features{};
    vkGetPhysicalDeviceFeatures(ctx.physical_device, &features);
    if (!features.geometryShader) return VK_NULL_HANDLE;
  }
  VkPhysicalDevice const pd = ctx.physical_device;
  // The attachments must be attachments of this device.
  for (u32 i = 0; i < d.color_count; ++i) {
    if (d.color_formats[i] == 0) continue;
    VkFormatProperties fp{};
    vkGetPhysicalDeviceFormatProperties(pd, static_cast<VkFormat>(d.color_formats[i]), &fp);
    if (!(fp.optimalTilingFeatures & VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT)) return VK_NULL_HANDLE;
  }
  if (d.depth_format != 0) {
    VkFormatProperties fp{};
    vkGetPhysicalDeviceFormatProperties(pd, static_cast<VkFormat>(d.depth_format), &fp);
    if (!(fp.optimalTilingFeatures & VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT)) return VK_NULL_HANDLE;
  }
  PipelineEnv env;
  env.debug_bits = debug_bits;
  env.depth_clip_control = ctx.depth_clip_control;
  env.blendable = [pd](VkFormat f) {
    VkFormatProperties fp{};
    vkGetPhysicalDeviceFormatProperties(pd, f, &fp);
    return (fp.optimalTilingFeatures & VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BLEND_BIT) != 0;
  };
  // Has to live until vkCreateGraphicsPipelines returns, because b->info points into it.
  auto b = std::make_unique<PipelineBuild>();
  build_pipeline(d, layout, modules, env, *b);
  // Runs after build_pipeline because it takes the finished info and its rendering part; a false
  // answer ends the attempt before the driver call.
  if (!vkc::pipeline_rendering(b->info, b->rendering)) return VK_NULL_HANDLE;
  VkPipeline pipeline = VK_NULL_HANDLE;
  if (vkCreateGraphicsPipelines(device, pipeline_cache, 1, &b->info, nullptr, &pipeline) != VK_SUCCESS)
    return VK_NULL_HANDLE;
  return pipeline;
}

// Turns the description into its key, looks that up and builds on a miss. Only a successful build
// is recorded, and later calls return the stored handle, so a pipeline made here is recorded once
// per run.
VkPipeline VkRenderer::pipeline_for(PipelineDesc const& d, ShaderInfo const* const shaders[3]) {
  // The key string is a member that is cleared and refilled, so its storage can be reused from
  // draw to draw.
  pipeline_key.clear();
  KeyWriter w{pipeline_key};
  serialize(w, d);
  VkPipelineLayout const layout = pipeline_layout(shaders[0], shaders[1], shaders[2]);
  // Inserts a null entry for a new key. Null covers untried, failed and stopped builds alike, so
  // each later draw that needs it tries again. The reference survives create_pipeline, which does
  // not touch the map.
  VkPipeline& p = pipelines[pipeline_key];
  if (p != VK_NULL_HANDLE) return p;
  p = create_pipeline(d, layout, shaders);
  if (p != VK_NULL_HANDLE) record_pipeline(pipeline_key);
  return p;
}

// ---------------------------------------------------------------------------
// The pipeline list.

VkRenderer::PipelineList VkRenderer::walk_pipeline_list(u8 const* data, std::size_t size) {
  PipelineList out;
  if (size < 12) {
    out.status = PipelineList::too_short;
    return out;
  }
  if (std::memcmp(data, kPipelineListMagic, 8) != 0 || get32(data + 8) != kPipelineListVersion) {
    out.status = PipelineList::foreign;
    return out;
  }
  std::size_t at = 12;
  while (size - at >= 4) {
    std::size_t const n = get32(data + at);
    // Written as a subtraction so that a huge length cannot overflow. For a 100-byte file whose
    // first record has 80 bytes, the key is at 16 and at becomes 96; the last four bytes announce
    // a record that is not there, so the walk ends with whole_end 96.
    if (n > size - at - 4) break;
    out.keys.push_back({at + 4, n});
    at += 4 + n;
  }
  out.whole_end = at;
  return out;
}

bool VkRenderer::open_pipeline_list(zorv::fs::StreamFile& list, std::filesystem::path const& path,
                                    std::string* error) {
  if (!list.open(path, zorv::fs::StreamFile::Mode::append, error)) return false;
  // Only an empty file gets a header. The caller must hold the list's lock, or two processes could
  // both find size 0 and write one each.
  if (list.size() != 0) return true;
  std::string header(kPipelineListMagic, 8);
  put32(header, kPipelineListVersion);
  if (list.write(header)) return true;
  // The stream has named the failure on standard error already.
  list.finish(false);
  if (error != nullptr) error->clear();
  return false;
}

void VkRenderer::record_pipeline(std::string const& key) {
  if (cache_dir.empty() || pipeline_list_failed) return;
  // Counts the length field too and drops the record whole, so the buffer never holds part of one.
  // With 80-byte keys, 84 bytes each, 49932 records fit.
  if (pipeline_pending.size() + 4 + key.size() > kPendingCap) return;
  put32(pipeline_pending, static_cast<u32>(key.size()));
  pipeline_pending += key;
  ++pipeline_pending_count;
  write_pending_pipelines();
}

// Returns false in one case only, when another process holds the lock and the records stay
// pending. True also covers having nothing to write and a list given up for this run.
bool VkRenderer::write_pending_pipelines() {
  if (pipeline_pending.empty() || cache_dir.empty() || pipeline_list_failed) return true;
  std::filesystem::path const path = cache_dir / "pipelines.bin";
  // Never waits: on the draw path another process holding the list (a
  // stuck one included) only delays the records to a later call. A lock
  // file that cannot be used at all does not stop the list.
  zorv::fs::FileLock const lock(path, std::chrono::milliseconds{0});
  if (lock.busy()) return false;
  // Opened after the lock is taken, because opening may write the header. The stream stays open
  // for later calls, while the lock is taken anew each time.
  if (!pipeline_list.is_open()) {
    std::string error;
    if (!open_pipeline_list(pipeline_list, path, &error)) {
      pipeline_list_failed = true;
      if (!error.empty()) warn(error);
      return true;
    }
  }
  // Whole records only, and every appender holds the lock: the list never
  // gets a record of one process inside another's.
  if (!pipeline_list.write(pipeline_pending)) {
    // The stream reports its first failure itself.
    pipeline_list_failed = true;
    pipeline_list.finish(true);
  }
  // Cleared after a failed write too: pipeline_list_failed then stops both recording and writing,
  // so the bytes would have no further use.
  pipeline_pending.clear();
  pipeline_pending_count = 0;
  return true;
}

// Leaves one hardware thread for the caller, which reports progress: 8 gives 7. A count of 0,
// which the standard library returns when it does not know, gives 1.
unsigned VkRenderer::precompile_workers(unsigned hardware_threads) {
  return hardware_threads > 2 ? hardware_threads - 1 : 1;
}

// The flag is set before the lock is taken; in the other order this would wait for the whole list
// instead of the builds in hand. Once the lock is free, a running precompile has joined its
// workers and stored its results.
void VkRenderer::finish_precompile() const {
  precompile_stop.store(true);
  std::lock_guard const wait(precompile_m);
}

// Reads and checks the list, then looks up shaders and layouts on the calling thread. The workers
// only create pipelines, each result going into its own job, and the map is updated after they are
// joined. This way none of the renderer's maps needs a lock. Returns how many pipelines were
// built.
std::size_t VkRenderer::precompile(std::function<void(std::size_t done, std::size_t total)> const& progress) {
  std::lock_guard const running(precompile_m);
  if (cache_dir.empty() || precompile_stop.load()) return 0;
  std::filesystem::path const path = cache_dir / "pipelines.bin";
  // Read and cut under the lock every appender takes, so no record that
  // another process is adding is cut off. Before the game starts a short
  // wait is allowed; a holder that keeps it longer only means the list is
  // read as it is and a torn tail stays (see below).
  std::optional<zorv::fs::FileLock> lock;
  lock.emplace(path, kPrecompileLockWait);
  bool const busy = lock->busy();
  // A regular file only: a FIFO would block here before the game starts.
  zorv::fs::ReadResult const file = zorv::fs::read_file(path, kPipelineListCap);
  // A file that is too large goes on, so that it can be removed below; any other failed read
  // leaves nothing to do.
  if (!file.whole() && file.status != zorv::fs::ReadStatus::too_large) return 0;
  // Cap plus one stands for any oversized file, as its data is not used.
  std::uintmax_t const size = file.whole() ? file.data.size() : kPipelineListCap + 1;
  if (size < 12) return 0;
  std::vector<u8> data(file.data.begin(), file.data.end());
  // An oversized list is not read, so its status is decided by its size
  // before the walk (which would find no bytes and call it too short).
  PipelineList const list = size > kPipelineListCap ? PipelineList{PipelineList::oversized, {}, 0}
                                                    : walk_pipeline_list(data.data(), data.size());
  if (list.status == PipelineList::too_short) return 0;
  if (list.status != PipelineList::ok) {
    // Another version, another file or an oversized one: rebuilt by later
    // appends (not while another process holds the list).
    if (!busy) {
      // A failed removal is ignored; the list is then merely found unusable again.
      std::error_code ec;
      std::filesystem::remove(path, ec);
    }
    return 0;
  }
  if (list.whole_end < data.size()) {
    // A torn last record: cut it off, so that the next append starts a
    // record where the reader expects one. While another process holds the
    // list the tail may be its record in the making: nothing is cut, and
    // this run records nothing after it.
    if (busy) {
      pipeline_list_failed = true;
      warn("pipelines.bin ends in a record another process may be writing: new pipelines are not recorded in this run");
    } else {
      cut_file(path, list.whole_end);
    }
  }
  // Released before the long part, so other processes can append while this one compiles.
  lock.reset();

  struct Job {
    std::string key;
    PipelineDesc desc;
    ShaderInfo const* shaders[3] = {nullptr, nullptr, nullptr};
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VkPipeline pipeline = VK_NULL_HANDLE;
  };
  std::vector<Job> jobs;
  std::size_t failures = 0;
  for (auto const& [offset, n] : list.keys) {
    std::string key(reinterpret_cast<char const*>(data.data() + offset), n);
    // Skips pipelines already known and repeats within the list: the first occurrence leaves an
    // entry in pipelines below, so the second is found here.
    if (pipelines.count(key)) continue;
    Job job;
    bool ok = parse_pipeline_key(key, job.desc) &&
              pipeline_desc_producible(job.desc, device_props.limits.maxVertexInputAttributes);
    if (ok) {
      ShaderInfo* vs = shader_by_key(0, job.desc.vs);
      ShaderInfo* ps = shader_by_key(1, job.desc.ps);
      ShaderInfo* gs = job.desc.gs != 0 ? shader_by_key(2, job.desc.gs) : nullptr;
      // The shaders must be usable before the attributes are compared, since attributes_match
      // reads the vertex shader's inputs.
      ok = vs->ok && ps->ok && (job.desc.gs == 0 || gs->ok) && attributes_match(job.desc, *vs);
      job.shaders[0] = vs;
      job.shaders[1] = ps;
      job.shaders[2] = gs;
    }
    if (!ok) {
      ++failures;
      continue;
    }
    job.layout = pipeline_layout(job.shaders[0], job.shaders[1], job.shaders[2]);
    // Placeholder until the workers are done. It has to precede the move of key on the next line.
    pipelines[key] = VK_NULL_HANDLE;
    job.key = std::move(key);
    jobs.push_back(std::move(job));
  }

  unsigned const workers =
      precompile_threads != 0 ? precompile_threads : precompile_workers(std::thread::hardware_concurrency());
  std::atomic<u64> next{0}, done{0};
  std::vector<std::thread> pool;
  pool.reserve(workers);
  for (unsigned t = 0; t < workers; ++t)
    pool.emplace_back([&] {
      for (;;) {
        if (precompile_stop.load()) return;
        // Hands every index to exactly one worker, so no two touch the same job. Each worker may
        // take one number past the end, which the next test catches.
        u64 const i = next.fetch_add(1);
        if (i >= jobs.size()) return;
        Job& j = jobs[i];
        j.pipeline = create_pipeline(j.desc, j.layout, j.shaders);
        // Counts failed builds too; otherwise the waiting loop below would not reach total.
        done.fetch_add(1);
      }
    });
  std::size_t const total = jobs.size();
  // A stop leaves the jobs not yet taken unbuilt (null, tried again by the
  // draws that need them); the workers finish the ones they hold.
  while (done.load() < total && !precompile_stop.load()) {
    if (progress) progress(static_cast<std::size_t>(done.load()), total);
    // Reports about every 16 ms on the calling thread. After a signal, the sleep resumes with the
    // time that was left.
    timespec req{0, 16'000'000}, rem{};
    while (nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
  }
  // Joining makes each worker's writes to its job visible here, so the results may be read without
  // a lock.
  for (std::thread& t : pool) t.join();

  std::size_t built = 0;
  for (Job& j : jobs) {
    pipelines[j.key] = j.pipeline;
    if (j.pipeline != VK_NULL_HANDLE) ++built;
  }
  if (progress) progress(total, total);
  if (failures != 0) warn(std::to_string(failures) + " recorded pipelines refer to shaders that are not in the cache");
  // Everything now in the map counts as saved, so save_caches rewrites the driver's cache only
  // once the map has grown further.
  pipelines_saved = pipelines.size();
  // What the driver compiled now is worth keeping even when the game adds
  // no pipeline before the next save.
  if (built != 0) write_pipeline_cache();
  return built;
}

// Equal counts plus every input covered gives an exact match, because pipeline_desc_producible has
// already refused repeated locations. Inputs 0, 1 and 2 match vertex semantics 0 and 2 with
// instance semantic 1: the mask is binary 111.
bool VkRenderer::attributes_match(PipelineDesc const& d, ShaderInfo const& vs) {
  // The draw path gives every input of the vertex shader exactly one
  // attribute and no other.
  if (d.vertex_attrib_count + d.instance_attrib_count != vs.inputs.size()) return false;
  u64 given = 0;
  // Masking with 63 keeps the shift defined for any semantic value.
  for (u32 i = 0; i < d.vertex_attrib_count && i < 32; ++i) given |= u64{1} << (d.vertex_semantics[i] & 63);
  for (u32 i = 0; i < d.instance_attrib_count && i < 32; ++i) given |= u64{1} << (d.instance_semantics[i] & 63);
  for (u32 in : vs.inputs)
    if (in >= 64 || !(given >> in & 1)) return false;
  return true;
}

// ---------------------------------------------------------------------------
// The driver's pipeline cache.

bool VkRenderer::write_pipeline_cache() {
  if (cache_dir.empty() || pipeline_cache == VK_NULL_HANDLE) return false;
  std::size_t n = 0;
  // The first call asks for the size alone, the second fills the buffer.
  if (vkGetPipelineCacheData(device, pipeline_cache, &n, nullptr) != VK_SUCCESS || n == 0) return false;
  std::vector<u8> data(n);
  VkResult const r = vkGetPipelineCacheData(device, pipeline_cache, &n, data.data());
  // If the cache grew between the calls, the driver answers VK_INCOMPLETE; that counts as a
  // failure, so partial data does not replace the file.
  if (r != VK_SUCCESS || n == 0) return false;
  // The second call may deliver fewer bytes than announced, so the unused tail is dropped.
  data.resize(n);
  // A new file beside it renamed over it: a failed write keeps the old
  // cache, and nothing in the way (a FIFO, a link) is written through.
  return zorv::fs::write_file(cache_dir / "pipeline_cache.bin",
                              std::string_view(reinterpret_cast<char const*>(data.data()), data.size()),
                              zorv::fs::Keeper::program);
}

// Stops precompilation first, so that the pending records, the map and its saved count are read
// with no worker running. The list is written before the driver's cache and does not depend on
// whether that one needs saving.
void VkRenderer::save_caches() {
  finish_precompile();
  if (!write_pending_pipelines()) {
    warn(std::to_string(pipeline_pending_count) + " new pipelines not recorded yet: " +
         (cache_dir / "pipelines.bin.lock").string() + " is held by another process");
  }
  if (cache_dir.empty() || pipeline_cache == VK_NULL_HANDLE || pipelines.size() == pipelines_saved) return;
  // The count moves only after a successful write, so a failed one is tried again at the next
  // save.
  if (write_pipeline_cache()) pipelines_saved = pipelines.size();
}

}  // namespace zorv::gfx
