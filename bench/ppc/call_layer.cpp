// Cost of the call layer's paths, each beside a plain call through a function
// pointer to the same host function in the same run.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <thread>
#include <vector>

#include "ppc/call_layer.h"
#include "recomp/out/imports.h"
#include "recomp/out/translated.h"

using namespace zorv::ppc;

namespace {

constexpr std::uint32_t kFake = 0xC1000000u;
constexpr std::uint32_t kLeafAddress = 0x02000000u;  // sub_02000000: blr
constexpr std::uint64_t kCalls = 20'000'000;

void leaf(Context& ctx, std::uint8_t*) { ctx.gpr[3] += 1; }

using Clock = std::chrono::steady_clock;

template <typename F>
double best_ns_per_call(F&& body) {
  double best = 1e30;
  for (int rep = 0; rep < 5; ++rep) {
    auto t0 = Clock::now();
    body();
    double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / kCalls;
    if (ns < best) best = ns;
  }
  return best;
}

double plain(GuestFunction target) {
  GuestFunction volatile fn = target;
  Context ctx{};
  return best_ns_per_call([&] {
    for (std::uint64_t i = 0; i < kCalls; ++i) fn(ctx, nullptr);
  });
}

double through_indirect(std::uint32_t address) {
  std::uint32_t volatile target = address;
  Context ctx{};
  return best_ns_per_call([&] {
    for (std::uint64_t i = 0; i < kCalls; ++i) call_indirect(ctx, nullptr, target);
  });
}

void row(const char* what, double ns, double base) {
  std::printf("  %-34s %7.2f ns   plain %5.2f ns   ratio %4.2f\n", what, ns, base, ns / base);
}

double fake_calls_per_second(unsigned threads) {
  std::vector<double> rates(threads);
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&rates, t] {
      std::uint32_t volatile target = kFake;
      Context ctx{};
      auto t0 = Clock::now();
      for (std::uint64_t i = 0; i < kCalls; ++i) call_indirect(ctx, nullptr, target);
      rates[t] = kCalls / std::chrono::duration<double>(Clock::now() - t0).count();
    });
  }
  for (auto& th : pool) th.join();
  double sum = 0;
  for (double r : rates) sum += r;
  return sum;
}

}  // namespace

int main() {
  register_import("coreinit.OSGetTime", leaf);
  register_import("coreinit.DCFlushRange", leaf);
  register_indirect(kFake, leaf);
  set_override(0x02019AD4u, leaf);

  Context warm{};
  import_coreinit_OSGetTime(warm, nullptr);  // the first call binds the thunk
  // The first indirect call builds the direct table. The translated rows
  // call 02000000, an empty leaf of the translated code: the cost measured
  // is the call itself, and it needs no guest memory.
  call_indirect(warm, nullptr, kLeafAddress);

  std::printf("call layer: nanoseconds per call (%llu calls, best of 5)\n", static_cast<unsigned long long>(kCalls));
  const double plain_leaf = plain(leaf);
  {
    GuestFunction volatile thunk = import_coreinit_OSGetTime;
    Context ctx{};
    double ns = best_ns_per_call([&] {
      for (std::uint64_t i = 0; i < kCalls; ++i) thunk(ctx, nullptr);
    });
    row("thunk after its first call", ns, plain_leaf);
  }
  row("call_indirect, translated function", through_indirect(kLeafAddress), plain(sub_02000000));
  row("call_indirect, import stub", through_indirect(0xC0006058u), plain(leaf));
  row("call_indirect, fake address", through_indirect(kFake), plain(leaf));
  {
    GuestFunction volatile dispatcher = sub_02019AD4;
    Context ctx{};
    double ns = best_ns_per_call([&] {
      for (std::uint64_t i = 0; i < kCalls; ++i) dispatcher(ctx, nullptr);
    });
    row("override dispatcher, override set", ns, plain_leaf);
  }

  const unsigned hw = std::thread::hardware_concurrency();
  const double one = fake_calls_per_second(1);
  const double eight = fake_calls_per_second(8);
  std::printf("fake-address path (call_indirect): 1 thread %.1f M calls/s, 8 threads %.1f M calls/s (%.2fx; %u hardware threads)\n",
              one / 1e6, eight / 1e6, eight / one, hw);
  return 0;
}
