// snd_core voices and parameters, and the snd_user effects answered as
// stubs. Every voice change holds the recursive voice lock, which the game
// can also hold between AXUserBegin and AXUserEnd.
#include "audio/ax.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "audio/ax_internal.h"
#include "audio/mixer.h"
#include "core/guest_memory.h"
#include "os/call_layer.h"
#include "os/hle.h"
#include "os/runtime.h"

namespace zorv::audio {
namespace {

using ppc::Context;

// Turns the game's calls on voice handles into changes of a host-side voice table, which the mixer
// reads and advances frame by frame. Handlers take their arguments from guest registers and leave
// any result in gpr[3]. A handle is the guest address of a voice record: voice_of turns it into an
// index, and write_mirror copies playback state back into the record for the game to read.
// register_ax has to run first, because it allocates the records and binds the handlers to their
// import names. The table and the frame callback share one lock with the mixing thread.
Voice g_voice[kVoices];
std::recursive_mutex g_m;
// While this is 0, voice_of rejects every handle, so the voice setters do nothing.
std::uint32_t g_voice_base = 0;
std::uint32_t g_frame_callback = 0;
// AXUserBegin depth of this thread: an AXUserEnd without its AXUserBegin is
// ignored rather than unlocking a mutex this thread does not hold. A thread
// that ends inside the bracket gives the lock back as it ends, or the mixer
// would wait for it for ever.
struct UserHold {
  int depth = 0;
  ~UserHold() {
    for (; depth > 0; --depth) g_m.unlock();
  }
};
thread_local UserHold t_user;

Voice default_voice() { return Voice{}; }

// The voice index of a handle, or -1.
int voice_of(std::uint32_t handle) {
  // The lower bound must be tested before the subtraction, which is unsigned and would wrap to a
  // large offset.
  if (g_voice_base == 0 || handle < g_voice_base) return -1;
  std::uint64_t off = handle - g_voice_base;
  if (off >= std::uint64_t{kVoices} * kGuestVoiceSize) return -1;
  // Any address inside a record selects its voice: base + 100 gives 100 / 88 = 1. The table covers
  // 96 * 88 = 8448 bytes, so base + 8448 is already refused.
  return static_cast<int>(off / kGuestVoiceSize);
}

// Volumes are unsigned with 0x8000 as unity, so 0xFFFF comes to almost 2.0.
float volume_of(std::uint16_t v) { return static_cast<float>(v) / 32768.0f; }
// Deltas are signed and added once per output sample: 0xFFFF lowers the volume by 1/32768 each
// sample.
float delta_of(std::uint16_t v) { return static_cast<float>(static_cast<std::int16_t>(v)) / 32768.0f; }
// Dividing by 32767 makes 0x7FFF exactly 1.0.
float coef_of(std::uint16_t v) { return static_cast<float>(static_cast<std::int16_t>(v)) / 32767.0f; }
// The filter's feedback coefficient, kept inside the unit circle: -32768
// (what AXComputeLpfCoefs gives for a cut-off of 0 Hz) would be -1.00003
// and make the filter diverge.
float pole_of(std::uint16_t v) { return std::clamp(coef_of(v), -kMaxLpfPole, kMaxLpfPole); }

void hle_AXInit(Context&, std::uint8_t*) { start_mixing(); }
void hle_AXQuit(Context&, std::uint8_t*) { stop_mixing(); }

void hle_AXAcquireVoice(Context& c, std::uint8_t* base) {
  std::lock_guard<std::recursive_mutex> g(g_m);
  // The lowest free index wins. With all 96 voices in use the result is 0; no voice is taken from
  // its holder.
  for (int i = 0; i < kVoices; ++i) {
    if (g_voice[i].in_use) continue;
    g_voice[i] = default_voice();
    g_voice[i].in_use = true;
    std::uint32_t rec = g_voice_base + kGuestVoiceSize * static_cast<std::uint32_t>(i);
    std::memset(base + rec, 0, kGuestVoiceSize);
    ppc::store32(base, rec + 0x00, static_cast<std::uint32_t>(i));
    // The arguments go into the record before gpr[3] is overwritten with the handle.
    ppc::store32(base, rec + 0x1C, c.gpr[3]);
    ppc::store32(base, rec + 0x20, c.gpr[4]);
    ppc::store32(base, rec + 0x24, c.gpr[5]);
    c.gpr[3] = rec;
    return;
  }
  c.gpr[3] = 0;
}

void hle_AXFreeVoice(Context& c, std::uint8_t*) {
  std::lock_guard<std::recursive_mutex> g(g_m);
  int i = voice_of(c.gpr[3]);
  if (i < 0) return;
  // The log line has to precede the reset, which clears the frame count and volumes it prints;
  // with 0 frames log_voice prints nothing.
  if (g_voice[i].playing) log_voice(i, "freed");
  g_voice[i] = default_voice();
}

void hle_AXSetVoiceState(Context& c, std::uint8_t* base) {
  std::lock_guard<std::recursive_mutex> g(g_m);
  int i = voice_of(c.gpr[3]);
  if (i < 0) return;
  Voice& v = g_voice[i];
  // Only the low 16 bits count, so 0x10000 means stop.
  bool on = (c.gpr[4] & 0xFFFF) != 0;
  // Only a change from stopped to playing clears the interpolation samples and log counters.
  // Repeating the call on a playing voice leaves its sound unbroken. A false next_valid makes the
  // mixer fetch a first sample before it interpolates.
  if (on && !v.playing) {
    v.previous = v.next = 0;
    v.next_valid = false;
    v.peak = 0;
    v.frames = 0;
  } else if (!on && v.playing) {
    log_voice(i, "stopped");
  }
  v.playing = on;
  write_mirror(base, i);
}

void hle_AXSetVoiceOffsets(Context& c, std::uint8_t* base) {
  std::lock_guard<std::recursive_mutex> g(g_m);
  int i = voice_of(c.gpr[3]);
  std::uint32_t blk = c.gpr[4];
  if (i < 0 || !os::guest_span_ok(blk, 20)) return;
  Voice& v = g_voice[i];
  // The offsets count in units of the format: the mixer reads 16-bit samples (10) at data + 2 *
  // current, 8-bit samples (25) at data + current, and ADPCM nibbles (0) at data + current / 2.
  v.format = ppc::load16(base, blk + 0);
  v.looping = ppc::load16(base, blk + 2) != 0;
  v.loop_start = ppc::load32(base, blk + 4);
  v.end = ppc::load32(base, blk + 8);
  v.current = ppc::load32(base, blk + 12);
  v.data = ppc::load32(base, blk + 16);
  write_mirror(base, i);
}

void hle_AXGetVoiceOffsets(Context& c, std::uint8_t* base) {
  std::lock_guard<std::recursive_mutex> g(g_m);
  std::uint32_t out = c.gpr[4];
  if (!os::guest_span_ok(out, 20)) return;
  int i = voice_of(c.gpr[3]);
  // An unknown handle yields a zeroed block, so the game does not read stale bytes. For a known
  // one, current is the live position the mixer has reached.
  if (i < 0) {
    std::memset(base + out, 0, 20);
    return;
  }
  const Voice& v = g_voice[i];
  ppc::store16(base, out + 0, v.format);
  ppc::store16(base, out + 2, v.looping ? 1 : 0);
  ppc::store32(base, out + 4, v.loop_start);
  ppc::store32(base, out + 8, v.end);
  ppc::store32(base, out + 12, v.current);
  ppc::store32(base, out + 16, v.data);
}

void hle_AXSetVoiceSrcRatio(Context& c, std::uint8_t*) {
  std::lock_guard<std::recursive_mutex> g(g_m);
  int i = voice_of(c.gpr[3]);
  if (i >= 0) {
    // The ratio is 16.16 fixed point: 1.5 becomes 98304 (0x18000). The cap of 524288 is 8.0, and
    // it must come before the cast, since converting a double too large for the integer type is
    // undefined.
    double r = c.fpr[1].ps0 * 65536.0;
    if (!(r > 0)) r = 0;  // NaN and negative ratios give 0
    if (r > 524288.0) r = 524288.0;
    g_voice[i].ratio = static_cast<std::uint32_t>(r);
  }
  c.gpr[3] = 0;
}

void hle_AXSetVoiceSrc(Context& c, std::uint8_t* base) {
  std::lock_guard<std::recursive_mutex> g(g_m);
  int i = voice_of(c.gpr[3]);
  std::uint32_t blk = c.gpr[4];
  if (i < 0 || !os::guest_span_ok(blk, 6)) return;
  std::uint32_t ratio = ppc::load32(base, blk);
  // The same cap of 8.0 bounds how many source samples the mixer fetches for one output sample.
  g_voice[i].ratio = ratio < 0x80000u ? ratio : 0x80000u;
  g_voice[i].position = ppc::load16(base, blk + 4);
}

void hle_AXSetVoiceAdpcmLoop(Context& c, std::uint8_t* base) {
  std::lock_guard<std::recursive_mutex> g(g_m);
  int i = voice_of(c.gpr[3]);
  std::uint32_t blk = c.gpr[4];
  if (i < 0 || !os::guest_span_ok(blk, 6)) return;
  // These values wait until the voice wraps to its loop start. The mixer then loads the predictor
  // and scale, but restores the two history samples only when type is 0.
  g_voice[i].loop_pred_scale = ppc::load16(base, blk);
  g_voice[i].loop_yn1 = static_cast<std::int16_t>(ppc::load16(base, blk + 2));
  g_voice[i].loop_yn2 = static_cast<std::int16_t>(ppc::load16(base, blk + 4));
}

void hle_AXSetVoiceAdpcm(Context& c, std::uint8_t* base) {
  std::lock_guard<std::recursive_mutex> g(g_m);
  int i = voice_of(c.gpr[3]);
  std::uint32_t blk = c.gpr[4];
  if (i < 0 || !os::guest_span_ok(blk, 40)) return;
  Voice& v = g_voice[i];
  // Eight coefficient pairs fill bytes 0 to 31; the halfword at 32 is not read. Bits 4 to 6 of
  // pred_scale choose the pair: 0x23 selects pair 2, coefs[4] and coefs[5], with a scale of 3.
  for (int k = 0; k < 16; ++k) v.coefs[k] = static_cast<std::int16_t>(ppc::load16(base, blk + 2 * k));
  v.pred_scale = ppc::load16(base, blk + 34);
  v.yn1 = static_cast<std::int16_t>(ppc::load16(base, blk + 36));
  v.yn2 = static_cast<std::int16_t>(ppc::load16(base, blk + 38));
}

void hle_AXSetVoiceType(Context& c, std::uint8_t*) {
  std::lock_guard<std::recursive_mutex> g(g_m);
  int i = voice_of(c.gpr[3]);
  if (i >= 0) g_voice[i].type = static_cast<std::uint16_t>(c.gpr[4]);
}

void hle_AXSetVoiceDeviceMix(Context& c, std::uint8_t* base) {
  std::lock_guard<std::recursive_mutex> g(g_m);
  int i = voice_of(c.gpr[3]);
  std::uint32_t device = c.gpr[4], index = c.gpr[5], mix = c.gpr[6];
  // The result is 0 even for a refused call, and is set only after the handle has been read from
  // the same register.
  c.gpr[3] = 0;
  if (i < 0 || index != 0) return;
  Voice& v = g_voice[i];
  if (device == 0 && os::guest_span_ok(mix, 96)) {
    for (int ch = 0; ch < 6; ++ch) {
      for (int bus = 0; bus < 4; ++bus) {
        // Each channel takes 16 bytes and each bus 4, so channel 2, bus 1 lies at offset 36. The
        // mixer sums bus 0 only; the others appear just in the voice log.
        std::uint32_t at = mix + 16 * ch + 4 * bus;
        v.tv[ch][bus] = {volume_of(ppc::load16(base, at)), delta_of(ppc::load16(base, at + 2))};
      }
    }
  } else if (device == 1 && os::guest_span_ok(mix, 0x14)) {
    // Only the first entry of two channels, 0x10 bytes apart, is kept. The mixer uses them when
    // the voice has no audible TV mix and no audible TV voice plays the same data address.
    v.drc[0] = {volume_of(ppc::load16(base, mix)), delta_of(ppc::load16(base, mix + 2))};
    v.drc[1] = {volume_of(ppc::load16(base, mix + 0x10)), delta_of(ppc::load16(base, mix + 0x12))};
  }
}

void hle_AXSetVoiceLpf(Context& c, std::uint8_t* base) {
  std::lock_guard<std::recursive_mutex> g(g_m);
  int i = voice_of(c.gpr[3]);
  std::uint32_t blk = c.gpr[4];
  if (i < 0 || !os::guest_span_ok(blk, 8)) return;
  Voice& v = g_voice[i];
  v.lpf_on = ppc::load16(base, blk) != 0;
  // The filter's last output is in sample units, so unlike the coefficients it is not scaled.
  v.lpf_y = static_cast<float>(static_cast<std::int16_t>(ppc::load16(base, blk + 2)));
  v.a0 = coef_of(ppc::load16(base, blk + 4));
  v.b0 = pole_of(ppc::load16(base, blk + 6));
}

void hle_AXSetVoiceLpfCoefs(Context& c, std::uint8_t*) {
  std::lock_guard<std::recursive_mutex> g(g_m);
  int i = voice_of(c.gpr[3]);
  if (i < 0) return;
  // The on flag and the filter's state stay as they are, so a cut-off can be changed while the
  // voice sounds.
  g_voice[i].a0 = coef_of(static_cast<std::uint16_t>(c.gpr[4]));
  g_voice[i].b0 = pole_of(static_cast<std::uint16_t>(c.gpr[5]));
}

void hle_AXSetVoiceSrcType(Context& c, std::uint8_t*) {
  std::lock_guard<std::recursive_mutex> g(g_m);
  int i = voice_of(c.gpr[3]);
  // When off, the mixer takes one source sample per output sample and ignores ratio and position.
  if (i >= 0) g_voice[i].src_on = c.gpr[4] != 0;
}

void hle_AXSetVoiceVe(Context& c, std::uint8_t* base) {
  std::lock_guard<std::recursive_mutex> g(g_m);
  int i = voice_of(c.gpr[3]);
  std::uint32_t blk = c.gpr[4];
  if (i < 0 || !os::guest_span_ok(blk, 4)) return;
  // The mixer adds the delta before scaling each sample: volume 0x4000 with delta 0x0010 goes from
  // 0.5 to 0.546875 over a 96-sample frame.
  g_voice[i].volume = volume_of(ppc::load16(base, blk));
  g_voice[i].volume_delta = delta_of(ppc::load16(base, blk + 2));
}

void hle_AXComputeLpfCoefs(Context& c, std::uint8_t* base) {
  std::uint16_t a0, b0;
  compute_lpf_coefs(c.gpr[3] & 0xFFFF, a0, b0);
  if (c.gpr[4] != 0 && os::guest_span_ok(c.gpr[4], 2)) ppc::store16(base, c.gpr[4], a0);
  if (c.gpr[5] != 0 && os::guest_span_ok(c.gpr[5], 2)) ppc::store16(base, c.gpr[5], b0);
}

void hle_AXRegisterFrameCallback(Context& c, std::uint8_t*) {
  std::lock_guard<std::recursive_mutex> g(g_m);
  // The previous address is returned, so the caller can put it back later. An address of 0 turns
  // the callback off.
  std::uint32_t old = g_frame_callback;
  g_frame_callback = c.gpr[3];
  c.gpr[3] = old;
}

void write_out_word(std::uint8_t* base, std::uint32_t addr) {
  if (addr != 0 && os::guest_span_ok(addr, 4)) ppc::store32(base, addr, 0);
}
void hle_AXGetAuxCallback(Context& c, std::uint8_t* base) {
  write_out_word(base, c.gpr[5]);
  write_out_word(base, c.gpr[6]);
  c.gpr[3] = 0;
}
void hle_AXGetDeviceMode(Context& c, std::uint8_t* base) {
  write_out_word(base, c.gpr[4]);
  c.gpr[3] = 0;
}
void hle_AXGetDRCVSMode(Context& c, std::uint8_t* base) {
  // The output address arrives in gpr[3], so the write must come before the result replaces it.
  write_out_word(base, c.gpr[3]);
  c.gpr[3] = 0;
}
void ret0(Context& c, std::uint8_t*) { c.gpr[3] = 0; }
void ret_true(Context& c, std::uint8_t*) { c.gpr[3] = 1; }
void ret_void(Context&, std::uint8_t*) {}

void hle_AXUserBegin(Context& c, std::uint8_t*) {
  // The lock stays held after the return, which keeps the mixer out until the matching AXUserEnd.
  // Being recursive, it still lets this thread call the voice setters.
  g_m.lock();
  ++t_user.depth;
  c.gpr[3] = 1;
}
void hle_AXUserEnd(Context& c, std::uint8_t*) {
  if (t_user.depth > 0) {
    --t_user.depth;
    g_m.unlock();
  }
  c.gpr[3] = 0;
}

}  // namespace

Voice* voices() { return g_voice; }
std::recursive_mutex& voice_mutex() { return g_m; }
std::uint32_t voice_base() { return g_voice_base; }
std::uint32_t frame_callback_locked() { return g_frame_callback; }

void compute_lpf_coefs(std::uint32_t frequency, std::uint16_t& a0, std::uint16_t& b0) {
  double w = static_cast<double>(frequency & 0xFFFF) / 32000.0 * 6.2831855;
  double t = 2.0 - std::cos(w);
  // With t = 2 - cos(w), the pole is t - sqrt(t * t - 1). At 8000 Hz t is 2, giving 0.26795 and b
  // = 8780.
  auto b = static_cast<std::int32_t>((t - std::sqrt(t * t - 1.0)) * 32768.0);
  // For b from 0 to 32767 the XOR equals 32767 - b, so the pair sums to 32767: 8780 gives 23987.
  std::int32_t a = b ^ 0x7FFF;
  a0 = static_cast<std::uint16_t>(a);
  b0 = static_cast<std::uint16_t>(b);
}

// The copy goes one way: the mixer works from g_voice, not from the record. The index is not
// checked here.
void write_mirror(std::uint8_t* base, int i) {
  const Voice& v = g_voice[i];
  std::uint32_t rec = g_voice_base + kGuestVoiceSize * static_cast<std::uint32_t>(i);
  ppc::store32(base, rec + 0x04, v.playing ? 1 : 0);
  ppc::store16(base, rec + 0x34, v.format);
  ppc::store16(base, rec + 0x36, v.looping ? 1 : 0);
  ppc::store32(base, rec + 0x38, v.loop_start);
  ppc::store32(base, rec + 0x3C, v.end);
  ppc::store32(base, rec + 0x40, v.current);
  ppc::store32(base, rec + 0x44, v.data);
}

void register_ax(os::Runtime& runtime, bool output) {
  g_voice_base = runtime.memory->alloc_hle(kVoices * kGuestVoiceSize, 32);
  for (Voice& v : g_voice) v = default_voice();
  // The outputs are opened before AXInit is registered, because the mixing thread uses the stream
  // without a lock.
  open_outputs(output);

#define REG(name) ppc::register_import("snd_core." #name, hle_##name)
  REG(AXInit);
  REG(AXQuit);
  REG(AXAcquireVoice);
  REG(AXFreeVoice);
  REG(AXSetVoiceState);
  REG(AXSetVoiceOffsets);
  REG(AXGetVoiceOffsets);
  REG(AXSetVoiceSrcRatio);
  REG(AXSetVoiceSrc);
  REG(AXSetVoiceAdpcmLoop);
  REG(AXSetVoiceAdpcm);
  REG(AXSetVoiceType);
  REG(AXSetVoiceDeviceMix);
  REG(AXSetVoiceLpf);
  REG(AXSetVoiceLpfCoefs);
  ppc::register_import("snd_core.AXSetVoiceMixerSelect", ret0);
  REG(AXSetVoiceSrcType);
  REG(AXSetVoiceVe);
  REG(AXComputeLpfCoefs);
  REG(AXRegisterFrameCallback);
  ppc::register_import("snd_core.AXRegisterAuxCallback", ret0);
  ppc::register_import("snd_core.AXRegisterDeviceFinalMixCallback", ret0);
  REG(AXGetAuxCallback);
  REG(AXGetDeviceMode);
  REG(AXGetDRCVSMode);
  for (const char* n : {"AXSetDRCVSMode", "AXSetDRCVSDownmixBalance", "AXSetDRCVSLC", "AXSetDRCVSOutputGain",
                        "AXSetDRCVSSpeakerPosition", "AXSetDRCVSSurroundDepth", "AXSetDRCVSSurroundLevelGain"}) {
    ppc::register_import((std::string("snd_core.") + n).c_str(), ret0);
  }
  ppc::register_import("snd_core.AXSetDefaultMixerSelect", ret_void);
  ppc::register_import("snd_core.AXSetDeviceVolume", ret0);
  REG(AXUserBegin);
  REG(AXUserEnd);
  ppc::register_import("snd_core.AXUserIsProtected", ret0);
#undef REG

  for (const std::string name : {"MultiChReverb", "ReverbHi", "ReverbHiDpl2", "ReverbHiExp", "ReverbHiExpDpl2",
                                 "ReverbStd", "ReverbStdDpl2", "ReverbStdExp", "ReverbStdExpDpl2"}) {
    std::string base = name, suffix;
    // The imported names carry Dpl2 after the verb, so it is cut off here and appended later:
    // ReverbHiDpl2 with Init becomes AXFXReverbHiInitDpl2.
    if (name.size() > 4 && name.compare(name.size() - 4, 4, "Dpl2") == 0) {
      base = name.substr(0, name.size() - 4);
      suffix = "Dpl2";
    }
    for (const char* verb : {"Init", "Settings", "SettingsUpdate"}) {
      ppc::register_import(("snd_user.AXFX" + base + verb + suffix).c_str(), ret_true);
    }
    for (const char* verb : {"Shutdown", "Callback"}) {
      ppc::register_import(("snd_user.AXFX" + base + verb + suffix).c_str(), ret_void);
    }
  }
  ppc::register_import("snd_user.AXFXSetHooks", ret_void);
}

}  // namespace zorv::audio
