#include "fs/replace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>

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

// Makes something under a new temporary name beside file: make(name) gives
// 0 or an errno. A name that is taken (left behind by an earlier process
// that had the same id) is passed over for the next one.
template <typename Make>
bool under_new_name(const std::filesystem::path& file, std::filesystem::path& name, Make make) {
  for (int tries = 0; tries < 64; ++tries) {
    name = file;
    name += ".tmp-" + std::to_string(static_cast<long>(::getpid())) + "-" + std::to_string(g_temp_counter++);
    const int err = make(name);
    if (err == 0) return true;
    if (err != EEXIST) break;
  }
  name.clear();
  return false;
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
    if (!under_new_name(file, temp_, [this](const std::filesystem::path& name) {
          fd_ = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
          return fd_ < 0 ? errno : 0;
        }))
      return false;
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
    // Give the unnamed file a name beside the target, then rename that:
    // through /proc, or, where that is missing, by the descriptor itself
    // (which needs more rights).
    const std::string self = "/proc/self/fd/" + std::to_string(fd_);
    ok = under_new_name(file_, temp_, [&](const std::filesystem::path& name) {
      if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
      if (errno == EEXIST) return EEXIST;
      return ::linkat(fd_, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0 ? 0 : errno;
    });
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
  // Through a temporary file of its own (unnamed, or created new under a
  // name no other call uses), so calls on one file from several threads
  // never write into each other's versions.
  FileReplacement r;
  if (!r.start(file, false)) return false;
  if (!write_all(r.fd(), contents.data(), contents.size())) return false;  // dropped by r
  return r.commit();
}

}  // namespace zorv::fs
