// Shared by the hook tests: a fresh guest and bench per test, and calls of
// game functions through the call layer as translated code makes them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <set>
#include <utility>
#include <vector>

#include "ppc/call_layer.h"
#include "tests/support/hooks/bench.h"
#include "tests/support/hooks/guest.h"
#include "tests/support/hooks/isolate.h"

namespace zorv::test {

inline bench::Guest& fresh_guest() {
  bench::Guest& g = bench::Guest::get();
  g.clear();
  bench::reset();
  return g;
}

// Calls the game function at address (its dispatcher for an overridable
// one) with the context, from the call site lr.
inline void call(ppc::Context& ctx, std::uint32_t address, std::uint32_t lr = 0x02000100u) {
  ctx.lr = lr;
  ppc::call_indirect(ctx, bench::Guest::get().base(), address);
}

// True when the override slot of address holds a hook.
inline bool hooked(std::uint32_t address) { return ppc::override_slot(address)->load() != nullptr; }

// The overridable functions whose slots hold a hook.
inline std::set<std::uint32_t> hooked_slots() {
  std::set<std::uint32_t> out;
  for (std::uint32_t address : bench::overridable_functions())
    if (hooked(address)) out.insert(address);
  return out;
}

// Runs body in a process of its own with the environment given as {name,
// value} pairs (null unsets) and fails with the child's output when body
// fails there.
inline bench::ChildRun expect_in_child(const std::vector<std::pair<const char*, const char*>>& env,
                                       const std::function<void()>& body) {
  bench::ChildRun run = bench::isolated(env, body);
  EXPECT_EQ(run.status, 0) << run.output;
  return run;
}
inline bench::ChildRun expect_in_child(const std::function<void()>& body) { return expect_in_child({}, body); }

}  // namespace zorv::test
