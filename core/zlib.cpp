// zlib stream decoder: header check, stored, fixed and dynamic deflate blocks
// and the Adler-32 trailer. The bits are read through a 64-bit buffer that
// is refilled a word at a time, and each Huffman code is decoded with one
// lookup in a root table (two for the few codes longer than its index).
#include "core/zlib.h"

#include <new>
#include <stdexcept>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <memory>

namespace zorv::recomp {
namespace {

constexpr int kMaxBits = 15;
constexpr int kMaxLengths = 320;  // 286 literal/length plus 30 distance lengths fit
constexpr std::uint32_t kAdlerBase = 65521;
constexpr std::size_t kAdlerRun = 5552;  // largest run whose sums cannot overflow 32 bits

constexpr std::array<std::uint8_t, 19> kOrder = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5,
                                                 11, 4, 12, 3, 13, 2, 14, 1, 15};
constexpr std::array<std::uint16_t, 29> kLenBase = {3,  4,  5,  6,  7,  8,  9,  10,  11,  13,
                                                    15, 17, 19, 23, 27, 31, 35, 43,  51,  59,
                                                    67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::array<std::uint8_t, 29> kLenExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                    2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::array<std::uint16_t, 30> kDistBase = {
    1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::array<std::uint8_t, 30> kDistExtra = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                                     6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// Bit reader over the input, least-significant bit first. Bytes past the
// end read as zero; the stream has overrun once more bits were taken than
// it holds, which the decoder checks before it trusts what it decoded.
struct Bits {
  const std::uint8_t* in = nullptr;
  std::size_t size = 0;
  std::size_t pos = 0;  // bytes loaded into buf, the zero bytes past the end included
  std::uint64_t buf = 0;
  int cnt = 0;

  // At least 56 bits in buf afterwards.
  void refill() {
    if (cnt >= 56) return;
    if (size - std::min(pos, size) >= 8) {
      std::uint64_t word;
      std::memcpy(&word, in + pos, 8);
      if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
      buf |= word << cnt;
      pos += static_cast<std::size_t>((63 - cnt) >> 3);
      cnt |= 56;
      return;
    }
    while (cnt <= 56) {
      const std::uint64_t byte = pos < size ? in[pos] : 0;
      ++pos;
      buf |= byte << cnt;
      cnt += 8;
    }
  }
  std::uint32_t peek(int n) const { return static_cast<std::uint32_t>(buf & ((std::uint64_t{1} << n) - 1u)); }
  void drop(int n) {
    buf >>= n;
    cnt -= n;
  }
  std::uint32_t take(int n) {
    refill();
    const std::uint32_t v = peek(n);
    drop(n);
    return v;
  }
  // True once bits past the end of the input were taken.
  bool overrun() const { return pos > size && (pos - size) * 8 > static_cast<std::size_t>(cnt); }
  // Drops the bits left of the current byte and hands the whole bytes still
  // in the buffer back to the input.
  void align() {
    const std::size_t back = static_cast<std::size_t>(cnt) / 8;
    pos = pos >= back ? pos - back : 0;
    buf = 0;
    cnt = 0;
  }
};

// One canonical Huffman code as lookup tables indexed by the next bits of
// the stream. A root entry gives the symbol and its code length, or points
// to a sub-table for the codes longer than the root's index; an empty entry
// (0) is a bit pattern no code of up to 15 bits starts with.
template <int RootBits, int MaxSymbols, int MaxLen = kMaxBits>
struct Huffman {
  static constexpr std::uint32_t kLink = 0x80u;
  // Entry: symbol << 16 | (link flag | bits). For a symbol, bits is the
  // whole code length; for a link, the index width of the sub-table and the
  // symbol field its offset.
  // Every symbol longer than the root index opens at most one sub-table of
  // at most 2^(MaxLen - RootBits) entries.
  std::array<std::uint32_t, (1u << RootBits) + (MaxLen > RootBits ? MaxSymbols << (MaxLen - RootBits) : 0)> table;

  // Builds the code from `n` lengths (each 0..15). Fails for an
  // over-subscribed code; an incomplete one is accepted.
  bool build(const std::uint8_t* lengths, int n) {
    std::array<std::uint16_t, kMaxBits + 1> count{};
    for (int s = 0; s < n; ++s) count[lengths[s]]++;
    count[0] = 0;
    int left = 1;
    for (int len = 1; len <= kMaxBits; ++len) {
      left <<= 1;
      left -= count[len];
      if (left < 0) return false;
    }
    std::array<std::uint16_t, kMaxBits + 1> next{};
    for (int len = 1; len <= kMaxBits; ++len) next[len] = static_cast<std::uint16_t>((next[len - 1] + count[len - 1]) << 1);

    constexpr std::uint32_t kRootSize = 1u << RootBits;
    constexpr std::uint32_t kRootMask = kRootSize - 1;
    std::fill_n(table.begin(), kRootSize, 0u);
    // The bit-reversed code of each symbol, and the longest code under each
    // root index, which sizes its sub-table.
    std::array<std::uint16_t, MaxSymbols> rev{};
    std::array<std::uint8_t, kRootSize> longest{};
    bool any_long = false;
    std::array<std::uint16_t, kMaxBits + 1> code = next;
    for (int s = 0; s < n; ++s) {
      const int len = lengths[s];
      if (len == 0) continue;
      std::uint32_t c = code[len]++;
      std::uint32_t r = 0;
      for (int i = 0; i < len; ++i, c >>= 1) r = (r << 1) | (c & 1u);
      rev[s] = static_cast<std::uint16_t>(r);
      if (len > RootBits) {
        std::uint8_t& m = longest[r & kRootMask];
        m = std::max<std::uint8_t>(m, static_cast<std::uint8_t>(len));
        any_long = true;
      }
    }
    if (any_long) {
      std::uint32_t offset = kRootSize;
      for (std::uint32_t i = 0; i < kRootSize; ++i) {
        if (longest[i] == 0) continue;
        const int sub_bits = longest[i] - RootBits;
        table[i] = offset << 16 | kLink | static_cast<std::uint32_t>(sub_bits);
        std::fill_n(table.begin() + offset, 1u << sub_bits, 0u);
        offset += 1u << sub_bits;
      }
    }
    for (int s = 0; s < n; ++s) {
      const int len = lengths[s];
      if (len == 0) continue;
      const std::uint32_t entry = static_cast<std::uint32_t>(s) << 16 | static_cast<std::uint32_t>(len);
      const std::uint32_t r = rev[s];
      if (len <= RootBits) {
        for (std::uint32_t i = r; i < kRootSize; i += 1u << len) table[i] = entry;
      } else {
        const std::uint32_t link = table[r & kRootMask];
        const std::uint32_t base = link >> 16;
        const std::uint32_t sub_size = 1u << (link & 0x1Fu);
        for (std::uint32_t i = r >> RootBits; i < sub_size; i += 1u << (len - RootBits)) table[base + i] = entry;
      }
    }
    return true;
  }

  // Decodes one symbol (the buffer must hold at least 15 bits); -1 when no
  // code matches.
  int decode(Bits& bits) const {
    std::uint32_t e = table[bits.peek(RootBits)];
    if (e & kLink) e = table[(e >> 16) + ((bits.buf >> RootBits) & ((1u << (e & 0x1Fu)) - 1u))];
    if (e == 0) return -1;
    bits.drop(static_cast<int>(e & 0x1Fu));
    return static_cast<int>(e >> 16);
  }
};

using LitCode = Huffman<10, 288>;
using DistCode = Huffman<8, 32>;
using LenCode = Huffman<7, 19, 7>;  // code-length codes are at most 7 bits long

// The two codes of a dynamic block, made once per stream when it has one.
struct DynamicCodes {
  LitCode lit;
  DistCode dist;
};

struct FixedTables {
  LitCode lit;
  DistCode dist;
  FixedTables() {
    std::array<std::uint8_t, 288> l{};
    for (int s = 0; s < 144; ++s) l[s] = 8;
    for (int s = 144; s < 256; ++s) l[s] = 9;
    for (int s = 256; s < 280; ++s) l[s] = 7;
    for (int s = 280; s < 288; ++s) l[s] = 8;
    lit.build(l.data(), 288);
    std::array<std::uint8_t, 30> d{};
    d.fill(5);
    dist.build(d.data(), 30);
  }
};

const FixedTables& fixed() {
  static const FixedTables tables;  // thread-safe one-time initialisation
  return tables;
}

// The output of one call: bytes are written at `at` into `out`, which is
// grown ahead of them and cut to `at` at the end.
struct Output {
  std::vector<std::uint8_t>& out;
  std::size_t start;
  std::size_t limit;
  std::size_t at;
  std::size_t produced() const { return at - start; }

  // Room for n more bytes (plus slack for the word-wise copy).
  std::uint8_t* room(std::size_t n) {
    const std::size_t need = at + n + 8;
    if (need > out.size()) {
      std::size_t grow = std::max({need, out.capacity(), out.size() * 2, std::size_t{1} << 16});
      const std::size_t most = limit > out.max_size() - start - 8 ? out.max_size() : start + limit + 8;
      out.resize(std::max(need, std::min(grow, most)));
    }
    return out.data() + at;
  }
};

// Copies a match of len bytes from d bytes back; d may be shorter than len,
// which repeats what was just written.
inline void copy_match(std::uint8_t* p, std::size_t d, std::size_t len) {
  const std::uint8_t* from = p - d;
  if (d >= 8) {
    // Each word read lies wholly before the word written; up to 7 bytes of
    // slack past the end are overwritten and later cut.
    for (std::size_t i = 0; i < len; i += 8) std::memcpy(p + i, from + i, 8);
  } else if (d == 1) {
    std::memset(p, *from, len);
  } else {
    for (std::size_t i = 0; i < len; ++i) p[i] = from[i];
  }
}

// The symbols of one compressed block, up to its end-of-block code.
template <class Lit, class Dist>
bool codes(Bits& bits, Output& o, const Lit& lit, const Dist& dist) {
  for (;;) {
    bits.refill();
    int sym = lit.decode(bits);
    if (sym < 0 || bits.overrun()) return false;
    if (sym < 256) {
      if (o.produced() >= o.limit) return false;
      *o.room(1) = static_cast<std::uint8_t>(sym);
      ++o.at;
      continue;
    }
    if (sym == 256) return true;
    sym -= 257;
    if (sym >= 29) return false;
    // The buffer holds at least 41 bits after the literal/length code: the
    // length's extra bits and the distance code need at most 20.
    const std::size_t len = kLenBase[sym] + bits.peek(kLenExtra[sym]);
    bits.drop(kLenExtra[sym]);
    const int dsym = dist.decode(bits);
    if (dsym < 0 || dsym >= 30) return false;
    const std::size_t d = kDistBase[dsym] + bits.take(kDistExtra[dsym]);
    const std::size_t have = o.produced();
    if (d > have) return false;
    if (len > o.limit - have) return false;
    copy_match(o.room(len), d, len);  // d <= bytes of this call, so inside the vector
    o.at += len;
  }
}

bool stored(Bits& bits, Output& o) {
  bits.align();
  if (bits.pos > bits.size || bits.size - bits.pos < 4) return false;
  const std::uint8_t* h = bits.in + bits.pos;
  std::uint32_t len = h[0] | (std::uint32_t{h[1]} << 8);
  std::uint32_t nlen = h[2] | (std::uint32_t{h[3]} << 8);
  if (len != (~nlen & 0xFFFFu)) return false;
  bits.pos += 4;
  if (bits.size - bits.pos < len) return false;
  if (len > o.limit - o.produced()) return false;
  if (len > 0) std::memcpy(o.room(len), bits.in + bits.pos, len);
  o.at += len;
  bits.pos += len;
  return true;
}

bool dynamic(Bits& bits, Output& o, std::unique_ptr<DynamicCodes>& codes_of_stream) {
  int nlen = static_cast<int>(bits.take(5));
  int ndist = static_cast<int>(bits.take(5));
  int ncode = static_cast<int>(bits.take(4)) + 4;
  if (nlen > 29 || ndist > 29) return false;
  nlen += 257;
  ndist += 1;

  std::array<std::uint8_t, kMaxLengths> lengths{};
  for (int i = 0; i < ncode; ++i) lengths[kOrder[i]] = static_cast<std::uint8_t>(bits.take(3));
  LenCode lencode;
  if (!lencode.build(lengths.data(), 19)) return false;

  const int total = nlen + ndist;
  int index = 0;
  while (index < total) {
    bits.refill();
    int sym = lencode.decode(bits);
    if (sym < 0 || bits.overrun()) return false;
    if (sym < 16) {
      lengths[index++] = static_cast<std::uint8_t>(sym);
      continue;
    }
    std::uint8_t len = 0;
    int rep;
    if (sym == 16) {
      if (index == 0) return false;
      len = lengths[index - 1];
      rep = 3 + static_cast<int>(bits.take(2));
    } else if (sym == 17) {
      rep = 3 + static_cast<int>(bits.take(3));
    } else {
      rep = 11 + static_cast<int>(bits.take(7));
    }
    if (index + rep > total) return false;
    while (rep-- > 0) lengths[index++] = len;
  }
  if (lengths[256] == 0) return false;

  // The tables are some 60 KiB: on the heap, not on the calling thread's stack.
  if (!codes_of_stream) codes_of_stream = std::make_unique<DynamicCodes>();
  DynamicCodes& c = *codes_of_stream;
  if (!c.lit.build(lengths.data(), nlen)) return false;
  if (!c.dist.build(lengths.data() + nlen, ndist)) return false;
  return codes(bits, o, c.lit, c.dist);
}

// The block loop of the deflate data.
bool deflate(Bits& bits, Output& o) {
  std::unique_ptr<DynamicCodes> dynamic_codes;
  for (;;) {
    std::uint32_t last = bits.take(1);
    std::uint32_t type = bits.take(2);
    bool ok;
    switch (type) {
      case 0: ok = stored(bits, o); break;
      case 1: ok = codes(bits, o, fixed().lit, fixed().dist); break;
      case 2: ok = dynamic(bits, o, dynamic_codes); break;
      default: ok = false; break;
    }
    if (!ok || bits.overrun()) return false;
    if (last) return true;
  }
}

}  // namespace

std::uint32_t adler32(const std::uint8_t* data, std::size_t size, std::uint32_t adler) {
  std::uint32_t s1 = adler & 0xFFFFu;
  std::uint32_t s2 = adler >> 16;
  while (size > 0) {
    std::size_t n = std::min(size, kAdlerRun);
    size -= n;
    for (std::size_t i = 0; i < n; ++i) {
      s1 += data[i];
      s2 += s1;
    }
    data += n;
    s1 %= kAdlerBase;
    s2 %= kAdlerBase;
  }
  return (s2 << 16) | s1;
}

bool zlib_inflate(const std::uint8_t* data, std::size_t size, std::vector<std::uint8_t>& out, std::size_t limit) {
  if (data == nullptr || size < 6) return false;
  const std::uint32_t cmf = data[0];
  const std::uint32_t flg = data[1];
  if ((cmf & 0x0Fu) != 8) return false;
  if (((cmf << 8) | flg) % 31 != 0) return false;
  if (flg & 0x20u) return false;

  Bits bits;
  bits.in = data;
  bits.size = size;
  bits.pos = 2;
  Output o{out, out.size(), limit, out.size()};
  // Without a limit the output grows with what the stream asks for; running
  // out of memory is a failed decode like any other, not an exception.
  bool ok;
  try {
    ok = deflate(bits, o);
  } catch (const std::bad_alloc&) {
    ok = false;
  } catch (const std::length_error&) {
    ok = false;
  }
  out.resize(o.at);
  if (!ok || bits.overrun()) return false;

  bits.align();
  if (bits.pos > size || size - bits.pos < 4) return false;
  const std::uint8_t* t = data + bits.pos;
  std::uint32_t want = (std::uint32_t{t[0]} << 24) | (std::uint32_t{t[1]} << 16) | (std::uint32_t{t[2]} << 8) | t[3];
  return want == adler32(out.data() + o.start, o.produced());
}

}  // namespace zorv::recomp
