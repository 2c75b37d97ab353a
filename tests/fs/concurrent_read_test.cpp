// The same files in a host folder and in an archive read identically through
// the tree and reader interfaces, from 8 threads at once, sharing readers.
#include <atomic>
#include <random>
#include <thread>

#include "fs/archive.h"
#include "tests/fs/fs_test_util.h"
#include "tests/support/wua_writer.h"

namespace zorv::fs {
namespace {

using test::pattern_bytes;
using test::TempDir;

// Writes one set of files twice, as a folder and as an archive, then has each thread check random
// reads against the bytes in memory, so a failure shows even if both trees are wrong in the same
// way.
TEST(ConcurrentReads, HostFolderAndArchiveAgreeFromEightThreads) {
  TempDir dir;
  // The sizes sit on and around the 65,536-byte block: one under, exact, one over, 1048577 (16
  // blocks and a byte) and 2621440 (40 whole blocks), plus the empty file.
  const std::size_t sizes[] = {0, 1, 4095, 65535, 65536, 65537, 300000, 1048577, 2621440};
  std::vector<support::WuaEntry> files;
  for (std::size_t i = 0; i < std::size(sizes); ++i)
    files.push_back({"content/d" + std::to_string(i % 3) + "/f" + std::to_string(i) + ".bin",
                     pattern_bytes(sizes[i], static_cast<std::uint32_t>(i + 11))});
  for (const auto& f : files) test::write_file(dir / ("host/" + f.path), f.data);
  support::WuaOptions opt;
  // Blocks 0, 3, 6 and so on are stored raw, so long reads cross between raw and compressed
  // blocks.
  opt.raw = [](std::uint64_t b) { return b % 3 == 0; };
  ASSERT_TRUE(support::write_wua(dir / "game.wua", files, opt));
  std::string err;
  auto archive = ZArchive::open(dir / "game.wua", &err);
  ASSERT_NE(archive, nullptr) << err;
  const std::shared_ptr<Tree> trees[2] = {host_tree(dir / "host"), archive->subtree("")};
  // From here only the subtree keeps the archive alive.
  archive.reset();

  // Readers shared by all threads, one per file and tree.
  std::vector<std::unique_ptr<FileReader>> shared[2];
  for (int t = 0; t < 2; ++t) {
    for (const auto& f : files) {
      shared[t].push_back(trees[t]->open(f.path));
      ASSERT_NE(shared[t].back(), nullptr) << f.path;
      ASSERT_EQ(shared[t].back()->size(), f.data.size());
    }
  }

  // Threads only count failures; the totals are checked after the join.
  std::atomic<int> mismatches{0}, reads{0};
  std::vector<std::thread> threads;
  for (int th = 0; th < 8; ++th) {
    threads.emplace_back([&, th] {
      // A fixed seed per thread repeats its choices on each run, though not the interleaving.
      std::mt19937_64 rng(static_cast<std::uint64_t>(th) * 7919 + 1);
      // As large as the longest length below, so no read can overrun it.
      std::vector<std::uint8_t> buf(1 << 20);
      const std::uint64_t lengths[] = {1, 20, 4096, 65536, 70000, 1 << 20};
      for (int iter = 0; iter < 400; ++iter) {
        const std::size_t fi = rng() % files.size();
        const auto& want = files[fi].data;
        const int t = static_cast<int>(rng() % 2);
        // Now and then a reader of this thread's own, and a whole-file read.
        std::unique_ptr<FileReader> own;
        FileReader* r = shared[t][fi].get();
        if (iter % 7 == 0) {
          own = trees[t]->open(files[fi].path);
          r = own.get();
        }
        const std::uint64_t len = lengths[rng() % std::size(lengths)];
        // Reaches up to 9 bytes past the end, to cover reads that must return 0.
        const std::uint64_t off = want.empty() ? 0 : rng() % (want.size() + 10);
        // For 65537 bytes, offset 65530 and length 20 this gives 7. Testing the offset first keeps
        // the subtraction from wrapping.
        const std::uint64_t expect = off >= want.size() ? 0 : std::min<std::uint64_t>(len, want.size() - off);
        const std::uint64_t got = r->read(off, buf.data(), len);
        reads++;
        // The count is compared first, so the byte comparison stays inside both buffers; clamping
        // the offset keeps the iterator valid for reads past the end.
        if (got != expect || !std::equal(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got),
                                         want.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(off, want.size()))))
          mismatches++;
        if (iter % 50 == 0) {
          auto whole = trees[t]->read_all(files[fi].path);
          if (!whole || *whole != want) mismatches++;
          auto st = trees[t]->stat(files[fi].path);
          if (!st || st->is_dir || st->size != want.size()) mismatches++;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(reads.load(), 8 * 400);

  // Listings agree (the host order is its own, so compare sorted).
  for (const char* folder : {"content", "content/d0", "content/d2"}) {
    std::vector<std::pair<std::string, std::uint64_t>> seen[2];
    for (int t = 0; t < 2; ++t) {
      for (const auto& e : trees[t]->list(folder)) seen[t].emplace_back(e.name, e.size);
      std::sort(seen[t].begin(), seen[t].end());
    }
    // "content" holds only folders, so both trees must also report the same size for a folder.
    EXPECT_EQ(seen[0], seen[1]) << folder;
    // Two empty listings would agree too.
    EXPECT_FALSE(seen[0].empty());
  }
}

}  // namespace
}  // namespace zorv::fs
