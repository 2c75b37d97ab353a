#include "os/exp_heap.h"

#include <cstdlib>

namespace zorv::os {

std::uint64_t heap_alignment(std::int32_t align) {
  std::int64_t a = align;
  std::uint64_t m = static_cast<std::uint64_t>(a < 0 ? -a : a);
  return m < 5 ? 4 : m;
}

namespace {
// Clears the bits below a power-of-two alignment (and with -alignment).
std::uint64_t align_down(std::uint64_t v, std::uint64_t alignment) { return v & ~(alignment - 1); }
}  // namespace

ExpHeap::ExpHeap(std::uint32_t start_, std::uint32_t end_) : start(start_), end(end_) {
  if (start < end) free_blocks.emplace(start, end - start);
}

std::uint32_t ExpHeap::alloc(std::uint32_t size, std::int32_t align) {
  std::lock_guard<std::recursive_mutex> g(lock);
  // Computed in 64 bits: a size near 2^32 must fail, not wrap to a tiny block.
  std::uint64_t s = size == 0 ? 4 : ((static_cast<std::uint64_t>(size) + 3) & ~std::uint64_t{3});
  if (s > 0xFFFFFFFFull) return 0;
  std::uint64_t alignment = heap_alignment(align);

  auto fits_bottom = [&](std::uint64_t b, std::uint64_t e, std::uint64_t& a) {
    a = align_down(b + alignment - 1, alignment);
    return a >= b && a + s <= e;
  };
  auto fits_top = [&](std::uint64_t b, std::uint64_t e, std::uint64_t& a) {
    if (e < s) return false;
    a = align_down(e - s, alignment);
    return a >= b && a + s <= e;
  };

  std::uint64_t a = 0;
  auto found = free_blocks.end();
  if (align >= 0) {
    for (auto it = free_blocks.begin(); it != free_blocks.end(); ++it) {
      if (fits_bottom(it->first, std::uint64_t{it->first} + it->second, a)) {
        found = it;
        break;
      }
    }
  } else {
    for (auto it = free_blocks.rbegin(); it != free_blocks.rend(); ++it) {
      if (fits_top(it->first, std::uint64_t{it->first} + it->second, a)) {
        found = std::prev(it.base());
        break;
      }
    }
  }
  if (found == free_blocks.end()) return 0;

  std::uint64_t b = found->first;
  std::uint64_t e = b + found->second;
  free_blocks.erase(found);
  if (a > b) insert_free(static_cast<std::uint32_t>(b), static_cast<std::uint32_t>(a - b));
  if (a + s < e) insert_free(static_cast<std::uint32_t>(a + s), static_cast<std::uint32_t>(e - (a + s)));
  auto addr = static_cast<std::uint32_t>(a);
  used_blocks[addr] = {addr, static_cast<std::uint32_t>(s)};
  return addr;
}

void ExpHeap::insert_free(std::uint32_t addr, std::uint32_t size) {
  auto [it, inserted] = free_blocks.emplace(addr, size);
  if (!inserted) return;
  auto next = std::next(it);
  if (next != free_blocks.end() && std::uint64_t{it->first} + it->second == next->first) {
    it->second += next->second;
    free_blocks.erase(next);
  }
  if (it != free_blocks.begin()) {
    auto prev = std::prev(it);
    if (std::uint64_t{prev->first} + prev->second == it->first) {
      prev->second += it->second;
      free_blocks.erase(it);
    }
  }
}

void ExpHeap::free(std::uint32_t addr) {
  std::lock_guard<std::recursive_mutex> g(lock);
  auto it = used_blocks.find(addr);
  if (it == used_blocks.end()) return;
  auto [b, s] = it->second;
  used_blocks.erase(it);
  insert_free(b, s);
}

std::uint32_t ExpHeap::size_of(std::uint32_t addr) const {
  std::lock_guard<std::recursive_mutex> g(lock);
  auto it = used_blocks.find(addr);
  return it == used_blocks.end() ? 0 : it->second.second;
}

bool ExpHeap::owns_block(std::uint32_t addr) const {
  std::lock_guard<std::recursive_mutex> g(lock);
  return used_blocks.count(addr) != 0;
}

std::uint32_t ExpHeap::total_free() const {
  std::lock_guard<std::recursive_mutex> g(lock);
  std::uint64_t total = 0;
  for (const auto& [b, s] : free_blocks) total += s;
  return static_cast<std::uint32_t>(total);
}

std::uint32_t ExpHeap::largest_free(std::int32_t align) const {
  std::lock_guard<std::recursive_mutex> g(lock);
  std::uint64_t alignment = heap_alignment(align);
  std::uint64_t best = 0;
  for (const auto& [b, s] : free_blocks) {
    std::uint64_t e = std::uint64_t{b} + s;
    std::uint64_t a = align_down(std::uint64_t{b} + alignment - 1, alignment);
    if (a < e) {
      std::uint64_t c = (e - a) & ~std::uint64_t{3};
      if (c > best) best = c;
    }
  }
  return static_cast<std::uint32_t>(best);
}

}  // namespace zorv::os
