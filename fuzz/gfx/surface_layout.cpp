// Fuzzes the surface layout and the CPU tiler with raw guest surface words:
// a GX2Surface (29 big-endian words, as the game would leave them), then a
// mip level and a slice. Every answer must stay inside its own bounds, no
// offset table or host buffer may pass the host bound, and a detile followed
// by a retile must give back the tiled bytes it read.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "gfx/gx2.h"
#include "gfx/surface_layout.h"
#include "gfx/tiling.h"

namespace {

using namespace zorv::gfx;
using addrlib::u32;
using addrlib::u64;

constexpr u64 kMaxTiledBytes = 64ull << 20;  // larger tiled ranges are not copied here

u32 word(std::uint8_t const* data, std::size_t size, std::size_t i) {
  std::uint8_t b[4] = {};
  for (std::size_t k = 0; k < 4; ++k) {
    if (4 * i + k < size) b[k] = data[4 * i + k];
  }
  return u32{b[0]} << 24 | u32{b[1]} << 16 | u32{b[2]} << 8 | b[3];
}

void check(bool ok) {
  if (!ok) std::abort();
}

void check_table(std::vector<u32> const& t, u64 elements, u64 bytes, u64 span) {
  check(t.size() == elements);
  check(t.size() * 4 <= kMaxHostBytes && elements * bytes <= kMaxHostBytes);
  for (u32 off : t) check(off + bytes <= span);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  u32 w[31];
  for (std::size_t i = 0; i < 31; ++i) w[i] = word(data, size, i);
  addrlib::SurfaceDesc d;
  d.dim = w[0];
  d.width = w[1];
  d.height = w[2];
  d.depth = w[3];
  d.mipLevels = w[4];
  d.format = w[5];
  d.aa = w[6];
  d.use = w[7];
  d.imageSize = w[8];
  u32 const image = w[9];
  d.mipmapSize = w[10];
  u32 const mipmaps = w[11];
  d.tileMode = w[12];
  d.swizzle = w[13];
  d.alignment = w[14];
  d.pitch = w[15];
  for (int i = 0; i < 13; ++i) d.mipLevelOffset[i] = w[16 + i];
  u32 const level = w[29] % 40, slice = w[30];

  // The layout of the words as the game wrote them, and as completed.
  addrlib::SurfaceDesc done = d;
  addrlib::calc_size_and_alignment(done);
  check(done.mipLevels >= 1 && done.mipLevels <= 14);
  for (addrlib::SurfaceDesc const* s : {&d, &done}) {
    addrlib::SurfaceParams p = addrlib::params_of(*s);
    for (u32 l = 0; l < 32; ++l) {
      addrlib::SurfaceInfo info = addrlib::surface_info(p, l);
      check(info.bpp == 0 || info.bpp % 8 == 0);
    }
    volatile u32 off = addrlib::mip_offset(p, s->tileMode & 0xF, s->swizzle, level);
    (void)off;
    addrlib::Level out;
    if (addrlib::level_layout(*s, image, mipmaps, level, slice, out)) {
      check(out.offsets != nullptr && out.bytes >= 1 && out.bytes <= 16);
      check(u64{out.address} + out.span <= 0x100000000ull);
      check_table(*out.offsets, u64{out.width} * out.height, out.bytes, out.span);
    }
  }

  // The tiler on the surface's base level, as the CPU paths build it.
  FormatInfo fi = format_info(d.format);
  u64 ew = d.width, eh = d.height;
  if (fi.compressed) {
    ew = (ew + 3) / 4;
    eh = (eh + 3) / 4;
  }
  for (u32 bits : {fi.bytes * 8, w[30] & 0xFF}) {
    SurfaceLevel l{static_cast<u32>(ew), static_cast<u32>(eh), bits, d.tileMode, d.pitch, d.swizzle, slice};
    std::vector<u32> const& t = element_offsets(l);
    u64 const span = tiled_span(l);
    if (t.empty()) continue;
    check_table(t, u64{l.width} * l.height, bits / 8, span);
    if (span > kMaxTiledBytes) continue;
    std::vector<std::uint8_t> tiled(span), linear(t.size() * (bits / 8)), back(span);
    for (std::size_t i = 0; i < tiled.size(); ++i) tiled[i] = static_cast<std::uint8_t>(i * 131 + (i >> 9));
    detile(tiled.data(), linear.data(), l);
    std::memcpy(back.data(), tiled.data(), back.size());
    retile(linear.data(), back.data(), l);
    check(back == tiled);
  }

  // Keep the memory of a long run bounded; no table is held past here.
  addrlib::clear_level_memo();
  clear_tiling_memo();
  return 0;
}
