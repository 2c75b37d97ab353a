// Numeric rules of the translated ALU, run on the device: one pixel drawn
// with a translated pixel shader whose uniform block holds the inputs and
// whose colour output carries the raw result bits.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "tests/latte/glsl_support.h"
#include "tests/latte/vk_pixel.h"

using namespace zorv::glsl_test;

namespace {

std::uint32_t fb(float f) {
  std::uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

AluSrc kc(unsigned row, std::uint8_t chan) { return reg(std::uint16_t(128 + row), chan); }

struct Check {
  const char* name;
  std::vector<AluGroup> groups;         // leave the results in R1
  std::vector<std::uint32_t> inputs;    // uniform rows 0.., four words each
  std::array<std::uint32_t, 4> expect;  // bits of R1
  unsigned nan_channels = 0;            // channels that must hold any NaN instead
};

}  // namespace

TEST(GlslDevice, NumericRulesOnTheDevice) {
  VkPixel vk;
  ASSERT_TRUE(vk.ok()) << "no usable Vulkan device: " << vk.error();
  const std::uint32_t inf = 0x7F800000u;
  std::vector<Check> checks;

  // Latte multiply: 0 * inf = 0 in MUL, MULADD and DOT4; the IEEE form gives NaN.
  {
    std::vector<AluInst> dot;
    for (std::uint8_t u = 0; u < 4; ++u) {
      AluInst d = op2(80, u, 1, u, kc(1, u), kc(2, u));
      d.write_mask = u == 3;
      dot.push_back(d);
    }
    checks.push_back({"mul_l",
                      {group({op2(1, 0, 1, 0, kc(0, 0), kc(0, 1)),
                              op3(16, 1, 1, 1, kc(0, 0), kc(0, 1), reg(249, 0)),
                              op2(2, 2, 1, 2, kc(0, 0), kc(0, 1))}),
                       group(dot)},
                      {0, inf, 0, 0, 0, fb(1), fb(1), fb(1), inf, fb(2), fb(3), fb(4)},
                      {0, fb(1.0f), 0, fb(9.0f)},
                      1u << 2});
  }
  // CNDE and kin choose the raw bits: NaN payloads, -1 and denormals survive.
  checks.push_back({"cnd bits",
                    {group({op3(24, 0, 1, 0, kc(0, 0), kc(1, 0), kc(1, 1)),
                            op3(24, 1, 1, 1, kc(0, 1), kc(1, 2), kc(1, 1)),
                            op3(25, 2, 1, 2, kc(0, 2), kc(1, 3), kc(1, 1)),
                            op3(28, 3, 1, 3, kc(0, 3), kc(1, 1), kc(2, 0))})},
                    {0, 0x80000000u, fb(1.0f), 5, 0x7FA12345u, 0x12345678u, 0xFFFFFFFFu, 0x00000001u,
                     0x80000001u, 0, 0, 0},
                    {0x7FA12345u, 0xFFFFFFFFu, 0x00000001u, 0x80000001u}});
  // DX10 and integer comparisons give -1; the float SET gives 1.0.
  checks.push_back({"set",
                    {group({op2(12, 0, 1, 0, kc(0, 0), kc(0, 0)), op2(12, 1, 1, 1, kc(0, 0), kc(0, 1)),
                            op2(59, 2, 1, 2, kc(0, 2), kc(0, 3)), op2(8, 3, 1, 3, kc(0, 0), kc(0, 0))})},
                    {fb(1.0f), fb(2.0f), 7, 0xFFFFFFFFu},
                    {0xFFFFFFFFu, 0, 0xFFFFFFFFu, fb(1.0f)}});
  // Shift counts are taken modulo 32.
  checks.push_back({"shifts",
                    {group({op2(114, 0, 1, 0, kc(0, 0), kc(1, 0)), op2(112, 1, 1, 1, kc(0, 1), kc(1, 1)),
                            op2(113, 2, 1, 2, kc(0, 1), kc(1, 2)), op2(114, 3, 1, 3, kc(0, 2), kc(1, 3))})},
                    {1, 0x80000000u, 3, 0, 33, 35, 63, 32},
                    {2, 0xF0000000u, 1, 3}});
  // Float to unsigned keeps the bit pattern; to signed truncates.
  checks.push_back({"conversions",
                    {group({op2(121, 0, 1, 0, kc(0, 0)), op2(121, 1, 1, 1, kc(0, 1)),
                            op2(107, 2, 1, 2, kc(0, 2)), op2(109, 3, 1, 3, kc(0, 3))})},
                    {fb(3e9f), fb(7.9f), fb(-7.9f), 0xFFFFFFFFu},
                    {3000000000u, 7, 0xFFFFFFF9u, fb(4294967296.0f)}});

  for (const Check& c : checks) {
    SCOPED_TRACE(c.name);
    Shader s = make_shader(Stage::pixel);
    s.uniform_blocks.push_back({"inputs", 0, 64});
    Cf clause = cf_alu(c.groups);
    const GlslResult r = emit(s, program({clause, cf_export(0, 0, 1)}));
    ASSERT_TRUE(r.errors.empty()) << joined(r.errors);
    std::string err;
    const std::vector<std::uint32_t> spv = compile_glsl(r.glsl, Stage::pixel, "check", false, &err);
    ASSERT_FALSE(spv.empty()) << err;
    std::array<std::uint32_t, 4> got{};
    ASSERT_TRUE(vk.draw(spv, c.inputs, got)) << vk.error();
    for (int i = 0; i < 4; ++i)
      if (c.nan_channels >> i & 1)
        EXPECT_GT(got[i] & 0x7FFFFFFFu, 0x7F800000u) << "channel " << i << " is not NaN";
      else
        EXPECT_EQ(got[i], c.expect[i]) << "channel " << i << " on " << vk.device_name() << "\n" << r.glsl;
  }
}
