#include "os/exp_heap.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <thread>
#include <vector>

using zorv::os::ExpHeap;

namespace {

using Blocks = std::vector<zorv::os::FreeBlocks::Block>;

TEST(ExpHeap, BottomAndTopAllocation) {
  ExpHeap h(0x1040, 0x5000);
  EXPECT_EQ(h.alloc(100, 64), 0x1040u);
  EXPECT_EQ(h.size_of(0x1040), 100u);
  EXPECT_EQ(h.alloc(1, 4), 0x10A4u);
  EXPECT_EQ(h.size_of(0x10A4), 4u);

  ExpHeap t(0x1040, 0x5000);
  EXPECT_EQ(t.alloc(16, -64), 0x4FC0u);
  EXPECT_EQ(t.free_list(), (Blocks{{0x1040, 0x4FC0u - 0x1040u}, {0x4FD0, 0x30}}))
      << "the gap above a top allocation stays free";
}

TEST(ExpHeap, ZeroSizeAndSizeRounding) {
  ExpHeap h(0x1000, 0x2000);
  std::uint32_t a = h.alloc(0, 0);
  ASSERT_NE(a, 0u);
  EXPECT_EQ(h.size_of(a), 4u);
  std::uint32_t b = h.alloc(5, 0);
  EXPECT_EQ(h.size_of(b), 8u);
  EXPECT_EQ(b, a + 4) << "blocks lie next to each other";
  EXPECT_EQ(h.size_of(b + 4), 0u);
}

TEST(ExpHeap, FreeMergesAndIgnoresBadAddresses) {
  ExpHeap h(0x1000, 0x2000);
  std::uint32_t a = h.alloc(0x100, 4);
  std::uint32_t b = h.alloc(0x100, 4);
  std::uint32_t c = h.alloc(0x100, 4);
  h.free(a);
  h.free(c);  // merges with the rest of the heap
  EXPECT_EQ(h.free_list(), (Blocks{{a, 0x100}, {b + 0x100, 0x2000 - (b + 0x100)}}));
  h.free(b + 4);  // inside a block: ignored
  EXPECT_EQ(h.size_of(b), 0x100u);
  h.free(b);  // between two free blocks: one block again
  EXPECT_EQ(h.free_list(), (Blocks{{0x1000, 0x1000}}));
  h.free(b);  // twice: nothing changes
  EXPECT_EQ(h.free_list(), (Blocks{{0x1000, 0x1000}}));
  EXPECT_EQ(h.total_free(), 0x1000u);
}

TEST(ExpHeap, FreeSpaceQueries) {
  ExpHeap h(0x1000, 0x5000);
  EXPECT_EQ(h.total_free(), 0x4000u);
  h.alloc(100, 64);
  EXPECT_EQ(h.total_free(), 0x4000u - 100u);

  ExpHeap one(0x110, 0x1F0);
  EXPECT_EQ(one.largest_free(64), 0xB0u);
  EXPECT_EQ(one.largest_free(4), 0xE0u);
  EXPECT_EQ(one.largest_free(-64), 0xB0u) << "the magnitude of the alignment counts";
}

TEST(ExpHeap, EmptyAndHugeRequests) {
  ExpHeap empty(0x2000, 0x2000);
  EXPECT_EQ(empty.alloc(4, 4), 0u);
  ExpHeap inverted(0x3000, 0x2000);
  EXPECT_EQ(inverted.alloc(4, 4), 0u);
  EXPECT_EQ(inverted.total_free(), 0u);

  // Sizes and alignments near the 32-bit limits fail instead of wrapping.
  ExpHeap h(0x10000000, 0x20000000);
  EXPECT_EQ(h.alloc(0xFFFFFFFEu, 4), 0u);
  EXPECT_EQ(h.alloc(0xFFFFFFFFu, 4), 0u);
  EXPECT_EQ(h.alloc(16, INT32_MIN), 0u) << "2^31 alignment: no aligned address inside";
  EXPECT_EQ(h.largest_free(INT32_MIN), 0u);
  EXPECT_EQ(h.alloc(16, 0x10000000), 0x10000000u);
  // A heap that ends at the top of the address space.
  ExpHeap top(0xFFFFF000u, 0xFFFFFFFCu);
  EXPECT_EQ(top.alloc(16, -4), 0xFFFFFFECu);
  EXPECT_EQ(top.alloc(0x1000, 4), 0u);
}

// Random allocations and frees keep the invariants: no overlap, inside the
// heap, aligned, free and used blocks covering the heap; freeing everything
// leaves one free block.
TEST(ExpHeap, RandomisedInvariants) {
  const std::uint32_t kStart = 0x10000040, kEnd = 0x10400000;
  ExpHeap h(kStart, kEnd);
  std::mt19937 rng(1234);
  struct Block {
    std::uint32_t addr, size, align;
  };
  std::vector<Block> live;
  for (int step = 0; step < 20000; ++step) {
    if (live.empty() || rng() % 3 != 0) {
      std::uint32_t size = rng() % 3 == 0 ? rng() % 16 : rng() % 5000;
      std::int32_t align = static_cast<std::int32_t>(4u << (rng() % 8));
      if (rng() % 2) align = -align;
      std::uint32_t a = h.alloc(size, align);
      if (a == 0) continue;
      std::uint32_t mag = static_cast<std::uint32_t>(align < 0 ? -align : align);
      ASSERT_EQ(a % mag, 0u);
      ASSERT_GE(a, kStart);
      ASSERT_LE(std::uint64_t{a} + h.size_of(a), kEnd);
      ASSERT_GE(h.size_of(a), size);
      live.push_back({a, h.size_of(a), mag});
    } else {
      std::size_t i = rng() % live.size();
      h.free(live[i].addr);
      live[i] = live.back();
      live.pop_back();
    }
    if (step % 500 == 0) {
      // Free and used blocks tile the heap exactly, free blocks never touch.
      std::map<std::uint32_t, std::pair<std::uint32_t, bool>> all;
      for (auto& [b, s] : h.free_list()) all[b] = {s, true};
      for (auto& [b, s] : h.used_list()) all[b] = {s, false};
      std::uint64_t cursor = kStart;
      bool prev_free = false;
      for (auto& [b, e] : all) {
        ASSERT_EQ(b, cursor);
        ASSERT_FALSE(prev_free && e.second) << "two free blocks touch";
        prev_free = e.second;
        cursor += e.first;
      }
      ASSERT_EQ(cursor, kEnd);
    }
  }
  for (const Block& b : live) h.free(b.addr);
  EXPECT_EQ(h.free_list(), (Blocks{{kStart, kEnd - kStart}}));
  EXPECT_EQ(h.total_free(), kEnd - kStart);
  EXPECT_TRUE(h.used_list().empty());
}

TEST(ExpHeap, ThreadsSharingOneHeap) {
  ExpHeap h(0x20000000, 0x21000000);
  auto body = [&h](unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<std::uint32_t> mine;
    for (int i = 0; i < 5000; ++i) {
      if (mine.size() < 50 && rng() % 2) {
        std::uint32_t a = h.alloc(rng() % 256 + 1, 16);
        if (a) mine.push_back(a);
      } else if (!mine.empty()) {
        h.free(mine.back());
        mine.pop_back();
      }
    }
    for (std::uint32_t a : mine) h.free(a);
  };
  std::vector<std::thread> ts;
  for (unsigned t = 0; t < 8; ++t) ts.emplace_back(body, t);
  for (auto& t : ts) t.join();
  EXPECT_EQ(h.free_list(), (Blocks{{0x20000000, 0x01000000}}));
  EXPECT_EQ(h.total_free(), 0x01000000u);
}

// The heap as a plain first-fit walk over an ordered map of free blocks, the
// way its answers are defined: the indexed heap must give the same address
// for every request.
class ReferenceHeap {
 public:
  ReferenceHeap(std::uint32_t start, std::uint32_t end) {
    if (start < end) free_[start] = end - start;
  }
  std::uint32_t alloc(std::uint32_t size, std::int32_t align) {
    const std::uint64_t s = size == 0 ? 4 : ((std::uint64_t{size} + 3) & ~std::uint64_t{3});
    if (s > 0xFFFFFFFFull) return 0;
    const std::uint64_t al = zorv::os::heap_alignment(align);
    auto fits = [&](std::uint64_t b, std::uint64_t e, std::uint64_t& a) {
      if (align >= 0) {
        a = (b + al - 1) & ~(al - 1);
      } else {
        if (e < s) return false;
        a = (e - s) & ~(al - 1);
      }
      return a >= b && a + s <= e;
    };
    std::uint64_t a = 0;
    auto found = free_.end();
    if (align >= 0) {
      for (auto it = free_.begin(); it != free_.end() && found == free_.end(); ++it)
        if (fits(it->first, std::uint64_t{it->first} + it->second, a)) found = it;
    } else {
      for (auto it = free_.rbegin(); it != free_.rend() && found == free_.end(); ++it)
        if (fits(it->first, std::uint64_t{it->first} + it->second, a)) found = std::prev(it.base());
    }
    if (found == free_.end()) return 0;
    const std::uint64_t b = found->first, e = b + found->second;
    free_.erase(found);
    if (a > b) insert_free(static_cast<std::uint32_t>(b), static_cast<std::uint32_t>(a - b));
    if (a + s < e) insert_free(static_cast<std::uint32_t>(a + s), static_cast<std::uint32_t>(e - a - s));
    used_[static_cast<std::uint32_t>(a)] = static_cast<std::uint32_t>(s);
    return static_cast<std::uint32_t>(a);
  }
  void free(std::uint32_t addr) {
    auto it = used_.find(addr);
    if (it == used_.end()) return;
    insert_free(addr, it->second);
    used_.erase(it);
  }
  std::uint32_t largest(std::int32_t align) const {
    const std::uint64_t al = zorv::os::heap_alignment(align);
    std::uint64_t best = 0;
    for (const auto& [b, s] : free_) {
      const std::uint64_t e = std::uint64_t{b} + s, a = (std::uint64_t{b} + al - 1) & ~(al - 1);
      if (a < e) best = std::max(best, (e - a) & ~std::uint64_t{3});
    }
    return static_cast<std::uint32_t>(best);
  }
  Blocks blocks() const { return Blocks(free_.begin(), free_.end()); }

 private:
  void insert_free(std::uint32_t addr, std::uint32_t size) {
    auto [it, inserted] = free_.emplace(addr, size);
    if (!inserted) return;
    auto next = std::next(it);
    if (next != free_.end() && std::uint64_t{it->first} + it->second == next->first) {
      it->second += next->second;
      free_.erase(next);
    }
    if (it != free_.begin()) {
      auto prev = std::prev(it);
      if (std::uint64_t{prev->first} + prev->second == it->first) {
        prev->second += it->second;
        free_.erase(it);
      }
    }
  }
  std::map<std::uint32_t, std::uint32_t> free_;
  std::map<std::uint32_t, std::uint32_t> used_;
};

// Long random runs of allocations (both directions, powers of two and odd
// alignments, sizes from 0 up) and frees give the reference's answers, block
// for block, on heaps with aligned and unaligned bounds.
TEST(ExpHeap, SameAnswersAsThePlainFirstFitWalk) {
  struct Range {
    std::uint32_t start, end;
  } ranges[] = {{0x10000040, 0x10800000}, {0x20001002, 0x20040001}, {0xFFF00000u, 0xFFFFFFFFu}};
  const std::int32_t aligns[] = {0, 4, 8, 16, 32, 64, 128, 4096, 0x100000, 12, 100, -4, -32, -64, -256, -4096, -24};
  for (const Range& r : ranges) {
    SCOPED_TRACE(r.start);
    ExpHeap h(r.start, r.end);
    ReferenceHeap ref(r.start, r.end);
    std::mt19937 rng(r.start);
    std::vector<std::uint32_t> live;
    for (int step = 0; step < 60000; ++step) {
      if (live.empty() || rng() % 5 < 3) {
        const std::uint32_t pick = rng() % 100;
        const std::uint32_t size = pick < 10 ? rng() % 8 : pick < 80 ? rng() % 600 : pick < 98 ? rng() % 20000
                                                                                        : rng() % 400000;
        const std::int32_t align = aligns[rng() % std::size(aligns)];
        const std::uint32_t got = h.alloc(size, align);
        ASSERT_EQ(got, ref.alloc(size, align)) << "step " << step << ": " << size << " aligned " << align;
        if (got) live.push_back(got);
      } else {
        const std::size_t i = rng() % live.size();
        const std::uint32_t addr = rng() % 16 == 0 ? live[i] + 4 : live[i];  // now and then not a block start
        h.free(addr);
        ref.free(addr);
        if (addr == live[i]) {
          live[i] = live.back();
          live.pop_back();
        }
      }
      if (step % 1000 == 0) {
        ASSERT_EQ(h.free_list(), ref.blocks()) << "step " << step;
        for (std::int32_t align : {4, 64, -4096, 100}) ASSERT_EQ(h.largest_free(align), ref.largest(align));
        std::uint64_t total = 0;
        for (const auto& [b, s] : ref.blocks()) total += s;
        ASSERT_EQ(h.total_free(), total);
      }
    }
  }
}

// A heap filled to the last byte has no free block left, so its index
// shrinks to an empty root; freeing every other block then grows it back to
// thousands of blocks in several levels, and refilling empties it again.
// Every answer matches the plain walk, and the sizes of the holes are what
// a search from both ends finds.
TEST(ExpHeap, IndexEmptiedToTheRootAndGrownBack) {
  constexpr std::uint32_t kStart = 0x30000000, kEnd = kStart + 0x10000;
  ExpHeap h(kStart, kEnd);
  ReferenceHeap ref(kStart, kEnd);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::uint32_t> blocks;
    for (;;) {
      const std::uint32_t got = h.alloc(16, round == 1 ? -16 : 16);
      ASSERT_EQ(got, ref.alloc(16, round == 1 ? -16 : 16));
      if (!got) break;
      blocks.push_back(got);
    }
    ASSERT_EQ(blocks.size(), 0x10000u / 16);
    EXPECT_EQ(h.total_free(), 0u);
    EXPECT_TRUE(h.free_list().empty());
    EXPECT_EQ(h.largest_free(4), 0u);
    // Every other block back: 2048 holes of 16 bytes.
    for (std::size_t i = 0; i < blocks.size(); i += 2) {
      h.free(blocks[i]);
      ref.free(blocks[i]);
    }
    ASSERT_EQ(h.free_list(), ref.blocks());
    EXPECT_EQ(h.largest_free(4), 16u);
    EXPECT_EQ(h.alloc(20, 4), 0u) << "no hole holds 20 bytes";
    // Refill the holes from both ends, then give everything back.
    for (std::size_t i = 0; i < blocks.size() / 2; ++i) {
      const std::int32_t align = i % 2 ? -4 : 4;
      ASSERT_EQ(h.alloc(16, align), ref.alloc(16, align)) << i;
    }
    EXPECT_TRUE(h.free_list().empty());
    for (std::uint32_t a = kStart; a < kEnd; a += 16) {
      h.free(a);
      ref.free(a);
    }
    ASSERT_EQ(h.free_list(), (Blocks{{kStart, kEnd - kStart}}));
  }
}

// The used-block table against a plain map, through many growths and with
// thousands of blocks at once, so that full buckets send blocks on to later
// ones; blocks come and go in random order, and lookups of absent starts
// (the empty-slot marker among them) find nothing.
TEST(UsedBlocks, SameAnswersAsAMapThroughGrowthAndFullBuckets) {
  zorv::os::UsedBlocks used;
  std::map<std::uint32_t, std::uint32_t> ref;
  std::mt19937 rng(7);
  // Starts from a narrow range, so the same ones come back after a take.
  auto any_start = [&] { return 0x10000000u + (rng() % 20000) * 4; };
  for (int step = 0; step < 400000; ++step) {
    const std::uint32_t addr = any_start();
    // Grows to about 10,000 blocks, then shrinks again.
    const bool adding = step < 200000 ? rng() % 4 != 0 : rng() % 4 == 0;
    if (adding && !ref.count(addr)) {
      const std::uint32_t size = 4 + rng() % 1000 * 4;
      used.put(addr, size);
      ref[addr] = size;
    } else {
      const auto it = ref.find(addr);
      const std::uint32_t want = it == ref.end() ? 0 : it->second;
      ASSERT_EQ(used.take(addr), want) << "step " << step;
      if (it != ref.end()) ref.erase(it);
      ASSERT_EQ(used.take(addr), 0u);
    }
    if (step % 20000 == 0) {
      ASSERT_EQ(used.size(), ref.size());
      for (const auto& [a, s] : ref) ASSERT_EQ(used.find(a), s) << "step " << step;
      ASSERT_EQ(used.list(), (std::vector<std::pair<std::uint32_t, std::uint32_t>>(ref.begin(), ref.end())));
    }
  }
  EXPECT_EQ(used.find(0xFFFFFFFFu), 0u);
  EXPECT_EQ(used.take(0xFFFFFFFFu), 0u);
  EXPECT_EQ(used.find(0x10000002u), 0u);
}

}  // namespace
