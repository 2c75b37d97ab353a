// What the presenter lends to the renderer, the launcher and the GX2
// registration: the one device and its one queue. Borrowers never destroy any
// of these objects; the presenter outlives them all.
#pragma once

#include <cstdint>
#include <mutex>

#include <vulkan/vulkan.h>

namespace zorv::gfx {

struct VulkanContext {
  VkInstance instance = VK_NULL_HANDLE;
  VkPhysicalDevice physical_device = VK_NULL_HANDLE;
  VkDevice device = VK_NULL_HANDLE;
  // The only queue; every submission to it and every present holds
  // *queue_mutex.
  VkQueue queue = VK_NULL_HANDLE;
  std::uint32_t queue_family = 0;
  std::mutex* queue_mutex = nullptr;
  bool depth_clip_control = false;        // VK_EXT_depth_clip_control enabled with its feature
  bool depth_range_unrestricted = false;  // VK_EXT_depth_range_unrestricted enabled
  bool depth_bias_clamp = false;          // core depthBiasClamp enabled
  // VK_SAMPLER_ADDRESS_MODE_MIRROR_CLAMP_TO_EDGE may be used (core 1.2 feature
  // or its extension enabled).
  bool sampler_mirror_clamp_to_edge = false;
  std::uint32_t api_version = 0;
};

// A 2D RGBA8 image of one level and one layer in optimal tiling, made for
// the given usage and starting undefined: the pictures the presenter and the
// launcher upload.
inline VkImageCreateInfo rgba_image_info(std::uint32_t width, std::uint32_t height, VkImageUsageFlags usage) {
  VkImageCreateInfo ii{};
  ii.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
  ii.imageType = VK_IMAGE_TYPE_2D;
  ii.format = VK_FORMAT_R8G8B8A8_UNORM;
  ii.extent = {width, height, 1};
  ii.mipLevels = 1;
  ii.arrayLayers = 1;
  ii.samples = VK_SAMPLE_COUNT_1_BIT;
  ii.tiling = VK_IMAGE_TILING_OPTIMAL;
  ii.usage = usage;
  ii.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  ii.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  return ii;
}

}  // namespace zorv::gfx
