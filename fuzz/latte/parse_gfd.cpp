// Fuzzes the GFD container parser: any input either parses into shaders of
// well-formed shape or fails with a message, without reading out of bounds.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "latte/gfd.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<zorv::latte::Shader> shaders;
  std::string error;
  const bool ok = zorv::latte::parse_gfd(data, size, shaders, &error);
  if (!ok && error.empty()) std::abort();
  std::size_t program_bytes = 0;
  for (const zorv::latte::Shader& s : shaders) {
    if (s.regs.size() != zorv::latte::register_word_count(s.stage)) std::abort();
    program_bytes += s.program.size() + s.copy_program.size();
    volatile std::uint64_t key = s.key();
    (void)key;
    if (zorv::latte::cache_stem(s.key(), s.stage).size() != 21) std::abort();
  }
  // Program blocks never overlap, so the copies cannot exceed the input.
  if (program_bytes > size) std::abort();
  return 0;
}
