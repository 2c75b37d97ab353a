// The renderer core: set-up and tear-down, the two frame slots with their
// command buffers, images with their layout tracking and views, the
// render-target cache keyed by guest address (with the internal resolution
// scale), streaming and static memory, descriptor sets, clears, copies,
// scan-out to the two screens with the GamePad inset, and read-back.
#include "gfx/vk/vk_renderer.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "core/numbers.h"
#include "fs/host_file.h"
#include "gfx/vk/vk_compat.h"

namespace zorv::gfx {

using u8 = std::uint8_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;

namespace {

// The least size of a streaming block, 32 MiB. alloc() hands out pieces of a block until it is
// full, and a single request larger than this gets a block of exactly its own size.
constexpr u64 kStreamBlock = 32ull << 20;
// The least size of a static block, 64 MiB. upload_static() fills these blocks from front to back,
// and in this code nothing gives a piece back before the renderer is destroyed.
constexpr u64 kStaticBlock = 64ull << 20;
// pipeline_cache.bin is driver data; anything beyond this is not a cache.
constexpr std::uintmax_t kPipelineCacheCap = 512ull << 20;

VkComponentMapping swz(VkComponentSwizzle r, VkComponentSwizzle g, VkComponentSwizzle b, VkComponentSwizzle a) {
  return {r, g, b, a};
}

// Decides whether a blit is possible at all: blit_filter() refuses to mix depth and colour, and
// refuses to convert between two different depth formats.
bool is_depth_format(VkFormat f) {
  switch (f) {
    case VK_FORMAT_D16_UNORM:
    case VK_FORMAT_D16_UNORM_S8_UINT:
    case VK_FORMAT_D24_UNORM_S8_UINT:
    case VK_FORMAT_D32_SFLOAT:
    case VK_FORMAT_D32_SFLOAT_S8_UINT:
    case VK_FORMAT_X8_D24_UNORM_PACK32:
      return true;
    default:
      return false;
  }
}

// Picks the aspect of a new depth target in target(). The aspect must name stencil for these
// formats, because the barriers and whole-image copies use the image's stored aspect, and
// clear_depth_stencil() masks the guest's request with it.
bool has_stencil(VkFormat f) {
  return f == VK_FORMAT_D16_UNORM_S8_UINT || f == VK_FORMAT_D24_UNORM_S8_UINT || f == VK_FORMAT_D32_SFLOAT_S8_UINT;
}

// 0 float or normalised, 1 unsigned integer, 2 signed integer: blits may not
// cross these classes.
int numeric_class(VkFormat f) {
  switch (f) {
    case VK_FORMAT_R8_UINT:
    case VK_FORMAT_R16_UINT:
    case VK_FORMAT_R8G8_UINT:
    case VK_FORMAT_R32_UINT:
    case VK_FORMAT_R16G16_UINT:
    case VK_FORMAT_A2B10G10R10_UINT_PACK32:
    case VK_FORMAT_R8G8B8A8_UINT:
    case VK_FORMAT_R32G32_UINT:
    case VK_FORMAT_R16G16B16A16_UINT:
    case VK_FORMAT_R32G32B32A32_UINT:
      return 1;
    case VK_FORMAT_R32_SINT:
      return 2;
    default:
      return 0;
  }
}

// Mip level 0, array layer 0, one layer: each copy and blit built with this touches only the top
// level of the first slice.
VkImageSubresourceLayers layers_of(VkImageAspectFlags aspect) { return {aspect, 0, 0, 1}; }

// Records one barrier of any of the three kinds (null: none of that kind).
void record_barrier(VkCommandBuffer cmd, VkMemoryBarrier2 const* memory, VkBufferMemoryBarrier2 const* buffer,
                    VkImageMemoryBarrier2 const* image) {
  VkDependencyInfo di{};
  di.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
  di.memoryBarrierCount = memory ? 1 : 0;
  di.pMemoryBarriers = memory;
  di.bufferMemoryBarrierCount = buffer ? 1 : 0;
  di.pBufferMemoryBarriers = buffer;
  di.imageMemoryBarrierCount = image ? 1 : 0;
  di.pImageMemoryBarriers = image;
  vkc::cmd_pipeline_barrier2(cmd, di);
}

// A blit from the whole source image to the rectangle x0, y0 up to but not including x1, y1. The
// first source offset stays at zero from the value initialisation. A destination of another size
// makes the blit scale; end_frame() uses that to place the inset.
VkImageBlit whole_blit(VkImageAspectFlags src_aspect, u32 sw, u32 sh, VkImageAspectFlags dst_aspect, std::int32_t x0,
                       std::int32_t y0, std::int32_t x1, std::int32_t y1) {
  VkImageBlit b{};
  b.srcSubresource = layers_of(src_aspect);
  b.srcOffsets[1] = {static_cast<std::int32_t>(sw), static_cast<std::int32_t>(sh), 1};
  b.dstSubresource = layers_of(dst_aspect);
  b.dstOffsets[0] = {x0, y0, 0};
  b.dstOffsets[1] = {x1, y1, 1};
  return b;
}

// One pool for 8192 sets, with room for two uniform buffers and two samplers per set on average.
// Sets that use more exhaust it earlier, and descriptor_set() then opens another pool. The pool is
// created without the flag for freeing single sets, so sets go only when begin() resets or
// destroys their pool.
VkDescriptorPool make_pool(VkDevice device) {
  VkDescriptorPoolSize sizes[2] = {{VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 16384},
                                   {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 16384}};
  VkDescriptorPoolCreateInfo pi{};
  pi.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
  pi.maxSets = 8192;
  pi.poolSizeCount = 2;
  pi.pPoolSizes = sizes;
  VkDescriptorPool pool = VK_NULL_HANDLE;
  if (vkCreateDescriptorPool(device, &pi, nullptr, &pool) != VK_SUCCESS) return VK_NULL_HANDLE;
  return pool;
}

// Any positive alignment; powers of two (nearly every caller) without a
// division.
u64 round_up(u64 v, u64 a) {
  // For a power of two, masking is enough: 300 aligned to 256 is 555 with the low eight bits
  // cleared, which is 512. Other alignments take the division: 100 aligned to 12 is 111 / 12 = 9,
  // times 12 = 108. An alignment of 0 would pass the power-of-two test and always give 0, so
  // callers must not hand it in.
  if ((a & (a - 1)) == 0) return (v + a - 1) & ~(a - 1);
  return (v + a - 1) / a * a;
}

}  // namespace

// ---------------------------------------------------------------------------
// Tables and pure helpers.

FormatDesc color_format(u32 f) {
  // The low six bits choose the layout and bits 8 to 11 choose the numeric variant. 0x41A, for
  // example, splits into 0x1A and 0x400 and gives R8G8B8A8_SRGB with 4 bytes. A variant without
  // its own test falls to the last format of its case, so 0x01A gives the UNORM format.
  u32 const t = f & 0xF00;
  VkComponentMapping const id{};
  // An omitted mapping is all zeros, which Vulkan defines as the identity swizzle. For
  // block-compressed formats the byte count is that of one 4x4 block, not of a texel: 8 for BC1
  // and BC4, 16 for BC2, BC3 and BC5.
  auto d = [&](VkFormat fmt, u32 bytes, bool compressed = false, VkComponentMapping m = {}) {
    return FormatDesc{fmt, bytes, compressed, m};
  };
  switch (f & 0x3F) {
    case 0x01:
      return d(t == 0x100 ? VK_FORMAT_R8_UINT : t == 0x200 ? VK_FORMAT_R8_SNORM : VK_FORMAT_R8_UNORM, 1);
    case 0x05:
      return d(t == 0x100 ? VK_FORMAT_R16_UINT : t == 0x800 ? VK_FORMAT_R16_SFLOAT : VK_FORMAT_R16_UNORM, 2);
    case 0x06:
      return d(VK_FORMAT_R16_SFLOAT, 2);
    case 0x07:
      return d(t == 0x100 ? VK_FORMAT_R8G8_UINT : t == 0x200 ? VK_FORMAT_R8G8_SNORM : VK_FORMAT_R8G8_UNORM, 2);
    case 0x08:
      return d(VK_FORMAT_B5G6R5_UNORM_PACK16, 2);
    case 0x0A:
      // The packed Vulkan format keeps blue in the lowest five bits. The swizzle exchanges red and
      // blue, so a shader reads its red from those low bits while green and alpha stay in place.
      return d(VK_FORMAT_A1R5G5B5_UNORM_PACK16, 2, false,
               swz(VK_COMPONENT_SWIZZLE_B, VK_COMPONENT_SWIZZLE_G, VK_COMPONENT_SWIZZLE_R, VK_COMPONENT_SWIZZLE_A));
    case 0x0B:
      // Vulkan places red in the top four bits of this format and alpha in the lowest four. The
      // mapping reverses all four components, so the shader's red comes from the lowest nibble and
      // its alpha from the highest.
      return d(VK_FORMAT_R4G4B4A4_UNORM_PACK16, 2, false,
               swz(VK_COMPONENT_SWIZZLE_A, VK_COMPONENT_SWIZZLE_B, VK_COMPONENT_SWIZZLE_G, VK_COMPONENT_SWIZZLE_R));
    case 0x0D:
      return d(t == 0x300 ? VK_FORMAT_R32_SINT : VK_FORMAT_R32_UINT, 4);
    case 0x0E:
      return d(t == 0x800 ? VK_FORMAT_R32_SFLOAT : VK_FORMAT_R32_UINT, 4);
    case 0x0F:
      return d(t == 0x100 ? VK_FORMAT_R16G16_UINT : t == 0x800 ? VK_FORMAT_R16G16_SFLOAT : VK_FORMAT_R16G16_UNORM, 4);
    case 0x10:
      return d(VK_FORMAT_R16G16_SFLOAT, 4);
    case 0x16:
      return d(VK_FORMAT_B10G11R11_UFLOAT_PACK32, 4);
    case 0x19:
      return d(t == 0x100 ? VK_FORMAT_A2B10G10R10_UINT_PACK32 : VK_FORMAT_A2B10G10R10_UNORM_PACK32, 4);
    case 0x1A:
      return d(t == 0x400   ? VK_FORMAT_R8G8B8A8_SRGB
               : t == 0x100 ? VK_FORMAT_R8G8B8A8_UINT
               : t == 0x200 ? VK_FORMAT_R8G8B8A8_SNORM
                            : VK_FORMAT_R8G8B8A8_UNORM,
               4);
    case 0x1D:
      return d(VK_FORMAT_R32G32_UINT, 8);
    case 0x1E:
      return d(VK_FORMAT_R32G32_SFLOAT, 8);
    case 0x1F:
      return d(t == 0x800   ? VK_FORMAT_R16G16B16A16_SFLOAT
               : t == 0x100 ? VK_FORMAT_R16G16B16A16_UINT
                            : VK_FORMAT_R16G16B16A16_UNORM,
               8);
    case 0x20:
      return d(VK_FORMAT_R16G16B16A16_SFLOAT, 8);
    case 0x22:
      return d(t == 0x800 ? VK_FORMAT_R32G32B32A32_SFLOAT : VK_FORMAT_R32G32B32A32_UINT, 16);
    case 0x23:
      return d(VK_FORMAT_R32G32B32A32_SFLOAT, 16);
    case 0x31:
      return d(t == 0x400 ? VK_FORMAT_BC1_RGBA_SRGB_BLOCK : VK_FORMAT_BC1_RGBA_UNORM_BLOCK, 8, true);
    case 0x32:
      return d(t == 0x400 ? VK_FORMAT_BC2_SRGB_BLOCK : VK_FORMAT_BC2_UNORM_BLOCK, 16, true);
    case 0x33:
      return d(t == 0x400 ? VK_FORMAT_BC3_SRGB_BLOCK : VK_FORMAT_BC3_UNORM_BLOCK, 16, true);
    case 0x34:
      return d(t == 0x200 ? VK_FORMAT_BC4_SNORM_BLOCK : VK_FORMAT_BC4_UNORM_BLOCK, 8, true);
    case 0x35:
      return d(t == 0x200 ? VK_FORMAT_BC5_SNORM_BLOCK : VK_FORMAT_BC5_UNORM_BLOCK, 16, true);
    default:
      // VK_FORMAT_UNDEFINED with a size of 0 marks an unknown format. Callers must test for it
      // before they use the description, as target() does before it asks the device for the
      // format's properties.
      return FormatDesc{VK_FORMAT_UNDEFINED, 0, false, id};
  }
}

// Two guest values, 0x03 and 0x12, share the line strip, and any value without a case is drawn as
// a triangle list, so this never reports an unknown primitive.
VkPrimitiveTopology topology(u32 m) {
  switch (m) {
    case 0x01:
      return VK_PRIMITIVE_TOPOLOGY_POINT_LIST;
    case 0x02:
      return VK_PRIMITIVE_TOPOLOGY_LINE_LIST;
    case 0x03:
    case 0x12:
      return VK_PRIMITIVE_TOPOLOGY_LINE_STRIP;
    case 0x05:
      return VK_PRIMITIVE_TOPOLOGY_TRIANGLE_FAN;
    case 0x06:
      return VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP;
    default:
      return VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
  }
}

float parse_render_scale(char const* value) {
  // An unset variable means native resolution, which differs from a set but unreadable one: "2"
  // gives 2.0, "9" is clamped to 4.0, and "abc" reads as 0 and ends at 0.25.
  if (value == nullptr) return 1.0f;
  // As config.ini's render_scale: strtod, narrowed to float, then clamped;
  // no number and NaN read as 0, the smallest scale.
  return c_strtod_clamped(value, 0.25f, 4.0f);
}

u32 parse_render_debug(char const* value) {
  // strtoul in base 0 (decimal, 0x-hexadecimal or 0-octal), kept to 32 bits.
  return c_strtoul32(value, 0).value;
}

// Places the second screen in the lower right corner of a W by H image: three tenths of its width,
// height from the w to h aspect ratio, margin W / 64. For 1280x720 and a source of 854x480 the
// width is 384, the height 384 * 480 / 854 = 215 and the margin 20, giving the corners (876, 485)
// and (1260, 700). The arithmetic is in 64 bits so that the products and the subtractions below
// zero hold.
InsetRect inset_rect(u32 W, u32 H, u32 w, u32 h) {
  std::int64_t const iw = std::int64_t{3} * W / 10;
  std::int64_t const ih = iw * h / std::max<std::int64_t>(w, 1);
  std::int64_t const m = W / 64;
  std::int64_t x0 = std::int64_t{W} - m - iw, y0 = std::int64_t{H} - m - ih;
  std::int64_t const x1 = std::int64_t{W} - m, y1 = std::int64_t{H} - m;
  // A tall source can need more height than the image has. The top left corner is then held at 0,
  // which squeezes the inset instead of letting the blit leave the image.
  x0 = std::max<std::int64_t>(x0, 0);
  y0 = std::max<std::int64_t>(y0, 0);
  InsetRect r;
  // When nothing is left, as with an image of zero width, or when a corner would not fit the
  // signed offsets of a blit, the rectangle is returned as constructed. end_frame() draws the
  // inset only if both sides are positive.
  if (x1 <= x0 || y1 <= y0 || x1 > INT32_MAX || y1 > INT32_MAX) return r;
  r.x0 = static_cast<std::int32_t>(x0);
  r.y0 = static_cast<std::int32_t>(y0);
  r.x1 = static_cast<std::int32_t>(x1);
  r.y1 = static_cast<std::int32_t>(y1);
  return r;
}

// Compares the standard Vulkan cache header with the current device: header size, header version,
// vendor, device and then the 16-byte cache UUID. The length test comes first because each later
// read relies on at least 32 bytes being there.
bool pipeline_cache_matches(std::vector<u8> const& data, VkPhysicalDeviceProperties const& props) {
  if (data.size() < 16 + VK_UUID_SIZE) return false;
  auto le32 = [&](std::size_t at) {
    return u32{data[at]} | u32{data[at + 1]} << 8 | u32{data[at + 2]} << 16 | u32{data[at + 3]} << 24;
  };
  u32 const header = le32(0);
  // The stated header size must cover the fields read here and must not reach past the data. For a
  // 100-byte file, 32 is accepted, while 20 and 200 are refused.
  if (header < 16 + VK_UUID_SIZE || header > data.size()) return false;
  return le32(4) == VK_PIPELINE_CACHE_HEADER_VERSION_ONE && le32(8) == props.vendorID &&
         le32(12) == props.deviceID && std::memcmp(&data[16], props.pipelineCacheUUID, VK_UUID_SIZE) == 0;
}

// ---------------------------------------------------------------------------
// Creation and set-up.

std::unique_ptr<Renderer> Renderer::create(VulkanContext const& vk, u8* base, std::filesystem::path const& shader_dir,
                                           std::string* error) {
  // The device is tested before the renderer is built, so init() and the constructor's members can
  // rely on a real handle. When init() fails, the unique_ptr destroys the half-built renderer,
  // which is why the destructor tests the handles it releases.
  if (vk.device == VK_NULL_HANDLE) {
    if (error != nullptr) *error = "no Vulkan device";
    return nullptr;
  }
  auto r = std::make_unique<VkRenderer>(vk, base, shader_dir);
  if (!r->init(error)) return nullptr;
  return r;
}

VkRenderer::VkRenderer(VulkanContext const& c, u8* base, std::filesystem::path const& dir)
    : ctx(c), guest_base(base), shader_dir(dir), device(c.device) {}

bool VkRenderer::init(std::string* error) {
  if (char const* v = std::getenv("ZORV_RENDER_DEBUG")) debug_bits = parse_render_debug(v);

  vkGetPhysicalDeviceProperties(ctx.physical_device, &device_props);
  cache_dir = shader_dir.parent_path();
  {
    // Only data this device wrote is handed to the driver.
    // A regular file only (a FIFO would block start-up), up to the cap.
    zorv::fs::ReadResult const file = zorv::fs::read_file(cache_dir / "pipeline_cache.bin", kPipelineCacheCap);
    if (file.status == zorv::fs::ReadStatus::not_regular) warn(file.message);
    std::vector<u8> data(file.data.begin(), file.data.end());
    // Data of another device or driver, a damaged file and an empty read all end the same way: the
    // vector is emptied and the cache starts from nothing.
    if (!pipeline_cache_matches(data, device_props)) data.clear();
    VkPipelineCacheCreateInfo pci{};
    pci.sType = VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO;
    pci.initialDataSize = data.size();
    pci.pInitialData = data.empty() ? nullptr : data.data();
    // A driver may still refuse data whose header matches, so the creation is tried again without
    // data. If that fails too the handle stays null, which Vulkan accepts when pipelines are
    // created; they are then just built without a cache.
    if (vkCreatePipelineCache(device, &pci, nullptr, &pipeline_cache) != VK_SUCCESS) {
      pci.initialDataSize = 0;
      pci.pInitialData = nullptr;
      if (vkCreatePipelineCache(device, &pci, nullptr, &pipeline_cache) != VK_SUCCESS) pipeline_cache = VK_NULL_HANDLE;
    }
  }

  vkGetPhysicalDeviceMemoryProperties(ctx.physical_device, &memory_props);
  // At least 16 even where the device would accept less, so offsets rounded to this value satisfy
  // both the device's limit and 16-byte alignment.
  ubo_align = std::max<u64>(16, device_props.limits.minUniformBufferOffsetAlignment);
  {
    VkFormatProperties fp;
    vkGetPhysicalDeviceFormatProperties(ctx.physical_device, VK_FORMAT_D24_UNORM_S8_UINT, &fp);
    // Not every device can render to D24S8. Vulkan requires support for at least one of D24S8 and
    // D32S8, so the second needs no query of its own.
    depth_stencil_format = (fp.optimalTilingFeatures & VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT)
                               ? VK_FORMAT_D24_UNORM_S8_UINT
                               : VK_FORMAT_D32_SFLOAT_S8_UINT;
  }

  VkCommandPoolCreateInfo cpi{};
  cpi.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
  // begin() resets each slot's command buffer by itself while the other slot may still be
  // executing. Without this flag only the whole pool could be reset.
  cpi.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
  cpi.queueFamilyIndex = ctx.queue_family;
  if (vkCreateCommandPool(device, &cpi, nullptr, &command_pool) != VK_SUCCESS) {
    command_pool = VK_NULL_HANDLE;
    if (error != nullptr) *error = "vkCreateCommandPool failed";
    return false;
  }

  for (FrameSlot& f : frames) {
    VkCommandBufferAllocateInfo cai{};
    cai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    cai.commandPool = command_pool;
    cai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    cai.commandBufferCount = 1;
    vkAllocateCommandBuffers(device, &cai, &f.cmd);
    // Created signalled, because begin() waits for the slot's fence before its first use too. An
    // unsignalled fence would make the very first wait last for ever.
    VkFenceCreateInfo fi{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO, nullptr, VK_FENCE_CREATE_SIGNALED_BIT};
    vkCreateFence(device, &fi, nullptr, &f.fence);
    f.pool = make_pool(device);
  }

  // Timestamps need a period and a queue family that writes them.
  {
    std::uint32_t n = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(ctx.physical_device, &n, nullptr);
    std::vector<VkQueueFamilyProperties> fams(n);
    if (n != 0) vkGetPhysicalDeviceQueueFamilyProperties(ctx.physical_device, &n, fams.data());
    // A queue family with no valid timestamp bits cannot write timestamps. The query pool then
    // stays null, and begin() and end_frame() skip their timing on that test alone.
    bool const valid_bits = ctx.queue_family < fams.size() && fams[ctx.queue_family].timestampValidBits != 0;
    if (device_props.limits.timestampPeriod > 0 && valid_bits) {
      ns_per_tick = device_props.limits.timestampPeriod;
      VkQueryPoolCreateInfo qi{};
      qi.sType = VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO;
      qi.queryType = VK_QUERY_TYPE_TIMESTAMP;
      // Two queries for each of the two frame slots: slot 0 uses 0 and 1, slot 1 uses 2 and 3, so
      // one slot can be read while the other is still in flight.
      qi.queryCount = 4;
      if (vkCreateQueryPool(device, &qi, nullptr, &query_pool) != VK_SUCCESS) query_pool = VK_NULL_HANDLE;
    }
  }

  {
    VkDescriptorSetLayoutCreateInfo li{};
    li.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    VkDescriptorSetLayout empty = VK_NULL_HANDLE;
    vkCreateDescriptorSetLayout(device, &li, nullptr, &empty);
    set_layouts[""] = empty;
  }

  // Placeholders for unbound textures, cleared in the first frame.
  VkImageUsageFlags const du = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
  // One placeholder for each kind of view: 1D, 2D, cube with six layers, and depth. They are 1x1
  // and need transfer-destination usage because a clear command, not an upload, gives them their
  // contents.
  dummy_1d = create_image(VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_TYPE_1D, 1, 1, 1, false, du, VK_IMAGE_ASPECT_COLOR_BIT, 1);
  dummy_2d = create_image(VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_TYPE_2D, 1, 1, 1, false, du, VK_IMAGE_ASPECT_COLOR_BIT, 1);
  dummy_cube =
      create_image(VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_TYPE_2D, 1, 1, 6, true, du, VK_IMAGE_ASPECT_COLOR_BIT, 1);
  dummy_depth = create_image(VK_FORMAT_D32_SFLOAT, VK_IMAGE_TYPE_2D, 1, 1, 1, false, du, VK_IMAGE_ASPECT_DEPTH_BIT, 1);
  begin();  // clears the placeholders

  setup_textures();
  // The scale applies to render targets, whose images target() creates at guest size times this
  // value. Changing it after targets exist would leave those at their old size, since the cache
  // compares guest sizes only.
  if (char const* v = std::getenv("ZORV_RENDER_SCALE")) render_scale = parse_render_scale(v);
  if (render_scale != 1.0f) std::printf("renderer: internal resolution %.2fx\n", static_cast<double>(render_scale));
  init_effects();
  return true;
}

VkRenderer::~VkRenderer() {
  if (device == VK_NULL_HANDLE) return;
  // Both frame slots may still be executing, and nothing below may be destroyed while the GPU uses
  // it. After this wait the order matters little to the GPU, but images must go while the frame
  // slots exist, since destroy_image() erases entries from them.
  vkDeviceWaitIdle(device);
  auto free_block = [&](Block& b) {
    if (b.data != nullptr) vkUnmapMemory(device, b.memory);
    if (b.buffer) vkDestroyBuffer(device, b.buffer, nullptr);
    if (b.memory) vkFreeMemory(device, b.memory, nullptr);
    b = Block{};
  };
  auto drop = [&](std::unique_ptr<Image>& img) {
    if (img) destroy_image(*img);
    img.reset();
  };
  for (FrameSlot& f : frames) {
    for (auto& img : f.retired_images) drop(img);
    f.retired_images.clear();
    for (Block& b : f.stream) free_block(b);
    for (Block& b : f.retired_buffers) free_block(b);
    if (f.pool) vkDestroyDescriptorPool(device, f.pool, nullptr);
    for (VkDescriptorPool p : f.extra_pools) vkDestroyDescriptorPool(device, p, nullptr);
    if (f.fence) vkDestroyFence(device, f.fence, nullptr);
  }
  if (query_pool) vkDestroyQueryPool(device, query_pool, nullptr);
  for (Block& b : static_blocks) free_block(b);
  for (auto& [a, img] : targets) drop(img);
  for (auto& [a, list] : spare_targets)
    for (auto& img : list) drop(img);
  for (auto& [k, img] : texture_cache) drop(img);
  drop(dummy_1d);
  drop(dummy_2d);
  drop(dummy_cube);
  drop(dummy_depth);
  drop(tv_image);
  drop(pad_image);
  for (auto& [k, p] : pipelines)
    if (p) vkDestroyPipeline(device, p, nullptr);
  for (auto& [k, l] : pipeline_layouts)
    if (l) vkDestroyPipelineLayout(device, l, nullptr);
  for (auto& [k, l] : set_layouts)
    if (l) vkDestroyDescriptorSetLayout(device, l, nullptr);
  for (auto& [k, s] : sampler_cache)
    if (s) vkDestroySampler(device, s, nullptr);
  for (auto& [k, info] : shader_infos)
    if (info && info->module) vkDestroyShaderModule(device, info->module, nullptr);
  if (pipeline_cache) vkDestroyPipelineCache(device, pipeline_cache, nullptr);
  drop(vignette_image);
  for (auto& img : fx_images) drop(img);
  for (auto& [k, p] : fx_pipelines)
    if (p) vkDestroyPipeline(device, p, nullptr);
  for (VkShaderModule m : fx_modules) vkDestroyShaderModule(device, m, nullptr);
  if (fx_layout) vkDestroyPipelineLayout(device, fx_layout, nullptr);
  if (fx_set_layout) vkDestroyDescriptorSetLayout(device, fx_set_layout, nullptr);
  if (linear_sampler) vkDestroySampler(device, linear_sampler, nullptr);
  if (nearest_sampler) vkDestroySampler(device, nearest_sampler, nullptr);
  if (command_pool) vkDestroyCommandPool(device, command_pool, nullptr);
}

void VkRenderer::warn(std::string const& text) {
  // The text itself is the key, so each distinct message is printed once. A message that contains
  // varying numbers prints once for each variant, for example once for each unsupported format.
  if (warned.insert(text).second) std::fprintf(stderr, "renderer: %s\n", text.c_str());
}

// ---------------------------------------------------------------------------
// Frame slots and recording.

void VkRenderer::begin() {
  // Any method that records calls this first, so it must cost nothing when the frame is already
  // open. Everything after this test starts a new frame in the current slot.
  if (recording) return;
  FrameSlot& s = slot();
  // The wait shows that the GPU has finished the slot's last frame; the destruction, rewinding and
  // resets below depend on it. After the reset only a submission signals the fence again, so a
  // frame that was begun must reach end_frame().
  vkWaitForFences(device, 1, &s.fence, VK_TRUE, UINT64_MAX);
  vkResetFences(device, 1, &s.fence);
  // The first of the slot's two queries: frame 4 uses 0 and 1, frame 5 uses 2 and 3.
  u32 const q = static_cast<u32>(frame & 1) * 2;
  if (s.timestamps_written && query_pool) {
    u64 ts[2] = {0, 0};
    // The difference of the two stamps in ticks, times nanoseconds per tick, divided by a million
    // gives milliseconds: 2,000,000 ticks of 1 ns are 2 ms. timestamps_written keeps this from
    // reading queries that no submitted frame wrote.
    if (vkGetQueryPoolResults(device, query_pool, q, 2, sizeof ts, ts, sizeof(u64), VK_QUERY_RESULT_64_BIT) ==
        VK_SUCCESS)
      gpu_ms.push_back(static_cast<float>(static_cast<double>(ts[1] - ts[0]) * ns_per_tick / 1e6));
    u64 used = 0;
    for (Block const& b : s.stream) used += b.used;
    stream_mib.push_back(static_cast<float>(static_cast<double>(used) / (1 << 20)));
  }
  s.timestamps_written = false;
  for (auto& img : s.retired_images)
    if (img) destroy_image(*img);
  s.retired_images.clear();
  for (Block& b : s.retired_buffers) {
    if (b.data != nullptr) vkUnmapMemory(device, b.memory);
    if (b.buffer) vkDestroyBuffer(device, b.buffer, nullptr);
    if (b.memory) vkFreeMemory(device, b.memory, nullptr);
  }
  s.retired_buffers.clear();
  // The blocks stay allocated and mapped, and only their fill marks return to zero. Streaming
  // memory from alloc() is therefore valid only until its slot begins again, and the number of
  // blocks stays at the highest use so far.
  for (Block& b : s.stream) b.used = 0;
  // A reset frees all sets of the main pool at once. The extra pools are destroyed instead, so a
  // frame with unusual demand does not hold its pools permanently. No descriptor set may be kept
  // beyond its frame.
  if (s.pool) vkResetDescriptorPool(device, s.pool, 0);
  for (VkDescriptorPool p : s.extra_pools) vkDestroyDescriptorPool(device, p, nullptr);
  s.extra_pools.clear();

  vkResetCommandBuffer(s.cmd, 0);
  VkCommandBufferBeginInfo bi{};
  bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
  bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  vkBeginCommandBuffer(s.cmd, &bi);
  if (query_pool) {
    vkCmdResetQueryPool(s.cmd, query_pool, q, 2);
    vkCmdWriteTimestamp(s.cmd, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, query_pool, q);
  }
  // Set before the placeholders are cleared, because clear_placeholders() goes through
  // transition(), which calls begin() again. That inner call must return at once.
  recording = true;
  // Cleared in the first frame, and again after the submission of the frame
  // that cleared them failed.
  for (Image* img : {dummy_1d.get(), dummy_2d.get(), dummy_cube.get(), dummy_depth.get()})
    if (img != nullptr && img->layout == VK_IMAGE_LAYOUT_UNDEFINED) {
      clear_placeholders();
      break;
    }
}

// Gives the colour placeholders opaque black and the depth one 1.0, the far end of the usual
// range, and leaves them readable by shaders. The colour range names all layers of the image, so
// the cube placeholder has its six faces cleared by a single command.
void VkRenderer::clear_placeholders() {
  for (Image* img : {dummy_1d.get(), dummy_2d.get(), dummy_cube.get()}) {
    if (img == nullptr) continue;
    transition(*img, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    VkClearColorValue black{};
    black.float32[3] = 1.0f;
    VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, img->layers};
    vkCmdClearColorImage(slot().cmd, img->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &black, 1, &range);
    transition(*img, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
  }
  if (dummy_depth) {
    transition(*dummy_depth, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    VkClearDepthStencilValue one{1.0f, 0};
    VkImageSubresourceRange range{VK_IMAGE_ASPECT_DEPTH_BIT, 0, 1, 0, 1};
    vkCmdClearDepthStencilImage(slot().cmd, dummy_depth->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &one, 1, &range);
    transition(*dummy_depth, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
  }
}

// Closes the open rendering scope and forgets its attachments. Transfers and general image
// barriers are not allowed inside a scope, so the methods that record them call this first; with
// no scope open it does nothing.
void VkRenderer::end_rendering() {
  if (!rendering) return;
  vkc::cmd_end_rendering(slot().cmd);
  attachments.clear();
  depth_attachment = nullptr;
  rendering = false;
}

// The one place where an image's tracked layout moves forward with the commands. Besides changing
// the layout it orders accesses: a write into the layout the image already has still needs a
// barrier against the earlier write. Since it may close the rendering scope, a caller must make
// its transitions before it opens one.
void VkRenderer::transition(Image& img, VkImageLayout layout) {
  bool const writing = layout == VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL ||
                       layout == VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL ||
                       layout == VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
  // Counted before the early returns, so that a further draw into an attachment already in use is
  // also seen as a write.
  if (writing) ++img.writes;
  if (img.layout == layout) {
    // Reading twice in the same layout needs no ordering, so the repeated request ends here.
    // Repeated writes go on to the barrier unless the image is an attachment of the open scope,
    // where Vulkan orders the draws itself; a barrier there would split the scope.
    if (!writing) return;
    if (rendering && layout != VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL &&
        (&img == depth_attachment || std::find(attachments.begin(), attachments.end(), &img) != attachments.end()))
      return;
  }
  begin();
  end_rendering();
  // Waits for all earlier work and makes its writes visible to all later work, over all levels and
  // layers. It is broad on purpose of generality: the image records its layout but not which stage
  // used it last. An old layout of UNDEFINED lets the driver discard the contents.
  VkImageMemoryBarrier2 const b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2,
                                nullptr,
                                VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                                VK_ACCESS_2_MEMORY_WRITE_BIT,
                                VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                                VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT,
                                img.layout,
                                layout,
                                VK_QUEUE_FAMILY_IGNORED,
                                VK_QUEUE_FAMILY_IGNORED,
                                img.image,
                                {img.aspect, 0, VK_REMAINING_MIP_LEVELS, 0, VK_REMAINING_ARRAY_LAYERS}};
  record_barrier(slot().cmd, nullptr, nullptr, &b);
  // try_emplace keeps the first entry, so the map holds the layout from before the frame however
  // often the image changes. If the submission fails, end_frame() restores that value, because
  // none of the recorded barriers ran.
  slot().layouts_before.try_emplace(&img, img.layout);
  img.layout = layout;
}

// ---------------------------------------------------------------------------
// Images and views.

std::unique_ptr<VkRenderer::Image> VkRenderer::create_image(VkFormat format, VkImageType type, u32 width, u32 height,
                                                             u32 layers, bool cube, VkImageUsageFlags usage,
                                                             VkImageAspectFlags aspect, u32 levels) {
  auto img = std::make_unique<Image>();
  img->format = format;
  img->aspect = aspect;
  img->type = type;
  img->width = std::max<u32>(1, width);
  // Vulkan demands a height of 1 for 1D images, and a height of 0 is raised to 1 as well. The
  // adjusted sizes are stored in the image, so later copies use the real extent rather than the
  // requested one.
  img->height = (type == VK_IMAGE_TYPE_1D || height < 2) ? 1 : height;
  img->layers = std::max<u32>(1, layers);
  img->levels = std::max<u32>(1, levels);
  img->cube = cube;
  VkImageCreateInfo ci{};
  ci.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
  ci.flags = cube ? VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT : 0;
  ci.imageType = type;
  ci.format = format;
  ci.extent = {img->width, img->height, 1};
  ci.mipLevels = img->levels;
  ci.arrayLayers = img->layers;
  ci.samples = VK_SAMPLE_COUNT_1_BIT;
  ci.tiling = VK_IMAGE_TILING_OPTIMAL;
  ci.usage = usage;
  ci.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  ci.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  if (vkCreateImage(device, &ci, nullptr, &img->image) != VK_SUCCESS) return nullptr;
  VkMemoryRequirements req;
  vkGetImageMemoryRequirements(device, img->image, &req);
  // Takes the first memory type that the image allows and that is device local. UINT32_MAX means
  // none was found and is tested before the allocation, where it would be an invalid index.
  u32 type_index = UINT32_MAX;
  for (u32 i = 0; i < memory_props.memoryTypeCount; ++i)
    if ((req.memoryTypeBits & (1u << i)) &&
        (memory_props.memoryTypes[i].propertyFlags & VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT)) {
      type_index = i;
      break;
    }
  VkMemoryAllocateInfo ai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, req.size, type_index};
  // Each failure from here on releases what was already created and gives null. Image is a plain
  // holder whose handles are released by destroy_image(), so dropping the unique_ptr alone would
  // not free them.
  if (type_index == UINT32_MAX || vkAllocateMemory(device, &ai, nullptr, &img->memory) != VK_SUCCESS) {
    vkDestroyImage(device, img->image, nullptr);
    return nullptr;
  }
  if (vkBindImageMemory(device, img->image, img->memory, 0) != VK_SUCCESS) {
    vkDestroyImage(device, img->image, nullptr);
    vkFreeMemory(device, img->memory, nullptr);
    return nullptr;
  }
  return img;
}

// Releases at once, without waiting: the GPU must be finished with the image. begin() and the
// destructor ensure that by waiting first; an image that recorded commands may still use goes to
// retire() instead.
void VkRenderer::destroy_image(Image& img) {
  // layouts_before is keyed by address. An entry left behind would make end_frame() write through
  // a dangling pointer when a submission fails.
  for (FrameSlot& f : frames) f.layouts_before.erase(&img);
  for (auto& [k, v] : img.views) {
    vkc::forget_view(v);
    vkDestroyImageView(device, v, nullptr);
  }
  img.views.clear();
  // The dependent images go the same way. The handles are set to null at the end, so a second call
  // on the same image has nothing left to destroy.
  for (Image* child : {img.depth_copy.get(), img.copy.get(), img.replacement.get()})
    if (child != nullptr) destroy_image(*child);
  if (img.image) vkDestroyImage(device, img.image, nullptr);
  if (img.memory) vkFreeMemory(device, img.memory, nullptr);
  img.image = VK_NULL_HANDLE;
  img.memory = VK_NULL_HANDLE;
}

void VkRenderer::retire(std::unique_ptr<Image> img) {
  if (!img) return;
  // Into the slot being recorded: starting a slot destroys what it holds, so
  // an image retired before the start would go while the previous frame,
  // whose fence that start does not wait for, may still read it.
  begin();
  slot().retired_images.push_back(std::move(img));
}

// Finds or creates a view and keeps it in the image, which owns it until destroy_image(). An
// aspect of 0 means the image's own aspect. For a depth-stencil image that is to be sampled the
// caller passes one aspect, as Vulkan allows only one in a sampled view.
VkImageView VkRenderer::view(Image& img, VkImageViewType type, VkComponentMapping mapping, VkImageAspectFlags aspect) {
  if (aspect == 0) aspect = img.aspect;
  u64 h = aspect;
  // Mixes the value in byte by byte, lowest first, with xor and then multiply. The key covers
  // type, swizzle and aspect; the format is left out because each view takes the image's own
  // format, and the map belongs to that one image.
  auto mix = [&](u32 v) {
    for (int i = 0; i < 4; ++i) {
      h ^= (v >> (8 * i)) & 0xFF;
      h *= 0x100000001B3ull;
    }
  };
  mix(static_cast<u32>(type));
  mix(static_cast<u32>(mapping.r));
  mix(static_cast<u32>(mapping.g));
  mix(static_cast<u32>(mapping.b));
  mix(static_cast<u32>(mapping.a));
  auto it = img.views.find(h);
  if (it != img.views.end()) return it->second;
  VkImageViewCreateInfo vi{};
  vi.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
  vi.image = img.image;
  vi.viewType = type;
  vi.format = img.format;
  vi.components = mapping;
  bool const cube = type == VK_IMAGE_VIEW_TYPE_CUBE;
  // A cube view needs six layers, and each other type sees layer 0 only. All mip levels are
  // included.
  vi.subresourceRange = {aspect, 0, VK_REMAINING_MIP_LEVELS, 0, cube ? 6u : 1u};
  VkImageView v = VK_NULL_HANDLE;
  if (vkCreateImageView(device, &vi, nullptr, &v) != VK_SUCCESS) return VK_NULL_HANDLE;
  img.views[h] = v;
  return v;
}

// Copies the image as it is at this point of the frame, for draws that read a surface they also
// render to. The copy is created on first use and then overwritten by each call. It is returned in
// TRANSFER_DST_OPTIMAL, so it needs a transition before sampling. If it cannot be created, the
// image itself is returned.
VkRenderer::Image& VkRenderer::snapshot(Image& img) {
  if (!img.copy) {
    img.copy = create_image(img.format, VK_IMAGE_TYPE_2D, img.width, img.height, 1, false,
                            VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT, img.aspect, 1);
    if (!img.copy) return img;
  }
  img.copy->swizzle = img.swizzle;
  begin();
  end_rendering();
  transition(img, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
  transition(*img.copy, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
  VkImageCopy c{};
  c.srcSubresource = layers_of(img.aspect);
  c.dstSubresource = layers_of(img.aspect);
  c.extent = {img.width, img.height, 1};
  vkCmdCopyImage(slot().cmd, img.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, img.copy->image,
                 VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &c);
  return *img.copy;
}

// Allocates a set for the current frame only. The newest pool is tried first, since the older ones
// are known to have run out; on failure one more pool is added and the allocation repeated once.
// The frame must be begun already, because begin() resets the pools.
VkDescriptorSet VkRenderer::descriptor_set(VkDescriptorSetLayout layout) {
  FrameSlot& s = slot();
  VkDescriptorSetAllocateInfo ai{};
  ai.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
  ai.descriptorPool = s.extra_pools.empty() ? s.pool : s.extra_pools.back();
  ai.descriptorSetCount = 1;
  ai.pSetLayouts = &layout;
  VkDescriptorSet set = VK_NULL_HANDLE;
  if (ai.descriptorPool && vkAllocateDescriptorSets(device, &ai, &set) == VK_SUCCESS) return set;
  VkDescriptorPool pool = make_pool(device);
  if (!pool) return VK_NULL_HANDLE;
  s.extra_pools.push_back(pool);
  ai.descriptorPool = pool;
  if (vkAllocateDescriptorSets(device, &ai, &set) != VK_SUCCESS) return VK_NULL_HANDLE;
  return set;
}

// ---------------------------------------------------------------------------
// Transfers into buffers.
//
// The streaming block and the static blocks are also bound as vertex and
// index buffers, and such a binding counts as reading its buffer from its
// offset to the end. Every GPU command that writes into one of them is
// recorded here, after an execution dependency on this frame's vertex and
// index input over the range it writes. That dependency is recorded whatever
// the source's layout: an image that is already a transfer source gets no
// layout barrier that would order the copy otherwise.

void VkRenderer::order_buffer_write(VkBuffer buffer, u64 offset, u64 size) {
  // The source access is empty because the earlier commands only read: a write after a read needs
  // an execution order, not a cache flush. The range is limited to the bytes about to be written.
  VkBufferMemoryBarrier2 const b{VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER_2,
                                 nullptr,
                                 VK_PIPELINE_STAGE_2_VERTEX_ATTRIBUTE_INPUT_BIT | VK_PIPELINE_STAGE_2_INDEX_INPUT_BIT,
                                 VK_ACCESS_2_NONE,
                                 VK_PIPELINE_STAGE_2_COPY_BIT,
                                 VK_ACCESS_2_TRANSFER_WRITE_BIT,
                                 VK_QUEUE_FAMILY_IGNORED,
                                 VK_QUEUE_FAMILY_IGNORED,
                                 buffer,
                                 offset,
                                 size};
  record_barrier(slot().cmd, nullptr, &b, nullptr);
}

// Copies level 0 as tightly packed rows; a buffer row length of 0 means just that. The caller
// passes a single aspect and a byte count that matches the packed size, since that count limits
// the ordering barrier but not the copy.
void VkRenderer::copy_image_to_buffer(Image& src, VkImageAspectFlags aspect, Alloc const& dst, u64 bytes) {
  begin();
  end_rendering();
  transition(src, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
  order_buffer_write(dst.buffer, dst.offset, bytes);
  VkBufferImageCopy c{};
  c.bufferOffset = dst.offset;
  c.imageSubresource = layers_of(aspect);
  c.imageExtent = {src.width, src.height, 1};
  vkCmdCopyImageToBuffer(slot().cmd, src.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, dst.buffer, 1, &c);
}

// Orders the copy after earlier vertex and index reads, but does not make the result visible to
// later ones. That is left to the caller, as upload_static() does with the barrier it records
// afterwards.
void VkRenderer::copy_buffer(VkBuffer src, u64 src_offset, VkBuffer dst, u64 dst_offset, u64 size) {
  begin();
  end_rendering();
  order_buffer_write(dst, dst_offset, size);
  VkBufferCopy const c{src_offset, dst_offset, size};
  vkCmdCopyBuffer(slot().cmd, src, dst, 1, &c);
}

// ---------------------------------------------------------------------------
// Memory.

namespace {

// A buffer with its own memory of the first type that has all of flags.
bool make_block(VkDevice device, VkPhysicalDeviceMemoryProperties const& props, u64 size, VkBufferUsageFlags usage,
                VkMemoryPropertyFlags flags, bool map, VkRenderer::Block& out) {
  VkRenderer::Block b;
  b.size = size;
  VkBufferCreateInfo bi{};
  bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
  bi.size = size;
  bi.usage = usage;
  bi.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  if (vkCreateBuffer(device, &bi, nullptr, &b.buffer) != VK_SUCCESS) return false;
  VkMemoryRequirements req;
  vkGetBufferMemoryRequirements(device, b.buffer, &req);
  // Looks for the first type that the buffer allows and that has all the requested properties.
  // Testing against the full set matters: for streaming memory a type that is host visible but not
  // coherent would need explicit flushes, which this code does not make.
  u32 type_index = UINT32_MAX;
  for (u32 i = 0; i < props.memoryTypeCount; ++i)
    if ((req.memoryTypeBits & (1u << i)) && (props.memoryTypes[i].propertyFlags & flags) == flags) {
      type_index = i;
      break;
    }
  VkMemoryAllocateInfo ai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, req.size, type_index};
  bool ok = type_index != UINT32_MAX && vkAllocateMemory(device, &ai, nullptr, &b.memory) == VK_SUCCESS;
  ok = ok && vkBindBufferMemory(device, b.buffer, b.memory, 0) == VK_SUCCESS;
  void* mapped = nullptr;
  // Streaming blocks are mapped once here and stay mapped for their whole life; static blocks
  // leave the pointer null. The chain of conditions stops at the first failure, and a single
  // clean-up then serves all of them.
  ok = ok && (!map || vkMapMemory(device, b.memory, 0, VK_WHOLE_SIZE, 0, &mapped) == VK_SUCCESS);
  if (!ok) {
    vkDestroyBuffer(device, b.buffer, nullptr);
    if (b.memory) vkFreeMemory(device, b.memory, nullptr);
    return false;
  }
  b.data = static_cast<u8*>(mapped);
  out = b;
  return true;
}

}  // namespace

// Hands out mapped memory of the current slot. The frame must be begun before the call: begin()
// rewinds the blocks, so a piece taken earlier could be handed out again or belong to the wrong
// slot. Failure gives an Alloc whose buffer is null.
VkRenderer::Alloc VkRenderer::alloc(u64 size, u64 alignment) {
  FrameSlot& s = slot();
  // round_up() with 0 would return offset 0 for each request, and the pieces would overlap.
  if (alignment == 0) alignment = 1;
  for (Block& b : s.stream) {
    u64 const off = round_up(b.used, alignment);
    // The offset is compared first, because rounding can push it past the end and the unsigned
    // subtraction would then wrap to a huge number. With 100 bytes in the block, 90 used and an
    // alignment of 64, the offset is 128 and the block is skipped.
    if (off <= b.size && size <= b.size - off) {
      b.used = off + size;
      return {b.buffer, off, b.data + off};
    }
  }
  Block b;
  VkBufferUsageFlags const usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT |
                                   VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT | VK_BUFFER_USAGE_INDEX_BUFFER_BIT |
                                   VK_BUFFER_USAGE_VERTEX_BUFFER_BIT;
  if (size == 0 || !make_block(device, memory_props, std::max(size, kStreamBlock), usage,
                               VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT, true, b)) {
    warn("streaming memory could not be allocated");
    return {};
  }
  // The new block starts at offset 0, which meets any alignment, so only the size has to be
  // recorded.
  b.used = size;
  s.stream.push_back(b);
  return {b.buffer, 0, b.data};
}

// Puts data into device-local memory: reserve a range in a static block, copy the data to
// streaming memory, record a buffer copy, then a barrier towards the stage and access the caller
// names. The returned data pointer is null because the memory is not mapped. The copy runs with
// the current frame, so the result is usable by commands recorded after it.
VkRenderer::Alloc VkRenderer::upload_static(void const* data, u64 size, VkPipelineStageFlags2 dst_stage,
                                            VkAccessFlags2 dst_access) {
  Block* dst = nullptr;
  u64 offset = 0;
  for (Block& b : static_blocks) {
    u64 const off = round_up(b.used, 256);
    if (off <= b.size && size <= b.size - off) {
      dst = &b;
      offset = off;
      break;
    }
  }
  if (dst == nullptr) {
    Block b;
    VkBufferUsageFlags const usage =
        VK_BUFFER_USAGE_TRANSFER_DST_BIT | VK_BUFFER_USAGE_INDEX_BUFFER_BIT | VK_BUFFER_USAGE_VERTEX_BUFFER_BIT;
    if (size == 0 ||
        !make_block(device, memory_props, std::max(size, kStaticBlock), usage, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT,
                    false, b)) {
      warn("static memory could not be allocated");
      return {};
    }
    static_bytes += b.size;
    static_blocks.push_back(b);
    dst = &static_blocks.back();
    offset = 0;
  }
  // Must come before alloc(): starting the frame rewinds the streaming blocks and would give the
  // staging bytes away again.
  begin();
  Alloc staging = alloc(size, 16);
  if (staging.buffer == VK_NULL_HANDLE) return {};
  // The range is claimed only once the staging memory exists, so a failed upload leaves the
  // block's free space as it was.
  dst->used = offset + size;
  std::memcpy(staging.data, data, size);
  copy_buffer(staging.buffer, staging.offset, dst->buffer, offset, size);
  // Remembered until the frame is submitted. If that fails, the copy never ran, and
  // redo_lost_uploads() uses the buffer and offset to find the cache entries that point at this
  // range.
  slot().static_uploads.emplace_back(dst->buffer, offset);
  VkBufferMemoryBarrier2 const after{VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER_2,
                                     nullptr,
                                     VK_PIPELINE_STAGE_2_COPY_BIT,
                                     VK_ACCESS_2_TRANSFER_WRITE_BIT,
                                     dst_stage,
                                     dst_access,
                                     VK_QUEUE_FAMILY_IGNORED,
                                     VK_QUEUE_FAMILY_IGNORED,
                                     dst->buffer,
                                     offset,
                                     size};
  record_barrier(slot().cmd, nullptr, &after, nullptr);
  return {dst->buffer, offset, nullptr};
}

// ---------------------------------------------------------------------------
// Render targets.

bool VkRenderer::blit_filter(VkFormat src, VkFormat dst, bool want_linear, VkFilter& filter) const {
  VkFormatProperties sp, dp;
  vkGetPhysicalDeviceFormatProperties(ctx.physical_device, src, &sp);
  vkGetPhysicalDeviceFormatProperties(ctx.physical_device, dst, &dp);
  // The tests go from what the device supports to what Vulkan forbids in a blit. On false, filter
  // keeps the value the caller gave it.
  if (!(sp.optimalTilingFeatures & VK_FORMAT_FEATURE_BLIT_SRC_BIT) ||
      !(dp.optimalTilingFeatures & VK_FORMAT_FEATURE_BLIT_DST_BIT))
    return false;
  if (is_depth_format(src) != is_depth_format(dst)) return false;
  if (is_depth_format(src) && src != dst) return false;
  if (numeric_class(src) != numeric_class(dst)) return false;
  // Linear filtering needs device support and a float or normalised colour source; Vulkan allows
  // only nearest for depth and integer formats. Wanting linear is therefore a wish, and nearest is
  // the quiet substitute.
  bool const linear_ok = (sp.optimalTilingFeatures & VK_FORMAT_FEATURE_SAMPLED_IMAGE_FILTER_LINEAR_BIT) &&
                         numeric_class(src) == 0 && !is_depth_format(src);
  filter = want_linear && linear_ok ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
  return true;
}

// Loads the guest's pixels into a target. At scale 1 they go straight in. Otherwise they are first
// loaded into an image of guest size and then stretched by a blit to the scaled size, for example
// from 1280x720 to 2560x1440 at scale 2.
void VkRenderer::upload_target(Image& img, GuestSurface const& s, FormatDesc const& fd) {
  if (render_scale == 1.0f) {
    upload_surface(img, s, fd, 1);
    return;
  }
  std::unique_ptr<Image> tmp =
      create_image(img.format, VK_IMAGE_TYPE_2D, s.width, s.height, 1, false,
                   VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT, VK_IMAGE_ASPECT_COLOR_BIT, 1);
  VkFilter filter = VK_FILTER_NEAREST;
  if (tmp && blit_filter(img.format, img.format, true, filter)) {
    upload_surface(*tmp, s, fd, 1);
    transition(*tmp, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    transition(img, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    VkImageBlit b = whole_blit(VK_IMAGE_ASPECT_COLOR_BIT, tmp->width, tmp->height, VK_IMAGE_ASPECT_COLOR_BIT, 0, 0,
                               static_cast<std::int32_t>(img.width), static_cast<std::int32_t>(img.height));
    vkCmdBlitImage(slot().cmd, tmp->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, img.image,
                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &b, filter);
  }
  // Retired and not destroyed, since the blit recorded above still refers to it and has not run
  // yet.
  if (tmp) retire(std::move(tmp));
}

// Finds or creates the GPU image for a guest surface. The current image at the address is used if
// format and guest size match; otherwise it moves to the spares of that address, and a matching
// spare is taken back before a new image is made. Null means an empty surface, an unsupported
// format or a size the device refuses. Only colour targets take guest contents, and only when
// upload is set.
VkRenderer::Image* VkRenderer::target(GuestSurface const& s, bool depth, bool upload) {
  if (s.image == 0 || s.width == 0 || s.height == 0) return nullptr;
  VkFormat format = VK_FORMAT_UNDEFINED;
  FormatDesc fd;
  if (!depth) {
    fd = color_format(s.format);
    VkFormatProperties fp{};
    if (fd.format != VK_FORMAT_UNDEFINED)
      vkGetPhysicalDeviceFormatProperties(ctx.physical_device, fd.format, &fp);
    if (fd.format == VK_FORMAT_UNDEFINED || !(fp.optimalTilingFeatures & VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT)) {
      warn(text_printf("%s render target format 0x%03X unsupported", "colour", s.format));
      return nullptr;
    }
    format = fd.format;
  } else {
    // Two guest formats may share one Vulkan format, 0x011 and 0x811 for example. Switching
    // between those two at one address keeps the same image, since the cache compares the Vulkan
    // format.
    switch (s.format & 0xFFF) {
      case 0x005:
        format = VK_FORMAT_D16_UNORM;
        break;
      case 0x011:
      case 0x811:
        format = depth_stencil_format;
        break;
      case 0x806:
      case 0x80E:
        format = VK_FORMAT_D32_SFLOAT;
        break;
      case 0x81C:
        format = VK_FORMAT_D32_SFLOAT_S8_UINT;
        break;
      default:
        break;
    }
    VkFormatProperties fp{};
    if (format != VK_FORMAT_UNDEFINED) vkGetPhysicalDeviceFormatProperties(ctx.physical_device, format, &fp);
    if (format == VK_FORMAT_UNDEFINED || !(fp.optimalTilingFeatures & VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT)) {
      warn(text_printf("%s render target format 0x%03X unsupported", "depth", s.format));
      return nullptr;
    }
  }

  // A colour target whose GPU contents are undefined (its writes were in a
  // frame whose submission failed) takes the guest's contents again.
  auto reused = [&](Image* img) {
    if (!depth && upload && !fd.compressed && img->layout == VK_IMAGE_LAYOUT_UNDEFINED) upload_target(*img, s, fd);
    return img;
  };
  u32 const address = s.image;
  auto it = targets.find(address);
  // Sizes are compared in guest units, from the stored surface. The image's own width and height
  // contain the resolution scale and would not match.
  if (it != targets.end() && it->second->format == format && it->second->surface.width == s.width &&
      it->second->surface.height == s.height)
    return reused(it->second.get());

  std::vector<std::unique_ptr<Image>>& spares = spare_targets[address];
  if (it != targets.end()) {
    // Kept rather than destroyed, because a guest may use one address in turn for different
    // formats or sizes. The GPU contents survive, so switching back finds them as they were.
    spares.push_back(std::move(it->second));
    targets.erase(it);
  }
  for (auto sp = spares.begin(); sp != spares.end(); ++sp) {
    Image& img = **sp;
    if (img.format == format && img.surface.width == s.width && img.surface.height == s.height) {
      img.surface = s;
      Image* out = sp->get();
      targets[address] = std::move(*sp);
      spares.erase(sp);
      return reused(out);
    }
  }
  ++target_misses;
  // Reached only when no spare matched. With five spares the oldest is retired, which leaves four
  // per address. It goes through retire() because the current or the previous frame may still use
  // it.
  if (spares.size() > 4) {
    retire(std::move(spares.front()));
    spares.erase(spares.begin());
  }

  // The guest gives the size: the scaled size must fit the device.
  double const sw = std::max(1.0, std::round(static_cast<double>(s.width) * render_scale));
  double const sh = std::max(1.0, std::round(static_cast<double>(s.height) * render_scale));
  double const limit = device_props.limits.maxImageDimension2D;
  if (sw > limit || sh > limit) {
    warn(text_printf("render target %.0fx%.0f exceeds the device limit %u", sw, sh,
                     device_props.limits.maxImageDimension2D));
    // The former image at this address has already moved to the spares, so after a refusal the
    // address has no current target.
    return nullptr;
  }
  u32 const w = static_cast<u32>(sw), h = static_cast<u32>(sh);
  VkImageUsageFlags usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                            VK_IMAGE_USAGE_SAMPLED_BIT |
                            (depth ? VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT : VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT);
  VkImageAspectFlags aspect = !depth              ? VK_IMAGE_ASPECT_COLOR_BIT
                              : has_stencil(format) ? VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT
                                                    : VK_IMAGE_ASPECT_DEPTH_BIT;
  std::unique_ptr<Image> img = create_image(format, VK_IMAGE_TYPE_2D, w, h, 1, false, usage, aspect, 1);
  if (!img) return nullptr;
  // Stores the guest's description with its unscaled size; the later lookups in this method
  // compare against it.
  img->surface = s;
  img->swizzle = depth ? VkComponentMapping{} : fd.swizzle;

  if (!depth && upload && !fd.compressed) upload_target(*img, s, fd);
  Image* out = img.get();
  targets[address] = std::move(img);
  return out;
}

// ---------------------------------------------------------------------------
// Clears, copies, scan-out.

bool VkRenderer::clear_color(GuestSurface const& s, float const rgba[4]) {
  // Guest contents are not uploaded, since the clear overwrites the whole image anyway.
  Image* img = target(s, false, false);
  if (img == nullptr) return false;
  begin();
  transition(*img, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
  VkClearColorValue v{};
  for (int i = 0; i < 4; ++i) v.float32[i] = rgba[i];
  VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  vkCmdClearColorImage(slot().cmd, img->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &v, 1, &range);
  return true;
}

// Bit 0 of flags asks for depth and bit 1 for stencil. Stencil is dropped when the image has none,
// and if nothing remains the clear counts as done. The false result is kept for a surface without
// a usable target.
bool VkRenderer::clear_depth_stencil(GuestSurface const& s, float depth, u32 stencil, u32 flags) {
  Image* img = target(s, true, false);
  if (img == nullptr) return false;
  VkImageAspectFlags aspect = 0;
  if (flags & 1) aspect |= VK_IMAGE_ASPECT_DEPTH_BIT;
  if (flags & 2) aspect |= img->aspect & VK_IMAGE_ASPECT_STENCIL_BIT;
  if (aspect == 0) return true;
  // The guest's value: outside 0 to 1 only where the device allows it, and
  // never NaN.
  if (std::isnan(depth)) depth = 0.0f;
  // Vulkan accepts clear depths outside 0 to 1 only with the unrestricted depth range extension.
  // Clamping turns 1.5 into 1.0 elsewhere.
  if (!ctx.depth_range_unrestricted) depth = std::clamp(depth, 0.0f, 1.0f);
  begin();
  transition(*img, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
  VkClearDepthStencilValue v{depth, stencil};
  VkImageSubresourceRange range{aspect, 0, 1, 0, 1};
  vkCmdClearDepthStencilImage(slot().cmd, img->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &v, 1, &range);
  return true;
}

// Copies between two surfaces on the GPU if the source has a target there and both slices are 0.
// Images equal in format and size are copied directly; other colour pairs are blitted, which
// scales and converts. Each false result drops the destination's target, so the caller's copy in
// guest memory is not hidden by an old GPU image.
bool VkRenderer::copy_surface(GuestSurface const& src, u32 src_slice, GuestSurface const& dst, u32 dst_slice) {
  // The caller copies on guest memory whenever this gives false: a GPU copy of
  // the destination would then be stale.
  auto drop_destination = [&] {
    auto d = targets.find(dst.image);
    if (d != targets.end()) {
      // Retired, as commands already recorded in this frame may use the image.
      retire(std::move(d->second));
      targets.erase(d);
    }
    return false;
  };
  auto si = targets.find(src.image);
  if (si == targets.end() || src_slice != 0 || dst_slice != 0) return drop_destination();
  Image* s = si->second.get();
  begin();
  end_rendering();
  bool const depth = (s->aspect & VK_IMAGE_ASPECT_DEPTH_BIT) != 0;
  // The destination is looked up in the source's class, colour or depth. This may move the image
  // now at that address to the spares, but s stays valid because images are held by pointer and
  // only their owner changes.
  Image* d = target(dst, depth, false);
  if (d == nullptr) return drop_destination();
  // The same image and slice: the copy is already done.
  if (d == s) return true;
  bool const exact = s->format == d->format && s->width == d->width && s->height == d->height;
  VkFilter filter = VK_FILTER_NEAREST;
  // A depth copy must match exactly, as there is no scaling path for it. Colour may differ if the
  // device can blit between the two formats.
  if (!exact && (depth || !blit_filter(s->format, d->format, true, filter))) return drop_destination();
  transition(*s, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
  transition(*d, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
  if (exact) {
    VkImageCopy c{};
    c.srcSubresource = layers_of(s->aspect);
    c.dstSubresource = layers_of(d->aspect);
    c.extent = {s->width, s->height, 1};
    vkCmdCopyImage(slot().cmd, s->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, d->image,
                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &c);
  } else {
    VkImageBlit b = whole_blit(VK_IMAGE_ASPECT_COLOR_BIT, s->width, s->height, VK_IMAGE_ASPECT_COLOR_BIT, 0, 0,
                               static_cast<std::int32_t>(d->width), static_cast<std::int32_t>(d->height));
    vkCmdBlitImage(slot().cmd, s->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, d->image,
                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &b, filter);
  }
  return true;
}

// Copies a finished target to the television or GamePad image, converted to R8G8B8A8. It only
// looks the target up and does not create one: an address that was never rendered to gives false.
bool VkRenderer::scan_out(GuestSurface const& s, bool gamepad) {
  auto it = targets.find(s.image);
  if (it == targets.end()) return false;
  Image& t = *it->second;
  VkFilter filter = VK_FILTER_NEAREST;
  if (!blit_filter(t.format, VK_FORMAT_R8G8B8A8_UNORM, false, filter)) return false;
  if (!gamepad) {
    // The guest's size without the resolution scale, unlike the screen image below, which takes
    // the scaled size of the target.
    tv_width = s.width;
    tv_height = s.height;
  }
  std::unique_ptr<Image>& screen = gamepad ? pad_image : tv_image;
  // The screen image follows the target's size, so the blit only converts the format and nearest
  // filtering loses nothing. A change of size replaces it; retire() ignores the null pointer of
  // the first call.
  if (!screen || screen->width != t.width || screen->height != t.height) {
    retire(std::move(screen));
    screen = create_image(VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_TYPE_2D, t.width, t.height, 1, false,
                          VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT,
                          VK_IMAGE_ASPECT_COLOR_BIT, 1);
    if (!screen) return false;
  }
  begin();
  end_rendering();
  transition(t, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
  transition(*screen, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
  VkImageBlit b = whole_blit(VK_IMAGE_ASPECT_COLOR_BIT, t.width, t.height, VK_IMAGE_ASPECT_COLOR_BIT, 0, 0,
                             static_cast<std::int32_t>(screen->width), static_cast<std::int32_t>(screen->height));
  vkCmdBlitImage(slot().cmd, t.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, screen->image,
                 VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &b, filter);
  // Left as a transfer source because the presenter expects that layout and end_frame() reads the
  // GamePad image in it without another transition.
  transition(*screen, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
  (gamepad ? pad_scanned : tv_scanned) = true;
  return true;
}

void VkRenderer::set_gamepad_view(int view) { gamepad_view = view; }

// ---------------------------------------------------------------------------
// Frame end and read-back.

FrameImage VkRenderer::end_frame() {
  // A frame without any commands is opened too, so there is a command buffer to submit and the
  // slot's fence is signalled for its next use.
  begin();
  end_rendering();
  FrameSlot& s = slot();
  // Only in view 1, and only when both screens have been scanned out, is the GamePad image drawn
  // into the television image. This comes before the vignette pass, and the television image
  // returns to its transfer-source layout afterwards.
  if (gamepad_view == 1 && tv_scanned && pad_scanned && tv_image && pad_image) {
    InsetRect r = inset_rect(tv_image->width, tv_image->height, pad_image->width, pad_image->height);
    if (r.x1 > r.x0 && r.y1 > r.y0) {
      transition(*tv_image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
      VkImageBlit b = whole_blit(VK_IMAGE_ASPECT_COLOR_BIT, pad_image->width, pad_image->height,
                                 VK_IMAGE_ASPECT_COLOR_BIT, r.x0, r.y0, r.x1, r.y1);
      vkCmdBlitImage(s.cmd, pad_image->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, tv_image->image,
                     VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &b, VK_FILTER_LINEAR);
      transition(*tv_image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    }
  }
  Image* vignetted = vignette_pass();
  u32 const q = static_cast<u32>(frame & 1) * 2;
  if (query_pool) {
    vkCmdWriteTimestamp(s.cmd, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, query_pool, q + 1);
    s.timestamps_written = true;
  }
  vkEndCommandBuffer(s.cmd);
  VkSubmitInfo si{};
  si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
  si.commandBufferCount = 1;
  si.pCommandBuffers = &s.cmd;
  VkResult r;
  {
    // Vulkan requires that one queue is used by one thread at a time. The lock covers the
    // submission only, not the recording.
    std::lock_guard lock(*ctx.queue_mutex);
    r = vkc::queue_submit(device, ctx.queue, si, s.fence);
  }
  if (r != VK_SUCCESS) {
    // The fence is signalled again, so the slot can be begun; this frame's
    // work is lost, and so are its timestamps.
    ++failed_submits;
    s.timestamps_written = false;
    // Before layouts_before is cleared, each image gets back the layout it really has, since the
    // recorded barriers did not run. Images that started the frame undefined become undefined
    // again, and target() and begin() take that as the sign to fill them anew.
    for (auto const& [img, before] : s.layouts_before) img->layout = before;
    redo_lost_uploads(s);
    warn("frame submission failed (VkResult " + std::to_string(static_cast<int>(r)) + ")");
  }
  s.layouts_before.clear();
  s.static_uploads.clear();
  recording = false;
  // Moves to the other slot, also after a failure. It must follow redo_lost_uploads(), which
  // recognises the lost textures by the current frame number.
  ++frame;
  latch_frame_switches();

  Image* out = nullptr;
  if (vignetted != nullptr)
    out = vignetted;
  else if (gamepad_view == 2 && pad_scanned && pad_image)
    out = pad_image.get();
  else if (tv_scanned && tv_image)
    out = tv_image.get();
  // Nothing to show and a failed submission both give an empty result, so the caller does not
  // present an image whose work never ran.
  if (out == nullptr || r != VK_SUCCESS) return {};
  return {out->image, out->width, out->height};
}

void VkRenderer::redo_lost_uploads(FrameSlot& s) {
  // Index and vertex data whose copy into a static block was in the lost
  // frame: converted again at its next use, as a first conversion (it does
  // not become dynamic), and uploaded then.
  if (!s.static_uploads.empty()) {
    // Sorted once so that each cache entry can be tested by binary search. Buffer and offset
    // together identify an upload, since many uploads share one static block.
    std::sort(s.static_uploads.begin(), s.static_uploads.end());
    auto lost = [&](VkBuffer buffer, u64 offset) {
      return buffer != VK_NULL_HANDLE &&
             std::binary_search(s.static_uploads.begin(), s.static_uploads.end(), std::make_pair(buffer, offset));
    };
    for (auto& [key, e] : index_cache)
      if (lost(e.static_buffer, e.static_offset)) {
        e.valid = false;
        e.static_buffer = VK_NULL_HANDLE;
        e.static_offset = 0;
      }
    for (auto& [key, e] : vertex_cache)
      if (lost(e.static_buffer, e.static_offset)) {
        // The byte count is reduced by what the entry held; the minimum keeps the unsigned counter
        // from wrapping below zero. Empty data then marks the entry for conversion.
        vertex_cache_bytes -= std::min<u64>(vertex_cache_bytes, e.data.size());
        e.data.clear();
        e.static_buffer = VK_NULL_HANDLE;
        e.static_offset = 0;
      }
  }
  // Textures uploaded in the lost frame hold what they held before (or
  // nothing): uploaded again at their next use.
  for (auto& [key, img] : texture_cache)
    if (img->uploaded_frame == frame) {
      img->layout = VK_IMAGE_LAYOUT_UNDEFINED;
      img->checked_frame = ~u64{0};
      img->uploaded_frame = ~u64{0};  // as never uploaded: its pack lookup is made again
    }
}

namespace {

// Makes the copy into a streaming buffer visible to the host once the fence
// has signalled.
void host_read_barrier(VkCommandBuffer cmd) {
  VkMemoryBarrier2 const m{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2, nullptr, VK_PIPELINE_STAGE_2_COPY_BIT,
                           VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_2_HOST_BIT, VK_ACCESS_2_HOST_READ_BIT};
  record_barrier(cmd, &m, nullptr, nullptr);
}

}  // namespace

// Records the copy, ends the frame and waits until the GPU has finished it, so it stalls and
// splits the current frame in two. Anything the caller records afterwards lands in the other slot.
// The buffer must come from the frame that is open at the call.
bool VkRenderer::read_back(Image& src, Alloc const& a, u64 bytes, std::vector<u8>& rgba) {
  copy_image_to_buffer(src, VK_IMAGE_ASPECT_COLOR_BIT, a, bytes);
  host_read_barrier(slot().cmd);
  // end_frame() returns an empty image in ordinary cases too, so a failed submission is recognised
  // by the counter having changed.
  u64 const failed = failed_submits;
  end_frame();
  // end_frame() has already advanced the frame number, so the slot just submitted is the one
  // before. Its streaming memory stays intact until that slot begins again, so the bytes can still
  // be read after the wait.
  FrameSlot& done = frames[(frame - 1) & 1];
  vkWaitForFences(device, 1, &done.fence, VK_TRUE, UINT64_MAX);
  if (failed_submits != failed) return false;
  rgba.assign(a.data, a.data + bytes);
  return true;
}

// Reads the television picture at its scaled size, taking the vignetted image when there is one
// and the effect is on. The outputs are left alone if it fails before the copy completes.
bool VkRenderer::read_tv(std::vector<u8>& rgba, u32& width, u32& height) {
  Image* src = vignette_image && vignette_on ? vignette_image.get() : tv_image.get();
  if (src == nullptr || !tv_scanned) return false;
  begin();
  end_rendering();
  u64 const bytes = u64{src->width} * src->height * 4;
  // After begin() on purpose, as the allocation must belong to the frame that read_back() submits.
  // Four bytes per pixel: 1920x1080 needs 8,294,400 bytes.
  Alloc a = alloc(bytes, 16);
  if (a.buffer == VK_NULL_HANDLE) return false;
  if (!read_back(*src, a, bytes, rgba)) return false;
  // Alpha is each fourth byte, starting at 3. It is forced to opaque because it holds whatever the
  // guest rendered there.
  for (u64 i = 3; i < bytes; i += 4) rgba[i] = 255;
  width = src->width;
  height = src->height;
  return true;
}

// Reads the colour target at a guest address as R8G8B8A8, at its scaled size. The target may have
// another format, so it is first blitted to a temporary image of the same size. Depth targets and
// formats the device cannot convert give false.
bool VkRenderer::read_target(u32 address, std::vector<u8>& rgba, u32& width, u32& height) {
  auto it = targets.find(address);
  if (it == targets.end() || (it->second->aspect & VK_IMAGE_ASPECT_DEPTH_BIT)) return false;
  Image& t = *it->second;
  VkFilter filter = VK_FILTER_NEAREST;
  if (!blit_filter(t.format, VK_FORMAT_R8G8B8A8_UNORM, false, filter)) return false;
  begin();
  end_rendering();
  u64 const bytes = u64{t.width} * t.height * 4;
  std::unique_ptr<Image> tmp =
      create_image(VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_TYPE_2D, t.width, t.height, 1, false,
                   VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT, VK_IMAGE_ASPECT_COLOR_BIT, 1);
  if (!tmp) return false;
  Alloc a = alloc(bytes, 16);
  if (a.buffer == VK_NULL_HANDLE) {
    retire(std::move(tmp));
    return false;
  }
  transition(t, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
  transition(*tmp, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
  VkImageBlit b = whole_blit(VK_IMAGE_ASPECT_COLOR_BIT, t.width, t.height, VK_IMAGE_ASPECT_COLOR_BIT, 0, 0,
                             static_cast<std::int32_t>(t.width), static_cast<std::int32_t>(t.height));
  vkCmdBlitImage(slot().cmd, t.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, tmp->image,
                 VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &b, filter);
  bool const ok = read_back(*tmp, a, bytes, rgba);
  // May be destroyed directly: read_back() has waited for the frame that used it, or that frame
  // was never accepted by the queue.
  destroy_image(*tmp);
  if (!ok) return false;
  width = t.width;
  height = t.height;
  return true;
}

}  // namespace zorv::gfx
