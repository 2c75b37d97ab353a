// A guest environment for OS-emulation tests: guest memory with the fixed
// areas committed, the runtime record filled and the registrations made once
// per test process, and a way to call a registered import by name.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>

#include "core/guest_memory.h"
#include "os/registration.h"
#include "os/runtime.h"
#include "ppc/call_layer.h"
#include "ppc/guest.h"
#include "tests/support/guest_os.h"

namespace zorv::test {

inline constexpr std::uint32_t kScratch = 0x02000000u;  // a free committed area for test data
inline constexpr std::uint32_t kStackTop = 0x600FFFE0u;

inline core::GuestMemory& os_env() {
  static core::GuestMemory* mem = [] {
    auto* m = new core::GuestMemory();
    if (!support::commit_fixed_areas(*m) || !m->commit(kScratch, 0x00100000u)) ADD_FAILURE() << "cannot commit";
    os::Runtime& r = os::rt();
    r.memory = m;
    support::register_os(r);
    return m;
  }();
  return *mem;
}

inline std::uint8_t* gbase() { return os_env().base; }

inline ppc::Context fresh_context() {
  ppc::Context c;
  std::memset(&c, 0, sizeof c);
  c.gpr[1] = kStackTop;
  return c;
}

// Calls the import registered under name with r3, r4, ... set from args.
inline ppc::Context call(const char* name, std::initializer_list<std::uint32_t> args, ppc::Context c = fresh_context()) {
  os_env();
  ppc::GuestFunction fn = ppc::resolve_import(name);
  if (!fn) {
    ADD_FAILURE() << "no implementation registered for " << name;
    return c;
  }
  unsigned r = 3;
  for (std::uint32_t a : args) c.gpr[r++] = a;
  fn(c, gbase());
  return c;
}

// Places a NUL-terminated string in the scratch area and returns its address.
inline std::uint32_t put_string(std::uint32_t at, const std::string& s) {
  std::memcpy(gbase() + at, s.c_str(), s.size() + 1);
  return at;
}

}  // namespace zorv::test
