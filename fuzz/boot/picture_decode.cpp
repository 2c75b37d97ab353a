// Fuzz target: a launcher picture as decode_png reads it (signature and
// IHDR first, then libpng) under a pixel cap. A decoded picture has sides
// in 1..8192, fits the cap and is exactly width x height x 4 bytes; a
// refusal leaves the outputs alone. libFuzzer's malloc limit is lowered so
// that any allocation far above the cap is reported.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "boot/launcher/pictures.h"

namespace {
constexpr std::uint64_t kCap = std::uint64_t{16} << 20;
char kMallocLimit[] = "-malloc_limit_mb=64";
}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  static std::vector<char*> args;
  args.assign(*argv, *argv + *argc);
  args.insert(args.begin() + 1, kMallocLimit);
  args.push_back(nullptr);
  *argc = static_cast<int>(args.size()) - 1;
  *argv = args.data();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> rgba = {1, 2, 3};
  std::uint32_t w = 7, h = 9;
  if (!zorv::boot::decode_png(data, size, rgba, w, h, kCap)) {
    if (rgba.size() != 3 || w != 7 || h != 9) std::abort();
    return 0;
  }
  if (w < 1 || w > zorv::boot::kPictureSideLimit || h < 1 || h > zorv::boot::kPictureSideLimit) std::abort();
  if (std::uint64_t{w} * h * 4 > kCap || rgba.size() != std::size_t{w} * h * 4) std::abort();
  std::uint32_t hw = 0, hh = 0;
  if (!zorv::boot::png_header(data, size, hw, hh) || hw != w || hh != h) std::abort();
  return 0;
}
