// Inline helpers that render guest instructions exactly as the translated code
// does. Hand-written guest code (the stand-in program, hooks, tests) uses them
// so that it leaves the context and guest memory in the state the translated
// code produces and expects.
#pragma once

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "ppc/context.h"

namespace zorv::ppc {

// ---- byte order and guest addresses ---------------------------------------

inline std::uint8_t* host(std::uint8_t* base, std::uint32_t ea) { return base + ea; }

inline std::uint8_t load8(const std::uint8_t* base, std::uint32_t ea) { return base[ea]; }
inline std::uint16_t load16(const std::uint8_t* base, std::uint32_t ea) {
  std::uint16_t v;
  std::memcpy(&v, base + ea, 2);
  return __builtin_bswap16(v);
}
inline std::uint32_t load32(const std::uint8_t* base, std::uint32_t ea) {
  std::uint32_t v;
  std::memcpy(&v, base + ea, 4);
  return __builtin_bswap32(v);
}
inline std::uint64_t load64(const std::uint8_t* base, std::uint32_t ea) {
  std::uint64_t v;
  std::memcpy(&v, base + ea, 8);
  return __builtin_bswap64(v);
}
// lha: sign-extended halfword.
inline std::uint32_t load16s(const std::uint8_t* base, std::uint32_t ea) {
  return static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int16_t>(load16(base, ea))));
}

inline void store8(std::uint8_t* base, std::uint32_t ea, std::uint8_t v) { base[ea] = v; }
inline void store16(std::uint8_t* base, std::uint32_t ea, std::uint16_t v) {
  v = __builtin_bswap16(v);
  std::memcpy(base + ea, &v, 2);
}
inline void store32(std::uint8_t* base, std::uint32_t ea, std::uint32_t v) {
  v = __builtin_bswap32(v);
  std::memcpy(base + ea, &v, 4);
}
inline void store64(std::uint8_t* base, std::uint32_t ea, std::uint64_t v) {
  v = __builtin_bswap64(v);
  std::memcpy(base + ea, &v, 8);
}

// ---- floating-point loads and stores --------------------------------------

inline double raw_to_double(std::uint64_t raw) { return std::bit_cast<double>(raw); }
inline std::uint64_t double_to_raw(double d) { return std::bit_cast<std::uint64_t>(d); }

// lfd: the 64 big-endian bits become ps0; ps1 is unchanged.
inline void lfd(FloatRegister& fr, const std::uint8_t* base, std::uint32_t ea) {
  fr.ps0 = raw_to_double(load64(base, ea));
}
// lfs: the float is widened and written to both slots.
inline void lfs(FloatRegister& fr, const std::uint8_t* base, std::uint32_t ea) {
  double d = static_cast<double>(std::bit_cast<float>(load32(base, ea)));
  fr.ps0 = d;
  fr.ps1 = d;
}
inline void stfd(const FloatRegister& fr, std::uint8_t* base, std::uint32_t ea) {
  store64(base, ea, double_to_raw(fr.ps0));
}
inline void stfs(const FloatRegister& fr, std::uint8_t* base, std::uint32_t ea) {
  store32(base, ea, std::bit_cast<std::uint32_t>(static_cast<float>(fr.ps0)));
}
inline void stfiwx(const FloatRegister& fr, std::uint8_t* base, std::uint32_t ea) {
  store32(base, ea, static_cast<std::uint32_t>(double_to_raw(fr.ps0)));
}

// Single-precision result: rounded to float, widened, written to both slots.
inline void set_single(FloatRegister& fr, double v) {
  double d = static_cast<double>(static_cast<float>(v));
  fr.ps0 = d;
  fr.ps1 = d;
}
inline double fmadd(double a, double c, double b) { return std::fma(a, c, b); }
inline double fmsub(double a, double c, double b) { return std::fma(a, c, -b); }
inline double fnmadd(double a, double c, double b) { return -std::fma(a, c, b); }
inline double fnmsub(double a, double c, double b) { return -std::fma(a, c, -b); }

// fctiwz: saturating truncation; the result is the low word of ps0's raw bits
// with 0xFFF80000 as the high word; ps1 unchanged.
inline std::uint32_t fctiwz_value(double v) {
  if (std::isnan(v)) return 0x80000000u;
  if (v >= 2147483647.0) return 0x7FFFFFFFu;
  if (v <= -2147483648.0) return 0x80000000u;
  return static_cast<std::uint32_t>(static_cast<std::int32_t>(std::trunc(v)));
}
inline void fctiwz(FloatRegister& fd, double v) {
  fd.ps0 = raw_to_double(0xFFF8000000000000ull | fctiwz_value(v));
}

// ---- integer arithmetic ---------------------------------------------------

inline std::uint32_t divw(std::uint32_t a, std::uint32_t b) {
  auto sa = static_cast<std::int32_t>(a);
  auto sb = static_cast<std::int32_t>(b);
  if (sb == 0) return static_cast<std::uint32_t>(sa >> 31);
  if (a == 0x80000000u && sb == -1) return 0xFFFFFFFFu;
  return static_cast<std::uint32_t>(sa / sb);
}
inline std::uint32_t divwu(std::uint32_t a, std::uint32_t b) { return b == 0 ? 0 : a / b; }
inline std::uint32_t mulhw(std::uint32_t a, std::uint32_t b) {
  auto p = static_cast<std::int64_t>(static_cast<std::int32_t>(a)) * static_cast<std::int32_t>(b);
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(p) >> 32);
}
inline std::uint32_t mulhwu(std::uint32_t a, std::uint32_t b) {
  return static_cast<std::uint32_t>((static_cast<std::uint64_t>(a) * b) >> 32);
}
inline std::uint32_t cntlzw(std::uint32_t v) { return v == 0 ? 32 : static_cast<std::uint32_t>(std::countl_zero(v)); }
inline std::uint32_t rotl32(std::uint32_t v, unsigned n) { return std::rotl(v, static_cast<int>(n & 31)); }

// Mask of bits mb..me in PowerPC bit numbering (bit 0 the most significant),
// wrapping when mb > me.
inline std::uint32_t rlw_mask(unsigned mb, unsigned me) {
  std::uint32_t a = 0xFFFFFFFFu >> (mb & 31);
  std::uint32_t b = 0xFFFFFFFFu << (31 - (me & 31));
  return mb <= me ? (a & b) : (a | b);
}
inline std::uint32_t rlwinm(std::uint32_t v, unsigned sh, unsigned mb, unsigned me) {
  return rotl32(v, sh) & rlw_mask(mb, me);
}

// Carrying adds: xer_ca = the carry out of bit 31 of a + b + carry_in.
inline std::uint32_t add_carrying(Context& ctx, std::uint32_t a, std::uint32_t b, std::uint32_t carry_in = 0) {
  std::uint64_t s = static_cast<std::uint64_t>(a) + b + carry_in;
  ctx.xer_ca = static_cast<std::uint8_t>(s >> 32);
  return static_cast<std::uint32_t>(s);
}
inline std::uint32_t addc(Context& ctx, std::uint32_t a, std::uint32_t b) { return add_carrying(ctx, a, b); }
inline std::uint32_t adde(Context& ctx, std::uint32_t a, std::uint32_t b) { return add_carrying(ctx, a, b, ctx.xer_ca); }
inline std::uint32_t addze(Context& ctx, std::uint32_t a) { return add_carrying(ctx, a, 0, ctx.xer_ca); }
inline std::uint32_t addme(Context& ctx, std::uint32_t a) { return add_carrying(ctx, a, 0xFFFFFFFFu, ctx.xer_ca); }
// subf forms: rB + NOT rA + 1 (or + xer_ca for the extended forms).
inline std::uint32_t subfc(Context& ctx, std::uint32_t ra, std::uint32_t rb) { return add_carrying(ctx, ~ra, rb, 1); }
inline std::uint32_t subfe(Context& ctx, std::uint32_t ra, std::uint32_t rb) { return add_carrying(ctx, ~ra, rb, ctx.xer_ca); }
inline std::uint32_t subfze(Context& ctx, std::uint32_t ra) { return add_carrying(ctx, ~ra, 0, ctx.xer_ca); }
inline std::uint32_t subfme(Context& ctx, std::uint32_t ra) { return add_carrying(ctx, ~ra, 0xFFFFFFFFu, ctx.xer_ca); }
inline std::uint32_t addic(Context& ctx, std::uint32_t ra, std::int16_t imm) {
  return add_carrying(ctx, ra, static_cast<std::uint32_t>(static_cast<std::int32_t>(imm)));
}
inline std::uint32_t subfic(Context& ctx, std::uint32_t ra, std::int16_t imm) {
  return add_carrying(ctx, ~ra, static_cast<std::uint32_t>(static_cast<std::int32_t>(imm)), 1);
}

// srawi / sraw: xer_ca = source negative and a 1 bit shifted out.
inline std::uint32_t sraw_shift(Context& ctx, std::uint32_t v, unsigned n) {
  auto s = static_cast<std::int32_t>(v);
  if (n >= 32) {
    ctx.xer_ca = s < 0 ? 1 : 0;
    return static_cast<std::uint32_t>(s >> 31);
  }
  std::uint32_t lost = n == 0 ? 0 : (v & ((1u << n) - 1));
  ctx.xer_ca = (s < 0 && lost != 0) ? 1 : 0;
  return static_cast<std::uint32_t>(s >> n);
}
inline std::uint32_t srawi(Context& ctx, std::uint32_t v, unsigned sh) { return sraw_shift(ctx, v, sh & 31); }
// sraw takes the shift from the low 6 bits of rB.
inline std::uint32_t sraw(Context& ctx, std::uint32_t v, std::uint32_t rb) { return sraw_shift(ctx, v, rb & 63); }
inline std::uint32_t slw(std::uint32_t v, std::uint32_t rb) { return (rb & 32) ? 0 : v << (rb & 31); }
inline std::uint32_t srw(std::uint32_t v, std::uint32_t rb) { return (rb & 32) ? 0 : v >> (rb & 31); }

// ---- condition register ---------------------------------------------------

inline void set_field(Context& ctx, unsigned field, bool lt, bool gt, bool eq) {
  CrField& f = ctx.cr[field & 7];
  f.lt = lt;
  f.gt = gt;
  f.eq = eq;
  f.so = ctx.xer_so;
}
// Record form: cr0 from the signed comparison of the result with 0.
inline std::uint32_t record(Context& ctx, std::uint32_t result) {
  auto s = static_cast<std::int32_t>(result);
  set_field(ctx, 0, s < 0, s > 0, s == 0);
  return result;
}
inline void cmpw(Context& ctx, unsigned field, std::uint32_t a, std::uint32_t b) {
  auto sa = static_cast<std::int32_t>(a);
  auto sb = static_cast<std::int32_t>(b);
  set_field(ctx, field, sa < sb, sa > sb, sa == sb);
}
inline void cmplw(Context& ctx, unsigned field, std::uint32_t a, std::uint32_t b) {
  set_field(ctx, field, a < b, a > b, a == b);
}
inline void fcmp(Context& ctx, unsigned field, double a, double b) {
  CrField& f = ctx.cr[field & 7];
  f.lt = a < b;
  f.gt = a > b;
  f.eq = a == b;
  f.so = std::isnan(a) || std::isnan(b);
}

// ---- load and reserve / store conditional ---------------------------------

inline std::uint32_t lwarx(Context& ctx, std::uint8_t* base, std::uint32_t ea) {
  std::uint32_t raw = __atomic_load_n(reinterpret_cast<std::uint32_t*>(base + ea), __ATOMIC_RELAXED);
  ctx.reserve_address = ea;
  ctx.reserve_value = raw;
  ctx.reserve_valid = 1;
  return __builtin_bswap32(raw);
}
// Returns success; cr0 = {0, 0, success, so}; the reservation is dropped.
inline bool stwcx(Context& ctx, std::uint8_t* base, std::uint32_t ea, std::uint32_t value) {
  bool ok = false;
  if (ctx.reserve_valid && ctx.reserve_address == ea) {
    std::uint32_t expected = ctx.reserve_value;
    ok = __atomic_compare_exchange_n(reinterpret_cast<std::uint32_t*>(base + ea), &expected,
                                     __builtin_bswap32(value), false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  }
  ctx.reserve_valid = 0;
  CrField& f = ctx.cr[0];
  f.lt = 0;
  f.gt = 0;
  f.eq = ok;
  f.so = ctx.xer_so;
  return ok;
}

}  // namespace zorv::ppc
