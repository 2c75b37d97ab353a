// A small headless Vulkan harness for the emitter tests: draws one pixel with
// a translated pixel shader into a 1x1 RGBA32F target and reads the raw bits
// back. Vulkan is loaded at run time, so the test program needs no Vulkan
// link; it runs on Mesa's software device.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zorv::glsl_test {

class VkPixel {
 public:
  // Opens the loader, an instance and the CPU device (lavapipe). On failure
  // ok() is false and error() says why.
  VkPixel();
  ~VkPixel();
  VkPixel(const VkPixel&) = delete;
  VkPixel& operator=(const VkPixel&) = delete;

  bool ok() const;
  const std::string& error() const;
  std::string device_name() const;

  // Draws a full-screen triangle with the fragment module frag (descriptor
  // set 1: uniform block ubo at binding 0; push constants alpha_func = 7,
  // always pass) and returns the bits of the pixel's four channels. Returns
  // false with error() set on a Vulkan failure.
  bool draw(const std::vector<std::uint32_t>& frag, const std::vector<std::uint32_t>& ubo,
            std::array<std::uint32_t, 4>& out);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zorv::glsl_test
