// The guest memory arenas and heaps, for other parts of the OS emulation.
#pragma once

#include <cstdint>

namespace zorv::os {

// Guest words holding the fake code addresses of the default-heap functions.
inline constexpr std::uint32_t kDefaultAllocWord = 0xC0007F88u;
inline constexpr std::uint32_t kDefaultAllocExWord = 0xC0007F90u;
inline constexpr std::uint32_t kDefaultFreeWord = 0xC0007F98u;

// Makes an expanded heap over [base + 64, base + size) with its "EXPH"
// header at base, replacing any heap of that handle. 0 when size <= 64.
std::uint32_t create_exp_heap(std::uint32_t base, std::uint32_t size);

}  // namespace zorv::os
