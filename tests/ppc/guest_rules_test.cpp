// The rendering rules of the translated code, through the helpers that
// hand-written guest code uses.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "ppc/guest.h"

using namespace zorv::ppc;

namespace {

// Checks the guest-instruction helpers against hand-computed results: condition register packing,
// integer and float arithmetic, memory access, carries, compares, reservations and the fatal
// stops. Helpers with side effects take a Context and leave carry, condition fields or the
// reservation in it, and the next lines read them back. This function gives a zeroed one; several
// tests then go on using it, so the order of calls within them matters. The fatal stops end the
// process and are therefore run as death tests.
Context fresh() {
  Context c{};
  return c;
}

TEST(CrPack, FieldPositions) {
  Context c = fresh();
  EXPECT_EQ(cr_pack(c), 0u);
  c.cr[0].lt = 1;
  EXPECT_EQ(cr_pack(c), 0x80000000u);
  // Starting over clears the bit set before; otherwise the next packed value would contain both.
  c = fresh();
  c.cr[7].so = 1;
  EXPECT_EQ(cr_pack(c), 0x00000001u);
  c = fresh();
  c.cr[3].gt = 1;
  c.cr[3].eq = 1;
  // Field 0 is the highest nibble, so field 3 covers bits 16 to 19. Within a nibble gt is 4 and eq
  // is 2, which gives 6 << 16.
  EXPECT_EQ(cr_pack(c), 0x00060000u);
}

TEST(Division, EdgeCases) {
  struct Case {
    std::uint32_t a, b, divw, divwu;
  };
  // Division by zero and 0x80000000 / -1 are undefined in C++, so the helpers need fixed results
  // for them: the signed form gives all ones for a negative dividend and 0 for the 7 / 0 row. The
  // -7 / 2 row shows truncation toward zero, and the same bits read as unsigned give 0x7FFFFFFC.
  const Case cases[] = {
      {7, 0, 0, 0},
      {static_cast<std::uint32_t>(-7), 0, 0xFFFFFFFFu, 0},
      {0x80000000u, 0xFFFFFFFFu, 0xFFFFFFFFu, 0},
      {static_cast<std::uint32_t>(-7), 2, static_cast<std::uint32_t>(-3), 0x7FFFFFFCu},
      {100, 7, 14, 14},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(divw(k.a, k.b), k.divw) << k.a << " / " << k.b;
    EXPECT_EQ(divwu(k.a, k.b), k.divwu) << k.a << " / " << k.b;
  }
}

TEST(IntegerOps, MulhCntlzRotate) {
  EXPECT_EQ(mulhw(0xFFFFFFFFu, 0xFFFFFFFFu), 0u);  // -1 * -1 = 1
  EXPECT_EQ(mulhwu(0xFFFFFFFFu, 0xFFFFFFFFu), 0xFFFFFFFEu);
  // The product is -2^32, whose upper word is -1.
  EXPECT_EQ(mulhw(0x80000000u, 2), 0xFFFFFFFFu);
  EXPECT_EQ(cntlzw(0), 32u);
  EXPECT_EQ(cntlzw(1), 31u);
  // Rotating by 8 gives 0x34567812, and mask bits 24 to 31 keep the lowest byte, since bit 0 is
  // the highest in this numbering.
  EXPECT_EQ(rlwinm(0x12345678u, 8, 24, 31), 0x12u);
  EXPECT_EQ(rlw_mask(30, 1), 0xC0000003u);  // wrapping mask
  // A C++ shift of a 32-bit value by 32 is undefined, so the helper must return 0 itself.
  EXPECT_EQ(slw(1, 32), 0u);
  EXPECT_EQ(srw(0x80000000u, 31), 1u);
}

TEST(Fctiwz, SaturationAndRawBits) {
  struct Case {
    double in;
    std::uint32_t out;
  };
  // Out-of-range values clamp to the nearest limit and NaN gives the lowest integer. A plain cast
  // would be undefined for these, so they have to be sorted out first. In-range values truncate:
  // -2.5 becomes -2, or 0xFFFFFFFE.
  const Case cases[] = {{std::numeric_limits<double>::quiet_NaN(), 0x80000000u},
                        {3.0e9, 0x7FFFFFFFu},
                        {-3.0e9, 0x80000000u},
                        {-2.5, 0xFFFFFFFEu},
                        {2147483647.0, 0x7FFFFFFFu},
                        {-2147483648.0, 0x80000000u},
                        {1.999, 1u}};
  for (const Case& k : cases) {
    FloatRegister fr{0, 42.0};
    fctiwz(fr, k.in);
    // The result is an integer pattern inside a double, so it is inspected as bits: the integer in
    // the low word and a fixed pattern in the high one.
    std::uint64_t raw = double_to_raw(fr.ps0);
    EXPECT_EQ(static_cast<std::uint32_t>(raw), k.out) << k.in;
    EXPECT_EQ(static_cast<std::uint32_t>(raw >> 32), 0xFFF80000u);
    EXPECT_EQ(fr.ps1, 42.0) << "ps1 must be unchanged";
  }
}

TEST(FloatLoadsStores, SingleAndDoubleSlots) {
  std::vector<std::uint8_t> mem(64);
  std::uint8_t* base = mem.data();
  store32(base, 0, std::bit_cast<std::uint32_t>(1.5f));
  store64(base, 8, double_to_raw(-3.25));
  FloatRegister fr{0, 0};
  lfs(fr, base, 0);
  // The slot holds a 32-bit float, which is widened to double and copied into both halves of the
  // register.
  EXPECT_EQ(fr.ps0, 1.5);
  EXPECT_EQ(fr.ps1, 1.5);
  lfd(fr, base, 8);
  EXPECT_EQ(fr.ps0, -3.25);
  EXPECT_EQ(fr.ps1, 1.5) << "a double load changes only ps0";

  fr.ps0 = 0.1;  // not exactly a float: stfs rounds it
  stfs(fr, base, 16);
  EXPECT_EQ(load32(base, 16), std::bit_cast<std::uint32_t>(0.1f));
  stfd(fr, base, 24);
  EXPECT_EQ(load64(base, 24), double_to_raw(0.1));
  // The bits are chosen freely because stfiwx stores the low word as it is, with no numeric
  // conversion.
  fr.ps0 = raw_to_double(0x11223344AABBCCDDull);
  stfiwx(fr, base, 32);
  EXPECT_EQ(load32(base, 32), 0xAABBCCDDu);
  EXPECT_EQ(mem[32], 0xAA) << "big-endian in guest memory";
}

TEST(FloatArithmetic, SingleFormsAndFusedMultiplyAdd) {
  FloatRegister fr{0, 0};
  set_single(fr, 0.1);
  EXPECT_EQ(fr.ps0, static_cast<double>(0.1f));
  EXPECT_EQ(fr.ps1, fr.ps0);
  // fma rounds once: (1 + 2^-30)^2 - 1 keeps the 2^-60 term.
  double a = 1.0 + std::ldexp(1.0, -30);
  // Rounding a * a to double first would already drop 2^-60 beside the leading 1. After the
  // subtraction that 1 is gone, and the exact sum fits a double.
  EXPECT_EQ(fmsub(a, a, 1.0), std::ldexp(1.0, -29) + std::ldexp(1.0, -60));
  // The negation applies to the whole result: -(2 * 3 + 1) here, and -(2 * 3 - 1) on the next
  // line.
  EXPECT_EQ(fnmadd(2.0, 3.0, 1.0), -7.0);
  EXPECT_EQ(fnmsub(2.0, 3.0, 1.0), -5.0);
}

TEST(IntegerLoads, SignAndZeroExtension) {
  std::vector<std::uint8_t> mem{0x80, 0x01, 0x7F, 0xFF};
  EXPECT_EQ(load16s(mem.data(), 0), 0xFFFF8001u);
  EXPECT_EQ(load16(mem.data(), 0), 0x8001u);
  EXPECT_EQ(load16s(mem.data(), 2), 0x00007FFFu);
  EXPECT_EQ(load32(mem.data(), 0), 0x80017FFFu);
}

TEST(Carry, ShiftRightAlgebraic) {
  Context c = fresh();
  // Carry needs both a negative value and a 1 bit shifted out. 0xFFFFFFFF by 1 has both,
  // 0xFFFFFFFE loses only a 0, and 3 loses a 1 but is positive.
  EXPECT_EQ(srawi(c, 0xFFFFFFFFu, 1), 0xFFFFFFFFu);
  EXPECT_EQ(c.xer_ca, 1);
  EXPECT_EQ(srawi(c, 0xFFFFFFFEu, 1), 0xFFFFFFFFu);
  EXPECT_EQ(c.xer_ca, 0);
  EXPECT_EQ(srawi(c, 0x00000003u, 1), 1u);
  EXPECT_EQ(c.xer_ca, 0);
  // Amounts of 32 and above leave only copies of the sign bit, so the helper cannot pass 40 to a
  // C++ shift.
  EXPECT_EQ(sraw(c, 0x80000000u, 40), 0xFFFFFFFFu);
  EXPECT_EQ(c.xer_ca, 1);
  EXPECT_EQ(sraw(c, 0x40000000u, 40), 0u);
  EXPECT_EQ(c.xer_ca, 0);
}

TEST(Carry, AddsAndSubtracts) {
  Context c = fresh();
  EXPECT_EQ(addc(c, 0xFFFFFFFFu, 1), 0u);
  EXPECT_EQ(c.xer_ca, 1);
  // Depends on the carry that addc has just left: 1 + 1 + 1.
  EXPECT_EQ(adde(c, 1, 1), 3u);  // carry added in
  EXPECT_EQ(c.xer_ca, 0);
  // subfc: rB - rA; carry set when no borrow.
  EXPECT_EQ(subfc(c, 3, 5), 2u);
  EXPECT_EQ(c.xer_ca, 1);
  EXPECT_EQ(subfc(c, 5, 3), static_cast<std::uint32_t>(-2));
  EXPECT_EQ(c.xer_ca, 0);
  // Uses the clear carry from the borrow above; with the carry set, the result would be 0.
  EXPECT_EQ(subfe(c, 0, 0), 0xFFFFFFFFu);  // 0 + ~0 + 0
  EXPECT_EQ(c.xer_ca, 0);
  EXPECT_EQ(addic(c, 1, -1), 0u);
  EXPECT_EQ(c.xer_ca, 1);
  EXPECT_EQ(subfic(c, 1, 0), 0xFFFFFFFFu);
  EXPECT_EQ(c.xer_ca, 0);
  c.xer_ca = 1;
  EXPECT_EQ(addze(c, 0xFFFFFFFFu), 0u);
  EXPECT_EQ(c.xer_ca, 1);
  c.xer_ca = 0;
  // Adds -1 and the carry: 0 + 0xFFFFFFFF + 0 does not overflow, so the carry stays clear.
  EXPECT_EQ(addme(c, 0), 0xFFFFFFFFu);
  EXPECT_EQ(c.xer_ca, 0);
}

TEST(Compares, RecordFormsAndSummaryOverflow) {
  Context c = fresh();
  // Compares the result with zero as a signed number, so the top bit alone makes it less than.
  record(c, 0x80000000u);
  EXPECT_EQ(c.cr[0].lt, 1);
  EXPECT_EQ(c.cr[0].gt, 0);
  EXPECT_EQ(c.cr[0].eq, 0);
  EXPECT_EQ(c.cr[0].so, 0);
  record(c, 0);
  EXPECT_EQ(c.cr[0].eq, 1);
  cmpw(c, 2, 0xFFFFFFFFu, 1);  // -1 < 1 signed
  EXPECT_EQ(c.cr[2].lt, 1);
  cmplw(c, 3, 0xFFFFFFFFu, 1);  // unsigned greater
  EXPECT_EQ(c.cr[3].gt, 1);
  EXPECT_EQ(c.cr[3].so, 0) << "so copies xer_so, which stays 0";
  c.xer_so = 1;
  cmpw(c, 4, 5, 5);
  EXPECT_EQ(c.cr[4].eq, 1);
  EXPECT_EQ(c.cr[4].so, 1);
  // NaN is unordered with any number, so none of lt, gt and eq may be set.
  fcmp(c, 5, std::nan(""), 1.0);
  EXPECT_EQ(c.cr[5].so, 1);
  EXPECT_EQ(c.cr[5].lt | c.cr[5].gt | c.cr[5].eq, 0);
}

TEST(Reservation, StoreConditional) {
  alignas(4) std::uint8_t mem[16] = {};
  std::uint8_t* base = mem;
  store32(base, 4, 10);
  Context c = fresh();
  EXPECT_EQ(lwarx(c, base, 4), 10u);
  EXPECT_EQ(c.reserve_value, __builtin_bswap32(10u)) << "the word as it lies in memory";
  // Another store of the same value keeps the reservation good.
  store32(base, 4, 10);
  EXPECT_TRUE(stwcx(c, base, 4, 11));
  EXPECT_EQ(c.cr[0].eq, 1);
  EXPECT_EQ(c.reserve_valid, 0);
  EXPECT_EQ(load32(base, 4), 11u);
  // A second stwcx. without a new lwarx fails.
  EXPECT_FALSE(stwcx(c, base, 4, 12));
  EXPECT_EQ(c.cr[0].eq, 0);
  // A changed word fails the store and clears the reservation.
  lwarx(c, base, 4);
  store32(base, 4, 99);
  EXPECT_FALSE(stwcx(c, base, 4, 13));
  EXPECT_EQ(c.reserve_valid, 0);
  EXPECT_EQ(load32(base, 4), 99u);
  // A different address fails too.
  lwarx(c, base, 4);
  // The reservation is tied to the address given to lwarx, so matching contents elsewhere would
  // not help.
  EXPECT_FALSE(stwcx(c, base, 8, 1));
}

// An atomic increment loop in the form the game uses, from two threads: no
// increment is lost.
TEST(Reservation, TwoThreadsIncrement) {
  auto mem = std::make_unique<std::uint8_t[]>(64);
  std::uint8_t* base = mem.get();
  store32(base, 16, 0);
  constexpr int kEach = 200000;
  auto body = [base] {
    // Each thread has its own Context and so its own reservation; only the memory word is shared.
    Context c{};
    for (int i = 0; i < kEach; ++i) {
      for (;;) {
        std::uint32_t v = lwarx(c, base, 16);
        // A failed store means the other thread changed the word, so v is stale and must be loaded
        // again. The counter only grows, so an unchanged value means no increment came in between.
        if (stwcx(c, base, 16, v + 1)) break;
      }
    }
  };
  std::thread a(body), b(body);
  a.join();
  b.join();
  EXPECT_EQ(load32(base, 16), 2u * kEach);
}

TEST(FatalStops, ExactMessagesAndExitCode) {
  // The pattern is anchored at both ends, so extra output on stderr would fail it too. Addresses
  // print as eight upper-case hex digits with leading zeros.
  EXPECT_EXIT(unimplemented_function(0x02E84372), testing::ExitedWithCode(2),
              "^recomp: function 02E84372 was not recompiled \\(see recomp/out/emit_report.txt\\)\n$");
  EXPECT_EXIT(trap(0x0200ABC0), testing::ExitedWithCode(2), "^recomp: guest trap \\(tw/twi\\) at 0200ABC0\n$");
  EXPECT_EXIT(unimplemented_import("nn_fp.IsInitialized__Q2_2nn2fpFv"), testing::ExitedWithCode(2),
              "^recomp: import nn_fp.IsInitialized__Q2_2nn2fpFv has no HLE implementation\n$");
}

// The fatal stops run no exit handlers.
TEST(FatalStops, RunNoExitHandlers) {
  EXPECT_EXIT(
      {
        std::atexit([] { std::fputs("atexit ran\n", stderr); });
        trap(4);
      },
      testing::ExitedWithCode(2), "^recomp: guest trap \\(tw/twi\\) at 00000004\n$");
}

}  // namespace
