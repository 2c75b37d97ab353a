// The compatibility layer on a real device: a pipeline made through
// vkc::pipeline_rendering draws inside a scope begun with
// vkc::cmd_begin_rendering, with barriers through vkc::cmd_pipeline_barrier2.
// Runs on whichever path the device set-up chose (PresenterChecked runs it
// with validation in both modes).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <mutex>

#include "gfx/vk/presenter.h"
#include "gfx/vk/vk_compat.h"
#include "spv/solid_frag.h"
#include "spv/triangle_vert.h"

namespace vkc = zorv::gfx::vkc;

namespace {

// A 64x32 image is cleared to blue, its left half is drawn red through the compatibility layer,
// and the pixels are copied to a buffer and checked on the CPU. The helpers choose a memory type,
// create shader modules and record layout changes through vkc. Order matters throughout:
// vkc::pipeline_rendering adjusts the create info before the pipeline is made, barriers stand
// outside the rendering scope, and the queue must be idle before the buffer is mapped. Where the
// two device paths differ, the expectations ask vkc::dynamic_rendering which one is active.
std::uint32_t find_memory(VkPhysicalDevice pd, std::uint32_t bits, VkMemoryPropertyFlags flags) {
  VkPhysicalDeviceMemoryProperties mp;
  vkGetPhysicalDeviceMemoryProperties(pd, &mp);
  // Bit i of bits says whether the resource may live in memory type i, so 0b1010 leaves types 1
  // and 3 to choose from. The first one that has the wanted flags wins; extra flags do no harm.
  for (std::uint32_t i = 0; i < mp.memoryTypeCount; ++i)
    if ((bits & (1u << i)) && (mp.memoryTypes[i].propertyFlags & flags) == flags) return i;
  return UINT32_MAX;
}

// The size is in bytes although code points to 32-bit words, which is why callers pass sizeof of
// the whole array. Failure shows as a null handle, and the test asserts on that.
VkShaderModule module(VkDevice dev, std::uint32_t const* code, std::size_t bytes) {
  VkShaderModuleCreateInfo ci{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO, nullptr, 0, bytes, code};
  VkShaderModule m = VK_NULL_HANDLE;
  vkCreateShaderModule(dev, &ci, nullptr, &m);
  return m;
}

void image_barrier(VkCommandBuffer cmd, VkImage image, VkImageLayout from, VkImageLayout to,
                   VkPipelineStageFlags2 ss, VkAccessFlags2 sa, VkPipelineStageFlags2 ds, VkAccessFlags2 da) {
  VkImageMemoryBarrier2 b{};
  b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2;
  b.srcStageMask = ss;
  b.srcAccessMask = sa;
  b.dstStageMask = ds;
  b.dstAccessMask = da;
  b.oldLayout = from;
  b.newLayout = to;
  // Ignored families mean that no queue ownership moves, just the layout and the memory access.
  b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  b.image = image;
  b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  VkDependencyInfo di{};
  di.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
  di.imageMemoryBarrierCount = 1;
  di.pImageMemoryBarriers = &b;
  vkc::cmd_pipeline_barrier2(cmd, di);
}

}  // namespace

TEST(VkcDevice, PipelineDrawsInsideAScope) {
  zorv::gfx::Presenter presenter;
  ASSERT_TRUE(presenter.init("Zib-Zib", 1280, 720, true)) << presenter.error;
  auto const& vk = presenter.vk();
  VkDevice dev = vk.device;
  std::uint32_t const W = 64, H = 32;
  // The pipeline and the rendering scope both point to this one variable, so their colour formats
  // can't drift apart.
  VkFormat const format = VK_FORMAT_R8G8B8A8_UNORM;

  // Target image and its view.
  VkImageCreateInfo ii{};
  ii.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
  ii.imageType = VK_IMAGE_TYPE_2D;
  ii.format = format;
  ii.extent = {W, H, 1};
  ii.mipLevels = ii.arrayLayers = 1;
  ii.samples = VK_SAMPLE_COUNT_1_BIT;
  // The draw needs the first usage bit and the copy the second. Tiling is left at zero, which is
  // optimal tiling with a layout private to the driver, so the pixels are read through a buffer
  // instead of by mapping the image.
  ii.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
  VkImage image;
  ASSERT_EQ(vkCreateImage(dev, &ii, nullptr, &image), VK_SUCCESS);
  VkMemoryRequirements req;
  vkGetImageMemoryRequirements(dev, image, &req);
  VkMemoryAllocateInfo ai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, req.size,
                          find_memory(vk.physical_device, req.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT)};
  VkDeviceMemory image_mem;
  ASSERT_EQ(vkAllocateMemory(dev, &ai, nullptr, &image_mem), VK_SUCCESS);
  // An image must have its memory bound before a view of it may be created.
  vkBindImageMemory(dev, image, image_mem, 0);
  VkImageViewCreateInfo vi{};
  vi.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
  vi.image = image;
  vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
  vi.format = format;
  vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  VkImageView view;
  ASSERT_EQ(vkCreateImageView(dev, &vi, nullptr, &view), VK_SUCCESS);

  // Read-back buffer.
  VkBufferCreateInfo bi{};
  bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
  // 64 * 32 * 4 = 8192 bytes, with no padding between rows.
  bi.size = W * H * 4;
  bi.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
  VkBuffer buffer;
  ASSERT_EQ(vkCreateBuffer(dev, &bi, nullptr, &buffer), VK_SUCCESS);
  vkGetBufferMemoryRequirements(dev, buffer, &req);
  // The memory must be host visible to be mapped; being coherent as well, it needs no invalidate
  // call before the CPU reads. By now req holds the buffer's requirements, no longer the image's.
  VkMemoryAllocateInfo bai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, req.size,
                           find_memory(vk.physical_device, req.memoryTypeBits,
                                       VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT)};
  VkDeviceMemory buffer_mem;
  ASSERT_EQ(vkAllocateMemory(dev, &bai, nullptr, &buffer_mem), VK_SUCCESS);
  vkBindBufferMemory(dev, buffer, buffer_mem, 0);

  // Pipeline: full-viewport triangle, solid red, dynamic viewport and scissor.
  VkShaderModule vs = module(dev, triangle_vert, sizeof triangle_vert);
  VkShaderModule fs = module(dev, solid_frag, sizeof solid_frag);
  ASSERT_NE(vs, VK_NULL_HANDLE);
  ASSERT_NE(fs, VK_NULL_HANDLE);
  VkPipelineShaderStageCreateInfo stages[2] = {};
  stages[0].sType = stages[1].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
  stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
  stages[0].module = vs;
  stages[0].pName = "main";
  stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
  stages[1].module = fs;
  stages[1].pName = "main";
  // There are no bindings or attributes, so the draw needs no vertex buffer and the vertex shader
  // has to make its positions itself.
  VkPipelineVertexInputStateCreateInfo vin{};
  vin.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
  VkPipelineInputAssemblyStateCreateInfo ia{};
  ia.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
  ia.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
  VkPipelineViewportStateCreateInfo vp{};
  vp.sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO;
  // The counts are needed even though both states are dynamic; the rectangles themselves are set
  // while recording, before the draw.
  vp.viewportCount = vp.scissorCount = 1;
  VkPipelineRasterizationStateCreateInfo rs{};
  rs.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
  rs.polygonMode = VK_POLYGON_MODE_FILL;
  rs.cullMode = VK_CULL_MODE_NONE;
  rs.lineWidth = 1.0f;
  VkPipelineMultisampleStateCreateInfo ms{};
  ms.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
  ms.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
  VkPipelineColorBlendAttachmentState cba{};
  // The mask enables red, green, blue and alpha; left at zero, the draw would change nothing.
  // Blending stays off, so red replaces the blue.
  cba.colorWriteMask = 0xF;
  VkPipelineColorBlendStateCreateInfo cb{};
  cb.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
  cb.attachmentCount = 1;
  cb.pAttachments = &cba;
  VkDynamicState dyn[2] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
  VkPipelineDynamicStateCreateInfo ds{};
  ds.sType = VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO;
  ds.dynamicStateCount = 2;
  ds.pDynamicStates = dyn;
  VkPipelineLayoutCreateInfo lci{};
  lci.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
  VkPipelineLayout layout;
  ASSERT_EQ(vkCreatePipelineLayout(dev, &lci, nullptr, &layout), VK_SUCCESS);
  VkPipelineRenderingCreateInfo rci{};
  rci.sType = VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO;
  rci.colorAttachmentCount = 1;
  rci.pColorAttachmentFormats = &format;
  VkGraphicsPipelineCreateInfo gp{};
  gp.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
  // The chained struct names the attachment formats, which a pipeline without a render pass can
  // learn in no other way.
  gp.pNext = &rci;
  gp.stageCount = 2;
  gp.pStages = stages;
  gp.pVertexInputState = &vin;
  gp.pInputAssemblyState = &ia;
  gp.pViewportState = &vp;
  gp.pRasterizationState = &rs;
  gp.pMultisampleState = &ms;
  gp.pColorBlendState = &cb;
  gp.pDynamicState = &ds;
  gp.layout = layout;
  // The call may rewrite gp, so it has to come after the chain is set up and before the pipeline
  // is created.
  ASSERT_TRUE(vkc::pipeline_rendering(gp, rci));
  // With dynamic rendering gp keeps its chain and has no render pass. On the other path it has
  // gained a render pass and lost the chain.
  EXPECT_EQ(gp.renderPass == VK_NULL_HANDLE, vkc::dynamic_rendering());
  EXPECT_EQ(gp.pNext == nullptr, !vkc::dynamic_rendering());
  VkPipeline pipeline;
  ASSERT_EQ(vkCreateGraphicsPipelines(dev, VK_NULL_HANDLE, 1, &gp, nullptr, &pipeline), VK_SUCCESS);

  // Record: clear to blue through the scope's load op, draw red on the left
  // half only, read back.
  VkCommandPoolCreateInfo pci{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO, nullptr, 0, vk.queue_family};
  VkCommandPool pool;
  vkCreateCommandPool(dev, &pci, nullptr, &pool);
  VkCommandBufferAllocateInfo cai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, pool,
                                  VK_COMMAND_BUFFER_LEVEL_PRIMARY, 1};
  VkCommandBuffer cmd;
  vkAllocateCommandBuffers(dev, &cai, &cmd);
  VkCommandBufferBeginInfo cbi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO, nullptr,
                               VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT, nullptr};
  vkBeginCommandBuffer(cmd, &cbi);
  // Coming from the undefined layout drops the old contents, which is fine because the scope
  // clears the whole image.
  image_barrier(cmd, image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                VK_PIPELINE_STAGE_2_TOP_OF_PIPE_BIT, 0, VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT);
  VkRenderingAttachmentInfo att{};
  att.sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
  att.imageView = view;
  att.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
  att.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;  // the pipeline's render pass says LOAD: still compatible
  att.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
  att.clearValue.color = {{0.0f, 0.0f, 1.0f, 1.0f}};
  VkRenderingInfo ri{};
  ri.sType = VK_STRUCTURE_TYPE_RENDERING_INFO;
  // The load op clears this area whatever the scissor says, so the right half turns blue although
  // no draw reaches it.
  ri.renderArea = {{0, 0}, {W, H}};
  ri.layerCount = 1;
  ri.colorAttachmentCount = 1;
  ri.pColorAttachments = &att;
  // Formats are passed separately because VkRenderingInfo carries views but not their formats. The
  // undefined one matches the missing depth attachment.
  ASSERT_TRUE(vkc::cmd_begin_rendering(cmd, ri, &format, VK_FORMAT_UNDEFINED));
  vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
  VkViewport viewport{0, 0, float(W), float(H), 0, 1};
  // The scissor lets columns 0 to 31 through; the viewport still spans the full width, so the
  // triangle's shape is unchanged.
  VkRect2D scissor{{0, 0}, {W / 2, H}};
  vkCmdSetViewport(cmd, 0, 1, &viewport);
  vkCmdSetScissor(cmd, 0, 1, &scissor);
  vkCmdDraw(cmd, 3, 1, 0, 0);
  // The scope has to end first, since a copy is not allowed inside it.
  vkc::cmd_end_rendering(cmd);
  image_barrier(cmd, image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT,
                VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_READ_BIT);
  // Row length and image height stay zero, which means tightly packed rows; the offset sum in
  // pixel depends on that.
  VkBufferImageCopy copy{};
  copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  copy.imageExtent = {W, H, 1};
  vkCmdCopyImageToBuffer(cmd, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buffer, 1, &copy);
  vkEndCommandBuffer(cmd);
  VkSubmitInfo si{};
  si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
  si.commandBufferCount = 1;
  si.pCommandBuffers = &cmd;
  {
    // A Vulkan queue must not be used by two threads at once, and waiting for it counts as use, so
    // the lock covers both calls. No fence is given; the idle wait is what tells that the copy is
    // done.
    std::lock_guard lock(*vk.queue_mutex);
    ASSERT_EQ(vkQueueSubmit(vk.queue, 1, &si, VK_NULL_HANDLE), VK_SUCCESS);
    vkQueueWaitIdle(vk.queue);
  }

  void* mapped = nullptr;
  vkMapMemory(dev, buffer_mem, 0, VK_WHOLE_SIZE, 0, &mapped);
  auto const* px = static_cast<std::uint8_t const*>(mapped);
  auto pixel = [&](std::uint32_t x, std::uint32_t y) {
    // For x = 31 and y = 31 the offset is (31 * 64 + 31) * 4 = 8060.
    std::uint8_t const* p = px + (y * W + x) * 4;
    // The format stores red first, so the result reads as 0xRRGGBBAA: opaque red is 0xFF0000FF and
    // opaque blue 0x0000FFFF.
    return std::uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
  };
  EXPECT_EQ(pixel(0, 0), 0xFF0000FFu);           // drawn
  EXPECT_EQ(pixel(W / 2 - 1, H - 1), 0xFF0000FFu);
  // Column 32 is the first one outside the scissor, next to the drawn column 31, so an edge that
  // is off by one fails here or above.
  EXPECT_EQ(pixel(W / 2, 0), 0x0000FFFFu);       // cleared by the scope
  EXPECT_EQ(pixel(W - 1, H - 1), 0x0000FFFFu);
  vkUnmapMemory(dev, buffer_mem);

  // Tear-down: the view is forgotten before it is destroyed.
  std::size_t const cached = vkc::detail::framebuffer_count();
  vkc::forget_view(view);
  // With dynamic rendering there is nothing to expect of the framebuffer cache, so the counts are
  // checked on the other path alone.
  if (!vkc::dynamic_rendering()) {
    EXPECT_EQ(cached, 1u);
    EXPECT_EQ(vkc::detail::framebuffer_count(), 0u);
  }
  // Destroying the pool also frees cmd. That is allowed because the queue went idle above.
  vkDestroyCommandPool(dev, pool, nullptr);
  vkDestroyPipeline(dev, pipeline, nullptr);
  vkDestroyPipelineLayout(dev, layout, nullptr);
  vkDestroyShaderModule(dev, vs, nullptr);
  vkDestroyShaderModule(dev, fs, nullptr);
  vkDestroyBuffer(dev, buffer, nullptr);
  vkFreeMemory(dev, buffer_mem, nullptr);
  // The view goes before its image, and the image before the memory it is bound to.
  vkDestroyImageView(dev, view, nullptr);
  vkDestroyImage(dev, image, nullptr);
  vkFreeMemory(dev, image_mem, nullptr);
}
