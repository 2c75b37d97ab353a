// The renderer behind the GX2 front end. The front end calls it synchronously
// on the guest thread that holds the GX2 state lock (launcher switches and the
// precompile step excepted) and never touches the GPU itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gfx/gx2_records.h"
#include "gfx/vk/vulkan_context.h"

namespace zorv::gfx {

class Renderer {
 public:
  virtual ~Renderer() = default;

  // Surface work; false: nothing was done and the caller works on guest
  // memory.
  virtual bool clear_color(GuestSurface const& target, float const rgba[4]) = 0;
  virtual bool clear_depth_stencil(GuestSurface const& target, float depth, std::uint32_t stencil,
                                   std::uint32_t flags) = 0;
  virtual bool copy_surface(GuestSurface const& src, std::uint32_t src_slice, GuestSurface const& dst,
                            std::uint32_t dst_slice) = 0;
  virtual bool scan_out(GuestSurface const& source, bool gamepad) = 0;
  // 0 hidden, 1 picture-in-picture, 2 GamePad only.
  virtual void set_gamepad_view(int view) = 0;
  virtual void draw(DrawState const& state, DrawCall const& call) = 0;
  virtual FrameImage end_frame() = 0;
  virtual bool read_tv(std::vector<std::uint8_t>& rgba, std::uint32_t& width, std::uint32_t& height) = 0;
  virtual bool read_target(std::uint32_t address, std::vector<std::uint8_t>& rgba, std::uint32_t& width,
                           std::uint32_t& height) = 0;
  virtual std::string stats() const = 0;
  virtual std::vector<TargetRange> target_ranges() const = 0;
  virtual void set_trace(bool on) = 0;
  virtual std::string take_trace() = 0;
  virtual std::size_t precompile(std::function<void(std::size_t done, std::size_t total)> const& progress) = 0;
  virtual void save_caches() = 0;
  // Launcher switches, from the launcher's thread while a guest thread renders.
  virtual void set_effects(bool fen_look, bool ambient_occlusion, bool depth_of_field, bool vignette,
                           bool global_illumination) = 0;
  virtual void set_texture_packs(bool on) = 0;
  virtual void set_texture_dump(bool on) = 0;
  virtual std::uint64_t texture_dumps() const = 0;

  // The Vulkan renderer on the presenter's device, or null with error set.
  static std::unique_ptr<Renderer> create(VulkanContext const& vk, std::uint8_t* base,
                                          std::filesystem::path const& shader_dir, std::string* error);
};

}  // namespace zorv::gfx
