// Inflate throughput: our zlib_inflate and system zlib's uncompress on the
// same 32 MiB of executable-like data, MB/s of output and their ratio.
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <random>
#include <vector>

#include "core/zlib.h"

namespace {

// PowerPC-like code words (a few common opcodes with random registers and
// displacements), runs of zeros, and tables of addresses and strings.
std::vector<std::uint8_t> executable_like(std::size_t size) {
  // The fixed seed makes the input repeatable from run to run.
  std::mt19937 rng(32);
  std::vector<std::uint8_t> out;
  out.reserve(size);
  // Appends a word with its high byte first, whatever the host's byte order: 0x48000001 becomes 48
  // 00 00 01.
  auto word = [&](std::uint32_t w) {
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
  };
  static const std::uint32_t kOps[] = {0x80000000, 0x90000000, 0x38000000, 0x7C000378, 0x48000001,
                                       0x4E800020, 0x2C000000, 0x41820000, 0x3C000000, 0x60000000};
  static const char kText[] = "OSReport GX2SetShader %s:%d texture_%04u.gtx /vol/content/ ";
  while (out.size() < size) {
    // Out of 16 draws, 11 on average give code, 2 zeros, 2 an address table and 1 strings. These
    // are shares of runs, not of bytes, as the runs differ in length.
    const unsigned kind = rng() % 16;
    if (kind < 11) {  // a run of code
      for (int i = 0, n = 8 + static_cast<int>(rng() % 64); i < n; ++i) {
        std::uint32_t op = kOps[rng() % 10];
        // The fields are OR-ed in, so bits already set in the opcode stay set. Seven times in
        // eight the low half is a small multiple of 4, at most 60, which gives the compressor
        // repeats to find; otherwise it is 16 random bits.
        word(op | ((rng() % 8) << 21) | ((rng() % 8) << 16) | (rng() % 8 == 0 ? rng() & 0xFFFF : (rng() % 16) * 4));
      }
    } else if (kind < 13) {  // zeros
      out.insert(out.end(), 16 + rng() % 512, 0);
    } else if (kind < 15) {  // address table
      const std::uint32_t base = 0x02000000 + (rng() % 0x1000000) * 4;
      for (int i = 0, n = 4 + static_cast<int>(rng() % 32); i < n; ++i) word(base + (rng() % 256) * 4);
    } else {  // strings
      // The random step of 0 to 2 makes the text stutter and skip, so it isn't one exact repeat.
      // The - 1 leaves out the terminating zero.
      for (int i = 0, n = 16 + static_cast<int>(rng() % 64); i < n; ++i)
        out.push_back(static_cast<std::uint8_t>(kText[(i + rng() % 3) % (sizeof kText - 1)]));
    }
  }
  // The last run may go past the size, so the excess is cut off.
  out.resize(size);
  return out;
}

template <class F>
double best_seconds(int runs, F&& f) {
  // Starts above any real time, so the first run replaces it. Whatever f does besides decoding is
  // timed as well.
  double best = 1e30;
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    std::chrono::duration<double> d = std::chrono::steady_clock::now() - t0;
    best = std::min(best, d.count());
  }
  return best;
}

}  // namespace

int main() {
  constexpr std::size_t kSize = 32u << 20;
  const std::vector<std::uint8_t> data = executable_like(kSize);
  // zlen goes in as the room available and comes out as the compressed size, hence the resize
  // after the call.
  uLongf zlen = compressBound(kSize);
  std::vector<std::uint8_t> z(zlen);
  if (compress2(z.data(), &zlen, data.data(), kSize, 6) != Z_OK) {
    std::fprintf(stderr, "compress2 failed\n");
    return 1;
  }
  z.resize(zlen);
  std::printf("input: %zu bytes of executable-like data, %zu compressed (%.1f%%)\n", kSize, z.size(),
              100.0 * static_cast<double>(z.size()) / kSize);

  std::vector<std::uint8_t> ours;
  const double t_ours = best_seconds(3, [&] {
    // Each run starts from an empty vector. Clearing keeps the capacity, so after the first run
    // the reserve has nothing to allocate, and taking the best run drops that first cost.
    ours.clear();
    ours.reserve(kSize);
    if (!zorv::recomp::zlib_inflate(z.data(), z.size(), ours, kSize)) std::fprintf(stderr, "zlib_inflate failed\n");
  });
  std::vector<std::uint8_t> sys(kSize);
  const double t_sys = best_seconds(3, [&] {
    // uncompress reads n as the room in the buffer and overwrites it with the size produced, so it
    // is set anew for each run.
    uLongf n = kSize;
    if (uncompress(sys.data(), &n, z.data(), static_cast<uLong>(z.size())) != Z_OK) std::fprintf(stderr, "uncompress failed\n");
  });
  if (ours != data || sys != data) {
    std::fprintf(stderr, "decoded bytes differ from the input\n");
    return 1;
  }
  // Millions of bytes, not MiB: 33.55 MB decoded in 0.1 s prints 335.5 MB/s.
  const double mb = static_cast<double>(kSize) / 1e6;
  std::printf("zlib_inflate: %8.1f MB/s (%.3f s)\n", mb / t_ours, t_ours);
  std::printf("uncompress:   %8.1f MB/s (%.3f s)\n", mb / t_sys, t_sys);
  // Dividing the times this way round makes a value above 1 mean that zlib_inflate is the faster:
  // 0.05 s against 0.04 s for uncompress gives 0.800.
  std::printf("ratio zlib_inflate / uncompress: %.3f\n", t_sys / t_ours);
  return 0;
}
