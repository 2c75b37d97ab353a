// Fuzz target: any byte string as a guest H.264 bitstream. It goes through
// the access-unit parser and the SPS rewriter (both depths), then through a
// decoder context set up as the low-delay one, and every decoded picture the
// game's buffers can hold is handed over into a buffer of exactly its size.
// The SPS rewriter also sees the input as one bare SPS payload.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

#include <cstddef>
#include <cstdint>
#include <vector>

#include "os/h264.h"
#include "os/sps.h"

namespace {

void check_sps(const std::vector<std::uint8_t>& payload) {
  for (std::uint32_t reorder : {0u, 1u, 0xFFFFFFFFu}) {
    const std::vector<std::uint8_t> once = zorv::os::sps_with_reorder(payload, reorder);
    if (once.empty()) continue;
    if (once.back() == 0) __builtin_trap();  // the trailing bits end in a 1
    // The output keeps its own head and carries the same restriction: a
    // second rewrite changes nothing.
    if (zorv::os::sps_with_reorder(once, reorder) != once) __builtin_trap();
  }
}

void decode(std::vector<std::uint8_t>& unit) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  if (!codec) return;
  AVCodecContext* c = avcodec_alloc_context3(codec);
  AVFrame* f = av_frame_alloc();
  AVPacket* pkt = av_packet_alloc();
  if (c && f && pkt) {
    c->thread_count = 1;
    c->apply_cropping = 0;
    c->flags |= AV_CODEC_FLAG_LOW_DELAY;
    if (avcodec_open2(c, codec, nullptr) == 0) {
      pkt->data = unit.data();
      pkt->size = static_cast<int>(unit.size());
      avcodec_send_packet(c, pkt);
      pkt->data = nullptr;
      pkt->size = 0;
      avcodec_send_packet(c, nullptr);
      while (avcodec_receive_frame(c, f) == 0) {
        const auto w = static_cast<std::uint32_t>(f->width > 0 ? f->width : 0);
        const auto h = static_cast<std::uint32_t>(f->height > 0 ? f->height : 0);
        const bool planar420 = f->format == AV_PIX_FMT_YUV420P || f->format == AV_PIX_FMT_YUVJ420P;
        if (planar420 && h > 0 && zorv::os::h264_picture_fits(0x10000000u, w, h)) {
          std::vector<std::uint8_t> fb(static_cast<std::size_t>(zorv::os::h264_nv12_size(w, h)));
          zorv::os::h264_write_nv12(fb.data(), w, h, f->data[0], f->linesize[0], f->data[1], f->linesize[1],
                                    f->data[2], f->linesize[2]);
        }
        av_frame_unref(f);
      }
    }
  }
  av_packet_free(&pkt);
  av_frame_free(&f);
  avcodec_free_context(&c);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  av_log_set_level(AV_LOG_QUIET);
  std::vector<std::uint8_t> unit;
  zorv::os::h264_unit_from_stream(data, size, unit);
  if (unit.size() > 2 * size) __builtin_trap();

  std::vector<std::uint8_t> copy = unit;
  zorv::os::rewrite_sps(unit, 0);
  zorv::os::rewrite_sps(copy, 1);
  std::vector<std::uint8_t> again = unit;
  zorv::os::rewrite_sps(again, 0);
  if (again != unit) __builtin_trap();  // a rewritten unit is already in its final form

  check_sps(std::vector<std::uint8_t>(data, data + size));
  static constexpr std::uint8_t kDelimiter[6] = {0, 0, 0, 1, 0x09, 0xF0};
  unit.insert(unit.end(), kDelimiter, kDelimiter + 6);
  decode(unit);
  return 0;
}
