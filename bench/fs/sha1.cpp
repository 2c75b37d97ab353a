// SHA-1 of a 1 GiB file: the executable check's digest with the CPU's SHA
// instructions and with the portable code, beside sha1sum on the same file
// (read from the page cache by all three). Prints each one's throughput and
// the speed of each engine as a multiple of sha1sum's (goal for the CPU
// engine: at least 0.8x).
//
// Usage: sha1 [MiB]   (default 1024)
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "fs/sha1.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

bool read_whole(const std::filesystem::path& p, std::vector<std::uint8_t>& out) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return done == out.size();
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mib = 1024;
  if (argc > 1) {
    const char* end = argv[1] + std::strlen(argv[1]);
    auto [p, ec] = std::from_chars(argv[1], end, mib);
    if (ec != std::errc() || p != end || mib == 0 || mib > 65536) {
      std::fprintf(stderr, "usage: sha1 [MiB]\n");
      return 2;
    }
  }
  const std::size_t size = mib << 20;
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("zorv-sha1-bench-" + std::to_string(::getpid()) + ".bin");

  // Random-looking contents, written once; every reader then finds them in
  // the page cache.
  std::vector<std::uint8_t> data(size);
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(data.data() + i, &x, 8);
  }
  {
    FILE* f = std::fopen(file.c_str(), "wb");
    if (!f || std::fwrite(data.data(), 1, size, f) != size || std::fclose(f) != 0) {
      std::fprintf(stderr, "cannot write %s\n", file.c_str());
      return 1;
    }
  }

  struct Run {
    const char* name;
    double secs;
    std::string digest;
  };
  std::vector<Run> runs;
  for (auto [name, engine] : {std::pair{"CPU SHA instructions", zorv::fs::Sha1Engine::cpu},
                              std::pair{"portable code", zorv::fs::Sha1Engine::portable}}) {
    if (engine == zorv::fs::Sha1Engine::cpu && !zorv::fs::sha1_cpu_available()) {
      std::printf("this CPU has no SHA instructions: the CPU engine is the portable code\n");
    }
    const auto t0 = Clock::now();
    if (!read_whole(file, data)) {
      std::fprintf(stderr, "cannot read %s\n", file.c_str());
      return 1;
    }
    std::string digest = zorv::fs::sha1_hex_with(engine, data.data(), data.size());
    runs.push_back({name, seconds_since(t0), digest});
  }

  const auto t0 = Clock::now();
  FILE* p = ::popen(("sha1sum '" + file.string() + "'").c_str(), "r");
  char out[41] = {};
  const bool got = p && std::fread(out, 1, 40, p) == 40;
  if (p) ::pclose(p);
  const double sum_secs = seconds_since(t0);
  std::filesystem::remove(file);
  if (!got) {
    std::fprintf(stderr, "sha1sum did not run\n");
    return 1;
  }

  const double gib = static_cast<double>(size) / (1u << 30);
  std::printf("SHA-1 of %zu MiB (read from the page cache and hashed):\n", mib);
  std::printf("  sha1sum              %6.3f s  %6.2f GiB/s\n", sum_secs, gib / sum_secs);
  for (const Run& r : runs) {
    std::printf("  %-20s %6.3f s  %6.2f GiB/s  %.2fx sha1sum's speed%s\n", r.name, r.secs, gib / r.secs,
                sum_secs / r.secs, r.digest == std::string(out, 40) ? "" : "  DIGEST DIFFERS FROM sha1sum");
  }
  return 0;
}
