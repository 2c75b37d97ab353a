// Launcher pictures: PNG decoding through libpng (header checked first),
// the upload into a Vulkan image and the cache by path.
#include "boot/launcher/pictures.h"

#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <imgui_impl_vulkan.h>

#include <cstdio>
#include <cstring>
#include <mutex>

namespace zorv::boot {

namespace {

constexpr std::uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
// Signature, chunk length, chunk type, width and height.
constexpr std::size_t kHeaderBytes = 8 + 4 + 4 + 4 + 4;

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// Sides and pixel bytes a picture may have.
bool size_allowed(std::uint32_t width, std::uint32_t height, std::uint64_t max_bytes) {
  if (width < 1 || width > kPictureSideLimit || height < 1 || height > kPictureSideLimit) return false;
  return std::uint64_t{width} * height * 4 <= max_bytes;
}

// Decodes with libpng's simplified reader, already begun on the image.
bool finish_decode(png_image& image, std::vector<std::uint8_t>& rgba, std::uint32_t& width, std::uint32_t& height,
                   std::uint64_t max_bytes) {
  if (!size_allowed(image.width, image.height, max_bytes)) {
    png_image_free(&image);
    return false;
  }
  image.format = PNG_FORMAT_RGBA;
  // 16-bit samples without colour-space chunks are sRGB like every other
  // depth; libpng would otherwise take them for linear light and brighten
  // them on the way to 8 bits.
  image.flags |= PNG_IMAGE_FLAG_16BIT_sRGB;
  const std::size_t stride = std::size_t{image.width} * 4;
  std::vector<std::uint8_t> pixels(stride * image.height);
  if (!png_image_finish_read(&image, nullptr, pixels.data(), static_cast<png_int_32>(stride), nullptr)) {
    png_image_free(&image);
    return false;
  }
  png_image_free(&image);
  width = image.width;
  height = image.height;
  rgba = std::move(pixels);
  return true;
}

// The first memory type allowed by bits whose properties include all of want.
bool find_memory_type(const gfx::VulkanContext& vk, std::uint32_t bits, VkMemoryPropertyFlags want,
                      std::uint32_t& index) {
  VkPhysicalDeviceMemoryProperties props{};
  vkGetPhysicalDeviceMemoryProperties(vk.physical_device, &props);
  for (std::uint32_t i = 0; i < props.memoryTypeCount; ++i) {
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
  VkDevice device;
  VkBuffer buffer = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  VkCommandPool pool = VK_NULL_HANDLE;
  VkFence fence = VK_NULL_HANDLE;
  ~UploadScratch() {
    if (fence) vkDestroyFence(device, fence, nullptr);
    if (pool) vkDestroyCommandPool(device, pool, nullptr);
    if (buffer) vkDestroyBuffer(device, buffer, nullptr);
    if (memory) vkFreeMemory(device, memory, nullptr);
  }
};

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
  barrier.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  barrier.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
  barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  barrier.image = image;
  barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0,
                       nullptr, 1, &barrier);
  VkBufferImageCopy copy{};
  copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  copy.imageExtent = {width, height, 1};
  vkCmdCopyBufferToImage(cmd, scratch.buffer, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &copy);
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
    std::unique_lock<std::mutex> lock;
    if (vk.queue_mutex) lock = std::unique_lock<std::mutex>(*vk.queue_mutex);
    submitted = vkQueueSubmit(vk.queue, 1, &si, scratch.fence);
  }
  if (submitted != VK_SUCCESS) return false;
  return vkWaitForFences(vk.device, 1, &scratch.fence, VK_TRUE, UINT64_MAX) == VK_SUCCESS;
}

}  // namespace

bool png_header(const std::uint8_t* data, std::size_t size, std::uint32_t& width, std::uint32_t& height) {
  if (size < kHeaderBytes || std::memcmp(data, kPngSignature, sizeof kPngSignature) != 0) return false;
  if (be32(data + 8) != 13 || std::memcmp(data + 12, "IHDR", 4) != 0) return false;
  width = be32(data + 16);
  height = be32(data + 20);
  return true;
}

bool decode_png(const std::uint8_t* data, std::size_t size, std::vector<std::uint8_t>& rgba, std::uint32_t& width,
                std::uint32_t& height, std::uint64_t max_bytes) {
  std::uint32_t w = 0, h = 0;
  if (!png_header(data, size, w, h) || !size_allowed(w, h, max_bytes)) return false;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, data, size)) {
    png_image_free(&image);
    return false;
  }
  return finish_decode(image, rgba, width, height, max_bytes);
}

bool decode_image(const std::filesystem::path& file, std::vector<std::uint8_t>& rgba, std::uint32_t& width,
                  std::uint32_t& height, std::uint64_t max_bytes) {
  // Opened without blocking so that a pipe or device under a picture's name
  // cannot stall the launcher; only regular files are read.
  const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  std::FILE* f = ::fdopen(fd, "rb");
  if (!f) {
    ::close(fd);
    return false;
  }
  std::uint8_t head[kHeaderBytes];
  std::uint32_t w = 0, h = 0;
  const bool head_ok = std::fread(head, 1, sizeof head, f) == sizeof head && png_header(head, sizeof head, w, h) &&
                       size_allowed(w, h, max_bytes) && std::fseek(f, 0, SEEK_SET) == 0;
  bool ok = false;
  if (head_ok) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_stdio(&image, f)) {
      ok = finish_decode(image, rgba, width, height, max_bytes);
    } else {
      png_image_free(&image);
    }
  }
  std::fclose(f);
  return ok;
}

bool upload_image(const gfx::VulkanContext& vk, const std::vector<std::uint8_t>& rgba, std::uint32_t width,
                  std::uint32_t height, VkSampler sampler, LauncherImage& out) {
  if (!vk.device || width == 0 || height == 0 || rgba.size() != std::size_t{width} * height * 4) return false;
  LauncherImage made;
  const VkImageCreateInfo ii =
      gfx::rgba_image_info(width, height, VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT);
  if (vkCreateImage(vk.device, &ii, nullptr, &made.image) != VK_SUCCESS) return false;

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
  out = made;
  return true;
}

void destroy_image(VkDevice device, LauncherImage& image) {
  if (image.texture) ImGui_ImplVulkan_RemoveTexture(image.texture);
  if (image.view) vkDestroyImageView(device, image.view, nullptr);
  if (image.image) vkDestroyImage(device, image.image, nullptr);
  if (image.memory) vkFreeMemory(device, image.memory, nullptr);
  image = LauncherImage{};
}

const LauncherImage* PictureCache::get(const std::filesystem::path& file, const gfx::VulkanContext& vk,
                                       VkSampler sampler) {
  if (file.empty()) return nullptr;
  if (failed_pictures.count(file)) return nullptr;
  if (auto it = pictures.find(file); it != pictures.end()) return &it->second;
  std::vector<std::uint8_t> rgba;
  std::uint32_t width = 0, height = 0;
  LauncherImage made;
  const std::uint64_t left = budget > bytes ? budget - bytes : 0;
  if (pictures.size() >= kPictureLimit || !decode_image(file, rgba, width, height, left) ||
      !upload_image(vk, rgba, width, height, sampler, made)) {
    failed_pictures.insert(file);
    return nullptr;
  }
  bytes += rgba.size();
  return &pictures.emplace(file, made).first->second;
}

void PictureCache::destroy_all(VkDevice device) {
  for (auto& [path, image] : pictures) destroy_image(device, image);
  pictures.clear();
  failed_pictures.clear();
  bytes = 0;
}

}  // namespace zorv::boot
