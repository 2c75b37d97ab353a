// Vertex conversion of a big-endian three-float stream (1M vertices, the
// common position stream) in MB/s of guest bytes, beside a plain loop that
// copies the same bytes swapping every 32-bit word. Goal: at least 0.5x the
// swapping copy.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "bench/gfx/bench_timing.h"
#include "gfx/vk/vk_renderer.h"

using zorv::bench::mb_per_s;

int main() {
  constexpr std::uint32_t kVertices = 1u << 20;
  constexpr std::uint32_t kBase = 64;
  std::size_t const bytes = std::size_t{kVertices} * 12;
  std::vector<std::uint8_t> guest(kBase + bytes);
  for (std::size_t i = 0; i < bytes; ++i) guest[kBase + i] = static_cast<std::uint8_t>(i * 37 + 11);
  std::vector<std::uint8_t> converted(std::size_t{kVertices} * 16);
  std::vector<std::uint32_t> swapped(bytes / 4);

  zorv::gfx::AttribStream st;
  st.format = 17;      // three 32-bit floats
  st.endianSwap = 2;   // big-endian words
  st.mask = 0x00010205;  // x, y, z, one
  zorv::gfx::AttribBuffer const buf{kBase, static_cast<std::uint32_t>(bytes), 12};

  int const passes = 40;
  double const convert = mb_per_s(bytes, passes, [&] {
    zorv::gfx::VkRenderer::convert_stream(guest.data(), &st, &buf, kVertices, false, 0, converted.data(), 16);
  });
  double const swap = mb_per_s(bytes, passes, [&] {
    std::uint8_t const* src = guest.data() + kBase;
    for (std::size_t i = 0; i < swapped.size(); ++i) {
      std::uint32_t w;
      std::memcpy(&w, src + 4 * i, 4);
      swapped[i] = __builtin_bswap32(w);
    }
  });
  std::uint32_t check = 0;
  for (std::size_t i = 0; i < converted.size(); i += 4099) check += converted[i];
  for (std::size_t i = 0; i < swapped.size(); i += 4099) check += swapped[i];
  std::printf("vertex_streams: big-endian float3, %u vertices (%zu MB)\n", kVertices, bytes >> 20);
  std::printf("  convert_streams conversion %8.0f MB/s\n", convert);
  std::printf("  byte-swapping copy        %8.0f MB/s\n", swap);
  std::printf("  ratio %.2fx (goal >= 0.5x)  [check %u]\n", convert / swap, check);
  return 0;
}
