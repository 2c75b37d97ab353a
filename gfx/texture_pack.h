// Texture replacement packs and texture dumps at the file level: the CRC-32
// that names a texture, the file names, the DDS reader and writer, and the
// library of replacement files found in a pack folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zorv::gfx::texpack {

// One decoded DDS file: format is a DXGI format number; data holds every
// kept level tightly packed, level 0 first.
struct Dds {
  std::uint32_t format = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t levels = 0;
  std::vector<std::uint8_t> data;
  std::vector<std::uint64_t> level_offsets;
};

// Standard CRC-32 (the zlib one); 0 for no bytes.
std::uint32_t crc32(std::uint8_t const* data, std::size_t n);

// "tex_<w>x<h>_<CRC>.dds" with eight upper-case hex digits.
std::string file_name(std::uint32_t width, std::uint32_t height, std::uint32_t crc);

// Bytes of one level of a DXGI format (0: a format this code does not know).
std::uint64_t level_bytes(std::uint32_t dxgi, std::uint32_t width, std::uint32_t height);

// Parses a pack file name: "tex_" or "TEX_", 1 to 5 digits of width, 'x' or
// 'X', 1 to 5 digits of height, '_', then 8 hex digits of CRC and anything
// after. Width and height must not be 0.
bool parse_name(std::string_view name, std::uint32_t& width, std::uint32_t& height, std::uint32_t& crc);

// Library key of a texture: width and height (16 bits each) and the CRC.
inline std::uint64_t pack_key(std::uint32_t width, std::uint32_t height, std::uint32_t crc) {
  return std::uint64_t{width & 0xFFFF} << 48 | std::uint64_t{height & 0xFFFF} << 32 | crc;
}

// Reads a DDS file: the header first, then only the bytes of the levels it
// keeps. false with a reason ("can't open", "not a DDS file", "truncated DX10
// header", "only single 2D textures are supported", "unsupported DDS format",
// "unsupported DDS channel layout", "unsupported DDS size or format",
// "truncated DDS data") stored in *error when error is given.
bool read_dds(std::filesystem::path const& file, Dds& out, std::string* error);
// The same over bytes in memory.
bool read_dds_bytes(std::uint8_t const* data, std::size_t size, Dds& out, std::string* error);

// Writes a one-level DDS (DX10 header) to a new or truncated file, making its
// folders; true when every byte was written.
bool write_dds(std::filesystem::path const& file, std::uint32_t dxgi, std::uint32_t width, std::uint32_t height,
               std::uint8_t const* data, std::size_t n);

// The replacement files of a pack folder, by texture key.
class Library {
 public:
  // Rebuilds the map from the DDS files under dir (sorted by path, the last
  // of equal keys wins); returns the number of keys.
  std::size_t scan(std::filesystem::path const& dir);
  std::filesystem::path const* find(std::uint32_t width, std::uint32_t height, std::uint32_t crc) const;
  bool empty() const { return files.empty(); }
  std::size_t size() const { return files.size(); }

  std::unordered_map<std::uint64_t, std::filesystem::path> files;
};

}  // namespace zorv::gfx::texpack
