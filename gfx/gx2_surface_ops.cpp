// Clears, surface copies and scan-outs as far as the renderer does them, and
// the surface-layout and tiling-aperture calls. The CPU paths on guest memory
// (fills, detile/retile copies, the CPU scan-out), the Latte surface layout
// and the apertures are not built yet: without a renderer these calls log
// and count but leave guest memory as it is, the layout keeps the words the
// game wrote, and no aperture is handed out.
#include <chrono>
#include <cstdio>

#include "gfx/gx2_internal.h"
#include "ppc/guest.h"

namespace zorv::gfx::detail {

namespace {

using Clock = std::chrono::steady_clock;

// Adds the handler's whole run time to its timer on every path.
struct Timer {
  explicit Timer(std::atomic<u64>& t) : total(t) {}
  ~Timer() {
    total.fetch_add(static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count()),
                    std::memory_order_relaxed);
  }
  std::atomic<u64>& total;
  Clock::time_point t0 = Clock::now();
};

// Event lines are cut at 159 characters.
template <typename... A>
void event(char const* fmt, A... args) {
  char line[160];
  std::snprintf(line, sizeof line, fmt, args...);
  add_event(line);
}

}  // namespace

void calc_surface(u8*, u32) {}

void hle_gx2_GX2CalcSurfaceSizeAndAlignment(ppc::Context& c, u8* base) { calc_surface(base, c.gpr[3]); }

void hle_gx2_GX2GetSurfaceMipPitch(ppc::Context& c, u8* base) { c.gpr[3] = ppc::load32(base, c.gpr[3] + 0x3C); }

void hle_gx2_GX2CalcDepthBufferHiZInfo(ppc::Context&, u8*) {}

void hle_gx2_GX2AllocateTilingApertureEx(ppc::Context& c, u8*) { c.gpr[3] = 0; }

void hle_gx2_GX2FreeTilingAperture(ppc::Context&, u8*) {}

// The renderer is called under the state lock like every other renderer
// operation, so that a clear or copy on one guest thread cannot run inside a
// draw on another.
void hle_gx2_GX2ClearColor(ppc::Context& c, u8* base) {
  Timer timer(g_ns_clear);
  GuestSurface s = guest_surface(base, c.gpr[3]);
  if (s.image == 0 || s.imageSize == 0) return;
  float rgba[4] = {static_cast<float>(c.fpr[1].ps0), static_cast<float>(c.fpr[2].ps0),
                   static_cast<float>(c.fpr[3].ps0), static_cast<float>(c.fpr[4].ps0)};
  StateLock lock;
  event("clear color %08X (image %08X) %ux%u fmt %03X tile %u -> (%.3f %.3f %.3f %.3f)", c.gpr[3], s.image, s.width,
        s.height, s.format, s.tileMode, static_cast<double>(rgba[0]), static_cast<double>(rgba[1]),
        static_cast<double>(rgba[2]), static_cast<double>(rgba[3]));
  g_total_clears.fetch_add(1);
  if (g_renderer) g_renderer->clear_color(s, rgba);
}

void hle_gx2_GX2ClearDepthStencilEx(ppc::Context& c, u8* base) {
  Timer timer(g_ns_clear);
  GuestSurface s = guest_surface(base, c.gpr[3]);
  if (s.image == 0 || s.imageSize == 0) return;
  StateLock lock;
  if (g_renderer) g_renderer->clear_depth_stencil(s, static_cast<float>(c.fpr[1].ps0), c.gpr[4] & 0xFF, c.gpr[5]);
}

void hle_gx2_GX2CopySurface(ppc::Context& c, u8* base) {
  Timer timer(g_ns_copy);
  if (c.gpr[4] != 0 || c.gpr[7] != 0) return;
  GuestSurface src = guest_surface(base, c.gpr[3]);
  GuestSurface dst = guest_surface(base, c.gpr[6]);
  if (src.image == 0 || dst.image == 0) return;
  StateLock lock;
  g_total_copies.fetch_add(1);
  event("copy %08X %ux%u fmt %03X slice %u -> %08X %ux%u fmt %03X slice %u", src.image, src.width, src.height,
        src.format, c.gpr[5], dst.image, dst.width, dst.height, dst.format, c.gpr[8]);
  if (g_renderer) g_renderer->copy_surface(src, c.gpr[5], dst, c.gpr[8]);
}

void hle_gx2_GX2CopyColorBufferToScanBuffer(ppc::Context& c, u8* base) {
  Timer timer(g_ns_scan);
  GuestSurface s = guest_surface(base, c.gpr[3]);
  if (s.image == 0 || s.width == 0 || s.height == 0) return;
  u32 target = c.gpr[4];
  if (target != 1 && target != 4) return;
  StateLock lock;
  if (g_renderer && g_renderer->scan_out(s, target == 4)) {
    event(target == 4 ? "scan-out GamePad %08X (image %08X) %ux%u fmt %03X (GPU)"
                      : "scan-out %08X (image %08X) %ux%u fmt %03X (GPU)",
          c.gpr[3], s.image, s.width, s.height, s.format);
  }
}

}  // namespace zorv::gfx::detail
