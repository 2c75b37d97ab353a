// Replacing a host file whole while other threads replace and read it.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fs/replace_file.h"
#include "tests/fs/fs_test_util.h"

namespace zorv::fs {
namespace {

using test::TempDir;

std::string read_all(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Each version is 48 KiB of one letter, so a mix of two versions or a cut
// one shows.
bool whole_version(const std::string& s, std::size_t len) {
  return s.size() == len && s.find_first_not_of(s.front()) == std::string::npos;
}

// Each test runs with unnamed temporary files and with the named ones used
// where the file system has no unnamed files.
class ReplaceFile : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { allow_unnamed_temp_files(GetParam()); }
  void TearDown() override { allow_unnamed_temp_files(true); }
};

INSTANTIATE_TEST_SUITE_P(Temporaries, ReplaceFile, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Unnamed" : "Named"; });

TEST_P(ReplaceFile, NewVersionIsNamedOnlyWhereUnnamedFilesAreNotUsed) {
  TempDir dir;
  const auto file = dir / "mods.ini";
  FileReplacement r;
  ASSERT_TRUE(r.start(file, false));
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, GetParam() ? 0u : 1u);
  ASSERT_EQ(::write(r.fd(), "x", 1), 1);
  ASSERT_TRUE(r.commit());
  EXPECT_EQ(read_all(file), "x");
  entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST_P(ReplaceFile, ConcurrentWritersEachPutOneWholeVersion) {
  TempDir dir;
  const auto file = dir / "config.ini";
  constexpr std::size_t kLen = 48 * 1024;
  ASSERT_TRUE(replace_file(file, std::string(kLen, 'a')));

  constexpr int kWriters = 4, kRounds = 40;
  std::atomic<int> failed{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < kWriters; ++t) {
    writers.emplace_back([&, t] {
      const std::string mine(kLen, static_cast<char>('b' + t));
      for (int r = 0; r < kRounds; ++r) {
        if (!replace_file(file, mine)) ++failed;
      }
    });
  }
  // A reader sees the old or a new version whole, never a file being written.
  int torn = 0;
  std::thread reader([&] {
    while (!done.load()) {
      if (!whole_version(read_all(file), kLen)) ++torn;
    }
  });
  for (auto& w : writers) w.join();
  done = true;
  reader.join();

  EXPECT_EQ(failed.load(), 0) << "a replacement that lost the race reported failure";
  EXPECT_EQ(torn, 0);
  const std::string last = read_all(file);
  EXPECT_TRUE(whole_version(last, kLen)) << "size " << last.size();
  // Nothing but the file itself is left in the folder.
  std::vector<std::filesystem::path> left;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::filesystem::path>{"config.ini"});
}

TEST_P(ReplaceFile, LeftoverTemporaryNamesArePassedOver) {
  // Links left where the temporary files of a process with this id are
  // named (as after a crash, in a container whose programs always get the
  // same id) point at a file outside the folder: replacing neither writes
  // through them nor fails because of them. Run alone, as CTest runs it, the
  // first names this process tries are all taken.
  TempDir dir, outside;
  const auto file = dir / "input.ini";
  const auto victim = outside / "victim";
  test::write_file(victim, std::string("keep"));
  const std::string pid = std::to_string(static_cast<long>(::getpid()));
  std::vector<std::string> taken{"input.ini.tmp." + pid};
  for (int i = 0; i < 8; ++i) taken.push_back("input.ini.tmp-" + pid + "-" + std::to_string(i));
  for (const std::string& name : taken) std::filesystem::create_symlink(victim, dir / name);

  for (const char* text : {"first", "second"}) {
    ASSERT_TRUE(replace_file(file, text));
    EXPECT_EQ(read_all(file), text);
  }
  EXPECT_EQ(read_all(victim), "keep");
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, taken.size() + 1) << "the links stay, and nothing new is left beside the file";
}

TEST_P(ReplaceFile, MissingFolderOrFolderInTheWayFails) {
  TempDir dir;
  EXPECT_FALSE(replace_file(dir / "missing" / "mods.ini", "x"));
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
  std::filesystem::create_directory(dir / "taken");
  EXPECT_FALSE(replace_file(dir / "taken", "x"));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "taken"));
}

TEST_P(ReplaceFile, EveryNameTheFolderTakesCanBeWritten) {
  // Up to the 255-byte limit, for both keepers; a name cut inside a
  // two-byte character keeps the temporary's name valid text.
  TempDir dir;
  std::vector<std::string> names;
  for (std::size_t n : {240, 245, 250, 254, 255}) names.push_back(std::string(n, 'a'));
  std::string wide;
  while (wide.size() + 2 <= 255) wide += "\xC3\xA9";
  names.push_back(wide + "x");
  for (const std::string& name : names) {
    for (Keeper keeper : {Keeper::user, Keeper::program}) {
      std::string text = std::to_string(name.size());
      text += keeper == Keeper::user ? 'u' : 'p';
      std::string error;
      EXPECT_TRUE(write_file(dir / name, text, keeper, &error)) << name.size() << ": " << error;
      EXPECT_EQ(read_all(dir / name), text) << name.size();
      // A version started and dropped leaves nothing either.
      FileReplacement r;
      EXPECT_TRUE(r.start(dir / name, true, keeper)) << name.size() << ": " << r.error();
    }
  }
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, names.size()) << "a temporary file was left behind";
  EXPECT_FALSE(write_file(dir / std::string(256, 'a'), "x", Keeper::user)) << "past the limit of the folder";
}

TEST_P(ReplaceFile, OwnerIsKeptAndSetIdBitsAreDropped) {
  TempDir dir;
  const auto file = dir / "save.dat";
  test::write_file(file, std::string("old"));
  const bool root = ::geteuid() == 0;
  // Only root may hand a file to another user; others check the bits.
  if (root) {
    ASSERT_EQ(::chown(file.c_str(), 1234, 1234), 0);
  }
  ASSERT_EQ(::chmod(file.c_str(), 06754), 0);
  ASSERT_TRUE(replace_file(file, "new"));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(read_all(file), "new");
  EXPECT_EQ(st.st_mode & 07777, 0754u);
  EXPECT_EQ(st.st_uid, root ? 1234u : ::geteuid());
  EXPECT_EQ(st.st_gid, root ? 1234u : ::getegid());
}

}  // namespace
}  // namespace zorv::fs
