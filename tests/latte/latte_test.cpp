// Latte microcode decoder: field layout, units, literals, clause bounds,
// messages and the listing.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "latte/latte.h"
#include "tests/latte/fixtures.h"
#include "tests/support/latte_asm.h"

using namespace zorv::latte;
using namespace zorv::support;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Writes each word lowest byte first by shifting, so the result doesn't depend on the host's byte
// order: 0x12345678 becomes 78 56 34 12.
Bytes le_words(const std::vector<std::uint32_t>& words) {
  Bytes out;
  for (std::uint32_t w : words)
    for (int k = 0; k < 4; ++k) out.push_back(std::uint8_t(w >> (8 * k)));
  return out;
}

Program decode_bytes(const Bytes& b) { return decode(b.data(), b.size()); }

// CF word pairs.
constexpr std::uint32_t kBarrier = 1u << 31, kEop = 1u << 21;
// Second word of a plain CF with the opcode at bit 23. The barrier bit is set because the listing
// marks CFs without it as NO_BARRIER.
std::uint32_t cf_w1(unsigned op) { return kBarrier | (op << 23); }
// ALU CFs store their opcode minus 64 and their count minus one: ALU_ELSE_AFTER is 79 and goes in
// as 15, a count of 3 as 2. count must be at least 1, since 0 would wrap and set the bits above
// the field.
std::uint32_t alu_cf_w1(unsigned alu_op, unsigned count) {
  return kBarrier | ((alu_op - 64u) << 26) | ((count - 1) << 18);
}
// ALU CFs can't carry the end bit, so the word lists below put this NOP after them. Two CF pairs
// fill 16 bytes, and clause addresses count 8-byte words, which is why those lists use address 2
// for the data that follows.
constexpr std::uint32_t kNopEnd = kBarrier | kEop;  // NOP with END_OF_PROGRAM

// One ALU instruction word pair: sources as sel/chan, LAST optional.
std::vector<std::uint32_t> alu2(unsigned opcode, unsigned dst_gpr, unsigned dst_chan, unsigned sel0,
                                unsigned chan0, unsigned sel1, unsigned chan1, bool last) {
  // The sources use mirrored fields, select at bits 0 and 13 and channel at bits 10 and 23. Bit 31
  // closes the group.
  std::uint32_t w0 = sel0 | (chan0 << 10) | (sel1 << 13) | (chan1 << 23) | (last ? 1u << 31 : 0);
  // Bit 4 enables the register write.
  std::uint32_t w1 = (1u << 4) | (opcode << 7) | (dst_gpr << 21) | (dst_chan << 29);
  return {w0, w1};
}

std::vector<std::uint32_t> cat(std::vector<std::vector<std::uint32_t>> parts) {
  std::vector<std::uint32_t> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A CF takes eight bytes, so 0, 4 and 7 bytes hold none and all give the same message.
TEST(Decode, EmptyOrShortMicrocodeRunsOff) {
  for (std::size_t n : {0u, 4u, 7u}) {
    Program p = decode_bytes(Bytes(n, 0));
    EXPECT_TRUE(p.cfs.empty());
    ASSERT_EQ(p.errors.size(), 1u);
    EXPECT_EQ(p.errors[0], "CF list runs off the program end (no END_OF_PROGRAM)");
  }
  // Two NOPs without END_OF_PROGRAM keep both CFs.
  Program p = decode_bytes(le_words({0, kBarrier, 0, kBarrier}));
  // CFs read before the list runs off are kept beside the error.
  EXPECT_EQ(p.cfs.size(), 2u);
  ASSERT_EQ(p.errors.size(), 1u);
}

// Gives neighbouring fields different values, so that a wrong shift or width shows up as a wrong
// number in some field.
TEST(Decode, CfFieldLayout) {
  // Plain CF: ADDR, POP_COUNT, CF_CONST, COND, COUNT + COUNT_3, CALL_COUNT.
  const std::uint32_t w1 = (10u << 23) | 5u | (17u << 3) | (2u << 8) | (7u << 10) | (33u << 13) |
                           (1u << 19) | (1u << 22) | (1u << 30) | kEop;
  // No clause follows and the jump address is far outside the eight bytes, yet no message is
  // expected further down: the decoder leaves jump targets to the emitter's structure check.
  Program p = decode_bytes(le_words({0x12345678, w1}));
  ASSERT_EQ(p.cfs.size(), 1u);
  const Cf& c = p.cfs[0];
  EXPECT_EQ(c.kind, 0u);
  EXPECT_STREQ(c.name(), "JUMP");
  EXPECT_EQ(c.addr, 0x12345678u);
  EXPECT_EQ(c.pop_count, 5);
  EXPECT_EQ(c.cf_const, 17);
  EXPECT_EQ(c.cond, 2);
  // The fourth bit adds 8 and the stored count is one less than the real one: 7 + 8 + 1 = 16.
  EXPECT_EQ(c.count, 16u);  // COUNT 7 with COUNT_3 set
  EXPECT_EQ(c.call_count, 33);
  EXPECT_EQ(c.valid_pixel_mode, 1);
  EXPECT_EQ(c.whole_quad_mode, 1);
  EXPECT_EQ(c.barrier, 0);
  EXPECT_EQ(c.end_of_program, 1);
  // The assembler sets COUNT_3 and COUNT = 7 for a count of 16.
  Cf sixteen;
  sixteen.kind = 0;
  sixteen.op = cf_op::LOOP_START;
  sixteen.count = 16;
  // The reverse path: 16 is stored as 15, whose low three bits fill COUNT while the top bit goes
  // to COUNT_3.
  EXPECT_EQ(encode_cf(sixteen)[1], (4u << 23) | (7u << 10) | (1u << 19));

  // Export CF.
  const std::uint32_t e0 = 61u | (2u << 13) | (5u << 15) | (1u << 22) | (9u << 23) | (3u << 30);
  const std::uint32_t e1 = 0u | (1u << 3) | (4u << 6) | (7u << 9) | (0xFu << 12) | (3u << 17) |
                           kEop | kBarrier | (39u << 23);
  p = decode_bytes(le_words({e0, e1}));
  ASSERT_EQ(p.cfs.size(), 1u);
  const Cf& x = p.cfs[0];
  EXPECT_EQ(x.kind, 2u);
  EXPECT_STREQ(x.name(), "EXPORT");
  EXPECT_EQ(x.array_base, 61);
  EXPECT_EQ(x.type, 2);
  EXPECT_EQ(x.rw_gpr, 5);
  EXPECT_EQ(x.rw_rel, 1);
  EXPECT_EQ(x.index_gpr, 9);
  EXPECT_EQ(x.elem_size, 3);
  EXPECT_EQ(x.sel_x, 0);
  EXPECT_EQ(x.sel_y, 1);
  EXPECT_EQ(x.sel_z, 4);
  EXPECT_EQ(x.sel_w, 7);
  // ARRAY_SIZE covers the same twelve low bits as the four selects, and the decoder fills in both
  // readings: 1 << 3, 4 << 6 and 7 << 9 add up to 0x008 + 0x100 + 0xE00 = 0xF08.
  EXPECT_EQ(x.array_size, 0xF08u);
  EXPECT_EQ(x.comp_mask, 0xF);
  // Kept as stored, without the plus one that clause counts get.
  EXPECT_EQ(x.burst_count, 3);
  // An export has no clause, so address and count stay zero.
  EXPECT_EQ(x.addr, 0u);
  EXPECT_EQ(x.count, 0u);
  EXPECT_TRUE(p.errors.empty());

  // ALU CF: KCACHE banks, modes and addresses, COUNT, ALT_CONST.
  const std::uint32_t a0 = 2u | (3u << 22) | (4u << 26) | (1u << 30);
  const std::uint32_t a1 = 2u | (5u << 2) | (6u << 10) | (1u << 25) | alu_cf_w1(cf_op::ALU_ELSE_AFTER, 1);
  // A real one-instruction clause sits at word 2; without it the clause bounds check would add a
  // message.
  p = decode_bytes(le_words(cat({{a0, a1, 0, kNopEnd}, alu2(25, 0, 0, 0, 0, 0, 0, true)})));
  ASSERT_EQ(p.cfs.size(), 2u) << (p.errors.empty() ? "" : p.errors[0]);
  const Cf& a = p.cfs[0];
  EXPECT_EQ(a.kind, 1u);
  // The field holds 15, and the decoder adds 64 so that ALU opcodes don't collide with the plain
  // ones.
  EXPECT_EQ(a.op, 79);
  EXPECT_STREQ(a.name(), "ALU_ELSE_AFTER");
  EXPECT_EQ(a.addr, 2u);
  EXPECT_EQ(a.count, 1u);
  EXPECT_EQ(a.kcache[0].bank, 3);
  EXPECT_EQ(a.kcache[1].bank, 4);
  EXPECT_EQ(a.kcache[0].mode, 1);
  EXPECT_EQ(a.kcache[1].mode, 2);
  EXPECT_EQ(a.kcache[0].addr, 5);
  EXPECT_EQ(a.kcache[1].addr, 6);
  EXPECT_EQ(a.alt_const, 1);
  EXPECT_EQ(a.end_of_program, 0);
  EXPECT_TRUE(p.errors.empty());
}

// Decoding random words and encoding them again gives the same bits, for
// every field the decoder reads: the assembler and decoder agree bit for bit.
TEST(Decode, AssemblerRoundTripsRandomWords) {
  // The fixed seed makes a failing round repeatable.
  std::mt19937 rng(1234);
  for (int round = 0; round < 500; ++round) {
    // With LAST set the group ends after one instruction, whatever the random bits say.
    std::uint32_t w0 = rng() | (1u << 31), w1 = rng();  // LAST set
    // Random sources may select a literal, which takes up to two more 64-bit words. The clause
    // therefore counts 3 words, 1 + 2, and zeros back them. The opcode may be unknown as well, so
    // messages are not checked here, only that the group is kept.
    Program p = decode_bytes(le_words({2, alu_cf_w1(cf_op::ALU, 3), 0, kNopEnd, w0, w1, 0, 0, 0, 0}));
    ASSERT_FALSE(p.cfs.empty());
    ASSERT_FALSE(p.cfs[0].groups.empty());
    const AluInst& a = p.cfs[0].groups[0].insts[0];
    auto enc = encode_alu(a);
    EXPECT_EQ(enc[0], w0);
    EXPECT_EQ(enc[1], w1);

    // The low five bits are the instruction. 16 is SAMPLE, which makes sure the entry lands in tex
    // and not in vtx.
    std::uint32_t t0 = (rng() & ~0x1Fu) | 16u, t1 = rng(), t2 = rng();
    p = decode_bytes(le_words({2, cf_w1(cf_op::TEX), 0, kNopEnd, t0, t1, t2, 0}));
    ASSERT_EQ(p.cfs[0].tex.size(), 1u);
    auto tex = encode_tex(p.cfs[0].tex[0]);
    // The masks in this block drop the bits the decoder does not keep: for word 0 of a texture
    // fetch bit 6 and bits 25 to 31, for word 1 bit 8. Bits that do get decoded must come back
    // unchanged.
    EXPECT_EQ(tex[0], t0 & 0x01FFFFBFu);
    EXPECT_EQ(tex[1], t1 & ~(1u << 8));
    EXPECT_EQ(tex[2], t2);

    // Instruction 0 is a plain vertex fetch. A fetch fills four words, of which the last is
    // padding and isn't compared.
    std::uint32_t v0 = rng() & ~0x1Fu, v1 = rng(), v2 = rng();
    p = decode_bytes(le_words({2, cf_w1(cf_op::VTX), 0, kNopEnd, v0, v1, v2, 0}));
    ASSERT_EQ(p.cfs[0].vtx.size(), 1u);
    auto vtx = encode_vtx(p.cfs[0].vtx[0]);
    EXPECT_EQ(vtx[0], v0);
    EXPECT_EQ(vtx[1], v1 & ~(1u << 8));
    // Only the low 20 bits of the third word are decoded.
    EXPECT_EQ(vtx[2], v2 & 0xFFFFFu);
  }
}

TEST(Decode, FetchFieldsSignExtend) {
  // LOD_BIAS 0x7F and OFFSET_X/Y/Z 0x1F, 0x10, 0x0F.
  const std::uint32_t t1 = (0x7Fu << 21);
  // The offsets are five-bit two's complement, so the values hit both ends of the range: 0x10 is
  // -16, 0x0F is 15, and 0x1F is -1.
  const std::uint32_t t2 = 0x1Fu | (0x10u << 5) | (0x0Fu << 10);
  Program p = decode_bytes(le_words({2, cf_w1(cf_op::TEX), 0, kNopEnd, 16, t1, t2, 0}));
  ASSERT_EQ(p.cfs[0].tex.size(), 1u);
  const TexFetch& t = p.cfs[0].tex[0];
  EXPECT_EQ(t.lod_bias, -1);
  EXPECT_EQ(t.offset_x, -1);
  EXPECT_EQ(t.offset_y, -16);
  EXPECT_EQ(t.offset_z, 15);
  EXPECT_STREQ(t.name(), "SAMPLE");
}

// In a TEX clause the instruction number decides which list an entry joins, while in a VTX clause
// the clause type alone decides.
TEST(Decode, FetchClauseSortsTexAndVtx) {
  // A TEX clause with SAMPLE, VTX_FETCH and VTX_SEMANTIC; then TEX_INST 2.
  Program p = decode_bytes(le_words({2, cf_w1(cf_op::TEX) | (2u << 10), 0, kNopEnd,  //
                                     16, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}));
  ASSERT_TRUE(p.errors.empty()) << p.errors[0];
  // The stored count 2 means three fetches of four words each; the split into tex and vtx doesn't
  // change it.
  EXPECT_EQ(p.cfs[0].count, 3u);
  EXPECT_EQ(p.cfs[0].tex.size(), 1u);
  ASSERT_EQ(p.cfs[0].vtx.size(), 2u);
  EXPECT_EQ(p.cfs[0].vtx[1].inst, 1);

  p = decode_bytes(le_words({2, cf_w1(cf_op::TEX), 0, kNopEnd, 2, 0, 0, 0}));
  ASSERT_EQ(p.errors.size(), 1u);
  EXPECT_EQ(p.errors[0], "CF 0: unknown TEX instruction 2");
  ASSERT_EQ(p.cfs.size(), 1u);  // decoding ends after the CF with the message
  EXPECT_EQ(p.cfs[0].tex.size(), 1u);
  // The entry with the unknown number is still stored, but has no name, so code that prints names
  // has to expect null.
  EXPECT_EQ(p.cfs[0].tex[0].name(), nullptr);

  // Inside a VTX clause every instruction is a vertex fetch.
  p = decode_bytes(le_words({2, cf_w1(cf_op::VTX_TC), 0, kNopEnd, 16, 0, 0, 0}));
  EXPECT_TRUE(p.errors.empty());
  // Number 16, a SAMPLE in a TEX clause, is taken as a vertex fetch here and raises no message.
  EXPECT_EQ(p.cfs[0].vtx.size(), 1u);
}

// units lists the expected unit per instruction, 0 to 3 for x to w and 4 for t. An empty error
// means the group decodes without messages.
struct UnitCase {
  const char* what;
  std::vector<std::vector<std::uint32_t>> insts;  // one group, LAST on the last
  std::vector<unsigned> units;
  std::string error;
};

TEST(Decode, UnitAssignment) {
  // The first instruction on a channel takes that channel's unit and a second one moves to t.
  // Trans-only opcodes go straight to t even if their channel is free. A third claim finds t
  // taken, so three writes to y give units 1, 4, 4 and a message for slot 2.
  const UnitCase cases[] = {
      {"distinct channels", {alu2(25, 1, 0, 0, 0, 0, 0, false), alu2(25, 1, 3, 0, 0, 0, 0, true)}, {0, 3}, ""},
      {"same channel twice goes to t",
       {alu2(25, 1, 1, 0, 0, 0, 0, false), alu2(25, 2, 1, 0, 0, 0, 0, true)}, {1, 4}, ""},
      {"third on the channel",
       {alu2(25, 1, 1, 0, 0, 0, 0, false), alu2(25, 2, 1, 0, 0, 0, 0, false),
        alu2(25, 3, 1, 0, 0, 0, 0, true)},
       {1, 4, 4}, "CF 0 slot 2: ALU unit t used twice in one group"},
      {"trans-only takes t with x free", {alu2(102, 1, 0, 0, 0, 0, 0, true)}, {4}, ""},
      {"trans-only after t is taken",
       {alu2(25, 1, 2, 0, 0, 0, 0, false), alu2(25, 1, 2, 0, 0, 0, 0, false),
        alu2(111, 1, 0, 0, 0, 0, 0, true)},
       {2, 4, 4}, "CF 0 slot 2: ALU unit t used twice in one group"},
      {"shift is not trans-only", {alu2(114, 1, 0, 0, 0, 0, 0, true)}, {0}, ""},
  };
  for (const UnitCase& k : cases) {
    std::vector<std::uint32_t> clause;
    for (const auto& i : k.insts) clause.insert(clause.end(), i.begin(), i.end());
    Program p = decode_bytes(le_words(cat({{2, alu_cf_w1(cf_op::ALU, unsigned(k.insts.size()))}, {0, kNopEnd}, clause})));
    // The group is kept even when a unit is used twice, so the units can be compared in the
    // failing cases too.
    ASSERT_EQ(p.cfs[0].groups.size(), 1u) << k.what;
    const AluGroup& g = p.cfs[0].groups[0];
    ASSERT_EQ(g.insts.size(), k.units.size()) << k.what;
    for (std::size_t i = 0; i < k.units.size(); ++i) EXPECT_EQ(g.insts[i].unit, k.units[i]) << k.what << " " << i;
    if (k.error.empty()) {
      EXPECT_TRUE(p.errors.empty()) << k.what;
    } else {
      ASSERT_EQ(p.errors.size(), 1u) << k.what;
      EXPECT_EQ(p.errors[0], k.error);
      // Decoding stops after the CF with the message, so the closing NOP is not in the list.
      EXPECT_EQ(p.cfs.size(), 1u);
    }
  }
  // An OP3 instruction goes to its channel.
  Assembler a;
  a.alu({Group{{alu_op3(op3::MULADD, {1, 0}, gpr(0, 0), gpr(0, 1), gpr(0, 2))}}});
  a.at(a.cf(Cf{})).end_of_program = 1;
  Program p = decode_bytes(a.build());
  ASSERT_TRUE(p.errors.empty()) << p.errors[0];
  EXPECT_EQ(p.cfs[0].groups[0].insts[0].unit, 0);
  EXPECT_TRUE(p.cfs[0].groups[0].insts[0].op3);
}

TEST(Decode, LiteralsFollowTheGroup) {
  // Literal on y: one 64-bit word (two values); on w: two words (four values).
  Assembler a;
  // Each group is handed four literals, but the assembler writes only the pairs its sources reach:
  // literal(1) needs 10 and 11, literal(3) needs all four.
  a.alu({Group{{alu_op2(op2::ADD, {1, 0}, gpr(0, 0), literal(1))}, {10, 11, 12, 13}},
         Group{{alu_op2(op2::MOV, {2, 0}, literal(3))}, {20, 21, 22, 23}},
         Group{{alu_op2(op2::MOV, {3, 0}, gpr(0, 0))}}});
  a.at(a.cf(Cf{})).end_of_program = 1;
  const Bytes code = a.build();
  Program p = decode_bytes(code);
  ASSERT_TRUE(p.errors.empty()) << p.errors[0];
  const Cf& c = p.cfs[0];
  EXPECT_EQ(c.count, 6u);  // 1 + 1, 1 + 2, 1
  ASSERT_EQ(c.groups.size(), 3u);
  // The index counts 64-bit words from the clause start, literals included, so the three groups
  // begin at 0, 0 + 2 = 2 and 2 + 3 = 5.
  EXPECT_EQ(c.groups[0].index, 0u);
  // Literals that are not in the code read as zero.
  EXPECT_EQ(c.groups[0].literals, (std::array<std::uint32_t, 4>{10, 11, 0, 0}));
  EXPECT_EQ(c.groups[1].index, 2u);
  EXPECT_EQ(c.groups[1].literals, (std::array<std::uint32_t, 4>{20, 21, 22, 23}));
  EXPECT_EQ(c.groups[2].index, 5u);

  // The literal pair at exactly the clause end decodes; one word short fails.
  Assembler b;
  // literal(2) lies in the second pair, so the clause needs 1 + 2 = 3 words.
  b.alu({Group{{alu_op2(op2::MUL, {1, 0}, gpr(0, 0), literal(2))}, {1, 2, 3, 4}}});
  b.at(b.cf(Cf{})).end_of_program = 1;
  Bytes exact = b.build();
  p = decode_bytes(exact);
  ASSERT_TRUE(p.errors.empty()) << p.errors[0];
  EXPECT_EQ(p.cfs[0].count, 3u);
  Cf shorter = p.cfs[0];
  // Only the count shrinks. The literal words stay in the program, so the failure comes from the
  // clause end and not from the end of the data.
  shorter.count = 2;
  auto w = encode_cf(shorter);
  Bytes cut = exact;
  // Bytes 4 to 7 hold the second word of CF 0, where the count is stored.
  for (int k = 0; k < 4; ++k) cut[4 + k] = std::uint8_t(w[1] >> (8 * k));
  p = decode_bytes(cut);
  ASSERT_EQ(p.errors.size(), 1u);
  EXPECT_EQ(p.errors[0], "CF 0: literals past the clause end");
  // A group whose literals are cut off is dropped as a whole.
  EXPECT_TRUE(p.cfs[0].groups.empty());

  // A literal select on a source the instruction does not read needs nothing.
  Assembler n;
  // MOV reads one source, so literal(3) in the second one must not add words to the clause.
  AluInst mov = alu_op2(op2::MOV, {1, 0}, gpr(0, 0), literal(3));
  n.alu({Group{{mov}}});
  n.at(n.cf(Cf{})).end_of_program = 1;
  p = decode_bytes(n.build());
  ASSERT_TRUE(p.errors.empty()) << p.errors[0];
  EXPECT_EQ(p.cfs[0].count, 1u);
}

// cfs is the number of CFs kept, with the failing one included.
struct ErrorCase {
  const char* what;
  std::vector<std::uint32_t> words;
  std::string error;
  std::size_t cfs;
};

TEST(Decode, Messages) {
  // Bounds are given in bytes. The ALU clause at word 2 with two instructions covers 0x10 to 0x20,
  // but the program ends at 0x18. In the 64-bit case 0xFFFFFFFF * 8 is 0x7fffffff8 and 16 more
  // make 0x800000008; cut to 32 bits that end would be 8, which lies inside the 16-byte program.
  const ErrorCase cases[] = {
      {"unknown ALU CF", {0, alu_cf_w1(76, 1)}, "CF 0: unknown ALU CF instruction 0x4C", 1},
      {"ALU clause past the end", cat({{0, kBarrier}, {2, alu_cf_w1(cf_op::ALU, 2)}, {0, 0}}),
       "CF 1: ALU clause [0x10, 0x20) outside program", 2},
      {"unknown CF", {0, cf_w1(25)}, "CF 0: unknown CF instruction 0x19", 1},
      {"unknown export-range CF", {0, cf_w1(41)}, "CF 0: unknown CF instruction 0x29", 1},
      {"fetch clause past the end", {1, cf_w1(cf_op::VTX) | (1u << 10), 0, 0},
       "CF 0: fetch clause [0x8, 0x28) outside program", 1},
      // 8 * addr and 16 * count in 32 bits would wrap to a range inside the program.
      {"fetch clause bound in 64 bits", {0xFFFFFFFFu, cf_w1(cf_op::TEX), 0, kNopEnd},
       "CF 0: fetch clause [0x7fffffff8, 0x800000008) outside program", 1},
      {"group runs past the clause end",
       cat({{2, alu_cf_w1(cf_op::ALU, 1)}, {0, kNopEnd}, alu2(25, 0, 0, 0, 0, 0, 0, false)}),
       "CF 0: ALU group runs past the clause end", 1},
      {"unknown OP2", cat({{2, alu_cf_w1(cf_op::ALU, 1)}, {0, kNopEnd}, alu2(7, 0, 0, 0, 0, 0, 0, true)}),
       "CF 0 slot 0: unknown OP2 opcode 0x7", 1},
      {"unknown OP3", {2, alu_cf_w1(cf_op::ALU, 1), 0, kNopEnd, 1u << 31, (27u << 13)},
       "CF 0 slot 0: unknown OP3 opcode 0x1B", 1},
  };
  for (const ErrorCase& k : cases) {
    Program p = decode_bytes(le_words(k.words));
    // One message per program: decoding ends at the first CF that fails, so no errors follow from
    // it.
    ASSERT_EQ(p.errors.size(), 1u) << k.what;
    EXPECT_EQ(p.errors[0], k.error) << k.what;
    EXPECT_EQ(p.cfs.size(), k.cfs) << k.what;
  }
}

TEST(Disassemble, ControlFlow) {
  Assembler a;
  // After the opcode come address, pop count, condition and constant, as the first listing line
  // shows.
  a.flow(cf_op::LOOP_START_DX10, 5, 0, 1, 3);
  a.alu({Group{{alu_op2(op2::PRED_SETGT, {0, 0, false}, gpr(0, 0), constant(248))}}},
        cf_op::ALU_PUSH_BEFORE);
  a.flow(cf_op::JUMP, 4, 1);
  a.flow(cf_op::ELSE, 4, 1);
  a.flow(cf_op::POP, 5, 1);
  a.flow(cf_op::LOOP_END, 1);
  a.flow(cf_op::RETURN);
  a.end_program();
  Program p = decode_bytes(a.build());
  ASSERT_TRUE(p.errors.empty()) << p.errors[0];
  // Seven CFs fill words 0 to 6, yet the clause starts at 8, because the assembler places clauses
  // on even words. A destination that isn't written is listed as ____. The last CF is a RETURN,
  // which can hold the end bit itself, so no NOP is added.
  EXPECT_EQ(disassemble(p),
            "00 LOOP_START_DX10: ADDR(5) COND(1) CONST(3)\n"
            "01 ALU_PUSH_BEFORE: ADDR(8) CNT(1)\n"
            "      0 x: PRED_SETGT ____, R0.x, 0.0\n"
            "02 JUMP: ADDR(4) POP_CNT(1)\n"
            "03 ELSE: ADDR(4) POP_CNT(1)\n"
            "04 POP: ADDR(5) POP_CNT(1)\n"
            "05 LOOP_END: ADDR(1)\n"
            "06 RETURN END_OF_PROGRAM\n");
  // An ALU clause has no END_OF_PROGRAM bit: a NOP carries it.
  Assembler b;
  b.alu({Group{{alu_op2(op2::NOP, {0, 0, false})}}});
  b.end_program();
  p = decode_bytes(b.build());
  ASSERT_TRUE(p.errors.empty()) << p.errors[0];
  ASSERT_EQ(p.cfs.size(), 2u);
  EXPECT_EQ(p.cfs[1].op, cf_op::NOP);
}

TEST(Disassemble, ListsMessagesAfterTheCfs) {
  Program p = decode_bytes(le_words({0, kBarrier, 0, cf_w1(25)}));
  ASSERT_EQ(p.errors.size(), 1u);
  EXPECT_EQ(disassemble(p), "00 NOP\n01 ???: ADDR(0)\nERROR: CF 1: unknown CF instruction 0x19\n");
}

// Checks the name tables at gaps and edges, where a lookup has to return null instead of a
// neighbour's name, and then the opcode classes.
TEST(Tables, NamesAndClasses) {
  Cf c;
  c.op = 76;
  EXPECT_EQ(c.name(), nullptr);
  c.op = 25;
  EXPECT_EQ(c.name(), nullptr);
  c.op = 40;
  EXPECT_STREQ(c.name(), "EXPORT_DONE");
  c.op = 80;
  EXPECT_EQ(c.name(), nullptr);
  AluInst a;
  a.opcode = 121;
  EXPECT_STREQ(a.name(), "FLT_TO_UINT");
  a.opcode = 122;
  EXPECT_EQ(a.name(), nullptr);
  a.opcode = 84;
  EXPECT_EQ(a.name(), nullptr);
  a.op3 = true;
  a.opcode = 30;
  EXPECT_STREQ(a.name(), "CNDGE_INT");
  a.opcode = 11;
  EXPECT_EQ(a.name(), nullptr);
  // An OP3 instruction has three sources even when its opcode is unknown.
  EXPECT_EQ(a.num_src(), 3);
  TexFetch t;
  t.inst = 31;
  EXPECT_STREQ(t.name(), "SAMPLE_C_G_LZ");
  t.inst = 2;
  EXPECT_EQ(t.name(), nullptr);

  // The list skips 112 to 114, the shifts, which run in the channel units.
  const std::vector<unsigned> trans = {96,  97,  98,  99,  100, 101, 102, 103, 104, 105, 106, 107,
                                       108, 109, 110, 111, 115, 116, 117, 118, 119, 120, 121};
  // Walks all 2048 values of an 11-bit opcode, so an opcode wrongly put in the class is found as
  // well as one left out.
  for (unsigned op = 0; op < 2048; ++op) {
    bool expected = std::find(trans.begin(), trans.end(), op) != trans.end();
    EXPECT_EQ(is_trans_only(static_cast<std::uint16_t>(op)), expected) << op;
  }

  struct Src {
    unsigned opcode;
    int n;
  };
  AluInst o;
  // Pairs of opcode and expected source count. The unknown opcode 200 counts as two sources. A
  // wrong count would also make the decoder read literals for a source that isn't used, or miss
  // some.
  for (Src s : {Src{26, 0}, Src{16, 1}, Src{22, 1}, Src{23, 2}, Src{24, 1}, Src{25, 1}, Src{35, 2}, Src{36, 1},
                Src{39, 1}, Src{51, 1}, Src{80, 2}, Src{96, 1}, Src{111, 1}, Src{112, 2}, Src{118, 2},
                Src{119, 1}, Src{121, 1}, Src{200, 2}}) {
    o.opcode = static_cast<std::uint16_t>(s.opcode);
    EXPECT_EQ(o.num_src(), s.n) << s.opcode;
  }
  // 79 and 84 lie just outside the reduction range of 80 to 83.
  for (unsigned op : {79u, 80u, 83u, 84u}) {
    o.opcode = static_cast<std::uint16_t>(op);
    EXPECT_EQ(is_reduction(o), op >= 80 && op <= 83) << op;
  }
  o.op3 = true;
  // OP2 and OP3 number their opcodes separately, so 80 is a reduction only as OP2.
  o.opcode = 80;
  EXPECT_FALSE(is_reduction(o));
}

TEST(Disassemble, GoldenListingOfAnAssembledProgram) {
  const Bytes code = zorv::latte_fixtures::small_program();
  Program p = decode_bytes(code);
  ASSERT_TRUE(p.errors.empty()) << p.errors[0];
  // The ALU count of 5 is made of 2 instructions, then 2 more plus one word for the literal pair.
  // That is why the second group is listed at 2. The literal is printed as bits and as a float,
  // 0x3FC00000 being 1.5.
  const std::string expected =
      "00 TEX: ADDR(4) CNT(1)\n"
      "        SAMPLE R1.xyzw, R0.xyzw, t0, s0\n"
      "01 ALU: ADDR(6) CNT(5) KCACHE0(CB2:0-15)\n"
      "      0 x: MUL R1.x, R1.x, KC0[0].x\n"
      "        y: MUL R1.y, R1.y, KC0[0].y\n"
      "      2 z: ADD R2.z, R1.z, (0x3FC00000, 1.5)\n"
      "        t: RECIP_IEEE R3.x, R1.w\n"
      "02 EXPORT_DONE: PIX0, R1.xyzw END_OF_PROGRAM\n";
  EXPECT_EQ(disassemble(p), expected);
}

TEST(Disassemble, OperandsAndSuffixes) {
  Program p = decode_bytes(zorv::latte_fixtures::feature_program());
  ASSERT_TRUE(p.errors.empty()) << p.errors[0];
  // Covers the optional parts of a line. In swizzles a masked channel prints as an underscore and
  // a constant one as 0 or 1, as in R2.xyz_ and R3.xy0w. The values 1.0 and 0.5 are inline
  // constants that take no literal words, so the ALU count is just the three instructions.
  const std::string expected =
      "00 ALU: ADDR(6) CNT(3)\n"
      "      0 w: MUL*2_sat R4.w, -|R2.y|, C7.z PRED_SEL_ZERO UPDATE_PRED\n"
      "        x: KILLGT ____, 1.0[AR], KC1[3].x\n"
      "        z: CNDGE R5[AR].z, PV.x, PS, 0.5\n"
      "01 TEX: ADDR(10) CNT(1)\n"
      "        SAMPLE_LB R2.xyz_, R3.xy0w, t4, s5 LOD_BIAS(-3) OFFSET(1,0,-2) UNNORM\n"
      "02 VTX: ADDR(12) CNT(2)\n"
      "        VTX_FETCH R6.xyzw, R0.x, b130, fmt 34 num 0 off 12 swap 2 INST\n"
      "        VTX_SEMANTIC SEM9, R0.x, b131, fmt 35 num 0 off 4 swap 0 MEGA\n"
      "03 EXPORT: POS60, R7.xy01 BURST(2) NO_BARRIER\n"
      "04 POP: ADDR(9) POP_CNT(1) END_OF_PROGRAM\n";
  EXPECT_EQ(disassemble(p), expected);
}

}  // namespace
