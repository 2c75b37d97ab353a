// Frames per second of H264DECExecute in the output-per-frame mode on a
// 300-frame 1920x1080 clip, beside libavcodec decoding the same clip directly
// (one context, one thread) in the same run, and the share of the NV12
// hand-over (planar picture to the game's frame buffer) in the decode time.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/guest_memory.h"
#include "os/h264.h"
#include "os/registration.h"
#include "os/runtime.h"
#include "ppc/call_layer.h"
#include "ppc/guest.h"
#include "tests/support/h264_clips.h"

namespace {

using namespace zorv;
using Clock = std::chrono::steady_clock;

constexpr int kFrames = 300;
constexpr std::uint32_t kWork = 0x11000000u;
constexpr std::uint32_t kBits = 0x18000000u;
constexpr std::uint32_t kFrameBuffers = 0x20000000u;
constexpr std::uint32_t kSlot = 0x00400000u;

unsigned g_pictures = 0;

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

void call(const char* name, ppc::Context& c, std::uint8_t* base) { ppc::resolve_import(name)(c, base); }

ppc::Context context(std::initializer_list<std::uint32_t> args) {
  ppc::Context c;
  std::memset(&c, 0, sizeof c);
  c.gpr[1] = 0x600FFFE0u;
  unsigned r = 3;
  for (std::uint32_t a : args) c.gpr[r++] = a;
  return c;
}

}  // namespace

int main() {
  av_log_set_level(AV_LOG_ERROR);
  std::printf("encoding a %d-frame 1920x1080 clip...\n", kFrames);
  test::ClipSpec spec;
  spec.width = 1920;
  spec.height = 1080;
  spec.frames = kFrames;
  const test::H264Clip clip = test::encode_h264_clip(spec);
  std::size_t bytes = 0;
  for (const auto& u : clip.units) bytes += u.size();
  std::printf("clip: %zu access units, %zu bytes\n", clip.units.size(), bytes);

  // libavcodec alone.
  double direct = 0;
  AVFrame* last = av_frame_alloc();
  {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecContext* c = avcodec_alloc_context3(codec);
    c->thread_count = 1;
    if (avcodec_open2(c, codec, nullptr) < 0) return 1;
    AVPacket* pkt = av_packet_alloc();
    AVFrame* f = av_frame_alloc();
    int got = 0;
    const auto t0 = Clock::now();
    for (const auto& u : clip.units) {
      pkt->data = const_cast<std::uint8_t*>(u.data());
      pkt->size = static_cast<int>(u.size());
      avcodec_send_packet(c, pkt);
      while (avcodec_receive_frame(c, f) == 0) {
        ++got;
        av_frame_unref(last);
        av_frame_move_ref(last, f);
      }
    }
    avcodec_send_packet(c, nullptr);
    while (avcodec_receive_frame(c, f) == 0) ++got;
    direct = seconds(t0, Clock::now());
    std::printf("libavcodec direct:           %6.1f frames/s (%d pictures, %.3f s)\n", got / direct, got, direct);
    av_frame_free(&f);
    av_packet_free(&pkt);
    avcodec_free_context(&c);
  }

  // The same clip through the imports, output per frame.
  core::GuestMemory mem;
  for (auto [at, size] : {std::pair{0x60000000u, 0x04000000u}, {0x70000000u, 0x01000000u}, {0x10600000u, 0x3FA00000u}}) {
    if (!mem.commit(at, size)) return 1;
  }
  os::Runtime& r = os::rt();
  r.memory = &mem;
  os::register_h264(r);
  std::uint8_t* base = mem.base;
  const std::uint32_t out_fn = os::hle_function_address([](ppc::Context&, std::uint8_t*) { ++g_pictures; });
  ppc::Context c = context({0, kWork});
  call("h264.H264DECInitParam", c, base);
  c = context({kWork, out_fn});
  call("h264.H264DECSetParam_FPTR_OUTPUT", c, base);
  c = context({kWork, 1});
  call("h264.H264DECSetParam_OUTPUT_PER_FRAME", c, base);
  c = context({kWork});
  call("h264.H264DECOpen", c, base);
  c = context({kWork});
  call("h264.H264DECBegin", c, base);
  double exec = 0;
  for (int i = 0; i < kFrames; ++i) {
    const auto& u = clip.units[static_cast<std::size_t>(i)];
    std::memcpy(base + kBits, u.data(), u.size());
    c = context({kWork, kBits, static_cast<std::uint32_t>(u.size())});
    c.fpr[1].ps0 = i / 30.0;
    call("h264.H264DECSetBitstream", c, base);
    c = context({kWork, kFrameBuffers + static_cast<std::uint32_t>(i % 3) * kSlot});
    const auto t0 = Clock::now();
    call("h264.H264DECExecute", c, base);
    exec += seconds(t0, Clock::now());
  }
  c = context({kWork});
  call("h264.H264DECEnd", c, base);
  call("h264.H264DECClose", c, base);
  std::printf("H264DECExecute (per frame):  %6.1f frames/s (%u pictures, %.3f s; two contexts per unit)\n",
              kFrames / exec, g_pictures, exec);

  // The NV12 hand-over of one 1920x1088 picture, repeated.
  const int reps = 300;
  const auto t0 = Clock::now();
  for (int i = 0; i < reps; ++i) {
    os::h264_write_nv12(base + kFrameBuffers + static_cast<std::uint32_t>(i % 3) * kSlot,
                        static_cast<std::uint32_t>(last->width), static_cast<std::uint32_t>(last->height),
                        last->data[0], last->linesize[0], last->data[1], last->linesize[1], last->data[2],
                        last->linesize[2]);
  }
  const double handover = seconds(t0, Clock::now()) / reps;
  std::printf("NV12 hand-over:              %6.3f ms per picture = %.1f %% of the direct decode time per frame\n",
              handover * 1e3, 100.0 * handover / (direct / kFrames));
  av_frame_free(&last);
  std::fflush(stdout);
  std::_Exit(0);
}
