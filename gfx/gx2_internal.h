// State shared by the files of the GX2 front end: the GX2 state lock and its
// discipline, the draw state and draw log, the counters, and the handlers
// that the registration table names from other files.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "gfx/gx2.h"
#include "gfx/gx2_records.h"
#include "gfx/renderer.h"
#include "ppc/context.h"

namespace zorv::os {
struct Runtime;
}

namespace zorv::gfx::detail {

using u8 = std::uint8_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;

// The GX2 state lock, a plain mutex; t_state_locked marks it as held by this
// thread through StateLock, so that handlers run by a display-list replay do
// not lock again.
extern std::mutex g_state_m;
extern constinit thread_local bool t_state_locked;

class StateLock {
 public:
  StateLock() {
    if (!t_state_locked) {
      g_state_m.lock();
      t_state_locked = true;
      took_ = true;
    }
  }
  ~StateLock() {
    if (took_) {
      t_state_locked = false;
      g_state_m.unlock();
    }
  }
  StateLock(StateLock const&) = delete;
  StateLock& operator=(StateLock const&) = delete;

 private:
  bool took_ = false;
};

extern std::unique_ptr<Renderer> g_renderer;
// The launcher-side calls and the precompile step reach the renderer without
// the state lock; they hold this shared while they use it, and the renderer is
// replaced or destroyed only with it held exclusively (after the state lock).
extern std::shared_mutex g_renderer_life;
extern DrawState g_ds;

// Draw-log side record.
extern u32 g_vs, g_ps, g_fs, g_gs;
extern u32 g_color[8];
extern u32 g_depth_buffer;
extern u32 g_tex[16];
extern u32 g_attribs;
extern float g_viewport[4];
extern u32 g_shader_mode;

extern std::atomic<u64> g_timestamp;
extern std::chrono::steady_clock::time_point const g_boot;

// Counters (read at exit without the lock, so atomic).
extern std::atomic<u64> g_total_draws, g_total_clears, g_total_copies, g_replayed;
extern std::atomic<u64> g_ns_clear, g_ns_copy, g_ns_scan;

// Draw log and event lines: the frame being built and the frame that ended
// last. Under the state lock.
extern std::vector<DrawInfo> g_frame_draws, g_last_draws;
extern std::vector<std::string> g_frame_events, g_last_events;
extern std::atomic<std::size_t> g_last_draw_count;  // g_last_draws.size(), for the exit report
extern std::string g_trace;
// The TV picture (RGBA8 rows, top first); under the state lock. The sizes are
// atomic for the exit report.
extern std::vector<u8> g_tv_image;
extern std::atomic<u32> g_tv_w, g_tv_h;

// Frame end and pacing.
extern std::atomic<u32> g_swap_count;
extern std::atomic<u32> g_swap_interval;
extern double g_target_fps;
extern std::set<u32> g_dump_frames;  // under the state lock
extern bool g_watch_targets;

// Reads ZORV_DUMP_FRAME, ZORV_WATCH_TARGETS and ZORV_FPS and prints the
// pacing line.
void read_frame_environment(os::Runtime& rt);

// The readers of those variables. ZORV_DUMP_FRAME: frame numbers read with
// strtoul (base 10), one separator character after each, into frames.
// ZORV_DUMP_TARGET: a guest address read with strtoul (base 16); false when
// there is none or it does not fit 32 bits. ZORV_FPS other than "game" and
// "max": strtod's value when above 0, else -1 (unlimited).
void parse_dump_frames(std::string_view text, std::set<u32>& frames);
bool parse_dump_target(std::string_view text, u32& address);
double parse_fps(std::string_view text);

// The GPU clock: ticks (62,156,250 per second) since g_boot.
u64 gpu_ticks();

// The pacing period of GX2SwapScanBuffers in nanoseconds (0: no pacing).
std::int64_t pacing_period_ns();

// Appends one event line of the frame being built (state lock held).
void add_event(std::string line);

// Display lists: records the call into this thread's open list and returns
// true, or returns false when the thread has none.
bool record_call(ppc::GuestFunction handler, ppc::Context& ctx, u8* base);

template <ppc::GuestFunction H>
void recordable(ppc::Context& ctx, u8* base) {
  if (!record_call(H, ctx, base)) H(ctx, base);
}

// For tests: the number of spare command vectors in the pool, and the
// capacity of this thread's open recording (0 without one).
std::size_t spare_cmd_lists();
std::size_t open_list_capacity();

// Handlers defined in the other files of the front end.
void hle_gx2_GX2SetSwapInterval(ppc::Context& ctx, u8* base);
void hle_gx2_GX2GetSwapInterval(ppc::Context& ctx, u8* base);
void hle_gx2_GX2WaitForVsync(ppc::Context& ctx, u8* base);
void hle_gx2_GX2GetSwapStatus(ppc::Context& ctx, u8* base);
void hle_gx2_GX2SwapScanBuffers(ppc::Context& ctx, u8* base);
void hle_gx2_GX2BeginDisplayListEx(ppc::Context& ctx, u8* base);
void hle_gx2_GX2EndDisplayList(ppc::Context& ctx, u8* base);
void hle_gx2_GX2DirectCallDisplayList(ppc::Context& ctx, u8* base);
void hle_gx2_GX2ClearColor(ppc::Context& ctx, u8* base);
void hle_gx2_GX2ClearDepthStencilEx(ppc::Context& ctx, u8* base);
void hle_gx2_GX2CopySurface(ppc::Context& ctx, u8* base);
void hle_gx2_GX2CopyColorBufferToScanBuffer(ppc::Context& ctx, u8* base);
void hle_gx2_GX2CalcSurfaceSizeAndAlignment(ppc::Context& ctx, u8* base);
void hle_gx2_GX2GetSurfaceMipPitch(ppc::Context& ctx, u8* base);
void hle_gx2_GX2CalcDepthBufferHiZInfo(ppc::Context& ctx, u8* base);
void hle_gx2_GX2AllocateTilingApertureEx(ppc::Context& ctx, u8* base);
void hle_gx2_GX2FreeTilingAperture(ppc::Context& ctx, u8* base);

// Completes the layout words of the guest GX2Surface at address.
void calc_surface(u8* base, u32 address);

}  // namespace zorv::gfx::detail
