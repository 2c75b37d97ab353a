// Timed actions, the import trace and its summary, and the exit report of
// guest words.
#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "boot/paths.h"
#include "core/guest_memory.h"
#include "gfx/vk/presenter.h"
#include "gfx/vk/presenter_impl.h"
#include "main/diagnostics.h"
#include "os/runtime.h"
#include "ppc/guest.h"

using namespace zorv;

namespace {

// The variable only has to exist while the Timed constructor runs, which reads and parses it. It
// is removed again so that no later test sees it, and the result is the parsed list in the order
// Timed keeps it.
std::vector<double> schedule(const char* value) {
  setenv("ZORV_TEST_SCHEDULE", value, 1);
  Timed t("ZORV_TEST_SCHEDULE");
  unsetenv("ZORV_TEST_SCHEDULE");
  return t.times;
}

TEST(Timed, ParsesSeparatedNumbers) {
  using V = std::vector<double>;
  EXPECT_EQ(schedule("5,10.5,20"), (V{5, 10.5, 20}));
  EXPECT_EQ(schedule("5 10.5 20"), (V{5, 10.5, 20}));
  // Entries come out in ascending order whatever order they were written in, and duplicates stay,
  // as the two zeros below show.
  EXPECT_EQ(schedule("20,5"), (V{5, 20}));
  // Text that is not a number ends the parse, so the 9 after it is lost. A nan or inf does parse
  // as a number, so only that entry goes and the 2 behind it survives.
  EXPECT_EQ(schedule("5,x,9"), (V{5}));
  EXPECT_EQ(schedule("0,0,-1,0.1"), (V{-1, 0, 0, 0.1}));
  EXPECT_EQ(schedule("1,nan,inf,2"), (V{1, 2})) << "non-finite entries are dropped";
  EXPECT_EQ(schedule(""), V{});
  Timed unset("ZORV_TEST_NOT_SET_ANYWHERE");
  EXPECT_TRUE(unset.times.empty());
}

// ZORV_SHOT=0,0,-1,0.1: one entry per call, the negative one used up without
// a screenshot, in sorted order; the paths go to the presenter's capture.
TEST(TimedActions, ScreenshotsInOrder) {
  setenv("ZORV_SHOT", "0,0,-1,0.1", 1);
  shot_schedule() = Timed("ZORV_SHOT");
  unsetenv("ZORV_SHOT");
  gfx::Presenter p;
  boot::AppPaths paths;
  paths.data = "/data";
  std::vector<std::string> got;
  auto step = [&] {
    // Cleared before each call, so a call that captures nothing records "" and not the path left
    // by the call before.
    p.impl->capture_path.clear();
    timed_actions(p, paths);
    got.push_back(p.impl->capture_path);
  };
  step();  // -1: used up, nothing captured
  step();  // 0
  step();  // 0
  // 120 ms is more than the 0.1 s of the last entry, so that entry is due by the fourth call.
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  step();  // 0.1
  step();  // nothing left
  EXPECT_EQ(got, (std::vector<std::string>{"", "/data/shot_0.bmp", "/data/shot_0.bmp", "/data/shot_0.bmp", ""}));
}

// The file name takes the whole seconds of the entry, cut and not rounded: 0.7 gives shot_0, where
// rounding would give shot_1. With paths.repo set the picture goes to its build folder instead of
// the data folder.
TEST(TimedActions, CheckoutBuildFolderAndTruncatedNames) {
  // The block runs in a child process, so its schedule and environment never reach the other
  // tests; the exit code carries the verdict. After 750 ms both entries are due, yet each call
  // uses up one, hence two calls.
  EXPECT_EXIT(
      {
        setenv("ZORV_SHOT", "0.7,0.0", 1);
        shot_schedule() = Timed("ZORV_SHOT");
        gfx::Presenter p;
        boot::AppPaths paths;
        paths.data = "/data";
        paths.repo = "/repo";
        std::this_thread::sleep_for(std::chrono::milliseconds(750));
        timed_actions(p, paths);
        std::string a = p.impl->capture_path;
        timed_actions(p, paths);
        std::string b = p.impl->capture_path;
        std::exit(a == "/repo/build/shot_0.bmp" && b == "/repo/build/shot_0.bmp" ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(DumpKey, ArmedOnlyByALeadingOne) {
  // Only the first character decides: "10" arms the key, while the blank in " 1" is not skipped.
  // Null must be accepted, since getenv returns it for an unset variable.
  struct Case {
    const char* value;  // null: unset
    bool armed;
  } cases[] = {{"1", true}, {"10", true}, {"0", false}, {"yes", false}, {"", false}, {" 1", false}, {nullptr, false}};
  for (const Case& k : cases) EXPECT_EQ(dump_key_armed(k.value), k.armed) << (k.value ? k.value : "(unset)");
  // The key's state is what the variable said when the program started.
  EXPECT_EQ(g_dump_key, dump_key_armed(std::getenv("ZORV_DUMP_KEY")));
}

// Imports called while tracing from several threads: three lines per name,
// the counts add up, and the summary is sorted by count, then by name in
// descending order.
TEST(ImportTrace, LinesAndSummary) {
  os::rt().trace = true;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  std::vector<std::thread> ts;
  // Four threads make 4 x 25 = 100, 4 x 5 = 20 and three times 4 x 1 = 4 calls. The gx2 total is
  // 20 + 4 = 24.
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([] {
      for (int i = 0; i < 25; ++i) trace_import("coreinit.OSGetTime");
      for (int i = 0; i < 5; ++i) trace_import("gx2.GX2DrawEx");
      trace_import("gx2.GX2Init");
      trace_import("audio.b");
      trace_import("audio.a");
    });
  }
  // All threads must be done before the summary, or the counts could still grow.
  for (auto& t : ts) t.join();
  print_import_summary();
  std::string err = testing::internal::GetCapturedStderr();
  std::string out = testing::internal::GetCapturedStdout();
  os::rt().trace = false;
  auto count = [&](const std::string& needle) {
    std::size_t n = 0;
    for (std::size_t at = err.find(needle); at != std::string::npos; at = err.find(needle, at + 1)) ++n;
    return n;
  };
  // The newline in the search text leaves out the third line, which carries the suffix and is
  // counted on its own. The searches without a newline below match all three.
  EXPECT_EQ(count("[import f0] coreinit.OSGetTime\n"), 2u);
  EXPECT_EQ(count("[import f0] coreinit.OSGetTime (further calls not shown)\n"), 1u);
  EXPECT_EQ(count("[import f0] gx2.GX2DrawEx"), 3u);
  EXPECT_EQ(count("[import f0] gx2.GX2Init"), 3u);
  EXPECT_EQ(count("\n"), 15u) << "three lines for each of five names";
  EXPECT_EQ(out,
            "import calls: 5 distinct\ngx2 calls: 24\n"
            "         100 coreinit.OSGetTime\n"
            "          20 gx2.GX2DrawEx\n"
            "           4 gx2.GX2Init\n"
            "           4 audio.b\n"
            "           4 audio.a\n");
  // Tracing off: the summary prints nothing.
  testing::internal::CaptureStdout();
  print_import_summary();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(Peek, AddressAndSearchForms) {
  core::GuestMemory mem;
  // Commits 01000000 to 01001FFF. Offset 4 from the word at 01001FFC is therefore 01002000, just
  // outside, and has to print as zero instead of faulting.
  ASSERT_TRUE(mem.commit(0x01000000, 0x2000));
  ppc::store32(mem.base, 0x01000000, 0xCAFEF00D);
  ppc::store32(mem.base, 0x01000004, 0x11111111);
  ppc::store32(mem.base, 0x01001FFC, 0xCAFEF00D);  // last word of the second page
  // With "@" the value is an address, and one that does not parse counts as 0. Without it the
  // value is a word to search for, with one output line per place found. Offsets after the colon
  // choose the words printed.
  struct Case {
    const char* value;
    const char* out;
  } cases[] = {
      {"@1000000:0,4", "peek 01000000: +0=CAFEF00D +4=11111111\n"},
      {"@1001FFC:0,4", "peek 01001FFC: +0=CAFEF00D +4=00000000\n"},  // next page not committed
      {"@", "peek 00000000:\n"},
      {"@zz:4", "peek 00000000: +4=00000000\n"},
      {"CAFEF00D", "peek 01000000:\npeek 01001FFC:\n"},
      {"CAFEF00D:4", "peek 01000000: +4=11111111\npeek 01001FFC: +4=00000000\n"},
  };
  for (const Case& k : cases) {
    // peek_objects reads the variable anew on each call, so one process can go through all the
    // forms.
    setenv("ZORV_PEEK", k.value, 1);
    testing::internal::CaptureStdout();
    peek_objects(mem);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), k.out) << k.value;
  }
  unsetenv("ZORV_PEEK");
  testing::internal::CaptureStdout();
  peek_objects(mem);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(Profiler, ThreadNamesAreCutAndAscii) {
  std::string got1, got2;
  // A thread of its own takes the names, so the test runner's thread keeps its name.
  std::thread t([&] {
    char b[32];
    profiler::name_this_thread(L"host main (window events)");
    pthread_getname_np(pthread_self(), b, sizeof b);
    got1 = b;
    profiler::name_this_thread(L"gu\u00e9st \u4e2d");
    pthread_getname_np(pthread_self(), b, sizeof b);
    got2 = b;
  });
  t.join();
  // Linux holds 15 characters and a terminating zero for a thread name, so the text ends after
  // "wind". Below, each non-ASCII character becomes one question mark.
  EXPECT_EQ(got1, "host main (wind");
  EXPECT_EQ(got2, "gu?st ?");
  EXPECT_FALSE(profiler::running());
}

}  // namespace
