#include "os/exp_heap.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <thread>
#include <vector>

using zorv::os::ExpHeap;

namespace {

TEST(ExpHeap, BottomAndTopAllocation) {
  ExpHeap h(0x1040, 0x5000);
  EXPECT_EQ(h.alloc(100, 64), 0x1040u);
  EXPECT_EQ(h.size_of(0x1040), 100u);
  EXPECT_EQ(h.alloc(1, 4), 0x10A4u);
  EXPECT_EQ(h.size_of(0x10A4), 4u);

  ExpHeap t(0x1040, 0x5000);
  EXPECT_EQ(t.alloc(16, -64), 0x4FC0u);
  ASSERT_EQ(t.free_blocks.size(), 2u);
  EXPECT_EQ(t.free_blocks.at(0x4FD0), 0x30u) << "the gap above a top allocation stays free";
  EXPECT_EQ(t.free_blocks.at(0x1040), 0x4FC0u - 0x1040u);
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
  ASSERT_EQ(h.free_blocks.size(), 2u);
  h.free(b + 4);  // inside a block: ignored
  EXPECT_EQ(h.size_of(b), 0x100u);
  h.free(b);  // between two free blocks: one block again
  ASSERT_EQ(h.free_blocks.size(), 1u);
  EXPECT_EQ(h.free_blocks.begin()->first, 0x1000u);
  EXPECT_EQ(h.free_blocks.begin()->second, 0x1000u);
  h.free(b);  // twice: nothing changes
  EXPECT_EQ(h.free_blocks.size(), 1u);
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
      for (auto& [b, s] : h.free_blocks) all[b] = {s, true};
      for (auto& [b, rec] : h.used_blocks) all[b] = {rec.second, false};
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
  ASSERT_EQ(h.free_blocks.size(), 1u);
  EXPECT_EQ(h.free_blocks.begin()->first, kStart);
  EXPECT_EQ(h.total_free(), kEnd - kStart);
  EXPECT_TRUE(h.used_blocks.empty());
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
  ASSERT_EQ(h.free_blocks.size(), 1u);
  EXPECT_EQ(h.total_free(), 0x01000000u);
}

}  // namespace
