// Whole writes through a descriptor, shared by the host-file helpers.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace zorv::fs {

// Writes all of data (at offset when offset >= 0), retrying short writes
// and EINTR. False with errno set when a write failed; a write that took
// nothing counts as ENOSPC.
inline bool write_all(int fd, const char* data, std::size_t len, std::int64_t offset = -1) {
  std::size_t done = 0;
  while (done < len) {
    const ssize_t n = offset < 0 ? ::write(fd, data + done, len - done)
                                 : ::pwrite(fd, data + done, len - done, static_cast<off_t>(offset) + static_cast<off_t>(done));
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      if (n == 0) errno = ENOSPC;
      return false;
    }
  }
  return true;
}

}  // namespace zorv::fs
