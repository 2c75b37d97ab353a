// CPU time per 3 ms mix with 96 active voices (16-bit PCM and ADPCM, rate
// conversion, envelope, low-pass filter, six TV channels), as a share of one
// core.
#include <time.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "audio/ax.h"
#include "audio/ax_internal.h"
#include "core/guest_memory.h"
#include "os/runtime.h"
#include "ppc/guest.h"

using namespace zorv;

namespace {
// Measures the processor time of mix_frame by calling it directly, with no mixing thread or audio
// device. Guest memory must be committed before register_ax allocates the voice records; the
// voices are then filled in through the shared table. The thread's CPU clock is used, so time
// spent waiting is not counted.
double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}
}  // namespace

int main() {
  core::GuestMemory mem;
  const std::uint32_t data = 0x02000000;
  if (!mem.commit(0x70000000, 0x01000000) || !mem.commit(data, 0x100000)) {
    std::fprintf(stderr, "ax_mix: cannot commit guest memory\n");
    return 1;
  }
  os::rt().memory = &mem;
  audio::register_ax(os::rt(), false);
  for (int i = 0; i < 0x40000; ++i) ppc::store16(mem.base, data + 2 * i, static_cast<std::uint16_t>((i * 37) & 0x7FFF));
  {
    std::lock_guard<std::recursive_mutex> g(audio::voice_mutex());
    for (int i = 0; i < audio::kVoices; ++i) {
      audio::Voice& v = audio::voices()[i];
      v = audio::Voice{};
      // Looping keeps the voices active through all 5200 frames.
      v.in_use = v.playing = v.looping = true;
      v.format = i % 3 == 0 ? 0 : 10;
      v.data = data + 0x1000 * static_cast<std::uint32_t>(i % 32);
      v.end = v.format == 0 ? 0x3FFF : 0x7FF;
      // ADPCM starts at nibble 2, just past the first block's header byte.
      v.current = v.format == 0 ? 2 : 0;
      v.coefs[0] = 0x0800;
      v.coefs[1] = -0x0400;
      // Ratios run from 1.0 to 1.4375 in steps of 1/16, so voices drift apart in position.
      v.ratio = 0x10000 + 0x1000 * static_cast<std::uint32_t>(i % 8);
      v.volume = 0.5f;
      v.lpf_on = true;
      v.a0 = 0.3f;
      v.b0 = 0.7f;
      for (int c = 0; c < 6; ++c) v.tv[c][0] = {0.2f, 0.0f};
    }
  }
  std::int16_t out[2 * audio::kFrameSamples];
  for (int i = 0; i < 200; ++i) audio::mix_frame(mem.base, out);  // warm up
  const int frames = 5000;
  double t0 = thread_cpu_seconds();
  for (int i = 0; i < frames; ++i) audio::mix_frame(mem.base, out);
  double per = (thread_cpu_seconds() - t0) / frames;
  // A frame lasts 0.003 s, so 300 us per mix would print as 10%.
  std::printf("ax_mix: 96 voices, %.1f us CPU per 3 ms frame = %.2f%% of one core\n", per * 1e6, per / 0.003 * 100.0);
  return 0;
}
