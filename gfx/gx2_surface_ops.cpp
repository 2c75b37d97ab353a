// Clears, surface copies and scan-outs, the surface-layout calls and the
// tiling apertures. Each surface call offers its work to the renderer first;
// without a renderer, or when it declines (the surface lives only in guest
// memory), the work is done here on the guest memory image of the surface.
#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "core/guest_memory.h"
#include "gfx/gx2_internal.h"
#include "gfx/surface_layout.h"
#include "gfx/tiling.h"
#include "os/hle.h"
#include "os/runtime.h"
#include "ppc/guest.h"

namespace zorv::gfx::detail {

namespace {

using Clock = std::chrono::steady_clock;
using ppc::load32;
using ppc::store32;

// One past the last guest address. 2^32 does not fit a u32, so range checks against it are done in
// u64, where address plus size cannot wrap.
constexpr u64 kGuestEnd = 0x100000000ull;

// Adds the handler's whole run time to its timer on every path.
struct Timer {
  explicit Timer(std::atomic<u64>& t) : total(t) {}
  ~Timer() {
    total.fetch_add(static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count()),
                    std::memory_order_relaxed);
  }
  Timer(Timer const&) = delete;
  Timer& operator=(Timer const&) = delete;
  std::atomic<u64>& total;
  // Taken at construction. The handlers declare their Timer first, so time spent waiting for the
  // state lock is counted as well.
  Clock::time_point t0 = Clock::now();
};

// Event lines are cut at 159 characters.
template <typename... A>
void event(char const* fmt, A... args) {
  char line[160];
  std::snprintf(line, sizeof line, fmt, args...);
  // add_event expects the state lock to be held, so event() must be called inside a StateLock
  // scope.
  add_event(line);
}

// The bytes of [address, address + size) that lie inside the guest space.
u64 guest_bytes(u32 address, u64 size) { return std::min<u64>(size, kGuestEnd - address); }

// The layout words of a guest GX2Surface (the defaults at address 0).
addrlib::SurfaceDesc read_desc(u8 const* base, u32 a) {
  addrlib::SurfaceDesc d = addrlib::desc_of(guest_surface(base, a));
  // GuestSurface drops the alignment word, so it is read from the guest structure separately.
  d.alignment = a != 0 ? load32(base, a + 0x38) : 0;
  return d;
}

// The base level of a guest surface as the tiler sees it.
SurfaceLevel level_of(GuestSurface const& s, u32 slice) {
  FormatInfo fi = format_info(s.format);
  u64 w = s.width, h = s.height;
  // Compressed formats are tiled by 4x4 block, so the sides become block counts, rounded up: a
  // width of 10 gives (10 + 3) / 4 = 3. The u64 sides keep the + 3 from wrapping for huge guest
  // values.
  if (fi.compressed) {
    w = (w + 3) / 4;
    h = (h + 3) / 4;
  }
  return {static_cast<u32>(w), static_cast<u32>(h), fi.bytes * 8, s.tileMode, s.pitch, s.swizzle, slice};
}

// True when the tiler accepts the level and its tiled bytes from image lie
// inside the guest space.
bool tiled_range_ok(SurfaceLevel const& l, u32 image) {
  // An empty offset table is how the tiler rejects a level; this is tested before the span is
  // computed.
  if (element_offsets(l).empty()) return false;
  return u64{image} + tiled_span(l) <= kGuestEnd;
}

// UNORM conversion: clamped to [0, 1] (NaN gives 0), times the channel
// maximum, plus 0.5, truncated.
u32 unorm(double v, double max) {
  // Written with v > 0 so that a NaN fails the comparison and lands on 0. Example: 0.5 with max
  // 255 gives 127.5 + 0.5 = 128.
  double c = v > 0 ? (v < 1 ? v : 1) : 0;
  return static_cast<u32>(c * max + 0.5);
}

// A float to a half, truncating: too small gives a signed zero, too large
// (infinities and NaNs included) a signed infinity.
std::uint16_t to_half(float f) {
  u32 b = std::bit_cast<u32>(f);
  u32 sign = (b >> 16) & 0x8000;
  u32 exp = (b >> 23) & 0xFF;
  // The exponent biases are 127 for a float and 15 for a half, so they differ by 112. Exponent 113
  // becomes 1, the smallest normal half; 143 would become 31, which is reserved for infinity. 1.0f
  // has exponent 127, which gives 15 << 10 = 0x3C00.
  if (exp < 113) return static_cast<std::uint16_t>(sign);
  if (exp >= 143) return static_cast<std::uint16_t>(sign | 0x7C00);
  return static_cast<std::uint16_t>(sign | (exp - 112) << 10 | (b & 0x7FFFFF) >> 13);
}

// A half to a float; subnormal halves read as zero.
float from_half(std::uint16_t h) {
  u32 sign = u32{h & 0x8000u} << 16;
  u32 exp = (h >> 10) & 0x1F;
  u32 mant = h & 0x3FFu;
  if (exp == 0) return std::bit_cast<float>(sign);
  if (exp == 31) return std::bit_cast<float>(sign | 0x7F800000u | mant << 13);
  // The reverse rebias: 0x3C00 has exponent 15, and 15 + 112 = 127 gives 1.0f.
  return std::bit_cast<float>(sign | (exp + 112) << 23 | mant << 13);
}

// Pixel words are little-endian in the surface image, unlike the big-endian guest structures read
// with load32. Going byte by byte makes the result independent of the host byte order.
void put_le32(u8* p, u32 v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<u8>(v >> (8 * i));
}
u32 get_le32(u8 const* p) { return u32{p[0]} | u32{p[1]} << 8 | u32{p[2]} << 16 | u32{p[3]} << 24; }

// Fills size bytes from p with the pattern: whole 32-bit words for a 4-byte
// pattern, else whole copies of it.
void fill(u8* p, u64 size, u8 const* pattern, std::size_t n) {
  // A tail shorter than one pattern is left untouched: 10 bytes with a 4-byte pattern writes 8.
  // memcpy is used because p need not be aligned.
  if (n == 4) {
    u32 word;
    std::memcpy(&word, pattern, 4);
    u64 const words = size / 4;
    for (u64 i = 0; i < words; ++i) std::memcpy(p + 4 * i, &word, 4);
    return;
  }
  // The n != 0 test matters: with an empty pattern, off would never advance and the loop would not
  // end.
  for (u64 off = 0; n != 0 && off + n <= size; off += n) std::memcpy(p + off, pattern, n);
}

void warn_once(std::atomic<bool>& flag, char const* text, u32 value) {
  // exchange lets exactly one caller see false, even when threads race here. text must hold one
  // conversion that fits a u32.
  if (!flag.exchange(true)) std::fprintf(stderr, text, value);
}

// ---- tiling apertures -----------------------------------------------------------

struct Aperture {
  u32 linear = 0;
  // Size of the whole area, which can exceed what this surface needs when the area came from the
  // pool. It goes back to the pool with this size.
  u32 size = 0;
  u32 image = 0;
  u32 row_pitch = 0;
  // Kept from allocation time, so that freeing retiles with the same layout even if the guest has
  // since changed its GX2Surface.
  SurfaceLevel level;
};

// A linear area whose aperture was freed, kept for reuse by a later allocation instead of being
// handed back to the allocator.
struct PoolArea {
  u32 address;
  u32 size;
};

// Guards the aperture map, the next handle and the pool. It is separate from the GX2 state lock,
// which the aperture handlers do not take.
std::mutex g_aperture_m;
std::map<u32, Aperture> g_apertures;
// Starts at 1 because handle 0 tells the guest that no aperture was made.
u32 g_next_aperture = 1;
std::vector<PoolArea> g_aperture_pool;

}  // namespace

// ---- surface layout ---------------------------------------------------------------

void calc_surface(u8* base, u32 address) {
  addrlib::SurfaceDesc d = read_desc(base, address);
  addrlib::calc_size_and_alignment(d);
  // Besides the sizes and offsets, the mip count, tile mode and swizzle are stored back from the
  // descriptor that the calculation worked on. Width, height, format and use are left as the guest
  // set them.
  store32(base, address + 0x10, d.mipLevels);
  store32(base, address + 0x20, d.imageSize);
  store32(base, address + 0x28, d.mipmapSize);
  store32(base, address + 0x30, d.tileMode);
  store32(base, address + 0x34, d.swizzle);
  store32(base, address + 0x38, d.alignment);
  store32(base, address + 0x3C, d.pitch);
  for (u32 i = 0; i < 13; ++i) store32(base, address + 0x40 + 4 * i, d.mipLevelOffset[i]);
}

void hle_gx2_GX2CalcSurfaceSizeAndAlignment(ppc::Context& c, u8* base) { calc_surface(base, c.gpr[3]); }

void hle_gx2_GX2GetSurfaceMipPitch(ppc::Context& c, u8* base) {
  addrlib::SurfaceDesc d = read_desc(base, c.gpr[3]);
  u32 const level = c.gpr[4];
  // r3 is both the surface argument and the result, so the descriptor is read before this. The
  // surface's own pitch stays as the answer when level_layout fails.
  c.gpr[3] = d.pitch;
  // Every level has its own pitch, also one past the surface's mip chain.
  // From level 31 on every side is one element, so any higher level has the
  // pitch of level 31 (which keeps the mip-offset walk short).
  addrlib::Level out;
  if (addrlib::level_layout(d, 0, 0, std::min<u32>(level, 31), 0, out)) c.gpr[3] = out.pitch;
}

void hle_gx2_GX2CalcDepthBufferHiZInfo(ppc::Context& c, u8* base) {
  u64 const w = load32(base, c.gpr[3] + 0x04), h = load32(base, c.gpr[3] + 0x08);
  // Example for 1280x720: the height term is 735 >> 1 = 367, cut to 360; the width term is 1311 >>
  // 3 = 163, cut to 160. The product 57600 is then rounded up to the 2048-byte alignment, giving
  // 59392.
  u64 size = (((h + 15) >> 1) & ~u64{7}) * (((w + 31) >> 3) & ~u64{3});
  size = (size + 2047) & ~u64{2047};
  // The cap is the largest multiple of 2048 that fits 32 bits, so an oversized result stays
  // aligned instead of being truncated. A null output pointer is skipped.
  if (c.gpr[4] != 0) store32(base, c.gpr[4], static_cast<u32>(std::min<u64>(size, 0xFFFFF800u)));
  if (c.gpr[5] != 0) store32(base, c.gpr[5], 2048);
}

// ---- tiling apertures ---------------------------------------------------------------

void hle_gx2_GX2AllocateTilingApertureEx(ppc::Context& c, u8* base) {
  GuestSurface const s = guest_surface(base, c.gpr[3]);
  u32 const mip = c.gpr[4], slice = c.gpr[5];
  // The answer when no aperture is made: handle 0 and the image's own address. This covers other
  // mip levels, tile modes below 2 and levels that fail the checks below.
  u32 handle = 0, pointer = s.image;
  if (mip == 0 && s.image != 0 && s.tileMode >= 2) {
    std::lock_guard lock(g_aperture_m);
    SurfaceLevel const l = level_of(s, slice);
    u64 const bytes = l.bits / 8;
    // Rows as long as the pitch, and never shorter than the width (a pitch
    // word of 0 means the width).
    u64 const row_pitch = u64{std::max(l.pitch, l.width)} * bytes;
    u64 const need = u64{l.height} * row_pitch;
    // These checks come before any allocation, so a rejected surface consumes neither a pool area
    // nor a handle. The max with 1 avoids dividing by zero for a format without a byte size.
    if (l.width != 0 && l.height != 0 && host_buffer_fits(row_pitch / std::max<u64>(bytes, 1), l.height, bytes) &&
        tiled_range_ok(l, s.image)) {
      u32 linear = 0, size = 0;
      // First fit: the first area that is large enough is taken whole and never split, so size
      // becomes the area's size rather than need.
      auto fit = std::find_if(g_aperture_pool.begin(), g_aperture_pool.end(),
                              [&](PoolArea const& a) { return a.size >= need; });
      if (fit != g_aperture_pool.end()) {
        linear = fit->address;
        size = fit->size;
        g_aperture_pool.erase(fit);
      } else {
        size = static_cast<u32>(need);
        linear = os::rt().memory->alloc_hle(size, 256);
      }
      std::vector<u8> packed(std::size_t{l.width} * l.height * bytes, 0);
      detile(base + s.image, packed.data(), l);
      std::size_t const row = std::size_t{l.width} * bytes;
      // The detiled rows are packed at the width, while the aperture's rows are a pitch apart.
      // With width 100, pitch 128 and 4-byte elements, 400 bytes are copied every 512.
      for (u32 r = 0; r < l.height; ++r) std::memcpy(base + linear + r * row_pitch, packed.data() + r * row, row);
      handle = g_next_aperture++;
      // Skips 0 when the counter wraps, since 0 means no aperture.
      if (g_next_aperture == 0) g_next_aperture = 1;
      g_apertures[handle] = {linear, size, s.image, static_cast<u32>(row_pitch), l};
      pointer = linear;
    }
  }
  if (c.gpr[7] != 0) store32(base, c.gpr[7], handle);
  if (c.gpr[8] != 0) store32(base, c.gpr[8], pointer);
}

void hle_gx2_GX2FreeTilingAperture(ppc::Context& c, u8* base) {
  std::lock_guard lock(g_aperture_m);
  auto it = g_apertures.find(c.gpr[3]);
  // Handle 0 and handles already freed are not in the map, so freeing them does nothing.
  if (it == g_apertures.end()) return;
  Aperture const& a = it->second;
  SurfaceLevel const& l = a.level;
  std::size_t const row = std::size_t{l.width} * (l.bits / 8);
  std::vector<u8> packed(row * l.height);
  // Gathers the rows back into the packed form that retile takes. What the guest wrote in the
  // padding between width and pitch is dropped.
  for (u32 r = 0; r < l.height; ++r) std::memcpy(packed.data() + r * row, base + a.linear + u64{r} * a.row_pitch, row);
  retile(packed.data(), base + a.image, l);
  // Must come before the erase, because a and l refer into the map entry.
  g_aperture_pool.push_back({a.linear, a.size});
  g_apertures.erase(it);
}

// ---- clears --------------------------------------------------------------------------

void hle_gx2_GX2ClearColor(ppc::Context& c, u8* base) {
  Timer timer(g_ns_clear);
  GuestSurface const s = guest_surface(base, c.gpr[3]);
  if (s.image == 0 || s.imageSize == 0) return;
  float const rgba[4] = {static_cast<float>(c.fpr[1].ps0), static_cast<float>(c.fpr[2].ps0),
                         static_cast<float>(c.fpr[3].ps0), static_cast<float>(c.fpr[4].ps0)};
  {
    StateLock lock;
    event("clear color %08X (image %08X) %ux%u fmt %03X tile %u -> (%.3f %.3f %.3f %.3f)", c.gpr[3], s.image, s.width,
          s.height, s.format, s.tileMode, static_cast<double>(rgba[0]), static_cast<double>(rgba[1]),
          static_cast<double>(rgba[2]), static_cast<double>(rgba[3]));
    g_total_clears.fetch_add(1);
    // The lock scope ends after this, so the CPU fill below runs without the state lock, unless a
    // display-list replay on this thread already holds it.
    if (g_renderer && g_renderer->clear_color(s, rgba)) return;
  }
  u8 pattern[16] = {};
  std::size_t n = 4;
  switch (s.format & 0xFFF) {
    case 0x019:
      // Three 10-bit channels from the low bits up, then 2 bits of alpha. Opaque red (1, 0, 0, 1)
      // gives 1023 | 3 << 30 = 0xC00003FF.
      put_le32(pattern, unorm(rgba[0], 1023) | unorm(rgba[1], 1023) << 10 | unorm(rgba[2], 1023) << 20 |
                            unorm(rgba[3], 3) << 30);
      break;
    case 0x01A:
    case 0x41A:
      for (int i = 0; i < 4; ++i) pattern[i] = static_cast<u8>(unorm(rgba[i], 255));
      break;
    case 0x80E:
      // The red value's float bits are stored as they are, without clamping.
      put_le32(pattern, std::bit_cast<u32>(rgba[0]));
      break;
    case 0x81F:
      n = 8;
      for (int i = 0; i < 4; ++i) {
        std::uint16_t h = to_half(rgba[i]);
        pattern[2 * i] = static_cast<u8>(h);
        pattern[2 * i + 1] = static_cast<u8>(h >> 8);
      }
      break;
    default:
      // Other formats get one 8-bit UNORM value per byte, cycling through the channels: a 2-byte
      // element receives red, then green. This is an approximation for formats with different
      // channel widths.
      n = format_info(s.format).bytes;
      for (std::size_t i = 0; i < n; ++i) pattern[i] = static_cast<u8>(unorm(rgba[i % 4], 255));
      break;
  }
  // The value is uniform, so the fill ignores tiling; it covers the base image.
  fill(base + s.image, guest_bytes(s.image, s.imageSize), pattern, n);
}

void hle_gx2_GX2ClearDepthStencilEx(ppc::Context& c, u8* base) {
  Timer timer(g_ns_clear);
  GuestSurface const s = guest_surface(base, c.gpr[3]);
  if (s.image == 0 || s.imageSize == 0) return;
  float const depth = static_cast<float>(c.fpr[1].ps0);
  u32 const stencil = c.gpr[4] & 0xFF, flags = c.gpr[5];
  {
    StateLock lock;
    if (g_renderer && g_renderer->clear_depth_stencil(s, depth, stencil, flags)) return;
  }
  u8* p = base + s.image;
  u64 const count = guest_bytes(s.image, s.imageSize);
  bool const want_depth = (flags & 1) != 0, want_stencil = (flags & 2) != 0;
  switch (s.format & 0xFFF) {
    case 0x005: {
      // This format has no stencil bits, so a stencil-only clear changes nothing.
      if (!want_depth || count < 2) return;
      u32 const v = unorm(depth, 65535);
      u8 const pattern[2] = {static_cast<u8>(v), static_cast<u8>(v >> 8)};
      fill(p, count, pattern, 2);
      break;
    }
    case 0x011:
    case 0x811: {
      if (count < 4 || (!want_depth && !want_stencil)) return;
      u32 const d24 = unorm(depth, 16777215);
      u64 const words = count / 4;
      if (want_depth && want_stencil) {
        u8 pattern[4];
        // Depth takes the low 24 bits and stencil the top byte: depth 1.0 with stencil 0x80 gives
        // 0x80FFFFFF.
        put_le32(pattern, stencil << 24 | d24);
        fill(p, count, pattern, 4);
        return;
      }
      // Just one of the two is wanted here, so each word is read, its other part kept and the
      // result written back.
      for (u64 i = 0; i < words; ++i) {
        u32 w = get_le32(p + 4 * i);
        w = want_depth ? (w & 0xFF000000u) | d24 : (w & 0x00FFFFFFu) | stencil << 24;
        put_le32(p + 4 * i, w);
      }
      break;
    }
    case 0x806:
    case 0x80E: {
      if (!want_depth || count < 4) return;
      u8 pattern[4];
      put_le32(pattern, std::bit_cast<u32>(depth));
      fill(p, count, pattern, 4);
      break;
    }
    default:
      break;
  }
}

// ---- copies -----------------------------------------------------------------------------

void hle_gx2_GX2CopySurface(ppc::Context& c, u8* base) {
  Timer timer(g_ns_copy);
  // Copies are made between base levels only; a nonzero mip level on either side ends the call
  // before anything is counted or logged.
  if (c.gpr[4] != 0 || c.gpr[7] != 0) return;
  GuestSurface const src = guest_surface(base, c.gpr[3]);
  GuestSurface const dst = guest_surface(base, c.gpr[6]);
  if (src.image == 0 || dst.image == 0) return;
  u32 const src_slice = c.gpr[5], dst_slice = c.gpr[8];
  SurfaceLevel const sl = level_of(src, src_slice), dl = level_of(dst, dst_slice);
  g_total_copies.fetch_add(1);
  {
    StateLock lock;
    event("copy %08X %ux%u fmt %03X slice %u -> %08X %ux%u fmt %03X slice %u", src.image, src.width, src.height,
          src.format, src_slice, dst.image, dst.width, dst.height, dst.format, dst_slice);
    if (g_renderer && g_renderer->copy_surface(src, src_slice, dst, dst_slice)) return;
  }
  // The CPU path neither scales nor converts: both sides need the same size in elements and the
  // same element width. The formats themselves are not compared.
  if (sl.width != dl.width || sl.height != dl.height || sl.bits != dl.bits) return;
  // With identical layout, slice 0 and no mip chain on both sides, the tiled bytes can be copied
  // as they are, without detiling.
  if (src.tileMode == dst.tileMode && src.pitch == dst.pitch && src.swizzle == dst.swizzle && src_slice == 0 &&
      dst_slice == 0 && src.mipLevels <= 1 && dst.mipLevels <= 1 && src.imageSize == dst.imageSize) {
    u64 const n = std::min(guest_bytes(src.image, src.imageSize), guest_bytes(dst.image, dst.imageSize));
    // memmove, because the two guest ranges may overlap.
    std::memmove(base + dst.image, base + src.image, n);
    return;
  }
  if (!tiled_range_ok(sl, src.image) || !tiled_range_ok(dl, dst.image)) return;
  // Goes through a packed linear copy, so that each side is addressed with its own tile mode,
  // pitch, swizzle and slice.
  std::vector<u8> linear(std::size_t{sl.width} * sl.height * (sl.bits / 8));
  detile(base + src.image, linear.data(), sl);
  retile(linear.data(), base + dst.image, dl);
}

// ---- scan-out ------------------------------------------------------------------------------

void hle_gx2_GX2CopyColorBufferToScanBuffer(ppc::Context& c, u8* base) {
  Timer timer(g_ns_scan);
  u32 const buffer = c.gpr[3], target = c.gpr[4];
  GuestSurface const s = guest_surface(base, buffer);
  if (s.image == 0 || s.width == 0 || s.height == 0) return;
  if (target == 4) {
    StateLock lock;
    if (g_renderer && g_renderer->scan_out(s, true)) {
      event("scan-out GamePad %08X (image %08X) %ux%u fmt %03X (GPU)", buffer, s.image, s.width, s.height, s.format);
    }
    return;  // no CPU path for the GamePad
  }
  if (target != 1) return;
  {
    StateLock lock;
    if (g_renderer && g_renderer->scan_out(s, false)) {
      event("scan-out %08X (image %08X) %ux%u fmt %03X (GPU)", buffer, s.image, s.width, s.height, s.format);
      return;
    }
  }
  SurfaceLevel const l = level_of(s, 0);
  u32 const f = s.format & 0xFFF;
  u32 const bytes = l.bits / 8;
  // Writes the log line for the CPU path; call it with the state lock held, as each use below
  // does.
  auto cpu_event = [&] {
    event("scan-out %08X %ux%u fmt %03X tile %u pitch %u swizzle %X", buffer, s.width, s.height, s.format, s.tileMode,
          s.pitch, s.swizzle);
  };
  // Elements under 4 bytes are not converted; the TV keeps its picture.
  if (bytes < 4) {
    static std::atomic<bool> warned{false};
    warn_once(warned, "gx2: CPU scan-out of format %03X is not supported; the TV picture is kept\n", s.format);
    StateLock lock;
    cpu_event();
    return;
  }
  if (!host_buffer_fits(l.width, l.height, std::max<u32>(bytes, 4)) || !tiled_range_ok(l, s.image)) {
    StateLock lock;
    cpu_event();
    return;
  }
  // Every element of the buffer is written by the detile, so it is reused
  // as it is.
  static thread_local std::vector<u8> linear;
  std::size_t const n = std::size_t{l.width} * l.height;
  linear.resize(n * bytes);
  detile(base + s.image, linear.data(), l);

  // Taken only after the detile, which works on this thread's own buffer, so the slow part does
  // not hold up other users of the lock. The picture and its sizes change together under it.
  StateLock lock;
  cpu_event();
  g_tv_image.resize(n * 4);
  u8* out = g_tv_image.data();
  u8 const* in = linear.data();
  if (f == 0x019) {
    for (std::size_t i = 0; i < n; ++i) {
      u32 w = get_le32(in + 4 * i);
      // Scales 10 bits to 8 with rounding: 512 gives (130560 + 511) / 1023 = 128, and 1023 gives
      // 255.
      for (int k = 0; k < 3; ++k) out[4 * i + k] = static_cast<u8>((((w >> (10 * k)) & 0x3FF) * 255 + 511) / 1023);
      out[4 * i + 3] = 255;
    }
  } else if (f == 0x81F) {
    for (std::size_t i = 0; i < n; ++i) {
      for (int k = 0; k < 3; ++k) {
        std::uint16_t h = static_cast<std::uint16_t>(in[8 * i + 2 * k] | in[8 * i + 2 * k + 1] << 8);
        // unorm clamps here, so negative and NaN halves become 0 and values above 1 become 255.
        out[4 * i + k] = static_cast<u8>(unorm(from_half(h), 255));
      }
      out[4 * i + 3] = 255;
    }
  } else {
    for (std::size_t i = 0; i < n; ++i) {
      // Other formats are taken as having red, green and blue in their first three bytes, whatever
      // the element size. Alpha is forced opaque, as in the branches above.
      out[4 * i + 0] = in[4 * i + 0];
      out[4 * i + 1] = in[4 * i + 1];
      out[4 * i + 2] = in[4 * i + 2];
      out[4 * i + 3] = 255;
    }
  }
  g_tv_w = l.width;
  g_tv_h = l.height;
}

}  // namespace zorv::gfx::detail
