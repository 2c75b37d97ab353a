// GFD containers: block walk, pairing, tables and their bounds, the key.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "latte/gfd.h"
#include "tests/latte/fixtures.h"
#include "tests/support/gfd_writer.h"

using namespace zorv::latte;
using namespace zorv::support;
using Bytes = std::vector<std::uint8_t>;

namespace {

// One parse's outcome. shaders is meaningful even when ok is false, since the parser leaves what
// it read before the failure in the list.
struct Parsed {
  bool ok;
  std::string error;
  std::vector<Shader> shaders;
};

// The parser appends to its output list, so each call hands it a fresh one and the shader count
// seen by a test is exactly what this container yielded.
Parsed parse(const Bytes& b) {
  Parsed p;
  p.ok = parse_gfd(b.data(), b.size(), p.shaders, &p.error);
  return p;
}

// The least a stage needs to parse: a full set of zeroed registers, a short program and empty
// tables. Tests add just the field they are about, so a failure points at that field.
Shader bare(Stage stage, Bytes program = {0x11, 0x22, 0x33, 0x44}) {
  Shader s;
  s.stage = stage;
  s.regs.assign(register_word_count(stage), 0);
  s.program = std::move(program);
  return s;
}

// Each table's size is asserted before its entries are indexed, because b may be the shorter one.
// A failed ASSERT returns from this helper only: the tables after it go uncompared, while the
// calling test carries on with its next shader.
void expect_same(const Shader& a, const Shader& b) {
  EXPECT_EQ(a.stage, b.stage);
  EXPECT_EQ(a.regs, b.regs);
  EXPECT_EQ(a.program, b.program);
  EXPECT_EQ(a.copy_program, b.copy_program);
  EXPECT_EQ(a.mode, b.mode);
  EXPECT_EQ(a.ring_item_size, b.ring_item_size);
  ASSERT_EQ(a.uniform_blocks.size(), b.uniform_blocks.size());
  for (std::size_t i = 0; i < a.uniform_blocks.size(); ++i) {
    EXPECT_EQ(a.uniform_blocks[i].name, b.uniform_blocks[i].name);
    EXPECT_EQ(a.uniform_blocks[i].offset, b.uniform_blocks[i].offset);
    EXPECT_EQ(a.uniform_blocks[i].size, b.uniform_blocks[i].size);
  }
  ASSERT_EQ(a.uniform_vars.size(), b.uniform_vars.size());
  for (std::size_t i = 0; i < a.uniform_vars.size(); ++i) {
    const UniformVar &x = a.uniform_vars[i], &y = b.uniform_vars[i];
    EXPECT_EQ(x.name, y.name);
    EXPECT_EQ(x.type, y.type);
    EXPECT_EQ(x.count, y.count);
    EXPECT_EQ(x.offset, y.offset);
    EXPECT_EQ(x.block, y.block);
  }
  ASSERT_EQ(a.initial_values.size(), b.initial_values.size());
  for (std::size_t i = 0; i < a.initial_values.size(); ++i) {
    EXPECT_EQ(a.initial_values[i].value, b.initial_values[i].value);
    EXPECT_EQ(a.initial_values[i].offset, b.initial_values[i].offset);
  }
  ASSERT_EQ(a.loop_vars.size(), b.loop_vars.size());
  for (std::size_t i = 0; i < a.loop_vars.size(); ++i) {
    EXPECT_EQ(a.loop_vars[i].offset, b.loop_vars[i].offset);
    EXPECT_EQ(a.loop_vars[i].value, b.loop_vars[i].value);
  }
  ASSERT_EQ(a.sampler_vars.size(), b.sampler_vars.size());
  for (std::size_t i = 0; i < a.sampler_vars.size(); ++i) {
    EXPECT_EQ(a.sampler_vars[i].name, b.sampler_vars[i].name);
    EXPECT_EQ(a.sampler_vars[i].type, b.sampler_vars[i].type);
    EXPECT_EQ(a.sampler_vars[i].location, b.sampler_vars[i].location);
  }
  ASSERT_EQ(a.attrib_vars.size(), b.attrib_vars.size());
  for (std::size_t i = 0; i < a.attrib_vars.size(); ++i) {
    const AttribVar &x = a.attrib_vars[i], &y = b.attrib_vars[i];
    EXPECT_EQ(x.name, y.name);
    EXPECT_EQ(x.type, y.type);
    EXPECT_EQ(x.count, y.count);
    EXPECT_EQ(x.location, y.location);
  }
}

// The key is 64-bit FNV-1a over two ranges taken as one run of bytes, with no separator or length
// mixed in. So "a" gives the same key from either range, and "fo" + "obar" equals "foobar". Empty
// input gives the offset basis, as no byte is mixed.
TEST(ShaderKey, Fnv1aKnownValuesAndSplit) {
  const std::uint8_t a = 'a';
  EXPECT_EQ(shader_key(nullptr, 0, nullptr, 0), 0xcbf29ce484222325ull);
  EXPECT_EQ(shader_key(&a, 1, nullptr, 0), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(shader_key(nullptr, 0, &a, 1), 0xaf63dc4c8601ec8cull);
  const std::uint8_t text[] = {'f', 'o', 'o', 'b', 'a', 'r'};
  EXPECT_EQ(shader_key(text, 6, nullptr, 0), 0x85944171f73967e8ull);
  EXPECT_EQ(shader_key(text, 2, text + 2, 4), 0x85944171f73967e8ull);
}

// The key must not depend on the host's byte order, so the expected bytes are laid out by hand.
// The pixel stage has 41 register words, 164 bytes; word 40 therefore sits at byte 160. Setting
// the first and last word to values with four different bytes exposes a swapped order or a dropped
// end.
TEST(ShaderKey, RegistersBigEndianThenMicrocode) {
  Shader s = bare(Stage::pixel, {9, 8, 7});
  s.regs[0] = 0x01020304;
  s.regs[40] = 0xA0B0C0D0;
  Bytes regs(4 * 41, 0);
  put_be32(regs, 0, 0x01020304);
  put_be32(regs, 160, 0xA0B0C0D0);
  EXPECT_EQ(s.key(), shader_key(regs.data(), regs.size(), s.program.data(), s.program.size()));
  // The stem is the key as 16 lower-case hex digits, padded with zeros, then an extension chosen
  // by the stage.
  EXPECT_EQ(cache_stem(0x1234, Stage::pixel), "0000000000001234.frag");
  EXPECT_EQ(cache_stem(0xfedcba9876543210ull, Stage::vertex), "fedcba9876543210.vert");
  EXPECT_EQ(cache_stem(1, Stage::geometry), "0000000000000001.geom");
}

TEST(ShaderKey, OnlyRegistersAndMicrocodeCount) {
  const Shader base = zorv::latte_fixtures::sample_shaders()[2];
  const std::uint64_t k = base.key();
  Shader s = base;
  // These five edits touch tables, mode, ring size and copy program together, and the key must
  // survive them all. Two shaders that differ only in such fields therefore share a key.
  s.copy_program.push_back(1);
  s.sampler_vars.clear();
  s.uniform_blocks[0].size = 1;
  s.mode ^= 1;
  s.ring_item_size ^= 4;
  EXPECT_EQ(s.key(), k);
  // Starting again from base leaves the single flipped register bit as the only difference, so the
  // new key can come from nothing else.
  s = base;
  s.regs[7] ^= 0x00010000;
  EXPECT_NE(s.key(), k);
  s = base;
  s.program[3] ^= 0x80;
  EXPECT_NE(s.key(), k);
}

// The writer and the parser are checked against each other. The sample shaders differ by stage in
// their registers and in the last program byte, so data attached to the wrong shader shows up as a
// mismatch.
TEST(ParseGfd, RoundTripsEveryStageAndTable) {
  const std::vector<Shader> in = zorv::latte_fixtures::sample_shaders();
  Parsed p = parse(gfd_container(in));
  ASSERT_TRUE(p.ok) << p.error;
  ASSERT_EQ(p.shaders.size(), 3u);
  for (int i = 0; i < 3; ++i) expect_same(p.shaders[i], in[i]);
}

TEST(ParseGfd, AppendsToExistingShadersAndAcceptsNullError) {
  // Two shaders already in the list must stay, which puts the parsed one at index 2.
  std::vector<Shader> out(2);
  const Bytes b = gfd_container({bare(Stage::pixel)});
  EXPECT_TRUE(parse_gfd(b.data(), b.size(), out, nullptr));
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[2].stage, Stage::pixel);
  std::vector<Shader> none;
  // Ten bytes cannot hold the 32-byte file header, so this takes the failure path, where a null
  // error pointer must be tolerated too.
  EXPECT_FALSE(parse_gfd(b.data(), 10, none, nullptr));
}

TEST(ParseGfd, NotAGfd) {
  Bytes good = gfd_container({});
  Bytes bad_magic = good;
  bad_magic[3] = '3';
  // The inputs are an empty file, one a single byte short of the 32-byte header, and one of full
  // length whose fourth byte is wrong.
  for (const Bytes& b : {Bytes{}, Bytes(good.begin(), good.begin() + 31), bad_magic}) {
    Parsed p = parse(b);
    EXPECT_FALSE(p.ok);
    EXPECT_EQ(p.error, "not a GFD");
  }
  // Exactly 32 bytes of file header and nothing after it is a container
  // without shaders.
  Parsed p = parse(Bytes(good.begin(), good.begin() + 32));
  EXPECT_TRUE(p.ok);
  EXPECT_TRUE(p.shaders.empty());
}

TEST(ParseGfd, WalkEndsWithoutShaders) {
  const Bytes container = gfd_container({bare(Stage::vertex)});
  // The first block is not "BLK{".
  Bytes no_block = container;
  // Byte 32 is the first one after the file header, where the first block's magic starts.
  no_block[32] = 'X';
  // The file header's start offset points past the end, or so far that a
  // 32-bit sum would wrap back into the file.
  Bytes past_end = container, wraps = container;
  put_be32(past_end, 4, static_cast<std::uint32_t>(container.size()));
  // Adding a 32-byte block header to 0xFFFFFFF0 gives 0x10 in 32 bits, which looks like a place
  // inside the file. The bounds check has to be done in a wider type or by subtraction.
  put_be32(wraps, 4, 0xFFFFFFF0u);
  for (const Bytes& b : {no_block, past_end, wraps}) {
    Parsed p = parse(b);
    // Finding no further block is a normal end of the walk, not an error, so the parse succeeds
    // with an empty list.
    EXPECT_TRUE(p.ok) << p.error;
    EXPECT_TRUE(p.shaders.empty());
  }
}

TEST(ParseGfd, BlocksAfterTheEndBlockAreNotVisited) {
  GfdWriter w;
  w.shader(bare(Stage::pixel));
  w.end();
  w.block(kGfdVertexHeader, gfd_shader_header(bare(Stage::vertex)));  // no program: would fail
  Parsed p = parse(w.data());
  ASSERT_TRUE(p.ok) << p.error;
  ASSERT_EQ(p.shaders.size(), 1u);
  EXPECT_EQ(p.shaders[0].stage, Stage::pixel);
}

TEST(ParseGfd, BlockOverrunsTheFile) {
  struct Case {
    std::uint32_t header_size, data_size;
  };
  // The last two would wrap a 32-bit sum to a small offset.
  for (const Case& c : {Case{32, 5}, Case{33, 4}, Case{0xFFFFFFFFu, 0xFFFFFFFFu}, Case{32, 0xFFFFFFE0u}}) {
    GfdWriter w;
    w.block_raw(kGfdPixelProgram, c.header_size, c.data_size, {1, 2, 3, 4});
    Parsed p = parse(w.data());
    EXPECT_FALSE(p.ok) << c.header_size << " " << c.data_size;
    EXPECT_EQ(p.error, "block overruns the file");
  }
}

TEST(ParseGfd, EmptyBlockEndsTheWalk) {
  GfdWriter w;
  w.shader(bare(Stage::pixel));
  // With both sizes 0 the next block would start where this one does, so a walk that went on would
  // never advance. It stops here and keeps the shader already read.
  w.block_raw(kGfdVertexHeader, 0, 0, {});
  w.block(kGfdVertexHeader, gfd_shader_header(bare(Stage::vertex)));  // no program: would fail
  w.end();
  Parsed p = parse(w.data());
  ASSERT_TRUE(p.ok) << p.error;
  ASSERT_EQ(p.shaders.size(), 1u);
  EXPECT_EQ(p.shaders[0].stage, Stage::pixel);
}

// Programs are matched by counting within their own stage, not by position in the file: the pixel
// program comes first here yet goes to the second shader. The resulting list follows the order of
// the headers.
TEST(ParseGfd, PairsHeadersWithProgramsByOrderWithinAStage) {
  GfdWriter w;
  w.block(kGfdVertexHeader, gfd_shader_header(bare(Stage::vertex)));
  w.block(99, {0xEE});  // unknown block types are skipped
  w.block(kGfdPixelHeader, gfd_shader_header(bare(Stage::pixel)));
  w.block(kGfdVertexHeader, gfd_shader_header(bare(Stage::vertex)));
  w.block(kGfdPixelProgram, {0x70});
  w.block(kGfdVertexProgram, {0x51});
  w.block(kGfdVertexProgram, {0x52, 0x52});
  // Taken before the end block is written, so that more blocks can follow these in the second half
  // of the test.
  Bytes two = w.data();
  w.end();
  Parsed p = parse(w.data());
  ASSERT_TRUE(p.ok) << p.error;
  ASSERT_EQ(p.shaders.size(), 3u);
  EXPECT_EQ(p.shaders[0].program, Bytes({0x51}));
  EXPECT_EQ(p.shaders[1].program, Bytes({0x70}));
  EXPECT_EQ(p.shaders[2].program, Bytes({0x52, 0x52}));

  // A third vertex header without a third program block fails the container.
  GfdWriter w3;
  // The first 32 bytes are the old file header; the new writer supplies its own.
  w3.bytes(Bytes(two.begin() + 32, two.end()));
  w3.block(kGfdVertexHeader, gfd_shader_header(bare(Stage::vertex)));
  p = parse(w3.data());
  EXPECT_FALSE(p.ok);
  EXPECT_EQ(p.error, "shader header without a program block");
  EXPECT_EQ(p.shaders.size(), 3u);  // the earlier ones stay for the caller to drop
}

TEST(ParseGfd, GeometryCopyProgramIsOptional) {
  GfdWriter w;
  Shader g = bare(Stage::geometry);
  w.shader(g);  // no copy block
  Parsed p = parse(w.data());
  ASSERT_TRUE(p.ok) << p.error;
  ASSERT_EQ(p.shaders.size(), 1u);
  EXPECT_TRUE(p.shaders[0].copy_program.empty());

  // The n-th copy block goes with the n-th geometry header.
  GfdWriter w2;
  // Both headers come before any program, so only the count within each block type can tell which
  // program and copy program belong to the second shader.
  w2.block(kGfdGeometryHeader, gfd_shader_header(g));
  w2.block(kGfdGeometryHeader, gfd_shader_header(g));
  w2.block(kGfdGeometryProgram, {1});
  w2.block(kGfdCopyProgram, {0xC1});
  w2.block(kGfdGeometryProgram, {2});
  w2.block(kGfdCopyProgram, {0xC2});
  p = parse(w2.data());
  ASSERT_TRUE(p.ok) << p.error;
  ASSERT_EQ(p.shaders.size(), 2u);
  EXPECT_EQ(p.shaders[1].program, Bytes({2}));
  EXPECT_EQ(p.shaders[1].copy_program, Bytes({0xC2}));
}

TEST(ParseGfd, GeometryRingItemSizeNeeds140Bytes) {
  Shader g = bare(Stage::geometry);
  g.ring_item_size = 0x1234;
  Bytes header = gfd_shader_header(g);
  ASSERT_EQ(header.size(), 140u);
  GfdWriter ok;
  ok.block(kGfdGeometryHeader, header);
  ok.block(kGfdGeometryProgram, {1});
  Parsed p = parse(ok.data());
  ASSERT_TRUE(p.ok) << p.error;
  EXPECT_EQ(p.shaders[0].ring_item_size, 0x1234u);

  // At 139 bytes the header has lost the last byte it needs for the ring item size.
  header.pop_back();
  GfdWriter short_one;
  short_one.block(kGfdGeometryHeader, header);
  // The range check comes before the missing program block.
  p = parse(short_one.data());
  EXPECT_FALSE(p.ok);
  EXPECT_EQ(p.error, "header field out of range");
}

// The program and end block around the header are valid, so a failure here can come only from the
// header under test.
Parsed parse_pixel_header(const Bytes& header) {
  GfdWriter w;
  w.block(kGfdPixelHeader, header);
  w.block(kGfdPixelProgram, {1, 2});
  w.end();
  return parse(w.data());
}

TEST(ParseGfd, TableCountsAndPointers) {
  const std::size_t t = gfd_table_base(Stage::pixel);
  Shader px = bare(Stage::pixel);
  const Bytes fixed = gfd_shader_header(px);

  // A count of 0 reads no pointer: garbage there is fine, and so is a header
  // that ends right before the sampler pointer.
  Bytes h = fixed;
  put_be32(h, t + 0x08, 0xFFFFFFFF);
  EXPECT_TRUE(parse_pixel_header(h).ok);
  Bytes cut(fixed.begin(), fixed.begin() + static_cast<std::ptrdiff_t>(t + 0x28));
  EXPECT_TRUE(parse_pixel_header(cut).ok);
  // The same cut header passed with a count of 0. A count of 1 makes the parser read the sampler
  // pointer at t + 0x28, which is exactly where the header ends.
  put_be32(cut, t + 0x24, 1);
  EXPECT_EQ(parse_pixel_header(cut).error, "header field out of range");

  // A pointer past the block end, a table entry running past it, a name
  // pointer past it, a register word that does not fit.
  px.sampler_vars = {{"s", 1, 2}};
  const Bytes with_sampler = gfd_shader_header(px);
  Bytes past = with_sampler;
  put_be32(past, t + 0x28, kGfdRelocTag | static_cast<std::uint32_t>(past.size()));
  Bytes entry = with_sampler;
  // Only 11 bytes remain between this pointer and the block end, too few for one sampler entry.
  put_be32(entry, t + 0x28, kGfdRelocTag | static_cast<std::uint32_t>(entry.size() - 11));
  Bytes name = with_sampler;
  // The sampler table is the only one present, so it starts right after the fixed part, and its
  // first word is the entry's name pointer.
  put_be32(name, gfd_fixed_size(Stage::pixel), static_cast<std::uint32_t>(name.size()));
  // The pixel registers alone take 164 bytes, so 100 cannot hold them.
  Bytes regs(fixed.begin(), fixed.begin() + 100);
  for (const Bytes& b : {past, entry, name, regs}) {
    Parsed p = parse_pixel_header(b);
    EXPECT_FALSE(p.ok);
    EXPECT_EQ(p.error, "header field out of range");
  }
  // The unedited header parses, which shows that each failure above comes from its one change.
  Parsed p = parse_pixel_header(with_sampler);
  ASSERT_TRUE(p.ok) << p.error;
  EXPECT_EQ(p.shaders[0].sampler_vars[0].name, "s");
  EXPECT_EQ(p.shaders[0].sampler_vars[0].location, 2u);
}

// The count cannot be believed before the entries are checked: each table holds one real entry but
// claims 0xFFFFFFFF. Reading must fail at the first entry that leaves the block. Loop entries are
// two plain values without a name pointer, so there the bounds of the entry itself must stop the
// loop.
TEST(ParseGfd, HugeTableCountStopsAtTheBlockEnd) {
  const std::size_t t = gfd_table_base(Stage::vertex);
  Shader vs = bare(Stage::vertex);
  vs.uniform_vars = {{"a", 1, 1, 0, 0}};
  vs.loop_vars = {{1, 2}};
  for (std::size_t count_at : {t + 0x0C, t + 0x1C}) {
    // Built anew for each pass, so just one count is wrong at a time.
    Bytes h = gfd_shader_header(vs);
    put_be32(h, count_at, 0xFFFFFFFFu);
    GfdWriter w;
    w.block(kGfdVertexHeader, h);
    w.block(kGfdVertexProgram, {1});
    Parsed p = parse(w.data());
    EXPECT_FALSE(p.ok);
    EXPECT_EQ(p.error, "header field out of range");
  }
}

TEST(ParseGfd, NameWithoutNulEndsAtTheBlockEnd) {
  Shader px = bare(Stage::pixel);
  px.sampler_vars = {{"sLast", 1, 0}};
  Bytes h = gfd_shader_header(px);
  // Makes sure the byte removed next is the name's terminator and not part of other data.
  ASSERT_EQ(h.back(), 0);
  h.pop_back();
  Parsed p = parse_pixel_header(h);
  ASSERT_TRUE(p.ok) << p.error;
  // A read that ran on past the header would pick up the next block's magic and give "sLastBLK{"
  // or longer.
  EXPECT_EQ(p.shaders[0].sampler_vars[0].name, "sLast");
}

}  // namespace
