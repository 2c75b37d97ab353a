// The program zorv itself, run as a child process on the demo title's dump.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace sfs = std::filesystem;

namespace {

struct Result {
  std::string out, err;
  int status = -1;
};

std::string binary_dir() {
  const char* d = std::getenv("ZORV_BINARY_DIR");
  return d ? d : ".";
}
std::string demo(const char* what) { return binary_dir() + "/demo-title/" + what; }

std::string slurp(const sfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs zorv with the arguments and environment prefix; captures both streams.
Result run(const std::string& env, const std::string& args, const sfs::path& dir) {
  sfs::create_directories(dir);
  std::string cmd = "cd '" + dir.string() + "' && env SDL_AUDIO_DRIVER=dummy ZORV_DEMO= " + env + " '" +
                    binary_dir() + "/main/zorv' " + args + " > out.txt 2> err.txt";
  int st = std::system(cmd.c_str());
  Result r;
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.out = slurp(dir / "out.txt");
  r.err = slurp(dir / "err.txt");
  return r;
}

class Program : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = sfs::temp_directory_path() / ("zorv-program-" + std::to_string(getpid()) + "-" +
                                         testing::UnitTest::GetInstance()->current_test_info()->name());
    sfs::remove_all(dir_);
    sfs::create_directories(dir_);
    data_ = (dir_ / "data").string();
  }
  void TearDown() override { sfs::remove_all(dir_); }
  Result zorv(const std::string& env, const std::string& args) { return run(env, args, dir_); }
  sfs::path dir_;
  std::string data_;
};

TEST_F(Program, HeadlessWithoutAGame) {
  Result r = zorv("", "--headless --data-dir " + data_);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.rfind("data folder: " + data_ + "\n", 0), 0u) << r.out;
  EXPECT_EQ(r.err,
            "No game set up yet. Start without --headless to choose it, or run: zorv --install <.wua or game "
            "folder>\n");
}

TEST_F(Program, InstallRemembersTheGame) {
  Result r = zorv("", "--install --data-dir " + data_ + " " + demo("ZRVG_demo.wua"));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("installed: " + data_ + "/config.ini\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("game: base ZRVG_demo.wua: 000500001F7A2D00, update ZRVG_demo.wua: 0005000E1F7A2D00 (v32)\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(slurp(sfs::path(data_) / "config.ini").find("game="), std::string::npos);
  // The remembered game is found without arguments.
  r = zorv("ZORV_DEMO=report", "--headless --data-dir " + data_);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("calling __rpx_start (02E84370)\n"), std::string::npos) << r.out;
}

// Under a file-size limit smaller than the new config.ini, --install fails
// its write and says so with exit code 1, instead of being killed by
// SIGXFSZ; the old config.ini stays as it was.
TEST_F(Program, FileSizeLimitFailsTheWriteAndTheProgramGoesOn) {
  sfs::create_directories(data_);
  std::string old_config;
  for (int i = 0; i < 200; ++i) old_config += "unknown_key_" + std::to_string(i) + "=kept\n";
  std::ofstream(sfs::path(data_) / "config.ini", std::ios::binary) << old_config;
  // ulimit -f counts blocks of 512 or 1024 bytes by shell: the limit is
  // 1 or 2 KiB, above what the program prints and below the new file.
  const std::string cmd = "cd '" + dir_.string() + "' && ulimit -f 2 && env SDL_AUDIO_DRIVER=dummy ZORV_DEMO= '" +
                          binary_dir() + "/main/zorv' --install --data-dir " + data_ + " " + demo("ZRVG_demo.wua") +
                          " > out.txt 2> err.txt";
  const int st = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 1) << "128 + " << SIGXFSZ << ": killed by the limit\n" << slurp(dir_ / "err.txt");
  EXPECT_EQ(slurp(dir_ / "err.txt"), "cannot write " + data_ + "/config.ini\n");
  EXPECT_EQ(slurp(sfs::path(data_) / "config.ini"), old_config);
}

// The demo runs headless from the archive and from the title folders.
TEST_F(Program, DemoRunsHeadless) {
  for (const std::string& src : std::vector<std::string>{demo("ZRVG_demo.wua"), demo("base") + " " + demo("update")}) {
    Result r = zorv("", "--headless --data-dir " + data_ + " " + src);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    for (const char* line :
         {"  mapped .text      02000000-03196400\n", "calling __rpx_start (02E84370)\n",
          "[OSReport] zorv demo: __rpx_start\n", "[OSReport] zorv demo: thread running with 2 arguments\n",
          "[OSReport] zorv demo: thread returned 7\n",
          "[OSReport] zorv demo: read 37 bytes of content: Hello from the demo title's content.\n",
          "[OSReport] zorv demo: save read back: saved by the demo\n", "[OSReport] zorv demo: AX voice ",
          "[OSReport] zorv demo: 3 frames submitted\n", "[OSReport] zorv demo: done\n",
          "__rpx_start returned, r3=00000000\n"}) {
      EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    }
    EXPECT_NE(r.out.find("guest memory at 0x"), std::string::npos);
    // The shader records from the content were set for GX2.
    auto at = r.out.find("[OSReport] zorv demo: shaders set, vertex ");
    ASSERT_NE(at, std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("00000000", at), r.out.find("00000000", r.out.find("\n", at))) << "both records found";
    EXPECT_EQ(slurp(sfs::path(data_) / "save" / "80000001" / "demo.sav"), "saved by the demo");
  }
}

// The demo's TV picture: every frame clears its colour buffer to blue and
// copies it to the TV scan buffer. Through the renderer (with the validation
// layer and its synchronization checks on) the clear and the scan-out are
// GPU work and the frame dump reads the TV image back; without a Vulkan
// driver the same run makes the picture on the CPU, on guest memory.
TEST_F(Program, DemoTvPicture) {
  struct Case {
    char const* name;
    char const* env;
    bool gpu;
    char const* scan_out;  // the frame's scan-out line ends so
  };
  Case const cases[] = {
      {"renderer",
       "ZORV_VK_VALIDATION=1 VK_LAYER_ENABLES=VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT", true,
       " 1280x720 fmt 01A (GPU)\n"},
      {"CPU", "VK_ICD_FILENAMES=/dev/null", false, " 1280x720 fmt 01A tile 4 pitch 1280 swizzle D0000\n"},
  };
  for (Case const& k : cases) {
    SCOPED_TRACE(k.name);
    sfs::remove_all(dir_ / "build");
    sfs::create_directories(dir_ / "build");
    Result r = zorv(std::string(k.env) + " ZORV_DEMO=frames ZORV_EXIT_AFTER_FRAMES=3 ZORV_DUMP_FRAME=3",
                    "--headless --data-dir " + data_ + " " + demo("ZRVG_demo.wua"));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err.find("): running without a GPU\n") == std::string::npos, k.gpu) << r.err;
    EXPECT_EQ(r.out.find("Vulkan device: ") != std::string::npos, k.gpu) << r.out;
    for (char const* bad : {"Validation", "VUID-", "SYNC-"})
      EXPECT_EQ((r.out + r.err).find(bad), std::string::npos) << bad << "\n" << r.out << r.err;
    EXPECT_NE(r.out.find("[OSReport] zorv demo: TV colour buffer at "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("clears, 0 surface copies, "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("TV image 1280x720\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("dumped build/frame_3.bmp and build/frame_3_draws.txt\n"), std::string::npos) << r.out;
    std::string draws = slurp(dir_ / "build" / "frame_3_draws.txt");
    // Two draws a frame: the triangle and the same triangle indexed.
    EXPECT_EQ(draws.rfind("frame 3: 2 draws, TV image 1280x720\n", 0), 0u) << draws;
    for (auto [row, type] : {std::pair{0, 0u}, {1, 4u}}) {
      char head[64];
      std::snprintf(head, sizeof head, "\n%-3d %4u %5u %5u %4u %3u  ", row, 4u, 3u, 0u, 1u, type);
      EXPECT_NE(draws.find(head), std::string::npos) << head << draws;
    }
    EXPECT_NE(draws.find(") 1280x720 fmt 01A tile 4 -> (0.000 0.000 1.000 1.000)\n"), std::string::npos) << draws;
    EXPECT_NE(draws.find(k.scan_out), std::string::npos) << draws;
    std::string bmp = slurp(dir_ / "build" / "frame_3.bmp");
    ASSERT_EQ(bmp.size(), 54u + 1280 * 3 * 720);
    // BMP rows are bottom-up, pixels blue, green, red.
    auto pixel = [&](std::size_t x, std::size_t y) {
      std::size_t const at = 54 + ((719 - y) * 1280 + x) * 3;
      return std::string(bmp, at, 3);
    };
    std::string const blue("\xFF\0\0", 3), green("\0\xFF\0", 3);
    for (auto [x, y] : {std::pair{0, 0}, {1279, 0}, {0, 719}, {1279, 719}})
      EXPECT_EQ(pixel(x, y), blue) << x << "," << y;
    EXPECT_EQ(pixel(640, 360), k.gpu ? green : blue);
    if (k.gpu) {
      // The trace of the dumped frame and the exit report.
      EXPECT_NE(draws.find(" verts 0..2\n  attr sem 0: buf 0 ("), std::string::npos) << draws;
      EXPECT_NE(draws.find(" verts 0..2 indexed\n"), std::string::npos) << draws;
      EXPECT_NE(draws.find("  colour 0: image "), std::string::npos) << draws;
      EXPECT_NE(r.out.find("renderer: 6 draws, 0 skipped, 1 pipelines, 2 shaders, "), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find("\n  skipped "), std::string::npos) << r.out;
    }
  }
}

TEST_F(Program, ExitCodesAndLimits) {
  const std::string args = "--headless --data-dir " + data_ + " " + demo("ZRVG_demo.wua");
  Result r = zorv("ZORV_DEMO=return5", args);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("__rpx_start returned, r3=00000005\n"), std::string::npos) << r.out;
  r = zorv("ZORV_DEMO=exit3", args);
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.out.find("guest called exit(3)\n"), std::string::npos) << r.out;
  r = zorv("ZORV_DEMO=frames ZORV_EXIT_AFTER_FRAMES=3", args);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("ZORV_EXIT_AFTER_FRAMES reached after 3 frames (GX2SwapScanBuffers) in "), std::string::npos)
      << r.out;
  // Unlimited pacing: the count is still exact, and the value is read as
  // strtoul reads it (leading blanks and a sign, trailing text ignored).
  for (const char* limit : {"10", "' 10'", "+10", "10frames"}) {
    r = zorv(std::string("ZORV_DEMO=frames ZORV_FPS=max ZORV_EXIT_AFTER_FRAMES=") + limit, args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("ZORV_EXIT_AFTER_FRAMES reached after 10 frames (GX2SwapScanBuffers) in "), std::string::npos)
        << limit << ": " << r.out;
  }
  // The frame at the limit is dumped; none past it is.
  sfs::create_directories(dir_ / "build");
  r = zorv("ZORV_DEMO=frames ZORV_FPS=max ZORV_EXIT_AFTER_FRAMES=10 ZORV_DUMP_FRAME=10,11", args);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(sfs::exists(dir_ / "build" / "frame_10_draws.txt")) << r.out;
  EXPECT_FALSE(sfs::exists(dir_ / "build" / "frame_11_draws.txt")) << r.out;
  r = zorv("ZORV_DEMO=spin ZORV_EXIT_AFTER_SECONDS=1", args);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("ZORV_EXIT_AFTER_SECONDS reached after 0 frames (GX2SwapScanBuffers) in 1.0 s\n"),
            std::string::npos)
      << r.out;
}

// A play log and a snapshot file of a run that recorded nothing are gone at
// every end of the process: the game's return, its exit and an immediate
// end at a frame limit.
TEST_F(Program, EmptyResearchFilesAreNotLeftBehind) {
  const std::string args = "--headless --data-dir " + data_ + " " + demo("ZRVG_demo.wua");
  const std::string files = "ZORV_PLAY_LOG=play.log ZORV_MENU_SNAP=snap.bin ";
  for (const char* how : {"ZORV_DEMO=report", "ZORV_DEMO=exit3", "ZORV_DEMO=frames ZORV_EXIT_AFTER_FRAMES=2"}) {
    const Result r = zorv(files + how, args);
    EXPECT_NE(r.status, -1) << how;
    EXPECT_NE(r.out.find("play log: play.log\n"), std::string::npos) << how << ": " << r.out;
    EXPECT_FALSE(sfs::exists(dir_ / "play.log")) << how;
    EXPECT_FALSE(sfs::exists(dir_ / "snap.bin")) << how;
  }
}

TEST_F(Program, NoGpuStillRunsTheGame) {
  Result r = zorv("VK_ICD_FILENAMES=/dev/null ZORV_DEMO=report",
                  "--headless --data-dir " + data_ + " " + demo("ZRVG_demo.wua"));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.err.find("Vulkan init failed ("), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("): running without a GPU\n"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("__rpx_start returned, r3=00000000\n"), std::string::npos) << r.out;
}

// The guest main thread cannot start: the message, exit code 1, and the
// objects of the run destroyed in order (the renderer before the presenter
// whose device it uses) with validation on.
TEST_F(Program, GuestMainThreadThatCannotStart) {
  Result r = zorv("ZORV_VK_VALIDATION=1 LD_PRELOAD=" + binary_dir() + "/tests/main/libzorv_no_guest_thread.so",
                  "--headless --data-dir " + data_ + " " + demo("ZRVG_demo.wua"));
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("cannot start the guest main thread\n"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("Vulkan device: "), std::string::npos) << "the run had a device: " << r.out << r.err;
  EXPECT_EQ(r.out.find("calling __rpx_start"), std::string::npos);
  EXPECT_EQ((r.out + r.err).find("Validation"), std::string::npos) << r.out << r.err;
}

TEST_F(Program, BrokenDumpAndInstallWithoutAGame) {
  std::ofstream(dir_ / "junk.wua") << std::string(300, 'j');
  Result r = zorv("", "--headless --data-dir " + data_ + " " + (dir_ / "junk.wua").string());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("\"junk.wua\" is not a .wua archive, or not a game dump ("), std::string::npos) << r.err;
  r = zorv("", "--install --data-dir " + data_);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("No game set up yet."), std::string::npos);
}

}  // namespace
