// zlib stream decoder: header check, stored, fixed and dynamic deflate blocks
// decoded with canonical Huffman codes one bit at a time, and the Adler-32
// trailer.
#include "core/zlib.h"

#include <new>
#include <stdexcept>

#include <algorithm>
#include <array>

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

// Bit reader over the input, least-significant bit first. A byte needed past
// the end reads as zero and sets `overrun`, which stays set.
struct Bits {
  const std::uint8_t* in = nullptr;
  std::size_t size = 0;
  std::size_t pos = 0;
  std::uint32_t buf = 0;
  int cnt = 0;
  bool overrun = false;

  void need(int n) {
    while (cnt < n) {
      std::uint32_t byte = 0;
      if (pos < size) {
        byte = in[pos++];
      } else {
        overrun = true;
      }
      buf |= byte << cnt;
      cnt += 8;
    }
  }
  std::uint32_t take(int n) {
    if (n == 0) return 0;
    need(n);
    std::uint32_t v = buf & ((1u << n) - 1u);
    buf >>= n;
    cnt -= n;
    return v;
  }
  // Drops the bits left of the current byte; whole bytes are only read when
  // needed, so fewer than 8 bits are ever left and this aligns to a byte.
  void align() {
    buf = 0;
    cnt = 0;
  }
};

// One canonical Huffman code: the number of codes of each length and the
// symbols ordered by length, then by value.
struct Huffman {
  std::array<std::uint16_t, kMaxBits + 1> count{};
  std::array<std::uint16_t, kMaxLengths> symbol{};

  // Builds the code from `n` lengths (each 0..15). Fails for an
  // over-subscribed code; an incomplete one is accepted.
  bool build(const std::uint8_t* lengths, int n) {
    count.fill(0);
    for (int s = 0; s < n; ++s) count[lengths[s]]++;
    count[0] = 0;
    int left = 1;
    for (int len = 1; len <= kMaxBits; ++len) {
      left <<= 1;
      left -= count[len];
      if (left < 0) return false;
    }
    std::array<std::uint16_t, kMaxBits + 1> offs{};
    for (int len = 1; len < kMaxBits; ++len) offs[len + 1] = static_cast<std::uint16_t>(offs[len] + count[len]);
    for (int s = 0; s < n; ++s) {
      if (lengths[s] != 0) symbol[offs[lengths[s]]++] = static_cast<std::uint16_t>(s);
    }
    return true;
  }
};

// Decodes one symbol bit by bit; -1 when no code of up to 15 bits matches.
int decode(Bits& bits, const Huffman& h) {
  int code = 0;
  int first = 0;
  int index = 0;
  for (int len = 1; len <= kMaxBits; ++len) {
    code |= static_cast<int>(bits.take(1));
    int count = h.count[len];
    if (code - count < first) return h.symbol[index + (code - first)];
    index += count;
    first += count;
    first <<= 1;
    code <<= 1;
  }
  return -1;
}

struct FixedTables {
  Huffman lit;
  Huffman dist;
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

struct Output {
  std::vector<std::uint8_t>& out;
  std::size_t start;
  std::size_t limit;
  std::size_t produced() const { return out.size() - start; }
};

// The symbols of one compressed block, up to its end-of-block code.
bool codes(Bits& bits, Output& o, const Huffman& lit, const Huffman& dist) {
  for (;;) {
    int sym = decode(bits, lit);
    if (sym < 0 || bits.overrun) return false;
    if (sym < 256) {
      if (o.produced() >= o.limit) return false;
      o.out.push_back(static_cast<std::uint8_t>(sym));
      continue;
    }
    if (sym == 256) return true;
    sym -= 257;
    if (sym >= 29) return false;
    std::size_t len = kLenBase[sym] + bits.take(kLenExtra[sym]);
    int dsym = decode(bits, dist);
    if (dsym < 0 || dsym >= 30) return false;
    std::size_t d = kDistBase[dsym] + bits.take(kDistExtra[dsym]);
    std::size_t have = o.produced();
    if (d > have) return false;
    if (len > o.limit - have) return false;
    std::size_t at = o.out.size();
    o.out.resize(at + len);
    std::uint8_t* p = o.out.data() + at;
    const std::uint8_t* from = p - d;  // d <= bytes of this call, so inside the vector
    // Byte by byte: a distance shorter than the length repeats what was just written.
    for (std::size_t i = 0; i < len; ++i) p[i] = from[i];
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
  o.out.insert(o.out.end(), bits.in + bits.pos, bits.in + bits.pos + len);
  bits.pos += len;
  return true;
}

bool dynamic(Bits& bits, Output& o) {
  int nlen = static_cast<int>(bits.take(5));
  int ndist = static_cast<int>(bits.take(5));
  int ncode = static_cast<int>(bits.take(4)) + 4;
  if (nlen > 29 || ndist > 29) return false;
  nlen += 257;
  ndist += 1;

  std::array<std::uint8_t, kMaxLengths> lengths{};
  for (int i = 0; i < ncode; ++i) lengths[kOrder[i]] = static_cast<std::uint8_t>(bits.take(3));
  Huffman lencode;
  if (!lencode.build(lengths.data(), 19)) return false;

  const int total = nlen + ndist;
  int index = 0;
  while (index < total) {
    int sym = decode(bits, lencode);
    if (sym < 0 || bits.overrun) return false;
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

  Huffman lit;
  Huffman dist;
  if (!lit.build(lengths.data(), nlen)) return false;
  if (!dist.build(lengths.data() + nlen, ndist)) return false;
  return codes(bits, o, lit, dist);
}

// The block loop of the deflate data.
bool deflate(Bits& bits, Output& o) {
  for (;;) {
    std::uint32_t last = bits.take(1);
    std::uint32_t type = bits.take(2);
    bool ok;
    switch (type) {
      case 0: ok = stored(bits, o); break;
      case 1: ok = codes(bits, o, fixed().lit, fixed().dist); break;
      case 2: ok = dynamic(bits, o); break;
      default: ok = false; break;
    }
    if (!ok || bits.overrun) return false;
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
  Output o{out, out.size(), limit};
  // Without a limit the output grows with what the stream asks for; running
  // out of memory is a failed decode like any other, not an exception.
  try {
    if (!deflate(bits, o)) return false;
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
  if (bits.overrun) return false;

  bits.align();
  if (bits.pos > size || size - bits.pos < 4) return false;
  const std::uint8_t* t = data + bits.pos;
  std::uint32_t want = (std::uint32_t{t[0]} << 24) | (std::uint32_t{t[1]} << 16) | (std::uint32_t{t[2]} << 8) | t[3];
  return want == adler32(out.data() + o.start, o.produced());
}

}  // namespace zorv::recomp
