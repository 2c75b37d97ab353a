// A seam at the C library's flush and rename calls, for a test or benchmark
// executable that must see, or switch off, what the code under test syncs.
// Define the calls once per executable: include this header in exactly one
// of its source files. They are linked in front of the C library's, so the
// project's static libraries call them; with nothing set they pass every
// call on to the kernel as the C library would.
#pragma once

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

namespace zorv::support::sync_seam {

// Flushes (fsync, fdatasync, syncfs) return 0 without doing anything.
inline std::atomic<bool> skip{false};
// Told of every flush ("fsync", "fdatasync", "syncfs", path null) and every
// rename ("rename", the new name) before it happens.
inline std::atomic<void (*)(const char* call, const char* path)> observe{nullptr};

inline void tell(const char* call, const char* path) {
  if (auto* f = observe.load()) f(call, path);
}

}  // namespace zorv::support::sync_seam

extern "C" int fsync(int fd) {
  zorv::support::sync_seam::tell("fsync", nullptr);
  if (zorv::support::sync_seam::skip.load()) return 0;
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

extern "C" int fdatasync(int fd) {
  zorv::support::sync_seam::tell("fdatasync", nullptr);
  if (zorv::support::sync_seam::skip.load()) return 0;
  return static_cast<int>(::syscall(SYS_fdatasync, fd));
}

extern "C" int syncfs(int fd) noexcept {
  zorv::support::sync_seam::tell("syncfs", nullptr);
  if (zorv::support::sync_seam::skip.load()) return 0;
  return static_cast<int>(::syscall(SYS_syncfs, fd));
}

extern "C" int rename(const char* from, const char* to) noexcept {
  zorv::support::sync_seam::tell("rename", to);
  return static_cast<int>(::syscall(SYS_renameat, AT_FDCWD, from, AT_FDCWD, to));
}
