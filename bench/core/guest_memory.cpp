// Guest memory figures: tracked-write faults per second on 1 and on 8
// threads, beside the kernel's mprotect alone on as many threads; the
// write-tracking scanner's pass time with 256 MiB tracked; and the pattern
// search beside glibc's memmem on the same committed bytes.
#include <sys/mman.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/guest_memory.h"

namespace {

using zorv::core::GuestMemory;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

void wait_scans(const GuestMemory& m, std::uint64_t target) {
  while (m.scans.load() < target) std::this_thread::sleep_for(std::chrono::microseconds(50));
}

// Spins until the scan counter moves past `from`; returns the moment it did.
Clock::time_point next_scan(const GuestMemory& m, std::uint64_t from) {
  while (m.scans.load(std::memory_order_acquire) <= from) {
  }
  return Clock::now();
}

// Time of one 500 us scanner sleep on this host (the sleep plus its wake-up
// latency), to take out of the scan period.
double sleep_cost() {
  constexpr int kSleeps = 400;
  auto t0 = Clock::now();
  for (int i = 0; i < kSleeps; ++i) {
    timespec req{0, 500000};
    nanosleep(&req, nullptr);
  }
  return seconds_since(t0) / kSleeps;
}

// Pages per second when `threads` threads each run body over their share of
// [0, pages), all starting at once: the best of five rounds, each after
// prepare().
template <typename Prepare, typename Body>
double best_rate(int threads, std::uint32_t pages, Prepare prepare, Body body) {
  double best = 0;
  for (int round = 0; round < 5; ++round) {
    prepare();
    std::barrier go(threads + 1);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&, t] {
        const std::uint32_t first = pages / threads * t, last = pages / threads * (t + 1);
        go.arrive_and_wait();
        for (std::uint32_t p = first; p < last; ++p) body(p);
      });
    }
    go.arrive_and_wait();
    auto t0 = Clock::now();
    for (auto& th : pool) th.join();
    best = std::max(best, pages / seconds_since(t0));
  }
  return best;
}

void tracked_write_faults(GuestMemory& m) {
  constexpr std::uint32_t kStart = 0x10000000, kSize = 64u << 20, kPages = kSize >> 12;
  m.commit(kStart, kSize);
  m.set_watched({{kStart, kSize}});
  for (int threads : {1, 8}) {
    // Two scans after the last writes: every page is read-only again; then
    // one write, so one fault, per page.
    const double best = best_rate(
        threads, kPages, [&] { wait_scans(m, m.scans.load() + 2); },
        [&](std::uint32_t p) { m.base[kStart + (p << 12) + 8] += 1; });
    std::printf("tracked-write faults, %d thread%s: %.0f per second (%.1f us each)\n", threads, threads == 1 ? "" : "s",
                best, 1e6 / best * threads);
  }
}

// The kernel's share of a tracked-write fault: the same page-by-page change
// from read-only to read-write that the fault handler makes, as bare
// mprotect calls on a mapping of the same size, on the same thread counts.
// The fault path holds no lock of its own, so what separates the fault rate
// from this one is the fault and the signal delivery.
void bare_mprotect() {
  constexpr std::size_t kSize = 64u << 20, kPages = kSize >> 12;
  void* p = mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return;
  auto* bytes = static_cast<std::uint8_t*>(p);
  for (std::size_t i = 0; i < kPages; ++i) bytes[i << 12] = 1;  // backed, as tracked pages are
  for (int threads : {1, 8}) {
    const double best = best_rate(
        threads, static_cast<std::uint32_t>(kPages), [&] { mprotect(p, kSize, PROT_READ); },
        [&](std::uint32_t q) { mprotect(bytes + (std::size_t{q} << 12), 4096, PROT_READ | PROT_WRITE); });
    std::printf("  the kernel's mprotect alone (the same page change, no fault), %d thread%s: %.0f per second "
                "(%.1f us each)\n",
                threads, threads == 1 ? "" : "s", best, 1e6 / best * threads);
  }
  munmap(p, kSize);
}

void scanner_pass(GuestMemory& m, double sleep) {
  constexpr std::uint32_t kStart = 0x20000000, kSize = 256u << 20, kPages = kSize >> 12;
  m.commit(kStart, kSize);
  m.set_watched({{kStart, kSize}});
  wait_scans(m, m.scans.load() + 3);  // all protected, nothing dirty

  // Quiet pass: nothing written, every page is only looked at.
  constexpr int kScans = 1000;
  std::uint64_t s = m.scans.load();
  auto t0 = next_scan(m, s);
  auto t1 = next_scan(m, s + kScans);
  const double quiet = std::chrono::duration<double>(t1 - t0).count() / kScans;

  // Busy pass: every page was written, so the pass stamps all 65536 pages and
  // protects them again in one run. The pages are written while the range is
  // not tracked (the scanner leaves them alone), then tracking resumes: of the
  // scans after that, the one that begins at the first counter step after
  // set_watched is always one of the two that stamp every page.
  double busy = 0;
  constexpr int kRounds = 4;
  for (int round = 0; round < kRounds; ++round) {
    m.set_watched({});
    wait_scans(m, m.scans.load() + 2);
    for (std::uint32_t p = 0; p < kPages; ++p) m.base[kStart + (p << 12)] += 1;
    const std::uint64_t stamps = m.written_pages.load();
    m.set_watched({{kStart, kSize}});
    s = m.scans.load();
    auto a = next_scan(m, s);
    auto b = next_scan(m, s + 1);
    busy += std::chrono::duration<double>(b - a).count();
    wait_scans(m, m.scans.load() + 2);
    if (m.written_pages.load() - stamps != 2ull * kPages)
      std::printf("  unexpected stamp count %llu\n", static_cast<unsigned long long>(m.written_pages.load() - stamps));
  }
  busy /= kRounds;
  std::printf("scanner pass, 256 MiB tracked: %.1f us quiet, %.1f us with every page written "
              "(scan periods %.1f us and %.1f us, less one %.1f us sleep)\n",
              (quiet - sleep) * 1e6, (busy - sleep) * 1e6, quiet * 1e6, busy * 1e6, sleep * 1e6);
}

void search(GuestMemory& m) {
  constexpr std::uint32_t kStart = 0x40000000, kSize = 64u << 20;
  m.commit(kStart, kSize);
  // Text-like bytes: lower-case letters and spaces.
  std::mt19937 rng(1);
  for (std::uint32_t i = 0; i < kSize; ++i) {
    std::uint32_t r = rng() % 27;
    m.base[kStart + i] = static_cast<std::uint8_t>(r == 26 ? ' ' : 'a' + r);
  }
  for (std::string pattern : {std::string("QUEST"), std::string("QUEST-FLAG-0042"), std::string("abc")}) {
    // One match at the very end, so both searches read everything (the last
    // pattern, from the same alphabet, also matches often on the way).
    std::memcpy(m.base + kStart + kSize - pattern.size(), pattern.data(), pattern.size());
    double find_best = 1e9, memmem_best = 1e9;
    std::size_t find_hits = 0;
    const void* memmem_hit = nullptr;
    for (int round = 0; round < 5; ++round) {
      auto t0 = Clock::now();
      auto hits = m.find(pattern.data(), pattern.size(), kStart, kStart + kSize, static_cast<std::size_t>(-1));
      find_best = std::min(find_best, seconds_since(t0));
      find_hits = hits.size();

      t0 = Clock::now();
      const std::uint8_t* p = m.base + kStart;
      std::size_t left = kSize, count = 0;
      while (const void* q = memmem(p, left, pattern.data(), pattern.size())) {
        ++count;
        memmem_hit = q;
        std::size_t skip = static_cast<const std::uint8_t*>(q) - p + 1;
        p += skip;
        left -= skip;
      }
      memmem_best = std::min(memmem_best, seconds_since(t0));
      if (count != find_hits) std::printf("  mismatch: find %zu, memmem %zu\n", find_hits, count);
    }
    const double gb = kSize / 1e9;
    std::printf("find \"%s\" over 64 MiB (%zu matches): %.2f GB/s; memmem %.2f GB/s; speed ratio find/memmem %.2f%s\n",
                pattern.c_str(), find_hits, gb / find_best, gb / memmem_best, memmem_best / find_best,
                memmem_hit ? "" : " (memmem found nothing)");
  }
}

}  // namespace

int main() {
  GuestMemory m;
  const double sleep = sleep_cost();
  tracked_write_faults(m);
  bare_mprotect();
  scanner_pass(m, sleep);
  search(m);
  return 0;
}
