/*
 * Serialises shaders into a big-endian container: a file header, then for each shader a header
 * block and a program block, and a closing end block. The header block is the intricate part. Its
 * fixed part is sized and zeroed first, tables are appended behind it, and the names come last,
 * with pointers patched in as offsets from the start of that block's data. Positions are kept as
 * offsets because the buffer grows, and may move, while it is being filled.
 */
#include "tests/support/gfd_writer.h"

#include <string>
#include <utility>

namespace zorv::support {

namespace {

void append_be32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(std::uint8_t(v >> 24));
  out.push_back(std::uint8_t(v >> 16));
  out.push_back(std::uint8_t(v >> 8));
  out.push_back(std::uint8_t(v));
}

std::uint32_t header_type(latte::Stage s) {
  switch (s) {
    case latte::Stage::vertex: return kGfdVertexHeader;
    case latte::Stage::pixel: return kGfdPixelHeader;
    case latte::Stage::geometry: return kGfdGeometryHeader;
  }
  return 0;
}

std::uint32_t program_type(latte::Stage s) {
  switch (s) {
    case latte::Stage::vertex: return kGfdVertexProgram;
    case latte::Stage::pixel: return kGfdPixelProgram;
    case latte::Stage::geometry: return kGfdGeometryProgram;
  }
  return 0;
}

// Lays out tables after the fixed part and names after the tables.
class HeaderBuilder {
 public:
  explicit HeaderBuilder(std::vector<std::uint8_t>& out) : out_(out) {}

  // Starts a table of count entries of entry_size bytes, storing count and
  // pointer at count_at; returns the first entry's offset.
  std::size_t table(std::size_t count_at, std::size_t count, std::size_t entry_size) {
    put_be32(out_, count_at, static_cast<std::uint32_t>(count));
    // An empty table leaves its pointer at the 0 of the zeroed fixed part. The returned 0 is not a
    // usable offset, but the caller's loop over the entries then does not run.
    if (count == 0) return 0;
    const std::size_t at = out_.size();
    // The table begins at the current end of the buffer: at size 0x110 the stored pointer is
    // 0xCA700110. The offset has to stay below 0x100000, or it would spill into the tag bits.
    put_be32(out_, count_at + 4, kGfdRelocTag | static_cast<std::uint32_t>(at));
    out_.resize(at + count * entry_size, 0);
    return at;
  }

  // Remembers where the pointer belongs and writes the text later. Appending it at once would put
  // the text between tables and shift the ones that follow.
  void name(std::size_t pointer_at, const std::string& s) { names_.emplace_back(pointer_at, s); }

  // Call this once, after the last table. Each queued name gets its own NUL-terminated copy, even
  // when two are equal, and its pointer word is patched just before the text is appended.
  void finish() {
    for (auto& [at, s] : names_) {
      put_be32(out_, at, kGfdRelocTag | static_cast<std::uint32_t>(out_.size()));
      out_.insert(out_.end(), s.begin(), s.end());
      out_.push_back(0);
    }
  }

 private:
  std::vector<std::uint8_t>& out_;
  std::vector<std::pair<std::size_t, std::string>> names_;
};

}  // namespace

// Overwrites four existing bytes and does not grow the buffer; at() throws std::out_of_range when
// the word does not fit.
void put_be32(std::vector<std::uint8_t>& buf, std::size_t at, std::uint32_t v) {
  buf.at(at) = std::uint8_t(v >> 24);
  buf.at(at + 1) = std::uint8_t(v >> 16);
  buf.at(at + 2) = std::uint8_t(v >> 8);
  buf.at(at + 3) = std::uint8_t(v);
}

std::uint32_t get_be32(const std::vector<std::uint8_t>& buf, std::size_t at) {
  return (std::uint32_t(buf.at(at)) << 24) | (std::uint32_t(buf.at(at + 1)) << 16) |
         (std::uint32_t(buf.at(at + 2)) << 8) | std::uint32_t(buf.at(at + 3));
}

std::size_t gfd_table_base(latte::Stage stage) {
  switch (stage) {
    case latte::Stage::vertex: return 0xD8;
    case latte::Stage::pixel: return 0xAC;
    case latte::Stage::geometry: return 0x5C;
  }
  return 0;
}

std::size_t gfd_fixed_size(latte::Stage stage) {
  switch (stage) {
    case latte::Stage::vertex: return 0x110;
    case latte::Stage::pixel: return 0xD8;
    case latte::Stage::geometry: return 0x8C;
  }
  return 0;
}

std::vector<std::uint8_t> gfd_shader_header(const latte::Shader& s) {
  std::vector<std::uint8_t> out(gfd_fixed_size(s.stage), 0);
  const std::size_t words = latte::register_word_count(s.stage);
  // Bounded on both sides: words missing from regs stay 0, and surplus ones are dropped so that
  // they cannot run into the table part.
  for (std::size_t i = 0; i < words && i < s.regs.size(); ++i) put_be32(out, 4 * i, s.regs[i]);
  const std::size_t t = gfd_table_base(s.stage);
  put_be32(out, t, s.mode);
  // For a vertex shader this is 0xD8 + 0x34 = 0x10C, the last word of the 0x110-byte fixed part.
  // The geometry stage keeps the same value at 0x88, the last word of its 0x8C bytes.
  if (s.stage == latte::Stage::vertex) put_be32(out, t + 0x34, s.ring_item_size);
  if (s.stage == latte::Stage::geometry) put_be32(out, 0x88, s.ring_item_size);

  HeaderBuilder b(out);
  // From here on, e is the offset of the current entry. Each step of e must equal the entry size
  // given to table(), otherwise entries overlap or leave gaps.
  std::size_t e = b.table(t + 0x04, s.uniform_blocks.size(), 12);
  for (const latte::UniformBlock& u : s.uniform_blocks) {
    b.name(e, u.name);
    put_be32(out, e + 4, u.offset);
    put_be32(out, e + 8, u.size);
    e += 12;
  }
  e = b.table(t + 0x0C, s.uniform_vars.size(), 20);
  for (const latte::UniformVar& u : s.uniform_vars) {
    b.name(e, u.name);
    put_be32(out, e + 4, u.type);
    put_be32(out, e + 8, u.count);
    put_be32(out, e + 12, u.offset);
    put_be32(out, e + 16, u.block);
    e += 20;
  }
  e = b.table(t + 0x14, s.initial_values.size(), 20);
  for (const latte::InitialValue& v : s.initial_values) {
    for (int k = 0; k < 4; ++k) put_be32(out, e + 4 * std::size_t(k), v.value[k]);
    put_be32(out, e + 16, v.offset);
    e += 20;
  }
  e = b.table(t + 0x1C, s.loop_vars.size(), 8);
  for (const latte::LoopVar& v : s.loop_vars) {
    put_be32(out, e, v.offset);
    put_be32(out, e + 4, v.value);
    e += 8;
  }
  e = b.table(t + 0x24, s.sampler_vars.size(), 12);
  for (const latte::SamplerVar& v : s.sampler_vars) {
    b.name(e, v.name);
    put_be32(out, e + 4, v.type);
    put_be32(out, e + 8, v.location);
    e += 12;
  }
  if (s.stage == latte::Stage::vertex) {
    // This count and pointer pair exists for the vertex stage alone. At t + 0x2C a geometry header
    // holds its ring item size (0x5C + 0x2C = 0x88), and a pixel header's fixed part has already
    // ended (0xAC + 0x2C = 0xD8).
    e = b.table(t + 0x2C, s.attrib_vars.size(), 16);
    for (const latte::AttribVar& v : s.attrib_vars) {
      b.name(e, v.name);
      put_be32(out, e + 4, v.type);
      put_be32(out, e + 8, v.count);
      put_be32(out, e + 12, v.location);
      e += 16;
    }
  }
  b.finish();
  return out;
}

GfdWriter::GfdWriter() {
  out_ = {'G', 'f', 'x', '2'};
  append_be32(out_, 32);  // header size
  append_be32(out_, 7);   // major version
  append_be32(out_, 1);   // minor version
  append_be32(out_, 2);   // GPU version
  append_be32(out_, 0);   // align mode
  append_be32(out_, 0);
  append_be32(out_, 0);
}

void GfdWriter::block_raw(std::uint32_t type, std::uint32_t header_size, std::uint32_t data_size,
                          const std::vector<std::uint8_t>& data) {
  // The four magic bytes and seven words make up 32 bytes whatever header_size says; that argument
  // is written down but adds no padding.
  out_.insert(out_.end(), {'B', 'L', 'K', '{'});
  append_be32(out_, header_size);
  append_be32(out_, 1);  // major version
  append_be32(out_, 0);  // minor version
  append_be32(out_, type);
  append_be32(out_, data_size);
  append_be32(out_, 0);  // id
  append_be32(out_, 0);  // index
  out_.insert(out_.end(), data.begin(), data.end());
}

void GfdWriter::block(std::uint32_t type, const std::vector<std::uint8_t>& data) {
  block_raw(type, 32, static_cast<std::uint32_t>(data.size()), data);
}

void GfdWriter::bytes(const std::vector<std::uint8_t>& data) {
  out_.insert(out_.end(), data.begin(), data.end());
}

void GfdWriter::shader(const latte::Shader& s) {
  block(header_type(s.stage), gfd_shader_header(s));
  block(program_type(s.stage), s.program);
  if (s.stage == latte::Stage::geometry && !s.copy_program.empty()) block(kGfdCopyProgram, s.copy_program);
}

void GfdWriter::end() { block(kGfdBlockEnd, {}); }

std::vector<std::uint8_t> gfd_container(const std::vector<latte::Shader>& shaders) {
  GfdWriter w;
  for (const latte::Shader& s : shaders) w.shader(s);
  w.end();
  // data() returns a reference, so without the move the whole container would be copied out of the
  // local writer.
  return std::move(w.data());
}

}  // namespace zorv::support
