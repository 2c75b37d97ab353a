// Guest memory for the tests of the controller libraries and text entry: a
// scratch area, a stack area and the host-object area, made once per test
// process, and calls of registered imports by name.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

#include "core/guest_memory.h"
#include "input/host_state.h"
#include "os/registration.h"
#include "os/runtime.h"
#include "ppc/call_layer.h"
#include "ppc/guest.h"

namespace zorv::test {

inline constexpr std::uint32_t kData = 0x02000000u;  // scratch for records and arguments
inline constexpr std::uint32_t kStackTop = 0x600FFF00u;

inline std::uint8_t* gmem() {
  static core::GuestMemory* mem = [] {
    auto* m = new core::GuestMemory();
    EXPECT_TRUE(m->commit(kData, 0x100000));
    EXPECT_TRUE(m->commit(0x60000000u, 0x100000));
    EXPECT_TRUE(m->commit(core::GuestMemory::kHleStart, 0x100000));
    os::rt().memory = m;
    return m;
  }();
  return mem->base;
}

inline ppc::Context guest_context() {
  ppc::Context c;
  std::memset(&c, 0, sizeof c);
  c.gpr[1] = kStackTop;
  return c;
}

inline ppc::Context call(const char* name, std::initializer_list<std::uint32_t> args,
                         ppc::Context c = guest_context()) {
  std::uint8_t* base = gmem();
  ppc::GuestFunction fn = ppc::resolve_import(name);
  if (!fn) {
    ADD_FAILURE() << "not registered: " << name;
    return c;
  }
  unsigned r = 3;
  for (std::uint32_t a : args) c.gpr[r++] = a;
  fn(c, base);
  return c;
}

inline std::uint32_t r3(const char* name, std::initializer_list<std::uint32_t> args) {
  return call(name, args).gpr[3];
}

inline void set_env(const char* name, const char* value) {
  if (value)
    setenv(name, value, 1);
  else
    unsetenv(name);
}

// Sets the controller environment, registers the controller libraries and
// returns what registration printed. Host input starts from its defaults.
inline std::string register_controllers(const char* controller, const char* script = nullptr,
                                        const char* clock = nullptr) {
  gmem();
  {
    std::lock_guard lock(input::detail::g_m);
    input::detail::g_pads.clear();
    input::detail::reset_locked();
  }
  set_env("ZORV_CONTROLLER", controller);
  set_env("ZORV_INPUT_SCRIPT", script);
  set_env("ZORV_INPUT_CLOCK", clock);
  testing::internal::CaptureStdout();
  os::register_input(os::rt());
  return testing::internal::GetCapturedStdout();
}

}  // namespace zorv::test
