// The vignette on the demo title's headless run: the dumped frame picture
// (a blue TV picture) has darker corners with ZORV_VIGNETTE=1 than without,
// the centre stays, and the validation layer with its synchronization
// checks reports nothing.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

namespace sfs = std::filesystem;

std::string slurp(sfs::path const& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs the demo's frames headless and returns the dump of frame 3 (a 24-bit
// BMP), empty when the run failed; out holds both streams.
std::string frame_3(char const* env, std::string& out) {
  char const* bin = std::getenv("ZORV_BINARY_DIR");
  if (bin == nullptr) return {};
  sfs::path const dir = sfs::temp_directory_path() / ("zorv-fx-demo-" + std::to_string(getpid()));
  sfs::remove_all(dir);
  sfs::create_directories(dir / "build");
  std::string const cmd =
      "cd '" + dir.string() +
      "' && env SDL_AUDIO_DRIVER=dummy ZORV_VK_VALIDATION=1 "
      "VK_LAYER_ENABLES=VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT ZORV_DEMO=frames "
      "ZORV_EXIT_AFTER_FRAMES=3 ZORV_DUMP_FRAME=3 " +
      env + " '" + bin + "/main/zorv' --headless --data-dir data '" + bin +
      "/demo-title/ZRVG_demo.wua' > out.txt 2>&1";
  int const st = std::system(cmd.c_str());
  out = slurp(dir / "out.txt");
  std::string bmp = slurp(dir / "build" / "frame_3.bmp");
  sfs::remove_all(dir);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) return {};
  return bmp;
}

// Blue of the pixel (x, y) from the top of a bottom-up 1280x720 BMP.
int blue(std::string const& bmp, std::size_t x, std::size_t y) {
  return static_cast<unsigned char>(bmp[54 + ((719 - y) * 1280 + x) * 3]);
}

TEST(EffectsDemo, VignetteDarkensTheDumpedFramesCorners) {
  std::string out_plain, out_vignette;
  std::string const plain = frame_3("ZORV_VIGNETTE=", out_plain);
  std::string const vignetted = frame_3("ZORV_VIGNETTE=1", out_vignette);
  ASSERT_EQ(plain.size(), 54u + 1280 * 3 * 720) << out_plain;
  ASSERT_EQ(vignetted.size(), plain.size()) << out_vignette;
  for (std::string const* out : {&out_plain, &out_vignette})
    for (char const* bad : {"Validation", "VUID-", "SYNC-"}) EXPECT_EQ(out->find(bad), std::string::npos) << *out;
  EXPECT_NEAR(blue(vignetted, 640, 360), blue(plain, 640, 360), 1);
  for (auto [x, y] : {std::pair<std::size_t, std::size_t>{0, 0}, {1279, 0}, {0, 719}, {1279, 719}})
    EXPECT_LT(blue(vignetted, x, y) + 60, blue(plain, x, y)) << x << "," << y;
}

}  // namespace
