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

}  // namespace zorv::fs::test
