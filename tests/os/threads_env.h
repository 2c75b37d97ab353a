// Helpers for tests that run guest threads: thread bodies written as host
// functions, creating, resuming and joining threads, and the thread dump as
// text.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "os/coreinit_thread.h"
#include "tests/os/os_env.h"

namespace zorv::test {

using Body = std::function<void(ppc::Context&, std::uint8_t*)>;

// The guest main thread's block, as start-up would allocate it.
inline std::uint8_t* thread_env() {
  static const bool once = [] {
    os_env();
    if (os::rt().main_thread == 0) os::rt().main_thread = os_env().alloc_hle(0x6A0, 8);
    return true;
  }();
  (void)once;
  return gbase();
}

// Thread bodies are host functions behind one fake guest entry address; the
// entry's first argument selects the body.
struct Bodies {
  std::mutex m;
  std::map<std::uint32_t, Body> by_index;
  std::uint32_t next = 1;
};
inline Bodies& bodies() {
  static auto* b = new Bodies;
  return *b;
}
inline void trampoline(ppc::Context& c, std::uint8_t* base) {
  Body f;
  {
    std::lock_guard<std::mutex> g(bodies().m);
    f = bodies().by_index[c.gpr[3]];
  }
  f(c, base);
}
inline std::uint32_t entry_address() {
  static const std::uint32_t a = os::hle_function_address(trampoline);
  return a;
}

// Creates a suspended guest thread running body on a fresh block.
inline std::uint32_t create_thread(Body body, std::uint32_t prio = 16, std::uint32_t block = 0) {
  thread_env();
  if (block == 0) block = os_env().alloc_hle(0x6A0, 8);
  std::uint32_t idx;
  {
    std::lock_guard<std::mutex> g(bodies().m);
    idx = bodies().next++;
    bodies().by_index[idx] = std::move(body);
  }
  ppc::Context c = call("coreinit.OSCreateThread", {block, entry_address(), idx, 0, 0x61000000u, 0x4000, prio, 0});
  EXPECT_EQ(c.gpr[3], 1u);
  return block;
}

// Calls an import from a guest thread body on its own context.
inline std::uint32_t imp(ppc::Context& c, const char* name, std::initializer_list<std::uint32_t> args, std::uint32_t lr = 0) {
  unsigned r = 3;
  for (std::uint32_t a : args) c.gpr[r++] = a;
  c.lr = lr;
  ppc::resolve_import(name)(c, gbase());
  return c.gpr[3];
}

inline std::uint32_t resume(std::uint32_t block) { return call("coreinit.OSResumeThread", {block}).gpr[3]; }

// Joins and returns {r3, exit code word}.
inline std::pair<std::uint32_t, std::int32_t> join(std::uint32_t block) {
  const std::uint32_t out = kScratch + 0x100;
  ppc::store32(gbase(), out, 0xDEADBEEFu);
  ppc::Context c = call("coreinit.OSJoinThread", {block, out});
  return {c.gpr[3], static_cast<std::int32_t>(ppc::load32(gbase(), out))};
}

inline std::string dump_text() {
  char* buf = nullptr;
  std::size_t len = 0;
  std::FILE* f = open_memstream(&buf, &len);
  os::dump_threads(f);
  std::fclose(f);
  std::string s(buf, len);
  std::free(buf);
  return s;
}

// The dump line of one block ("" when absent).
inline std::string dump_line(std::uint32_t block) {
  char head[16];
  std::snprintf(head, sizeof head, "  %08X ", block);
  const std::string d = dump_text();
  const std::size_t at = d.find(head);
  if (at == std::string::npos) return "";
  return d.substr(at, d.find('\n', at) - at);
}

inline bool eventually(const std::function<bool()>& pred) {
  for (int i = 0; i < 5000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pred();
}

}  // namespace zorv::test
