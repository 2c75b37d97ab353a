// Vertex stream conversion on the CPU: the format table with its
// normalisation, endian and mask rules, bounds, instancing, and hash_bytes.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "gfx/vk/vk_renderer.h"

using zorv::gfx::AttribBuffer;
using zorv::gfx::AttribStream;
using zorv::gfx::VkRenderer;

namespace {

// Raw guest vertex bytes go through VkRenderer::convert_stream, which yields four 32-bit words per
// vertex, and the tests compare those words bit for bit. convert_one feeds single elements for the
// format table, while the bounds and instancing tests call the converter directly with several
// vertices. The second half checks VkRenderer::hash_bytes, first by its structure, then against
// reference_hash, a slow step-by-step version that fixed values confirm before it serves for other
// lengths. Both functions are called without a renderer object, so no device is needed.
constexpr std::uint32_t kXyzw = 0x00010203;
constexpr std::uint32_t kOne = 0x3F800000;

// Expected floats are written as their bits, and memcpy gets these without breaking the aliasing
// rules.
std::uint32_t fbits(float f) {
  std::uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

// Comparing bytes instead of floats tells minus zero from zero and lets a NaN equal itself, which
// the half-float cases rely on.
struct Words {
  std::uint32_t w[4];
  bool operator==(Words const& o) const { return std::memcmp(w, o.w, 16) == 0; }
};

std::ostream& operator<<(std::ostream& os, Words const& v) {
  return os << std::hex << "(" << v.w[0] << ", " << v.w[1] << ", " << v.w[2] << ", " << v.w[3] << ")";
}

// Converts element 0 of a one-element buffer holding bytes at guest address 16.
Words convert_one(std::vector<std::uint8_t> const& bytes, std::uint32_t format, std::uint32_t endian,
                  std::uint32_t mask = kXyzw) {
  // The element sits between two 16-byte stretches of 0xEE, so a read before or after it shows up
  // in the result. It can't sit at address 0, because the converter takes that as no buffer at
  // all. Size and stride both equal the element's length, so exactly one element fits.
  std::vector<std::uint8_t> mem(16 + bytes.size() + 16, 0xEE);
  std::memcpy(mem.data() + 16, bytes.data(), bytes.size());
  AttribStream st;
  st.format = format;
  st.endianSwap = endian;
  // The mask holds one selector per output word, with x in the top byte. 0 to 3 pick a source
  // component, 5 gives one, and other values give 0: 0x00010205 on bytes 1, 2, 3, 4 yields 1, 2, 3
  // and then the constant 1.
  st.mask = mask;
  AttribBuffer buf{16, static_cast<std::uint32_t>(bytes.size()), static_cast<std::uint32_t>(bytes.size())};
  Words out{};
  VkRenderer::convert_stream(mem.data(), &st, &buf, 1, false, 0, reinterpret_cast<std::uint8_t*>(out.w), 16);
  return out;
}

// The low byte of format picks the layout, the bits above it the number type: 0 unorm, 0x100 uint,
// 0x200 snorm, 0x300 sint, and 0xA00 integers turned into floats without division. Components that
// the layout lacks become 0, except w, which becomes 1.0 for float results and integer 1 for uint
// and sint.
struct Case {
  char const* what;
  std::vector<std::uint8_t> bytes;
  std::uint32_t format, endian, mask;
  Words want;
};

TEST(VertexFormats, EveryFormatConvertsExactly) {
  // The exponent field of this float is 103, and 103 - 127 = -24. A converter that flushed half
  // subnormals would give 0 instead.
  std::uint32_t const hsub = 0x33800000;  // 2^-24, the smallest half subnormal
  // Endian 1 swaps 16-bit units, 2 swaps 32-bit units and leaves 16-bit ones alone, and 3 swaps
  // either size. Bytes 3F F0 00 01 with endian 2 become 0x3FF00001; read from the low end as 10,
  // 10, 10 and 2 bits this gives 1, 0, 0x3FF and 0. Snorm values are clamped, so 0x80 is -1 and
  // not -128/127.
  std::vector<Case> const cases = {
      {"8-bit unorm 255", {0xFF}, 0, 0, kXyzw, {{kOne, 0, 0, kOne}}},
      {"8-bit snorm 0x80 clamps to -1", {0x80}, 0x200, 0, kXyzw, {{fbits(-1.0f), 0, 0, kOne}}},
      {"8-bit snorm -64", {0xC0}, 0x200, 0, kXyzw, {{fbits(-64.0f / 127.0f), 0, 0, kOne}}},
      {"8-bit uint 200, integer one", {200}, 0x100, 0, kXyzw, {{200, 0, 0, 1}}},
      {"4-bit pair", {0x5A}, 1, 0, kXyzw, {{fbits(10.0f / 15.0f), fbits(5.0f / 15.0f), 0, kOne}}},
      {"16-bit, endian 2 reads little-endian", {0x00, 0x80}, 2, 2, kXyzw,
       {{fbits(32768.0f / 65535.0f), 0, 0, kOne}}},
      {"16-bit, endian 1 swaps", {0x00, 0x80}, 2, 1, kXyzw, {{fbits(128.0f / 65535.0f), 0, 0, kOne}}},
      {"16-bit, endian 3 swaps", {0x00, 0x80}, 2, 3, kXyzw, {{fbits(128.0f / 65535.0f), 0, 0, kOne}}},
      {"half subnormal", {0x01, 0x00}, 3, 0, kXyzw, {{hsub, 0, 0, kOne}}},
      {"half NaN keeps its mantissa", {0x01, 0x7C}, 3, 0, kXyzw, {{0x7F802000, 0, 0, kOne}}},
      {"half minus zero, swapped", {0x80, 0x00}, 3, 1, kXyzw, {{0x80000000, 0, 0, kOne}}},
      {"two 8-bit sint", {0xFF, 0x7F}, 0x304, 0, kXyzw, {{0xFFFFFFFF, 0x7F, 0, 1}}},
      {"32-bit snorm minimum", {0x00, 0x00, 0x00, 0x80}, 0x205, 0, kXyzw, {{fbits(-1.0f), 0, 0, kOne}}},
      {"32-bit unorm maximum", {0xFF, 0xFF, 0xFF, 0xFF}, 5, 0, kXyzw, {{kOne, 0, 0, kOne}}},
      {"32-bit float swapped", {0x40, 0x49, 0x0F, 0xDB}, 6, 2, kXyzw, {{0x40490FDB, 0, 0, kOne}}},
      {"two 16-bit snorm scaled", {0xFF, 0xFE, 0x00, 0x03}, 0xA07, 1, kXyzw,
       {{fbits(-2.0f), fbits(3.0f), 0, kOne}}},
      {"two halves", {0x00, 0x3C, 0x00, 0xC0}, 8, 0, kXyzw, {{kOne, fbits(-2.0f), 0, kOne}}},
      {"packed three-component format is not decoded", {1, 2, 3, 4}, 9, 0, kXyzw, {{0, 0, 0, kOne}}},
      {"four 8-bit unorm", {0, 51, 255, 102}, 10, 0, kXyzw,
       {{0, fbits(51.0f / 255.0f), kOne, fbits(102.0f / 255.0f)}}},
      {"10-10-10-2 unorm, endian 2", {0x3F, 0xF0, 0x00, 0x01}, 11, 2, kXyzw,
       {{fbits(1.0f / 1023.0f), 0, kOne, 0}}},
      {"10-10-10-2 uint, endian 2", {0x3F, 0xF0, 0x00, 0x01}, 0x10B, 2, kXyzw, {{1, 0, 0x3FF, 0}}},
      {"10-10-10-2 sint sign-extends every field", {0xFF, 0xFF, 0xFF, 0xBF}, 0x30B, 0, kXyzw,
       {{0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFE}}},
      {"10-10-10-2 snorm: the 2-bit w uses b = 2", {0xFF, 0x03, 0x00, 0x80}, 0x20B, 0, kXyzw,
       {{fbits(-1.0f / 511.0f), 0, 0, fbits(-1.0f)}}},
      {"two 32-bit uint swapped", {0, 0, 0, 7, 0, 0, 1, 0}, 0x10C, 3, kXyzw, {{7, 256, 0, 1}}},
      {"two floats", {0, 0, 0x80, 0x3F, 0, 0, 0, 0x40}, 13, 0, kXyzw, {{kOne, 0x40000000, 0, kOne}}},
      {"four 16-bit uint", {1, 0, 2, 0, 3, 0, 4, 0}, 0x10E, 0, kXyzw, {{1, 2, 3, 4}}},
      {"four halves, swapped", {0x3C, 0, 0x40, 0, 0x42, 0, 0x44, 0}, 15, 1, kXyzw,
       {{kOne, fbits(2.0f), fbits(3.0f), fbits(4.0f)}}},
      {"three 32-bit sint scaled", {0xFF, 0xFF, 0xFF, 0xFF, 5, 0, 0, 0, 0, 0, 0, 0}, 0xA10, 0, kXyzw,
       {{fbits(-1.0f), fbits(5.0f), 0, kOne}}},
      {"three big-endian floats", {0x3F, 0x80, 0, 0, 0x40, 0, 0, 0, 0x40, 0x40, 0, 0}, 17, 2, kXyzw,
       {{kOne, 0x40000000, 0x40400000, kOne}}},
      {"four 32-bit uint", {1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0}, 0x112, 0, kXyzw, {{1, 2, 3, 4}}},
      {"four floats", {0, 0, 0x80, 0x3F, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xBF}, 19, 0, kXyzw,
       {{kOne, 0, 0, 0xBF000000}}},
      {"unknown format", {1, 2, 3, 4}, 20, 0, kXyzw, {{0, 0, 0, kOne}}},
      {"unknown integer format", {1, 2, 3, 4}, 0x1FF, 0, kXyzw, {{0, 0, 0, 1}}},
      {"mask x, y, z, one", {1, 2, 3, 4}, 0x10A, 0, 0x00010205, {{1, 2, 3, 1}}},
      {"mask w, z, y, x", {1, 2, 3, 4}, 0x10A, 0, 0x03020100, {{4, 3, 2, 1}}},
      {"selector 4 and above 5 give 0", {1, 2, 3, 4}, 0x10A, 0, 0x04060005, {{0, 0, 1, 1}}},
  };
  for (Case const& c : cases) EXPECT_EQ(convert_one(c.bytes, c.format, c.endian, c.mask), c.want) << c.what;
}

TEST(VertexFormats, ElementsOutsideTheirBufferGiveZeroWords) {
  std::vector<std::uint8_t> mem(64, 0);
  for (int i = 0; i < 64; ++i) mem[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i + 1);
  AttribStream st;
  st.format = 0x10A;  // four 8-bit uint
  st.mask = kXyzw;
  Words out[3];
  auto run = [&](AttribBuffer buf, std::uint32_t first) {
    // The fill makes a zero word that was written differ from a word that was never touched.
    std::memset(out, 0xCC, sizeof out);
    VkRenderer::convert_stream(mem.data(), &st, &buf, 3, false, first, reinterpret_cast<std::uint8_t*>(out), 16);
  };
  // Size 8 holds two elements; the third is past the end.
  run({4, 8, 4}, 0);
  EXPECT_EQ(out[0], (Words{{5, 6, 7, 8}}));
  EXPECT_EQ(out[1], (Words{{9, 10, 11, 12}}));
  // The w word is 0 here too, unlike for an unknown format, where w still becomes one.
  EXPECT_EQ(out[2], (Words{{0, 0, 0, 0}}));
  // Size 0: no bound check; the first vertex moves the window.
  run({4, 0, 4}, 1);
  EXPECT_EQ(out[2], (Words{{17, 18, 19, 20}}));
  // No address: zero words for every vertex.
  run({0, 0, 4}, 0);
  EXPECT_EQ(out[0], (Words{{0, 0, 0, 0}}));
  // Elements whose guest address runs past 2^32 are never read.
  run({0xFFFFFFF8u, 0, 0x40000000}, 1);
  // Vertex 1 would sit at 0xFFFFFFF8 + 0x40000000 = 0x13FFFFFF8. Cut to 32 bits that is
  // 0x3FFFFFF8, far outside the 64 bytes of mem, so the sum has to be checked in a wider type.
  // Starting at vertex 1 leaves out element 0, whose address still fits.
  for (Words const& w : out) EXPECT_EQ(w, (Words{{0, 0, 0, 0}}));
  // Four floats, the third element past the size: the words as stored, then
  // zero words.
  st.format = 19;
  run({4, 40, 16}, 0);
  std::uint32_t w0[4];
  std::memcpy(w0, mem.data() + 4, 16);
  EXPECT_EQ(out[0], (Words{{w0[0], w0[1], w0[2], w0[3]}}));
  // The third element covers bytes 32 to 47 of a 40-byte buffer. Half of it lies inside, yet the
  // whole element is zeroed.
  EXPECT_EQ(out[2], (Words{{0, 0, 0, 0}}));
  // A null stream gives zero words.
  std::memset(out, 0xCC, sizeof out);
  VkRenderer::convert_stream(mem.data(), nullptr, nullptr, 3, false, 0, reinterpret_cast<std::uint8_t*>(out), 16);
  EXPECT_EQ(out[1], (Words{{0, 0, 0, 0}}));
}

TEST(VertexFormats, InstancesAdvanceByTheDivisor) {
  std::vector<std::uint8_t> mem(32, 0);
  // Each element holds its own index, so the converted x word tells directly which element was
  // fetched.
  for (int i = 0; i < 8; ++i) mem[16 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
  AttribStream st;
  st.format = 0x100;  // one 8-bit uint
  st.mask = kXyzw;
  AttribBuffer buf{16, 8, 1};
  // With divisor 3, instance j reads element j / 3, so instance 6 reads element 2. Divisor 0 must
  // not be divided by; it steps one element per instance.
  for (auto [divisor, want] : {std::pair<std::uint32_t, std::vector<std::uint32_t>>{3, {0, 0, 0, 1, 1, 1, 2}},
                               {0, {0, 1, 2, 3, 4, 5, 6}}}) {
    st.aluDivisor = divisor;
    std::vector<Words> out(7);
    // The first vertex plays no part for instances.
    VkRenderer::convert_stream(mem.data(), &st, &buf, 7, true, 5, reinterpret_cast<std::uint8_t*>(out.data()), 16);
    for (std::size_t j = 0; j < 7; ++j) EXPECT_EQ(out[j].w[0], want[j]) << "divisor " << divisor << " instance " << j;
  }
}

TEST(HashBytes, LanesAndTail) {
  // With no input, the lanes keep their starting values. The first constant is the seed of h; the
  // other three are the seeds of a, b and c in reference_hash already multiplied by 31, 961 and
  // 29791, modulo 2^64.
  std::uint64_t const empty = 0x9e3779b97f4a7c15ull ^ 0x93a31967d2c87e91ull ^ 0xda5b41c2ee40dfb9ull ^
                              0x42949c987115c61bull;
  EXPECT_EQ(VkRenderer::hash_bytes(nullptr, 0), empty);
  // One byte: a byte step after the lane combination.
  std::uint8_t const b = 0x5A;
  // The length is XORed into the seed, hence the ^ 1 before the byte itself goes in.
  EXPECT_EQ(VkRenderer::hash_bytes(&b, 1), ((empty ^ 1) ^ 0x5A) * 0x100000001b3ull);
  // Every byte position of a 71-byte buffer (two blocks, words, a tail) counts.
  std::vector<std::uint8_t> data(71);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  std::uint64_t const base = VkRenderer::hash_bytes(data.data(), data.size());
  for (std::size_t i = 0; i < data.size(); ++i) {
    // The flip is undone after the check, so each round differs from base by a single bit.
    data[i] ^= 1;
    EXPECT_NE(VkRenderer::hash_bytes(data.data(), data.size()), base) << "byte " << i;
    data[i] ^= 1;
  }
  EXPECT_NE(VkRenderer::hash_bytes(data.data(), 70), base);
}

// The hash as defined, one step at a time: h and three more lanes over whole
// 32-byte blocks, their combination, then 8-byte words and single bytes.
std::uint64_t reference_hash(std::vector<std::uint8_t> const& d) {
  constexpr std::uint64_t P = 0x100000001b3ull;
  // Bytes are gathered from the highest down, which reads the word as little-endian on any host.
  // Multiplication carries changes upwards only, so the shift by 29 brings high bits back down for
  // the next step.
  auto word = [&](std::uint64_t x, std::size_t at) {
    std::uint64_t w = 0;
    for (int i = 7; i >= 0; --i) w = w << 8 | d[at + static_cast<std::size_t>(i)];
    x = (x ^ w) * P;
    return x ^ (x >> 29);
  };
  std::uint64_t h = d.size() ^ 0x9e3779b97f4a7c15ull;
  std::uint64_t a = 0xc2b2ae3d27d4eb4full, b = 0x165667b19e3779f9ull, c = 0x27d4eb2f165667c5ull;
  std::size_t o = 0;
  for (; o + 32 <= d.size(); o += 32) {
    h = word(h, o);
    a = word(a, o + 8);
    b = word(b, o + 16);
    c = word(c, o + 24);
  }
  // The different factors make the lanes' places count; with a plain XOR, two lanes could trade
  // values unnoticed.
  h = h ^ a * 31 ^ b * 961 ^ c * 29791;
  for (; o + 8 <= d.size(); o += 8) h = word(h, o);
  for (; o < d.size(); ++o) h = (h ^ d[o]) * P;
  return h;
}

TEST(HashBytes, LongerInputsMatchTheDefinition) {
  auto pattern = [](std::size_t n) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7);
    return v;
  };
  // Values worked out apart from this program (bytes i * 7).
  struct Pin {
    std::size_t n;
    std::uint64_t hash;
  } const pins[] = {{32, 0x8ab3fb3e8f6261d8ull}, {71, 0xcadf78711830e1a1ull}, {100, 0x4b69117bfd7e71cdull}};
  // 71 bytes are two blocks and 7 single bytes, 100 are three blocks and 4. The pins catch a
  // change made to both functions alike, which comparing them with each other would miss.
  for (Pin const& p : pins) {
    std::vector<std::uint8_t> const d = pattern(p.n);
    EXPECT_EQ(reference_hash(d), p.hash) << p.n;
    EXPECT_EQ(VkRenderer::hash_bytes(d.data(), d.size()), p.hash) << p.n;
  }
  // Block, word and tail boundaries around one and more blocks.
  for (std::size_t n : {31, 33, 39, 40, 41, 63, 64, 65, 96, 127, 128, 129, 1000, 4096 + 13}) {
    std::vector<std::uint8_t> const d = pattern(n);
    // Word steps come in here: 40 bytes are a block and one word, 63 a block, three words and 7
    // bytes.
    EXPECT_EQ(VkRenderer::hash_bytes(d.data(), d.size()), reference_hash(d)) << n;
  }
}

}  // namespace
