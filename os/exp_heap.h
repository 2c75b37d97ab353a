// An expanded heap of the guest, managed entirely on the host: guest
// addresses are handed out inside the heap's range and all bookkeeping lives
// in host maps, so nothing is written into guest memory.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace zorv::os {

class ExpHeap {
 public:
  ExpHeap(std::uint32_t start, std::uint32_t end);

  // A block of at least size bytes, or 0. A negative align allocates from the
  // top of the heap; magnitudes below 5 mean 4.
  std::uint32_t alloc(std::uint32_t size, std::int32_t align);
  // Returns the used block starting at addr; any other address is ignored.
  void free(std::uint32_t addr);
  std::uint32_t size_of(std::uint32_t addr) const;
  std::uint32_t total_free() const;
  std::uint32_t largest_free(std::int32_t align) const;

  // True when a used block starts exactly at addr.
  bool owns_block(std::uint32_t addr) const;

  std::uint32_t start;
  std::uint32_t end;
  std::map<std::uint32_t, std::uint32_t> free_blocks;
  std::unordered_map<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>> used_blocks;
  mutable std::recursive_mutex lock;

 private:
  void insert_free(std::uint32_t addr, std::uint32_t size);
};

// The alignment an ExpHeap uses for a guest alignment argument: |align|
// (computed in 64 bits, so INT32_MIN is 2^31), at least 4.
std::uint64_t heap_alignment(std::int32_t align);

}  // namespace zorv::os
