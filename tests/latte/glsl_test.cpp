// GLSL emitter: refusals, the CF structure check, the mask-per-depth walk,
// stage declarations, the interface lines and the meta text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/latte/fixtures.h"
#include "tests/latte/glsl_support.h"
#include "tests/support/latte_asm.h"

using namespace zorv::glsl_test;

namespace {

// Matches a whole line, indentation and trailing comment included. The newline put before the text
// lets its first line match too; a last line without a closing newline does not match.
bool has_line(const std::string& text, const std::string& line) {
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

// Register words all start at zero, so a test sets just the inputs it is about.
Shader pixel_shader() {
  Shader s = make_shader(Stage::pixel);
  return s;
}

// One ALU clause writing a colour from R<reg>.
Cf read_reg_clause(std::uint8_t reg_no) {
  // Copies R<reg_no>.x to R1.x. The register it names matters more than the value: the emitter
  // initialises only registers the program names, and the tests look for those lines.
  return cf_alu({group({op2(25, 0, 1, 0, reg(reg_no, 0))})});
}

}  // namespace

// Pins the fixed text around an empty program: header, push constant block and helper comment at
// the start, the bare main() at the end. emit has already compiled and validated the shader before
// the text is compared.
TEST(GlslEmit, EmptyVertexShaderHasOnlyTheFixedLines) {
  const Shader v = make_shader(Stage::vertex);
  const GlslResult r = emit(v, program({}));
  ASSERT_TRUE(r.errors.empty()) << joined(r.errors);
  char head[160];
  // The shader key is part of the header, so the expected text is built from the same record
  // rather than written out.
  std::snprintf(head, sizeof head, "#version 450\n// Latte vertex shader %016llx, translated by divozor-oruro\n\n",
                static_cast<unsigned long long>(v.key()));
  // rfind with position 0 can match only at the very start, which makes this a prefix test instead
  // of a search.
  EXPECT_EQ(r.glsl.rfind(std::string(head) +
                             "layout(push_constant) uniform PushConstants { layout(offset = 16) float "
                             "point_size; } pc;\n\n// Latte MUL / MULADD / DOT4 (non-IEEE): 0 * anything = 0\n",
                         0),
            0u)
      << r.glsl;
  // With no CFs there is just the depth 0 mask m0, and no R register is declared or loaded.
  const std::string tail =
      "\nvoid main() {\n    ivec4 PV = ivec4(0);\n    int PS = 0;\n    bool m0 = true;\n"
      "    gl_Position = vec4(0.0);\n    gl_PointSize = pc.point_size;\n}\n";
  // Must stay an ASSERT: for a shorter text the subtraction below would wrap around and substr
  // would throw.
  ASSERT_GE(r.glsl.size(), tail.size());
  EXPECT_EQ(r.glsl.substr(r.glsl.size() - tail.size()), tail) << r.glsl;
  EXPECT_EQ(r.meta, "");
  // The optimising option set targets the same SPIR-V version.
  std::string error;
  // expect_valid compiles with the flag false, so the optimised module needs its own version and
  // spirv-val checks here. Word 1 of a SPIR-V module is the version, and 0x00010300 means 1.3.
  const std::vector<std::uint32_t> fast = compile_glsl(r.glsl, Stage::vertex, "fast", true, &error);
  ASSERT_GE(fast.size(), 5u) << error;
  EXPECT_EQ(fast[1], 0x00010300u);
  EXPECT_EQ(spirv_val(fast), 0);
  // A compile error comes back as the compiler's message, with no words.
  EXPECT_TRUE(compile_glsl("#version 450\nvoid main() { x = 1; }\n", Stage::pixel, "broken.frag", false, &error).empty());
  // The name given to compile_glsl has to show up in the message, so that a failure can be traced
  // to its shader.
  EXPECT_NE(error.find("broken.frag"), std::string::npos) << error;

  // A pixel shader carries the demote extension; empty pixel and geometry
  // programs compile as well.
  const GlslResult p = emit(pixel_shader(), program({}));
  EXPECT_EQ(p.glsl.rfind("#version 450\n#extension GL_EXT_demote_to_helper_invocation : require\n// Latte pixel shader ", 0), 0u);
  // The geometry shader is given a copy program that holds nothing but its end.
  Shader g = make_shader(Stage::geometry);
  zorv::support::Assembler copy;
  copy.end_program();
  g.copy_program = copy.build();
  const GlslResult gr = emit(g, program({}));
  EXPECT_TRUE(has_line(gr.glsl, "layout(points, max_vertices = 1) out;")) << gr.glsl;
}

// Runs small CF lists through the emitter and compares the complete error text, so a surplus
// message fails as much as a lacking one. Accepted lists are compiled and validated by emit.
TEST(GlslEmit, StructureAndWalkMessages) {
  using namespace cf_op;
  struct Case {
    const char* name;
    Stage stage;
    std::vector<Cf> cfs;
    // A null pointer marks the list of twelve CALLs, which is checked by message count and not by
    // text.
    const char* errors;  // joined, "" = translated
  };
  // A jump target may equal the CF count, meaning the end: with two CFs, 2 passes and 3 fails. In
  // the equal-depth loop case, PUSH gives depth 1 at the jump, POP returns to 0 and
  // LOOP_START_DX10 goes back to 1, so CF 4 has depth 1 on both paths and only the loop boundary
  // check can refuse it. A lone LOOP_END shows that one CF can give two messages.
  std::vector<Case> cases = {
      {"jump to the end", Stage::vertex, {cf_plain(JUMP, 2), cf_plain(NOP)}, ""},
      {"jump past the end", Stage::vertex, {cf_plain(JUMP, 3), cf_plain(NOP)},
       "CF 0: jump target 3 outside the program\n"},
      {"backward jump", Stage::vertex, {cf_plain(NOP), cf_plain(JUMP, 0)},
       "CF 1: backward jump to 0\n"},
      {"depth mismatch", Stage::vertex, {cf_plain(JUMP, 2), cf_plain(PUSH), cf_plain(POP, 0, 1)},
       "CF 0: JUMP to 2 expects stack depth 0, sequential path has 1\n"},
      {"jump into a loop with equal depths", Stage::vertex,
       {cf_plain(PUSH), cf_plain(JUMP, 4), cf_plain(POP, 0, 1), cf_plain(LOOP_START_DX10),
        cf_plain(NOP), cf_plain(LOOP_END)},
       "CF 1: jump crosses a loop boundary\n"},
      {"push without pop", Stage::vertex, {cf_plain(PUSH)}, "program ends at stack depth 1\n"},
      {"stray pop", Stage::vertex, {cf_plain(POP, 0, 1)}, "CF 0: stack underflow\n"},
      {"loop end alone", Stage::vertex, {cf_plain(LOOP_END)},
       "CF 0: LOOP_END without a loop\nCF 0: stack underflow\n"},
      {"nested loop", Stage::vertex,
       {cf_plain(LOOP_START_DX10), cf_plain(LOOP_START_DX10), cf_plain(LOOP_END), cf_plain(LOOP_END)},
       "CF 1: nested loop\n"},
      {"else at depth 0", Stage::vertex, {cf_plain(ELSE, 1)}, "CF 0: ELSE at depth 0\n"},
      {"clause else at depth 0", Stage::vertex, {cf_alu({}, ALU_ELSE_AFTER)}, "CF 0: ALU_ELSE_AFTER at depth 0\n"},
      {"clause else after a push", Stage::vertex, {cf_plain(PUSH), cf_alu({}, ALU_ELSE_AFTER), cf_plain(POP, 0, 1)},
       ""},
      {"break outside a loop", Stage::vertex, {cf_alu({}, ALU_BREAK)},
       "CF 0: ALU_BREAK outside its loop level\n"},
      {"break at another depth", Stage::vertex,
       {cf_plain(LOOP_START_DX10), cf_plain(PUSH), cf_alu({}, ALU_BREAK), cf_plain(POP, 0, 1),
        cf_plain(LOOP_END)},
       "CF 2: ALU_BREAK outside its loop level\n"},
      {"fetch shader call in a pixel shader", Stage::pixel, {cf_plain(CALL_FS)},
       "CF 0: CALL_FS outside a vertex shader\n"},
      {"unsupported", Stage::pixel, {cf_plain(LOOP_START), cf_plain(KILL), cf_plain(MEM_SCRATCH)},
       "CF 0: unsupported LOOP_START\nCF 1: unsupported KILL\nCF 2: unsupported MEM_SCRATCH\n"},
  };
  {
    // Twelve bad CFs must give exactly eight messages, for CF 0 to 7: the error list is capped.
    Case many{"twelve unsupported", Stage::vertex, {}, nullptr};
    for (int i = 0; i < 12; ++i) many.cfs.push_back(cf_plain(CALL));
    cases.push_back(many);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const GlslResult r = emit(make_shader(c.stage), program(c.cfs));
    if (!c.errors) {
      ASSERT_EQ(r.errors.size(), 8u) << joined(r.errors);
      for (int i = 0; i < 8; ++i) EXPECT_EQ(r.errors[i], "CF " + std::to_string(i) + ": unsupported CALL");
    } else {
      EXPECT_EQ(joined(r.errors), c.errors);
    }
    // A refused shader leaves no partial text behind, so callers can't pick up half a translation.
    if (!r.errors.empty()) {
      EXPECT_TRUE(r.glsl.empty());
      EXPECT_TRUE(r.meta.empty());
    }
  }
}

// The program used here would give CF messages of its own. Since the joined errors must equal the
// one refusal exactly, the mode and input checks have to end the translation before the CFs are
// walked.
TEST(GlslEmit, UpFrontRefusals) {
  // Unsupported CFs are never looked at.
  const Program bad = program({cf_plain(cf_op::CALL), cf_plain(cf_op::RETURN)});
  // make_shader defaults to mode 1, the mode the other tests translate with; 0 and 3 must both be
  // refused.
  for (std::uint32_t mode : {0u, 3u}) {
    const GlslResult r = emit(make_shader(Stage::vertex, mode), bad);
    EXPECT_EQ(joined(r.errors), "shader mode " + std::to_string(mode) + " (uniform registers) is not supported\n");
    EXPECT_TRUE(r.glsl.empty() && r.meta.empty());
  }
  // c0 and c1 go to register words 2 and 3, and text is how the message prints them: eight
  // uppercase hex digits each, padded with zeros. In the last row the refusal comes from bit 24 of
  // c1; the high bits of c0 are there to show that the word is printed in full.
  struct Ctl {
    std::uint32_t c0, c1;
    const char* text;
  } ctls[] = {
      {0, 1u << 8, "00000000 00000100"},        // front face
      {1u << 15, 0, "00008000 00000000"},       // parameter generation
      {0, 1, "00000000 00000001"},              // pixel index
      {0xABC00000u, 1u << 24, "ABC00000 01000000"},  // fixed-point position
  };
  for (const Ctl& c : ctls) {
    Shader p = pixel_shader();
    p.regs[2] = c.c0;
    p.regs[3] = c.c1;
    const GlslResult r = emit(p, bad);
    EXPECT_EQ(joined(r.errors),
              std::string("pixel inputs need front face/param gen/fixed-point position (spi_ps_in_control ") +
                  c.text + ")\n");
    EXPECT_TRUE(r.glsl.empty() && r.meta.empty());
  }
}

// Follows one mask variable through if/else, a loop and a push/pop pair. Each opens depth 1 and
// closes it again, so all three reuse m1.
TEST(GlslEmit, MaskWalkLines) {
  using namespace cf_op;
  // The ELSE at CF 1 targets CF 3 and pops one level, so the jump arrives at depth 0. The
  // sequential path gets there at depth 0 too, because CF 2 pops after its clause. Without both
  // pops the structure check would refuse the program.
  const Program p = program({
      cf_alu({group({op2(25, 0, 1, 0, reg(2, 0))})}, ALU_PUSH_BEFORE),  // 0, depth 1
      cf_plain(ELSE, 3, 1),                                             // 1
      cf_alu({group({op2(25, 0, 1, 1, reg(2, 1))})}, ALU_POP_AFTER),    // 2
      cf_plain(LOOP_START_DX10),                                        // 3, depth 1
      cf_alu({group({op2(25, 0, 3, 0, reg(3, 0))})}, ALU_BREAK),        // 4
      cf_alu({group({op2(25, 0, 3, 1, reg(3, 1))})}, ALU_ELSE_AFTER),   // 5
      cf_plain(LOOP_END),                                               // 6
      cf_plain(PUSH),                                                   // 7, depth 1
      cf_plain(POP, 0, 1),                                              // 8
      cf_export(1, 60, 1),
  });
  const GlslResult r = emit(make_shader(Stage::vertex), p);
  ASSERT_TRUE(r.errors.empty()) << joined(r.errors);
  // ELSE becomes m0 && !m1: the parent mask must be part of it, or a pixel that is off at depth 0
  // would be switched on by the flip. The deeper indentation of the CF 4 and CF 5 lines shows that
  // they sit inside the loop, and the iteration bound of 4096 keeps a loop that never breaks from
  // hanging.
  const char* lines[] = {
      "    bool m0 = true;",
      "    bool m1 = false;",
      "    m1 = m0;",
      "    if (m1) {  // CF 0 ALU_PUSH_BEFORE",
      "    m1 = m0 && !m1;  // CF 1 ELSE",
      "    if (m1) {  // CF 2 ALU_POP_AFTER",
      "    for (int it = 0; it < 4096 && m1; ++it) {  // CF 3 LOOP_START_DX10",
      "        if (m1) {  // CF 4 ALU_BREAK",
      "        if (!m1) break;",
      "        m1 = m0 && !m1;",
      "    gl_Position = intBitsToFloat(ivec4(R1.x, R1.y, R1.z, R1.w));",
  };
  for (const char* l : lines) EXPECT_TRUE(has_line(r.glsl, l)) << l << "\n" << r.glsl;
  // The depth never passes 1, so an m2 would mean that some construct failed to give its level
  // back.
  EXPECT_EQ(r.glsl.find("bool m2"), std::string::npos);
}

// Each input i fills register Ri. The declarations must be the same whichever register the program
// reads, while the loads in main() depend on it.
TEST(GlslEmit, PixelInputsPositionAndQualifiers) {
  Shader p = pixel_shader();
  p.regs[2] = (1u << 8) | (3u << 10);  // position in R3
  // Five inputs, with one control word each in words 5 to 9: the low byte is the semantic, and
  // bits 10, 11 and 12 ask for flat, centroid and noperspective.
  p.regs[4] = 5;
  p.regs[5] = 10;
  p.regs[6] = 11 | (1u << 10);                            // flat
  p.regs[7] = 12 | (1u << 11) | (1u << 12);               // centroid, noperspective
  p.regs[8] = 13;                                         // replaced by the position
  p.regs[9] = 14 | (1u << 10) | (1u << 11) | (1u << 12);  // flat wins over noperspective
  // Semantic 13 has a location although the position takes its register, so the missing v3 below
  // comes from the replacement and not from a gap in the map.
  const Locations loc = {{10, 0}, {11, 1}, {12, 2}, {13, 3}, {14, 4}};
  for (bool names_r3 : {false, true}) {
    SCOPED_TRACE(names_r3);
    Program prog = program({read_reg_clause(names_r3 ? 3 : 2), cf_export(0, 1, 1)});
    const GlslResult r = emit(p, prog, loc);
    ASSERT_TRUE(r.errors.empty()) << joined(r.errors);
    EXPECT_TRUE(has_line(r.glsl, "layout(location = 0) in vec4 v0;"));
    EXPECT_TRUE(has_line(r.glsl, "layout(location = 1) flat in vec4 v1;"));
    EXPECT_TRUE(has_line(r.glsl, "layout(location = 2) centroid noperspective in vec4 v2;"));
    EXPECT_TRUE(has_line(r.glsl, "layout(location = 4) flat centroid in vec4 v4;"));
    EXPECT_EQ(r.glsl.find("v3"), std::string::npos) << r.glsl;
    // Both loads are compared with the flag instead of just being looked for, so a load of a
    // register the program doesn't name fails as well.
    EXPECT_EQ(has_line(r.glsl, "    R3 = floatBitsToInt(gl_FragCoord);"), names_r3);
    EXPECT_EQ(has_line(r.glsl, "    R2 = floatBitsToInt(v2);"), !names_r3);
    // Colour target 1 only: no alpha test, no push constants.
    EXPECT_TRUE(has_line(r.glsl, "layout(location = 1) out vec4 o1;"));
    // A GLSL output that is never written is undefined, so the target starts at zero in case the
    // mask skips the export.
    EXPECT_TRUE(has_line(r.glsl, "    o1 = vec4(0.0);"));
    EXPECT_EQ(r.glsl.find("push_constant"), std::string::npos);
    EXPECT_EQ(r.glsl.find("alpha_pass"), std::string::npos);
  }
}

// Two inputs with one semantic must share a single declaration, since two inputs at the same
// location would clash, yet both registers still get their value.
TEST(GlslEmit, SharedSemanticsDeclareOneInputAndMissingOnesRefuse) {
  Shader p = pixel_shader();
  p.regs[4] = 2;
  p.regs[5] = 7;
  p.regs[6] = 7;
  // The instruction reads R0.x and R1.x, which names both registers and so makes both loads
  // appear.
  Program prog = program({cf_alu({group({op2(0, 0, 2, 0, reg(0, 0), reg(1, 0))})}), cf_export(0, 0, 2)});
  GlslResult r = emit(p, prog, {{7, 0}});
  ASSERT_TRUE(r.errors.empty()) << joined(r.errors);
  std::size_t n = 0;
  // Counts the matches. Stepping at by one past each hit is what makes the loop advance and end.
  for (std::size_t at = 0; (at = r.glsl.find("in vec4 v0;", at)) != std::string::npos; ++at) ++n;
  EXPECT_EQ(n, 1u) << r.glsl;
  EXPECT_TRUE(has_line(r.glsl, "    R0 = floatBitsToInt(v0);"));
  EXPECT_TRUE(has_line(r.glsl, "    R1 = floatBitsToInt(v0);"));
  // Colour target 0: push constants, alpha_pass once, the test after the export.
  EXPECT_TRUE(has_line(r.glsl, "layout(push_constant) uniform PushConstants { uint alpha_func; float alpha_ref; } pc;"));
  // The test reads alpha back from o0, so it has to follow the export that writes it.
  EXPECT_TRUE(has_line(r.glsl, "    if (!alpha_pass(o0.a)) demote;"));

  // A semantic the map lacks refuses the shader, for inputs and exports.
  r = emit(p, prog, {{8, 0}});
  // Semantic 7 is used by two inputs but reported once.
  EXPECT_EQ(joined(r.errors), "varying semantic 7 has no location\n");
  EXPECT_TRUE(r.glsl.empty() && r.meta.empty());
  Shader v = make_shader(Stage::vertex);
  v.regs[3] = 1;
  // Parameter semantics are packed one per byte, lowest byte first: parameter 0 has semantic 9,
  // and the bytes of 0xFF name none.
  v.regs[4] = 0xFFFFFF09;
  r = emit(v, program({cf_export(2, 0, 1)}), {});
  ASSERT_FALSE(r.errors.empty());
  EXPECT_EQ(r.errors[0], "varying semantic 9 has no location");
}

// The vertex and instance index are loaded into R0.x and R0.w only if the program reads R0.
TEST(GlslEmit, VertexIndexOnlyWhenR0IsNamed) {
  const Shader v = make_shader(Stage::vertex);
  const GlslResult without = emit(v, program({read_reg_clause(2)}));
  EXPECT_EQ(without.glsl.find("gl_VertexIndex"), std::string::npos);
  const GlslResult with = emit(v, program({read_reg_clause(0)}));
  EXPECT_TRUE(has_line(with.glsl, "    R0 = ivec4(gl_VertexIndex, 0, 0, gl_InstanceIndex);"));
}

// Vertex outputs and pixel inputs are linked by semantic through the shared location map, not by
// parameter or input number.
TEST(GlslEmit, SameSemanticMeetsAtTheSameLocation) {
  const Locations loc = {{3, 0}, {9, 1}, {20, 2}};
  Shader v = make_shader(Stage::vertex);
  v.regs[3] = 1;
  v.regs[4] = 0xFFFF0914;  // params 0, 1: semantics 20, 9
  // With these two words CALL_FS yields one attribute, a0 at location 0, which lands in R1.
  v.regs[16] = 1;
  v.regs[17] = 0;
  const Program vp = program({cf_plain(cf_op::CALL_FS), cf_export(1, 60, 1, false),
                              cf_export(2, 0, 1, false), cf_export(2, 1, 1)});
  Shader p = pixel_shader();
  p.regs[4] = 1;
  // Semantic 9 is parameter 1 of the vertex shader but input 0 here; both sides must resolve it to
  // location 1.
  p.regs[5] = 9;
  const Program pp = program({cf_export(0, 0, 0)});
  // Emitted in either order, the same semantic lands on the same location.
  const GlslResult a = emit(p, pp, loc), b = emit(v, vp, loc), c = emit(p, pp, loc);
  // Emitting the vertex shader in between must not change the pixel shader's text, so no state may
  // carry over from one call to the next.
  EXPECT_EQ(a.glsl, c.glsl);
  // Variables are named after the location: parameter 0 with semantic 20 becomes v2, and parameter
  // 1 with semantic 9 becomes v1.
  EXPECT_TRUE(has_line(b.glsl, "layout(location = 1) out vec4 v1;"));
  EXPECT_TRUE(has_line(b.glsl, "layout(location = 2) out vec4 v2;"));
  EXPECT_TRUE(has_line(b.glsl, "    v2 = intBitsToFloat(ivec4(R1.x, R1.y, R1.z, R1.w));"));
  EXPECT_TRUE(has_line(b.glsl, "    v1 = intBitsToFloat(ivec4(R1.x, R1.y, R1.z, R1.w));"));
  EXPECT_TRUE(has_line(a.glsl, "layout(location = 1) in vec4 v1;"));
  EXPECT_TRUE(has_line(b.glsl, "layout(location = 0) in uvec4 a0;"));
  EXPECT_TRUE(has_line(b.glsl, "    R1 = ivec4(a0);"));
  EXPECT_EQ(b.meta, "input 0\n");
}

// Names from the container end up in line comments of the GLSL. A newline would end the comment
// and a trailing backslash would continue it onto the next line, so either could change the code
// that follows.
TEST(GlslEmit, ContainerNamesAreSanitisedInComments) {
  Shader p = pixel_shader();
  // Two blocks share index 1; the expected comment carries the name of the second.
  p.uniform_blocks.push_back({"first", 1, 32});
  const std::string bad = std::string("evil\\\nname\x01") + std::string(80, 'x');
  p.uniform_blocks.push_back({bad, 1, 32});
  p.sampler_vars.push_back({"tex\\", 1, 2});
  // Source select 128 + 3 is row 3 of the first constant window, and the emitted block has four
  // rows, d[0] to d[3].
  Cf alu = cf_alu({group({op2(25, 0, 1, 0, reg(128 + 3, 0))})});
  // Points the first window at block 1 instead of block 0, the default of cf_alu.
  alu.kcache[0] = {1, 1, 0};
  Cf tex;
  tex.kind = 0;
  tex.op = cf_op::TEX;
  TexFetch t;
  t.inst = 16;
  // Resource and sampler share the number 2, which gives the variable the name tex2.
  t.resource_id = t.sampler_id = 2;
  t.dst_gpr = 2;
  t.src_sel_x = 0;
  t.src_sel_y = 1;
  t.dst_sel_x = 0, t.dst_sel_y = 1, t.dst_sel_z = 2, t.dst_sel_w = 3;
  tex.tex.push_back(t);
  const GlslResult r = emit(p, program({tex, alu, cf_export(0, 0, 1)}));
  ASSERT_TRUE(r.errors.empty()) << joined(r.errors);
  // Backslash, newline and the control byte each turn into one question mark. That makes 4 + 2 + 4
  // + 1 = 11 characters, and 53 more fill the limit of 64, so 27 of the 80 x are cut.
  const std::string want = "evil??name?" + std::string(53, 'x');
  EXPECT_TRUE(has_line(r.glsl, "layout(std140, set = 1, binding = 1) uniform UB1 { ivec4 d[4]; } ub1;  // " + want))
      << r.glsl;
  EXPECT_TRUE(has_line(r.glsl, "layout(set = 1, binding = 34) uniform sampler2D tex2;  // tex?")) << r.glsl;
  // The meta text holds numbers only, such as block 1 with 4 rows, so odd names can't break its
  // lines.
  EXPECT_EQ(r.meta, "ubo 1 4\nsampler 2 1\n");
}

TEST(GlslEmit, FuzzSeedShadersTranslateFromTheirContainer) {
  // The emitter fuzz target's seed: through the container, the decoder and
  // the build's varying map, each shader translates, compiles and validates.
  const std::vector<std::uint8_t> bytes = zorv::support::gfd_container(zorv::latte_fixtures::emitter_shaders());
  std::vector<Shader> shaders;
  std::string error;
  ASSERT_TRUE(parse_gfd(bytes.data(), bytes.size(), shaders, &error)) << error;
  ASSERT_EQ(shaders.size(), 4u);
  // Locations are given in two passes. The first collects the semantics of all shaders with a
  // dummy value, where emplace ignores repeats; the second numbers them.
  Locations loc;
  for (const Shader& s : shaders) {
    for (std::uint32_t v : vs_param_semantics(s)) loc.emplace(v, 0);
    for (std::uint32_t v : ps_input_semantics(s)) loc.emplace(v, 0);
  }
  // 255 is the byte that fills empty parameter slots, not a semantic, and would otherwise use up a
  // location.
  loc.erase(255);
  std::uint32_t next = 0;
  // std::map iterates in key order, so the numbering depends on the set of semantics and not on
  // shader order: 3, 9 and 20 would get 0, 1 and 2.
  for (auto& [semantic, location] : loc) location = next++;
  for (const Shader& s : shaders) {
    const Program p = decode(s.program.data(), s.program.size());
    ASSERT_TRUE(p.errors.empty()) << joined(p.errors);
    const GlslResult r = emit(s, p, loc);
    EXPECT_TRUE(r.errors.empty()) << int(s.stage) << ": " << joined(r.errors);
  }
}
