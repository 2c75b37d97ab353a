/*
 * Routes rendering scopes, barriers and pipeline setup either to device entry points fetched by
 * init or to an emulation with classic Vulkan calls. g.dynamic decides for scopes and pipelines, a
 * non-null barrier entry for barriers. In the emulation a scope becomes a render pass key, then a
 * framebuffer key that contains the resulting render pass; objects missing from the two maps in g
 * are created under one mutex, and pipelines draw on the same render pass map. init must come
 * before recording, forget_view before a view dies, and shutdown before the device goes.
 * Submission with fence recovery does not depend on that choice.
 */
#include "gfx/vk/vk_compat.h"

#include <map>
#include <mutex>

namespace zorv::gfx::vkc {

namespace {

using Key = std::vector<std::uint64_t>;

// The mutex guards the two maps only. The other members are written and read without it, so init,
// set_state and set_functions must finish before other threads use the layer.
struct State {
  VkDevice device = VK_NULL_HANDLE;
  // Until init or set_state runs, this is true while the entry points are null, so
  // cmd_begin_rendering returns false and records nothing.
  bool dynamic = true;
  bool geometry_shader = false;
  PFN_vkCmdBeginRendering begin_rendering_entry = nullptr;
  PFN_vkCmdEndRendering end_rendering_entry = nullptr;
  PFN_vkCmdPipelineBarrier2 pipeline_barrier2_entry = nullptr;
  std::mutex mutex;
  std::map<Key, VkRenderPass> render_passes;
  std::map<Key, VkFramebuffer> framebuffers;
  detail::Functions fn = detail::default_functions();
};

State g;

// The whole of Att goes into the key. A field left out would let attachments that differ in it
// share one render pass.
void push_att(Key& key, Att const& a) {
  key.push_back(a.format);
  key.push_back(a.load_op);
  key.push_back(a.store_op);
  key.push_back(a.stencil_load_op);
  key.push_back(a.stencil_store_op);
  key.push_back(a.layout);
}

// Initial and final layout are both the layout used during the pass, so the render pass makes no
// layout transition. As with dynamic rendering, the image must already be in that layout, put
// there by the caller's barriers.
VkAttachmentDescription describe(Att const& a) {
  VkAttachmentDescription d{};
  d.format = static_cast<VkFormat>(a.format);
  d.samples = VK_SAMPLE_COUNT_1_BIT;
  d.loadOp = static_cast<VkAttachmentLoadOp>(a.load_op);
  d.storeOp = static_cast<VkAttachmentStoreOp>(a.store_op);
  d.stencilLoadOp = static_cast<VkAttachmentLoadOp>(a.stencil_load_op);
  d.stencilStoreOp = static_cast<VkAttachmentStoreOp>(a.stencil_store_op);
  d.initialLayout = static_cast<VkImageLayout>(a.layout);
  d.finalLayout = static_cast<VkImageLayout>(a.layout);
  return d;
}

// Render-pass cache lookup; the caller holds g.mutex. A failed creation is not
// stored, so the next lookup of the key tries again; null is returned then.
VkRenderPass render_pass_locked(std::vector<Att> const& colours, Att const* depth) {
  // Per-thread scratch keeps lookups free of allocations once warm.
  thread_local Key key;
  key.clear();
  // The leading colour count keeps keys of equal length apart: two colours without depth and one
  // colour with depth both give 1 + 6 * 2 = 13 entries, but start with 2 and 1.
  key.push_back(colours.size());
  for (Att const& a : colours) push_att(key, a);
  if (depth) push_att(key, *depth);
  auto it = g.render_passes.find(key);
  if (it != g.render_passes.end()) return it->second;

  std::vector<VkAttachmentDescription> descs;
  std::vector<VkAttachmentReference> colour_refs;
  descs.reserve(colours.size() + 1);
  colour_refs.reserve(colours.size());
  for (Att const& a : colours) {
    // An unused slot keeps its place among the references, so shader output locations still match,
    // but gets no description. With colour formats {A, 0, B} and a depth attachment, the
    // references are 0, unused, 1 and the depth index is 2. The framebuffer's views and the clear
    // values must follow this same packed order.
    if (a.format == 0) {
      colour_refs.push_back({VK_ATTACHMENT_UNUSED, VK_IMAGE_LAYOUT_UNDEFINED});
      continue;
    }
    colour_refs.push_back({static_cast<std::uint32_t>(descs.size()),
                           static_cast<VkImageLayout>(a.layout)});
    descs.push_back(describe(a));
  }
  VkAttachmentReference depth_ref{};
  if (depth) {
    depth_ref = {static_cast<std::uint32_t>(descs.size()),
                 static_cast<VkImageLayout>(depth->layout)};
    descs.push_back(describe(*depth));
  }
  VkSubpassDescription sub{};
  sub.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
  sub.colorAttachmentCount = static_cast<std::uint32_t>(colour_refs.size());
  sub.pColorAttachments = colour_refs.empty() ? nullptr : colour_refs.data();
  sub.pDepthStencilAttachment = depth ? &depth_ref : nullptr;
  VkRenderPassCreateInfo ci{};
  ci.sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO;
  ci.attachmentCount = static_cast<std::uint32_t>(descs.size());
  ci.pAttachments = descs.empty() ? nullptr : descs.data();
  ci.subpassCount = 1;
  ci.pSubpasses = &sub;
  VkRenderPass rp = VK_NULL_HANDLE;
  // A null handle counts as failure even when the call reports success, because callers recognise
  // failure by null.
  if (g.fn.create_render_pass(g.device, &ci, nullptr, &rp) != VK_SUCCESS || rp == VK_NULL_HANDLE)
    return VK_NULL_HANDLE;
  g.render_passes.emplace(key, rp);
  return rp;
}

// Emulates the start of a scope: collects the attachments, finds or creates the render pass and
// framebuffer, then begins the pass. Every return of false comes before the begin call, so a
// refused scope leaves nothing in the command buffer. views and clears grow together, one entry
// per attachment in use, and so match the attachment indices given out by render_pass_locked;
// colours also holds the unused slots.
bool begin_render_pass_path(VkCommandBuffer cmd, VkRenderingInfo const& info,
                            VkFormat const* colour_formats, VkFormat depth_format) {
  thread_local std::vector<Att> colours;
  thread_local std::vector<VkImageView> views;
  thread_local std::vector<VkClearValue> clears;
  colours.clear();
  views.clear();
  clears.clear();
  for (std::uint32_t i = 0; i < info.colorAttachmentCount; ++i) {
    VkRenderingAttachmentInfo const& c = info.pColorAttachments[i];
    if (c.imageView == VK_NULL_HANDLE) {
      colours.push_back(Att{});
      continue;
    }
    Att a;
    a.format = static_cast<std::uint32_t>(colour_formats ? colour_formats[i] : VK_FORMAT_UNDEFINED);
    // A view without a format would make the render pass and the framebuffer
    // disagree on the attachment count: refuse the scope.
    if (a.format == 0) return false;
    a.load_op = static_cast<std::uint32_t>(c.loadOp);
    a.store_op = static_cast<std::uint32_t>(c.storeOp);
    a.stencil_load_op = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    a.stencil_store_op = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    a.layout = static_cast<std::uint32_t>(c.imageLayout);
    colours.push_back(a);
    views.push_back(c.imageView);
    clears.push_back(c.clearValue);
  }

  VkRenderingAttachmentInfo const* d =
      info.pDepthAttachment && info.pDepthAttachment->imageView ? info.pDepthAttachment : nullptr;
  VkRenderingAttachmentInfo const* s =
      info.pStencilAttachment && info.pStencilAttachment->imageView ? info.pStencilAttachment : nullptr;
  Att depth;
  // Depth and stencil share one attachment, since a subpass has a single depth/stencil reference.
  // If both are given, the view and layout come from the depth side.
  bool has_depth = d || s;
  if (has_depth) {
    if (depth_format == VK_FORMAT_UNDEFINED) return false;
    depth.format = static_cast<std::uint32_t>(depth_format);
    // An aspect the scope does not name is loaded and stored, so its contents survive. In a
    // stencil-only scope the depth values pass through unchanged.
    depth.load_op = d ? d->loadOp : VK_ATTACHMENT_LOAD_OP_LOAD;
    depth.store_op = d ? d->storeOp : VK_ATTACHMENT_STORE_OP_STORE;
    depth.stencil_load_op = s ? s->loadOp : VK_ATTACHMENT_LOAD_OP_LOAD;
    depth.stencil_store_op = s ? s->storeOp : VK_ATTACHMENT_STORE_OP_STORE;
    depth.layout = static_cast<std::uint32_t>(d ? d->imageLayout : s->imageLayout);
    views.push_back(d ? d->imageView : s->imageView);
    VkClearValue cv{};
    cv.depthStencil.depth = d ? d->clearValue.depthStencil.depth : 0.0f;
    cv.depthStencil.stencil = s ? s->clearValue.depthStencil.stencil : 0u;
    clears.push_back(cv);
  }

  VkRenderPass rp = VK_NULL_HANDLE;
  VkFramebuffer fb = VK_NULL_HANDLE;
  // The framebuffer must reach from the image origin to the far edge of the render area: offset 16
  // with extent 64 needs width 80. The sum is made in 64 bits so that it cannot wrap. A negative
  // sum, such as offset -10 with extent 5, becomes a huge unsigned value and is refused by the
  // range check below.
  std::uint64_t width = static_cast<std::uint64_t>(static_cast<std::int64_t>(info.renderArea.offset.x) +
                                                   info.renderArea.extent.width);
  std::uint64_t height = static_cast<std::uint64_t>(static_cast<std::int64_t>(info.renderArea.offset.y) +
                                                    info.renderArea.extent.height);
  if (width == 0 || height == 0 || width > UINT32_MAX || height > UINT32_MAX) return false;
  {
    std::lock_guard lock(g.mutex);
    rp = render_pass_locked(colours, has_depth ? &depth : nullptr);
    if (rp == VK_NULL_HANDLE) return false;
    thread_local Key key;
    key.clear();
    // Key layout: render pass, width, height, layer count, then the views from index 4 on.
    // forget_view relies on that index, so a new field in front of the views means changing it
    // there too.
    key.push_back(reinterpret_cast<std::uint64_t>(rp));
    key.push_back(width);
    key.push_back(height);
    key.push_back(info.layerCount);
    for (VkImageView v : views) key.push_back(reinterpret_cast<std::uint64_t>(v));
    auto it = g.framebuffers.find(key);
    if (it != g.framebuffers.end()) {
      fb = it->second;
    } else {
      VkFramebufferCreateInfo ci{};
      ci.sType = VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO;
      ci.renderPass = rp;
      ci.attachmentCount = static_cast<std::uint32_t>(views.size());
      ci.pAttachments = views.empty() ? nullptr : views.data();
      ci.width = static_cast<std::uint32_t>(width);
      ci.height = static_cast<std::uint32_t>(height);
      // A framebuffer needs at least one layer, so a layer count of 0 is created as 1.
      ci.layers = info.layerCount ? info.layerCount : 1;
      if (g.fn.create_framebuffer(g.device, &ci, nullptr, &fb) != VK_SUCCESS || fb == VK_NULL_HANDLE)
        return false;
      g.framebuffers.emplace(key, fb);
    }
  }

  VkRenderPassBeginInfo bi{};
  bi.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
  bi.renderPass = rp;
  bi.framebuffer = fb;
  bi.renderArea = info.renderArea;
  bi.clearValueCount = static_cast<std::uint32_t>(clears.size());
  bi.pClearValues = clears.empty() ? nullptr : clears.data();
  g.fn.cmd_begin_render_pass(cmd, &bi, VK_SUBPASS_CONTENTS_INLINE);
  return true;
}

// Returns null when the device offers neither name. A null fallback means that only the first name
// is tried.
template <class T>
T lookup(VkDevice device, char const* name, char const* fallback) {
  PFN_vkVoidFunction f = vkGetDeviceProcAddr(device, name);
  if (!f && fallback) f = vkGetDeviceProcAddr(device, fallback);
  return reinterpret_cast<T>(f);
}

}  // namespace

namespace detail {

VkPipelineStageFlags map_stages(std::uint64_t mask, bool geometry_shader) {
  // The low 31 bits are carried over as they stand, because synchronization2 kept the classic
  // values there. The finer stages lie above bit 31 and would be lost, so the tests below widen
  // them to their classic stage: a mask of only the copy stage has no low bits and comes out as
  // the transfer stage. An empty mask gives 0, which the caller must replace.
  VkPipelineStageFlags out = static_cast<VkPipelineStageFlags>(mask & 0x7FFFFFFFull);
  if (mask & (VK_PIPELINE_STAGE_2_COPY_BIT | VK_PIPELINE_STAGE_2_RESOLVE_BIT | VK_PIPELINE_STAGE_2_BLIT_BIT |
              VK_PIPELINE_STAGE_2_CLEAR_BIT))
    out |= VK_PIPELINE_STAGE_TRANSFER_BIT;
  if (mask & (VK_PIPELINE_STAGE_2_INDEX_INPUT_BIT | VK_PIPELINE_STAGE_2_VERTEX_ATTRIBUTE_INPUT_BIT))
    out |= VK_PIPELINE_STAGE_VERTEX_INPUT_BIT;
  if (mask & VK_PIPELINE_STAGE_2_PRE_RASTERIZATION_SHADERS_BIT) {
    out |= VK_PIPELINE_STAGE_VERTEX_SHADER_BIT;
    // Naming the geometry stage in a barrier requires the geometryShader
    // feature; without it the vertex stage alone covers the pre-rasterisation
    // work the device can do.
    if (geometry_shader) out |= VK_PIPELINE_STAGE_GEOMETRY_SHADER_BIT;
  }
  return out;
}

// Works like map_stages: sampled and storage reads exist only in the high bits and both fall back
// to the general shader read, storage writes to the general shader write.
VkAccessFlags map_access(std::uint64_t mask) {
  VkAccessFlags out = static_cast<VkAccessFlags>(mask & 0x7FFFFFFFull);
  if (mask & (VK_ACCESS_2_SHADER_SAMPLED_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_READ_BIT))
    out |= VK_ACCESS_SHADER_READ_BIT;
  if (mask & VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT) out |= VK_ACCESS_SHADER_WRITE_BIT;
  return out;
}

Functions default_functions() {
  return Functions{vkCreateRenderPass, vkDestroyRenderPass, vkCreateFramebuffer, vkDestroyFramebuffer,
                   vkCmdBeginRenderPass, vkCmdEndRenderPass, vkCmdPipelineBarrier, vkQueueSubmit};
}

// Cached objects are destroyed through whichever table is set at that time, so call shutdown
// before swapping tables if objects made with the old one are still cached.
void set_functions(Functions const& f) { g.fn = f; }

// With dynamic true the entry points are still null, so cmd_begin_rendering refuses every scope.
// Barriers are translated in either case.
void set_state(VkDevice device, bool dynamic, bool geometry_shader) {
  g.device = device;
  g.dynamic = dynamic;
  g.geometry_shader = geometry_shader;
  g.begin_rendering_entry = nullptr;
  g.end_rendering_entry = nullptr;
  g.pipeline_barrier2_entry = nullptr;
}

std::size_t render_pass_count() {
  std::lock_guard lock(g.mutex);
  return g.render_passes.size();
}

std::size_t framebuffer_count() {
  std::lock_guard lock(g.mutex);
  return g.framebuffers.size();
}

}  // namespace detail

// The caches are left untouched, and shutdown destroys their contents with the current g.device.
// Call shutdown before moving to another device.
void init(VkDevice device, bool core13, bool dynamic_rendering, bool synchronization2, bool geometry_shader) {
  g.device = device;
  g.dynamic = dynamic_rendering;
  g.geometry_shader = geometry_shader;
  g.begin_rendering_entry = nullptr;
  g.end_rendering_entry = nullptr;
  if (dynamic_rendering) {
    if (core13) {
      g.begin_rendering_entry = lookup<PFN_vkCmdBeginRendering>(device, "vkCmdBeginRendering", "vkCmdBeginRenderingKHR");
      g.end_rendering_entry = lookup<PFN_vkCmdEndRendering>(device, "vkCmdEndRendering", "vkCmdEndRenderingKHR");
    } else {
      g.begin_rendering_entry = lookup<PFN_vkCmdBeginRendering>(device, "vkCmdBeginRenderingKHR", nullptr);
      g.end_rendering_entry = lookup<PFN_vkCmdEndRendering>(device, "vkCmdEndRenderingKHR", nullptr);
    }
    // If either entry point is missing, the layer falls back to render passes as a whole. A scope
    // begun one way cannot be ended the other way.
    g.dynamic = g.begin_rendering_entry && g.end_rendering_entry;
  }
  g.pipeline_barrier2_entry = nullptr;
  if (synchronization2)
    g.pipeline_barrier2_entry =
      core13 ? lookup<PFN_vkCmdPipelineBarrier2>(device, "vkCmdPipelineBarrier2", "vkCmdPipelineBarrier2KHR")
             : lookup<PFN_vkCmdPipelineBarrier2>(device, "vkCmdPipelineBarrier2KHR", nullptr);
}

void shutdown() {
  std::lock_guard lock(g.mutex);
  for (auto& [key, fb] : g.framebuffers) g.fn.destroy_framebuffer(g.device, fb, nullptr);
  g.framebuffers.clear();
  for (auto& [key, rp] : g.render_passes) g.fn.destroy_render_pass(g.device, rp, nullptr);
  // Emptying the maps makes a second call harmless and lets the caches fill again afterwards.
  g.render_passes.clear();
}

// Tells which path is really in use; this can be false although init was asked for dynamic
// rendering.
bool dynamic_rendering() { return g.dynamic; }

bool cmd_begin_rendering(VkCommandBuffer cmd, VkRenderingInfo const& info, VkFormat const* colour_formats,
                         VkFormat depth_format) {
  if (g.dynamic) {
    if (!g.begin_rendering_entry) return false;
    g.begin_rendering_entry(cmd, &info);
    return true;
  }
  return begin_render_pass_path(cmd, info, colour_formats, depth_format);
}

// Chooses by the same flag as cmd_begin_rendering, so the flag must not change while a scope is
// open.
void cmd_end_rendering(VkCommandBuffer cmd) {
  if (g.dynamic) {
    if (g.end_rendering_entry) g.end_rendering_entry(cmd);
    return;
  }
  g.fn.cmd_end_render_pass(cmd);
}

// synchronization2 gives stages per barrier, while the classic call takes one source and one
// destination mask for all of them, so the masks are merged. Barriers for colour output to
// fragment shader and copy to vertex shader become colour output or transfer to fragment or vertex
// shader. That may wait for more than was asked, but drops no requested dependency between these
// stages.
void cmd_pipeline_barrier2(VkCommandBuffer cmd, VkDependencyInfo const& info) {
  if (g.pipeline_barrier2_entry) {
    g.pipeline_barrier2_entry(cmd, &info);
    return;
  }
  bool const gs = g.geometry_shader;
  VkPipelineStageFlags src = 0, dst = 0;
  auto add_src = [&](std::uint64_t m) {
    VkPipelineStageFlags s = detail::map_stages(m, gs);
    // The classic call does not accept an empty stage mask without synchronization2. Top of pipe
    // as source waits for nothing, and bottom of pipe as destination holds nothing back.
    src |= s ? s : VkPipelineStageFlags{VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT};
  };
  auto add_dst = [&](std::uint64_t m) {
    VkPipelineStageFlags s = detail::map_stages(m, gs);
    dst |= s ? s : VkPipelineStageFlags{VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT};
  };

  thread_local std::vector<VkMemoryBarrier> mem;
  thread_local std::vector<VkBufferMemoryBarrier> buf;
  thread_local std::vector<VkImageMemoryBarrier> img;
  mem.resize(info.memoryBarrierCount);
  buf.resize(info.bufferMemoryBarrierCount);
  img.resize(info.imageMemoryBarrierCount);
  for (std::uint32_t i = 0; i < info.memoryBarrierCount; ++i) {
    VkMemoryBarrier2 const& b = info.pMemoryBarriers[i];
    mem[i] = {VK_STRUCTURE_TYPE_MEMORY_BARRIER, nullptr, detail::map_access(b.srcAccessMask),
              detail::map_access(b.dstAccessMask)};
    add_src(b.srcStageMask);
    add_dst(b.dstStageMask);
  }
  for (std::uint32_t i = 0; i < info.bufferMemoryBarrierCount; ++i) {
    VkBufferMemoryBarrier2 const& b = info.pBufferMemoryBarriers[i];
    buf[i] = {VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER, nullptr, detail::map_access(b.srcAccessMask),
              detail::map_access(b.dstAccessMask), b.srcQueueFamilyIndex, b.dstQueueFamilyIndex,
              b.buffer, b.offset, b.size};
    add_src(b.srcStageMask);
    add_dst(b.dstStageMask);
  }
  for (std::uint32_t i = 0; i < info.imageMemoryBarrierCount; ++i) {
    VkImageMemoryBarrier2 const& b = info.pImageMemoryBarriers[i];
    img[i] = {VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER, nullptr, detail::map_access(b.srcAccessMask),
              detail::map_access(b.dstAccessMask), b.oldLayout, b.newLayout, b.srcQueueFamilyIndex,
              b.dstQueueFamilyIndex, b.image, b.subresourceRange};
    add_src(b.srcStageMask);
    add_dst(b.dstStageMask);
  }
  // Each barrier has already added at least one stage on both sides, so these defaults apply only
  // when info holds no barriers at all.
  if (!src) src = VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT;
  if (!dst) dst = VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT;
  g.fn.cmd_pipeline_barrier(cmd, src, dst, info.dependencyFlags, static_cast<std::uint32_t>(mem.size()),
                            mem.empty() ? nullptr : mem.data(), static_cast<std::uint32_t>(buf.size()),
                            buf.empty() ? nullptr : buf.data(), static_cast<std::uint32_t>(img.size()),
                            img.empty() ? nullptr : img.data());
}

// The load and store operations and layouts here are placeholders. Vulkan ignores them when
// judging render pass compatibility, so a pipeline built with this pass also works in a scope that
// clears, provided formats and used slots agree.
VkRenderPass render_pass_for(VkPipelineRenderingCreateInfo const& info) {
  if (g.dynamic) return VK_NULL_HANDLE;
  std::vector<Att> colours(info.colorAttachmentCount);
  for (std::uint32_t i = 0; i < info.colorAttachmentCount; ++i) {
    std::uint32_t f = info.pColorAttachmentFormats ? info.pColorAttachmentFormats[i] : 0;
    if (f == 0) continue;  // unused slot
    colours[i] = Att{f, VK_ATTACHMENT_LOAD_OP_LOAD, VK_ATTACHMENT_LOAD_OP_DONT_CARE, VK_ATTACHMENT_STORE_OP_STORE,
                     VK_ATTACHMENT_STORE_OP_DONT_CARE, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
  }
  // One format stands for the combined attachment, as on the scope side; the stencil format counts
  // only when there is no depth format.
  std::uint32_t df = info.depthAttachmentFormat ? info.depthAttachmentFormat : info.stencilAttachmentFormat;
  Att depth{df, VK_ATTACHMENT_LOAD_OP_LOAD, VK_ATTACHMENT_LOAD_OP_LOAD, VK_ATTACHMENT_STORE_OP_STORE,
            VK_ATTACHMENT_STORE_OP_STORE, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL};
  std::lock_guard lock(g.mutex);
  return render_pass_locked(colours, df ? &depth : nullptr);
}

// With dynamic rendering the create info is left as it is, and the caller's pNext chain must
// supply the formats. It is also unchanged on failure.
bool pipeline_rendering(VkGraphicsPipelineCreateInfo& pipeline, VkPipelineRenderingCreateInfo const& rendering) {
  if (g.dynamic) return true;
  VkRenderPass rp = render_pass_for(rendering);
  if (rp == VK_NULL_HANDLE) return false;
  pipeline.renderPass = rp;
  pipeline.subpass = 0;
  // The rendering info is unlinked only when it heads the chain; structures chained behind it are
  // kept.
  if (pipeline.pNext == &rendering) pipeline.pNext = rendering.pNext;
  return true;
}

// A driver may reuse the handle of a destroyed view, and a stale entry would then match a new
// view's key. The GPU must have finished with the framebuffers dropped here. Render passes hold no
// views and stay cached.
void forget_view(VkImageView view) {
  if (view == VK_NULL_HANDLE || g.dynamic) return;
  auto const v = reinterpret_cast<std::uint64_t>(view);
  std::lock_guard lock(g.mutex);
  for (auto it = g.framebuffers.begin(); it != g.framebuffers.end();) {
    Key const& k = it->first;
    bool uses = false;
    // Starts behind the render pass, width, height and layer count, whose values could happen to
    // equal the handle.
    for (std::size_t i = 4; i < k.size(); ++i) uses |= k[i] == v;
    if (uses) {
      g.fn.destroy_framebuffer(g.device, it->second, nullptr);
      it = g.framebuffers.erase(it);
    } else {
      ++it;
    }
  }
}

// fence is passed by reference because recovery may replace it, so the caller must not keep copies
// of the old handle. The first error is returned even when recovery succeeds.
VkResult queue_submit(VkDevice device, VkQueue queue, VkSubmitInfo const& info, VkFence& fence) {
  VkResult const r = g.fn.queue_submit(queue, 1, &info, fence);
  if (r == VK_SUCCESS) return r;
  // The empty batch carries no command buffers and no signal semaphores, so after a failed
  // submission nothing may wait on the semaphores the real batch would have signalled.
  VkSubmitInfo empty{};
  empty.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
  empty.waitSemaphoreCount = info.waitSemaphoreCount;
  empty.pWaitSemaphores = info.pWaitSemaphores;
  empty.pWaitDstStageMask = info.pWaitDstStageMask;
  if (g.fn.queue_submit(queue, 1, &empty, fence) == VK_SUCCESS) return r;
  // Neither batch reached the queue, so nothing waits on the fence: replace
  // it by one created signalled.
  VkFenceCreateInfo fi{};
  fi.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
  fi.flags = VK_FENCE_CREATE_SIGNALED_BIT;
  VkFence fresh = VK_NULL_HANDLE;
  // The new fence is created before the old one is destroyed, so the caller holds a valid handle
  // even if creation fails. These calls bypass g.fn and need a real device.
  if (vkCreateFence(device, &fi, nullptr, &fresh) == VK_SUCCESS) {
    vkDestroyFence(device, fence, nullptr);
    fence = fresh;
  }
  return r;
}

}  // namespace zorv::gfx::vkc
