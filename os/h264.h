// Host side of the game's H.264 decoder library: the access-unit parser and
// the NV12 hand-over, shared by the import implementations, their tests and
// the fuzz target. register_h264 is declared in os/registration.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zorv::os {

// The largest picture the game's work memory is sized for
// (H264DECMemoryRequirement accepts widths 32..2800 and heights 32..1408).
inline constexpr std::uint32_t kH264MaxWidth = 2800;
inline constexpr std::uint32_t kH264MaxHeight = 1408;

// Pitch of a picture row in the game's frame buffers.
inline std::uint64_t h264_pitch(std::uint64_t width) { return (width + 255) & ~std::uint64_t{255}; }

// Bytes an NV12 picture of w x h takes in a frame buffer (luma, then h / 2
// rows of chroma, both at the pitch).
inline std::uint64_t h264_nv12_size(std::uint32_t w, std::uint32_t h) {
  return h264_pitch(w) * h + h264_pitch(w) * (h / 2);
}

// Bytes of one of the game's frame buffers. The decoder's own black picture
// fills that much: 1920x1088 at pitch 2048, luma and chroma.
inline constexpr std::uint32_t kH264FrameBufferBytes = 0x330000;

// True when a decoded w x h picture may be copied to the frame buffer at
// guest address fb: its NV12 layout fits in kH264FrameBufferBytes, and the
// whole range lies below 2^32.
bool h264_picture_fits(std::uint32_t fb, std::uint32_t w, std::uint32_t h);

// Builds the Annex B access unit from a guest bitstream. A buffer whose
// 4-byte lengths tile it exactly is length-prefixed, even when its first
// length reads like a start code (a NAL unit of 1 byte or of 256 to 511
// bytes); otherwise a buffer that starts with a start code (00 00 01 or
// 00 00 00 01) is Annex B and taken as it is; anything else is read as
// length-prefixed, stopping at the first length that runs past the end.
// Fewer than 4 bytes give an empty unit.
void h264_unit_from_stream(const std::uint8_t* data, std::size_t size, std::vector<std::uint8_t>& unit);

// Writes a planar 4:2:0 picture as NV12 at pitch h264_pitch(w) to dst: h luma
// rows of w bytes, then, when w and h are at least 2, h / 2 rows of w / 2
// Cb/Cr pairs. Bytes between w and the pitch are not written.
void h264_write_nv12(std::uint8_t* dst, std::uint32_t w, std::uint32_t h, const std::uint8_t* y, std::ptrdiff_t y_stride,
                     const std::uint8_t* cb, std::ptrdiff_t cb_stride, const std::uint8_t* cr, std::ptrdiff_t cr_stride);

}  // namespace zorv::os
