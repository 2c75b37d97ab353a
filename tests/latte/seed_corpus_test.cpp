// The committed fuzz seed corpora are what the writers produce. Run with
// ZORV_WRITE_CORPUS=1 to write them again after a writer changes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "tests/latte/fixtures.h"

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using namespace zorv::support;

namespace {

std::vector<std::pair<std::string, Bytes>> gfd_seeds() {
  std::vector<zorv::latte::Shader> shaders = zorv::latte_fixtures::sample_shaders();
  Bytes three = gfd_container(shaders);

  // Two vertex headers come before two programs, so the parser has to pair them up across the gap;
  // the first program is only four bytes, which keeps the two distinct.
  GfdWriter pairs;
  pairs.block(kGfdVertexHeader, gfd_shader_header(shaders[0]));
  pairs.block(kGfdVertexHeader, gfd_shader_header(shaders[0]));
  pairs.block(kGfdVertexProgram, {1, 2, 3, 4});
  pairs.block(kGfdVertexProgram, shaders[0].program);
  pairs.end();

  // Integer division rounds down, so a container of 1001 bytes would keep its first 500.
  Bytes cut(three.begin(), three.begin() + static_cast<std::ptrdiff_t>(three.size() / 2));
  return {{"three_stages.gfd", three}, {"pairing.gfd", pairs.data()}, {"truncated.gfd", cut}};
}

std::vector<std::pair<std::string, Bytes>> decode_seeds() {
  return {{"small_pixel.bin", zorv::latte_fixtures::small_program()},
          {"features.bin", zorv::latte_fixtures::feature_program()}};
}

std::vector<std::pair<std::string, Bytes>> emitter_seeds() {
  return {{"stages.gfd", gfd_container(zorv::latte_fixtures::emitter_shaders())}};
}

void check(const fs::path& dir, const std::vector<std::pair<std::string, Bytes>>& seeds) {
  // Only presence counts: an empty value or "0" also turns writing on.
  const bool write = std::getenv("ZORV_WRITE_CORPUS") != nullptr;
  if (write) fs::create_directories(dir);
  for (const auto& [name, bytes] : seeds) {
    const fs::path file = dir / name;
    if (write) {
      // The stream is a temporary, closed at the end of this statement, so the bytes are flushed
      // before the file is opened again below.
      std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                   static_cast<std::streamsize>(bytes.size()));
    }
    std::ifstream in(file, std::ios::binary);
    // A failure here returns from check() alone: the remaining seeds of this directory are
    // skipped, but the test goes on to its next directory.
    ASSERT_TRUE(in) << file << " is missing";
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    Bytes got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got, bytes) << file << " differs from the writer's output";
  }
}

TEST(SeedCorpus, MatchesTheWriters) {
  const char* src = std::getenv("ZORV_SOURCE_DIR");
  // An empty variable counts as unset; otherwise the corpus paths would become relative to the
  // working directory.
  if (!src || !*src) src = ZORV_LATTE_SOURCE_DIR;
  check(fs::path(src) / "fuzz/corpus/parse_gfd", gfd_seeds());
  check(fs::path(src) / "fuzz/corpus/latte_decode", decode_seeds());
  check(fs::path(src) / "fuzz/corpus/glsl_emit", emitter_seeds());
}

}  // namespace
