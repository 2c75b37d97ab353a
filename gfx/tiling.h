// The front end's own small tiling engine: converts one level of a tiled
// guest surface to and from plain rows. Every macro-tiled mode is laid out as
// the 2D thin mode (32x16-element macro tiles, slice rotation 2, no bank
// swapping) and the thick micro mode as the thin one; for the linear, micro
// and 2D thin modes at slice 0 the offsets match the surface layout's.
#pragma once

#include <compare>
#include <cstdint>
#include <vector>

namespace zorv::gfx {

// One level as the tiler sees it. For block-compressed formats the sides are
// in 4x4 blocks and the element is the block.
struct SurfaceLevel {
  std::uint32_t width = 0;   // elements
  std::uint32_t height = 0;  // elements
  std::uint32_t bits = 0;    // bits per element
  std::uint32_t tileMode = 0;
  std::uint32_t pitch = 0;  // elements; 0 means the width
  std::uint32_t swizzle = 0;
  std::uint32_t slice = 0;
  auto operator<=>(SurfaceLevel const&) const = default;
};

// The memoised offset table of a level: element (x, y) at index x + y *
// width, each the byte offset from the image address. Empty for a level the
// tiler refuses (bits not 8 to 128 in whole bytes, a host buffer beyond the
// bound, or an element past 4 GiB).
std::vector<std::uint32_t> const& element_offsets(SurfaceLevel const& level);

// The tiled bytes a level reaches: its largest offset plus one element (0
// for a refused or empty level).
std::uint64_t tiled_span(SurfaceLevel const& level);

// Copies every element of the level from the tiled image into packed rows of
// linear (width * height elements), and back.
void detile(std::uint8_t const* tiled, std::uint8_t* linear, SurfaceLevel const& level);
void retile(std::uint8_t const* linear, std::uint8_t* tiled, SurfaceLevel const& level);

// Single-element forms of the micro-tiled and macro-tiled rules; their slice
// offset is slice * (pitch * bits * height / 8) with the height as given.
std::uint32_t addr_1d_thin1(std::uint32_t x, std::uint32_t y, std::uint32_t bits, std::uint32_t pitch,
                            std::uint32_t height, std::uint32_t slice);
std::uint32_t addr_2d_thin1(std::uint32_t x, std::uint32_t y, std::uint32_t bits, std::uint32_t pitch,
                            std::uint32_t height, std::uint32_t slice, std::uint32_t pipe_swizzle,
                            std::uint32_t bank_swizzle);

// Drops every memoised table. Only for single-threaded tests and fuzzing,
// where no table reference is held across the call.
void clear_tiling_memo();

}  // namespace zorv::gfx
