// The 4 GiB guest space of the renderer tests (one reservation per test
// program, so that reads near 2^32 are real reads) and writers of guest data.
#pragma once

#include <sys/mman.h>

#include <cstdint>
#include <cstring>

#include "latte/gfd.h"

namespace zorv::test {

inline std::uint8_t* guest() {
  static std::uint8_t* base = [] {
    void* p = mmap(nullptr, std::size_t{1} << 32, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                   -1, 0);
    return p == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(p);
  }();
  return base;
}

inline void put_be32(std::uint32_t address, std::uint32_t v) {
  std::uint8_t* p = guest() + address;
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

// A GX2 shader structure at address: register words, program size and
// address, and the microcode at program.
inline void put_shader(latte::Shader const& s, std::uint32_t address, std::uint32_t program) {
  for (std::size_t i = 0; i < s.regs.size(); ++i) put_be32(address + 4 * static_cast<std::uint32_t>(i), s.regs[i]);
  std::uint32_t const regs = 4 * static_cast<std::uint32_t>(s.regs.size());
  put_be32(address + regs, static_cast<std::uint32_t>(s.program.size()));
  put_be32(address + regs + 4, program);
  std::memcpy(guest() + program, s.program.data(), s.program.size());
}

}  // namespace zorv::test
