// An expanded heap of the guest, managed entirely on the host: guest
// addresses are handed out inside the heap's range and all bookkeeping lives
// in host structures, so nothing is written into guest memory.
#pragma once

#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

namespace zorv::os {

// The free blocks of a heap, ordered by address: a treap whose nodes also
// hold, for their subtree, an upper bound of the largest block and of the
// largest room that aligning to 16, 64, 256 and 4096 bytes leaves in one
// block. "The first block from the bottom (or the top) that fits" is then a
// walk down the tree past every subtree without the room, instead of a walk
// over every block. Bounds are raised at once when a block grows, and
// lowered lazily: a search that finds a bound too high tightens it.
class FreeBlocks {
 public:
  using Block = std::pair<std::uint32_t, std::uint32_t>;  // start, size

  std::size_t size() const { return count_; }
  // All blocks in address order.
  std::vector<Block> list() const;
  std::uint64_t total() const { return total_; }

  // Adds [addr, addr + size) and merges it with a free block that ends at
  // addr or begins at its end; nothing when a block starts at addr already.
  void insert_merged(std::uint32_t addr, std::uint32_t size);
  // The lowest (from_top false) or highest block in which size bytes fit at
  // the alignment (its node, 0 for none) and where they go.
  std::uint32_t first_fit(std::uint64_t size, std::uint64_t alignment, bool from_top, std::uint64_t& placed);
  // Takes [placed, placed + size) out of the block of node: what lies below
  // stays in its place, what lies above becomes a block of its own.
  void carve(std::uint32_t node, std::uint64_t placed, std::uint64_t size);
  // The largest size (a multiple of 4) one block offers at the alignment.
  std::uint32_t largest(std::uint64_t alignment);

 private:
  // Room levels: 0 is the plain size, levels 1 to 4 the room left after
  // aligning the start to 16, 64, 256 and 4096 bytes.
  static constexpr int kLevels = 5;
  struct Node {
    std::uint32_t addr, size, prio;
    std::uint32_t left, right;  // node indices, 0 for none
    std::uint32_t room[kLevels];
  };
  static int level_of(std::uint64_t alignment);
  std::uint32_t new_node(std::uint32_t addr, std::uint32_t size);
  // Recomputes a node's bounds from its own block and its children's.
  void pull(std::uint32_t n);
  void split(std::uint32_t t, std::uint32_t addr, std::uint32_t& lo, std::uint32_t& hi);
  std::uint32_t join(std::uint32_t lo, std::uint32_t hi);
  void insert(std::uint32_t addr, std::uint32_t size);
  std::uint32_t insert_at(std::uint32_t t, std::uint32_t n);
  std::uint32_t erase_at(std::uint32_t t, std::uint32_t addr);
  // Raises the bounds of the nodes on path_ (root first) to node's.
  void raise_path(std::uint32_t node);
  std::uint32_t fit_in(std::uint32_t t, std::uint64_t size, std::uint64_t alignment, int level, bool from_top,
                       std::uint64_t& placed);
  void largest_in(std::uint32_t t, std::uint64_t alignment, int level, std::uint64_t& best);
  void list_in(std::uint32_t t, std::vector<Block>& out) const;

  std::vector<Node> nodes_{Node{}};  // node 0 is the empty tree
  std::vector<std::uint32_t> spare_;
  std::vector<std::uint32_t> path_;  // scratch: nodes from the root down
  std::uint32_t root_ = 0;
  std::size_t count_ = 0;
  std::uint64_t total_ = 0;
  std::uint32_t seed_ = 0x9E3779B9u;
};

// The used blocks of a heap: start address to size, in an open-addressing
// table (no allocation per block).
class UsedBlocks {
 public:
  // The size of the block at addr, or 0.
  std::uint32_t find(std::uint32_t addr) const;
  void put(std::uint32_t addr, std::uint32_t size);
  // Removes the block at addr and gives its size, or 0 when there is none.
  std::uint32_t take(std::uint32_t addr);
  std::size_t size() const { return count_; }
  std::vector<std::pair<std::uint32_t, std::uint32_t>> list() const;

 private:
  static constexpr std::uint32_t kEmpty = 0xFFFFFFFFu;  // never a block start
  std::size_t slot_of(std::uint32_t addr) const;
  void grow();
  std::vector<std::pair<std::uint32_t, std::uint32_t>> slots_;
  std::size_t count_ = 0;
};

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
  // Snapshots in address order: free blocks and used blocks (start, size).
  std::vector<FreeBlocks::Block> free_list() const;
  std::vector<FreeBlocks::Block> used_list() const;

  std::uint32_t start;
  std::uint32_t end;
  // Mutable: the const queries may tighten the index's cached bounds.
  mutable FreeBlocks free_blocks;
  UsedBlocks used_blocks;
  mutable std::recursive_mutex lock;

 private:
  void insert_free(std::uint32_t addr, std::uint32_t size);
};

// The alignment an ExpHeap uses for a guest alignment argument: |align|
// (computed in 64 bits, so INT32_MIN is 2^31), at least 4.
std::uint64_t heap_alignment(std::int32_t align);

}  // namespace zorv::os
