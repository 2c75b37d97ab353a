// SPS rewriter: bit-exact re-encoding, emulation prevention, truncated and
// crafted input, and libavcodec decoding the rewritten stream.
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <cstdint>
#include <vector>

#include "os/sps.h"
#include "tests/support/h264_clips.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using zorv::os::rewrite_sps;
using zorv::os::sps_with_reorder;

// Builds RBSP bit strings for the cases below.
struct Bits {
  Bytes bytes;
  std::uint64_t n = 0;
  Bits& u(unsigned count, std::uint64_t v) {
    for (unsigned i = count; i-- > 0;) {
      if (n % 8 == 0) bytes.push_back(0);
      if ((v >> i) & 1) bytes.back() |= static_cast<std::uint8_t>(0x80u >> (n % 8));
      ++n;
    }
    return *this;
  }
  Bits& ue(std::uint64_t v) {
    std::uint64_t x = v + 1;
    unsigned b = 0;
    while ((x >> b) > 1) ++b;
    u(b, 0);
    return u(b + 1, x);
  }
  Bits& se(std::int64_t v) { return ue(v > 0 ? static_cast<std::uint64_t>(2 * v - 1) : static_cast<std::uint64_t>(-2 * v)); }
  Bits& trailing() {
    u(1, 1);
    while (n % 8) u(1, 0);
    return *this;
  }
  // The fixed bitstream restriction the rewriter writes, then the trailing bits.
  Bits& restriction(std::uint32_t reorder, std::uint32_t dpb) {
    u(1, 1).u(1, 1).ue(2).ue(1).ue(16).ue(16).ue(reorder).ue(dpb);
    return trailing();
  }
};

// Everything of an SPS up to (not including) vui_parameters_present_flag.
Bits sps_head(std::uint32_t profile, std::uint32_t max_ref) {
  Bits b;
  b.u(8, profile).u(8, 0).u(8, 31).ue(0);
  if (profile != 66 && profile != 77 && profile != 88 && profile != 135) b.ue(1).ue(0).ue(0).u(1, 0).u(1, 0);
  b.ue(0).ue(0).ue(2);            // log2_max_frame_num, poc type 0, lsb
  b.ue(max_ref).u(1, 0).ue(3).ue(2).u(1, 1).u(1, 1).u(1, 0);
  return b;
}

void hrd(Bits& b) {
  b.ue(1).u(4, 3).u(4, 5);
  b.ue(1000).ue(2000).u(1, 1).ue(3000).ue(4000).u(1, 0);
  b.u(5, 23).u(5, 23).u(5, 23).u(5, 24);
}

TEST(SpsRewriter, WorkedExampleWithoutVui) {
  const Bytes in = {0x64, 0x00, 0x28, 0xAC, 0xD9, 0x40, 0x78, 0x02, 0x27, 0xE5, 0x40};
  EXPECT_EQ(sps_with_reorder(in, 0),
            (Bytes{0x64, 0x00, 0x28, 0xAC, 0xD9, 0x40, 0x78, 0x02, 0x27, 0xE5, 0x80, 0x6D, 0x04, 0x42, 0x32, 0xC0}));
  EXPECT_EQ(sps_with_reorder(in, 1),
            (Bytes{0x64, 0x00, 0x28, 0xAC, 0xD9, 0x40, 0x78, 0x02, 0x27, 0xE5, 0x80, 0x6D, 0x04, 0x42, 0x28, 0xB0}));

  // The same payload as a NAL unit inside an access unit, with a slice after it.
  Bytes unit = {0, 0, 0, 1, 0x67};
  unit.insert(unit.end(), in.begin(), in.end());
  const Bytes tail = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00, 0x33};
  unit.insert(unit.end(), tail.begin(), tail.end());
  rewrite_sps(unit, 0);
  Bytes want = {0, 0, 0, 1, 0x67, 0x64, 0x00, 0x28, 0xAC, 0xD9, 0x40, 0x78, 0x02, 0x27, 0xE5, 0x80, 0x6D, 0x04, 0x42, 0x32, 0xC0};
  want.insert(want.end(), tail.begin(), tail.end());
  EXPECT_EQ(unit, want);
}

TEST(SpsRewriter, DecodedPictureBufferDepth) {
  struct Case {
    std::uint32_t profile, max_ref, reorder, dpb;
  } cases[] = {{100, 0, 0, 1}, {100, 4, 7, 7}, {100, 4, 1, 4}, {66, 2, 0, 2}, {135, 1, 3, 3}};
  for (const Case& c : cases) {
    Bits in = sps_head(c.profile, c.max_ref);
    Bits want = in;
    in.u(1, 0).trailing();
    want.u(1, 1).u(8, 0).restriction(c.reorder, c.dpb);
    EXPECT_EQ(sps_with_reorder(in.bytes, c.reorder), want.bytes) << "profile " << c.profile << " ref " << c.max_ref;
  }
}

TEST(SpsRewriter, VuiWithTimingAndHrdIsKeptUpToPicStruct) {
  Bits in = sps_head(100, 3);
  in.u(1, 1);                                       // vui_parameters_present_flag
  in.u(1, 1).u(8, 255).u(16, 4).u(16, 3);           // aspect ratio
  in.u(1, 1).u(1, 1);                               // overscan
  in.u(1, 1).u(3, 5).u(1, 0).u(1, 1).u(24, 0x010101);  // video signal
  in.u(1, 1).ue(1).ue(1);                           // chroma location
  in.u(1, 1).u(32, 1001).u(32, 60000).u(1, 1);      // timing
  in.u(1, 1);
  hrd(in);
  in.u(1, 1);
  hrd(in);
  in.u(1, 0).u(1, 1);  // low_delay_hrd_flag, pic_struct_present_flag
  Bits want = in;
  // The stream's own bitstream restriction (reorder 2) is replaced.
  in.u(1, 1).u(1, 0).ue(0).ue(0).ue(10).ue(10).ue(2).ue(5).trailing();
  want.restriction(0, 3);
  EXPECT_EQ(sps_with_reorder(in.bytes, 0), want.bytes);
}

TEST(SpsRewriter, TruncationAtEveryLengthLeavesTheUnitUnchanged) {
  // A payload with a VUI: the fields up to pic_struct_present_flag end at bit p.
  Bits body = sps_head(100, 2);
  body.u(1, 1).u(1, 0).u(1, 0).u(1, 0).u(1, 0).u(1, 1).u(32, 1).u(32, 50).u(1, 1).u(1, 1);
  hrd(body);
  body.u(1, 0).u(1, 0).u(1, 0);
  const std::uint64_t p = body.n;
  body.u(1, 1).u(1, 1).ue(2).ue(1).ue(16).ue(16).ue(1).ue(2).trailing();

  const Bytes worked = {0x64, 0x00, 0x28, 0xAC, 0xD9, 0x40, 0x78, 0x02, 0x27, 0xE5, 0x40};
  struct Case {
    const Bytes* payload;
    std::size_t whole;  // the shortest cut that still parses
  } cases[] = {{&worked, worked.size()}, {&body.bytes, static_cast<std::size_t>((p + 7) / 8)}};
  for (const Case& c : cases) {
    Bytes full = {0, 0, 0, 1, 0x67};
    full.insert(full.end(), c.payload->begin(), c.payload->end());
    for (std::size_t len = 0; len < full.size(); ++len) {
      Bytes cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(len));
      const Bytes before = cut;
      rewrite_sps(cut, 0);
      if (len < 5 + c.whole) {
        EXPECT_EQ(cut, before) << "cut at " << len;
      } else {
        EXPECT_NE(cut, before) << "cut at " << len;
      }
    }
  }
}

TEST(SpsRewriter, TwoSpsUnitsWithThreeAndFourByteStartCodes) {
  const Bytes sps = {0x64, 0x00, 0x28, 0xAC, 0xD9, 0x40, 0x78, 0x02, 0x27, 0xE5, 0x40};
  const Bytes out = sps_with_reorder(sps, 1);
  ASSERT_FALSE(out.empty());
  Bytes unit = {0, 0, 1, 0x67};
  unit.insert(unit.end(), sps.begin(), sps.end());
  unit.insert(unit.end(), {0, 0, 0, 1, 0x27});  // nal_ref_idc 1 stays
  unit.insert(unit.end(), sps.begin(), sps.end());
  unit.insert(unit.end(), {0, 0});  // trailing zeros stay
  rewrite_sps(unit, 1);
  Bytes want = {0, 0, 1, 0x67};
  want.insert(want.end(), out.begin(), out.end());
  want.insert(want.end(), {0, 0, 0, 1, 0x27});
  want.insert(want.end(), out.begin(), out.end());
  want.insert(want.end(), {0, 0});
  EXPECT_EQ(unit, want);
}

TEST(SpsRewriter, EmulationPreventionRemovedAndReinserted) {
  // seq_parameter_set_id 127 makes the payload start 42 00 00 01: the NAL
  // unit carries 42 00 00 03 01.
  Bits in;
  in.u(8, 66).u(8, 0).u(8, 0).ue(127).ue(0).ue(0).ue(2).ue(1).u(1, 0).ue(3).ue(2).u(1, 1).u(1, 1).u(1, 0);
  Bits want = in;
  in.u(1, 0).trailing();
  want.u(1, 1).u(8, 0).restriction(0, 1);
  ASSERT_LE(in.bytes[3], 0x03);
  EXPECT_EQ(sps_with_reorder(in.bytes, 0), want.bytes);

  Bytes unit = {0, 0, 0, 1, 0x67, 0x42, 0x00, 0x00, 0x03};
  unit.insert(unit.end(), in.bytes.begin() + 3, in.bytes.end());
  rewrite_sps(unit, 0);
  Bytes nal = {0, 0, 0, 1, 0x67, 0x42, 0x00, 0x00, 0x03};
  nal.insert(nal.end(), want.bytes.begin() + 3, want.bytes.end());
  EXPECT_EQ(unit, nal);

  // A large reorder depth puts a long run of zero bits into the output: every
  // 00 00 followed by a byte up to 03 gains an 03.
  const Bytes worked = {0x64, 0x00, 0x28, 0xAC, 0xD9, 0x40, 0x78, 0x02, 0x27, 0xE5, 0x40};
  const Bytes rbsp = sps_with_reorder(worked, 0x7FFFFFFFu);
  Bytes escaped;
  int zeros = 0;
  for (std::uint8_t b : rbsp) {
    if (zeros >= 2 && b <= 3) {
      escaped.push_back(3);
      zeros = 0;
    }
    escaped.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  ASSERT_GT(escaped.size(), rbsp.size()) << "the case must need emulation prevention";
  Bytes u2 = {0, 0, 1, 0x67};
  u2.insert(u2.end(), worked.begin(), worked.end());
  rewrite_sps(u2, 0x7FFFFFFFu);
  Bytes want2 = {0, 0, 1, 0x67};
  want2.insert(want2.end(), escaped.begin(), escaped.end());
  EXPECT_EQ(u2, want2);
  // No start code inside the rewritten unit apart from its own.
  for (std::size_t i = 4; i + 2 < u2.size(); ++i) EXPECT_FALSE(u2[i] == 0 && u2[i + 1] == 0 && u2[i + 2] <= 2) << i;
}

TEST(SpsRewriter, CraftedCountsEndWithTheData) {
  // pic_order_cnt_type 1 with 2^32 - 2 offsets, and HRD parameters with a
  // cpb count of 2^32, in payloads of a few bytes: parsing stops at the end.
  Bits poc;
  poc.u(8, 66).u(8, 0).u(8, 30).ue(0).ue(0).ue(1).u(1, 0).se(0).se(0).ue(0xFFFFFFFEull).se(1);
  EXPECT_TRUE(sps_with_reorder(poc.bytes, 0).empty());

  Bits h = sps_head(66, 1);
  h.u(1, 1).u(1, 0).u(1, 0).u(1, 0).u(1, 0).u(1, 0).u(1, 1);
  h.u(32, 0).u(1, 1).u(32, 0).u(4, 0).u(4, 0).ue(0);  // cpb_cnt_minus1: 32 zeros, marker, 32 zero bits
  EXPECT_TRUE(sps_with_reorder(h.bytes, 0).empty());

  EXPECT_TRUE(sps_with_reorder({}, 0).empty());
  Bytes unit = {0, 0, 1, 0x67};  // an SPS NAL unit without payload
  rewrite_sps(unit, 0);
  EXPECT_EQ(unit, (Bytes{0, 0, 1, 0x67}));
}

// Decodes access units with libavcodec and returns the luma planes.
std::vector<Bytes> decode_all(const std::vector<Bytes>& units) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* c = avcodec_alloc_context3(codec);
  c->thread_count = 1;
  EXPECT_EQ(avcodec_open2(c, codec, nullptr), 0);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* f = av_frame_alloc();
  std::vector<Bytes> out;
  auto take = [&] {
    while (avcodec_receive_frame(c, f) == 0) {
      Bytes y;
      for (int r = 0; r < f->height; ++r) y.insert(y.end(), f->data[0] + r * f->linesize[0], f->data[0] + r * f->linesize[0] + f->width);
      out.push_back(std::move(y));
      av_frame_unref(f);
    }
  };
  for (const Bytes& u : units) {
    Bytes copy = u;
    pkt->data = copy.data();
    pkt->size = static_cast<int>(copy.size());
    EXPECT_EQ(avcodec_send_packet(c, pkt), 0);
    take();
  }
  avcodec_send_packet(c, nullptr);
  take();
  av_frame_free(&f);
  av_packet_free(&pkt);
  avcodec_free_context(&c);
  return out;
}

TEST(SpsRewriter, LibavcodecDecodesTheRewrittenStream) {
  // Without B-frames for both depths, and with one B-frame between reference
  // pictures for depth 1: the same pictures in the same order.
  struct Case {
    int bframes;
    std::uint32_t reorder;
  } cases[] = {{0, 0}, {0, 1}, {1, 1}};
  for (const Case& k : cases) {
    zorv::test::ClipSpec spec;
    spec.width = 64;
    spec.height = 48;
    spec.frames = 12;
    spec.bframes = k.bframes;
    const zorv::test::H264Clip clip = zorv::test::encode_h264_clip(spec);
    const std::vector<Bytes> plain = decode_all(clip.units);
    ASSERT_EQ(plain.size(), 12u);
    std::vector<Bytes> units = clip.units;
    rewrite_sps(units[0], k.reorder);
    ASSERT_NE(units[0], clip.units[0]) << "the clip's SPS must be rewritten";
    EXPECT_EQ(decode_all(units), plain) << "B-frames " << k.bframes << " reorder " << k.reorder;
  }
}

}  // namespace
