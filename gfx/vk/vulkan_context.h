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

}  // namespace zorv::gfx
