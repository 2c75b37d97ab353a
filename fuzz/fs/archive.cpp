// Opens arbitrary bytes as a .wua archive and, when they open, walks the
// whole tree, reads every file and runs the dump check's scan of the
// archive: no crash, no hang, bounded memory, and a refusal always carries
// one of the reader's reasons.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "fs/archive.h"
#include "fs/game_dump.h"

namespace {

const char* const kReasons[] = {
    "cannot open the file",
    "file too small",
    "not a .wua (ZArchive) file",
    "unsupported ZArchive version",
    "truncated .wua (size in the footer differs)",
    "section out of range",
    "cannot read the archive index",
    "bad file tree",
    "bad name offset",
    "bad name",
    "bad directory",
    "file outside the data stream",
    "root is not a directory",
};

constexpr int kMaxEntries = 4096;                  // listing entries visited per input
constexpr std::uint64_t kMaxBytes = 8ull << 20;    // file bytes read per input
constexpr std::size_t kMaxDepth = 64;

int input_fd() {
  static const int fd = memfd_create("wua-input", MFD_CLOEXEC);
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int fd = input_fd();
  if (fd < 0 || ftruncate(fd, 0) != 0) __builtin_trap();
  for (std::size_t done = 0; done < size;) {
    const ssize_t n = pwrite(fd, data + done, size - done, static_cast<off_t>(done));
    if (n <= 0) __builtin_trap();
    done += static_cast<std::size_t>(n);
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);

  std::string err;
  auto archive = zorv::fs::ZArchive::open(path, &err);
  if (!archive) {
    bool known = false;
    for (const char* r : kReasons) known = known || err == r;
    if (!known) __builtin_trap();
    return 0;
  }

  auto root = archive->subtree("");
  if (!root || !root->stat("") || !root->stat("")->is_dir) __builtin_trap();

  std::vector<std::uint8_t> buf(1 << 16);
  int entries = 0;
  std::uint64_t bytes = 0;
  std::vector<std::pair<std::string, std::size_t>> todo{{"", 0}};
  while (!todo.empty() && entries < kMaxEntries) {
    auto [folder, depth] = std::move(todo.back());
    todo.pop_back();
    for (const auto& e : root->list(folder)) {
      if (++entries > kMaxEntries) break;
      const std::string child = folder.empty() ? e.name : folder + "/" + e.name;
      // Names may hold "/" or differ only in case from a sibling, so the
      // path can lead elsewhere: stat and open only need to be safe.
      root->stat(child);
      if (e.is_dir) {
        if (depth < kMaxDepth) todo.emplace_back(child, depth + 1);
        continue;
      }
      auto reader = root->open(child);
      if (!reader) continue;
      const std::uint64_t fsize = reader->size();
      for (std::uint64_t at = 0; at < fsize && bytes < kMaxBytes; at += buf.size()) {
        const std::uint64_t got = reader->read(at, buf.data(), buf.size());
        if (got > buf.size() || got > fsize - at) __builtin_trap();
        bytes += buf.size();
        if (got < buf.size()) break;
      }
      // Reads straddling a block boundary and past the end.
      std::uint8_t small[32];
      if (reader->read(fsize, small, sizeof small) != 0) __builtin_trap();
      if (fsize > 10) reader->read(fsize - 10, small, sizeof small);
      reader->read(65536 - 5, small, sizeof small);
    }
  }
  std::uint8_t small[32];
  archive->read(65530, small, sizeof small);
  archive->read(~0ull - 3, small, sizeof small);
  archive->find("CODE/App.xml", 0);

  // The dump check's look at the same bytes: titles from the root's folders.
  std::string scan_err;
  if (!zorv::fs::scan_source(path, &scan_err)) __builtin_trap();  // it opened above, so it must open here
  return 0;
}
