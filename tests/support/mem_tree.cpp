/*
 * Serves files and folders from containers in memory. Construction copies every content string
 * into a shared immutable block and derives the folder set from the paths; stat, list and open
 * then just look things up in these two containers, with the empty path as the root. A reader from
 * open shares ownership of its block, so it stays usable after the tree is gone.
 */
#include "tests/support/mem_tree.h"

#include <algorithm>
#include <cstring>
#include <set>

namespace zorv::support {

namespace {

class MemFile final : public zorv::fs::FileReader {
 public:
  explicit MemFile(std::shared_ptr<const std::string> data) : data_(std::move(data)) {}
  std::uint64_t size() const override { return data_->size(); }
  std::uint64_t read(std::uint64_t offset, void* dst, std::uint64_t len) override {
    // Also keeps the subtraction below from wrapping. With 10 bytes stored, offset 8 and length 5
    // yield 2 bytes, and offset 10 yields 0.
    if (offset >= data_->size()) return 0;
    const std::uint64_t n = std::min<std::uint64_t>(len, data_->size() - offset);
    std::memcpy(dst, data_->data() + offset, static_cast<std::size_t>(n));
    return n;
  }

 private:
  std::shared_ptr<const std::string> data_;
};

class MemTree final : public zorv::fs::Tree {
 public:
  MemTree(const std::map<std::string, std::string>& files, const std::vector<std::string>& dirs) {
    dirs_.insert("");
    // For a/b/c.txt this adds a and a/b but not the full path, which the loops below store
    // themselves.
    auto add_parents = [&](const std::string& path) {
      for (auto slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
        dirs_.insert(path.substr(0, slash));
    };
    for (const auto& [path, data] : files) {
      files_[path] = std::make_shared<const std::string>(data);
      add_parents(path);
    }
    for (const auto& d : dirs) {
      dirs_.insert(d);
      add_parents(d);
    }
  }

  std::optional<zorv::fs::Stat> stat(const std::string& rel) const override {
    // Folders are looked up first, so a path given both ways is reported as a folder.
    if (dirs_.count(rel)) return zorv::fs::Stat{true, 0};
    auto it = files_.find(rel);
    if (it == files_.end()) return std::nullopt;
    return zorv::fs::Stat{false, it->second->size()};
  }

  std::vector<zorv::fs::DirEntry> list(const std::string& rel) const override {
    std::vector<zorv::fs::DirEntry> out;
    if (!dirs_.count(rel)) return out;
    const std::string prefix = rel.empty() ? "" : rel + "/";
    std::map<std::string, zorv::fs::DirEntry> children;
    // For prefix a/, the path a/b yields b while a/b/c is rejected as deeper. The size test drops
    // the folder itself, including the empty root path under an empty prefix.
    auto child_of = [&](const std::string& path, std::string& name) {
      if (path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0) return false;
      name = path.substr(prefix.size());
      return name.find('/') == std::string::npos;
    };
    std::string name;
    for (const auto& d : dirs_)
      if (child_of(d, name)) children[name] = {name, true, 0, 0};
    for (const auto& [path, data] : files_)
      if (child_of(path, name)) children[name] = {name, false, data->size(), 0};
    for (auto& [n, e] : children) out.push_back(std::move(e));
    return out;
  }

  std::unique_ptr<zorv::fs::FileReader> open(const std::string& rel) const override {
    auto it = files_.find(rel);
    if (it == files_.end()) return nullptr;
    return std::make_unique<MemFile>(it->second);
  }

 private:
  std::set<std::string> dirs_;
  std::map<std::string, std::shared_ptr<const std::string>> files_;
};

}  // namespace

std::shared_ptr<zorv::fs::Tree> mem_tree(const std::map<std::string, std::string>& files,
                                         const std::vector<std::string>& dirs) {
  return std::make_shared<MemTree>(files, dirs);
}

}  // namespace zorv::support
