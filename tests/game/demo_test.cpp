// The demo title's frame drives the frame wait and the text lookup through
// their dispatchers, in the bench and in the running program.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "game/hooks.h"
#include "hook_test.h"
#include "recomp/out/stand_in.h"
#include "recomp/out/translated.h"

namespace {

using zorv::bench::Guest;
using zorv::test::expect_in_child;
using zorv::test::fresh_guest;

constexpr std::uint32_t kLookup = 0x02141DE0u;
constexpr std::uint32_t kFrameWait = 0x02BBFD3Cu;
// The division gives 1035937.5 and the half tick is dropped, so each sleep is expected to be
// exactly 1035937 ticks.
constexpr std::uint32_t kTicksPerFrame = 1035937;  // 62156250 / 60

// Nothing empties these vectors; run_frames expects to start with both empty, so it may run only
// once per process.
std::vector<std::string> g_reports;
std::vector<std::uint64_t> g_sleeps;

void os_report(zorv::ppc::Context& ctx, std::uint8_t*) {
  Guest& g = Guest::get();
  std::string line = g.read_text(ctx.gpr[3]);
  // Replaces the first %s with the text at r4; other conversions would stay in the line as they
  // are.
  if (const auto at = line.find("%s"); at != std::string::npos) line.replace(at, 2, g.read_text(ctx.gpr[4]));
  g_reports.push_back(line);
}
void os_sleep_ticks(zorv::ppc::Context& ctx, std::uint8_t*) {
  // The 64-bit tick count arrives in two registers, high half in r3. It is widened before the
  // shift because shifting a 32-bit value by 32 is undefined.
  g_sleeps.push_back((std::uint64_t{ctx.gpr[3]} << 32) | ctx.gpr[4]);
}

// The demo's frame work on the bench, with the stand-in's own bodies of the
// two game functions behind the hooks.
void run_frames(bool own_pacing) {
  Guest& g = fresh_guest();
  zorv::ppc::register_import("coreinit.OSReport", os_report);
  zorv::ppc::register_import("coreinit.OSSleepTicks", os_sleep_ticks);
  zorv::bench::program(kLookup, zorv::recomp::stand_in_body<kLookup>);
  zorv::bench::program(kFrameWait, zorv::recomp::stand_in_body<kFrameWait>);
  zorv::game::register_frame_limit(own_pacing);
  // Capturing must begin before register_text_trace, since the registration itself prints the
  // "indices 20-20" line compared below.
  zorv::bench::CaptureStdout out;
  zorv::game::register_text_trace();
  for (std::uint32_t frame = 0; frame < 3; ++frame) {
    zorv::ppc::Context c = g.context();
    c.gpr[3] = frame;
    // Marks r31 and lr with known values; with the stack pointer they must come back unchanged
    // from the frame function.
    c.gpr[31] = 0xABC;
    c.lr = 0x02E84940u;
    sub_02E84D00(c, g.base());
    EXPECT_EQ(c.gpr[1], zorv::bench::kStackTop);
    EXPECT_EQ(c.gpr[31], 0xABCu);
    EXPECT_EQ(c.lr, 0x02E84940u);
  }
  // The lookup runs in all three frames, yet one report and one trace line are expected, so
  // repeats must stay silent.
  EXPECT_EQ(zorv::bench::count(kLookup), 3u);
  EXPECT_EQ(g_reports, std::vector<std::string>{"zorv demo: title text: Welcome to the demo title\n"});
  EXPECT_EQ(g_sleeps, std::vector<std::uint64_t>(own_pacing ? 0 : 3, kTicksPerFrame));
  EXPECT_EQ(zorv::bench::count(kFrameWait), own_pacing ? 0u : 3u);
  EXPECT_EQ(out.take(),
            "text trace: indices 20-20\n"
            "text: group 0x01 index 20 from 0x02E84D28: \"Welcome to the demo title\"\n");
}

TEST(DemoFrame, FetchesItsTextAndWaitsThroughTheHooks) {
  expect_in_child({{"ZORV_TRACE_TEXT", "20-20"}}, [] { run_frames(false); });
  expect_in_child({{"ZORV_TRACE_TEXT", "20-20"}}, [] { run_frames(true); });
}

TEST(DemoFrame, TextLookupAnswersFromTheDemosData) {
  Guest& g = fresh_guest();
  zorv::ppc::Context c = g.context();
  c.gpr[4] = 1;
  c.gpr[5] = 21;
  zorv::recomp::stand_in_body<kLookup>(c, g.base());
  // The text must lie in the half-open range 0x10010000 to 0x10018000; index 22 below has no text
  // and gives a null address.
  EXPECT_GE(c.gpr[3], 0x10010000u);
  EXPECT_LT(c.gpr[3], 0x10018000u) << "in the demo's .bss";
  EXPECT_EQ(g.read_text(c.gpr[3]), "Press A to start");
  c.gpr[5] = 22;
  zorv::recomp::stand_in_body<kLookup>(c, g.base());
  EXPECT_EQ(c.gpr[3], 0u);
}

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(DemoRun, TextTraceOfTheDemosLookupAndANormalEnd) {
  const char* bin = std::getenv("ZORV_BINARY_DIR");
  ASSERT_NE(bin, nullptr);
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("zorv-hooks-demo-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string cmd = "cd '" + dir.string() + "' && env SDL_AUDIO_DRIVER=dummy ZORV_DEMO= ZORV_TRACE_TEXT=15-25 '" +
                          bin + "/main/zorv' --headless --data-dir data '" + bin +
                          "/demo-title/ZRVG_demo.wua' > out.txt 2> err.txt";
  const int st = std::system(cmd.c_str());
  const std::string out = slurp(dir / "out.txt");
  const std::string err = slurp(dir / "err.txt");
  // The output is read first and the folder removed before the assertions, so a failing ASSERT
  // leaves no folder behind.
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0) << out << err;
  const std::string trace = "text: group 0x01 index 20 from 0x02E84D28: \"Welcome to the demo title\"\n";
  for (const std::string& line :
       {std::string("text trace: indices 15-25\n"), trace,
        std::string("[OSReport] zorv demo: title text: Welcome to the demo title\n"),
        std::string("[OSReport] zorv demo: 3 frames submitted\n"), std::string("[OSReport] zorv demo: done\n"),
        std::string("__rpx_start returned, r3=00000000\n")}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  }
  // The first and the last match coincide only when the line occurs once; the loop above has
  // already checked that it occurs.
  EXPECT_EQ(out.find(trace), out.rfind(trace)) << "one line for the three frames";
  EXPECT_LT(out.find("text trace: indices"), out.find("calling __rpx_start")) << "registered at start-up";
}

}  // namespace
