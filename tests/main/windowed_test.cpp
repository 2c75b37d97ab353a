// The program in a window (Xvfb, lavapipe, SDL's dummy audio), copied out of
// the development checkout so that it finds no checkout around it: the
// title screen without a game, and --play booting the demo title into the
// game by itself, both with the validation layer on.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace sfs = std::filesystem;

namespace {

std::string binary_dir() {
  const char* d = std::getenv("ZORV_BINARY_DIR");
  return d ? d : ".";
}

std::string slurp(const sfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

constexpr std::uint32_t kW = 1280, kH = 720;
constexpr std::size_t kBmpSize = 54 + std::size_t{kW} * kH * 4;

struct Pixel {
  int r, g, b;
};

struct Shot {
  std::string bytes;
  Pixel at(std::uint32_t x, std::uint32_t y) const {
    const std::size_t o = 54 + (static_cast<std::size_t>(kH - 1 - y) * kW + x) * 4;
    return {static_cast<unsigned char>(bytes[o + 2]), static_cast<unsigned char>(bytes[o + 1]),
            static_cast<unsigned char>(bytes[o])};
  }
  std::size_t lit() const {
    std::size_t n = 0;
    for (std::size_t o = 54; o + 3 < bytes.size(); o += 4) {
      if (static_cast<unsigned char>(bytes[o]) > 8 || static_cast<unsigned char>(bytes[o + 1]) > 8 ||
          static_cast<unsigned char>(bytes[o + 2]) > 8) {
        ++n;
      }
    }
    return n;
  }
};

class Windowed : public testing::Test {
 protected:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    ASSERT_TRUE(display && *display) << "no DISPLAY: window tests run under xvfb-run";
    dir_ = sfs::temp_directory_path() / ("zorv-windowed-" + std::to_string(getpid()) + "-" +
                                         testing::UnitTest::GetInstance()->current_test_info()->name());
    sfs::remove_all(dir_);
    sfs::create_directories(dir_);
    exe_ = dir_ / "zorv";
    sfs::copy_file(binary_dir() + "/main/zorv", exe_);
    data_ = dir_ / "data";
  }
  void TearDown() override { sfs::remove_all(dir_); }

  // Starts the copied program in dir_ with the arguments and extra
  // environment; standard output and error go to out.txt and err.txt.
  pid_t start(const std::vector<std::string>& args, const std::vector<std::string>& extra) {
    std::vector<std::string> env_store;
    for (char** e = environ; *e; ++e) env_store.emplace_back(*e);
    for (const char* x : {"SDL_AUDIO_DRIVER=dummy", "ZORV_VK_VALIDATION=1", "VK_LOADER_DEBUG=layer",
                          "VK_LAYER_ENABLES=VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT"}) {
      env_store.emplace_back(x);
    }
    for (const std::string& x : extra) env_store.push_back(x);
    std::vector<char*> envp;
    for (std::string& s : env_store) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_store = {exe_.string()};
    argv_store.insert(argv_store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& s : argv_store) argv.push_back(s.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, (dir_ / "out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, (dir_ / "err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, exe_.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
  }
  static int finish(pid_t pid) {
    int st = 0;
    if (waitpid(pid, &st, 0) != pid) return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  // Waits until the screenshot is written whole.
  static bool wait_for(const sfs::path& p, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      std::error_code ec;
      if (sfs::file_size(p, ec) == kBmpSize && !ec) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  void expect_no_validation_messages() {
    const std::string err = slurp(dir_ / "err.txt");
    for (const char* bad : {"Validation", "VUID-", "UNASSIGNED-", "SYNC-HAZARD"}) {
      EXPECT_EQ(err.find(bad), std::string::npos) << bad << " in:\n" << err;
    }
    EXPECT_NE(err.find("Insert instance layer \"VK_LAYER_KHRONOS_validation\""), std::string::npos);
  }

  sfs::path dir_, exe_, data_;
};

TEST_F(Windowed, WithoutAGameTheTitleScreenShowsAndClosingEndsWithZero) {
  const pid_t pid = start({"--data-dir", data_.string()}, {"ZORV_SHOT=1.5"});
  ASSERT_GT(pid, 0);
  const bool shot = wait_for(data_ / "shot_1.bmp", std::chrono::seconds(60));
  // The window is closed the way a desktop closes it: SDL turns the
  // termination request into a quit event.
  kill(pid, SIGTERM);
  EXPECT_EQ(finish(pid), 0) << slurp(dir_ / "err.txt");
  ASSERT_TRUE(shot) << slurp(dir_ / "out.txt") << slurp(dir_ / "err.txt");
  const Shot s{slurp(data_ / "shot_1.bmp")};
  EXPECT_GT(s.lit(), std::size_t{kW} * kH / 2);  // the backdrop fills the screen
  // The sky of the backdrop, bright and warm at the top right.
  const Pixel sky = s.at(kW - 4, 4);
  EXPECT_GT(sky.r, 150);
  EXPECT_GT(sky.r, sky.b + 60);
  const std::string out = slurp(dir_ / "out.txt");
  EXPECT_NE(out.find("Vulkan device: "), std::string::npos) << out;
  EXPECT_EQ(out.find("guest memory at"), std::string::npos) << out;  // nothing booted
  expect_no_validation_messages();
}

TEST_F(Windowed, PlayBootsTheInstalledDemoAndEntersTheGame) {
  const std::string wua = binary_dir() + "/demo-title/ZRVG_demo.wua";
  pid_t pid = start({"--install", "--data-dir", data_.string(), wua}, {});
  ASSERT_GT(pid, 0);
  ASSERT_EQ(finish(pid), 0) << slurp(dir_ / "err.txt");

  // A screenshot of the game, then SETTINGS brought up over it by the timed
  // toggle and a second screenshot.
  pid = start({"--play", "--data-dir", data_.string()},
              {"ZORV_DEMO=frames", "ZORV_SHOT=4,6", "ZORV_SETTINGS_AT=5", "ZORV_EXIT_AFTER_SECONDS=7"});
  ASSERT_GT(pid, 0);
  EXPECT_EQ(finish(pid), 0) << slurp(dir_ / "err.txt");
  const std::string out = slurp(dir_ / "out.txt");
  EXPECT_NE(out.find("calling __rpx_start (02E84370)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("ZORV_EXIT_AFTER_SECONDS reached after "), std::string::npos) << out;
  EXPECT_EQ(out.find("ZORV_EXIT_AFTER_SECONDS reached after 0 frames"), std::string::npos) << out;
  // The game is heard: the mix has an output stream.
  EXPECT_EQ(slurp(dir_ / "err.txt").find("running silent"), std::string::npos);

  ASSERT_EQ(sfs::file_size(data_ / "shot_4.bmp"), kBmpSize) << out;
  const Shot game{slurp(data_ / "shot_4.bmp")};
  EXPECT_GT(game.lit(), std::size_t{kW} * kH / 2);  // the demo's picture, not black
  const Pixel g = game.at(kW / 2, kH / 2);
  const Pixel corner = game.at(kW - 4, 4);
  EXPECT_LT(corner.r, 150) << "the title screen is still up";
  // One picture, no launcher drawn over it: the demo's green triangle in the
  // centre, its blue clear in the corner.
  EXPECT_EQ(g.r, corner.r);
  EXPECT_GT(g.g, 200);
  EXPECT_LT(g.b, 50);
  EXPECT_GT(corner.b, 200);

  ASSERT_EQ(sfs::file_size(data_ / "shot_6.bmp"), kBmpSize) << out;
  const Shot panel{slurp(data_ / "shot_6.bmp")};
  const Pixel d = panel.at(kW / 2, kH / 2);
  // Darker than the game: the panel's dimming over the game's picture, or,
  // when a slow machine kept the game from presenting for 250 ms, the black
  // frame the main loop puts under a visible overlay. Either way the toggle
  // brought the overlay up.
  EXPECT_LT(d.r + d.g + d.b, g.r + g.g + g.b);
  expect_no_validation_messages();
}

}  // namespace
