// The console set-up and the shader job over the demo title's content.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <thread>

#include "boot/launcher/launcher.h"
#include "boot/launcher/launcher_impl.h"
#include "boot/shader_job.h"
#include "fs/game_dump.h"
#include "fs/overlay.h"
#include "fs/tree.h"
#include "tests/support/gfd_writer.h"
#include "tests/support/hostile_files.h"
#include "tests/boot/window_suite.h"
#include "tests/support/latte_asm.h"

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

// A pixel shader whose literal makes its key its own.
latte::Shader pixel_shader(std::uint32_t variant) {
  latte::Shader s;
  s.stage = latte::Stage::pixel;
  s.mode = 1;
  s.regs.assign(latte::register_word_count(s.stage), 0);
  support::Assembler a;
  a.alu({support::Group{{support::alu_op2(support::op2::MUL, {0, 0}, support::gpr(0, 0), support::literal(0))},
                        {variant, 0, 0, 0}}});
  a.exp(support::kExportPixel, 0, 0, true);
  a.end_program();
  s.program = a.build();
  return s;
}

// A game in a host folder whose content holds n distinct shaders.
fs::GameImage many_shaders_game(const sfs::path& root, int n) {
  std::vector<latte::Shader> shaders;
  for (int i = 0; i < n; ++i) shaders.push_back(pixel_shader(static_cast<std::uint32_t>(i) + 1));
  const std::vector<std::uint8_t> gsh = support::gfd_container(shaders);
  const sfs::path file = root / "title" / "content" / "nativeCafe" / "es" / "many.gsh";
  sfs::create_directories(file.parent_path());
  FILE* f = std::fopen(file.c_str(), "wb");
  EXPECT_NE(f, nullptr);
  if (f) {
    EXPECT_EQ(std::fwrite(gsh.data(), 1, gsh.size(), f), gsh.size());
    std::fclose(f);
  }
  fs::GameImage g;
  g.base.tree = fs::host_tree(root / "title");
  g.sha1 = "1111111111111111111111111111111111111111";
  return g;
}

// The modules in a cache folder by name, with their inode numbers.
std::map<std::string, ino_t> modules_in(const sfs::path& dir) {
  std::map<std::string, ino_t> out;
  std::error_code ec;
  for (const auto& e : sfs::directory_iterator(dir, ec)) {
    if (e.path().extension() != ".spv") continue;
    struct stat st {};
    if (::stat(e.path().c_str(), &st) == 0) out[e.path().stem().string()] = st.st_ino;
  }
  return out;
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

// A job asked to stop while it translates ends after the shaders in hand;
// every module it wrote is whole, the cache is not marked current, and the
// next run for the same stamp translates only the rest.
TEST_F(Setup, StoppedJobKeepsWhatItWroteAndTheNextRunDoesTheRest) {
  constexpr int kShaders = 1500;
  const fs::GameImage g = many_shaders_game(root_, kShaders);
  const sfs::path dir = root_ / "shaders";
  const std::string stamp = latte::cache_stamp(g.sha1);
  const int workers = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  int asked_at = 0;
  {
    boot::ShaderJob job;
    job.run(g, dir, stamp);
    while (job.progress.done.load() == 0 && !job.done()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    asked_at = job.progress.done.load();
    job.stop();
    job.thread.join();
    ASSERT_TRUE(job.done());
    EXPECT_EQ(job.found, kShaders);
    // At most one more shader per worker: the ones in hand.
    EXPECT_LE(job.progress.done.load(), asked_at + workers);
    EXPECT_LT(job.written, kShaders);
    EXPECT_EQ(job.written, job.progress.done.load()) << "every shader taken was written";
  }
  EXPECT_FALSE(latte::cache_is_current(dir, stamp));
  const std::map<std::string, ino_t> first = modules_in(dir);
  ASSERT_FALSE(first.empty());
  EXPECT_LT(first.size(), static_cast<std::size_t>(kShaders));
  for (const auto& [stem, ino] : first) EXPECT_TRUE(sfs::exists(dir / (stem + ".meta"))) << stem;

  boot::ShaderJob again;
  again.run(g, dir, stamp);
  again.thread.join();
  EXPECT_EQ(again.found, kShaders);
  EXPECT_EQ(again.written, kShaders);
  EXPECT_EQ(again.kept, static_cast<int>(first.size()));
  EXPECT_EQ(again.translated, kShaders - static_cast<int>(first.size()));
  EXPECT_TRUE(latte::cache_is_current(dir, stamp));
  // The modules of the first run were left as they were, not written again.
  const std::map<std::string, ino_t> all = modules_in(dir);
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kShaders));
  for (const auto& [stem, ino] : first) EXPECT_EQ(all.at(stem), ino) << stem;
  EXPECT_FALSE(sfs::exists(dir / "partial.txt"));
}

// What a stopped build left counts only for its own stamp.
TEST_F(Setup, ModulesOfAStoppedBuildAreNotKeptForAnotherStamp) {
  const fs::GameImage g = many_shaders_game(root_, 3);
  const sfs::path dir = root_ / "shaders";
  boot::ShaderJob job;
  job.run(g, dir, latte::cache_stamp("first"));
  job.thread.join();
  ASSERT_EQ(job.written, 3);
  // As a stopped build would have left it, for the first stamp.
  std::string list = latte::cache_stamp("first");
  for (const auto& [stem, ino] : modules_in(dir)) list += stem + "\n";
  FILE* f = std::fopen((dir / "partial.txt").c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fputs(list.c_str(), f);
  std::fclose(f);
  job.run(g, dir, latte::cache_stamp("second"));
  job.thread.join();
  EXPECT_EQ(job.written, 3);
  EXPECT_EQ(job.translated, 3);
  EXPECT_FALSE(sfs::exists(dir / "partial.txt"));
}

// A list of modules or a stamp that cannot be written leaves a complete
// cache unstamped, so every start builds it again: each run says so on
// standard error, naming the file.
TEST_F(Setup, UnwritableStampFilesAreReported) {
  const sfs::path dir = paths_.cache() / "shaders";
  for (const char* name : {"modules.txt", "version.txt"}) {
    SCOPED_TRACE(name);
    sfs::remove_all(dir);
    sfs::create_directories(dir);
    if (std::string(name) == "modules.txt") {
      ASSERT_TRUE(support::make_fifo(dir / name));
    } else {
      sfs::create_directories(dir / name / "inside");
    }
    support::FifoWatchdog watchdog(dir / name);
    for (int run = 0; run < 2; ++run) {
      testing::internal::CaptureStdout();
      testing::internal::CaptureStderr();
      const boot::SetupResult r = boot::run_setup(paths_, demo_game(), "");
      const std::string err = testing::internal::GetCapturedStderr();
      const std::string out = testing::internal::GetCapturedStdout();
      EXPECT_TRUE(r.game.has_value());
      EXPECT_NE(out.find("shaders: 2/2 ready in "), std::string::npos) << out;
      EXPECT_NE(err.find("shaders: can't write " + (dir / name).string() + ": "), std::string::npos) << err;
      EXPECT_FALSE(latte::cache_is_current(dir, latte::cache_stamp(demo_game().sha1)));
    }
    EXPECT_FALSE(watchdog.fired()) << "the build blocked on a FIFO";
  }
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
  // Once a stop is asked for, nothing more is read.
  std::atomic<bool> stop{false};
  latte::ContentReader stoppable = boot::content_reader(v, &stop);
  EXPECT_TRUE(stoppable.read("demo/hello.txt").has_value());
  stop = true;
  EXPECT_FALSE(stoppable.read("demo/hello.txt").has_value());
}

}  // namespace

namespace {

// Closing the window or choosing QUIT ends in the launcher's destructor: a
// shader job that runs then stops after the shaders in hand, and the next
// start translates only the rest. A suite of its own: the close may hide
// the window.
class LauncherClose : public boot::testing::WindowSuite {};

TEST_F(LauncherClose, ClosingWhileShadersArePreparedStopsTheJob) {
  constexpr int kShaders = 1500;
  const fs::GameImage g = many_shaders_game(dir_.path(), kShaders);
  const sfs::path dir = paths_.cache() / "shaders";
  {
    auto l = std::make_unique<boot::Launcher>(paths_, *presenter_, std::vector<sfs::path>{}, g, "",
                                              boot::Settings{}, true);
    ASSERT_TRUE(l->impl->job_running);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (l->impl->job.progress.done.load() == 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_GT(l->impl->job.progress.done.load(), 0);
    l.reset();  // the close
  }
  const std::map<std::string, ino_t> first = modules_in(dir);
  EXPECT_FALSE(first.empty());
  EXPECT_LT(first.size(), static_cast<std::size_t>(kShaders));
  EXPECT_FALSE(latte::cache_is_current(dir, latte::cache_stamp(g.sha1)));

  boot::Launcher again(paths_, *presenter_, {}, g, "", boot::Settings{}, true);
  ASSERT_TRUE(again.impl->job_running);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!again.ready_to_boot() && std::chrono::steady_clock::now() < until) {
    again.impl->last_draw = {};
    ASSERT_TRUE(again.frame({}));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(again.ready_to_boot());
  EXPECT_EQ(again.impl->error, "");
  EXPECT_EQ(again.impl->job.kept, static_cast<int>(first.size()));
  EXPECT_EQ(again.impl->job.translated, kShaders - static_cast<int>(first.size()));
  EXPECT_TRUE(latte::cache_is_current(dir, latte::cache_stamp(g.sha1)));
}

}  // namespace
