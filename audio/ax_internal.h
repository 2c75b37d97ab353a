// The AX voice records and the mixer's frame step, shared by the voice
// functions, the mixing thread and the tests.
#pragma once

#include <cstdint>
#include <mutex>

namespace zorv::audio {

inline constexpr int kVoices = 96;
inline constexpr int kFrameSamples = 96;       // output samples per 3 ms frame
inline constexpr std::uint32_t kGuestVoiceSize = 88;
inline constexpr std::uint32_t kStackTop = 0x63FF0000u;
// The largest magnitude of the low-pass filter's feedback coefficient b0.
inline constexpr float kMaxLpfPole = 32767.0f / 32768.0f;

struct MixEntry {
  float volume = 0;
  float delta = 0;
};

struct Voice {
  bool in_use = false;
  bool playing = false;
  bool looping = false;
  std::uint16_t format = 0;
  std::uint16_t type = 0;
  std::uint32_t current = 0;
  std::uint32_t loop_start = 0;
  std::uint32_t end = 0;
  std::uint32_t data = 0;
  std::int16_t coefs[16] = {};
  std::uint16_t pred_scale = 0;
  std::uint16_t loop_pred_scale = 0;
  std::int32_t yn1 = 0, yn2 = 0;
  std::int32_t loop_yn1 = 0, loop_yn2 = 0;
  bool src_on = true;
  std::uint32_t ratio = 0x10000;
  std::uint32_t position = 0;
  float previous = 0, next = 0;
  bool next_valid = false;
  float volume = 1.0f, volume_delta = 0;
  bool lpf_on = false;
  float a0 = 1.0f, b0 = 0, lpf_y = 0;
  MixEntry tv[6][4];
  MixEntry drc[2];
  float peak = 0;
  std::uint32_t frames = 0;
};

// Guarded by voice_mutex(); the game can hold it through AXUserBegin.
Voice* voices();
std::recursive_mutex& voice_mutex();
std::uint32_t voice_base();

// One mixed frame: the voice pass under the voice lock, then fold-down and
// limiting into 96 interleaved stereo samples. Returns the game's frame
// callback address read during the pass.
std::uint32_t mix_frame(std::uint8_t* base, std::int16_t out[2 * kFrameSamples]);
// Appends one output frame to the WAV dump when it is open; its header is
// rewritten every 64 frames. A failed write ends the dump.
void dump_frame(const std::int16_t frame[2 * kFrameSamples]);

// The soft limiter's conversion of a mixed sample to 16 bits.
std::int16_t to_s16(float x);

// The filter coefficients of AXComputeLpfCoefs for a cut-off in Hz.
void compute_lpf_coefs(std::uint32_t frequency, std::uint16_t& a0, std::uint16_t& b0);

}  // namespace zorv::audio
