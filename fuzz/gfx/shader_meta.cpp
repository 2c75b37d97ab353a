// Fuzzes the reader of a shader's meta text, the check of its module bytes
// and the comparison of a module's interface with a meta. An accepted meta text must give a descriptor-set layout the driver
// takes: every binding number once, uniform blocks below 16, texture slots
// at 32 to 63, and vertex inputs that are valid, distinct locations.
#include <cstdint>
#include <cstring>
#include <set>
#include <string_view>
#include <vector>

#include "gfx/vk/vk_renderer.h"

using zorv::gfx::VkRenderer;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  VkRenderer::ShaderInfo info;
  bool const ok = VkRenderer::parse_shader_meta({reinterpret_cast<char const*>(data), size}, info);
  if (ok) {
    std::set<std::uint32_t> numbers;
    for (VkDescriptorSetLayoutBinding const& b : VkRenderer::set_layout_bindings(info)) {
      bool const ubo = b.descriptorType == VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
      if (!numbers.insert(b.binding).second || b.descriptorCount != 1) __builtin_trap();
      if (ubo ? b.binding >= 16 : (b.binding < 32 || b.binding >= 64)) __builtin_trap();
    }
    std::set<std::uint32_t> inputs(info.inputs.begin(), info.inputs.end());
    if (inputs.size() != info.inputs.size() || (!inputs.empty() && *inputs.rbegin() >= 32)) __builtin_trap();
    std::string const sig = VkRenderer::binding_signature(info);
    if (sig.empty() != (info.ubos.empty() && info.samplers.empty())) __builtin_trap();
  }
  // The same bytes as a module file: accepted only as whole SPIR-V words.
  std::vector<std::uint8_t> code(data, data + size);
  if (VkRenderer::spirv_ok(code)) {
    std::uint32_t magic;
    std::memcpy(&magic, data, 4);
    if (size % 4 != 0 || size < 20 || magic != 0x07230203u) __builtin_trap();
    // Read as a module of each stage against what the bytes gave as a meta
    // (or none): an answer, never a fault.
    for (int stage = 0; stage < 3; ++stage) (void)VkRenderer::spirv_interface_mismatch(code, stage, info, 32);
  }
  return 0;
}
