#include "os/runtime.h"

#include "os/call_layer.h"

#include <unistd.h>

#include <charconv>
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

void read_runtime_environment(Runtime& r) {
  r.trace = std::getenv("ZORV_TRACE") != nullptr;
  r.frame_limit = 0;
  if (const char* v = std::getenv("ZORV_EXIT_AFTER_FRAMES")) {
    std::uint32_t n = 0;
    const char* e = v + std::strlen(v);
    auto [p, ec] = std::from_chars(v, e, n, 10);
    if (ec == std::errc() && p == e) r.frame_limit = n;
  }
}

std::uint32_t count_frame(Runtime& r) {
  std::uint32_t n = r.frame_count.fetch_add(1) + 1;
  if (r.frame_limit != 0 && n >= r.frame_limit) r.frame_limit_hit.store(true);
  return n;
}

void exit_now(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(code);
}

}  // namespace zorv::os
