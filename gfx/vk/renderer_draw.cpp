// The draw path: turns the GX2 draw state and one draw into Vulkan commands.
// Guest indices become rebased 32-bit lists kept in the index cache; vertex
// streams go through the vertex cache; render targets, uniform blocks,
// textures and the pipeline are bound; the dynamic-rendering pass stays open
// while the attachments stay the same. A draw that cannot be recorded is
// skipped and counted by its reason. draw() is the sequence of its steps,
// one function each, taking what it reads and returning what it makes.
#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>
#include <tuple>
#include <utility>

#include "gfx/vk/vk_compat.h"
#include "gfx/vk/vk_renderer.h"

namespace zorv::gfx {

using u8 = std::uint8_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;

namespace {

// Marks a restart in the converted lists whatever the guest index width was. It is also the
// restart value Vulkan uses for 32-bit indices, so a strip can be drawn with the markers left in.
constexpr u32 kRestart = 0xFFFFFFFFu;
// One past the last guest address. It is 64 bits wide so that an address plus a length can be
// compared with it without wrapping to a small number.
constexpr u64 kGuestEnd = u64{1} << 32;
constexpr char const* kStageName[3] = {"vert", "frag", "geom"};

bool stencil_format(VkFormat f) {
  return f == VK_FORMAT_D16_UNORM_S8_UINT || f == VK_FORMAT_D24_UNORM_S8_UINT || f == VK_FORMAT_D32_SFLOAT_S8_UINT;
}

// Reinterprets the bits rather than converting the value: 0x3F800000 becomes 1.0. The copy through
// memcpy avoids the aliasing rules that a pointer cast would break.
float as_float(u32 v) {
  float f;
  std::memcpy(&f, &v, 4);
  return f;
}

u32 as_u32(float f) {
  u32 v;
  std::memcpy(&v, &f, 4);
  return v;
}

// A big-endian guest word; the address wraps at 2^32 like every guest access.
u32 guest_be32(u8 const* base, u32 address) {
  u32 v = 0;
  // The first byte ends up highest: bytes 12 34 56 78 (hex) give 0x12345678. The cast wraps the
  // sum, so a word starting at 0xFFFFFFFE takes its last two bytes from addresses 0 and 1.
  for (u32 i = 0; i < 4; ++i) v = v << 8 | base[static_cast<u32>(address + i)];
  return v;
}

// Indices per primitive of a list topology; 0 for strips and fans.
u32 list_size(VkPrimitiveTopology t) {
  switch (t) {
    case VK_PRIMITIVE_TOPOLOGY_POINT_LIST:
      return 1;
    case VK_PRIMITIVE_TOPOLOGY_LINE_LIST:
      return 2;
    case VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST:
      return 3;
    // With 0, draw_index_data leaves restart markers in the list instead of removing the
    // primitives that hold them.
    default:
      return 0;
  }
}

// The bindings of stage t: 0 vertex, 1 pixel, 2 geometry.
StageBindings const& stage_bindings(DrawState const& s, int t) {
  return t == 0 ? s.vertex : t == 1 ? s.pixel : s.geometry;
}

// The guest uniform block of a shader's slot; a slot the guest cannot bind
// reads as an empty block.
UniformBinding uniform_block(StageBindings const& stage, std::uint32_t slot) {
  // The test comes before the array access, so a shader slot of 16 or more never indexes the
  // table.
  return slot < 16 ? stage.uniform_blocks[slot] : UniformBinding{};
}

// One descriptor of a set; the caller points it at its buffer or image info.
VkWriteDescriptorSet descriptor_write(VkDescriptorSet set, std::uint32_t binding, VkDescriptorType type) {
  VkWriteDescriptorSet w{};
  w.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
  w.dstSet = set;
  w.dstBinding = binding;
  w.descriptorCount = 1;
  w.descriptorType = type;
  return w;
}

// An attachment of the pass that keeps its contents: nothing is cleared, every
// draw loads what the previous ones left and stores it.
VkRenderingAttachmentInfo kept_attachment(VkImageView view, VkImageLayout layout) {
  VkRenderingAttachmentInfo a{};
  a.sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
  a.imageView = view;
  a.imageLayout = layout;
  a.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
  a.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
  return a;
}

// A copy of an index list in the frame's streaming memory.
VkRenderer::Alloc stream_indices(VkRenderer& r, std::span<u32 const> indices) {
  VkRenderer::Alloc a = r.alloc(4 * u64{indices.size()}, 4);
  // When the allocation has no host pointer nothing is copied and the result goes back as it is;
  // draw_index_binding then looks at its buffer handle to tell whether the draw can go on.
  if (a.data != nullptr) std::memcpy(a.data, indices.data(), 4 * indices.size());
  return a;
}

}  // namespace

// Returns nothing, so callers write it before a comma and the value they really return. The text
// is the key of the tally, so the same reason must be worded the same way to be counted together.
// Draws that end with a plain std::nullopt do not come through here and are not counted.
void VkRenderer::skip(std::string const& text) {
  ++skipped;
  ++skip_reasons[text];
}

// Appends formatted text to the trace. One call contributes at most 511 characters, since
// vsnprintf cuts longer text to fit the buffer; long lines are therefore built from several calls.
void VkRenderer::tracef(char const* format, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  trace_text += buf;
}

// Fills the entry with host-order 32-bit indices counted from the smallest one, plus the original
// range and the number of restarts. Types 1 and 9 are read as four-byte indices and others as
// two-byte; 4 and above are big-endian. So 9 is wide and big-endian, 4 narrow and big-endian.
void VkRenderer::convert_indices(u8 const* src, u32 count, u32 index_type, IndexEntry& e) {
  bool const wide = (index_type & ~8u) == 1;
  bool const big = index_type >= 4;
  u32 const restart = wide ? 0xFFFFFFFFu : 0xFFFFu;
  e.indices.resize(count);
  // The range starts inverted, and stays so when the list is empty or holds only restarts.
  // draw_index_data recognises that case by min being greater than max.
  e.min = 0xFFFFFFFFu;
  e.max = 0;
  e.restarts = 0;
  for (u32 i = 0; i < count; ++i) {
    u32 v;
    if (wide) {
      u8 const* p = src + u64{i} * 4;
      v = big ? (u32{p[0]} << 24 | u32{p[1]} << 16 | u32{p[2]} << 8 | p[3])
              : (u32{p[3]} << 24 | u32{p[2]} << 16 | u32{p[1]} << 8 | p[0]);
    } else {
      u8 const* p = src + u64{i} * 2;
      v = big ? (u32{p[0]} << 8 | p[1]) : (u32{p[1]} << 8 | p[0]);
    }
    // The comparison uses the guest width, so a 16-bit 0xFFFF is a restart while a 32-bit
    // 0x0000FFFF is an ordinary index. Restarts stay out of the range, or max would cover vertices
    // that the draw never reads.
    if (v == restart) {
      e.indices[i] = kRestart;
      ++e.restarts;
      continue;
    }
    e.indices[i] = v;
    e.min = std::min(e.min, v);
    e.max = std::max(e.max, v);
  }
  // Rebasing lets the vertex stream start at the smallest index. The 16-bit list 100, 102, 0xFFFF,
  // 101 has min 100 and max 102 and becomes 0, 2, kRestart, 1. Subtracting can only lower a value,
  // so no ordinary index turns into kRestart here.
  if (e.max >= e.min)
    for (u32& v : e.indices)
      if (v != kRestart) v -= e.min;
}

// Rewrites quads, quad strips and line loops into lists Vulkan can draw. The output is cleared
// first, so it must not be the storage that L views; draw_primitive_conversion passes prim_source
// or the cached indices as L and draw_indices as the output.
void VkRenderer::convert_primitives(u32 mode, std::span<u32 const> L, std::vector<u32>& out) {
  out.clear();
  // True when the four indices ending at i hold no restart. Callers start at i = 3, which keeps i
  // - 3 from going below zero and leaves lists shorter than four without output.
  auto whole = [&](std::size_t i) {
    return L[i - 3] != kRestart && L[i - 2] != kRestart && L[i - 1] != kRestart && L[i] != kRestart;
  };
  if (mode == 0x13) {
    // Each group of four becomes two triangles sharing a diagonal: 0 1 2 3 gives 0 1 2 and 0 2 3.
    // One or more indices left after the last full group are dropped.
    for (std::size_t i = 3; i < L.size(); i += 4)
      if (whole(i)) out.insert(out.end(), {L[i - 3], L[i - 2], L[i - 1], L[i - 3], L[i - 1], L[i]});
  } else if (mode == 0x14) {
    // The window moves by two, so neighbouring quads share an edge. 0 1 2 3 4 5 gives 0 1 2, 2 1
    // 3, then 2 3 4, 4 3 5; swapping the first two corners of the second triangle keeps both in
    // the same winding.
    for (std::size_t i = 3; i < L.size(); i += 2)
      if (whole(i)) out.insert(out.end(), {L[i - 3], L[i - 2], L[i - 1], L[i - 1], L[i - 2], L[i]});
  } else if (mode == 0x12) {
    out.assign(L.begin(), L.end());
    // Repeating the first index closes the loop: 0 1 2 becomes 0 1 2 0. The test keeps an empty
    // list from being read.
    if (!L.empty()) out.push_back(L[0]);
  } else {
    out.assign(L.begin(), L.end());
  }
}

// Copies the primitives of a list topology that hold no restart. Groups are cut every per indices
// from the start: with per 3, the list 0 1 2 R 3 4, R being a restart, keeps only 0 1 2. A per of
// 0 gives an empty result.
void VkRenderer::drop_restart_primitives(u32 per, std::span<u32 const> L, std::vector<u32>& out) {
  out.clear();
  // The subtraction cannot go below zero, because i advances by per only after at least per
  // indices were found to remain. An incomplete group at the end is left out.
  for (std::size_t i = 0; per != 0 && L.size() - i >= per; i += per) {
    bool whole = true;
    for (u32 k = 0; k < per; ++k) whole = whole && L[i + k] != kRestart;
    if (whole) out.insert(out.end(), L.begin() + static_cast<std::ptrdiff_t>(i),
                          L.begin() + static_cast<std::ptrdiff_t>(i + per));
  }
}

// Adds the missing corner of each rectangle and lists two triangles for it. The buffer at data
// must have room for V + L.size() / 3 vertices of the given stride, with the first V already
// filled; the new corners are written behind them.
void VkRenderer::complete_rectangles(std::span<u32 const> L, u32 V, u64 stride, u8* data, std::vector<u32>& out) {
  out.clear();
  u64 const R = L.size() / 3;
  for (u64 r = 0; r < R; ++r) {
    u32 const a = L[3 * r], b = L[3 * r + 1], c = L[3 * r + 2];
    if (a == kRestart || b == kRestart || c == kRestart) continue;
    // Corners beyond the converted vertices read as zero.
    auto word = [&](u32 v, u64 w) -> float {
      if (v >= V) return 0.0f;
      u32 x;
      std::memcpy(&x, data + v * stride + 4 * w, 4);
      return as_float(x);
    };
    // The place depends on r alone, so a rectangle skipped for a restart leaves its place unused
    // and later corners do not move. With V = 6, rectangle 1 writes vertex 7 whether or not
    // rectangle 0 was drawn.
    u8* d = data + (V + r) * stride;
    for (u64 w = 0; w < stride / 4; ++w) {
      // The fourth corner is b + c - a, which completes the parallelogram. Corners a (0,0), b
      // (4,0) and c (0,2) give (4,2). The same sum is applied to every 32-bit word as a float, so
      // texture coordinates and colours are extended just like positions.
      u32 const x = as_u32(word(b, w) + word(c, w) - word(a, w));
      std::memcpy(d + 4 * w, &x, 4);
    }
    u32 const fourth = static_cast<u32>(V + r);
    // The two triangles share the edge from b to c, the diagonal opposite a and the computed
    // corner.
    out.insert(out.end(), {a, b, c, b, fourth, c});
  }
}

// Scales the guest viewport by f, replaces one that cannot be used, and then fits the result to
// the device limits. W and H are the render area already in host pixels, so the fallback does not
// scale them.
VkViewport VkRenderer::draw_viewport(float const vp[6], float f, bool clip_neg_one, u32 W, u32 H,
                                     VkPhysicalDeviceLimits const& limits) {
  VkViewport v{};
  v.x = vp[0] * f;
  // The origin moves to the bottom edge and the height is negated, which turns the y axis over in
  // Vulkan. A guest viewport at 0,0 of size 1280 by 720 with f = 2 gives y = 1440 and height
  // -1440. A negative guest height comes out positive.
  v.y = (vp[1] + vp[3]) * f;
  v.width = vp[2] * f;
  v.height = -vp[3] * f;
  v.minDepth = vp[4];
  v.maxDepth = vp[5];
  // Vulkan accepts depths outside 0 to 1 only with the unrestricted depth range extension.
  // draw_pipeline sets clip_neg_one only when that is available, so in the other case the depths
  // are clamped. A NaN passes through std::clamp and is caught by the finite test.
  if (!clip_neg_one) {
    v.minDepth = std::clamp(v.minDepth, 0.0f, 1.0f);
    v.maxDepth = std::clamp(v.maxDepth, 0.0f, 1.0f);
  }
  bool const finite = std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.width) &&
                      std::isfinite(v.height) && std::isfinite(v.minDepth) && std::isfinite(v.maxDepth);
  // An empty (or unusable) viewport is the whole render area.
  if (!finite || !(v.width > 0.0f) || v.height == 0.0f)
    v = {0.0f, static_cast<float>(H), static_cast<float>(W), -static_cast<float>(H), 0.0f, 1.0f};
  // Inside the device's bounds.
  float const lo = limits.viewportBoundsRange[0], hi = limits.viewportBoundsRange[1];
  // The width is limited before x, because the upper bound of x depends on it: x + width must not
  // pass hi.
  v.width = std::min(v.width, static_cast<float>(limits.maxViewportDimensions[0]));
  v.x = std::clamp(v.x, lo, hi - v.width);
  float const mag = std::min(std::fabs(v.height), static_cast<float>(limits.maxViewportDimensions[1]));
  v.height = v.height < 0.0f ? -mag : mag;
  v.y = std::clamp(v.y, lo, hi);
  // The far edge, y + height, must stay within bounds too. For a negative height that is the lower
  // bound: with lo = -100, y = 50 and height -200 the height becomes -150, so the edge lands on
  // -100.
  if (v.height < 0.0f) {
    v.height = std::max(v.height, lo - v.y);
  } else {
    v.height = std::min(v.height, hi - v.y);
  }
  return v;
}

// Gives the scissor rectangle in host pixels, kept inside the render area of W by H; with no
// scissor set it is that whole area. Offsets are limited first, and the extents then get only the
// room left beside them.
VkRect2D VkRenderer::draw_scissor(bool set, u32 const sc[4], float f, u32 W, u32 H) {
  VkRect2D r{{0, 0}, {W, H}};
  if (!set) return r;
  auto scaled_offset = [&](u32 v, u32 limit) {
    // The comparison is made in double before the cast, so a huge guest value becomes the limit
    // rather than overflowing. Offsets are cut down and extents rounded: with f = 1.5, offset 3
    // gives 4 and size 5 gives 8, or 6 if W is 10.
    double const x = std::trunc(static_cast<double>(v) * f);
    return x >= limit ? limit : static_cast<u32>(x);
  };
  auto scaled_extent = [&](u32 v, u32 room) {
    // A small extent is kept at one pixel at least, so scaling down does not make it vanish. The
    // room still wins: an offset already at the limit leaves an extent of 0.
    double const x = std::max(1.0, std::round(static_cast<double>(v) * f));
    return x >= room ? room : static_cast<u32>(x);
  };
  u32 const x = scaled_offset(sc[0], W), y = scaled_offset(sc[1], H);
  r.offset = {static_cast<std::int32_t>(x), static_cast<std::int32_t>(y)};
  r.extent = {scaled_extent(sc[2], W - x), scaled_extent(sc[3], H - y)};
  return r;
}

void VkRenderer::flush_caches() {
  // The blocks go into the slot being recorded, whose fence is waited for
  // before the slot is started again; starting it now (if not yet) keeps a
  // flush at the start of a frame from destroying them at once while the
  // previous frame may still read them.
  begin();
  // Handing the buffers to the slot keeps them alive for commands that already use them. The index
  // cache has to be emptied along with the blocks, as its entries remember buffer handles and
  // offsets inside them.
  for (Block& b : static_blocks) slot().retired_buffers.push_back(b);
  static_blocks.clear();
  static_bytes = 0;
  vertex_cache.clear();
  vertex_cache_bytes = 0;
  index_cache.clear();
}

// Returns four bits per colour target, target 0 in the lowest. 0x00000F0F means that targets 0 and
// 2 are written. The value is read from guest memory at each call.
u32 VkRenderer::ps_output_mask(DrawState const& s) const {
  // Register word 37 of the pixel shader, its colour-buffer mask.
  return guest_be32(guest_base, s.ps + 0x94);
}

void VkRenderer::draw(DrawState const& s, DrawCall const& c) {
  // Empty draws end here without being counted. The later steps rely on a count of at least 1,
  // since the last vertex is computed as first + count - 1.
  if (c.count == 0 || c.instances == 0) return;
  draw_scene_hand_over(s);
  // This has to come before draw_index_data. That step hands out a pointer to a cache entry and
  // spans over its indices, and a flush after it would leave them pointing at freed memory.
  draw_cache_flush();
  std::optional<DrawShaders> const sh = draw_shaders(s, c);
  if (!sh) return;
  std::optional<DrawIndexData> const ix = draw_index_data(c, *sh);
  if (!ix) return;
  std::optional<u32> const V = draw_vertex_range(*ix);
  if (!V) return;
  std::optional<DrawPrimitives> prims = draw_primitive_conversion(c, *sh, *ix);
  if (!prims) return;
  AttributePartition const part = draw_attribute_partition(s, *sh->stage[0]);
  std::optional<DrawVertices> vertices = draw_vertex_streams(s, c, part, *ix, *V);
  if (!vertices) return;
  if (c.mode == 0x11) {
    // Rectangles wait until here because their fourth corner is computed from converted vertex
    // data. Both results are replaced together: the new indices refer to corners that exist only
    // in the new vertex buffer.
    auto const rect = draw_rectangles(*vertices, *prims);
    if (!rect) return;
    std::tie(vertices, prims) = *rect;
  }
  if (trace) draw_trace(s, c, *sh, *ix, part, *vertices);
  std::optional<Alloc> const instances = draw_instance_streams(s, c, part, *ix);
  if (!instances) return;
  std::optional<DrawIndexBinding> const ib = draw_index_binding(*ix, *prims);
  if (!ib) return;
  std::optional<RenderTargets> const rt = draw_render_targets(s);
  if (!rt) return;
  std::optional<DrawSets> const sets = draw_descriptor_sets(s, *sh, *rt);
  if (!sets) return;
  // Checked this late (after the trace, the targets and the sets), so that
  // a traced draw skipped here still has its lines and a draw with no
  // target is counted as that.
  if (!draw_attribute_limit(part)) return;
  std::optional<DrawPipeline> const pipe = draw_pipeline(s, *sh, part, *rt);
  if (!pipe) return;
  // The pass opens after the steps that may record uploads or image copies, as Vulkan allows no
  // transfer commands inside one. Nothing may be recorded outside the pass between this step and
  // draw_record.
  if (!draw_rendering_pass(*rt)) return;
  draw_record(s, c, part, *vertices, *instances, *ib, *rt, *sets, *pipe);
}

// The finished scene goes to the post effects when the game first samples it.
void VkRenderer::draw_scene_hand_over(DrawState const& s) {
  // Once scene_done is set the whole search is skipped, so the effects run at most once until it
  // is cleared.
  if (!(ao_on || dof_on || gi_on || look_on) || scene_done) return;
  // A draw that writes depth into a target of the TV size marks its images as the scene, and a
  // later such draw replaces them. Only a draw that does not match this test is looked at as a
  // possible reader of the scene.
  if (s.color_bound[0] && s.depth_bound && s.depth_write && s.color[0].width == tv_width &&
      s.color[0].height == tv_height) {
    scene_color = s.color[0].image;
    scene_depth = s.depth.image;
  } else if (scene_color != 0) {
    for (TextureSlot const& t : s.pixel.textures) {
      if (!t.bound || t.surface.image != scene_color) continue;
      // Set before the images are looked up, so the scene counts as handed over even when one is
      // absent or the second has no depth aspect. In those cases no effect runs.
      scene_done = true;
      auto ci = targets.find(scene_color);
      auto di = targets.find(scene_depth);
      if (ci != targets.end() && di != targets.end() && (di->second->aspect & VK_IMAGE_ASPECT_DEPTH_BIT))
        scene_effects(*ci->second, *di->second);
      break;
    }
  }
}

void VkRenderer::draw_cache_flush() {
  // The limits are 256 MiB of static blocks, 512 MiB of cached vertex data and 65536 index
  // entries. Passing one of them empties all the caches, because they share the static blocks.
  if (static_bytes > 0x10000000ull || vertex_cache_bytes > 0x20000000ull || index_cache.size() > 65536)
    flush_caches();
}

std::optional<VkRenderer::DrawShaders> VkRenderer::draw_shaders(DrawState const& s, DrawCall const& c) {
  ShaderInfo const* VS = shader(0, s.vs);
  ShaderInfo const* PS = shader(1, s.ps);
  ShaderInfo const* GS = s.gs != 0 ? shader(2, s.gs) : nullptr;
  // A geometry shader that is set but cannot be found also ends the draw; going on without it
  // would draw the wrong primitives.
  if (VS == nullptr || PS == nullptr || (s.gs != 0 && GS == nullptr)) return skip("shader missing"), std::nullopt;
  if (GS == nullptr && (debug_bits & 0x8)) return skip("ZORV_RENDER_DEBUG: non-GS draw"), std::nullopt;
  // The frame's recording starts before anything is taken from the slot:
  // starting it recycles the slot's streaming memory and descriptor sets.
  begin();
  DrawShaders out;
  out.stage[0] = VS;
  out.stage[1] = PS;
  out.stage[2] = GS;
  // A geometry shader is fed points whatever the guest mode is, one input vertex for each
  // primitive.
  out.topology = GS != nullptr ? VK_PRIMITIVE_TOPOLOGY_POINT_LIST : topology(c.mode);
  // Modes 0x11 to 0x14 have no counterpart in Vulkan and get a rewritten index list later. This
  // looks at the mode alone, so it holds with a geometry shader as well.
  out.special = c.mode >= 0x11 && c.mode <= 0x14;
  return out;
}

// Finds the range of vertices the draw reads and the indices it uses. The result holds a cache
// entry when the cached list can be drawn unchanged, a span when a list must be built or filtered,
// and neither for a draw without indices.
std::optional<VkRenderer::DrawIndexData> VkRenderer::draw_index_data(DrawCall const& c, DrawShaders const& sh) {
  draw_indices.clear();
  DrawIndexData out;
  if (!c.indexed) {
    out.first_vertex = c.first;
    out.last_vertex = c.first + c.count - 1;
    return out;
  }
  u64 const width = (c.index_type & ~8u) == 1 ? 4 : 2;
  if (c.count > kMaxIndices) return skip("too many indices"), std::nullopt;
  u64 const bytes = u64{c.count} * width;
  // The sum is taken in 64 bits, so a list that would run past the top of the address space is
  // seen here instead of wrapping round.
  if (u64{c.index_address} + bytes > kGuestEnd) return skip("index data past the end of guest memory"), std::nullopt;
  if (!guest_readable(c.index_address, bytes))
    return skip("index data outside committed guest memory"), std::nullopt;
  // The key is the place and shape of the list, written byte by byte so that it does not depend on
  // the host's byte order. The contents are hashed apart from it: a list rewritten in place finds
  // its old entry again and shows up as changed.
  u8 key_bytes[12];
  u32 const words[3] = {c.index_address, c.count, c.index_type};
  for (int i = 0; i < 3; ++i)
    for (int b = 0; b < 4; ++b) key_bytes[4 * i + b] = static_cast<u8>(words[i] >> (8 * b));
  IndexEntry& e = index_cache[hash_bytes(key_bytes, sizeof key_bytes)];
  u8 const* src = guest_base + c.index_address;
  // The guest data is hashed on every indexed draw, which is how a write by the game is noticed.
  // Only a changed hash or a new entry costs a conversion.
  u64 const h = hash_bytes(src, bytes);
  if (!e.valid || e.hash != h) {
    ++index_conversions;
    // A list that changes again within two frames of its last conversion is treated as dynamic and
    // streamed. Converted in frame 10, a change in frame 12 marks it and one in frame 13 does not.
    // The mark stays until the cache is emptied. e.frame records conversions, not uses.
    if (e.valid && e.frame + 2 >= frame) e.dynamic = true;
    e.frame = frame;
    e.valid = true;
    e.hash = h;
    // The static copy holds the old indices, so it is forgotten and draw_index_binding makes or
    // streams a new one. The old bytes stay in their block for draws already recorded.
    e.static_buffer = VK_NULL_HANDLE;
    e.static_offset = 0;
    convert_indices(src, c.count, c.index_type, e);
  }
  // The list held nothing but restarts, so there is nothing to draw; this is not counted as a
  // skip.
  if (e.min > e.max) return std::nullopt;
  out.first_vertex = e.min + c.base_vertex;
  out.last_vertex = e.max + c.base_vertex;
  u32 const per = list_size(sh.topology);
  if (sh.special) {
    out.indices = e.indices;  // the list converted in the next steps
  } else if (e.restarts != 0 && per != 0) {
    // A list topology has no restart: the primitives holding one go.
    drop_restart_primitives(per, e.indices, draw_indices);
    // No complete primitive survived. The draw ends here, because an empty list would later be
    // taken for a draw without indices.
    if (draw_indices.empty()) return std::nullopt;
    out.indices = draw_indices;
  } else {
    out.entry = &e;
  }
  return out;
}

std::optional<u32> VkRenderer::draw_vertex_range(DrawIndexData const& ix) {
  // The unsigned difference is right even if the two ends wrapped past 2^32. The largest
  // difference let through is 0x400000, which makes 0x400001 vertices; checking before adding 1
  // also keeps the count from wrapping to 0.
  if (ix.last_vertex - ix.first_vertex >= 0x400001u) return skip("vertex range too large"), std::nullopt;
  return ix.last_vertex - ix.first_vertex + 1;
}

// Chooses the list to be drawn. Without a special mode it passes on what draw_index_data found,
// which is empty for a cached list or a draw without indices. The spans view cached or scratch
// vectors and hold only until those change.
std::optional<VkRenderer::DrawPrimitives> VkRenderer::draw_primitive_conversion(DrawCall const& c,
                                                                                DrawShaders const& sh,
                                                                                DrawIndexData const& ix) {
  DrawPrimitives out;
  out.indices = ix.indices;
  if (!sh.special) return out;
  // The list a rectangle, quad or loop draw works from: the converted
  // indices, or 0 to count - 1 relative to the first vertex.
  if (c.indexed) {
    out.source = ix.indices;
  } else {
    prim_source.resize(c.count);
    // These run from 0 because the vertex stream already begins at the first vertex: a draw of 4
    // from vertex 100 works on 0 1 2 3.
    for (u32 i = 0; i < c.count; ++i) prim_source[i] = i;
    out.source = prim_source;
  }
  out.indices = out.source;
  // Mode 0x11 is left out on purpose: its list stays as it is in source until draw_rectangles has
  // the vertices.
  if (c.mode >= 0x12 && c.mode <= 0x14) {
    convert_primitives(c.mode, out.source, draw_indices);
    // Too few indices for one quad, or restarts in all of them, leave nothing to draw.
    if (draw_indices.empty()) return std::nullopt;
    out.indices = draw_indices;
  }
  return out;
}

// Attributes: per vertex or per instance, by the stream feeding each input.
VkRenderer::AttributePartition VkRenderer::draw_attribute_partition(DrawState const& s, ShaderInfo const& vs) {
  // The returned partition only views these four member vectors, so it is valid until the next
  // draw refills them.
  vertex_semantics.clear();
  instance_semantics.clear();
  vertex_streams.clear();
  instance_streams.clear();
  for (u32 k : vs.inputs) {
    AttribStream const* st = nullptr;
    // There is no early exit, so if two streams name the same location the last one is used.
    for (AttribStream const& a : s.attribs)
      if (a.location == k) st = &a;
    if (st != nullptr && st->type == 1) {
      instance_semantics.push_back(k);
      instance_streams.push_back(st);
    } else {
      // An input without a stream is kept with a null pointer. Position i of the semantics and of
      // the streams must mean the same input, since attribute i is found 16 * i bytes into each
      // vertex.
      vertex_semantics.push_back(k);
      vertex_streams.push_back(st);
    }
  }
  return {vertex_semantics, instance_semantics, vertex_streams, instance_streams};
}

std::optional<VkRenderer::DrawVertices> VkRenderer::draw_vertex_streams(DrawState const& s, DrawCall const& c,
                                                                        AttributePartition const& part,
                                                                        DrawIndexData const& ix, u32 count) {
  DrawVertices out;
  out.count = count;
  // Every attribute takes 16 bytes, four floats, whatever its guest format; three attributes make
  // a stride of 48. Host access to the result is needed for a trace and for mode 0x11, whose later
  // steps read alloc.data.
  out.stride = 16 * u64{part.vertex_semantics.size()};
  // The partition's lists are the scratch vectors convert_streams takes.
  if (!convert_streams(vertex_streams, count, false, trace || c.mode == 0x11, out.alloc, s, ix.first_vertex))
    return std::nullopt;
  // A shader without per-vertex inputs needs no buffer, so a null one is a failure only when there
  // are attributes.
  if (!part.vertex_semantics.empty() && out.alloc.buffer == VK_NULL_HANDLE) return std::nullopt;
  return out;
}

// Builds a larger vertex buffer, the converted vertices followed by one place per rectangle, and
// the triangle list that goes with it. The input allocation is not changed. Without host-readable
// vertices the draw ends.
std::optional<std::pair<VkRenderer::DrawVertices, VkRenderer::DrawPrimitives>> VkRenderer::draw_rectangles(
    DrawVertices const& v, DrawPrimitives const& prims) {
  u64 const R = prims.source.size() / 3;
  // Two rectangles over 6 vertices with a stride of 32 need (2 + 6) * 32 = 256 bytes. R counts
  // rectangles with restarts too, matching the places complete_rectangles assigns.
  u64 const bytes = (R + v.count) * v.stride;
  if (bytes > kMaxVertexBytes) return skip("vertex data too large"), std::nullopt;
  Alloc const rect = alloc(std::max<u64>(16, bytes), 16);
  if (rect.data == nullptr || v.alloc.data == nullptr) return std::nullopt;
  // Places of skipped rectangles are never filled in, so clearing first keeps old streaming data
  // out of the buffer.
  std::memset(rect.data, 0, std::max<u64>(16, bytes));
  std::memcpy(rect.data, v.alloc.data, v.count * v.stride);
  complete_rectangles(prims.source, v.count, v.stride, rect.data, draw_indices);
  if (draw_indices.empty()) return std::nullopt;
  // The count still tells the converted vertices only; the added corners are reached through the
  // indices.
  DrawVertices out = v;
  out.alloc = rect;
  return std::pair{out, DrawPrimitives{prims.source, draw_indices}};
}

void VkRenderer::draw_trace(DrawState const& s, DrawCall const& c, DrawShaders const& sh, DrawIndexData const& ix,
                            AttributePartition const& part, DrawVertices const& v) {
  ShaderInfo const* const* shaders = sh.stage;
  u32 const ps_mask = ps_output_mask(s);
  // The number is the count of recorded and counted skipped draws so far. Draws that ended without
  // a reason do not advance it.
  tracef("draw %llu: mode %X count %u inst %u vs %016llx ps %016llx gs %016llx verts %u..%u%s\n",
         static_cast<unsigned long long>(draws + skipped), c.mode, c.count, c.instances,
         static_cast<unsigned long long>(shaders[0]->key), static_cast<unsigned long long>(shaders[1]->key),
         static_cast<unsigned long long>(shaders[2] != nullptr ? shaders[2]->key : 0), ix.first_vertex, ix.last_vertex,
         c.indexed ? " indexed" : "");
  for (std::size_t i = 0; i < part.vertex_semantics.size(); ++i) {
    AttribStream const* st = part.vertex_streams[i];
    if (st == nullptr) {
      tracef("  attr sem %u: no stream\n", part.vertex_semantics[i]);
      continue;
    }
    AttribBuffer const& b = s.attrib_buffers[st->buffer & 15];
    tracef("  attr sem %u: buf %u (%08X size %u stride %u) off %u fmt %03X type %u mask %08X endian %u:",
           part.vertex_semantics[i], st->buffer, b.address, b.size, b.stride, st->offset, st->format, st->type, st->mask,
           st->endianSwap);
    // Shows at most four vertices after conversion, as the shader will receive them. For
    // rectangles they come from the enlarged buffer, whose first vertices are copies of the
    // converted ones.
    for (u32 k = 0; k < std::min<u32>(v.count, 4) && v.alloc.data != nullptr; ++k) {
      float f[4];
      std::memcpy(f, v.alloc.data + k * v.stride + 16 * i, 16);
      tracef(" (%g %g %g %g)", f[0], f[1], f[2], f[3]);
    }
    tracef("\n");
  }
  for (u32 i = 0; i < 8; ++i)
    if (s.color_bound[i])
      tracef("  colour %u: image %08X %ux%u fmt %03X written %X\n", i, s.color[i].image, s.color[i].width,
             s.color[i].height, s.color[i].format, (ps_mask >> (4 * i)) & 0xF);
  tracef("  stencil %d back %d func %u/%u ops %u%u%u ref %u mask %X/%X\n", s.stencil_test, s.back_stencil,
         s.front.func, s.back.func, s.front.fail, s.front.zfail, s.front.zpass, s.front.ref, s.front.compare_mask,
         s.front.write_mask);
  tracef(
      "  depth %s test %d write %d func %u; blend mask %X; cull %d/%d ff %u; viewport %g,%g %gx%g %g..%g; "
      "alpha %d %u %g\n",
      s.depth_bound ? "bound" : "none", s.depth_test, s.depth_write, s.depth_func, s.blend_enable_mask,
      s.cull_front, s.cull_back, s.front_face, s.viewport[0], s.viewport[1], s.viewport[2], s.viewport[3],
      s.viewport[4], s.viewport[5], s.alpha_test, s.alpha_func, s.alpha_ref);
  if (s.poly_offset_front || s.poly_offset_back)
    tracef("  polygon offset front %d back %d: %g x %g / %g x %g clamp %g\n", s.poly_offset_front,
           s.poly_offset_back, s.poly_offset[0], s.poly_offset[1], s.poly_offset[2], s.poly_offset[3],
           s.poly_offset[4]);
  for (int t = 0; t < 3; ++t) {
    if (shaders[t] == nullptr) continue;
    StageBindings const& stage = stage_bindings(s, t);
    for (ShaderInfo::Sampler const& e : shaders[t]->samplers) {
      // A shader may name a slot outside the 18 the guest can bind; these empty values let it be
      // printed as unbound without reading past the tables.
      TextureSlot const none{};
      SamplerSlot const no_sampler{};
      TextureSlot const& tex = e.slot < 18 ? stage.textures[e.slot] : none;
      SamplerSlot const& smp = e.slot < 18 ? stage.samplers[e.slot] : no_sampler;
      tracef("  %s tex %u (type %u): %s image %08X %ux%u fmt %03X tile %u compsel %08X sampler %08X %08X%s\n",
             kStageName[t], e.slot, e.type, tex.bound ? "bound" : "unbound", tex.surface.image, tex.surface.width,
             tex.surface.height, tex.surface.format, tex.surface.tileMode, tex.comp_sel, smp.word[0], smp.word[1],
             targets.count(tex.surface.image) ? " (render target)" : "");
    }
    for (ShaderInfo::Ubo const& u : shaders[t]->ubos) {
      UniformBinding const ub = uniform_block(stage, u.slot);
      tracef("  %s ubo %u: %08X size %u (shader reads %u vec4):", kStageName[t], u.slot, ub.address, ub.size,
             u.rows);
      // Shows up to 16 words, fewer if the block or guest memory ends sooner. The address test
      // comes first, so an unbound block prints no values. The words are printed as stored,
      // without a byte swap.
      u64 const n = ub.address == 0 ? 0 : std::min<u64>({ub.size / 4, 16, (kGuestEnd - ub.address) / 4});
      if (n != 0 && guest_readable(ub.address, 4 * n)) {
        for (u64 i = 0; i < n; ++i) {
          float f;
          std::memcpy(&f, guest_base + ub.address + 4 * i, 4);
          tracef(" %g", f);
        }
      }
      tracef("\n");
    }
  }
}

std::optional<VkRenderer::Alloc> VkRenderer::draw_instance_streams(DrawState const& s, DrawCall const& c,
                                                                  AttributePartition const& part,
                                                                  DrawIndexData const& ix) {
  Alloc out;
  // An empty allocation means that no instance data is needed, which is different from
  // std::nullopt, where the conversion failed and the draw must end.
  if (part.instance_streams.empty()) return out;
  if (!convert_streams(instance_streams, c.instances, true, false, out, s, ix.first_vertex) ||
      out.buffer == VK_NULL_HANDLE)
    return std::nullopt;
  return out;
}

// Finds or makes the buffer holding the indices. Cached lists use a static copy, or a streamed one
// if they change often; lists rebuilt for this draw are always streamed. A count of 0 tells
// draw_record to draw without indices.
std::optional<VkRenderer::DrawIndexBinding> VkRenderer::draw_index_binding(DrawIndexData const& ix,
                                                                           DrawPrimitives const& prims) {
  DrawIndexBinding out;
  if (IndexEntry* const entry = ix.entry; entry != nullptr) {
    out.count = entry->indices.size();
    if (entry->static_buffer != VK_NULL_HANDLE) {
      out.buffer = {entry->static_buffer, entry->static_offset, nullptr};
    } else if (entry->dynamic) {
      out.buffer = stream_indices(*this, entry->indices);
    } else {
      // Vertex data shares the static blocks, and a vertex binding counts as
      // reading its block up to the end: the copy is made visible to both.
      out.buffer = upload_static(entry->indices.data(), 4 * out.count,
                                 VK_PIPELINE_STAGE_2_INDEX_INPUT_BIT | VK_PIPELINE_STAGE_2_VERTEX_ATTRIBUTE_INPUT_BIT,
                                 VK_ACCESS_2_INDEX_READ_BIT | VK_ACCESS_2_VERTEX_ATTRIBUTE_READ_BIT);
      // Later draws with the same contents take the branch above and upload nothing. If the upload
      // gave no buffer the handle stays null, so the next draw tries again.
      entry->static_buffer = out.buffer.buffer;
      entry->static_offset = out.buffer.offset;
    }
  } else if (!prims.indices.empty()) {
    out.count = prims.indices.size();
    out.buffer = stream_indices(*this, prims.indices);
  }
  if (out.count != 0 && out.buffer.buffer == VK_NULL_HANDLE) return std::nullopt;
  return out;
}

VkRenderer::Image* VkRenderer::draw_target(GuestSurface const& s, bool depth, LastTarget& last) {
  // An image whose contents are undefined (its writes were lost with a
  // failed submission) goes back to the look-up, which fills it again.
  if (last.image != nullptr && last.image->layout != VK_IMAGE_LAYOUT_UNDEFINED &&
      std::memcmp(&last.surface, &s, sizeof s) == 0) {
    // The remembered image counts only if the map still holds that very image under the address
    // and its size matches the surface asked for. Otherwise the full look-up runs.
    auto const it = targets.find(s.image);
    if (it != targets.end() && it->second.get() == last.image && last.image->surface.width == s.width &&
        last.image->surface.height == s.height)
      return last.image;
  }
  last.surface = s;
  // A null result is stored as well, and the test at the top then sends the next draw through the
  // look-up again.
  last.image = target(s, depth, !depth);
  return last.image;
}

std::optional<VkRenderer::RenderTargets> VkRenderer::draw_render_targets(DrawState const& s) {
  // Only the targets the pixel shader writes are bound.
  u32 const ps_mask = ps_output_mask(s);
  RenderTargets out;
  for (u32 i = 0; i < 8; ++i) {
    if (!s.color_bound[i] || ((ps_mask >> (4 * i)) & 0xF) == 0) continue;
    Image* img = draw_target(s.color[i], false, last_targets[i]);
    // A target that cannot be provided is left out rather than ending the draw; the others are
    // still rendered.
    if (img == nullptr) continue;
    out.color[i] = img;
    // The render area is the smallest width and height among the attachments, since it must lie
    // inside every one of them.
    out.width = std::min(out.width, img->width);
    out.height = std::min(out.height, img->height);
    // This is the highest used index plus 1, not the number of targets. Writing targets 0 and 2
    // gives 3 with a null entry at 1, which keeps shader output 2 on attachment 2.
    out.color_count = i + 1;
  }
  // A bound depth buffer that is neither tested nor written is not attached, so it does not shrink
  // the render area or split the pass.
  if (s.depth_bound && (s.depth_test || s.depth_write || s.stencil_test)) {
    out.depth = draw_target(s.depth, true, last_targets[8]);
    if (out.depth != nullptr) {
      out.width = std::min(out.width, out.depth->width);
      out.height = std::min(out.height, out.depth->height);
      out.stencil = s.stencil_test && stencil_format(out.depth->format);
    }
  }
  if (out.color_count == 0 && out.depth == nullptr) return skip("no render target"), std::nullopt;
  // These point into the caller's draw state, so the result must not outlive it. Without separate
  // back-face stencil both faces use the front settings.
  out.front = &s.front;
  out.back = s.back_stencil ? &s.back : &s.front;
  return out;
}

std::optional<VkRenderer::DrawSets> VkRenderer::draw_descriptor_sets(DrawState const& s, DrawShaders const& shaders,
                                                                     RenderTargets const& rt) {
  DrawSets out;
  // texture_binding gets the attachments of this draw, so that a texture which is also being
  // rendered to can be told apart.
  sampled_attachments.assign(rt.color, rt.color + rt.color_count);
  if (rt.depth != nullptr) sampled_attachments.push_back(rt.depth);
  // The device limit is rounded down to a multiple of 16, the size of one vec4: 65535 becomes
  // 65520.
  u64 const ubo_cap = std::max<u64>(16, device_props.limits.maxUniformBufferRange & ~u64{15});
  for (int t = 0; t < 3; ++t) {
    ShaderInfo const* sh = shaders.stage[t];
    if (sh == nullptr || (sh->ubos.empty() && sh->samplers.empty())) continue;
    // Textures first: binding one may record its upload or a snapshot.
    image_infos.resize(sh->samplers.size());
    for (std::size_t i = 0; i < sh->samplers.size(); ++i) {
      TextureBinding const tb = texture_binding(s, t, sh->samplers[i], sampled_attachments);
      if (tb.view == VK_NULL_HANDLE || tb.sampler == VK_NULL_HANDLE) return std::nullopt;
      image_infos[i] = {tb.sampler, tb.view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
    }
    // The set this stage filled last in the frame serves again when its
    // blocks hold the same bytes and its textures the same views. The bytes
    // are compared with a host copy: the streaming block may be uncached
    // memory that is slow to read.
    StageSet& last = stage_sets[t];
    // The frame must match because streaming memory and sets are recycled when a slot starts
    // again. The equal sizes checked here are what allow the loops below to index the remembered
    // lists with i.
    bool same_set = last.frame == frame && last.layout == sh->layout && last.set != VK_NULL_HANDLE &&
                    last.blocks.size() == sh->ubos.size() && last.images.size() == image_infos.size();
    for (std::size_t i = 0; same_set && i < image_infos.size(); ++i)
      same_set = last.images[i].sampler == image_infos[i].sampler && last.images[i].imageView == image_infos[i].imageView;
    // Uniform block i of the stage: the guest block (a slot the guest cannot
    // bind reads as a zero block), the bytes bound and the bytes copied.
    struct Block {
      UniformBinding ub;
      u64 counted, len, copy;  // counted: the block's length for the report
    };
    StageBindings const& stage = stage_bindings(s, t);
    auto block = [&](std::size_t i) {
      ShaderInfo::Ubo const& u = sh->ubos[i];
      UniformBinding const ub = uniform_block(stage, u.slot);
      // The block covers the guest size rounded up to 16 or what the shader reads, whichever is
      // larger, up to the limit. Size 20 with 4 rows gives max(32, 64) = 64 bytes, of which 20 are
      // copied and 44 stay zero.
      u64 const len = std::min(std::max((u64{ub.size} + 15) & ~u64{15}, u64{u.rows} * 16), ubo_cap);
      u64 copy = ub.address != 0 ? std::min<u64>({ub.size, len, kGuestEnd - ub.address}) : 0;
      // A block outside committed guest memory reads as zeros.
      if (copy != 0 && !guest_readable(ub.address, copy)) copy = 0;
      // Vulkan does not allow an empty buffer range, so at least 16 bytes are bound; the report
      // still counts the length before that.
      return Block{ub, len, std::max<u64>(len, 16), copy};
    };
    // The loop runs over every block even after a difference is found, because the byte count is
    // taken here, for reused sets as well.
    for (std::size_t i = 0; i < sh->ubos.size(); ++i) {
      Block const b = block(i);
      uniform_bytes += b.counted;
      same_set = same_set && last.blocks[i].address == b.ub.address && last.blocks[i].size == b.ub.size &&
                 last.lengths[i] == b.len && last.copies[i].size() == b.copy &&
                 (b.copy == 0 || std::memcmp(last.copies[i].data(), guest_base + b.ub.address, b.copy) == 0);
    }
    if (same_set) {
      out.set[t] = last.set;
      continue;
    }
    VkDescriptorSet const set = descriptor_set(sh->layout);
    if (set == VK_NULL_HANDLE) return std::nullopt;
    out.set[t] = set;
    // The record is about to be overwritten piece by piece. Clearing the handle first means that a
    // failed allocation below cannot leave a half-filled record that a later draw would accept as
    // a match.
    last.set = VK_NULL_HANDLE;
    // Sized before the loop because the descriptor writes keep pointers to its elements; growing
    // it in the loop could move them before vkUpdateDescriptorSets reads them.
    buffer_infos.resize(sh->ubos.size());
    last.blocks.resize(sh->ubos.size());
    last.copies.resize(sh->ubos.size());
    last.lengths.resize(sh->ubos.size());
    writes.clear();
    for (std::size_t i = 0; i < sh->ubos.size(); ++i) {
      Block const b = block(i);
      Alloc const a = alloc(b.len, ubo_align);
      if (a.data == nullptr) return std::nullopt;
      u8 const* const guest = guest_base + b.ub.address;
      last.copies[i].assign(guest, guest + b.copy);
      // Clears the whole range before the copy, so the part of the block the guest does not supply
      // reads as zero instead of old streaming data.
      std::memset(a.data, 0, b.len);
      if (b.copy != 0) std::memcpy(a.data, guest, b.copy);
      buffer_infos[i] = {a.buffer, a.offset, b.len};
      last.blocks[i] = b.ub;
      last.lengths[i] = b.len;
      writes.push_back(descriptor_write(set, sh->ubos[i].slot, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER));
      writes.back().pBufferInfo = &buffer_infos[i];
    }
    // Uniform blocks use their slot as the binding and textures use 32 plus theirs, so texture
    // slot 3 is binding 35. The shaders' set layouts must follow the same numbering.
    for (std::size_t i = 0; i < sh->samplers.size(); ++i) {
      writes.push_back(descriptor_write(set, 32 + sh->samplers[i].slot, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER));
      writes.back().pImageInfo = &image_infos[i];
    }
    vkUpdateDescriptorSets(device, static_cast<u32>(writes.size()), writes.data(), 0, nullptr);
    last.frame = frame;
    last.layout = sh->layout;
    last.set = set;
    last.images = image_infos;
  }
  return out;
}

// Lets at most 32 attributes of each kind through. draw_pipeline copies both lists into the
// description without a check of its own, so this must stay ahead of it.
bool VkRenderer::draw_attribute_limit(AttributePartition const& part) {
  if (part.vertex_semantics.size() > 32 || part.instance_semantics.size() > 32)
    return skip("too many attributes"), false;
  return true;
}

std::optional<VkRenderer::DrawPipeline> VkRenderer::draw_pipeline(DrawState const& s, DrawShaders const& sh,
                                                                  AttributePartition const& part,
                                                                  RenderTargets const& rt) {
  ShaderInfo const* const* shaders = sh.stage;
  DrawPipeline out;
  // Starts from a fresh description so that fields this draw does not set hold the same values
  // each time. The whole of it is compared byte by byte below, and leftovers would make equal
  // states look different.
  desc = PipelineDesc{};
  desc.vs = shaders[0]->key;
  desc.ps = shaders[1]->key;
  desc.gs = shaders[2] != nullptr ? shaders[2]->key : 0;
  desc.topology = static_cast<u32>(sh.topology);
  // The guest's -1 to 1 clip range is used directly only if the device has both depth clip control
  // and an unrestricted depth range. draw_viewport takes the same flag, so pipeline and viewport
  // agree.
  out.clip_neg_one = ctx.depth_clip_control && ctx.depth_range_unrestricted && !s.clip_half_z;
  desc.clip_neg_one = out.clip_neg_one ? 1 : 0;
  desc.vertex_attrib_count = static_cast<u32>(part.vertex_semantics.size());
  desc.instance_attrib_count = static_cast<u32>(part.instance_semantics.size());
  std::copy(part.vertex_semantics.begin(), part.vertex_semantics.end(), desc.vertex_semantics);
  std::copy(part.instance_semantics.begin(), part.instance_semantics.end(), desc.instance_semantics);
  desc.color_count = rt.color_count;
  for (u32 i = 0; i < rt.color_count; ++i) {
    // A gap between targets gets format 0, VK_FORMAT_UNDEFINED, which matches the null attachment
    // in the pass.
    desc.color_formats[i] = rt.color[i] != nullptr ? static_cast<u32>(rt.color[i]->format) : 0;
    desc.blend_enable[i] = (s.blend_enable_mask >> i) & 1;
    BlendTarget const& b = s.blend[i];
    u32 const six[6] = {b.color_src, b.color_dst, b.color_op, b.alpha_src, b.alpha_dst, b.alpha_op};
    std::memcpy(desc.blend[i], six, sizeof six);
    desc.separate_alpha[i] = b.separate_alpha ? 1 : 0;
    // With colour output switched off the targets stay attached and their write masks become 0, so
    // the pass need not be split.
    desc.write_mask[i] = s.color_buffer_enable ? s.channel_mask[i] : 0;
  }
  desc.depth_format = rt.depth != nullptr ? static_cast<u32>(rt.depth->format) : 0;
  desc.depth_test = s.depth_test;
  desc.depth_write = s.depth_write;
  desc.depth_func = s.depth_func;
  desc.stencil_test = rt.stencil ? 1 : 0;
  // The stencil settings stay at their initial values when stencil is off, so draws that differ
  // only in unused settings share a pipeline. The masks and reference are left out because
  // draw_record sets them dynamically.
  if (rt.stencil) {
    StencilFace const& front = *rt.front;
    StencilFace const& back = *rt.back;
    u32 const f4[4] = {front.func, front.zpass, front.zfail, front.fail};
    u32 const b4[4] = {back.func, back.zpass, back.zfail, back.fail};
    std::memcpy(desc.front, f4, sizeof f4);
    std::memcpy(desc.back, b4, sizeof b4);
  }
  desc.cull_front = s.cull_front;
  desc.cull_back = s.cull_back;
  desc.front_face = s.front_face;
  // Bias applies only to draws that test depth without writing it, and only with a depth
  // attachment. draw_record uses this same result, so the bias is set only for pipelines described
  // as having it.
  out.depth_bias = (s.poly_offset_front || s.poly_offset_back) && s.depth_test && !s.depth_write && rt.depth != nullptr;
  desc.depth_bias = out.depth_bias ? 1 : 0;
  VkDescriptorSetLayout const sets[3] = {shaders[0]->layout, shaders[1]->layout,
                                         shaders[2] != nullptr ? shaders[2]->layout : VK_NULL_HANDLE};
  LastPipeline& last = last_pipeline;
  // Repeated state skips the pipeline look-up. The set layouts are compared apart from the
  // description, which holds only the shader keys.
  if (last.pipeline != VK_NULL_HANDLE && std::memcmp(last.sets, sets, sizeof sets) == 0 &&
      std::memcmp(&last.desc, &desc, sizeof desc) == 0) {
    out.pipeline = last.pipeline;
    out.layout = last.layout;
    return out;
  }
  out.pipeline = pipeline_for(desc, shaders);
  // Returning before the record is updated leaves the last working pipeline remembered along with
  // its own description.
  if (out.pipeline == VK_NULL_HANDLE) return skip("pipeline creation failed"), std::nullopt;
  out.layout = pipeline_layout(shaders[0], shaders[1], shaders[2]);
  last.desc = desc;
  std::memcpy(last.sets, sets, sizeof sets);
  last.pipeline = out.pipeline;
  last.layout = out.layout;
  return out;
}

// The pass: continued while the attachments are the same. False when it
// cannot begin (no render pass or framebuffer on the render-pass path):
// the draw is skipped and no pass is left open.
bool VkRenderer::draw_rendering_pass(RenderTargets const& rt) {
  Image* const* color_images = rt.color;
  u32 const color_count = rt.color_count;
  Image* const depth_image = rt.depth;
  // The count is compared first, so the loop reads no further than the stored list. Null entries
  // take part too: a gap in a different place means a new pass.
  bool same = rendering && depth_attachment == depth_image && attachments.size() == color_count;
  for (u32 i = 0; same && i < color_count; ++i) same = attachments[i] == color_images[i];
  if (same) return true;
  // The open pass ends before the layout changes, as these barriers are not allowed inside it.
  end_rendering();
  for (u32 i = 0; i < color_count; ++i)
    if (color_images[i] != nullptr) transition(*color_images[i], VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
  if (depth_image != nullptr) transition(*depth_image, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL);
  VkRenderingAttachmentInfo color_info[8] = {};
  VkFormat formats[8] = {};
  for (u32 i = 0; i < color_count; ++i) {
    Image* const img = color_images[i];
    // A gap gets a null view, which dynamic rendering accepts as an attachment whose writes are
    // discarded.
    VkImageView const v = img != nullptr ? view(*img, VK_IMAGE_VIEW_TYPE_2D, {}, img->aspect) : VK_NULL_HANDLE;
    color_info[i] = kept_attachment(v, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    if (img != nullptr) formats[i] = img->format;
  }
  VkRenderingAttachmentInfo depth_info{};
  if (depth_image != nullptr)
    depth_info = kept_attachment(view(*depth_image, VK_IMAGE_VIEW_TYPE_2D, {}, depth_image->aspect),
                                 VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL);
  VkRenderingInfo ri{};
  ri.sType = VK_STRUCTURE_TYPE_RENDERING_INFO;
  ri.renderArea = {{0, 0}, {rt.width, rt.height}};
  ri.layerCount = 1;
  ri.colorAttachmentCount = color_count;
  ri.pColorAttachments = color_info;
  if (depth_image != nullptr) {
    ri.pDepthAttachment = &depth_info;
    // Depth and stencil share one image and view, so the same description serves both. Stencil is
    // attached by format, not by whether this draw tests it, so a change of that test does not
    // need a new pass.
    if (stencil_format(depth_image->format)) ri.pStencilAttachment = &depth_info;
  }
  begin();
  if (!vkc::cmd_begin_rendering(slot().cmd, ri, formats,
                                depth_image != nullptr ? depth_image->format : VK_FORMAT_UNDEFINED))
    return skip("render pass could not begin"), false;
  rendering = true;
  attachments.assign(color_images, color_images + color_count);
  depth_attachment = depth_image;
  // Forgets what was bound, so the first draw of the pass sets everything again. draw_record
  // relies on this to send only differences afterwards.
  bound = BoundState{};
  return true;
}

// Dynamic state and the draw: only what differs from the pass's last draw.
void VkRenderer::draw_record(DrawState const& s, DrawCall const& c, AttributePartition const& part,
                             DrawVertices const& v, Alloc const& instances, DrawIndexBinding const& ib,
                             RenderTargets const& rt, DrawSets const& sets, DrawPipeline const& p) {
  begin();
  VkCommandBuffer const cmd = slot().cmd;
  VkPipelineLayout const layout = p.layout;
  StencilFace const& front = *rt.front;
  StencilFace const& back = *rt.back;
  if (bound.pipeline != p.pipeline) {
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, p.pipeline);
    bound.pipeline = p.pipeline;
    bound.bias = false;  // a pipeline without dynamic depth bias leaves the value undefined
  }
  // Sets and push constants bound under another pipeline layout may no longer be valid, so both
  // are marked as unknown and sent again.
  if (bound.layout != layout) {
    bound.layout = layout;
    std::fill(std::begin(bound.sets), std::end(bound.sets), VK_NULL_HANDLE);
    bound.push = false;
  }
  // The set number is the stage number: vertex 0, pixel 1, geometry 2. A stage without resources
  // has no set and is passed over.
  for (u32 t = 0; t < 3; ++t)
    if (sets.set[t] != VK_NULL_HANDLE && bound.sets[t] != sets.set[t]) {
      vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, layout, t, 1, &sets.set[t], 0, nullptr);
      bound.sets[t] = sets.set[t];
    }
  VkViewport const vp = draw_viewport(s.viewport, render_scale, p.clip_neg_one, rt.width, rt.height,
                                      device_props.limits);
  VkRect2D const sc = draw_scissor(s.scissor_set, s.scissor, render_scale, rt.width, rt.height);
  u32 const stencil_values[6] = {front.compare_mask, back.compare_mask, front.write_mask,
                                 back.write_mask,    front.ref,          back.ref};
  // Compares bits rather than values, so a NaN equal to the last one is not sent again, while 0.0
  // and -0.0 count as different, which costs only one more command.
  auto differs = [](auto const& a, auto const& b) { return std::memcmp(&a, &b, sizeof a) != 0; };
  // False for the first draw of a pass, when the remembered values mean nothing and all dynamic
  // state has to be sent.
  bool const known = bound.dynamic;
  if (!known || differs(bound.viewport, vp)) vkCmdSetViewport(cmd, 0, 1, &vp);
  if (!known || differs(bound.scissor, sc)) vkCmdSetScissor(cmd, 0, 1, &sc);
  if (!known || differs(bound.blend, s.blend_constant)) vkCmdSetBlendConstants(cmd, s.blend_constant);
  if (!known || differs(bound.stencil, stencil_values)) {
    vkCmdSetStencilCompareMask(cmd, VK_STENCIL_FACE_FRONT_BIT, front.compare_mask);
    vkCmdSetStencilCompareMask(cmd, VK_STENCIL_FACE_BACK_BIT, back.compare_mask);
    vkCmdSetStencilWriteMask(cmd, VK_STENCIL_FACE_FRONT_BIT, front.write_mask);
    vkCmdSetStencilWriteMask(cmd, VK_STENCIL_FACE_BACK_BIT, back.write_mask);
    vkCmdSetStencilReference(cmd, VK_STENCIL_FACE_FRONT_BIT, front.ref);
    vkCmdSetStencilReference(cmd, VK_STENCIL_FACE_BACK_BIT, back.ref);
  }
  bound.dynamic = true;
  bound.viewport = vp;
  bound.scissor = sc;
  std::memcpy(bound.blend, s.blend_constant, sizeof bound.blend);
  std::memcpy(bound.stencil, stencil_values, sizeof bound.stencil);
  if (p.depth_bias) {
    // One bias serves both faces: the front values are used unless only the back offset is on. The
    // array holds offset and scale for the front, the same for the back, then the clamp.
    bool const use_back = s.poly_offset_back && !s.poly_offset_front;
    float const offset = use_back ? s.poly_offset[2] : s.poly_offset[0];
    float const scale = use_back ? s.poly_offset[3] : s.poly_offset[1];
    // Vulkan requires a clamp of 0 when the device lacks the feature. Offset, scale and clamp are
    // all made negative or zero whatever sign the guest gave, so the bias only lowers depth:
    // offset 2 and scale -1 become -2 and -1.
    float const clamp = ctx.depth_bias_clamp ? -std::fabs(s.poly_offset[4]) : 0.0f;
    float const bias[3] = {-std::fabs(offset), clamp, -std::fabs(scale)};
    if (!bound.bias || differs(bound.depth_bias, bias)) vkCmdSetDepthBias(cmd, bias[0], bias[1], bias[2]);
    bound.bias = true;
    std::memcpy(bound.depth_bias, bias, sizeof bias);
  }
  // These 8 bytes are copied as they stand into the push constants, so the order and size of the
  // two fields must match what the fragment shader reads at offset 0.
  struct {
    u32 func;
    float ref;
  } const alpha{s.alpha_test && !(debug_bits & 0x1) ? s.alpha_func : 7u, s.alpha_ref};
  // Point sizes are given in guest pixels and grow with the render scale, like the viewport.
  float const point = s.point_size * render_scale;
  // The two ranges are separate, bytes 0 to 7 for the fragment stage and 16 to 19 for the vertex
  // stage, so each is sent only when its own value changes.
  if (!bound.push || bound.alpha_func != alpha.func || differs(bound.alpha_ref, alpha.ref))
    vkCmdPushConstants(cmd, layout, VK_SHADER_STAGE_FRAGMENT_BIT, 0, 8, &alpha);
  if (!bound.push || differs(bound.point, point))
    vkCmdPushConstants(cmd, layout, VK_SHADER_STAGE_VERTEX_BIT, 16, 4, &point);
  bound.push = true;
  bound.alpha_func = alpha.func;
  bound.alpha_ref = alpha.ref;
  bound.point = point;
  // Vertex buffers on bindings 0 and 1, the index buffer in slot 2 of bound.
  auto bind = [&](u32 i, Alloc const& a) {
    // Both buffer and offset must match, as many draws share one streaming buffer at different
    // offsets.
    if (bound.buffers[i] == a.buffer && bound.offsets[i] == a.offset) return;
    if (i < 2) {
      vkCmdBindVertexBuffers(cmd, i, 1, &a.buffer, &a.offset);
    } else {
      vkCmdBindIndexBuffer(cmd, a.buffer, a.offset, VK_INDEX_TYPE_UINT32);
    }
    bound.buffers[i] = a.buffer;
    bound.offsets[i] = a.offset;
  };
  if (!part.vertex_semantics.empty()) bind(0, v.alloc);
  if (!part.instance_semantics.empty()) bind(1, instances);
  if (ib.count > 0) {
    bind(2, ib.buffer);
    // First index and vertex offset are 0: the buffer offset already points at the list, and the
    // indices count from the first vertex in the stream.
    vkCmdDrawIndexed(cmd, static_cast<u32>(ib.count), c.instances, 0, 0, 0);
  } else {
    // Here too the first vertex is 0, because the stream was converted starting at the guest's
    // first vertex.
    vkCmdDraw(cmd, c.count, c.instances, 0, 0);
  }
  ++draws;
}

}  // namespace zorv::gfx
