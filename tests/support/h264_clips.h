// H.264 test clips, encoded at test time with libavcodec's libx264 encoder:
// moving test patterns or a flat colour (lossless), as Annex B access units
// in decode order, one per frame.
#pragma once

#include <cstdint>
#include <vector>

namespace zorv::test {

struct ClipSpec {
  int width = 64;
  int height = 48;
  int frames = 10;
  int bframes = 0;        // B-frames between reference pictures
  bool lossless = false;  // QP 0: decodes to exactly the source pixels
  bool flat = false;      // one colour (y, cb, cr) on every pixel of every frame
  std::uint8_t y = 0, cb = 0, cr = 0;
};

struct H264Clip {
  int width = 0;
  int height = 0;
  std::vector<std::vector<std::uint8_t>> units;  // Annex B, one access unit per frame
  std::vector<int> frame_of_unit;                // source frame (display order) of each unit
};

// Encodes the clip. Throws std::runtime_error when libavcodec has no libx264
// encoder or encoding fails.
H264Clip encode_h264_clip(const ClipSpec& spec);

// The source pattern's pixel values at (x, y) of frame f (not for flat clips).
std::uint8_t pattern_luma(int x, int y, int f);
std::uint8_t pattern_cb(int x, int y, int f);
std::uint8_t pattern_cr(int x, int y, int f);

// The same NAL units with 4-byte big-endian length prefixes in place of the
// start codes.
std::vector<std::uint8_t> to_length_prefixed(const std::vector<std::uint8_t>& annexb);

// An SEI NAL unit of exactly `length` bytes (21 to 65000): one user-data
// payload that decoders skip, with no start-code emulation inside.
std::vector<std::uint8_t> sei_nal(std::size_t length);

// The end-of-sequence NAL unit: 1 byte. Legal in front of an IDR picture.
std::vector<std::uint8_t> end_of_sequence_nal();

// The access unit with `nal` put in front of its NAL units (4-byte start code).
std::vector<std::uint8_t> with_leading_nal(const std::vector<std::uint8_t>& annexb,
                                           const std::vector<std::uint8_t>& nal);

// The NAL units of an Annex B access unit (start codes and trailing zeros
// removed).
std::vector<std::vector<std::uint8_t>> split_nal_units(const std::vector<std::uint8_t>& annexb);

}  // namespace zorv::test
