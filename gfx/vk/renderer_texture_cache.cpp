// Texture cache and samplers. For every sampler of a draw: a render target
// read as a texture (with a depth copy for colour targets read with depth
// compare), or a cached image of the guest texture, validated at most once
// per frame (guest-memory write tracking first, the content hash second) and
// uploaded again only when its bytes changed; a snapshot where the draw
// renders into the image it reads; placeholders for everything else; a view
// with the slot's component selection and a sampler from the guest words.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/guest_memory.h"
#include "gfx/vk/vk_compat.h"
#include "gfx/vk/vk_renderer.h"

namespace zorv::gfx {

using u8 = std::uint8_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;

namespace {

// Finds the image, view and sampler to bind for one sampler entry of a draw. texture_binding() has
// texture_use() pick the image, from the render targets or through cached_texture(), with a depth
// copy, snapshot or placeholder where one is needed; it then makes the view, moves the image to
// its sampled layout and gets the sampler. cached_texture() finds images by texture_key() and
// checks them against guest memory by write generation or content hash. A new image sets
// watch_dirty, and the first validation of a frame then has rebuild_watch_set() renew the watched
// pages.
constexpr u64 kGuestEnd = u64{1} << 32;
// Ranges at most 256 KiB apart are watched as one. This keeps the list short, at the price of
// watching pages in the gap that hold no texture.
constexpr u64 kMergeGap = 0x40000;
// Value of watch_from for an image that rebuild_watch_set() has not yet taken in; such an image is
// validated by its hash.
constexpr u32 kNotWatched = ~u32{0};

// A piece of guest memory, where size 0 means there is nothing to hash or to watch.
struct Span {
  u32 address = 0;
  u32 size = 0;
};

// The size is cut so that the span ends at 2^32 at the latest: an image at 0xFFFFF000 with 0x2000
// bytes gives 0x1000.
Span image_span(GuestSurface const& s) {
  return {s.image, static_cast<u32>(std::min<u64>(s.imageSize, kGuestEnd - s.image))};
}

// Bits 8 to 10 of the mip pointer are not part of the address and are cleared: 0x10000700 gives
// 0x10000000. With fewer than two levels the span is empty, which callers test by its size.
Span mip_span(GuestSurface const& s, u32 levels) {
  if (levels < 2) return {};
  u32 const a = s.mipmaps & ~0x700u;
  return {a, static_cast<u32>(std::min<u64>(s.mipmapSize, kGuestEnd - a))};
}

// Gives 4 for the listed colour formats and 0 for every other format, whatever its real texel
// size. depth_copy_of() relies on this to admit just those formats whose texels fill a 32-bit
// depth value exactly.
u32 texel_bytes(VkFormat f) {
  switch (f) {
    case VK_FORMAT_R32_UINT:
    case VK_FORMAT_R32_SINT:
    case VK_FORMAT_R32_SFLOAT:
    case VK_FORMAT_R16G16_UNORM:
    case VK_FORMAT_R16G16_UINT:
    case VK_FORMAT_R16G16_SFLOAT:
    case VK_FORMAT_B10G11R11_UFLOAT_PACK32:
    case VK_FORMAT_A2B10G10R10_UNORM_PACK32:
    case VK_FORMAT_A2B10G10R10_UINT_PACK32:
    case VK_FORMAT_R8G8B8A8_UNORM:
    case VK_FORMAT_R8G8B8A8_SRGB:
    case VK_FORMAT_R8G8B8A8_UINT:
    case VK_FORMAT_R8G8B8A8_SNORM:
    case VK_FORMAT_B8G8R8A8_UNORM:
    case VK_FORMAT_B8G8R8A8_SRGB:
      return 4;
    default:
      return 0;
  }
}

// Replaces IDENTITY by the channel's explicit name. IDENTITY means "the channel of this position",
// so moving it to another output would select the wrong channel: red wanted in the alpha output
// would come out as alpha. The channel must be below 4.
VkComponentSwizzle own(VkComponentMapping const& m, u32 channel) {
  VkComponentSwizzle const v[4] = {m.r, m.g, m.b, m.a};
  if (v[channel] != VK_COMPONENT_SWIZZLE_IDENTITY) return v[channel];
  return static_cast<VkComponentSwizzle>(VK_COMPONENT_SWIZZLE_R + channel);
}

// Looks at the low three bits alone, so callers shift the sampler word without masking it. Where
// the device has no mirror-once mode, mirrored repeat stands in; the two differ once the
// coordinate is beyond the first mirrored copy.
VkSamplerAddressMode address_mode(u32 clamp, bool mirror_once) {
  switch (clamp & 7) {
    case 0:
      return VK_SAMPLER_ADDRESS_MODE_REPEAT;
    case 1:
      return VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT;
    case 2:
    case 4:
      return VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    case 6:
      return VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER;
    default:  // 3, 5, 7: mirror once
      return mirror_once ? VK_SAMPLER_ADDRESS_MODE_MIRROR_CLAMP_TO_EDGE : VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Pure helpers.

u32 texture_levels(GuestSurface const& s) {
  if (s.mipLevels <= 1 || s.mipmaps == 0) return 1;
  // A full chain down to 1x1 has bit_width(longest side) levels: 256x64 gives 9. Vulkan rejects an
  // image with more levels than that, so the guest's count is capped by it.
  u32 const chain = static_cast<u32>(std::bit_width(std::max({s.width, s.height, 1u})));
  return std::min({s.mipLevels, chain, 14u});
}

// FNV-1a over everything that needs an image of its own. The type is included because the same
// memory read as 2D and as a cube needs two images. The component selection is left out, since it
// is applied in the view and one image can serve several selections.
u64 texture_key(GuestSurface const& s, u32 type, u32 levels) {
  u32 const words[10] = {s.image, s.format, s.width, s.height, s.tileMode, s.swizzle, s.pitch, type, s.mipmaps, levels};
  u64 h = 0xcbf29ce484222325ull;
  for (u32 w : words)
    for (int i = 0; i < 4; ++i) {
      h ^= (w >> (8 * i)) & 0xFF;
      h *= 0x100000001b3ull;
    }
  return h;
}

// comp_sel holds one selector byte per output, red in the top byte. Selectors 0 to 3 name a guest
// channel, which is looked up through the image's own mapping. With comp_sel 0x00000005 and an
// image mapping of B, G, R, A, the result is B, B, B, ONE.
VkComponentMapping compose_mapping(u32 comp_sel, VkComponentMapping image) {
  VkComponentSwizzle out[4];
  for (u32 c = 0; c < 4; ++c) {
    u32 const sel = (comp_sel >> (24 - 8 * c)) & 0xFF;
    if (sel < 4)
      out[c] = own(image, sel);
    else if (sel == 4)
      out[c] = VK_COMPONENT_SWIZZLE_ZERO;
    else if (sel == 5)
      out[c] = VK_COMPONENT_SWIZZLE_ONE;
    else
      out[c] = own(image, c);
  }
  return {out[0], out[1], out[2], out[3]};
}

VkSamplerCreateInfo sampler_info(u32 const word[3], bool compare, SamplerLimits const& limits) {
  u32 const w0 = word[0], w1 = word[1];
  VkSamplerCreateInfo si{};
  si.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
  // Three bits per axis: U in bits 0 to 2, V in 3 to 5, W in 6 to 8.
  si.addressModeU = address_mode(w0, limits.mirror_clamp_to_edge);
  si.addressModeV = address_mode(w0 >> 3, limits.mirror_clamp_to_edge);
  si.addressModeW = address_mode(w0 >> 6, limits.mirror_clamp_to_edge);
  switch ((w0 >> 9) & 3) {
    case 1:
      si.borderColor = VK_BORDER_COLOR_FLOAT_OPAQUE_BLACK;
      break;
    case 2:
      si.borderColor = VK_BORDER_COLOR_FLOAT_OPAQUE_WHITE;
      break;
    default:
      si.borderColor = VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK;
      break;
  }
  si.magFilter = (w0 >> 14) & 1 ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
  si.minFilter = (w0 >> 15) & 1 ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
  u32 const mip = (w0 >> 16) & 3;
  si.mipmapMode = mip == 2 ? VK_SAMPLER_MIPMAP_MODE_LINEAR : VK_SAMPLER_MIPMAP_MODE_NEAREST;
  // Without mip filtering both LOD bounds keep their zero from the initialiser, which holds
  // sampling to the base level.
  if (mip != 0 && !limits.base_level_only) {
    // Both bounds are fixed point with 8 fraction bits, the minimum in the upper half: 0x0180 is
    // level 1.5.
    si.minLod = static_cast<float>(w1 >> 16) / 256.0f;
    si.maxLod = static_cast<float>(w1 & 0xFFFF) / 256.0f;
  }
  // Vulkan requires maxLod to be no less than minLod, and the guest word can hold them the other
  // way round.
  si.maxLod = std::max(si.maxLod, si.minLod);
  float bias = std::bit_cast<float>(word[2]);
  // A NaN would pass through the clamp below unchanged, so it has to be replaced first.
  if (!std::isfinite(bias)) bias = 0.0f;
  si.mipLodBias = std::clamp(bias, -limits.max_lod_bias, limits.max_lod_bias);
  si.compareEnable = compare ? VK_TRUE : VK_FALSE;
  // The three bits cover exactly the eight VkCompareOp values, 0 (never) to 7 (always), so no
  // value needs rejecting.
  si.compareOp = static_cast<VkCompareOp>((w0 >> 11) & 7);
  si.anisotropyEnable = VK_FALSE;
  si.maxAnisotropy = 1.0f;
  si.unnormalizedCoordinates = VK_FALSE;
  return si;
}

// Takes half-open [start, end) pairs in any order, overlapping or not, and returns sorted,
// disjoint ranges. [0x10000, 0x20000) and [0x50000, 0x60000) are 0x30000 apart and become one
// range at 0x10000 of size 0x50000; a further one starting at 0xA1000 is more than the gap away
// and stays separate.
std::vector<core::GuestMemory::Range> merge_watch_ranges(std::vector<std::pair<u64, u64>> ranges) {
  std::sort(ranges.begin(), ranges.end());
  std::vector<core::GuestMemory::Range> out;
  u64 start = 0, end = 0;
  bool open = false;
  auto flush = [&] {
    // A range over the whole 4 GiB has a size that does not fit 32 bits, hence the cap.
    if (open) out.push_back({static_cast<u32>(start), static_cast<u32>(std::min<u64>(end - start, 0xFFFFFFFFu))});
  };
  for (auto const& [s, e] : ranges) {
    if (open && s <= end + kMergeGap) {
      // A range may lie wholly inside the one before it, so the end must not move back.
      end = std::max(end, e);
      continue;
    }
    flush();
    start = s;
    end = e;
    open = true;
  }
  // The last range is still open here; for empty input nothing is open and the result is empty.
  flush();
  return out;
}

// ---------------------------------------------------------------------------
// The cache.

void VkRenderer::rebuild_watch_set() {
  // Builds the whole set anew from texture_cache. Without guest memory nothing is watched, and the
  // images keep kNotWatched.
  core::GuestMemory* mem = core::GuestMemory::current();
  if (mem == nullptr) return;
  std::vector<std::pair<u64, u64>> pages;
  pages.reserve(texture_cache.size() * 2);
  auto add = [&](Span r) {
    // Widened to whole 4 KiB pages: address 0x12345 with size 0x100 becomes 0x12000 to 0x13000.
    u64 const start = r.address & ~u64{0xFFF};
    u64 const end = std::min<u64>((u64{r.address} + r.size + 0xFFF) & ~u64{0xFFF}, kGuestEnd);
    pages.emplace_back(start, end);
  };
  for (auto const& [key, img] : texture_cache) {
    GuestSurface const& s = img->surface;
    if (s.imageSize != 0) add(image_span(s));
    if (img->levels > 1 && s.mipmapSize != 0) add(mip_span(s, img->levels));
  }
  watch_ranges = merge_watch_ranges(std::move(pages));
  if (debug_bits & 0x10) {
    u64 bytes = 0;
    for (auto const& r : watch_ranges) bytes += r.size;
    std::printf("write watch: %zu ranges, %llu MB (%zu textures)\n", watch_ranges.size(),
                static_cast<unsigned long long>(bytes >> 20), texture_cache.size());
  }
  mem->set_watched(watch_ranges);
  // Pages first watched now are protected by a scan that starts after this
  // call; until a scan has surely finished (two generations on), a write to
  // them may go unnoticed, so these textures are hashed until then.
  u32 const from = mem->generation.load(std::memory_order_acquire) + 2;
  // Images that already have a start generation keep it, so a rebuild does not send them back to
  // hashing.
  for (auto& [key, img] : texture_cache)
    if (img->watch_from == kNotWatched) img->watch_from = from;
}

// Returns the image for a guest texture with its contents validated for this frame, or null, for
// which texture_use() binds a placeholder. The cache keeps ownership of the image.
VkRenderer::Image* VkRenderer::cached_texture(TextureSlot const& t, u32 type) {
  GuestSurface const& s = t.surface;
  if (guest_base == nullptr) return nullptr;
  FormatDesc const f = color_format(s.format);
  u32 const levels = texture_levels(s);
  u64 const key = texture_key(s, type, levels);
  auto it = texture_cache.find(key);
  // Format and size are checked just when the image is missing. A refused texture leaves no cache
  // entry, so its next use goes through the checks again.
  if (it == texture_cache.end()) {
    VkFormatProperties fp{};
    if (f.format != VK_FORMAT_UNDEFINED) vkGetPhysicalDeviceFormatProperties(ctx.physical_device, f.format, &fp);
    char text[96];
    if (f.format == VK_FORMAT_UNDEFINED || !(fp.optimalTilingFeatures & VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT)) {
      std::snprintf(text, sizeof text, "texture format 0x%03X unsupported", s.format);
      warn(text);
      return nullptr;
    }
    VkPhysicalDeviceLimits const& lim = device_props.limits;
    u32 const max_side = type == 0   ? lim.maxImageDimension1D
                         : type == 4 ? lim.maxImageDimensionCube
                                     : lim.maxImageDimension2D;
    if (s.width > max_side || (type != 0 && s.height > max_side)) {
      std::snprintf(text, sizeof text, "texture %ux%u exceeds the device limit %u", s.width, s.height, max_side);
      warn(text);
      return nullptr;
    }
    // A cube's faces are square.
    if (type == 4 && s.width != s.height) return nullptr;
    // Also a copy source: of its depth copy, and of read-backs.
    VkImageUsageFlags const usage =
        VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
    std::unique_ptr<Image> img =
        create_image(f.format, type == 0 ? VK_IMAGE_TYPE_1D : VK_IMAGE_TYPE_2D, s.width, s.height, type == 4 ? 6 : 1,
                     type == 4, usage, VK_IMAGE_ASPECT_COLOR_BIT, levels);
    if (!img) return nullptr;
    img->surface = s;
    img->swizzle = f.swizzle;
    it = texture_cache.emplace(key, std::move(img)).first;
    // The watch set is not rebuilt per image: the flag waits for the first validation of a frame,
    // so loading many textures in one frame costs at most one rebuild.
    watch_dirty = true;
  }
  Image& img = *it->second;

  // Later uses in the same frame take the image as it is. The frame is marked before the checks
  // run, so a failed check is not repeated until the next frame either.
  if (img.checked_frame != frame) {
    img.checked_frame = frame;
    core::GuestMemory* mem = core::GuestMemory::current();
    if (watch_frame != frame) {
      watch_frame = frame;
      if (mem != nullptr && watch_dirty) {
        watch_dirty = false;
        rebuild_watch_set();
      }
    }
    Span const image_range = image_span(s), mip_range = mip_span(s, levels);
    // Read before the bytes are hashed, so that the next validation asks about writes from before
    // this hash onwards, not from after it.
    u32 const g = mem != nullptr ? mem->generation.load(std::memory_order_acquire) : 0;
    // The previous validation must itself have happened at or after watch_from. If watching starts
    // at generation 9 and a check stored 8, the next check still hashes; once a check has stored
    // 9, the one after it can rely on write tracking.
    bool const tracked = mem != nullptr && img.watch_from != kNotWatched && img.write_seq >= img.watch_from;
    bool unchanged = tracked && img.layout != VK_IMAGE_LAYOUT_UNDEFINED && !img.dump_recheck &&
                     !mem->written_since(image_range.address, image_range.size, img.write_seq) &&
                     (mip_range.size == 0 || !mem->written_since(mip_range.address, mip_range.size, img.write_seq));
    // Must follow the queries above, which need the generation of the previous validation.
    img.write_seq = g;
    if (!unchanged) {
      if (!guest_readable(image_range.address, image_range.size) ||
          !guest_readable(mip_range.address, mip_range.size)) {
        char text[96];
        std::snprintf(text, sizeof text, "texture at %08X lies outside committed guest memory", s.image);
        warn(text);
        return nullptr;
      }
      ++content_hashes;
      u64 h = hash_bytes(guest_base + image_range.address, image_range.size);
      // The factor keeps equal image and mip hashes from cancelling each other out.
      if (mip_range.size != 0) h ^= 31 * hash_bytes(guest_base + mip_range.address, mip_range.size);
      // An undefined layout means nothing has been uploaded yet, so the hash alone cannot decide;
      // it might equal the field's starting value.
      if (h != img.content_hash || img.layout == VK_IMAGE_LAYOUT_UNDEFINED) {
        img.content_hash = h;
        if (!upload_texture(img, s, f, type)) {
          // Tried again at the next validation.
          img.content_hash = h ^ 1;
          // An image that has been uploaded before stays in use when a new upload fails.
          if (img.layout == VK_IMAGE_LAYOUT_UNDEFINED) return nullptr;
        }
      }
    }
  }
  if (img.layout == VK_IMAGE_LAYOUT_UNDEFINED) return nullptr;
  // A depth-compare sampler reads a depth copy of the texture itself.
  if (img.replacement && packs_on.load() && type != 6) return img.replacement.get();
  return &img;
}

// Gives a D32 image whose texels are the raw bits of the colour image, for depth compare. Nothing
// is converted: the bits 0x3F000000 become depth 0.5. The copy belongs to the source image and is
// made again when src.writes has moved on. Null means no copy can be had.
VkRenderer::Image* VkRenderer::depth_copy_of(Image& src) {
  if (texel_bytes(src.format) != 4 || !(src.aspect & VK_IMAGE_ASPECT_COLOR_BIT)) return nullptr;
  if (!src.depth_copy) {
    VkFormatProperties fp{};
    vkGetPhysicalDeviceFormatProperties(ctx.physical_device, VK_FORMAT_D32_SFLOAT, &fp);
    if (!(fp.optimalTilingFeatures & VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT)) return nullptr;
    src.depth_copy =
        create_image(VK_FORMAT_D32_SFLOAT, VK_IMAGE_TYPE_2D, src.width, src.height, 1, false,
                     VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT,
                     VK_IMAGE_ASPECT_DEPTH_BIT, 1);
    if (!src.depth_copy) return nullptr;
  }
  Image& d = *src.depth_copy;
  if (src.writes != src.depth_copy_writes || d.layout == VK_IMAGE_LAYOUT_UNDEFINED) {
    begin();
    // Vulkan does not allow copy commands inside a rendering scope, so it is closed before they
    // are recorded.
    end_rendering();
    u64 const bytes = u64{src.width} * src.height * 4;
    Alloc a = alloc(bytes, 16);
    // If the buffer space cannot be had, an earlier copy is used although it is out of date.
    // depth_copy_writes is not yet updated at this point, so the next call tries again.
    if (a.buffer == VK_NULL_HANDLE) return d.layout == VK_IMAGE_LAYOUT_UNDEFINED ? nullptr : &d;
    src.depth_copy_writes = src.writes;
    copy_image_to_buffer(src, VK_IMAGE_ASPECT_COLOR_BIT, a, bytes);
    // The buffer is written by one copy and read by the next; without this barrier the second
    // could read it before the first has finished.
    VkBufferMemoryBarrier2 const b{VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER_2,
                                   nullptr,
                                   VK_PIPELINE_STAGE_2_COPY_BIT,
                                   VK_ACCESS_2_TRANSFER_WRITE_BIT,
                                   VK_PIPELINE_STAGE_2_COPY_BIT,
                                   VK_ACCESS_2_TRANSFER_READ_BIT,
                                   VK_QUEUE_FAMILY_IGNORED,
                                   VK_QUEUE_FAMILY_IGNORED,
                                   a.buffer,
                                   a.offset,
                                   bytes};
    VkDependencyInfo di{};
    di.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
    di.bufferMemoryBarrierCount = 1;
    di.pBufferMemoryBarriers = &b;
    vkc::cmd_pipeline_barrier2(slot().cmd, di);
    transition(d, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    VkBufferImageCopy c{};
    c.bufferOffset = a.offset;
    // The copy has just the base level and one layer.
    c.imageSubresource = {VK_IMAGE_ASPECT_DEPTH_BIT, 0, 0, 1};
    c.imageExtent = {src.width, src.height, 1};
    vkCmdCopyBufferToImage(slot().cmd, a.buffer, d.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &c);
  }
  return &d;
}

// Picks the image for a sampler entry, in a fixed order: render target or cached texture, then the
// depth copy, then the snapshot. Whatever yields no image on this path ends at the placeholder.
VkRenderer::TextureUse VkRenderer::texture_use(DrawState const& state, int stage, ShaderInfo::Sampler const& entry,
                                               std::vector<Image*> const& attachments) {
  StageBindings const* b = stage == 0   ? &state.vertex
                           : stage == 1 ? &state.pixel
                           : stage == 2 ? &state.geometry
                                        : nullptr;
  u32 const type = entry.type;
  TextureUse u;
  u.compare = type == 6;
  Image* img = nullptr;
  if (b != nullptr && entry.slot < std::size(b->textures)) {
    TextureSlot const& t = b->textures[entry.slot];
    if (t.bound && t.surface.image != 0 && t.surface.width != 0) {
      // A target is matched by its address alone, and it wins over the cache. 1D and cube samplers
      // skip it, because the targets are shown here through 2D views.
      auto rt = targets.find(t.surface.image);
      if (rt != targets.end() && type != 0 && type != 4) {
        img = rt->second.get();
      } else {
        img = cached_texture(t, type);
      }
      // Depth compare reads depth: a colour image only through its depth copy.
      if (img != nullptr && type == 6 && !(img->aspect & VK_IMAGE_ASPECT_DEPTH_BIT)) img = depth_copy_of(*img);
      // Tested after the depth copy on purpose: a depth copy is not an attachment, so it needs no
      // snapshot.
      if (img != nullptr && std::find(attachments.begin(), attachments.end(), img) != attachments.end()) {
        Image& copy = snapshot(*img);
        // Getting the same image back means there is no separate copy; the placeholder is used
        // rather than reading an image the draw is writing.
        img = &copy == img ? nullptr : &copy;
      }
      if (img != nullptr) {
        u.image = img;
        u.view_type = img->type == VK_IMAGE_TYPE_1D ? VK_IMAGE_VIEW_TYPE_1D
                      : type == 4 && img->cube      ? VK_IMAGE_VIEW_TYPE_CUBE
                                                    : VK_IMAGE_VIEW_TYPE_2D;
        // A sampled view shows one aspect: depth for depth images.
        u.aspect =
            (img->aspect & VK_IMAGE_ASPECT_DEPTH_BIT) ? VkImageAspectFlags{VK_IMAGE_ASPECT_DEPTH_BIT} : img->aspect;
        // For depth compare the guest's component selection is not applied.
        u.mapping = type == 6 ? VkComponentMapping{} : compose_mapping(t.comp_sel, img->swizzle);
        return u;
      }
    }
  }
  // The placeholder has the kind of view the sampler type calls for, since a view of another
  // dimension would not fit the shader's declaration.
  img = type == 6 ? dummy_depth.get() : type == 0 ? dummy_1d.get() : type == 4 ? dummy_cube.get() : dummy_2d.get();
  u.image = img;
  u.view_type = type == 0 ? VK_IMAGE_VIEW_TYPE_1D : type == 4 ? VK_IMAGE_VIEW_TYPE_CUBE : VK_IMAGE_VIEW_TYPE_2D;
  u.aspect = img != nullptr ? img->aspect : 0;
  u.mapping = {};
  return u;
}

VkSampler VkRenderer::sampler(SamplerSlot const& s, bool compare) {
  // The raw guest words and the compare flag identify a sampler. The debug bit is read when one is
  // created, so samplers already cached do not follow a change of it. A failed creation is not
  // stored and is tried again.
  auto key = std::make_tuple(s.word[0], s.word[1], s.word[2], compare);
  auto it = sampler_cache.find(key);
  if (it != sampler_cache.end()) return it->second;
  SamplerLimits lim;
  lim.mirror_clamp_to_edge = ctx.sampler_mirror_clamp_to_edge;
  lim.max_lod_bias = device_props.limits.maxSamplerLodBias;
  lim.base_level_only = (debug_bits & 0x20) != 0;
  VkSamplerCreateInfo const si = sampler_info(s.word, compare, lim);
  VkSampler out = VK_NULL_HANDLE;
  if (vkCreateSampler(device, &si, nullptr, &out) != VK_SUCCESS) return VK_NULL_HANDLE;
  sampler_cache.emplace(key, out);
  return out;
}

VkRenderer::TextureBinding VkRenderer::texture_binding(DrawState const& state, int stage,
                                                       ShaderInfo::Sampler const& entry,
                                                       std::vector<Image*> const& attachments) {
  TextureUse u = texture_use(state, stage, entry, attachments);
  TextureBinding out;
  if (u.image == nullptr) return out;
  out.view = view(*u.image, u.view_type, u.mapping, u.aspect);
  // The image may come from a copy or an upload in another layout, so the transition has to follow
  // texture_use().
  transition(*u.image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
  StageBindings const* b = stage == 0   ? &state.vertex
                           : stage == 1 ? &state.pixel
                           : stage == 2 ? &state.geometry
                                        : nullptr;
  SamplerSlot const none{};
  // A stage or slot out of range gets the default slot, so a placeholder image still has a
  // sampler.
  SamplerSlot const& s = b != nullptr && entry.slot < std::size(b->samplers) ? b->samplers[entry.slot] : none;
  // The compare flag comes from the chosen use, so a compare sampler goes with the depth image
  // picked for it.
  out.sampler = sampler(s, u.compare);
  return out;
}

}  // namespace zorv::gfx
