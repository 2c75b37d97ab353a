#include "fs/host_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "fs/fd_io.h"

namespace zorv::fs {

namespace {

int open_retry(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC | O_NOCTTY, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// What a file that is not a regular one is, for messages.
const char* kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISLNK(mode)) return "a symbolic link";
  return "not a regular file";
}

std::string not_regular_line(const std::string& verb, const std::filesystem::path& file, mode_t mode) {
  std::string kind = kind_of(mode);
  if (kind[0] == 'a') kind = "is " + kind + ", not a regular file";
  return "can't " + verb + " " + file.string() + ": " + kind;
}

ReadResult read_capped(const std::filesystem::path& file, std::size_t max_bytes, bool keep_head) {
  ReadResult r;
  auto fail = [&](ReadStatus status, std::string message) {
    r.status = status;
    if (status != ReadStatus::too_large || !keep_head) r.data.clear();
    r.message = std::move(message);
    return std::move(r);
  };
  const int fd = open_retry(file.c_str(), O_RDONLY | O_NONBLOCK);
  if (fd < 0) {
    const int err = errno;
    const std::string line = "can't read " + file.string() + ": ";
    if (err == ENOENT) return fail(ReadStatus::missing, line + std::strerror(err));
    // A link loop, or a socket (which cannot be opened).
    if (err == ELOOP) return fail(ReadStatus::not_regular, line + "is a symbolic link loop, not a regular file");
    if (err == ENXIO) return fail(ReadStatus::not_regular, line + "not a regular file");
    return fail(ReadStatus::failed, line + std::strerror(err));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st{};
  if (::fstat(fd, &st) != 0) return fail(ReadStatus::failed, "can't read " + file.string() + ": " + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return fail(ReadStatus::not_regular, not_regular_line("read", file, st.st_mode));
  const std::string too_large = "can't read " + file.string() + ": larger than " + std::to_string(max_bytes) + " bytes";
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes && !keep_head)
    return fail(ReadStatus::too_large, too_large);
  // The size may change while reading: a file that grew past the cap is
  // refused too.
  try {
    r.data.reserve(std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), max_bytes));
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(ReadStatus::failed, "can't read " + file.string() + ": " + std::strerror(errno));
      if (n == 0) break;
      if (static_cast<std::size_t>(n) > max_bytes - r.data.size()) {
        r.data.append(buf, max_bytes - r.data.size());
        return fail(ReadStatus::too_large, too_large);
      }
      r.data.append(buf, static_cast<std::size_t>(n));
    }
  } catch (const std::bad_alloc&) {
    return fail(ReadStatus::failed, "can't read " + file.string() + ": not enough memory");
  }
  r.status = ReadStatus::ok;
  return r;
}

}  // namespace

ReadResult read_file(const std::filesystem::path& file, std::size_t max_bytes) {
  return read_capped(file, max_bytes, false);
}

ReadResult read_file_head(const std::filesystem::path& file, std::size_t max_bytes) {
  return read_capped(file, max_bytes, true);
}

StreamFile::~StreamFile() { finish(true); }

bool StreamFile::open(const std::filesystem::path& file, Mode mode, std::string* error) {
  finish(true);
  file_ = file;
  failed_ = reported_ = wrote_ = false;
  start_size_ = 0;
  auto refuse = [&](std::string line) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (error) *error = std::move(line);
    return false;
  };
  // O_NONBLOCK: a FIFO with no reader fails at once and one with a reader
  // does not hold the open; truncation waits until the file is known to be
  // regular.
  fd_ = open_retry(file.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | (mode == Mode::append ? O_APPEND : 0),
                   0644);
  if (fd_ < 0) {
    const int err = errno;
    if (err == ELOOP) return refuse("can't write " + file.string() + ": is a symbolic link, not a regular file");
    if (err == ENXIO) return refuse("can't write " + file.string() + ": not a regular file");
    return refuse("can't write " + file.string() + ": " + std::strerror(err));
  }
  struct stat st{};
  if (::fstat(fd_, &st) != 0) return refuse("can't write " + file.string() + ": " + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return refuse(not_regular_line("write", file, st.st_mode));
  if (mode == Mode::truncate && st.st_size != 0) {
    if (::ftruncate(fd_, 0) != 0) return refuse("can't write " + file.string() + ": " + std::strerror(errno));
    st.st_size = 0;
  }
  start_size_ = static_cast<std::uint64_t>(st.st_size);
  return true;
}

void StreamFile::report(const char* what) {
  failed_ = true;
  if (reported_) return;
  reported_ = true;
  std::fprintf(stderr, "can't write %s: %s\n", file_.c_str(), what);
}

bool StreamFile::write(std::string_view data) {
  if (fd_ < 0 || failed_) return false;
  if (!write_all(fd_, data.data(), data.size())) {
    report(std::strerror(errno));
    return false;
  }
  if (!data.empty()) wrote_ = true;
  return true;
}

bool StreamFile::write_at(std::uint64_t offset, std::string_view data) {
  if (fd_ < 0 || failed_) return false;
  if (offset > static_cast<std::uint64_t>(INT64_MAX) - data.size()) {
    report(std::strerror(EFBIG));
    return false;
  }
  // pwrite on a file opened with O_APPEND writes at its end on Linux: drop
  // the flag for this write.
  const int flags = ::fcntl(fd_, F_GETFL);
  const bool append = flags >= 0 && (flags & O_APPEND);
  if (append && ::fcntl(fd_, F_SETFL, flags & ~O_APPEND) != 0) {
    report(std::strerror(errno));
    return false;
  }
  const bool ok = write_all(fd_, data.data(), data.size(), static_cast<std::int64_t>(offset));
  const int err = errno;
  if (append) ::fcntl(fd_, F_SETFL, flags);
  if (!ok) {
    report(std::strerror(err));
    return false;
  }
  if (!data.empty()) wrote_ = true;
  return true;
}

std::uint64_t StreamFile::size() const {
  struct stat st{};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

bool StreamFile::finish(bool keep) {
  if (fd_ < 0) return false;
  bool ok = !failed_;
  if (::fsync(fd_) != 0 && ok) {
    report(std::strerror(errno));
    ok = false;
  }
  struct stat mine{};
  const bool have_id = ::fstat(fd_, &mine) == 0;
  if (::close(fd_) != 0 && ok) {
    report(std::strerror(errno));
    ok = false;
  }
  fd_ = -1;
  if (!keep || (!wrote_ && start_size_ == 0)) {
    // Removed only while the name still stands for the file written here.
    struct stat now{};
    if (have_id && ::lstat(file_.c_str(), &now) == 0 && now.st_dev == mine.st_dev && now.st_ino == mine.st_ino)
      ::unlink(file_.c_str());
  }
  return ok;
}

namespace {

// Waits at most `wait` for the lock on fd. The blocking flock runs on a
// thread of its own, on a second descriptor of the same open file: when the
// wait runs out the caller closes its descriptor, and the thread, once the
// other process lets go, takes the lock and closes the last descriptor,
// which releases it again. So the kernel's wake-up order is kept (no
// polling that a busy holder starves) and no caller waits without bound.
bool wait_for_lock(int fd, std::chrono::milliseconds wait) {
  struct Wait {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    bool ok = false;
  };
  const int other = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (other < 0) return false;
  auto w = std::make_shared<Wait>();
  try {
    std::thread([w, other] {
      int rc;
      do {
        rc = ::flock(other, LOCK_EX);
      } while (rc != 0 && errno == EINTR);
      {
        std::lock_guard<std::mutex> g(w->m);
        w->done = true;
        w->ok = rc == 0;
      }
      w->cv.notify_all();
      ::close(other);
    }).detach();
  } catch (const std::system_error&) {
    ::close(other);
    return false;
  }
  std::unique_lock<std::mutex> g(w->m);
  return w->cv.wait_for(g, wait, [&] { return w->done; }) && w->ok;
}

}  // namespace

FileLock::FileLock(const std::filesystem::path& file, std::chrono::milliseconds wait) {
  std::filesystem::path name = file;
  name += ".lock";
  fd_ = open_retry(name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0644);
  if (fd_ < 0) return;
  struct stat st{};
  int rc = -1;
  if (::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode)) {
    do {
      rc = ::flock(fd_, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0 && errno == EWOULDBLOCK) {
      busy_ = true;
      if (wait.count() > 0 && wait_for_lock(fd_, wait)) {
        busy_ = false;
        rc = 0;
      } else if (wait.count() > 0) {
        std::fprintf(stderr, "%s is held by another process: gave up waiting after %.1f s\n", name.c_str(),
                     static_cast<double>(wait.count()) / 1000.0);
      }
    }
  }
  if (rc != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {
std::mutex g_end_m;
std::vector<void (*)()> g_end_steps;
}  // namespace

void at_process_end(void (*step)()) {
  std::lock_guard<std::mutex> g(g_end_m);
  if (std::find(g_end_steps.begin(), g_end_steps.end(), step) == g_end_steps.end()) g_end_steps.push_back(step);
}

void finish_at_process_end() {
  std::vector<void (*)()> steps;
  {
    std::lock_guard<std::mutex> g(g_end_m);
    steps.swap(g_end_steps);
  }
  for (void (*step)() : steps) step();
}

void ignore_file_size_signal() { ::signal(SIGXFSZ, SIG_IGN); }

}  // namespace zorv::fs
