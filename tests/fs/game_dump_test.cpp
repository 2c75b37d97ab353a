// Recognition and check of game dumps, with the demo title and small
// fixtures for every refusal.
#include <gtest/gtest.h>
#include <unistd.h>
#include <zstd.h>

#include <chrono>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "fs/game_dump.h"
#include "fs/sha1.h"
#include "recomp/out/expected_digest.h"
#include "tests/fs/fs_test_util.h"
#include "tests/support/demo_title.h"
#include "tests/support/wua_writer.h"

namespace sfs = std::filesystem;
using namespace zorv;
using support::WuaEntry;

namespace {

std::vector<std::uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

std::string quoted(const std::string& s) {
  std::string r(1, '"');
  r += s;
  r += '"';
  return r;
}

void write(const sfs::path& p, const std::vector<std::uint8_t>& data) {
  sfs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

void write_title(const sfs::path& dir, const std::vector<WuaEntry>& files) {
  for (const WuaEntry& f : files) write(dir / f.path, f.data);
}

// A title folder of any ID and version with an executable of the given bytes.
std::vector<WuaEntry> title_files(std::uint64_t id, std::uint32_t version, std::vector<std::uint8_t> rpx) {
  std::vector<WuaEntry> v{{"code/app.xml", support::app_xml(id, version)},
                          {"meta/meta.xml", support::meta_xml(id, version)},
                          {"content/a.txt", bytes("a")}};
  if (!rpx.empty()) v.push_back({"code/ZRVG_Cafe_US.rpx", std::move(rpx)});
  return v;
}

std::vector<WuaEntry> in_folder(const std::string& folder, const std::vector<WuaEntry>& files) {
  std::vector<WuaEntry> v;
  for (const WuaEntry& f : files) v.push_back({folder + "/" + f.path, f.data});
  return v;
}

class GameDump : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = sfs::temp_directory_path() / ("zorv-dump-" + std::to_string(getpid()) + "-" +
                                         testing::UnitTest::GetInstance()->current_test_info()->name());
    sfs::remove_all(dir_);
    sfs::create_directories(dir_);
    demo_ = support::demo_title();
    good_rpx_ = demo_.update[1].data;
  }
  void TearDown() override { sfs::remove_all(dir_); }

  std::string refuse(const std::vector<sfs::path>& sources) {
    std::string err;
    auto g = fs::open_game(sources, &err);
    EXPECT_FALSE(g.has_value());
    return err;
  }

  sfs::path dir_;
  support::DemoTitle demo_;
  std::vector<std::uint8_t> good_rpx_;
};

// Both engines on the same vectors. The CPU engine is checked only where
// the CPU has the instructions, and the test says so when it has not.
std::vector<fs::Sha1Engine> engines() {
  std::vector<fs::Sha1Engine> v{fs::Sha1Engine::portable};
  if (fs::sha1_cpu_available()) v.push_back(fs::Sha1Engine::cpu);
  return v;
}

TEST(Sha1, KnownVectors) {
  if (!fs::sha1_cpu_available()) std::printf("note: this CPU has no SHA instructions; only the portable engine ran\n");
  const std::string abc = "abc";
  const std::string two_blocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  std::vector<std::uint8_t> million(1000000, 'a');
  for (fs::Sha1Engine e : engines()) {
    SCOPED_TRACE(e == fs::Sha1Engine::cpu ? "cpu" : "portable");
    EXPECT_EQ(fs::sha1_hex_with(e, reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size()),
              "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(fs::sha1_hex_with(e, nullptr, 0), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_EQ(fs::sha1_hex_with(e, million.data(), million.size()), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
    EXPECT_EQ(fs::sha1_hex_with(e, reinterpret_cast<const std::uint8_t*>(two_blocks.data()), two_blocks.size()),
              "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
  }
  EXPECT_EQ(fs::sha1_hex(reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size()),
            "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(Sha1, AgreesWithSha1sum) {
  std::mt19937 rng(7);
  for (std::size_t len : {1u, 55u, 56u, 63u, 64u, 65u, 119u, 128u, 100003u}) {
    std::vector<std::uint8_t> data(len);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    sfs::path p = sfs::temp_directory_path() / ("zorv-sha1-" + std::to_string(getpid()));
    write(p, data);
    std::string cmd = "sha1sum '" + p.string() + "'";
    FILE* f = popen(cmd.c_str(), "r");
    ASSERT_NE(f, nullptr);
    char out[41] = {};
    ASSERT_EQ(std::fread(out, 1, 40, f), 40u);
    pclose(f);
    sfs::remove(p);
    for (fs::Sha1Engine e : engines())
      EXPECT_EQ(fs::sha1_hex_with(e, data.data(), data.size()), std::string(out, 40)) << len;
  }
}

TEST_F(GameDump, DemoTitleAsFoldersAndAsArchive) {
  write_title(dir_ / "base", demo_.base);
  write_title(dir_ / "update", demo_.update);
  std::string err;
  auto g = fs::open_game({dir_ / "base", dir_ / "update"}, &err);
  ASSERT_TRUE(g.has_value()) << err;
  EXPECT_EQ(g->sha1, recomp::kExpectedRpxSha1);
  EXPECT_EQ(g->base.title_id, fs::kBaseTitleId);
  EXPECT_EQ(g->update.title_id, fs::kUpdateTitleId);
  EXPECT_EQ(g->update.version, 32u);
  EXPECT_EQ(g->rpx, good_rpx_);
  EXPECT_EQ(g->sources.size(), 2u);
  // The parent folder of both is searched too.
  EXPECT_TRUE(fs::open_game({dir_}, &err).has_value()) << err;

  std::vector<WuaEntry> all = in_folder(support::kDemoBaseFolder, demo_.base);
  auto upd = in_folder(support::kDemoUpdateFolder, demo_.update);
  all.insert(all.end(), upd.begin(), upd.end());
  ASSERT_TRUE(support::write_wua(dir_ / "demo.wua", all));
  g = fs::open_game({dir_ / "demo.wua"}, &err);
  ASSERT_TRUE(g.has_value()) << err;
  EXPECT_EQ(g->update.label, std::string("demo.wua: ") + support::kDemoUpdateFolder);
  EXPECT_EQ(g->sha1, recomp::kExpectedRpxSha1);
}

// The base game as a folder and the update as a separate archive: the
// executable comes from the update.
TEST_F(GameDump, BaseFolderWithUpdateArchive) {
  write_title(dir_ / "base", demo_.base);
  ASSERT_TRUE(support::write_wua(dir_ / "update.wua", in_folder("upd", demo_.update)));
  std::string err;
  auto g = fs::open_game({dir_ / "base", dir_ / "update.wua"}, &err);
  ASSERT_TRUE(g.has_value()) << err;
  EXPECT_EQ(g->rpx, good_rpx_);
}

TEST_F(GameDump, HighestUpdateVersionWins) {
  write_title(dir_ / "base", demo_.base);
  write_title(dir_ / "u16", title_files(fs::kUpdateTitleId, 16, bytes("old executable")));
  write_title(dir_ / "u32", demo_.update);
  std::string err;
  auto g = fs::open_game({dir_ / "base", dir_ / "u16", dir_ / "u32"}, &err);
  ASSERT_TRUE(g.has_value()) << err;
  EXPECT_EQ(g->update.version, 32u);
  // Two of version 32: the first found is chosen (and its executable read).
  write_title(dir_ / "u32b", title_files(fs::kUpdateTitleId, 32, bytes("other v32")));
  EXPECT_EQ(refuse({dir_ / "base", dir_ / "u32b", dir_ / "u32"}).rfind("The game's executable does not match", 0), 0u);
  EXPECT_TRUE(fs::open_game({dir_ / "base", dir_ / "u32", dir_ / "u32b"}, &err).has_value());
}

TEST_F(GameDump, EveryRefusalMessage) {
  const std::string encrypted =
      "It is an encrypted dump, which this port cannot read yet. Convert it to a compressed Wii U archive (.wua) "
      "with a title manager tool, or choose the decrypted folders (code, content, meta).";
  // 1: missing source.
  EXPECT_EQ(refuse({dir_ / "nothing"}), quoted((dir_ / "nothing").string()) + " does not exist.");
  // 2: encrypted dumps, by folder and by file name.
  write(dir_ / "enc" / "title.tmd", bytes("x"));
  EXPECT_EQ(refuse({dir_ / "enc"}), quoted((dir_ / "enc").string()) + ": " + encrypted);
  write(dir_ / "TITLE.TMD", bytes("x"));
  EXPECT_EQ(refuse({dir_ / "TITLE.TMD"}), "\"TITLE.TMD\": " + encrypted);
  write(dir_ / "game.WUX", bytes("x"));
  EXPECT_EQ(refuse({dir_ / "game.WUX"}), "\"game.WUX\": " + encrypted);
  // 3: an executable outside a title folder.
  write(dir_ / "loose" / "ZRVG_Cafe_US.rpx", good_rpx_);
  EXPECT_EQ(refuse({dir_ / "loose" / "ZRVG_Cafe_US.rpx"}),
            "\"ZRVG_Cafe_US.rpx\" is not inside a title folder (code, content, meta).");
  // 4: not an archive, with the reader's reason.
  std::vector<std::uint8_t> jpeg(4000, 0x11);
  jpeg[0] = 0xFF;
  jpeg[1] = 0xD8;
  write(dir_ / "photo.jpg", jpeg);
  EXPECT_EQ(refuse({dir_ / "photo.jpg"}),
            "\"photo.jpg\" is not a .wua archive, or not a game dump (not a .wua (ZArchive) file).");
  write(dir_ / "tiny.jpg", std::vector<std::uint8_t>(143, 1));
  EXPECT_EQ(refuse({dir_ / "tiny.jpg"}), "\"tiny.jpg\" is not a .wua archive, or not a game dump (file too small).");
  // 5: no title at all, and an empty source list.
  sfs::create_directories(dir_ / "empty");
  const std::string none =
      "No Wii U game was found there. Choose a .wua file or a game folder (code, content, meta).";
  EXPECT_EQ(refuse({dir_ / "empty"}), none);
  EXPECT_EQ(refuse({}), none);
  // 6: the update without the base.
  write_title(dir_ / "upd", demo_.update);
  EXPECT_EQ(refuse({dir_ / "upd"}), "Found the update but not the game itself (000500001f7a2d00). Add the base game too.");
  // 7: other titles, listed sorted and without duplicates.
  write_title(dir_ / "other" / "b", title_files(0x0005000010199999ull, 0, {}));
  write_title(dir_ / "other" / "a", title_files(0x0005000010111111ull, 0, {}));
  write_title(dir_ / "other" / "c", title_files(0x0005000010199999ull, 0, {}));
  EXPECT_EQ(refuse({dir_ / "other"}),
            "This is not Skarnveil (US, 000500001f7a2d00); found 0005000010111111, 0005000010199999. Other regions "
            "are not supported: the port is built from the US executable.");
  // 8: no executable anywhere.
  write_title(dir_ / "b8", title_files(fs::kBaseTitleId, 0, {}));
  write_title(dir_ / "u8", title_files(fs::kUpdateTitleId, 32, {}));
  EXPECT_EQ(refuse({dir_ / "b8", dir_ / "u8"}), "The game's executable (code/ZRVG_Cafe_US.rpx) is missing from the dump.");
  // 10: the v32 update with a changed executable.
  std::vector<std::uint8_t> changed = good_rpx_;
  changed[100] ^= 1;
  write_title(dir_ / "u10", title_files(fs::kUpdateTitleId, 32, changed));
  write_title(dir_ / "base", demo_.base);
  EXPECT_EQ(refuse({dir_ / "base", dir_ / "u10"}),
            "The game's executable does not match the US v32 release (SHA-1 " +
                fs::sha1_hex(changed.data(), changed.size()) + "). The dump may be modified or damaged: dump it again.");
  // 11: another update version.
  write_title(dir_ / "u11", title_files(fs::kUpdateTitleId, 16, changed));
  EXPECT_EQ(refuse({dir_ / "base", dir_ / "u11"}), "Found update v16; this port needs update v32, the last one.");
  // 12: no update, and the base's own executable is not the one.
  EXPECT_EQ(refuse({dir_ / "base"}),
            "The update (v32, title 0005000e1f7a2d00) is missing. Add the update folder, or a .wua that includes it.");
}

// 9: an executable that cannot be read whole (here, beyond the size cap,
// as a sparse file) is refused without a huge allocation.
TEST_F(GameDump, UnreadableExecutable) {
  write_title(dir_ / "base", title_files(fs::kBaseTitleId, 0, {}));
  sfs::path big = dir_ / "base" / "code" / "ZRVG_Cafe_US.rpx";
  { std::ofstream(big, std::ios::binary); }
  sfs::resize_file(big, (512ull << 20) + 1);
  EXPECT_EQ(refuse({dir_ / "base"}), "Cannot read the game's executable.");
}

TEST_F(GameDump, BaseAloneIsAcceptedWhenItsExecutableMatches) {
  std::vector<WuaEntry> base = demo_.base;
  base[1].data = good_rpx_;
  write_title(dir_ / "base", base);
  std::string err;
  auto g = fs::open_game({dir_ / "base"}, &err);
  ASSERT_TRUE(g.has_value()) << err;
  EXPECT_EQ(g->update.title_id, 0u);
  EXPECT_EQ(g->update.tree, nullptr);
}

TEST_F(GameDump, ExecutablePathLeadsToItsTitle) {
  write_title(dir_ / "t" / "base", demo_.base);
  write_title(dir_ / "t" / "update", demo_.update);
  std::string err;
  auto titles = fs::scan_source(dir_ / "t" / "update" / "code" / "ZRVG_Cafe_US.rpx", &err);
  ASSERT_TRUE(titles.has_value()) << err;
  ASSERT_EQ(titles->size(), 1u);
  EXPECT_EQ((*titles)[0].title_id, fs::kUpdateTitleId);
  // A relative path to the executable is made absolute first.
  sfs::path old = sfs::current_path();
  sfs::current_path(dir_ / "t" / "update" / "code");
  titles = fs::scan_source("ZRVG_Cafe_US.rpx", &err);
  sfs::current_path(old);
  ASSERT_TRUE(titles.has_value()) << err;
  EXPECT_EQ(titles->size(), 1u);
}

TEST_F(GameDump, SearchDepth) {
  write_title(dir_ / "a" / "b" / "c" / "d" / "title", title_files(fs::kBaseTitleId, 0, {}));
  write_title(dir_ / "x" / "b" / "c" / "d" / "e" / "title", title_files(fs::kUpdateTitleId, 32, {}));
  std::string err;
  auto t = fs::scan_source(dir_ / "a", &err);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->size(), 1u) << "four levels below is found";
  t = fs::scan_source(dir_ / "x", &err);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->size(), 0u) << "five levels below is not";
  // The source itself is tested as a title folder.
  t = fs::scan_source(dir_ / "a" / "b" / "c" / "d" / "title", &err);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->size(), 1u);
}

TEST_F(GameDump, MetadataRules) {
  // app.xml with an ID but no version: version 0.
  write(dir_ / "t1" / "code" / "app.xml", bytes("<app><title_id type=\"hexBinary\">0005000E1F7A2D00</title_id></app>"));
  // app.xml without an ID: meta.xml in decimal.
  write(dir_ / "t2" / "code" / "app.xml", bytes("<app><title_idx>1234</title_idx></app>"));
  write(dir_ / "t2" / "meta" / "meta.xml",
        bytes("<menu><title_id>0005000E1F7A2D00</title_id><title_version>32</title_version></menu>"));
  // No ID anywhere: skipped silently.
  write(dir_ / "t3" / "code" / "app.xml", bytes("<app></app>"));
  // Metadata beyond the cap counts as no title.
  std::string huge = "<app><title_id>000500001F7A2D00</title_id>" + std::string(2 << 20, ' ') + "</app>";
  write(dir_ / "t4" / "code" / "app.xml", bytes(huge));
  std::string err;
  auto t = fs::scan_source(dir_ / "t1", &err);
  ASSERT_TRUE(t && t->size() == 1);
  EXPECT_EQ((*t)[0].version, 0u);
  EXPECT_EQ((*t)[0].label, (dir_ / "t1").string());
  t = fs::scan_source(dir_ / "t2", &err);
  ASSERT_TRUE(t && t->size() == 1);
  EXPECT_EQ((*t)[0].version, 32u);
  EXPECT_EQ((*t)[0].title_id, fs::kUpdateTitleId);
  t = fs::scan_source(dir_ / "t3", &err);
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->empty());
  t = fs::scan_source(dir_ / "t4", &err);
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->empty());
}

std::vector<std::uint8_t> zstd_frame(const std::string& text) {
  std::vector<std::uint8_t> out(ZSTD_compressBound(text.size()));
  const std::size_t n = ZSTD_compress(out.data(), out.size(), text.data(), text.size(), 3);
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  return out;
}

// Small forged archives whose index makes a careless scan quadratic or lets
// it read the same large metadata for every folder: each is scanned at once.
TEST_F(GameDump, HostileArchivesAreScannedAtOnce) {
  using fs::test::RawNode;
  constexpr std::uint32_t kFile = 0x80000000u;
  // Names: 0 empty, 1 "t", 3 "f", 5 "code", 10 "app.xml".
  const std::vector<std::uint8_t> names = {0, 1, 't', 1, 'f', 4, 'c', 'o', 'd', 'e', 7, 'a', 'p', 'p', '.', 'x', 'm', 'l'};
  struct Case {
    const char* what;
    std::vector<RawNode> nodes;
    std::vector<std::vector<std::uint8_t>> blocks;
    std::size_t min_titles, max_titles;
  };
  std::vector<Case> cases;

  // 200,000 root folders without a name: looked up by name, each led back to
  // the root and scanned all of it again.
  constexpr std::uint32_t kEmpty = 200000;
  Case empty{"root folders with empty names", {{0, 1, kEmpty, 0}}, {}, 0, 0};
  for (std::uint32_t i = 0; i < kEmpty; ++i) empty.nodes.push_back({0, 0, 0, 0});
  cases.push_back(std::move(empty));

  // 100,000 folders sharing one range of 100,000 files: every look-up of
  // "code" walked the whole range.
  constexpr std::uint32_t kShared = 100000;
  Case shared{"folders sharing a large child range", {{0, 1, kShared, 0}}, {}, 0, 0};
  for (std::uint32_t i = 0; i < kShared; ++i) shared.nodes.push_back({1, kShared + 1, kShared, 0});
  for (std::uint32_t i = 0; i < kShared; ++i) shared.nodes.push_back({kFile | 3, 0, 0, 0});
  cases.push_back(std::move(shared));

  // 20,000 title folders sharing one code folder whose app.xml is 1 MiB of
  // compressed blanks: the metadata read per source is bounded.
  constexpr std::uint32_t kTitles = 20000;
  std::string first = "<app><title_id>0005000E1F7A2D00</title_id>";
  first.resize(0x10000, ' ');
  Case metadata{"many titles over one large app.xml", {{0, 1, kTitles, 0}}, {zstd_frame(first)}, 1, kTitles - 1};
  for (int b = 1; b < 16; ++b) metadata.blocks.push_back(zstd_frame(std::string(0x10000, ' ')));
  for (std::uint32_t i = 0; i < kTitles; ++i) metadata.nodes.push_back({1, kTitles + 1, 1, 0});
  metadata.nodes.push_back({5, kTitles + 2, 1, 0});
  metadata.nodes.push_back({kFile | 10, 0, 1u << 20, 0});
  cases.push_back(std::move(metadata));

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const sfs::path p = dir_ / "hostile.wua";
    write(p, fs::test::raw_wua(names, c.nodes, c.blocks));
    const auto t0 = std::chrono::steady_clock::now();
    std::string err;
    auto titles = fs::scan_source(p, &err);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_TRUE(titles) << err;
    EXPECT_GE(titles->size(), c.min_titles);
    EXPECT_LE(titles->size(), c.max_titles);
    for (const fs::Title& t : *titles) EXPECT_EQ(t.label, "hostile.wua: t");
    // A hang guard, not a speed target: the old scan took from half a
    // minute to hours on these.
    EXPECT_LT(seconds, 5.0);
  }
}

TEST(XmlValue, TextSearch) {
  EXPECT_EQ(fs::xml_value("<a><title_id type=\"x\">12</title_id>", "title_id"), "12");
  EXPECT_EQ(fs::xml_value("<title_idx>1</title_idx><title_id>2</title_id>", "title_id"), "2");
  EXPECT_EQ(fs::xml_value("<title_idx>1</title_idx>", "title_id"), std::nullopt);
  EXPECT_EQ(fs::xml_value("<title_id> 7 </title_id>", "title_id"), " 7 ") << "untrimmed";
  EXPECT_EQ(fs::xml_value("<title_id>7", "title_id"), std::nullopt);
  EXPECT_EQ(fs::xml_value("<title_id", "title_id"), std::nullopt);
}

}  // namespace
