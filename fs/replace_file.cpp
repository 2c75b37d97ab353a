#include "fs/replace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>
#include <system_error>

namespace zorv::fs {

namespace {

std::atomic<std::uint64_t> g_temp_counter{0};

bool write_all(int fd, const char* data, std::size_t len) {
  std::size_t done = 0;
  while (done < len) {
    const ssize_t n = ::write(fd, data + done, len - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return false;
    }
  }
  return true;
}

// Copies the whole of file (a regular file, or missing) to fd.
bool copy_old_contents(const std::filesystem::path& file, int fd) {
  int in;
  do {
    in = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (in < 0 && errno == EINTR);
  if (in < 0) return errno == ENOENT;
  struct stat st{};
  bool ok = ::fstat(in, &st) == 0 && S_ISREG(st.st_mode);
  char buf[65536];
  while (ok) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    ok = write_all(fd, buf, static_cast<std::size_t>(n));
  }
  ::close(in);
  return ok;
}

void sync_folder(const std::filesystem::path& folder) {
  const int d = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d < 0) return;
  ::fsync(d);
  ::close(d);
}

}  // namespace

FileReplacement::~FileReplacement() { abandon(); }

bool FileReplacement::start(const std::filesystem::path& file, bool keep) {
  abandon();
  struct stat st{};
  if (::stat(file.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return false;
  file_ = file;
  const std::filesystem::path folder = file.parent_path();
  // Unnamed in the file's own folder (so the rename stays on one file
  // system); a named temporary file where the file system has no such files.
  fd_ = ::open(folder.empty() ? "." : folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0644);
  if (fd_ < 0) {
    temp_ = file;
    temp_ += ".tmp-" + std::to_string(static_cast<long>(::getpid())) + "-" + std::to_string(g_temp_counter++);
    fd_ = ::open(temp_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd_ < 0) {
      temp_.clear();
      return false;
    }
  }
  if (keep && !copy_old_contents(file, fd_)) {
    abandon();
    return false;
  }
  return true;
}

bool FileReplacement::commit() {
  if (fd_ < 0) return false;
  bool ok = ::fsync(fd_) == 0;
  if (ok && temp_.empty()) {
    // Give the unnamed file a name beside the target, then rename that.
    std::filesystem::path named = file_;
    named += ".tmp-" + std::to_string(static_cast<long>(::getpid())) + "-" + std::to_string(g_temp_counter++);
    const std::string self = "/proc/self/fd/" + std::to_string(fd_);
    ok = ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, named.c_str(), AT_SYMLINK_FOLLOW) == 0 ||
         ::linkat(fd_, "", AT_FDCWD, named.c_str(), AT_EMPTY_PATH) == 0;
    if (ok) temp_ = std::move(named);
  }
  ok = ::close(fd_) == 0 && ok;
  fd_ = -1;
  if (ok) ok = ::rename(temp_.c_str(), file_.c_str()) == 0;
  if (ok) {
    temp_.clear();
    sync_folder(file_.parent_path());
  } else {
    abandon();
  }
  return ok;
}

void FileReplacement::abandon() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
}

bool replace_file(const std::filesystem::path& file, std::string_view contents) {
  std::filesystem::path tmp = file;
  tmp += ".tmp." + std::to_string(static_cast<long>(::getpid()));
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = write_all(fd, contents.data(), contents.size());
  ok = ok && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  std::error_code ec;
  if (ok) {
    std::filesystem::rename(tmp, file, ec);
    ok = !ec;
  }
  if (!ok) std::filesystem::remove(tmp, ec);
  return ok;
}

}  // namespace zorv::fs
