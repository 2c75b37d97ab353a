// Launcher pictures: PNG files decoded to 8-bit RGBA, uploaded once into a
// Vulkan image on the presenter's device and registered with the ImGui
// Vulkan backend as textures, cached by path for the launcher's life.
#pragma once

#include <vulkan/vulkan.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <vector>

#include <imgui.h>

#include "gfx/vk/vulkan_context.h"

namespace zorv::boot {

// One uploaded picture; all zero is empty.
struct LauncherImage {
  VkImage image = VK_NULL_HANDLE;          // R8G8B8A8_UNORM, shader-read layout after upload
  VkDeviceMemory memory = VK_NULL_HANDLE;  // device-local, bound to image
  VkImageView view = VK_NULL_HANDLE;
  VkDescriptorSet texture = VK_NULL_HANDLE;  // the ImGui texture id
  ImVec2 size{0, 0};                         // pixels
};

// Each side of a picture lies in 1..kPictureSideLimit pixels.
inline constexpr std::uint32_t kPictureSideLimit = 8192;
// At most this many pictures are held.
inline constexpr std::size_t kPictureLimit = 48;
// The pictures together hold at most this many bytes of pixels on the
// device (one picture of the largest size fits).
inline constexpr std::uint64_t kPictureBudget = std::uint64_t{kPictureSideLimit} * kPictureSideLimit * 4;

// Reads the PNG signature and the IHDR chunk that must follow it; false
// when the bytes do not start that way.
bool png_header(const std::uint8_t* data, std::size_t size, std::uint32_t& width, std::uint32_t& height);

// Decodes a PNG held in memory into RGBA rows (top to bottom, bytes R, G, B,
// A). The header is read first: sides outside 1..kPictureSideLimit, or more
// than max_bytes of pixels, are refused before anything is decoded. On
// failure the outputs are untouched.
bool decode_png(const std::uint8_t* data, std::size_t size, std::vector<std::uint8_t>& rgba, std::uint32_t& width,
                std::uint32_t& height, std::uint64_t max_bytes = kPictureBudget);

// The same for a file: false when it is not a regular file, cannot be read
// or is not a PNG that decodes.
bool decode_image(const std::filesystem::path& file, std::vector<std::uint8_t>& rgba, std::uint32_t& width,
                  std::uint32_t& height, std::uint64_t max_bytes = kPictureBudget);

// Uploads the pixels (width x height x 4 bytes) into a new image on the
// context's device, waits for the copy and registers the texture with the
// ImGui Vulkan backend. On failure everything made is released and out is
// empty.
bool upload_image(const gfx::VulkanContext& vk, const std::vector<std::uint8_t>& rgba, std::uint32_t width,
                  std::uint32_t height, VkSampler sampler, LauncherImage& out);

// Releases what the record holds and zeroes it; safe on an empty or half
// filled record.
void destroy_image(VkDevice device, LauncherImage& image);

// The launcher's pictures by path. A path that failed (decode, upload, a
// full cache or an exhausted budget) is never tried again; an empty path is
// no picture and is not recorded. Entries stay until destroy_all, so a
// pointer to one stays valid.
struct PictureCache {
  std::map<std::filesystem::path, LauncherImage> pictures;
  std::set<std::filesystem::path> failed_pictures;
  std::uint64_t bytes = 0;                // pixel bytes of the held pictures
  std::uint64_t budget = kPictureBudget;  // most pixel bytes held at once

  const LauncherImage* get(const std::filesystem::path& file, const gfx::VulkanContext& vk, VkSampler sampler);
  // Destroys every picture (the device must be idle) and forgets the paths.
  void destroy_all(VkDevice device);
};

}  // namespace zorv::boot
