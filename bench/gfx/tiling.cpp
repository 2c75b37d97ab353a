// detile and retile of a 1280x720 32-bit macro-tiled surface in MB/s, beside
// memcpy of the same bytes. The offset table is built once (its build time
// is printed too); every pass after it is an indexed copy. Goal: both at
// least 0.25x memcpy.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "bench/gfx/bench_timing.h"
#include "gfx/tiling.h"

using zorv::bench::mb_per_s;
using zorv::bench::seconds_since;

int main() {
  zorv::gfx::SurfaceLevel const level{1280, 720, 32, 4, 1280, 0x0D0300, 0};
  std::size_t const bytes = std::size_t{1280} * 720 * 4;
  constexpr int kPasses = 200;

  auto t0 = std::chrono::steady_clock::now();
  std::size_t const span = zorv::gfx::tiled_span(level);
  double build_ms = seconds_since(t0) * 1e3;
  if (span != bytes) {
    std::fprintf(stderr, "tiling: unexpected span %zu of a %zu-byte surface\n", span, bytes);
    return 1;
  }
  std::vector<std::uint8_t> tiled(bytes), linear(bytes), copy(bytes);
  for (std::size_t i = 0; i < bytes; ++i) tiled[i] = static_cast<std::uint8_t>(i * 31 + (i >> 11));

  double memcpy_mb = mb_per_s(bytes, kPasses, [&] { std::memcpy(copy.data(), tiled.data(), bytes); });
  double detile_mb = mb_per_s(bytes, kPasses, [&] { zorv::gfx::detile(tiled.data(), linear.data(), level); });
  double retile_mb = mb_per_s(bytes, kPasses, [&] { zorv::gfx::retile(linear.data(), copy.data(), level); });
  if (copy != tiled) {
    std::fprintf(stderr, "tiling: retile did not give back the tiled bytes\n");
    return 1;
  }
  std::printf("tiling: 1280x720 32-bit macro-tiled surface (%.1f MB), %d passes each; offset table built in %.1f ms\n",
              static_cast<double>(bytes) / 1e6, kPasses, build_ms);
  std::printf("tiling: memcpy %8.0f MB/s\n", memcpy_mb);
  std::printf("tiling: detile %8.0f MB/s = %.2fx memcpy (goal at least 0.25x)\n", detile_mb, detile_mb / memcpy_mb);
  std::printf("tiling: retile %8.0f MB/s = %.2fx memcpy (goal at least 0.25x)\n", retile_mb, retile_mb / memcpy_mb);
  return 0;
}
