// The texture cache's pure rules: level counts, keys, the component selector
// composed with an image's own mapping, the sampler words, and the merging of
// watched page ranges.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <set>
#include <vector>

#include "gfx/vk/vk_renderer.h"

namespace g = zorv::gfx;

namespace {

// No memory backs the address 0x10000000, so the result suits only functions that work from the
// descriptor's fields. A mipmaps value of 0 describes a texture that has just its base image,
// whatever mips says.
g::GuestSurface tex(std::uint32_t w, std::uint32_t h, std::uint32_t mips, std::uint32_t mipmaps) {
  g::GuestSurface s;
  s.image = 0x10000000;
  s.width = w;
  s.height = h;
  s.mipLevels = mips;
  s.mipmaps = mipmaps;
  s.format = 0x1A;
  return s;
}

TEST(TextureDecoders, LevelCountAndKey) {
  // The longer side decides: 256 halves to 1 in eight steps, which makes nine levels, so the ten
  // asked for are cut to nine. Counting from the 64 side would give seven.
  EXPECT_EQ(g::texture_levels(tex(256, 64, 10, 0x10100000)), 9u);
  EXPECT_EQ(g::texture_levels(tex(256, 64, 10, 0)), 1u);
  EXPECT_EQ(g::texture_levels(tex(256, 64, 1, 0x10100000)), 1u);
  // A full chain from 16384 (2^14) down to 1 would be 15 levels, and 20 are asked for, so the 14
  // here comes from an upper bound separate from the size rule.
  EXPECT_EQ(g::texture_levels(tex(16384, 16384, 20, 0x10100000)), 14u);
  EXPECT_EQ(g::texture_levels(tex(1, 1, 5, 0x10100000)), 1u);

  // Every field of the key separates entries: type, level count, tiling swizzle.
  g::GuestSurface const s = tex(64, 64, 7, 0x10100000);
  std::set<std::uint64_t> keys{g::texture_key(s, 1, 7), g::texture_key(s, 4, 7), g::texture_key(s, 1, 6)};
  g::GuestSurface t = s;
  t.swizzle = 0xD0000;
  keys.insert(g::texture_key(t, 1, 7));
  // Starting again from s drops the changed swizzle, so the next key differs from the first one by
  // its mipmap address alone.
  t = s;
  t.mipmaps = 0x10200000;
  keys.insert(g::texture_key(t, 1, 7));
  EXPECT_EQ(keys.size(), 5u);
  // Equal descriptors built separately must give equal keys, or the cache would never find an
  // entry again.
  EXPECT_EQ(g::texture_key(s, 1, 7), g::texture_key(tex(64, 64, 7, 0x10100000), 1, 7));
}

TEST(TextureDecoders, ComponentSelectorOverTheImageMapping) {
  using S = VkComponentSwizzle;
  constexpr S R = VK_COMPONENT_SWIZZLE_R, G = VK_COMPONENT_SWIZZLE_G, B = VK_COMPONENT_SWIZZLE_B,
              A = VK_COMPONENT_SWIZZLE_A, Z = VK_COMPONENT_SWIZZLE_ZERO, O = VK_COMPONENT_SWIZZLE_ONE;
  // Zero-initialized, this holds VK_COMPONENT_SWIZZLE_IDENTITY in each channel. The cases expect
  // R, G, B and A by name, so composing also resolves identity to the concrete channel.
  VkComponentMapping const identity{};
  VkComponentMapping const bgra{B, G, R, A};  // the image's own mapping of format 0x0A
  struct Case {
    // One byte per output channel, red in the highest: 0 to 3 pick a channel of the image mapping,
    // 4 is zero and 5 is one. For 0x02010003 over bgra, red takes entry 2, which is R, and blue
    // takes entry 0, which is B, so the swap cancels out.
    std::uint32_t sel;
    VkComponentMapping image;
    VkComponentMapping want;
  } const cases[] = {
      {0x00010203, identity, {R, G, B, A}},
      {0x04040405, identity, {Z, Z, Z, O}},
      {0x03030303, identity, {A, A, A, A}},
      {0x00010203, bgra, {B, G, R, A}},
      {0x02010003, bgra, {R, G, B, A}},
      {0x06070809, bgra, {B, G, R, A}},  // unknown selectors keep each channel's own
      {0xFF000504, identity, {R, R, O, Z}},
  };
  for (Case const& c : cases) {
    VkComponentMapping const m = g::compose_mapping(c.sel, c.image);
    EXPECT_EQ(m.r, c.want.r) << std::hex << c.sel;
    EXPECT_EQ(m.g, c.want.g) << std::hex << c.sel;
    EXPECT_EQ(m.b, c.want.b) << std::hex << c.sel;
    EXPECT_EQ(m.a, c.want.a) << std::hex << c.sel;
  }
}

TEST(TextureDecoders, AddressModesAndBorders) {
  g::SamplerLimits with, without;
  with.mirror_clamp_to_edge = true;
  with.max_lod_bias = without.max_lod_bias = 15.0f;
  VkSamplerAddressMode const mirror_once = VK_SAMPLER_ADDRESS_MODE_MIRROR_CLAMP_TO_EDGE;
  VkSamplerAddressMode const want[8] = {
      VK_SAMPLER_ADDRESS_MODE_REPEAT,          VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT,
      VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE,   mirror_once,
      VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE,   mirror_once,
      VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER, mirror_once};
  for (std::uint32_t clamp = 0; clamp < 8; ++clamp) {
    // The same 3-bit code goes into bits 0-2, 3-5 and 6-8, one field for each of U, V and W.
    std::uint32_t const w[3] = {clamp | clamp << 3 | clamp << 6, 0, 0};
    VkSamplerCreateInfo const a = g::sampler_info(w, false, with);
    EXPECT_EQ(a.addressModeU, want[clamp]) << clamp;
    EXPECT_EQ(a.addressModeV, want[clamp]) << clamp;
    EXPECT_EQ(a.addressModeW, want[clamp]) << clamp;
    // Without the device feature the mirror-once modes mirror and repeat.
    VkSamplerCreateInfo const b = g::sampler_info(w, false, without);
    EXPECT_EQ(b.addressModeU, want[clamp] == mirror_once ? VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT : want[clamp]);
  }
  // A different code on each axis shows that the fields are not mixed up, which the loop above
  // could not reveal.
  std::uint32_t const uvw[3] = {2u | 6u << 3 | 0u << 6, 0, 0};
  VkSamplerCreateInfo const m = g::sampler_info(uvw, false, with);
  EXPECT_EQ(m.addressModeU, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE);
  EXPECT_EQ(m.addressModeV, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER);
  EXPECT_EQ(m.addressModeW, VK_SAMPLER_ADDRESS_MODE_REPEAT);
  VkBorderColor const borders[4] = {VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK, VK_BORDER_COLOR_FLOAT_OPAQUE_BLACK,
                                    VK_BORDER_COLOR_FLOAT_OPAQUE_WHITE, VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK};
  for (std::uint32_t b = 0; b < 4; ++b) {
    // The border code sits in bits 9 and 10. Code 3 has no colour of its own here and falls back
    // to transparent black.
    std::uint32_t const w[3] = {b << 9, 0, 0};
    EXPECT_EQ(g::sampler_info(w, false, with).borderColor, borders[b]) << b;
  }
}

TEST(TextureDecoders, FiltersLodRangeBiasAndCompare) {
  g::SamplerLimits lim;
  lim.max_lod_bias = 4.0f;
  struct Case {
    // In w0, bit 14 makes magnification linear, bit 15 minification, and the bits from 16 hold the
    // mip filter. w1 holds minLod in its upper half and maxLod in its lower, in 1/256 steps:
    // 0x01000400 gives 256/256 = 1 and 1024/256 = 4.
    std::uint32_t w0, w1;
    float bias;
    VkFilter mag, min;
    VkSamplerMipmapMode mip;
    float min_lod, max_lod;
  } const cases[] = {
      // mip filter 0: base level only, whatever word 1 says
      {0, 0x02000800, 0.0f, VK_FILTER_NEAREST, VK_FILTER_NEAREST, VK_SAMPLER_MIPMAP_MODE_NEAREST, 0, 0},
      {1u << 14 | 1u << 16, 0x01000400, 0.0f, VK_FILTER_LINEAR, VK_FILTER_NEAREST, VK_SAMPLER_MIPMAP_MODE_NEAREST, 1,
       4},
      {1u << 15 | 2u << 16, 0x00800200, 0.0f, VK_FILTER_NEAREST, VK_FILTER_LINEAR, VK_SAMPLER_MIPMAP_MODE_LINEAR, 0.5f,
       2},
      // maxLod below minLod is raised to it
      {2u << 16, 0x04000100, 0.0f, VK_FILTER_NEAREST, VK_FILTER_NEAREST, VK_SAMPLER_MIPMAP_MODE_LINEAR, 4, 4},
      // the bias stays within the device's bound; infinities and NaN give 0
      {0, 0, 100.0f, VK_FILTER_NEAREST, VK_FILTER_NEAREST, VK_SAMPLER_MIPMAP_MODE_NEAREST, 0, 0},
      {0, 0, -1.5f, VK_FILTER_NEAREST, VK_FILTER_NEAREST, VK_SAMPLER_MIPMAP_MODE_NEAREST, 0, 0},
      {0, 0, std::numeric_limits<float>::infinity(), VK_FILTER_NEAREST, VK_FILTER_NEAREST,
       VK_SAMPLER_MIPMAP_MODE_NEAREST, 0, 0},
      {0, 0, std::numeric_limits<float>::quiet_NaN(), VK_FILTER_NEAREST, VK_FILTER_NEAREST,
       VK_SAMPLER_MIPMAP_MODE_NEAREST, 0, 0},
  };
  for (Case const& c : cases) {
    // The bias travels as raw float bits in word 2, so infinity and NaN reach the decoder
    // unchanged.
    std::uint32_t const w[3] = {c.w0, c.w1, std::bit_cast<std::uint32_t>(c.bias)};
    VkSamplerCreateInfo const s = g::sampler_info(w, false, lim);
    EXPECT_EQ(s.magFilter, c.mag) << std::hex << c.w0;
    EXPECT_EQ(s.minFilter, c.min) << std::hex << c.w0;
    EXPECT_EQ(s.mipmapMode, c.mip) << std::hex << c.w0;
    EXPECT_FLOAT_EQ(s.minLod, c.min_lod) << std::hex << c.w0;
    EXPECT_FLOAT_EQ(s.maxLod, c.max_lod) << std::hex << c.w0;
    // Finiteness has to be tested first: fmin(4, NaN) and fmin(4, infinity) both return 4, so
    // clamping alone would expect 4 instead of 0. A bias of 100 becomes 4, and -1.5 stays.
    float const want_bias = std::isfinite(c.bias) ? std::fmax(-4.0f, std::fmin(4.0f, c.bias)) : 0.0f;
    EXPECT_FLOAT_EQ(s.mipLodBias, want_bias) << c.bias;
    EXPECT_EQ(s.compareEnable, VK_FALSE);
    EXPECT_EQ(s.anisotropyEnable, VK_FALSE);
    EXPECT_EQ(s.unnormalizedCoordinates, VK_FALSE);
  }
  // ZORV_RENDER_DEBUG bit 0x20 pins sampling to the base level.
  lim.base_level_only = true;
  // These words ask for linear mip filtering from level 1 to 4, so without the flag maxLod would
  // be 4.
  std::uint32_t const mipped[3] = {2u << 16, 0x01000400, 0};
  EXPECT_FLOAT_EQ(g::sampler_info(mipped, false, lim).maxLod, 0.0f);
  for (std::uint32_t f = 0; f < 8; ++f) {
    std::uint32_t const w[3] = {f << 11, 0, 0};
    VkSamplerCreateInfo const s = g::sampler_info(w, true, lim);
    EXPECT_EQ(s.compareEnable, VK_TRUE);
    // The cast works because the guest's 3-bit compare codes, in bits 11-13, follow the numbering
    // of VkCompareOp.
    EXPECT_EQ(s.compareOp, static_cast<VkCompareOp>(f));
  }
}

TEST(TextureDecoders, WatchedRangesMergeAcrossSmallGaps) {
  using V = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  // Each pair is a start and an exclusive end. The higher range comes first on purpose, since the
  // merge must not depend on input order.
  auto merged = g::merge_watch_ranges(V{{0x10040000, 0x10041000}, {0x10000000, 0x10000000 + 0x1000}});
  // 0x3F000 between the ends: at most 256 KiB, one range.
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0].start, 0x10000000u);
  EXPECT_EQ(merged[0].size, 0x41000u);
  // The gap from 0x10001000 to 0x10042000 is 0x41000, one page over the limit, so the ranges stay
  // apart.
  merged = g::merge_watch_ranges(V{{0x10000000, 0x10001000}, {0x10042000, 0x10043000}});
  ASSERT_EQ(merged.size(), 2u);
  // Starts exactly 0x40000 after the previous end join it; 0x41000 after do not.
  merged = g::merge_watch_ranges(V{{0x10000000, 0x10001000}, {0x10041000, 0x10042000}, {0x10083000, 0x10084000}});
  ASSERT_EQ(merged.size(), 2u);
  // The first two ranges now end at 0x10042000. The third is measured from that merged end and
  // starts 0x41000 after it, so it stays separate.
  EXPECT_EQ(merged[0].size, 0x42000u);
  EXPECT_EQ(merged[1].start, 0x10083000u);
  // Nested and overlapping ranges; the top of the address space.
  merged = g::merge_watch_ranges(V{{0x2000, 0x8000}, {0x3000, 0x4000}, {0xFFFFF000, 0x100000000}});
  ASSERT_EQ(merged.size(), 2u);
  // The merged end must be the larger of the two: taking the nested range's end, 0x4000, would
  // shrink the size to 0x2000 and leave pages unwatched.
  EXPECT_EQ(merged[0].size, 0x6000u);
  // The exclusive end 0x100000000 does not fit in 32 bits, which is why the pairs are 64-bit.
  EXPECT_EQ(merged[1].size, 0x1000u);
  EXPECT_TRUE(g::merge_watch_ranges({}).empty());
}

}  // namespace
