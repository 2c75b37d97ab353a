// The presenter: window, Vulkan instance, the one device and queue, and the
// swapchain. Every image that reaches the screen goes through present(): clear,
// fit the source with its aspect ratio kept, draw the overlay, optionally read
// the result back into a BMP screenshot, present.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <vulkan/vulkan.h>

#include "gfx/vk/vulkan_context.h"

namespace zorv::gfx {

class Presenter {
 public:
  using Overlay = std::function<void(VkCommandBuffer, VkExtent2D)>;
  // Receives every polled SDL event (an SDL_Event const*) before the
  // presenter looks at it.
  using EventHook = void (*)(void const* sdl_event);

  Presenter();
  ~Presenter();
  Presenter(Presenter const&) = delete;
  Presenter& operator=(Presenter const&) = delete;

  // Opens the window (unless headless), the instance and the device, and the
  // swapchain. On false, error holds the reason.
  bool init(std::string const& title, int width, int height, bool headless);

  // Handles the queued window events; false when the user closed the window
  // or quit. True at once without a window.
  bool pump_events();

  void present_clear(float r, float g, float b);
  // Tightly packed R8G8B8A8 rows, top row first.
  void present_image(std::uint8_t const* pixels, std::uint32_t w, std::uint32_t h);
  // The renderer's finished image, in TRANSFER_SRC_OPTIMAL with its writes
  // submitted to the same queue.
  void present_vk_image(VkImage image, std::uint32_t w, std::uint32_t h);
  void present(std::uint8_t const* pixels, VkImage image, std::uint32_t w, std::uint32_t h, float r, float g,
               float b);

  // Drawn on every presented image inside a rendering scope on the swapchain
  // image; it records draw commands only, runs under the presenter lock and
  // must not take it. An empty callable removes the overlay.
  void set_overlay(Overlay overlay);
  // The next present writes its final image to path as a 32-bit BMP.
  void capture(std::string const& path);
  bool showing_image(int ms) const;
  void refresh_swapchain();
  // 0 windowed, 1 borderless fullscreen, 2 fullscreen.
  void set_display_mode(int mode);
  void toggle_fullscreen();
  void set_sharp_scaling(bool on);
  void set_window_size(int w, int h);

  VulkanContext const& vk() const;
  void* window_handle() const;  // SDL_Window*, null when headless
  std::string const& device_name() const;
  double refresh_rate() const;
  VkFormat surface_format() const;
  std::uint64_t frames_presented() const;

  struct Impl;
  std::unique_ptr<Impl> impl;
  std::string error;
  EventHook event_hook = nullptr;
};

}  // namespace zorv::gfx
