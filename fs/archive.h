// Reader of .wua archives: one data stream of 64 KiB blocks (each stored raw
// or as one zstd frame), offset records locating the blocks, a name table and
// a tree of folder and file nodes, found through the footer at the end.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fs/tree.h"

namespace zorv::fs {

class ZArchive : public std::enable_shared_from_this<ZArchive> {
 public:
  struct Node {
    std::string name;  // empty when the record has no name
    bool is_file = false;
    std::uint64_t offset = 0, size = 0;              // files: range in the data stream
    std::uint32_t first_child = 0, child_count = 0;  // folders
  };

  static constexpr std::uint64_t kBlockSize = 0x10000;
  static constexpr std::uint64_t kFooterSize = 144;
  static constexpr std::uint32_t kMagic = 0x169F52D6;
  static constexpr std::uint32_t kVersion = 0x61BF3A01;
  static constexpr std::uint32_t kNoName = 0x7FFFFFFF;
  // Largest index (offset records, name table and file tree together), most
  // nodes and largest total of decoded names accepted. A real game's tree is
  // well under 1 MiB and its offset records under 2 MiB; the limits keep a
  // forged (for example sparse) index from sizing host allocations.
  static constexpr std::uint64_t kIndexLimit = 32ull << 20;
  static constexpr std::uint64_t kMaxNodes = 1ull << 20;
  static constexpr std::uint64_t kNameLimit = 32ull << 20;

  ~ZArchive();
  ZArchive(const ZArchive&) = delete;
  ZArchive& operator=(const ZArchive&) = delete;

  // Opens and checks the archive; null with the reason in *err on failure.
  static std::shared_ptr<ZArchive> open(const std::filesystem::path& file, std::string* err);

  // Tree rooted at the folder rel (empty: the archive root); null when rel is
  // missing or a file.
  std::shared_ptr<Tree> subtree(std::string_view rel);
  // Tree rooted at the folder node index; null for a file or a bad index.
  std::shared_ptr<Tree> subtree_at(std::uint32_t node);
  // Node of path below start, comparing names with ASCII case folded.
  std::optional<std::uint32_t> find(std::string_view path, std::uint32_t start) const;
  // Decodes block index into out (made 64 KiB long).
  bool block(std::uint64_t index, std::vector<std::uint8_t>& out) const;
  // Reads the uncompressed data stream; returns the bytes copied.
  std::uint64_t read(std::uint64_t offset, void* dst, std::uint64_t len) const;

  const std::vector<Node>& nodes() const { return nodes_; }
  // Process-wide number of this archive, never reused.
  std::uint64_t serial() const { return serial_; }

  // Copies stream bytes [pos, pos + len) through this thread's block cache;
  // returns the count copied before the first block that failed.
  std::uint64_t read_stream(std::uint64_t pos, void* dst, std::uint64_t len) const;

 private:
  ZArchive();

  int fd_ = -1;
  std::uint64_t data_offset_ = 0, data_size_ = 0;
  std::vector<std::uint8_t> offset_records_;
  std::vector<Node> nodes_;
  // Node indices ordered by case-folded name, then by index: a lookup in any
  // folder's child range is a binary search, however large or shared the
  // range is.
  std::vector<std::uint32_t> by_name_;
  std::uint64_t serial_;
};

}  // namespace zorv::fs
