// Texture upload, replacement packs and texture dumps: guest surfaces are
// untiled through the surface layout into streaming memory and copied into
// images, every level and slice at once; around each texture-cache upload a
// texture may be dumped as a DDS file or replaced by one from a pack.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "core/guest_memory.h"
#include "gfx/surface_layout.h"
#include "gfx/vk/vk_renderer.h"

namespace zorv::gfx {

using u8 = std::uint8_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;

namespace {

// One past the last guest address, in 64 bits so that address plus size can be compared with it
// without wrapping round.
constexpr u64 kGuestEnd = u64{1} << 32;

// DXGI number of a dumpable Vulkan format (0: not dumped).
u32 dump_dxgi(VkFormat f) {
  // This maps fewer formats than pack_format: B8G8R8A8, BC7 and the signed BC4 and BC5 forms load
  // from a pack but give 0 here.
  switch (f) {
    case VK_FORMAT_R8G8B8A8_UNORM:
      return 28;
    case VK_FORMAT_R8G8B8A8_SRGB:
      return 29;
    case VK_FORMAT_BC1_RGBA_UNORM_BLOCK:
      return 71;
    case VK_FORMAT_BC1_RGBA_SRGB_BLOCK:
      return 72;
    case VK_FORMAT_BC2_UNORM_BLOCK:
      return 74;
    case VK_FORMAT_BC2_SRGB_BLOCK:
      return 75;
    case VK_FORMAT_BC3_UNORM_BLOCK:
      return 77;
    case VK_FORMAT_BC3_SRGB_BLOCK:
      return 78;
    case VK_FORMAT_BC4_UNORM_BLOCK:
      return 80;
    case VK_FORMAT_BC5_UNORM_BLOCK:
      return 83;
    default:
      return 0;
  }
}

// The Vulkan format of a pack file's DXGI format, in its sRGB or UNORM form.
VkFormat pack_format(u32 dxgi, bool srgb) {
  // The UNORM and sRGB numbers of a pair share a case, so the file's own choice between them is
  // ignored: 71 and 72 both give sRGB BC1 when srgb is set. BC4 and BC5 have no sRGB form and
  // ignore the flag.
  switch (dxgi) {
    case 28:
    case 29:
      return srgb ? VK_FORMAT_R8G8B8A8_SRGB : VK_FORMAT_R8G8B8A8_UNORM;
    case 87:
    case 91:
      return srgb ? VK_FORMAT_B8G8R8A8_SRGB : VK_FORMAT_B8G8R8A8_UNORM;
    case 71:
    case 72:
      return srgb ? VK_FORMAT_BC1_RGBA_SRGB_BLOCK : VK_FORMAT_BC1_RGBA_UNORM_BLOCK;
    case 74:
    case 75:
      return srgb ? VK_FORMAT_BC2_SRGB_BLOCK : VK_FORMAT_BC2_UNORM_BLOCK;
    case 77:
    case 78:
      return srgb ? VK_FORMAT_BC3_SRGB_BLOCK : VK_FORMAT_BC3_UNORM_BLOCK;
    case 98:
    case 99:
      return srgb ? VK_FORMAT_BC7_SRGB_BLOCK : VK_FORMAT_BC7_UNORM_BLOCK;
    case 80:
      return VK_FORMAT_BC4_UNORM_BLOCK;
    case 81:
      return VK_FORMAT_BC4_SNORM_BLOCK;
    case 83:
      return VK_FORMAT_BC5_UNORM_BLOCK;
    case 84:
      return VK_FORMAT_BC5_SNORM_BLOCK;
    default:
      return VK_FORMAT_UNDEFINED;
  }
}

// Copies the elements of a level from guest memory in table order. Tiled
// layouts keep runs of 16 bytes (8 for 1-byte elements) of a row together;
// where the table shows such runs throughout, they are copied at once.
void gather(u8* dst, u8 const* src, std::vector<u32> const& table, u32 bytes, u32 width) {
  std::size_t const n = table.size();
  u32 const run_bytes = bytes == 1 ? 8 : 16;
  std::size_t const run = bytes >= run_bytes ? 1 : run_bytes / bytes;
  // A run must not cross a row, and the last one must be whole, or the fixed-size copy would pass
  // the end of dst. 16-byte elements give run 1 and use the general loop at the end.
  bool runs = run > 1 && width % run == 0 && n % run == 0;
  // One break in the pattern sends the whole level to element-wise copying. For 4-byte elements,
  // offsets 64, 68, 72, 76 form a run; 64, 68, 128, 132 don't.
  for (std::size_t k = 0; runs && k < n; k += run)
    for (std::size_t j = 1; j < run; ++j)
      if (table[k + j] != table[k] + j * bytes) {
        runs = false;
        break;
      }
  if (runs && run_bytes == 16) {
    for (std::size_t k = 0; k < n; k += run) std::memcpy(dst + k * bytes, src + table[k], 16);
  } else if (runs) {
    for (std::size_t k = 0; k < n; k += run) std::memcpy(dst + k, src + table[k], 8);
  } else if (bytes == 4) {
    for (std::size_t k = 0; k < n; ++k) std::memcpy(dst + 4 * k, src + table[k], 4);
  } else {
    for (std::size_t k = 0; k < n; ++k) std::memcpy(dst + k * bytes, src + table[k], bytes);
  }
}

}  // namespace

bool VkRenderer::guest_readable(u32 address, u64 size) const {
  core::GuestMemory const* mem = core::GuestMemory::current();
  // Only the process's guest memory has page states; the bytes of any other
  // base belong to the caller.
  if (mem == nullptr || mem->base != guest_base || size == 0) return true;
  return mem->committed(u64{address}, size);
}

// Works in two passes: the first lays out and checks each level and slice and adds up the bytes,
// the second untiles them into one allocation. A surface that fails a check is turned down before
// memory is taken or a command recorded. On success the copy is recorded, not yet executed, and
// img is left in the transfer destination layout.
bool VkRenderer::upload_surface(Image& img, GuestSurface const& s, FormatDesc const& fmt, u32 layers,
                                std::vector<u8>* level0, u32* level0_pitch) {
  if (guest_base == nullptr) return false;
  addrlib::SurfaceDesc const d = addrlib::desc_of(s);

  layers = std::clamp<u32>(layers, 1, img.layers);
  std::vector<addrlib::Level> levels;
  levels.reserve(std::size_t{img.levels} * layers);
  u64 total = 0;
  for (u32 m = 0; m < img.levels; ++m) {
    for (u32 i = 0; i < layers; ++i) {
      addrlib::Level l;
      if (!addrlib::level_layout(d, s.image, s.mipmaps, m, i, l)) return false;
      if (u64{l.address} + l.span > kGuestEnd || l.bytes != fmt.bytes) return false;
      if (!guest_readable(l.address, l.span)) return false;
      total += u64{l.width} * l.height * l.bytes;
      levels.push_back(l);
    }
  }
  if (total > kMaxHostBytes) {
    warn("texture uploads above " + std::to_string(kMaxHostBytes >> 20) + " MiB are skipped");
    return false;
  }
  begin();
  // Each slice adds whole elements to an offset aligned to 16, so bufferOffset stays a multiple of
  // the texel block size, as Vulkan requires.
  Alloc a = alloc(std::max<u64>(total, 16), 16);
  if (a.buffer == VK_NULL_HANDLE) return false;

  std::vector<VkBufferImageCopy> regions;
  regions.reserve(img.levels);
  u8* out = a.data;
  u64 offset = 0;
  for (u32 m = 0; m < img.levels; ++m) {
    // One region covers all slices of a level. Vulkan expects them one after another,
    // bufferRowLength times bufferImageHeight texels apart, so the first slice's size stands for
    // the others and the inner loop must write them in order without gaps.
    addrlib::Level const& first = levels[std::size_t{m} * layers];
    u32 const block = fmt.compressed ? 4 : 1;
    VkBufferImageCopy c{};
    c.bufferOffset = a.offset + offset;
    // Row length is in texels, level widths in elements, which are 4x4 blocks for compressed
    // formats. A 100-texel level padded to 32 blocks gives 128 here while imageExtent stays 100,
    // so the padding is stepped over.
    c.bufferRowLength = first.width * block;
    c.bufferImageHeight = img.type == VK_IMAGE_TYPE_1D ? 0 : first.height * block;
    c.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, m, 0, layers};
    c.imageExtent = {std::max(1u, img.width >> m), std::max(1u, img.height >> m), 1};
    regions.push_back(c);
    for (u32 i = 0; i < layers; ++i) {
      addrlib::Level const& l = levels[std::size_t{m} * layers + i];
      u8 const* src = guest_base + l.address;
      std::vector<u32> const& table = *l.offsets;
      u8* dst = out + offset;
      gather(dst, src, table, l.bytes, l.width);
      u64 const n = u64{l.width} * l.height * l.bytes;
      // Only the first slice of level 0 is handed back, padding included; the pitch is in
      // elements.
      if (m == 0 && i == 0 && level0 != nullptr) {
        level0->assign(dst, dst + n);
        if (level0_pitch != nullptr) *level0_pitch = l.width;
      }
      offset += n;
    }
  }
  transition(img, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
  vkCmdCopyBufferToImage(slot().cmd, a.buffer, img.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                         static_cast<u32>(regions.size()), regions.data());
  ++uploads;
  return true;
}

void VkRenderer::setup_textures() {
  std::filesystem::path pack_dir;
  if (char const* v = std::getenv("ZORV_TEXTURE_DIR"); v != nullptr && *v != '\0') {
    pack_dir = std::filesystem::path(v).lexically_normal();
    // "packs/" names the folder packs, whose parent holds the dumps.
    if (!pack_dir.has_filename() && pack_dir.has_parent_path()) pack_dir = pack_dir.parent_path();
  }
  if (char const* v = std::getenv("ZORV_TEXTURE_PACKS")) packs_on.store(parse_effect_switch(v));
  // Dumps go beside the pack folder: /mods/packs gives /mods/texture_dump, and a bare "packs" has
  // an empty parent, giving texture_dump in the working directory.
  dump_dir = pack_dir.empty() ? std::filesystem::path("texture_dump") : pack_dir.parent_path() / "texture_dump";
  if (char const* v = std::getenv("ZORV_DUMP_TEXTURES"); v != nullptr && *v != '\0') {
    // "0" and "1" are switches; anything else names the folder. ("0" keeps
    // the default folder for dumps the launcher may switch on later.)
    bool const off = std::strcmp(v, "0") == 0, on = std::strcmp(v, "1") == 0;
    if (!off) dump_requested.store(true);
    if (!off && !on) dump_dir = v;
  }
  if (!pack_dir.empty()) {
    auto const t0 = std::chrono::steady_clock::now();
    // The scan doesn't depend on packs_on, and neither does loading replacements in
    // upload_texture.
    std::size_t const n = packs.scan(pack_dir);
    double const ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (n != 0)
      std::printf("renderer: %zu replacement textures in %s (%.0f ms)%s\n", n, pack_dir.string().c_str(), ms,
                  packs_on.load() ? "" : ", switched off");
  }
  // Latched now as well as at frame ends, so the first frames are dumped too.
  dump_on = dump_requested.load();
  if (dump_on) std::printf("renderer: dumping textures to %s\n", dump_dir.string().c_str());
}

void VkRenderer::latch_texture_dump() {
  // upload_texture reads dump_on, not the request itself, so a switch made in the middle of an
  // upload can't change its course.
  bool const want = dump_requested.load();
  if (want == dump_on) return;
  dump_on = want;
  if (!want) return;
  // Every cached texture is uploaded again at its next use and considered
  // for a dump then, also when it was uploaded in the frame just ended.
  for (auto& [key, img] : texture_cache) {
    // Flipping one bit makes the stored hash differ from that of the unchanged bytes; dump_recheck
    // then gets the texture past the consecutive-frame test in upload_texture.
    img->content_hash ^= 1;
    img->dump_recheck = true;
  }
}

// The guest texture is uploaded first, and false is returned only when that fails. Later problems,
// such as an unreadable pack file or a failed allocation, still give true and leave img usable
// without a replacement.
bool VkRenderer::upload_texture(Image& img, GuestSurface const& s, FormatDesc const& fmt, u32 type) {
  // A texture uploaded at frame 10 and again at 11 is normally neither hashed, dumped nor
  // replaced; an upload at 13 makes it a candidate again. ~0 marks an image not yet uploaded and
  // is tested first, since adding 1 wraps it to 0, which would match frame 0.
  bool const prev_frame = img.uploaded_frame != ~u64{0} && img.uploaded_frame + 1 == frame;
  bool const candidate = type != 0 && type != 4 && (!prev_frame || img.dump_recheck) && (!packs.empty() || dump_on);
  std::vector<u8> level0;
  u32 pitch = 0;
  if (!upload_surface(img, s, fmt, type == 4 ? 6 : 1, candidate && dump_on ? &level0 : nullptr, &pitch)) return false;
  img.uploaded_frame = frame;
  img.dump_recheck = false;
  // The old replacement was chosen for earlier guest bytes. Recorded commands may still use it,
  // and Vulkan forbids destroying an image in use, so it goes through retire.
  if (img.replacement && (candidate || prev_frame)) retire(std::move(img.replacement));
  if (!candidate) return true;

  // The bytes are hashed as they lie in guest memory, still tiled, and cut at the end of the guest
  // space. The same crc names the dump and finds the replacement, so changing what it covers would
  // break the match with existing pack files.
  u32 const n = static_cast<u32>(std::min<u64>(s.imageSize, kGuestEnd - s.image));
  if (!guest_readable(s.image, n)) return true;
  u32 const crc = texpack::crc32(guest_base + s.image, n);

  u32 const dxgi = dump_dxgi(fmt.format);
  if (dump_on && !level0.empty() && dxgi != 0) {
    // 256 x 128 with crc 0x1234ABCD gives 0x010000801234ABCD. The format is in neither the key nor
    // the file name, so the same bytes seen in two formats are dumped once.
    u64 const key = u64{s.width} << 48 | u64{s.height} << 32 | crc;
    if (dumped_keys.insert(key).second) {
      std::filesystem::path const file = dump_dir / texpack::file_name(s.width, s.height, crc);
      std::error_code ec;
      // A file already there is kept, and its key stays in dumped_keys, so the disk isn't asked
      // again for this content.
      if (!std::filesystem::exists(file, ec)) {
        // The dump drops the padding: a 100 x 50 BC1 texture has 25 x 13 blocks and rows of 200
        // bytes. At a pitch of 32 blocks the source rows are 256 bytes, so rows are copied one by
        // one.
        u64 const bw = fmt.compressed ? (u64{s.width} + 3) / 4 : s.width;
        u64 const bh = fmt.compressed ? (u64{s.height} + 3) / 4 : s.height;
        u64 const row = bw * fmt.bytes, src_row = u64{pitch} * fmt.bytes;
        bool written = false;
        if (row * bh <= kMaxHostBytes && src_row != 0) {
          std::vector<u8> pixels(row * bh, 0);
          for (u64 y = 0; y < bh && (y + 1) * src_row <= level0.size(); ++y)
            std::memcpy(&pixels[y * row], &level0[y * src_row], std::min(row, src_row));
          written = texpack::write_dds(file, dxgi, s.width, s.height, pixels.data(), pixels.size());
        }
        if (written) {
          dumped.fetch_add(1);
        } else {
          // Nothing was left under the name: a later upload of the same
          // content tries again (once the disk has room, say).
          dumped_keys.erase(key);
          warn("can't write texture dumps to " + dump_dir.string());
        }
      }
    }
  }

  std::filesystem::path const* file = packs.find(s.width, s.height, crc);
  if (file == nullptr) return true;
  texpack::Dds dds;
  std::string error;
  if (!texpack::read_dds(*file, dds, &error)) {
    warn(file->string() + ": " + error);
    return true;
  }
  VkFormat const format = pack_format(dds.format, (s.format & 0x400) != 0);
  VkFormatProperties fp{};
  if (format != VK_FORMAT_UNDEFINED) vkGetPhysicalDeviceFormatProperties(ctx.physical_device, format, &fp);
  if (format == VK_FORMAT_UNDEFINED || !(fp.optimalTilingFeatures & VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT) ||
      dds.width > device_props.limits.maxImageDimension2D || dds.height > device_props.limits.maxImageDimension2D) {
    warn(file->string() + ": DDS format unsupported on this GPU");
    return true;
  }
  std::unique_ptr<Image> rep =
      create_image(format, VK_IMAGE_TYPE_2D, dds.width, dds.height, 1, false,
                   VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT,
                   VK_IMAGE_ASPECT_COLOR_BIT, dds.levels);
  if (!rep) return true;
  Alloc a = alloc(std::max<u64>(dds.data.size(), 16), 16);
  if (a.buffer == VK_NULL_HANDLE) {
    // No command refers to rep yet, so it can be destroyed at once.
    destroy_image(*rep);
    return true;
  }
  std::memcpy(a.data, dds.data.data(), dds.data.size());
  std::vector<VkBufferImageCopy> regions(dds.levels);
  // Row length and image height stay 0, which Vulkan takes as tightly packed. Extents are in
  // texels for block formats too: a 2 x 2 or 1 x 1 level still takes one whole block from the
  // buffer.
  for (u32 i = 0; i < dds.levels; ++i) {
    VkBufferImageCopy& c = regions[i];
    c = VkBufferImageCopy{};
    c.bufferOffset = a.offset + dds.level_offsets[i];
    c.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, i, 0, 1};
    c.imageExtent = {std::max(1u, dds.width >> i), std::max(1u, dds.height >> i), 1};
  }
  transition(*rep, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
  vkCmdCopyBufferToImage(slot().cmd, a.buffer, rep->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, dds.levels,
                         regions.data());
  rep->surface = s;
  rep->swizzle = fmt.swizzle;
  img.replacement = std::move(rep);
  ++replaced;
  return true;
}

void VkRenderer::set_texture_packs(bool on) { packs_on.exchange(on); }

// The request takes effect when latch_texture_dump next runs, not at once.
void VkRenderer::set_texture_dump(bool on) { dump_requested.exchange(on); }

std::uint64_t VkRenderer::texture_dumps() const { return dumped.load(); }

}  // namespace zorv::gfx
