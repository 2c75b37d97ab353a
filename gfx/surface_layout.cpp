/*
 * Works out where the bytes of a tiled guest surface lie, from whole sizes down to single
 * elements. surface_info is the centre: it settles the tile mode a level really gets and has the
 * linear, micro or macro routine pad the sides and return size and alignment.
 * calc_size_and_alignment and mip_offset64 add such levels up into mip offsets. level_layout walks
 * one level with ElementAddresser and keeps the offset table in a memo that threads share under
 * one mutex. Sizes are multiplied in saturating 64-bit steps and clamped to 32 bits for the
 * guest's fields.
 */
#include "gfx/surface_layout.h"

#include "gfx/gx2_records.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdio>
#include <iterator>
#include <map>
#include <mutex>

namespace zorv::gfx {

bool host_buffer_fits(std::uint64_t width, std::uint64_t height, std::uint64_t bytes_per_element) {
  bool fits = width <= kMaxHostSide && height <= kMaxHostSide &&
              width * height * bytes_per_element <= kMaxHostBytes;  // no overflow: each factor is bounded
  // A huge element size can wrap the product above: 16384 x 16384 x 2^36 comes to 2^64, which is 0
  // and would pass. With this limit the largest product is 2^56.
  if (bytes_per_element > kMaxHostBytes) fits = false;
  if (!fits) {
    static std::atomic<bool> warned{false};
    if (!warned.exchange(true)) {
      std::fprintf(stderr,
                   "gx2: a surface of %llux%llu elements of %llu bytes is beyond the host buffer bound "
                   "(%llu elements a side, %llu MiB); such surfaces are skipped\n",
                   static_cast<unsigned long long>(width), static_cast<unsigned long long>(height),
                   static_cast<unsigned long long>(bytes_per_element), static_cast<unsigned long long>(kMaxHostSide),
                   static_cast<unsigned long long>(kMaxHostBytes >> 20));
    }
  }
  return fits;
}

}  // namespace zorv::gfx

namespace zorv::gfx::addrlib {

namespace {

u32 shr(u32 v, u32 n) { return n >= 32 ? 0 : v >> n; }

u32 next_pow2(u32 v) { return v < 2 ? 1 : std::bit_ceil(v); }  // v is inside the layout's domain

u32 align_up(u32 v, u32 a) { return a == 0 ? v : (v + a - 1) / a * a; }

// Product of the factors, saturated at 2^64 - 1.
u64 mul_sat(std::initializer_list<u64> factors) {
  unsigned __int128 p = 1;
  for (u64 f : factors) {
    p *= f;
    if (p > ~u64{0}) return ~u64{0};
  }
  return static_cast<u64>(p);
}

// Rounds up to whole bytes. A saturated count skips the + 7, which would wrap it round to a size
// of 0.
u64 bytes_of_bits(u64 bits) { return bits == ~u64{0} ? bits / 8 : (bits + 7) >> 3; }

u32 thickness(u32 tm) { return is_thick(tm) ? 4 : 1; }

// Macro tile width in elements. The shape varies with the mode (32x16, 16x32 or 8x64) but the area
// stays 512, so this table and macro_h must change together.
u32 macro_w(u32 tm) {
  switch (tm) {
    case 5: case 9: return 16;
    case 6: case 10: return 8;
    default: return 32;
  }
}
u32 macro_h(u32 tm) {
  switch (tm) {
    case 5: case 9: return 32;
    case 6: case 10: return 64;
    default: return 16;
  }
}

bool bank_swapped(u32 tm) { return tm > 13 || (tm >= 8 && tm <= 11); }

struct Align {
  u32 base, pitch, height;
};

// At 8 bits and one sample, mode 4 gives a pitch of 32 * ((256 / 8) / 8) = 128 elements and a base
// of max(512, 8 * 16 * 128 / 8) = 2048 bytes. At 32 bits the pitch is the 32-element minimum and
// the base is again 2048.
Align macro_alignment(u32 m, u32 bpp, u32 ns) {
  u32 const mw = macro_w(m), mh = macro_h(m), t = thickness(m);
  u32 pitch = std::max(mw, mw * (((256 / bpp) / (8 * t)) / ns));
  u32 base = is_thick(m) ? std::max(256u, (mh * bpp * pitch) >> 1)
                         : std::max(((mh * bpp * mw) >> 3) * ns, (bpp * ns * mh * pitch) >> 3);
  u32 const micro = 8 * t * bpp * ns;
  if (micro >= 2048) base /= micro >> 11;
  return {base, pitch, mh};
}

// The tile-mode adjustment made at every level (and again after the mip
// degradation).
u32 adjust(u32 tm, u32 ns, bool msaa, bool depth_buffer, bool split) {
  // Thick macro modes give way to thin ones where split is set, 7 to 4 for instance. Mode 3
  // becomes macro mode 7 at 2 or 4 samples, and otherwise thin mode 2 for depth or multisampled
  // surfaces.
  switch (tm) {
    case 2: return msaa ? 4 : 2;
    case 3: return (ns == 2 || ns == 4) ? 7 : (depth_buffer || msaa) ? 2 : 3;
    case 7: return split ? 4 : 7;
    case 11: return split ? 8 : 11;
    case 13: return split ? 12 : 13;
    case 15: return split ? 14 : 15;
    default: return tm;
  }
}

struct Job {
  u32 bpp, ns, level;
  bool cube, scan;
};

SurfaceInfo info_linear(Job const& j, u32 tm, u32 w, u32 h, u32 depth) {
  SurfaceInfo r;
  u32 pitch_align = tm == 0 ? 1 : std::max(64u, 2048 / j.bpp);
  r.baseAlign = tm == 0 ? 1 : 256;
  if (j.level > 0) {
    w = next_pow2(w);
    h = next_pow2(h);
    if (!(j.cube && depth < 2)) depth = next_pow2(depth);
  }
  if (j.scan) pitch_align = align_up(pitch_align, 32);
  r.pitch = align_up(w, pitch_align);
  r.height = h;
  r.depth = depth;
  r.heightAlign = 1;
  r.pitchAlign = pitch_align;
  r.size = bytes_of_bits(mul_sat({j.ns, j.bpp, u64{depth} * j.ns, h, r.pitch}));
  r.tileMode = tm;
  r.bpp = j.bpp;
  return r;
}

// Above level 0 the sides are padded to powers of two; a cube keeps its face
// count (and pads its dims when it has fewer than 2), others pad the depth.
void pad_mip(Job const& j, u32& w, u32& h, u32& depth, u32& pad_dims) {
  w = next_pow2(w);
  h = next_pow2(h);
  if (j.cube) {
    pad_dims = depth < 2 ? 2 : 0;
  } else {
    depth = next_pow2(depth);
    pad_dims = 0;
  }
}

SurfaceInfo info_micro(Job const& j, u32 tm, u32 w, u32 h, u32 depth, u32 pad_dims) {
  if (j.level > 0) {
    pad_mip(j, w, h, depth, pad_dims);
    if (tm == 3 && depth < 4) tm = 2;
  }
  u32 const t = thickness(tm);
  // 0 means pad everything. A thin cube arrives at level 0 with 2 and keeps its 6 faces, while at
  // level 1 it has 0 and is padded to 8.
  if (pad_dims == 0) pad_dims = 3;
  if (pad_dims > 2 || t == 4) {
    if (j.cube) depth = next_pow2(depth);
    if (t == 4) depth = align_up(depth, 4);
  }
  SurfaceInfo r;
  r.height = pad_dims == 1 ? h : align_up(h, 8);
  u32 pitch_align = std::max(8u, ((256 / j.bpp) / j.ns) / t);
  if (j.scan) pitch_align = align_up(pitch_align, 32);
  r.pitch = align_up(w, pitch_align);
  r.depth = depth;
  r.size = bytes_of_bits(mul_sat({j.ns, j.bpp, depth, r.height, r.pitch}));
  r.baseAlign = 256;
  r.pitchAlign = pitch_align;
  r.heightAlign = 8;
  r.tileMode = tm;
  r.bpp = j.bpp;
  return r;
}

// Macro layout in mode m, reported as mode r; w and h are the padded sides,
// level_w the level's own element width.
SurfaceInfo info_macro(Job const& j, u32 m, u32 r_mode, u32 w, u32 h, u32 depth, u32 pad_dims, u32 level_w) {
  Align a = macro_alignment(m, j.bpp, j.ns);
  // Only level 0 gets here in a swapped mode, as surface_info replaces those modes below it. The
  // swap width becomes a pitch alignment: mode 8 at 32 bits and one sample starts from 128
  // elements, inside the limits 32 and 256. The loop halves it for narrow surfaces, so a width of
  // 64 gives 64.
  if (bank_swapped(m)) {
    u32 const q = 2048 / (8 * j.bpp);
    u32 const slices_per_tile = q <= j.ns ? j.ns / q : 1;
    u32 const t = is_thick(m) ? 4 : j.ns;
    u32 const bytes_per_tile_slice = 8 * j.bpp * t / slices_per_tile;
    u32 const aspect = m == 9 ? 2 : m == 10 ? 4 : 1;
    u32 const swap_max = 16384 / (aspect * j.bpp * t * 2 / slices_per_tile);
    u32 const swap_min = 8192 / bytes_per_tile_slice;
    u32 width = (128 / j.bpp) * 32;
    if (width > swap_max) width = swap_max;
    if (width < swap_min) width = swap_min;
    while (width >= 2 * u64{level_w}) width >>= 1;
    a.pitch = std::max(a.pitch, width);
  }
  SurfaceInfo r;
  r.pitch = align_up(w, a.pitch);
  r.height = align_up(h, a.height);
  if (!(pad_dims != 0 && !is_thick(m))) {
    if (j.cube) depth = next_pow2(depth);
    if (is_thick(m) && is_thick(r_mode)) depth = align_up(depth, 4);
  }
  r.depth = depth;
  r.size = bytes_of_bits(mul_sat({j.ns, j.bpp, r.pitch, depth, r.height}));
  r.tileMode = r_mode;
  r.baseAlign = a.base;
  r.pitchAlign = a.pitch;
  r.heightAlign = a.height;
  r.bpp = j.bpp;
  return r;
}

// Saturates, because a size cut to its low 32 bits would look small and valid.
u32 clamp32(u64 v) { return v > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<u32>(v); }

// Offset of a level from the start of the mip area, so level 1 is at 0 and level 0 is not counted.
// Level 2 follows at the size of level 1, plus the swizzle term if it is the first to leave macro
// tiling.
u64 mip_offset64(SurfaceParams const& params, u32 tm, u32 swizzle, u32 level) {
  SurfaceParams q = params;
  q.tileMode = tm;
  q.aa = 0;
  q.depth_buffer = q.scan_buffer = false;
  u64 offset = 0, prev_size = 0;
  u32 prev_mode = tm;
  for (u32 i = 1; i <= level; ++i) {
    SurfaceInfo info = surface_info(q, i);
    // Room for the low swizzle bits at the step from macro to smaller tiling.
    // calc_size_and_alignment adds the same amount, and the two must agree.
    u64 extra = (info.tileMode < 4 && prev_mode >= 4 && i >= 2) ? (swizzle & 0xFFFF) : 0;
    u64 a = info.baseAlign;
    u64 pad = a != 0 ? (a - offset % a) % a : 0;
    offset = offset + prev_size + pad + extra;
    prev_mode = info.tileMode;
    prev_size = info.size;
  }
  return offset;
}

constexpr u32 kSwapOrder[4] = {0, 1, 3, 2};

struct MemoEntry {
  std::vector<u32> table;
  u64 span = 0;
  bool ok = false;
};

std::mutex g_level_m;
// Nodes of a std::map stay where they are when others are added, which lets level_layout hand out
// pointers to tables after it drops the lock.
std::map<std::array<u32, 10>, MemoEntry>& level_memo() {
  static std::map<std::array<u32, 10>, MemoEntry> memo;
  return memo;
}

}  // namespace

// Also true for 16, the linear special mode, so calc_size_and_alignment tests for that separately.
bool is_macro_tiled(u32 tileMode) { return tileMode > 3; }

bool is_thick(u32 tm) { return tm == 3 || tm == 7 || tm == 11 || tm == 13 || tm == 15; }

bool is_block_compressed(u32 format) {
  u32 f = format & 0x3F;
  return f >= 0x31 && f <= 0x35;
}

// Bits per element, which for the compressed formats 0x31 to 0x35 means one 4x4 block. 0 marks a
// format with no layout, and its sizes come out as 0.
u32 format_bits(u32 format) {
  u32 f = format & 0x3F;
  if (f >= 0x01 && f <= 0x03) return 8;
  if (f >= 0x05 && f <= 0x0C) return 16;
  if (f >= 0x0D && f <= 0x1B) return 32;
  if (f >= 0x1C && f <= 0x20) return 64;
  if (f == 0x22 || f == 0x23) return 128;
  if (f == 0x31 || f == 0x34) return 64;
  if (f == 0x32 || f == 0x33 || f == 0x35) return 128;
  return 0;
}

SurfaceParams params_of(SurfaceDesc const& d) {
  SurfaceParams p;
  p.format = d.format;
  p.width = d.width;
  p.height = d.height;
  p.depth = d.depth;
  p.dim = d.dim;
  p.tileMode = d.tileMode;
  p.aa = d.aa;
  p.depth_buffer = (d.use & kUseDepthBuffer) != 0;
  p.scan_buffer = (d.use & kUseScanBuffer) != 0;
  return p;
}

// Finds the level's sides in texels, then in blocks, then the tile mode, then the padded layout.
// The mode depends on the block counts, as small levels lose macro tiling, so the mode returned
// can differ from the one asked for.
SurfaceInfo surface_info(SurfaceParams const& p, u32 level) {
  SurfaceInfo zero;
  // Four samples a pixel at most (aa 3 is eight); larger words would shift
  // and divide past their range.
  if (p.aa > 3 || p.width > kMaxLayoutSide || p.height > kMaxLayoutSide || p.depth > kMaxLayoutSide) return zero;
  u32 const bpp = format_bits(p.format);
  bool const bc = is_block_compressed(p.format);

  // Linear special: alignments of 1 and the width as the pitch, for any
  // format (an unsupported one keeps bpp 0 and so a size of 0).
  if (p.tileMode == 16) {
    SurfaceInfo r;
    u32 w = shr(p.width, level);
    r.pitch = bc ? std::max(1u, (w + 3) >> 2) : std::max(1u, w);
    u32 h = 0, d = 0;
    switch (p.dim) {
      case 0: h = 1; d = 1; break;
      case 1: h = shr(p.height, level); d = 1; break;
      case 2: h = shr(p.height, level); d = std::max(1u, shr(p.depth, level)); break;
      case 3: h = shr(p.height, level); d = std::max(6u, p.depth); break;
      case 4: h = 1; d = p.depth; break;
      case 5: h = shr(p.height, level); d = p.depth; break;
      default: h = 0; d = 0; break;
    }
    h = std::max(1u, h);
    if (bc) h = std::max(1u, (h + 3) >> 2);
    r.height = h;
    r.depth = d;
    r.size = mul_sat({u64{bpp} << p.aa, h, d, r.pitch}) >> 3;
    r.tileMode = 0;
    r.baseAlign = r.pitchAlign = r.heightAlign = 1;
    r.bpp = bpp;
    return r;
  }
  if (bpp == 0) return zero;

  u32 const ns = 1u << p.aa;
  bool const msaa = p.aa != 0;
  u32 w = std::max(1u, shr(p.width, level));
  u32 h = std::max(1u, shr(p.height, level));
  u32 depth = p.depth;
  // Only dim 2 loses slices from level to level. A cube (dim 3) has at least 6, and the array
  // kinds keep their depth.
  switch (p.dim) {
    case 0: h = 1; depth = 1; break;
    case 1: case 6: depth = 1; break;
    case 2: depth = std::max(1u, shr(p.depth, level)); break;
    case 3: depth = std::max(6u, p.depth); break;
    case 4: h = 1; break;
    case 5: case 7: break;
    default: h = 0; depth = 0; break;
  }
  if (bc) {
    // Level 0 rounds up to whole blocks, while smaller levels are padded to a power of two first.
    // A width of 20 is 5 blocks, and its level 1, 10 texels wide, is 16 / 4 = 4 blocks rather than
    // 3.
    if (level == 0) {
      w = std::max(1u, (w + 3) >> 2);
      h = std::max(1u, (h + 3) >> 2);
    } else {
      w = std::max(1u, next_pow2(w) >> 2);
      h = std::max(1u, next_pow2(h) >> 2);
    }
  }

  u32 const requested = p.tileMode & 0xF;
  // For a single-sampled colour surface this holds only in a thick mode at 128 bits, where q is 2
  // and 4 / 2 reaches 2. At 64 bits q is 4, the ratio is 1 and the mode stays thick.
  auto split_for = [&](u32 mode) {
    if (p.depth_buffer || msaa) return true;
    u32 q = 2048 / (8 * bpp), t = thickness(mode);
    return q <= t && t / q >= 2;
  };
  u32 tm = adjust(requested, ns, msaa, p.depth_buffer, split_for(requested));
  u32 pad_dims = (p.dim == 3 && level == 0) ? 2 : 0;
  Job const j{bpp, ns, level, p.dim == 3, p.scan_buffer};

  if (level > 0) {
    switch (tm) {  // bank-swapped modes lose the swap below level 0
      case 8: tm = 4; break;
      case 9: tm = 5; break;
      case 10: tm = 6; break;
      case 11: tm = 7; break;
      case 14: tm = 12; break;
      case 15: tm = 13; break;
      default: break;
    }
    u32 const wp = next_pow2(w), hp = next_pow2(h), dp = next_pow2(depth);
    u32 const bits = bpp << p.aa;
    // Macro tiling ends where the padded level is too small for a full group. At 8 bits in a thin
    // mode that is 4 macro tiles across, 4 * 32 = 128 elements: a 200x200 surface pads level 1 to
    // 128 and stays macro, while level 2 pads to 64 and drops to mode 2.
    u32 const tiles_per_group = bits * thickness(tm) < 32 ? 256 / (8 * bits * thickness(tm)) : 1;
    if (is_macro_tiled(tm) && (wp < tiles_per_group * macro_w(tm) || hp < macro_h(tm))) tm = is_thick(tm) ? 3 : 2;
    if (dp < 4 && is_thick(tm)) {
      if (tm == 3) tm = 2;
      else if (tm == 7) tm = 4;
      else if (tm == 13) tm = 12;
    }
    tm = adjust(tm, ns, msaa, p.depth_buffer, split_for(tm));
  }

  if (tm <= 1) return info_linear(j, tm, w, h, depth);
  if (tm <= 3) return info_micro(j, tm, w, h, depth, pad_dims);
  u32 wm = w, hm = h, r_mode = tm;
  if (level > 0) {
    pad_mip(j, wm, hm, depth, pad_dims);
    r_mode = (tm == 7 && depth < 4) ? 4 : tm;
    // A thick request that has become thin must still fill the thick mode's alignment, or it drops
    // to micro tiles. An 8-bit 128x128x4 surface in mode 7 has a 64x64x2 level 1: it is in mode 4
    // by now, but 64 is below 4 * 32, so it ends in mode 2.
    if (requested != 3 && requested != tm && is_thick(requested) && !is_thick(tm)) {
      Align a = macro_alignment(requested, bpp, ns);
      u32 const factor = ((p.format & 0x3F) >= 0x1C || bpp > 32) ? 1 : 32 / bpp;
      if (wm < factor * a.pitch || hm < a.height) return info_micro(j, 2, w, h, depth, pad_dims);
    }
  }
  return info_macro(j, tm, r_mode, wm, hm, depth, pad_dims, w);
}

// Replaces a default tile mode, limits the mip count, then fills in sizes, alignment, pitch and
// mip offsets. The mode must be final before the sizes are stored, as the smaller levels are
// derived from it.
void calc_size_and_alignment(SurfaceDesc& d) {
  bool const default_mode = d.tileMode == 0 || d.tileMode == 0x20;
  bool const may_change = default_mode && (d.dim != 0 || (d.use & kUseDepthBuffer) != 0 || d.aa != 0);
  // For a compressed surface in mode 0x20 the alignments count blocks and d.width counts texels;
  // the shift brings them to one unit.
  u32 const block_shift = (d.tileMode == 0x20 && is_block_compressed(d.format)) ? 2 : 0;
  if (default_mode) {
    d.tileMode = !may_change ? 1 : (d.dim == 2 && (d.use & kUseColorBuffer) == 0) ? 7 : 4;
  }
  if (d.mipLevels >= 2) {
    u32 largest = std::max({d.width, d.height, d.dim == 2 ? d.depth : 0u});
    // The offset table has room for 14 levels.
    d.mipLevels = std::max(1u, std::min({d.mipLevels, static_cast<u32>(std::bit_width(largest)), 14u}));
  } else {
    d.mipLevels = 1;
  }
  auto set_swizzle_level = [&](u32 v) { d.swizzle = (d.swizzle & ~0x00FF0000u) | (v & 0xFF) << 16; };
  d.swizzle &= ~0x00FF0000u;
  // Bits 16 to 23 record the first level that isn't macro tiled. 13 stands unless the walk over
  // the mips finds one.
  if (is_macro_tiled(d.tileMode) && d.tileMode != 16) set_swizzle_level(0x0D);

  d.mipLevelOffset[0] = 0;
  SurfaceParams p = params_of(d);
  SurfaceInfo info = surface_info(p, 0);
  if (may_change) {
    if (info.tileMode != d.tileMode) {
      d.tileMode = p.tileMode = info.tileMode;
      info = surface_info(p, 0);
      if (!is_macro_tiled(d.tileMode)) d.swizzle &= ~0x00FF0000u;
    }
    // A surface smaller than one aligned tile both ways goes to micro tiles: 16x8 at 32 bits in
    // mode 4 is under 32x16 and becomes mode 2.
    if (u64{d.width} < (u64{info.pitchAlign} << block_shift) && u64{d.height} < (u64{info.heightAlign} << block_shift)) {
      d.tileMode = p.tileMode = d.tileMode == 7 ? 3 : 2;
      info = surface_info(p, 0);
      d.swizzle &= ~0x00FF0000u;
    }
  }
  d.imageSize = clamp32(info.size);
  d.alignment = info.baseAlign;
  d.pitch = info.pitch;

  if (d.mipLevels <= 1) {
    d.mipmapSize = 0;
    d.mipLevelOffset[0] = 0;
  } else {
    u32 tracked = d.tileMode;
    SurfaceInfo prev = surface_info(p, 1);
    if (is_macro_tiled(tracked) && tracked != 16 && !is_macro_tiled(prev.tileMode)) {
      set_swizzle_level(1);
      tracked = prev.tileMode;
    }
    u64 const a1 = prev.baseAlign;
    // Level 1 begins at the next multiple of its own alignment after the image: 1000 bytes at an
    // alignment of 256 need 24 more.
    u64 const pad1 = a1 != 0 ? (a1 - d.imageSize % a1) % a1 : 0;
    u64 offs[14] = {};  // offs[i]: level i + 1 from the mip area; offs[0] counts as 0 here
    for (u32 i = 2; i < d.mipLevels; ++i) {
      SurfaceInfo li = surface_info(p, i);
      u64 extra = 0;
      if (is_macro_tiled(tracked) && tracked != 16 && !is_macro_tiled(li.tileMode)) {
        extra = d.swizzle & 0xFFFF;
        set_swizzle_level(i);
        tracked = li.tileMode;
      }
      u64 const a = li.baseAlign;
      u64 const pad = a != 0 ? (a - prev.size % a) % a : 0;
      offs[i - 1] = offs[i - 2] + prev.size + extra + pad;
      prev = li;
    }
    d.mipmapSize = clamp32(prev.size + (d.mipLevels >= 3 ? offs[d.mipLevels - 2] : 0));
    for (u32 i = 1; i + 1 < d.mipLevels; ++i) d.mipLevelOffset[i] = clamp32(offs[i]);
    // Counted from the start of the image, while the other entries count from level 1.
    d.mipLevelOffset[0] = clamp32(d.imageSize + pad1);
  }

  // An image of 1000 bytes aligned to 256 puts the second plane at 1024 and makes the total 1524.
  if (d.format == 0x81 && d.alignment != 0) {  // two planes: the second, half as large, after the first
    u64 first = (u64{d.imageSize} + d.alignment - 1) / d.alignment * d.alignment;
    d.mipLevelOffset[0] = clamp32(first);
    d.imageSize = clamp32(first + d.imageSize / 2);
  }
}

u32 mip_offset(SurfaceParams const& params, u32 tileMode, u32 swizzle, u32 level) {
  return clamp32(mip_offset64(params, tileMode, swizzle, level));
}

// Interleaves the low three bits of x and y in an order that depends on the element size. At 32
// bits (5, 3) gives 1 + 4 + 8 + 16 = 29.
u32 micro_index(u32 x, u32 y, u32 bpp) {
  u32 const x0 = x & 1, x1 = (x >> 1) & 1, x2 = (x >> 2) & 1;
  u32 const y0 = y & 1, y1 = (y >> 1) & 1, y2 = (y >> 2) & 1;
  switch (bpp) {
    case 8: return x0 | x1 << 1 | x2 << 2 | y1 << 3 | y0 << 4 | y2 << 5;
    case 16: return x0 | x1 << 1 | x2 << 2 | y0 << 3 | y1 << 4 | y2 << 5;
    case 64: return x0 | y0 << 1 | x1 << 2 | x2 << 3 | y1 << 4 | y2 << 5;
    case 128: return y0 | x0 << 1 | x1 << 2 | x2 << 3 | y1 << 4 | y2 << 5;
    default: return x0 | x1 << 1 | y0 << 2 | x2 << 3 | y1 << 4 | y2 << 5;
  }
}

// Works out once what is the same for a whole slice and leaves operator() the per-element part.
// Linear and micro modes return early, and the members they don't use stay 0.
ElementAddresser::ElementAddresser(SurfaceInfo const& info, u32 slice, u32 pipe_swizzle, u32 bank_swizzle)
    : tm_(info.tileMode),
      bpp_(info.bpp),
      pitch_(info.pitch),
      height_(info.height),
      slice_(slice),
      thick_(thickness(info.tileMode)) {
  if (tm_ <= 1) return;
  slice_bytes_ = u64{slice / thick_} * ((u64{bpp_} * pitch_ * thick_ * height_ + 7) >> 3);
  if (tm_ <= 3) return;
  mw_ = tm_ >= 11 ? 32 : macro_w(tm_);
  mh_ = tm_ >= 11 ? 16 : macro_h(tm_);
  macro_tile_bytes_ = (u64{thick_} * bpp_ * mw_ * mh_) >> 3;
  // The swap width of info_macro for one sample, but narrowed by the pitch instead of the level's
  // width. The loop tests for a pitch of 0, with which it would never end.
  if (bank_swapped(tm_) && bpp_ != 0) {
    u32 width = bpp_ <= 128 ? (128 / bpp_) * 32 : 32;
    u32 const aspect = tm_ == 9 ? 2 : tm_ == 10 ? 4 : 1;
    u32 const swap_max = 16384 / (2 * aspect * bpp_ * thick_);
    u32 const swap_min = 8192 / (8 * bpp_ * thick_);
    if (width > swap_max) width = swap_max;
    if (width < swap_min) width = swap_min;
    while (pitch_ != 0 && width >= 2 * u64{pitch_}) width >>= 1;
    bank_swap_width_ = width;
  }
  u32 const rotation = tm_ <= 11 ? 2 : 1;
  u32 const slice_r = is_thick(tm_) ? slice / 4 : slice;
  // Pipe in bit 0 and bank in bits 1 and 2, advanced per slice so that neighbouring slices start
  // on another channel. Thick modes advance once every four slices.
  swizzle_sum_ = pipe_swizzle + 2 * bank_swizzle + rotation * slice_r;
}

u64 ElementAddresser::operator()(u32 x, u32 y) const {
  if (tm_ <= 1) return ((u64{slice_} * height_ + y) * pitch_ + x) * bpp_ >> 3;
  u32 index = micro_index(x, y, bpp_);
  if (thick_ == 4) index |= (slice_ & 3) << 6;
  u64 const element = (u64{index} * bpp_) >> 3;
  // 8 * thick_ * bpp_ is the size of a micro tile in bytes. At 32 bits in mode 2, element (9, 0)
  // of slice 0 is 4 bytes into the second tile: 256 + 4 = 260.
  if (tm_ <= 3) return element + slice_bytes_ + (u64{x / 8} + u64{y / 8} * (pitch_ / 8)) * (8 * thick_ * bpp_);
  u32 const pipe = ((x >> 3) ^ (y >> 3)) & 1;
  u32 const bank = (((x >> 3) ^ (y >> 5)) & 1) | ((((x ^ y) >> 4) & 1) << 1);
  u32 const pb = (swizzle_sum_ & 7) ^ (pipe | bank << 1);
  u32 const pipe_s = pb & 1;
  u32 bank_s = pb >> 1;
  if (bank_swap_width_ != 0) bank_s ^= kSwapOrder[((x / mw_) * mw_ / bank_swap_width_) & 3];
  u64 const tile = u64{y / mh_} * (pitch_ / mw_) + x / mw_;
  // Macro tiles are spread over 8 channels (2 pipes, 4 banks), so each channel holds an eighth of
  // the bytes before this one. The channel then goes into bits 8 to 10, and the upper bits move up
  // by three. At 32 bits in mode 4, slice 0, without swizzle, (8, 0) has total 0, pipe 1 and bank
  // 1 and lies at 256 + 512 = 768, while (32, 0) has total 256 and lies at 2048.
  u64 const total = ((tile * macro_tile_bytes_ + slice_bytes_) >> 3) + element;
  return (total & 0xFF) | u64{pipe_s} << 8 | u64{bank_s} << 9 | (total >> 8) << 11;
}

// Gives a level's address and offset table, and writes to out only on success. False covers an
// unsupported format, a table beyond the host bound and a level that reaches past 4 GiB.
bool level_layout(SurfaceDesc const& desc, u32 image, u32 mipmaps, u32 level, u32 slice, Level& out) {
  if (level >= 32) return false;
  u32 const tm = desc.tileMode & 0xF;
  SurfaceParams p = params_of(desc);
  p.tileMode = tm;
  p.aa = 0;
  p.depth_buffer = p.scan_buffer = false;
  SurfaceInfo const info = surface_info(p, level);
  if (info.bpp == 0) return false;
  u32 swz = desc.swizzle;
  u32 mip_base = mipmaps;
  // For macro-tiled mips the swizzle sits in bits 8 to 10 of the mip pointer: 0x10000300 means
  // pipe 1, bank 1 and a base of 0x10000000.
  if (level > 0 && is_macro_tiled(tm) && is_macro_tiled(surface_info(p, 1).tileMode)) {
    swz = mipmaps;
    mip_base = mipmaps & ~0x700u;
  }
  bool const bc = is_block_compressed(desc.format);
  u32 w = std::max(1u, shr(desc.width, level)), h = std::max(1u, shr(desc.height, level));
  if (bc) {
    w = (w + 3) >> 2;
    h = (h + 3) >> 2;
  }
  u64 const address = level == 0 ? u64{image} : mip_base + mip_offset64(p, tm, desc.swizzle, level);
  u32 const pipe = (swz >> 8) & 1, bank = (swz >> 9) & 3;
  u32 const bytes = info.bpp / 8;
  if (!host_buffer_fits(w, h, 4)) return false;

  // The address is left out, so surfaces of one shape and swizzle share a table. aa and use are
  // left out because the layout above has reset them.
  std::array<u32, 10> const key = {desc.format & 0x3F, desc.width, desc.height, desc.depth, desc.dim,
                                   desc.tileMode,      level,      slice,       pipe,       bank};
  MemoEntry const* entry = nullptr;
  {
    std::lock_guard lock(g_level_m);
    auto& memo = level_memo();
    auto it = memo.find(key);
    if (it == memo.end()) {
      MemoEntry e;
      e.table.resize(std::size_t{w} * h);
      ElementAddresser a(info, slice, pipe, bank);
      u64 largest = 0;
      bool fits = true;
      for (u32 y = 0; y < h && fits; ++y) {
        for (u32 x = 0; x < w; ++x) {
          u64 off = a(x, y);
          if (off > 0xFFFFFFFFu) {
            fits = false;
            break;
          }
          e.table[std::size_t{x} + std::size_t{y} * w] = static_cast<u32>(off);
          largest = std::max(largest, off);
        }
      }
      // A failed layout is kept too, with an empty table, so later calls are refused without
      // computing it again.
      e.ok = fits;
      e.span = fits && !e.table.empty() ? largest + bytes : 0;
      if (!fits) e.table = {};
      it = memo.emplace(key, std::move(e)).first;
    }
    entry = &it->second;
  }
  // The level must lie inside the 4 GiB guest space.
  if (!entry->ok || address + entry->span > 0x100000000ull) return false;
  out.width = w;
  out.height = h;
  out.bytes = bytes;
  out.pitch = info.pitch;
  out.address = static_cast<u32>(address);
  out.span = entry->span;
  out.offsets = &entry->table;
  return true;
}

SurfaceDesc desc_of(GuestSurface const& s) {
  SurfaceDesc d;
  d.dim = s.dim;
  d.width = s.width;
  d.height = s.height;
  d.depth = s.depth;
  d.mipLevels = s.mipLevels;
  d.format = s.format;
  d.aa = s.aa;
  d.use = s.use;
  d.imageSize = s.imageSize;
  d.mipmapSize = s.mipmapSize;
  d.tileMode = s.tileMode;
  d.swizzle = s.swizzle;
  d.pitch = s.pitch;
  std::copy(std::begin(s.mipLevelOffset), std::end(s.mipLevelOffset), d.mipLevelOffset);
  return d;
}

void clear_level_memo() {
  std::lock_guard lock(g_level_m);
  level_memo().clear();
}

}  // namespace zorv::gfx::addrlib
