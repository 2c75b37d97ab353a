// Writes .wua archives from (path, bytes) pairs, laid out as the archive
// reader expects: the data stream in 64 KiB blocks (each one zstd frame or
// stored raw, chosen per block), offset records, name table, node tree and
// footer. The output depends only on the input.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zorv::support {

struct WuaEntry {
  std::string path;  // "/"-separated, relative to the archive root
  std::vector<std::uint8_t> data;
};

struct WuaOptions {
  // Block b of the data stream stored raw (true) or compressed (false, the
  // default). A block whose frame would not be smaller than 64 KiB is always
  // stored raw.
  std::function<bool(std::uint64_t block)> raw;
  int level = 3;
  // When set and returning bytes, these are stored for block b in place of
  // its encoding (65,536 bytes mean raw, anything shorter a zstd frame).
  std::function<std::optional<std::vector<std::uint8_t>>(std::uint64_t block, const std::vector<std::uint8_t>& data)>
      stored;
};

// Footer layout, counted from the start of the 144-byte footer.
inline constexpr std::size_t kWuaFooterSize = 144;
inline constexpr std::size_t kWuaSection = 0;  // 6 x (offset, size), 8 bytes each
inline constexpr std::size_t kWuaTotalSize = 128;
inline constexpr std::size_t kWuaVersion = 136;
inline constexpr std::size_t kWuaMagic = 140;

// Folders are implied by the paths; children are stored sorted by name
// (bytewise), nodes breadth-first, file data in node order. Throws
// std::invalid_argument for a path that is both a file and a folder, an empty
// component, or a name longer than 32,767 bytes.
std::vector<std::uint8_t> make_wua(const std::vector<WuaEntry>& files, const WuaOptions& options = {});

// make_wua written to a file; false with a reason on failure.
bool write_wua(const std::filesystem::path& out, const std::vector<WuaEntry>& files,
               const WuaOptions& options = {}, std::string* err = nullptr);

// Big-endian field helpers for building or patching fixtures.
void wua_put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v);
void wua_put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v);
void wua_put64(std::vector<std::uint8_t>& b, std::size_t at, std::uint64_t v);
std::uint64_t wua_get64(const std::vector<std::uint8_t>& b, std::size_t at);

}  // namespace zorv::support
