// Wait records: what each guest thread blocked inside a host implementation
// waits on, for the thread dump.
#pragma once

#include <cstdint>

namespace zorv::os {

// What one thread is blocked on.
struct WaitInfo {
  const char* what = nullptr;  // the blocking call's name
  std::uint32_t object = 0;    // guest address the call waits on
  std::uint32_t from = 0;      // guest return address of the call
  std::uint64_t since = 0;     // frame counter when the wait began
};

// Enters the wait record of the calling thread (as current_thread names it)
// for its lifetime, replacing any record the thread had; the destructor
// removes the record of that thread. Host threads that run no created guest
// thread share the main thread's record.
class WaitScope {
 public:
  WaitScope(const char* what, std::uint32_t object, std::uint32_t from);
  ~WaitScope();
  WaitScope(const WaitScope&) = delete;
  WaitScope& operator=(const WaitScope&) = delete;
};

}  // namespace zorv::os
