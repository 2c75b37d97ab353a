// Shader modules from the shader cache. A guest shader is named by the same
// 64-bit key the cache builder gave it (FNV-1a over its register block and
// microcode), and its ".spv" and ".meta" files are loaded once per key.
// Descriptor-set layouts are shared by binding signature. A load that fails
// is remembered, so its warning is printed once.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>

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

std::string VkRenderer::spirv_interface_mismatch(std::vector<u8> const& code, int stage, ShaderInfo const& meta,
                                                 u32 max_varyings) {
  std::vector<u32> w(code.size() / 4);
  if (!w.empty()) std::memcpy(w.data(), code.data(), w.size() * 4);
  // SPIR-V opcodes, storage classes and decorations used here.
  enum : u32 {
    kEntryPoint = 15, kTypeInt = 21, kTypeFloat = 22, kTypeVector = 23, kTypeMatrix = 24, kTypeImage = 25,
    kTypeSampledImage = 27, kTypeArray = 28, kTypeStruct = 30, kTypePointer = 32, kConstant = 43, kVariable = 59,
    kDecorate = 71, kMemberDecorate = 72
  };
  enum : u32 { kUniformConstant = 0, kInput = 1, kUniform = 2, kOutput = 3 };
  enum : u32 {
    kBlock = 2, kArrayStride = 6, kBuiltIn = 11, kLocation = 30, kBinding = 33, kDescriptorSet = 34, kOffset = 35
  };
  constexpr u32 kNone = ~u32{0};
  struct Id {
    u32 op = 0;
    u32 a = 0, b = 0, c = 0;  // operands by kind: pointer (storage, pointee), image (dim, depth, arrayed/ms)
    u32 location = kNone, binding = kNone, set = kNone;
    bool block = false, builtin = false;
    u32 stride = 0;  // ArrayStride
    u64 value = 0;   // of a constant
  };
  // Every id is defined by an instruction of its own, so no more ids than
  // words are looked at (an id beyond them counts as unknown).
  std::vector<Id> ids(std::min<std::size_t>(w.size() > 3 ? w[3] : 0, w.size()));
  struct Members {
    std::vector<u32> types, offsets;
  };
  std::unordered_map<u32, Members> structs;
  struct Var {
    u32 type, id, storage;
  };
  std::vector<Var> vars;
  std::vector<u32> models;
  auto id = [&](u32 i) -> Id* { return i < ids.size() ? &ids[i] : nullptr; };
  for (std::size_t at = 5; at < w.size();) {
    u32 const n = w[at] >> 16, op = w[at] & 0xFFFF;
    if (n == 0 || at + n > w.size()) return "truncated instruction";
    u32 const* o = &w[at];
    auto arg = [&](u32 k) { return k < n ? o[k] : kNone; };
    switch (op) {
      case kEntryPoint:
        models.push_back(arg(1));
        break;
      case kDecorate:
        if (Id* t = id(arg(1))) {
          u32 const d = arg(2);
          if (d == kBlock) t->block = true;
          if (d == kBuiltIn) t->builtin = true;
          if (d == kLocation) t->location = arg(3);
          if (d == kBinding) t->binding = arg(3);
          if (d == kDescriptorSet) t->set = arg(3);
          if (d == kArrayStride) t->stride = arg(3);
        }
        break;
      case kMemberDecorate:
        if (Id* t = id(arg(1))) {
          if (arg(3) == kBuiltIn) t->builtin = true;
          std::vector<u32>& offsets = structs[arg(1)].offsets;
          if (arg(3) == kOffset && arg(2) < 16384) {  // the most members a struct has
            if (offsets.size() <= arg(2)) offsets.resize(arg(2) + 1, 0);
            offsets[arg(2)] = arg(4);
          }
        }
        break;
      case kTypeImage:
        if (Id* t = id(arg(1))) {
          t->op = op;
          t->a = arg(3);  // Dim
          t->b = arg(4);  // Depth
          t->c = arg(5) | arg(6);  // Arrayed, MS
        }
        break;
      case kTypeInt:
      case kTypeFloat:
      case kTypeSampledImage:
      case kTypeStruct:
        if (Id* t = id(arg(1))) {
          t->op = op;
          t->a = arg(2);  // the width, the image type, the first member
          if (op == kTypeStruct) structs[arg(1)].types.assign(o + 2, o + n);
        }
        break;
      case kTypeVector:
      case kTypeMatrix:
      case kTypeArray:
        if (Id* t = id(arg(1))) {
          t->op = op;
          t->a = arg(2);  // the component, column or element type
          t->b = arg(3);  // the count, or the id of the array's length
        }
        break;
      case kConstant:
        if (Id* t = id(arg(2))) {
          t->op = op;
          t->value = arg(3);
        }
        break;
      case kTypePointer:
        if (Id* t = id(arg(1))) {
          t->op = op;
          t->a = arg(2);
          t->b = arg(3);
        }
        break;
      case kVariable:
        vars.push_back({arg(1), arg(2), arg(3)});
        break;
      default:
        break;
    }
    at += n;
  }

  // The bytes a uniform block's type spans (std140 offsets and strides as
  // decorated); kNone when it cannot be told.
  std::function<u64(u32, int)> span = [&](u32 type, int depth) -> u64 {
    Id const* t = id(type);
    if (t == nullptr || depth > 16) return kNone;
    switch (t->op) {
      case kTypeInt:
      case kTypeFloat:
        return t->a / 8;
      case kTypeVector: {
        u64 const c = span(t->a, depth + 1);
        return c == kNone ? kNone : c * t->b;
      }
      case kTypeMatrix:
        return u64{t->b} * 16;  // std140 columns
      case kTypeArray: {
        Id const* len = id(t->b);
        u64 const e = span(t->a, depth + 1);
        if (len == nullptr || len->op != kConstant || e == kNone || e > (u64{1} << 32)) return kNone;
        return len->value * (t->stride != 0 ? t->stride : e);
      }
      case kTypeStruct: {
        Members const& m = structs[type];
        u64 end = 0;
        for (std::size_t k = 0; k < m.types.size(); ++k) {
          u64 const e = span(m.types[k], depth + 1);
          if (e == kNone || e > (u64{1} << 40)) return kNone;
          end = std::max(end, (k < m.offsets.size() ? m.offsets[k] : 0) + e);
        }
        return end;
      }
      default:
        return kNone;
    }
  };

  u32 const model = stage == 0 ? 0 : stage == 1 ? 4 : 3;  // Vertex, Fragment, Geometry
  if (models.size() != 1 || models[0] != model) return "its entry point is not one of this stage";
  char why[96];
  for (Var const& v : vars) {
    Id const* var = id(v.id);
    Id const* ptr = id(v.type);
    if (var == nullptr || ptr == nullptr || ptr->op != kTypePointer) return "a variable without a pointer type";
    Id const* type = id(ptr->b);
    // Per-vertex arrays (geometry inputs) are looked through.
    while (type != nullptr && type->op == kTypeArray && (v.storage == kInput || v.storage == kOutput))
      type = id(type->a);
    if (type == nullptr) return "a variable of an unknown type";
    if (v.storage == kInput || v.storage == kOutput) {
      if (var->builtin || type->builtin) continue;
      u32 const loc = var->location;
      bool const input = v.storage == kInput;
      if (stage == 0 && input) {
        bool listed = false;
        for (u32 k : meta.inputs) listed = listed || k == loc;
        if (!listed) {
          std::snprintf(why, sizeof why, "vertex input location %u is not in its meta", loc);
          return why;
        }
      } else if (stage == 1 && !input) {
        if (loc >= 8) {
          std::snprintf(why, sizeof why, "colour output location %u is not a colour target", loc);
          return why;
        }
      } else if (loc >= max_varyings) {
        std::snprintf(why, sizeof why, "varying location %u is beyond the device's %u", loc, max_varyings);
        return why;
      }
      continue;
    }
    if (v.storage != kUniformConstant && v.storage != kUniform && v.storage != 12 /* StorageBuffer */) continue;
    u32 const set = var->set, binding = var->binding;
    if (set != static_cast<u32>(stage)) {
      std::snprintf(why, sizeof why, "a resource in descriptor set %d, not %d", static_cast<int>(set), stage);
      return why;
    }
    bool const ubo = v.storage == kUniform && type->op == kTypeStruct && type->block;
    bool const sampler = v.storage == kUniformConstant && type->op == kTypeSampledImage;
    bool listed = false;
    if (ubo) {
      for (ShaderInfo::Ubo const& u : meta.ubos) {
        if (u.slot != binding) continue;
        // The draw binds at least rows * 16 bytes: the block may not read past them.
        u64 const bytes = span(ptr->b, 0);
        if (bytes == kNone || bytes > u64{u.rows} * 16) {
          std::snprintf(why, sizeof why, "set %u binding %u reads more than the %u rows of its meta", set, binding,
                        u.rows);
          return why;
        }
        listed = true;
      }
    } else if (sampler && binding >= 32) {
      for (ShaderInfo::Sampler const& m : meta.samplers) {
        if (m.slot != binding - 32) continue;
        Id const* image = id(type->a);
        if (image == nullptr || image->op != kTypeImage) return "a sampler without an image type";
        // Dim: 0 1D, 1 2D, 3 cube; Depth 1 for a depth-compare sampler.
        u32 const dim = m.type == 0 ? 0 : m.type == 4 ? 3 : 1;
        bool const shadow = m.type == 6;
        if (image->a != dim || (image->b == 1) != shadow || image->c != 0) {
          std::snprintf(why, sizeof why, "set %u binding %u samples another kind of texture than its meta's type %u",
                        set, binding, m.type);
          return why;
        }
        listed = true;
      }
    } else {
      std::snprintf(why, sizeof why, "set %u binding %u is of a kind no binding has", set, binding);
      return why;
    }
    if (!listed) {
      std::snprintf(why, sizeof why, "set %u binding %u (%s) is not in its meta", set, binding,
                    ubo ? "uniform block" : "sampler");
      return why;
    }
  }
  return "";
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
  bool const valid = spirv_ok(code) && spirv_valid(code);
  if (valid) {
    // A module from another build, or a damaged one, beside this meta: the
    // pipeline layout made from the meta would not fit it.
    VkPhysicalDeviceLimits const& lim = device_props.limits;
    u32 const max_varyings = std::min(lim.maxVertexOutputComponents, lim.maxFragmentInputComponents) / 4;
    std::string const why = spirv_interface_mismatch(code, stage, parsed, max_varyings);
    if (!why.empty()) {
      warn(std::string("shader ") + stem + " disagrees with its interface file: " + why);
      return &info;
    }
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
