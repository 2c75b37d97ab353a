// An expanded heap of the guest, managed entirely on the host: guest
// addresses are handed out inside the heap's range and all bookkeeping lives
// in host structures, so nothing is written into guest memory.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "os/recursive_lock.h"

namespace zorv::os {

// The free blocks of a heap, ordered by address, in a B+-tree whose inner
// entries also hold, for their subtree, the size of the largest block
// (exact) and bounds on the largest room that aligning to 8, 16, 64, 256 and
// 4096 bytes leaves in one block. "The first block from the bottom (or the
// top) that fits" is then a walk down the tree past every subtree without
// the room, instead of a walk over every block. A bound is raised at once
// when a room grows; when rooms shrink it may stay too high until a search
// finds nothing below it and lowers it, so a shrink costs nothing and a
// stale bound costs a search at its level's own alignment one wasted look.
class FreeBlocks {
 public:
  using Block = std::pair<std::uint32_t, std::uint32_t>;  // start, size
  // A block's place in the tree: leaf node and slot.
  struct Where {
    std::uint32_t leaf = 0, slot = 0;
  };

  FreeBlocks();
  std::size_t size() const { return count_; }
  // All blocks in address order.
  std::vector<Block> list() const;
  std::uint64_t total() const { return total_; }

  // Adds [addr, addr + size) and merges it with a free block that ends at
  // addr or begins at its end; nothing when a block starts at addr already.
  void insert_merged(std::uint32_t addr, std::uint32_t size);
  // The lowest (from_top false) or highest block in which size bytes fit at
  // the alignment (leaf 0 when none does) and where they go.
  Where first_fit(std::uint64_t size, std::uint64_t alignment, bool from_top, std::uint64_t& placed);
  // Takes [placed, placed + size) out of the block at w: what lies below
  // stays in its place, what lies above becomes a block of its own.
  void carve(Where w, std::uint64_t placed, std::uint64_t size);
  // The largest size (a multiple of 4) one block offers at the alignment.
  std::uint32_t largest(std::uint64_t alignment) const;

 private:
  // Room levels: 0 is the plain size, levels 1 to 5 the room left after
  // aligning the start to 8, 16, 64, 256 and 4096 bytes.
  static constexpr int kLevels = 6;
  static constexpr int kFan = 32;
  struct Node {
    bool leaf = true;
    std::uint8_t n = 0;
    std::uint8_t pslot = 0;  // the entry of this node in its parent
    std::uint32_t parent = 0;
    std::uint32_t prev = 0, next = 0;  // leaves in address order
    // kFan entries, then kFan of slack, so that an insertion or erasure
    // moves the row as one fixed-size copy.
    std::uint32_t key[2 * kFan];  // block start; inner: the child's first block start
    std::uint32_t val[2 * kFan];  // block size (0 past the count); inner: the child node
    // Inner nodes only: for each child, at least the largest room at each
    // level in its subtree (0 past the count). Leaves work their rooms out
    // from start and size.
    std::uint32_t room[kLevels][kFan];
  };
  static int level_of(std::uint64_t alignment);
  // Bit i set where v[i] >= need, for the first n values (of an inner
  // node's row, or a leaf's).
  static std::uint32_t at_least(const std::uint32_t* v, std::uint32_t need, int n, bool inner);
  // Bit i set where block i of the leaf has at least need bytes of room.
  static std::uint32_t leaf_fits(const Node& x, int level, std::uint32_t need);
  // Bit i set for each entry in use.
  static std::uint32_t entries(const Node& x) { return x.n >= kFan ? ~0u : (1u << x.n) - 1; }
  std::uint32_t new_node(bool leaf);
  // Opens slot i of a row for (key, val), or closes it; the count is the
  // caller's to change, and so are an inner node's rooms.
  static void open_row(Node& x, int i, std::uint32_t key, std::uint32_t val);
  static void close_row(Node& x, int i);
  // The rooms of one block at every level.
  static void rooms_of(std::uint32_t addr, std::uint32_t size, std::uint32_t* room);
  // Sets the block at w and brings the entries above it up to date.
  void set_and_update(Where w, std::uint32_t addr, std::uint32_t size);
  // One entry of node now has the rooms v (scratch), where its size
  // (level 0) was old_size, and perhaps node has a new first key: brings the
  // entries above up to date.
  void propagate(std::uint32_t node, std::uint32_t* v, std::uint32_t old_size);
  // Brings the entries above node up to date with its first key and rooms.
  void update_up(std::uint32_t node);
  std::uint32_t slot_in_parent(std::uint32_t node) const;
  std::uint32_t leaf_for(std::uint32_t addr) const;
  void insert_entry(std::uint32_t node, int pos, std::uint32_t key, std::uint32_t val, std::uint32_t* room);
  void erase_entry(std::uint32_t node, int pos);
  static std::uint32_t level_max(const Node& x, int k);
  static std::uint32_t bound_after_miss(const Node& x, int level, std::uint32_t need, bool lost);
  void entry_room(std::uint32_t node, std::uint32_t* room) const;
  void largest_in(std::uint32_t node, std::uint64_t alignment, int level, std::uint64_t& best) const;

  std::vector<Node> nodes_{Node{}};  // node 0 stands for none
  std::vector<std::uint32_t> spare_;
  // The way down of a search: an inner node, its entries still to try, the
  // one being tried, and whether a block below lost the fit to alignment.
  struct Step {
    std::uint32_t node, left, slot;
    bool lost;
  };
  std::vector<Step> walk_;
  std::uint32_t root_ = 0;
  std::size_t count_ = 0;
  std::uint64_t total_ = 0;
};

// The used blocks of a heap: start address to size, in a hash table of
// buckets of eight entries, one cache line each (no allocation per block).
// A lookup compares a whole bucket at once; an entry whose own bucket was
// full goes to the next one with room, and each bucket counts the entries
// that passed it, so a lookup goes on past a bucket only while that count
// is not 0. With the table at most half full that is seldom.
class UsedBlocks {
 public:
  // The size of the block at addr, or 0.
  std::uint32_t find(std::uint32_t addr) const;
  // Adds a block whose start is not in the table.
  void put(std::uint32_t addr, std::uint32_t size);
  // Removes the block at addr and gives its size, or 0 when there is none.
  std::uint32_t take(std::uint32_t addr);
  std::size_t size() const { return count_; }
  std::vector<std::pair<std::uint32_t, std::uint32_t>> list() const;

 private:
  static constexpr std::uint32_t kEmpty = 0xFFFFFFFFu;  // never a block start
  static constexpr int kWays = 8;
  struct alignas(64) Bucket {
    std::uint32_t key[kWays];
    std::uint32_t size[kWays];
  };
  std::size_t home(std::uint32_t addr) const;
  // The bucket and way that hold the block at addr; false when none does.
  bool locate(std::uint32_t addr, std::size_t& bucket, int& way) const;
  // Bit i set where entry i of the bucket starts at addr.
  static unsigned match(const Bucket& b, std::uint32_t addr);
  void grow();
  std::vector<Bucket> buckets_;
  std::vector<std::uint32_t> passed_;  // per bucket: entries that went on past it
  int shift_ = 64;                     // 64 - log2(bucket count)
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
  FreeBlocks free_blocks;
  UsedBlocks used_blocks;
  mutable RecursiveLock lock;

 private:
  void insert_free(std::uint32_t addr, std::uint32_t size);
};

// The alignment an ExpHeap uses for a guest alignment argument: |align|
// (computed in 64 bits, so INT32_MIN is 2^31), at least 4.
std::uint64_t heap_alignment(std::int32_t align);

}  // namespace zorv::os
