// Timing helpers of the graphics benchmarks.
#pragma once

#include <chrono>
#include <cstddef>

namespace zorv::bench {

inline double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// MB/s of bytes per call of f over passes calls, after one warm-up call.
template <typename F>
double mb_per_s(std::size_t bytes, int passes, F&& f) {
  f();  // warm the caches and pages
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < passes; ++i) {
    f();
    asm volatile("" ::: "memory");  // every pass writes its output again
  }
  return static_cast<double>(bytes) * passes / seconds_since(t0) / 1e6;
}

}  // namespace zorv::bench
