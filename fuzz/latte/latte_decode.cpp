// Fuzzes the Latte microcode decoder and its listing: any bytes decode into
// CFs and messages without reading past the buffer or hanging.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "latte/latte.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const zorv::latte::Program p = zorv::latte::decode(data, size);
  if (p.cfs.size() > size / 8) std::abort();
  const bool ended = !p.cfs.empty() && p.cfs.back().end_of_program;
  if (!ended && p.errors.empty()) std::abort();
  for (const std::string& e : p.errors)
    if (e.size() > 255) std::abort();
  const std::string listing = zorv::latte::disassemble(p);
  if (!p.cfs.empty() && listing.empty()) std::abort();
  return 0;
}
