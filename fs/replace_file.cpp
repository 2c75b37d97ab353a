#include "fs/replace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>

#include "fs/fd_io.h"

namespace zorv::fs {

namespace {

std::atomic<std::uint64_t> g_temp_counter{0};
std::atomic<bool> g_unnamed_allowed{true};

// Copies the whole of file (a regular file, or missing) to fd; errno is set
// at failure.
bool copy_old_contents(const std::filesystem::path& file, int fd) {
  int in;
  do {
    in = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (in < 0 && errno == EINTR);
  if (in < 0) return errno == ENOENT;
  struct stat st{};
  bool ok = ::fstat(in, &st) == 0;
  if (ok && !S_ISREG(st.st_mode)) {
    errno = EINVAL;
    ok = false;
  }
  char buf[65536];
  while (ok) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    ok = write_all(fd, buf, static_cast<std::size_t>(n));
  }
  const int err = errno;
  ::close(in);
  errno = err;
  return ok;
}

// The longest name the folder takes.
std::size_t name_limit(const std::filesystem::path& folder) {
  const long n = ::pathconf(folder.empty() ? "." : folder.c_str(), _PC_NAME_MAX);
  return n > 0 ? static_cast<std::size_t>(n) : NAME_MAX;
}

// file's name followed by suffix, the name cut short where the whole would
// pass the folder's limit (at a character boundary of UTF-8 text), so that
// every name the folder takes can have a temporary file beside it.
std::filesystem::path temp_name(const std::filesystem::path& file, const std::string& suffix) {
  std::string stem = file.filename().string();
  const std::size_t limit = name_limit(file.parent_path());
  if (stem.size() + suffix.size() > limit) {
    std::size_t keep = limit > suffix.size() ? limit - suffix.size() : 0;
    while (keep > 0 && (static_cast<unsigned char>(stem[keep]) & 0xC0) == 0x80) --keep;
    stem.resize(keep);
  }
  return file.parent_path() / (stem + suffix);
}

// Makes something under a new temporary name beside file: make(name) gives
// 0 or an errno. A name that is taken (left behind by an earlier process
// that had the same id) is passed over for the next one.
template <typename Make>
bool under_new_name(const std::filesystem::path& file, std::filesystem::path& name, Make make) {
  int err = EEXIST;
  for (int tries = 0; tries < 64 && err == EEXIST; ++tries) {
    name = temp_name(file, ".tmp-" + std::to_string(static_cast<long>(::getpid())) + "-" +
                               std::to_string(g_temp_counter++));
    err = make(name);
    if (err == 0) return true;
  }
  name.clear();
  errno = err;
  return false;
}

void sync_folder(const std::filesystem::path& folder) {
  const int d = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d < 0) return;
  ::fsync(d);
  ::close(d);
}

// The file a user-kept path stands for: the end of its chain of symbolic
// links (which need not exist yet), or the path itself. False (errno ELOOP)
// for a chain that does not end.
bool follow_links(const std::filesystem::path& file, std::filesystem::path& target) {
  target = file;
  for (int depth = 0; depth < 40; ++depth) {
    struct stat st{};
    if (::lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return true;
    std::error_code ec;
    const std::filesystem::path next = std::filesystem::read_symlink(target, ec);
    if (ec) {
      errno = ec.value();
      return false;
    }
    target = next.is_absolute() ? next : target.parent_path() / next;
  }
  errno = ELOOP;
  return false;
}

}  // namespace

void allow_unnamed_temp_files(bool allowed) { g_unnamed_allowed = allowed; }

FileReplacement::~FileReplacement() { abandon(); }

bool FileReplacement::set_error(const char* what, int err) {
  error_ = "can't write " + given_.string() + ": " + (what ? what : std::strerror(err));
  return false;
}

void FileReplacement::fail(int err) {
  set_error(nullptr, err);
  abandon();
}

bool FileReplacement::start(const std::filesystem::path& file, bool keep, Keeper keeper) {
  abandon();
  error_.clear();
  file_ = given_ = file;
  if (keeper == Keeper::user && !follow_links(file, file_)) return set_error(nullptr, errno);
  // For Keeper::program a link in the way is replaced by the rename; only
  // the modes of regular files are kept.
  struct stat st{};
  const bool exists = ::lstat(file_.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) return set_error(nullptr, errno);
  if (exists && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return set_error("not a regular file", 0);
  const bool keep_mode = exists && S_ISREG(st.st_mode);
  const std::filesystem::path folder = file_.parent_path();
  // Unnamed in the file's own folder (so the rename stays on one file
  // system); a named temporary file where the file system has no such files.
  fd_ = g_unnamed_allowed ? ::open(folder.empty() ? "." : folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0644) : -1;
  if (fd_ < 0) {
    if (!under_new_name(file_, temp_, [this](const std::filesystem::path& name) {
          fd_ = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
          return fd_ < 0 ? errno : 0;
        }))
      return set_error(nullptr, errno);
  }
  // The old file's owner and group where this process may give them (a
  // process that may not keeps its own), and its permissions without the
  // set-user and set-group bits: a rewritten file is data, never a program
  // that runs as someone else.
  if (keep_mode && (st.st_uid != ::geteuid() || st.st_gid != ::getegid()) &&
      ::fchown(fd_, st.st_uid, st.st_gid) != 0 && errno != EPERM && errno != EINVAL) {
    fail(errno);
    return false;
  }
  if (keep_mode && ::fchmod(fd_, st.st_mode & 0777) != 0) {
    fail(errno);
    return false;
  }
  if (keep && keep_mode && !copy_old_contents(file_, fd_)) {
    fail(errno);
    return false;
  }
  return true;
}

bool FileReplacement::commit(bool sync) {
  if (fd_ < 0) {
    if (error_.empty()) set_error("not started", 0);
    return false;
  }
  bool ok = !sync || ::fsync(fd_) == 0;
  int err = errno;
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
    if (!ok) err = errno;
  }
  if (::close(fd_) != 0 && ok) {
    ok = false;
    err = errno;
  }
  fd_ = -1;
  if (ok && ::rename(temp_.c_str(), file_.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (ok) {
    temp_.clear();
    if (sync) sync_folder(file_.parent_path());
  } else {
    fail(err);
  }
  return ok;
}

void FileReplacement::abandon() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
}

bool write_file(const std::filesystem::path& file, std::string_view contents, Keeper keeper, std::string* error,
                bool sync) {
  // Through a temporary file of its own (unnamed, or created new under a
  // name no other call uses), so calls on one file from several threads
  // never write into each other's versions.
  FileReplacement r;
  bool ok = r.start(file, false, keeper);
  if (ok && !write_all(r.fd(), contents.data(), contents.size())) {
    r.fail(errno);
    ok = false;
  }
  ok = ok && r.commit(sync);
  if (!ok && error) *error = r.error();
  return ok;
}

bool replace_file(const std::filesystem::path& file, std::string_view contents) {
  return write_file(file, contents, Keeper::user);
}

}  // namespace zorv::fs
