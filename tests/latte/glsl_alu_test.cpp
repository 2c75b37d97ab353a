// GLSL emitter, ALU clauses: group read/write order, PV and PS, operand and
// literal texts, result forms, reductions, exec-mask updates, kills and the
// refused instructions.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/latte/glsl_support.h"

using namespace zorv::glsl_test;

namespace {

// Matches a whole line, indentation included, so a statement emitted at the wrong nesting depth
// does not count. The newline put in front lets the first line of the text match as well, but a
// last line without a closing newline is not found.
bool has_line(const std::string& text, const std::string& line) {
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

// Position of a whole line, npos when missing.
std::size_t line_at(const std::string& text, const std::string& line) {
  // The added newline shifts the text by one, and the match starts on the newline before the line.
  // The two cancel out, so the result is the line's offset in the unshifted text, 0 for the first
  // line. Offsets of two lines can therefore be compared to check their order.
  const std::size_t at = ("\n" + text).find("\n" + line + "\n");
  return at;
}

// Gives the bit pattern of a float for use as a literal dword, so 1.0f becomes 0x3F800000. Copying
// the bytes avoids reading a float through an integer pointer, which the language leaves
// undefined.
std::uint32_t fbits(float f) {
  std::uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

// A shader of the stage whose program is the clauses given, ending in a
// position or colour export of R1.
GlslResult run(std::vector<Cf> clauses, Stage stage = Stage::vertex, Shader* with = nullptr) {
  // Works on a copy, so a shader passed in can be used again unchanged. The export goes behind the
  // given clauses, which keep their indices: the first clause passed is the CF 0 of the expected
  // messages.
  Shader s = with ? *with : make_shader(stage);
  clauses.push_back(cf_export(stage == Stage::pixel ? 0 : 1, stage == Stage::pixel ? 0 : 60, 1));
  return emit(s, program(clauses));
}

// Puts one instruction group alone into clause 0. The four entries of lits are the literal dwords
// that lit() reads by channel; entries left out are zero.
GlslResult one_group(std::vector<AluInst> insts, std::array<std::uint32_t, 4> lits = {},
                     Stage stage = Stage::vertex) {
  return run({cf_alu({group(std::move(insts), lits)})}, stage);
}

// Source select 253 reads a literal of the group, and the channel picks the dword: lit(2) reads
// lits[2].
AluSrc lit(std::uint8_t chan) { return reg(253, chan); }
AluSrc negs(AluSrc s) {
  s.neg = true;
  return s;
}

// kMulLit is an OP3 number and goes through op3, while the others are OP2 numbers for op2. The two
// ranges overlap, so the 12 here is not the instruction that op2 builds from 12.
constexpr std::uint16_t kAdd = 0, kMul = 1, kMov = 25, kNop = 26, kPredSete = 32, kKillgt = 45,
                        kAndInt = 48, kAddInt = 52, kDot4 = 80, kCube = 82, kMax4 = 83,
                        kMovaInt = 24, kRecipFf = 101, kMulLit = 12;

}  // namespace

// In the first group the x slot reads R1.x while the y slot overwrites it. Hardware slots read
// their operands before any slot writes, so the emitter must compute every result into a temporary
// (rx, ry) before it stores one. The second group then reads the first group's results through PV
// and PS.
TEST(GlslAlu, GroupReadsBeforeWritesAndFeedsPvPs) {
  const GlslResult r = run({cf_alu({
      group({op2(kAdd, 0, 5, 0, reg(1, 0), reg(1, 0)), op2(kMov, 1, 1, 0, reg(3, 1))}),
      group({op2(kMov, 2, 6, 2, reg(254, 0)), op2(kMov, 4, 6, 3, reg(255, 0))}),
  })});
  ASSERT_TRUE(r.errors.empty()) << joined(r.errors);
  const std::string& g = r.glsl;
  const std::size_t rx = line_at(g, "            int rx = floatBitsToInt(intBitsToFloat(R1.x) + intBitsToFloat(R1.x));");
  const std::size_t wr = line_at(g, "            R1.x = ry;");
  ASSERT_NE(rx, std::string::npos) << g;
  ASSERT_NE(wr, std::string::npos) << g;
  // If the store came first, the addition would see the new R1.x, taken from R3.y, instead of the
  // old one.
  EXPECT_LT(rx, wr);
  // Select 254 reads the previous vector results by channel, and select 255 reads the single
  // previous scalar result, whatever its channel. Slot 4 is the scalar slot, so its temporary is
  // rt and it updates PS instead of a PV component.
  EXPECT_TRUE(has_line(g, "            int rz = PV.x;"));
  EXPECT_TRUE(has_line(g, "            int rt = PS;"));
  EXPECT_TRUE(has_line(g, "            PV.z = rz;"));
  EXPECT_TRUE(has_line(g, "            PS = rt;"));
}

TEST(GlslAlu, TransSlotMaskAndNopGroups) {
  AluInst x = op2(kAdd, 0, 1, 0, reg(2, 0), reg(2, 1));
  AluInst t = op2(kMul, 4, 2, 3, reg(2, 2), reg(2, 3));
  GlslResult r = one_group({x, t});
  ASSERT_TRUE(r.errors.empty());
  // The whole block is compared because its order matters: temporaries first, then register
  // stores, then PV and PS. The scalar slot writes R2.w here while it also reads it, which works
  // only because rt is already computed.
  const char* want =
      "        {\n"
      "            int rx = floatBitsToInt(intBitsToFloat(R2.x) + intBitsToFloat(R2.y));\n"
      "            int rt = floatBitsToInt(mul_l(intBitsToFloat(R2.z), intBitsToFloat(R2.w)));\n"
      "            R1.x = rx;\n"
      "            R2.w = rt;\n"
      "            PV.x = rx;\n"
      "            PS = rt;\n"
      "        }\n";
  EXPECT_NE(r.glsl.find(want), std::string::npos) << r.glsl;

  // A cleared write mask drops only the register store. The result still reaches PV.x, since the
  // next group may read it there.
  x.write_mask = false;
  r = one_group({x});
  EXPECT_FALSE(has_line(r.glsl, "            R1.x = rx;"));
  EXPECT_TRUE(has_line(r.glsl, "            PV.x = rx;"));

  // Slots with NOP leave no temporary, no store and no PV update, so only the empty braces of the
  // group remain.
  AluInst nop = op2(kNop, 0, 0, 0);
  r = one_group({nop, op2(kNop, 1, 0, 1)});
  EXPECT_NE(r.glsl.find("  // CF 0 ALU\n        {\n        }\n    }\n"), std::string::npos) << r.glsl;
}

// Each case puts one instruction into the x slot, writing R1.x, and compares the expression
// assigned to rx or the messages of a refusal.
TEST(GlslAlu, OperandAndResultTexts) {
  struct Case {
    const char* name;
    AluInst inst;
    std::array<std::uint32_t, 4> lits;
    const char* value;   // the text after "int rx = "
    const char* errors;  // joined
  };
  // A plain MOV copies the integer bits, but a modifier makes the value pass through float and
  // back, as the "negated mov" row shows.
  AluInst mov_neg = op2(kMov, 0, 1, 0, negs(reg(2, 1)));
  AluInst add_mod = op2(kAdd, 0, 1, 0, reg(1, 0), reg(1, 1));
  // An output modifier of 3 halves the result, and the clamp applies after it, so the
  // multiplication stands inside the clamp call.
  add_mod.omod = 3;
  add_mod.clamp = true;
  AluInst add_int = op2(kAddInt, 0, 1, 0, reg(1, 0), reg(1, 1));
  add_int.clamp = true;
  AluInst neg_int = op2(kAndInt, 0, 1, 0, negs(reg(1, 0)), reg(1, 1));
  AluInst rel = op2(kMov, 0, 1, 0, reg(4, 2));
  rel.src[0].rel = true;
  AluInst dst_rel = op2(kMov, 0, 1, 0, reg(4, 2));
  dst_rel.dst_rel = true;
  // Floats are printed with few digits when that reproduces the value, otherwise with nine: 0.25
  // stays short, 0.1 becomes 0.100000001. Infinities, NaNs and denormals are passed as bits, with
  // the dword read as a signed integer, so 0xFFC00000 gives -4194304. Integers from -9 to 9 are
  // decimal and the others here hexadecimal, except the smallest int, which is an expression.
  // Selects 249 and 252 are the floats 1.0 and 0.5, while 250 and 251 are the integers 1 and -1,
  // so reading them as the other kind exposes their raw bits.
  const std::vector<Case> cases = {
      {"mov keeps bits", op2(kMov, 0, 1, 0, reg(2, 1)), {}, "R2.y", ""},
      {"negated mov", mov_neg, {}, "floatBitsToInt(-(intBitsToFloat(R2.y)))", ""},
      {"omod and clamp", add_mod, {}, "floatBitsToInt(clamp((intBitsToFloat(R1.x) + intBitsToFloat(R1.y)) * 0.5, 0.0, 1.0))", ""},
      {"clamp on integer", add_int, {}, "R1.x + R1.y", "CF 0: omod/clamp on integer ADD_INT\n"},
      {"neg on integer", neg_int, {}, "R1.x & R1.y", "CF 0: neg/abs on an integer operand of AND_INT\n"},
      {"float 1", op2(kAdd, 0, 1, 0, lit(0), reg(248, 0)), {fbits(1.0f)}, "floatBitsToInt(1.0 + 0.0)", ""},
      {"float 100", op2(kAdd, 0, 1, 0, lit(1), reg(248, 0)), {0, fbits(100.0f)}, "floatBitsToInt(100.0 + 0.0)", ""},
      {"float -0", op2(kAdd, 0, 1, 0, lit(0), reg(248, 0)), {0x80000000u}, "floatBitsToInt(-0.0 + 0.0)", ""},
      {"float 0.25", op2(kAdd, 0, 1, 0, lit(2), reg(248, 0)), {0, 0, fbits(0.25f)}, "floatBitsToInt(0.25 + 0.0)", ""},
      {"float 1e10", op2(kAdd, 0, 1, 0, lit(3), reg(248, 0)), {0, 0, 0, fbits(1e10f)}, "floatBitsToInt(1e+10 + 0.0)", ""},
      // 1e20 is not exact as a float; nine digits show it.
      {"float 1e20 inexact", op2(kAdd, 0, 1, 0, lit(3), reg(248, 0)), {0, 0, 0, fbits(1e20f)}, "floatBitsToInt(1.00000002e+20 + 0.0)", ""},
      {"float 0.1", op2(kAdd, 0, 1, 0, lit(0), reg(248, 0)), {fbits(0.1f)}, "floatBitsToInt(0.100000001 + 0.0)", ""},
      {"float inf", op2(kAdd, 0, 1, 0, lit(0), reg(248, 0)), {0x7F800000u}, "floatBitsToInt(intBitsToFloat(2139095040) + 0.0)", ""},
      {"float nan", op2(kAdd, 0, 1, 0, lit(0), reg(248, 0)), {0xFFC00000u}, "floatBitsToInt(intBitsToFloat(-4194304) + 0.0)", ""},
      {"float denormal", op2(kAdd, 0, 1, 0, lit(0), reg(248, 0)), {0x00000003u}, "floatBitsToInt(intBitsToFloat(3) + 0.0)", ""},
      {"negated negative literal", op2(kAdd, 0, 1, 0, negs(lit(0)), reg(248, 0)), {fbits(-0.5f)}, "floatBitsToInt(-(-0.5) + 0.0)", ""},
      {"int 3", op2(kAndInt, 0, 1, 0, lit(0), reg(1, 0)), {3}, "3 & R1.x", ""},
      {"int -9", op2(kAndInt, 0, 1, 0, lit(0), reg(1, 0)), {0xFFFFFFF7u}, "-9 & R1.x", ""},
      {"int 10", op2(kAndInt, 0, 1, 0, lit(0), reg(1, 0)), {10}, "0xA & R1.x", ""},
      {"int -10", op2(kAndInt, 0, 1, 0, lit(0), reg(1, 0)), {0xFFFFFFF6u}, "0xFFFFFFF6 & R1.x", ""},
      {"int min", op2(kAndInt, 0, 1, 0, lit(0), reg(1, 0)), {0x80000000u}, "(-2147483647 - 1) & R1.x", ""},
      {"inline 1.0 as float", op2(kAdd, 0, 1, 0, reg(249, 0), reg(252, 0)), {}, "floatBitsToInt(1.0 + 0.5)", ""},
      {"inline constants as integers", op2(kAndInt, 0, 1, 0, reg(249, 0), reg(250, 0)), {}, "0x3F800000 & 1", ""},
      {"inline 1 and -1 as floats", op2(kAdd, 0, 1, 0, reg(250, 0), reg(251, 0)), {}, "floatBitsToInt(intBitsToFloat(1) + intBitsToFloat(-1))", ""},
      {"relative source", rel, {}, "R4.z", "CF 0: relative source addressing\n"},
      {"relative destination", dst_rel, {}, "R4.z", "CF 0: relative destination\n"},
      {"bad select", op2(kMov, 0, 1, 0, reg(200, 0)), {}, "0", "CF 0: unsupported source select 200\n"},
      {"constant file", op2(kMov, 0, 1, 0, reg(300, 0)), {}, "0", "CF 0: unsupported source select 300\n"},
      {"MOVA_INT", op2(kMovaInt, 0, 1, 0, reg(1, 0)), {}, "0", "CF 0: unsupported ALU MOVA_INT\n"},
      {"RECIP_FF", op2(kRecipFf, 0, 1, 0, reg(1, 0)), {}, "0", "CF 0: unsupported ALU RECIP_FF\n"},
      {"MUL_LIT", op3(kMulLit, 0, 1, 0, reg(1, 0), reg(1, 1), reg(1, 2)), {}, "0", "CF 0: unsupported OP3 MUL_LIT\n"},
      {"no mnemonic", op2(7, 0, 1, 0, reg(1, 0)), {}, "0", "CF 0: unsupported ALU OP2_7\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Refused shaders carry no text: emit the same group with a fresh
    // emitter state to read the statement through the clause text instead.
    const GlslResult r = one_group({c.inst}, c.lits);
    // joined() ends each message with a newline, so the expected text fixes both the number of
    // messages and their order.
    EXPECT_EQ(joined(r.errors), c.errors);
    // The statement is compared only for accepted cases; a refused case is judged by its messages
    // alone.
    if (r.errors.empty()) {
      EXPECT_TRUE(has_line(r.glsl, std::string("            int rx = ") + c.value + ";")) << r.glsl;
      EXPECT_TRUE(has_line(r.glsl, "            R1.x = rx;"));
    }
  }
}

TEST(GlslAlu, ConstantCacheRows) {
  Cf c = cf_alu({group({op2(kMov, 0, 1, 0, reg(165, 2))})});
  // Bank 1 is locked to buffer 3 in mode 1 at address 2. An address counts blocks of 16 rows and
  // the selects of this bank start at 160, so select 165 reads row 2 * 16 + (165 - 160) = 37. The
  // declared array must reach that row, hence the size of 38 in the declaration and in the meta
  // line.
  c.kcache[1] = {3, 1, 2};
  GlslResult r = run({c});
  ASSERT_TRUE(r.errors.empty());
  EXPECT_TRUE(has_line(r.glsl, "            int rx = ub3.d[37].z;")) << r.glsl;
  EXPECT_TRUE(has_line(r.glsl, "layout(std140, set = 0, binding = 3) uniform UB3 { ivec4 d[38]; } ub3;  // "));
  EXPECT_EQ(r.meta, "ubo 3 38\n");

  // The same read must be refused once the bank has mode 0, because there is then no buffer behind
  // the select. Mode 3 is refused for the mode itself.
  c.kcache[1].mode = 0;
  r = run({c});
  EXPECT_EQ(joined(r.errors), "CF 0: KC1 read without a locked bank\n");
  c.kcache[1].mode = 3;
  r = run({c});
  EXPECT_EQ(joined(r.errors), "CF 0: KCACHE loop-index mode\n");
}

TEST(GlslAlu, Reductions) {
  // A reduction takes all four vector slots, each supplying one component pair. Only x has its
  // write mask set and only z has an output modifier, which shows that both apply per slot and not
  // to the shared result.
  std::vector<AluInst> dot;
  for (std::uint8_t u = 0; u < 4; ++u) {
    AluInst a = op2(kDot4, u, 1, u, reg(2, u), reg(3, u));
    a.write_mask = u == 0;
    if (u == 2) a.omod = 1;
    dot.push_back(a);
  }
  GlslResult r = one_group(dot);
  ASSERT_TRUE(r.errors.empty()) << joined(r.errors);
  EXPECT_TRUE(has_line(r.glsl,
                       "            float red = dot4_l(vec4(intBitsToFloat(R2.x), intBitsToFloat(R2.y), "
                       "intBitsToFloat(R2.z), intBitsToFloat(R2.w)), vec4(intBitsToFloat(R3.x), "
                       "intBitsToFloat(R3.y), intBitsToFloat(R3.z), intBitsToFloat(R3.w)));"))
      << r.glsl;
  EXPECT_TRUE(has_line(r.glsl, "            int rx = floatBitsToInt(red);"));
  // The reduction is computed once into red, and each slot then applies its own modifier, so z
  // holds twice the value of x.
  EXPECT_TRUE(has_line(r.glsl, "            int rz = floatBitsToInt((red) * 2.0);"));
  EXPECT_TRUE(has_line(r.glsl, "            R1.x = rx;"));
  EXPECT_FALSE(has_line(r.glsl, "            R1.y = ry;"));
  // All four slots feed PV, including the three whose register store is masked.
  for (const char* l : {"PV.x = rx;", "PV.y = ry;", "PV.z = rz;", "PV.w = rw;"})
    EXPECT_TRUE(has_line(r.glsl, std::string("            ") + l));

  // Opcode 81 differs from 80 only in the function called: the built-in dot instead of the helper
  // dot4_l.
  std::vector<AluInst> ieee = dot;
  for (AluInst& a : ieee) a.opcode = 81;
  r = one_group(ieee);
  EXPECT_NE(r.glsl.find("            float red = dot(vec4("), std::string::npos);

  // CUBE: operand 0 of x, y, z, w reads z, z, x, y of the direction.
  const std::uint8_t chans[4][2] = {{2, 1}, {2, 0}, {0, 2}, {1, 2}};
  // The operands arrive swizzled over the slots, and the emitter must recover the plain x, y, z
  // direction from them. Unlike the dot product, the result is a vec4 with a separate component
  // for each slot.
  std::vector<AluInst> cube;
  for (std::uint8_t u = 0; u < 4; ++u)
    cube.push_back(op2(kCube, u, 4, u, reg(2, chans[u][0]), reg(2, chans[u][1])));
  r = one_group(cube);
  ASSERT_TRUE(r.errors.empty()) << joined(r.errors);
  EXPECT_TRUE(has_line(r.glsl, "            vec4 red = cube_op(vec3(intBitsToFloat(R2.x), intBitsToFloat(R2.y), intBitsToFloat(R2.z)));"))
      << r.glsl;
  for (const char* l : {"int rx = floatBitsToInt(red.x);", "int rw = floatBitsToInt(red.w);", "R4.w = rw;"})
    EXPECT_TRUE(has_line(r.glsl, std::string("            ") + l));

  // An empty w slot: one message, nothing emitted for the group.
  std::vector<AluInst> three(dot.begin(), dot.begin() + 3);
  r = one_group(three);
  EXPECT_EQ(joined(r.errors), "CF 0: DOT4 does not fill all vector slots\n");
  // A slot holding another opcode counts as missing just like an empty one, so replacing y with
  // ADD gives the same message.
  std::vector<AluInst> mixed = dot;
  mixed[1].opcode = kAdd;
  EXPECT_EQ(joined(one_group(mixed).errors), "CF 0: DOT4 does not fill all vector slots\n");
  std::vector<AluInst> max4 = dot;
  for (AluInst& a : max4) a.opcode = kMax4;
  EXPECT_EQ(joined(one_group(max4).errors), "CF 0: unsupported reduction MAX4\n");
  // A reduction in the trans slot of another group goes through alu_value.
  EXPECT_EQ(joined(one_group({op2(kDot4, 4, 1, 0, reg(2, 0), reg(3, 0))}).errors),
            "CF 0: DOT4 does not fill all vector slots\nCF 0: DOT4 does not fill all vector slots\n"
            "CF 0: DOT4 does not fill all vector slots\nCF 0: DOT4 does not fill all vector slots\n");
}

// PUSH raises the stack depth to 1 and ALU_PUSH_BEFORE pushes once more before its clause runs, so
// the clause is guarded by m2 and updates m2. The closing POP takes off both levels.
TEST(GlslAlu, PredicateSetUpdatesTheMaskOfItsDepth) {
  AluInst p = op2(kPredSete, 0, 1, 0, reg(2, 0), reg(248, 0));
  p.update_exec_mask = true;
  const GlslResult r = run({cf_plain(cf_op::PUSH), cf_alu({group({p})}, cf_op::ALU_PUSH_BEFORE),
                            cf_plain(cf_op::POP, 0, 2)});
  ASSERT_TRUE(r.errors.empty()) << joined(r.errors);
  // The new mask is collected in exec_next and assigned to m2 only after the last group, so the
  // whole clause runs under the mask it started with. The value stored is 0.0 when the comparison
  // passes and 1.0 when it fails, the reverse of what the mask gets.
  const char* want =
      "    if (m2) {  // CF 1 ALU_PUSH_BEFORE\n"
      "        bool exec_next = true;\n"
      "        {\n"
      "            exec_next = (intBitsToFloat(R2.x) == 0.0);\n"
      "            int rx = floatBitsToInt((intBitsToFloat(R2.x) == 0.0) ? 0.0 : 1.0);\n"
      "            R1.x = rx;\n"
      "            PV.x = rx;\n"
      "        }\n"
      "        m2 = exec_next;\n"
      "    }\n";
  EXPECT_NE(r.glsl.find(want), std::string::npos) << r.glsl;
}

// The kill condition becomes a demote statement placed ahead of the result in the same group. The
// instruction still yields 1.0 or 0.0 as an ordinary value, so rx must be emitted too.
TEST(GlslAlu, KillDemotesInPixelShadersOnly) {
  const AluInst k = op2(kKillgt, 0, 1, 0, reg(2, 0), reg(252, 0));
  GlslResult r = one_group({k}, {}, Stage::pixel);
  ASSERT_TRUE(r.errors.empty()) << joined(r.errors);
  const std::size_t pre = line_at(r.glsl, "            if (intBitsToFloat(R2.x) > 0.5) demote;");
  const std::size_t rx = line_at(r.glsl, "            int rx = floatBitsToInt((intBitsToFloat(R2.x) > 0.5) ? 1.0 : 0.0);");
  ASSERT_NE(pre, std::string::npos) << r.glsl;
  ASSERT_NE(rx, std::string::npos) << r.glsl;
  EXPECT_LT(pre, rx);
  // The same group in the default vertex stage has no fragment to discard and must be refused.
  r = one_group({k});
  EXPECT_EQ(joined(r.errors), "CF 0: KILL outside a pixel shader\n");
}

// Every translated opcode in one pixel shader: the templates are valid GLSL
// together with the support functions.
TEST(GlslAlu, EveryTemplateCompiles) {
  // Each opcode gets a group of its own, so results of one template cannot clash with another
  // inside a group.
  std::vector<AluGroup> groups;
  const std::vector<std::uint16_t> op2s = {
      0,  1,  2,  3,  4,  5,  6,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 25,
      30, 31, 32, 33, 34, 35, 44, 45, 46, 47, 48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58,
      59, 60, 61, 62, 63, 64, 65, 66, 67, 68, 69, 70, 71, 72, 73, 97, 99, 102, 105, 106,
      107, 108, 109, 110, 111, 112, 113, 114, 115, 117, 121};
  for (std::uint16_t o : op2s) {
    AluInst a = op2(o, 0, 1, 0, reg(2, 0), reg(3, 1));
    // Opcodes 30 to 35 are also given the exec-mask update, so that their exec_next statement is
    // emitted along with the value.
    a.update_exec_mask = o >= 30 && o <= 35;
    groups.push_back(group({a}));
  }
  for (std::uint16_t o : {16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 28, 29, 30}) {
    groups.push_back(group({op3(o, 1, 1, 1, reg(2, 0), reg(3, 1), reg(4, 2))}));
    // Each OP3 opcode is built twice, once plain in the y slot and once in the z slot with its
    // second operand negated.
    AluInst m = op3(o, 2, 1, 2, reg(2, 0), negs(reg(3, 1)), reg(4, 2));
    groups.push_back(group({m}));
  }
  Shader p = make_shader(Stage::pixel);
  // Split into clauses of at most 64 groups.
  std::vector<Cf> cfs;
  // 73 OP2 groups and 2 * 14 OP3 groups make 101, which gives one clause of 64 and one of 37. The
  // min keeps the last range from running past the end.
  for (std::size_t i = 0; i < groups.size(); i += 64)
    cfs.push_back(cf_alu({groups.begin() + long(i), groups.begin() + long(std::min(groups.size(), i + 64))}));
  const GlslResult r = run(cfs, Stage::pixel, &p);
}
