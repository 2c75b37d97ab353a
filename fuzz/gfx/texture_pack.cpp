// Fuzzes the texture pack readers: the input as a DDS file (the reader must
// keep to the bytes the file holds: no more data than the file's size, level
// offsets inside it and levels within a full mip chain) and as a pack file
// name (a name that parses prints back to the same width, height and CRC).
#include "gfx/texture_pack.h"

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace tp = zorv::gfx::texpack;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  tp::Dds d;
  std::string error;
  if (tp::read_dds_bytes(data, size, d, &error)) {
    check(error.empty());
    check(d.data.size() <= size);
    check(d.levels >= 1 && d.levels == d.level_offsets.size());
    check(d.levels <= static_cast<std::uint32_t>(std::bit_width(std::max(d.width, d.height))));
    std::uint64_t end = 0;
    for (std::uint32_t i = 0; i < d.levels; ++i) {
      check(d.level_offsets[i] == end);
      end += tp::level_bytes(d.format, d.width >> i, d.height >> i);
    }
    check(end == d.data.size());
  } else {
    check(!error.empty() && d.data.empty());
  }

  std::string_view const name(reinterpret_cast<char const*>(data), size);
  std::uint32_t w = 0, h = 0, crc = 0;
  if (tp::parse_name(name, w, h, crc)) {
    check(w != 0 && h != 0 && w <= 99999 && h <= 99999);
    std::uint32_t w2 = 0, h2 = 0, crc2 = 0;
    check(tp::parse_name(tp::file_name(w, h, crc), w2, h2, crc2));
    check(w2 == w && h2 == h && crc2 == crc);
  }
  return 0;
}
