#include "os/exp_heap.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <mutex>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
// Inserting into and erasing from a row of kFan values that has kFan values
// of slack after it: the whole row moves by one as one fixed-size copy (a
// few vector moves), with no loop or call whose length varies.
template <int kFan>
void move_up(std::uint32_t* a, int pos) {
  std::uint32_t row[kFan];
  std::memcpy(row, a + pos, sizeof row);
  std::memcpy(a + pos + 1, row, sizeof row);
}

template <int kFan>
void move_down(std::uint32_t* a, int pos) {
  std::uint32_t row[kFan];
  std::memcpy(row, a + pos + 1, sizeof row);
  std::memcpy(a + pos, row, sizeof row);
}

constexpr std::uint32_t kLevelMask[] = {0, 7, 15, 63, 255, 4095};

std::uint32_t room_at(std::uint32_t addr, std::uint32_t size, int level) {
  const std::uint32_t pad = (0u - addr) & kLevelMask[level];
  return size > pad ? size - pad : 0;
}
}  // namespace

void FreeBlocks::open_row(Node& x, int i, std::uint32_t key, std::uint32_t val) {
  move_up<kFan>(x.key, i);
  move_up<kFan>(x.val, i);
  x.key[i] = key;
  x.val[i] = val;
}

void FreeBlocks::close_row(Node& x, int i) {
  move_down<kFan>(x.key, i);
  move_down<kFan>(x.val, i);  // leaves keep size 0 past the count
}

void FreeBlocks::rooms_of(std::uint32_t addr, std::uint32_t size, std::uint32_t* room) {
  for (int k = 0; k < kLevels; ++k) room[k] = room_at(addr, size, k);
}

// Bit i set where v[i] >= need, for the first n of kFan values. In leaves,
// whose counts vary from one to the next, all kFan are compared, which costs
// less than a loop that ends at a varying place; inner nodes change their
// counts seldom, so their loop's end is foreseen and stops at the count.
std::uint32_t FreeBlocks::at_least(const std::uint32_t* v, std::uint32_t need, int n, bool inner) {
  static_assert(kFan == 32, "one bit per entry in a 32-bit mask");
  const std::uint32_t used = n >= kFan ? ~0u : (1u << n) - 1;
  if (need == 0) return used;
#if defined(__SSE2__)
  // Unsigned compare as a signed one after flipping the top bit:
  // v >= need is v > need - 1.
  const __m128i flip = _mm_set1_epi32(INT32_MIN);
  const __m128i lim = _mm_xor_si128(_mm_set1_epi32(static_cast<int>(need - 1)), flip);
  std::uint32_t m = 0;
  const int upto = inner ? n : kFan;
  for (int i = 0; i < upto; i += 4) {
    const __m128i x = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(v + i)), flip);
    m |= static_cast<std::uint32_t>(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpgt_epi32(x, lim)))) << i;
  }
  return m & used;
#else
  std::uint32_t m = 0;
  for (int i = 0; i < n; ++i) m |= static_cast<std::uint32_t>(v[i] >= need) << i;
  return m;
#endif
}

// Bit i set where block i of a leaf has at least need bytes of room at the
// level: its size is at least need plus the padding its start takes.
std::uint32_t FreeBlocks::leaf_fits(const Node& x, int level, std::uint32_t need) {
  if (level == 0) return at_least(x.val, need, x.n, false);
  const std::uint32_t mask = kLevelMask[level];
  std::uint32_t m = 0;
#if defined(__SSE2__)
  if (need != 0 && need <= 0xFFFFFFFFu - mask) {  // need + pad does not wrap
    const __m128i flip = _mm_set1_epi32(INT32_MIN);
    const __m128i vneed = _mm_set1_epi32(static_cast<int>(need));
    const __m128i vmask = _mm_set1_epi32(static_cast<int>(mask));
    // Blocks past the count have size 0, so none of them fits.
    for (int i = 0; i < kFan; i += 4) {
      const __m128i key = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x.key + i));
      const __m128i pad = _mm_and_si128(_mm_sub_epi32(_mm_setzero_si128(), key), vmask);
      const __m128i want = _mm_xor_si128(_mm_add_epi32(pad, vneed), flip);
      const __m128i have = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x.val + i)), flip);
      // have >= want is not (want > have).
      const int short_of = _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpgt_epi32(want, have)));
      m |= static_cast<std::uint32_t>(short_of ^ 0xF) << i;
    }
    return m & entries(x);
  }
#endif
  for (int i = 0; i < x.n; ++i) m |= static_cast<std::uint32_t>(room_at(x.key[i], x.val[i], level) >= need) << i;
  return m;
}

int FreeBlocks::level_of(std::uint64_t alignment) {
  // The room of the largest stored alignment that divides this one bounds
  // its room from above (and equals it for a stored one); alignments that
  // are not powers of two are bounded by the plain size.
  static constexpr auto kByLog = [] {
    std::array<std::uint8_t, 64> t{};
    for (int lg = 0; lg < 64; ++lg) {
      int k = 0;
      while (k + 1 < kLevels && (std::uint64_t{kLevelMask[k + 1]} >> lg) == 0) ++k;
      t[lg] = static_cast<std::uint8_t>(k);
    }
    return t;
  }();
  if (alignment == 0 || (alignment & (alignment - 1)) != 0) return 0;
  return kByLog[std::countr_zero(alignment)];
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
  std::memset(x.val, 0, sizeof x.val);
  std::memset(x.room, 0, sizeof x.room);
  return i;
}

namespace {
// The largest of kFan values.
template <int kFan>
std::uint32_t max_of(const std::uint32_t* v) {
#if defined(__SSE2__)
  // Unsigned as signed after flipping the top bits; SSE2 has no max of
  // 32-bit lanes, so a compare and a select.
  const __m128i flip = _mm_set1_epi32(INT32_MIN);
  __m128i best = flip;  // 0, flipped
  static_assert(kFan % 4 == 0);
  for (int i = 0; i < kFan; i += 4) {
    const __m128i x = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(v + i)), flip);
    const __m128i gt = _mm_cmpgt_epi32(x, best);
    best = _mm_or_si128(_mm_and_si128(gt, x), _mm_andnot_si128(gt, best));
  }
  alignas(16) std::uint32_t lanes[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes), _mm_xor_si128(best, flip));
  return std::max(std::max(lanes[0], lanes[1]), std::max(lanes[2], lanes[3]));
#else
  std::uint32_t m = 0;
  for (int i = 0; i < kFan; ++i) m = std::max(m, v[i]);
  return m;
#endif
}
}  // namespace

// The largest room at level k in the node: worked out from the blocks of a
// leaf, the largest bound of an inner node (exact for level 0).
std::uint32_t FreeBlocks::level_max(const Node& x, int k) {
  // Entries past the count have size 0.
  if (k == 0) return max_of<kFan>(x.leaf ? x.val : x.room[0]);
  std::uint32_t m = 0;
  if (x.leaf) {
    for (int i = 0; i < x.n; ++i) m = std::max(m, room_at(x.key[i], x.val[i], k));
  } else {
    for (int i = 0; i < x.n; ++i) m = std::max(m, x.room[k][i]);
  }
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

[[gnu::always_inline]] inline void FreeBlocks::propagate(std::uint32_t node, std::uint32_t* v, std::uint32_t old_size) {
  // Level 0 above stays exact: a raise is taken as it is, a fall matters
  // where the old value was the largest, and only then is the node looked
  // over again. The other levels above are upper bounds, raised where the
  // entry's room exceeds them and never above level 0; a fall below that is
  // left for the search to find (see first_fit). The keys above stay exact.
  std::uint32_t o = old_size;
  Node* const nodes = nodes_.data();  // nothing here adds nodes
  while (nodes[node].parent) {
    const std::uint32_t p = nodes[node].parent, s = nodes[node].pslot;
    const Node& cur = nodes[node];
    Node& up = nodes[p];
    bool changed = up.key[s] != cur.key[0];
    up.key[s] = cur.key[0];
    const std::uint32_t was = up.room[0][s];
    std::uint32_t now = was;
    if (v[0] > was) {
      now = v[0];
    } else if (v[0] < was && o == was) {
      now = level_max(cur, 0);
    }
    if (now == was) {
      // The other bounds are at most was already: they can only rise.
      for (int k = 1; k < kLevels; ++k) {
        if (v[k] > up.room[k][s]) {
          up.room[k][s] = v[k];
          changed = true;
        }
      }
    } else {
      changed = true;
      up.room[0][s] = now;
      for (int k = 1; k < kLevels; ++k) {
        const std::uint32_t bound = std::min(std::max(up.room[k][s], v[k]), now);
        up.room[k][s] = bound;
        v[k] = bound;
      }
    }
    if (!changed) return;
    v[0] = now;
    o = was;
    node = p;
  }
}

void FreeBlocks::set_and_update(Where w, std::uint32_t addr, std::uint32_t size) {
  Node& x = nodes_[w.leaf];
  const std::uint32_t old = x.val[w.slot];
  x.key[w.slot] = addr;
  x.val[w.slot] = size;
  std::uint32_t v[kLevels];
  rooms_of(addr, size, v);
  propagate(w.leaf, v, old);
}

std::uint32_t FreeBlocks::leaf_for(std::uint32_t addr) const {
  const Node* const nodes = nodes_.data();
  std::uint32_t t = root_;
  while (!nodes[t].leaf) {
    const Node& x = nodes[t];
    // Keys ascend: the last child starting at or below addr (the first one
    // when none does).
    const std::uint32_t above = addr == 0xFFFFFFFFu ? 0 : at_least(x.key, addr + 1, x.n, true);
    const int i = std::countr_one((~above & entries(x)) | 1u) - 1;
    t = x.val[i];
  }
  return t;
}

void FreeBlocks::insert_entry(std::uint32_t node, int pos, std::uint32_t key, std::uint32_t val,
                              std::uint32_t* room) {
  auto put = [this](std::uint32_t at, int i, std::uint32_t k_, std::uint32_t v, const std::uint32_t* r) {
    Node& x = nodes_[at];
    open_row(x, i, k_, v);
    if (!x.leaf) {
      // Inner nodes change seldom: their rooms move the plain way.
      const auto tail = static_cast<std::size_t>(x.n - i) * sizeof(std::uint32_t);
      for (int k = 0; k < kLevels; ++k) {
        std::memmove(x.room[k] + i + 1, x.room[k] + i, tail);
        x.room[k][i] = r[k];
      }
    }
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
    propagate(node, room, 0);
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
  if (x.leaf) {
    std::fill(x.val + kHalf, x.val + kFan, 0u);
  } else {
    for (int k = 0; k < kLevels; ++k) std::fill(x.room[k] + kHalf, x.room[k] + kFan, 0u);
  }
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
  const std::uint32_t old_size = x.leaf ? x.val[pos] : x.room[0][pos];
  close_row(x, pos);
  --x.n;
  if (!x.leaf) {
    const auto tail = static_cast<std::size_t>(x.n - pos) * sizeof(std::uint32_t);
    for (int k = 0; k < kLevels; ++k) {
      std::memmove(x.room[k] + pos, x.room[k] + pos + 1, tail);
      x.room[k][x.n] = 0;
    }
    for (int j = pos; j < x.n; ++j) nodes_[x.val[j]].pslot = static_cast<std::uint8_t>(j);
  }
  if (x.n > 0 || node == root_) {
    if (x.n > 0) {
      std::uint32_t none[kLevels] = {};
      propagate(node, none, old_size);
    }
    if (node == root_ && !x.leaf && x.n == 0) {
      // Nothing left below the root: it becomes an empty leaf, whose sizes
      // (child numbers until now) must read 0.
      x.leaf = true;
      std::memset(x.val, 0, sizeof x.val);
    }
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
  // Keys ascend: the blocks below addr come first.
  const std::uint32_t below = ~at_least(x.key, addr, x.n, false) & entries(x);
  const int pos = std::countr_one(below);
  if (pos < x.n && pos < kFan && x.key[pos] == addr) return;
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
    if (join_next && next.leaf == prev.leaf) {
      // Both in one leaf: the block above leaves it and the one below grows
      // over it, so the leaf's largest block can only grow; one update
      // above does for both.
      Node& y = nodes_[leaf];
      close_row(y, static_cast<int>(next.slot));
      --y.n;
      --count_;
      set_and_update(prev, start(prev), grown);
      return;
    }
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
    rooms_of(addr, size, room);
    ++count_;
    insert_entry(leaf, pos, addr, size, room);
  }
}

void FreeBlocks::carve(Where w, std::uint64_t placed, std::uint64_t size) {
  Node& x = nodes_[w.leaf];
  const int i = static_cast<int>(w.slot);
  const std::uint64_t b = x.key[i], e = b + x.val[i];
  // The piece that stays above the carved bytes, if any.
  const auto at = static_cast<std::uint32_t>(placed + size), rest = static_cast<std::uint32_t>(e - placed - size);
  if (placed > b && placed + size < e && x.n < kFan) {
    // Two pieces stay, both smaller than the block: the leaf's largest block
    // can only shrink, and one update above does for both.
    const std::uint32_t old = x.val[i];
    x.val[i] = static_cast<std::uint32_t>(placed - b);
    open_row(x, i + 1, at, rest);
    ++x.n;
    ++count_;
    total_ -= size;
    std::uint32_t none[kLevels] = {};
    propagate(w.leaf, none, old);
  } else if (placed > b) {
    set_and_update(w, x.key[i], static_cast<std::uint32_t>(placed - b));
    total_ -= e - placed;
    if (placed + size < e) {
      std::uint32_t room[kLevels];
      rooms_of(at, rest, room);
      total_ += rest;
      ++count_;
      insert_entry(w.leaf, i + 1, at, rest, room);
    }
  } else if (placed + size < e) {
    set_and_update(w, at, rest);
    total_ -= size;
  } else {
    total_ -= e - b;
    --count_;
    erase_entry(w.leaf, i);
  }
}

// What the entry of a subtree in which nothing fitted can hold at the level:
// below the size when every room was measured at the level's own alignment;
// otherwise (and always for level 0, which stays exact) the subtree's
// largest value.
std::uint32_t FreeBlocks::bound_after_miss(const Node& x, int level, std::uint32_t need, bool lost) {
  return level == 0 || lost ? level_max(x, level) : need - 1;
}

// In address order (or reverse order), past every entry without the room.
// The rooms of inner entries at levels above 0 are upper bounds, so a
// subtree may turn out to hold nothing that fits (its largest room shrank);
// its entry is then brought down below the size, so the next search for as
// much does not look there again. Where the alignment is not the level's
// own, a block with the room at the level may still lose the fit to the
// alignment ("lost"): the entry then gets the largest bound below it.
FreeBlocks::Where FreeBlocks::first_fit(std::uint64_t size, std::uint64_t alignment, bool from_top,
                                        std::uint64_t& placed) {
  if (size > 0xFFFFFFFFull) return {};
  const int level = level_of(alignment);
  const auto need = static_cast<std::uint32_t>(size);
  // Entries with the room as bits, taken lowest or highest first.
  auto pick = [from_top](std::uint32_t bits) {
    return from_top ? 31 - std::countl_zero(bits) : std::countr_zero(bits);
  };
  auto take = [&pick](std::uint32_t& bits) {
    const int i = pick(bits);
    bits &= ~(1u << i);
    return i;
  };
  Node* const nodes = nodes_.data();  // a search adds no nodes
  {
    // Most searches end at the first block with the room in the first leaf
    // they reach, so that way down is tried first, with nothing to remember.
    // An inner node without the room below the root (its bound was stale) or
    // a block that loses the fit to the alignment sends the search the whole
    // way below, which starts again at the root.
    std::uint32_t t = root_;
    while (!nodes[t].leaf) {
      const std::uint32_t bits = at_least(nodes[t].room[level], need, nodes[t].n, true);
      if (!bits) {
        if (t == root_) return {};
        break;
      }
      t = nodes[t].val[pick(bits)];
    }
    const Node& x = nodes[t];
    if (x.leaf) {
      if (const std::uint32_t fits = leaf_fits(x, level, need)) {
        const int i = pick(fits);
        if (place(x.key[i], std::uint64_t{x.key[i]} + x.val[i], size, alignment, from_top, placed))
          return {t, static_cast<std::uint32_t>(i)};
      }
    }
  }
  int d = -1;  // the inner nodes on the way down: walk_[0..d]
  std::uint32_t node = root_;
  for (;;) {
    Node& x = nodes[node];
    if (!x.leaf) {
      if (static_cast<std::size_t>(++d) == walk_.size()) walk_.resize(walk_.size() * 2 + 4);
      walk_[d] = {node, at_least(x.room[level], need, x.n, true), 0, false};
    } else {
      std::uint32_t fits = leaf_fits(x, level, need);
      bool lost = false;
      while (fits) {
        const int i = take(fits);
        if (place(x.key[i], std::uint64_t{x.key[i]} + x.val[i], size, alignment, from_top, placed))
          return {node, static_cast<std::uint32_t>(i)};
        lost = true;
      }
      if (d < 0) return {};
      Step& up = walk_[d];
      nodes[up.node].room[level][up.slot] = bound_after_miss(x, level, need, lost);
      up.lost = up.lost || lost;
    }
    // The next entry to try, going up while a node has none left.
    for (;;) {
      Step& s = walk_[d];
      if (s.left) {
        s.slot = static_cast<std::uint32_t>(take(s.left));
        node = nodes[s.node].val[s.slot];
        break;
      }
      const bool lost = s.lost;
      const Node& gone = nodes[s.node];
      if (--d < 0) return {};
      Step& up = walk_[d];
      nodes[up.node].room[level][up.slot] = bound_after_miss(gone, level, need, lost);
      up.lost = up.lost || lost;
    }
  }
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
    if (((x.leaf ? x.val[i] : x.room[level][i]) & ~3u) <= best) continue;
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

std::size_t UsedBlocks::home(std::uint32_t addr) const {
  // The top bits of a Fibonacci product, which mix every bit of the start.
  return static_cast<std::size_t>((std::uint64_t{addr} * 0x9E3779B97F4A7C15ull) >> shift_);
}

unsigned UsedBlocks::match(const Bucket& b, std::uint32_t addr) {
#if defined(__SSE2__)
  const __m128i want = _mm_set1_epi32(static_cast<int>(addr));
  const __m128i lo = _mm_cmpeq_epi32(_mm_load_si128(reinterpret_cast<const __m128i*>(b.key)), want);
  const __m128i hi = _mm_cmpeq_epi32(_mm_load_si128(reinterpret_cast<const __m128i*>(b.key + 4)), want);
  return static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(lo)) |
                               (_mm_movemask_ps(_mm_castsi128_ps(hi)) << 4));
#else
  unsigned m = 0;
  for (int i = 0; i < kWays; ++i) m |= static_cast<unsigned>(b.key[i] == addr) << i;
  return m;
#endif
}

bool UsedBlocks::locate(std::uint32_t addr, std::size_t& bucket, int& way) const {
  if (buckets_.empty() || addr == kEmpty) return false;
  const std::size_t mask = buckets_.size() - 1;
  for (std::size_t b = home(addr);; b = (b + 1) & mask) {
    if (const unsigned m = match(buckets_[b], addr)) {
      bucket = b;
      way = std::countr_zero(m);
      return true;
    }
    if (passed_[b] == 0) return false;
  }
}

std::uint32_t UsedBlocks::find(std::uint32_t addr) const {
  std::size_t b;
  int i;
  return locate(addr, b, i) ? buckets_[b].size[i] : 0;
}

void UsedBlocks::grow() {
  std::vector<Bucket> old(buckets_.empty() ? 16 : buckets_.size() * 2);
  for (Bucket& b : old) std::fill(std::begin(b.key), std::end(b.key), kEmpty);
  old.swap(buckets_);
  passed_.assign(buckets_.size(), 0);
  shift_ = 64 - std::countr_zero(buckets_.size());
  count_ = 0;
  for (const Bucket& b : old)
    for (int i = 0; i < kWays; ++i)
      if (b.key[i] != kEmpty) put(b.key[i], b.size[i]);
}

void UsedBlocks::put(std::uint32_t addr, std::uint32_t size) {
  if ((count_ + 1) * 2 > buckets_.size() * kWays) grow();  // at most half full
  const std::size_t mask = buckets_.size() - 1;
  for (std::size_t b = home(addr);; b = (b + 1) & mask) {
    if (const unsigned m = match(buckets_[b], kEmpty)) {
      const int i = std::countr_zero(m);
      buckets_[b].key[i] = addr;
      buckets_[b].size[i] = size;
      ++count_;
      return;
    }
    ++passed_[b];
  }
}

std::uint32_t UsedBlocks::take(std::uint32_t addr) {
  std::size_t b;
  int i;
  if (!locate(addr, b, i)) return 0;
  const std::uint32_t size = buckets_[b].size[i];
  buckets_[b].key[i] = kEmpty;
  // The buckets it went past on its way in no longer have it beyond them.
  const std::size_t mask = buckets_.size() - 1;
  for (std::size_t p = home(addr); p != b; p = (p + 1) & mask) --passed_[p];
  --count_;
  return size;
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> UsedBlocks::list() const {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
  out.reserve(count_);
  for (const Bucket& b : buckets_)
    for (int i = 0; i < kWays; ++i)
      if (b.key[i] != kEmpty) out.emplace_back(b.key[i], b.size[i]);
  std::sort(out.begin(), out.end());
  return out;
}

// ---- the heap ---------------------------------------------------------------

ExpHeap::ExpHeap(std::uint32_t start_, std::uint32_t end_) : start(start_), end(end_) {
  if (start < end) free_blocks.insert_merged(start, end - start);
}

std::uint32_t ExpHeap::alloc(std::uint32_t size, std::int32_t align) {
  std::lock_guard<RecursiveLock> g(lock);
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
  std::lock_guard<RecursiveLock> g(lock);
  const std::uint32_t size = used_blocks.take(addr);
  if (size != 0) insert_free(addr, size);
}

std::uint32_t ExpHeap::size_of(std::uint32_t addr) const {
  std::lock_guard<RecursiveLock> g(lock);
  return used_blocks.find(addr);
}

bool ExpHeap::owns_block(std::uint32_t addr) const {
  std::lock_guard<RecursiveLock> g(lock);
  return used_blocks.find(addr) != 0;
}

std::uint32_t ExpHeap::total_free() const {
  std::lock_guard<RecursiveLock> g(lock);
  return static_cast<std::uint32_t>(free_blocks.total());
}

std::uint32_t ExpHeap::largest_free(std::int32_t align) const {
  std::lock_guard<RecursiveLock> g(lock);
  return free_blocks.largest(heap_alignment(align));
}

std::vector<FreeBlocks::Block> ExpHeap::free_list() const {
  std::lock_guard<RecursiveLock> g(lock);
  return free_blocks.list();
}

std::vector<FreeBlocks::Block> ExpHeap::used_list() const {
  std::lock_guard<RecursiveLock> g(lock);
  return used_blocks.list();
}

}  // namespace zorv::os
