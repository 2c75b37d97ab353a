/*
 * Copies a zero-terminated guest string to the host, counting in 64 bits so the end test works.
 */
#include "os/hle.h"

namespace zorv::os {

std::string guest_string(const std::uint8_t* base, std::uint32_t addr) {
  std::string s;
  if (addr == 0) return s;
  for (std::uint64_t a = addr; a < 0x100000000ull; ++a) {
    char c = static_cast<char>(base[a]);
    if (c == 0) break;
    s.push_back(c);
  }
  return s;
}

}  // namespace zorv::os
