/*
 * Computes SHA-1 through one routine, sha1, which does the padding and output and takes the
 * compression step as a function pointer. sha1_hex_with chooses that step: the instruction version
 * only when the caller asks for it and the probe stored in g_cpu_sha succeeded, otherwise the
 * plain loop. Both steps update the five state words in place, so the whole blocks of the input go
 * first and the padded tail follows on the same state. That state is local to each call.
 */
#include "fs/sha1.h"

#include <cstdio>
#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace zorv::fs {
namespace {

using BlockFn = void (*)(std::uint32_t h[5], const std::uint8_t* p, std::size_t blocks);

// n must be 1 to 31: with 0 the right shift would be by 32, which is undefined for a 32-bit value.
inline std::uint32_t rol(std::uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

void block(std::uint32_t h[5], const std::uint8_t* p) {
  std::uint32_t w[80];
  for (int i = 0; i < 16; ++i) {
    // Each byte is widened before its shift, as a promoted int would overflow at 0x80 << 24. Bytes
    // 61 62 63 80 (hex) give 0x61626380.
    w[i] = (std::uint32_t{p[4 * i]} << 24) | (std::uint32_t{p[4 * i + 1]} << 16) | (std::uint32_t{p[4 * i + 2]} << 8) |
           p[4 * i + 3];
  }
  for (int i = 16; i < 80; ++i) w[i] = rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
  std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
  for (int i = 0; i < 80; ++i) {
    std::uint32_t f, k;
    if (i < 20) {
      f = (b & c) | (~b & d);
      k = 0x5A827999u;
    } else if (i < 40) {
      f = b ^ c ^ d;
      k = 0x6ED9EBA1u;
    } else if (i < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8F1BBCDCu;
    } else {
      f = b ^ c ^ d;
      k = 0xCA62C1D6u;
    }
    std::uint32_t t = rol(a, 5) + f + e + k + w[i];
    e = d;
    d = c;
    c = rol(b, 30);
    b = a;
    a = t;
  }
  // The rounds work on copies because the state from before the block has to be added back here,
  // modulo 2^32.
  h[0] += a;
  h[1] += b;
  h[2] += c;
  h[3] += d;
  h[4] += e;
}

void portable_blocks(std::uint32_t h[5], const std::uint8_t* p, std::size_t blocks) {
  for (std::size_t i = 0; i < blocks; ++i) block(h, p + 64 * i);
}

#if defined(__x86_64__)
// Four rounds per instruction: rnds4 runs rounds on A-D with the next E plus
// message words, nexte derives that E from A four rounds back, and msg1/msg2
// extend the message schedule four words at a time (W[n] from W[n-4..n-1]).
#define ZORV_SHA1_GROUP(F, N)                                                                              \
  prev = abcd;                                                                                               \
  abcd = _mm_sha1rnds4_epu32(abcd, e, F);                                                                    \
  if ((N) >= 4)                                                                                              \
    w[(N)&3] = _mm_sha1msg2_epu32(                                                                           \
        _mm_xor_si128(_mm_sha1msg1_epu32(w[(N)&3], w[((N) + 1) & 3]), w[((N) + 2) & 3]), w[((N) + 3) & 3]); \
  e = _mm_sha1nexte_epu32(prev, w[(N)&3]);

// The target attribute lets this one function use the instructions in a build that doesn't assume
// them, so it may run only after cpu_has_sha returned true.
__attribute__((target("sha,ssse3,sse4.1"))) void cpu_blocks(std::uint32_t h[5], const std::uint8_t* p,
                                                             std::size_t blocks) {
  // Words are big-endian and the registers hold A in the top lane: reverse
  // all 16 bytes of each load.
  const __m128i reverse = _mm_set_epi64x(0x0001020304050607ll, 0x08090A0B0C0D0E0Fll);
  // 0x1B reverses the four lanes, putting h[0] in the top one; the same shuffle undoes it before
  // the store.
  __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h)), 0x1B);
  __m128i e_in = _mm_set_epi32(static_cast<int>(h[4]), 0, 0, 0);
  for (std::size_t i = 0; i < blocks; ++i, p += 64) {
    const __m128i abcd_in = abcd;
    __m128i w[4];
    for (int k = 0; k < 4; ++k)
      w[k] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k)), reverse);
    __m128i e = _mm_add_epi32(e_in, w[0]), prev;
    // Group N runs rounds 4N-4 to 4N-1, so group 5 ends at round 19 and group 6 switches the round
    // function. w is a ring of four: group 4 replaces words 0-3 in w[0] with words 16-19.
    ZORV_SHA1_GROUP(0, 1)
    ZORV_SHA1_GROUP(0, 2)
    ZORV_SHA1_GROUP(0, 3)
    ZORV_SHA1_GROUP(0, 4)
    ZORV_SHA1_GROUP(0, 5)
    ZORV_SHA1_GROUP(1, 6)
    ZORV_SHA1_GROUP(1, 7)
    ZORV_SHA1_GROUP(1, 8)
    ZORV_SHA1_GROUP(1, 9)
    ZORV_SHA1_GROUP(1, 10)
    ZORV_SHA1_GROUP(2, 11)
    ZORV_SHA1_GROUP(2, 12)
    ZORV_SHA1_GROUP(2, 13)
    ZORV_SHA1_GROUP(2, 14)
    ZORV_SHA1_GROUP(2, 15)
    ZORV_SHA1_GROUP(3, 16)
    ZORV_SHA1_GROUP(3, 17)
    ZORV_SHA1_GROUP(3, 18)
    ZORV_SHA1_GROUP(3, 19)
    // Rounds 76-79; the E after them, plus the E the block began with.
    prev = abcd;
    abcd = _mm_sha1rnds4_epu32(abcd, e, 3);
    // nexte rotates the A from before the last four rounds into the final E and adds e_in, which
    // is the feed-forward that h[4] += e does in block.
    e_in = _mm_sha1nexte_epu32(prev, e_in);
    abcd = _mm_add_epi32(abcd, abcd_in);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(h), _mm_shuffle_epi32(abcd, 0x1B));
  h[4] = static_cast<std::uint32_t>(_mm_extract_epi32(e_in, 3));
}
#undef ZORV_SHA1_GROUP

bool cpu_has_sha() {
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  // Leaf 7 overwrites the same registers, so the leaf 1 bits are saved first.
  const bool ssse3 = (c & bit_SSSE3) != 0, sse41 = (c & bit_SSE4_1) != 0;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  return ssse3 && sse41 && (b & bit_SHA) != 0;
}
#else
bool cpu_has_sha() { return false; }
void cpu_blocks(std::uint32_t h[5], const std::uint8_t* p, std::size_t blocks) { portable_blocks(h, p, blocks); }
#endif

// Reads as false until initialised, so a digest made during another file's static initialisation
// takes the portable path with the same result.
const bool g_cpu_sha = cpu_has_sha();

void sha1(const std::uint8_t* data, std::size_t len, std::uint8_t out[20], BlockFn blocks) {
  std::uint32_t h[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};
  std::size_t full = len / 64;
  if (full) blocks(h, data, full);
  std::uint8_t tail[128] = {};
  std::size_t rest = len - full * 64;
  // Skipped when nothing is left over, so memcpy never gets the possibly null pointer of an empty
  // input.
  if (rest) std::memcpy(tail, data + full * 64, rest);
  tail[rest] = 0x80;
  // The 0x80 byte and the 8-byte length must fit after the rest: 55 left-over bytes fill one block
  // exactly, 56 need two.
  std::size_t tail_len = rest + 1 + 8 <= 64 ? 64 : 128;
  std::uint64_t bits = static_cast<std::uint64_t>(len) * 8;
  // Big-endian, written from the last byte backwards: for 3 bytes of input, bits is 24 and
  // tail[63] becomes 0x18.
  for (int i = 0; i < 8; ++i) tail[tail_len - 1 - i] = static_cast<std::uint8_t>(bits >> (8 * i));
  blocks(h, tail, tail_len / 64);
  for (int i = 0; i < 5; ++i) {
    out[4 * i] = static_cast<std::uint8_t>(h[i] >> 24);
    out[4 * i + 1] = static_cast<std::uint8_t>(h[i] >> 16);
    out[4 * i + 2] = static_cast<std::uint8_t>(h[i] >> 8);
    out[4 * i + 3] = static_cast<std::uint8_t>(h[i]);
  }
}

}  // namespace

bool sha1_cpu_available() { return g_cpu_sha; }

std::string sha1_hex(const std::uint8_t* data, std::size_t len) {
  return sha1_hex_with(Sha1Engine::cpu, data, len);
}

std::string sha1_hex_with(Sha1Engine engine, const std::uint8_t* data, std::size_t len) {
  std::uint8_t d[20];
  sha1(data, len, d, engine == Sha1Engine::cpu && g_cpu_sha ? cpu_blocks : portable_blocks);
  // Each snprintf writes two digits and a NUL that the next call overwrites; the last NUL lands in
  // text[40].
  char text[41];
  for (int i = 0; i < 20; ++i) std::snprintf(text + 2 * i, 3, "%02x", d[i]);
  return std::string(text, 40);
}

}  // namespace zorv::fs
