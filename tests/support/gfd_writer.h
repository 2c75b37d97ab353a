// Writer of GFD shader containers for tests, fuzz seeds and demo content:
// the file header, "BLK{" blocks, shader header blocks with relocated
// pointers, names and tables, program blocks and the end block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "latte/gfd.h"

namespace zorv::support {

// Block types.
constexpr std::uint32_t kGfdBlockEnd = 1, kGfdVertexHeader = 3, kGfdVertexProgram = 5,
                        kGfdPixelHeader = 6, kGfdPixelProgram = 7, kGfdGeometryHeader = 8,
                        kGfdGeometryProgram = 9, kGfdCopyProgram = 10;
// Upper bits stored in every relocated pointer (the readers keep only the low
// 20 bits, an offset into the same block's data).
constexpr std::uint32_t kGfdRelocTag = 0xCA700000;

// Start of a stage's table part in its header block (vertex 0xD8, pixel 0xAC,
// geometry 0x5C) and the size of the fixed part the writer lays out before
// the tables (vertex 0x110, pixel 0xD8, geometry 0x8C).
std::size_t gfd_table_base(latte::Stage stage);
std::size_t gfd_fixed_size(latte::Stage stage);

// The data of a shader header block for s: register words (missing ones 0),
// mode, table counts and pointers, ring item size, then the tables and the
// NUL-terminated names they point at.
std::vector<std::uint8_t> gfd_shader_header(const latte::Shader& s);

class GfdWriter {
 public:
  // Starts with the 32-byte file header ("Gfx2", header size 32).
  GfdWriter();

  // A block with a 32-byte block header and the given data.
  void block(std::uint32_t type, const std::vector<std::uint8_t>& data);
  // A block whose header states header_size and data_size as given, followed
  // by data (which need not match), for malformed containers.
  void block_raw(std::uint32_t type, std::uint32_t header_size, std::uint32_t data_size,
                 const std::vector<std::uint8_t>& data);
  // Raw bytes.
  void bytes(const std::vector<std::uint8_t>& data);
  // The shader's header block, its program block and, for a geometry shader
  // with a copy program, a copy block.
  void shader(const latte::Shader& s);
  // The end block (type 1, no data).
  void end();

  std::vector<std::uint8_t>& data() { return out_; }

 private:
  std::vector<std::uint8_t> out_;
};

// A whole container: file header, each shader in order, end block.
std::vector<std::uint8_t> gfd_container(const std::vector<latte::Shader>& shaders);

// Big-endian word helpers for patching fixtures.
void put_be32(std::vector<std::uint8_t>& buf, std::size_t at, std::uint32_t value);
std::uint32_t get_be32(const std::vector<std::uint8_t>& buf, std::size_t at);

}  // namespace zorv::support
