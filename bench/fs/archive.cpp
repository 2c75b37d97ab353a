// Read throughput of a .wua archive of compressible data through the file
// reader, with 1, 4 and 8 threads in 1 MiB and 4 KiB reads, beside the plain
// decompression throughput of the same zstd frames.
//
// Usage: archive [MiB]   (default 256)
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "fs/archive.h"
#include "tests/support/wua_writer.h"

namespace {

using Clock = std::chrono::steady_clock;

// A 4 MiB file is exactly 64 of these blocks, so no file ends in a partial block.
constexpr std::size_t kBlock = 0x10000;
constexpr std::size_t kFileSize = 4u << 20;

// Text-like bytes: words from a small vocabulary with numbers between them.
std::vector<std::uint8_t> make_data(std::size_t n, std::uint32_t seed) {
  static const char* const kWords[] = {"vertex ", "index ", "texture ", "sampler ", "shader ", "quest ",
                                       "region ", "actor ", "sound ",  "stream ",  "frame ",  "level "};
  std::vector<std::uint8_t> out;
  out.reserve(n);
  // The xorshift steps below would stay at zero forever once there; the added constant keeps seed
  // 0, the first file's, away from that.
  std::uint32_t x = seed * 2654435761u + 12345;
  char num[16];
  while (out.size() < n) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    const char* w = kWords[x % 12];
    out.insert(out.end(), w, w + std::strlen(w));
    // x also picked the word, so a number follows only the words at indexes 0, 3, 6 and 9. It has
    // at most five digits, so with the space and the terminator it fits num easily.
    if (x % 3 == 0) {
      const int len = std::snprintf(num, sizeof num, "%u ", (x >> 8) % 100000);
      out.insert(out.end(), num, num + len);
    }
  }
  // The last word may run past n and is cut off.
  out.resize(n);
  return out;
}

// Used both to build the archive and to open its files again, so the two sides agree on the names.
std::string file_name(std::size_t i) {
  char name[32];
  std::snprintf(name, sizeof name, "f%zu.bin", i);
  return name;
}

template <class F>
double best_seconds(int runs, F&& f) {
  double best = 1e30;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

template <class F>
void on_threads(int n, F&& f) {
  // The threads share f by reference, which is valid because all of them are joined before the
  // return. t is copied, as the loop goes on changing it. Starting and joining the threads counts
  // in the times measured around this.
  std::vector<std::thread> threads;
  for (int t = 0; t < n; ++t) threads.emplace_back([&f, t] { f(t); });
  for (auto& t : threads) t.join();
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t mib = 256;
  if (argc > 1) {
    const char* s = argv[1];
    const auto [end, ec] = std::from_chars(s, s + std::strlen(s), mib);
    // The argument ends in a zero byte, so *end can be read even when all of it was digits;
    // anything left over, as in "64k", is refused. The lower limit ensures at least one file.
    if (ec != std::errc() || *end != '\0' || mib < 4 || mib > 4096) {
      std::fprintf(stderr, "usage: %s [MiB, 4 to 4096]\n", argv[0]);
      return 1;
    }
  }
  // Rounds down to whole files: 10 MiB gives 2 files, 8 MiB of data.
  const std::size_t file_count = static_cast<std::size_t>(mib / 4);
  const std::uint64_t total = std::uint64_t{file_count} * kFileSize;

  std::printf("archive: building %zu files of 4 MiB (%llu MiB)\n", file_count, static_cast<unsigned long long>(mib));
  std::vector<zorv::support::WuaEntry> files;
  for (std::size_t i = 0; i < file_count; ++i)
    files.push_back({"content/" + file_name(i), make_data(kFileSize, static_cast<std::uint32_t>(i))});

  // The frames the writer stores, kept one after the other (as in the file)
  // for the plain decompression run.
  std::vector<std::uint8_t> pool;
  // Offsets rather than pointers, since the pool moves in memory as it grows.
  std::vector<std::pair<std::size_t, std::size_t>> frames;  // offset, size in pool
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  zorv::support::WuaOptions opt;
  // Compresses a block for the writer and records the same frame in pool and frames. It uses one
  // shared compression context and appends to shared vectors, so calls must come one at a time.
  opt.stored = [&](std::uint64_t, const std::vector<std::uint8_t>& data) -> std::optional<std::vector<std::uint8_t>> {
    std::vector<std::uint8_t> frame(ZSTD_compressBound(data.size()));
    const std::size_t n = ZSTD_compressCCtx(cctx, frame.data(), frame.size(), data.data(), data.size(), 3);
    // A frame no smaller than a block saves nothing. It is declined and stays out of the pool, so
    // the plain run has no such block to decompress.
    if (ZSTD_isError(n) || n >= kBlock) return std::nullopt;
    frame.resize(n);
    frames.emplace_back(pool.size(), n);
    pool.insert(pool.end(), frame.begin(), frame.end());
    return frame;
  };
  // The callback fills pool and frames during this call, so the context can be freed only after
  // it.
  std::vector<std::uint8_t> bytes = zorv::support::make_wua(files, opt);
  ZSTD_freeCCtx(cctx);
  // Swapping with an empty vector gives the memory back, where clear() would keep it; the input
  // can be up to 4 GiB.
  for (auto& f : files) std::vector<std::uint8_t>().swap(f.data);

  char tmpl[] = "/tmp/zorv-bench-XXXXXX.wua";
  // mkstemps writes the chosen name into tmpl, so it must be a writable array; 4 is the length of
  // the ".wua" suffix it leaves alone.
  const int fd = mkstemps(tmpl, 4);
  if (fd < 0) {
    std::perror("mkstemps");
    return 1;
  }
  const std::filesystem::path path = tmpl;
  // write may take less than it was offered, so the loop goes on from where it stopped.
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) {
      std::perror("write");
      return 1;
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  std::printf("archive: %zu blocks, %zu compressed, %.1f MiB on disk (ratio %.2f)\n", total / kBlock, frames.size(),
              static_cast<double>(bytes.size()) / (1 << 20), static_cast<double>(total) / static_cast<double>(bytes.size()));
  std::vector<std::uint8_t>().swap(bytes);

  std::string err;
  auto archive = zorv::fs::ZArchive::open(path, &err);
  if (!archive) {
    std::fprintf(stderr, "archive: cannot open %s: %s\n", path.c_str(), err.c_str());
    return 1;
  }
  auto tree = archive->subtree("content");
  const int thread_counts[] = {1, 4, 8};
  const int runs = 7;

  // Plain decompression of the same frames, split among the threads.
  auto decompress_all = [&](int n) {
    on_threads(n, [&](int t) {
      // Each thread has its own context and output buffer, as a zstd context can't serve two
      // threads at once. The output is overwritten frame by frame and not looked at.
      ZSTD_DCtx* d = ZSTD_createDCtx();
      std::vector<std::uint8_t> out(kBlock);
      // Rounded up so that no frame is left over: 10 frames on 4 threads go out as 3, 3, 3 and 1.
      // The clamps below give a thread past the end an empty range.
      const std::size_t per = (frames.size() + static_cast<std::size_t>(n) - 1) / static_cast<std::size_t>(n);
      const std::size_t begin = std::min(frames.size(), per * static_cast<std::size_t>(t));
      const std::size_t end = std::min(frames.size(), begin + per);
      for (std::size_t i = begin; i < end; ++i)
        ZSTD_decompressDCtx(d, out.data(), out.size(), pool.data() + frames[i].first, frames[i].second);
      ZSTD_freeDCtx(d);
    });
  };
  // Reads through the archive's file readers, the files split among threads.
  auto read_all_files = [&](int n, std::size_t chunk) {
    // One counter per thread needs no lock; they are added up after the join.
    std::vector<std::uint64_t> bad_per(static_cast<std::size_t>(n), 0);
    on_threads(n, [&](int t) {
      // Holds the largest chunk used, 1 MiB. A chunk must also divide the file size evenly, or the
      // last read of each file would come up short and count as bad.
      std::vector<std::uint8_t> dst(1 << 20);
      // Files are dealt out in turn: with 4 threads, thread 1 reads files 1, 5, 9 and so on.
      for (std::size_t i = static_cast<std::size_t>(t); i < file_count; i += static_cast<std::size_t>(n)) {
        auto r = tree->open(file_name(i));
        for (std::uint64_t at = 0; at < kFileSize; at += chunk)
          if (r->read(at, dst.data(), chunk) != chunk) ++bad_per[static_cast<std::size_t>(t)];
      }
    });
    std::uint64_t bad = 0;
    for (auto b : bad_per) bad += b;
    return bad;
  };
  if (read_all_files(8, 1 << 20) != 0) {  // warm the page cache, check every read
    std::fprintf(stderr, "archive: short reads\n");
    return 1;
  }

  // Rows: plain zstd, archive 1 MiB reads, archive 4 KiB reads. The
  // measurements take turns round by round, so that a busy machine slows
  // all of them alike; the best round of each counts.
  const std::size_t chunks[] = {0, std::size_t{1} << 20, 4096};
  double best[3][3];
  for (auto& row : best)
    for (double& v : row) v = 1e30;
  for (int round = 0; round < runs; ++round) {
    for (int row = 0; row < 3; ++row) {
      for (int ti = 0; ti < 3; ++ti) {
        // A single run per call, since the minimum over the rounds is kept below.
        const double s = best_seconds(1, [&] {
          if (row == 0)
            decompress_all(thread_counts[ti]);
          else
            read_all_files(thread_counts[ti], chunks[row]);
        });
        best[row][ti] = std::min(best[row][ti], s);
      }
    }
  }
  const char* const labels[] = {"zstd alone, 64 KiB frames", "archive reads of 1 MiB", "archive reads of 4 KiB"};
  // The zstd row counts just the blocks that have a frame, at 64 KiB each, so its rate stays right
  // even if some blocks were not compressed.
  const double bytes_of_row[] = {static_cast<double>(frames.size() * kBlock), static_cast<double>(total),
                                 static_cast<double>(total)};
  double mbps[3][3];
  std::printf("\n%-28s %12s %12s %12s\n", "MiB/s (uncompressed bytes)", "1 thread", "4 threads", "8 threads");
  for (int row = 0; row < 3; ++row) {
    std::printf("%-28s", labels[row]);
    for (int ti = 0; ti < 3; ++ti) {
      // Bytes over the best seconds, in MiB: 256 MiB in 0.5 s prints 512.
      mbps[row][ti] = bytes_of_row[row] / best[row][ti] / (1 << 20);
      std::printf(" %12.0f", mbps[row][ti]);
    }
    std::printf("\n");
  }
  // Compares the first column, one thread, of both archive rows with the same column of the zstd
  // row.
  std::printf("\none thread: 1 MiB reads at %.1f %%, 4 KiB reads at %.1f %% of plain decompression"
              " (goal: at least 85 %%)\n",
              100.0 * mbps[1][0] / mbps[0][0], 100.0 * mbps[2][0] / mbps[0][0]);

  // The archive and its tree are let go before the file is deleted. With an error code the removal
  // doesn't throw, and a failure leaves the exit status at 0.
  archive.reset();
  tree.reset();
  std::error_code ec;
  std::filesystem::remove(path, ec);
  return 0;
}
