// Shared fixtures of the shader tests and the fuzz seed corpus.
#pragma once

#include <cstdint>
#include <vector>

#include "latte/gfd.h"
#include "tests/support/gfd_writer.h"
#include "tests/support/latte_asm.h"

namespace zorv::latte_fixtures {

using namespace zorv::support;

// A small pixel program: one texture sample, one ALU clause with a kcache
// read, a literal and a transcendental, and the colour export.
inline std::vector<std::uint8_t> small_program() {
  Assembler a;
  a.tex({tex_fetch(fetch::SAMPLE, 1, 0, 0, 0)});
  const std::size_t alu = a.alu({
      Group{{alu_op2(op2::MUL, {1, 0}, gpr(1, 0), kc0(0, 0)),
             alu_op2(op2::MUL, {1, 1}, gpr(1, 1), kc0(0, 1))}},
      Group{{alu_op2(op2::ADD, {2, 2}, gpr(1, 2), literal(0)),
             alu_op2(op2::RECIP_IEEE, {3, 0}, gpr(1, 3))},
            {float_bits(1.5f), 0, 0, 0}},
  });
  a.at(alu).kcache[0] = {2, 1, 0};
  const std::size_t done = a.exp(kExportPixel, 0, 1, true);
  a.at(done).end_of_program = 1;
  return a.build();
}

// One shader of each stage with every table filled.
inline std::vector<latte::Shader> sample_shaders() {
  std::vector<latte::Shader> out(3);
  for (int s = 0; s < 3; ++s) {
    latte::Shader& sh = out[s];
    sh.stage = static_cast<latte::Stage>(s);
    sh.regs.resize(latte::register_word_count(sh.stage));
    for (std::size_t i = 0; i < sh.regs.size(); ++i)
      sh.regs[i] = 0x01000000u * std::uint32_t(s + 1) + std::uint32_t(i) * 0x01010101u;
    sh.mode = 1 + std::uint32_t(s);
    sh.program = small_program();
    sh.program[sh.program.size() - 1] ^= std::uint8_t(s);
    sh.uniform_blocks = {{"Ub" + std::to_string(s), 1, 64}, {"Other", 3, 256}};
    sh.uniform_vars = {{"uColor", 4, 1, 0, 0}, {"uMat", 14, 4, 16, 1}};
    sh.initial_values = {{{0x3F800000u, 0, 0, 0x40000000u}, 8}};
    sh.loop_vars = {{0, 0x00FF0100u}};
    sh.sampler_vars = {{"sTex", 1, 0}, {"sShadow", 13, 3}};
    if (sh.stage == latte::Stage::vertex) {
      sh.attrib_vars = {{"aPos", 9, 0, 0}, {"aUv", 8, 0, 1}};
      sh.ring_item_size = 0;
    }
    if (sh.stage == latte::Stage::geometry) {
      sh.ring_item_size = 12;
      sh.copy_program = {1, 2, 3, 4, 5, 6, 7, 8};
    }
  }
  out[0].ring_item_size = 0x40;
  return out;
}

}  // namespace zorv::latte_fixtures
