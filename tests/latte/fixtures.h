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

// A program that shows most operand kinds and listing suffixes: one ALU
// group, a texture fetch with bias and offsets, vertex fetches of both forms,
// a position export and a POP that ends the program.
inline std::vector<std::uint8_t> feature_program() {
  Assembler a;
  latte::AluInst m = alu_op2(op2::MUL, {4, 3}, neg(abs(gpr(2, 1))), cfile(7, 2));
  m.omod = 1;
  m.clamp = true;
  m.pred_sel = 2;
  m.update_pred = true;
  latte::AluInst k = alu_op2(op2::KILLGT, {0, 0, false}, constant(249), kc1(3, 0));
  k.src[0].rel = true;
  latte::AluInst d = alu_op3(op3::CNDGE, {5, 2}, pv(0), ps(), constant(252));
  d.dst_rel = true;
  a.alu({Group{{m, k, d}}});
  latte::TexFetch t = tex_fetch(fetch::SAMPLE_LB, 2, 3, 4, 5);
  t.lod_bias = -3;
  t.offset_x = 1;
  t.offset_z = -2;
  t.coord_type_x = 0;
  t.dst_sel_w = kSelMask;
  t.src_sel_z = kSel0;
  a.tex({t});
  latte::VtxFetch v = vtx_fetch(6, 0, 130, 34, 12);
  v.fetch_type = 1;
  v.endian_swap = 2;
  latte::VtxFetch s = vtx_semantic(9, 0, 131, 35, 4);
  s.mega_fetch = 1;
  a.vtx({v, s});
  const std::size_t e = a.exp(kExportPos, 60, 7, false, {kSelX, kSelY, kSel0, kSel1});
  a.at(e).burst_count = 1;
  a.at(e).barrier = 0;
  latte::Cf pop;
  pop.kind = 0;
  pop.op = latte::cf_op::POP;
  pop.addr = 9;
  pop.pop_count = 1;
  pop.end_of_program = 1;
  pop.barrier = 1;
  a.cf(pop);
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
