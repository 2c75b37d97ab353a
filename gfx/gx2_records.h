// Host records of the GX2 pipeline state: guest surfaces, fetch-shader
// attribute streams, texture, sampler and uniform bindings, the whole draw
// state and the parameters of one draw. Plain data in host byte order, filled
// from the big-endian guest structures at their GX2 offsets.
#pragma once

#include <cstdint>
#include <vector>

#include <vulkan/vulkan.h>

namespace zorv::gfx {

// A guest GX2Surface (also the head of GX2ColorBuffer, GX2DepthBuffer and
// GX2Texture). The guest alignment word at 0x38 is not kept.
struct GuestSurface {
  std::uint32_t dim = 1;           // 0x00
  std::uint32_t width = 0;         // 0x04
  std::uint32_t height = 0;        // 0x08
  std::uint32_t depth = 1;         // 0x0C
  std::uint32_t mipLevels = 1;     // 0x10
  std::uint32_t format = 0;        // 0x14
  std::uint32_t aa = 0;            // 0x18
  std::uint32_t use = 0;           // 0x1C
  std::uint32_t imageSize = 0;     // 0x20
  std::uint32_t image = 0;         // 0x24 guest address
  std::uint32_t mipmapSize = 0;    // 0x28
  std::uint32_t mipmaps = 0;       // 0x2C guest address
  std::uint32_t tileMode = 0;      // 0x30
  std::uint32_t swizzle = 0;       // 0x34 tiling swizzle
  std::uint32_t pitch = 0;         // 0x3C
  std::uint32_t mipLevelOffset[13] = {};  // 0x40 .. 0x70
};

// Reads the guest GX2Surface at address (the defaults for address 0). Guest
// addresses wrap modulo 2^32; nothing is validated.
GuestSurface guest_surface(std::uint8_t const* base, std::uint32_t address);

// One vertex attribute stream of a fetch shader (guest GX2AttribStream).
struct AttribStream {
  std::uint32_t location = 0;
  std::uint32_t buffer = 0;
  std::uint32_t offset = 0;
  std::uint32_t format = 0;
  std::uint32_t type = 0;
  std::uint32_t aluDivisor = 0;
  std::uint32_t mask = 0;
  std::uint32_t endianSwap = 0;
};

struct AttribBuffer {
  std::uint32_t address = 0;
  std::uint32_t size = 0;
  std::uint32_t stride = 0;
};

struct TextureSlot {
  GuestSurface surface;
  // Component selector (GX2Texture offset 0x84): one byte per output channel,
  // red in the most significant byte.
  std::uint32_t comp_sel = 0x00010203u;
  bool bound = false;
};

struct SamplerSlot {
  std::uint32_t word[3] = {0, 0, 0};
  bool set = false;
};

struct UniformBinding {
  std::uint32_t address = 0;
  std::uint32_t size = 0;
};

struct StageBindings {
  TextureSlot textures[18];
  SamplerSlot samplers[18];
  UniformBinding uniform_blocks[16];
};

struct BlendTarget {
  std::uint32_t color_src = 1;
  std::uint32_t color_dst = 0;
  std::uint32_t color_op = 0;
  std::uint32_t alpha_src = 1;
  std::uint32_t alpha_dst = 0;
  std::uint32_t alpha_op = 0;
  bool separate_alpha = false;
};

struct StencilFace {
  std::uint32_t func = 7;
  std::uint32_t zpass = 0;
  std::uint32_t zfail = 0;
  std::uint32_t fail = 0;
  std::uint32_t compare_mask = 255;
  std::uint32_t write_mask = 255;
  std::uint32_t ref = 0;
};

// The whole current pipeline state, as the GX2 state handlers leave it.
struct DrawState {
  std::uint32_t vs = 0;
  std::uint32_t ps = 0;
  std::uint32_t gs = 0;  // refreshed at each draw: the geometry shader in use
  std::vector<AttribStream> attribs;  // at most 32
  AttribBuffer attrib_buffers[16];
  StageBindings vertex;
  StageBindings pixel;
  StageBindings geometry;
  GuestSurface color[8];
  bool color_bound[8] = {};
  GuestSurface depth;
  bool depth_bound = false;
  float viewport[6] = {0, 0, 1, 1, 0, 1};  // x, y, width, height, near, far
  bool scissor_set = false;
  std::uint32_t scissor[4] = {0, 0, 0, 0};
  std::uint32_t blend_enable_mask = 0;
  BlendTarget blend[8];
  std::uint32_t channel_mask[8] = {0xF, 0xF, 0xF, 0xF, 0xF, 0xF, 0xF, 0xF};
  bool color_buffer_enable = true;
  float blend_constant[4] = {0, 0, 0, 0};
  bool depth_test = false;
  bool depth_write = false;
  std::uint32_t depth_func = 1;
  bool stencil_test = false;
  bool back_stencil = false;
  StencilFace front;
  StencilFace back;
  std::uint32_t front_face = 0;
  bool cull_front = false;
  bool cull_back = false;
  bool alpha_test = false;
  std::uint32_t alpha_func = 7;
  float alpha_ref = 0.0f;
  float point_size = 1.0f;
  bool clip_half_z = false;
  bool poly_offset_front = false;
  bool poly_offset_back = false;
  float poly_offset[5] = {0, 0, 0, 0, 0};  // front offset, front scale, back offset, back scale, clamp
};

// The parameters of one draw.
struct DrawCall {
  std::uint32_t mode = 0;
  std::uint32_t count = 0;
  std::uint32_t first = 0;      // first vertex; the base vertex of an indexed draw
  std::uint32_t instances = 1;  // at least 1
  bool indexed = false;
  std::uint32_t index_type = 0;
  std::uint32_t index_address = 0;
  std::uint32_t base_vertex = 0;
};

// What the renderer made of a frame: null image when nothing was rendered on
// the GPU.
struct FrameImage {
  VkImage image = VK_NULL_HANDLE;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// One guest range of a render target.
struct TargetRange {
  std::uint32_t address = 0;
  std::uint32_t size = 0;
};

// One row of the per-frame draw log (printed by the frame dump).
struct DrawInfo {
  std::uint32_t mode = 0;
  std::uint32_t count = 0;
  std::uint32_t first = 0;
  std::uint32_t instances = 0;  // as passed
  std::uint32_t index_type = 0;
  std::uint32_t indexed = 0;
  std::uint32_t vs = 0;
  std::uint32_t ps = 0;
  std::uint32_t fetch = 0;
  std::uint32_t vs_program = 0;
  std::uint32_t vs_size = 0;
  std::uint32_t ps_program = 0;
  std::uint32_t ps_size = 0;
  std::uint32_t color0 = 0;
  std::uint32_t depth = 0;
  std::uint32_t tex0 = 0;
  std::uint32_t ntex = 0;
  std::uint32_t attribs = 0;
  std::uint32_t viewport[4] = {0, 0, 0, 0};  // float bit patterns
};
static_assert(sizeof(DrawInfo) == 22 * 4);

}  // namespace zorv::gfx
