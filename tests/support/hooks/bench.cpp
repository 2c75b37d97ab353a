#include "tests/support/hooks/bench.h"

#include <map>
#include <mutex>

#include "recomp/out/stand_in.h"

namespace zorv::bench {

namespace {

std::mutex g_m;  // guards g_bodies and g_calls (bodies run on any guest thread)
std::map<std::uint32_t, Body> g_bodies;
std::vector<Call> g_calls;

void run(std::uint32_t address, ppc::Context& ctx, std::uint8_t* base) {
  Call call;
  call.address = address;
  call.r1 = ctx.gpr[1];
  // r[0] holds r3 and r[7] holds r10, which is why Call::arg subtracts 3; it accepts registers 3
  // to 10 without checking.
  for (unsigned i = 0; i < 8; ++i) call.r[i] = ctx.gpr[3 + i];
  call.f1 = ctx.fpr[1].ps0;
  call.lr = ctx.lr;
  Body body;
  {
    std::lock_guard<std::mutex> lock(g_m);
    // Recorded before the body runs, so a call made from inside a body is listed after its caller.
    g_calls.push_back(call);
    // The body is copied, so it stays valid if program() or reset() replaces it while it runs.
    if (auto it = g_bodies.find(address); it != g_bodies.end()) body = it->second;
  }
  // Outside the lock: a body may call other game functions.
  if (body) body(ctx, base);
}

}  // namespace

const std::vector<std::uint32_t>& overridable_functions() {
  static const std::vector<std::uint32_t> list = {
#define ZORV_OVERRIDABLE(hex) 0x##hex##u,
#include "recomp/out/overrides.inc"
#undef ZORV_OVERRIDABLE
  };
  return list;
}

const std::vector<std::uint32_t>& hook_game_functions() {
  static const std::vector<std::uint32_t> list = {
#define ZORV_GAME_FUNCTION(hex) 0x##hex##u,
#include "recomp/out/game_functions.inc"
#undef ZORV_GAME_FUNCTION
  };
  return list;
}

void program(std::uint32_t address, Body body) {
  std::lock_guard<std::mutex> lock(g_m);
  if (body) {
    g_bodies[address] = std::move(body);
  } else {
    g_bodies.erase(address);
  }
}

Body returns(std::uint32_t r3) {
  return [r3](ppc::Context& ctx, std::uint8_t*) { ctx.gpr[3] = r3; };
}

void reset() {
  std::lock_guard<std::mutex> lock(g_m);
  g_bodies.clear();
  g_calls.clear();
}

std::vector<Call> calls() {
  std::lock_guard<std::mutex> lock(g_m);
  return g_calls;
}

std::vector<Call> calls_to(std::uint32_t address) {
  std::vector<Call> out;
  std::lock_guard<std::mutex> lock(g_m);
  for (const Call& c : g_calls)
    if (c.address == address) out.push_back(c);
  return out;
}

std::size_t count(std::uint32_t address) { return calls_to(address).size(); }

}  // namespace zorv::bench

// The stand-in's switch to the bench.
extern "C" void zorv_stand_in_forward(std::uint32_t address, zorv::ppc::Context& ctx, std::uint8_t* base) {
  zorv::bench::run(address, ctx, base);
}
