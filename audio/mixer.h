// The AX mixing thread and the audio outputs (stream and WAV dump).
#pragma once

#include <cstdint>

namespace zorv::audio {

// Opens the WAV dump (ZORV_AUDIO_WAV), reads ZORV_AX_LOG and, when output is
// wanted and ZORV_AUDIO is not "0", opens the SDL audio stream.
void open_outputs(bool output);
// AXInit and AXQuit: at most one mixing thread ever runs.
void start_mixing();
void stop_mixing();
bool mixing();
// One "ax: voice" line when the voice log is on and the voice was mixed.
// Called with the voice lock held.
void log_voice(int voice, const char* event);
// Rewrites voice i's guest state word and mirror block. Voice lock held.
void write_mirror(std::uint8_t* base, int voice);
// The game's frame callback address. Voice lock held.
std::uint32_t frame_callback_locked();
// True while the SDL stream is open.
bool stream_open();
// Bytes of PCM data written to the WAV dump so far.
std::uint64_t wav_bytes();

}  // namespace zorv::audio
