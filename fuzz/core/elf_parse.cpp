// Fuzz target: any byte string through the executable reader, then the
// section lookup and read32 over what it kept.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/elf.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::uint8_t> bytes(data, data + size);
  std::string err;
  auto image = zorv::recomp::ElfImage::parse(bytes, &err);
  if (!image) {
    if (err.empty()) __builtin_trap();
    return 0;
  }
  for (const auto& s : image->sections) {
    if (image->section(s.name) == nullptr) __builtin_trap();
    if (s.type != 0 && s.type != 8 && s.data.size() != s.size) __builtin_trap();
    if (s.addr != 0) {
      (void)image->read32(s.addr);
      (void)image->read32(s.addr + s.size - 4);
      (void)image->read32(s.addr + s.size - 3);
    }
  }
  (void)image->read32(0xFFFFFFFEu);
  return 0;
}
