#include "os/exp_heap.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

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
constexpr std::uint32_t kLevelMask[] = {0, 7, 15, 63, 255, 4095};

std::uint32_t room_at(std::uint32_t addr, std::uint32_t size, int level) {
  const std::uint32_t pad = (0u - addr) & kLevelMask[level];
  return size > pad ? size - pad : 0;
}
}  // namespace

int FreeBlocks::level_of(std::uint64_t alignment) {
  // The room of the largest stored alignment that divides this one bounds
  // its room from above (and equals it for a stored one); alignments that
  // are not powers of two are bounded by the plain size.
  if ((alignment & (alignment - 1)) != 0) return 0;
  int k = 0;
  while (k + 1 < kLevels && kLevelMask[k + 1] < alignment) ++k;
  return k;
}

FreeBlocks::FreeBlocks() { root_ = new_node(true); }

std::uint32_t FreeBlocks::new_node(bool leaf) {
  std::uint32_t i;
  if (!spare_.empty()) {
    i = spare_.back();
    spare_.pop_back();
  } else {
    nodes_.emplace_back();
    i = static_cast<std::uint32_t>(nodes_.size() - 1);
  }
  Node& x = nodes_[i];
  x.leaf = leaf;
  x.n = 0;
  x.parent = x.prev = x.next = 0;
  std::memset(x.room, 0, sizeof x.room);
  return i;
}

void FreeBlocks::set_block(Node& x, int i, std::uint32_t addr, std::uint32_t size) {
  x.key[i] = addr;
  x.val[i] = size;
  for (int k = 0; k < kLevels; ++k) x.room[k][i] = room_at(addr, size, k);
}

// Entries past the count have no room, so every level is a fixed run of
// kFan values.
std::uint32_t FreeBlocks::level_max(const Node& x, int k) {
  std::uint32_t m = 0;
  for (int i = 0; i < kFan; ++i) m = std::max(m, x.room[k][i]);
  return m;
}

void FreeBlocks::entry_room(std::uint32_t node, std::uint32_t* room) const {
  for (int k = 0; k < kLevels; ++k) room[k] = level_max(nodes_[node], k);
}

std::uint32_t FreeBlocks::slot_in_parent(std::uint32_t node) const { return nodes_[node].pslot; }

void FreeBlocks::update_up(std::uint32_t node) {
  // Upward only as far as an entry still changes.
  while (nodes_[node].parent) {
    const std::uint32_t p = nodes_[node].parent, s = slot_in_parent(node);
    std::uint32_t room[kLevels];
    entry_room(node, room);
    Node& up = nodes_[p];
    bool same = up.key[s] == nodes_[node].key[0];
    for (int k = 0; k < kLevels; ++k) same = same && up.room[k][s] == room[k];
    if (same) return;
    up.key[s] = nodes_[node].key[0];
    for (int k = 0; k < kLevels; ++k) up.room[k][s] = room[k];
    node = p;
  }
}

void FreeBlocks::set_and_update(Where w, std::uint32_t addr, std::uint32_t size) {
  Node& x = nodes_[w.leaf];
  const int i = static_cast<int>(w.slot);
  std::uint32_t o[kLevels], v[kLevels];
  for (int k = 0; k < kLevels; ++k) o[k] = x.room[k][i];
  set_block(x, i, addr, size);
  for (int k = 0; k < kLevels; ++k) v[k] = x.room[k][i];
  propagate(w.leaf, o, v);
}

void FreeBlocks::propagate(std::uint32_t node, std::uint32_t* o, std::uint32_t* v) {
  // Each level of an entry of node went from o to v: above, a raise is taken
  // as it is, a fall only matters where the old value was the largest, and
  // only then is that level of the node looked over again.
  while (nodes_[node].parent) {
    const std::uint32_t p = nodes_[node].parent, s = slot_in_parent(node);
    const Node& cur = nodes_[node];
    Node& up = nodes_[p];
    bool changed = up.key[s] != cur.key[0];
    up.key[s] = cur.key[0];
    for (int k = 0; k < kLevels; ++k) {
      const std::uint32_t was = up.room[k][s];
      std::uint32_t now = was;
      if (v[k] >= was) {
        now = v[k];
      } else if (o[k] == was) {
        now = level_max(cur, k);
      }
      o[k] = was;
      v[k] = now;
      changed = changed || now != was;
      up.room[k][s] = now;
    }
    if (!changed) return;
    node = p;
  }
}

std::uint32_t FreeBlocks::leaf_for(std::uint32_t addr) const {
  std::uint32_t t = root_;
  while (!nodes_[t].leaf) {
    const Node& x = nodes_[t];
    int i = 0;
    for (int j = 1; j < x.n; ++j) i += x.key[j] <= addr;  // keys ascend: the last child starting at or below
    t = x.val[i];
  }
  return t;
}

void FreeBlocks::insert_entry(std::uint32_t node, int pos, std::uint32_t key, std::uint32_t val,
                              const std::uint32_t* room) {
  auto put = [this](std::uint32_t at, int i, std::uint32_t k_, std::uint32_t v, const std::uint32_t* r) {
    Node& x = nodes_[at];
    for (int j = x.n; j > i; --j) {
      x.key[j] = x.key[j - 1];
      x.val[j] = x.val[j - 1];
      for (int k = 0; k < kLevels; ++k) x.room[k][j] = x.room[k][j - 1];
    }
    x.key[i] = k_;
    x.val[i] = v;
    for (int k = 0; k < kLevels; ++k) x.room[k][i] = r[k];
    ++x.n;
    if (!x.leaf) {
      for (int j = i; j < x.n; ++j) {
        nodes_[x.val[j]].parent = at;
        nodes_[x.val[j]].pslot = static_cast<std::uint8_t>(j);
      }
    }
  };
  if (nodes_[node].n < kFan) {
    put(node, pos, key, val, room);
    std::uint32_t o[kLevels] = {}, v[kLevels];
    std::copy(room, room + kLevels, v);
    propagate(node, o, v);
    return;
  }
  // Full: the upper half moves to a new node right of this one.
  const std::uint32_t r = new_node(nodes_[node].leaf);
  Node& x = nodes_[node];
  Node& y = nodes_[r];
  constexpr int kHalf = kFan / 2;
  for (int j = kHalf; j < kFan; ++j) {
    y.key[j - kHalf] = x.key[j];
    y.val[j - kHalf] = x.val[j];
    for (int k = 0; k < kLevels; ++k) y.room[k][j - kHalf] = x.room[k][j];
    if (!x.leaf) {
      nodes_[x.val[j]].parent = r;
      nodes_[x.val[j]].pslot = static_cast<std::uint8_t>(j - kHalf);
    }
  }
  for (int k = 0; k < kLevels; ++k) std::fill(x.room[k] + kHalf, x.room[k] + kFan, 0u);
  x.n = kHalf;
  y.n = kFan - kHalf;
  if (x.leaf) {
    y.prev = node;
    y.next = x.next;
    if (x.next) nodes_[x.next].prev = r;
    x.next = r;
  }
  if (pos <= kHalf) {
    put(node, pos, key, val, room);
  } else {
    put(r, pos - kHalf, key, val, room);
  }
  std::uint32_t summary[kLevels];
  if (!nodes_[node].parent) {
    // The root split: a new root above both halves.
    const std::uint32_t top = new_node(false);
    std::uint32_t left[kLevels];
    entry_room(node, left);
    entry_room(r, summary);
    root_ = top;
    put(top, 0, nodes_[node].key[0], node, left);
    put(top, 1, nodes_[r].key[0], r, summary);
    return;
  }
  const std::uint32_t p = nodes_[node].parent;
  nodes_[r].parent = p;
  update_up(node);
  entry_room(r, summary);
  insert_entry(p, static_cast<int>(slot_in_parent(node)) + 1, nodes_[r].key[0], r, summary);
}

void FreeBlocks::erase_entry(std::uint32_t node, int pos) {
  Node& x = nodes_[node];
  std::uint32_t o[kLevels], v[kLevels] = {};
  for (int k = 0; k < kLevels; ++k) o[k] = x.room[k][pos];
  for (int j = pos; j + 1 < x.n; ++j) {
    x.key[j] = x.key[j + 1];
    x.val[j] = x.val[j + 1];
    for (int k = 0; k < kLevels; ++k) x.room[k][j] = x.room[k][j + 1];
  }
  --x.n;
  for (int k = 0; k < kLevels; ++k) x.room[k][x.n] = 0;
  if (!x.leaf) {
    for (int j = pos; j < x.n; ++j) nodes_[x.val[j]].pslot = static_cast<std::uint8_t>(j);
  }
  if (x.n > 0 || node == root_) {
    if (x.n > 0) propagate(node, o, v);
    if (node == root_ && !x.leaf && x.n == 0) x.leaf = true;  // nothing left below the root
  } else {
    // An empty node leaves the tree (no rebalancing otherwise: nodes may
    // stay less than full).
    if (x.leaf) {
      if (x.prev) nodes_[x.prev].next = x.next;
      if (x.next) nodes_[x.next].prev = x.prev;
    }
    const std::uint32_t p = x.parent;
    const int s = static_cast<int>(slot_in_parent(node));
    spare_.push_back(node);
    erase_entry(p, s);
  }
  // A root with one child hands over to it.
  while (!nodes_[root_].leaf && nodes_[root_].n == 1) {
    const std::uint32_t child = nodes_[root_].val[0];
    spare_.push_back(root_);
    root_ = child;
    nodes_[child].parent = 0;
  }
}

void FreeBlocks::insert_merged(std::uint32_t addr, std::uint32_t size) {
  const std::uint32_t leaf = leaf_for(addr);
  Node& x = nodes_[leaf];
  int pos = 0;
  while (pos < x.n && x.key[pos] < addr) ++pos;
  if (pos < x.n && x.key[pos] == addr) return;
  // The nearest blocks below and above, in this leaf or its neighbours.
  Where prev{}, next{};
  if (pos > 0) {
    prev = {leaf, static_cast<std::uint32_t>(pos - 1)};
  } else if (x.prev) {
    prev = {x.prev, static_cast<std::uint32_t>(nodes_[x.prev].n - 1)};
  }
  if (pos < x.n) {
    next = {leaf, static_cast<std::uint32_t>(pos)};
  } else if (x.next) {
    next = {x.next, 0};
  }
  auto start = [this](Where w) { return nodes_[w.leaf].key[w.slot]; };
  auto len = [this](Where w) { return nodes_[w.leaf].val[w.slot]; };
  const bool join_prev = prev.leaf && std::uint64_t{start(prev)} + len(prev) == addr;
  const bool join_next = next.leaf && std::uint64_t{addr} + size == start(next);
  total_ += size;
  if (join_prev) {
    const std::uint32_t grown = len(prev) + size + (join_next ? len(next) : 0);
    set_and_update(prev, start(prev), grown);
    if (join_next) {
      --count_;
      erase_entry(next.leaf, static_cast<int>(next.slot));
    }
  } else if (join_next) {
    // Its start moves down to addr; no block lies in between.
    set_and_update(next, addr, size + len(next));
  } else {
    std::uint32_t room[kLevels];
    for (int k = 0; k < kLevels; ++k) room[k] = room_at(addr, size, k);
    ++count_;
    insert_entry(leaf, pos, addr, size, room);
  }
}

void FreeBlocks::carve(Where w, std::uint64_t placed, std::uint64_t size) {
  Node& x = nodes_[w.leaf];
  const int i = static_cast<int>(w.slot);
  const std::uint64_t b = x.key[i], e = b + x.val[i];
  if (placed > b) {
    set_and_update(w, x.key[i], static_cast<std::uint32_t>(placed - b));
    total_ -= e - placed;
    if (placed + size < e) {
      const auto at = static_cast<std::uint32_t>(placed + size), rest = static_cast<std::uint32_t>(e - placed - size);
      std::uint32_t room[kLevels];
      for (int k = 0; k < kLevels; ++k) room[k] = room_at(at, rest, k);
      total_ += rest;
      ++count_;
      insert_entry(w.leaf, i + 1, at, rest, room);
    }
  } else if (placed + size < e) {
    set_and_update(w, static_cast<std::uint32_t>(placed + size), static_cast<std::uint32_t>(e - placed - size));
    total_ -= size;
  } else {
    total_ -= e - b;
    --count_;
    erase_entry(w.leaf, i);
  }
}

FreeBlocks::Where FreeBlocks::first_fit(std::uint64_t size, std::uint64_t alignment, bool from_top,
                                        std::uint64_t& placed) const {
  if (size > 0xFFFFFFFFull) return {};
  return fit_in(root_, size, alignment, level_of(alignment), from_top, placed);
}

// In address order (or reverse order), past every entry without the room.
// For the stored alignments the room is exact, so the first entry with it
// holds the block; for others a subtree may turn out to hold only blocks
// that are large enough but lose the fit to alignment.
FreeBlocks::Where FreeBlocks::fit_in(std::uint32_t node, std::uint64_t size, std::uint64_t alignment, int level,
                                     bool from_top, std::uint64_t& placed) const {
  const Node& x = nodes_[node];
  for (int j = 0; j < x.n; ++j) {
    const int i = from_top ? x.n - 1 - j : j;
    if (x.room[level][i] < size) continue;
    if (x.leaf) {
      if (place(x.key[i], std::uint64_t{x.key[i]} + x.val[i], size, alignment, from_top, placed))
        return {node, static_cast<std::uint32_t>(i)};
    } else if (Where w = fit_in(x.val[i], size, alignment, level, from_top, placed); w.leaf) {
      return w;
    }
  }
  return {};
}

std::uint32_t FreeBlocks::largest(std::uint64_t alignment) const {
  std::uint64_t best = 0;
  largest_in(root_, alignment, level_of(alignment), best);
  return static_cast<std::uint32_t>(best);
}

// Every candidate is at most the room of its level, so an entry whose room
// cannot beat the best so far is skipped.
void FreeBlocks::largest_in(std::uint32_t node, std::uint64_t alignment, int level, std::uint64_t& best) const {
  const Node& x = nodes_[node];
  for (int i = 0; i < x.n; ++i) {
    if ((x.room[level][i] & ~3u) <= best) continue;
    if (x.leaf) {
      const std::uint64_t e = std::uint64_t{x.key[i]} + x.val[i];
      const std::uint64_t a = align_down(std::uint64_t{x.key[i]} + alignment - 1, alignment);
      if (a < e) best = std::max(best, (e - a) & ~std::uint64_t{3});
    } else {
      largest_in(x.val[i], alignment, level, best);
    }
  }
}

std::vector<FreeBlocks::Block> FreeBlocks::list() const {
  std::vector<Block> out;
  out.reserve(count_);
  std::uint32_t t = root_;
  while (!nodes_[t].leaf) t = nodes_[t].val[0];
  for (; t; t = nodes_[t].next) {
    for (int i = 0; i < nodes_[t].n; ++i) out.emplace_back(nodes_[t].key[i], nodes_[t].val[i]);
  }
  return out;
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
  const FreeBlocks::Where w = free_blocks.first_fit(s, heap_alignment(align), align < 0, a);
  if (!w.leaf) return 0;
  free_blocks.carve(w, a, s);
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
