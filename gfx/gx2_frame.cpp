// Frame end (GX2SwapScanBuffers), pacing, the swap calls, frame dumps, and
// the exit-time entry points.
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "core/guest_memory.h"
#include "core/numbers.h"
#include "fs/host_file.h"
#include "gfx/gamepad_view.h"
#include "gfx/gx2.h"
#include "gfx/gx2_internal.h"
#include "gfx/text_printf.h"
#include "gfx/vk/presenter.h"
#include "os/runtime.h"
#include "ppc/guest.h"

namespace zorv::gfx::detail {

std::atomic<u32> g_swap_count{0};
std::atomic<u32> g_swap_interval{1};
double g_target_fps = 0;
std::set<u32> g_dump_frames;
bool g_watch_targets = false;

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::int64_t kVsyncNs = 16'667'000;
constexpr std::int64_t kMaxPeriodNs = 10'000'000'000;  // a frame never waits longer than this

// Guards the two deadlines; the sleep itself runs without it.
std::mutex g_pace_m;

void sleep_until(Clock::time_point deadline) {
  auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
  timespec req{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  timespec rem{};
  while (nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
}

// Moves deadline on by period; a late frame restarts the schedule at now.
Clock::time_point advance(Clock::time_point& deadline, std::int64_t period) {
  std::lock_guard lock(g_pace_m);
  deadline += std::chrono::nanoseconds(period);
  auto now = Clock::now();
  if (deadline < now) deadline = now;
  return deadline;
}

void pace() {
  if (g_target_fps < 0) return;
  static Clock::time_point next_flip = Clock::now();
  sleep_until(advance(next_flip, pacing_period_ns()));
}

// A swap at the frame limit keeps its guest thread here until the run ends
// (the main loop sees frame_limit_hit and ends the process), so that no
// frame past the limit is counted, drawn or dumped.
[[noreturn]] void hold_until_end() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// Paces when the swap handler leaves, by any path, after the state lock is
// released.
struct PaceAtExit {
  PaceAtExit() = default;
  PaceAtExit(PaceAtExit const&) = delete;
  PaceAtExit& operator=(PaceAtExit const&) = delete;
  ~PaceAtExit() {
    if (hold) hold_until_end();
    pace();
  }
  bool hold = false;  // the frame limit was reached: keep the thread here
};

std::string draws_file_text(u32 d) {
  std::string out;
  out += text_printf("frame %u: %zu draws, TV image %ux%u\n", d, g_last_draws.size(), g_tv_w.load(), g_tv_h.load());
  for (std::string const& e : g_last_events) {
    out += e;
    out += '\n';
  }
  out += g_trace;
  out +=
      "#  mode count first inst idx  vs        vs_prog/size        ps        ps_prog/size        fetch     color0    "
      "depth     tex0      ntex attribs   viewport\n";
  int i = 0;
  for (DrawInfo const& r : g_last_draws) {
    auto fl = [&](int k) { return static_cast<double>(std::bit_cast<float>(r.viewport[k])); };
    out += text_printf("%-3d %4u %5u %5u %4u %3u  %08X  %08X/%-6X  %08X  %08X/%-6X  %08X  %08X  %08X  %08X  %4u %08X  "
                       "%.0f,%.0f %.0fx%.0f\n",
                       i++, r.mode, r.count, r.first, r.instances, r.indexed ? r.index_type : 0, r.vs, r.vs_program,
                       r.vs_size, r.ps, r.ps_program, r.ps_size, r.fetch, r.color0, r.depth, r.tex0, r.ntex, r.attribs,
                       fl(0), fl(1), fl(2), fl(3));
  }
  return out;
}

// The frame dump of frame d, under the state lock.
void frame_dump(u32 d, FrameImage const& image) {
  if (image.image != VK_NULL_HANDLE && g_renderer) {
    std::vector<u8> rgba;
    u32 w = 0, h = 0;
    // Only a read-back that succeeded and holds the whole picture replaces the
    // CPU picture.
    if (g_renderer->read_tv(rgba, w, h) && rgba.size() >= std::uint64_t{w} * h * 4) {
      g_tv_image = std::move(rgba);
      g_tv_w = w;
      g_tv_h = h;
    }
  }
  if (g_renderer) g_trace = g_renderer->take_trace();
  std::string base = "build/frame_" + std::to_string(d);
  // A frame without a picture still names both files; a picture that could
  // not be written is reported, never named as dumped.
  const bool picture = g_tv_image.empty() || write_bmp(base + ".bmp", g_tv_image, g_tv_w, g_tv_h);
  if (!picture) std::fprintf(stderr, "frame dump: cannot write %s.bmp\n", base.c_str());
  // Written whole or not at all: a FIFO or a device in the way is refused,
  // a link is replaced (not written through), and a full disk leaves no
  // empty file behind.
  if (zorv::fs::write_file(base + "_draws.txt", draws_file_text(d), zorv::fs::Keeper::program)) {
    if (picture) {
      std::printf("dumped %s.bmp and %s_draws.txt\n", base.c_str(), base.c_str());
    } else {
      std::printf("dumped %s_draws.txt\n", base.c_str());
    }
  } else {
    std::fprintf(stderr, "frame dump: cannot write %s_draws.txt\n", base.c_str());
  }
  if (g_renderer) {
    if (char const* t = std::getenv("ZORV_DUMP_TARGET")) {
      u32 a = 0;
      std::vector<u8> rgba;
      u32 w = 0, h = 0;
      if (parse_dump_target(t, a) && g_renderer->read_target(a, rgba, w, h)) {
        char path[64];
        std::snprintf(path, sizeof path, "build/target_%08X.bmp", a);
        if (write_bmp(path, rgba, w, h)) std::printf("dumped %s\n", path);
      }
    }
  }
}

}  // namespace

// Frame numbers as strtoul reads them in base 10 (white space and a sign
// first; a negative number wraps), kept in 32 bits, each followed by exactly
// one separator character; the list ends where no number can be read.
void parse_dump_frames(std::string_view text, std::set<u32>& frames) {
  std::size_t at = 0;
  while (at < text.size()) {
    NumberRead<u32> const n = c_strtoul32(text.substr(at), 10);
    if (!n.ok()) break;
    frames.insert(n.value);
    at += n.used;
    if (at >= text.size()) break;
    ++at;
  }
}

bool parse_dump_target(std::string_view text, u32& address) {
  NumberRead<unsigned long> const n = c_strtoul(text, 16);
  if (!n.ok() || n.out_of_range || n.value > 0xFFFFFFFFul) return false;
  address = static_cast<u32>(n.value);
  return true;
}

double parse_fps(std::string_view text) {
  double const v = c_strtod(text).value;
  return v > 0 ? v : -1;
}

std::int64_t pacing_period_ns() {
  double fps = g_target_fps;
  if (fps < 0) return 0;
  if (fps > 0) {
    double p = 1.0 / fps * 1e9;
    return p >= static_cast<double>(kMaxPeriodNs) ? kMaxPeriodNs : static_cast<std::int64_t>(p);
  }
  std::uint64_t interval = std::max<u32>(1, g_swap_interval.load());
  std::uint64_t p = interval * static_cast<std::uint64_t>(kVsyncNs);
  return p >= static_cast<std::uint64_t>(kMaxPeriodNs) ? kMaxPeriodNs : static_cast<std::int64_t>(p);
}

void read_frame_environment(os::Runtime& rt) {
  {
    StateLock lock;
    if (char const* v = std::getenv("ZORV_DUMP_FRAME")) parse_dump_frames(v, g_dump_frames);
  }
  g_watch_targets = std::getenv("ZORV_WATCH_TARGETS") != nullptr;
  char const* v = std::getenv("ZORV_FPS");
  if (v == nullptr || *v == 0) {
    // Unset (or exported empty for "display refresh rate"): the display's rate
    // in a window, else the game's swap interval.
    if (rt.presenter != nullptr && rt.presenter->window_handle() != nullptr) {
      double rate = rt.presenter->refresh_rate();
      g_target_fps = rate > 0 ? rate : 60.0;
    } else {
      g_target_fps = 0;
    }
  } else if (std::strcmp(v, "game") == 0) {
    g_target_fps = 0;
  } else if (std::strcmp(v, "max") == 0) {
    g_target_fps = -1;
  } else {
    g_target_fps = parse_fps(v);
  }
  if (g_target_fps > 0) {
    std::printf("frame pacing: %.0f FPS (ZORV_FPS)\n", g_target_fps);
  } else {
    std::printf("frame pacing: %s\n", g_target_fps < 0 ? "unlimited" : "game (swap interval)");
  }
}

void hle_gx2_GX2SetSwapInterval(ppc::Context& c, u8*) { g_swap_interval.store(c.gpr[3]); }
void hle_gx2_GX2GetSwapInterval(ppc::Context& c, u8*) { c.gpr[3] = g_swap_interval.load(); }

void hle_gx2_GX2WaitForVsync(ppc::Context&, u8*) {
  if (g_target_fps != 0) return;
  static Clock::time_point next_vsync = Clock::now();
  sleep_until(advance(next_vsync, kVsyncNs));
}

void hle_gx2_GX2GetSwapStatus(ppc::Context& c, u8* base) {
  u32 swaps = g_swap_count.load();
  u64 ticks = gpu_ticks();
  if (c.gpr[3] != 0) ppc::store32(base, c.gpr[3], swaps);
  if (c.gpr[4] != 0) ppc::store32(base, c.gpr[4], swaps);
  if (c.gpr[5] != 0) ppc::store64(base, c.gpr[5], ticks);
  if (c.gpr[6] != 0) ppc::store64(base, c.gpr[6], ticks);
}

void hle_gx2_GX2SwapScanBuffers(ppc::Context&, u8*) {
  os::Runtime& r = os::rt();
  u32 d = os::count_frame(r);
  if (d == 0) hold_until_end();
  PaceAtExit pacing;
  g_swap_count.fetch_add(1);
  g_timestamp.fetch_add(1);
  {
    StateLock lock;
    std::swap(g_last_draws, g_frame_draws);
    g_frame_draws.clear();
    std::swap(g_last_events, g_frame_events);
    g_frame_events.clear();
    g_last_draw_count.store(g_last_draws.size());
    FrameImage image;
    if (g_renderer) {
      g_renderer->set_gamepad_view(g_gamepad_view.load());
      image = g_renderer->end_frame();
      if (d % 1800 == 0) g_renderer->save_caches();
    }
    if (r.presenter != nullptr) {
      if (image.image != VK_NULL_HANDLE) {
        r.presenter->present_vk_image(image.image, image.width, image.height);
      } else if (!g_tv_image.empty() && g_tv_image.size() >= std::uint64_t{g_tv_w} * g_tv_h * 4) {
        r.presenter->present_image(g_tv_image.data(), g_tv_w, g_tv_h);
      } else {
        r.presenter->present_clear(0.08f, 0.10f, 0.14f);
      }
    }
    if (g_dump_frames.count(d) != 0) frame_dump(d, image);
    if (g_renderer) {
      g_renderer->set_trace(g_dump_frames.count(d + 1) != 0);
      if (g_watch_targets && r.memory != nullptr) {
        for (TargetRange const& t : g_renderer->target_ranges()) r.memory->watch(t.address, t.size, t.address);
      }
    }
  }
  if (r.frame_limit != 0 && d >= r.frame_limit) {
    r.frame_limit_hit.store(true);
    pacing.hold = true;
  }
}

}  // namespace zorv::gfx::detail

namespace zorv::gfx {

using namespace detail;

void dump_next_frame() { dump_frames(1, 0); }

void dump_frames(int n, int step) {
  StateLock lock;
  u32 now = os::rt().frame_count.load();
  for (int i = 0; i < n; ++i) g_dump_frames.insert(now + static_cast<u32>(step) * static_cast<u32>(i) + 2);
}

void save_gx2_caches() {
  StateLock lock;
  if (g_renderer) g_renderer->save_caches();
}

void print_gx2_stats() {
  // At exit a guest thread may still be inside the front end; wait a little
  // for the lock, and leave the renderer's report out if it stays busy.
  bool took = false;
  bool held = t_state_locked;
  if (!held) {
    auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    for (;;) {
      if (g_state_m.try_lock()) {
        took = held = t_state_locked = true;
        break;
      }
      if (std::chrono::steady_clock::now() >= give_up) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  if (held && g_renderer) std::printf("%s\n", g_renderer->stats().c_str());
  if (took) {
    t_state_locked = false;
    g_state_m.unlock();
  }
  std::printf(
      "gx2: %llu draws, %llu clears, %llu surface copies, %llu display-list commands replayed; last frame %zu draws, "
      "TV image %ux%u\n",
      static_cast<unsigned long long>(g_total_draws.load()), static_cast<unsigned long long>(g_total_clears.load()),
      static_cast<unsigned long long>(g_total_copies.load()), static_cast<unsigned long long>(g_replayed.load()),
      g_last_draw_count.load(), g_tv_w.load(), g_tv_h.load());
  std::printf("gx2: CPU surface work %.0f ms clears, %.0f ms copies, %.0f ms scan-out\n",
              static_cast<double>(g_ns_clear.load()) / 1e6, static_cast<double>(g_ns_copy.load()) / 1e6,
              static_cast<double>(g_ns_scan.load()) / 1e6);
}

void precompile_pipelines(std::function<void(std::size_t done, std::size_t total)> const& progress) {
  std::shared_lock life(g_renderer_life);
  if (!g_renderer) return;
  auto t0 = std::chrono::steady_clock::now();
  std::size_t n = g_renderer->precompile(progress);
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (n != 0) std::printf("pipelines: %zu built from earlier runs in %.1f s\n", n, s);
}

bool write_bmp(std::string const& path, std::vector<std::uint8_t> const& rgba, std::uint32_t w, std::uint32_t h) {
  std::uint64_t row = (std::uint64_t{w} * 3 + 3) & ~std::uint64_t{3};
  std::uint64_t data = row * h;
  if (rgba.size() < std::uint64_t{w} * h * 4) return false;
  if (54 + data > 0xFFFFFFFFu || w > 0x7FFFFFFFu || h > 0x7FFFFFFFu) return false;
  std::string file(static_cast<std::size_t>(54 + data), '\0');
  auto* out = reinterpret_cast<u8*>(file.data());
  auto put32 = [&](int at, u32 v) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<u8>(v >> (8 * i));
  };
  out[0] = 'B';
  out[1] = 'M';
  put32(2, static_cast<u32>(54 + data));
  put32(10, 54);
  put32(14, 40);
  put32(18, w);
  put32(22, h);
  out[26] = 1;
  out[28] = 24;
  put32(34, static_cast<u32>(data));
  u8* line = out + 54;
  for (u32 y = h; y-- > 0; line += row) {
    u8 const* src = rgba.data() + std::uint64_t{y} * w * 4;
    for (u32 x = 0; x < w; ++x) {
      line[3 * x + 0] = src[4 * x + 2];
      line[3 * x + 1] = src[4 * x + 1];
      line[3 * x + 2] = src[4 * x + 0];
    }
  }
  return zorv::fs::write_file(path, file, zorv::fs::Keeper::program);
}

}  // namespace zorv::gfx
