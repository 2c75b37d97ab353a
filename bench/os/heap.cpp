// Allocations plus frees per second of ExpHeap for a mixed workload, beside
// glibc malloc/free in the same run, with 256, 2,048 and 16,384 live blocks
// on one thread, and with 256 on 8 threads sharing one heap. Prints the time
// ExpHeap takes as a multiple of glibc's time (goal: at most 2x at 256 live
// blocks, nearly flat as the live blocks grow).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

#include "os/exp_heap.h"

namespace {

constexpr int kOps = 400000;

struct Op {
  std::uint32_t size;
  std::int32_t align;
  std::uint32_t slot;
};

std::vector<Op> workload(unsigned seed, std::size_t live) {
  std::mt19937 rng(seed);
  std::vector<Op> ops(kOps);
  for (Op& o : ops) {
    std::uint32_t r = rng() % 100;
    o.size = r < 70 ? 16 + rng() % 240 : r < 95 ? 256 + rng() % 4096 : 65536 + rng() % 262144;
    o.align = (rng() % 8 == 0) ? -64 : (rng() % 4 == 0 ? 64 : 4);
    o.slot = static_cast<std::uint32_t>(rng() % live);
  }
  return ops;
}

// Each op frees the block in its slot (if any) and allocates a new one.
template <typename Alloc, typename Free>
std::uint64_t run(const std::vector<Op>& ops, std::size_t slots, Alloc alloc, Free free) {
  std::vector<std::uintptr_t> live(slots, 0);
  std::uint64_t n = 0;
  for (const Op& o : ops) {
    if (live[o.slot]) {
      free(live[o.slot]);
      ++n;
    }
    live[o.slot] = alloc(o.size, o.align);
    ++n;
  }
  for (auto p : live) {
    if (p) free(p);
  }
  return n;
}

template <typename Body>
double per_second(int threads, std::size_t live, Body body) {
  std::vector<std::vector<Op>> loads;
  for (int t = 0; t < threads; ++t) loads.push_back(workload(100 + t, live));
  std::vector<std::uint64_t> counts(threads);
  auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) ts.emplace_back([&, t] { counts[t] = body(loads[t]); });
  for (auto& t : ts) t.join();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::uint64_t total = 0;
  for (auto c : counts) total += c;
  return static_cast<double>(total) / secs;
}

}  // namespace

int main() {
  struct Case {
    int threads;
    std::size_t live;
  } cases[] = {{1, 256}, {1, 2048}, {1, 16384}, {8, 256}};
  // Each figure is the best of fifteen runs, which keeps other load on the
  // machine from deciding the ratio.
  constexpr int kRepeats = 15;
  for (const Case& c : cases) {
    double exp = 0, mal = 0;
    for (int rep = 0; rep < kRepeats; ++rep) {
      zorv::os::ExpHeap heap(0x10600040u, 0x50000000u);
      exp = std::max(exp, per_second(c.threads, c.live, [&](const std::vector<Op>& ops) {
        return run(
            ops, c.live, [&](std::uint32_t s, std::int32_t a) { return std::uintptr_t{heap.alloc(s, a)}; },
            [&](std::uintptr_t p) { heap.free(static_cast<std::uint32_t>(p)); });
      }));
      mal = std::max(mal, per_second(c.threads, c.live, [&](const std::vector<Op>& ops) {
        return run(
            ops, c.live,
            [](std::uint32_t s, std::int32_t) { return reinterpret_cast<std::uintptr_t>(std::malloc(s)); },
            [](std::uintptr_t p) { std::free(reinterpret_cast<void*>(p)); });
      }));
    }
    std::printf("%d thread%s, %5zu live blocks: ExpHeap %6.2f M ops/s, glibc malloc/free %6.2f M ops/s: "
                "ExpHeap takes %.2fx glibc's time\n",
                c.threads, c.threads == 1 ? " " : "s", c.live, exp / 1e6, mal / 1e6, mal / exp);
  }
  return 0;
}
