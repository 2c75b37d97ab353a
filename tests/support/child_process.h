// Running a piece of a test in a forked child (so a file-size limit, a
// signal disposition or a mount stays there), and a small full file system
// for it.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace zorv::test {

// What a child ended with: its exit code, or 128 + the signal that ended it.
template <typename Body>
int run_in_child(Body body) {
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) ::_exit(body());
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// In a child: limits the size of files this process writes to bytes and
// ignores SIGXFSZ, so a write past it fails with EFBIG.
inline bool limit_file_size(rlim_t bytes) {
  ::signal(SIGXFSZ, SIG_IGN);
  const rlimit lim{bytes, bytes};
  return ::setrlimit(RLIMIT_FSIZE, &lim) == 0;
}

// In a child: mounts a tmpfs of the given size on folder in a mount
// namespace of the child's own, so the host never sees it. False where the
// process may not do that (not root).
inline bool mount_small_tmpfs(const std::filesystem::path& folder, std::size_t bytes) {
  if (::unshare(CLONE_NEWNS) != 0) return false;
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  const std::string opts = "size=" + std::to_string(bytes);
  return ::mount("tmpfs", folder.c_str(), "tmpfs", 0, opts.c_str()) == 0;
}

// Fills the file system holding folder until a write fails.
inline void fill_file_system(const std::filesystem::path& folder) {
  const int fd = ::open((folder / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  static const char block[4096] = {};
  while (::write(fd, block, sizeof block) > 0) {
  }
  while (::write(fd, block, 1) > 0) {
  }
  ::close(fd);
}

}  // namespace zorv::test
