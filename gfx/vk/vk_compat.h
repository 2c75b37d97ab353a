// Vulkan compatibility layer: the one place that knows whether the device has
// dynamic rendering and synchronization2. Callers always record with the
// dynamic-rendering and synchronization2 structures; without those facilities
// the layer emulates rendering scopes with cached render passes and
// framebuffers and translates barriers to classic ones.
#pragma once

#include <cstdint>
#include <vector>

#include <vulkan/vulkan.h>

namespace zorv::gfx::vkc {

// Render-pass-relevant description of one attachment. A format of 0 marks an
// unused colour slot.
struct Att {
  std::uint32_t format = 0;
  std::uint32_t load_op = 0;
  std::uint32_t stencil_load_op = 0;
  std::uint32_t store_op = 0;
  std::uint32_t stencil_store_op = 0;
  std::uint32_t layout = 0;
};

// Stores the device and looks up the entry points. core13: the device was set
// up with the Vulkan 1.3 core facilities. dynamic_rendering and
// synchronization2: those facilities were enabled (core or extension); the
// barrier entry point is looked up only with synchronization2, so that a
// device whose driver returns it anyway still gets classic barriers when the
// feature is off. geometry_shader: the geometryShader feature is enabled, so
// translated barriers may name the geometry stage.
void init(VkDevice device, bool core13, bool dynamic_rendering, bool synchronization2,
          bool geometry_shader);

// Destroys every cached framebuffer, then every cached render pass. Called
// once the device is idle, before it is destroyed.
void shutdown();

bool dynamic_rendering();

// Begins a rendering scope. colour_formats has one entry per colour
// attachment of info; depth_format is the depth/stencil image's format
// (VK_FORMAT_UNDEFINED when none). Both are used on the render-pass path only.
// Returns false when the render pass or framebuffer could not be made: then
// nothing was recorded, and the caller must skip the scope (no draws, no
// cmd_end_rendering).
bool cmd_begin_rendering(VkCommandBuffer cmd, VkRenderingInfo const& info,
                         VkFormat const* colour_formats, VkFormat depth_format);
void cmd_end_rendering(VkCommandBuffer cmd);

void cmd_pipeline_barrier2(VkCommandBuffer cmd, VkDependencyInfo const& info);

// Null when dynamic rendering is in use; else the cached render pass that is
// compatible with pipelines of this rendering info (null when it cannot be
// made).
VkRenderPass render_pass_for(VkPipelineRenderingCreateInfo const& info);

// Prepares a pipeline create info for the current path. Returns false when a
// render pass was needed and could not be made (the pipeline must not be
// created then).
bool pipeline_rendering(VkGraphicsPipelineCreateInfo& pipeline,
                        VkPipelineRenderingCreateInfo const& rendering);

// Destroys every cached framebuffer that uses view. Must be called before the
// view is destroyed.
void forget_view(VkImageView view);

// Submits one batch with fence. A submission that fails must not leave the
// fence unsignalled, or the next wait on it would never return: the batch's
// wait semaphores are then consumed by an empty batch that signals the fence,
// and when even that fails the fence is replaced by a new, signalled one.
// Returns the result of the real submission. The caller holds the queue lock.
VkResult queue_submit(VkDevice device, VkQueue queue, VkSubmitInfo const& info, VkFence& fence);

namespace detail {

// The classic-barrier translation of synchronization2 masks.
VkPipelineStageFlags map_stages(std::uint64_t mask, bool geometry_shader);
VkAccessFlags map_access(std::uint64_t mask);

// The Vulkan calls the render-pass path and the barrier translation make.
// Tests replace them to observe what is created and recorded; the defaults
// are the loader's functions.
struct Functions {
  PFN_vkCreateRenderPass create_render_pass;
  PFN_vkDestroyRenderPass destroy_render_pass;
  PFN_vkCreateFramebuffer create_framebuffer;
  PFN_vkDestroyFramebuffer destroy_framebuffer;
  PFN_vkCmdBeginRenderPass cmd_begin_render_pass;
  PFN_vkCmdEndRenderPass cmd_end_render_pass;
  PFN_vkCmdPipelineBarrier cmd_pipeline_barrier;
  PFN_vkQueueSubmit queue_submit;
};
Functions default_functions();
void set_functions(Functions const& f);

// Sets the state directly, without entry-point lookups (for tests driving the
// render-pass path and the translation with replaced functions).
void set_state(VkDevice device, bool dynamic, bool geometry_shader);

std::size_t render_pass_count();
std::size_t framebuffer_count();

}  // namespace detail

}  // namespace zorv::gfx::vkc
