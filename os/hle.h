// Helpers shared by the host implementations of guest system functions.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "os/runtime.h"
#include "ppc/context.h"
#include "ppc/guest.h"

namespace zorv::os {

// True when [addr, addr + len) lies below 2^32. Every length that comes from
// the guest goes through this before host code touches the range, so that no
// access can pass the end of the 4 GiB reservation. Uncommitted pages inside
// the range are left to the fault reporter, which names the guest address.
inline bool guest_span_ok(std::uint32_t addr, std::uint64_t len) {
  return std::uint64_t{addr} + len <= 0x100000000ull;
}

// The guest string at addr up to its zero byte (empty for address 0). The
// read stops at the top of the address space.
std::string guest_string(const std::uint8_t* base, std::uint32_t addr);

// A 64-bit argument or result in a register pair, high word first.
inline std::uint64_t get_u64(const ppc::Context& ctx, unsigned first) {
  return (std::uint64_t{ctx.gpr[first]} << 32) | ctx.gpr[first + 1];
}
inline void set_r3r4(ppc::Context& ctx, std::uint64_t v) {
  ctx.gpr[3] = static_cast<std::uint32_t>(v >> 32);
  ctx.gpr[4] = static_cast<std::uint32_t>(v);
}

// Trace lines (two-space indent, standard error) only when tracing is on.
#define ZORV_TRACE_LINE(...)                   \
  do {                                         \
    if (::zorv::os::rt().trace) {              \
      std::fprintf(stderr, __VA_ARGS__);       \
    }                                          \
  } while (0)

}  // namespace zorv::os
