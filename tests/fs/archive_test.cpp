// The .wua archive reader, on archives from the fixture writer and on
// damaged copies of them.
#include <sys/resource.h>
#include <sys/stat.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "fs/archive.h"
#include "tests/fs/fs_test_util.h"
#include "tests/support/wua_writer.h"

namespace zorv::fs {
namespace {

using support::wua_get64;
using support::make_wua;
using support::wua_put32;
using support::wua_put64;
using support::WuaEntry;
using support::WuaOptions;
using test::pattern_bytes;
using test::TempDir;
using test::write_file;

std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

std::vector<std::uint8_t> zstd_frame(const std::vector<std::uint8_t>& data) {
  std::vector<std::uint8_t> out(ZSTD_compressBound(data.size()));
  const std::size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3);
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  return out;
}

struct Layout {
  std::size_t footer;
  std::uint64_t off[6], size[6];
};

Layout layout_of(const std::vector<std::uint8_t>& b) {
  Layout l{};
  l.footer = b.size() - support::kWuaFooterSize;
  for (int i = 0; i < 6; ++i) {
    l.off[i] = wua_get64(b, l.footer + 16 * i);
    l.size[i] = wua_get64(b, l.footer + 16 * i + 8);
  }
  return l;
}

std::size_t node_at(const std::vector<std::uint8_t>& b, std::size_t i) {
  return static_cast<std::size_t>(layout_of(b).off[3] + 16 * i);
}

class Archives : public ::testing::Test {
 protected:
  std::shared_ptr<ZArchive> open_bytes(const std::vector<std::uint8_t>& bytes, std::string* err = nullptr) {
    const auto p = dir_ / ("a" + std::to_string(counter_++) + ".wua");
    write_file(p, bytes);
    return ZArchive::open(p, err);
  }
  // The reason an open gives, or "" when it succeeds.
  std::string open_error(const std::vector<std::uint8_t>& bytes) {
    std::string err = "(unset)";
    auto a = open_bytes(bytes, &err);
    return a ? std::string() : err;
  }
  TempDir dir_;
  int counter_ = 0;
};

// Nodes: 0 root; 1 code, 2 content, 3 meta; 4 app.xml; 5 a.bin, 6 x;
// 7 meta.xml; 8 y; 9 z.bin. Names are stored in that order.
std::vector<WuaEntry> base_files() {
  return {
      {"code/app.xml", bytes_of("<app/>")},
      {"content/a.bin", pattern_bytes(70000, 1)},
      {"meta/meta.xml", bytes_of("<m/>")},
      {"content/x/y/z.bin", pattern_bytes(100, 2)},
  };
}

TEST_F(Archives, OpenChecksInOrder) {
  const auto base = make_wua(base_files());
  const Layout l = layout_of(base);
  const std::uint64_t fsize = base.size();
  const std::size_t names_end = static_cast<std::size_t>(l.off[2] + l.size[2]);

  struct Case {
    const char* what;
    std::function<void(std::vector<std::uint8_t>&)> mutate;
    const char* reason;  // "" means accepted
  };
  const Case cases[] = {
      {"unchanged, last folder's children end at the last node", [](auto&) {}, ""},
      {"magic wrong", [&](auto& b) { wua_put32(b, l.footer + 140, 0x169F52D7); }, "not a .wua (ZArchive) file"},
      {"magic and version wrong",
       [&](auto& b) {
         wua_put32(b, l.footer + 140, 0);
         wua_put32(b, l.footer + 136, 0);
       },
       "not a .wua (ZArchive) file"},
      {"version wrong", [&](auto& b) { wua_put32(b, l.footer + 136, 0x61BF3A02); }, "unsupported ZArchive version"},
      {"total one larger", [&](auto& b) { wua_put64(b, l.footer + 128, fsize + 1); },
       "truncated .wua (size in the footer differs)"},
      {"total one smaller", [&](auto& b) { wua_put64(b, l.footer + 128, fsize - 1); },
       "truncated .wua (size in the footer differs)"},
      {"section 2 one past the end", [&](auto& b) { wua_put64(b, l.footer + 24, fsize - l.off[1] + 1); },
       "section out of range"},
      {"section 6 offset + size overflows",
       [&](auto& b) {
         wua_put64(b, l.footer + 80, ~0ull - 7);
         wua_put64(b, l.footer + 88, 16);
       },
       "section out of range"},
      {"section 5 ends exactly at the end",
       [&](auto& b) {
         wua_put64(b, l.footer + 64, fsize - 144);
         wua_put64(b, l.footer + 72, 144);
       },
       ""},
      {"empty section 6 at the end", [&](auto& b) { wua_put64(b, l.footer + 80, fsize); }, ""},
      {"file tree of 0 bytes", [&](auto& b) { wua_put64(b, l.footer + 56, 0); }, "bad file tree"},
      {"file tree of 24 bytes", [&](auto& b) { wua_put64(b, l.footer + 56, 24); }, "bad file tree"},
      {"name offset at the end of the table",
       [&](auto& b) { wua_put32(b, node_at(b, 9), 0x80000000u | static_cast<std::uint32_t>(l.size[2])); },
       "bad name offset"},
      {"name one byte past the table", [&](auto& b) { b[names_end - 6] = 6; }, "bad name"},
      {"two-byte prefix cut off",
       [&](auto& b) {
         b[names_end - 1] = 0x80;
         wua_put32(b, node_at(b, 9), 0x80000000u | static_cast<std::uint32_t>(l.size[2] - 1));
       },
       "bad name"},
      {"children one past the last node", [&](auto& b) { wua_put32(b, node_at(b, 8) + 8, 2); }, "bad directory"},
      {"child range wraps in 32 bits",
       [&](auto& b) {
         wua_put32(b, node_at(b, 8) + 4, 0xFFFFFFFFu);
         wua_put32(b, node_at(b, 8) + 8, 2);
       },
       "bad directory"},
      {"root holds itself", [&](auto& b) { wua_put32(b, node_at(b, 0) + 4, 0); }, "bad directory"},
      {"folder holds itself", [&](auto& b) { wua_put32(b, node_at(b, 6) + 4, 6); }, "bad directory"},
      {"folder holds its parent",
       [&](auto& b) {
         wua_put32(b, node_at(b, 1) + 4, 0);
         wua_put32(b, node_at(b, 1) + 8, 1);
       },
       "bad directory"},
      {"folder holds its grandparent", [&](auto& b) { wua_put32(b, node_at(b, 8) + 4, 2); }, "bad directory"},
      {"two folders share a child (no cycle)", [&](auto& b) { wua_put32(b, node_at(b, 1) + 4, 5); }, ""},
      {"file ends one past the data stream",
       [&](auto& b) {
         wua_put32(b, node_at(b, 5) + 4, 0x100000 - 10);
         wua_put32(b, node_at(b, 5) + 8, 11);
       },
       "file outside the data stream"},
      {"file ends exactly at the data stream's end",
       [&](auto& b) {
         wua_put32(b, node_at(b, 5) + 4, 0x100000 - 10);
         wua_put32(b, node_at(b, 5) + 8, 10);
       },
       ""},
      {"48-bit file offset far outside", [&](auto& b) { b[node_at(b, 5) + 15] = 1; }, "file outside the data stream"},
      {"root is a file", [&](auto& b) { b[node_at(b, 0)] |= 0x80; }, "root is not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto bytes = base;
    c.mutate(bytes);
    EXPECT_EQ(open_error(bytes), c.reason);
  }

  EXPECT_EQ(open_error(std::vector<std::uint8_t>(143, 0)), "file too small");
  EXPECT_EQ(open_error(std::vector<std::uint8_t>(144, 0)), "not a .wua (ZArchive) file");
  EXPECT_EQ(open_error(std::vector<std::uint8_t>(base.end() - 143, base.end())), "file too small");
  std::string err;
  EXPECT_EQ(ZArchive::open(dir_ / "missing.wua", &err), nullptr);
  EXPECT_EQ(err, "cannot open the file");
  EXPECT_EQ(ZArchive::open(dir_ / "missing.wua", nullptr), nullptr);
  EXPECT_EQ(ZArchive::open(dir_.path(), &err), nullptr);
  EXPECT_EQ(err, "file too small");
  // A FIFO neither hangs the open nor counts as an archive.
  ASSERT_EQ(::mkfifo((dir_ / "pipe.wua").c_str(), 0600), 0);
  EXPECT_EQ(ZArchive::open(dir_ / "pipe.wua", &err), nullptr);
  EXPECT_EQ(err, "file too small");
}

// An archive whose sections are zero bytes except a one-byte name table
// (one empty name), so every node is an empty folder: a sparse file, cheap
// to make whatever its index sizes.
std::filesystem::path sparse_archive(const TempDir& dir, const std::string& name, std::uint64_t records,
                                     std::uint64_t tree) {
  std::vector<std::uint8_t> footer(support::kWuaFooterSize, 0);
  wua_put64(footer, 16, 0);
  wua_put64(footer, 24, records);
  wua_put64(footer, 32, records);
  wua_put64(footer, 40, 1);
  wua_put64(footer, 48, records + 1);
  wua_put64(footer, 56, tree);
  wua_put64(footer, 128, records + 1 + tree + footer.size());
  wua_put32(footer, 136, ZArchive::kVersion);
  wua_put32(footer, 140, ZArchive::kMagic);
  const auto p = dir / name;
  write_file(p, std::vector<std::uint8_t>{});
  std::filesystem::resize_file(p, records + 1 + tree);
  {
    std::ofstream f(p, std::ios::binary | std::ios::app);
    f.write(reinterpret_cast<const char*>(footer.data()), static_cast<std::streamsize>(footer.size()));
  }
  return p;
}

// An index beyond the limits is refused from the footer alone, before any
// of it is read or allocated: a sparse file of a few blocks on the disk once
// opened with 16 million nodes and 1.7 GiB of memory.
TEST_F(Archives, OversizedIndexIsRefusedBeforeReading) {
  const std::uint64_t max_tree = ZArchive::kMaxNodes * 16;
  struct Case {
    const char* what;
    std::uint64_t records, tree;
    const char* reason;
  } cases[] = {
      {"16 million nodes, each section under 256 MiB", 0, 255ull << 20, "bad file tree"},
      {"one node more than the limit", 0, max_tree + 16, "bad file tree"},
      {"exactly the node limit", 0, max_tree, ""},
      {"offset records alone over the index limit", ZArchive::kIndexLimit + 40, 16, "cannot read the archive index"},
      {"sections together over the index limit", ZArchive::kIndexLimit - max_tree + 40, max_tree,
       "cannot read the archive index"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string err;
    auto a = ZArchive::open(sparse_archive(dir_, "sparse.wua", c.records, c.tree), &err);
    EXPECT_EQ(a ? std::string() : err, c.reason);
    if (a) {
      EXPECT_EQ(a->nodes().size(), ZArchive::kMaxNodes);
    }
  }
}

// Child side of the allocation test: caps the address space just above
// what the process uses, opens the archive and tells by its exit code
// whether the open failed with the index message (0), failed otherwise (1),
// threw (2) or could not cap the address space (3).
int open_with_capped_memory(const std::filesystem::path& p) {
  std::ifstream status("/proc/self/status");
  std::string line;
  std::uint64_t vm_kib = 0;
  while (std::getline(status, line))
    if (line.rfind("VmSize:", 0) == 0) vm_kib = std::stoull(line.substr(7));
  rlimit lim{};
  lim.rlim_cur = (vm_kib << 10) + (8u << 20);
  lim.rlim_max = RLIM_INFINITY;
  if (vm_kib == 0 || ::setrlimit(RLIMIT_AS, &lim) != 0) return 3;
  std::string err;
  try {
    auto a = ZArchive::open(p, &err);
    return !a && err == "cannot read the archive index" ? 0 : 1;
  } catch (...) {
    return 2;
  }
}

// An index section that fits under the limit but cannot be allocated gives
// the same message and throws nothing (checked in a child process whose
// address space is capped).
TEST_F(Archives, IndexAllocationFailureIsReported) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizer allocators do not return failures";
#endif
  // Under the index limit, but more than the capped address space allows.
  const auto p = sparse_archive(dir_, "big_index.wua", ZArchive::kIndexLimit - (1u << 20), 16);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(open_with_capped_memory(p)), ::testing::ExitedWithCode(0), "");
}

TEST_F(Archives, NamesOf127And128Bytes) {
  const std::string n127(127, 'a'), n128(128, 'b');
  const auto bytes = make_wua({{n127, bytes_of("one")}, {n128, bytes_of("two")}});
  const Layout l = layout_of(bytes);
  ASSERT_EQ(l.size[2], 1 + 127 + 2 + 128u);
  const std::size_t t = static_cast<std::size_t>(l.off[2]);
  EXPECT_EQ(bytes[t], 127);
  EXPECT_EQ(bytes[t + 128], 0x80);
  EXPECT_EQ(bytes[t + 129], 0x01);

  auto a = open_bytes(bytes);
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(a->nodes().size(), 3u);
  EXPECT_EQ(a->nodes()[0].name, "");
  EXPECT_EQ(a->nodes()[1].name, n127);
  EXPECT_EQ(a->nodes()[2].name, n128);
  auto tree = a->subtree("");
  EXPECT_EQ(tree->read_all(n128), bytes_of("two"));
  EXPECT_EQ(tree->read_all(n127), bytes_of("one"));
}

TEST_F(Archives, LookupFoldsAsciiCaseOnly) {
  auto a = open_bytes(make_wua({
      {"code/app.xml", bytes_of("app")},
      {"content/A.txt", bytes_of("upper")},
      {"content/a.txt", bytes_of("lower")},
      {"content/\xC3\xA9.txt", bytes_of("e-acute")},
  }));
  ASSERT_NE(a, nullptr);
  auto root = a->subtree("");
  EXPECT_EQ(root->read_all("Code/App.XML"), bytes_of("app"));
  EXPECT_EQ(root->read_all("CODE/APP.xml"), bytes_of("app"));
  // Two names differing only in case: the first stored ("A.txt") wins.
  EXPECT_EQ(root->read_all("content/a.TXT"), bytes_of("upper"));
  // Non-ASCII letters are compared as bytes: E-acute is not e-acute.
  EXPECT_EQ(root->read_all("content/\xC3\xA9.txt"), bytes_of("e-acute"));
  EXPECT_FALSE(root->stat("content/\xC3\x89.txt"));
  EXPECT_FALSE(root->stat("code/app.xm"));
  EXPECT_FALSE(root->stat("code/app.xml/x"));

  auto code = a->find("CODE", 0);
  ASSERT_TRUE(code);
  EXPECT_EQ(a->find("", *code), code);
  EXPECT_EQ(a->find("App.xml", *code), a->find("code//app.xml", 0));
  EXPECT_FALSE(a->find("x", 1000));
}

TEST_F(Archives, TreesAndSubtrees) {
  auto a = open_bytes(make_wua(base_files()));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->subtree("code/app.xml"), nullptr);
  EXPECT_EQ(a->subtree("nope"), nullptr);
  auto content = a->subtree("Content");
  ASSERT_NE(content, nullptr);
  EXPECT_EQ(content->host_root(), nullptr);
  auto root_st = content->stat("");
  ASSERT_TRUE(root_st);
  EXPECT_TRUE(root_st->is_dir);
  auto st = content->stat("a.bin");
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->is_dir);
  EXPECT_EQ(st->size, 70000u);
  EXPECT_EQ(content->open("x"), nullptr);
  EXPECT_EQ(content->open("missing"), nullptr);
  EXPECT_TRUE(content->list("a.bin").empty());
  EXPECT_TRUE(content->list("missing").empty());

  const auto entries = content->list("");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "a.bin");
  EXPECT_FALSE(entries[0].is_dir);
  EXPECT_EQ(entries[0].size, 70000u);
  EXPECT_EQ(entries[1].name, "x");
  EXPECT_TRUE(entries[1].is_dir);
  EXPECT_EQ(entries[1].size, 0u);
  EXPECT_EQ(content->read_all("x/y/z.bin"), pattern_bytes(100, 2));

  // Trees and readers keep the archive alive.
  auto reader = content->open("a.bin");
  a.reset();
  content.reset();
  std::vector<std::uint8_t> buf(70000);
  EXPECT_EQ(reader->read(0, buf.data(), buf.size()), 70000u);
  EXPECT_EQ(buf, pattern_bytes(70000, 1));
}

// A file after a 1000-byte one, so that its blocks are not aligned with it;
// odd blocks stored raw, even ones compressed.
TEST_F(Archives, ReadsAcrossBlocksAndAtTheEnd) {
  const auto data = pattern_bytes(3 * 65536 + 500, 9);
  WuaOptions opt;
  opt.raw = [](std::uint64_t b) { return b % 2 == 1; };
  const auto bytes = make_wua({{"a.bin", pattern_bytes(1000, 8)}, {"b.bin", data}}, opt);
  auto a = open_bytes(bytes);
  ASSERT_NE(a, nullptr);
  auto reader = a->subtree("")->open("b.bin");
  ASSERT_NE(reader, nullptr);
  ASSERT_EQ(reader->size(), data.size());

  // 10 bytes before the end of a stream block, 20 bytes: two blocks.
  const std::uint64_t near = 65536 - 1000 - 10;
  std::vector<std::uint8_t> buf(data.size() + 100, 0xEE);
  ASSERT_EQ(reader->read(near, buf.data(), 20), 20u);
  EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 20, data.begin() + near));

  EXPECT_EQ(reader->read(data.size(), buf.data(), 10), 0u);
  EXPECT_EQ(reader->read(data.size() + 1, buf.data(), 10), 0u);
  EXPECT_EQ(reader->read(0, buf.data(), 0), 0u);
  ASSERT_EQ(reader->read(data.size() - 5, buf.data(), 100), 5u);
  EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 5, data.end() - 5));

  std::fill(buf.begin(), buf.end(), 0xEE);
  ASSERT_EQ(reader->read(0, buf.data(), buf.size()), data.size());
  EXPECT_TRUE(std::equal(data.begin(), data.end(), buf.begin()));
  EXPECT_EQ(buf[data.size()], 0xEE);

  std::vector<std::uint8_t> pieces(data.size());
  for (std::uint64_t at = 0; at < data.size(); at += 4096)
    reader->read(at, pieces.data() + at, std::min<std::uint64_t>(4096, data.size() - at));
  EXPECT_EQ(pieces, data);

  // The whole stream, unclamped by any file: the last block reads whole.
  std::vector<std::uint8_t> stream(4 * 65536);
  EXPECT_EQ(a->read(0, stream.data(), stream.size()), stream.size());
  EXPECT_TRUE(std::equal(data.begin(), data.end(), stream.begin() + 1000));
  EXPECT_EQ(a->read(4 * 65536, stream.data(), 1), 0u);
  EXPECT_EQ(a->read(~0ull - 5, stream.data(), 100), 0u);
}

// A frame that decompresses to 100 bytes: the rest of its block is zero.
TEST_F(Archives, ShortFrameIsZeroFilled) {
  WuaOptions opt;
  opt.stored = [](std::uint64_t, const std::vector<std::uint8_t>&) {
    return std::optional(zstd_frame(std::vector<std::uint8_t>(100, 0xAB)));
  };
  auto a = open_bytes(make_wua({{"f.bin", std::vector<std::uint8_t>(65536, 0x77)}}, opt));
  ASSERT_NE(a, nullptr);
  std::vector<std::uint8_t> block;
  ASSERT_TRUE(a->block(0, block));
  ASSERT_EQ(block.size(), 65536u);
  EXPECT_EQ(std::count(block.begin(), block.begin() + 100, 0xAB), 100);
  EXPECT_EQ(std::count(block.begin() + 100, block.end(), 0), 65436);
  EXPECT_EQ(a->subtree("")->read_all("f.bin"), block);
  EXPECT_FALSE(a->block(16, block));
}

// A stored size of 65,536 is taken as raw even when the bytes begin with a
// valid zstd frame: the decompressor is not involved.
TEST_F(Archives, RawBlockSkipsTheDecompressor) {
  std::vector<std::uint8_t> raw(65536, 0x11);
  const auto decoy = zstd_frame(bytes_of("decoy"));
  std::copy(decoy.begin(), decoy.end(), raw.begin());
  WuaOptions opt;
  opt.stored = [&](std::uint64_t, const std::vector<std::uint8_t>&) { return std::optional(raw); };
  auto a = open_bytes(make_wua({{"f.bin", std::vector<std::uint8_t>(65536, 0)}}, opt));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->subtree("")->read_all("f.bin"), raw);
}

// A block that cannot be decoded ends the read with the bytes before it;
// the next read tries it again, and other blocks still read.
TEST_F(Archives, UndecodableBlockGivesShortCount) {
  const auto data = pattern_bytes(3 * 65536, 4);
  WuaOptions opt;
  opt.stored = [](std::uint64_t b, const std::vector<std::uint8_t>&) -> std::optional<std::vector<std::uint8_t>> {
    if (b == 1) return std::vector<std::uint8_t>(50, 0x5A);
    return std::nullopt;
  };
  auto a = open_bytes(make_wua({{"a.bin", pattern_bytes(1000, 3)}, {"b.bin", data}}, opt));
  ASSERT_NE(a, nullptr);
  auto reader = a->subtree("")->open("b.bin");
  std::vector<std::uint8_t> buf(data.size());
  const std::uint64_t first = 65536 - 1000;
  EXPECT_EQ(reader->read(0, buf.data(), buf.size()), first);
  EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + first, data.begin()));
  EXPECT_EQ(reader->read(0, buf.data(), buf.size()), first);
  EXPECT_EQ(reader->read(first + 10, buf.data(), 10), 0u);
  ASSERT_EQ(reader->read(first + 65536, buf.data(), 100), 100u);
  EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 100, data.begin() + first + 65536));
  EXPECT_FALSE(a->subtree("")->read_all("b.bin"));
}

// The block cache of a thread belongs to one archive: a later archive (which
// may well get the same address) never sees the earlier one's block.
TEST_F(Archives, CacheDoesNotOutliveItsArchive) {
  std::uint64_t last_serial = 0;
  for (int round = 0; round < 20; ++round) {
    const std::uint8_t fill = static_cast<std::uint8_t>('A' + round);
    auto a = open_bytes(make_wua({{"f.bin", std::vector<std::uint8_t>(5000, fill)}}));
    ASSERT_NE(a, nullptr);
    EXPECT_GT(a->serial(), last_serial);
    last_serial = a->serial();
    auto reader = a->subtree("")->open("f.bin");
    a.reset();
    std::uint8_t got[16];
    ASSERT_EQ(reader->read(100, got, sizeof got), sizeof got);
    EXPECT_EQ(std::count(got, got + sizeof got, fill), 16) << "round " << round;
  }
}

TEST_F(Archives, EmptyArchiveHasARoot) {
  auto a = open_bytes(make_wua({}));
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(a->nodes().size(), 1u);
  auto root = a->subtree("");
  ASSERT_NE(root, nullptr);
  EXPECT_TRUE(root->list("").empty());
  std::uint8_t b;
  EXPECT_EQ(a->read(0, &b, 1), 0u);
}

TEST(WuaWriter, IsDeterministicAndRefusesBadPaths) {
  const auto files = base_files();
  EXPECT_EQ(make_wua(files), make_wua(files));
  EXPECT_THROW(make_wua({{"a/b", {}}, {"a", {}}}), std::invalid_argument);
  EXPECT_THROW(make_wua({{"a//b", {}}}), std::invalid_argument);
}

}  // namespace
}  // namespace zorv::fs
