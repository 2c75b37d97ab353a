/*
 * Counts this thread's preads and fails them on request, looking at the EINTR switch before the
 * EIO countdown, so that a call past both reaches the real pread.
 */
#include "tests/fs/pread_fault.h"

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>

extern "C" ssize_t __real_pread(int fd, void* buf, size_t n, off_t off);

namespace {
thread_local bool t_eintr = false;
thread_local bool t_interrupted = false;
thread_local int t_fail_after = -1;
thread_local int t_calls = 0;
}  // namespace

extern "C" ssize_t __wrap_pread(int fd, void* buf, size_t n, off_t off) {
  ++t_calls;
  if (t_eintr && !t_interrupted) {
    t_interrupted = true;
    errno = EINTR;
    return -1;
  }
  t_interrupted = false;
  if (t_fail_after == 0) {
    errno = EIO;
    return -1;
  }
  // An interrupted try has returned above, so a read and its retry use up one unit.
  if (t_fail_after > 0) --t_fail_after;
  return __real_pread(fd, buf, n, off);
}

namespace zorv::fs::test {

void set_pread_eintr(bool on) {
  t_eintr = on;
  t_interrupted = false;
}
void set_pread_fail_after(int n) { t_fail_after = n; }
int take_pread_calls() {
  const int n = t_calls;
  t_calls = 0;
  return n;
}

}  // namespace zorv::fs::test
