// The process-wide state of the guest OS emulation and what every host
// implementation of a system function (HLE function) shares.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <shared_mutex>

#include "os/exp_heap.h"
#include "ppc/context.h"

namespace zorv::core {
class GuestMemory;
}
namespace zorv::fs {
class OverlayFs;
}
namespace zorv::gfx {
class Presenter;
}

namespace zorv::os {

struct Runtime {
  core::GuestMemory* memory = nullptr;
  std::uint32_t main_thread = 0;  // the guest main thread's OSThread block
  // Expanded heaps by handle. Guest threads create, look up and destroy heaps
  // concurrently: the table is guarded by heaps_m, and a heap looked up with
  // find_heap stays alive while its holder uses it, even through a destroy.
  std::map<std::uint32_t, std::shared_ptr<ExpHeap>> heaps;
  mutable std::shared_mutex heaps_m;
  std::atomic<std::uint32_t> mem1_heap{0};
  std::atomic<std::uint32_t> mem2_heap{0};
  std::atomic<std::uint32_t> fg_heap{0};
  bool trace = false;
  std::atomic<std::uint32_t> frame_count{0};
  std::uint32_t frame_limit = 0;
  std::atomic<bool> frame_limit_hit{false};
  fs::OverlayFs* fs = nullptr;
  gfx::Presenter* presenter = nullptr;
  std::filesystem::path data_dir;
  std::filesystem::path shader_dir;

  // Heap table access under heaps_m.
  std::shared_ptr<ExpHeap> find_heap(std::uint32_t handle) const;
  void add_heap(std::uint32_t handle, std::shared_ptr<ExpHeap> heap);
  std::shared_ptr<ExpHeap> remove_heap(std::uint32_t handle);
  // The first heap in handle order for which match(heap) holds, or null;
  // the walk holds heaps_m shared, so match must not change the table.
  template <typename Match>
  std::shared_ptr<ExpHeap> find_heap_if(Match&& match) const {
    std::shared_lock<std::shared_mutex> g(heaps_m);
    for (const auto& [handle, heap] : heaps) {
      if (match(*heap)) return heap;
    }
    return nullptr;
  }
};

// The one record, built on first use.
Runtime& rt();

// Carries the game's exit code (exit, _Exit, OSPanic) out of guest code to
// the body of the thread that started it.
struct GuestExit {
  std::int32_t code;
};

// Binds a host function to a fake guest code address (0xC1000000 upward, 4
// apart) reachable through zorv::ppc::call_indirect.
std::uint32_t hle_function_address(ppc::GuestFunction fn);

// The frame limit of a ZORV_EXIT_AFTER_FRAMES value: the leading unsigned
// decimal number after white space and a sign ("5abc" is 5); 0 (no limit)
// when there is none or it is negative, 0xFFFFFFFF when it passes 32 bits.
std::uint32_t parse_frame_limit(const char* value);

// Reads ZORV_TRACE and ZORV_EXIT_AFTER_FRAMES into the record (start-up).
void read_runtime_environment(Runtime& r);

// Called by the GX2 front end once per GX2SwapScanBuffers: counts the frame
// unless the frame limit has been reached, and returns the new count, or 0
// when the limit was reached before (that swap waits for the end of the
// run). The caller raises frame_limit_hit once the frame that reaches the
// limit is shown.
std::uint32_t count_frame(Runtime& r);

// Ends the process at once with code after flushing every open stream,
// running no static destructors (other threads may still run).
[[noreturn]] void exit_now(int code);

// Runs body and turns a GuestExit that leaves it into an immediate process
// end with the exit code, as on a guest thread; a thread-exit request ends
// only the callback; any other exception prints its text and ends the
// process with code 1. For host-made threads that call guest code (alarms,
// audio frame callback).
template <typename F>
void run_guest_callback(F&& body);

}  // namespace zorv::os

#include <cstdio>
#include <exception>

#include "os/coreinit_thread.h"

namespace zorv::os {
template <typename F>
void run_guest_callback(F&& body) {
  try {
    body();
  } catch (const GuestExit& e) {
    std::fflush(stdout);
    exit_now(e.code);
  } catch (const ThreadExit&) {
    // A thread-exit request ends this callback; the host thread goes on.
  } catch (const std::exception& e) {
    // Any other failure of guest code (the host-object area running out,
    // say) ends the process with its text, never through std::terminate.
    std::fprintf(stderr, "%s\n", e.what());
    exit_now(1);
  } catch (...) {
    std::fprintf(stderr, "guest callback ended by an unknown exception\n");
    exit_now(1);
  }
}
}  // namespace zorv::os
