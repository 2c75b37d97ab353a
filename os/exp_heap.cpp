#include "os/exp_heap.h"

#include <algorithm>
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

// Where size bytes go in the free block [b, e) at the alignment, from its
// bottom or its top; false when they do not fit. Computed in 64 bits, so
// nothing wraps.
bool place(std::uint64_t b, std::uint64_t e, std::uint64_t size, std::uint64_t alignment, bool from_top,
           std::uint64_t& a) {
  if (from_top) {
    if (e < size) return false;
    a = align_down(e - size, alignment);
  } else {
    a = align_down(b + alignment - 1, alignment);
  }
  return a >= b && a + size <= e;
}
}  // namespace

// ---- free-block index -----------------------------------------------------

namespace {
constexpr std::uint32_t kLevelMask[] = {0, 15, 63, 255, 4095};
}  // namespace

int FreeBlocks::level_of(std::uint64_t alignment) {
  // The room of the largest stored alignment that divides this one bounds
  // its room from above; other alignments are bounded by the plain size.
  if ((alignment & (alignment - 1)) != 0) return 0;
  int k = 0;
  while (k + 1 < kLevels && kLevelMask[k + 1] < alignment) ++k;
  return k;
}

std::uint32_t FreeBlocks::new_node(std::uint32_t addr, std::uint32_t size) {
  seed_ ^= seed_ << 13;
  seed_ ^= seed_ >> 17;
  seed_ ^= seed_ << 5;
  std::uint32_t i;
  if (!spare_.empty()) {
    i = spare_.back();
    spare_.pop_back();
  } else {
    nodes_.emplace_back();
    i = static_cast<std::uint32_t>(nodes_.size() - 1);
  }
  Node& n = nodes_[i];
  n.addr = addr;
  n.size = size;
  n.prio = seed_;
  n.left = n.right = 0;
  pull(i);
  return i;
}

void FreeBlocks::pull(std::uint32_t n) {
  Node& x = nodes_[n];
  const Node& l = nodes_[x.left];  // node 0 has no room
  const Node& r = nodes_[x.right];
  for (int k = 0; k < kLevels; ++k) {
    const std::uint32_t pad = (0u - x.addr) & kLevelMask[k];
    std::uint32_t v = x.size > pad ? x.size - pad : 0;
    if (l.room[k] > v) v = l.room[k];
    if (r.room[k] > v) v = r.room[k];
    x.room[k] = v;
  }
}

void FreeBlocks::split(std::uint32_t t, std::uint32_t addr, std::uint32_t& lo, std::uint32_t& hi) {
  if (!t) {
    lo = hi = 0;
    return;
  }
  if (nodes_[t].addr < addr) {
    split(nodes_[t].right, addr, nodes_[t].right, hi);
    lo = t;
  } else {
    split(nodes_[t].left, addr, lo, nodes_[t].left);
    hi = t;
  }
  pull(t);
}

std::uint32_t FreeBlocks::join(std::uint32_t lo, std::uint32_t hi) {
  if (!lo || !hi) return lo ? lo : hi;
  if (nodes_[lo].prio > nodes_[hi].prio) {
    nodes_[lo].right = join(nodes_[lo].right, hi);
    pull(lo);
    return lo;
  }
  nodes_[hi].left = join(lo, nodes_[hi].left);
  pull(hi);
  return hi;
}

void FreeBlocks::insert(std::uint32_t addr, std::uint32_t size) {
  const std::uint32_t n = new_node(addr, size);
  root_ = insert_at(root_, n);
  ++count_;
  total_ += size;
}

// Goes down to where the new node's priority puts it and splits the subtree
// there; every node passed on the way only gains the new node's room.
std::uint32_t FreeBlocks::insert_at(std::uint32_t t, std::uint32_t n) {
  if (!t) return n;
  if (nodes_[n].prio > nodes_[t].prio) {
    split(t, nodes_[n].addr, nodes_[n].left, nodes_[n].right);
    pull(n);
    return n;
  }
  if (nodes_[n].addr < nodes_[t].addr) {
    nodes_[t].left = insert_at(nodes_[t].left, n);
  } else {
    nodes_[t].right = insert_at(nodes_[t].right, n);
  }
  for (int k = 0; k < kLevels; ++k) nodes_[t].room[k] = std::max(nodes_[t].room[k], nodes_[n].room[k]);
  return t;
}

std::uint32_t FreeBlocks::erase_at(std::uint32_t t, std::uint32_t addr) {
  if (!t) return 0;
  Node& x = nodes_[t];
  if (addr < x.addr) {
    x.left = erase_at(x.left, addr);
  } else if (addr > x.addr) {
    x.right = erase_at(x.right, addr);
  } else {
    total_ -= x.size;
    --count_;
    const std::uint32_t rest = join(x.left, x.right);
    spare_.push_back(t);
    return rest;
  }
  pull(t);
  return t;
}

void FreeBlocks::raise_path(std::uint32_t node) {
  pull(node);
  const std::uint32_t* room = nodes_[node].room;
  for (std::size_t i = path_.size(); i-- > 0;) {
    Node& up = nodes_[path_[i]];
    bool raised = false;
    for (int k = 0; k < kLevels; ++k) {
      if (room[k] > up.room[k]) {
        up.room[k] = room[k];
        raised = true;
      }
    }
    if (!raised) return;  // the bounds above are at least as high already
  }
}

void FreeBlocks::insert_merged(std::uint32_t addr, std::uint32_t size) {
  // One walk finds a block at addr and the nearest blocks below and above;
  // both lie on the walk, and the path above each is kept.
  path_.clear();
  std::uint32_t t = root_, prev = 0, next = 0;
  std::size_t prev_depth = 0, next_depth = 0;
  while (t) {
    if (nodes_[t].addr == addr) return;
    if (nodes_[t].addr < addr) {
      prev = t;
      prev_depth = path_.size();
      path_.push_back(t);
      t = nodes_[t].right;
    } else {
      next = t;
      next_depth = path_.size();
      path_.push_back(t);
      t = nodes_[t].left;
    }
  }
  const bool join_next = next && std::uint64_t{addr} + size == nodes_[next].addr;
  const bool join_prev = prev && std::uint64_t{nodes_[prev].addr} + nodes_[prev].size == addr;
  if (join_prev && join_next) {
    const std::uint32_t prev_addr = nodes_[prev].addr, grown = size + nodes_[next].size;
    root_ = erase_at(root_, nodes_[next].addr);
    // The erase may have moved nodes: walk down to the lower block again.
    path_.clear();
    t = root_;
    while (nodes_[t].addr != prev_addr) {
      path_.push_back(t);
      t = prev_addr < nodes_[t].addr ? nodes_[t].left : nodes_[t].right;
    }
    nodes_[t].size += grown;
    total_ += grown;
    raise_path(t);
  } else if (join_prev) {
    path_.resize(prev_depth);
    nodes_[prev].size += size;
    total_ += size;
    raise_path(prev);
  } else if (join_next) {
    // No block lies between addr and the next one, so moving its start down
    // to addr keeps the order. A block that grows downward never has less
    // room at any alignment.
    path_.resize(next_depth);
    nodes_[next].addr = addr;
    nodes_[next].size += size;
    total_ += size;
    raise_path(next);
  } else {
    insert(addr, size);
  }
}

void FreeBlocks::carve(std::uint32_t node, std::uint64_t placed, std::uint64_t size) {
  Node& x = nodes_[node];
  const std::uint64_t b = x.addr, e = b + x.size;
  // The block only shrinks: the bounds above stay valid (perhaps high).
  if (placed > b) {
    x.size = static_cast<std::uint32_t>(placed - b);
    total_ -= e - placed;
    pull(node);
    if (placed + size < e) insert(static_cast<std::uint32_t>(placed + size), static_cast<std::uint32_t>(e - placed - size));
  } else if (placed + size < e) {
    x.addr = static_cast<std::uint32_t>(placed + size);
    x.size = static_cast<std::uint32_t>(e - placed - size);
    total_ -= size;
    pull(node);
  } else {
    root_ = erase_at(root_, x.addr);
  }
}

std::uint32_t FreeBlocks::first_fit(std::uint64_t size, std::uint64_t alignment, bool from_top,
                                    std::uint64_t& placed) {
  if (size > 0xFFFFFFFFull) return 0;
  return fit_in(root_, size, alignment, level_of(alignment), from_top, placed);
}

// In address order (or reverse order), skipping every subtree without the
// room. For power-of-two alignments the room of a stored level is exact
// once tight, so the walk goes straight down to the block; a subtree that
// had a bound too high is tightened after the walk found nothing in it.
std::uint32_t FreeBlocks::fit_in(std::uint32_t t, std::uint64_t size, std::uint64_t alignment, int level,
                                 bool from_top, std::uint64_t& placed) {
  if (!t || nodes_[t].room[level] < size) return 0;
  const std::uint32_t near = from_top ? nodes_[t].right : nodes_[t].left;
  const std::uint32_t far = from_top ? nodes_[t].left : nodes_[t].right;
  if (std::uint32_t hit = fit_in(near, size, alignment, level, from_top, placed)) return hit;
  const Node& x = nodes_[t];
  if (x.size >= size && place(x.addr, std::uint64_t{x.addr} + x.size, size, alignment, from_top, placed)) return t;
  if (std::uint32_t hit = fit_in(far, size, alignment, level, from_top, placed)) return hit;
  pull(t);
  return 0;
}

std::uint32_t FreeBlocks::largest(std::uint64_t alignment) {
  std::uint64_t best = 0;
  largest_in(root_, alignment, level_of(alignment), best);
  return static_cast<std::uint32_t>(best);
}

// Every candidate is at most the room bound of its level, so a subtree
// whose bound cannot beat the best so far is skipped; a visited subtree
// gets its bounds tightened.
void FreeBlocks::largest_in(std::uint32_t t, std::uint64_t alignment, int level, std::uint64_t& best) {
  if (!t || (nodes_[t].room[level] & ~3u) <= best) return;
  const Node& x = nodes_[t];
  const std::uint64_t e = std::uint64_t{x.addr} + x.size;
  const std::uint64_t a = align_down(std::uint64_t{x.addr} + alignment - 1, alignment);
  if (a < e) best = std::max(best, (e - a) & ~std::uint64_t{3});
  const std::uint32_t l = x.left, r = x.right;
  largest_in(l, alignment, level, best);
  largest_in(r, alignment, level, best);
  pull(t);
}

std::vector<FreeBlocks::Block> FreeBlocks::list() const {
  std::vector<Block> out;
  out.reserve(count_);
  list_in(root_, out);
  return out;
}

void FreeBlocks::list_in(std::uint32_t t, std::vector<Block>& out) const {
  if (!t) return;
  list_in(nodes_[t].left, out);
  out.emplace_back(nodes_[t].addr, nodes_[t].size);
  list_in(nodes_[t].right, out);
}

// ---- used blocks ------------------------------------------------------------

std::size_t UsedBlocks::slot_of(std::uint32_t addr) const {
  return static_cast<std::size_t>((std::uint64_t{addr} * 0x9E3779B97F4A7C15ull) >> 32) & (slots_.size() - 1);
}

std::uint32_t UsedBlocks::find(std::uint32_t addr) const {
  if (slots_.empty()) return 0;
  for (std::size_t i = slot_of(addr);; i = (i + 1) & (slots_.size() - 1)) {
    if (slots_[i].first == addr) return slots_[i].second;
    if (slots_[i].first == kEmpty) return 0;
  }
}

void UsedBlocks::grow() {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> old(slots_.empty() ? 64 : slots_.size() * 2,
                                                           {kEmpty, 0});
  old.swap(slots_);
  count_ = 0;
  for (const auto& [a, s] : old)
    if (a != kEmpty) put(a, s);
}

void UsedBlocks::put(std::uint32_t addr, std::uint32_t size) {
  if ((count_ + 1) * 2 > slots_.size()) grow();
  for (std::size_t i = slot_of(addr);; i = (i + 1) & (slots_.size() - 1)) {
    if (slots_[i].first == addr) {
      slots_[i].second = size;
      return;
    }
    if (slots_[i].first == kEmpty) {
      slots_[i] = {addr, size};
      ++count_;
      return;
    }
  }
}

std::uint32_t UsedBlocks::take(std::uint32_t addr) {
  if (slots_.empty()) return 0;
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = slot_of(addr);
  while (slots_[i].first != addr) {
    if (slots_[i].first == kEmpty) return 0;
    i = (i + 1) & mask;
  }
  const std::uint32_t size = slots_[i].second;
  --count_;
  // Backward-shift deletion: later entries of the probe run move into the
  // gap when their home slot does not lie after it.
  for (std::size_t j = (i + 1) & mask;; j = (j + 1) & mask) {
    if (slots_[j].first == kEmpty) break;
    const std::size_t home = slot_of(slots_[j].first);
    if (((j - home) & mask) >= ((j - i) & mask)) {
      slots_[i] = slots_[j];
      i = j;
    }
  }
  slots_[i] = {kEmpty, 0};
  return size;
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> UsedBlocks::list() const {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
  out.reserve(count_);
  for (const auto& e : slots_)
    if (e.first != kEmpty) out.push_back(e);
  std::sort(out.begin(), out.end());
  return out;
}

// ---- the heap ---------------------------------------------------------------

ExpHeap::ExpHeap(std::uint32_t start_, std::uint32_t end_) : start(start_), end(end_) {
  if (start < end) free_blocks.insert_merged(start, end - start);
}

std::uint32_t ExpHeap::alloc(std::uint32_t size, std::int32_t align) {
  std::lock_guard<std::recursive_mutex> g(lock);
  // Computed in 64 bits: a size near 2^32 must fail, not wrap to a tiny block.
  std::uint64_t s = size == 0 ? 4 : ((static_cast<std::uint64_t>(size) + 3) & ~std::uint64_t{3});
  if (s > 0xFFFFFFFFull) return 0;
  std::uint64_t a = 0;
  const std::uint32_t node = free_blocks.first_fit(s, heap_alignment(align), align < 0, a);
  if (!node) return 0;
  free_blocks.carve(node, a, s);
  auto addr = static_cast<std::uint32_t>(a);
  used_blocks.put(addr, static_cast<std::uint32_t>(s));
  return addr;
}

void ExpHeap::insert_free(std::uint32_t addr, std::uint32_t size) { free_blocks.insert_merged(addr, size); }

void ExpHeap::free(std::uint32_t addr) {
  std::lock_guard<std::recursive_mutex> g(lock);
  const std::uint32_t size = used_blocks.take(addr);
  if (size != 0) insert_free(addr, size);
}

std::uint32_t ExpHeap::size_of(std::uint32_t addr) const {
  std::lock_guard<std::recursive_mutex> g(lock);
  return used_blocks.find(addr);
}

bool ExpHeap::owns_block(std::uint32_t addr) const {
  std::lock_guard<std::recursive_mutex> g(lock);
  return used_blocks.find(addr) != 0;
}

std::uint32_t ExpHeap::total_free() const {
  std::lock_guard<std::recursive_mutex> g(lock);
  return static_cast<std::uint32_t>(free_blocks.total());
}

std::uint32_t ExpHeap::largest_free(std::int32_t align) const {
  std::lock_guard<std::recursive_mutex> g(lock);
  return free_blocks.largest(heap_alignment(align));
}

std::vector<FreeBlocks::Block> ExpHeap::free_list() const {
  std::lock_guard<std::recursive_mutex> g(lock);
  return free_blocks.list();
}

std::vector<FreeBlocks::Block> ExpHeap::used_list() const {
  std::lock_guard<std::recursive_mutex> g(lock);
  return used_blocks.list();
}

}  // namespace zorv::os
