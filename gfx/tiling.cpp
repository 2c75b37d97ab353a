/*
 * Turns the description of a surface level into a table of byte offsets, one for each element, and
 * copies elements through that table in either direction. The first request for a level builds its
 * table and keeps it in a process-wide map under one mutex; equal requests later reuse it. Both
 * copy directions share one routine, which moves whole chunks first and then the elements left
 * over. The two single-element address functions compute directly and leave the map alone.
 */
#include "gfx/tiling.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include "gfx/surface_layout.h"

namespace zorv::gfx {

namespace {

using u8 = std::uint8_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;

// A level's offset table, and the same offsets per chunk: the largest run of
// elements (8 to 64 bytes) that lies contiguous in the tiled image wherever
// it starts at a multiple of its length, so that copies move whole chunks.
struct Entry {
  std::vector<u32> table;
  u64 span = 0;
  u32 chunk = 0;  // bytes of a chunk; 0: element by element
  std::vector<u32> chunks;
};

// Tries the longest run first and keeps the first that holds for every group. With 4-byte
// elements, 64 needs each group of 16 offsets to climb by 4; for 12-byte elements none of the four
// sizes is a multiple, so chunk stays 0. A short group at the table's end goes unchecked.
void find_chunks(Entry& e, u32 bytes) {
  for (u32 c : {64u, 32u, 16u, 8u}) {
    if (c <= bytes || c % bytes != 0) continue;
    std::size_t const k = c / bytes, n = e.table.size() / k;
    if (n == 0) continue;
    bool contiguous = true;
    for (std::size_t j = 0; j < n && contiguous; ++j) {
      u32 const first = e.table[j * k];
      for (std::size_t m = 1; m < k; ++m) {
        if (e.table[j * k + m] != first + m * bytes) {
          contiguous = false;
          break;
        }
      }
    }
    if (!contiguous) continue;
    e.chunk = c;
    e.chunks.resize(n);
    for (std::size_t j = 0; j < n; ++j) e.chunks[j] = e.table[j * k];
    return;
  }
}

std::mutex& memo_mutex() {
  static std::mutex m;
  return m;
}
// Map nodes stay put as others are inserted, which lets callers keep references to an entry after
// the lock is released.
std::map<SurfaceLevel, Entry>& memo() {
  static std::map<SurfaceLevel, Entry> m;
  return m;
}

u64 align_up(u64 v, u64 a) { return (v + a - 1) / a * a; }

// The offset of element (x, y), in 64 bits so that no step wraps.
u64 offset_of(SurfaceLevel const& l, u64 pitch, u32 x, u32 y) {
  u64 const b = l.bits, bytes = b / 8;
  if (l.tileMode <= 1) return u64{y} * pitch * bytes + u64{x} * bytes;
  u64 const element = (u64{addrlib::micro_index(x, y, l.bits)} * b) >> 3;
  if (l.tileMode <= 3) {
    return ((pitch * b * align_up(l.height, 8)) >> 3) * l.slice + ((pitch >> 3) * (y / 8) + x / 8) * (b * 8) +
           element;
  }
  // A macro tile of 32x16 elements takes b * 64 bytes, spread over eight pipe and bank pairs,
  // hence the shift by 3 for the share of one pair. The element offset lies within a micro tile
  // and is added unshifted.
  u64 const e =
      element + ((((pitch >> 5) * (y / 16) + x / 32) * (b * 64) + ((pitch * b * align_up(l.height, 16)) >> 3) * l.slice) >> 3);
  u32 const pipe = ((x >> 3) ^ (y >> 3)) & 1;
  u32 const bank = (((x >> 3) ^ (y >> 5)) & 1) | ((((x >> 4) ^ (y >> 4)) & 1) << 1);
  u32 const sw = ((l.slice + (l.swizzle >> 9)) << 1) | ((l.swizzle >> 8) & 1);
  // Bits 8 to 10 hold pipe and bank, and the rest of e moves up past them. With e 0x123, pipe 1,
  // bank 2 and sw 0 the result is 0x23 + 0x500 + 0x800 = 0xD23.
  return u64{((sw ^ (pipe | bank << 1)) << 8) & 0x7FF} | (e & 0xFF) | ((e >> 8) << 11);
}

Entry build(SurfaceLevel const& l) {
  Entry e;
  if (l.bits < 8 || l.bits > 128 || l.bits % 8 != 0) return e;
  u64 const bytes = l.bits / 8;
  if (!host_buffer_fits(l.width, l.height, std::max<u64>(bytes, 4))) return e;
  u64 const pitch = l.pitch != 0 ? l.pitch : l.width;
  e.table.resize(std::size_t{l.width} * l.height);
  u64 largest = 0;
  for (u32 y = 0; y < l.height; ++y) {
    u32* row = e.table.data() + std::size_t{y} * l.width;
    for (u32 x = 0; x < l.width; ++x) {
      u64 off = offset_of(l, pitch, x, y);
      // The limit also keeps the narrowing below lossless; a fresh entry drops the rows filled so
      // far.
      if (off + bytes > 0x100000000ull) return Entry{};  // past the guest space
      row[x] = static_cast<u32>(off);
      largest = std::max(largest, off);
    }
  }
  e.span = e.table.empty() ? 0 : largest + bytes;
  find_chunks(e, static_cast<u32>(bytes));
  return e;
}

// Builds under the lock, so threads asking for the same level build it once while others wait.
// Refused levels are stored too, as empty entries, and are not tried again.
Entry const& entry_of(SurfaceLevel const& l) {
  std::lock_guard lock(memo_mutex());
  auto it = memo().find(l);
  if (it == memo().end()) it = memo().emplace(l, build(l)).first;
  return it->second;
}

// Copies n blocks of B bytes between the packed side and the tiled side.
template <bool Gather, std::size_t B>
void move_blocks(u8 const* src, u8* dst, u32 const* t, std::size_t n) {
  if constexpr (Gather) {
    for (std::size_t i = 0; i < n; ++i) std::memcpy(dst + i * B, src + t[i], B);
  } else {
    for (std::size_t i = 0; i < n; ++i) std::memcpy(dst + t[i], src + i * B, B);
  }
}

template <bool Gather>
void move_any(u8 const* src, u8* dst, u32 const* t, std::size_t n, std::size_t b) {
  switch (b) {
    case 1: return move_blocks<Gather, 1>(src, dst, t, n);
    case 2: return move_blocks<Gather, 2>(src, dst, t, n);
    case 4: return move_blocks<Gather, 4>(src, dst, t, n);
    case 8: return move_blocks<Gather, 8>(src, dst, t, n);
    case 16: return move_blocks<Gather, 16>(src, dst, t, n);
    case 32: return move_blocks<Gather, 32>(src, dst, t, n);
    case 64: return move_blocks<Gather, 64>(src, dst, t, n);
    default:
      for (std::size_t i = 0; i < n; ++i) {
        if constexpr (Gather) {
          std::memcpy(dst + i * b, src + t[i], b);
        } else {
          std::memcpy(dst + t[i], src + i * b, b);
        }
      }
  }
}

// With 4-byte elements, 64-byte chunks and 100 elements, six chunks move 96 elements and the last
// four go singly. A refused level has an empty table and no chunk, so nothing is copied and the
// division by b is not reached.
template <bool Gather>
void copy_elements(u8 const* src, u8* dst, SurfaceLevel const& l) {
  Entry const& e = entry_of(l);
  std::size_t const b = l.bits / 8;
  std::size_t done = 0;  // elements moved in whole chunks
  if (e.chunk != 0) {
    move_any<Gather>(src, dst, e.chunks.data(), e.chunks.size(), e.chunk);
    done = e.chunks.size() * (e.chunk / b);
  }
  // The elements after the last whole chunk.
  std::size_t const rest = e.table.size() - done;
  if constexpr (Gather) {
    move_any<Gather>(src, dst + done * b, e.table.data() + done, rest, b);
  } else {
    move_any<Gather>(src + done * b, dst, e.table.data() + done, rest, b);
  }
}

}  // namespace

std::vector<std::uint32_t> const& element_offsets(SurfaceLevel const& level) { return entry_of(level).table; }

std::uint64_t tiled_span(SurfaceLevel const& level) { return entry_of(level).span; }

// No sizes are passed: tiled must be readable for tiled_span bytes and linear writable for the
// whole packed level.
void detile(std::uint8_t const* tiled, std::uint8_t* linear, SurfaceLevel const& level) {
  copy_elements<true>(tiled, linear, level);
}

void retile(std::uint8_t const* linear, std::uint8_t* tiled, SurfaceLevel const& level) {
  copy_elements<false>(linear, tiled, level);
}

// Does not round the height up to whole tiles as the table does; for slices above 0, pass a
// multiple of 8 to match it.
std::uint32_t addr_1d_thin1(std::uint32_t x, std::uint32_t y, std::uint32_t bits, std::uint32_t pitch,
                            std::uint32_t height, std::uint32_t slice) {
  u64 const element = (u64{addrlib::micro_index(x, y, bits)} * bits) >> 3;
  u64 const slice_bytes = u64{slice} * (u64{pitch} * bits * height / 8);
  return static_cast<u32>(slice_bytes + (u64{pitch >> 3} * (y / 8) + x / 8) * (u64{bits} * 8) + element);
}

std::uint32_t addr_2d_thin1(std::uint32_t x, std::uint32_t y, std::uint32_t bits, std::uint32_t pitch,
                            std::uint32_t height, std::uint32_t slice, std::uint32_t pipe_swizzle,
                            std::uint32_t bank_swizzle) {
  u64 const element = (u64{addrlib::micro_index(x, y, bits)} * bits) >> 3;
  u64 const slice_bytes = u64{slice} * (u64{pitch} * bits * height / 8);
  u64 const e = element + (((u64{pitch >> 5} * (y / 16) + x / 32) * (u64{bits} * 64) + slice_bytes) >> 3);
  u32 const pipe = ((x >> 3) ^ (y >> 3)) & 1;
  u32 const bank = (((x >> 3) ^ (y >> 5)) & 1) | ((((x >> 4) ^ (y >> 4)) & 1) << 1);
  u32 const sw = ((slice + bank_swizzle) << 1) | (pipe_swizzle & 1);
  return static_cast<u32>((((sw ^ (pipe | bank << 1)) << 8) & 0x7FF) | (e & 0xFF) | ((e >> 8) << 11));
}

void clear_tiling_memo() {
  std::lock_guard lock(memo_mutex());
  memo().clear();
}

}  // namespace zorv::gfx
