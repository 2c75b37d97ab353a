// Test environment of the GX2 front end: guest memory and the runtime from
// the OS test environment, the gx2 imports registered with pacing off, and a
// recording renderer installed in place of the Vulkan one.
#pragma once

#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "gfx/gx2.h"
#include "gfx/gx2_internal.h"
#include "tests/os/os_env.h"

namespace zorv::test {

// Guest areas of the GX2 tests inside the committed scratch area.
inline constexpr std::uint32_t kGx2Data = kScratch + 0x80000u;

struct MockRenderer : gfx::Renderer {
  struct Draw {
    gfx::DrawState state;
    gfx::DrawCall call;
  };
  mutable std::mutex m;  // draws may come from several threads in the thread tests
  std::vector<Draw> draws;
  std::vector<std::string> calls;
  std::function<void()> on_draw;  // runs inside draw, state lock held
  bool record_state = true;
  bool gpu_image = false;  // end_frame returns an image
  std::vector<std::uint8_t> tv;
  std::uint32_t tv_w = 0, tv_h = 0;
  bool tracing = false;
  std::string trace_text;
  std::size_t draw_count = 0;

  void note(std::string s) {
    std::lock_guard lock(m);
    calls.push_back(std::move(s));
  }
  bool clear_color(gfx::GuestSurface const&, float const*) override {
    note("clear_color");
    return true;
  }
  bool clear_depth_stencil(gfx::GuestSurface const&, float, std::uint32_t, std::uint32_t) override {
    note("clear_depth_stencil");
    return true;
  }
  bool copy_surface(gfx::GuestSurface const&, std::uint32_t, gfx::GuestSurface const&, std::uint32_t) override {
    note("copy_surface");
    return true;
  }
  bool scan_out(gfx::GuestSurface const&, bool) override {
    note("scan_out");
    return true;
  }
  void set_gamepad_view(int v) override { note("set_gamepad_view " + std::to_string(v)); }
  void draw(gfx::DrawState const& s, gfx::DrawCall const& c) override {
    {
      std::lock_guard lock(m);
      ++draw_count;
      if (record_state) draws.push_back({s, c});
    }
    if (on_draw) on_draw();
  }
  gfx::FrameImage end_frame() override {
    note("end_frame");
    if (!gpu_image) return {};
    return {reinterpret_cast<VkImage>(std::uintptr_t{0x1000}), tv_w, tv_h};
  }
  bool read_tv(std::vector<std::uint8_t>& rgba, std::uint32_t& w, std::uint32_t& h) override {
    note("read_tv");
    rgba = tv;
    w = tv_w;
    h = tv_h;
    return !tv.empty();
  }
  std::uint32_t target_address = 0;  // read_target answers for this address with a 1x1 picture
  bool read_target(std::uint32_t address, std::vector<std::uint8_t>& rgba, std::uint32_t& w,
                   std::uint32_t& h) override {
    note("read_target");
    if (address != target_address || address == 0) return false;
    rgba = {1, 2, 3, 4};
    w = h = 1;
    return true;
  }
  std::string stats() const override { return "mock renderer stats"; }
  mutable std::atomic<int> range_queries{0};
  std::vector<gfx::TargetRange> ranges;
  std::vector<gfx::TargetRange> target_ranges() const override {
    ++range_queries;
    return ranges;
  }
  void set_trace(bool on) override {
    tracing = on;
    note(on ? "set_trace 1" : "set_trace 0");
  }
  std::string take_trace() override { return std::move(trace_text); }
  std::size_t precompile(std::function<void(std::size_t, std::size_t)> const& progress) override {
    if (progress) progress(3, 3);
    return 3;
  }
  void save_caches() override { note("save_caches"); }
  void set_effects(bool, bool, bool, bool, bool) override { note("set_effects"); }
  void set_texture_packs(bool) override { note("set_texture_packs"); }
  void set_texture_dump(bool) override { note("set_texture_dump"); }
  std::uint64_t texture_dumps() const override { return 7; }

  std::size_t count(std::string const& what) {
    std::lock_guard lock(m);
    std::size_t n = 0;
    for (auto const& c : calls) n += c == what;
    return n;
  }
};

// Registers the gx2 imports once (unpaced), then installs a fresh mock
// renderer and returns it; the frame log is emptied by one frame end.
inline MockRenderer* gx2_env(bool with_renderer = true) {
  os_env();
  static bool registered = [] {
    setenv("ZORV_FPS", "max", 1);
    gfx::register_gx2(os::rt());
    return true;
  }();
  (void)registered;
  gfx::install_renderer(nullptr);
  call("gx2.GX2SwapScanBuffers", {});
  call("gx2.GX2SwapScanBuffers", {});  // the last frame's log is empty too
  if (!with_renderer) return nullptr;
  auto mock = std::make_unique<MockRenderer>();
  MockRenderer* raw = mock.get();
  gfx::install_renderer(std::move(mock));
  return raw;
}

// Calls an import with float arguments in f1 upward after the integer ones.
inline ppc::Context call_f(const char* name, std::initializer_list<std::uint32_t> args,
                           std::initializer_list<double> fargs) {
  ppc::Context c = fresh_context();
  int i = 1;
  for (double d : fargs) c.fpr[i++].ps0 = d;
  return call(name, args, c);
}

inline void put32(std::uint32_t at, std::uint32_t v) { ppc::store32(gbase(), at, v); }
inline std::uint32_t get32(std::uint32_t at) { return ppc::load32(gbase(), at); }

}  // namespace zorv::test
