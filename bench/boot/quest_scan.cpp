// Quest folder scan: scan_library over 500 quest files (with a picture and a
// description beside every tenth) in 10 pack folders, and 10 save-file
// copies of 12 used slots each, beside plain reads of the same files from
// the page cache (open, read whole, close, in the same sorted order).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "boot/quests/library.h"
#include "tests/support/quest_files.h"

namespace {

namespace sfs = std::filesystem;
using Clock = std::chrono::steady_clock;
using zorv::support::Bytes;

// Changing a count here also moves the size that the end of main expects: 500 loose files plus 10
// * 12 save slots make 620 quests.
constexpr int kQuestFiles = 500, kSaveCopies = 10, kPacks = 10, kRounds = 51;

// Adds up the bytes read and keeps none of them: each read overwrites the one static buffer, so
// two threads must not call this at once. A file that can't be opened is skipped, and a read error
// ends its loop just as end of file does.
std::uint64_t read_all(const std::vector<sfs::path>& files) {
  static std::vector<char> buffer(1 << 20);
  std::uint64_t total = 0;
  for (const sfs::path& p : files) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    ssize_t n;
    while ((n = ::read(fd, buffer.data(), buffer.size())) > 0) total += static_cast<std::uint64_t>(n);
    ::close(fd);
  }
  return total;
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

}  // namespace

int main() {
  // The process id keeps two runs at the same time out of each other's folder; the removal below
  // clears what an earlier process with the same id may have left.
  const sfs::path root = sfs::temp_directory_path() / ("zorv-bench-quests-" + std::to_string(::getpid()));
  sfs::remove_all(root);
  // A fixed seed gives the same file sizes on every run, so the figures can be compared.
  std::mt19937 rng(7);
  for (int i = 0; i < kQuestFiles; ++i) {
    const sfs::path folder = root / ("Pack " + std::to_string(i % kPacks));
    const std::string stem = "q_" + std::to_string(1000 + i);
    // Asks for 1024 to 8191 bytes.
    const std::size_t size = 1024 + rng() % 7168;
    zorv::support::write_bytes(folder / (stem + ".quest"), zorv::support::quest_file(12, "Quest title!", size));
    // With ten packs, the i that pass this test also have i % kPacks == 0, so the pictures and
    // descriptions all land in "Pack 0".
    if (i % 10 == 0) {
      zorv::support::write_text(folder / (stem + ".png"), "picture");
      zorv::support::write_text(folder / (stem + ".txt"),
                                "\xEF\xBB\xBF"
                                "A quest.\r\nWith two lines.\r\n");
    }
  }
  for (int p = 0; p < kPacks; ++p) {
    zorv::support::write_text(root / ("Pack " + std::to_string(p)) / "pack.json",
                              "{\"name\": \"Pack\", \"author\": \"Someone\", \"description\": \"Bench pack\"}");
  }
  for (int c = 0; c < kSaveCopies; ++c) {
    std::vector<std::pair<std::size_t, Bytes>> slots;
    for (std::size_t s = 0; s < 12; ++s) {
      // A step of 20 per copy leaves room for the 12 slots, so no name repeats: copy 0 ends at
      // q_20011 and copy 1 starts at q_20020. The loose files stay below q_1500.
      const std::string name = "q_" + std::to_string(20000 + c * 20 + static_cast<int>(s)) + ".quest";
      slots.push_back({s, zorv::support::quest_slot(zorv::support::quest_file(4, "Slot", 3000), name)});
    }
    // The file name cycles through quest1 to quest4, so the folder is what keeps the copies apart:
    // copy 5 becomes "Official 5/quest2".
    zorv::support::write_bytes(root / ("Official " + std::to_string(c)) / ("quest" + std::to_string(1 + c % 4)),
                               zorv::support::quest_save(slots));
  }
  std::vector<sfs::path> files;
  for (const auto& e : sfs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());

  std::uint64_t bytes = read_all(files);  // warms the page cache
  zorv::boot::quests::Library lib = zorv::boot::quests::scan_library(root);
  // Rounds alternate between the two, so that both see the same machine
  // load; the best round of each counts.
  double read_ms = 1e30, scan_ms = 1e30;
  for (int round = 0; round < kRounds; ++round) {
    auto t0 = Clock::now();
    bytes = read_all(files);
    read_ms = std::min(read_ms, ms_since(t0));
    t0 = Clock::now();
    // The assignment over the previous result falls inside the timed span too.
    lib = zorv::boot::quests::scan_library(root);
    scan_ms = std::min(scan_ms, ms_since(t0));
  }
  std::printf("quest scan: %zu files (%.1f MiB), %zu quests in %zu packs\n", files.size(), bytes / 1048576.0,
              lib.quests.size(), lib.packs.size());
  std::printf("best of %d runs:\n", kRounds);
  std::printf("%-34s %10.2f ms\n", "plain reads from the page cache", read_ms);
  std::printf("%-34s %10.2f ms\n", "scan_library", scan_ms);
  // The speed ratio is the inverse of the times: 2 ms of reads against a 4 ms scan prints 0.50x.
  std::printf("scan_library runs at %.2fx the speed of the plain reads (goal: at least 0.5x)\n", read_ms / scan_ms);
  // Setting KEEP to any value, even an empty one, leaves the folder in place for a look.
  if (!std::getenv("KEEP")) sfs::remove_all(root);
  // A wrong count turns into exit status 1, so a scan that is fast because it missed quests
  // doesn't pass.
  const bool ok = lib.quests.size() == kQuestFiles + kSaveCopies * 12;
  if (!ok) std::fprintf(stderr, "quest scan: unexpected library size %zu\n", lib.quests.size());
  return ok ? 0 : 1;
}
