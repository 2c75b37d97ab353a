// GX2 registration, the state handlers and draws, and the set-up, size,
// sampler, fetch-shader, GX2R and time calls.
#include "gfx/gx2.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/guest_memory.h"
#include "gfx/gamepad_view.h"
#include "gfx/gx2_internal.h"
#include "gfx/vk/presenter.h"
#include "os/hle.h"
#include "os/runtime.h"
#include "ppc/call_layer.h"
#include "ppc/guest.h"

namespace zorv::gfx::detail {

// Static state, in the order it is built.
std::chrono::steady_clock::time_point const g_boot = std::chrono::steady_clock::now();
std::mutex g_state_m;
constinit thread_local bool t_state_locked = false;
std::unique_ptr<Renderer> g_renderer;
// Guards the life of g_renderer: install_renderer and shutdown_gx2 hold it exclusively while they
// change the pointer, and the setters at the end hold it shared while they call the renderer. Code
// that needs both locks takes StateLock first; the reverse order could deadlock.
std::shared_mutex g_renderer_life;
DrawState g_ds;
// Guest addresses of the bound shaders. draw() copies g_vs, g_ps and g_fs into its DrawInfo row,
// while g_gs reaches g_ds only at draw time.
u32 g_vs = 0, g_ps = 0, g_fs = 0, g_gs = 0;
u32 g_color[8] = {};
u32 g_depth_buffer = 0;
u32 g_tex[16] = {};
// One bit per attribute buffer index that has been set; index 3 sets 0x8.
u32 g_attribs = 0;
float g_viewport[4] = {};
u32 g_shader_mode = 1;
std::atomic<u64> g_timestamp{0};
std::atomic<u64> g_total_draws{0}, g_total_clears{0}, g_total_copies{0}, g_replayed{0};
std::atomic<u64> g_ns_clear{0}, g_ns_copy{0}, g_ns_scan{0};
std::vector<DrawInfo> g_frame_draws, g_last_draws;
std::vector<std::string> g_frame_events, g_last_events;
std::atomic<std::size_t> g_last_draw_count{0};
std::vector<u8> g_tv_image;
std::atomic<u32> g_tv_w{0}, g_tv_h{0};
std::string g_trace;

void add_event(std::string line) { g_frame_events.push_back(std::move(line)); }

// Scales the nanoseconds since g_boot to a 62.15625 MHz tick, so one second gives 62156250. The
// product is formed in double; in signed 64-bit integers it would overflow after about 148
// seconds.
u64 gpu_ticks() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - g_boot).count();
  return static_cast<u64>(static_cast<double>(ns) * 62156250.0 / 1e9);
}

}  // namespace zorv::gfx::detail

namespace zorv::gfx {

using namespace detail;
using ppc::Context;
using ppc::load32;
using ppc::store32;

// Copies the surface structure at address into host fields; address 0 gives a default
// GuestSurface. The word at 0x38, which GX2RCreateSurface uses as the alignment, is not copied.
GuestSurface guest_surface(std::uint8_t const* base, std::uint32_t address) {
  GuestSurface s;
  if (address == 0) return s;
  auto w = [&](u32 off) { return load32(base, address + off); };
  s.dim = w(0x00);
  s.width = w(0x04);
  s.height = w(0x08);
  s.depth = w(0x0C);
  s.mipLevels = w(0x10);
  s.format = w(0x14);
  s.aa = w(0x18);
  s.use = w(0x1C);
  s.imageSize = w(0x20);
  s.image = w(0x24);
  s.mipmapSize = w(0x28);
  s.mipmaps = w(0x2C);
  s.tileMode = w(0x30);
  s.swizzle = w(0x34);
  s.pitch = w(0x3C);
  for (u32 i = 0; i < 13; ++i) s.mipLevelOffset[i] = w(0x40 + 4 * i);
  return s;
}

// Only the low six bits choose the size, so 0x01A and 0x41A both become 0x1A and take the default
// of 4 bytes. The true flag marks block-compressed formats, whose byte count is for one 4x4 block.
FormatInfo format_info(std::uint32_t format) {
  switch (format & 0x3F) {
    case 0x01: case 0x02: return {1, false};
    case 0x05: case 0x07: case 0x08: case 0x0A: case 0x0B: return {2, false};
    case 0x1C: case 0x1D: case 0x1F: return {8, false};
    case 0x22: return {16, false};
    case 0x31: case 0x34: return {8, true};
    case 0x32: case 0x33: case 0x35: return {16, true};
    default: return {4, false};
  }
}

namespace {

float f(Context const& c, int n) { return static_cast<float>(c.fpr[n].ps0); }
// Reads integer arguments past r10: word i lies at r1 + 8 + 4 * i, so i = 0 is the ninth argument.
// It relies on r1 still being the caller's stack pointer.
u32 stack_arg(Context const& c, u8 const* base, u32 i) { return load32(base, c.gpr[1] + 8 + 4 * i); }
u32 bits(float v) { return std::bit_cast<u32>(v); }

// ---- handlers without effect or with a constant result ---------------------

#define ZORV_GX2_EMPTY(name) \
  void hle_gx2_##name(Context&, u8*) {}
// These handlers leave r3 as it was, so a caller that reads a result gets its own first argument
// back.
ZORV_GX2_EMPTY(GX2Init)
ZORV_GX2_EMPTY(GX2Shutdown)
ZORV_GX2_EMPTY(GX2SetDRCBuffer)
ZORV_GX2_EMPTY(GX2SetTVScale)
ZORV_GX2_EMPTY(GX2SetDRCScale)
ZORV_GX2_EMPTY(GX2SetTVEnable)
ZORV_GX2_EMPTY(GX2SetDRCEnable)
ZORV_GX2_EMPTY(GX2SetTVGamma)
ZORV_GX2_EMPTY(GX2SetDRCGamma)
ZORV_GX2_EMPTY(GX2PrintGPUStatus)
ZORV_GX2_EMPTY(GX2SetupContextStateEx)
ZORV_GX2_EMPTY(GX2InitColorBufferRegs)
ZORV_GX2_EMPTY(GX2InitDepthBufferRegs)
ZORV_GX2_EMPTY(GX2InitDepthBufferHiZEnable)
ZORV_GX2_EMPTY(GX2InitTextureRegs)
ZORV_GX2_EMPTY(GX2ConvertDepthBufferToTextureSurface)
ZORV_GX2_EMPTY(GX2RDestroySurfaceEx)
ZORV_GX2_EMPTY(GX2RUnlockSurfaceEx)
ZORV_GX2_EMPTY(GX2RInvalidateSurface)
ZORV_GX2_EMPTY(GX2InitSamplerFilterAdjust)
ZORV_GX2_EMPTY(GX2GPUTimeToCPUTime)  // the 64-bit argument stays in r3:r4
ZORV_GX2_EMPTY(GX2SetContextState)
ZORV_GX2_EMPTY(GX2Invalidate)
ZORV_GX2_EMPTY(GX2SetAlphaToMask)
ZORV_GX2_EMPTY(GX2SetGeometryShaderInputRingBuffer)
ZORV_GX2_EMPTY(GX2SetGeometryShaderOutputRingBuffer)
ZORV_GX2_EMPTY(GX2SetLineWidth)
ZORV_GX2_EMPTY(GX2SetPrimitiveRestartIndex)
#undef ZORV_GX2_EMPTY

void hle_gx2_GX2TempGetGPUVersion(Context& c, u8*) { c.gpr[3] = 2; }
void hle_gx2_GX2GetSystemTVAspectRatio(Context& c, u8*) { c.gpr[3] = 1; }
void hle_gx2_GX2GetGPUTimeout(Context& c, u8*) { c.gpr[3] = 10000; }
void hle_gx2_GX2WaitTimeStamp(Context& c, u8*) { c.gpr[3] = 1; }

// ---- set-up, size and time ----------------------------------------------------

void write_screen_size(Context& c, u8* base, u32 pixels) {
  u32 mode = c.gpr[5];
  // Mode 4 means three buffers, 0 and 1 mean one, and other values are their own count. With
  // 414720 pixels of 4 bytes, mode 2 gives 414720 * 4 * 2 = 3317760.
  u32 buffers = mode == 4 ? 3 : mode < 2 ? 1 : mode;
  u32 size = pixels * format_info(c.gpr[4]).bytes * buffers;
  store32(base, c.gpr[6], size);
  if (c.gpr[7] != 0) store32(base, c.gpr[7], 0);
}

void hle_gx2_GX2CalcTVSize(Context& c, u8* base) {
  static constexpr u32 kW[5] = {640, 864, 1280, 1280, 1920};
  static constexpr u32 kH[5] = {480, 480, 720, 720, 1088};
  u32 mode = c.gpr[3];
  // Modes 1 to 5 index the tables from 0, so mode 5 gives 1920 * 1088 = 2088960 pixels. Any other
  // mode counts as 1280 * 720 = 921600.
  u32 pixels = (mode >= 1 && mode <= 5) ? kW[mode - 1] * kH[mode - 1] : 921600;
  write_screen_size(c, base, pixels);
}

void hle_gx2_GX2CalcDRCSize(Context& c, u8* base) { write_screen_size(c, base, 414720); }

void hle_gx2_GX2SetTVBuffer(Context& c, u8*) {
  if (os::rt().trace) {
    std::fprintf(stderr, "  GX2SetTVBuffer(%08X, %X, mode %u, format %X, buffering %u)\n", c.gpr[3], c.gpr[4],
                 c.gpr[5], c.gpr[6], c.gpr[7]);
  }
}

void hle_gx2_GX2GetSurfaceFormatBits(Context& c, u8*) { c.gpr[3] = format_info(c.gpr[3]).bytes * 8; }

void hle_gx2_GX2RCreateSurface(Context& c, u8* base) {
  u32 surf = c.gpr[3];
  calc_surface(base, surf);
  u32 image_size = load32(base, surf + 0x20);
  u32 mip_size = load32(base, surf + 0x28);
  u32 align = load32(base, surf + 0x38);
  // The call runs on a copy, so what the guest allocator does to the registers stays out of c;
  // only its result in r3 is taken.
  Context call = c;
  // The mip chain starts at the image size rounded up to 2048, and the extra 2048 bytes pay for
  // that rounding. For an image of 5000 bytes and mips of 3000, the request is 5000 + 4096 + 2048
  // = 11144; the chain starts at 6144 and ends at 9144.
  call.gpr[3] = image_size + ((mip_size + 2047u) & ~2047u) + 2048u;
  call.gpr[4] = align;
  ppc::call_indirect(call, base, load32(base, 0xC0007F90u));
  u32 a = call.gpr[3];
  store32(base, surf + 0x24, a);
  // A failed allocation leaves no mip chain pointer either.
  store32(base, surf + 0x2C, (a != 0 && mip_size != 0) ? a + ((image_size + 2047u) & ~2047u) : 0);
  c.gpr[3] = a != 0 ? 1 : 0;
}

// The caller supplies the memory in r4 and r5, so nothing is allocated. r3 is the surface address
// until the last store, so the result goes in last.
void hle_gx2_GX2RCreateSurfaceUserMemory(Context& c, u8* base) {
  calc_surface(base, c.gpr[3]);
  store32(base, c.gpr[3] + 0x24, c.gpr[4]);
  store32(base, c.gpr[3] + 0x2C, c.gpr[5]);
  c.gpr[3] = 1;
}

void hle_gx2_GX2RLockSurfaceEx(Context& c, u8* base) {
  u32 surf = c.gpr[3];
  auto level = static_cast<std::int32_t>(c.gpr[4]);
  if (level <= 0) {
    c.gpr[3] = load32(base, surf + 0x24);
  } else if (level == 1) {
    c.gpr[3] = load32(base, surf + 0x2C);
  } else {
    // Level 1 is the start of the chain; from level 2 on an offset is added. Level 2 reads 0x44,
    // which is mipLevelOffset[1]. The table ends at 0x70, so level must not exceed 13.
    c.gpr[3] = load32(base, surf + 0x2C) + load32(base, surf + 0x3C + 4u * static_cast<u32>(level));
  }
}

void hle_gx2_GX2CalcFetchShaderSizeEx(Context& c, u8*) { c.gpr[3] = c.gpr[3] * 32 + 128; }

// The program buffer receives the attribute descriptions themselves, 32 bytes each, instead of GPU
// code; GX2SetFetchShader later finds them through the pointer at 0x0C and the count at 0x10.
void hle_gx2_GX2InitFetchShaderEx(Context& c, u8* base) {
  u32 fs = c.gpr[3], program = c.gpr[4], count = c.gpr[5], streams = c.gpr[6];
  store32(base, fs + 0x08, count * 32 + 128);
  store32(base, fs + 0x0C, program);
  store32(base, fs + 0x10, count);
  if (program != 0 && streams != 0) {
    // In 64 bits the product cannot wrap, so the span checks see the true length even for a huge
    // count.
    u64 n = u64{count} * 32;
    // The copy stays inside the 4 GiB space; guest memory faults on anything
    // uncommitted as the game's own copy would.
    if (os::guest_span_ok(program, n) && os::guest_span_ok(streams, n)) std::memmove(base + program, base + streams, n);
  }
}

void hle_gx2_GX2CalcGeometryShaderInputRingBufferSize(Context& c, u8*) { c.gpr[3] <<= 14; }
void hle_gx2_GX2CalcGeometryShaderOutputRingBufferSize(Context& c, u8*) { c.gpr[3] <<= 14; }

// Sampler word 0 fields: value & mask into bits [shift, shift + width).
void set_field(u8* base, u32 address, u32 shift, u32 mask, u32 value) {
  u32 w = load32(base, address);
  // The old field is cleared first, since OR alone would keep its set bits. Shift 3, mask 7 and
  // value 2 put 0x10 into the word.
  w = (w & ~(mask << shift)) | ((value & mask) << shift);
  store32(base, address, w);
}

// Unsigned 8.8 fixed point, clamped to [0, 255]; NaN gives 0.
u32 fixed(double x) {
  // Written as a negated test because x > 0 is false for NaN; testing x <= 0 would let NaN through
  // to the cast.
  if (!(x > 0)) return 0;
  // 1.5 gives 384, and 300 is cut to 255, giving 0xFF00. The result thus fits in 16 bits, which
  // GX2InitSamplerLOD relies on.
  return static_cast<u32>(std::min(x, 255.0) * 256.0);
}

void hle_gx2_GX2InitSampler(Context& c, u8* base) {
  // Writes the whole sampler, so it has to come before the setters below, which change single
  // fields. Clamp 2 with filter 1 gives word 0 = 0x1C092: 2 in three fields, then bits 14, 15 and
  // 16.
  u32 clamp = c.gpr[4] & 7, filter = c.gpr[5] & 1;
  u32 w0 = clamp | clamp << 3 | clamp << 6 | filter << 14 | filter << 15 | 1u << 16;
  store32(base, c.gpr[3], w0);
  store32(base, c.gpr[3] + 4, 0x00000D00u);
  store32(base, c.gpr[3] + 8, 0);
}

void hle_gx2_GX2InitSamplerClamping(Context& c, u8* base) {
  set_field(base, c.gpr[3], 0, 7, c.gpr[4]);
  set_field(base, c.gpr[3], 3, 7, c.gpr[5]);
  set_field(base, c.gpr[3], 6, 7, c.gpr[6]);
}
void hle_gx2_GX2InitSamplerBorderType(Context& c, u8* base) { set_field(base, c.gpr[3], 9, 3, c.gpr[4]); }
void hle_gx2_GX2InitSamplerDepthCompare(Context& c, u8* base) { set_field(base, c.gpr[3], 11, 7, c.gpr[4]); }
// r4 and r5 give one bit each, 14 and 15; r6 goes to bits 18 to 20, past the two-bit field that
// GX2InitSamplerZMFilter writes.
void hle_gx2_GX2InitSamplerXYFilter(Context& c, u8* base) {
  set_field(base, c.gpr[3], 14, 1, c.gpr[4]);
  set_field(base, c.gpr[3], 15, 1, c.gpr[5]);
  set_field(base, c.gpr[3], 18, 7, c.gpr[6]);
}
void hle_gx2_GX2InitSamplerZMFilter(Context& c, u8* base) { set_field(base, c.gpr[3], 16, 3, c.gpr[5]); }
void hle_gx2_GX2InitSamplerLOD(Context& c, u8* base) {
  // f1 goes into the upper half and f2 into the lower; neither exceeds 0xFF00, so the sum cannot
  // carry. 1.0 and 4.5 give 0x01000480.
  store32(base, c.gpr[3] + 4, fixed(c.fpr[1].ps0) * 65536u + fixed(c.fpr[2].ps0));
  store32(base, c.gpr[3] + 8, bits(f(c, 3)));
}

void hle_gx2_GX2GetLastSubmittedTimeStamp(Context& c, u8*) { os::set_r3r4(c, g_timestamp.load()); }
void hle_gx2_GX2SampleBottomGPUCycle(Context& c, u8* base) { ppc::store64(base, c.gpr[3], gpu_ticks()); }
// Flush and DrawDone each advance the stamp that GX2GetLastSubmittedTimeStamp returns. It is
// atomic, so these handlers take no state lock.
void hle_gx2_GX2Flush(Context&, u8*) { g_timestamp.fetch_add(1); }
void hle_gx2_GX2DrawDone(Context& c, u8*) {
  g_timestamp.fetch_add(1);
  c.gpr[3] = 1;
}

// ---- state handlers ---------------------------------------------------------

void hle_gx2_GX2SetColorBuffer(Context& c, u8* base) {
  u32 t = c.gpr[4];
  if (t >= 8) return;
  // g_ds takes a copy of the structure as it is now; guest changes made later do not reach that
  // copy. Address 0 gives a default surface and clears the bound flag.
  GuestSurface s = guest_surface(base, c.gpr[3]);
  StateLock lock;
  g_color[t] = c.gpr[3];
  g_ds.color[t] = s;
  g_ds.color_bound[t] = c.gpr[3] != 0;
}

void hle_gx2_GX2SetDepthBuffer(Context& c, u8* base) {
  GuestSurface s = guest_surface(base, c.gpr[3]);
  StateLock lock;
  g_depth_buffer = c.gpr[3];
  g_ds.depth = s;
  g_ds.depth_bound = c.gpr[3] != 0;
}

void hle_gx2_GX2SetVertexShader(Context& c, u8*) {
  StateLock lock;
  g_ds.vs = g_vs = c.gpr[3];
}

void hle_gx2_GX2SetPixelShader(Context& c, u8*) {
  StateLock lock;
  g_ds.ps = g_ps = c.gpr[3];
}

void hle_gx2_GX2SetGeometryShader(Context& c, u8*) {
  StateLock lock;
  // Kept out of g_ds.gs: draw() passes it on only in shader mode 2, so this call and
  // GX2SetShaderModeEx may come in either order.
  g_gs = c.gpr[3];
}

void hle_gx2_GX2SetShaderModeEx(Context& c, u8*) {
  StateLock lock;
  g_shader_mode = c.gpr[3];
}

void hle_gx2_GX2SetFetchShader(Context& c, u8* base) {
  u32 fs = c.gpr[3];
  StateLock lock;
  g_fs = fs;
  // Cleared before the early returns, so a null or empty fetch shader leaves no attributes from
  // the one before.
  g_ds.attribs.clear();
  if (fs == 0) return;
  u32 program = load32(base, fs + 0x0C);
  u32 n = std::min<u32>(load32(base, fs + 0x10), 32);
  if (program == 0 || n == 0) return;
  for (u32 i = 0; i < n; ++i) {
    u32 a = program + 32 * i;
    g_ds.attribs.push_back({load32(base, a), load32(base, a + 4), load32(base, a + 8), load32(base, a + 12),
                            load32(base, a + 16), load32(base, a + 20), load32(base, a + 24), load32(base, a + 28)});
  }
}

void hle_gx2_GX2SetAttribBuffer(Context& c, u8*) {
  u32 index = c.gpr[3];
  // Shifting a 32-bit 1 by 32 or more is undefined, so larger indices are refused. Indices 16 to
  // 31 only set their bit, as buffers are stored just for the first 16.
  if (index >= 32) return;
  StateLock lock;
  g_attribs |= 1u << index;
  if (index < 16) g_ds.attrib_buffers[index] = {c.gpr[6], c.gpr[4], c.gpr[5]};
}

void hle_gx2_GX2SetPixelTexture(Context& c, u8* base) {
  u32 tex = c.gpr[3], unit = c.gpr[4];
  if (unit >= 18) return;
  GuestSurface s = guest_surface(base, tex);
  u32 comp_sel = tex != 0 ? load32(base, tex + 0x84) : 0;
  StateLock lock;
  // Units 16 and 17 have a slot in g_ds but none in g_tex, so the DrawInfo row does not count
  // them.
  if (unit < 16) g_tex[unit] = tex;
  TextureSlot& slot = g_ds.pixel.textures[unit];
  slot.bound = tex != 0;
  slot.surface = s;
  // An unbound slot keeps its old comp_sel, so that field means something only while bound is
  // true.
  if (tex != 0) slot.comp_sel = comp_sel;
}

void hle_gx2_GX2SetPixelSampler(Context& c, u8* base) {
  u32 smp = c.gpr[3], unit = c.gpr[4];
  // Unlike a null texture, a null sampler changes nothing: the unit keeps its last words.
  if (unit >= 18 || smp == 0) return;
  u32 w[3] = {load32(base, smp), load32(base, smp + 4), load32(base, smp + 8)};
  StateLock lock;
  SamplerSlot& slot = g_ds.pixel.samplers[unit];
  std::copy(w, w + 3, slot.word);
  slot.set = true;
}

// The callers pass a part of g_ds by reference without holding the lock; that only forms an
// address, and the write happens under StateLock here. Blocks from 16 up are ignored.
void set_uniform_block(StageBindings& stage, Context const& c) {
  if (c.gpr[3] >= 16) return;
  StateLock lock;
  stage.uniform_blocks[c.gpr[3]] = {c.gpr[5], c.gpr[4]};
}
void hle_gx2_GX2SetVertexUniformBlock(Context& c, u8*) { set_uniform_block(g_ds.vertex, c); }
void hle_gx2_GX2SetPixelUniformBlock(Context& c, u8*) { set_uniform_block(g_ds.pixel, c); }
void hle_gx2_GX2SetGeometryUniformBlock(Context& c, u8*) { set_uniform_block(g_ds.geometry, c); }

void hle_gx2_GX2SetViewport(Context& c, u8*) {
  StateLock lock;
  for (int i = 0; i < 6; ++i) g_ds.viewport[i] = f(c, i + 1);
  for (int i = 0; i < 4; ++i) g_viewport[i] = f(c, i + 1);
}

void hle_gx2_GX2SetScissor(Context& c, u8*) {
  StateLock lock;
  g_ds.scissor_set = true;
  for (int i = 0; i < 4; ++i) g_ds.scissor[i] = c.gpr[3 + i];
}

void hle_gx2_GX2SetColorControl(Context& c, u8*) {
  StateLock lock;
  g_ds.blend_enable_mask = c.gpr[4] & 0xFF;
  g_ds.color_buffer_enable = c.gpr[6] != 0;
}

void hle_gx2_GX2SetBlendControl(Context& c, u8*) {
  u32 t = c.gpr[3];
  if (t >= 8) return;
  StateLock lock;
  // r7 is the flag that goes last in the entry, so the values step from r6 to r8.
  g_ds.blend[t] = {c.gpr[4], c.gpr[5], c.gpr[6], c.gpr[8], c.gpr[9], c.gpr[10], c.gpr[7] != 0};
}

void hle_gx2_GX2SetTargetChannelMasks(Context& c, u8*) {
  StateLock lock;
  for (int i = 0; i < 8; ++i) g_ds.channel_mask[i] = c.gpr[3 + i] & 0xF;
}

void hle_gx2_GX2SetBlendConstantColor(Context& c, u8*) {
  StateLock lock;
  for (int i = 0; i < 4; ++i) g_ds.blend_constant[i] = f(c, i + 1);
}

// The caller holds StateLock. The depth-only and depth-stencil calls share this because their r3
// to r5 agree.
void set_depth(Context const& c) {
  g_ds.depth_test = c.gpr[3] != 0;
  g_ds.depth_write = c.gpr[4] != 0;
  g_ds.depth_func = c.gpr[5];
}

void hle_gx2_GX2SetDepthOnlyControl(Context& c, u8*) {
  StateLock lock;
  set_depth(c);
}

void hle_gx2_GX2SetDepthStencilControl(Context& c, u8* base) {
  u32 s[5];
  // The call has thirteen arguments: r3 to r10 hold eight, and the last five, from front.fail on,
  // come from the stack.
  for (u32 i = 0; i < 5; ++i) s[i] = stack_arg(c, base, i);
  StateLock lock;
  set_depth(c);
  g_ds.stencil_test = c.gpr[6] != 0;
  g_ds.back_stencil = c.gpr[7] != 0;
  g_ds.front.func = c.gpr[8] & 7;
  g_ds.front.zpass = c.gpr[9] & 7;
  g_ds.front.zfail = c.gpr[10] & 7;
  g_ds.front.fail = s[0] & 7;
  g_ds.back.func = s[1] & 7;
  g_ds.back.zpass = s[2] & 7;
  g_ds.back.zfail = s[3] & 7;
  g_ds.back.fail = s[4] & 7;
}

void hle_gx2_GX2SetStencilMask(Context& c, u8*) {
  StateLock lock;
  g_ds.front.compare_mask = c.gpr[3] & 0xFF;
  g_ds.front.write_mask = c.gpr[4] & 0xFF;
  g_ds.front.ref = c.gpr[5] & 0xFF;
  g_ds.back.compare_mask = c.gpr[6] & 0xFF;
  g_ds.back.write_mask = c.gpr[7] & 0xFF;
  g_ds.back.ref = c.gpr[8] & 0xFF;
}

// Shared by the cull and polygon calls, whose r3 to r5 agree; the caller holds StateLock.
void set_cull(Context const& c) {
  g_ds.front_face = c.gpr[3];
  g_ds.cull_front = c.gpr[4] != 0;
  g_ds.cull_back = c.gpr[5] != 0;
}

void hle_gx2_GX2SetCullOnlyControl(Context& c, u8*) {
  StateLock lock;
  set_cull(c);
}

void hle_gx2_GX2SetPolygonControl(Context& c, u8*) {
  StateLock lock;
  set_cull(c);
  g_ds.poly_offset_front = c.gpr[9] != 0;
  g_ds.poly_offset_back = c.gpr[10] != 0;
}

void hle_gx2_GX2SetPolygonOffset(Context& c, u8*) {
  StateLock lock;
  for (int i = 0; i < 5; ++i) g_ds.poly_offset[i] = f(c, i + 1);
}

void hle_gx2_GX2SetAlphaTest(Context& c, u8*) {
  StateLock lock;
  g_ds.alpha_test = c.gpr[3] != 0;
  g_ds.alpha_func = c.gpr[4] & 7;
  g_ds.alpha_ref = f(c, 1);
}

void hle_gx2_GX2SetPointSize(Context& c, u8*) {
  StateLock lock;
  g_ds.point_size = f(c, 1);
}

void hle_gx2_GX2SetRasterizerClipControlEx(Context& c, u8*) {
  StateLock lock;
  g_ds.clip_half_z = c.gpr[5] != 0;
}

// ---- draws --------------------------------------------------------------------

void draw(u8* base, u32 mode, u32 count, u32 first, u32 instances, bool indexed, u32 index_type, u32 index_address,
          u32 base_vertex) {
  // Held to the end of the function, so a handler on another thread cannot change g_ds while the
  // renderer reads it, and install_renderer cannot swap the renderer out during the draw.
  StateLock lock;
  DrawInfo row;
  row.mode = mode;
  row.count = count;
  row.first = first;
  row.instances = instances;
  row.index_type = indexed ? index_type : 0;
  row.indexed = indexed ? 1 : 0;
  row.vs = g_vs;
  row.ps = g_ps;
  row.fetch = g_fs;
  if (g_vs != 0) {
    row.vs_size = load32(base, g_vs + 0xD0);
    row.vs_program = load32(base, g_vs + 0xD4);
  }
  if (g_ps != 0) {
    row.ps_size = load32(base, g_ps + 0xA4);
    row.ps_program = load32(base, g_ps + 0xA8);
  }
  row.color0 = g_color[0];
  row.depth = g_depth_buffer;
  row.tex0 = g_tex[0];
  row.ntex = static_cast<u32>(std::count_if(std::begin(g_tex), std::end(g_tex), [](u32 t) { return t != 0; }));
  row.attribs = g_attribs;
  for (int i = 0; i < 4; ++i) row.viewport[i] = bits(g_viewport[i]);
  // Named before the push, so the number equals the row's index in g_frame_draws; the first row
  // gets 0.
  add_event("draw " + std::to_string(g_frame_draws.size()));
  g_frame_draws.push_back(row);
  g_total_draws.fetch_add(1, std::memory_order_relaxed);
  if (g_renderer) {
    DrawCall call;
    call.mode = mode;
    call.count = count;
    call.first = first;
    // 0 and 1 both draw once; the row above keeps the guest's own number.
    call.instances = instances < 2 ? 1 : instances;
    call.indexed = indexed;
    call.index_type = indexed ? index_type : 0;
    call.index_address = indexed ? index_address : 0;
    call.base_vertex = indexed ? base_vertex : 0;
    g_ds.gs = g_shader_mode == 2 ? g_gs : 0;
    g_renderer->draw(g_ds, call);
  }
}

void hle_gx2_GX2DrawEx(Context& c, u8* base) { draw(base, c.gpr[3], c.gpr[4], c.gpr[5], c.gpr[6], false, 0, 0, 0); }
void hle_gx2_GX2DrawIndexedEx(Context& c, u8* base) {
  // r7 is the base vertex; it also fills the row's first, since the indexed call has no separate
  // start argument.
  draw(base, c.gpr[3], c.gpr[4], c.gpr[7], c.gpr[8], true, c.gpr[5], c.gpr[6], c.gpr[7]);
}

// ---- the import table ---------------------------------------------------------

struct Import {
  char const* name;
  ppc::GuestFunction fn;
};

// Both macros build the pair from one name: D(GX2Flush) gives the import name gx2.GX2Flush and the
// handler hle_gx2_GX2Flush. D binds the handler directly, R through recordable.
#define D(n) Import{"gx2." #n, &hle_gx2_##n}
#define R(n) Import{"gx2." #n, &recordable<&hle_gx2_##n>}
const Import kImports[] = {
    D(GX2Init), D(GX2Shutdown), D(GX2TempGetGPUVersion), D(GX2GetSystemTVAspectRatio), D(GX2CalcTVSize),
    D(GX2CalcDRCSize), D(GX2SetTVBuffer), D(GX2SetDRCBuffer), D(GX2SetTVScale), D(GX2SetDRCScale),
    D(GX2SetTVEnable), D(GX2SetDRCEnable), D(GX2SetTVGamma), D(GX2SetDRCGamma), D(GX2SetSwapInterval),
    D(GX2GetSwapInterval), D(GX2GetGPUTimeout), D(GX2PrintGPUStatus), D(GX2SetupContextStateEx),
    D(GX2CalcSurfaceSizeAndAlignment), D(GX2GetSurfaceFormatBits), D(GX2GetSurfaceMipPitch),
    D(GX2CalcDepthBufferHiZInfo), D(GX2InitColorBufferRegs), D(GX2InitDepthBufferRegs),
    D(GX2InitDepthBufferHiZEnable), D(GX2InitTextureRegs), D(GX2ConvertDepthBufferToTextureSurface),
    D(GX2RCreateSurface), D(GX2RCreateSurfaceUserMemory), D(GX2RDestroySurfaceEx), D(GX2RLockSurfaceEx),
    D(GX2RUnlockSurfaceEx), D(GX2RInvalidateSurface), D(GX2AllocateTilingApertureEx), D(GX2FreeTilingAperture),
    D(GX2CalcFetchShaderSizeEx), D(GX2InitFetchShaderEx), D(GX2CalcGeometryShaderInputRingBufferSize),
    D(GX2CalcGeometryShaderOutputRingBufferSize), D(GX2InitSampler), D(GX2InitSamplerBorderType),
    D(GX2InitSamplerClamping), D(GX2InitSamplerDepthCompare), D(GX2InitSamplerFilterAdjust), D(GX2InitSamplerLOD),
    D(GX2InitSamplerXYFilter), D(GX2InitSamplerZMFilter), D(GX2GetLastSubmittedTimeStamp), D(GX2WaitTimeStamp),
    D(GX2SampleBottomGPUCycle), D(GX2GPUTimeToCPUTime), D(GX2Flush), D(GX2DrawDone), D(GX2WaitForVsync),
    D(GX2GetSwapStatus), D(GX2SwapScanBuffers), D(GX2BeginDisplayListEx), D(GX2EndDisplayList),
    // Recordable: stored into an open display list instead of running.
    R(GX2SetContextState), R(GX2DirectCallDisplayList), R(GX2SetColorBuffer), R(GX2SetDepthBuffer),
    R(GX2SetVertexShader), R(GX2SetPixelShader), R(GX2SetFetchShader), R(GX2SetPixelTexture), R(GX2SetAttribBuffer),
    R(GX2SetViewport), R(GX2DrawEx), R(GX2DrawIndexedEx), R(GX2ClearColor), R(GX2ClearDepthStencilEx),
    R(GX2CopySurface), R(GX2CopyColorBufferToScanBuffer), R(GX2SetGeometryShader), R(GX2SetShaderModeEx),
    R(GX2SetPixelSampler), R(GX2SetVertexUniformBlock), R(GX2SetPixelUniformBlock), R(GX2SetGeometryUniformBlock),
    R(GX2SetScissor), R(GX2SetColorControl), R(GX2SetBlendControl), R(GX2SetTargetChannelMasks),
    R(GX2SetBlendConstantColor), R(GX2SetDepthOnlyControl), R(GX2SetDepthStencilControl), R(GX2SetCullOnlyControl),
    R(GX2SetPolygonControl), R(GX2SetPolygonOffset), R(GX2SetAlphaTest), R(GX2SetPointSize),
    R(GX2SetRasterizerClipControlEx), R(GX2SetStencilMask), R(GX2Invalidate), R(GX2SetAlphaToMask),
    R(GX2SetGeometryShaderInputRingBuffer), R(GX2SetGeometryShaderOutputRingBuffer), R(GX2SetLineWidth),
    R(GX2SetPrimitiveRestartIndex),
};
#undef D
#undef R
constexpr std::size_t kImportCount = sizeof kImports / sizeof kImports[0];
// Adding or removing an import means changing this number too, which catches an entry dropped by
// accident.
static_assert(kImportCount == 101);

// Built from kImports, so the names cannot drift from the table. gx2_import_names hands out a span
// over this static array.
const std::array<char const*, kImportCount> kNames = [] {
  std::array<char const*, kImportCount> a{};
  for (std::size_t i = 0; i < kImportCount; ++i) a[i] = kImports[i].name;
  return a;
}();

}  // namespace

std::span<char const* const> gx2_import_names() { return kNames; }

void register_gx2(os::Runtime& rt) {
  // Without a presenter or a Vulkan device no renderer is made and g_renderer stays as it is.
  if (rt.presenter != nullptr && rt.presenter->vk().device != VK_NULL_HANDLE) {
    std::string error;
    u8* base = rt.memory != nullptr ? rt.memory->base : nullptr;
    std::unique_ptr<Renderer> r = Renderer::create(rt.presenter->vk(), base, rt.shader_dir, &error);
    if (!r) std::fprintf(stderr, "renderer unavailable (%s): CPU surface paths only\n", error.c_str());
    install_renderer(std::move(r));
  }
  read_frame_environment(rt);
  if (char const* v = std::getenv("ZORV_GAMEPAD_VIEW")) {
    std::string s = v;
    // Any text other than pip or only hides the view; an unset variable leaves the value
    // untouched.
    g_gamepad_view.store(s == "pip" ? 1 : s == "only" ? 2 : 0);
  }
  for (Import const& i : kImports) ppc::register_import(i.name, i.fn);
}

void install_renderer(std::unique_ptr<Renderer> renderer) {
  // Declared outside the locked block, so the previous renderer is destroyed after both locks are
  // released and its teardown does not hold up other threads.
  std::unique_ptr<Renderer> old;
  {
    StateLock lock;
    std::unique_lock life(g_renderer_life);
    old = std::move(g_renderer);
    g_renderer = std::move(renderer);
  }
}

void shutdown_gx2() {
  // Declared before the locks, so on its own it would be destroyed after their release; the
  // explicit reset makes the renderer die while both are held.
  std::unique_ptr<Renderer> old;
  StateLock lock;
  std::unique_lock life(g_renderer_life);
  old = std::move(g_renderer);
  old.reset();  // destroyed under both locks: nobody is inside it
}

// Takes only the shared life lock, not StateLock, so it can run beside a draw but not while the
// renderer is replaced. Without a renderer the setting is dropped, not kept for one installed
// later.
void set_effects(bool fen_look, bool ambient_occlusion, bool depth_of_field, bool vignette, bool global_illumination) {
  std::shared_lock life(g_renderer_life);
  if (g_renderer) g_renderer->set_effects(fen_look, ambient_occlusion, depth_of_field, vignette, global_illumination);
}
void set_texture_packs(bool on) {
  std::shared_lock life(g_renderer_life);
  if (g_renderer) g_renderer->set_texture_packs(on);
}
void set_texture_dump(bool on) {
  std::shared_lock life(g_renderer_life);
  if (g_renderer) g_renderer->set_texture_dump(on);
}
std::uint64_t texture_dumps() {
  std::shared_lock life(g_renderer_life);
  return g_renderer ? g_renderer->texture_dumps() : 0;
}

}  // namespace zorv::gfx
