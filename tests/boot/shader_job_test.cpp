// The console set-up and the shader job over the demo title's content.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

#include "boot/shader_job.h"
#include "fs/game_dump.h"
#include "fs/tree.h"

namespace sfs = std::filesystem;
using namespace zorv;

namespace {

std::string demo(const char* what) { return std::string(std::getenv("ZORV_BINARY_DIR")) + "/demo-title/" + what; }

fs::GameImage demo_game() {
  std::string err;
  auto g = fs::open_game({demo("base"), demo("update")}, &err);
  EXPECT_TRUE(g.has_value()) << err;
  return g ? *g : fs::GameImage{};
}

class Setup : public testing::Test {
 protected:
  void SetUp() override {
    root_ = sfs::temp_directory_path() / ("zorv-setup-" + std::to_string(getpid()) + "-" +
                                          testing::UnitTest::GetInstance()->current_test_info()->name());
    sfs::remove_all(root_);
    sfs::create_directories(root_);
    paths_.exe_dir = root_;
    paths_.data = root_ / "data";
    sfs::create_directories(paths_.data);
  }
  void TearDown() override { sfs::remove_all(root_); }
  sfs::path root_;
  boot::AppPaths paths_;
};

TEST_F(Setup, TranslatesOnceThenFindsTheCacheCurrent) {
  testing::internal::CaptureStdout();
  boot::SetupResult r = boot::run_setup(paths_, demo_game(), "");
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r.game.has_value());
  EXPECT_EQ(r.shader_dir, paths_.cache() / "shaders");
  EXPECT_EQ(out.rfind("translating the game's shaders into " + r.shader_dir.string() + "\n", 0), 0u) << out;
  EXPECT_NE(out.find("shaders: 2/2 ready in "), std::string::npos) << out;
  EXPECT_TRUE(sfs::exists(r.shader_dir / "version.txt"));

  testing::internal::CaptureStdout();
  r = boot::run_setup(paths_, demo_game(), "");
  out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r.game.has_value());
  EXPECT_EQ(out, "") << "a current cache: nothing about shaders, nothing translated";
}

TEST_F(Setup, EmptyContentGivesNoGame) {
  fs::GameImage g;
  sfs::create_directories(root_ / "title" / "content");
  g.base.tree = fs::host_tree(root_ / "title");
  g.sha1 = "0000000000000000000000000000000000000000";
  testing::internal::CaptureStdout();
  boot::SetupResult r = boot::run_setup(paths_, g, "");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(r.game.has_value());
  // The compiler's one-time set-up runs beside the scan, so even an empty
  // content takes a moment; only the counts are fixed.
  EXPECT_TRUE(std::regex_search(out, std::regex("shaders: 0/0 ready in [0-9]+\\.[0-9] s\n"))) << out;
  EXPECT_FALSE(sfs::exists(r.shader_dir / "version.txt"));
}

TEST_F(Setup, WithoutAGameTheReasonIsPrinted) {
  testing::internal::CaptureStderr();
  boot::SetupResult r = boot::run_setup(paths_, std::nullopt, "the reason");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "the reason\n");
  EXPECT_FALSE(r.game.has_value());
}

// A job runs again for another game: the first worker is joined, and the
// results and the stamp are the new game's.
TEST_F(Setup, JobRunsAgainForAnotherGame) {
  boot::ShaderJob job;
  fs::GameImage g = demo_game();
  job.run(g, root_ / "a", latte::cache_stamp("first"));
  while (!job.done()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(job.written, 2);
  EXPECT_EQ(job.stamp(), latte::cache_stamp("first"));
  job.run(g, root_ / "b", latte::cache_stamp("second"));
  EXPECT_EQ(job.stamp(), latte::cache_stamp("second"));
  while (!job.done()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(job.written, 2);
  EXPECT_TRUE(latte::cache_is_current(root_ / "b", latte::cache_stamp("second")));
  EXPECT_FALSE(latte::cache_is_current(root_ / "b", latte::cache_stamp("first")));
}

TEST_F(Setup, ContentReaderCapsAndLists) {
  fs::GameImage g = demo_game();
  fs::OverlayFs v = g.make_fs({});
  latte::ContentReader r = boot::content_reader(v);
  auto hello = r.read("demo/hello.txt");
  ASSERT_TRUE(hello.has_value());
  EXPECT_EQ(std::string(hello->begin(), hello->end()), "Hello from the demo title's content.\n");
  EXPECT_FALSE(r.read("demo/missing.txt").has_value());
  auto names = r.list("demo");
  EXPECT_EQ(names, (std::vector<std::string>{"base_only.txt", "hello.txt", "update.txt"}));
  EXPECT_TRUE(r.list("").empty()) << "only plain files, no folders";
}

}  // namespace
