// The presenter's state, kept out of the public header so that callers need
// not include SDL. Only the presenter and its tests include this file.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <vulkan/vulkan.h>

#include "gfx/vk/presenter.h"

struct SDL_Window;

namespace zorv::gfx {

struct Presenter::Impl {
  SDL_Window* window = nullptr;
  VkInstance instance = VK_NULL_HANDLE;
  VkSurfaceKHR surface = VK_NULL_HANDLE;
  VkPhysicalDevice physical_device = VK_NULL_HANDLE;
  VkDevice device = VK_NULL_HANDLE;
  std::uint32_t queue_family = 0;
  VkQueue queue = VK_NULL_HANDLE;
  VkSwapchainKHR swapchain = VK_NULL_HANDLE;
  VkFormat surface_format = VK_FORMAT_B8G8R8A8_UNORM;
  bool format_logged = false;
  VkExtent2D extent{0, 0};
  std::vector<VkImage> images;
  std::vector<VkImageView> views;
  Overlay overlay;
  std::atomic<std::int64_t> last_image_ms{-1000000};
  std::string capture_path;
  std::vector<VkSemaphore> render_done;
  VkCommandPool command_pool = VK_NULL_HANDLE;
  VkCommandBuffer commands[2] = {VK_NULL_HANDLE, VK_NULL_HANDLE};
  VkSemaphore image_ready[2] = {VK_NULL_HANDLE, VK_NULL_HANDLE};
  VkFence in_flight[2] = {VK_NULL_HANDLE, VK_NULL_HANDLE};
  std::uint32_t frame_slot = 0;
  VkPresentModeKHR present_mode = VK_PRESENT_MODE_FIFO_KHR;
  std::string device_name;
  std::mutex mutex;
  VulkanContext vk;
  std::atomic<std::uint64_t> frames_presented{0};
  std::atomic<bool> sharp_scaling{false};
  int display_mode = 0;
  int fullscreen_mode = 1;
  bool swapchain_dirty = false;
  VkBuffer source_buffer = VK_NULL_HANDLE;
  VkDeviceMemory source_buffer_memory = VK_NULL_HANDLE;
  VkDeviceMemory source_image_memory = VK_NULL_HANDLE;
  void* source_mapped = nullptr;
  VkImage source_image = VK_NULL_HANDLE;
  std::uint32_t source_width = 0, source_height = 0;
  // The swapchain images can be read back (screenshots need it).
  bool swapchain_transfer_src = false;
  // Largest 2D image side the device accepts; sources beyond it are refused.
  std::uint32_t max_image_dimension = 0;

  std::uint32_t memory_type(std::uint32_t allowed, VkMemoryPropertyFlags flags) const;
  bool create_swapchain(std::string& err);
  void destroy_swapchain();
  bool ensure_source(std::uint32_t w, std::uint32_t h);
  void destroy_source();
  void write_capture(std::string const& path, VkBuffer buffer, VkDeviceMemory memory);
  void set_display_mode(int mode);
};

}  // namespace zorv::gfx
