// H.264 decoder library: the imports over libavcodec with clips encoded at
// test time, the NV12 hand-over into guest frame buffers, the output block
// and the output function, black pictures, and hostile streams.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "os/h264.h"
#include "os/hle.h"
#include "tests/os/os_env.h"
#include "tests/support/h264_clips.h"

namespace {

using namespace zorv;
using test::call;
using test::gbase;
using Bytes = std::vector<std::uint8_t>;

// Guest addresses, not host pointers: a test adds gbase() to reach the bytes. A work address
// doubles as the handle that names the decoder in the import calls.
constexpr std::uint32_t kWork = 0x11000000u;    // decoder work memory
constexpr std::uint32_t kWork2 = 0x11100000u;
constexpr std::uint32_t kBits = 0x18000000u;    // bitstream buffers, 16 MiB each
// The slot of 8 MiB leaves room behind a 0x330000-byte frame buffer, so a write that runs too far
// lands in filled memory of the same slot instead of the next buffer.
constexpr std::uint32_t kFrames = 0x20000000u;  // frame buffers, kSlot apart
constexpr std::uint32_t kSlot = 0x00800000u;
constexpr std::uint32_t kGuard = 0x1000u;
// Differs from the black picture's 0x10 luma and 0x80 chroma, so a byte that was left alone can be
// told from one that was painted black.
constexpr std::uint8_t kFill = 0xEE;
// The game's frame buffer, which the black picture fills: 1920x1088 at
// pitch 2048.
constexpr std::uint32_t kBlackSize = 0x330000u;

// Skips kGuard bytes at the start of the slot, so the guard in front of a buffer belongs to its
// own slot: buffer 1 is at 0x20801000 and its guard at 0x20800000.
std::uint32_t frame_buffer(unsigned i) { return kFrames + kGuard + i * kSlot; }

// Host copy of one output block, with the stack pointer and the thread seen by the output
// function. The values are copied because the block is reused, and record_output itself overwrites
// it before returning.
struct Delivery {
  std::uint32_t block, count, list, user, entry, tag, word20, w, h, pitch, crop_flag, top, bottom, left, right, fb;
  double ts;
  bool zero_gaps;
  std::uint32_t r1;
  std::thread::id thread;
};
// The output function has no route to the running test, so deliveries pass through this global. A
// test clears it before counting, and reads it after joining when another thread has filled it.
std::vector<Delivery> g_out;

// Stands in for the game's output function. The guest address of the block arrives in r3, and b is
// the base that guest addresses are added to. It takes its copy first and only then spoils the
// block and the context, so the checks see what the library wrote.
void record_output(ppc::Context& c, std::uint8_t* b) {
  const std::uint32_t a = c.gpr[3];
  Delivery d{};
  d.block = a;
  d.count = ppc::load32(b, a);
  d.list = ppc::load32(b, a + 4);
  d.user = ppc::load32(b, a + 8);
  d.entry = ppc::load32(b, a + 12);
  d.tag = ppc::load32(b, a + 16);
  d.word20 = ppc::load32(b, a + 20);
  d.ts = ppc::raw_to_double(ppc::load64(b, a + 24));
  d.w = ppc::load32(b, a + 32);
  d.h = ppc::load32(b, a + 36);
  d.pitch = ppc::load32(b, a + 40);
  d.crop_flag = ppc::load32(b, a + 44);
  d.top = ppc::load32(b, a + 48);
  d.bottom = ppc::load32(b, a + 52);
  d.left = ppc::load32(b, a + 56);
  d.right = ppc::load32(b, a + 60);
  d.fb = ppc::load32(b, a + 84);
  d.zero_gaps = true;
  // The two loops cover the bytes between the named fields: 64 to 83, then 88 to 135, with the
  // frame buffer address at 84 in between. The block is thus checked up to byte 136, which is also
  // where the scribble below ends (20 + 116).
  for (std::uint32_t i = 64; i < 84; ++i) d.zero_gaps = d.zero_gaps && b[a + i] == 0;
  for (std::uint32_t i = 88; i < 136; ++i) d.zero_gaps = d.zero_gaps && b[a + i] == 0;
  d.r1 = c.gpr[1];
  d.thread = std::this_thread::get_id();
  g_out.push_back(d);
  // Scribble over the block: the next delivery must clear it again.
  std::memset(b + a + 20, 0xFF, 116);
  // The copy of the caller's context is the callee's to change.
  c.gpr[5] = 0xDEADBEEFu;
  // The library's lock is not held: calling back into it must not block.
  ppc::Context other = c;
  // No test sets up a decoder at this address, so the nested call goes through the library without
  // changing a decoder under test. The registers are set in a second copy, which leaves c as it
  // was.
  other.gpr[3] = 0x0BAD0000u;
  other.gpr[4] = 1;
  ppc::resolve_import("h264.H264DECSetParam_OUTPUT_PER_FRAME")(other, b);
}

// The static registers the function once, on first use. Later callers get the same guest address
// rather than a new registration.
std::uint32_t output_fn() {
  static const std::uint32_t a = os::hle_function_address(record_output);
  return a;
}

// Writes straight into guest memory with no range check, so the caller must pass a range that is
// mapped. The same holds for all(), which returns true for a size of 0.
void fill(std::uint32_t at, std::uint32_t size, std::uint8_t v) { std::memset(gbase() + at, v, size); }

// True when every byte of [at, at + size) is v.
bool all(std::uint32_t at, std::uint32_t size, std::uint8_t v) {
  const std::uint8_t* p = gbase() + at;
  for (std::uint32_t i = 0; i < size; ++i) {
    if (p[i] != v) return false;
  }
  return true;
}

// One guest decoder, set up as the game does.
struct GuestDecoder {
  // Handle of the decoder, and the start of its own bitstream buffer: 0x18000000 for kWork and
  // 0x19000000 for any other address. Two decoders can therefore be fed in turn without
  // overwriting each other's input.
  std::uint32_t work;
  std::uint32_t bits;
  // H264DECInitParam has to come first, because it replaces the record and would drop an output
  // function set earlier. With per_frame off the decoder may hold pictures back; with with_output
  // off they are decoded but not reported.
  GuestDecoder(std::uint32_t work_memory, bool per_frame, bool with_output = true, std::uint32_t user = 0x55AA0001u)
      : work(work_memory), bits(kBits + (work_memory == kWork ? 0 : 0x01000000u)) {
    EXPECT_EQ(call("h264.H264DECInitParam", {0x01400000u, work}).gpr[3], 0u);
    if (with_output) call("h264.H264DECSetParam_FPTR_OUTPUT", {work, output_fn()});
    call("h264.H264DECSetParam_OUTPUT_PER_FRAME", {work, per_frame ? 1u : 0u});
    // The library is given the address of the user word, not its value, so the word needs a place
    // of its own for each of the two decoders and must stay there while they run.
    const std::uint32_t user_at = test::kScratch + (work == kWork ? 0x100 : 0x104);
    ppc::store32(gbase(), user_at, user);
    call("h264.H264DECSetParam_USER_MEMORY", {work, user_at});
    EXPECT_EQ(call("h264.H264DECOpen", {work}).gpr[3], 0u);
    EXPECT_EQ(call("h264.H264DECBegin", {work}).gpr[3], 0u);
  }
  // H264DECEnd can still deliver pictures that were held back, so g_out may grow here. Tests that
  // check the final count call H264DECEnd themselves while the decoder is alive.
  ~GuestDecoder() {
    call("h264.H264DECEnd", {work});
    call("h264.H264DECClose", {work});
  }
  // Feeds one access unit and returns r3 of H264DECExecute. An empty unit is still submitted with
  // size 0; only the copy is skipped, since data() of an empty vector may be null.
  std::uint32_t execute(const Bytes& au, double ts, std::uint32_t fb) {
    if (!au.empty()) std::memcpy(gbase() + bits, au.data(), au.size());
    ppc::Context c = test::fresh_context();
    // The timestamp is a floating-point argument and travels in f1, apart from the integer
    // arguments in the call's list. That is why this call needs a context prepared by hand.
    c.fpr[1].ps0 = ts;
    call("h264.H264DECSetBitstream", {work, bits, static_cast<std::uint32_t>(au.size())}, c);
    return call("h264.H264DECExecute", {work, fb}).gpr[3];
  }
};

test::H264Clip clip(int w, int h, int frames, int bframes = 0, bool lossless = false) {
  test::ClipSpec s;
  s.width = w;
  s.height = h;
  s.frames = frames;
  s.bframes = bframes;
  s.lossless = lossless;
  return test::encode_h264_clip(s);
}

// Mean absolute difference between the NV12 picture at fb and source frame f
// (sampled), luma and chroma.
double picture_error(std::uint32_t fb, int w, int h, int f) {
  const std::uint8_t* p = gbase() + fb;
  // Held in 64 bits so that the row offsets below are computed in 64 bits as well.
  const std::uint64_t pitch = os::h264_pitch(static_cast<std::uint32_t>(w));
  double sum = 0;
  int n = 0;
  // Samples every third row and fifth column to keep large pictures cheap. A 64x48 picture gives
  // 16 * 13 luma samples and 8 * 7 * 2 chroma samples, so n is 320. The picture must not be empty,
  // or the final division has n = 0.
  for (int y = 0; y < h; y += 3) {
    for (int x = 0; x < w; x += 5) {
      sum += std::abs(p[y * pitch + x] - test::pattern_luma(x, y, f));
      ++n;
    }
  }
  const std::uint8_t* c = p + pitch * static_cast<std::uint64_t>(h);
  for (int y = 0; y < h / 2; y += 3) {
    // x counts chroma pairs, not bytes: pair x has Cb at byte 2 * x and Cr right after it. Swapped
    // chroma planes therefore show up as an error.
    for (int x = 0; x < w / 2; x += 5) {
      sum += std::abs(c[y * pitch + 2 * x] - test::pattern_cb(x, y, f));
      sum += std::abs(c[y * pitch + 2 * x + 1] - test::pattern_cr(x, y, f));
      n += 2;
    }
  }
  return sum / n;
}

// The cases sit on both sides of the limits: 2800x1408 and 32x32 pass, while 2801, 1409 and 31 are
// refused. Levels 51 and 52 ask for 0x0B400000 bytes, 42 and 50 for 0x01400000. A null result
// pointer is refused, and so is 0xFFFFFFFE, where a 4-byte result would pass 2^32.
TEST(H264, MemoryRequirement) {
  const std::uint32_t out = test::kScratch + 0x200;
  struct Case {
    std::uint32_t level, w, h, ptr, r3, written;
  } cases[] = {
      {51, 2800, 1408, out, 0, 0x0B400000u},      {50, 1920, 1088, out, 0, 0x01400000u},
      {52, 32, 32, out, 0, 0x0B400000u},          {42, 1280, 720, out, 0, 0x01400000u},
      {51, 2800, 1409, out, 0x01010000u, 0},      {51, 31, 1080, out, 0x01010000u, 0},
      {51, 2801, 1080, out, 0x01010000u, 0},      {51, 1920, 31, out, 0x01010000u, 0},
      {51, 1920, 1080, 0, 0x01010000u, 0},        {51, 1920, 1080, 0xFFFFFFFEu, 0x01010000u, 0},
  };
  for (const Case& c : cases) {
    // A marker in the result word shows that a refused call returns its error without writing a
    // size.
    ppc::store32(gbase(), out, 0x12345678u);
    const ppc::Context r = call("h264.H264DECMemoryRequirement", {100, c.level, c.w, c.h, c.ptr});
    EXPECT_EQ(r.gpr[3], c.r3) << c.level << " " << c.w << "x" << c.h;
    EXPECT_EQ(ppc::load32(gbase(), out), c.r3 == 0 ? c.written : 0x12345678u) << c.level << " " << c.w << "x" << c.h;
  }
  EXPECT_EQ(call("h264.H264DECCheckMemSegmentation", {0x11000000u, 0x01400000u}).gpr[3], 0u);
}

// No H264DECInitParam has been made for this address. H264DECExecute then returns 0 instead of the
// 0xE4 it gives for a known decoder, and the other calls are harmless no-ops that deliver nothing.
TEST(H264, CallsWithoutRecordDoNothing) {
  g_out.clear();
  const std::uint32_t none = 0x11F00000u;
  EXPECT_EQ(call("h264.H264DECExecute", {none, frame_buffer(0)}).gpr[3], 0u);
  for (const char* name : {"h264.H264DECSetParam_FPTR_OUTPUT", "h264.H264DECSetParam_OUTPUT_PER_FRAME",
                           "h264.H264DECOpen", "h264.H264DECBegin", "h264.H264DECSetBitstream", "h264.H264DECEnd",
                           "h264.H264DECClose"}) {
    EXPECT_EQ(call(name, {none, 1, 2}).gpr[3], 0u) << name;
  }
  EXPECT_TRUE(g_out.empty());
}

TEST(H264, ThreeByteBitstreamGivesBlackPicture) {
  g_out.clear();
  const std::uint32_t fb = frame_buffer(0);
  fill(fb - kGuard, kBlackSize + 2 * kGuard, kFill);
  {
    GuestDecoder d(kWork, true, true, 0x00C0FFEEu);
    // The bitstream is set by hand here instead of through execute(), because the test needs its
    // own caller context for H264DECExecute.
    std::memcpy(gbase() + d.bits, "\x00\x00\x01", 3);
    ppc::Context c = test::fresh_context();
    c.fpr[1].ps0 = 2.5;
    call("h264.H264DECSetBitstream", {kWork, d.bits, 3}, c);
    // Trace output goes to stderr and is captured only around this one call. The flag is global,
    // so it is switched off again before the checks.
    os::rt().trace = true;
    testing::internal::CaptureStderr();
    ppc::Context caller = test::fresh_context();
    // r1 must reach the output function unchanged. r5 must come back as 0x5555 although
    // record_output stores 0xDEADBEEF in its own r5, which shows that the function runs on a copy
    // of the context.
    caller.gpr[1] = 0x600FF000u;
    caller.gpr[5] = 0x5555u;
    caller = call("h264.H264DECExecute", {kWork, fb}, caller);
    const std::string err = testing::internal::GetCapturedStderr();
    os::rt().trace = false;
    EXPECT_EQ(caller.gpr[3], 0xE4u);
    EXPECT_EQ(caller.gpr[5], 0x5555u) << "the caller's context must not change";
    EXPECT_NE(err.find("  h264: AU 3 bytes: 00 00 01\n"), std::string::npos) << err;
    EXPECT_NE(err.find("  h264: no picture for unit 0, black\n"), std::string::npos) << err;
    EXPECT_NE(err.find("  H264DECExecute #1: 3 bytes, 1 pictures out\n"), std::string::npos) << err;
    ASSERT_EQ(g_out.size(), 1u);
    // A copy, not a reference: the second delivery below appends to g_out, which may move its
    // elements, and o is still used after that.
    const Delivery o = g_out[0];
    EXPECT_EQ(o.r1, 0x600FF000u) << "runs on the caller's stack";
    EXPECT_EQ(o.count, 1u);
    // Two steps lead to the picture: the list at block + 12 holds one pointer, and that pointer
    // names the entry at block + 16, which begins with the tag.
    EXPECT_EQ(o.list, o.block + 12);
    EXPECT_EQ(o.user, 0x00C0FFEEu);
    EXPECT_EQ(o.entry, o.block + 16);
    EXPECT_EQ(o.tag, 100u);
    EXPECT_EQ(o.word20, 0u);
    EXPECT_EQ(o.ts, 2.5);
    EXPECT_EQ(o.w, 1920u);
    EXPECT_EQ(o.h, 1088u);
    EXPECT_EQ(o.pitch, 2048u);
    EXPECT_EQ(o.crop_flag, 1u);
    EXPECT_EQ(o.top, 0u);
    // The coded height is 1088, and 8 rows cropped at the bottom leave 1080 visible.
    EXPECT_EQ(o.bottom, 8u);
    EXPECT_EQ(o.left, 0u);
    EXPECT_EQ(o.right, 0u);
    EXPECT_EQ(o.fb, fb);
    EXPECT_TRUE(o.zero_gaps);
    EXPECT_EQ(o.block % 16, 0u);
    // 2048 * 1088 is 0x220000 bytes of luma, followed by half as much chroma. Black fills whole
    // rows up to the pitch, unlike a decoded picture, which leaves the bytes beyond its width
    // alone.
    EXPECT_TRUE(all(fb, 0x220000, 0x10));
    EXPECT_TRUE(all(fb + 0x220000, 0x110000, 0x80));
    EXPECT_TRUE(all(fb - kGuard, kGuard, kFill));
    EXPECT_TRUE(all(fb + kBlackSize, kGuard, kFill));

    // The second delivery reuses the block and clears what the game left in it.
    EXPECT_EQ(d.execute({0, 0, 1}, 3.0, fb), 0xE4u);
    ASSERT_EQ(g_out.size(), 2u);
    // The same address shows that the block was reused, so the zeros checked next can only come
    // from the library clearing the 0xFF bytes that record_output left.
    EXPECT_EQ(g_out[1].block, o.block);
    EXPECT_EQ(g_out[1].word20, 0u);
    EXPECT_TRUE(g_out[1].zero_gaps);
    EXPECT_EQ(g_out[1].ts, 3.0);
  }
}

// The decoder gets a record but no H264DECOpen, H264DECBegin or bitstream. H264DECExecute still
// answers 0xE4 and delivers a black picture, so a caller waiting for its output function is
// served.
TEST(H264, RecordWithoutContextsDeliversBlack) {
  g_out.clear();
  const std::uint32_t fb = frame_buffer(1);
  fill(fb, kBlackSize, kFill);
  call("h264.H264DECInitParam", {0, kWork2});
  call("h264.H264DECSetParam_FPTR_OUTPUT", {kWork2, output_fn()});
  const ppc::Context r = call("h264.H264DECExecute", {kWork2, fb});
  EXPECT_EQ(r.gpr[3], 0xE4u);
  ASSERT_EQ(g_out.size(), 1u);
  EXPECT_EQ(g_out[0].w, 1920u);
  EXPECT_EQ(g_out[0].bottom, 8u);
  EXPECT_TRUE(all(fb, 0x220000, 0x10));
  // No frame buffer: delivered all the same, nothing written.
  call("h264.H264DECExecute", {kWork2, 0});
  ASSERT_EQ(g_out.size(), 2u);
  EXPECT_EQ(g_out[1].fb, 0u);
  call("h264.H264DECClose", {kWork2});
}

TEST(H264, InitParamReplacesTheRecord) {
  g_out.clear();
  const std::uint32_t fb = frame_buffer(1);
  call("h264.H264DECInitParam", {0, kWork2});
  call("h264.H264DECSetParam_FPTR_OUTPUT", {kWork2, output_fn()});
  call("h264.H264DECInitParam", {0, kWork2});  // a fresh record: no output function
  fill(fb, kBlackSize, kFill);
  EXPECT_EQ(call("h264.H264DECExecute", {kWork2, fb}).gpr[3], 0xE4u);
  EXPECT_TRUE(g_out.empty());
  EXPECT_TRUE(all(fb, 0x220000, 0x10)) << "the black picture still lands";
  call("h264.H264DECClose", {kWork2});
  // The return value tells the two states apart: 0xE4 while the record exists, even without an
  // output function, and 0 once H264DECClose has removed it.
  EXPECT_EQ(call("h264.H264DECExecute", {kWork2, fb}).gpr[3], 0u) << "closed";
}

// The decoder is opened on the test's thread but executed on another, and the output function must
// run on the executing one. execute() passes no context of its own to H264DECExecute, so r1 is the
// test stack's top.
TEST(H264, OutputRunsOnTheCallingThread) {
  g_out.clear();
  const test::H264Clip c = clip(64, 48, 2);
  GuestDecoder d(kWork, true);
  std::thread::id caller;
  std::thread t([&] {
    caller = std::this_thread::get_id();
    for (int i = 0; i < 2; ++i) d.execute(c.units[static_cast<std::size_t>(i)], i, frame_buffer(0));
  });
  t.join();
  ASSERT_EQ(g_out.size(), 2u);
  for (const Delivery& o : g_out) {
    EXPECT_EQ(o.thread, caller);
    EXPECT_EQ(o.r1, test::kStackTop);
  }
}

TEST(H264, BeginDropsUnitsStillWaiting) {
  // With B-frames and one output per frame off, some units wait for their
  // picture; H264DECBegin forgets them, so nothing arrives for them later.
  g_out.clear();
  const test::H264Clip c = clip(64, 48, 6, 1);
  GuestDecoder d(kWork, false);
  for (int i = 0; i < 3; ++i) d.execute(c.units[static_cast<std::size_t>(i)], i, frame_buffer(0));
  const std::size_t before = g_out.size();
  // If no picture were held back, H264DECEnd would have nothing to deliver and the final check
  // would pass without proving anything. Fewer than 3 deliveries after 3 units shows that
  // something is waiting.
  ASSERT_LT(before, 3u) << "the clip must hold a picture back";
  call("h264.H264DECBegin", {kWork});
  call("h264.H264DECEnd", {kWork});
  EXPECT_EQ(g_out.size(), before);
}

TEST(H264, FullHdClipPerFrame) {
  g_out.clear();
  const test::H264Clip c = clip(1920, 1080, 30);
  GuestDecoder d(kWork, true);
  for (int i = 0; i < 30; ++i) {
    // Three buffers are used in rotation, and each is refilled before its unit. A picture left
    // from three units earlier therefore cannot pass for the new one.
    const std::uint32_t fb = frame_buffer(static_cast<unsigned>(i % 3));
    fill(fb - kGuard, kBlackSize + 2 * kGuard, kFill);
    ASSERT_EQ(d.execute(c.units[static_cast<std::size_t>(i)], i / 30.0, fb), 0xE4u);
    ASSERT_EQ(g_out.size(), static_cast<std::size_t>(i + 1)) << "unit " << i;
    const Delivery& o = g_out.back();
    EXPECT_EQ(o.ts, i / 30.0);
    EXPECT_EQ(o.fb, fb);
    EXPECT_EQ(o.w, 1920u);
    EXPECT_EQ(o.h, 1088u);
    EXPECT_EQ(o.pitch, 2048u);
    EXPECT_EQ(o.crop_flag, 1u);
    EXPECT_EQ(o.bottom, 8u);
    EXPECT_EQ(o.top + o.left + o.right, 0u);
    // The decoded picture, not a black one.
    EXPECT_LT(picture_error(fb, 1920, 1080, c.frame_of_unit[static_cast<std::size_t>(i)]), 12.0) << "unit " << i;
    // Bytes between the width and the pitch are not written.
    EXPECT_EQ(gbase()[fb + 1920], kFill);
    // The same check for chroma: the plane starts after 1088 rows of 2048 bytes, and byte 1920 is
    // the first one past the width in its first row.
    EXPECT_EQ(gbase()[fb + 2048 * 1088 + 1920], kFill);
    EXPECT_TRUE(all(fb - kGuard, kGuard, kFill));
    EXPECT_TRUE(all(fb + kBlackSize, kGuard, kFill));
  }
}

// The coded size is the source size rounded up to whole 16-pixel macroblocks, and the pitch is the
// coded width rounded up to a multiple of 256. A width of 854 gives 864 and a pitch of 1024, with
// 10 columns cropped; 1280 fits both and stays as it is.
TEST(H264, PitchFollowsWidth) {
  struct Case {
    int w, h;
    std::uint32_t coded_w, coded_h, pitch;
  } cases[] = {{1280, 720, 1280, 720, 1280}, {854, 480, 864, 480, 1024}, {64, 48, 64, 48, 256}};
  for (const Case& k : cases) {
    g_out.clear();
    const test::H264Clip c = clip(k.w, k.h, 3);
    GuestDecoder d(kWork, true);
    for (int i = 0; i < 3; ++i) d.execute(c.units[static_cast<std::size_t>(i)], i, frame_buffer(0));
    ASSERT_EQ(g_out.size(), 3u);
    for (const Delivery& o : g_out) {
      EXPECT_EQ(o.w, k.coded_w) << k.w;
      EXPECT_EQ(o.h, k.coded_h) << k.w;
      EXPECT_EQ(o.pitch, k.pitch) << k.w;
      EXPECT_EQ(o.w - o.left - o.right, static_cast<std::uint32_t>(k.w));
      EXPECT_EQ(o.h - o.top - o.bottom, static_cast<std::uint32_t>(k.h));
      EXPECT_EQ(o.crop_flag, k.coded_w != static_cast<std::uint32_t>(k.w) ? 1u : 0u);
    }
    // The three units share one frame buffer, so it now holds the picture of the last one, unit 2.
    EXPECT_LT(picture_error(frame_buffer(0), k.w, k.h, c.frame_of_unit[2]), 12.0) << k.w;
  }
}

TEST(H264, LosslessClipGivesExactNv12) {
  // A flat colour and a lossless pattern: the frame buffer holds exactly the
  // source pixels, Cb before Cr, with nothing written past the width.
  for (bool flat : {true, false}) {
    g_out.clear();
    test::ClipSpec s;
    s.width = 64;
    s.height = 48;
    s.frames = 2;
    s.lossless = true;
    s.flat = flat;
    s.y = 0x52;
    s.cb = 0x5A;
    s.cr = 0xF0;
    const test::H264Clip c = test::encode_h264_clip(s);
    GuestDecoder d(kWork, true);
    const std::uint32_t fb = frame_buffer(2);
    for (int i = 0; i < 2; ++i) {
      // 256 * 72 is the whole NV12 picture at pitch 256: 48 rows of luma and 24 rows of chroma.
      fill(fb - kGuard, 256 * 72 + 2 * kGuard, kFill);
      d.execute(c.units[static_cast<std::size_t>(i)], i, fb);
      ASSERT_EQ(g_out.size(), static_cast<std::size_t>(i + 1));
      EXPECT_EQ(g_out.back().crop_flag, 0u);
      const int f = c.frame_of_unit[static_cast<std::size_t>(i)];
      // Starts out as the fill value, and only the 64 picture bytes of a row are replaced below.
      // Comparing the whole range thus checks the pixels and the untouched rest of each row at
      // once.
      Bytes want(256 * 72, kFill);
      for (int y = 0; y < 48; ++y) {
        for (int x = 0; x < 64; ++x) want[static_cast<std::size_t>(y * 256 + x)] = flat ? 0x52 : test::pattern_luma(x, y, f);
      }
      for (int y = 0; y < 24; ++y) {
        for (int x = 0; x < 32; ++x) {
          want[static_cast<std::size_t>(256 * 48 + y * 256 + 2 * x)] = flat ? 0x5A : test::pattern_cb(x, y, f);
          want[static_cast<std::size_t>(256 * 48 + y * 256 + 2 * x + 1)] = flat ? 0xF0 : test::pattern_cr(x, y, f);
        }
      }
      EXPECT_EQ(Bytes(gbase() + fb, gbase() + fb + want.size()), want) << (flat ? "flat" : "pattern") << " frame " << i;
      EXPECT_TRUE(all(fb - kGuard, kGuard, kFill));
      EXPECT_TRUE(all(fb + 256 * 72, kGuard, kFill));
    }
  }
}

TEST(H264, LengthPrefixedStreamOnASecondDecoder) {
  // The same clip as Annex B on one decoder and with 4-byte lengths on
  // another, interleaved: the same pictures, each decoder with its own
  // sequence numbers, output block and user memory.
  g_out.clear();
  const test::H264Clip c = clip(64, 48, 6);
  GuestDecoder a(kWork, true, true, 0xA0A0A0A0u);
  GuestDecoder b(kWork2, true, true, 0xB0B0B0B0u);
  for (int i = 0; i < 6; ++i) {
    const Bytes& au = c.units[static_cast<std::size_t>(i)];
    // Both buffers get the same fill, so the bytes past the width match and the whole ranges can
    // be compared. It also keeps the previous unit's picture from passing as this one's.
    fill(frame_buffer(0), 256 * 72, kFill);
    fill(frame_buffer(1), 256 * 72, kFill);
    a.execute(au, i, frame_buffer(0));
    b.execute(test::to_length_prefixed(au), 100 + i, frame_buffer(1));
    EXPECT_EQ(Bytes(gbase() + frame_buffer(0), gbase() + frame_buffer(0) + 256 * 72),
              Bytes(gbase() + frame_buffer(1), gbase() + frame_buffer(1) + 256 * 72))
        << "unit " << i;
    EXPECT_LT(picture_error(frame_buffer(1), 64, 48, c.frame_of_unit[static_cast<std::size_t>(i)]), 12.0);
  }
  ASSERT_EQ(g_out.size(), 12u);
  // The decoders run in turn, so even entries belong to a and odd ones to b. Entries 4 and 5, for
  // example, are both unit 2, with timestamps 2.0 and 102.0.
  for (std::size_t i = 0; i < 12; i += 2) {
    EXPECT_EQ(g_out[i].user, 0xA0A0A0A0u);
    EXPECT_EQ(g_out[i + 1].user, 0xB0B0B0B0u);
    EXPECT_EQ(g_out[i].ts, static_cast<double>(i / 2));
    EXPECT_EQ(g_out[i + 1].ts, 100.0 + static_cast<double>(i / 2));
    EXPECT_NE(g_out[i].block, g_out[i + 1].block);
    EXPECT_EQ(g_out[i + 1].w, 64u);
  }
}

TEST(H264, LengthPrefixedUnitsWhoseFirstLengthReadsLikeAStartCode) {
  // A first NAL unit of 1 byte gives the length 00 00 00 01, one of 256 to
  // 511 bytes 00 00 01 xx. Each unit still decodes to its own picture, and
  // the pictures that refer to it are exact (lossless clip).
  av_log_set_level(AV_LOG_QUIET);
  test::ClipSpec s;
  s.width = 64;
  s.height = 48;
  s.frames = 5;
  s.lossless = true;
  const test::H264Clip c = test::encode_h264_clip(s);
  // As 4-byte lengths, 256, 300 and 511 are 00 00 01 00, 00 00 01 2C and 00 00 01 FF. The end of
  // sequence unit goes only before the first unit, because H.264 requires the picture after it to
  // be an IDR picture.
  struct Case {
    const char* name;
    Bytes lead;
    bool every_unit;  // else only in front of the IDR unit
  } cases[] = {
      {"SEI of 256 bytes", test::sei_nal(256), true},
      {"SEI of 300 bytes", test::sei_nal(300), true},
      {"SEI of 511 bytes", test::sei_nal(511), true},
      {"end of sequence, 1 byte", test::end_of_sequence_nal(), false},
  };
  for (const Case& k : cases) {
    g_out.clear();
    GuestDecoder d(kWork, true);
    for (int i = 0; i < s.frames; ++i) {
      const Bytes& au = c.units[static_cast<std::size_t>(i)];
      const Bytes in = test::to_length_prefixed(k.every_unit || i == 0 ? test::with_leading_nal(au, k.lead) : au);
      if (k.every_unit || i == 0) {
        // Confirms that the input really opens like a start code; otherwise the case would not
        // exercise the ambiguity.
        ASSERT_TRUE(in[0] == 0 && in[1] == 0 && (in[2] == 1 || (in[2] == 0 && in[3] == 1))) << k.name;
      }
      const std::uint32_t fb = frame_buffer(static_cast<unsigned>(i % 2));
      fill(fb, 256 * 72, kFill);
      d.execute(in, i, fb);
      ASSERT_EQ(g_out.size(), static_cast<std::size_t>(i + 1)) << k.name;
      // A black picture would report a width of 1920, so 64 shows that the unit was really
      // decoded.
      EXPECT_EQ(g_out.back().w, 64u) << k.name << " unit " << i << ": a black picture";
      EXPECT_EQ(picture_error(fb, 64, 48, c.frame_of_unit[static_cast<std::size_t>(i)]), 0.0)
          << k.name << " unit " << i;
    }
  }
}

// Input that opens like a start code is read as lengths only if the lengths cover it exactly. 00
// 00 00 01 09 F0 read as a length of 1 leaves F0 over, so it stays Annex B. Without a start code,
// units are converted until a length runs past the end, and the remainder is dropped. A zero
// length yields a bare start code.
TEST(H264, StreamForms) {
  struct Case {
    const char* name;
    Bytes in, want;
  } cases[] = {
      {"annex b 4-byte", {0, 0, 0, 1, 0x09, 0xF0}, {0, 0, 0, 1, 0x09, 0xF0}},
      {"annex b 3-byte", {0, 0, 1, 0x09, 0xF0}, {0, 0, 1, 0x09, 0xF0}},
      {"too short", {0, 0, 1}, {}},
      {"two lengths", {0, 0, 0, 2, 0x09, 0xF0, 0, 0, 0, 1, 0x0C}, {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1, 0x0C}},
      {"second length runs past", {0, 0, 0, 2, 0x09, 0xF0, 0, 0, 0, 9, 0x0C}, {0, 0, 0, 1, 0x09, 0xF0}},
      {"0x210 bytes wanted", {0, 0, 2, 0x10, 0x65, 1, 2, 3}, {}},
      {"zero length", {0, 0, 0, 0, 0, 0, 0, 1, 0x0C}, {0, 0, 0, 1, 0, 0, 0, 1, 0x0C}},
      {"huge length", {0xFF, 0xFF, 0xFF, 0xFF, 0x65}, {}},
      {"tail shorter than a length", {0, 0, 0, 2, 0x09, 0xF0, 0, 0}, {0, 0, 0, 1, 0x09, 0xF0}},
      {"1-byte unit first, lengths tile", {0, 0, 0, 1, 0x0A, 0, 0, 0, 2, 0x09, 0xF0},
       {0, 0, 0, 1, 0x0A, 0, 0, 0, 1, 0x09, 0xF0}},
      {"only a 1-byte unit", {0, 0, 0, 1, 0x0A}, {0, 0, 0, 1, 0x0A}},
      {"start code, lengths run past", {0, 0, 0, 1, 0x0A, 0, 0, 0, 3, 0x09, 0xF0},
       {0, 0, 0, 1, 0x0A, 0, 0, 0, 3, 0x09, 0xF0}},
      {"start code, lengths fall short", {0, 0, 0, 1, 0x0A, 0, 0, 0, 1, 0x09, 0xF0},
       {0, 0, 0, 1, 0x0A, 0, 0, 0, 1, 0x09, 0xF0}},
  };
  for (const Case& c : cases) {
    // Old content in the output must be replaced, also when the result is empty.
    Bytes unit = {1, 2, 3};
    os::h264_unit_from_stream(c.in.data(), c.in.size(), unit);
    EXPECT_EQ(unit, c.want) << c.name;
  }
  // Whole NAL units of 0x210 bytes (00 00 02 10) and of 0x110 bytes
  // (00 00 01 10, which reads like a start code), each alone and followed by
  // a second unit.
  for (std::uint8_t high : {std::uint8_t{2}, std::uint8_t{1}}) {
    // The shift binds tighter than the or: 2 gives 0x210 = 528 bytes and 1 gives 0x110 = 272.
    // These are the two low bytes of the length written below.
    const std::size_t n = std::size_t{high} << 8 | 0x10;
    Bytes in = {0, 0, high, 0x10};
    in.resize(4 + n, 0x41);
    Bytes want = {0, 0, 0, 1};
    want.resize(4 + n, 0x41);
    Bytes unit;
    os::h264_unit_from_stream(in.data(), in.size(), unit);
    EXPECT_EQ(unit, want) << n;
    const Bytes second = {0, 0, 0, 2, 0x09, 0xF0};
    // Appending a second unit changes where the lengths must end. With high = 1 the input still
    // opens like a start code, and the lengths still cover it exactly, so both units are
    // converted.
    in.insert(in.end(), second.begin(), second.end());
    want.insert(want.end(), {0, 0, 0, 1, 0x09, 0xF0});
    os::h264_unit_from_stream(in.data(), in.size(), unit);
    EXPECT_EQ(unit, want) << n;
  }
}

TEST(H264, ReorderedClipWithoutPerFrameMode) {
  // B-frames, one output per frame off: every unit's picture arrives once,
  // with its own timestamp and frame buffer, some of them later or at the end.
  g_out.clear();
  const int n = 12;
  const test::H264Clip c = clip(64, 48, n, 1);
  std::map<double, int> frame_of_ts;
  {
    GuestDecoder d(kWork, false);
    for (int i = 0; i < n; ++i) {
      frame_of_ts[10.0 + i] = c.frame_of_unit[static_cast<std::size_t>(i)];
      // Every unit gets its own frame buffer, because a picture held back is written to the buffer
      // given with its unit, possibly several calls later. Sharing buffers would let pictures
      // overwrite each other before they are checked.
      EXPECT_EQ(d.execute(c.units[static_cast<std::size_t>(i)], 10.0 + i, frame_buffer(static_cast<unsigned>(i))), 0xE4u);
    }
    // Called before the scope closes, so that the pictures still waiting arrive before the count
    // is checked.
    call("h264.H264DECEnd", {kWork});
    ASSERT_EQ(g_out.size(), static_cast<std::size_t>(n));
  }
  std::map<double, int> seen;
  for (const Delivery& o : g_out) {
    ++seen[o.ts];
    // Timestamps start at 10, so 13.0 leads back to unit 3 and its buffer. With n deliveries and n
    // distinct timestamps, each unit was delivered exactly once.
    const auto i = static_cast<unsigned>(o.ts - 10.0);
    EXPECT_EQ(o.fb, frame_buffer(i));
    EXPECT_LT(picture_error(o.fb, 64, 48, frame_of_ts[o.ts]), 12.0) << o.ts;
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(n));
}

TEST(H264, WithoutOutputFunctionPicturesStillLand) {
  g_out.clear();
  const test::H264Clip c = clip(64, 48, 3);
  // One output per frame is off, but the clip has no B-frames, so each picture is expected in its
  // buffer right after its own call.
  GuestDecoder d(kWork, false, false);
  for (int i = 0; i < 3; ++i) {
    fill(frame_buffer(static_cast<unsigned>(i)), 256 * 72, kFill);
    d.execute(c.units[static_cast<std::size_t>(i)], i, frame_buffer(static_cast<unsigned>(i)));
    EXPECT_LT(picture_error(frame_buffer(static_cast<unsigned>(i)), 64, 48, c.frame_of_unit[static_cast<std::size_t>(i)]), 12.0);
  }
  // The entries were consumed: an output function set now gets nothing at the end.
  call("h264.H264DECSetParam_FPTR_OUTPUT", {kWork, output_fn()});
  call("h264.H264DECEnd", {kWork});
  EXPECT_TRUE(g_out.empty());
}

TEST(H264, OversizedPictureOrRangeIsDeliveredUncopied) {
  // Pictures whose NV12 layout does not fit in the game's frame buffer:
  // inside the work memory's limits (2048x1152 needs 0x360000 bytes, 2800x1408
  // 0x5AC000) and beyond them (2816x1424). The largest that fits is copied.
  struct Case {
    int w, h;
    std::uint32_t pitch;
    bool copied;
  } cases[] = {{2048, 1152, 2048, false}, {2800, 1408, 2816, false}, {2816, 1424, 2816, false},
               {2048, 1088, 2048, true}};
  for (const Case& k : cases) {
    g_out.clear();
    const test::H264Clip big = clip(k.w, k.h, 1);
    const std::uint32_t fb = frame_buffer(0);
    // Fills nearly the whole slot, not just the guards. The largest case, 2816x1424, needs
    // 0x5BC800 bytes, so a copy made by mistake would end inside the range checked below.
    fill(fb - kGuard, kSlot - kGuard, kFill);
    GuestDecoder d(kWork, true);
    d.execute(big.units[0], 1.0, fb);
    ASSERT_EQ(g_out.size(), 1u) << k.w;
    EXPECT_EQ(g_out[0].w, static_cast<std::uint32_t>(k.w));
    EXPECT_EQ(g_out[0].h, static_cast<std::uint32_t>(k.h));
    EXPECT_EQ(g_out[0].pitch, k.pitch);
    EXPECT_TRUE(all(fb - kGuard, kGuard, kFill)) << k.w;
    EXPECT_TRUE(all(fb + kBlackSize, kSlot - 2 * kGuard - kBlackSize, kFill)) << k.w << ": written past the frame buffer";
    // 2048x1088 needs exactly 0x330000 bytes and is the one case that fits. The others still
    // report their true size and pitch, but the buffer must keep its fill.
    if (k.copied) {
      EXPECT_LT(picture_error(fb, k.w, k.h, 0), 12.0) << k.w;
    } else {
      EXPECT_TRUE(all(fb, kBlackSize, kFill)) << k.w << ": nothing written";
    }
  }
  // Frame buffers whose range passes 2^32 (the last page is not even
  // committed): no copy, no black fill, still delivered.
  g_out.clear();
  {
    // Even this small picture does not fit: it takes 0x4800 bytes, while only 0x1000 remain
    // between 0xFFFFF000 and 2^32.
    const test::H264Clip small = clip(64, 48, 1);
    GuestDecoder d(kWork, true);
    EXPECT_EQ(d.execute(small.units[0], 1.0, 0xFFFFF000u), 0xE4u);
    EXPECT_EQ(d.execute({0, 0, 1}, 2.0, 0xFFFFF000u), 0xE4u);
    ASSERT_EQ(g_out.size(), 2u);
    EXPECT_EQ(g_out[0].w, 64u);
    EXPECT_EQ(g_out[1].w, 1920u);
    EXPECT_EQ(g_out[1].fb, 0xFFFFF000u);
    // A bitstream range passing 2^32 is refused with a message.
    testing::internal::CaptureStderr();
    call("h264.H264DECSetBitstream", {kWork, 0xFFFFFF00u, 0x200});
    // The refused range ends at 2^32 + 0x100. The call still returns 0xE4 and delivers once, so a
    // bad bitstream address does not cost the game its output call.
    EXPECT_EQ(call("h264.H264DECExecute", {kWork, frame_buffer(0)}).gpr[3], 0xE4u);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("h264: bitstream FFFFFF00 of 512 bytes passes the end of guest memory, skipped\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(g_out.size(), 3u);
  }
}

TEST(H264, TruncatedAndDamagedUnitsStayInsideTheFrameBuffer) {
  av_log_set_level(AV_LOG_QUIET);  // the decoder's complaints about the damage
  const test::H264Clip c = clip(64, 48, 4);
  const std::uint32_t fb = frame_buffer(3);
  // A fixed seed makes the damage the same on every run, so a failing unit and cut length can be
  // reproduced.
  std::uint32_t seed = 12345;
  for (int round = 0; round < 3; ++round) {
    // One decoder takes all the cuts of a round, so it carries the state left by earlier damaged
    // units into later ones. Round 0 only truncates; rounds 1 and 2 also flip bits.
    GuestDecoder d(kWork, true);
    for (std::size_t u = 0; u < c.units.size(); ++u) {
      const Bytes& au = c.units[u];
      // Tries around 40 lengths for larger units, starting with an empty one. A unit of 400 bytes
      // gives steps of 11: 0, 11, 22 and so on up to 396.
      for (std::size_t len = 0; len <= au.size(); len += 1 + au.size() / 40) {
        Bytes cut(au.begin(), au.begin() + static_cast<std::ptrdiff_t>(len));
        if (round > 0) {
          // Damage a few bytes past the headers too.
          for (int k = 0; k < 4 && !cut.empty(); ++k) {
            // Linear congruential step that relies on unsigned wrap-around. The middle bits choose
            // the position and the top byte the bits to flip; a top byte of 0 leaves that byte
            // unchanged.
            seed = seed * 1103515245u + 12345u;
            cut[(seed >> 8) % cut.size()] ^= static_cast<std::uint8_t>(seed >> 24);
          }
        }
        g_out.clear();
        // Only the guards are refilled, because what the decoder makes of damaged input inside the
        // buffer is not checked. What must hold is one delivery per call and no write outside the
        // 0x330000 bytes.
        fill(fb - kGuard, kGuard, kFill);
        fill(fb + kBlackSize, kGuard, kFill);
        EXPECT_EQ(d.execute(cut, 0.5, fb), 0xE4u);
        EXPECT_EQ(g_out.size(), 1u) << "unit " << u << " cut at " << len;
        EXPECT_TRUE(all(fb - kGuard, kGuard, kFill)) << "unit " << u << " cut at " << len;
        EXPECT_TRUE(all(fb + kBlackSize, kGuard, kFill)) << "unit " << u << " cut at " << len;
      }
    }
  }
}

}  // namespace
