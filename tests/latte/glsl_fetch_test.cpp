// GLSL emitter: texture and vertex fetches, exports, ring writes, geometry
// emits and the copy program.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/latte/glsl_support.h"
#include "tests/support/latte_asm.h"

using namespace zorv::glsl_test;
namespace sup = zorv::support;

namespace {

// Compares a complete line with its indentation; the newline in front makes the first line of the
// text findable too.
bool has_line(const std::string& text, const std::string& line) {
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

// Counts occurrences that do not overlap, as each search resumes behind the last match. The
// searched text must not be empty, or the position would never advance.
std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
  return n;
}

Cf tex_clause(std::vector<TexFetch> t) {
  Cf c = cf_plain(cf_op::TEX);
  c.tex = std::move(t);
  return c;
}

Cf vtx_clause(std::vector<VtxFetch> v) {
  Cf c = cf_plain(cf_op::VTX);
  c.vtx = std::move(v);
  return c;
}

// Builds a ring write in the form the emitter accepts. The base counts dwords, so it must be a
// multiple of 4 to address a whole vec4: base 4 is row 1. A burst count of n writes n + 1
// consecutive registers to consecutive rows.
Cf mem_ring(std::uint16_t base, std::uint8_t gpr, std::uint8_t mask, std::uint8_t burst = 0) {
  Cf c;
  c.kind = 2;
  c.op = cf_op::MEM_RING;
  c.type = 0;
  c.elem_size = 3;
  c.array_base = base;
  c.rw_gpr = gpr;
  c.comp_mask = mask;
  c.burst_count = burst;
  return c;
}

Shader pixel_with_samplers(std::vector<SamplerVar> vars) {
  Shader s = make_shader(Stage::pixel);
  s.sampler_vars = std::move(vars);
  return s;
}

// The fetch stands in clause 0 and R1, which it usually writes, is exported as colour, so messages
// about the fetch begin with CF 0.
GlslResult pixel_tex(const Shader& s, TexFetch t) {
  return emit(s, program({tex_clause({t}), cf_export(0, 0, 1)}));
}

// A geometry shader: one point in, ring rows read from the ES ring, two
// vertices emitted through the copy program.
Shader geometry(std::uint32_t item_size, std::vector<std::uint8_t> copy) {
  // The item size is the number of dwords per emitted vertex, so 8 means two vec4 rows. Callers
  // pass {4, 0} as locations to emit, which places semantic 4, the one set for parameter 0, at
  // location 0.
  Shader g = make_shader(Stage::geometry);
  g.regs[1] = 2;  // triangle strip
  g.regs[5] = item_size;
  g.regs[7] = 1;
  g.regs[8] = 0xFFFFFF04u;  // parameter 0: semantic 4
  g.copy_program = std::move(copy);
  return g;
}

// Assembles a program that reads two rows per vertex, at byte offsets 0 and 16, and exports the
// first as position and the second as parameter 0. It therefore fits only an item size of 8
// dwords.
std::vector<std::uint8_t> copy_program(std::uint8_t w_select = sup::kSelW) {
  sup::Assembler a;
  VtxFetch pos = sup::vtx_fetch(1, 0, 159, 0, 0);
  VtxFetch col = sup::vtx_fetch(2, 0, 159, 0, 16);
  // The select of the last component is adjustable so that a test can check constant selects in
  // the copy program too.
  col.dst_sel_w = w_select;
  a.vtx({pos, col});
  a.exp(sup::kExportPos, 60, 1, false);
  a.exp(sup::kExportParam, 0, 2, true);
  a.end_program();
  return a.build();
}

}  // namespace

// Runs one fetch per case, from the coordinates in R2 into R1. The coordinate is always gathered
// as a full vec4 and the sampler type decides which parts are used: x for 1D, xy for 2D, xyz for
// cubes. The level or bias comes from w, and so does the reference value of a shadow compare.
TEST(GlslFetch, TextureSamplesBySamplerType) {
  struct Case {
    const char* name;
    std::uint32_t type;
    std::uint8_t inst;
    const char* sample;  // the "ivec4 f" line's argument, or the message
    bool ok;
  };
  const Case cases[] = {
      {"2D", 1, 16, "texture(tex0, c.xy)", true},
      {"2D lod", 1, 17, "textureLod(tex0, c.xy, c.w)", true},
      {"2D bias", 1, 18, "texture(tex0, c.xy, c.w)", true},
      {"2D lod zero", 1, 19, "textureLod(tex0, c.xy, 0.0)", true},
      {"1D", 0, 16, "texture(tex0, c.x)", true},
      {"cube", 4, 16, "texture(tex0, cube_dir(c.xyz))", true},
      {"shadow compare", 6, 24, "vec4(texture(tex0, vec3(c.xy, c.w)))", true},
      {"shadow compare lod zero", 6, 27, "vec4(textureLod(tex0, vec3(c.xy, c.w), 0.0))", true},
      {"plain sample on shadow", 6, 16, "CF 0: unsupported SAMPLE on sampler type 6", false},
      {"compare on 2D", 1, 24, "CF 0: unsupported SAMPLE_C on sampler type 1", false},
      {"gradients", 1, 20, "CF 0: unsupported SAMPLE_G on sampler type 1", false},
      {"3D sampler", 2, 16, "CF 0: sampler type 2", false},
  };
  // Indexed by sampler type. Only the entries for types 0, 1, 4 and 6 are read, as refused cases
  // leave the loop before the lookup.
  const char* types[] = {"sampler1D", "sampler2D", "sampler2D", "", "samplerCube", "", "sampler2DShadow"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Shader s = pixel_with_samplers({{"sMain", c.type, 0}});
    const GlslResult r = pixel_tex(s, sup::tex_fetch(c.inst, 1, 2, 0, 0));
    // For a refused case the sample field holds the message instead of the call, and there is no
    // shader text to look at.
    if (!c.ok) {
      EXPECT_EQ(joined(r.errors), std::string(c.sample) + "\n");
      continue;
    }
    ASSERT_TRUE(r.errors.empty()) << joined(r.errors);
    // Registers hold integer bits, so the sampled floats are converted once into f and stored from
    // there without further conversion.
    EXPECT_TRUE(has_line(r.glsl, std::string("            ivec4 f = floatBitsToInt(") + c.sample + ");")) << r.glsl;
    EXPECT_TRUE(has_line(r.glsl, "            vec4 c = vec4(intBitsToFloat(R2.x), intBitsToFloat(R2.y), intBitsToFloat(R2.z), intBitsToFloat(R2.w));"));
    EXPECT_TRUE(has_line(r.glsl, "            R1.w = f.w;"));
    EXPECT_TRUE(has_line(r.glsl, std::string("layout(set = 1, binding = 32) uniform ") + types[c.type] + " tex0;  // sMain"));
    // The meta line names the slot and the type, which the declaration expresses as binding 32 for
    // slot 0 and as the GLSL sampler type.
    EXPECT_EQ(r.meta, "sampler 0 " + std::to_string(c.type) + "\n");
  }
}

TEST(GlslFetch, EverySampleFormInEveryStage) {
  // Every sampling instruction on every sampler type the emitter accepts, in
  // each stage: either the emitter refuses it with its own message, or the
  // shader compiles and validates (emit checks that). Only the pixel stage
  // has the level a bias applies to.
  const char* names[] = {"SAMPLE", "SAMPLE_L", "SAMPLE_LB", "SAMPLE_LZ", "SAMPLE_G", "SAMPLE_G_L", "SAMPLE_G_LB",
                         "SAMPLE_G_LZ", "SAMPLE_C", "SAMPLE_C_L", "SAMPLE_C_LB", "SAMPLE_C_LZ", "SAMPLE_C_G",
                         "SAMPLE_C_G_L", "SAMPLE_C_G_LB", "SAMPLE_C_G_LZ"};
  for (Stage stage : {Stage::vertex, Stage::pixel, Stage::geometry}) {
    int accepted = 0;
    for (std::uint8_t inst = 16; inst < 32; ++inst) {
      for (std::uint32_t type : {0u, 1u, 4u, 6u}) {
        const std::string name = names[inst - 16];
        SCOPED_TRACE(std::to_string(int(stage)) + " " + name + " type " + std::to_string(type));
        // A geometry shader needs a copy program to be accepted at all. It gets no export clause,
        // as exports are refused in its main program.
        Shader s = stage == Stage::geometry ? geometry(8, copy_program()) : make_shader(stage);
        s.sampler_vars = {{"sMain", type, 0}};
        std::vector<Cf> cfs = {tex_clause({sup::tex_fetch(inst, 1, 2, 0, 0)})};
        if (stage == Stage::vertex) cfs.push_back(cf_export(1, 60, 1));
        if (stage == Stage::pixel) cfs.push_back(cf_export(0, 0, 1));
        const GlslResult r = emit(s, program(cfs), {{4, 0}});
        // Instructions 16 to 19 work on the sampler types without comparison. Type 6 accepts only
        // the compare forms 24 and 27.
        const bool plain_form = type != 6 && inst <= 19;
        const bool compare_form = type == 6 && (inst == 24 || inst == 27);
        // This test must come first: SAMPLE_LB also satisfies plain_form, but outside the pixel
        // stage it is refused with a message of its own.
        if (inst == 18 && type != 6 && stage != Stage::pixel) {
          EXPECT_EQ(joined(r.errors), "CF 0: SAMPLE_LB outside a pixel shader\n");
        } else if (plain_form || compare_form) {
          EXPECT_TRUE(r.errors.empty()) << joined(r.errors);
          // The descriptor set depends on the stage: 0 for vertex, 1 for pixel and 2 for geometry.
          // The binding stays the same.
          EXPECT_NE(r.glsl.find(stage == Stage::pixel ? "set = 1, binding = 32" : stage == Stage::vertex
                                                                                      ? "set = 0, binding = 32"
                                                                                      : "set = 2, binding = 32"),
                    std::string::npos);
        } else {
          EXPECT_EQ(joined(r.errors), "CF 0: unsupported " + name + " on sampler type " + std::to_string(type) + "\n");
        }
        accepted += r.errors.empty() ? 1 : 0;
      }
    }
    // The count guards against a change that refuses everything. Four plain forms on three types
    // plus two compare forms make 14; without SAMPLE_LB on those three types, 11 remain.
    EXPECT_EQ(accepted, stage == Stage::pixel ? 14 : 11) << int(stage);
  }
}

TEST(GlslFetch, TextureSelectsAndRefusals) {
  // Both variables claim slot 3, the first as a cube and the second as 2D, so the form of the
  // emitted call tells which one was used.
  const Shader s = pixel_with_samplers({{"first", 4, 3}, {"second", 1, 3}});
  TexFetch t = sup::tex_fetch(16, 1, 2, 3, 3);
  // Selects 0 to 3 pick a component, and 4 and 5 stand for the constants 0 and 1. As a
  // destination, 1 takes the second component of the fetched value, so R1.w receives f.y.
  t.src_sel_x = 4, t.src_sel_y = 5, t.src_sel_z = 6, t.src_sel_w = 7;
  t.dst_sel_x = 5, t.dst_sel_y = 4, t.dst_sel_z = 6, t.dst_sel_w = 1;
  GlslResult r = pixel_tex(s, t);
  ASSERT_TRUE(r.errors.empty()) << joined(r.errors);
  // The later sampler variable of a slot decides the type; select 6 of a
  // coordinate reads 0.0 like 4 and 7.
  EXPECT_TRUE(has_line(r.glsl, "            vec4 c = vec4(0.0, 1.0, 0.0, 0.0);")) << r.glsl;
  EXPECT_TRUE(has_line(r.glsl, "            ivec4 f = floatBitsToInt(texture(tex3, c.xy));"));
  for (const char* l : {"            R1.x = 0x3F800000;", "            R1.y = 0;", "            R1.z = 0;", "            R1.w = f.y;"})
    EXPECT_TRUE(has_line(r.glsl, l)) << l;

  // All destination selects masked: the c and f lines, no store.
  t.dst_sel_x = t.dst_sel_y = t.dst_sel_z = t.dst_sel_w = 7;
  r = pixel_tex(s, t);
  ASSERT_TRUE(r.errors.empty());
  EXPECT_NE(r.glsl.find("            ivec4 f = floatBitsToInt("), std::string::npos);
  EXPECT_EQ(r.glsl.find("            R1."), std::string::npos);

  // Three unsupported properties in one fetch must yield three messages, so the checks do not stop
  // at the first.
  TexFetch bad = sup::tex_fetch(16, 1, 2, 4, 3);
  bad.src_rel = 1;
  bad.lod_bias = 2;
  EXPECT_EQ(joined(pixel_tex(s, bad).errors),
            "CF 0: relative TEX addressing\nCF 0: TEX lod bias/offset\nCF 0: TEX resource 4 != sampler 3\n");
  EXPECT_EQ(joined(pixel_tex(s, sup::tex_fetch(16, 1, 2, 5, 5)).errors), "CF 0: no sampler var at slot 5\n");
}

TEST(GlslFetch, UniformBufferAndRingFetches) {
  Shader v = make_shader(Stage::vertex);
  // Block sizes are in bytes and are rounded up to rows of 16: 100 bytes need 7 rows. Block 7 has
  // size 0, yet its array still gets one row, because GLSL does not allow an array of length zero.
  v.uniform_blocks = {{"Big", 3, 100}, {"Empty", 7, 0}};
  // Buffer ids from 128 on address uniform blocks, so 128 + 3 is block 3. The byte offset 32
  // becomes a row offset of 2, added to the index register component chosen by src_sel_x, here
  // R2.y.
  VtxFetch f = sup::vtx_fetch(4, 2, 128 + 3, 0, 32);
  f.src_sel_x = 1;
  VtxFetch g = sup::vtx_fetch(5, 2, 128 + 6, 0, 0);
  g.dst_sel_w = 5;
  VtxFetch e = sup::vtx_fetch(6, 2, 128 + 7, 0, 0);
  GlslResult r = emit(v, program({vtx_clause({f, g, e}), cf_export(1, 60, 4)}));
  ASSERT_TRUE(r.errors.empty()) << joined(r.errors);
  EXPECT_TRUE(has_line(r.glsl, "    if (m0) {  // CF 0 VTX"));
  EXPECT_TRUE(has_line(r.glsl, "            ivec4 f = ub3.d[R2.y + 2];")) << r.glsl;
  EXPECT_TRUE(has_line(r.glsl, "            ivec4 f = ub6.d[R2.x + 0];"));
  EXPECT_TRUE(has_line(r.glsl, "            R5.w = 0x3F800000;"));
  // A block without a uniform block, and an empty one: one row each.
  EXPECT_EQ(r.meta, "ubo 3 7\nubo 6 1\nubo 7 1\n");

  VtxFetch odd = f;
  // An offset of 20 falls inside a row, and only whole rows can be addressed.
  odd.offset = 20;
  EXPECT_EQ(joined(emit(v, program({vtx_clause({odd})})).errors), "CF 0: unsupported uniform-buffer fetch form\n");
  // Buffer 159 is the ring, which a geometry shader may read but a vertex shader may not.
  EXPECT_EQ(joined(emit(v, program({vtx_clause({sup::vtx_fetch(1, 0, 159, 0, 0)})})).errors),
            "CF 0: unsupported vertex fetch (inst 0, buffer 159)\n");
  VtxFetch sem = sup::vtx_semantic(3, 0, 130, 0, 0);
  EXPECT_EQ(joined(emit(v, program({vtx_clause({sem})})).errors),
            "CF 0: unsupported vertex fetch (inst 1, buffer 130)\n");

  // The geometry shader reads rows of the ES ring relative to vertex 0.
  Shader gs = geometry(8, copy_program());
  // Byte offset 16 is the second row of the ring item, so the fetch becomes input es1. The index
  // [0] is the input vertex, the only one that a point primitive has.
  VtxFetch ring = sup::vtx_fetch(3, 0, 159, 0, 16);
  r = emit(gs, program({vtx_clause({ring})}), {{4, 0}});
  ASSERT_TRUE(r.errors.empty()) << joined(r.errors);
  EXPECT_TRUE(has_line(r.glsl, "layout(location = 1) in vec4 es1[];  // ES->GS ring"));
  EXPECT_TRUE(has_line(r.glsl, "            ivec4 f = floatBitsToInt(es1[0]);"));
  // The last item the compiler can declare, and the one past it.
  ring.offset = 4094 * 16;
  r = emit(gs, program({vtx_clause({ring})}), {{4, 0}});
  ASSERT_TRUE(r.errors.empty()) << joined(r.errors);
  EXPECT_TRUE(has_line(r.glsl, "layout(location = 4094) in vec4 es4094[];  // ES->GS ring"));
  // One row further is location 4095, which must be refused by the emitter itself and not left to
  // the GLSL compiler.
  ring.offset = 4095 * 16;
  EXPECT_EQ(joined(emit(gs, program({vtx_clause({ring})}), {{4, 0}}).errors),
            "CF 0: GS ring fetch of item 4095 past the last location\n");
  // Offset 8 is not the start of a row, so it cannot be turned into one of the es inputs.
  ring.offset = 8;
  EXPECT_EQ(joined(emit(gs, program({vtx_clause({ring})}), {{4, 0}}).errors),
            "CF 0: GS ring fetch not relative to vertex 0\n");
}

TEST(GlslFetch, Exports) {
  Shader v = make_shader(Stage::vertex);
  v.regs[3] = 1;
  // Each byte is the semantic of one parameter, lowest byte first: parameters 0, 1 and 2 have
  // semantics 9, 10 and 11. The locations below map these to outputs v0, v1 and v2. Parameter 3
  // has 0xFF and no entry there.
  v.regs[4] = 0xFF0B0A09u;
  const Locations loc = {{9, 0}, {10, 1}, {11, 2}};
  Cf pos = cf_export(1, 60, 1, false);
  // Constant selects also work in exports. As registers hold bits, the 1.0 for w is written as
  // 0x3F800000.
  pos.sel_z = 4, pos.sel_w = 5;
  // A burst count of 2 exports three registers in a row, R5 to R7, to parameters 0 to 2.
  GlslResult r = emit(v, program({pos, cf_export(2, 0, 5, true, 2)}), loc);
  ASSERT_TRUE(r.errors.empty()) << joined(r.errors);
  EXPECT_TRUE(has_line(r.glsl, "    gl_Position = intBitsToFloat(ivec4(R1.x, R1.y, 0, 0x3F800000));"));
  for (int k = 0; k < 3; ++k)
    EXPECT_TRUE(has_line(r.glsl, "    v" + std::to_string(k) + " = intBitsToFloat(ivec4(R" + std::to_string(5 + k) + ".x, R" +
                                     std::to_string(5 + k) + ".y, R" + std::to_string(5 + k) + ".z, R" +
                                     std::to_string(5 + k) + ".w));"))
        << r.glsl;

  // Colour target 0 twice: the alpha test twice, alpha_pass once; depth.
  Shader p = make_shader(Stage::pixel);
  // Base 61 in a pixel shader is the depth output. It takes one scalar, picked by the x select,
  // here R2.z.
  Cf depth = cf_export(0, 61, 2);
  depth.sel_x = 2;
  r = emit(p, program({cf_export(0, 0, 1, false), cf_export(0, 0, 1, false), cf_export(0, 3, 1, false), depth}));
  ASSERT_TRUE(r.errors.empty()) << joined(r.errors);
  // Each export to target 0 repeats the test on the value just written, but the helper function
  // must be defined once, since a second definition would not compile.
  EXPECT_EQ(count_of(r.glsl, "    if (!alpha_pass(o0.a)) demote;\n"), 2u);
  EXPECT_EQ(count_of(r.glsl, "bool alpha_pass(float a)"), 1u);
  EXPECT_TRUE(has_line(r.glsl, "layout(location = 3) out vec4 o3;"));
  EXPECT_TRUE(has_line(r.glsl, "    gl_FragDepth = intBitsToFloat(R2.z);"));

  struct Bad {
    Stage stage;
    std::vector<Cf> cfs;
    const char* errors;
  };
  Cf rel = cf_export(1, 60, 1);
  rel.rw_rel = 1;
  // Each program has one thing the emitter refuses, and the CF number points at the clause: the
  // export after PUSH is CF 1. Exports are checked per register, so the pixel export with a burst
  // count of 1 reports its message twice.
  const Bad bad[] = {
      {Stage::vertex, {cf_plain(cf_op::PUSH), cf_export(1, 60, 1), cf_plain(cf_op::POP, 0, 1)},
       "CF 1: export at stack depth 1\n"},
      {Stage::vertex, {rel}, "CF 0: relative export\n"},
      {Stage::pixel, {cf_export(0, 9, 1)}, "CF 0: pixel export to 9\n"},
      {Stage::vertex, {cf_export(1, 61, 1)}, "CF 0: position export to 61\n"},
      {Stage::vertex, {cf_export(2, 3, 1)}, "CF 0: param 3 has no semantic\n"},
      {Stage::vertex, {cf_export(2, 40, 1)}, "CF 0: param 40 has no semantic\n"},
      {Stage::vertex, {cf_export(0, 0, 1)}, "CF 0: unsupported export type 0\n"},
      {Stage::pixel, {cf_export(1, 60, 1, true, 1)}, "CF 0: unsupported export type 1\nCF 0: unsupported export type 1\n"},
      {Stage::geometry, {cf_export(2, 0, 1)}, "CF 0: unsupported export type 2\n"},
      {Stage::vertex, {cf_export(3, 0, 1)}, "CF 0: unsupported export type 3\n"},
  };
  for (const Bad& b : bad) {
    Shader s = make_shader(b.stage);
    // Only vertex shaders get the parameter semantics, which lets the parameter 3 and 40 cases
    // fail for lack of a semantic and not for an unset register.
    if (b.stage == Stage::vertex) {
      s.regs[3] = 1;
      s.regs[4] = 0xFF0B0A09u;
    }
    EXPECT_EQ(joined(emit(s, program(b.cfs), loc).errors), b.errors);
  }
}

TEST(GlslFetch, RingWritesEmitsAndCopyProgram) {
  // Export shader: ring rows, no varyings, no push constants.
  Shader es = make_shader(Stage::vertex);
  // Base 4 is row 1, and the burst covers rows 1 and 2 from R2 and R3. The mask 0b0101 selects x
  // and z, so the y and w components must not be written.
  GlslResult r = emit(es, program({mem_ring(4, 2, 0b0101, 1)}));
  ASSERT_TRUE(r.errors.empty()) << joined(r.errors);
  for (const char* l : {"        es1.x = intBitsToFloat(R2.x);", "        es1.z = intBitsToFloat(R2.z);",
                        "        es2.x = intBitsToFloat(R3.x);", "        es2.z = intBitsToFloat(R3.z);",
                        "layout(location = 1) out vec4 es1;  // ES->GS ring", "layout(location = 2) out vec4 es2;  // ES->GS ring"})
    EXPECT_TRUE(has_line(r.glsl, l)) << l << "\n" << r.glsl;
  EXPECT_EQ(r.glsl.find("es1.y"), std::string::npos);
  EXPECT_EQ(r.glsl.find("push_constant"), std::string::npos);
  EXPECT_EQ(r.glsl.find("gl_PointSize"), std::string::npos);

  // Geometry shader: ring writes, emits, the copy program.
  Shader gs = geometry(8, copy_program(sup::kSel1));
  // Two vertices of two rows each go through the array gsr: base 0 fills rows 0 and 1, base 8
  // fills rows 2 and 3. Each emit runs the copy program on its vertex, whose first row is
  // gs_emitted * GS_ITEMS, so 0 and then 2. The counter must be raised after the copy, or the
  // first vertex would read the second one's rows.
  const Program main = program({mem_ring(0, 1, 0xF, 1), cf_plain(cf_op::EMIT_VERTEX), mem_ring(8, 1, 0xF, 1),
                                cf_plain(cf_op::EMIT_CUT_VERTEX), cf_plain(cf_op::CUT_VERTEX)});
  r = emit(gs, main, {{4, 0}});
  ASSERT_TRUE(r.errors.empty()) << joined(r.errors);
  // Max_vertices is 2 because the program has two emitting clauses, and gsr needs 2 * 2 = 4 rows
  // to hold both vertices. The copy program uses registers named C1 and C2, which keeps them apart
  // from R1 and R2 of the main program.
  const char* lines[] = {
      "layout(points) in;",
      "layout(triangle_strip, max_vertices = 2) out;",
      "layout(location = 0) out vec4 v0;",
      "const int GS_ITEMS = 2;  // vec4s per vertex in the GS->VS ring",
      "ivec4 gsr[4];",
      "void copy_vertex(int base) {",
      "    ivec4 C1 = ivec4(0);",
      "    ivec4 C2 = ivec4(0);",
      "    C1.x = gsr[base + 0].x;",
      "    C2.z = gsr[base + 1].z;",
      "    C2.w = 0x3F800000;",  // destination select 1.0, as in the main program
      "    gl_Position = intBitsToFloat(ivec4(C1.x, C1.y, C1.z, C1.w));",
      "    v0 = intBitsToFloat(ivec4(C2.x, C2.y, C2.z, C2.w));",
      "        gsr[3].w = R2.w;",
      "    if (m0) {  // CF 1 EMIT_VERTEX",
      "        copy_vertex(gs_emitted * GS_ITEMS);",
      "        EmitVertex();",
      "        ++gs_emitted;",
      "        EndPrimitive();",
      "    int gs_emitted = 0;",
  };
  for (const char* l : lines) EXPECT_TRUE(has_line(r.glsl, l)) << l << "\n" << r.glsl;

  // CUT_VERTEX alone: EndPrimitive only, max_vertices stays 1.
  r = emit(gs, program({cf_plain(cf_op::CUT_VERTEX)}), {{4, 0}});
  ASSERT_TRUE(r.errors.empty());
  EXPECT_TRUE(has_line(r.glsl, "layout(triangle_strip, max_vertices = 1) out;"));
  EXPECT_EQ(r.glsl.find("EmitVertex"), std::string::npos);

  struct Bad {
    Shader shader;
    std::vector<Cf> cfs;
    const char* errors;
  };
  // Base 2 is not a multiple of 4, so the write would straddle two rows.
  Cf wrong = mem_ring(2, 1, 0xF);
  // Six dwords are not a whole number of vec4 rows, while the four of gs4 are but hold only one of
  // the two rows that the copy program reads. Both give the same message.
  Shader gs6 = geometry(6, copy_program());
  Shader gs4 = geometry(4, copy_program());  // one row, the copy program reads two
  Shader prim = geometry(8, copy_program());
  prim.regs[1] = 3;
  sup::Assembler tex_copy;
  tex_copy.tex({sup::tex_fetch(16, 1, 0, 0, 0)});
  tex_copy.end_program();
  // Offset 4 is not row-aligned, and parameter 5 has no place in the shader's outputs. The copy
  // program is checked to its end, so both messages are expected.
  sup::Assembler bad_fetch;
  bad_fetch.vtx({sup::vtx_fetch(1, 0, 159, 0, 4)});
  bad_fetch.exp(sup::kExportParam, 5, 1, true);
  bad_fetch.end_program();
  sup::Assembler call;
  call.flow(cf_op::CALL);
  call.end_program();
  // Messages about the item size, the primitive type and the copy program carry no CF number,
  // because they do not concern a clause of the main program. That is why these entries can pass
  // an empty clause list. A null message marks the three-byte copy program, whose exact error text
  // is left open.
  const std::vector<Bad> bad = {
      {make_shader(Stage::vertex), {wrong}, "CF 0: MEM_RING form type 0 elem 3 base 2\n"},
      {make_shader(Stage::pixel), {mem_ring(0, 1, 0xF)}, "CF 0: MEM_RING in a pixel shader\n"},
      {make_shader(Stage::vertex), {cf_plain(cf_op::EMIT_VERTEX)}, "CF 0: EMIT_VERTEX outside straight GS code\n"},
      {gs, {cf_plain(cf_op::LOOP_START_DX10), cf_plain(cf_op::EMIT_VERTEX), cf_plain(cf_op::LOOP_END)},
       "CF 1: EMIT_VERTEX outside straight GS code\n"},
      {gs6, {}, "GS vertex item size 6 dwords, copy shader reads 2 vec4\n"},
      {gs4, {}, "GS vertex item size 4 dwords, copy shader reads 2 vec4\n"},
      {prim, {}, "GS output primitive type 3\n"},
      {geometry(8, {1, 2, 3}), {}, nullptr},
      {geometry(8, tex_copy.build()), {}, "copy shader: texture fetch\n"},
      {geometry(8, bad_fetch.build()), {}, "copy shader: unsupported fetch\ncopy shader: export type 2 base 5\n"},
      {geometry(8, call.build()), {}, "copy shader: unsupported CALL\n"},
  };
  for (const Bad& b : bad) {
    const GlslResult br = emit(b.shader, program(b.cfs), {{4, 0}});
    // This must stop the test, because the prefix check below reads the first message.
    ASSERT_FALSE(br.errors.empty());
    // Without an exact text, the first message only has to start with the copy shader prefix;
    // rfind from position 0 can match nowhere else.
    if (b.errors)
      EXPECT_EQ(joined(br.errors), b.errors);
    else
      EXPECT_EQ(br.errors[0].rfind("copy shader: ", 0), 0u) << br.errors[0];
    // A refusal must leave no partial output, neither shader text nor meta lines, so a caller
    // cannot use half a shader by mistake.
    EXPECT_TRUE(br.glsl.empty() && br.meta.empty());
  }
}
