// Vertex stream conversion: every attribute a vertex shader reads becomes
// four 32-bit words per vertex (what the guest's fetch shader would leave in
// a register), kept in a cache keyed by the stream layout and checked against
// a hash of the guest bytes it was made from. Also hash_bytes, the renderer's
// hash of guest bytes.
#include <algorithm>
#include <bit>
#include <cstring>

#include "gfx/vk/vk_renderer.h"

namespace zorv::gfx {

using u8 = std::uint8_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;

namespace {

constexpr u64 kPrime = 0x100000001b3ull;
constexpr u64 kGuestEnd = u64{1} << 32;
constexpr u32 kFloatOne = 0x3F800000u;

// Reading the word as little-endian gives the same hash on every host, and memcpy allows p to be
// unaligned.
inline u64 le64(u8 const* p) {
  u64 v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

inline u64 word_step(u64 x, u8 const* p) {
  // Multiplying by an odd number and the shifted xor are both reversible, so from the same x two
  // different words never give the same result. The shift brings high bits down, as multiplying
  // carries changes only upwards.
  x = (x ^ le64(p)) * kPrime;
  return x ^ (x >> 29);
}

inline u32 rd16(u8 const* p, bool swap) {
  u32 const lo = p[0], hi = p[1];
  // Bytes 12 34 give 0x3412, or 0x1234 when swapped.
  return swap ? (lo << 8 | hi) : (hi << 8 | lo);
}

inline u32 rd32(u8 const* p, bool swap) {
  u32 v;
  std::memcpy(&v, p, 4);
  return swap ? __builtin_bswap32(v) : v;
}

inline u32 f2u(float f) {
  u32 u;
  std::memcpy(&u, &f, 4);
  return u;
}

// IEEE binary16 to binary32, bit-exact (subnormals keep their value, the
// mantissa of an infinity or NaN is kept).
u32 half_to_float(u32 h) {
  u32 const sign = (h & 0x8000u) << 16;
  u32 exp = (h >> 10) & 0x1F;
  u32 mant = h & 0x3FF;
  if (exp == 0x1F) return sign | 0x7F800000u | mant << 13;
  if (exp == 0) {
    if (mant == 0) return sign;
    // Normalise the subnormal: shift until the implicit bit appears.
    exp = 127 - 15 + 1;
    // The smallest subnormal, 0x0001, takes ten shifts, which lower exp from 113 to 103: 2^-24,
    // its exact value.
    while ((mant & 0x400) == 0) {
      mant <<= 1;
      --exp;
    }
    return sign | exp << 23 | (mant & 0x3FF) << 13;
  }
  // 0x3C00 has exponent 15, which becomes 127, giving 0x3F800000, or 1.0.
  return sign | (exp + 127 - 15) << 23 | mant << 13;
}

// An integer or normalised component of width b from its raw bits.
u32 int_component(u32 raw, u32 b, u32 format) {
  // Bit 0x100 asks for an integer and wins over 0x800, which converts to float without scaling;
  // with neither, the value is normalised. Signed 8-bit 0xFF is -1: 0xFFFFFFFF as an integer, -1.0
  // with 0x800, else -1/127.
  bool const is_signed = format & 0x200;
  u64 const mask = b >= 32 ? 0xFFFFFFFFull : (u64{1} << b) - 1;
  std::int64_t v = static_cast<std::int64_t>(raw & mask);
  if (is_signed && (v >> (b - 1)) & 1) v -= std::int64_t{1} << b;
  if (format & 0x100) return static_cast<u32>(v);
  double const d = static_cast<double>(v);
  if (format & 0x800) return f2u(static_cast<float>(d));
  if (is_signed) {
    // The lowest value lies just past -1 and is clamped: 8-bit 0x80 is -128/127. A double holds
    // 32-bit values exactly, so they aren't rounded before the division.
    double const q = d / static_cast<double>((u64{1} << (b - 1)) - 1);
    return f2u(static_cast<float>(q < -1.0 ? -1.0 : q));
  }
  return f2u(static_cast<float>(d / static_cast<double>((u64{1} << b) - 1)));
}

// Components of one element: x, y, z, w as four words.
void decode(u8 const* p, u32 format, u32 endian, u32 c[4]) {
  // Reads up to the size vertex_element_size gives for the format, so the caller must check that
  // range first. Swapping goes by component width: 16-bit components in modes 1 and 3, 32-bit ones
  // in modes 2 and 3, single bytes never.
  u32 const F = format & 0xFF;
  u32 const one = (format & 0x100) ? 1u : kFloatOne;
  bool const s16 = endian == 1 || endian == 3;
  bool const s32 = endian == 2 || endian == 3;
  c[0] = 0;
  c[1] = 0;
  c[2] = 0;
  c[3] = one;
  auto ints = [&](u32 n, u32 b) {
    for (u32 i = 0; i < n; ++i) {
      u32 raw = b == 8 ? p[i] : b == 16 ? rd16(p + 2 * i, s16) : rd32(p + 4 * i, s32);
      c[i] = int_component(raw, b, format);
    }
  };
  auto halves = [&](u32 n) {
    for (u32 i = 0; i < n; ++i) c[i] = half_to_float(rd16(p + 2 * i, s16));
  };
  auto floats = [&](u32 n) {
    for (u32 i = 0; i < n; ++i) c[i] = rd32(p + 4 * i, s32);
  };
  switch (F) {
    case 0: ints(1, 8); break;
    case 1:
      c[0] = int_component(p[0] & 0xF, 4, format);
      c[1] = int_component(p[0] >> 4, 4, format);
      break;
    case 2: ints(1, 16); break;
    case 3: halves(1); break;
    case 4: ints(2, 8); break;
    case 5: ints(1, 32); break;
    case 6: floats(1); break;
    case 7: ints(2, 16); break;
    case 8: halves(2); break;
    case 9: break;  // packed three-component format: not decoded
    case 10: ints(4, 8); break;
    case 11: {
      // The word is swapped whole before it is split, or the fields would straddle the wrong
      // bytes.
      u32 const w = rd32(p, s32);
      c[0] = int_component(w & 0x3FF, 10, format);
      c[1] = int_component(w >> 10 & 0x3FF, 10, format);
      c[2] = int_component(w >> 20 & 0x3FF, 10, format);
      c[3] = int_component(w >> 30, 2, format);
      break;
    }
    case 12: ints(2, 32); break;
    case 13: floats(2); break;
    case 14: ints(4, 16); break;
    case 15: halves(4); break;
    case 16: ints(3, 32); break;
    case 17: floats(3); break;
    case 18: ints(4, 32); break;
    case 19: floats(4); break;
    default: break;  // unknown: (0, 0, 0, one)
  }
}

// The four stored words chosen by the mask's selector bytes (byte 3 first).
inline void select(u32 const c[4], u32 mask, u32 one, u8* out) {
  u32 w[4];
  for (int i = 0; i < 4; ++i) {
    // Mask 0x00010203 keeps x, y, z, w; 0x02010005 gives z, y, x, one. Selector 4 and those above
    // 5 give zero.
    u32 const sel = (mask >> (24 - 8 * i)) & 0xFF;
    w[i] = sel < 4 ? c[sel] : sel == 5 ? one : 0;
  }
  std::memcpy(out, w, 16);
}

// Plain float streams whose every element is in bounds: the stored words
// themselves, picked by a selector table (index 4 is one, 5 zero).
template <u32 NF, bool SWAP>
void float_run(u8 const* p, u64 step, u32 count, u8* out, u64 stride, u32 one, u32 const idx[4]) {
  // Filled once: each vertex overwrites the first NF entries and the rest keep their defaults, so
  // two components leave z 0 and w one. Four components overwrite src[3], which is why one also
  // has entry 4 to itself.
  u32 src[6] = {0, 0, 0, one, one, 0};
  for (u32 j = 0; j < count; ++j, p += step, out += stride) {
    for (u32 i = 0; i < NF; ++i) src[i] = rd32(p + 4 * i, SWAP);
    u32 const w[4] = {src[idx[0]], src[idx[1]], src[idx[2]], src[idx[3]]};
    std::memcpy(out, w, 16);
  }
}

template <bool SWAP>
void float_run(u32 nf, u8 const* p, u64 step, u32 count, u8* out, u64 stride, u32 one, u32 const idx[4]) {
  switch (nf) {
    case 1: return float_run<1, SWAP>(p, step, count, out, stride, one, idx);
    case 2: return float_run<2, SWAP>(p, step, count, out, stride, one, idx);
    case 3: return float_run<3, SWAP>(p, step, count, out, stride, one, idx);
    default: return float_run<4, SWAP>(p, step, count, out, stride, one, idx);
  }
}

}  // namespace

u32 VkRenderer::vertex_element_size(u32 format) {
  // These sizes are what the bounds checks rely on, so an entry must not be smaller than what
  // decode reads for that format.
  static constexpr u8 kSize[20] = {1, 1, 2, 2, 2, 4, 4, 4, 4, 4, 4, 4, 8, 8, 8, 8, 12, 12, 16, 16};
  u32 const F = format & 0xFF;
  return F < 20 ? kSize[F] : 4;
}

u64 VkRenderer::hash_bytes(u8 const* p, u64 n) {
  // Starting from the length makes zero-filled inputs of different sizes start from different
  // states.
  u64 h = n ^ 0x9e3779b97f4a7c15ull;
  u64 a = 0xc2b2ae3d27d4eb4full, b = 0x165667b19e3779f9ull, c = 0x27d4eb2f165667c5ull;
  u64 o = 0;
  // Without the first test, n - 32 would wrap for short inputs. 45 bytes take one round of 32, one
  // 8-byte word and five single bytes.
  for (; n >= 32 && o <= n - 32; o += 32) {
    h = word_step(h, p + o);
    a = word_step(a, p + o + 8);
    b = word_step(b, p + o + 16);
    c = word_step(c, p + o + 24);
  }
  // The lanes get different weights, so exchanging the contents of two lanes doesn't simply cancel
  // out.
  h = h ^ a * 31 ^ b * 961 ^ c * 29791;
  for (; n - o >= 8; o += 8) h = word_step(h, p + o);
  for (; o < n; ++o) h = (h ^ p[o]) * kPrime;
  return h;
}

// Writes 16 bytes per vertex, stride apart, and leaves the bytes between alone, so streams can be
// interleaved in one buffer. A missing stream or buffer gives four zero words, w included, whereas
// an unknown format still offers one as w.
void VkRenderer::convert_stream(u8 const* base, AttribStream const* st, AttribBuffer const* buf, u32 count,
                                bool instanced, u32 first_vertex, u8* out, u64 stride) {
  if (st == nullptr || buf == nullptr || buf->address == 0) {
    for (u32 j = 0; j < count; ++j) std::memset(out + j * stride, 0, 16);
    return;
  }
  u32 const format = st->format;
  u32 const E = vertex_element_size(format);
  u32 const one = (format & 0x100) ? 1u : kFloatOne;
  u64 const div = st->aluDivisor == 0 ? 1 : st->aluDivisor;
  u64 const size = buf->size;
  u32 const F = format & 0xFF;
  bool const s32 = st->endianSwap == 2 || st->endianSwap == 3;
  // Plain 32-bit float formats: the components are the stored words.
  bool const plain_float = F == 6 || F == 13 || F == 17 || F == 19;
  u32 const nfloat = F == 6 ? 1 : F == 13 ? 2 : F == 17 ? 3 : 4;
  u32 sel[4];
  for (int i = 0; i < 4; ++i) sel[i] = (st->mask >> (24 - 8 * i)) & 0xFF;
  if (plain_float && !instanced && count != 0) {
    // Every element in bounds: one check for the whole run.
    u64 const first = u64{first_vertex} * buf->stride + st->offset;
    // Offsets never fall as the index grows, so the last element's end stands for the whole run.
    // Size 0 means no limit but the end of guest space. If the last element doesn't fit, the loop
    // below checks each one separately.
    u64 const last = (u64{first_vertex} + count - 1) * buf->stride + st->offset;
    if ((size == 0 || last + E <= size) && u64{buf->address} + last + E <= kGuestEnd) {
      u32 idx[4];
      for (int i = 0; i < 4; ++i) idx[i] = sel[i] < 4 ? sel[i] : sel[i] == 5 ? 4 : 5;
      u8 const* p = base + buf->address + first;
      if (s32)
        float_run<true>(nfloat, p, buf->stride, count, out, stride, one, idx);
      else
        float_run<false>(nfloat, p, buf->stride, count, out, stride, one, idx);
      return;
    }
  }
  for (u32 j = 0; j < count; ++j) {
    u8* dst = out + j * stride;
    // Instanced data ignores first_vertex and advances once per div instances: with div 3,
    // instances 0 to 2 read element 0 and 3 to 5 read element 1.
    u64 const index = instanced ? j / div : u64{first_vertex} + j;
    u64 const off = index * buf->stride + st->offset;
    u64 const at = buf->address + off;
    // With size 100, stride 12 and three floats, element 7 ends at 96 and is read; element 8 would
    // end at 108 and becomes zeros.
    if ((size != 0 && off + E > size) || at + E > kGuestEnd) {
      std::memset(dst, 0, 16);
      continue;
    }
    u8 const* p = base + at;
    u32 c[4];
    if (plain_float) {
      c[0] = 0;
      c[1] = 0;
      c[2] = 0;
      c[3] = one;
      for (u32 i = 0; i < nfloat; ++i) c[i] = rd32(p + 4 * i, s32);
      u32 w[4];
      for (int i = 0; i < 4; ++i) w[i] = sel[i] < 4 ? c[sel[i]] : sel[i] == 5 ? one : 0;
      std::memcpy(dst, w, 16);
      continue;
    }
    decode(p, format, st->endianSwap, c);
    select(c, st->mask, one, dst);
  }
}

// Vertices are interleaved, 16 bytes per stream: three streams and 100 vertices take 4800 bytes,
// stream 1 starting at byte 16 with stride 48. A cached result is reused when its layout key and
// data hash both match; otherwise all streams are converted again.
bool VkRenderer::convert_streams(std::vector<AttribStream const*> const& streams, u32 count, bool instanced,
                                 bool need_host, Alloc& out, DrawState const& state, u32 first_vertex) {
  u64 const N = streams.size();
  u64 const bytes = 16 * N * u64{count};
  if (bytes > kMaxVertexBytes) {
    skip("vertex data too large");
    return false;
  }
  // At least 16, so a newly created cache entry, whose data is empty, can't pass the size test
  // further down.
  u64 const len = bytes < 16 ? 16 : bytes;

  // Layout key: everything that decides the converted bytes except the data.
  stream_key.clear();
  stream_key.push_back(count);
  stream_key.push_back(instanced ? 1 : 0);
  stream_key.push_back(first_vertex);
  for (AttribStream const* s : streams) {
    if (s == nullptr) {
      stream_key.push_back(0xFFFFFFFFu);
      continue;
    }
    stream_key.insert(stream_key.end(), {s->location, s->buffer, s->offset, s->format, s->type, s->aluDivisor,
                                         s->mask, s->endianSwap});
    if (s->buffer <= 15) {
      AttribBuffer const& b = state.attrib_buffers[s->buffer];
      // The same buffer number can point elsewhere in another draw, so address, size and stride
      // belong in the key too.
      stream_key.insert(stream_key.end(), {b.address, b.size, b.stride});
    }
  }

  // The guest bytes this call reads, one range per attribute buffer.
  u64 start[16], end[16];
  for (int b = 0; b < 16; ++b) {
    // These values mark an unused buffer: start < end fails and later loops pass over it.
    start[b] = ~u64{0};
    end[b] = 0;
  }
  for (AttribStream const* s : streams) {
    if (s == nullptr || s->buffer > 15 || count == 0) continue;
    AttribBuffer const& buf = state.attrib_buffers[s->buffer];
    if (buf.address == 0) continue;
    u64 const E = vertex_element_size(s->format);
    u64 const K = u64{buf.address} + s->offset;
    u64 const div = s->aluDivisor == 0 ? 1 : s->aluDivisor;
    u64 const f = instanced ? 0 : first_vertex;
    u64 const v = instanced ? (u64{count} - 1) / div : u64{first_vertex} + count - 1;
    // Ranges of streams sharing a buffer are merged. At address 0x1000 with stride 32, three
    // floats at offsets 0 and 12, first_vertex 5 and count 10 give 0x10A0 to 0x11D8.
    start[s->buffer] = std::min(start[s->buffer], K + f * buf.stride);
    u64 L = K + v * buf.stride + E;
    // These are the limits convert_stream keeps, which zeroes elements beyond them unread. A
    // clamped end may fall below start, leaving an empty range.
    if (buf.size != 0) L = std::min(L, u64{buf.address} + buf.size);
    L = std::min(L, kGuestEnd);
    end[s->buffer] = std::max(end[s->buffer], L);
  }
  // Every byte the hash and the conversion read lies in these ranges: a
  // buffer the game points into uncommitted memory skips the draw.
  for (int b = 0; b < 16; ++b)
    if (start[b] < end[b] && !guest_readable(static_cast<u32>(start[b]), end[b] - start[b])) {
      skip("vertex data outside committed guest memory");
      return false;
    }
  // Bytes between the attributes are hashed too, so a change there causes a new conversion even if
  // the output stays the same.
  u64 h = 0;
  for (int b = 0; b < 16; ++b)
    if (start[b] < end[b]) h = h * 31 + hash_bytes(guest_base + start[b], end[b] - start[b]);

  u64 const key = hash_bytes(reinterpret_cast<u8 const*>(stream_key.data()), stream_key.size() * 4);
  VertexEntry& e = vertex_cache[key];

  auto stream_copy = [&] {
    streamed_vertex_bytes += len;
    out = alloc(len, 16);
    if (out.data != nullptr) std::memcpy(out.data, e.data.data(), len);
  };

  // A static buffer is handed out without a host pointer, so a caller with need_host gets a fresh
  // streaming copy of the cached words.
  if (e.data.size() == len && e.hash == h) {
    if (e.static_buffer != VK_NULL_HANDLE && !need_host)
      out = {e.static_buffer, e.static_offset, nullptr};
    else
      stream_copy();
    return true;
  }

  ++vertex_conversions;
  // Data converted at frame 10 and changed by frame 12 becomes dynamic; a change at 13 doesn't do
  // it. Dynamic entries skip the static upload and are streamed at each use. Nothing in this
  // function clears the mark.
  if (!e.data.empty() && e.frame + 2 >= frame) e.dynamic = true;
  e.frame = frame;
  // The static buffer holds the old words and must not be found by a later hit.
  e.static_buffer = VK_NULL_HANDLE;
  e.static_offset = 0;
  if (len > e.data.size()) vertex_cache_bytes += len - e.data.size();
  e.hash = h;
  e.data.assign(len, 0);
  u64 const vstride = 16 * N;
  for (u64 i = 0; i < N; ++i) {
    AttribStream const* s = streams[i];
    // A buffer number above 15 has no slot in attrib_buffers; the null makes convert_stream write
    // zeros.
    AttribBuffer const* buf = (s != nullptr && s->buffer <= 15) ? &state.attrib_buffers[s->buffer] : nullptr;
    convert_stream(guest_base, s, buf, count, instanced, first_vertex, e.data.data() + 16 * i, vstride);
  }

  if (!e.dynamic && !need_host) {
    out = upload_static(e.data.data(), len, VK_PIPELINE_STAGE_2_VERTEX_ATTRIBUTE_INPUT_BIT,
                        VK_ACCESS_2_VERTEX_ATTRIBUTE_READ_BIT);
    // Remembered so that later hits can bind the same buffer without copying.
    e.static_buffer = out.buffer;
    e.static_offset = out.offset;
  } else {
    stream_copy();
  }
  return true;
}

}  // namespace zorv::gfx
