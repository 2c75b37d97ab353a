// The tree over a host folder and its reader.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <limits>
#include <map>
#include <set>

#include "fs/tree.h"
#include "tests/fs/fs_test_util.h"

namespace zorv::fs {
namespace {

using test::pattern_bytes;
using test::TempDir;
using test::write_file;

TEST(HostTree, RootOfExistingAndMissingFolder) {
  TempDir dir;
  auto tree = host_tree(dir.path());
  auto st = tree->stat("");
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->is_dir);
  EXPECT_EQ(st->size, 0u);
  ASSERT_NE(tree->host_root(), nullptr);
  EXPECT_EQ(*tree->host_root(), dir.path());

  // A missing folder is no error when the tree is made: it answers as having nothing, and asking
  // must not create the folder.
  auto missing = host_tree(dir / "nope");
  EXPECT_FALSE(missing->stat(""));
  EXPECT_TRUE(missing->list("").empty());
  EXPECT_EQ(missing->open("x"), nullptr);
  EXPECT_FALSE(std::filesystem::exists(dir / "nope"));
}

TEST(HostTree, FoldersEmptyFilesAndReadAll) {
  TempDir dir;
  std::filesystem::create_directories(dir / "sub/inner");
  write_file(dir / "sub/empty.bin", std::string());
  write_file(dir / "sub/data.bin", "hello");
  auto tree = host_tree(dir.path());

  // A folder gives no reader, and so read_all has no value for it either.
  EXPECT_EQ(tree->open("sub/inner"), nullptr);
  EXPECT_FALSE(tree->read_all("sub/inner"));
  // An empty file and a missing one stay apart: the first gives a value holding no bytes, the
  // second no value.
  auto empty = tree->read_all("sub/empty.bin");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto data = tree->read_all("sub/data.bin");
  ASSERT_TRUE(data);
  EXPECT_EQ(std::string(data->begin(), data->end()), "hello");
  EXPECT_FALSE(tree->read_all("sub/missing.bin"));

  auto st = tree->stat("sub/data.bin");
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->is_dir);
  EXPECT_EQ(st->size, 5u);
  EXPECT_FALSE(tree->stat("sub/missing.bin"));

  // A NUL byte would cut the host path short at a parent folder.
  const std::string cut("sub/data.bin\0/x", 15);
  // The length counts 12 characters of path, the NUL and "/x", 15 in all. Passed on as a C string
  // it would name sub/data.bin, which exists, so the refusal must come before the host call.
  EXPECT_FALSE(tree->stat(cut));
  EXPECT_FALSE(tree->stat(std::string("sub\0", 4)));
  EXPECT_TRUE(tree->list(std::string("sub\0", 4)).empty());
  EXPECT_EQ(tree->open(cut), nullptr);
}

TEST(HostTree, ReadEdges) {
  TempDir dir;
  // Two full chunks of 1 MiB and a third of 12345 bytes.
  const auto bytes = pattern_bytes(2 * 1024 * 1024 + 12345, 7);
  write_file(dir / "big.bin", bytes);
  auto reader = host_tree(dir.path())->open("big.bin");
  ASSERT_NE(reader, nullptr);
  ASSERT_EQ(reader->size(), bytes.size());

  // 0xEE marks bytes that no read has touched. It shows below that reads at or past the end and
  // reads of length 0 store nothing, and that a long read stops right after its last byte.
  std::vector<std::uint8_t> buf(3 * 1024 * 1024, 0xEE);
  EXPECT_EQ(reader->read(bytes.size(), buf.data(), 10), 0u);
  EXPECT_EQ(reader->read(bytes.size() + 100, buf.data(), 10), 0u);
  EXPECT_EQ(reader->read(5, buf.data(), 0), 0u);
  EXPECT_EQ(buf[0], 0xEE);

  // More than remains, across three 1 MiB chunks.
  const std::uint64_t got = reader->read(1, buf.data(), buf.size());
  ASSERT_EQ(got, bytes.size() - 1);
  EXPECT_TRUE(std::equal(bytes.begin() + 1, bytes.end(), buf.begin()));
  EXPECT_EQ(buf[got], 0xEE);

  // An unaligned piece in the middle.
  std::vector<std::uint8_t> piece(70000);
  // 1048570 is six bytes short of 1 MiB, so the piece crosses a chunk border after its sixth byte.
  ASSERT_EQ(reader->read(1048570, piece.data(), piece.size()), piece.size());
  EXPECT_TRUE(std::equal(piece.begin(), piece.end(), bytes.begin() + 1048570));
}

// The file grows after the reader was made: reads stay within the size the
// reader reports, in one chunk and across chunks.
TEST(HostTree, GrownFileReadsAsItsOpenSize) {
  TempDir dir;
  const auto bytes = pattern_bytes(1024 * 1024 + 10, 4);
  write_file(dir / "f.bin", bytes);
  auto reader = host_tree(dir.path())->open("f.bin");
  ASSERT_NE(reader, nullptr);
  {
    // The block closes the stream, so the added 3 MiB are in the file before the reader is asked
    // again.
    std::ofstream grow(dir / "f.bin", std::ios::binary | std::ios::app);
    grow << std::string(3 * 1024 * 1024, 'x');
  }
  std::vector<std::uint8_t> buf(4 * 1024 * 1024, 0xEE);
  // Four bytes are left of the size at opening. The file now has more behind them, but the count
  // stays 4 and buf[4] is untouched.
  EXPECT_EQ(reader->read(bytes.size() - 4, buf.data(), 100), 4u);
  EXPECT_EQ(buf[4], 0xEE);
  // The buffer has room for almost 3 MiB more than the old size, so it is the reader that sets the
  // end.
  EXPECT_EQ(reader->read(0, buf.data(), buf.size()), bytes.size());
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), buf.begin()));
  EXPECT_EQ(buf[bytes.size()], 0xEE);
}

// The file shrinks after the reader was made: the host read of the second
// chunk comes back short and the third gives nothing, so the result is the
// bytes that exist.
TEST(HostTree, ShortHostReadEndsTheRead) {
  TempDir dir;
  const auto bytes = pattern_bytes(3 * 1024 * 1024, 3);
  write_file(dir / "f.bin", bytes);
  auto reader = host_tree(dir.path())->open("f.bin");
  ASSERT_NE(reader, nullptr);
  // Leaves the first chunk whole and 100 bytes of the second.
  std::filesystem::resize_file(dir / "f.bin", 1024 * 1024 + 100);
  std::vector<std::uint8_t> buf(bytes.size());
  // The size is the one from opening and does not follow the file, so callers have to go by the
  // count that read returns.
  EXPECT_EQ(reader->size(), bytes.size());
  const std::uint64_t got = reader->read(0, buf.data(), buf.size());
  ASSERT_EQ(got, 1024u * 1024 + 100);
  EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got), bytes.begin()));
}

TEST(HostTree, ListingDotNamesLinksAndUtf8) {
  TempDir dir;
  write_file(dir / ".hidden", "h");
  write_file(dir / "b.bin", "bb");
  write_file(dir / "\xC3\xBC.bin", "uuu");
  std::filesystem::create_directories(dir / "folder");
  write_file(dir / "folder/x", "x");
  std::filesystem::create_directory_symlink(dir / "folder", dir / "link_to_folder");
  std::filesystem::create_symlink(dir / "gone", dir / "dangling");
  auto tree = host_tree(dir.path());

  struct Want {
    bool is_dir;
    std::uint64_t size;
  };
  // Links are described by what they lead to, so link_to_folder is a folder. A dangling link is
  // still listed, as a file with the largest 64-bit value for its size, since there is no target
  // to measure.
  const std::map<std::string, Want> want = {
      {".hidden", {false, 1}},
      {"b.bin", {false, 2}},
      {"\xC3\xBC.bin", {false, 3}},
      {"folder", {true, 0}},
      {"link_to_folder", {true, 0}},
      {"dangling", {false, std::numeric_limits<std::uint64_t>::max()}},
  };
  const auto entries = tree->list("");
  ASSERT_EQ(entries.size(), want.size());
  // Looked up by name, because the test does not rely on an order of the entries.
  for (const auto& e : entries) {
    SCOPED_TRACE(e.name);
    auto it = want.find(e.name);
    ASSERT_NE(it, want.end());
    EXPECT_EQ(e.is_dir, it->second.is_dir);
    EXPECT_EQ(e.size, it->second.size);
    EXPECT_EQ(e.layer, 0u);
  }

  auto st = tree->stat("link_to_folder");
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->is_dir);
  EXPECT_EQ(tree->list("link_to_folder").size(), 1u);
  // Being listed does not mean it can be used: for the dangling link stat has no value and open
  // gives no reader.
  EXPECT_FALSE(tree->stat("dangling"));
  EXPECT_EQ(tree->open("dangling"), nullptr);
  EXPECT_EQ(tree->list("b.bin").size(), 0u);
  auto u = tree->read_all("\xC3\xBC.bin");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->size(), 3u);
}

// A FIFO in the user's folder gives no reader and never blocks the open.
TEST(HostTree, FifoIsNotOpened) {
  TempDir dir;
  const auto fifo = dir / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto tree = host_tree(dir.path());
  // stat describes the FIFO without opening it, so it cannot block here; the FIFO counts as
  // something that is not a folder.
  auto st = tree->stat("pipe");
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->is_dir);

  // Run on a second thread so that a blocked open shows as a timeout. The future waits for its
  // thread when destroyed, so a blocked open has to be woken before the test can return.
  auto pending = std::async(std::launch::async, [&] { return tree->open("pipe") == nullptr; });
  if (pending.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    // Wake the blocked open so the test can end, then fail.
    int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    // On Linux an O_RDWR open of a FIFO does not wait and counts as a writer, which releases the
    // blocked open. The descriptor is closed only after that open has returned.
    pending.wait();
    if (fd >= 0) ::close(fd);
    FAIL() << "open of a FIFO blocked";
  }
  EXPECT_TRUE(pending.get());
  EXPECT_FALSE(tree->read_all("pipe"));
}

TEST(HostTree, OversizedReadAllGivesNothing) {
  TempDir dir;
  {
    std::ofstream f(dir / "sparse.bin", std::ios::binary);
  }
  // Growing the empty file this way normally leaves a hole, so the test needs hardly any disk
  // space.
  std::filesystem::resize_file(dir / "sparse.bin", kReadAllLimit + 1);
  auto tree = host_tree(dir.path());
  auto reader = tree->open("sparse.bin");
  // The limit belongs to read_all. One byte above it the file still opens and reports its true
  // size.
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(reader->size(), kReadAllLimit + 1);
  EXPECT_FALSE(tree->read_all("sparse.bin"));
}

}  // namespace
}  // namespace zorv::fs
