// Rewriting of H.264 sequence parameter sets: the bitstream restriction of
// every SPS in an access unit is replaced so that the stream declares a
// chosen number of pictures a decoder may hold back for reordering.
#pragma once

#include <cstdint>
#include <vector>

namespace zorv::os {

// Rewrites every SPS NAL unit (type 7) of one Annex B access unit in place
// with max_num_reorder_frames = reorder. An SPS that cannot be parsed stays
// byte for byte as it was; bytes outside the SPS units never change.
void rewrite_sps(std::vector<std::uint8_t>& unit, std::uint32_t reorder);

// Re-encodes one SPS payload (RBSP: emulation prevention removed, without
// the NAL header byte): every bit up to and including pic_struct_present_flag
// of the VUI (a VUI of zero flags is added when there is none), then a
// bitstream restriction of fixed values with the given reorder depth, then
// the trailing bits. Empty when the payload cannot be parsed that far.
std::vector<std::uint8_t> sps_with_reorder(const std::vector<std::uint8_t>& payload, std::uint32_t reorder);

}  // namespace zorv::os
