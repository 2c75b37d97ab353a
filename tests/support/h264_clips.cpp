/*
 * Turns a clip description into H.264 access units by feeding generated pictures to libx264 and
 * collecting packets after each one, then once more after the flush. The remaining functions work
 * on the resulting bytes: they cut an access unit into NAL units, build extra ones to put in
 * front, and swap start codes for length prefixes. Failures while encoding are thrown as
 * exceptions, with the codec objects released on the way out.
 */
#include "tests/support/h264_clips.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

namespace zorv::test {

// Luma stays within 32 to 223 and wraps every 192 steps: at (10, 4) of frame 2 the sum is 20 + 4 +
// 14 = 38, which gives 70. Tests compare against these formulas, so coordinates must not be
// negative, where % would yield negative remainders.
std::uint8_t pattern_luma(int x, int y, int f) { return static_cast<std::uint8_t>(32 + ((x * 2 + y + f * 7) % 192)); }
// The chroma patterns take positions in the half-size chroma planes, not luma pixels, and stay
// within 64 to 191.
std::uint8_t pattern_cb(int x, int y, int f) { return static_cast<std::uint8_t>(64 + ((x + y / 4 + f * 3) % 128)); }
std::uint8_t pattern_cr(int x, int y, int f) { return static_cast<std::uint8_t>(64 + ((y * 2 + x / 4 + f * 5) % 128)); }

namespace {

// Owns the three libav objects so that a throw at any point of the encoding releases them. The
// free functions accept pointers that are still null.
struct Encoder {
  AVCodecContext* ctx = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;
  ~Encoder() {
    avcodec_free_context(&ctx);
    av_frame_free(&frame);
    av_packet_free(&packet);
  }
};

void collect(Encoder& e, H264Clip& clip) {
  for (;;) {
    int r = avcodec_receive_packet(e.ctx, e.packet);
    // EAGAIN means that the encoder wants another frame first, and EOF that it is fully drained;
    // both end this round normally.
    if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return;
    if (r < 0) throw std::runtime_error("h264 clip: encoding failed");
    // The bytes are copied because the packet's buffer is given up by the unref below.
    clip.units.emplace_back(e.packet->data, e.packet->data + e.packet->size);
    // The pts was set to the frame index, so it names the source picture even when B-frames change
    // the order: with one B-frame, units can come out as 0, 2, 1.
    clip.frame_of_unit.push_back(static_cast<int>(e.packet->pts));
    av_packet_unref(e.packet);
  }
}

}  // namespace

H264Clip encode_h264_clip(const ClipSpec& spec) {
  // The encoder's statistics are not wanted in test output.
  if (av_log_get_level() > AV_LOG_ERROR) av_log_set_level(AV_LOG_ERROR);
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  if (!codec) throw std::runtime_error("h264 clip: libavcodec has no libx264 encoder");
  Encoder e;
  e.ctx = avcodec_alloc_context3(codec);
  e.frame = av_frame_alloc();
  e.packet = av_packet_alloc();
  if (!e.ctx || !e.frame || !e.packet) throw std::runtime_error("h264 clip: out of memory");
  e.ctx->width = spec.width;
  e.ctx->height = spec.height;
  e.ctx->pix_fmt = AV_PIX_FMT_YUV420P;
  e.ctx->time_base = AVRational{1, 30};
  e.ctx->framerate = AVRational{30, 1};
  e.ctx->gop_size = 60;
  e.ctx->max_b_frames = spec.bframes;
  e.ctx->thread_count = 1;
  av_opt_set(e.ctx->priv_data, "preset", spec.bframes > 0 ? "veryfast" : "ultrafast", 0);
  if (spec.bframes > 0) {
    // A fixed B-frame pattern, in which no B-frame serves as a reference for others. Like the
    // other private options, it has to be set before avcodec_open2.
    av_opt_set(e.ctx->priv_data, "x264-params", "b-adapt=0:b-pyramid=none", 0);
  }
  if (spec.lossless) av_opt_set(e.ctx->priv_data, "qp", "0", 0);
  if (avcodec_open2(e.ctx, codec, nullptr) < 0) throw std::runtime_error("h264 clip: cannot open libx264");

  e.frame->format = AV_PIX_FMT_YUV420P;
  e.frame->width = spec.width;
  e.frame->height = spec.height;
  if (av_frame_get_buffer(e.frame, 0) < 0) throw std::runtime_error("h264 clip: out of memory");

  H264Clip clip;
  clip.width = spec.width;
  clip.height = spec.height;
  for (int f = 0; f < spec.frames; ++f) {
    // The encoder may still hold a reference to the previous picture's buffer; this gives the
    // frame a buffer of its own before the pixels are overwritten.
    if (av_frame_make_writable(e.frame) < 0) throw std::runtime_error("h264 clip: out of memory");
    for (int y = 0; y < spec.height; ++y) {
      // Rows are linesize bytes apart, which may be more than the width because of padding.
      std::uint8_t* row = e.frame->data[0] + y * e.frame->linesize[0];
      for (int x = 0; x < spec.width; ++x) row[x] = spec.flat ? spec.y : pattern_luma(x, y, f);
    }
    // Chroma sizes round up, so a height of 49 has 25 chroma rows.
    for (int y = 0; y < (spec.height + 1) / 2; ++y) {
      std::uint8_t* u = e.frame->data[1] + y * e.frame->linesize[1];
      std::uint8_t* v = e.frame->data[2] + y * e.frame->linesize[2];
      for (int x = 0; x < (spec.width + 1) / 2; ++x) {
        u[x] = spec.flat ? spec.cb : pattern_cb(x, y, f);
        v[x] = spec.flat ? spec.cr : pattern_cr(x, y, f);
      }
    }
    e.frame->pts = f;
    if (avcodec_send_frame(e.ctx, e.frame) < 0) throw std::runtime_error("h264 clip: encoding failed");
    collect(e, clip);
  }
  // A null frame starts the flush; pictures the encoder was still holding back come out in the
  // collect that follows.
  avcodec_send_frame(e.ctx, nullptr);
  collect(e, clip);
  if (static_cast<int>(clip.units.size()) != spec.frames) {
    throw std::runtime_error("h264 clip: " + std::to_string(clip.units.size()) + " access units for " +
                             std::to_string(spec.frames) + " frames");
  }
  return clip;
}

std::vector<std::vector<std::uint8_t>> split_nal_units(const std::vector<std::uint8_t>& u) {
  std::vector<std::size_t> starts;
  // i is the position just after a 00 00 01 code. It may equal the size, so a code at the very end
  // is found too, but its empty NAL unit is dropped below.
  for (std::size_t i = 3; i <= u.size(); ++i) {
    if (u[i - 3] == 0 && u[i - 2] == 0 && u[i - 1] == 1) starts.push_back(i);
  }
  std::vector<std::vector<std::uint8_t>> nals;
  for (std::size_t k = 0; k < starts.size(); ++k) {
    // For 00 00 00 01 09 F0 00 00 00 01 65 the starts are 4 and 10. The first unit ends at 10 - 3
    // = 7, and trimming the zero left over from the 4-byte code gives 09 F0. Trimming is possible
    // because a NAL unit does not end in a zero byte.
    std::size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : u.size();
    while (end > starts[k] && u[end - 1] == 0) --end;
    if (end > starts[k]) nals.emplace_back(u.begin() + static_cast<std::ptrdiff_t>(starts[k]), u.begin() + static_cast<std::ptrdiff_t>(end));
  }
  return nals;
}

std::vector<std::uint8_t> sei_nal(std::size_t length) {
  // header, payload type, size bytes, payload, trailing bits
  if (length < 21 || length > 65000) throw std::invalid_argument("sei_nal: length out of range");
  // SEI sizes are coded as a run of FF bytes, each worth 255, and a final byte. For length 300,
  // one size byte is too few for 296 payload bytes, so two are used: the payload is 295, coded as
  // FF 28 (255 + 40).
  std::size_t size_bytes = 1;
  while ((size_bytes - 1) * 255 + 254 < length - 3 - size_bytes) ++size_bytes;
  const std::size_t payload = length - 3 - size_bytes;
  std::vector<std::uint8_t> nal = {0x06, 0x05};  // SEI, user data unregistered
  for (std::size_t i = 0; i + 1 < size_bytes; ++i) nal.push_back(0xFF);
  nal.push_back(static_cast<std::uint8_t>(payload - (size_bytes - 1) * 255));
  // A 16-byte identifier, then filler; no zero bytes, so nothing to escape.
  for (std::size_t i = 0; i < payload; ++i) nal.push_back(static_cast<std::uint8_t>(i < 16 ? 0xA0 + i : 0x55));
  // The stop bit followed by zero bits, which closes the SEI message data.
  nal.push_back(0x80);
  if (nal.size() != length) throw std::logic_error("sei_nal: wrong length");
  return nal;
}

std::vector<std::uint8_t> end_of_sequence_nal() { return {0x0A}; }

std::vector<std::uint8_t> with_leading_nal(const std::vector<std::uint8_t>& annexb,
                                           const std::vector<std::uint8_t>& nal) {
  // The vector starts out zeroed, so setting the fourth byte completes the start code 00 00 00 01.
  // The access unit behind it keeps its own start codes.
  std::vector<std::uint8_t> out(4 + nal.size() + annexb.size());
  out[3] = 1;
  std::copy(nal.begin(), nal.end(), out.begin() + 4);
  std::copy(annexb.begin(), annexb.end(), out.begin() + 4 + static_cast<std::ptrdiff_t>(nal.size()));
  return out;
}

// Input without a start code yields an empty result.
std::vector<std::uint8_t> to_length_prefixed(const std::vector<std::uint8_t>& annexb) {
  std::vector<std::uint8_t> out;
  for (const auto& nal : split_nal_units(annexb)) {
    const auto n = static_cast<std::uint32_t>(nal.size());
    out.push_back(static_cast<std::uint8_t>(n >> 24));
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n));
    out.insert(out.end(), nal.begin(), nal.end());
  }
  return out;
}

}  // namespace zorv::test
