// AX, the game's voice-based audio mixer: 96 voices answered on the host,
// mixed every 3 ms into 32 kHz stereo on a mixing thread and played through
// an SDL3 audio stream, optionally dumped to a WAV file.
#pragma once

#include <cstdint>

namespace zorv::os {
struct Runtime;
}

namespace zorv::audio {

// Allocates the guest voice records, opens the WAV dump (ZORV_AUDIO_WAV) and,
// when output is true and ZORV_AUDIO is not "0", the audio stream; reads
// ZORV_AX_LOG and registers the snd_core and snd_user functions.
void register_ax(os::Runtime& runtime, bool output);

// Brings the WAV dump's header up to date with everything written so far and
// flushes the file. Called at every end of a run (the process may end without
// running destructors).
void finish_wav_dump();

}  // namespace zorv::audio
