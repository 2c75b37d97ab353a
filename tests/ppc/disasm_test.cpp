// The guest-code disassembler: decoding of every instruction, the printed
// forms, and a cross-check against binutils' PowerPC objdump.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "ppc/disasm.h"

using namespace zorv::ppc;

namespace {

// Checks decode and format on 32-bit PowerPC words from several independent sides: hand-written
// lines of text, single fields of the decoded record, one word for each op in a table, ten million
// random words, and the names another disassembler prints for the same words. A word goes through
// decode into an Insn, and format turns that record and an address into text; this helper joins
// the two steps. P and X build words from opcode numbers where the operands matter less. The tests
// share only constant data, so their order is free, but the last one needs an external program.
std::string dis(std::uint32_t word, std::uint32_t address = 0) { return format(decode(word), address); }

// The primary opcode is the top six bits of the word, so it must stay below 64; P(31) is
// 0x7C000000.
constexpr std::uint32_t P(unsigned primary) { return primary << 26; }
// The extended opcode starts one bit up because bit 0 is left for the record or link flag. X(31,
// 266) is 0x7C000000 | 0x214 = 0x7C000214, which is add with all registers zero; tests OR operand
// fields and flag bits on top.
constexpr std::uint32_t X(unsigned primary, unsigned xo) { return P(primary) | (xo << 1); }

// A word paired with the op it must decode to. Operand fields and optional flags are left zero so
// the printed line starts with the bare mnemonic. The rows for stwcx_ and sc add a low bit by hand
// because it belongs to their encoding.
struct Canon {
  Op op;
  std::uint32_t word;
};

// One encoding of each instruction, written from the instruction set's
// opcode map (primary opcode, then the extended opcode in its field).
const std::vector<Canon> kCanon = {
    {Op::add, X(31, 266)}, {Op::addc, X(31, 10)}, {Op::adde, X(31, 138)}, {Op::addi, P(14)},
    {Op::addic, P(12)}, {Op::addic_, P(13)}, {Op::addis, P(15)}, {Op::addme, X(31, 234)},
    {Op::addze, X(31, 202)}, {Op::divw, X(31, 491)}, {Op::divwu, X(31, 459)}, {Op::mulhw, X(31, 75)},
    {Op::mulhwu, X(31, 11)}, {Op::mulli, P(7)}, {Op::mullw, X(31, 235)}, {Op::neg, X(31, 104)},
    {Op::subf, X(31, 40)}, {Op::subfc, X(31, 8)}, {Op::subfe, X(31, 136)}, {Op::subfic, P(8)},
    {Op::subfme, X(31, 232)}, {Op::subfze, X(31, 200)}, {Op::cmp, X(31, 0)}, {Op::cmpi, P(11)},
    {Op::cmpl, X(31, 32)}, {Op::cmpli, P(10)}, {Op::tw, X(31, 4)}, {Op::twi, P(3)},
    {Op::and_, X(31, 28)}, {Op::andc, X(31, 60)}, {Op::andi_, P(28)}, {Op::andis_, P(29)},
    {Op::cntlzw, X(31, 26)}, {Op::eqv, X(31, 284)}, {Op::extsb, X(31, 954)}, {Op::extsh, X(31, 922)},
    {Op::nand, X(31, 476)}, {Op::nor, X(31, 124)}, {Op::or_, X(31, 444)}, {Op::orc, X(31, 412)},
    {Op::ori, P(24)}, {Op::oris, P(25)}, {Op::xor_, X(31, 316)}, {Op::xori, P(26)},
    {Op::xoris, P(27)}, {Op::rlwimi, P(20)}, {Op::rlwinm, P(21)}, {Op::rlwnm, P(23)},
    {Op::slw, X(31, 24)}, {Op::sraw, X(31, 792)}, {Op::srawi, X(31, 824)}, {Op::srw, X(31, 536)},
    {Op::b, P(18)}, {Op::bc, P(16)}, {Op::bcctr, X(19, 528)}, {Op::bclr, X(19, 16)},
    {Op::crand, X(19, 257)}, {Op::crandc, X(19, 129)}, {Op::creqv, X(19, 289)}, {Op::crnand, X(19, 225)},
    {Op::crnor, X(19, 33)}, {Op::cror, X(19, 449)}, {Op::crorc, X(19, 417)}, {Op::crxor, X(19, 193)},
    {Op::mcrf, X(19, 0)}, {Op::mcrxr, X(31, 512)}, {Op::mfcr, X(31, 19)}, {Op::mtcrf, X(31, 144)},
    {Op::lbz, P(34)}, {Op::lbzu, P(35)}, {Op::lbzux, X(31, 119)}, {Op::lbzx, X(31, 87)},
    {Op::lha, P(42)}, {Op::lhau, P(43)}, {Op::lhaux, X(31, 375)}, {Op::lhax, X(31, 343)},
    {Op::lhbrx, X(31, 790)}, {Op::lhz, P(40)}, {Op::lhzu, P(41)}, {Op::lhzux, X(31, 311)},
    {Op::lhzx, X(31, 279)}, {Op::lmw, P(46)}, {Op::lswi, X(31, 597)}, {Op::lswx, X(31, 533)},
    {Op::lwarx, X(31, 20)}, {Op::lwbrx, X(31, 534)}, {Op::lwz, P(32)}, {Op::lwzu, P(33)},
    {Op::lwzux, X(31, 55)}, {Op::lwzx, X(31, 23)}, {Op::stb, P(38)}, {Op::stbu, P(39)},
    {Op::stbux, X(31, 247)}, {Op::stbx, X(31, 215)}, {Op::sth, P(44)}, {Op::sthbrx, X(31, 918)},
    {Op::sthu, P(45)}, {Op::sthux, X(31, 439)}, {Op::sthx, X(31, 407)}, {Op::stmw, P(47)},
    {Op::stswi, X(31, 725)}, {Op::stswx, X(31, 661)}, {Op::stw, P(36)}, {Op::stwbrx, X(31, 662)},
    {Op::stwcx_, X(31, 150) | 1}, {Op::stwu, P(37)}, {Op::stwux, X(31, 183)}, {Op::stwx, X(31, 151)},
    {Op::lfd, P(50)}, {Op::lfdu, P(51)}, {Op::lfdux, X(31, 631)}, {Op::lfdx, X(31, 599)},
    {Op::lfs, P(48)}, {Op::lfsu, P(49)}, {Op::lfsux, X(31, 567)}, {Op::lfsx, X(31, 535)},
    {Op::stfd, P(54)}, {Op::stfdu, P(55)}, {Op::stfdux, X(31, 759)}, {Op::stfdx, X(31, 727)},
    {Op::stfiwx, X(31, 983)}, {Op::stfs, P(52)}, {Op::stfsu, P(53)}, {Op::stfsux, X(31, 695)},
    {Op::stfsx, X(31, 663)}, {Op::fabs, X(63, 264)}, {Op::fadd, X(63, 21)}, {Op::fadds, X(59, 21)},
    {Op::fcmpo, X(63, 32)}, {Op::fcmpu, X(63, 0)}, {Op::fctiw, X(63, 14)}, {Op::fctiwz, X(63, 15)},
    {Op::fdiv, X(63, 18)}, {Op::fdivs, X(59, 18)}, {Op::fmadd, X(63, 29)}, {Op::fmadds, X(59, 29)},
    {Op::fmr, X(63, 72)}, {Op::fmsub, X(63, 28)}, {Op::fmsubs, X(59, 28)}, {Op::fmul, X(63, 25)},
    {Op::fmuls, X(59, 25)}, {Op::fnabs, X(63, 136)}, {Op::fneg, X(63, 40)}, {Op::fnmadd, X(63, 31)},
    {Op::fnmadds, X(59, 31)}, {Op::fnmsub, X(63, 30)}, {Op::fnmsubs, X(59, 30)}, {Op::fres, X(59, 24)},
    {Op::frsp, X(63, 12)}, {Op::frsqrte, X(63, 26)}, {Op::fsel, X(63, 23)}, {Op::fsqrt, X(63, 22)},
    {Op::fsqrts, X(59, 22)}, {Op::fsub, X(63, 20)}, {Op::fsubs, X(59, 20)}, {Op::mcrfs, X(63, 64)},
    {Op::mffs, X(63, 583)}, {Op::mtfsb0, X(63, 70)}, {Op::mtfsb1, X(63, 38)}, {Op::mtfsf, X(63, 711)},
    {Op::mtfsfi, X(63, 134)}, {Op::psq_l, P(56)}, {Op::psq_lu, P(57)}, {Op::psq_lux, X(4, 38)},
    {Op::psq_lx, X(4, 6)}, {Op::psq_st, P(60)}, {Op::psq_stu, P(61)}, {Op::psq_stux, X(4, 39)},
    {Op::psq_stx, X(4, 7)}, {Op::ps_abs, X(4, 264)}, {Op::ps_add, X(4, 21)}, {Op::ps_cmpo0, X(4, 32)},
    {Op::ps_cmpo1, X(4, 96)}, {Op::ps_cmpu0, X(4, 0)}, {Op::ps_cmpu1, X(4, 64)}, {Op::ps_div, X(4, 18)},
    {Op::ps_madd, X(4, 29)}, {Op::ps_madds0, X(4, 14)}, {Op::ps_madds1, X(4, 15)}, {Op::ps_merge00, X(4, 528)},
    {Op::ps_merge01, X(4, 560)}, {Op::ps_merge10, X(4, 592)}, {Op::ps_merge11, X(4, 624)}, {Op::ps_mr, X(4, 72)},
    {Op::ps_msub, X(4, 28)}, {Op::ps_mul, X(4, 25)}, {Op::ps_muls0, X(4, 12)}, {Op::ps_muls1, X(4, 13)},
    {Op::ps_nabs, X(4, 136)}, {Op::ps_neg, X(4, 40)}, {Op::ps_nmadd, X(4, 31)}, {Op::ps_nmsub, X(4, 30)},
    {Op::ps_res, X(4, 24)}, {Op::ps_rsqrte, X(4, 26)}, {Op::ps_sel, X(4, 23)}, {Op::ps_sub, X(4, 20)},
    {Op::ps_sum0, X(4, 10)}, {Op::ps_sum1, X(4, 11)}, {Op::dcbf, X(31, 86)}, {Op::dcbi, X(31, 470)},
    {Op::dcbst, X(31, 54)}, {Op::dcbt, X(31, 278)}, {Op::dcbtst, X(31, 246)}, {Op::dcbz, X(31, 1014)},
    {Op::dcbz_l, X(4, 1014)}, {Op::eciwx, X(31, 310)}, {Op::ecowx, X(31, 438)}, {Op::eieio, X(31, 854)},
    {Op::icbi, X(31, 982)}, {Op::isync, X(19, 150)}, {Op::mfmsr, X(31, 83)}, {Op::mfspr, X(31, 339)},
    {Op::mfsr, X(31, 595)}, {Op::mfsrin, X(31, 659)}, {Op::mftb, X(31, 371)}, {Op::mtmsr, X(31, 146)},
    {Op::mtspr, X(31, 467)}, {Op::mtsr, X(31, 210)}, {Op::mtsrin, X(31, 242)}, {Op::rfi, X(19, 50)},
    {Op::sc, P(17) | 2}, {Op::sync, X(31, 598)}, {Op::tlbie, X(31, 306)}, {Op::tlbsync, X(31, 566)},
};

TEST(Disasm, WordTable) {
  struct Case {
    std::uint32_t word;
    // Matters for relative branches: a displacement of 0x20 at 0x02000000 prints as 0x2000020. The
    // absolute bla row uses the same address, yet its target is the displacement alone.
    std::uint32_t address;
    const char* text;
  };
  // The expected text uses base mnemonics, not simplified ones, so 0x60000000 is an ori and not a
  // nop. Suffixes are appended in a fixed order: in 0x7C632E15 the low eleven bits, 0x615, are
  // 0x214 for add, 0x400 for overflow enable and 1 for record, which gives "addo." with the o
  // before the dot.
  const Case cases[] = {
      {0x00000000, 0, ".long 0x00000000"},
      {0x4E800020, 0, "bclr 20,0"},
      {0x7C0802A6, 0, "mfspr r0,8"},
      {0x60000000, 0, "ori r0,r0,0x0"},
      {0x8061FFF8, 0, "lwz r3,-0x8(r1)"},
      {0x48000021, 0x02000000, "bl 0x2000020"},
      {0x3C60FFFF, 0, "addis r3,r0,-0x1"},
      {0x7C632E15, 0, "addo. r3,r3,r5"},
      // More of the printed forms.
      {0x7C0007FE, 0, ".long 0x7c0007fe"},          // primary 31, unlisted extended opcode
      {0x4BFFFFFF, 0x02000000, "bla 0xfffffffc"},   // absolute, negative displacement, link
      {0x4BFFFFF0, 0x02000000, "b 0x1fffff0"},      // backwards relative branch
      {0x4BFFFFF8, 0x00000004, "b 0xfffffffc"},     // relative target wraps modulo 2^32
      {0x6463FFFF, 0, "oris r3,r3,0xffff"},         // UIMM stays unsigned
      {0x7C60192D, 0, "stwcx. r3,r0,r3"},           // one dot only
      {0x7C0004AC | (7u << 21) | (3u << 11), 0, "sync"},  // reserved bits ignored
      {0x4182000C, 0x100, "bc 12,2,0x10c"},
      {0x4E800421, 0, "bcctrl 20,0"},
      {0x2C030000, 0, "cmpi 0,0,r3,0x0"},
      {0x2BBF8000, 0, "cmpli 7,1,r31,0x8000"},
      {0x2F9FFFFF, 0, "cmpi 7,0,r31,-0x1"},
      {0x7F83F000, 0, "cmp 7,0,r3,r30"},
      {0x5463103A, 0, "rlwinm r3,r3,2,0,29"},
      {0x5064442F, 0, "rlwimi. r4,r3,8,16,23"},
      {0x5C63283E, 0, "rlwnm r3,r3,r5,0,31"},
      {0x7C632670, 0, "srawi r3,r3,4"},
      {0x7C691B78, 0, "or r9,r3,r3"},
      {0x7C630034, 0, "cntlzw r3,r3"},
      {0x7C8300D0, 0, "neg r4,r3"},
      {0x7C6802A6, 0, "mfspr r3,8"},
      {0x7C0903A6, 0, "mtspr 9,r0"},
      {0x7C6C42E6, 0, "mftb r3,268"},
      {0x7C000026, 0, "mfcr r0"},
      {0x7C6FF120, 0, "mtcrf 0xff,r3"},
      {0x9421FFE0, 0, "stwu r1,-0x20(r1)"},
      {0xBF61000C, 0, "stmw r27,0xc(r1)"},
      {0xC0230004, 0, "lfs f1,0x4(r3)"},
      {0x7C23242E, 0, "lfsx f1,r3,r4"},
      {0x7C2327AE, 0, "stfiwx f1,r3,r4"},
      {0x7CA304AA, 0, "lswi r5,r3,0"},
      {0xFC20082A, 0, "fadd f1,f0,f1"},
      {0xEC2000F2, 0, "fmuls f1,f0,f3"},
      {0xFC2118FA, 0, "fmadd f1,f1,f3,f3"},
      {0xFC400A11, 0, "fabs. f2,f1"},
      {0xFF810000, 0, "fcmpu 7,f1,f0"},
      {0xFC00048E, 0, "mffs f0"},
      {0xFDFE058E, 0, "mtfsf 0xff,f0"},
      {0xFF80710D, 0, "mtfsfi. 7,7"},
      {0xFFA0008C, 0, "mtfsb0 29"},
      {0xFC1C0080, 0, "mcrfs 0,7"},
      {0xE0236008, 0, "psq_l f1,0x8(r3),0,6"},
      {0xF0230FF8, 0, "psq_st f1,-0x8(r3),0,0"},
      {0xF023FFF8, 0, "psq_st f1,-0x8(r3),1,7"},
      {0xE423AFFF, 0, "psq_lu f1,-0x1(r3),1,2"},
      {0x1023220C, 0, "psq_lx f1,r3,r4,0,4"},
      {0x1023264E, 0, "psq_stux f1,r3,r4,1,4"},
      {0x1022182A, 0, "ps_add f1,f2,f3"},
      {0x102200F2, 0, "ps_mul f1,f2,f3"},
      {0x102220FB, 0, "ps_madd. f1,f2,f3,f4"},
      {0x10221C20, 0, "ps_merge00 f1,f2,f3"},
      {0x10201090, 0, "ps_mr f1,f2"},
      {0x11811800, 0, "ps_cmpu0 3,f1,f3"},
      {0x100327EC, 0, "dcbz_l r3,r4"},
      {0x7C0327EC, 0, "dcbz r3,r4"},
      {0x4C00012C, 0, "isync"},
      {0x44000002, 0, "sc"},
      {0x4C000064, 0, "rfi"},
      {0x7C0004AC, 0, "sync"},
      {0x7C00046C, 0, "tlbsync"},
      {0x7C001A64, 0, "tlbie r3"},
      {0x7C6004A6 | (5u << 16), 0, "mfsr r3,5"},
      {0x7C6001A4 | (17u << 16), 0, "mtsr 1,r3"},   // SR is the low four bits of the field
      {0x4C221B82, 0, "cror 1,2,3"},
      {0x4F9C0000, 0, "mcrf 7,7"},
      {0x7F800400, 0, "mcrxr 7"},
      {0x0C030010, 0, "twi 0,r3,0x10"},
      {0x7E832008, 0, "tw 20,r3,r4"},
      {0x1022192C, 0, ".long 0x1022192c"},  // paired singles: 5-bit 22, nothing in the 6- and 10-bit fields
  };
  // A failed EXPECT does not end the loop, so one run reports every wrong row.
  for (const Case& c : cases) {
    EXPECT_EQ(dis(c.word, c.address), c.text) << std::hex << c.word;
  }
}

TEST(Disasm, InvalidPrimaryOpcodes) {
  // These ten primary opcodes have no instruction in the decoder, whatever the other 26 bits hold.
  for (unsigned p : {0u, 1u, 2u, 5u, 6u, 9u, 22u, 30u, 58u, 62u}) {
    // The filler gives the fields recognisable values below the primary opcode: d = 5, a = 5, b =
    // 30, c = 0 and e = 6. A decoder that left them zero or mixed up their positions would fail
    // the comparison below.
    const std::uint32_t word = P(p) | 0x00A5F00Du;
    const Insn in = decode(word);
    EXPECT_EQ(in.op, Op::invalid) << p;
    // Only the word and the five fields are filled in.
    Insn expect;
    // The expected record starts from a default Insn, so an immediate, mask or flag that decode
    // set for an unknown word would show up as a difference.
    expect.word = word;
    expect.d = (word >> 21) & 31;
    expect.a = (word >> 16) & 31;
    expect.b = (word >> 11) & 31;
    expect.c = (word >> 6) & 31;
    expect.e = (word >> 1) & 31;
    EXPECT_EQ(in, expect) << p;
    // The text is 16 characters plus the terminator, so 32 bytes are enough; the zero padding
    // matters because primary opcode 0 gives leading zeros.
    char text[32];
    std::snprintf(text, sizeof text, ".long 0x%08x", word);
    EXPECT_EQ(format(in, 0), text);
  }
}

TEST(Disasm, EveryOpHasOneCanonicalWord) {
  // Collects the ops met so far, so a repeated row is caught here and the final count is a count
  // of distinct ops.
  std::set<Op> seen;
  for (const Canon& c : kCanon) {
    EXPECT_TRUE(seen.insert(c.op).second) << mnemonic(c.op);
    const Insn in = decode(c.word);
    EXPECT_EQ(in.op, c.op) << std::hex << c.word << " " << mnemonic(c.op);
    // The printed line starts with the mnemonic.
    const std::string text = format(in, 0);
    // Instructions without operands, such as isync, print no space. find then returns npos, and
    // substr takes the whole line as the mnemonic.
    const std::string first = text.substr(0, text.find(' '));
    EXPECT_EQ(first, mnemonic(c.op)) << text;
  }
  // Equals the numeric value of tlbsync checked in the Mnemonics test, with value 0 left for the
  // invalid entry. Adding or dropping a row in kCanon changes this number.
  EXPECT_EQ(seen.size(), 224u);
}

TEST(Disasm, Mnemonics) {
  EXPECT_STREQ(kMnemonics[0], "(invalid)");
  EXPECT_STREQ(mnemonic(Op::invalid), "(invalid)");
  EXPECT_STREQ(mnemonic(Op::add), "add");
  EXPECT_STREQ(mnemonic(Op::addic_), "addic.");
  EXPECT_STREQ(mnemonic(Op::tlbsync), "tlbsync");
  // These two pin the enum's numbering as well as its names. Inserting an op before them shifts
  // the values and fails here, even if the mnemonic table was kept in step.
  EXPECT_EQ(static_cast<int>(Op::tlbsync), 224);
  EXPECT_EQ(static_cast<int>(Op::mfspr), 212);
  // Values outside the table are guarded.
  EXPECT_STREQ(mnemonic(static_cast<Op>(225)), "(invalid)");
  // 225 is the first value past tlbsync and 0xFFFF is far beyond it, so the guard has to be a
  // range check and not a test for one special value.
  EXPECT_STREQ(mnemonic(static_cast<Op>(0xFFFF)), "(invalid)");
}

TEST(Disasm, Fields) {
  // b: 26-bit displacement, sign-extended; aa and lk.
  Insn in = decode(0x4BFFFFFF);
  // The low 26 bits are 0x3FFFFFF. Bits 1 and 0 are taken out as aa and lk, and the remaining
  // 0x3FFFFFC sign-extends to -4, so the flags must be masked off before the displacement is used.
  EXPECT_EQ(in.op, Op::b);
  EXPECT_EQ(in.imm, -4);
  EXPECT_TRUE(in.aa);
  EXPECT_TRUE(in.lk);
  EXPECT_FALSE(in.rc);
  // bc: 16-bit displacement.
  in = decode(0x4082FFF8);
  // The low half is 0xFFF8, which is -8 with both flag bits clear. The branch condition operands
  // have no fields of their own here; they are read from d and a.
  EXPECT_EQ(in.imm, -8);
  EXPECT_EQ(in.d, 4);
  EXPECT_EQ(in.a, 2);
  // mtcrf CRM and mtfsf FM.
  EXPECT_EQ(decode(0x7C681120).mask, 0x81);
  // The two masks lie at different places: mtcrf has its eight bits from bit 12 up, while mtfsf
  // has them from bit 17 up. Both end in the same mask member.
  EXPECT_EQ(decode(X(63, 711) | (0x5Au << 17)).mask, 0x5A);
  // psq_l: 12-bit displacement, I and W.
  in = decode(0xE023F800 | 0x0ABC);
  // The low half of the word is 0xFABC: its top bit is w, the next three bits give 7 for gqr, and
  // the last twelve are the displacement. Sign-extending 16 bits, as for lwz, would mix w and gqr
  // into the offset.
  EXPECT_EQ(in.op, Op::psq_l);
  EXPECT_EQ(in.imm, -0x544);  // 0x8ABC low 12 bits = 0xABC, sign-extended
  EXPECT_EQ(in.gqr, 7);
  EXPECT_TRUE(in.w);
  // psq_lx: I at bits 7-9, W at bit 10.
  in = decode(X(4, 6) | (5u << 7) | (1u << 10));
  // The w and gqr bits lie directly above a six-bit extended opcode. The decoder therefore has to
  // match psq_lx on bits 1 to 6 alone; a ten-bit match would reject this word.
  EXPECT_EQ(in.op, Op::psq_lx);
  EXPECT_EQ(in.gqr, 5);
  EXPECT_TRUE(in.w);
  EXPECT_FALSE(in.rc);
  // mfspr: the halves of the split field swapped back (LR = 8, CTR = 9, TBL = 268).
  EXPECT_EQ(decode(0x7C6C42E6).spr, 268);
  // The halves here are 26 and 8, giving 8 * 32 + 26 = 282.
  EXPECT_EQ(decode(0x7C1A43A6).spr, 282);
  // Zero-extended immediates; sign-extended ones.
  EXPECT_EQ(decode(0x7063FFFF).imm, 0xFFFF);  // andi.
  EXPECT_EQ(decode(0x3863FFFF).imm, -1);      // addi
  EXPECT_EQ(decode(0x2803FFFF).imm, 0xFFFF);  // cmpli
  EXPECT_EQ(decode(0x2C03FFFF).imm, -1);      // cmpi
  // crfd and crfs.
  in = decode(0x4F9C0000);
  EXPECT_EQ(in.crfd, 7);
  EXPECT_EQ(in.crfs, 7);
  // The record bit is not taken where the instruction has none.
  EXPECT_FALSE(decode(0xFF810001).rc);                  // fcmpu
  EXPECT_FALSE(decode(X(4, 1014) | 1).rc);              // dcbz_l
  // The dot is already part of this mnemonic. If rc were also set, format would have a second dot
  // to print, which the stwcx. row in WordTable rules out.
  EXPECT_FALSE(decode(X(31, 150) | 1).rc);              // stwcx.
  // Bit 0 is the lowest bit of the displacement here, so an odd offset must not look like a record
  // form.
  EXPECT_FALSE(decode(0x80610001).rc);                  // lwz
  EXPECT_TRUE(decode(X(31, 28) | 1).rc);                // and.
  EXPECT_TRUE(decode(X(4, 21) | 1).rc);                 // ps_add.
  EXPECT_TRUE(decode(X(63, 583) | 1).rc);               // mffs.
  // The overflow-enable bit is only for the 9-bit arithmetic.
  EXPECT_TRUE(decode(X(31, 266) | (1u << 10)).oe);
  EXPECT_FALSE(decode(X(31, 28) | (1u << 10)).oe);      // 28 | 512 -> 540, not listed; and stays invalid
  // With both flags set on mullw, the o comes before the dot, as in the addo. row of WordTable.
  EXPECT_EQ(dis(X(31, 235) | (1u << 10) | 1), "mullwo. r0,r0,r0");
}

// Every word decodes and every record formats; a record's text is never empty
// and stays short.
TEST(Disasm, TenMillionRandomWords) {
  // A fixed seed makes the sequence the same on each run, so a failing word can be reproduced.
  std::mt19937 rng(12345);
  std::uint64_t invalid = 0;
  std::size_t longest = 0;
  for (int i = 0; i < 10'000'000; ++i) {
    const std::uint32_t word = static_cast<std::uint32_t>(rng());
    const Insn in = decode(word);
    // ASSERT stops at the first bad word; with ten million rounds, EXPECT could flood the log.
    ASSERT_EQ(in.word, word);
    // The address advances by four for each word and stays below 40,000,000, so the multiplication
    // cannot wrap.
    const std::string text = format(in, static_cast<std::uint32_t>(i) * 4u);
    ASSERT_FALSE(text.empty());
    if (in.op == Op::invalid) ++invalid;
    if (text.size() > longest) longest = text.size();
  }
  // Both kinds of result must occur, otherwise the loop would have exercised only one path of
  // decode and format.
  EXPECT_GT(invalid, 0u);
  EXPECT_LT(invalid, 10'000'000u);
  EXPECT_LT(longest, 64u);
}

// Cross-check with binutils' objdump for the 750CL in raw form: for every
// primary opcode and every extended opcode value, where objdump names an
// instruction our decoder names the same one. (objdump checks reserved bits
// and knows a few supervisor instructions the guest processor lacks, so its
// ".long" lines are not compared.)
TEST(Disasm, MnemonicsAgreeWithObjdump) {
  const char* tool = "powerpc-linux-gnu-objdump";
  // The process id keeps test processes that run at the same time from overwriting each other's
  // input.
  const auto dir = std::filesystem::temp_directory_path() /
                   ("zorv_disasm_" + std::to_string(static_cast<long>(::getpid())));
  std::filesystem::create_directories(dir);
  const auto bin = dir / "words.bin";
  std::vector<std::uint32_t> words;
  std::mt19937 rng(7);
  for (unsigned p = 0; p < 64; ++p) {
    // x runs over the low eleven bits, which hold the ten-bit extended opcode and the record bit.
    // With 64 primary opcodes and two words per value this makes 64 * 2048 * 2 = 262,144 words.
    for (unsigned x = 0; x < 2048; ++x) {
      words.push_back(P(p) | x);                                   // clean fields
      // The mask covers bits 11 to 25, so random operands cannot disturb the primary opcode or x.
      words.push_back(P(p) | (static_cast<std::uint32_t>(rng()) & 0x03FFF800u) | x);  // random fields
    }
  }
  {
    // The inner scope closes and flushes the file before objdump opens it.
    std::ofstream out(bin, std::ios::binary);
    for (std::uint32_t w : words) {
      // Bytes are written highest first, whatever the host's byte order, to match the -EB option
      // below.
      const unsigned char be[4] = {static_cast<unsigned char>(w >> 24), static_cast<unsigned char>(w >> 16),
                                   static_cast<unsigned char>(w >> 8), static_cast<unsigned char>(w)};
      out.write(reinterpret_cast<const char*>(be), 4);
    }
  }
  // The raw option turns off simplified mnemonics, which format does not print either. Error
  // output is merged into the pipe, where the line filter below drops it unless it looks like a
  // listing line.
  const std::string cmd = std::string(tool) + " -D -b binary -m powerpc -EB -M750cl,raw " + bin.string() + " 2>&1";
  FILE* pipe = ::popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::map<std::uint32_t, std::string> names;  // offset -> objdump's mnemonic
  char line[512];
  while (std::fgets(line, sizeof line, pipe)) {
    // "     1c:\t7c 00 02 14 \tadd     r0,r0,r0"
    const char* colon = std::strchr(line, ':');
    const char* tab2 = colon ? std::strchr(colon + 2, '\t') : nullptr;
    // A listing line has a tab right after the colon and another after the hex bytes; headings
    // such as the file format line do not, and are skipped.
    if (!colon || !tab2 || colon[1] != '\t') continue;
    char* end = nullptr;
    const unsigned long off = std::strtoul(line, &end, 16);
    // The text before the colon must be a hex number as a whole. strtoul skips the leading blanks
    // and must stop exactly at the colon.
    if (end != colon) continue;
    std::string rest(tab2 + 1);
    // The newline is among the delimiters because an instruction without operands ends the line
    // directly after its name.
    names[static_cast<std::uint32_t>(off)] = rest.substr(0, rest.find_first_of(" \t\n"));
  }
  const int status = ::pclose(pipe);
  // Removal comes before the assertion on the exit status, which would leave the test early and
  // keep the directory behind.
  std::filesystem::remove_all(dir);
  ASSERT_EQ(status, 0) << tool << " is needed (binutils-powerpc-linux-gnu)";
  // Every word needs its own listing line. Without this check, a change in objdump's output format
  // could leave gaps that map lookup below would fill with empty names.
  ASSERT_EQ(names.size(), words.size());
  // Instructions objdump names but the decoder does not list, so their names are not compared.
  const std::set<std::string> unknown_here = {"tlbia", "tlbld", "tlbli"};
  std::size_t compared = 0;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& theirs = names[static_cast<std::uint32_t>(i * 4)];
    if (theirs == ".long" || unknown_here.count(theirs)) continue;
    const std::string ours = dis(words[i], static_cast<std::uint32_t>(i * 4));
    EXPECT_EQ(ours.substr(0, ours.find(' ')), theirs) << std::hex << words[i];
    ++compared;
  }
  // Guards against passing with hardly anything compared, for example if objdump answered ".long"
  // for nearly all words.
  EXPECT_GT(compared, 100000u);
}

}  // namespace
