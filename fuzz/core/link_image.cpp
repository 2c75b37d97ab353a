// Fuzz target: any byte string read and linked as an executable, then
// import_at over every relocation site it recorded.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/image.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::uint8_t> bytes(data, data + size);
  std::string err;
  auto image = zorv::recomp::load_image(bytes, &err);
  if (!image) {
    if (err.empty()) __builtin_trap();
    return 0;
  }
  std::uint32_t last = 0;
  for (const auto& ref : image->import_refs) {
    if (ref.site < last || ref.import >= image->imports.size()) __builtin_trap();
    last = ref.site;
    if (image->import_at(ref.site) == nullptr) __builtin_trap();
    (void)image->import_at(ref.site - 3);
    (void)image->import_at(ref.site + 1);
  }
  for (const auto& call : image->import_calls)
    if (call.second >= image->imports.size()) __builtin_trap();
  (void)image->import_at(0xFFFFFFFFu);
  return 0;
}
