// What a user or another process can put where the program writes its
// files: a FIFO (with a watchdog that frees a writer or reader stuck on it,
// so that a test of a blocking open fails instead of hanging), a file-size
// limit standing for a full disk, and a start signal for child processes
// that should race.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace zorv::support {

inline bool make_fifo(std::filesystem::path const& path) { return ::mkfifo(path.c_str(), 0644) == 0; }

// While it lives, a thread looks at the FIFO after `patience`: from then on
// it opens and closes both of its ends every 50 ms, which releases any open
// of it that blocked (a writer then sees a broken pipe, SIGPIPE being
// ignored meanwhile; a reader sees the end of the file). fired() tells
// whether anything was still running when the patience ran out.
class FifoWatchdog {
 public:
  FifoWatchdog(std::filesystem::path fifo, std::chrono::milliseconds patience = std::chrono::seconds(5))
      : fifo_(std::move(fifo)) {
    old_pipe_ = ::signal(SIGPIPE, SIG_IGN);
    thread_ = std::thread([this, patience] {
      std::unique_lock lock(m_);
      if (cv_.wait_for(lock, patience, [this] { return done_; })) return;
      fired_ = true;
      while (!done_) {
        int const fd = ::open(fifo_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
        cv_.wait_for(lock, std::chrono::milliseconds(50), [this] { return done_; });
      }
    });
  }
  ~FifoWatchdog() {
    stop();
    ::signal(SIGPIPE, old_pipe_);
  }
  FifoWatchdog(FifoWatchdog const&) = delete;
  FifoWatchdog& operator=(FifoWatchdog const&) = delete;

  // Ends the watch; true when the watchdog had to step in.
  bool fired() {
    stop();
    return fired_;
  }

 private:
  void stop() {
    {
      std::lock_guard lock(m_);
      done_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  std::filesystem::path fifo_;
  std::mutex m_;
  std::condition_variable cv_;
  bool done_ = false;
  std::atomic<bool> fired_{false};
  void (*old_pipe_)(int) = SIG_DFL;
  std::thread thread_;
};

// A full disk: while it lives, no file of the process may grow past `bytes`
// (RLIMIT_FSIZE, with SIGXFSZ ignored so that the write fails with EFBIG).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    old_signal_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit now = old_;
    now.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &now);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_signal_);
  }
  FileSizeLimit(FileSizeLimit const&) = delete;
  FileSizeLimit& operator=(FileSizeLimit const&) = delete;

 private:
  rlimit old_{};
  void (*old_signal_)(int) = SIG_DFL;
};

// Runs each body in its own child process, all released at the same moment,
// and waits for them; true when every child exited with code 0. A child
// still running after `limit` is killed (and counts as failed).
inline bool race_in_children(std::vector<std::function<int()>> const& bodies,
                             std::chrono::seconds limit = std::chrono::seconds(60)) {
  int start[2];
  if (::pipe(start) != 0) return false;
  std::vector<pid_t> children;
  for (auto const& body : bodies) {
    pid_t const pid = ::fork();
    if (pid == 0) {
      ::close(start[1]);
      char c;
      while (::read(start[0], &c, 1) < 0 && errno == EINTR) {
      }
      ::alarm(static_cast<unsigned>(limit.count()));
      ::_exit(body());
    }
    if (pid > 0) children.push_back(pid);
  }
  ::close(start[0]);
  ::close(start[1]);  // the end of the file releases every child at once
  bool ok = children.size() == bodies.size();
  for (pid_t pid : children) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  return ok;
}

// Another process holding the advisory lock on `lock_file` and then doing
// nothing, as a stuck program or a probe with flock(1) would. held() tells
// whether it took the lock; release() ends it (also done by the destructor).
class LockHolder {
 public:
  explicit LockHolder(std::filesystem::path const& lock_file) {
    pid_ = ::fork();
    if (pid_ == 0) {
      int const fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(127);
      ::alarm(120);  // never outlives a test that forgot it
      for (;;) ::pause();
    }
    // Held once a try of our own finds it taken.
    for (int i = 0; pid_ > 0 && i < 500 && !held_; ++i) {
      int const fd = ::open(lock_file.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0) {
        held_ = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
        ::close(fd);
      }
      if (!held_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~LockHolder() { release(); }
  LockHolder(LockHolder const&) = delete;
  LockHolder& operator=(LockHolder const&) = delete;
  bool held() const { return held_; }
  void release() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  bool held_ = false;
};

// Runs fn on a thread of its own and waits at most `patience` for it; when
// it is still running then, unstick() is called (to free what it waits on)
// before the thread is joined. True when fn ended within the patience.
inline bool ends_within(std::function<void()> const& fn, std::function<void()> const& unstick,
                        std::chrono::milliseconds patience = std::chrono::seconds(10)) {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::thread t([&] {
    fn();
    std::lock_guard lock(m);
    done = true;
    cv.notify_all();
  });
  bool in_time;
  {
    std::unique_lock lock(m);
    in_time = cv.wait_for(lock, patience, [&] { return done; });
  }
  if (!in_time) unstick();
  t.join();
  return in_time;
}

}  // namespace zorv::support
