// AX voices, the mixer's frame step, the mixing thread, the WAV dump and the
// audio stream.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "audio/ax.h"
#include "audio/ax_internal.h"
#include "audio/mixer.h"
#include "tests/os/os_env.h"

using namespace zorv;
using namespace zorv::test;
using ppc::load16;
using ppc::load32;
using ppc::store16;
using ppc::store32;

namespace {

constexpr std::uint32_t kSamples = kScratch + 0x50000;  // sample data
// The tests divide this area by fixed offsets: voice offsets at 0, mixes from 0x100, filter
// parameters at 0x400. That is why pcm16, tv_left and lowpass can follow each other without
// overwriting one another's input.
constexpr std::uint32_t kBlock = kScratch + 0x60000;    // parameter blocks

// The process id keeps test processes that run at the same time from writing to one dump file.
std::string wav_path() { return "/tmp/zorv-ax-" + std::to_string(getpid()) + ".wav"; }

// The static's initialiser runs once per process, whichever test comes first. The variables are
// set before the AX functions are registered, so code that reads them from then on sees the log
// and the dump switched on.
void ax_env() {
  static bool once = [] {
    setenv("ZORV_AX_LOG", "1", 1);
    setenv("ZORV_AUDIO_WAV", wav_path().c_str(), 1);
    os_env();
    audio::register_ax(os::rt(), false);
    return true;
  }();
  (void)once;
}

// Tests act on voices through the imported AX functions, as a game would, and then check three
// places: the host record (rec), the guest's 88-byte record at the handle, and the samples that
// frame returns.
class Ax : public testing::Test {
 protected:
  // Some tests also call this halfway through to start over. Handles taken before that belong to
  // voices that are free again, so a new acquire has to follow.
  void SetUp() override {
    ax_env();
    // Free every voice so that each test starts from the default records.
    std::lock_guard<std::recursive_mutex> g(audio::voice_mutex());
    for (int i = 0; i < audio::kVoices; ++i) {
      audio::voices()[i] = audio::Voice{};
    }
  }
  // Returns the guest address of the voice's record, or 0 when all 96 voices are taken.
  std::uint32_t acquire() { return call("snd_core.AXAcquireVoice", {1, 0, 0}).gpr[3]; }
  // A 16-bit PCM voice over n samples of data at kSamples.
  void pcm16(std::uint32_t v, const std::vector<std::int16_t>& data, bool loop, std::uint32_t loop_start = 0) {
    // Every call writes to the same address, so a second pcm16 replaces the data that an earlier
    // voice plays. A test that needs two different sounds must place one of them elsewhere.
    for (std::size_t i = 0; i < data.size(); ++i) store16(gbase(), kSamples + 2 * i, static_cast<std::uint16_t>(data[i]));
    store16(gbase(), kBlock + 0, 10);
    store16(gbase(), kBlock + 2, loop ? 1 : 0);
    store32(gbase(), kBlock + 4, loop_start);
    // The end offset names the last sample that is played, not the one after it: 200 samples give
    // 199. Empty data would wrap to 0xFFFFFFFF, so callers pass at least one sample.
    store32(gbase(), kBlock + 8, static_cast<std::uint32_t>(data.size() - 1));
    store32(gbase(), kBlock + 12, 0);
    store32(gbase(), kBlock + 16, kSamples);
    call("snd_core.AXSetVoiceOffsets", {v, kBlock});
  }
  // The 96 bytes are 6 channels of 4 buses, each with a volume and a delta of 16 bits. Only the
  // first halfword, the volume of channel 0 on bus 0, is set; 0x8000 / 32768 makes it 1.0.
  void tv_left(std::uint32_t v, std::uint16_t volume = 0x8000) {
    std::memset(gbase() + kBlock + 0x100, 0, 96);
    store16(gbase(), kBlock + 0x100, volume);
    call("snd_core.AXSetVoiceDeviceMix", {v, 0, 0, kBlock + 0x100});
  }
  // With type 0 the source samples reach the bus one for one. A fresh voice has rate conversion
  // on, which delays the sound by one sample even at ratio 1.0 and would shift every index the
  // tests compare.
  void src_off(std::uint32_t v) { call("snd_core.AXSetVoiceSrcType", {v, 0}); }
  // The low-pass filter on, state 0, with these coefficients.
  void lowpass(std::uint32_t v, std::uint16_t a0, std::uint16_t b0) {
    store16(gbase(), kBlock + 0x400, 1);
    store16(gbase(), kBlock + 0x402, 0);
    store16(gbase(), kBlock + 0x404, a0);
    store16(gbase(), kBlock + 0x406, b0);
    call("snd_core.AXSetVoiceLpf", {v, kBlock + 0x400});
  }
  void play(std::uint32_t v) { call("snd_core.AXSetVoiceState", {v, 1}); }
  // Mixes one frame on the calling thread, so a test decides exactly how many frames have passed.
  // The result interleaves the channels: f[2 * j] is left and f[2 * j + 1] is right, for j from 0
  // to 95.
  std::vector<std::int16_t> frame() {
    std::vector<std::int16_t> out(2 * audio::kFrameSamples);
    audio::mix_frame(gbase(), out.data());
    return out;
  }
  // The division rounds down, so an address inside a record finds that record too. Nothing checks
  // the range: pass only a handle that acquire gave out.
  audio::Voice& rec(std::uint32_t handle) { return audio::voices()[(handle - audio::voice_base()) / 88]; }
};

TEST_F(Ax, AcquireAndFree) {
  std::vector<std::uint32_t> hs;
  for (int i = 0; i < 96; ++i) hs.push_back(acquire());
  EXPECT_EQ(hs[0], audio::voice_base());
  EXPECT_EQ(hs[95], audio::voice_base() + 95 * 88);
  EXPECT_EQ(load32(gbase(), hs[7]), 7u);
  EXPECT_EQ(acquire(), 0u) << "the 97th";
  call("snd_core.AXFreeVoice", {hs[5]});
  // Voice 5 is the only free one at this point, so the next acquire has to return its handle
  // again.
  EXPECT_EQ(acquire(), hs[5]);
  // A handle into the middle of voice 3's record acts on voice 3.
  call("snd_core.AXSetVoiceType", {hs[3] + 40, 7});
  EXPECT_EQ(rec(hs[3]).type, 7);
  // These two addresses are the first byte after the 96 records and the last byte before them.
  // Type 9 is used nowhere else in the test, so finding it in any voice would mean that a bad
  // handle was rounded into the block.
  call("snd_core.AXSetVoiceType", {audio::voice_base() + 96 * 88, 9});  // past the block: ignored
  call("snd_core.AXSetVoiceType", {audio::voice_base() - 1, 9});
  for (std::uint32_t h : hs) EXPECT_NE(rec(h).type, 9);
}

TEST_F(Ax, ParameterSetters) {
  std::uint32_t v = acquire();
  ppc::Context c = fresh_context();
  c.fpr[1].ps0 = 20.0;
  EXPECT_EQ(call("snd_core.AXSetVoiceSrcRatio", {v}, c).gpr[3], 0u);
  // The ratio is kept as 16.16 fixed point with an upper limit of 8.0: 20.0 is cut to 0x80000,
  // while 1.5 below becomes 1.5 * 65536 = 0x18000. Negative values and NaN give 0.
  EXPECT_EQ(rec(v).ratio, 0x80000u);
  c.fpr[1].ps0 = -1.0;
  call("snd_core.AXSetVoiceSrcRatio", {v}, c);
  EXPECT_EQ(rec(v).ratio, 0u);
  c.fpr[1].ps0 = std::nan("");
  call("snd_core.AXSetVoiceSrcRatio", {v}, c);
  EXPECT_EQ(rec(v).ratio, 0u);
  c.fpr[1].ps0 = 1.5;
  call("snd_core.AXSetVoiceSrcRatio", {v}, c);
  EXPECT_EQ(rec(v).ratio, 0x18000u);

  // Device mix: device 1 copies bus 0 of channels 0 and 1; others change nothing.
  std::uint32_t mix = kBlock + 0x200;
  // Each halfword carries its own position, so a value read back tells where it came from. Channel
  // 1, bus 0 starts at halfword 1 * 4 * 2 = 8, hence 0x1008; channel 5, bus 3 starts at (5 * 4 +
  // 3) * 2 = 46.
  for (int i = 0; i < 48; ++i) store16(gbase(), mix + 2 * i, static_cast<std::uint16_t>(0x1000 + i));
  EXPECT_EQ(call("snd_core.AXSetVoiceDeviceMix", {v, 1, 0, mix}).gpr[3], 0u);
  EXPECT_FLOAT_EQ(rec(v).drc[0].volume, 0x1000 / 32768.0f);
  EXPECT_FLOAT_EQ(rec(v).drc[1].volume, 0x1008 / 32768.0f);
  EXPECT_FLOAT_EQ(rec(v).tv[0][0].volume, 0.0f);
  audio::Voice before = rec(v);
  EXPECT_EQ(call("snd_core.AXSetVoiceDeviceMix", {v, 2, 0, mix}).gpr[3], 0u);
  EXPECT_EQ(call("snd_core.AXSetVoiceDeviceMix", {v, 0, 1, mix}).gpr[3], 0u);
  EXPECT_EQ(std::memcmp(&before.tv, &rec(v).tv, sizeof before.tv), 0);
  EXPECT_EQ(call("snd_core.AXSetVoiceDeviceMix", {v, 0, 0, mix}).gpr[3], 0u);
  EXPECT_FLOAT_EQ(rec(v).tv[5][3].volume, (0x1000 + 46) / 32768.0f);
  EXPECT_FLOAT_EQ(rec(v).tv[0][0].delta, 0x1001 / 32768.0f);

  // Offsets round trip through the getter; an invalid voice reads zeros.
  pcm16(v, {1, 2, 3}, true, 1);
  call("snd_core.AXGetVoiceOffsets", {v, kBlock + 0x300});
  EXPECT_EQ(load16(gbase(), kBlock + 0x300), 10u);
  EXPECT_EQ(load16(gbase(), kBlock + 0x302), 1u);
  EXPECT_EQ(load32(gbase(), kBlock + 0x308), 2u);
  EXPECT_EQ(load32(gbase(), kBlock + 0x310), kSamples);
  EXPECT_EQ(load32(gbase(), v + 0x44), kSamples) << "the guest mirror";
  // The block still holds the values of the valid read above, so the 20 zero bytes show that the
  // getter clears its output for a bad handle instead of leaving it alone.
  call("snd_core.AXGetVoiceOffsets", {0x1234, kBlock + 0x300});
  for (int i = 0; i < 20; ++i) EXPECT_EQ(gbase()[kBlock + 0x300 + i], 0);
}

TEST_F(Ax, LowPassCoefficients) {
  struct Case {
    std::uint32_t f;
    std::uint16_t a0, b0;
  } cases[] = {{16000, 27145, 5622}, {0, 0xFFFF, 0x8000}};
  for (const Case& k : cases) {
    // The pattern covers both 16-bit outputs, so a result left over from the previous case cannot
    // pass for a new one.
    store32(gbase(), kBlock, 0xAAAAAAAA);
    call("snd_core.AXComputeLpfCoefs", {k.f, kBlock, kBlock + 2});
    EXPECT_EQ(load16(gbase(), kBlock), k.a0) << k.f;
    EXPECT_EQ(load16(gbase(), kBlock + 2), k.b0) << k.f;
  }
  call("snd_core.AXComputeLpfCoefs", {16000, 0, 0});  // zero outputs are skipped
}

// The filter passes DC at a 500 Hz cut-off (within 1 dB) and attenuates
// 8 kHz.
TEST_F(Ax, LowPassFilterResponse) {
  std::uint16_t a0, b0;
  audio::compute_lpf_coefs(500, a0, b0);
  // Returns the RMS of the left channel for a looped period, divided by 0.8 to undo the mixer's
  // output gain. SetUp silences the voice of the previous measurement; the 20 frames before the
  // sum are 60 ms for the filter to settle.
  auto measure = [&](const std::vector<std::int16_t>& period) {
    SetUp();
    std::uint32_t v = acquire();
    pcm16(v, period, true);
    tv_left(v);
    src_off(v);
    lowpass(v, a0, b0);
    play(v);
    for (int i = 0; i < 20; ++i) frame();  // settle
    double sum = 0;
    for (int i = 0; i < 10; ++i) {
      auto f = frame();
      for (int j = 0; j < audio::kFrameSamples; ++j) sum += static_cast<double>(f[2 * j]) * f[2 * j];
    }
    return std::sqrt(sum / (10.0 * audio::kFrameSamples)) / 0.8;
  };
  double dc = measure({10000});
  EXPECT_NEAR(20 * std::log10(dc / 10000.0), 0.0, 1.0);
  double hf = measure({0, 10000, 0, -10000});  // 8 kHz at 32 kHz
  // The RMS of 0, 10000, 0, -10000 is 10000 / sqrt(2), about 7071. The 960 summed samples hold
  // whole periods of 4, so no partial period distorts the measured value.
  double hf_in = 10000 / std::sqrt(2.0);
  EXPECT_LT(20 * std::log10(hf / hf_in), -10.0);
}

// The coefficients AXComputeLpfCoefs gives for 0 Hz (b0 = -32768) would make
// the filter diverge until its state is infinite and the bus it feeds is
// silent: the filter stays stable, and a state that ran off starts again.
TEST_F(Ax, LowPassStaysFiniteAndSparesOtherVoices) {
  std::uint16_t a0, b0;
  audio::compute_lpf_coefs(0, a0, b0);
  std::uint32_t filtered = acquire(), plain = acquire();
  pcm16(filtered, {10000}, true);
  tv_left(filtered);
  src_off(filtered);
  lowpass(filtered, a0, b0);
  play(filtered);
  // A second voice on the same bus, with data of its own.
  store16(gbase(), kSamples + 0x1000, 5000);
  // The block is filled by hand because pcm16 would write over the filtered voice's data at
  // kSamples.
  store16(gbase(), kBlock + 0x500, 10);
  store16(gbase(), kBlock + 0x502, 1);
  store32(gbase(), kBlock + 0x504, 0);
  store32(gbase(), kBlock + 0x508, 0);
  store32(gbase(), kBlock + 0x50C, 0);
  store32(gbase(), kBlock + 0x510, kSamples + 0x1000);
  call("snd_core.AXSetVoiceOffsets", {plain, kBlock + 0x500});
  tv_left(plain);
  src_off(plain);
  play(plain);
  for (int i = 0; i < 40000; ++i) frame();  // far past the point where the state used to overflow
  EXPECT_TRUE(std::isfinite(rec(filtered).lpf_y));
  // A one-pole filter feeds b0 times its last output back into itself, so a magnitude below 1 is
  // what keeps the state bounded.
  EXPECT_LT(std::fabs(rec(filtered).b0), 1.0f);
  auto f = frame();
  // Both voices feed this bus, so a sum near 4000 also shows that the filtered voice adds next to
  // nothing.
  EXPECT_NEAR(f[0], 0.8 * 5000, 10) << "the other voice is still heard";

  // An infinite state (a setter given no sound values) is reset, not kept.
  rec(filtered).lpf_y = INFINITY;
  f = frame();
  EXPECT_TRUE(std::isfinite(rec(filtered).lpf_y));
  // Reading sample 50 instead of the first one checks the middle of the frame in which the state
  // was reset.
  EXPECT_NEAR(f[2 * 50], 0.8 * 5000, 10);
}

// Casting NaN or an out-of-range float to an integer is undefined in C++, so these inputs need
// answers of their own: NaN gives 0 and the limits are symmetric, -32767 and not -32768. Fractions
// are cut towards zero, as -1.5 to -1 shows.
TEST(AxLimiter, ConversionIsDefinedForEveryInput) {
  struct Case {
    float in;
    std::int16_t out;
  } cases[] = {{0, 0},           {-1.5f, -1},       {20000, 20000},   {NAN, 0},
               {INFINITY, 32767}, {-INFINITY, -32767}, {3e38f, 32767}, {-3e38f, -32767}};
  for (const Case& k : cases) EXPECT_EQ(audio::to_s16(k.in), k.out) << k.in;
}

TEST_F(Ax, LoopingVoiceRepeatsItsSamples) {
  std::uint32_t v = acquire();
  std::vector<std::int16_t> data;
  for (int i = 0; i < 10; ++i) data.push_back(static_cast<std::int16_t>(100 * (i + 1)));
  pcm16(v, data, true);
  tv_left(v);
  src_off(v);
  play(v);
  auto f = frame();
  for (int j = 0; j < audio::kFrameSamples; ++j) {
    // The expected value uses the same float product and the same truncating cast as the mixer's
    // result; a double product could land on the other side of a whole number.
    EXPECT_EQ(f[2 * j], static_cast<std::int16_t>(0.8f * static_cast<float>(data[j % 10]))) << j;
    EXPECT_EQ(f[2 * j + 1], 0);
  }
  // The second word of the guest's record mirrors the play state: 1 while the voice plays, 0 once
  // it has stopped.
  EXPECT_EQ(load32(gbase(), v + 4), 1u);
}

TEST_F(Ax, SoftLimitAndEndOfData) {
  std::uint32_t v = acquire();
  pcm16(v, std::vector<std::int16_t>(200, 32767), false);
  tv_left(v);
  src_off(v);
  play(v);
  auto f = frame();
  // The gain alone would give 0.8 * 32767 = 26213; the soft limiter brings that down to 24179.
  EXPECT_EQ(f[0], 24179);
  EXPECT_EQ(f[1], 0);
  testing::internal::CaptureStdout();
  frame();  // samples 96..191
  EXPECT_EQ(load32(gbase(), v + 4), 1u);
  f = frame();  // the end sample (199) is fetched in this frame
  EXPECT_EQ(load32(gbase(), v + 4), 0u) << "stopped in the frame of its end sample";
  // The third frame starts at sample 192, so the end sample 199 falls on index 199 - 192 = 7 and
  // index 8 is already silent.
  EXPECT_EQ(f[2 * 7], 24179);
  EXPECT_EQ(f[2 * 8], 0);
  // One more frame after the stop gives a repeated log line the chance to appear, which the search
  // below would find.
  frame();
  std::string out = testing::internal::GetCapturedStdout();
  std::string first = "ax: voice  0 ended after 3 frames";
  EXPECT_EQ(out.rfind(first, 0), 0u) << out;
  EXPECT_EQ(out.find("ended", first.size()), std::string::npos) << "logged once";
}

TEST_F(Ax, SampleRateConversion) {
  std::uint32_t v = acquire();
  std::vector<std::int16_t> data;
  for (int i = 0; i < 400; ++i) data.push_back(static_cast<std::int16_t>(i * 10));
  pcm16(v, data, true);
  tv_left(v);
  // The block starts with the ratio in 16.16 fixed point, here 2.0, followed by the start fraction
  // 0. With 400 samples, the position 193 expected after one frame is reached without looping.
  store32(gbase(), kBlock + 0x500, 0x20000);
  store16(gbase(), kBlock + 0x504, 0);
  call("snd_core.AXSetVoiceSrc", {v, kBlock + 0x500});
  play(v);
  frame();
  EXPECT_EQ(rec(v).current, 2u * 96 + 1) << "two source samples per output sample (and one ahead)";

  SetUp();
  v = acquire();
  pcm16(v, data, true);
  tv_left(v);
  store32(gbase(), kBlock + 0x500, 0);
  call("snd_core.AXSetVoiceSrc", {v, kBlock + 0x500});
  play(v);
  frame();
  frame();
  EXPECT_EQ(rec(v).current, 1u) << "ratio 0 holds between the same two samples";
  // With ratio 1.0 the source plays unchanged, one sample late.
  SetUp();
  v = acquire();
  pcm16(v, data, true);
  tv_left(v);
  play(v);
  auto f = frame();
  EXPECT_EQ(f[0], 0);
  EXPECT_EQ(f[2], static_cast<std::int16_t>(0.8f * 0.0f));
  // Only this sample proves the delay, since the first two outputs are 0 either way: the third
  // output is data[1] = 10, where an undelayed voice would give data[2] = 20.
  EXPECT_EQ(f[4], static_cast<std::int16_t>(0.8f * 10.0f));
  // Starting an already playing voice keeps its interpolation state.
  float prev = rec(v).previous;
  play(v);
  EXPECT_EQ(rec(v).previous, prev);
  EXPECT_TRUE(rec(v).next_valid);
}

TEST_F(Ax, GamePadOnlyVoices) {
  std::uint32_t tv = acquire(), pad = acquire();
  pcm16(tv, std::vector<std::int16_t>(500, 1000), true);
  pcm16(pad, std::vector<std::int16_t>(500, 1000), true);  // same data address
  src_off(tv);
  src_off(pad);
  std::uint32_t mix = kBlock + 0x600;
  std::memset(gbase() + mix, 0, 0x20);
  // The block for device 1 has 2 channels of 4 buses with 4 bytes each, so channel 1 begins at
  // byte 0x10.
  store16(gbase(), mix + 0x10, 0x8000);  // right only
  call("snd_core.AXSetVoiceDeviceMix", {pad, 1, 0, mix});
  play(pad);
  auto f = frame();
  EXPECT_EQ(f[1], 800) << "a GamePad-only voice is heard on the right bus";
  // Both voices were given the address kSamples, and that match is what drops the GamePad voice
  // from the TV output once the TV voice plays too.
  tv_left(tv);
  play(tv);
  f = frame();
  EXPECT_EQ(f[0], 800);
  EXPECT_EQ(f[1], 0) << "not twice when a TV voice plays the same data";
}

TEST_F(Ax, UserBracketHoldsTheMixer) {
  std::uint32_t v = acquire();
  EXPECT_EQ(call("snd_core.AXUserBegin", {}).gpr[3], 1u);
  EXPECT_EQ(call("snd_core.AXUserBegin", {}).gpr[3], 1u);
  call("snd_core.AXSetVoiceType", {v, 3});  // the same thread does not block
  std::atomic<bool> mixed{false};
  // The mixer has to run on a second thread here: the bracket lets its own thread through, as the
  // AXSetVoiceType call above shows.
  std::thread t([&] {
    std::vector<std::int16_t> out(192);
    audio::mix_frame(gbase(), out.data());
    mixed = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(mixed);
  call("snd_core.AXUserEnd", {});
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Two AXUserBegin calls need two AXUserEnd calls; after the first one the mixer must still wait.
  EXPECT_FALSE(mixed) << "still held once";
  EXPECT_EQ(call("snd_core.AXUserEnd", {}).gpr[3], 0u);
  t.join();
  EXPECT_TRUE(mixed);
  // An AXUserEnd without its AXUserBegin is ignored.
  call("snd_core.AXUserEnd", {});
  call("snd_core.AXSetVoiceType", {v, 4});
  EXPECT_EQ(rec(v).type, 4);
}

// A guest thread that ends between AXUserBegin and AXUserEnd gives the lock
// back as it ends; the mixer goes on.
TEST_F(Ax, UserBracketEndsWithItsThread) {
  std::thread t([] { call("snd_core.AXUserBegin", {}); });
  t.join();
  std::atomic<bool> mixed{false};
  std::thread mixer([&] {
    std::vector<std::int16_t> out(192);
    audio::mix_frame(gbase(), out.data());
    mixed = true;
  });
  // Polls for at most 2 s (200 times 10 ms) and stops as soon as the frame is mixed. The join
  // comes after the check because it would never return while the lock was still held.
  for (int i = 0; i < 200 && !mixed; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(mixed) << "the mixer still waits for the ended thread's lock";
  mixer.join();
}

TEST_F(Ax, EffectLibraryStubs) {
  int count = 0;
  for (const char* base : {"MultiChReverb", "ReverbHi", "ReverbHiExp", "ReverbStd", "ReverbStdExp"}) {
    for (const char* suffix : {"", "Dpl2"}) {
      if (std::string(base) == "MultiChReverb" && *suffix) continue;
      for (const char* verb : {"Init", "Settings", "SettingsUpdate", "Shutdown", "Callback"}) {
        std::string name = std::string("snd_user.AXFX") + base + verb + suffix;
        ASSERT_NE(ppc::resolve_import(name.c_str()), nullptr) << name;
        ++count;
      }
    }
  }
  // Five libraries with two suffixes make 10 pairs; leaving out MultiChReverb with Dpl2 makes 9,
  // and five verbs each make 45.
  EXPECT_EQ(count, 45);
  EXPECT_EQ(call("snd_user.AXFXReverbStdExpSettingsUpdateDpl2", {7}).gpr[3], 1u);
  // Apart from the SettingsUpdate call above, which answers 1, the stubs called here leave r3 as
  // it was, so the argument 7 comes back.
  EXPECT_EQ(call("snd_user.AXFXReverbHiShutdownDpl2", {7}).gpr[3], 7u);
  EXPECT_EQ(call("snd_user.AXFXSetHooks", {7}).gpr[3], 7u);
  std::uint32_t cb = kBlock + 0x700;
  store32(gbase(), cb, 0x1234);
  EXPECT_EQ(call("snd_core.AXRegisterFrameCallback", {cb}).gpr[3], 0u);
  // Registering returns the callback that was set before. Passing 0 also removes it, so a mixing
  // thread started by a later test does not call this made-up address.
  EXPECT_EQ(call("snd_core.AXRegisterFrameCallback", {0}).gpr[3], cb);
}

// ---- the mixing thread ----------------------------------------------------

std::atomic<int> g_in_callback{0};
std::atomic<int> g_overlap{0};
std::atomic<int> g_callbacks{0};
std::atomic<std::uint32_t> g_r1{0};
// fetch_add returns the count from before the call, so anything but 0 means that another thread is
// inside the callback at the same moment. The counters are atomic globals because the mixing
// thread writes them and the test's thread reads them.
void count_callback(ppc::Context& ctx, std::uint8_t*) {
  if (g_in_callback.fetch_add(1) != 0) g_overlap++;
  g_r1 = ctx.gpr[1];
  g_callbacks++;
  g_in_callback.fetch_sub(1);
}

// Without output the thread mixes on a fixed 3 ms schedule, writes the WAV
// dump and calls the frame callback on its own guest stack.
TEST_F(Ax, MixingThreadDumpAndCallback) {
  // A known PCM voice on the right channel and an ADPCM voice on the left.
  std::uint32_t pcm = acquire(), adp = acquire();
  pcm16(pcm, std::vector<std::int16_t>(1000, 1000), true);
  src_off(pcm);
  std::memset(gbase() + kBlock + 0x100, 0, 96);
  store16(gbase(), kBlock + 0x100 + 16, 0x8000);
  call("snd_core.AXSetVoiceDeviceMix", {pcm, 0, 0, kBlock + 0x100});
  // ADPCM frames with predictor 0 (coefficients 0), scale 10 and nibbles 1:
  // every sample decodes to 1 << 10 = 1024.
  const std::uint32_t adata = kSamples + 0x4000;
  for (int fr = 0; fr < 16; ++fr) {
    gbase()[adata + 8 * fr] = 0x0A;
    // Each 8-byte frame is one header byte and 7 data bytes, which is 14 samples of one nibble
    // each.
    for (int b = 1; b < 8; ++b) gbase()[adata + 8 * fr + b] = 0x11;
  }
  std::memset(gbase() + kBlock + 0x800, 0, 40);
  store16(gbase(), kBlock + 0x800 + 34, 0x0A);
  call("snd_core.AXSetVoiceAdpcm", {adp, kBlock + 0x800});
  store16(gbase(), kBlock, 0);
  store16(gbase(), kBlock + 2, 1);
  // ADPCM offsets count nibbles, headers included. The first sample is therefore nibble 2, behind
  // the two header nibbles, and the last of the 16 frames ends at nibble 16 * 16 - 1 = 255.
  store32(gbase(), kBlock + 4, 2);
  store32(gbase(), kBlock + 8, 16 * 16 - 1);
  store32(gbase(), kBlock + 12, 2);
  store32(gbase(), kBlock + 16, adata);
  call("snd_core.AXSetVoiceOffsets", {adp, kBlock});
  src_off(adp);
  std::memset(gbase() + kBlock + 0x180, 0, 96);
  store16(gbase(), kBlock + 0x180, 0x8000);
  call("snd_core.AXSetVoiceDeviceMix", {adp, 0, 0, kBlock + 0x180});
  play(pcm);
  play(adp);

  std::uint32_t fn = os::hle_function_address(count_callback);
  // The callback is registered before AXInit and removed only after the thread has ended.
  // Otherwise some frames would pass without it and the count of callbacks would not match the
  // count of frames.
  call("snd_core.AXRegisterFrameCallback", {fn});
  testing::internal::CaptureStdout();
  auto t0 = std::chrono::steady_clock::now();
  call("snd_core.AXInit", {});
  call("snd_core.AXInit", {});  // a second AXInit keeps the one thread
  // A frame takes 384 bytes in the dump (96 samples, 2 channels, 2 bytes), so this waits for 64
  // frames, about 192 ms, and gives up after 10 s.
  while (audio::wav_bytes() < 64 * 384 && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(10)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Quit and restart while frames run: never two threads at once.
  for (int i = 0; i < 20; ++i) {
    call("snd_core.AXQuit", {});
    call("snd_core.AXInit", {});
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  call("snd_core.AXQuit", {});
  while (audio::mixing()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  call("snd_core.AXRegisterFrameCallback", {0});
  testing::internal::GetCapturedStdout();
  // The dump has to be finished before the file is read, because the sizes in its header are
  // checked against the whole file.
  audio::finish_wav_dump();

  EXPECT_EQ(g_overlap, 0);
  EXPECT_EQ(g_r1, 0x63FEFFE0u);
  std::uint64_t frames = audio::wav_bytes() / 384;
  EXPECT_GE(frames, 64u);
  EXPECT_EQ(static_cast<std::uint64_t>(g_callbacks), frames) << "one callback per frame";
  // Checks only that the thread does not run ahead of its schedule; a slow machine that mixes
  // fewer frames still passes. The 0.05 s allow for a few frames mixed early.
  EXPECT_LT(static_cast<double>(frames) * 0.003, secs + 0.05) << "paced at 3 ms per frame";

  std::ifstream in(wav_path(), std::ios::binary);
  std::vector<std::uint8_t> file((std::istreambuf_iterator<char>(in)), {});
  ASSERT_GE(file.size(), 44u);
  auto le32 = [&](std::size_t at) {
    return std::uint32_t{file[at]} | (std::uint32_t{file[at + 1]} << 8) | (std::uint32_t{file[at + 2]} << 16) |
           (std::uint32_t{file[at + 3]} << 24);
  };
  auto le16 = [&](std::size_t at) { return static_cast<std::uint16_t>(file[at] | (file[at + 1] << 8)); };
  EXPECT_EQ(std::string(file.begin(), file.begin() + 4), "RIFF");
  EXPECT_EQ(le16(22), 2u) << "channels";
  EXPECT_EQ(le32(24), 32000u) << "rate";
  EXPECT_EQ(le16(34), 16u);
  EXPECT_EQ(le32(40), file.size() - 44) << "the header counts every frame at the end";
  EXPECT_EQ(le32(4), le32(40) + 36);
  EXPECT_EQ(le32(40) / 4, frames * 96) << "sample count";
  // Frame 2 onward: left is the ADPCM voice (1024), right the PCM voice (1000).
  auto s16 = [&](std::size_t at) { return static_cast<std::int16_t>(le16(at)); };
  // The 44-byte header is followed by 384 bytes per frame, so this is the left sample that opens
  // the third frame; the right one lies 2 bytes on.
  EXPECT_EQ(s16(44 + 384 * 2), static_cast<std::int16_t>(0.8f * 1024.0f));
  EXPECT_EQ(s16(44 + 384 * 2 + 2), static_cast<std::int16_t>(0.8f * 1000.0f));
  std::remove(wav_path().c_str());
}

TEST(AxOutput, StreamOpensOnTheDummyDriver) {
  // The statement runs in a child process, so its environment and its audio state do not reach the
  // other tests. The child reports what it found through its exit code.
  EXPECT_EXIT(
      {
        setenv("SDL_AUDIO_DRIVER", "dummy", 1);
        unsetenv("ZORV_AUDIO");
        audio::open_outputs(true);
        std::exit(audio::stream_open() ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(AxOutput, NoDeviceRunsSilentWithItsLine) {
  EXPECT_EXIT(
      {
        setenv("SDL_AUDIO_DRIVER", "no-such-driver", 1);
        audio::open_outputs(true);
        std::exit(audio::stream_open() ? 1 : 0);
      },
      testing::ExitedWithCode(0), "^audio: (SDL_InitSubSystem|no output device): .* \\(running silent\\)\n");
  // Switching the sound off with ZORV_AUDIO=0 opens no stream either, but it is a choice and not a
  // failure, so nothing may be printed.
  EXPECT_EXIT(
      {
        setenv("SDL_AUDIO_DRIVER", "dummy", 1);
        setenv("ZORV_AUDIO", "0", 1);
        audio::open_outputs(true);
        std::exit(audio::stream_open() ? 1 : 0);
      },
      testing::ExitedWithCode(0), "^$");
}

void exit_callback(ppc::Context&, std::uint8_t*) { throw os::GuestExit{4}; }
void throwing_callback(ppc::Context&, std::uint8_t*) { throw std::runtime_error("HLE guest object area exhausted"); }

// What leaves the frame callback on the mixing thread ends the process: the
// game's exit with its code; any other exception (the host-object area
// running out, say) with its text and code 1, never through std::terminate.
TEST(AxOutput, EndsOfTheMixingThreadEndTheProcess) {
  // In this style the child starts the test program anew instead of only forking, which matters
  // because forking a process that already has threads copies just the calling one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    ppc::GuestFunction callback;
    int code;
    const char* text;
  } cases[] = {{exit_callback, 4, ""}, {throwing_callback, 1, "HLE guest object area exhausted\n"}};
  for (const Case& k : cases) {
    // If the exception did not end the process, the child would sleep 5 s and exit with 0, which
    // matches neither expected code.
    EXPECT_EXIT(
        {
          ax_env();
          call("snd_core.AXRegisterFrameCallback", {os::hle_function_address(k.callback)});
          call("snd_core.AXInit", {});
          std::this_thread::sleep_for(std::chrono::seconds(5));
          std::exit(0);
        },
        testing::ExitedWithCode(k.code), k.text);
  }
}

}  // namespace
