// The render-pass path and the barrier translation, driven through replaced
// Vulkan functions that record what the layer creates and records.
#include "gfx/vk/vk_compat.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <vector>

namespace vkc = zorv::gfx::vkc;

namespace {

// Vulkan's create info is borrowed for the length of the call, so the arrays behind its pointers
// are copied here and can be checked after the call has returned.
struct PassRecord {
  std::vector<VkAttachmentDescription> attachments;
  std::vector<VkAttachmentReference> colour_refs;
  bool has_depth = false;
  VkAttachmentReference depth_ref{};
};
// The views keep their order, so an attachment index in a PassRecord reference also picks the
// matching view here.
struct FbRecord {
  VkRenderPass pass;
  std::vector<VkImageView> views;
  std::uint32_t width, height, layers;
};
struct BeginRecord {
  VkRenderPass pass;
  VkFramebuffer fb;
  VkRect2D area;
  std::vector<VkClearValue> clears;
};
// One pair of stage masks covers the whole call, unlike VkDependencyInfo, where the masks sit in
// the individual barriers.
struct BarrierRecord {
  VkPipelineStageFlags src, dst;
  VkDependencyFlags flags;
  std::vector<VkMemoryBarrier> mem;
  std::vector<VkBufferMemoryBarrier> buf;
  std::vector<VkImageMemoryBarrier> img;
};

// The vectors keep the history of a test, while the two live sets shrink again on destruction.
// Passes and framebuffers draw their handles from the one counter, so no two objects of a test
// share a value, and starting above 0 keeps them apart from VK_NULL_HANDLE.
struct Log {
  std::uint64_t next = 0x1000;
  std::vector<PassRecord> passes;
  std::vector<FbRecord> fbs;
  std::set<std::uint64_t> live_passes, live_fbs;
  std::vector<BeginRecord> begins;
  int ends = 0;
  std::vector<BarrierRecord> barriers;
  bool fail_pass = false, fail_fb = false;
} L;

// A requested failure returns before anything is recorded or written to out, so L.passes.size()
// counts successful creations alone.
VKAPI_ATTR VkResult VKAPI_CALL create_pass(VkDevice, VkRenderPassCreateInfo const* ci, VkAllocationCallbacks const*,
                                           VkRenderPass* out) {
  if (L.fail_pass) return VK_ERROR_OUT_OF_HOST_MEMORY;
  PassRecord r;
  r.attachments.assign(ci->pAttachments, ci->pAttachments + ci->attachmentCount);
  EXPECT_EQ(ci->subpassCount, 1u);
  EXPECT_EQ(ci->dependencyCount, 0u);
  auto const& sp = ci->pSubpasses[0];
  EXPECT_EQ(sp.inputAttachmentCount, 0u);
  EXPECT_EQ(sp.pResolveAttachments, nullptr);
  // Copied with unused entries included, so the position in colour_refs is the colour slot and not
  // the attachment number.
  r.colour_refs.assign(sp.pColorAttachments, sp.pColorAttachments + sp.colorAttachmentCount);
  // The comma joins both assignments under the if; without a depth/stencil reference has_depth
  // stays false.
  if (sp.pDepthStencilAttachment) r.has_depth = true, r.depth_ref = *sp.pDepthStencilAttachment;
  L.passes.push_back(r);
  *out = reinterpret_cast<VkRenderPass>(L.next);
  // The post-increment stores the value just handed out: the first object gets 0x1000, and next
  // moves on to 0x1001.
  L.live_passes.insert(L.next++);
  return VK_SUCCESS;
}
VKAPI_ATTR void VKAPI_CALL destroy_pass(VkDevice, VkRenderPass p, VkAllocationCallbacks const*) {
  // erase returns 0 for a handle that was not created here or is already gone, so a double
  // destruction fails the test.
  EXPECT_EQ(L.live_passes.erase(reinterpret_cast<std::uint64_t>(p)), 1u);
}
VKAPI_ATTR VkResult VKAPI_CALL create_fb(VkDevice, VkFramebufferCreateInfo const* ci, VkAllocationCallbacks const*,
                                         VkFramebuffer* out) {
  // As in create_pass, a failed call leaves no record and no live handle.
  if (L.fail_fb) return VK_ERROR_OUT_OF_DEVICE_MEMORY;
  L.fbs.push_back({ci->renderPass, std::vector<VkImageView>(ci->pAttachments, ci->pAttachments + ci->attachmentCount),
                   ci->width, ci->height, ci->layers});
  *out = reinterpret_cast<VkFramebuffer>(L.next);
  L.live_fbs.insert(L.next++);
  return VK_SUCCESS;
}
VKAPI_ATTR void VKAPI_CALL destroy_fb(VkDevice, VkFramebuffer f, VkAllocationCallbacks const*) {
  EXPECT_EQ(L.live_fbs.erase(reinterpret_cast<std::uint64_t>(f)), 1u);
}
VKAPI_ATTR void VKAPI_CALL begin_pass(VkCommandBuffer, VkRenderPassBeginInfo const* bi, VkSubpassContents c) {
  EXPECT_EQ(c, VK_SUBPASS_CONTENTS_INLINE);
  // Clear values are matched to attachments by index, so clears[n] belongs to attachment n of the
  // pass.
  L.begins.push_back({bi->renderPass, bi->framebuffer, bi->renderArea,
                      std::vector<VkClearValue>(bi->pClearValues, bi->pClearValues + bi->clearValueCount)});
}
VKAPI_ATTR void VKAPI_CALL end_pass(VkCommandBuffer) { ++L.ends; }
VKAPI_ATTR void VKAPI_CALL barrier(VkCommandBuffer, VkPipelineStageFlags src, VkPipelineStageFlags dst,
                                   VkDependencyFlags flags, std::uint32_t nm, VkMemoryBarrier const* m,
                                   std::uint32_t nb, VkBufferMemoryBarrier const* b, std::uint32_t ni,
                                   VkImageMemoryBarrier const* i) {
  // A count of 0 with a null pointer gives an empty vector, which is what the empty dependency
  // info relies on.
  L.barriers.push_back({src, dst, flags, std::vector<VkMemoryBarrier>(m, m + nm),
                        std::vector<VkBufferMemoryBarrier>(b, b + nb), std::vector<VkImageMemoryBarrier>(i, i + ni)});
}

// Makes a recognisable handle from a small number. The replaced functions store and compare such
// handles without looking behind them.
VkImageView view(std::uint64_t v) { return reinterpret_cast<VkImageView>(v); }
// Command buffers and devices are dispatchable handles, which are pointers on all platforms, hence
// the uintptr_t.
VkCommandBuffer const kCmd = reinterpret_cast<VkCommandBuffer>(std::uintptr_t{0x77});
VkDevice const kDevice = reinterpret_cast<VkDevice>(std::uintptr_t{0x55});

// The attachment info has no format field, which is why cmd_begin_rendering takes the formats as
// separate arguments. The clear value starts as zero.
VkRenderingAttachmentInfo colour(VkImageView v, VkAttachmentLoadOp load = VK_ATTACHMENT_LOAD_OP_LOAD) {
  VkRenderingAttachmentInfo a{};
  a.sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
  a.imageView = v;
  a.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
  a.loadOp = load;
  a.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
  return a;
}

// Stores the pointer cols rather than a copy, so the array must outlive the returned info. Depth
// and stencil pointers stay null until a test sets them.
VkRenderingInfo rendering(VkRenderingAttachmentInfo const* cols, std::uint32_t n, std::uint32_t w, std::uint32_t h,
                          std::uint32_t layers = 1) {
  VkRenderingInfo ri{};
  ri.sType = VK_STRUCTURE_TYPE_RENDERING_INFO;
  ri.renderArea = {{0, 0}, {w, h}};
  ri.layerCount = layers;
  ri.colorAttachmentCount = n;
  ri.pColorAttachments = cols;
  return ri;
}

// Selects the render-pass path for each test and checks afterwards that whatever was created was
// also destroyed.
class RenderPassPath : public ::testing::Test {
 protected:
  void SetUp() override {
    // L is global and outlives a test, so old records and failure switches must go before the
    // first call.
    L = Log{};
    // The entries are positional and must follow the field order of the table. Submission keeps
    // the real function because these tests do not submit.
    vkc::detail::set_functions({create_pass, destroy_pass, create_fb, destroy_fb, begin_pass, end_pass, barrier, vkQueueSubmit});
    // The false turns dynamic rendering off; the true says the device has the geometryShader
    // feature, which BarrierTranslation depends on.
    vkc::detail::set_state(kDevice, false, true);
  }
  void TearDown() override {
    // shutdown() has to run while the replaced functions are still installed: it releases the
    // cached objects through destroy_pass and destroy_fb, which empty the live sets checked next.
    vkc::shutdown();
    EXPECT_TRUE(L.live_passes.empty());
    EXPECT_TRUE(L.live_fbs.empty());
    vkc::detail::set_functions(vkc::detail::default_functions());
    vkc::detail::set_state(VK_NULL_HANDLE, true, false);
  }
  // Indexed by colour slot, so a test with one colour attachment uses the first entry and slot 1
  // uses the RGBA one.
  VkFormat const bgra[2] = {VK_FORMAT_B8G8R8A8_UNORM, VK_FORMAT_R8G8B8A8_UNORM};
};

}  // namespace

TEST_F(RenderPassPath, FramebuffersPerAreaAndReuse) {
  auto c = colour(view(1), VK_ATTACHMENT_LOAD_OP_CLEAR);
  // 0.25 is exact in binary floating point, so the later comparison can be an exact one.
  c.clearValue.color.float32[0] = 0.25f;
  auto ri = rendering(&c, 1, 640, 480);
  ASSERT_TRUE(vkc::cmd_begin_rendering(kCmd, ri, bgra, VK_FORMAT_UNDEFINED));
  vkc::cmd_end_rendering(kCmd);
  ASSERT_TRUE(vkc::cmd_begin_rendering(kCmd, ri, bgra, VK_FORMAT_UNDEFINED));  // same views and area
  // A render area must lie inside its framebuffer. With the offset the far corner is at 16 + 320 =
  // 336 and 8 + 240 = 248, so a 320 by 240 framebuffer would be too small.
  ri.renderArea = {{16, 8}, {320, 240}};
  ASSERT_TRUE(vkc::cmd_begin_rendering(kCmd, ri, bgra, VK_FORMAT_UNDEFINED));
  // Three scopes were begun and one ended explicitly; beginning a scope must not end an earlier
  // one by itself.
  EXPECT_EQ(L.ends, 1);
  // The area is no part of what identifies a pass, so three scopes share one pass while two areas
  // need two framebuffers.
  EXPECT_EQ(vkc::detail::render_pass_count(), 1u);
  EXPECT_EQ(vkc::detail::framebuffer_count(), 2u);
  ASSERT_EQ(L.fbs.size(), 2u);
  EXPECT_EQ(L.fbs[0].width, 640u);
  EXPECT_EQ(L.fbs[1].width, 336u);  // offset plus extent
  EXPECT_EQ(L.fbs[1].height, 248u);
  ASSERT_EQ(L.begins.size(), 3u);
  EXPECT_EQ(L.begins[0].fb, L.begins[1].fb);
  EXPECT_NE(L.begins[0].fb, L.begins[2].fb);
  EXPECT_EQ(L.begins[2].area.offset.x, 16);
  ASSERT_EQ(L.begins[0].clears.size(), 1u);
  EXPECT_EQ(L.begins[0].clears[0].color.float32[0], 0.25f);
  ASSERT_EQ(L.passes.size(), 1u);
  auto const& a = L.passes[0].attachments.at(0);
  EXPECT_EQ(a.format, VK_FORMAT_B8G8R8A8_UNORM);
  EXPECT_EQ(a.loadOp, VK_ATTACHMENT_LOAD_OP_CLEAR);
  // Equal initial and final layouts mean that the pass does no layout transition, just as dynamic
  // rendering does none.
  EXPECT_EQ(a.initialLayout, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
  EXPECT_EQ(a.finalLayout, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
  EXPECT_EQ(a.samples, VK_SAMPLE_COUNT_1_BIT);
}

// An empty slot gets no attachment but keeps its place among the references, so a shader writing
// to location 1 still reaches the second colour target.
TEST_F(RenderPassPath, UnusedColourSlotAndLayerCount) {
  VkRenderingAttachmentInfo cols[2] = {colour(VK_NULL_HANDLE), colour(view(2))};
  auto ri = rendering(cols, 2, 64, 64, 0);
  ASSERT_TRUE(vkc::cmd_begin_rendering(kCmd, ri, bgra, VK_FORMAT_UNDEFINED));
  ASSERT_EQ(L.passes.size(), 1u);
  auto const& p = L.passes[0];
  ASSERT_EQ(p.attachments.size(), 1u);
  EXPECT_EQ(p.attachments[0].format, VK_FORMAT_R8G8B8A8_UNORM);  // slot 1's format
  ASSERT_EQ(p.colour_refs.size(), 2u);
  EXPECT_EQ(p.colour_refs[0].attachment, VK_ATTACHMENT_UNUSED);
  EXPECT_EQ(p.colour_refs[0].layout, VK_IMAGE_LAYOUT_UNDEFINED);
  // Attachments are numbered without the gap: slot 1 is the first one with a view, so it refers to
  // attachment 0.
  EXPECT_EQ(p.colour_refs[1].attachment, 0u);
  EXPECT_FALSE(p.has_depth);
  ASSERT_EQ(L.fbs.size(), 1u);
  EXPECT_EQ(L.fbs[0].views, std::vector<VkImageView>{view(2)});
  EXPECT_EQ(L.fbs[0].layers, 1u);  // 0 in the rendering info
  // The attachment has load op LOAD and still gets a clear value, which keeps the clear array in
  // step with the attachment numbers.
  EXPECT_EQ(L.begins.at(0).clears.size(), 1u);
}

TEST_F(RenderPassPath, StencilOnlyAndDepthStencil) {
  VkRenderingAttachmentInfo st{};
  st.sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
  st.imageView = view(9);
  st.imageLayout = VK_IMAGE_LAYOUT_STENCIL_ATTACHMENT_OPTIMAL;
  st.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
  st.storeOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
  // The depth value 0.5 is a decoy: it sits in the stencil attachment's clear value and must not
  // turn up in the recorded clear.
  st.clearValue.depthStencil = {0.5f, 7};
  VkRenderingAttachmentInfo depth_without_view{};
  depth_without_view.sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
  // Another decoy: this CLEAR belongs to an attachment without a view, so the pass must still show
  // LOAD for depth.
  depth_without_view.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
  auto ri = rendering(nullptr, 0, 32, 32);
  ri.pDepthAttachment = &depth_without_view;  // no view: does not count
  ri.pStencilAttachment = &st;
  ASSERT_TRUE(vkc::cmd_begin_rendering(kCmd, ri, nullptr, VK_FORMAT_S8_UINT));
  ASSERT_EQ(L.passes.size(), 1u);
  auto const& d = L.passes[0].attachments.at(0);
  EXPECT_EQ(d.format, VK_FORMAT_S8_UINT);
  EXPECT_EQ(d.loadOp, VK_ATTACHMENT_LOAD_OP_LOAD);
  EXPECT_EQ(d.storeOp, VK_ATTACHMENT_STORE_OP_STORE);
  EXPECT_EQ(d.stencilLoadOp, VK_ATTACHMENT_LOAD_OP_CLEAR);
  EXPECT_EQ(d.stencilStoreOp, VK_ATTACHMENT_STORE_OP_DONT_CARE);
  EXPECT_EQ(d.initialLayout, VK_IMAGE_LAYOUT_STENCIL_ATTACHMENT_OPTIMAL);
  ASSERT_TRUE(L.passes[0].has_depth);
  EXPECT_EQ(L.passes[0].depth_ref.attachment, 0u);
  EXPECT_EQ(L.fbs.at(0).views, std::vector<VkImageView>{view(9)});
  ASSERT_EQ(L.begins.at(0).clears.size(), 1u);
  EXPECT_EQ(L.begins[0].clears[0].depthStencil.depth, 0.0f);  // no depth attachment
  EXPECT_EQ(L.begins[0].clears[0].depthStencil.stencil, 7u);

  // Colour plus depth/stencil: the depth view comes last.
  VkRenderingAttachmentInfo dp = st;
  // Depth and stencil share one attachment in a render pass. Different views, 8 and 9, show which
  // is taken: the depth attachment supplies view and layout.
  dp.imageView = view(8);
  dp.imageLayout = VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
  // The merged clear takes its two halves from two places: depth 1.0 from here and stencil 7 from
  // st, not the 0 given here.
  dp.clearValue.depthStencil = {1.0f, 0};
  auto c = colour(view(3));
  ri = rendering(&c, 1, 32, 32);
  ri.pDepthAttachment = &dp;
  ri.pStencilAttachment = &st;
  ASSERT_TRUE(vkc::cmd_begin_rendering(kCmd, ri, bgra, VK_FORMAT_D24_UNORM_S8_UINT));
  ASSERT_EQ(L.passes.size(), 2u);
  // The single colour attachment has number 0, so depth/stencil follows as 1, in the pass, the
  // framebuffer and the clear values alike.
  EXPECT_EQ(L.passes[1].depth_ref.attachment, 1u);
  EXPECT_EQ(L.passes[1].depth_ref.layout, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL);
  EXPECT_EQ(L.fbs.at(1).views, (std::vector<VkImageView>{view(3), view(8)}));
  EXPECT_EQ(L.begins.at(1).clears.at(1).depthStencil.depth, 1.0f);
  EXPECT_EQ(L.begins.at(1).clears.at(1).depthStencil.stencil, 7u);
}

// Walks through the failures in the order a scope meets them, pass first and framebuffer second,
// and then shows that a later attempt succeeds.
TEST_F(RenderPassPath, FailedCreationIsNeitherCachedNorUsed) {
  auto c = colour(view(1));
  auto ri = rendering(&c, 1, 64, 64);
  L.fail_pass = true;
  EXPECT_FALSE(vkc::cmd_begin_rendering(kCmd, ri, bgra, VK_FORMAT_UNDEFINED));
  VkPipelineRenderingCreateInfo pr{};
  pr.sType = VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO;
  pr.colorAttachmentCount = 1;
  pr.pColorAttachmentFormats = bgra;
  // A failed creation shows as a null handle here and as false from pipeline_rendering, which also
  // leaves the pipeline's renderPass null.
  EXPECT_EQ(vkc::render_pass_for(pr), VK_NULL_HANDLE);
  VkGraphicsPipelineCreateInfo gp{};
  gp.pNext = &pr;
  EXPECT_FALSE(vkc::pipeline_rendering(gp, pr));
  EXPECT_EQ(gp.renderPass, VK_NULL_HANDLE);
  EXPECT_TRUE(L.begins.empty());
  // Had the null result been cached, later lookups would keep finding it and could not recover.
  EXPECT_EQ(vkc::detail::render_pass_count(), 0u);

  // Creation works again from here, so the next two refusals can come from the missing formats
  // alone.
  L.fail_pass = false;
  // A view without a format cannot be described: refused, nothing made.
  EXPECT_FALSE(vkc::cmd_begin_rendering(kCmd, ri, nullptr, VK_FORMAT_UNDEFINED));
  VkRenderingAttachmentInfo ds = colour(view(4));
  auto ri_ds = rendering(nullptr, 0, 64, 64);
  ri_ds.pDepthAttachment = &ds;
  EXPECT_FALSE(vkc::cmd_begin_rendering(kCmd, ri_ds, nullptr, VK_FORMAT_UNDEFINED));
  EXPECT_EQ(vkc::detail::render_pass_count(), 0u);

  // The pass is now made and cached before the framebuffer fails, hence one pass, no framebuffer
  // and no recorded begin.
  L.fail_fb = true;
  EXPECT_FALSE(vkc::cmd_begin_rendering(kCmd, ri, bgra, VK_FORMAT_UNDEFINED));
  EXPECT_TRUE(L.begins.empty());
  EXPECT_EQ(vkc::detail::framebuffer_count(), 0u);
  EXPECT_EQ(vkc::detail::render_pass_count(), 1u);  // the pass itself was fine

  L.fail_fb = false;  // the next lookup tries again
  EXPECT_TRUE(vkc::cmd_begin_rendering(kCmd, ri, bgra, VK_FORMAT_UNDEFINED));
  EXPECT_EQ(L.begins.size(), 1u);
  EXPECT_EQ(vkc::detail::framebuffer_count(), 1u);
}

TEST_F(RenderPassPath, RenderPassForPipelines) {
  VkPipelineRenderingCreateInfo pr{};
  pr.sType = VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO;
  pr.colorAttachmentCount = 1;
  pr.pColorAttachmentFormats = bgra;
  VkRenderPass a = vkc::render_pass_for(pr);
  ASSERT_NE(a, VK_NULL_HANDLE);
  // The second lookup must come from the cache: same handle, and still one recorded creation.
  EXPECT_EQ(vkc::render_pass_for(pr), a);
  EXPECT_EQ(L.passes.size(), 1u);
  auto const& d = L.passes[0].attachments.at(0);
  // The pipeline info carries no load ops, so fixed ones are used. Load and store ops do not count
  // for render pass compatibility, so the pipeline can still be used in a scope that clears.
  EXPECT_EQ(d.loadOp, VK_ATTACHMENT_LOAD_OP_LOAD);
  EXPECT_EQ(d.stencilLoadOp, VK_ATTACHMENT_LOAD_OP_DONT_CARE);

  // Stencil format used when there is no depth format.
  pr.stencilAttachmentFormat = VK_FORMAT_S8_UINT;
  // This call appends to L.passes and may move its elements, so the reference d above must not be
  // read after it.
  vkc::render_pass_for(pr);
  ASSERT_EQ(L.passes.size(), 2u);
  ASSERT_TRUE(L.passes[1].has_depth);
  EXPECT_EQ(L.passes[1].attachments.at(1).format, VK_FORMAT_S8_UINT);
  // The pipeline info names no layout either, so the combined depth/stencil layout is used even
  // for a stencil-only format.
  EXPECT_EQ(L.passes[1].attachments.at(1).initialLayout, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL);

  // pipeline_rendering unlinks the rendering info when it heads the chain.
  VkPipelineRenderingCreateInfo pr2 = pr;
  // The address of marker merely stands for the next structure in the chain; it is compared and
  // must not be read as a Vulkan structure.
  int marker = 0;
  pr2.pNext = &marker;
  VkGraphicsPipelineCreateInfo gp{};
  gp.pNext = &pr2;
  // A value other than 0 makes the reset visible: the passes made here have a single subpass.
  gp.subpass = 5;
  ASSERT_TRUE(vkc::pipeline_rendering(gp, pr2));
  // pr and pr2 differ in pNext alone and get the same pass, so the chain pointer does not take
  // part in the lookup.
  EXPECT_EQ(gp.renderPass, vkc::render_pass_for(pr));
  EXPECT_EQ(gp.subpass, 0u);
  EXPECT_EQ(gp.pNext, &marker);
}

// Three sizes with view 1 and one with view 2 make four framebuffers. The last repeats size 16, so
// the view is all that separates it from the first.
TEST_F(RenderPassPath, ForgetViewDropsOnlyItsFramebuffers) {
  VkRenderingAttachmentInfo shared = colour(view(1));
  for (std::uint32_t size : {16u, 32u, 48u}) {
    auto ri = rendering(&shared, 1, size, size);
    ASSERT_TRUE(vkc::cmd_begin_rendering(kCmd, ri, bgra, VK_FORMAT_UNDEFINED));
  }
  VkRenderingAttachmentInfo other = colour(view(2));
  auto ri = rendering(&other, 1, 16, 16);
  ASSERT_TRUE(vkc::cmd_begin_rendering(kCmd, ri, bgra, VK_FORMAT_UNDEFINED));
  EXPECT_EQ(vkc::detail::framebuffer_count(), 4u);
  // A null handle matches no framebuffer; the remaining one at the end shows that view 2's entry
  // survived this call too.
  vkc::forget_view(VK_NULL_HANDLE);
  vkc::forget_view(view(1));
  EXPECT_EQ(vkc::detail::framebuffer_count(), 1u);
  // Checks that the three framebuffers were really destroyed and not merely dropped from the
  // cache.
  EXPECT_EQ(L.live_fbs.size(), 1u);
  // The pass depends on formats and not on views, so it stays for the next scope.
  EXPECT_EQ(vkc::detail::render_pass_count(), 1u);
}

TEST_F(RenderPassPath, BarrierTranslation) {
  // Stage and access mapping.
  EXPECT_EQ(vkc::detail::map_stages(VK_PIPELINE_STAGE_2_PRE_RASTERIZATION_SHADERS_BIT, true),
            VkPipelineStageFlags(VK_PIPELINE_STAGE_VERTEX_SHADER_BIT | VK_PIPELINE_STAGE_GEOMETRY_SHADER_BIT));
  // The second argument says whether geometry shaders are available; naming that stage without the
  // feature is invalid in Vulkan.
  EXPECT_EQ(vkc::detail::map_stages(VK_PIPELINE_STAGE_2_PRE_RASTERIZATION_SHADERS_BIT, false),
            VkPipelineStageFlags(VK_PIPELINE_STAGE_VERTEX_SHADER_BIT));
  // The older flags have one stage for copies and clears, so two input bits fold into one.
  EXPECT_EQ(vkc::detail::map_stages(VK_PIPELINE_STAGE_2_COPY_BIT | VK_PIPELINE_STAGE_2_CLEAR_BIT, false),
            VkPipelineStageFlags(VK_PIPELINE_STAGE_TRANSFER_BIT));
  EXPECT_EQ(vkc::detail::map_stages(VK_PIPELINE_STAGE_2_INDEX_INPUT_BIT, false),
            VkPipelineStageFlags(VK_PIPELINE_STAGE_VERTEX_INPUT_BIT));
  // Bit 40 does not fit the 32-bit flags. It must vanish without disturbing the fragment bit
  // beside it.
  EXPECT_EQ(vkc::detail::map_stages(VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT | (1ull << 40), false),
            VkPipelineStageFlags(VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT));
  // The sampled and storage access bits lie above bit 31 and fold into plain shader read and
  // write, transfer read keeps its meaning, and bit 50 is dropped.
  EXPECT_EQ(vkc::detail::map_access(VK_ACCESS_2_SHADER_SAMPLED_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT |
                                    VK_ACCESS_2_TRANSFER_READ_BIT | (1ull << 50)),
            VkAccessFlags(VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_TRANSFER_READ_BIT));

  // An empty dependency info: TOP_OF_PIPE to BOTTOM_OF_PIPE, no structures.
  VkDependencyInfo di{};
  di.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
  // The older barrier call does not accept a stage mask of 0 by its original rules, so the missing
  // masks need a replacement even when there is nothing to translate.
  vkc::cmd_pipeline_barrier2(kCmd, di);
  ASSERT_EQ(L.barriers.size(), 1u);
  EXPECT_EQ(L.barriers[0].src, VkPipelineStageFlags(VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT));
  EXPECT_EQ(L.barriers[0].dst, VkPipelineStageFlags(VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT));
  EXPECT_TRUE(L.barriers[0].mem.empty() && L.barriers[0].buf.empty() && L.barriers[0].img.empty());

  // One barrier of each kind; masks ORed, a zero mask counting as top/bottom.
  VkMemoryBarrier2 m{};
  m.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER_2;
  m.srcStageMask = VK_PIPELINE_STAGE_2_PRE_RASTERIZATION_SHADERS_BIT;
  m.dstStageMask = 0;
  m.srcAccessMask = VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT;
  m.dstAccessMask = VK_ACCESS_2_SHADER_SAMPLED_READ_BIT;
  VkBufferMemoryBarrier2 b{};
  b.sType = VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER_2;
  b.srcStageMask = VK_PIPELINE_STAGE_2_COPY_BIT;
  b.dstStageMask = VK_PIPELINE_STAGE_2_VERTEX_ATTRIBUTE_INPUT_BIT;
  // Two different family indices describe a queue ownership transfer, which would be lost if they
  // were not copied as they are.
  b.srcQueueFamilyIndex = 1;
  b.dstQueueFamilyIndex = 2;
  b.buffer = reinterpret_cast<VkBuffer>(std::uintptr_t{0xB0});
  b.offset = 256;
  b.size = 1024;
  VkImageMemoryBarrier2 i{};
  i.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2;
  int chain = 0;
  // A non-null chain is needed here, or the later check for a null pNext would prove nothing.
  i.pNext = &chain;
  i.srcStageMask = 0;
  i.dstStageMask = VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT;
  i.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
  i.newLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
  i.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  i.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  i.image = reinterpret_cast<VkImage>(std::uintptr_t{0x1A});
  // In order: aspect, base level 1, level count 2, base layer 3, layer count 4. The numbers differ
  // so that swapped fields would show.
  i.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 1, 2, 3, 4};
  di.dependencyFlags = VK_DEPENDENCY_BY_REGION_BIT;
  di.memoryBarrierCount = 1;
  di.pMemoryBarriers = &m;
  di.bufferMemoryBarrierCount = 1;
  di.pBufferMemoryBarriers = &b;
  di.imageMemoryBarrierCount = 1;
  di.pImageMemoryBarriers = &i;
  vkc::cmd_pipeline_barrier2(kCmd, di);
  ASSERT_EQ(L.barriers.size(), 2u);
  auto const& r = L.barriers[1];
  // Source by source: the memory barrier gives vertex and geometry, the buffer barrier transfer,
  // and the image barrier's 0 becomes top of pipe.
  EXPECT_EQ(r.src, VkPipelineStageFlags(VK_PIPELINE_STAGE_VERTEX_SHADER_BIT | VK_PIPELINE_STAGE_GEOMETRY_SHADER_BIT |
                                        VK_PIPELINE_STAGE_TRANSFER_BIT | VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT));
  // Here the memory barrier has the 0, which becomes bottom of pipe; the buffer barrier adds
  // vertex input and the image barrier the fragment shader.
  EXPECT_EQ(r.dst, VkPipelineStageFlags(VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT | VK_PIPELINE_STAGE_VERTEX_INPUT_BIT |
                                        VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT));
  EXPECT_EQ(r.flags, VkDependencyFlags(VK_DEPENDENCY_BY_REGION_BIT));
  ASSERT_EQ(r.mem.size(), 1u);
  EXPECT_EQ(r.mem[0].srcAccessMask, VkAccessFlags(VK_ACCESS_SHADER_WRITE_BIT));
  EXPECT_EQ(r.mem[0].dstAccessMask, VkAccessFlags(VK_ACCESS_SHADER_READ_BIT));
  ASSERT_EQ(r.buf.size(), 1u);
  EXPECT_EQ(r.buf[0].srcQueueFamilyIndex, 1u);
  EXPECT_EQ(r.buf[0].dstQueueFamilyIndex, 2u);
  EXPECT_EQ(r.buf[0].buffer, b.buffer);
  EXPECT_EQ(r.buf[0].offset, 256u);
  EXPECT_EQ(r.buf[0].size, 1024u);
  ASSERT_EQ(r.img.size(), 1u);
  EXPECT_EQ(r.img[0].pNext, nullptr);  // extension chains are dropped
  EXPECT_EQ(r.img[0].oldLayout, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
  EXPECT_EQ(r.img[0].newLayout, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
  EXPECT_EQ(r.img[0].image, i.image);
  EXPECT_EQ(r.img[0].subresourceRange.levelCount, 2u);
  EXPECT_EQ(r.img[0].subresourceRange.layerCount, 4u);

  // Without the geometryShader feature the geometry stage is never named.
  vkc::detail::set_state(kDevice, false, false);
  // The same mask as before, so the feature flag is what changes the result. The reference r must
  // not be used past the next barrier call, which may move the records.
  m.srcStageMask = VK_PIPELINE_STAGE_2_PRE_RASTERIZATION_SHADERS_BIT;
  // Starting afresh drops the buffer and image barriers, whose masks would otherwise add transfer
  // and top of pipe to the source.
  di = VkDependencyInfo{};
  di.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
  di.memoryBarrierCount = 1;
  di.pMemoryBarriers = &m;
  vkc::cmd_pipeline_barrier2(kCmd, di);
  EXPECT_EQ(L.barriers.at(2).src, VkPipelineStageFlags(VK_PIPELINE_STAGE_VERTEX_SHADER_BIT));
}

// Runs without the fixture, so no replaced functions are installed and the state must be set by
// the test itself.
TEST(DynamicPath, PassesThroughWithoutObjects) {
  // The initial state (before any device) takes the dynamic branches.
  vkc::detail::set_state(VK_NULL_HANDLE, true, false);
  EXPECT_TRUE(vkc::dynamic_rendering());
  VkFormat f = VK_FORMAT_B8G8R8A8_UNORM;
  VkPipelineRenderingCreateInfo pr{};
  pr.sType = VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO;
  pr.colorAttachmentCount = 1;
  pr.pColorAttachmentFormats = &f;
  // Null is no failure on this path: no pass is needed, and pipeline_rendering reports success
  // below. The handle alone does not tell the two cases apart.
  EXPECT_EQ(vkc::render_pass_for(pr), VK_NULL_HANDLE);
  VkGraphicsPipelineCreateInfo gp{};
  gp.pNext = &pr;
  EXPECT_TRUE(vkc::pipeline_rendering(gp, pr));
  EXPECT_EQ(gp.pNext, &pr);  // the rendering info stays in the chain
  EXPECT_EQ(gp.renderPass, VK_NULL_HANDLE);
  // With nothing cached this must simply do nothing, so callers need not ask which path is active
  // before dropping a view.
  vkc::forget_view(view(1));
  EXPECT_EQ(vkc::detail::framebuffer_count(), 0u);
  // No entry point: the scope is refused rather than calling through null.
  VkRenderingInfo ri{};
  EXPECT_FALSE(vkc::cmd_begin_rendering(kCmd, ri, &f, VK_FORMAT_UNDEFINED));
}
