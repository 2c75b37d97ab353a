// A small disassembler for guest code: the 32-bit PowerPC instruction set of
// the guest processor with its paired-single extension. decode() splits one
// instruction word into its fields, format() prints the record as one line of
// assembly in the basic form of each instruction (no simplified mnemonics).
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>

namespace zorv::ppc {

enum class Op : std::uint16_t {
  invalid = 0,
  add, addc, adde, addi, addic, addic_, addis, addme, addze, divw,
  divwu, mulhw, mulhwu, mulli, mullw, neg, subf, subfc, subfe, subfic,
  subfme, subfze, cmp, cmpi, cmpl, cmpli, tw, twi, and_, andc,
  andi_, andis_, cntlzw, eqv, extsb, extsh, nand, nor, or_, orc,
  ori, oris, xor_, xori, xoris, rlwimi, rlwinm, rlwnm, slw, sraw,
  srawi, srw, b, bc, bcctr, bclr, crand, crandc, creqv, crnand,
  crnor, cror, crorc, crxor, mcrf, mcrxr, mfcr, mtcrf, lbz, lbzu,
  lbzux, lbzx, lha, lhau, lhaux, lhax, lhbrx, lhz, lhzu, lhzux,
  lhzx, lmw, lswi, lswx, lwarx, lwbrx, lwz, lwzu, lwzux, lwzx,
  stb, stbu, stbux, stbx, sth, sthbrx, sthu, sthux, sthx, stmw,
  stswi, stswx, stw, stwbrx, stwcx_, stwu, stwux, stwx, lfd, lfdu,
  lfdux, lfdx, lfs, lfsu, lfsux, lfsx, stfd, stfdu, stfdux, stfdx,
  stfiwx, stfs, stfsu, stfsux, stfsx, fabs, fadd, fadds, fcmpo, fcmpu,
  fctiw, fctiwz, fdiv, fdivs, fmadd, fmadds, fmr, fmsub, fmsubs, fmul,
  fmuls, fnabs, fneg, fnmadd, fnmadds, fnmsub, fnmsubs, fres, frsp, frsqrte,
  fsel, fsqrt, fsqrts, fsub, fsubs, mcrfs, mffs, mtfsb0, mtfsb1, mtfsf,
  mtfsfi, psq_l, psq_lu, psq_lux, psq_lx, psq_st, psq_stu, psq_stux, psq_stx, ps_abs,
  ps_add, ps_cmpo0, ps_cmpo1, ps_cmpu0, ps_cmpu1, ps_div, ps_madd, ps_madds0, ps_madds1, ps_merge00,
  ps_merge01, ps_merge10, ps_merge11, ps_mr, ps_msub, ps_mul, ps_muls0, ps_muls1, ps_nabs, ps_neg,
  ps_nmadd, ps_nmsub, ps_res, ps_rsqrte, ps_sel, ps_sub, ps_sum0, ps_sum1, dcbf, dcbi,
  dcbst, dcbt, dcbtst, dcbz, dcbz_l, eciwx, ecowx, eieio, icbi, isync,
  mfmsr, mfspr, mfsr, mfsrin, mftb, mtmsr, mtspr, mtsr, mtsrin, rfi,
  sc, sync, tlbie, tlbsync,
};

inline constexpr int kOpCount = 225;  // Op::invalid and the 224 instructions

// The mnemonic of every Op, indexed by its value; entry 0 is "(invalid)".
extern const char* const kMnemonics[kOpCount];

struct Insn {
  Op op = Op::invalid;
  std::uint32_t word = 0;
  std::uint8_t d = 0;  // (word >> 21) & 31: rD, rS, frD, frS, crbD, TO or BO
  std::uint8_t a = 0;  // (word >> 16) & 31: rA, frA, crbA or BI
  std::uint8_t b = 0;  // (word >> 11) & 31: rB, frB, crbB, SH or NB
  std::uint8_t c = 0;  // (word >> 6) & 31: frC or MB
  std::uint8_t e = 0;  // (word >> 1) & 31: ME
  std::int32_t imm = 0;  // immediate, displacement or branch displacement
  std::uint16_t spr = 0;  // special-purpose or time-base register number
  std::uint8_t crfd = 0;  // d >> 2
  std::uint8_t crfs = 0;  // a >> 2
  std::uint8_t mask = 0;  // CRM of mtcrf, FM of mtfsf
  std::uint8_t gqr = 0;   // quantization register of the paired-single loads and stores
  bool w = false;         // W field of the paired-single loads and stores
  bool rc = false;        // record bit
  bool oe = false;        // overflow-enable bit
  bool lk = false;        // link bit
  bool aa = false;        // absolute-address bit

  friend bool operator==(const Insn&, const Insn&) = default;
};

// Splits one instruction word. A word that names no instruction gives
// op == Op::invalid with only word and the five register fields filled in.
Insn decode(std::uint32_t word);

// One line of assembly for the record; address is the guest address of the
// instruction (relative branch targets are printed as absolute addresses).
std::string format(const Insn& insn, std::uint32_t address);

// The mnemonic text of an Op; "(invalid)" for any value outside the table.
const char* mnemonic(Op op);

}  // namespace zorv::ppc
