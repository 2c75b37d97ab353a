// Helpers of the file-system tests: a temporary folder and file writers.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace zorv::fs::test {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zorv-fs-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) ADD_FAILURE() << "mkdtemp failed";
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& p, const std::vector<std::uint8_t>& data) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  ASSERT_TRUE(f.good()) << p;
}

inline void write_file(const std::filesystem::path& p, const std::string& data) {
  write_file(p, std::vector<std::uint8_t>(data.begin(), data.end()));
}

// Deterministic bytes that compress moderately (words and counters).
inline std::vector<std::uint8_t> pattern_bytes(std::size_t n, std::uint32_t seed) {
  static const char* const kWords[] = {"alpha ", "beta ", "gamma ", "delta ", "tile ", "mesh ", "sound ", "quest "};
  std::vector<std::uint8_t> out;
  out.reserve(n);
  std::uint32_t x = seed * 2654435761u + 1;
  while (out.size() < n) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    if (x % 5 == 0) {
      out.push_back(static_cast<std::uint8_t>(x >> 24));
    } else {
      for (const char* w = kWords[x % 8]; *w && out.size() < n; ++w) out.push_back(static_cast<std::uint8_t>(*w));
    }
  }
  return out;
}

// One 16-byte node record of a .wua file tree, as the four words stored.
struct RawNode {
  std::uint32_t name_word;  // bit 31: file; bits 0-30: name offset
  std::uint32_t a, b, c;    // folder: first child, count, -; file: offset, size, high bits
};

// The bytes of a .wua archive from a name table, a file tree and at most 16
// stored blocks (65,536 bytes: raw, else one zstd frame), for index fixtures
// the archive writer cannot make: empty names, shared child ranges, huge
// fan-outs, many files over the same data.
inline std::vector<std::uint8_t> raw_wua(const std::vector<std::uint8_t>& names, const std::vector<RawNode>& nodes,
                                         const std::vector<std::vector<std::uint8_t>>& blocks = {}) {
  std::vector<std::uint8_t> out;
  auto put16 = [&out](std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
  };
  auto put32 = [&out](std::uint32_t v) {
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  auto put64 = [&](std::uint64_t v) {
    put32(static_cast<std::uint32_t>(v >> 32));
    put32(static_cast<std::uint32_t>(v));
  };
  if (blocks.size() > 16) ADD_FAILURE() << "one offset record holds 16 blocks";
  for (const auto& b : blocks) out.insert(out.end(), b.begin(), b.end());
  const std::uint64_t data_size = out.size(), records_at = out.size();
  if (!blocks.empty()) {
    put64(0);
    for (std::size_t k = 0; k < 16; ++k) put16(k < blocks.size() ? static_cast<std::uint32_t>(blocks[k].size() - 1) : 0);
  }
  const std::uint64_t names_at = out.size();
  out.insert(out.end(), names.begin(), names.end());
  const std::uint64_t tree_at = out.size();
  for (const RawNode& n : nodes) {
    put32(n.name_word);
    put32(n.a);
    put32(n.b);
    put32(n.c);
  }
  const std::uint64_t sections[6][2] = {{0, data_size},
                                        {records_at, names_at - records_at},
                                        {names_at, names.size()},
                                        {tree_at, 16 * nodes.size()},
                                        {0, 0},
                                        {0, 0}};
  for (const auto& sec : sections) {
    put64(sec[0]);
    put64(sec[1]);
  }
  for (int i = 0; i < 8; ++i) put32(0);
  put64(out.size() + 16);
  put32(0x61BF3A01);
  put32(0x169F52D6);
  return out;
}

}  // namespace zorv::fs::test
