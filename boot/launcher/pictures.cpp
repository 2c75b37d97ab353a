// Launcher pictures: PNG decoding through libpng's full reader (header
// checked first), the upload into a Vulkan image and the cache by path.
#include "boot/launcher/pictures.h"

#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <imgui_impl_vulkan.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace zorv::boot {

namespace {

constexpr std::uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
// Signature, chunk length, chunk type, width and height.
constexpr std::size_t kHeaderBytes = 8 + 4 + 4 + 4 + 4;

// PNG stores its integers most significant byte first. The first three bytes are widened before
// the shift so that a high bit never lands in a signed int; bytes 00 00 01 00 give 256.
std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// Sides and pixel bytes a picture may have.
bool size_allowed(std::uint32_t width, std::uint32_t height, std::uint64_t max_bytes) {
  // Checking the sides first bounds the product below: at 8192 x 8192 it is 268435456 bytes, which
  // equals kPictureBudget and still passes because the comparison is inclusive.
  if (width < 1 || width > kPictureSideLimit || height < 1 || height > kPictureSideLimit) return false;
  return std::uint64_t{width} * height * 4 <= max_bytes;
}

// Most bytes libpng may allocate for one ancillary chunk.
constexpr png_alloc_size_t kChunkLimit = png_alloc_size_t{8} << 20;

// Where libpng reads the file from: a block of memory or an open file.
struct PngSource {
  // Borrowed, not owned: the block must outlive the decode. It is used only while file is null.
  const std::uint8_t* data = nullptr;
  // at is the offset of the next unread byte and never passes size, which keeps the subtraction in
  // read_source from wrapping.
  std::size_t size = 0, at = 0;
  std::FILE* file = nullptr;
};

// libpng calls this for every piece of input and expects exactly count bytes. A short read cannot
// be reported by a return value, so png_error leaves through png_failed and lands at the setjmp in
// read_png.
void read_source(png_structp png, png_bytep out, png_size_t count) {
  auto* src = static_cast<PngSource*>(png_get_io_ptr(png));
  if (src->file) {
    if (std::fread(out, 1, count, src->file) != count) png_error(png, "read past the end");
    return;
  }
  // Compares with what is left rather than adding to at, so a huge count cannot overflow. With
  // size 100 and at 90, a request for 20 exceeds the remaining 10 and ends the decode.
  if (count > src->size - src->at) png_error(png, "read past the end");
  std::memcpy(out, src->data + src->at, count);
  src->at += count;
}

// libpng's errors end the decode through its jump buffer, silently: a bad
// picture is no picture. Warnings are dropped.
[[noreturn]] void png_failed(png_structp png, png_const_charp) { png_longjmp(png, 1); }
// Installed because libpng's default handler would print to stderr; the decode simply goes on
// after a warning.
void png_warned(png_structp, png_const_charp) {}

// The rows of one decode, kept outside the frame that sets the jump point so
// that nothing the jump skips needs destroying.
struct PngRows {
  // Four bytes per pixel, rows packed without padding.
  std::vector<std::uint8_t> pixels;
  // One pointer into pixels per row, so pixels must not be resized once these are filled.
  std::vector<png_bytep> rows;
};

// Reads the whole picture with libpng's full reader and its transforms to
// 8-bit RGBA: palettes and grey expanded, tRNS turned into alpha, 16-bit
// samples scaled (rounded) to 8 bits, grey copied to RGB, opaque alpha added
// where there is none, and the seven passes of an interlaced file put
// together by libpng's interlace handling. Samples keep their stored values:
// no gamma or colour-space conversion. Chunks after the image data are not
// read: the picture is whole once its rows are.
bool read_png(png_structp png, png_infop info, PngSource& src, PngRows& out, std::uint32_t& width,
              std::uint32_t& height, std::uint64_t max_bytes) {
  // Must come before any libpng call that can fail, since png_failed jumps back here. Nothing is
  // freed on this path: the caller owns png, info and the row buffers and releases them after
  // either outcome.
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_read_fn(png, &src, read_source);
  // Makes libpng itself refuse oversized sides while it parses the header, in addition to the
  // size_allowed check below.
  png_set_user_limits(png, kPictureSideLimit, kPictureSideLimit);
  png_set_chunk_malloc_max(png, kChunkLimit);
  png_read_info(png, info);
  const png_uint_32 w = png_get_image_width(png, info), h = png_get_image_height(png, info);
  // Repeated on the values libpng parsed, because these, not the ones from the earlier header
  // check, size the buffers below.
  if (!size_allowed(w, h, max_bytes)) return false;
  const int colour = png_get_color_type(png, info);
  const int depth = png_get_bit_depth(png, info);
  if (colour == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (colour == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
  if (depth == 16) png_set_scale_16(png);
  if (colour == PNG_COLOR_TYPE_GRAY || colour == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
  png_set_add_alpha(png, 0xff, PNG_FILLER_AFTER);
  png_set_interlace_handling(png);
  // Applies the transforms requested above to info, so they must all be set before this call; only
  // afterwards does png_get_rowbytes describe the converted rows.
  png_read_update_info(png, info);
  const std::size_t stride = std::size_t{w} * 4;
  // libpng writes whole rows through bare pointers, so a row of any other length would not fit the
  // buffer. A picture 3 pixels wide must report 12 bytes.
  if (png_get_rowbytes(png, info) != stride) return false;
  out.pixels.resize(stride * h);
  out.rows.resize(h);
  // Row y starts y * stride bytes in: at width 3, row 2 starts at byte 24. An interlaced file
  // revisits the same rows on each pass, which is why the whole picture is kept in memory.
  for (png_uint_32 y = 0; y < h; ++y) out.rows[y] = out.pixels.data() + y * stride;
  png_read_image(png, out.rows.data());
  width = w;
  height = h;
  return true;
}

// Owns the libpng structures for one decode and destroys them whether read_png returned normally
// or through the jump. The caller's outputs are written only after success, so a failed decode
// leaves them as they were.
bool decode_source(PngSource& src, std::vector<std::uint8_t>& rgba, std::uint32_t& width, std::uint32_t& height,
                   std::uint64_t max_bytes) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_failed, png_warned);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return false;
  }
  PngRows rows;
  std::uint32_t w = 0, h = 0;
  const bool ok = read_png(png, info, src, rows, w, h, max_bytes);
  png_destroy_read_struct(&png, &info, nullptr);
  if (!ok) return false;
  width = w;
  height = h;
  // Hands over the pixel buffer without copying; the row pointers are dropped with rows.
  rgba = std::move(rows.pixels);
  return true;
}

// The first memory type allowed by bits whose properties include all of want.
bool find_memory_type(const gfx::VulkanContext& vk, std::uint32_t bits, VkMemoryPropertyFlags want,
                      std::uint32_t& index) {
  VkPhysicalDeviceMemoryProperties props{};
  vkGetPhysicalDeviceMemoryProperties(vk.physical_device, &props);
  for (std::uint32_t i = 0; i < props.memoryTypeCount; ++i) {
    // Bit i of bits stands for memory type i: with bits 0b0110, type 0 is skipped and types 1 and
    // 2 are considered. Comparing with want demands all of its flags, not just one of them.
    if ((bits & (1u << i)) && (props.memoryTypes[i].propertyFlags & want) == want) {
      index = i;
      return true;
    }
  }
  return false;
}

// The staging buffer, command pool and fence of one upload, released
// whatever happens.
struct UploadScratch {
  // First member, so that UploadScratch{device} sets it and leaves the other handles null. The
  // destructor skips null handles, which lets an upload stop at any step.
  VkDevice device;
  VkBuffer buffer = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  VkCommandPool pool = VK_NULL_HANDLE;
  VkFence fence = VK_NULL_HANDLE;
  ~UploadScratch() {
    if (fence) vkDestroyFence(device, fence, nullptr);
    // Frees the command buffer allocated from the pool as well, so that one has no handle here.
    if (pool) vkDestroyCommandPool(device, pool, nullptr);
    if (buffer) vkDestroyBuffer(device, buffer, nullptr);
    if (memory) vkFreeMemory(device, memory, nullptr);
  }
};

// Records the copy from the staging buffer to the image, submits it and blocks until the device
// has finished. Handles go straight into scratch, so an early return leaks nothing; true means the
// image is filled and ready for sampling.
bool record_and_submit(const gfx::VulkanContext& vk, UploadScratch& scratch, VkImage image, std::uint32_t width,
                       std::uint32_t height) {
  VkCommandPoolCreateInfo pi{};
  pi.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
  pi.flags = VK_COMMAND_POOL_CREATE_TRANSIENT_BIT;
  pi.queueFamilyIndex = vk.queue_family;
  if (vkCreateCommandPool(vk.device, &pi, nullptr, &scratch.pool) != VK_SUCCESS) return false;
  VkCommandBufferAllocateInfo ai{};
  ai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
  ai.commandPool = scratch.pool;
  ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  ai.commandBufferCount = 1;
  VkCommandBuffer cmd = VK_NULL_HANDLE;
  if (vkAllocateCommandBuffers(vk.device, &ai, &cmd) != VK_SUCCESS) return false;
  VkCommandBufferBeginInfo bi{};
  bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
  bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  if (vkBeginCommandBuffer(cmd, &bi) != VK_SUCCESS) return false;

  VkImageMemoryBarrier barrier{};
  barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
  barrier.srcAccessMask = 0;
  barrier.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
  // Undefined lets the driver discard the old contents, which is fine because the copy overwrites
  // the whole image. No earlier write needs waiting for, hence the zero source mask.
  barrier.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  barrier.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
  barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  barrier.image = image;
  barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0,
                       nullptr, 1, &barrier);
  // The row length and image height left at zero mean tightly packed rows, which matches the width
  // * 4 stride the decoder produces.
  VkBufferImageCopy copy{};
  copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  copy.imageExtent = {width, height, 1};
  vkCmdCopyBufferToImage(cmd, scratch.buffer, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &copy);
  // The same barrier is reused for the second transition: it makes the copy's writes visible to
  // fragment shader reads and leaves the image in the layout that upload_image names when
  // registering the texture.
  barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
  barrier.dstAccessMask = VK_ACCESS_SHADER_READ_BIT;
  barrier.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
  barrier.newLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
  vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, 0, 0, nullptr, 0,
                       nullptr, 1, &barrier);
  if (vkEndCommandBuffer(cmd) != VK_SUCCESS) return false;

  VkFenceCreateInfo fi{};
  fi.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
  if (vkCreateFence(vk.device, &fi, nullptr, &scratch.fence) != VK_SUCCESS) return false;
  VkSubmitInfo si{};
  si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
  si.commandBufferCount = 1;
  si.pCommandBuffers = &cmd;
  VkResult submitted;
  {
    // Stays empty when the context has no queue mutex. The lock covers only the submission,
    // because a Vulkan queue must not be used by two threads at once; waiting on the fence needs
    // no lock, so other threads can submit meanwhile.
    std::unique_lock<std::mutex> lock;
    if (vk.queue_mutex) lock = std::unique_lock<std::mutex>(*vk.queue_mutex);
    submitted = vkQueueSubmit(vk.queue, 1, &si, scratch.fence);
  }
  if (submitted != VK_SUCCESS) return false;
  return vkWaitForFences(vk.device, 1, &scratch.fence, VK_TRUE, UINT64_MAX) == VK_SUCCESS;
}

}  // namespace

bool png_header(const std::uint8_t* data, std::size_t size, std::uint32_t& width, std::uint32_t& height) {
  // The length test comes first so that the fixed offsets below stay inside the block. Width sits
  // at bytes 16 to 19 and height at 20 to 23, ending exactly at kHeaderBytes, 24.
  if (size < kHeaderBytes || std::memcmp(data, kPngSignature, sizeof kPngSignature) != 0) return false;
  // An IHDR chunk has 13 bytes of data and must be the first chunk. Its sides are not judged here,
  // so zero can come back; callers pass them to size_allowed.
  if (be32(data + 8) != 13 || std::memcmp(data + 12, "IHDR", 4) != 0) return false;
  width = be32(data + 16);
  height = be32(data + 20);
  return true;
}

bool decode_png(const std::uint8_t* data, std::size_t size, std::vector<std::uint8_t>& rgba, std::uint32_t& width,
                std::uint32_t& height, std::uint64_t max_bytes) {
  // Kept local so that a refusal leaves the caller's width and height alone.
  std::uint32_t w = 0, h = 0;
  if (!png_header(data, size, w, h) || !size_allowed(w, h, max_bytes)) return false;
  PngSource src;
  src.data = data;
  src.size = size;
  return decode_source(src, rgba, width, height, max_bytes);
}

bool decode_image(const std::filesystem::path& file, std::vector<std::uint8_t>& rgba, std::uint32_t& width,
                  std::uint32_t& height, std::uint64_t max_bytes) {
  // Opened without blocking so that a pipe or device under a picture's name
  // cannot stall the launcher; only regular files are read.
  const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  // Asks about the open descriptor, not the path, so the answer concerns the very file that will
  // be read even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  // On success the stream owns the descriptor and fclose closes both; only when this fails must
  // the descriptor be closed by hand.
  std::FILE* f = ::fdopen(fd, "rb");
  if (!f) {
    ::close(fd);
    return false;
  }
  std::uint8_t head[kHeaderBytes];
  std::uint32_t w = 0, h = 0;
  // The steps depend on each other from left to right: a file shorter than 24 bytes stops at the
  // read. The final rewind is needed because libpng reads the signature itself.
  const bool head_ok = std::fread(head, 1, sizeof head, f) == sizeof head && png_header(head, sizeof head, w, h) &&
                       size_allowed(w, h, max_bytes) && std::fseek(f, 0, SEEK_SET) == 0;
  bool ok = false;
  if (head_ok) {
    PngSource src;
    src.file = f;
    ok = decode_source(src, rgba, width, height, max_bytes);
  }
  std::fclose(f);
  return ok;
}

bool upload_image(const gfx::VulkanContext& vk, const std::vector<std::uint8_t>& rgba, std::uint32_t width,
                  std::uint32_t height, VkSampler sampler, LauncherImage& out) {
  // The exact size match guarantees that the copy command never reads beyond the staging buffer: a
  // 2 x 3 picture must bring 24 bytes.
  if (!vk.device || width == 0 || height == 0 || rgba.size() != std::size_t{width} * height * 4) return false;
  LauncherImage made;
  const VkImageCreateInfo ii =
      gfx::rgba_image_info(width, height, VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT);
  if (vkCreateImage(vk.device, &ii, nullptr, &made.image) != VK_SUCCESS) return false;

  // Usable at every later step, since destroy_image skips the handles that are still null.
  auto fail = [&] {
    destroy_image(vk.device, made);
    return false;
  };
  VkMemoryRequirements req{};
  vkGetImageMemoryRequirements(vk.device, made.image, &req);
  VkMemoryAllocateInfo mi{};
  mi.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
  mi.allocationSize = req.size;
  if (!find_memory_type(vk, req.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, mi.memoryTypeIndex) ||
      vkAllocateMemory(vk.device, &mi, nullptr, &made.memory) != VK_SUCCESS ||
      vkBindImageMemory(vk.device, made.image, made.memory, 0) != VK_SUCCESS) {
    return fail();
  }

  {
    // The scope ends the staging objects' life as soon as the copy is done, before the view is
    // made.
    UploadScratch scratch{vk.device};
    VkBufferCreateInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bi.size = rgba.size();
    bi.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
    bi.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    if (vkCreateBuffer(vk.device, &bi, nullptr, &scratch.buffer) != VK_SUCCESS) return fail();
    VkMemoryRequirements breq{};
    vkGetBufferMemoryRequirements(vk.device, scratch.buffer, &breq);
    VkMemoryAllocateInfo bmi{};
    bmi.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    // The driver may require more than the pixel bytes, so its figure is used for the allocation.
    bmi.allocationSize = breq.size;
    if (!find_memory_type(vk, breq.memoryTypeBits,
                          VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT,
                          bmi.memoryTypeIndex) ||
        vkAllocateMemory(vk.device, &bmi, nullptr, &scratch.memory) != VK_SUCCESS ||
        vkBindBufferMemory(vk.device, scratch.buffer, scratch.memory, 0) != VK_SUCCESS) {
      return fail();
    }
    void* mapped = nullptr;
    if (vkMapMemory(vk.device, scratch.memory, 0, VK_WHOLE_SIZE, 0, &mapped) != VK_SUCCESS) return fail();
    // Host-coherent memory needs no explicit flush: the write is visible to the device once the
    // work is submitted.
    std::memcpy(mapped, rgba.data(), rgba.size());
    vkUnmapMemory(vk.device, scratch.memory);
    if (!record_and_submit(vk, scratch, made.image, width, height)) {
      // A submission that may still run must finish before its objects go.
      if (scratch.fence) vkWaitForFences(vk.device, 1, &scratch.fence, VK_TRUE, UINT64_MAX);
      return fail();
    }
  }

  VkImageViewCreateInfo vi{};
  vi.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
  vi.image = made.image;
  vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
  vi.format = VK_FORMAT_R8G8B8A8_UNORM;
  vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  if (vkCreateImageView(vk.device, &vi, nullptr, &made.view) != VK_SUCCESS) return fail();
  made.texture = ImGui_ImplVulkan_AddTexture(sampler, made.view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
  if (!made.texture) return fail();
  made.size = ImVec2(static_cast<float>(width), static_cast<float>(height));
  // LauncherImage has no destructor, so this plain copy of handles passes ownership to out.
  out = made;
  return true;
}

// Goes from user to used: the texture refers to the view, the view to the image, and the image to
// its memory. Zeroing the record makes a second call do nothing. The ImGui Vulkan backend must
// still be running to take the texture back.
void destroy_image(VkDevice device, LauncherImage& image) {
  if (image.texture) ImGui_ImplVulkan_RemoveTexture(image.texture);
  if (image.view) vkDestroyImageView(device, image.view, nullptr);
  if (image.image) vkDestroyImage(device, image.image, nullptr);
  if (image.memory) vkFreeMemory(device, image.memory, nullptr);
  image = LauncherImage{};
}

// The first request for a path decodes and uploads on the calling thread, blocking until the copy
// ends; later ones are a lookup. The result is borrowed from the cache, and std::map keeps its
// address stable while other pictures are added.
const LauncherImage* PictureCache::get(const std::filesystem::path& file, const gfx::VulkanContext& vk,
                                       VkSampler sampler) {
  if (file.empty()) return nullptr;
  if (failed_pictures.count(file)) return nullptr;
  if (auto it = pictures.find(file); it != pictures.end()) return &it->second;
  std::vector<std::uint8_t> rgba;
  std::uint32_t width = 0, height = 0;
  LauncherImage made;
  // The guard avoids unsigned wrap-around if budget is lowered below bytes. After one 1920 x 1080
  // picture (8294400 bytes) the default budget leaves 260141056; with 0 left, size_allowed refuses
  // every picture.
  const std::uint64_t left = budget > bytes ? budget - bytes : 0;
  // The count is tested first, so with 48 pictures held the file is not even opened.
  if (pictures.size() >= kPictureLimit || !decode_image(file, rgba, width, height, left) ||
      !upload_image(vk, rgba, width, height, sampler, made)) {
    failed_pictures.insert(file);
    return nullptr;
  }
  // Counted only after a successful upload, so failures use up no budget.
  bytes += rgba.size();
  return &pictures.emplace(file, made).first->second;
}

// Afterwards the cache can be used again, and paths that had failed get a new try. The budget
// setting is kept.
void PictureCache::destroy_all(VkDevice device) {
  for (auto& [path, image] : pictures) destroy_image(device, image);
  pictures.clear();
  failed_pictures.clear();
  bytes = 0;
}

}  // namespace zorv::boot
