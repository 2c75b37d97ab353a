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

// Shaders that translate and compile, one per kind the emitter knows, with
// most of what it translates: fetch-shader call, vertex texture fetch, a
// uniform-buffer fetch,
// predicates and pushes, a loop with a break, a reduction, kills, every
// sampler type, depth export, the export and geometry shaders' rings, emits
// and the copy program. Seeds of the emitter's fuzz target.
inline std::vector<latte::Shader> emitter_shaders() {
  auto base = [](latte::Stage stage) {
    latte::Shader s;
    s.stage = stage;
    s.mode = 1;
    s.regs.assign(latte::register_word_count(stage), 0);
    return s;
  };
  std::vector<latte::Shader> out;

  // Vertex shader: two attributes, two parameters.
  latte::Shader vs = base(latte::Stage::vertex);
  vs.regs[3] = 1;
  vs.regs[4] = 0xFFFF0100u;
  vs.regs[16] = 2;
  vs.regs[17] = 0;
  vs.regs[18] = 1;
  vs.uniform_blocks = {{"Transform", 0, 256}};
  vs.sampler_vars = {{"sHeight", 1, 0}};
  {
    Assembler a;
    a.flow(latte::cf_op::CALL_FS);
    a.tex({tex_fetch(fetch::SAMPLE_LZ, 3, 2, 0, 0)});
    a.vtx({vtx_fetch(6, 1, 128, 0, 16)});
    latte::AluInst pred = alu_op2(op2::PRED_SETGT, {4, 0}, gpr(3, 0), constant(248));
    pred.update_exec_mask = true;
    const std::size_t push = a.alu({Group{{pred}}}, latte::cf_op::ALU_PUSH_BEFORE);
    a.at(push).kcache[0] = {0, 1, 0};
    std::vector<latte::AluInst> dot;
    for (unsigned c = 0; c < 4; ++c) dot.push_back(alu_op2(op2::DOT4, {5, c, c == 0}, gpr(1, c), kc0(c, c)));
    const std::size_t alu = a.alu({Group{dot}, Group{{alu_op2(op2::MUL, {1, 2}, gpr(1, 2), pv(0)),
                                                      alu_op2(op2::RECIP_IEEE, {5, 1}, ps())}}});
    a.at(alu).kcache[0] = {0, 1, 0};
    a.flow(latte::cf_op::POP, 0, 1);
    a.exp(kExportPos, 60, 1, false);
    a.exp(kExportParam, 0, 2, false);
    a.exp(kExportParam, 1, 3, true);
    a.end_program();
    vs.program = a.build();
  }
  out.push_back(vs);

  // Pixel shader: two inputs, three sampler types, a loop, a kill, colour
  // and depth.
  latte::Shader ps = base(latte::Stage::pixel);
  ps.regs[4] = 2;
  ps.regs[5] = 0;
  ps.regs[6] = 1;
  ps.uniform_blocks = {{"Material", 1, 64}};
  ps.sampler_vars = {{"sAlbedo", 1, 0}, {"sSky", 4, 1}, {"sShadow", 6, 2}};
  {
    Assembler a;
    latte::TexFetch shadow = tex_fetch(fetch::SAMPLE_C, 4, 1, 2, 2);
    a.tex({tex_fetch(fetch::SAMPLE_LB, 2, 0, 0, 0), tex_fetch(fetch::SAMPLE, 3, 1, 1, 1), shadow});
    a.flow(latte::cf_op::LOOP_START_DX10, 5);
    latte::AluInst stop = alu_op2(op2::PRED_SETGT, {5, 0}, gpr(2, 0), literal(0));
    stop.update_exec_mask = true;
    a.alu({Group{{stop}, {float_bits(0.25f), 0, 0, 0}}}, latte::cf_op::ALU_BREAK);
    a.alu({Group{{alu_op3(op3::MULADD, {2, 0}, gpr(2, 0), constant(252), neg(literal(0))),
                  alu_op2(op2::FRACT, {2, 1}, gpr(2, 1))},
                 {float_bits(-0.5f), 0, 0, 0}}});
    a.flow(latte::cf_op::LOOP_END, 2);
    const std::size_t alu = a.alu({Group{{alu_op2(op2::KILLGT, {6, 0, false}, gpr(3, 3), kc0(1, 3)),
                                          alu_op3(op3::CNDGE, {2, 3}, gpr(4, 0), gpr(3, 0), kc0(0, 2))}}});
    a.at(alu).kcache[0] = {1, 1, 0};
    a.exp(kExportPixel, 0, 2, false);
    a.exp(kExportPixel, 61, 4, true);
    a.end_program();
    ps.program = a.build();
  }
  out.push_back(ps);

  // Ring writes of two rows from R1 and R2, and the reads of those rows.
  auto ring_write = [](std::uint16_t base) {
    latte::Cf ring;
    ring.kind = 2;
    ring.op = latte::cf_op::MEM_RING;
    ring.elem_size = 3;
    ring.rw_gpr = 1;
    ring.comp_mask = 0xF;
    ring.burst_count = 1;
    ring.array_base = base;
    return ring;
  };
  const std::vector<latte::VtxFetch> ring_reads = {vtx_fetch(1, 0, 159, 0, 0), vtx_fetch(2, 0, 159, 0, 16)};

  // Export shader: two rows of the ring to the geometry shader.
  latte::Shader es = base(latte::Stage::vertex);
  {
    Assembler a;
    a.cf(ring_write(0));
    a.end_program();
    es.program = a.build();
  }
  out.push_back(es);

  // Geometry shader: reads the ring, writes two vertices through the copy
  // program (position and parameter semantic 4).
  latte::Shader gs = base(latte::Stage::geometry);
  gs.regs[1] = 2;
  gs.regs[5] = 8;
  gs.regs[7] = 1;
  gs.regs[8] = 0xFFFFFF04u;
  {
    Assembler a;
    a.vtx(ring_reads);
    a.cf(ring_write(0));
    a.flow(latte::cf_op::EMIT_VERTEX);
    a.cf(ring_write(8));
    a.flow(latte::cf_op::EMIT_CUT_VERTEX);
    a.end_program();
    gs.program = a.build();
    Assembler copy;
    copy.vtx(ring_reads);
    copy.exp(kExportPos, 60, 1, false);
    copy.exp(kExportParam, 0, 2, true);
    copy.end_program();
    gs.copy_program = copy.build();
  }
  out.push_back(gs);
  return out;
}

}  // namespace zorv::latte_fixtures
