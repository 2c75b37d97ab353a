// Draws per second through the GX2 handlers (state lock, draw-log row and
// event line, renderer call) with a renderer that only counts, beside a bare
// lock, append and unlock loop of the same row; one frame end per 1000 draws.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/guest_memory.h"
#include "gfx/gx2.h"
#include "gfx/gx2_records.h"
#include "os/runtime.h"
#include "ppc/call_layer.h"
#include "ppc/guest.h"

namespace {

using zorv::gfx::DrawCall;
using zorv::gfx::DrawState;
using zorv::gfx::FrameImage;
using zorv::gfx::GuestSurface;

// Measures how many draws per second the GX2 front end handles when the renderer behind it does
// almost no work. main installs the counting renderer, resolves the guest imports to host
// functions, then times three runs through them: draws alone, draws after two state calls, and
// draws from two threads. Arguments travel in the registers of a guest Context, as translated code
// would pass them. A last run without the handlers gives the cost of the lock and the appends to
// compare with.
struct CountingRenderer : zorv::gfx::Renderer {
  std::uint64_t draws = 0;
  bool clear_color(GuestSurface const&, float const*) override { return true; }
  bool clear_depth_stencil(GuestSurface const&, float, std::uint32_t, std::uint32_t) override { return true; }
  bool copy_surface(GuestSurface const&, std::uint32_t, GuestSurface const&, std::uint32_t) override { return true; }
  bool scan_out(GuestSurface const&, bool) override { return true; }
  void set_gamepad_view(int) override {}
  // The total sums vertex counts, not calls: a draw of 3 vertices adds 3, and one more if its
  // state carries attribute streams.
  void draw(DrawState const& s, DrawCall const& c) override { draws += c.count + (s.attribs.empty() ? 0 : 1); }
  FrameImage end_frame() override { return {}; }
  bool read_tv(std::vector<std::uint8_t>&, std::uint32_t&, std::uint32_t&) override { return false; }
  bool read_target(std::uint32_t, std::vector<std::uint8_t>&, std::uint32_t&, std::uint32_t&) override {
    return false;
  }
  std::string stats() const override { return {}; }
  std::vector<zorv::gfx::TargetRange> target_ranges() const override { return {}; }
  void set_trace(bool) override {}
  std::string take_trace() override { return {}; }
  std::size_t precompile(std::function<void(std::size_t, std::size_t)> const&) override { return 0; }
  void save_caches() override {}
  void set_effects(bool, bool, bool, bool, bool) override {}
  void set_texture_packs(bool) override {}
  void set_texture_dump(bool) override {}
  std::uint64_t texture_dumps() const override { return 0; }
};

// Keep this a multiple of kPerFrame: 2,000,000 draws make 2000 whole frames, so the
// single-threaded runs end on a frame end and leave no open frame to the next run.
constexpr int kDraws = 2'000'000;
constexpr int kPerFrame = 1000;

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main() {
  auto* mem = new zorv::core::GuestMemory();
  if (!mem->commit(0x02000000u, 0x100000u) || !mem->commit(0x60000000u, 0x100000u)) {
    std::fprintf(stderr, "gx2_draws: cannot commit guest memory\n");
    return 1;
  }
  zorv::os::Runtime& rt = zorv::os::rt();
  rt.memory = mem;
  setenv("ZORV_FPS", "max", 1);
  zorv::gfx::register_gx2(rt);
  auto renderer = std::make_unique<CountingRenderer>();
  // The raw pointer is taken before the move, because install_renderer receives the ownership and
  // the total is still read for the report.
  CountingRenderer* counting = renderer.get();
  zorv::gfx::install_renderer(std::move(renderer));

  std::uint8_t* base = mem->base;
  auto draw = zorv::ppc::resolve_import("gx2.GX2DrawEx");
  auto viewport = zorv::ppc::resolve_import("gx2.GX2SetViewport");
  auto shader = zorv::ppc::resolve_import("gx2.GX2SetVertexShader");
  auto swap = zorv::ppc::resolve_import("gx2.GX2SwapScanBuffers");
  zorv::ppc::Context c{};
  // The guest stack pointer lies 0x100 bytes below the end of the second committed block,
  // 0x60000000 to 0x60100000.
  c.gpr[1] = 0x600FFF00u;

  // Draws alone.
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kDraws; ++i) {
    // The argument registers are volatile in the PowerPC calling convention, so they are loaded
    // again before each call instead of once before the loop.
    c.gpr[3] = 4, c.gpr[4] = 3, c.gpr[5] = 0, c.gpr[6] = 1;
    draw(c, base);
    if (i % kPerFrame == kPerFrame - 1) swap(c, base);
  }
  double draw_s = seconds_since(t0);

  // Each draw after two state calls.
  t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kDraws; ++i) {
    // The width runs through 1280 to 1287 and starts over, so each viewport call differs from the
    // one before; the shader address below likewise cycles through four values, 0x100 apart.
    c.fpr[3].ps0 = 1280 + (i & 7);
    viewport(c, base);
    c.gpr[3] = 0x02000000u + 0x100u * static_cast<std::uint32_t>(i & 3);
    shader(c, base);
    c.gpr[3] = 4, c.gpr[4] = 3, c.gpr[5] = 0, c.gpr[6] = 1;
    draw(c, base);
    if (i % kPerFrame == kPerFrame - 1) swap(c, base);
  }
  double state_s = seconds_since(t0);

  // Two guest threads drawing at once.
  t0 = std::chrono::steady_clock::now();
  // Each worker needs its own registers and a stack of its own, here 0x1000 bytes apart. Only one
  // of them ends frames, after every 500 of its own draws, which at equal pace comes to about 1000
  // draws per frame.
  auto worker = [&](bool ends_frames) {
    zorv::ppc::Context w{};
    w.gpr[1] = ends_frames ? 0x600FF000u : 0x600FE000u;
    for (int i = 0; i < kDraws / 2; ++i) {
      w.gpr[3] = 4, w.gpr[4] = 3, w.gpr[5] = 0, w.gpr[6] = 1;
      draw(w, base);
      if (ends_frames && i % (kPerFrame / 2) == kPerFrame / 2 - 1) swap(w, base);
    }
  };
  std::thread a(worker, true), b(worker, false);
  a.join();
  b.join();
  double two_s = seconds_since(t0);
  // The second worker may still have drawn after the last frame end of the first, so that
  // remainder is closed here, outside the measured time.
  swap(c, base);

  // The bare loop: lock, append the row and its event line, unlock.
  std::mutex m;
  std::vector<zorv::gfx::DrawInfo> rows;
  std::vector<std::string> events;
  std::uint64_t sink = 0;
  t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kDraws; ++i) {
    // The guard lives until the end of the loop body, so each row takes one lock and one unlock,
    // and the clearing every 1000 rows also happens under the lock.
    std::lock_guard lock(m);
    zorv::gfx::DrawInfo row;
    row.mode = 4;
    row.count = 3;
    events.push_back("draw " + std::to_string(rows.size()));
    rows.push_back(row);
    if (rows.size() == kPerFrame) {
      sink += rows.size();
      rows.clear();
      events.clear();
    }
  }
  double bare_s = seconds_since(t0);

  std::printf("gx2_draws: %d draws per run, a frame end every %d draws\n", kDraws, kPerFrame);
  std::printf("  GX2DrawEx through the handlers:             %8.2f M draws/s\n", kDraws / draw_s / 1e6);
  std::printf("  GX2SetViewport + GX2SetVertexShader + draw: %8.2f M draws/s\n", kDraws / state_s / 1e6);
  std::printf("  GX2DrawEx on two threads at once:           %8.2f M draws/s\n", kDraws / two_s / 1e6);
  std::printf("  bare lock, row and event append, unlock:    %8.2f M rows/s\n", kDraws / bare_s / 1e6);
  std::printf("  (renderer saw %llu vertices; %llu rows in the bare loop)\n",
              static_cast<unsigned long long>(counting->draws), static_cast<unsigned long long>(sink));
  // _Exit flushes no stdio buffers and runs no static destructors, so the report is flushed and
  // the front end shut down by hand first.
  std::fflush(stdout);
  zorv::gfx::shutdown_gx2();
  std::_Exit(0);
}
