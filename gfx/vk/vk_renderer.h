// The Vulkan renderer behind the GX2 front end. One class, spread over one
// file per part: renderer_core.cpp (set-up, frame slots, images, the
// render-target cache, memory, scan-out and read-back), renderer_draw.cpp,
// renderer_shaders.cpp, renderer_pipelines.cpp, renderer_effects.cpp,
// renderer_textures.cpp, renderer_texture_cache.cpp, renderer_vertex.cpp and
// renderer_stats.cpp. Only these files and the renderer tests include it.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include <vulkan/vulkan.h>

#include "core/guest_memory.h"
#include "fs/host_file.h"
#include "gfx/renderer.h"
#include "gfx/text_printf.h"
#include "gfx/texture_pack.h"

namespace zorv::gfx {

// A GX2 surface format as a Vulkan format. format UNDEFINED: unsupported.
struct FormatDesc {
  VkFormat format = VK_FORMAT_UNDEFINED;
  std::uint32_t bytes = 0;  // per texel, or per 4x4 block when compressed
  bool compressed = false;
  VkComponentMapping swizzle{};
};
FormatDesc color_format(std::uint32_t gx2_format);
VkPrimitiveTopology topology(std::uint32_t gx2_primitive_mode);

// ZORV_RENDER_SCALE as a factor: strtod's value clamped to 0.25 to 4 (no
// number reads as 0; NaN gives 0.25); unset gives 1.
float parse_render_scale(char const* value);
// ZORV_RENDER_DEBUG as debug bits: strtoul in base 0.
std::uint32_t parse_render_debug(char const* value);

// An effect switch's (and ZORV_TEXTURE_PACKS') environment value: on when
// set and strtof reads it as not 0 (text that is no number reads as 0; NaN
// is not 0).
bool parse_effect_switch(char const* value);
// An effect parameter's environment value, read with strtof (text that is no
// number reads as 0): field is replaced only by a finite number, and only by
// a positive one when divisor is set (the effect divides by it). Unset or
// empty keeps it. False when the value was not taken.
bool parse_effect_param(char const* value, float& field, bool divisor);

// The sources of the effect modules by compile name.
std::map<std::string, std::string> effect_sources();

// Where the GamePad picture goes inside a W x H TV picture for
// picture-in-picture: bottom right, 3/10 of the TV width, with the GamePad's
// aspect ratio and a margin of W/64, clamped into the TV picture. Empty
// (x1 <= x0 or y1 <= y0) when nothing fits.
struct InsetRect {
  std::int32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};
InsetRect inset_rect(std::uint32_t W, std::uint32_t H, std::uint32_t w, std::uint32_t h);

// Whether pipeline cache data (its header) was written by this device.
bool pipeline_cache_matches(std::vector<std::uint8_t> const& data, VkPhysicalDeviceProperties const& props);

// Texture cache helpers. The level count of a texture (capped at 14 and at a
// full mip chain; 1 without mip levels or a mip pointer).
std::uint32_t texture_levels(GuestSurface const& s);
// The cache key of a texture for a sampler type and level count.
std::uint64_t texture_key(GuestSurface const& s, std::uint32_t type, std::uint32_t levels);
// The view's component mapping from a slot's component selector (red in the
// top byte: 0-3 a component, 4 zero, 5 one, others the channel itself) and
// the image's own mapping.
VkComponentMapping compose_mapping(std::uint32_t comp_sel, VkComponentMapping image);
// What the device allows a sampler: the mirror-once address mode, the LOD
// bias bound, and whether ZORV_RENDER_DEBUG pins sampling to the base level.
struct SamplerLimits {
  bool mirror_clamp_to_edge = false;
  float max_lod_bias = 0.0f;
  bool base_level_only = false;
};
VkSamplerCreateInfo sampler_info(std::uint32_t const word[3], bool compare, SamplerLimits const& limits);
// Page-rounded guest ranges {start, end} sorted and merged across gaps of up
// to 256 KiB.
std::vector<core::GuestMemory::Range> merge_watch_ranges(std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges);

class VkRenderer final : public Renderer {
 public:
  // One Vulkan image with its memory and bookkeeping. Its Vulkan objects are
  // destroyed only by destroy_image; deleting the object makes no Vulkan call.
  struct Image {
    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkFormat format = VK_FORMAT_UNDEFINED;
    VkImageAspectFlags aspect = 0;
    VkImageType type = VK_IMAGE_TYPE_2D;
    std::uint32_t width = 0, height = 0, layers = 1, levels = 1;
    bool cube = false;
    VkImageLayout layout = VK_IMAGE_LAYOUT_UNDEFINED;
    std::map<std::uint64_t, VkImageView> views;
    GuestSurface surface;
    VkComponentMapping swizzle{};
    std::uint64_t content_hash = 0;
    std::uint64_t checked_frame = ~std::uint64_t{0};
    std::uint32_t write_seq = 0;
    std::unique_ptr<Image> depth_copy;
    std::unique_ptr<Image> copy;
    std::unique_ptr<Image> replacement;
    std::uint64_t uploaded_frame = ~std::uint64_t{0};
    // Transitions into a writing layout (colour or depth attachment, transfer
    // destination): tells users whether the GPU wrote the image since.
    std::uint64_t writes = 0;
    std::uint64_t depth_copy_writes = ~std::uint64_t{0};
    // Texture cache: write tracking covers the image once the guest memory's
    // generation has reached this value (all ones: not watched yet), and the
    // dump switch asked for the next upload to be considered for a dump.
    std::uint32_t watch_from = ~std::uint32_t{0};
    bool dump_recheck = false;
  };

  struct Block {
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    std::uint8_t* data = nullptr;  // mapped; null for static blocks
    std::uint64_t size = 0;
    std::uint64_t used = 0;
  };

  // A piece of a block. An empty allocation (null buffer) means the memory
  // could not be had; callers skip their work.
  struct Alloc {
    VkBuffer buffer = VK_NULL_HANDLE;
    std::uint64_t offset = 0;
    std::uint8_t* data = nullptr;  // null for static allocations
  };

  struct FrameSlot {
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    VkFence fence = VK_NULL_HANDLE;
    VkDescriptorPool pool = VK_NULL_HANDLE;
    std::vector<VkDescriptorPool> extra_pools;
    std::vector<Block> stream;
    std::vector<Block> retired_buffers;
    std::vector<std::unique_ptr<Image>> retired_images;
    bool timestamps_written = false;
    // The layout each image had before this slot's recording first changed
    // it: a submission that fails never ran the transitions.
    std::unordered_map<Image*, VkImageLayout> layouts_before;
    // Where this slot's recording copied data into the static blocks: a
    // submission that fails never made those copies.
    std::vector<std::pair<VkBuffer, std::uint64_t>> static_uploads;
  };

  // What the shader cache gives for one shader (loaded by renderer_shaders).
  struct ShaderInfo {
    bool ok = false;
    std::uint64_t key = 0;
    VkShaderModule module = VK_NULL_HANDLE;
    struct Ubo {
      std::uint32_t slot = 0, rows = 0;
    };
    struct Sampler {
      std::uint32_t slot = 0, type = 0;
    };
    std::vector<Ubo> ubos;
    std::vector<Sampler> samplers;
    std::vector<std::uint32_t> inputs;
    VkDescriptorSetLayout layout = VK_NULL_HANDLE;
  };

  // The fixed-function state of a pipeline (filled by the draw path, keyed by
  // the pipeline code). All u32 so that the key is its bytes.
  struct PipelineDesc {
    std::uint64_t vs = 0, ps = 0, gs = 0;
    std::uint32_t topology = 0;
    std::uint32_t clip_neg_one = 0;
    std::uint32_t vertex_attrib_count = 0, instance_attrib_count = 0;
    std::uint32_t vertex_semantics[32] = {};
    std::uint32_t instance_semantics[32] = {};
    std::uint32_t color_count = 0;
    std::uint32_t color_formats[8] = {};
    std::uint32_t blend_enable[8] = {};
    std::uint32_t blend[8][6] = {};
    std::uint32_t separate_alpha[8] = {};
    std::uint32_t write_mask[8] = {};
    std::uint32_t depth_format = 0;
    std::uint32_t depth_test = 0, depth_write = 0, depth_func = 0;
    std::uint32_t stencil_test = 0;
    std::uint32_t front[4] = {}, back[4] = {};
    std::uint32_t cull_front = 0, cull_back = 0, front_face = 0;
    std::uint32_t depth_bias = 0;
  };

  // Appends raw little-endian values to a pipeline key.
  struct KeyWriter {
    std::string& out;
  };

  // What pipeline creation needs of the device besides the description.
  struct PipelineEnv {
    std::uint32_t debug_bits = 0;
    bool depth_clip_control = false;
    // Whether blending works on a colour attachment of this format.
    std::function<bool(VkFormat)> blendable;
  };

  // One pipeline's create-info with everything it points to.
  struct PipelineBuild {
    VkPipelineShaderStageCreateInfo stages[3] = {};
    std::uint32_t stage_count = 0;
    VkVertexInputBindingDescription bindings[2] = {};
    std::uint32_t binding_count = 0;
    VkVertexInputAttributeDescription attributes[64] = {};
    std::uint32_t attribute_count = 0;
    VkPipelineVertexInputStateCreateInfo vertex_input{};
    VkPipelineInputAssemblyStateCreateInfo input_assembly{};
    VkPipelineViewportDepthClipControlCreateInfoEXT clip_control{};
    VkPipelineViewportStateCreateInfo viewport{};
    VkPipelineRasterizationStateCreateInfo raster{};
    VkPipelineMultisampleStateCreateInfo multisample{};
    VkPipelineDepthStencilStateCreateInfo depth_stencil{};
    VkPipelineColorBlendAttachmentState blend[8] = {};
    VkPipelineColorBlendStateCreateInfo color_blend{};
    VkDynamicState dynamic[7] = {};
    std::uint32_t dynamic_count = 0;
    VkPipelineDynamicStateCreateInfo dynamic_state{};
    VkFormat color_formats[8] = {};
    VkPipelineRenderingCreateInfo rendering{};
    VkGraphicsPipelineCreateInfo info{};
  };

  // The records of a pipeline list file: (offset, length) of each whole key.
  struct PipelineList {
    // foreign: bad magic or version; oversized: larger than a list may be.
    enum Status { ok, too_short, foreign, oversized } status = ok;
    std::vector<std::pair<std::size_t, std::size_t>> keys;
    std::size_t whole_end = 0;  // end of the last whole record
  };

  struct IndexEntry {
    bool valid = false;
    bool dynamic = false;
    std::uint64_t hash = 0;
    std::uint64_t frame = ~std::uint64_t{0};
    std::uint32_t min = 0, max = 0;
    std::vector<std::uint32_t> indices;
    VkBuffer static_buffer = VK_NULL_HANDLE;
    std::uint64_t static_offset = 0;
    std::uint32_t restarts = 0;  // restart entries in indices
  };

  struct VertexEntry {
    std::uint64_t hash = 0;
    std::vector<std::uint8_t> data;
    VkBuffer static_buffer = VK_NULL_HANDLE;
    std::uint64_t static_offset = 0;
    std::uint64_t frame = ~std::uint64_t{0};
    bool dynamic = false;
  };

  enum FxBlend : std::uint32_t { fx_replace = 0, fx_multiply = 1, fx_constant_mix = 2 };

  struct TextureBinding {
    VkSampler sampler = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;
  };

  VkRenderer(VulkanContext const& ctx, std::uint8_t* guest_base, std::filesystem::path const& shader_dir);
  ~VkRenderer() override;
  VkRenderer(VkRenderer const&) = delete;
  VkRenderer& operator=(VkRenderer const&) = delete;

  bool init(std::string* error);

  // The Renderer interface.
  bool clear_color(GuestSurface const& target, float const rgba[4]) override;
  bool clear_depth_stencil(GuestSurface const& target, float depth, std::uint32_t stencil,
                           std::uint32_t flags) override;
  bool copy_surface(GuestSurface const& src, std::uint32_t src_slice, GuestSurface const& dst,
                    std::uint32_t dst_slice) override;
  bool scan_out(GuestSurface const& source, bool gamepad) override;
  void set_gamepad_view(int view) override;
  void draw(DrawState const& state, DrawCall const& call) override;
  FrameImage end_frame() override;
  bool read_tv(std::vector<std::uint8_t>& rgba, std::uint32_t& width, std::uint32_t& height) override;
  bool read_target(std::uint32_t address, std::vector<std::uint8_t>& rgba, std::uint32_t& width,
                   std::uint32_t& height) override;
  std::string stats() const override;
  std::vector<TargetRange> target_ranges() const override;
  void set_trace(bool on) override;
  std::string take_trace() override;
  std::size_t precompile(std::function<void(std::size_t done, std::size_t total)> const& progress) override;
  void save_caches() override;
  void set_effects(bool fen_look, bool ambient_occlusion, bool depth_of_field, bool vignette,
                   bool global_illumination) override;
  void set_texture_packs(bool on) override;
  void set_texture_dump(bool on) override;
  std::uint64_t texture_dumps() const override;

  // Recording.
  void begin();
  // Each placeholder image cleared (colour to opaque black, depth to 1) and
  // made ready for sampling.
  void clear_placeholders();
  void end_rendering();
  void transition(Image& img, VkImageLayout layout);
  std::unique_ptr<Image> create_image(VkFormat format, VkImageType type, std::uint32_t width, std::uint32_t height,
                                      std::uint32_t layers, bool cube, VkImageUsageFlags usage,
                                      VkImageAspectFlags aspect, std::uint32_t levels);
  void destroy_image(Image& img);
  VkImageView view(Image& img, VkImageViewType type, VkComponentMapping mapping, VkImageAspectFlags aspect);
  Image& snapshot(Image& img);
  VkDescriptorSet descriptor_set(VkDescriptorSetLayout layout);
  Alloc alloc(std::uint64_t size, std::uint64_t alignment);
  Alloc upload_static(void const* data, std::uint64_t size, VkPipelineStageFlags2 dst_stage,
                      VkAccessFlags2 dst_access);
  Image* target(GuestSurface const& s, bool depth, bool upload);
  // The guest's contents of a colour target, scaled to its size.
  void upload_target(Image& img, GuestSurface const& s, FormatDesc const& fd);
  // Prints "renderer: <text>" once per distinct text.
  void warn(std::string const& text);
  FrameSlot& slot() { return frames[frame & 1]; }
  // Blit of a src-format image onto a dst-format image: the filter to use
  // (linear only when asked for and allowed), or false when the device cannot
  // blit between these formats at all.
  bool blit_filter(VkFormat src, VkFormat dst, bool want_linear, VkFilter& filter) const;
  void retire(std::unique_ptr<Image> img);
  // Copies a colour image (level 0) into a, submits the frame, waits for it
  // and hands back the bytes; false when the submission failed.
  bool read_back(Image& src, Alloc const& a, std::uint64_t bytes, std::vector<std::uint8_t>& rgba);
  // Every GPU write into a streaming or static block goes through these two:
  // ordered after the frame's vertex and index input over the range written.
  // An image copy takes level 0, layer 0 of aspect, tightly packed.
  void copy_image_to_buffer(Image& src, VkImageAspectFlags aspect, Alloc const& dst, std::uint64_t bytes);
  void copy_buffer(VkBuffer src, std::uint64_t src_offset, VkBuffer dst, std::uint64_t dst_offset,
                   std::uint64_t size);
  void order_buffer_write(VkBuffer buffer, std::uint64_t offset, std::uint64_t size);
  // After a failed submission of s: the static uploads and texture uploads
  // it held are made again when their data is next used.
  void redo_lost_uploads(FrameSlot& s);

  // Draw path.
  void tracef(char const* format, ...) __attribute__((format(printf, 2, 3)));
  void skip(std::string const& text);
  // Indices at most this many per draw; more skip the draw.
  static constexpr std::uint32_t kMaxIndices = 1u << 24;
  // Converts count guest indices of a GX2 index type (0 and 1: 16 and 32-bit
  // little-endian, 4 and 9 big-endian) into e: restart entries become
  // 0xFFFFFFFF, the others are rebased so that the smallest becomes 0.
  static void convert_indices(std::uint8_t const* src, std::uint32_t count, std::uint32_t index_type, IndexEntry& e);
  // Quad lists (0x13) and quad strips (0x14) as triangle lists, line loops
  // (0x12) as closed line strips. A quad with a restart entry is dropped.
  static void convert_primitives(std::uint32_t mode, std::span<std::uint32_t const> in,
                                 std::vector<std::uint32_t>& out);
  // A list of primitives of per_primitive indices without the primitives
  // that hold a restart entry (a list topology never restarts).
  static void drop_restart_primitives(std::uint32_t per_primitive, std::span<std::uint32_t const> in,
                                      std::vector<std::uint32_t>& out);
  // The fourth corner of each rectangle (a, b, c) of in: vertex V + r of the
  // stride-byte vertices at data (room for V + |in| / 3 of them) gets
  // b + c - a word by word as floats; out receives a, b, c, b, V + r, c per
  // rectangle without a restart corner.
  static void complete_rectangles(std::span<std::uint32_t const> in, std::uint32_t V, std::uint64_t stride,
                                  std::uint8_t* data, std::vector<std::uint32_t>& out);
  // The flipped, scaled viewport of a draw into a W x H render area (the
  // whole area when the viewport is empty), inside the device's bounds.
  static VkViewport draw_viewport(float const vp[6], float scale, bool clip_neg_one, std::uint32_t W,
                                  std::uint32_t H, VkPhysicalDeviceLimits const& limits);
  static VkRect2D draw_scissor(bool set, std::uint32_t const sc[4], float scale, std::uint32_t W, std::uint32_t H);
  // Drops every static block, the vertex cache and the index cache.
  void flush_caches();
  // The steps of draw(), in the order it runs them. Each takes what it reads
  // and returns what it makes; an empty result (or false) ends the draw,
  // skipped and counted or silently. Lists a step returns lie in the draw
  // path's scratch vectors and hold until the next draw.
  struct DrawShaders {
    ShaderInfo const* stage[3] = {};  // vertex, pixel, geometry (null: none)
    VkPrimitiveTopology topology = VK_PRIMITIVE_TOPOLOGY_POINT_LIST;
    bool special = false;  // rectangle list, line loop, quad list or quad strip
  };
  struct DrawIndexData {
    IndexEntry* entry = nullptr;  // the index cache entry, bound as it is
    std::span<std::uint32_t const> indices;  // else the list drawn (empty: none)
    std::uint32_t first_vertex = 0, last_vertex = 0;
  };
  struct DrawPrimitives {
    std::span<std::uint32_t const> source;   // the list rectangles are made from
    std::span<std::uint32_t const> indices;  // the list drawn when no entry is bound
  };
  struct AttributePartition {
    std::span<std::uint32_t const> vertex_semantics, instance_semantics;
    std::span<AttribStream const* const> vertex_streams, instance_streams;  // null: no stream
  };
  struct DrawVertices {
    Alloc alloc;
    std::uint32_t count = 0;   // converted vertices
    std::uint64_t stride = 0;  // bytes per vertex
  };
  struct DrawIndexBinding {
    std::uint64_t count = 0;  // indices drawn; 0 for a plain draw
    Alloc buffer;
  };
  struct RenderTargets {
    Image* color[8] = {};
    std::uint32_t color_count = 0;
    std::uint32_t width = 0xFFFFFFFFu, height = 0xFFFFFFFFu;
    Image* depth = nullptr;
    bool stencil = false;
    StencilFace const* front = nullptr;
    StencilFace const* back = nullptr;
  };
  struct DrawSets {
    VkDescriptorSet set[3] = {};
  };
  struct DrawPipeline {
    VkPipeline pipeline = VK_NULL_HANDLE;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    bool clip_neg_one = false;
    bool depth_bias = false;
  };
  // The pixel shader's colour outputs: 4 bits per target.
  std::uint32_t ps_output_mask(DrawState const& s) const;
  void draw_scene_hand_over(DrawState const& s);
  void draw_cache_flush();
  std::optional<DrawShaders> draw_shaders(DrawState const& s, DrawCall const& c);
  std::optional<DrawIndexData> draw_index_data(DrawCall const& c, DrawShaders const& sh);
  std::optional<std::uint32_t> draw_vertex_range(DrawIndexData const& ix);
  std::optional<DrawPrimitives> draw_primitive_conversion(DrawCall const& c, DrawShaders const& sh,
                                                          DrawIndexData const& ix);
  AttributePartition draw_attribute_partition(DrawState const& s, ShaderInfo const& vs);
  std::optional<DrawVertices> draw_vertex_streams(DrawState const& s, DrawCall const& c,
                                                  AttributePartition const& part, DrawIndexData const& ix,
                                                  std::uint32_t count);
  // A rectangle list's vertices with the fourth corners and its indices.
  std::optional<std::pair<DrawVertices, DrawPrimitives>> draw_rectangles(DrawVertices const& v,
                                                                         DrawPrimitives const& prims);
  void draw_trace(DrawState const& s, DrawCall const& c, DrawShaders const& sh, DrawIndexData const& ix,
                  AttributePartition const& part, DrawVertices const& v);
  std::optional<Alloc> draw_instance_streams(DrawState const& s, DrawCall const& c, AttributePartition const& part,
                                             DrawIndexData const& ix);
  std::optional<DrawIndexBinding> draw_index_binding(DrawIndexData const& ix, DrawPrimitives const& prims);
  std::optional<RenderTargets> draw_render_targets(DrawState const& s);
  std::optional<DrawSets> draw_descriptor_sets(DrawState const& s, DrawShaders const& sh, RenderTargets const& rt);
  bool draw_attribute_limit(AttributePartition const& part);
  std::optional<DrawPipeline> draw_pipeline(DrawState const& s, DrawShaders const& sh, AttributePartition const& part,
                                            RenderTargets const& rt);
  bool draw_rendering_pass(RenderTargets const& rt);
  void draw_record(DrawState const& s, DrawCall const& c, AttributePartition const& part, DrawVertices const& v,
                   Alloc const& instances, DrawIndexBinding const& ib, RenderTargets const& rt, DrawSets const& sets,
                   DrawPipeline const& p);
  // Statistics: "avg, median, p90, max" of the newest 600 samples, or "n/a".
  static std::string sample_summary(std::vector<float> const& samples);
  // Shader modules from the shader cache.
  ShaderInfo const* shader(int stage, std::uint32_t address);
  ShaderInfo* shader_by_key(int stage, std::uint64_t key);
  // Whether a module file can be SPIR-V: whole words, at least the five of
  // the header, the magic first.
  static bool spirv_ok(std::vector<std::uint8_t> const& code);
  // Whether a module passes the SPIR-V validator for the cache's target
  // environment (its header already checked by spirv_ok).
  static bool spirv_valid(std::vector<std::uint8_t> const& code);
  // Why a valid module's interface disagrees with the meta of its stage, or
  // empty when it agrees: its one entry point is of the stage; its resources
  // lie in set = stage at bindings the meta lists, uniform blocks at their
  // slot and combined image samplers of the sampler type's kind at 32 + slot;
  // its vertex inputs are at semantics the meta lists; its varyings lie below
  // max_varyings and its colour outputs below 8. Built-ins are not looked at.
  static std::string spirv_interface_mismatch(std::vector<std::uint8_t> const& code, int stage,
                                              ShaderInfo const& meta, std::uint32_t max_varyings);
  // Reads the "ubo", "sampler" and "input" lines of a shader's meta text into
  // info. False when an entry is out of range for the shader interface
  // (uniform blocks 0 to 15, texture slots and semantics 0 to 31) or repeats.
  static bool parse_shader_meta(std::string_view text, ShaderInfo& info);
  // "u<slot>" per uniform block, then "s<slot>" per sampler.
  static std::string binding_signature(ShaderInfo const& info);
  // The descriptor-set layout bindings of a shader: uniform block s at
  // binding s, texture slot s at binding 32 + s.
  static std::vector<VkDescriptorSetLayoutBinding> set_layout_bindings(ShaderInfo const& info);
  // Pipelines.
  void serialize(KeyWriter& w, PipelineDesc const& d) const;
  VkPipelineLayout pipeline_layout(ShaderInfo const* vs, ShaderInfo const* ps, ShaderInfo const* gs);
  VkPipeline create_pipeline(PipelineDesc const& d, VkPipelineLayout layout, ShaderInfo const* const shaders[3]) const;
  void record_pipeline(std::string const& key);
  // Appends the records kept in pipeline_pending under the list's lock,
  // without waiting for it: false (the records stay) when another process
  // holds it.
  bool write_pending_pipelines();
  // Opens the pipeline list at path for appending; a new or empty list gets
  // its header first. Called with the lock on "<path>.lock" held, so that
  // two processes starting the list at once write one header. A list whose
  // header could not be written is removed (that failure is reported on
  // standard error by the stream, *error is left empty). False when it
  // cannot be used.
  static bool open_pipeline_list(zorv::fs::StreamFile& list, std::filesystem::path const& path,
                                 std::string* error);
  // The key of d appended to out (what serialize writes).
  static void append_key(std::string& out, PipelineDesc const& d);
  // The exact inverse of the key: false when a count is over its limit, the
  // key ends early or bytes remain.
  static bool parse_pipeline_key(std::string_view key, PipelineDesc& d);
  // Whether every field is one this renderer produces: topology, colour and
  // depth formats, unique attribute locations under the device limit.
  static bool pipeline_desc_producible(PipelineDesc const& d, std::uint32_t max_attributes);
  // Whether the attributes feed exactly the vertex shader's inputs.
  static bool attributes_match(PipelineDesc const& d, ShaderInfo const& vs);
  // Fills b for d; pointers inside b point into b.
  static void build_pipeline(PipelineDesc const& d, VkPipelineLayout layout, VkShaderModule const modules[3],
                             PipelineEnv const& env, PipelineBuild& b);
  static PipelineList walk_pipeline_list(std::uint8_t const* data, std::size_t size);
  // Worker threads of the precompile for a hardware thread count.
  static unsigned precompile_workers(unsigned hardware_threads);
  // The pipeline of d through the pipeline map: created and recorded the
  // first time its key is seen, tried again while its creation fails (null).
  VkPipeline pipeline_for(PipelineDesc const& d, ShaderInfo const* const shaders[3]);
  // Writes the driver's cache data to pipeline_cache.bin through a temporary
  // file; false when nothing was written.
  bool write_pipeline_cache();
  // Post effects.
  VkShaderModule fx_module(std::string const& glsl, char const* name, bool vertex, std::string* error);
  VkPipeline fx_pipeline(VkShaderModule fragment, VkFormat format, FxBlend blend);
  void fx_pass(VkPipeline pipeline, Image& target, std::vector<Image*> const& inputs, float const* params);
  void scene_effects(Image& color, Image& depth);
  // Runs the vignette on the TV picture at frame end; null when it is off.
  Image* vignette_pass();
  // Latches the launcher's switches at frame end and resets the per-frame
  // scene state.
  void latch_frame_switches();
  // Effect set-up: switches and parameters from the environment, the
  // layout, samplers, every effect module and the vignette pipeline.
  void init_effects();
  // The effect switches only (set-up and frame end).
  void latch_effects();
  // Texture upload: every level of img and `layers` slices of the guest
  // surface, untiled, into img. level0 (when given) receives the linear bytes
  // of level 0, slice 0, and level0_pitch its width in elements. false: the
  // surface's layout could not be had or it does not lie in guest memory, and
  // nothing was recorded.
  bool upload_surface(Image& img, GuestSurface const& s, FormatDesc const& fmt, std::uint32_t layers,
                      std::vector<std::uint8_t>* level0 = nullptr, std::uint32_t* level0_pitch = nullptr);
  // Whether every page of a guest range is committed (always without a guest
  // memory instance or over another base: the caller owns the bytes).
  bool guest_readable(std::uint32_t address, std::uint64_t size) const;
  // Set-up of packs and dumps (from init) and the dump latch (at frame end).
  void setup_textures();
  void latch_texture_dump();
  // A texture-cache upload with the dump and replacement steps around it.
  bool upload_texture(Image& img, GuestSurface const& s, FormatDesc const& fmt, std::uint32_t type);
  // Texture cache and samplers. attachments: the draw's colour attachments
  // and its depth attachment.
  struct TextureUse {
    Image* image = nullptr;
    VkImageViewType view_type = VK_IMAGE_VIEW_TYPE_2D;
    VkComponentMapping mapping{};
    VkImageAspectFlags aspect = 0;
    bool compare = false;
  };
  TextureBinding texture_binding(DrawState const& state, int stage, ShaderInfo::Sampler const& entry,
                                 std::vector<Image*> const& attachments);
  TextureUse texture_use(DrawState const& state, int stage, ShaderInfo::Sampler const& entry,
                         std::vector<Image*> const& attachments);
  // The cached, validated texture of a slot for a sampler type (its
  // replacement when one is in use); null: a placeholder is due.
  Image* cached_texture(TextureSlot const& slot, std::uint32_t type);
  // The depth image a depth-compare sampler reads for a colour image (kept
  // fresh by the image's writes); null when its format has no 4-byte texels.
  Image* depth_copy_of(Image& img);
  void rebuild_watch_set();
  VkSampler sampler(SamplerSlot const& s, bool compare);
  // Vertex streams.
  static std::uint64_t hash_bytes(std::uint8_t const* p, std::uint64_t n);
  // Bytes of one element of a vertex format (unknown formats: 4).
  static std::uint32_t vertex_element_size(std::uint32_t format);
  // Converts count vertices (or instances) of one stream into 16-byte records
  // stride bytes apart from out. A null stream or buffer, a buffer without an
  // address, an element past the buffer's size or past 2^32 gives zero words.
  static void convert_stream(std::uint8_t const* base, AttribStream const* stream, AttribBuffer const* buffer,
                             std::uint32_t count, bool instanced, std::uint32_t first_vertex, std::uint8_t* out,
                             std::uint64_t stride);
  // Converted data larger than this skips the draw ("vertex data too large").
  static constexpr std::uint64_t kMaxVertexBytes = 256ull << 20;
  // The converted vertices (or instances) of streams, through the vertex
  // cache; out is where they lie (a streaming allocation with a host pointer
  // when need_host). False: the draw is skipped, its reason counted.
  bool convert_streams(std::vector<AttribStream const*> const& streams, std::uint32_t count, bool instanced,
                       bool need_host, Alloc& out, DrawState const& state, std::uint32_t first_vertex);

  // Statistics and trace.
  bool trace = false;
  std::string trace_text;

  std::uint32_t debug_bits = 0;
  VulkanContext ctx;
  std::uint8_t* guest_base = nullptr;
  std::filesystem::path shader_dir;
  VkDevice device = VK_NULL_HANDLE;
  VkPhysicalDeviceMemoryProperties memory_props{};
  VkPhysicalDeviceProperties device_props{};
  std::uint64_t ubo_align = 16;
  VkFormat depth_stencil_format = VK_FORMAT_D24_UNORM_S8_UINT;
  VkCommandPool command_pool = VK_NULL_HANDLE;
  FrameSlot frames[2];
  std::uint64_t frame = 0;
  bool recording = false;
  bool rendering = false;
  std::vector<Image*> attachments;
  Image* depth_attachment = nullptr;
  std::unordered_map<std::uint32_t, std::unique_ptr<Image>> targets;
  std::unordered_map<std::uint32_t, std::vector<std::unique_ptr<Image>>> spare_targets;
  std::unordered_map<std::uint64_t, std::unique_ptr<Image>> texture_cache;
  std::unique_ptr<Image> tv_image, pad_image;
  bool tv_scanned = false, pad_scanned = false;
  int gamepad_view = 0;

  // Shader modules, layouts and pipelines.
  std::map<std::pair<int, std::uint64_t>, std::unique_ptr<ShaderInfo>> shader_infos;
  std::map<std::tuple<int, std::uint32_t, std::uint32_t, std::uint32_t>, ShaderInfo*> shader_map;
  std::map<std::string, VkDescriptorSetLayout> set_layouts;
  std::map<std::tuple<VkDescriptorSetLayout, VkDescriptorSetLayout, VkDescriptorSetLayout>, VkPipelineLayout>
      pipeline_layouts;
  std::unordered_map<std::string, VkPipeline> pipelines;
  std::size_t pipelines_saved = 0;  // size of pipelines at the last cache save
  unsigned precompile_threads = 0;  // 0: one fewer than the hardware threads
  // Held by precompile for its whole run. The end of a run (the report and
  // the cache save) stops a running precompile through precompile_stop and
  // waits here for its workers, so that neither reads the pipeline map, the
  // shader records or the driver's cache while they are being filled.
  mutable std::mutex precompile_m;
  mutable std::atomic<bool> precompile_stop{false};
  void finish_precompile() const;
  // pipelines.bin, opened at the first record; after a failed open or write
  // nothing more is recorded in this run (a torn tail is cut by the next).
  zorv::fs::StreamFile pipeline_list;
  bool pipeline_list_failed = false;
  // Records not yet in the list (its lock was held by another process).
  std::string pipeline_pending;
  std::size_t pipeline_pending_count = 0;
  VkPipelineCache pipeline_cache = VK_NULL_HANDLE;
  std::filesystem::path cache_dir;

  // Texture cache and samplers.
  std::map<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, bool>, VkSampler> sampler_cache;
  std::vector<core::GuestMemory::Range> watch_ranges;
  bool watch_dirty = false;
  std::uint64_t watch_frame = ~std::uint64_t{0};
  std::uint64_t content_hashes = 0;

  // Draw path.
  std::unordered_map<std::uint64_t, IndexEntry> index_cache;
  std::vector<std::uint32_t> draw_indices;
  std::vector<std::uint32_t> prim_source;  // the list a primitive conversion reads
  std::vector<std::uint32_t> vertex_semantics, instance_semantics;
  std::vector<AttribStream const*> vertex_streams, instance_streams;
  std::vector<VkDescriptorBufferInfo> buffer_infos;
  std::vector<VkDescriptorImageInfo> image_infos;
  std::vector<VkWriteDescriptorSet> writes;
  std::vector<Image*> sampled_attachments;  // the draw's colour and depth attachments
  PipelineDesc desc;
  std::string pipeline_key;
  // The pipeline and layout of the last draw's description and set layouts:
  // a draw with the same ones takes them without serialising its key. Both
  // live as long as the renderer, and a pipeline once made stays in its
  // entry of the pipeline map.
  struct LastPipeline {
    PipelineDesc desc{};
    VkDescriptorSetLayout sets[3] = {};
    VkPipeline pipeline = VK_NULL_HANDLE;
    VkPipelineLayout layout = VK_NULL_HANDLE;
  } last_pipeline;
  // The image the target look-up last gave for each colour slot and for the
  // depth target, and the surface it was asked for: while the target map
  // still holds that image at the surface's address with the surface's size,
  // and its contents are defined, the look-up would give it again.
  struct LastTarget {
    GuestSurface surface{};
    Image* image = nullptr;
  } last_targets[9];
  Image* draw_target(GuestSurface const& s, bool depth, LastTarget& last);
  std::uint32_t scene_color = 0, scene_depth = 0;
  bool scene_done = false;
  // What the draw path last recorded in the open pass, so that a draw
  // records only the bindings and dynamic state that changed. Forgotten when
  // a pass is opened: every other recorder ends the pass first.
  struct BoundState {
    VkPipeline pipeline = VK_NULL_HANDLE;
    VkPipelineLayout layout = VK_NULL_HANDLE;  // of the sets and push constants below
    VkDescriptorSet sets[3] = {};
    bool dynamic = false;  // viewport to stencil values recorded
    VkViewport viewport{};
    VkRect2D scissor{};
    float blend[4] = {};
    std::uint32_t stencil[6] = {};  // compare, write mask and reference, front then back
    bool bias = false;              // depth bias recorded for the bound pipeline
    float depth_bias[3] = {};
    bool push = false;
    std::uint32_t alpha_func = 0;
    float alpha_ref = 0.0f, point = 0.0f;
    VkBuffer buffers[3] = {};  // vertex, instance, index
    std::uint64_t offsets[3] = {};
  } bound;
  // The descriptor set a stage last filled in this frame, and what went into
  // it: a draw with the same blocks and textures binds it again.
  struct StageSet {
    std::uint64_t frame = ~std::uint64_t{0};
    VkDescriptorSetLayout layout = VK_NULL_HANDLE;
    VkDescriptorSet set = VK_NULL_HANDLE;
    std::vector<UniformBinding> blocks;          // guest block of each ubo entry
    std::vector<std::vector<std::uint8_t>> copies;  // the bytes copied, in host memory
    std::vector<std::uint64_t> lengths;          // bytes bound
    std::vector<VkDescriptorImageInfo> images;
  } stage_sets[3];
  std::uint64_t draws = 0, skipped = 0, index_conversions = 0, uniform_bytes = 0;
  std::map<std::string, std::uint64_t> skip_reasons;

  // Vertex streams.
  std::unordered_map<std::uint64_t, VertexEntry> vertex_cache;
  std::uint64_t vertex_cache_bytes = 0;
  std::vector<std::uint32_t> stream_key;
  std::uint64_t vertex_conversions = 0, streamed_vertex_bytes = 0;

  std::unique_ptr<Image> dummy_1d, dummy_2d, dummy_cube, dummy_depth;
  std::set<std::string> warned;

  // Counters.
  std::uint64_t uploads = 0;
  std::uint64_t target_misses = 0;
  VkQueryPool query_pool = VK_NULL_HANDLE;
  double ns_per_tick = 1.0;
  std::vector<float> gpu_ms;
  std::vector<float> stream_mib;

  std::vector<Block> static_blocks;
  std::uint64_t static_bytes = 0;

  // Texture packs and dumps.
  texpack::Library packs;
  std::atomic<bool> packs_on{true};
  std::atomic<bool> dump_requested{false};
  bool dump_on = false;
  std::filesystem::path dump_dir;
  std::set<std::uint64_t> dumped_keys;
  std::atomic<std::uint64_t> dumped{0};
  std::uint64_t replaced = 0;

  // Post effects: the switches the launcher sets and the ones this frame uses.
  std::atomic<bool> vignette_req{false}, look_req{false}, ao_req{false}, dof_req{false}, gi_req{false};
  bool vignette_on = false, look_on = false, ao_on = false, dof_on = false, gi_on = false;
  std::unique_ptr<Image> vignette_image;
  std::vector<std::unique_ptr<Image>> fx_images;
  std::vector<VkShaderModule> fx_modules;
  // The GLSL of every effect module by its compile name ("post.vert",
  // "vignette.frag", "fen.frag", ...), compiled at set-up.
  std::map<std::string, std::string> fx_sources = effect_sources();
  std::map<std::tuple<VkShaderModule, VkFormat, FxBlend>, VkPipeline> fx_pipelines;
  VkDescriptorSetLayout fx_set_layout = VK_NULL_HANDLE;
  VkPipelineLayout fx_layout = VK_NULL_HANDLE;
  VkSampler linear_sampler = VK_NULL_HANDLE, nearest_sampler = VK_NULL_HANDLE;
  bool vignette_shade = false;
  bool scene_reported = false;
  VkShaderModule post_vert = VK_NULL_HANDLE, vignette_frag = VK_NULL_HANDLE, look_frag = VK_NULL_HANDLE,
                 gi_frag = VK_NULL_HANDLE, gi_apply_frag = VK_NULL_HANDLE, ao_frag = VK_NULL_HANDLE,
                 ao_apply_frag = VK_NULL_HANDLE, focus_frag = VK_NULL_HANDLE, dof_frag = VK_NULL_HANDLE;
  VkPipeline vignette_pipeline = VK_NULL_HANDLE;
  // fx_images holds the scene effects' own images at these places.
  enum FxImage : std::size_t { fx_gi_image = 0, fx_ao_image = 1, fx_focus_image = 2, fx_image_count = 3 };
  float gi_radius = 600.0f, gi_strength = 0.6f, glow_radius = 18.0f, haze = 0.3f, haze_start = 3000.0f,
        haze_density = 0.00004f, glow = 0.16f, ao_radius = 200.0f, ao_strength = 1.4f, dof_radius = 5.0f,
        dof_start = 3.0f, dof_range = 12.0f, dof_near = 0.0f, fx_debug = 0.0f;
  float render_scale = 1.0f;
  std::uint32_t tv_width = 0, tv_height = 0;

  // Failed submissions so far (each left the slot's fence signalled).
  std::uint64_t failed_submits = 0;
};

}  // namespace zorv::gfx
