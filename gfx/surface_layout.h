// Latte surface layout: sizes, alignments, pitches and mip offsets of the
// GPU's tiled surfaces (2 pipes, 4 banks, 8x8 micro tiles, 256-byte pipe
// interleave), and the byte offset of every element of a mip level. The game
// places and reads its surfaces at exactly these answers, so every rounding
// rule here is part of the contract.
#pragma once

#include <cstdint>
#include <vector>

namespace zorv::gfx {

// The one bound for host buffers sized from a guest surface (offset tables,
// linear copies, the TV picture): no side above kMaxHostSide elements and no
// buffer above kMaxHostBytes. A refused size prints one warning per process.
inline constexpr std::uint64_t kMaxHostSide = 16384;
inline constexpr std::uint64_t kMaxHostBytes = 256ull << 20;
bool host_buffer_fits(std::uint64_t width, std::uint64_t height, std::uint64_t bytes_per_element);

struct GuestSurface;

}  // namespace zorv::gfx

namespace zorv::gfx::addrlib {

using u32 = std::uint32_t;
using u64 = std::uint64_t;

// GX2SurfaceUse flags that the layout looks at.
inline constexpr u32 kUseColorBuffer = 0x2;
inline constexpr u32 kUseDepthBuffer = 0x4;
inline constexpr u32 kUseScanBuffer = 0x8;

// A guest GX2Surface without its two pointers.
struct SurfaceDesc {
  u32 dim = 1;
  u32 width = 0;
  u32 height = 0;
  u32 depth = 1;
  u32 mipLevels = 1;
  u32 format = 0;
  u32 aa = 0;
  u32 use = 0;
  u32 imageSize = 0;
  u32 mipmapSize = 0;
  u32 tileMode = 0;
  u32 swizzle = 0;
  u32 alignment = 0;
  u32 pitch = 0;
  u32 mipLevelOffset[13] = {};
};

struct SurfaceParams {
  u32 format = 0;
  u32 width = 0;
  u32 height = 0;
  u32 depth = 1;
  u32 dim = 1;
  u32 tileMode = 0;
  u32 aa = 0;  // log2 of the sample count
  bool depth_buffer = false;
  bool scan_buffer = false;
};

// The layout of one mip level; bpp 0 means the format is unsupported.
struct SurfaceInfo {
  u64 size = 0;
  u32 pitch = 0;
  u32 height = 0;
  u32 depth = 0;
  u32 tileMode = 0;
  u32 baseAlign = 0;
  u32 pitchAlign = 0;
  u32 heightAlign = 0;
  u32 bpp = 0;
};

// One mip level as the texture upload reads it: element (x, y) lies at
// address + (*offsets)[x + y * width]. The table is owned by the memo of
// level_layout and lives for the rest of the process.
struct Level {
  u32 width = 0;
  u32 height = 0;
  u32 bytes = 0;
  u32 pitch = 0;
  u32 address = 0;
  u64 span = 0;  // largest offset plus bytes per element
  std::vector<u32> const* offsets = nullptr;
};

// Sides above this are outside the layout's domain (zero SurfaceInfo), far
// beyond any surface the GPU can use; it keeps the 32-bit steps exact.
inline constexpr u32 kMaxLayoutSide = 1u << 20;

bool is_macro_tiled(u32 tileMode);
bool is_thick(u32 tileMode);
bool is_block_compressed(u32 format);
u32 format_bits(u32 format);

SurfaceParams params_of(SurfaceDesc const& desc);
// The layout words of a guest surface record (alignment 0: the record does
// not keep it).
SurfaceDesc desc_of(GuestSurface const& s);
SurfaceInfo surface_info(SurfaceParams const& p, u32 level);
void calc_size_and_alignment(SurfaceDesc& desc);
u32 mip_offset(SurfaceParams const& params, u32 tileMode, u32 swizzle, u32 level);
bool level_layout(SurfaceDesc const& desc, u32 image, u32 mipmaps, u32 level, u32 slice, Level& out);

// Byte offset of element (x, y) of one slice of a level laid out by info.
class ElementAddresser {
 public:
  ElementAddresser(SurfaceInfo const& info, u32 slice, u32 pipe_swizzle, u32 bank_swizzle);
  u64 operator()(u32 x, u32 y) const;

 private:
  u32 tm_, bpp_, pitch_, height_, slice_, thick_;
  u32 mw_ = 0, mh_ = 0, bank_swap_width_ = 0;
  u64 slice_bytes_ = 0, macro_tile_bytes_ = 0;
  u32 swizzle_sum_ = 0;
};

// Micro-tile element index (bits 0-5 from x & 7 and y & 7 by element size).
u32 micro_index(u32 x, u32 y, u32 bpp);

// Drops every memoised offset table. Only for single-threaded tests and
// fuzzing, where no table pointer is held across the call.
void clear_level_memo();

}  // namespace zorv::gfx::addrlib
