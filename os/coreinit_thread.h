// Guest threads: each created guest thread runs on a host thread of its own;
// the helpers here also serve the other host threads that run guest code
// (the guest main thread, the alarm service, audio callbacks).
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>

#include "ppc/context.h"

namespace zorv::os {

// Thrown by OSExitThread with the thread's exit code; unwinds the guest code
// of the calling thread up to the body that started it.
struct ThreadExit {
  std::int32_t code;
};

// Host stack size of every host thread that runs guest code. Guest call depth
// is host call depth, so the default stack is not enough.
inline constexpr std::size_t kGuestHostStackBytes = std::size_t{8} << 20;

// A joinable host thread started with an explicit stack size.
class HostThread {
 public:
  HostThread() = default;
  HostThread(const HostThread&) = delete;
  HostThread& operator=(const HostThread&) = delete;
  HostThread(HostThread&& o) noexcept : id_(o.id_), running_(o.running_) { o.running_ = false; }
  HostThread& operator=(HostThread&& o) noexcept;
  // A thread still joinable at destruction is detached.
  ~HostThread();

  // Starts body on a new host thread with the given stack size. False (and
  // nothing started) when the system refuses the thread.
  bool start(std::function<void()> body, std::size_t stack_bytes = kGuestHostStackBytes);
  bool joinable() const { return running_; }
  void join();
  void detach();

 private:
  pthread_t id_{};
  bool running_ = false;
};

// Names the calling host thread: at most 15 characters, every character
// outside ASCII (one UTF-8 sequence) given as "?".
void name_host_thread(const char* name);

// The guest OSThread block of the calling thread: the created guest thread
// that runs on this host thread, else the runtime's main_thread.
std::uint32_t current_thread();

// Counts an import call of the calling created guest thread and remembers its
// name (which must stay valid for the whole run); nothing on other threads.
// Takes no lock.
void note_import(const char* name);

// Prints the thread dump on standard output (or on out).
void dump_threads();
void dump_threads(std::FILE* out);

// How guest code run on the guest main thread ended.
struct GuestMainEnd {
  enum How { returned, exit, thread_exit } how;
  std::int32_t code;  // r3 when returned; the exit or thread-exit code
};

// Runs the guest function at entry on the calling thread with ctx and base
// and reports how it ended: the entry returned, the game called exit, _Exit
// or OSPanic (GuestExit), or OSExitThread on the main thread (ThreadExit,
// which ends the run like a return with that code). Other exceptions pass.
GuestMainEnd run_guest_main(ppc::Context& ctx, std::uint8_t* base, std::uint32_t entry);

}  // namespace zorv::os
