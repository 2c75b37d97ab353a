// The fixed guest areas that start-up commits after the executable's
// sections, in this order. The OS layer's heaps lie over three of them.
#pragma once

#include <cstdint>

namespace zorv::core {

struct GuestArea {
  const char* name;
  std::uint32_t start;
  std::uint32_t size;
};

inline constexpr GuestArea kFixedAreas[] = {
    {"import area", 0xC0000000u, 0x10000u},      // import stubs and the words start-up writes
    {"host stacks", 0x60000000u, 0x4000000u},    // stacks of guest code started by the host
    {"host objects", 0x70000000u, 0x1000000u},   // alloc_hle
    {"MEM2", 0x10600000u, 0x3FA00000u},
    {"MEM1", 0xF4000000u, 0x2000000u},
    {"foreground", 0xE0000000u, 0x2800000u},
};

}  // namespace zorv::core
