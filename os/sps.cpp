// H.264 SPS re-encoding with a chosen reorder depth.
#include "os/sps.h"

#include <algorithm>
#include <cstddef>

namespace zorv::os {
namespace {

// Reads an RBSP most significant bit first. Reading past the end yields 0
// bits and clears ok, so a parse over truncated data always terminates.
struct BitReader {
  const std::vector<std::uint8_t>* data;
  std::uint64_t pos = 0;
  bool ok = true;

  std::uint32_t bit() {
    if (pos < std::uint64_t{data->size()} * 8) {
      std::uint32_t b = ((*data)[pos >> 3] >> (7 - (pos & 7))) & 1u;
      ++pos;
      return b;
    }
    ok = false;
    return 0;
  }
  std::uint32_t u(unsigned n) {
    std::uint32_t v = 0;
    for (unsigned i = 0; i < n; ++i) v = (v << 1) | bit();
    return v;
  }
  std::uint32_t ue() {
    if (!ok) return 0;
    unsigned zeros = 0;
    for (;;) {
      std::uint32_t b = bit();
      if (!ok) return 0;
      if (b) break;
      if (++zeros == 32) {
        bit();  // the marker after 32 zeros, whatever its value
        if (!ok) return 0;
        break;
      }
    }
    std::uint64_t suffix = 0;
    for (unsigned i = 0; i < zeros; ++i) suffix = (suffix << 1) | bit();
    return static_cast<std::uint32_t>((std::uint64_t{1} << zeros) - 1 + suffix);
  }
  std::int64_t se() {
    std::int64_t k = ue();
    return (k & 1) ? (k + 1) / 2 : -(k / 2);
  }
};

struct BitWriter {
  std::vector<std::uint8_t> bytes;
  std::uint64_t count = 0;

  void bit(std::uint32_t b) {
    if (count % 8 == 0) bytes.push_back(0);
    if (b & 1) bytes.back() |= static_cast<std::uint8_t>(0x80u >> (count % 8));
    ++count;
  }
  void ue(std::uint32_t v) {
    const std::uint64_t x = std::uint64_t{v} + 1;
    int b = 64 - __builtin_clzll(x);
    for (int i = 0; i < b - 1; ++i) bit(0);
    for (int i = b - 1; i >= 0; --i) bit(static_cast<std::uint32_t>(x >> i) & 1u);
  }
};

// Steps over one hrd_parameters() structure. The loop ends as soon as the
// reader runs out, so a huge cpb_cnt_minus1 in a crafted SPS cannot stall.
void skip_hrd(BitReader& r) {
  const std::uint64_t cpb_cnt = std::uint64_t{r.ue()} + 1;
  r.u(4);  // bit_rate_scale
  r.u(4);  // cpb_size_scale
  for (std::uint64_t i = 0; i < cpb_cnt && r.ok; ++i) {
    r.ue();   // bit_rate_value_minus1
    r.ue();   // cpb_size_value_minus1
    r.u(1);   // cbr_flag
  }
  r.u(5);  // initial_cpb_removal_delay_length_minus1
  r.u(5);  // cpb_removal_delay_length_minus1
  r.u(5);  // dpb_output_delay_length_minus1
  r.u(5);  // time_offset_length
}

void skip_scaling_list(BitReader& r, int size) {
  std::int64_t last_scale = 8;
  std::int64_t next_scale = 8;
  for (int j = 0; j < size && r.ok; ++j) {
    if (next_scale != 0) {
      const std::int64_t delta_scale = r.se();
      next_scale = ((last_scale + delta_scale + 256) % 256 + 256) % 256;
    }
    if (next_scale != 0) last_scale = next_scale;
  }
}

bool high_profile(std::uint32_t profile_idc) {
  switch (profile_idc) {
    case 100: case 110: case 122: case 244: case 44: case 83:
    case 86: case 118: case 128: case 138: case 139: case 134:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::vector<std::uint8_t> sps_with_reorder(const std::vector<std::uint8_t>& payload, std::uint32_t reorder) {
  BitReader r{&payload};
  const std::uint32_t profile_idc = r.u(8);
  r.u(8);   // constraint flags and reserved bits
  r.u(8);   // level_idc
  r.ue();   // seq_parameter_set_id
  if (high_profile(profile_idc)) {
    const std::uint32_t chroma_format_idc = r.ue();
    if (chroma_format_idc == 3) r.u(1);  // separate_colour_plane_flag
    r.ue();   // bit_depth_luma_minus8
    r.ue();   // bit_depth_chroma_minus8
    r.u(1);   // qpprime_y_zero_transform_bypass_flag
    if (r.u(1)) {  // seq_scaling_matrix_present_flag
      const int lists = chroma_format_idc == 3 ? 12 : 8;
      for (int i = 0; i < lists && r.ok; ++i) {
        if (r.u(1)) skip_scaling_list(r, i < 6 ? 16 : 64);
      }
    }
  }
  r.ue();  // log2_max_frame_num_minus4
  const std::uint32_t poc_type = r.ue();
  if (poc_type == 0) {
    r.ue();  // log2_max_pic_order_cnt_lsb_minus4
  } else if (poc_type == 1) {
    r.u(1);  // delta_pic_order_always_zero_flag
    r.se();  // offset_for_non_ref_pic
    r.se();  // offset_for_top_to_bottom_field
    const std::uint32_t cycle = r.ue();
    // Stops as soon as the reader runs out: a crafted count of 2^32 - 1
    // must not keep the decoder busy.
    for (std::uint32_t i = 0; i < cycle && r.ok; ++i) r.se();
  }
  const std::uint32_t max_num_ref_frames = r.ue();
  r.u(1);  // gaps_in_frame_num_value_allowed_flag
  r.ue();  // pic_width_in_mbs_minus1
  r.ue();  // pic_height_in_map_units_minus1
  if (!r.u(1)) r.u(1);  // frame_mbs_only_flag, mb_adaptive_frame_field_flag
  r.u(1);  // direct_8x8_inference_flag
  if (r.u(1)) {  // frame_cropping_flag
    for (int i = 0; i < 4; ++i) r.ue();
  }
  const std::uint64_t vui_pos = r.pos;
  const bool vui = r.u(1) != 0;
  std::uint64_t keep = vui_pos;
  if (vui) {
    if (r.u(1)) {  // aspect_ratio_info_present_flag
      if (r.u(8) == 255) {
        r.u(16);
        r.u(16);
      }
    }
    if (r.u(1)) r.u(1);  // overscan_info_present_flag, overscan_appropriate_flag
    if (r.u(1)) {        // video_signal_type_present_flag
      r.u(3);            // video_format
      r.u(1);            // video_full_range_flag
      if (r.u(1)) r.u(24);  // colour primaries, transfer, matrix
    }
    if (r.u(1)) {  // chroma_loc_info_present_flag
      r.ue();
      r.ue();
    }
    if (r.u(1)) {  // timing_info_present_flag
      r.u(32);
      r.u(32);
      r.u(1);
    }
    const bool nal_hrd = r.u(1) != 0;
    if (nal_hrd) skip_hrd(r);
    const bool vcl_hrd = r.u(1) != 0;
    if (vcl_hrd) skip_hrd(r);
    if (nal_hrd || vcl_hrd) r.u(1);  // low_delay_hrd_flag
    r.u(1);                          // pic_struct_present_flag
    keep = r.pos;
  }
  if (!r.ok) return {};

  BitWriter w;
  BitReader copy{&payload};
  for (std::uint64_t i = 0; i < keep; ++i) w.bit(copy.bit());
  if (!vui) {
    w.bit(1);
    for (int i = 0; i < 8; ++i) w.bit(0);
  }
  w.bit(1);  // bitstream_restriction_flag
  w.bit(1);  // motion_vectors_over_pic_boundaries_flag
  w.ue(2);   // max_bytes_per_pic_denom
  w.ue(1);   // max_bits_per_mb_denom
  w.ue(16);  // log2_max_mv_length_horizontal
  w.ue(16);  // log2_max_mv_length_vertical
  w.ue(reorder);
  w.ue(std::max({max_num_ref_frames, reorder, std::uint32_t{1}}));
  w.bit(1);  // rbsp_stop_one_bit
  while (w.count % 8 != 0) w.bit(0);
  return w.bytes;
}

void rewrite_sps(std::vector<std::uint8_t>& unit, std::uint32_t reorder) {
  if (unit.size() < 3) return;
  std::vector<std::size_t> starts;
  for (std::size_t i = 3; i <= unit.size(); ++i) {
    if (unit[i - 3] == 0 && unit[i - 2] == 0 && unit[i - 1] == 1) starts.push_back(i);
  }
  for (std::size_t k = starts.size(); k-- > 0;) {
    const std::size_t s = starts[k];
    if (s >= unit.size() || (unit[s] & 0x1F) != 7) continue;
    std::size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : unit.size();
    // Zero bytes at the end are trailing zeros or the first byte of a 4-byte
    // start code; they stay where they are.
    while (end > s + 1 && unit[end - 1] == 0) --end;
    if (end <= s) continue;

    std::vector<std::uint8_t> payload;
    payload.reserve(end - s - 1);
    int zeros = 0;
    for (std::size_t i = s + 1; i < end; ++i) {
      const std::uint8_t b = unit[i];
      if (b == 3 && zeros >= 2) {
        zeros = 0;
        continue;
      }
      zeros = b == 0 ? zeros + 1 : 0;
      payload.push_back(b);
    }
    const std::vector<std::uint8_t> rbsp = sps_with_reorder(payload, reorder);
    if (rbsp.empty()) continue;

    std::vector<std::uint8_t> nal;
    nal.reserve(rbsp.size() + rbsp.size() / 2 + 1);
    nal.push_back(unit[s]);
    zeros = 0;
    for (std::uint8_t b : rbsp) {
      if (zeros >= 2 && b <= 3) {
        nal.push_back(3);
        zeros = 0;
      }
      nal.push_back(b);
      zeros = b == 0 ? zeros + 1 : 0;
    }
    unit.erase(unit.begin() + static_cast<std::ptrdiff_t>(s), unit.begin() + static_cast<std::ptrdiff_t>(end));
    unit.insert(unit.begin() + static_cast<std::ptrdiff_t>(s), nal.begin(), nal.end());
  }
}

}  // namespace zorv::os
