/*
 * Forks the test process, runs the body in the child with both output streams sent into a pipe,
 * and reduces the child's end to one status number for the parent. The capture class stays within
 * one process instead: it swaps descriptor 1 for a temporary file and reads that back by offset.
 */
#include "tests/support/hooks/isolate.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>

namespace zorv::bench {

ChildRun isolated(const std::vector<std::pair<const char*, const char*>>& env, const std::function<void()>& body) {
  ChildRun run;
  int fds[2];
  if (pipe(fds) != 0) {
    run.output = "pipe failed";
    return run;
  }
  // Text still buffered at the fork would be copied into the child and printed twice.
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    run.output = "fork failed";
    return run;
  }
  if (pid == 0) {
    close(fds[0]);
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    close(fds[1]);
    for (const auto& [name, value] : env) {
      if (value == nullptr) {
        unsetenv(name);
      } else {
        setenv(name, value, 1);
      }
    }
    int code = 0;
    try {
      body();
      code = testing::Test::HasFailure() ? 1 : 0;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "exception: %s\n", e.what());
      code = 2;
    }
    // _exit() flushes no stdio buffers and skips the exit handlers inherited from the parent.
    std::fflush(nullptr);
    _exit(code);
  }
  // While the parent keeps a write end open, read() never reports the end of the file.
  close(fds[1]);
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n > 0) {
      run.output.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  // The pipe is drained before waitpid(), since a child blocked on a full pipe would never exit.
  close(fds[0]);
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  run.status = WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? 128 + WTERMSIG(st) : -1;
  return run;
}

CaptureStdout::CaptureStdout() {
  std::fflush(stdout);
  std::FILE* f = std::tmpfile();
  if (f == nullptr) return;
  file_ = dup(fileno(f));
  std::fclose(f);
  saved_ = dup(1);
  dup2(file_, 1);
}

CaptureStdout::~CaptureStdout() {
  std::fflush(stdout);
  if (saved_ >= 0) {
    dup2(saved_, 1);
    close(saved_);
  }
  if (file_ >= 0) close(file_);
}

std::string CaptureStdout::take() {
  std::fflush(stdout);
  std::string out;
  if (file_ < 0) return out;
  char buf[4096];
  for (;;) {
    // Descriptor 1 shares its file offset with file_; pread() leaves it where the next write
    // belongs.
    const ssize_t n = pread(file_, buf, sizeof buf, static_cast<off_t>(read_));
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    read_ += n;
  }
  return out;
}

}  // namespace zorv::bench
