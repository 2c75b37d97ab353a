// The AX mixing thread: every 3 ms one frame of 96 stereo samples at 32 kHz
// from the playing voices, handed to the SDL audio stream and the optional
// WAV dump, then the game's audio frame callback.
#include "audio/mixer.h"

#include <SDL3/SDL.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "audio/ax.h"
#include "audio/ax_internal.h"
#include "core/guest_memory.h"
#include "fs/host_file.h"
#include "os/call_layer.h"
#include "os/coreinit_thread.h"
#include "os/runtime.h"
#include "ppc/guest.h"

namespace zorv::audio {
namespace {

SDL_AudioStream* g_stream = nullptr;
fs::StreamFile g_wav;
std::string g_wav_path;
std::mutex g_wav_m;  // the header may be rewritten from another thread at the end
std::uint64_t g_wav_bytes = 0;
bool g_log = false;

// At most one mixing thread: the thread decides to end under g_thread_m, and
// AXInit either finds it still alive (and keeps it) or starts a new one.
std::atomic<bool> g_running{false};
std::mutex g_thread_m;
bool g_thread_alive = false;

constexpr int kQueueHigh = 5120;  // bytes queued in the stream before mixing pauses

void sleep_ns(std::int64_t ns) {
  if (ns <= 0) return;
  timespec req{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  timespec rem{};
  while (nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
}

void put32le(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put16le(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

// The 44-byte header for the data written so far; sizes saturate rather than
// wrap past 4 GiB.
void wav_header(std::uint8_t h[44], std::uint64_t data_bytes) {
  std::uint32_t data = data_bytes > 0xFFFFFFFFull - 36 ? 0xFFFFFFFFu - 36 : static_cast<std::uint32_t>(data_bytes);
  std::memcpy(h, "RIFF", 4);
  put32le(h + 4, data + 36);
  std::memcpy(h + 8, "WAVEfmt ", 8);
  put32le(h + 16, 16);
  put16le(h + 20, 1);
  put16le(h + 22, 2);
  put32le(h + 24, 32000);
  put32le(h + 28, 128000);
  put16le(h + 32, 4);
  put16le(h + 34, 16);
  std::memcpy(h + 36, "data", 4);
  put32le(h + 40, data);
}

std::string_view bytes_of(const void* data, std::size_t size) { return {static_cast<const char*>(data), size}; }

void rewrite_wav_header_locked() {
  if (!g_wav.is_open()) return;
  std::uint8_t h[44];
  wav_header(h, g_wav_bytes);
  g_wav.write_at(0, bytes_of(h, sizeof h));
}

// Opens the dump and writes a header for 0 data bytes. A path that cannot be
// created gives no dump and no message; something else in the way (a link,
// a FIFO, a folder, a file that cannot be written) is named on standard
// error and left alone.
void open_wav_locked(const char* path) {
  g_wav_bytes = 0;
  g_wav_path = path;
  std::string error;
  if (!g_wav.open(path, fs::StreamFile::Mode::truncate, &error)) {
    std::error_code ec;
    if (std::filesystem::exists(std::filesystem::symlink_status(path, ec)))
      std::fprintf(stderr, "audio: %s\n", error.c_str());
    return;
  }
  std::uint8_t h[44];
  wav_header(h, 0);
  if (!g_wav.write(bytes_of(h, sizeof h))) g_wav.finish(false);
}

// ---- decoding -------------------------------------------------------------

std::int32_t decode_adpcm(Voice& v, const std::uint8_t* base) {
  if ((v.current & 0xF) == 0) {
    v.pred_scale = base[static_cast<std::uint32_t>(v.data + v.current / 2)];
    v.current += 2;
  }
  std::uint8_t byte = base[static_cast<std::uint32_t>(v.data + v.current / 2)];
  std::int32_t s = (v.current & 1) == 0 ? (byte >> 4) : (byte & 0xF);
  if (s >= 8) s -= 16;
  int p = (v.pred_scale >> 4) & 7;
  int k = v.pred_scale & 0xF;
  // 64-bit arithmetic: a forged scale and history cannot overflow the sum.
  std::int64_t sum = (static_cast<std::int64_t>(s) * 2048 * (std::int64_t{1} << k)) +
                     static_cast<std::int64_t>(v.coefs[2 * p]) * v.yn1 +
                     static_cast<std::int64_t>(v.coefs[2 * p + 1]) * v.yn2 + 1024;
  std::int64_t out = sum >> 11;
  out = std::clamp<std::int64_t>(out, -32768, 32767);
  v.yn2 = v.yn1;
  v.yn1 = static_cast<std::int32_t>(out);
  return v.yn1;
}

float fetch(Voice& v, const std::uint8_t* base) {
  float value = 0;
  switch (v.format) {
    case 10: {
      auto at = static_cast<std::uint32_t>(v.data + 2 * v.current);
      // The last byte of the address space has no second byte after it.
      if (at != 0xFFFFFFFFu) value = static_cast<float>(static_cast<std::int16_t>(ppc::load16(base, at)));
      break;
    }
    case 25:
      value = static_cast<float>(static_cast<std::int8_t>(base[static_cast<std::uint32_t>(v.data + v.current)])) * 256.0f;
      break;
    case 0:
      value = static_cast<float>(decode_adpcm(v, base));
      break;
    default:
      break;
  }
  std::uint32_t end = v.end;
  if (v.format == 0 && (v.end & 0xF) <= 1) end = v.end + 2;
  if (v.current != end) {
    v.current += 1;
  } else if (v.looping) {
    v.current = v.loop_start;
    if (v.format == 0) {
      v.pred_scale = v.loop_pred_scale;
      if (v.type == 0) {
        v.yn1 = v.loop_yn1;
        v.yn2 = v.loop_yn2;
      }
    }
  } else {
    v.playing = false;
  }
  return value;
}

void produce(Voice& v, const std::uint8_t* base, float out[kFrameSamples]) {
  for (int j = 0; j < kFrameSamples; ++j) {
    if (!v.src_on) {
      out[j] = v.playing ? fetch(v, base) : 0.0f;
      continue;
    }
    if (!v.next_valid) {
      v.next = v.playing ? fetch(v, base) : 0.0f;
      v.next_valid = true;
    }
    out[j] = v.previous + (static_cast<float>(v.position) * (1.0f / 65536.0f)) * (v.next - v.previous);
    v.position += v.ratio;
    if (v.position >= 0x10000 && v.playing) {
      while (v.position >= 0x10000) {
        v.position -= 0x10000;
        v.previous = v.next;
        v.next = v.playing ? fetch(v, base) : 0.0f;
      }
    }
    if (v.position >= 0x10000 && !v.playing) {
      v.previous = (v.position >> 16) == 1 ? v.next : 0.0f;
      v.position &= 0xFFFF;
      v.next = 0;
    }
  }
}

void shape(Voice& v, float s[kFrameSamples]) {
  for (int j = 0; j < kFrameSamples; ++j) {
    v.volume += v.volume_delta;
    s[j] *= v.volume;
  }
  if (v.lpf_on) {
    // One-pole low-pass: the coefficients of AXComputeLpfCoefs (a0 + b0 = 1)
    // are made for y = a0 x + b0 y, which passes DC.
    for (int j = 0; j < kFrameSamples; ++j) {
      v.lpf_y = v.a0 * s[j] + v.b0 * v.lpf_y;
      // A state that ran off (an infinite input, or a record written with
      // no sound coefficients) starts again from silence instead of
      // silencing the whole bus for the rest of the run.
      if (!std::isfinite(v.lpf_y)) v.lpf_y = 0;
      s[j] = v.lpf_y;
    }
  }
}

bool tv_audible(const Voice& v) {
  for (int c = 0; c < 6; ++c) {
    if (v.tv[c][0].volume != 0 || v.tv[c][0].delta != 0) return true;
  }
  return false;
}

void mix_entry(MixEntry& e, const float s[kFrameSamples], float bus[kFrameSamples], float& peak) {
  for (int j = 0; j < kFrameSamples; ++j) {
    e.volume += e.delta;
    float x = s[j] * e.volume;
    bus[j] += x;
    if (g_log) peak = std::max(peak, std::fabs(x));
  }
}

}  // namespace

// Defined for every float: NaN gives 0, infinities the soft limit's bound.
std::int16_t to_s16(float x) {
  if (std::isnan(x)) return 0;
  float a = std::fabs(x);
  if (a > 20000.0f) {
    // The limit of the curve for a huge input is 32767; inf / inf would be NaN.
    if (std::isinf(a)) {
      a = 32767.0f;
    } else {
      float over = a - 20000.0f;
      a = 20000.0f + over / (over / 12767.0f + 1.0f);
    }
    x = x < 0 ? -a : a;
  }
  x = std::clamp(x, -32768.0f, 32767.0f);
  return static_cast<std::int16_t>(x);
}

namespace {

void frame_thread() {
  os::name_host_thread("ax mixer");
  std::uint8_t* base = os::rt().memory->base;
  auto t = std::chrono::steady_clock::now();
  std::int16_t out[2 * kFrameSamples];
  for (;;) {
    if (!g_running.load()) {
      std::lock_guard<std::mutex> g(g_thread_m);
      if (!g_running.load()) {
        g_thread_alive = false;
        return;
      }
    }
    bool timed = true;
    if (g_stream) {
      int queued = SDL_GetAudioStreamQueued(g_stream);
      if (queued >= kQueueHigh) {
        sleep_ns(1000000);
        continue;
      }
      // A failed query paces by time instead of running flat out.
      timed = queued < 0;
    }
    if (timed) {
      t += std::chrono::milliseconds(3);
      auto now = std::chrono::steady_clock::now();
      if (t > now) sleep_ns(std::chrono::duration_cast<std::chrono::nanoseconds>(t - now).count());
    }
    std::uint32_t callback = mix_frame(base, out);
    if (g_stream) SDL_PutAudioStreamData(g_stream, out, sizeof out);
    dump_frame(out);
    if (callback != 0) {
      ppc::Context ctx;
      std::memset(&ctx, 0, sizeof ctx);
      ctx.gpr[1] = kStackTop - 32;
      os::run_guest_callback([&] { ppc::call_indirect(ctx, base, callback); });
    }
  }
}

}  // namespace

std::uint32_t mix_frame(std::uint8_t* base, std::int16_t out[2 * kFrameSamples]) {
  float bus[6][kFrameSamples] = {};
  float s[kFrameSamples];
  std::uint32_t tv_list[kVoices];
  int tv_count = 0;
  std::uint32_t callback;
  {
    std::lock_guard<std::recursive_mutex> g(voice_mutex());
    Voice* v = voices();
    for (int i = 0; i < kVoices; ++i) {
      if (v[i].in_use && v[i].playing && tv_audible(v[i])) tv_list[tv_count++] = v[i].data;
    }
    for (int i = 0; i < kVoices; ++i) {
      Voice& voice = v[i];
      if (!voice.in_use || !voice.playing) continue;
      produce(voice, base, s);
      shape(voice, s);
      if (tv_audible(voice)) {
        for (int c = 0; c < 6; ++c) {
          MixEntry& e = voice.tv[c][0];
          if (e.volume != 0 || e.delta != 0) mix_entry(e, s, bus[c], voice.peak);
        }
      } else if (std::find(tv_list, tv_list + tv_count, voice.data) == tv_list + tv_count) {
        mix_entry(voice.drc[0], s, bus[0], voice.peak);
        mix_entry(voice.drc[1], s, bus[1], voice.peak);
      }
      voice.frames += 1;
      if (!voice.playing) log_voice(i, "ended");
      write_mirror(base, i);
    }
    callback = frame_callback_locked();
  }
  const float k7 = 0.7071f, k8 = 0.8f;
  for (int j = 0; j < kFrameSamples; ++j) {
    float l = (bus[0][j] + k7 * bus[4][j] + k7 * bus[2][j]) * k8;
    float r = (bus[1][j] + k7 * bus[4][j] + k7 * bus[3][j]) * k8;
    out[2 * j] = to_s16(l);
    out[2 * j + 1] = to_s16(r);
  }
  return callback;
}

void dump_frame(const std::int16_t frame[2 * kFrameSamples]) {
  std::lock_guard<std::mutex> g(g_wav_m);
  if (!g_wav.is_open()) return;
  const std::size_t size = sizeof(std::int16_t) * 2 * kFrameSamples;
  if (!g_wav.write(bytes_of(frame, size))) {
    // The disk is full or the file may not grow (the write said so on
    // standard error): the dump ends, and a dump without any frame is
    // removed. The stream takes no write after a failed one, so the header
    // is brought to the frames the file holds through the file opened anew;
    // it lies within the file, so it needs no room.
    g_wav.finish(g_wav_bytes > 0);
    fs::StreamFile again;
    if (g_wav_bytes > 0 && again.open(g_wav_path, fs::StreamFile::Mode::append)) {
      std::uint8_t h[44];
      wav_header(h, g_wav_bytes);
      again.write_at(0, bytes_of(h, sizeof h));
    }
    return;
  }
  g_wav_bytes += size;
  if ((g_wav_bytes / size) % 64 == 0) rewrite_wav_header_locked();
}

void open_outputs(bool output) {
  if (const char* path = std::getenv("ZORV_AUDIO_WAV"); path && *path) {
    std::lock_guard<std::mutex> g(g_wav_m);
    open_wav_locked(path);
  }
  if (output) {
    const char* a = std::getenv("ZORV_AUDIO");
    if (!(a && std::strcmp(a, "0") == 0)) {
      if (!SDL_InitSubSystem(SDL_INIT_AUDIO)) {
        std::fprintf(stderr, "audio: SDL_InitSubSystem: %s (running silent)\n", SDL_GetError());
      } else {
        SDL_AudioSpec spec{SDL_AUDIO_S16LE, 2, 32000};
        g_stream = SDL_OpenAudioDeviceStream(SDL_AUDIO_DEVICE_DEFAULT_PLAYBACK, &spec, nullptr, nullptr);
        if (!g_stream) {
          std::fprintf(stderr, "audio: no output device: %s (running silent)\n", SDL_GetError());
        } else {
          SDL_ResumeAudioStreamDevice(g_stream);
        }
      }
    }
  }
  const char* log = std::getenv("ZORV_AX_LOG");
  g_log = log && std::strcmp(log, "1") == 0;
}

void start_mixing() {
  std::lock_guard<std::mutex> g(g_thread_m);
  g_running = true;
  if (g_thread_alive) return;  // the running thread goes on
  os::HostThread t;
  if (t.start(frame_thread)) {
    g_thread_alive = true;
    t.detach();
  }
}

void stop_mixing() { g_running = false; }
bool mixing() {
  std::lock_guard<std::mutex> g(g_thread_m);
  return g_thread_alive;
}
bool stream_open() { return g_stream != nullptr; }
std::uint64_t wav_bytes() {
  std::lock_guard<std::mutex> g(g_wav_m);
  return g_wav_bytes;
}

void log_voice(int i, const char* event) {
  const Voice& v = voices()[i];
  if (!g_log || v.frames == 0) return;
  char line[1024];
  int n = std::snprintf(line, sizeof line, "ax: voice %2d %s after %u frames: data %08X type %u ve %.3f%+.5f", i, event,
                        v.frames, v.data, v.format, static_cast<double>(v.volume),
                        static_cast<double>(v.volume_delta));
  auto append = [&](const char* fmt, auto... args) {
    if (n >= 0 && static_cast<std::size_t>(n) < sizeof line) {
      n += std::snprintf(line + n, sizeof line - static_cast<std::size_t>(n), fmt, args...);
    }
  };
  for (int c = 0; c < 6; ++c) {
    const MixEntry& e = v.tv[c][0];
    if (e.volume != 0 || e.delta != 0) append(" tv%d %.3f%+.5f", c, static_cast<double>(e.volume), static_cast<double>(e.delta));
  }
  for (int b = 1; b < 4; ++b) {
    for (int c = 0; c < 6; ++c) {
      if (v.tv[c][b].volume != 0) append(" aux%d.%d %.3f", b, c, static_cast<double>(v.tv[c][b].volume));
    }
  }
  for (int d = 0; d < 2; ++d) {
    if (v.drc[d].volume != 0 || v.drc[d].delta != 0) append(" drc%d %.3f", d, static_cast<double>(v.drc[d].volume));
  }
  append(" peak %.0f\n", static_cast<double>(v.peak));
  std::fputs(line, stdout);
}

void finish_wav_dump() {
  std::lock_guard<std::mutex> g(g_wav_m);
  rewrite_wav_header_locked();
}

}  // namespace zorv::audio
