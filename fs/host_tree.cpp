// The folder tree over a host folder and its file reader.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <system_error>

#include "fs/tree.h"

namespace zorv::fs {

namespace {

constexpr std::size_t kBounceSize = 0x100000;  // 1 MiB

// Read buffer of this thread's host reads. Host reads never go straight into
// the caller's buffer: it may be guest memory whose pages are write-protected
// for tracking, where the kernel would answer EFAULT instead of faulting.
thread_local std::vector<std::uint8_t> t_bounce;

class HostFile final : public FileReader {
 public:
  HostFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  ~HostFile() override { ::close(fd_); }
  HostFile(const HostFile&) = delete;
  HostFile& operator=(const HostFile&) = delete;

  std::uint64_t size() const override { return size_; }

  std::uint64_t read(std::uint64_t offset, void* dst, std::uint64_t len) override {
    if (t_bounce.size() != kBounceSize) {
      try {
        t_bounce.assign(kBounceSize, 0);
      } catch (const std::bad_alloc&) {
        return 0;
      }
    }
    if (len == 0 || offset >= size_) return 0;
    // The size is the one taken at open: a file that grew since then still
    // reads as that long.
    if (len > size_ - offset) len = size_ - offset;
    auto* out = static_cast<std::uint8_t*>(dst);
    std::uint64_t total = 0;
    while (total < len) {
      std::uint64_t want = len - total;
      if (want > kBounceSize) want = kBounceSize;
      ssize_t got;
      do {
        got = ::pread(fd_, t_bounce.data(), static_cast<std::size_t>(want), static_cast<off_t>(offset + total));
      } while (got < 0 && errno == EINTR);
      if (got <= 0) break;
      std::memcpy(out + total, t_bounce.data(), static_cast<std::size_t>(got));
      total += static_cast<std::uint64_t>(got);
    }
    return total;
  }

 private:
  int fd_;
  std::uint64_t size_;
};

class HostTree final : public Tree {
 public:
  explicit HostTree(std::filesystem::path root) : root_(std::move(root)) {}

  std::optional<Stat> stat(const std::string& rel) const override {
    if (has_nul(rel)) return std::nullopt;
    std::error_code ec;
    const std::filesystem::path p = at(rel);
    const auto st = std::filesystem::status(p, ec);
    if (ec || st.type() == std::filesystem::file_type::not_found || st.type() == std::filesystem::file_type::none)
      return std::nullopt;
    if (st.type() == std::filesystem::file_type::directory) return Stat{true, 0};
    std::error_code size_ec;
    return Stat{false, static_cast<std::uint64_t>(std::filesystem::file_size(p, size_ec))};
  }

  std::vector<DirEntry> list(const std::string& rel) const override {
    std::vector<DirEntry> out;
    if (has_nul(rel)) return out;
    std::error_code ec;
    std::filesystem::directory_iterator it(at(rel), ec);
    if (ec) return out;
    for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      const auto& entry = *it;
      DirEntry e;
      e.name = entry.path().filename().string();
      std::error_code type_ec;
      e.is_dir = entry.is_directory(type_ec);
      if (!e.is_dir) {
        std::error_code size_ec;
        e.size = static_cast<std::uint64_t>(entry.file_size(size_ec));
      }
      out.push_back(std::move(e));
    }
    return out;
  }

  std::unique_ptr<FileReader> open(const std::string& rel) const override {
    if (has_nul(rel)) return nullptr;
    const std::filesystem::path p = at(rel);
    // Only regular files get a reader. The type is checked before the open so
    // that a FIFO or device in the user's folder is never opened at all, and
    // again on the descriptor (opened non-blocking) in case the path changed.
    struct stat st{};
    if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
    int fd;
    do {
      fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return nullptr;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) {
      ::close(fd);
      return nullptr;
    }
    try {
      return std::make_unique<HostFile>(fd, static_cast<std::uint64_t>(st.st_size));
    } catch (const std::bad_alloc&) {
      ::close(fd);
      return nullptr;
    }
  }

  const std::filesystem::path* host_root() const override { return &root_; }

 private:
  // No host name holds a NUL byte; passed on, it would cut the path short
  // and name one of its parents instead.
  static bool has_nul(const std::string& rel) { return rel.find('\0') != std::string::npos; }
  std::filesystem::path at(const std::string& rel) const { return rel.empty() ? root_ : root_ / utf8_path(rel); }

  std::filesystem::path root_;
};

}  // namespace

std::optional<std::vector<std::uint8_t>> Tree::read_all(const std::string& rel) const {
  auto reader = open(rel);
  if (!reader) return std::nullopt;
  const std::uint64_t size = reader->size();
  if (size > kReadAllLimit) return std::nullopt;
  std::vector<std::uint8_t> data;
  try {
    data.resize(static_cast<std::size_t>(size));
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
  if (reader->read(0, data.data(), size) != size) return std::nullopt;
  return data;
}

std::shared_ptr<Tree> host_tree(std::filesystem::path root) { return std::make_shared<HostTree>(std::move(root)); }

std::filesystem::path utf8_path(const std::string& text) { return std::filesystem::path(text); }

}  // namespace zorv::fs
