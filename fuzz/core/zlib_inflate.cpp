// Fuzz target: any byte string through the zlib decoder, with and without
// bytes already in the output vector, under an output limit.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/zlib.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t kLimit = 64u << 20;
  std::vector<std::uint8_t> out;
  const bool ok = zorv::recomp::zlib_inflate(data, size, out, kLimit);
  if (out.size() > kLimit) __builtin_trap();

  // The same stream appended after earlier output must decode the same way:
  // a match never reaches into bytes that were there before the call.
  std::vector<std::uint8_t> more = {0x5A, 0xA5, 0x5A};
  const bool again = zorv::recomp::zlib_inflate(data, size, more, kLimit);
  if (ok != again) __builtin_trap();
  if (ok && (more.size() != out.size() + 3 || !std::equal(out.begin(), out.end(), more.begin() + 3))) __builtin_trap();
  return 0;
}
