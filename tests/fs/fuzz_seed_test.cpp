// The committed seed corpus of the archive fuzz target: archives from the
// fixture writer. With ZORV_WRITE_SEEDS=1 the test writes them afresh;
// otherwise it checks that each committed seed opens and holds its files.
#include <cstdlib>
#include <functional>

#include "fs/archive.h"
#include "tests/fs/fs_test_util.h"
#include "tests/support/wua_writer.h"

namespace zorv::fs {
namespace {

using support::WuaEntry;
using support::WuaOptions;
using test::pattern_bytes;

std::vector<std::uint8_t> text(const std::string& s) { return {s.begin(), s.end()}; }

// One corpus file: `files` is both what the writer stores and what the test later expects to read
// back, so the two cannot drift apart.
struct Seed {
  const char* name;
  std::vector<WuaEntry> files;
  WuaOptions options;
};

// The contents come from fixed text and fixed `pattern_bytes` seeds, so each run builds the same
// expectations. After changing an entry, write the corpus afresh, or the comparison with the
// committed file fails.
std::vector<Seed> seeds() {
  WuaOptions first_raw;
  // True for number 0 alone. The `f.bin` of `raw_block.wua` has 65,536 + 2,000 = 67,536 bytes, so
  // its data runs past the first 65,536-byte block into a second one.
  first_raw.raw = [](std::uint64_t b) { return b == 0; };
  return {
      {"empty.wua", {}, {}},
      {"title.wua",
       {{"code/app.xml", text("<app><title_id>000500001F7A2D00</title_id><title_version>0</title_version></app>")},
        {"content/Common/a.bin", pattern_bytes(3000, 1)},
        {"meta/meta.xml", text("<menu><title_id>000500001F7A2D00</title_id></menu>")}},
       {}},
      {"two_titles.wua",
       {{"base/code/app.xml", text("<title_id>000500001F7A2D00</title_id>")},
        {"base/content/x.bin", pattern_bytes(500, 2)},
        {"update/code/app.xml", text("<title_id>0005000E1F7A2D00</title_id>")},
        {"update/content/x.bin", pattern_bytes(600, 3)},
        {"update/content/Empty.bin", {}}},
       {}},
      {"long_names.wua",
       {{std::string(127, 'n') + "/" + std::string(128, 'm') + "/f", text("deep")},
        {"A/b/c/d/e/f/g", pattern_bytes(70, 4)}},
       {}},
      {"raw_block.wua", {{"f.bin", pattern_bytes(65536 + 2000, 5)}}, first_raw},
  };
}

// An unset or empty variable falls back to the path set at build time.
std::filesystem::path corpus_dir() {
  const char* env = std::getenv("ZORV_SOURCE_DIR");
  return std::filesystem::path(env && *env ? env : ZORV_FS_SOURCE_DIR) / "fuzz/corpus/archive";
}

TEST(FuzzSeeds, CommittedCorpusHoldsTheWriterArchives) {
  // Only the presence of the variable counts, not its value.
  const bool write = std::getenv("ZORV_WRITE_SEEDS") != nullptr;
  for (const auto& seed : seeds()) {
    SCOPED_TRACE(seed.name);
    const auto path = corpus_dir() / seed.name;
    if (write) {
      std::filesystem::create_directories(path.parent_path());
      ASSERT_TRUE(support::write_wua(path, seed.files, seed.options));
    }
    // Runs in write mode too, so archives just written are read back through the real reader.
    std::string err;
    auto archive = ZArchive::open(path, &err);
    ASSERT_NE(archive, nullptr) << path << ": " << err;
    auto root = archive->subtree("");
    for (const auto& f : seed.files) EXPECT_EQ(root->read_all(f.path), f.data) << f.path;
  }
}

}  // namespace
}  // namespace zorv::fs
