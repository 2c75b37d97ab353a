// Shader modules from the shader cache. A guest shader is named by the same
// 64-bit key the cache builder gave it (FNV-1a over its register block and
// microcode), and its ".spv" and ".meta" files are loaded once per key.
// Descriptor-set layouts are shared by binding signature. A load that fails
// is remembered, so its warning is printed once.
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <set>

#include <spirv-tools/libspirv.hpp>

#include "core/numbers.h"
#include "fs/host_file.h"
#include "gfx/vk/vk_renderer.h"

namespace zorv::gfx {

using u8 = std::uint8_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;

namespace {

constexpr u32 kRegsBytes[3] = {208, 164, 76};
constexpr char const* kStageExt[3] = {"vert", "frag", "geom"};
constexpr u64 kGuestEnd = u64{1} << 32;
// No translated module comes near this; a larger file is not one.
constexpr std::uintmax_t kMaxShaderFile = 16ull << 20;

u32 be32(u8 const* p) { return u32{p[0]} << 24 | u32{p[1]} << 16 | u32{p[2]} << 8 | u32{p[3]}; }

u64 fnv1a(u64 h, u8 const* p, u64 n) {
  for (u64 i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
  return h;
}

// A regular file read whole, up to cap bytes; false when it cannot be.
bool read_file(std::filesystem::path const& path, std::vector<u8>& out) {
  zorv::fs::ReadResult const r = zorv::fs::read_file(path, kMaxShaderFile);
  if (!r.whole()) return false;
  out.assign(r.data.begin(), r.data.end());
  return true;
}

}  // namespace

bool VkRenderer::spirv_ok(std::vector<u8> const& code) {
  if (code.size() % 4 != 0 || code.size() < 20) return false;
  u32 magic;
  std::memcpy(&magic, code.data(), 4);
  return magic == 0x07230203u;
}

bool VkRenderer::spirv_valid(std::vector<u8> const& code) {
  // The driver may not be handed a module that breaks the SPIR-V rules: what
  // it does then is undefined. The cache targets Vulkan 1.1 (SPIR-V 1.3).
  spvtools::SpirvTools tools(SPV_ENV_VULKAN_1_1);
  if (!tools.IsValid()) return false;
  tools.SetMessageConsumer([](spv_message_level_t, char const*, spv_position_t const&, char const*) {});
  std::vector<u32> words(code.size() / 4);
  std::memcpy(words.data(), code.data(), words.size() * 4);
  return tools.Validate(words);
}

bool VkRenderer::parse_shader_meta(std::string_view text, ShaderInfo& info) {
  std::size_t at = 0;
  auto word = [&](std::string_view& w) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r' ||
                                text[at] == '\v' || text[at] == '\f'))
      ++at;
    if (at >= text.size()) return false;
    std::size_t const b = at;
    while (at < text.size() && !(text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r' ||
                                 text[at] == '\v' || text[at] == '\f'))
      ++at;
    w = text.substr(b, at - b);
    return true;
  };
  auto number = [&](u32& v) {
    std::string_view w;
    if (!word(w)) return false;
    std::optional<long long> const n = read_integer(w, 0, 0xFFFFFFFFll);
    if (n) v = static_cast<u32>(*n);
    return n.has_value();
  };
  std::string_view w;
  while (word(w)) {
    u32 a = 0, b = 0;
    if (w == "ubo") {
      if (!number(a) || !number(b)) break;
      info.ubos.push_back({a, b});
    } else if (w == "sampler") {
      if (!number(a) || !number(b)) break;
      info.samplers.push_back({a, b});
    } else if (w == "input") {
      if (!number(a)) break;
      info.inputs.push_back(a);
    }
  }
  // The shader interface: uniform blocks 0 to 15, texture slots 0 to 31,
  // attribute semantics 0 to 31, each at most once.
  std::set<u32> seen;
  for (ShaderInfo::Ubo const& u : info.ubos)
    if (u.slot >= 16 || !seen.insert(u.slot).second) return false;
  seen.clear();
  for (ShaderInfo::Sampler const& s : info.samplers)
    if (s.slot >= 32 || !seen.insert(s.slot).second) return false;
  seen.clear();
  for (u32 in : info.inputs)
    if (in >= 32 || !seen.insert(in).second) return false;
  return true;
}

std::string VkRenderer::binding_signature(ShaderInfo const& info) {
  std::string sig;
  char buf[16];
  for (ShaderInfo::Ubo const& u : info.ubos) {
    std::snprintf(buf, sizeof buf, "u%u", u.slot);
    sig += buf;
  }
  for (ShaderInfo::Sampler const& s : info.samplers) {
    std::snprintf(buf, sizeof buf, "s%u", s.slot);
    sig += buf;
  }
  return sig;
}

std::vector<VkDescriptorSetLayoutBinding> VkRenderer::set_layout_bindings(ShaderInfo const& info) {
  std::vector<VkDescriptorSetLayoutBinding> bindings;
  for (ShaderInfo::Ubo const& u : info.ubos)
    bindings.push_back({u.slot, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1, VK_SHADER_STAGE_ALL_GRAPHICS, nullptr});
  for (ShaderInfo::Sampler const& s : info.samplers)
    bindings.push_back(
        {32 + s.slot, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, VK_SHADER_STAGE_ALL_GRAPHICS, nullptr});
  return bindings;
}

VkRenderer::ShaderInfo const* VkRenderer::shader(int stage, u32 address) {
  if (address == 0 || stage < 0 || stage > 2) return nullptr;
  u32 const regs = kRegsBytes[stage];
  // The register block and the two words after it must lie below 2^32.
  if (u64{address} + regs + 8 > kGuestEnd || !guest_readable(address, regs + 8)) return nullptr;
  u8 const* s = guest_base + address;
  u32 const size = be32(s + regs);
  u32 const program = be32(s + regs + 4);
  ShaderInfo*& entry = shader_map[{stage, address, program, size}];
  if (entry == nullptr) {
    // The microcode is hashed only as far as it lies below 2^32; a program
    // that runs past the end then has a key no translated shader has.
    u64 const n = std::min<u64>(size, kGuestEnd - program);
    if (!guest_readable(program, n)) {
      shader_map.erase({stage, address, program, size});
      return nullptr;
    }
    u64 key = fnv1a(0xcbf29ce484222325ull, s, regs);
    key = fnv1a(key, guest_base + program, n);
    entry = shader_by_key(stage, key);
  }
  return entry->ok ? entry : nullptr;
}

VkRenderer::ShaderInfo* VkRenderer::shader_by_key(int stage, u64 key) {
  std::unique_ptr<ShaderInfo>& slot_info = shader_infos[{stage, key}];
  if (slot_info) return slot_info.get();
  slot_info = std::make_unique<ShaderInfo>();
  ShaderInfo& info = *slot_info;
  info.key = key;
  if (stage < 0 || stage > 2) return &info;
  char stem[40];
  std::snprintf(stem, sizeof stem, "%016llx.%s", static_cast<unsigned long long>(key), kStageExt[stage]);

  std::vector<u8> code;
  if (!read_file(shader_dir / (std::string(stem) + ".spv"), code)) {
    warn(std::string("no translated shader ") + stem + " (the shader cache is incomplete)");
    return &info;
  }
  std::vector<u8> meta_bytes;
  std::filesystem::path const meta = shader_dir / (std::string(stem) + ".meta");
  std::error_code ec;
  if (std::filesystem::exists(meta, ec) && !read_file(meta, meta_bytes)) {
    warn(std::string("unreadable shader interface ") + stem);
    return &info;
  }
  ShaderInfo parsed;
  if (!parse_shader_meta({reinterpret_cast<char const*>(meta_bytes.data()), meta_bytes.size()}, parsed)) {
    warn(std::string("bad shader interface ") + stem);
    return &info;
  }

  VkShaderModule module = VK_NULL_HANDLE;
  if (spirv_ok(code) && spirv_valid(code)) {
    VkShaderModuleCreateInfo mi{};
    mi.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
    mi.codeSize = code.size();
    mi.pCode = reinterpret_cast<u32 const*>(code.data());
    if (vkCreateShaderModule(device, &mi, nullptr, &module) != VK_SUCCESS) module = VK_NULL_HANDLE;
  }
  if (module == VK_NULL_HANDLE) {
    warn(std::string("bad SPIR-V ") + stem);
    return &info;
  }
  info.module = module;
  info.ubos = std::move(parsed.ubos);
  info.samplers = std::move(parsed.samplers);
  info.inputs = std::move(parsed.inputs);

  std::string const sig = binding_signature(info);
  auto found = set_layouts.find(sig);
  if (found != set_layouts.end() && found->second != VK_NULL_HANDLE) {
    info.layout = found->second;
  } else {
    std::vector<VkDescriptorSetLayoutBinding> const bindings = set_layout_bindings(info);
    VkDescriptorSetLayoutCreateInfo li{};
    li.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    li.bindingCount = static_cast<u32>(bindings.size());
    li.pBindings = bindings.data();
    VkDescriptorSetLayout layout = VK_NULL_HANDLE;
    if (vkCreateDescriptorSetLayout(device, &li, nullptr, &layout) != VK_SUCCESS) {
      // The module stays with the record and is destroyed with the renderer;
      // the next shader of this signature tries the layout again.
      warn("descriptor-set layout " + sig + " could not be created");
      return &info;
    }
    set_layouts[sig] = layout;
    info.layout = layout;
  }
  info.ok = true;
  return &info;
}

}  // namespace zorv::gfx
