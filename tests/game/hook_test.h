// Shared by the hook tests: a fresh guest and bench per test, and calls of
// game functions through the call layer as translated code makes them.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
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

// What a test puts in the place of a file that a tool is to write: a named
// pipe without a reader, a link to a file elsewhere, or a folder; in a folder
// of its own under the test folder, removed at the end.
struct InTheWay {
  enum Kind { fifo, link, folder };
  std::filesystem::path dir;
  std::filesystem::path outside;  // the link's target
  std::filesystem::path at;       // the tool's path

  explicit InTheWay(const std::string& name)
      : dir(testing::TempDir() + name), outside(dir / "outside.txt"), at(dir / "tool.out") {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::ofstream(outside) << "keep me";
  }
  ~InTheWay() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  InTheWay(const InTheWay&) = delete;
  InTheWay& operator=(const InTheWay&) = delete;

  static const char* name(Kind k) { return k == fifo ? "a named pipe" : k == link ? "a link elsewhere" : "a folder"; }
  void make(Kind k) const {
    if (k == fifo) {
      ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
    } else if (k == link) {
      std::filesystem::create_symlink(outside, at);
    } else {
      std::filesystem::create_directory(at);
    }
  }
  // After the tool ran: its output named the path, the thing in the way is
  // there as it was and the link's target untouched. Then it is removed.
  void expect_left_alone(Kind k, const std::string& output, const std::string& prefix) const {
    EXPECT_NE(output.find(prefix + "can't write " + at.string()), std::string::npos) << output;
    const std::filesystem::file_type type = k == fifo   ? std::filesystem::file_type::fifo
                                            : k == link ? std::filesystem::file_type::symlink
                                                        : std::filesystem::file_type::directory;
    EXPECT_EQ(std::filesystem::symlink_status(at).type(), type);
    std::ifstream in(outside);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep me");
    std::filesystem::remove(at);
  }
};

}  // namespace zorv::test
