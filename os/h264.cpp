// The game's H.264 decoder library over libavcodec: access units in, NV12
// pictures out into the game's frame buffers, handed over through the game's
// output function on the calling guest thread.
//
// Two decoder contexts see every unit: a low-delay one that decodes reference
// pictures only and one that decodes everything. Each unit gets a sequence
// number that travels as the packet's pts, so whichever context produces the
// unit's picture first delivers it with the unit's own timestamp and frame
// buffer. In the output-per-frame mode every call delivers exactly one
// picture for its own unit: the decoded one, or a black one.
#include "os/h264.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "core/guest_memory.h"
#include "os/hle.h"
#include "os/registration.h"
#include "os/runtime.h"
#include "os/sps.h"
#include "ppc/call_layer.h"
#include "ppc/guest.h"

namespace zorv::os {

// The sum is done in 64 bits. 1920x1088 has pitch 2048 and takes 2048 * 1088 + 2048 * 544 =
// 0x330000 bytes, exactly the limit; one more row is refused.
bool h264_picture_fits(std::uint32_t fb, std::uint32_t w, std::uint32_t h) {
  const std::uint64_t bytes = h264_nv12_size(w, h);
  return bytes <= kH264FrameBufferBytes && guest_span_ok(fb, bytes);
}

namespace {

// The bytes are widened before the shift, and the 64-bit result lets callers add it to a position
// without wrapping.
std::uint64_t length_at(const std::uint8_t* p) {
  return (std::uint64_t{p[0]} << 24) | (std::uint64_t{p[1]} << 16) | (std::uint64_t{p[2]} << 8) | p[3];
}

// True when the buffer is a whole sequence of NAL units each preceded by its
// 4-byte big-endian length, the last one ending exactly at the end.
bool lengths_tile(const std::uint8_t* data, std::size_t size) {
  std::uint64_t pos = 0;
  while (pos + 4 <= size) {
    const std::uint64_t n = length_at(data + pos);
    // The loop condition keeps pos + 4 within size, so the subtraction cannot underflow. The 9
    // bytes 00 00 00 01 65 00 00 00 00 tile: length 1 moves pos to 5, length 0 moves it to 9. One
    // to three bytes left over make the final comparison fail.
    if (n > size - (pos + 4)) return false;
    pos += 4 + n;
  }
  return pos == size;
}

}  // namespace

void h264_unit_from_stream(const std::uint8_t* data, std::size_t size, std::vector<std::uint8_t>& unit) {
  unit.clear();
  if (size < 4) return;
  // The size test above makes data[3] readable. 00 00 00 01 65 88 84 reads as length 1, which
  // leaves two bytes over, so it does not tile and is kept as Annex B.
  const bool start_code = data[0] == 0 && data[1] == 0 && (data[2] == 1 || (data[2] == 0 && data[3] == 1));
  if (start_code && !lengths_tile(data, size)) {
    unit.assign(data, data + size);
    return;
  }
  static constexpr std::uint8_t kStart[4] = {0, 0, 0, 1};
  std::uint64_t pos = 0;
  while (pos + 4 <= size) {
    const std::uint64_t n = length_at(data + pos);
    if (n > size - (pos + 4)) break;
    // The start code is as long as the length it replaces, so the NAL units keep their offsets. A
    // zero length leaves a bare start code.
    unit.insert(unit.end(), kStart, kStart + 4);
    unit.insert(unit.end(), data + pos + 4, data + pos + 4 + n);
    pos += 4 + n;
  }
}

void h264_write_nv12(std::uint8_t* dst, std::uint32_t w, std::uint32_t h, const std::uint8_t* y, std::ptrdiff_t y_stride,
                     const std::uint8_t* cb, std::ptrdiff_t cb_stride, const std::uint8_t* cr, std::ptrdiff_t cr_stride) {
  const std::size_t p = static_cast<std::size_t>(h264_pitch(w));
  for (std::uint32_t i = 0; i < h; ++i) std::memcpy(dst + i * p, y + i * y_stride, w);
  if (h < 2 || w < 2) return;
  // Chroma follows the last luma row at the full pitch: for 1920x1080 it starts at 2048 * 1080 =
  // 0x21C000.
  std::uint8_t* chroma = dst + p * h;
  // Halving rounds down, so an odd width or height loses its last chroma column or row.
  const std::uint32_t pairs = w / 2;
  for (std::uint32_t i = 0; i < h / 2; ++i) {
    std::uint8_t* out = chroma + i * p;
    const std::uint8_t* u = cb + i * cb_stride;
    const std::uint8_t* v = cr + i * cr_stride;
    for (std::uint32_t j = 0; j < pairs; ++j) {
      out[2 * j] = u[j];
      out[2 * j + 1] = v[j];
    }
  }
}

namespace {

// A bitstream larger than this is not copied to the host: no access unit of
// a movie comes near it.
constexpr std::uint32_t kMaxBitstream = 64u << 20;

// The black picture: the 2048-pitch layout of 1920x1088.
constexpr std::uint32_t kBlackLuma = 0x220000;
// Half as many rows at the same pitch: 2048 * 544.
constexpr std::uint32_t kBlackChroma = 0x110000;
static_assert(kBlackLuma + kBlackChroma == kH264FrameBufferBytes);

// What a unit needs for its delivery, kept under its sequence number until a picture arrives or
// the unit is given up.
struct Pending {
  double timestamp = 0;
  std::uint32_t frame_buffer = 0;
};

// One guest decoder, found by the address of its work memory. It owns the libavcodec objects, so
// it cannot be copied: a second owner would free them again.
struct Decoder {
  std::uint32_t output_fn = 0;
  std::uint32_t user_memory = 0;
  bool output_per_frame = false;
  std::uint32_t bitstream = 0;
  std::uint32_t bitstream_size = 0;
  double timestamp = 0;
  std::uint32_t output_block = 0;
  AVCodecContext* low_delay_ctx = nullptr;
  AVCodecContext* full_ctx = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;
  // Set when opening failed. H264DECExecute then delivers black pictures without parsing the
  // bitstream.
  bool no_decoder = false;
  // Not reset by H264DECBegin, so a number is not used twice during the life of a record.
  std::int64_t next_unit = 0;
  std::map<std::int64_t, Pending> pending;
  std::vector<std::uint8_t> unit;
  std::uint32_t delivered = 0;

  Decoder() = default;
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;
  ~Decoder() { release(); }

  // The libav free functions accept null and set the pointer to null, so the destructor may run
  // this again after a failed open.
  void release() {
    avcodec_free_context(&low_delay_ctx);
    avcodec_free_context(&full_ctx);
    av_frame_free(&frame);
    av_packet_free(&packet);
  }
};

// Guards the table of decoders and their pending entries. It must be released before the game's
// output function runs, because that guest code may call these imports again and std::mutex is not
// recursive.
std::mutex g_m;
std::map<std::uint32_t, std::unique_ptr<Decoder>> g_decoders;

// The record of a work-memory address, or null. Call with g_m held.
Decoder* find_locked(std::uint32_t work) {
  auto it = g_decoders.find(work);
  return it == g_decoders.end() ? nullptr : it->second.get();
}

Decoder* find(std::uint32_t work) {
  std::lock_guard lock(g_m);
  return find_locked(work);
}

AVCodecContext* open_context(bool low_delay) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  if (!codec) return nullptr;
  AVCodecContext* c = avcodec_alloc_context3(codec);
  if (!c) return nullptr;
  // Frame threads would hold pictures back for later calls; with one thread a picture can come out
  // in the call that sent its unit.
  c->thread_count = 1;
  c->apply_cropping = 0;  // crop values are reported to the game, not applied
  if (low_delay) {
    c->flags |= AV_CODEC_FLAG_LOW_DELAY;
    // Pictures that no other picture refers to are skipped here, so they come from the full
    // context.
    c->skip_frame = AVDISCARD_NONREF;
  }
  if (avcodec_open2(c, codec, nullptr) < 0) {
    avcodec_free_context(&c);
    return nullptr;
  }
  return c;
}

void fill_black(std::uint8_t* base, std::uint32_t fb) {
  // A frame buffer whose range would pass the end of guest memory is left
  // alone; the picture is still delivered.
  if (fb == 0 || !guest_span_ok(fb, std::uint64_t{kBlackLuma} + kBlackChroma)) return;
  // In video-range YUV, black is luma 16 with neutral chroma 128. Zeros in both planes would show
  // as green.
  std::memset(base + fb, 0x10, kBlackLuma);
  std::memset(base + fb + kBlackLuma, 0x80, kBlackChroma);
}

// Fills the decoder's output block and calls the game's output function with
// a copy of the caller's context. Called without g_m held.
void deliver(ppc::Context& ctx, std::uint8_t* base, Decoder& d, const Pending& p, std::uint32_t w, std::uint32_t h,
             std::uint32_t top, std::uint32_t bottom, std::uint32_t left, std::uint32_t right) {
  // Without an output function the picture is dropped; drain has already removed its pending
  // entry.
  if (d.output_fn == 0) return;
  if (d.output_block == 0) {
    core::GuestMemory* mem = rt().memory;
    if (!mem) return;
    d.output_block = mem->alloc_hle(136, 16);
  }
  const std::uint32_t b = d.output_block;
  // Clears bytes 20 to 135. The first 20 are rewritten in full by the five stores below, so
  // nothing remains from the previous picture.
  std::memset(base + b + 20, 0, 116);
  ppc::store32(base, b + 0, 1);
  // The block refers to itself by guest addresses: the word at +4 points to +12, and the word
  // there points to the picture record at +16.
  ppc::store32(base, b + 4, b + 12);
  ppc::store32(base, b + 8, d.user_memory);
  ppc::store32(base, b + 12, b + 16);
  ppc::store32(base, b + 16, 100);
  ppc::store64(base, b + 24, ppc::double_to_raw(p.timestamp));
  ppc::store32(base, b + 32, w);
  ppc::store32(base, b + 36, h);
  ppc::store32(base, b + 40, static_cast<std::uint32_t>(h264_pitch(w)));
  // Set when at least one crop value is nonzero. The black picture has bottom = 8, so it is marked
  // as cropped, from 1088 rows to 1080.
  ppc::store32(base, b + 44, (top | bottom | left | right) != 0 ? 1 : 0);
  ppc::store32(base, b + 48, top);
  ppc::store32(base, b + 52, bottom);
  ppc::store32(base, b + 56, left);
  ppc::store32(base, b + 60, right);
  ppc::store32(base, b + 84, p.frame_buffer);

  // The callback's register changes stay in the copy, so the import's caller keeps its own
  // registers. The copy includes r1, so guest stack frames go below the caller's.
  ppc::Context copy = ctx;
  copy.gpr[3] = b;
  ppc::call_indirect(copy, base, d.output_fn);
  ++d.delivered;
}

// Delivers every picture the context has ready. Called without g_m held.
void drain(ppc::Context& ctx, std::uint8_t* base, Decoder& d, AVCodecContext* c) {
  AVFrame* f = d.frame;
  // Any nonzero result ends the loop, whether the context needs more input, has reached its end or
  // failed.
  while (avcodec_receive_frame(c, f) == 0) {
    const std::int64_t key = f->pts != AV_NOPTS_VALUE ? f->pts : f->best_effort_timestamp;
    Pending p;
    {
      std::lock_guard lock(g_m);
      auto it = d.pending.find(key);
      // No entry means that the other context delivered this unit first, or that the unit was
      // given up, so the picture is dropped.
      if (it == d.pending.end()) {
        av_frame_unref(f);
        continue;
      }
      p = it->second;
      // The entry is removed under the same lock that found it. This is what limits a unit to one
      // delivery although both contexts may decode it.
      d.pending.erase(it);
    }
    const std::uint32_t w = f->width > 0 ? static_cast<std::uint32_t>(f->width) : 0;
    const std::uint32_t h = f->height > 0 ? static_cast<std::uint32_t>(f->height) : 0;
    // The NV12 writer reads three 8-bit planes with halved chroma. Pictures in another format are
    // still delivered, but their pixels are not copied.
    const bool planar420 = f->format == AV_PIX_FMT_YUV420P || f->format == AV_PIX_FMT_YUVJ420P;
    // The dimensions come from the stream: a picture that does not fit in the
    // game's frame buffer, or whose range would pass 2^32, is delivered
    // uncopied.
    if (p.frame_buffer != 0 && planar420 && h > 0 && h264_picture_fits(p.frame_buffer, w, h)) {
      h264_write_nv12(base + p.frame_buffer, w, h, f->data[0], f->linesize[0], f->data[1], f->linesize[1], f->data[2],
                      f->linesize[2]);
    }
    // The crop values must be read before av_frame_unref, which resets the frame's fields.
    const auto top = static_cast<std::uint32_t>(f->crop_top);
    const auto bottom = static_cast<std::uint32_t>(f->crop_bottom);
    const auto left = static_cast<std::uint32_t>(f->crop_left);
    const auto right = static_cast<std::uint32_t>(f->crop_right);
    av_frame_unref(f);
    deliver(ctx, base, d, p, w, h, top, bottom, left, right);
  }
}

// The packet only borrows the vector's bytes, and libavcodec copies data that is not
// reference-counted. The fields are cleared afterwards so that the packet keeps no pointer into
// the vector. The unit number goes in as pts, which drain uses as its key.
void send(Decoder& d, AVCodecContext* c, std::vector<std::uint8_t>& data, std::int64_t n, int& result) {
  d.packet->data = data.data();
  d.packet->size = static_cast<int>(data.size());
  d.packet->pts = n;
  d.packet->dts = n;
  result = avcodec_send_packet(c, d.packet);
  d.packet->data = nullptr;
  d.packet->size = 0;
}

// ---- the imports ----------------------------------------------------------

void hle_h264_H264DECMemoryRequirement(ppc::Context& ctx, std::uint8_t* base) {
  const auto level = static_cast<std::int32_t>(ctx.gpr[4]);
  const std::uint32_t w = ctx.gpr[5];
  const std::uint32_t h = ctx.gpr[6];
  const std::uint32_t out = ctx.gpr[7];
  // A refused request writes nothing to the output word. The size limits also apply before the
  // level is looked at.
  if (out == 0 || !guest_span_ok(out, 4) || w < 32 || w > kH264MaxWidth || h < 32 || h > kH264MaxHeight) {
    ctx.gpr[3] = 0x01010000u;
    return;
  }
  // Levels from 51 up get 180 MiB, lower ones 20 MiB.
  ppc::store32(base, out, level >= 51 ? 0x0B400000u : 0x01400000u);
  ctx.gpr[3] = 0;
}

void hle_h264_H264DECCheckMemSegmentation(ppc::Context& ctx, std::uint8_t*) { ctx.gpr[3] = 0; }

// The work address is in r4 here, but in r3 for the later calls. Initialising an address again
// replaces its record, so the settings start over. The old record is destroyed after the lock is
// released, which keeps the freeing of its contexts outside the mutex.
void hle_h264_H264DECInitParam(ppc::Context& ctx, std::uint8_t*) {
  auto fresh = std::make_unique<Decoder>();
  std::unique_ptr<Decoder> old;
  {
    std::lock_guard lock(g_m);
    std::unique_ptr<Decoder>& slot = g_decoders[ctx.gpr[4]];
    old = std::move(slot);
    slot = std::move(fresh);
  }
  ctx.gpr[3] = 0;
}

void hle_h264_H264DECSetParam_FPTR_OUTPUT(ppc::Context& ctx, std::uint8_t*) {
  std::lock_guard lock(g_m);
  // A work address without a record is ignored, and the call still answers 0. The other setters do
  // the same.
  if (Decoder* d = find_locked(ctx.gpr[3])) d->output_fn = ctx.gpr[4];
  ctx.gpr[3] = 0;
}

void hle_h264_H264DECSetParam_OUTPUT_PER_FRAME(ppc::Context& ctx, std::uint8_t*) {
  std::lock_guard lock(g_m);
  if (Decoder* d = find_locked(ctx.gpr[3])) d->output_per_frame = ctx.gpr[4] != 0;
  ctx.gpr[3] = 0;
}

void hle_h264_H264DECSetParam_USER_MEMORY(ppc::Context& ctx, std::uint8_t* base) {
  const std::uint32_t ptr = ctx.gpr[4];
  // Here r4 points to the value instead of holding it. A null pointer or one too close to the top
  // of memory gives 0.
  const std::uint32_t value = ptr != 0 && guest_span_ok(ptr, 4) ? ppc::load32(base, ptr) : 0;
  if (ptr != 0) ZORV_TRACE_LINE("  H264DEC user memory %08X\n", value);
  std::lock_guard lock(g_m);
  if (Decoder* d = find_locked(ctx.gpr[3])) d->user_memory = value;
  ctx.gpr[3] = 0;
}

void hle_h264_H264DECOpen(ppc::Context& ctx, std::uint8_t*) {
  std::lock_guard lock(g_m);
  Decoder* d = find_locked(ctx.gpr[3]);
  // A decoder that is already open keeps its contexts and its state.
  if (d && !d->low_delay_ctx) {
    d->release();
    d->low_delay_ctx = open_context(true);
    d->full_ctx = open_context(false);
    d->frame = av_frame_alloc();
    d->packet = av_packet_alloc();
    // All four objects or none: other calls test only low_delay_ctx and then rely on the frame and
    // the packet. The game still gets 0 and plays on with black pictures.
    if (!d->low_delay_ctx || !d->full_ctx || !d->frame || !d->packet) {
      d->release();
      std::fprintf(stderr, "h264: no H.264 decoder: movies play black\n");
      d->no_decoder = true;
    }
  }
  ctx.gpr[3] = 0;
}

void hle_h264_H264DECBegin(ppc::Context& ctx, std::uint8_t*) {
  std::lock_guard lock(g_m);
  Decoder* d = find_locked(ctx.gpr[3]);
  if (d && d->low_delay_ctx) {
    avcodec_flush_buffers(d->low_delay_ctx);
    if (d->full_ctx) avcodec_flush_buffers(d->full_ctx);
    // Flushing discards the pictures the contexts still held, so their units would wait for
    // nothing.
    d->pending.clear();
  }
  ctx.gpr[3] = 0;
}

// Only the address, size and timestamp are recorded. The bytes are read in H264DECExecute, so the
// game must leave them in place until then.
void hle_h264_H264DECSetBitstream(ppc::Context& ctx, std::uint8_t*) {
  std::lock_guard lock(g_m);
  if (Decoder* d = find_locked(ctx.gpr[3])) {
    d->bitstream = ctx.gpr[4];
    d->bitstream_size = ctx.gpr[5];
    d->timestamp = ctx.fpr[1].ps0;
  }
  ctx.gpr[3] = 0;
}

void hle_h264_H264DECExecute(ppc::Context& ctx, std::uint8_t* base) {
  const std::uint32_t work = ctx.gpr[3];
  const std::uint32_t fb = ctx.gpr[4];
  std::unique_lock lock(g_m);
  Decoder* d = find_locked(work);
  if (!d) {
    ctx.gpr[3] = 0;
    return;
  }
  // Copied while the lock is held, because the output function may call H264DECSetBitstream and
  // change the timestamp before the black picture is delivered.
  const Pending local{d->timestamp, fb};

  if (d->no_decoder || !d->low_delay_ctx) {
    lock.unlock();
    fill_black(base, fb);
    deliver(ctx, base, *d, local, 1920, 1088, 0, 8, 0, 0);
    ctx.gpr[3] = 0xE4;
    return;
  }

  const std::uint32_t size = d->bitstream_size;
  const bool in_range = guest_span_ok(d->bitstream, size);
  if (!in_range) {
    std::fprintf(stderr, "h264: bitstream %08X of %u bytes passes the end of guest memory, skipped\n", d->bitstream,
                 size);
    // A skipped bitstream still goes through as a numbered unit that holds no picture, so the
    // output-per-frame mode answers it with black.
    d->unit.clear();
  } else if (size > kMaxBitstream) {
    std::fprintf(stderr, "h264: access unit of %u bytes is too large, skipped\n", size);
    d->unit.clear();
  } else {
    h264_unit_from_stream(base + d->bitstream, size, d->unit);
  }
  if (d->output_per_frame) rewrite_sps(d->unit, 0);
  static constexpr std::uint8_t kDelimiter[6] = {0, 0, 0, 1, 0x09, 0xF0};
  // An access unit delimiter (NAL type 9) starts the next access unit, so it marks the end of this
  // one. It also means that the packet is never empty, even for a skipped bitstream.
  d->unit.insert(d->unit.end(), kDelimiter, kDelimiter + 6);

  if (rt().trace && d->next_unit <= 1) {
    std::fprintf(stderr, "  h264: AU %u bytes:", size);
    if (in_range) {
      const std::uint32_t shown = std::min<std::uint32_t>(size, 48);
      for (std::uint32_t i = 0; i < shown; ++i) std::fprintf(stderr, " %02X", base[d->bitstream + i]);
    }
    std::fprintf(stderr, "\n");
  }

  const std::int64_t n = d->next_unit++;
  // The entry must exist before the contexts are drained, or drain would drop the unit's own
  // picture.
  d->pending[n] = local;

  // The full context needs its own copy because the two SPS rewrites use different second
  // arguments, 0 and 1. The copy is taken after the first rewrite and already has the delimiter.
  std::vector<std::uint8_t> copy = d->unit;
  if (d->output_per_frame) rewrite_sps(copy, 1);
  int sent_low = 0;
  int sent_full = 0;
  send(*d, d->low_delay_ctx, d->unit, n, sent_low);
  send(*d, d->full_ctx, copy, n, sent_full);
  // If both contexts refuse the unit, no picture will come for it. In the output-per-frame mode
  // the entry stays, since the check below needs it to deliver black.
  if (sent_low < 0 && sent_full < 0 && !d->output_per_frame) d->pending.erase(n);

  lock.unlock();
  // The low-delay context goes first, so its reference pictures win; the full one then supplies
  // what is still pending. drain takes the lock itself, so it must be free here.
  drain(ctx, base, *d, d->low_delay_ctx);
  drain(ctx, base, *d, d->full_ctx);
  lock.lock();

  // If both contexts still hold back the picture of unit 7, its entry is removed and black is
  // delivered now. When the real picture comes out during unit 8, drain finds no entry and drops
  // it.
  if (d->output_per_frame && d->pending.count(n) != 0) {
    d->pending.erase(n);
    lock.unlock();
    ZORV_TRACE_LINE("  h264: no picture for unit %lld, black\n", static_cast<long long>(n));
    fill_black(base, fb);
    deliver(ctx, base, *d, local, 1920, 1088, 0, 8, 0, 0);
  } else {
    lock.unlock();
  }
  if (rt().trace && d->next_unit <= 8) {
    std::fprintf(stderr, "  H264DECExecute #%lld: %u bytes, %u pictures out\n", static_cast<long long>(d->next_unit),
                 size, d->delivered);
  }
  ctx.gpr[3] = 0xE4;
}

void hle_h264_H264DECEnd(ppc::Context& ctx, std::uint8_t* base) {
  Decoder* d = find(ctx.gpr[3]);
  if (d && d->low_delay_ctx) {
    for (AVCodecContext* c : {d->low_delay_ctx, d->full_ctx}) {
      if (!c) continue;
      // A null packet tells the decoder that the stream has ended, so it releases the pictures it
      // was holding. After that it takes no more input until it is flushed.
      avcodec_send_packet(c, nullptr);
      drain(ctx, base, *d, c);
      avcodec_flush_buffers(c);
    }
    std::lock_guard lock(g_m);
    // Units that are still listed produced no picture in either context.
    d->pending.clear();
  }
  ctx.gpr[3] = 0;
}

void hle_h264_H264DECClose(ppc::Context& ctx, std::uint8_t*) {
  // Declared outside the locked block, so the contexts are freed after the mutex is released.
  std::unique_ptr<Decoder> gone;
  {
    std::lock_guard lock(g_m);
    auto it = g_decoders.find(ctx.gpr[3]);
    if (it != g_decoders.end()) {
      gone = std::move(it->second);
      g_decoders.erase(it);
    }
  }
  ctx.gpr[3] = 0;
}

}  // namespace

void register_h264(Runtime&) {
  ppc::register_import("h264.H264DECMemoryRequirement", hle_h264_H264DECMemoryRequirement);
  ppc::register_import("h264.H264DECCheckMemSegmentation", hle_h264_H264DECCheckMemSegmentation);
  ppc::register_import("h264.H264DECInitParam", hle_h264_H264DECInitParam);
  ppc::register_import("h264.H264DECSetParam_FPTR_OUTPUT", hle_h264_H264DECSetParam_FPTR_OUTPUT);
  ppc::register_import("h264.H264DECSetParam_OUTPUT_PER_FRAME", hle_h264_H264DECSetParam_OUTPUT_PER_FRAME);
  ppc::register_import("h264.H264DECSetParam_USER_MEMORY", hle_h264_H264DECSetParam_USER_MEMORY);
  ppc::register_import("h264.H264DECOpen", hle_h264_H264DECOpen);
  ppc::register_import("h264.H264DECBegin", hle_h264_H264DECBegin);
  ppc::register_import("h264.H264DECSetBitstream", hle_h264_H264DECSetBitstream);
  ppc::register_import("h264.H264DECExecute", hle_h264_H264DECExecute);
  ppc::register_import("h264.H264DECEnd", hle_h264_H264DECEnd);
  ppc::register_import("h264.H264DECClose", hle_h264_H264DECClose);
}

}  // namespace zorv::os
