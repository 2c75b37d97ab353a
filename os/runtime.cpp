#include "os/runtime.h"

#include "core/numbers.h"
#include "fs/host_file.h"
#include "os/call_layer.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>


namespace zorv::os {

Runtime& rt() {
  static Runtime r;
  return r;
}

std::shared_ptr<ExpHeap> Runtime::find_heap(std::uint32_t handle) const {
  std::shared_lock<std::shared_mutex> g(heaps_m);
  auto it = heaps.find(handle);
  return it == heaps.end() ? nullptr : it->second;
}

void Runtime::add_heap(std::uint32_t handle, std::shared_ptr<ExpHeap> heap) {
  std::unique_lock<std::shared_mutex> g(heaps_m);
  heaps[handle] = std::move(heap);
}

std::shared_ptr<ExpHeap> Runtime::remove_heap(std::uint32_t handle) {
  std::unique_lock<std::shared_mutex> g(heaps_m);
  auto it = heaps.find(handle);
  if (it == heaps.end()) return nullptr;
  std::shared_ptr<ExpHeap> h = std::move(it->second);
  heaps.erase(it);
  return h;
}

std::uint32_t hle_function_address(ppc::GuestFunction fn) {
  static std::mutex m;
  static std::uint32_t next = 0xC1000000u;
  std::lock_guard<std::mutex> g(m);
  std::uint32_t a = next;
  next += 4;
  ppc::register_indirect(a, fn);
  return a;
}

std::uint32_t parse_frame_limit(const char* v) {
  // As strtoul (base 10) reads it: leading white space, a sign, the leading
  // digits; the rest of the text is ignored.
  const NumberRead<unsigned long> n = c_strtoul(v, 10);
  if (!n.ok()) return 0;
  // A negative count asks for no limit; one past 32 bits is the largest
  // limit rather than a small one wrapped around.
  if (c_strtol(v, 10).value < 0) return 0;
  if (n.out_of_range || n.value > 0xFFFFFFFFul) return 0xFFFFFFFFu;
  return static_cast<std::uint32_t>(n.value);
}

void read_runtime_environment(Runtime& r) {
  r.trace = std::getenv("ZORV_TRACE") != nullptr;
  r.frame_limit = 0;
  if (const char* v = std::getenv("ZORV_EXIT_AFTER_FRAMES")) r.frame_limit = parse_frame_limit(v);
}

std::uint32_t count_frame(Runtime& r) {
  std::uint32_t n = r.frame_count.load();
  for (;;) {
    if (r.frame_limit != 0 && n >= r.frame_limit) return 0;
    if (r.frame_count.compare_exchange_weak(n, n + 1)) return n + 1;
  }
}

void exit_now(int code) {
  fs::finish_at_process_end();
  std::fflush(nullptr);  // every open stream, the research logs too
  _exit(code);
}

}  // namespace zorv::os
