// GX2 registration, state records, state handlers and draws.
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <functional>
#include <set>
#include <thread>

#include "gfx/gamepad_view.h"
#include "os/coreinit_memory.h"
#include "recomp/out/imports.h"
#include "tests/gfx/gx2_env_test.h"

namespace zorv::test {
namespace {

using gfx::detail::g_frame_draws;
using gfx::detail::g_frame_events;

// The position of a name is part of the contract: entry i of gx2_import_names() must be "gx2."
// plus kExpected[i]. A new import therefore needs its place in this table and a change to the two
// counts below. Each listed name must also resolve to a handler, so a name without a registration
// fails here too.
TEST(Gx2Registration, TheImportTableInOrder) {
  static char const* const kExpected[] = {
      "GX2Init", "GX2Shutdown", "GX2TempGetGPUVersion", "GX2GetSystemTVAspectRatio", "GX2CalcTVSize",
      "GX2CalcDRCSize", "GX2SetTVBuffer", "GX2SetDRCBuffer", "GX2SetTVScale", "GX2SetDRCScale", "GX2SetTVEnable",
      "GX2SetDRCEnable", "GX2SetTVGamma", "GX2SetDRCGamma", "GX2SetSwapInterval", "GX2GetSwapInterval",
      "GX2GetGPUTimeout", "GX2PrintGPUStatus", "GX2SetupContextStateEx", "GX2CalcSurfaceSizeAndAlignment",
      "GX2GetSurfaceFormatBits", "GX2GetSurfaceMipPitch", "GX2CalcDepthBufferHiZInfo", "GX2InitColorBufferRegs",
      "GX2InitDepthBufferRegs", "GX2InitDepthBufferHiZEnable", "GX2InitTextureRegs",
      "GX2ConvertDepthBufferToTextureSurface", "GX2RCreateSurface", "GX2RCreateSurfaceUserMemory",
      "GX2RDestroySurfaceEx", "GX2RLockSurfaceEx", "GX2RUnlockSurfaceEx", "GX2RInvalidateSurface",
      "GX2AllocateTilingApertureEx", "GX2FreeTilingAperture", "GX2CalcFetchShaderSizeEx", "GX2InitFetchShaderEx",
      "GX2CalcGeometryShaderInputRingBufferSize", "GX2CalcGeometryShaderOutputRingBufferSize", "GX2InitSampler",
      "GX2InitSamplerBorderType", "GX2InitSamplerClamping", "GX2InitSamplerDepthCompare",
      "GX2InitSamplerFilterAdjust", "GX2InitSamplerLOD", "GX2InitSamplerXYFilter", "GX2InitSamplerZMFilter",
      "GX2GetLastSubmittedTimeStamp", "GX2WaitTimeStamp", "GX2SampleBottomGPUCycle", "GX2GPUTimeToCPUTime",
      "GX2Flush", "GX2DrawDone", "GX2WaitForVsync", "GX2GetSwapStatus", "GX2SwapScanBuffers",
      "GX2BeginDisplayListEx", "GX2EndDisplayList", "GX2SetContextState", "GX2DirectCallDisplayList",
      "GX2SetColorBuffer", "GX2SetDepthBuffer", "GX2SetVertexShader", "GX2SetPixelShader", "GX2SetFetchShader",
      "GX2SetPixelTexture", "GX2SetAttribBuffer", "GX2SetViewport", "GX2DrawEx", "GX2DrawIndexedEx",
      "GX2ClearColor", "GX2ClearDepthStencilEx", "GX2CopySurface", "GX2CopyColorBufferToScanBuffer",
      "GX2SetGeometryShader", "GX2SetShaderModeEx", "GX2SetPixelSampler", "GX2SetVertexUniformBlock",
      "GX2SetPixelUniformBlock", "GX2SetGeometryUniformBlock", "GX2SetScissor", "GX2SetColorControl",
      "GX2SetBlendControl", "GX2SetTargetChannelMasks", "GX2SetBlendConstantColor", "GX2SetDepthOnlyControl",
      "GX2SetDepthStencilControl", "GX2SetCullOnlyControl", "GX2SetPolygonControl", "GX2SetPolygonOffset",
      "GX2SetAlphaTest", "GX2SetPointSize", "GX2SetRasterizerClipControlEx", "GX2SetStencilMask", "GX2Invalidate",
      "GX2SetAlphaToMask", "GX2SetGeometryShaderInputRingBuffer", "GX2SetGeometryShaderOutputRingBuffer",
      "GX2SetLineWidth", "GX2SetPrimitiveRestartIndex"};
  gx2_env(false);
  auto names = gfx::gx2_import_names();
  // These checks must stop the test, since the loop runs over names.size() and indexes kExpected
  // with the same i. A longer import list would otherwise read past the end of the table.
  ASSERT_EQ(names.size(), 101u);
  ASSERT_EQ(std::size(kExpected), 101u);
  std::set<std::string> unique;
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(std::string(names[i]), std::string("gx2.") + kExpected[i]) << "at " << i;
    unique.insert(names[i]);
    EXPECT_NE(ppc::resolve_import(names[i]), nullptr) << names[i];
  }
  // The positional comparison alone would accept a name that stands twice in both lists. The set
  // drops repeats, so its size falls below 101 in that case.
  EXPECT_EQ(unique.size(), 101u);
}

// Every gx2 import of the game has a registration, so no first call of one
// stops the run at its import stub.
TEST(Gx2Registration, EveryGameImportIsRegistered) {
  gx2_env(false);
  static char const* const kGameImports[][2] = {
#define ZORV_IMPORT(library, symbol, address) {#library, #symbol},
#include "recomp/out/imports.inc"
#undef ZORV_IMPORT
  };
  // The macro above turns each line of the import list into a pair of strings, and the gx2 ones
  // are collected here as full names. Comparing sets ignores order and works in both directions: a
  // missing registration fails, and so does a registered name the game does not import.
  std::set<std::string> game;
  for (auto const& i : kGameImports) {
    if (std::string(i[0]) == "gx2") game.insert(std::string("gx2.") + i[1]);
  }
  auto names = gfx::gx2_import_names();
  EXPECT_EQ(game, std::set<std::string>(names.begin(), names.end()));
  // EXPECT_EXIT runs the block in a child process, so a stub that stops the run ends the child and
  // not the whole test program. Register 3 is cleared before GX2DrawDone, so the 1 that leads to
  // exit code 0 has to come from that call and cannot be left over from an earlier one.
  EXPECT_EXIT(
      {
        ppc::Context c = fresh_context();
        import_gx2_GX2AllocateTilingApertureEx(c, gbase());  // the first gx2 stub
        import_gx2_GX2Init(c, gbase());
        c.gpr[3] = 0;
        import_gx2_GX2DrawDone(c, gbase());
        std::exit(c.gpr[3] == 1 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// Covers handlers whose answer is fixed or follows from their arguments alone, and then the
// submission time stamp. 64-bit values travel as a register pair with the high word in register 3
// and the low word in register 4.
TEST(Gx2Registration, ConstantsAndEmptyHandlers) {
  gx2_env(false);
  EXPECT_EQ(call("gx2.GX2TempGetGPUVersion", {}).gpr[3], 2u);
  EXPECT_EQ(call("gx2.GX2GetSystemTVAspectRatio", {}).gpr[3], 1u);
  EXPECT_EQ(call("gx2.GX2GetGPUTimeout", {}).gpr[3], 10000u);
  EXPECT_EQ(call("gx2.GX2WaitTimeStamp", {5, 6}).gpr[3], 1u);
  ppc::Context c = call("gx2.GX2GPUTimeToCPUTime", {0x12345678, 0x9ABCDEF0});
  EXPECT_EQ(c.gpr[3], 0x12345678u);
  EXPECT_EQ(c.gpr[4], 0x9ABCDEF0u);
  EXPECT_EQ(call("gx2.GX2Init", {0}).gpr[3], 0u);
  testing::internal::CaptureStderr();
  // The same call is made with tracing off and then on, inside one capture. The expected text is a
  // single line, so the untraced call must print nothing.
  call("gx2.GX2SetTVBuffer", {0x10000000, 0x7E9000, 3, 0x1A, 2});
  os::rt().trace = true;
  call("gx2.GX2SetTVBuffer", {0x10000000, 0x7E9000, 3, 0x1A, 2});
  os::rt().trace = false;
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "  GX2SetTVBuffer(10000000, 7E9000, mode 3, format 1A, buffering 2)\n");
  // 3 attributes of 32 bytes plus a 128-byte tail: 3 * 32 + 128 = 224.
  EXPECT_EQ(call("gx2.GX2CalcFetchShaderSizeEx", {3}).gpr[3], 224u);
  EXPECT_EQ(call("gx2.GX2CalcGeometryShaderInputRingBufferSize", {3}).gpr[3], 3u << 14);
  // 0x40000 << 14 is 2^32, which does not fit in 32 bits, so the result wraps to 0.
  EXPECT_EQ(call("gx2.GX2CalcGeometryShaderOutputRingBufferSize", {0x40000}).gpr[3], 0u);  // u32 shift
  EXPECT_EQ(call("gx2.GX2GetSurfaceFormatBits", {0x31}).gpr[3], 64u);
  EXPECT_EQ(call("gx2.GX2GetSurfaceFormatBits", {0x1A}).gpr[3], 32u);
  // The two halves come from two separate calls, which works because reading the stamp does not
  // advance it. The exact + 2 below depends on that: GX2Flush and GX2DrawDone together account for
  // the whole difference.
  std::uint64_t t0 = (std::uint64_t{call("gx2.GX2GetLastSubmittedTimeStamp", {}).gpr[3]} << 32) |
                     call("gx2.GX2GetLastSubmittedTimeStamp", {}).gpr[4];
  call("gx2.GX2Flush", {});
  EXPECT_EQ(call("gx2.GX2DrawDone", {}).gpr[3], 1u);
  ppc::Context ts = call("gx2.GX2GetLastSubmittedTimeStamp", {});
  EXPECT_EQ((std::uint64_t{ts.gpr[3]} << 32 | ts.gpr[4]), t0 + 2);
}

// A surface address of 0 yields a default record instead of a read from guest memory: one level,
// depth 1, no image.
TEST(Gx2Records, GuestSurfaceWordsAndDefaults) {
  gx2_env(false);
  gfx::GuestSurface d = gfx::guest_surface(gbase(), 0);
  EXPECT_EQ(d.dim, 1u);
  EXPECT_EQ(d.depth, 1u);
  EXPECT_EQ(d.mipLevels, 1u);
  EXPECT_EQ(d.width, 0u);
  EXPECT_EQ(d.image, 0u);
  // Word i holds 100 + i, so a field's value names the word it was read from. For example image
  // reads 109, which is word 9 at byte 0x24. The 29 words cover 0x74 bytes, ending with
  // mipLevelOffset[12] in word 28.
  for (std::uint32_t i = 0; i < 29; ++i) put32(kGx2Data + 4 * i, 100 + i);
  gfx::GuestSurface s = gfx::guest_surface(gbase(), kGx2Data);
  EXPECT_EQ(s.dim, 100u);
  EXPECT_EQ(s.format, 105u);
  EXPECT_EQ(s.image, 109u);
  EXPECT_EQ(s.mipmaps, 111u);
  EXPECT_EQ(s.swizzle, 113u);
  EXPECT_EQ(s.pitch, 115u);  // word 0x38 (alignment) is skipped
  EXPECT_EQ(s.mipLevelOffset[0], 116u);
  EXPECT_EQ(s.mipLevelOffset[12], 128u);
}

// The state is built directly, with no environment and no handler call, so the values come from
// the type's own initialisers. Late array slots such as channel mask 7, blend 3 and texture 17 are
// sampled, so a default given to slot 0 alone would fail.
TEST(Gx2Records, DrawStateDefaults) {
  gfx::DrawState s;
  EXPECT_EQ(s.depth_func, 1u);
  EXPECT_EQ(s.front.func, 7u);
  EXPECT_EQ(s.back.compare_mask, 255u);
  EXPECT_EQ(s.back.write_mask, 255u);
  EXPECT_EQ(s.alpha_func, 7u);
  EXPECT_EQ(s.channel_mask[7], 0xFu);
  EXPECT_TRUE(s.color_buffer_enable);
  EXPECT_EQ(s.viewport[2], 1.0f);
  EXPECT_EQ(s.viewport[5], 1.0f);
  EXPECT_EQ(s.point_size, 1.0f);
  EXPECT_EQ(s.blend[3].color_src, 1u);
  EXPECT_EQ(s.blend[3].alpha_src, 1u);
  EXPECT_EQ(s.pixel.textures[17].comp_sel, 0x00010203u);
  EXPECT_FALSE(s.pixel.samplers[0].set);
}

// The size is pixels times bytes per pixel times the number of buffers. For mode 3 that is 1280 *
// 720 * 4 * 2 = 7,372,800. The buffering value is not always the count: 0 gives one buffer and 4
// gives three, while 1, 2, 3 and 5 stand for themselves. Mode 5 uses 1088 rows, since 1080 is
// rounded up to a multiple of 16.
TEST(Gx2Setup, CalcTVAndDRCSize) {
  gx2_env(false);
  const std::uint32_t out = kGx2Data, flag = kGx2Data + 4;
  struct Case {
    std::uint32_t mode, format, buffering, expect;
  } cases[] = {
      {3, 0x1A, 2, 7'372'800},       {0, 0x1A, 2, 921'600 * 4 * 2}, {6, 0x1A, 2, 921'600 * 4 * 2},
      {1, 0x1A, 4, 640 * 480 * 4 * 3}, {1, 0x1A, 0, 640 * 480 * 4},   {1, 0x1A, 1, 640 * 480 * 4},
      {1, 0x1A, 3, 640 * 480 * 4 * 3}, {1, 0x1A, 5, 640 * 480 * 4 * 5}, {5, 0x01, 2, 1920 * 1088 * 2},
  };
  for (Case const& k : cases) {
    // Filled with ones so that the zero expected after the call must have been written by it.
    put32(flag, 0xFFFFFFFF);
    call("gx2.GX2CalcTVSize", {k.mode, k.format, k.buffering, out, flag});
    EXPECT_EQ(get32(out), k.expect) << k.mode << " " << k.buffering;
    EXPECT_EQ(get32(flag), 0u);
  }
  // The flag address is 0 here, and the size must still be written. 414,720 is 864 * 480, so the
  // rows are 864 pixels wide.
  call("gx2.GX2CalcDRCSize", {3, 0x1A, 2, out, 0});
  EXPECT_EQ(get32(out), 414'720u * 4 * 2);
}

// A sampler is three guest words. The first packs the clamp, border, compare and filter fields,
// the second the LOD range and the third the LOD bias as a float. The test pins the whole words
// first and then checks that each field setter stays within its own bits.
TEST(Gx2Setup, SamplerWords) {
  gx2_env(false);
  const std::uint32_t s = kGx2Data;
  // Clamp mode 2 goes into three 3-bit fields: 2 | 2 << 3 | 2 << 6 = 0x92. Filter 1 sets bits 14,
  // 15 and 16, which adds 0x1C000 and gives 0x1C092.
  call("gx2.GX2InitSampler", {s, 2, 1});
  EXPECT_EQ(get32(s), 0x0001C092u);
  EXPECT_EQ(get32(s + 4), 0x00000D00u);
  EXPECT_EQ(get32(s + 8), 0u);
  // The maximum LOD is stored with 8 fraction bits. 300 is limited to 255, and 255 * 256 = 0xFF00,
  // while the minimum of -1 becomes 0 and adds no bits. The bias 0.5 is stored as its float bit
  // pattern, 0x3F000000, and the first word must not change.
  call_f("gx2.GX2InitSamplerLOD", {s}, {-1.0, 300.0, 0.5});
  EXPECT_EQ(get32(s + 4), 0x0000FF00u);
  EXPECT_EQ(get32(s + 8), 0x3F000000u);
  EXPECT_EQ(get32(s), 0x0001C092u);
  // A NaN minimum counts as 0, so the word holds just the maximum: 1.5 * 256 = 384 = 0x180.
  call_f("gx2.GX2InitSamplerLOD", {s}, {std::nan(""), 1.5, 0});
  EXPECT_EQ(get32(s + 4), 0x00000180u);

  // Field updates keep every other bit.
  struct Case {
    char const* name;
    std::initializer_list<std::uint32_t> args;
    // The bits the setter owns. Everything outside the mask must survive the call.
    std::uint32_t mask;
    // The arguments are deliberately too large for their fields and are cut to the field width:
    // clamp 9 becomes 9 & 7 = 1, border 6 becomes 6 & 3 = 2, compare 13 becomes 13 & 7 = 5.
    std::uint32_t bits;
  } cases[] = {
      {"gx2.GX2InitSamplerClamping", {s, 9, 3, 4}, 0x1FF, 1 | 3 << 3 | 4 << 6},
      {"gx2.GX2InitSamplerBorderType", {s, 6}, 3u << 9, 2u << 9},
      {"gx2.GX2InitSamplerDepthCompare", {s, 13}, 7u << 11, 5u << 11},
      {"gx2.GX2InitSamplerXYFilter", {s, 2, 3, 15}, 1u << 14 | 1u << 15 | 7u << 18, 1u << 15 | 7u << 18},
      {"gx2.GX2InitSamplerZMFilter", {s, 1, 6}, 3u << 16, 2u << 16},
  };
  for (Case const& k : cases) {
    // Both starting values are needed. Zeros expose a setter that sets bits outside its field, and
    // ones expose a setter that clears too much or merges with the old field by OR without
    // clearing it first.
    for (std::uint32_t before : {0u, 0xFFFFFFFFu}) {
      put32(s, before);
      call(k.name, k.args);
      EXPECT_EQ(get32(s), (before & ~k.mask) | k.bits) << k.name;
    }
  }
}

// GX2InitFetchShaderEx copies the attribute streams into the program memory and fills a header
// with size, program address and count. GX2SetFetchShader then names that header, and a draw turns
// it into the attribute list the renderer receives.
TEST(Gx2Setup, FetchShaderAndSurfaceLock) {
  MockRenderer* mock = gx2_env();
  const std::uint32_t fs = kGx2Data, prog = kGx2Data + 0x100, streams = kGx2Data + 0x1000;
  // 40 streams of 8 words, each word holding its own index. Word w of stream n is therefore n * 8
  // + w, and the last word of stream 39 is 319, which is what the copy at prog + 32 * 39 + 28 must
  // hold.
  for (std::uint32_t i = 0; i < 40 * 8; ++i) put32(streams + 4 * i, i);
  call("gx2.GX2InitFetchShaderEx", {fs, prog, 40, streams});
  EXPECT_EQ(get32(fs + 8), 40u * 32 + 128);
  EXPECT_EQ(get32(fs + 0x0C), prog);
  EXPECT_EQ(get32(fs + 0x10), 40u);
  EXPECT_EQ(get32(prog + 32 * 39 + 28), 39u * 8 + 7);

  call("gx2.GX2SetFetchShader", {fs});
  call("gx2.GX2DrawEx", {4, 3, 0, 1});
  ASSERT_EQ(mock->draws.size(), 1u);
  auto const& a = mock->draws[0].state.attribs;
  // The list is capped at 32 entries however large the guest's count word is. The last entry comes
  // from stream 31, with location 31 * 8 = 248 and endianSwap 255.
  ASSERT_EQ(a.size(), 32u);  // the count word says 40
  EXPECT_EQ(a[31].location, 31u * 8);
  EXPECT_EQ(a[31].endianSwap, 31u * 8 + 7);
  EXPECT_EQ(g_frame_draws.back().fetch, fs);

  // A count of 0 and a fetch shader address of 0 must both lead to an empty list. They follow a
  // draw with 32 attributes, so a list left over from that draw would show up here.
  put32(fs + 0x10, 0);
  call("gx2.GX2SetFetchShader", {fs});
  call("gx2.GX2DrawEx", {4, 3, 0, 1});
  EXPECT_TRUE(mock->draws.back().state.attribs.empty());
  call("gx2.GX2SetFetchShader", {0});
  call("gx2.GX2DrawEx", {4, 3, 0, 1});
  EXPECT_TRUE(mock->draws.back().state.attribs.empty());
  EXPECT_EQ(g_frame_draws.back().fetch, 0u);

  const std::uint32_t surf = kGx2Data + 0x2000;
  // Levels -1 and 0 lock the image pointer at 0x24, and level 1 locks the mip pointer at 0x2C.
  // Deeper levels add an offset to the mip pointer: level 3 uses mipLevelOffset[2], so 0x20000000
  // + 0x300 = 0x20000300.
  put32(surf + 0x24, 0x10000000);
  put32(surf + 0x2C, 0x20000000);
  put32(surf + 0x3C + 12, 0x300);  // mipLevelOffset[2]
  EXPECT_EQ(call("gx2.GX2RLockSurfaceEx", {surf, static_cast<std::uint32_t>(-1), 0}).gpr[3], 0x10000000u);
  EXPECT_EQ(call("gx2.GX2RLockSurfaceEx", {surf, 0, 0}).gpr[3], 0x10000000u);
  EXPECT_EQ(call("gx2.GX2RLockSurfaceEx", {surf, 1, 0}).gpr[3], 0x20000000u);
  EXPECT_EQ(call("gx2.GX2RLockSurfaceEx", {surf, 3, 0}).gpr[3], 0x20000300u);
  EXPECT_EQ(call("gx2.GX2RCreateSurfaceUserMemory", {surf, 0x1234, 0x5678, 0}).gpr[3], 1u);
  EXPECT_EQ(get32(surf + 0x24), 0x1234u);
  EXPECT_EQ(get32(surf + 0x2C), 0x5678u);
}

// The default heap's allocate-with-alignment stand-in of the GX2R test.
std::atomic<std::uint32_t> g_asked_size{0}, g_asked_align{0}, g_alloc_result{0};
// Called as a guest function: size arrives in register 3 and alignment in register 4, and the
// result goes back in register 3. It hands out no memory and returns whatever g_alloc_result
// holds, so a test chooses success or failure through that variable.
void test_alloc_ex(ppc::Context& c, std::uint8_t*) {
  g_asked_size = c.gpr[3];
  g_asked_align = c.gpr[4];
  c.gpr[3] = g_alloc_result;
}

TEST(Gx2Setup, GX2RCreateSurfaceThroughTheGuestAllocator) {
  gx2_env(false);
  const std::uint32_t surf = kGx2Data;
  // The allocator is reached through a function pointer in guest memory that other tests share.
  // The old word is put back on the last line, and the test uses EXPECT rather than ASSERT so that
  // a failed check cannot skip that step.
  std::uint32_t saved = get32(os::kDefaultAllocExWord);
  put32(os::kDefaultAllocExWord, os::hle_function_address(&test_alloc_ex));
  // A 32x32 RGBA8 texture in the linear-aligned mode with two levels: the
  // layout gives an image of 8192 bytes, a mip chain of 4096 and alignment 256.
  for (std::uint32_t i = 0; i < 0x74; i += 4) put32(surf + i, 0);
  put32(surf + 0x00, 1);
  put32(surf + 0x04, 32);
  put32(surf + 0x08, 32);
  put32(surf + 0x0C, 1);
  put32(surf + 0x10, 2);
  put32(surf + 0x14, 0x1A);
  put32(surf + 0x1C, 1);
  put32(surf + 0x30, 1);
  g_alloc_result = 0x30000000;
  ppc::Context c = fresh_context();
  c.gpr[3] = surf;
  c.gpr[20] = 0xABCD;  // the caller's registers are not touched by the call
  ppc::resolve_import("gx2.GX2RCreateSurface")(c, gbase());
  EXPECT_EQ(c.gpr[3], 1u);
  EXPECT_EQ(c.gpr[20], 0xABCDu);
  EXPECT_EQ(get32(surf + 0x20), 8192u);
  EXPECT_EQ(get32(surf + 0x28), 4096u);
  // One request covers image, mip chain and 2048 further bytes: 8192 + 4096 + 2048 = 14336. The
  // mip pointer is then derived from the image pointer by adding the image size.
  EXPECT_EQ(g_asked_size.load(), 8192u + 4096 + 2048);
  EXPECT_EQ(g_asked_align.load(), 256u);
  EXPECT_EQ(get32(surf + 0x24), 0x30000000u);
  EXPECT_EQ(get32(surf + 0x2C), 0x30000000u + 8192);

  put32(surf + 0x10, 1);  // one level: no mip chain
  EXPECT_EQ(call("gx2.GX2RCreateSurface", {surf, 0}).gpr[3], 1u);
  EXPECT_EQ(g_asked_size.load(), 8192u + 2048);
  // The previous call left a mip pointer in this word, so the 0 shows that a surface with one
  // level has the stale pointer cleared.
  EXPECT_EQ(get32(surf + 0x2C), 0u);

  // A failing allocator: false, and neither pointer is left behind.
  put32(surf + 0x10, 2);
  // The image word still holds 0x30000000 from the call before, so the zero checks below fail if
  // the handler returns early without clearing it.
  g_alloc_result = 0;
  EXPECT_EQ(call("gx2.GX2RCreateSurface", {surf, 0}).gpr[3], 0u);
  EXPECT_EQ(get32(surf + 0x24), 0u);
  EXPECT_EQ(get32(surf + 0x2C), 0u);
  put32(os::kDefaultAllocExWord, saved);
}

// Sets nearly every piece of state once, issues one draw and compares the DrawState the mock
// received. Many arguments are wider than their field or name a slot past the end, which pins the
// masking and the range checks along with the plain copying.
TEST(Gx2State, HandlersFillTheDrawState) {
  MockRenderer* mock = gx2_env();
  const std::uint32_t cb = kGx2Data, db = kGx2Data + 0x100, tex = kGx2Data + 0x200, smp = kGx2Data + 0x300;
  put32(cb + 0x04, 1280);
  put32(cb + 0x24, 0x40000000);
  put32(db + 0x08, 720);
  put32(tex + 0x04, 64);
  put32(tex + 0x84, 0x03020100);
  put32(smp, 1), put32(smp + 4, 2), put32(smp + 8, 3);
  call("gx2.GX2SetColorBuffer", {cb, 2});
  call("gx2.GX2SetColorBuffer", {cb, 8});  // ignored
  call("gx2.GX2SetDepthBuffer", {db});
  call("gx2.GX2SetPixelTexture", {tex, 17});
  call("gx2.GX2SetPixelTexture", {tex, 18});  // ignored
  call("gx2.GX2SetPixelSampler", {smp, 5});
  call("gx2.GX2SetPixelSampler", {0, 6});  // zero sampler: slot unchanged
  call("gx2.GX2SetVertexUniformBlock", {15, 0x100, 0x50000000});
  call("gx2.GX2SetPixelUniformBlock", {16, 0x100, 0x50000000});  // ignored
  call("gx2.GX2SetGeometryUniformBlock", {0, 0x40, 0x51000000});
  call("gx2.GX2SetAttribBuffer", {3, 0x300, 12, 0x52000000});
  call_f("gx2.GX2SetViewport", {}, {1, 2, 640, 360, 0.25, 0.75});
  call("gx2.GX2SetScissor", {1, 2, 3, 4});
  // The blend mask keeps 8 bits, so 0x1FF arrives as 0xFF. The last argument, 0, turns colour
  // buffer writes off.
  call("gx2.GX2SetColorControl", {0, 0x1FF, 0, 0});
  call("gx2.GX2SetBlendControl", {1, 4, 5, 1, 1, 6, 7, 2});
  // Channel masks keep 4 bits, so 0x1F for target 0 arrives as 0xF.
  call("gx2.GX2SetTargetChannelMasks", {0x1F, 1, 2, 3, 4, 5, 6, 7});
  call_f("gx2.GX2SetBlendConstantColor", {}, {0.1, 0.2, 0.3, 0.4});
  // Masks and references keep 8 bits: the front compare mask 0x1FF arrives as 0xFF and the back
  // reference 0x19A as 0x9A.
  call("gx2.GX2SetStencilMask", {0x1FF, 0x12, 0x34, 0x56, 0x78, 0x19A});
  call("gx2.GX2SetPolygonControl", {1, 1, 0, 1, 2, 2, 1, 0});
  call_f("gx2.GX2SetPolygonOffset", {}, {1, 2, 3, 4, 5});
  call_f("gx2.GX2SetAlphaTest", {1, 0xF}, {0.5});
  call_f("gx2.GX2SetPointSize", {}, {4.0, 9.0});
  call("gx2.GX2SetRasterizerClipControlEx", {1, 1, 1});
  // GX2SetDepthStencilControl takes its last five values from the stack.
  ppc::Context c = fresh_context();
  // Registers 3 to 10 carry the first eight integer arguments, and the others lie on the caller's
  // stack from register 1 + 8. The values 9 to 13 also exceed 3 bits: the front fail operation 9
  // arrives as 1, the back function 10 as 2 and the back fail operation 13 as 5.
  for (std::uint32_t i = 0; i < 5; ++i) put32(c.gpr[1] + 8 + 4 * i, 9 + i);
  call("gx2.GX2SetDepthStencilControl", {1, 1, 3, 1, 1, 0xF, 1, 2}, c);
  // Setting state does not reach the renderer by itself. The draw passes it on, so the checks read
  // the state recorded with this draw.
  call("gx2.GX2DrawEx", {4, 6, 0, 0});
  ASSERT_EQ(mock->draws.size(), 1u);
  gfx::DrawState const& s = mock->draws[0].state;
  EXPECT_TRUE(s.color_bound[2]);
  EXPECT_EQ(s.color[2].width, 1280u);
  EXPECT_EQ(s.color[2].image, 0x40000000u);
  EXPECT_TRUE(s.depth_bound);
  EXPECT_EQ(s.depth.height, 720u);
  EXPECT_TRUE(s.pixel.textures[17].bound);
  EXPECT_EQ(s.pixel.textures[17].comp_sel, 0x03020100u);
  EXPECT_EQ(s.pixel.textures[17].surface.width, 64u);
  EXPECT_TRUE(s.pixel.samplers[5].set);
  EXPECT_EQ(s.pixel.samplers[5].word[2], 3u);
  EXPECT_FALSE(s.pixel.samplers[6].set);
  EXPECT_EQ(s.vertex.uniform_blocks[15].address, 0x50000000u);
  EXPECT_EQ(s.vertex.uniform_blocks[15].size, 0x100u);
  EXPECT_EQ(s.geometry.uniform_blocks[0].size, 0x40u);
  EXPECT_EQ(s.attrib_buffers[3].address, 0x52000000u);
  EXPECT_EQ(s.attrib_buffers[3].size, 0x300u);
  EXPECT_EQ(s.attrib_buffers[3].stride, 12u);
  EXPECT_EQ(s.viewport[2], 640.0f);
  EXPECT_EQ(s.viewport[5], 0.75f);
  EXPECT_TRUE(s.scissor_set);
  EXPECT_EQ(s.scissor[3], 4u);
  EXPECT_EQ(s.blend_enable_mask, 0xFFu);
  EXPECT_FALSE(s.color_buffer_enable);
  EXPECT_EQ(s.blend[1].color_src, 4u);
  EXPECT_EQ(s.blend[1].alpha_src, 6u);
  EXPECT_EQ(s.blend[1].alpha_op, 2u);
  EXPECT_TRUE(s.blend[1].separate_alpha);
  EXPECT_EQ(s.channel_mask[0], 0xFu);
  EXPECT_EQ(s.channel_mask[7], 7u);
  EXPECT_FLOAT_EQ(s.blend_constant[3], 0.4f);
  EXPECT_EQ(s.front.compare_mask, 0xFFu);
  EXPECT_EQ(s.back.ref, 0x9Au);
  EXPECT_EQ(s.front_face, 1u);
  EXPECT_TRUE(s.cull_front);
  EXPECT_FALSE(s.cull_back);
  EXPECT_TRUE(s.poly_offset_front);
  EXPECT_FALSE(s.poly_offset_back);
  EXPECT_EQ(s.poly_offset[4], 5.0f);
  EXPECT_TRUE(s.alpha_test);
  EXPECT_EQ(s.alpha_func, 7u);
  EXPECT_EQ(s.alpha_ref, 0.5f);
  EXPECT_EQ(s.point_size, 4.0f);
  EXPECT_TRUE(s.clip_half_z);
  EXPECT_TRUE(s.depth_test && s.depth_write && s.stencil_test && s.back_stencil);
  EXPECT_EQ(s.depth_func, 3u);
  EXPECT_EQ(s.front.func, 7u);
  EXPECT_EQ(s.front.zpass, 1u);
  EXPECT_EQ(s.front.zfail, 2u);
  EXPECT_EQ(s.front.fail, 9u & 7);
  EXPECT_EQ(s.back.func, 10u & 7);
  EXPECT_EQ(s.back.fail, 13u & 7);
  // The draw log's side record.
  gfx::DrawInfo const& row = g_frame_draws.back();
  // The log's colour entry describes target 0, and this test bound target 2, so it stays 0. The
  // depth entry holds the guest address of the depth buffer record, and the viewport entries hold
  // float bit patterns, hence the bit_cast.
  EXPECT_EQ(row.color0, 0u);
  EXPECT_EQ(row.depth, db);
  EXPECT_EQ(row.attribs & (1u << 3), 1u << 3);
  EXPECT_EQ(std::bit_cast<float>(row.viewport[2]), 640.0f);
}

TEST(Gx2State, TextureUnitsAndAttribBits) {
  MockRenderer* mock = gx2_env();
  const std::uint32_t tex = kGx2Data;
  put32(tex + 0x84, 0x01020300);
  // Unit 0 is unbound first so that binding it later raises the logged texture count by exactly
  // one. The count is compared with the earlier row and not with a fixed number.
  call("gx2.GX2SetPixelTexture", {0, 0});
  call("gx2.GX2SetPixelTexture", {tex, 16});  // bound, but not in the log's texture list
  call("gx2.GX2SetAttribBuffer", {20, 1, 1, 0x1000});
  call("gx2.GX2SetAttribBuffer", {40, 1, 1, 0x1000});
  call("gx2.GX2DrawEx", {4, 3, 0, 1});
  gfx::DrawInfo row = g_frame_draws.back();
  ASSERT_EQ(mock->draws.size(), 1u);
  EXPECT_TRUE(mock->draws[0].state.pixel.textures[16].bound);
  EXPECT_EQ(mock->draws[0].state.pixel.textures[16].comp_sel, 0x01020300u);
  // Neither slot 20 nor slot 40 may be folded into the last of the first 16 slots. Slot 20 still
  // shows up as bit 20 of the log's attribute mask.
  EXPECT_EQ(mock->draws[0].state.attrib_buffers[15].address == 0x1000, false);
  EXPECT_EQ(row.attribs & (1u << 20), 1u << 20);
  call("gx2.GX2SetPixelTexture", {tex, 0});
  call("gx2.GX2DrawEx", {4, 3, 0, 1});
  std::uint32_t ntex_after = g_frame_draws.back().ntex;
  EXPECT_EQ(ntex_after, row.ntex + 1);
  EXPECT_EQ(g_frame_draws.back().tex0, tex);
  // Unbinding keeps the slot's component selector.
  call("gx2.GX2SetPixelTexture", {0, 16});
  call("gx2.GX2DrawEx", {4, 3, 0, 1});
  EXPECT_FALSE(mock->draws.back().state.pixel.textures[16].bound);
  EXPECT_EQ(mock->draws.back().state.pixel.textures[16].comp_sel, 0x01020300u);
}

// Shader records keep their program size and address at 0xD0 and 0xD4 for vertex shaders and at
// 0xA4 and 0xA8 for pixel shaders. The draws check that the renderer gets the record addresses
// while the log gets the program fields read from them.
TEST(Gx2Draw, DrawsReachTheRendererAndTheLog) {
  MockRenderer* mock = gx2_env();
  const std::uint32_t vs = kGx2Data, ps = kGx2Data + 0x200;
  put32(vs + 0xD0, 0x400);
  put32(vs + 0xD4, 0x60000000);
  put32(ps + 0xA4, 0x200);
  put32(ps + 0xA8, 0x61000000);
  call("gx2.GX2SetVertexShader", {vs});
  call("gx2.GX2SetPixelShader", {ps});
  // The geometry shader set below is withheld from draws while the shader mode is 1. Switching to
  // mode 2 later brings 0x7000 back without setting it again, so the handler must keep the address
  // in the meantime.
  call("gx2.GX2SetShaderModeEx", {1, 0, 0, 0, 0, 0, 0});
  call("gx2.GX2SetGeometryShader", {0x7000});
  struct Case {
    // An instance count of 0 still draws once, so the renderer receives 1. The log row keeps the
    // 0.
    std::uint32_t instances, expect;
  } cases[] = {{0, 1}, {1, 1}, {2, 2}, {5, 5}};
  for (Case const& k : cases) call("gx2.GX2DrawEx", {4, 6, 2, k.instances});
  call("gx2.GX2DrawIndexedEx", {5, 9, 1, 0x62000000, 7, 3});
  call("gx2.GX2SetShaderModeEx", {2, 0, 0, 0, 0, 0, 0});
  call("gx2.GX2DrawEx", {4, 6, 2, 1});
  ASSERT_EQ(mock->draws.size(), 6u);
  ASSERT_EQ(g_frame_draws.size(), 6u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(mock->draws[i].call.instances, cases[i].expect);
    EXPECT_EQ(g_frame_draws[i].instances, cases[i].instances);  // the log keeps the count as passed
    EXPECT_EQ(mock->draws[i].state.gs, 0u);                       // shader mode 1: no geometry shader
    EXPECT_FALSE(mock->draws[i].call.indexed);
    EXPECT_EQ(mock->draws[i].call.first, 2u);
  }
  gfx::DrawCall const& ix = mock->draws[4].call;
  EXPECT_TRUE(ix.indexed);
  // For an indexed draw the fifth argument, 7, is the base vertex. It appears both as first and as
  // base_vertex.
  EXPECT_EQ(ix.first, 7u);
  EXPECT_EQ(ix.base_vertex, 7u);
  EXPECT_EQ(ix.index_type, 1u);
  EXPECT_EQ(ix.index_address, 0x62000000u);
  EXPECT_EQ(ix.instances, 3u);
  EXPECT_EQ(g_frame_draws[4].indexed, 1u);
  EXPECT_EQ(g_frame_draws[4].index_type, 1u);
  EXPECT_EQ(g_frame_draws[4].first, 7u);
  EXPECT_EQ(g_frame_draws[4].vs_program, 0x60000000u);
  EXPECT_EQ(g_frame_draws[4].vs_size, 0x400u);
  EXPECT_EQ(g_frame_draws[4].ps_program, 0x61000000u);
  EXPECT_EQ(g_frame_draws[4].ps_size, 0x200u);
  EXPECT_EQ(mock->draws[5].state.gs, 0x7000u);
  EXPECT_EQ(mock->draws[5].state.vs, vs);
  EXPECT_EQ(g_frame_events.front(), "draw 0");
  EXPECT_EQ(g_frame_events.back(), "draw 5");
}

// A draw with no renderer installed must still add a log row and raise the running total, and the
// renderer queries must return quietly. The total carries over between tests, so it is compared
// with its value before the call.
TEST(Gx2Draw, WithoutRendererDrawsAreOnlyLogged) {
  gx2_env(false);
  std::uint64_t before = gfx::detail::g_total_draws.load();
  call("gx2.GX2DrawEx", {4, 3, 0, 1});
  EXPECT_EQ(g_frame_draws.size(), 1u);
  EXPECT_EQ(gfx::detail::g_total_draws.load(), before + 1);
  EXPECT_EQ(gfx::texture_dumps(), 0u);
  gfx::set_effects(true, true, true, true, true);  // nothing to forward to
}

TEST(Gx2Renderer, SurfaceWorkRunsUnderTheStateLock) {
  MockRenderer* mock = gx2_env();
  const std::uint32_t cb = kGx2Data;
  std::memset(gbase() + cb, 0, 0x100);
  put32(cb + 0x04, 16);
  put32(cb + 0x08, 16);
  put32(cb + 0x14, 0x1A);
  put32(cb + 0x20, 1024);
  put32(cb + 0x24, 0x40000000);
  std::vector<bool> locked;
  // Stands in for the renderer and notes, at each entry point used here, whether the calling
  // thread held the state lock. Without the lock another guest thread could change state or
  // replace the renderer during the work.
  struct Checking : MockRenderer {
    std::vector<bool>* seen;
    bool clear_color(gfx::GuestSurface const&, float const*) override {
      seen->push_back(gfx::detail::t_state_locked);
      return true;
    }
    bool copy_surface(gfx::GuestSurface const&, std::uint32_t, gfx::GuestSurface const&, std::uint32_t) override {
      seen->push_back(gfx::detail::t_state_locked);
      return true;
    }
    bool scan_out(gfx::GuestSurface const&, bool) override {
      seen->push_back(gfx::detail::t_state_locked);
      return true;
    }
    bool clear_depth_stencil(gfx::GuestSurface const&, float, std::uint32_t, std::uint32_t) override {
      seen->push_back(gfx::detail::t_state_locked);
      return true;
    }
  };
  (void)mock;
  auto r = std::make_unique<Checking>();
  r->seen = &locked;
  gfx::install_renderer(std::move(r));
  // These totals run across tests, so the checks below look at the difference.
  std::uint64_t clears = gfx::detail::g_total_clears, copies = gfx::detail::g_total_copies;
  call_f("gx2.GX2ClearColor", {cb}, {1.0, 0.5, 0.0, 1.0});
  call_f("gx2.GX2ClearDepthStencilEx", {cb, 0x1FF, 3}, {1.0});
  call("gx2.GX2CopySurface", {cb, 0, 0, cb, 0, 0});
  call("gx2.GX2CopySurface", {cb, 1, 0, cb, 0, 0});  // mip 1: nothing at all
  call("gx2.GX2CopyColorBufferToScanBuffer", {cb, 1});
  // Five calls are made but four entries are expected, because the copy from mip 1 never gets as
  // far as the renderer. That copy also leaves the copy total and the event list untouched.
  EXPECT_EQ(locked, (std::vector<bool>{true, true, true, true}));
  EXPECT_FALSE(gfx::detail::t_state_locked);
  EXPECT_EQ(gfx::detail::g_total_clears, clears + 1);
  EXPECT_EQ(gfx::detail::g_total_copies, copies + 1);
  // The depth clear reaches the renderer but writes no event, which leaves the colour clear, the
  // copy and the scan-out.
  ASSERT_EQ(g_frame_events.size(), 3u);
  EXPECT_EQ(g_frame_events[0], "clear color 02080000 (image 40000000) 16x16 fmt 01A tile 0 -> (1.000 0.500 0.000 1.000)");
  EXPECT_EQ(g_frame_events[1], "copy 40000000 16x16 fmt 01A slice 0 -> 40000000 16x16 fmt 01A slice 0");
  EXPECT_EQ(g_frame_events[2], "scan-out 02080000 (image 40000000) 16x16 fmt 01A (GPU)");
}

TEST(Gx2Renderer, LauncherSwitchesShutdownAndStats) {
  MockRenderer* mock = gx2_env();
  gfx::set_effects(true, false, true, false, true);
  gfx::set_texture_packs(true);
  gfx::set_texture_dump(false);
  EXPECT_EQ(mock->count("set_effects"), 1u);
  EXPECT_EQ(mock->count("set_texture_packs"), 1u);
  EXPECT_EQ(mock->count("set_texture_dump"), 1u);
  EXPECT_EQ(gfx::texture_dumps(), 7u);

  testing::internal::CaptureStdout();
  gfx::print_gx2_stats();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("mock renderer stats\ngx2: "), std::string::npos) << out;
  EXPECT_NE(out.find("gx2: CPU surface work "), std::string::npos) << out;

  // With the state lock held elsewhere the report waits a bounded time and
  // leaves the renderer's text out.
  std::atomic<bool> held{false}, release{false};
  // The helper thread keeps the lock until release is set, and the main thread starts the report
  // after seeing held. The report must then give up on the lock, since release is set after it
  // returns. A report that waited without limit would hang the test here.
  std::thread holder([&] {
    gfx::detail::StateLock lock;
    held = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  while (!held) std::this_thread::yield();
  testing::internal::CaptureStdout();
  auto t0 = std::chrono::steady_clock::now();
  gfx::print_gx2_stats();
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  out = testing::internal::GetCapturedStdout();
  release = true;
  // Joined before the checks that follow, so no later failure can leave the thread running with
  // references to these locals.
  holder.join();
  EXPECT_LT(s, 3.0);
  EXPECT_EQ(out.find("mock renderer stats"), std::string::npos);
  EXPECT_NE(out.find("display-list commands replayed"), std::string::npos);

  // The destructor raises a flag, which shows that shutdown_gx2 really destroys the renderer and
  // does not merely stop using it. Afterwards texture_dumps falls back to 0.
  struct Dying : MockRenderer {
    bool* gone;
    ~Dying() override { *gone = true; }
  };
  bool gone = false;
  auto d = std::make_unique<Dying>();
  d->gone = &gone;
  gfx::install_renderer(std::move(d));
  gfx::shutdown_gx2();
  EXPECT_TRUE(gone);
  EXPECT_EQ(gfx::texture_dumps(), 0u);
}

// The launcher's calls and the precompile step run on other threads without
// the state lock; a shutdown meanwhile must wait until they have left the
// renderer instead of destroying it under them.
TEST(Gx2Renderer, ShutdownWaitsForLauncherCalls) {
  gx2_env(false);
  // Every launcher entry point goes through enter(), which stays inside the renderer for 100 ms.
  // That leaves time for a shutdown to begin while the call is still running. The destructor
  // reports a failure if a call is inside at that moment.
  struct Slow : MockRenderer {
    std::atomic<int>* inside;
    std::atomic<bool>* entered;
    std::atomic<bool>* died_while_used;
    void enter() {
      // The count goes up before entered is set. Once the test thread sees entered, inside is
      // already 1, so a shutdown that did not wait would be caught by the destructor.
      inside->fetch_add(1);
      entered->store(true);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      inside->fetch_sub(1);
    }
    ~Slow() override {
      if (inside->load() != 0) died_while_used->store(true);
    }
    void set_effects(bool, bool, bool, bool, bool) override { enter(); }
    void set_texture_packs(bool) override { enter(); }
    void set_texture_dump(bool) override { enter(); }
    std::uint64_t texture_dumps() const override {
      const_cast<Slow*>(this)->enter();
      return 1;
    }
    std::size_t precompile(std::function<void(std::size_t, std::size_t)> const&) override {
      enter();
      return 0;
    }
  };
  std::function<void()> const calls[] = {
      [] { gfx::set_effects(true, true, true, true, true); },
      [] { gfx::set_texture_packs(false); },
      [] { gfx::set_texture_dump(true); },
      [] { (void)gfx::texture_dumps(); },
      [] { gfx::precompile_pipelines(nullptr); },
  };
  for (std::size_t i = 0; i < std::size(calls); ++i) {
    // Fresh flags for each call under test. They live outside the renderer because they are read
    // after it has been destroyed.
    std::atomic<int> inside{0};
    std::atomic<bool> entered{false}, died_while_used{false};
    auto r = std::make_unique<Slow>();
    r->inside = &inside;
    r->entered = &entered;
    r->died_while_used = &died_while_used;
    gfx::install_renderer(std::move(r));
    std::thread launcher(calls[i]);
    while (!entered) std::this_thread::yield();
    // Starts while the launcher thread is still in enter(). It has to block until that call has
    // left, and the join afterwards makes the verdict final before it is read.
    gfx::shutdown_gx2();
    launcher.join();
    EXPECT_FALSE(died_while_used) << "call " << i;
    // With the renderer gone every call takes its branch without one.
    calls[i]();
  }
}

// Registration reads the view from the environment. The match is exact, so "PIP", "pip " with a
// trailing space and the empty string all select 0, whereas an unset variable leaves the current
// view alone.
TEST(Gx2Registration, GamepadViewSetting) {
  gx2_env(false);
  struct Case {
    char const* value;
    int view;
  } cases[] = {{"pip", 1}, {"only", 2}, {"PIP", 0}, {"pip ", 0}, {"", 0}};
  testing::internal::CaptureStdout();
  for (Case const& k : cases) {
    // Starting from 2 makes the unknown values prove something: they must reset the view to 0 and
    // not just leave it as it was.
    gfx::g_gamepad_view = 2;
    setenv("ZORV_GAMEPAD_VIEW", k.value, 1);
    gfx::register_gx2(os::rt());
    EXPECT_EQ(gfx::g_gamepad_view.load(), k.view) << '"' << k.value << '"';
  }
  unsetenv("ZORV_GAMEPAD_VIEW");
  gfx::g_gamepad_view = 2;
  gfx::register_gx2(os::rt());
  EXPECT_EQ(gfx::g_gamepad_view.load(), 2);  // unset: unchanged
  gfx::g_gamepad_view = 0;
  testing::internal::GetCapturedStdout();

  testing::internal::CaptureStdout();
  // Three steps from 0 pass through 1 and 2 and come back to 0, printing one line each.
  gfx::cycle_gamepad_view();
  gfx::cycle_gamepad_view();
  gfx::cycle_gamepad_view();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "GamePad screen: picture-in-picture\nGamePad screen: GamePad only\nGamePad screen: hidden\n");
  EXPECT_EQ(gfx::g_gamepad_view.load(), 0);

  // The frame end hands the view to the renderer.
  MockRenderer* mock = gx2_env();
  gfx::cycle_gamepad_view();
  call("gx2.GX2SwapScanBuffers", {});
  EXPECT_EQ(mock->count("set_gamepad_view 1"), 1u);
  // The view is a global that outlives the test, so it is set back to hidden for the tests that
  // follow.
  gfx::g_gamepad_view = 0;
}

// Two guest threads set state and draw at once; the state lock keeps every
// draw's state whole (run under ThreadSanitizer too).
TEST(Gx2Threads, TwoThreadsSetStateAndDraw) {
  MockRenderer* mock = gx2_env();
  mock->record_state = false;
  std::atomic<int> torn{0};
  struct Checking : MockRenderer {
    std::atomic<int>* torn;
    void draw(gfx::DrawState const& s, gfx::DrawCall const& c) override {
      // Each thread sets its viewport width and scissor to the same value
      // right before its draw; both must still match inside the draw.
      if (s.viewport[2] != static_cast<float>(s.scissor[2])) ++*torn;
      MockRenderer::draw(s, c);
    }
  };
  auto r = std::make_unique<Checking>();
  r->torn = &torn;
  r->record_state = false;
  Checking* checking = r.get();
  gfx::install_renderer(std::move(r));
  constexpr int kDraws = 2000;
  auto body = [&](std::uint32_t id) {
    for (int i = 0; i < kDraws; ++i) {
      // Thread 1 uses 100000 to 101999 and thread 2 uses 200000 to 201999. The ranges do not
      // overlap, so a viewport from one thread paired with a scissor from the other can never
      // match by chance.
      std::uint32_t v = id * 100000 + static_cast<std::uint32_t>(i);
      // A display list of this thread's state, replayed as one unit.
      call("gx2.GX2BeginDisplayListEx", {0x7F000000u + id * 0x1000, 0x1000, 0});
      call_f("gx2.GX2SetViewport", {}, {0, 0, static_cast<double>(v), 1, 0, 1});
      call("gx2.GX2SetScissor", {0, 0, v, 1});
      call("gx2.GX2DrawEx", {4, 3, 0, 1});
      call("gx2.GX2EndDisplayList", {});
      call("gx2.GX2DirectCallDisplayList", {0x7F000000u + id * 0x1000, 0});
      // State changes outside the display list, in slots that differ between the threads. They add
      // contention on the lock without touching the viewport or scissor that the draw compares.
      call("gx2.GX2SetPixelTexture", {0, id});
      call("gx2.GX2SetAttribBuffer", {id, 4, 4, v});
    }
  };
  std::thread a(body, 1), b(body, 2);
  a.join();
  b.join();
  EXPECT_EQ(torn.load(), 0);
  // Each pass records one draw and replays it once, so 2 * 2000 = 4000 draws are expected. A draw
  // that also ran while being recorded would double the number, and a lost replay would lower it.
  // The frame log must agree.
  EXPECT_EQ(checking->draw_count, 2u * kDraws);
  EXPECT_EQ(g_frame_draws.size(), 2u * kDraws);
}

}  // namespace
}  // namespace zorv::test
