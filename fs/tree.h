// Read-only folder trees and random-access file readers: the two interfaces
// through which everything of the user's game dump is read, and the tree over
// a host folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zorv::fs {

struct Stat {
  bool is_dir = false;
  std::uint64_t size = 0;  // 0 for a folder
};

struct DirEntry {
  std::string name;  // UTF-8 bytes as stored, no path
  bool is_dir = false;
  std::uint64_t size = 0;  // 0 for a folder
  std::size_t layer = 0;   // volume layer that supplied the entry (trees give 0)
};

// Random-access reading of one file, safe from any number of threads.
class FileReader {
 public:
  virtual ~FileReader() = default;
  // Length in bytes, fixed when the reader was made.
  virtual std::uint64_t size() const = 0;
  // Copies up to len bytes from byte offset of the file to dst, in file order,
  // and returns how many were copied (short at the end of the file or on a
  // host error). dst is written only by plain memory copies, so it may point
  // into guest memory.
  virtual std::uint64_t read(std::uint64_t offset, void* dst, std::uint64_t len) = 0;
};

// A read-only tree of folders and files. Paths are relative: components
// separated by "/", no leading "/", no empty, "." or ".." components; the
// empty path is the tree's root. Trees never change once made and are shared
// through shared pointers.
class Tree {
 public:
  virtual ~Tree() = default;
  virtual std::optional<Stat> stat(const std::string& rel) const = 0;
  // Entries of the folder rel in the tree's own order; empty when rel is
  // missing, a file or an empty folder.
  virtual std::vector<DirEntry> list(const std::string& rel) const = 0;
  // Reader of the file rel; null when rel is missing or a folder.
  virtual std::unique_ptr<FileReader> open(const std::string& rel) const = 0;
  // The host folder behind the tree, if there is one.
  virtual const std::filesystem::path* host_root() const { return nullptr; }

  // The whole file rel, or nothing when it cannot be opened or read whole.
  std::optional<std::vector<std::uint8_t>> read_all(const std::string& rel) const;
};

// A tree over the host folder root (which need not exist).
std::shared_ptr<Tree> host_tree(std::filesystem::path root);

// The host path whose UTF-8 form is text (the bytes unchanged on Linux).
std::filesystem::path utf8_path(const std::string& text);

// Largest file read_all reads whole: bigger files give nothing rather than an
// allocation sized by the file.
inline constexpr std::uint64_t kReadAllLimit = 1ull << 30;

}  // namespace zorv::fs
