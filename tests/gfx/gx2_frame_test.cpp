// Frame end: presentation choice, frame dumps and their files, the frame
// limit, pacing and the swap calls.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include "tests/gfx/gx2_env_test.h"
#include "tests/support/hostile_files.h"

namespace zorv::test {
namespace {

namespace fs = std::filesystem;
namespace d = gfx::detail;

constexpr char kHeader[] =
    "#  mode count first inst idx  vs        vs_prog/size        ps        ps_prog/size        fetch     color0    "
    "depth     tex0      ntex attribs   viewport";

// Returns an empty string for a file that cannot be opened, so a missing dump shows up as a wrong
// line count or size in the caller.
std::string read_file(fs::path const& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A newline at the end of the text adds no empty last line, so the counts checked below are those
// of written lines.
std::vector<std::string> lines(std::string const& text) {
  std::vector<std::string> out;
  std::stringstream s(text);
  for (std::string l; std::getline(s, l);) out.push_back(l);
  return out;
}

// A fresh temporary folder holding an empty build/ folder.
fs::path temp_folder(std::string const& name, bool with_build = true) {
  // The process id keeps test programs running side by side apart, and remove_all clears what an
  // earlier run with the same id left.
  fs::path dir = fs::temp_directory_path() / ("zorv_gx2_" + std::to_string(getpid()) + "_" + name);
  fs::remove_all(dir);
  fs::create_directories(with_build ? dir / "build" : dir);
  return dir;
}

// Runs body in the working folder dir and returns there.
void in_folder(fs::path const& dir, std::function<void()> const& body) {
  // The dump paths are relative ("build/frame_N"), so the working folder decides where they land.
  // It belongs to the whole process. A failed ASSERT inside body returns from body alone, so the
  // old folder is still restored.
  fs::path old = fs::current_path();
  fs::current_path(dir);
  body();
  fs::current_path(old);
}

// Runs body in a child process with standard output going to out; returns the
// exit code.
int run_child(fs::path const& out, std::function<void()> const& body) {
  // Text still buffered at the fork would be in both processes and be written twice.
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Exit code 90 tells a failed open of the output file from a body that ran.
    if (fd < 0) _exit(90);
    // Replacing descriptor 1 sends everything printed through stdout to the file, whichever code
    // prints it.
    dup2(fd, 1);
    body();
    // _exit does not flush stdio, so the text must be pushed out first. _exit is used so that the
    // child runs none of the exit handlers and static destructors it shares with the test program.
    std::fflush(stdout);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal has no exit code and gives -1, so a crash in body fails the caller's
  // check for 0.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Sets or, for nullptr, unsets ZORV_FPS and has the front end read its frame variables again. The
// tests also call it after changing ZORV_DUMP_FRAME or ZORV_WATCH_TARGETS, which take effect
// through the same read. The capture swallows the pacing line.
void set_pacing(char const* fps) {
  if (fps == nullptr) {
    unsetenv("ZORV_FPS");
  } else {
    setenv("ZORV_FPS", fps, 1);
  }
  testing::internal::CaptureStdout();
  d::read_frame_environment(os::rt());
  testing::internal::GetCapturedStdout();
}

// gx2_env registers the imports once per process, so a first registration with ZORV_DUMP_FRAME
// already set is played in a child. Failed expectations in the child would not reach the parent,
// so the checks are made here on its output and files.
TEST(Gx2FrameDump, FrameTwoOfAFreshRun) {
  gx2_env(false);
  fs::path dir = temp_folder("fresh");
  fs::path out = dir / "stdout.txt";
  int code = run_child(out, [&] {
    fs::current_path(dir);
    setenv("ZORV_FPS", "max", 1);
    setenv("ZORV_DUMP_FRAME", "2", 1);
    // The child inherits the counters and state earlier tests left, so they are zeroed: frame 2
    // must be the second swap, and the zeros show up in the draw row below.
    os::rt().frame_count = 0;
    d::g_dump_frames.clear();
    d::g_frame_draws.clear();
    d::g_frame_events.clear();
    d::g_tv_image.clear();
    d::g_tv_w = d::g_tv_h = 0;
    d::g_vs = d::g_ps = d::g_fs = d::g_depth_buffer = d::g_attribs = 0;
    std::fill(std::begin(d::g_color), std::end(d::g_color), 0u);
    std::fill(std::begin(d::g_tex), std::end(d::g_tex), 0u);
    gfx::register_gx2(os::rt());
    // Frames 1 and 3 are run as well, to show that the frame asked for is the only one dumped.
    for (int frame = 0; frame < 3; ++frame) {
      call_f("gx2.GX2SetViewport", {}, {0, 0, 1280, 720, 0, 1});
      call("gx2.GX2DrawEx", {4, 3, 0, 1});
      call("gx2.GX2SwapScanBuffers", {});
    }
  });
  ASSERT_EQ(code, 0);
  std::string printed = read_file(out);
  EXPECT_NE(printed.find("frame pacing: unlimited\n"), std::string::npos) << printed;
  EXPECT_NE(printed.find("dumped build/frame_2.bmp and build/frame_2_draws.txt\n"), std::string::npos) << printed;
  auto text = lines(read_file(dir / "build/frame_2_draws.txt"));
  // The four lines are the summary, one trace line per draw, the column header and one row per
  // draw.
  ASSERT_EQ(text.size(), 4u);
  EXPECT_EQ(text[0], "frame 2: 1 draws, TV image 0x0");
  EXPECT_EQ(text[1], "draw 0");
  EXPECT_EQ(text[2], kHeader);
  EXPECT_EQ(std::string(kHeader).size() + 1, 154u);
  EXPECT_EQ(text[3],
            "0      4     3     0    1   0  00000000  00000000/0       00000000  00000000/0       00000000  00000000  "
            "00000000  00000000     0 00000000  0,0 1280x720");
  // Without a renderer or a CPU scan-out there is no picture to write.
  EXPECT_FALSE(fs::exists(dir / "build/frame_2.bmp"));
  EXPECT_FALSE(fs::exists(dir / "build/frame_1_draws.txt"));
  EXPECT_FALSE(fs::exists(dir / "build/frame_3_draws.txt"));
  fs::remove_all(dir);
}

TEST(Gx2FrameDump, RendererPictureTraceAndSchedule) {
  MockRenderer* mock = gx2_env();
  mock->gpu_image = true;
  mock->tv_w = 2;
  mock->tv_h = 2;
  // Two rows of two RGBA pixels: bytes 1 to 8 are the top row, 9 to 16 the bottom row.
  mock->tv = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  fs::path dir = temp_folder("renderer");
  // The next swap ends frame n + 1. The dump is set for n + 2, because the renderer's trace has to
  // be switched on before the dumped frame's first draw.
  std::uint32_t n = os::rt().frame_count;
  std::string printed;
  in_folder(dir, [&] {
    gfx::dump_next_frame();  // frame n + 2
    call("gx2.GX2SwapScanBuffers", {});
    EXPECT_TRUE(mock->tracing);  // armed at the end of the frame before
    // The text is set while frame n + 2 is open and is taken at its end, so it must appear between
    // the trace lines and the header of that dump.
    mock->trace_text = "renderer trace line\n";
    call("gx2.GX2DrawEx", {4, 3, 0, 1});
    call("gx2.GX2DrawEx", {4, 6, 0, 1});
    testing::internal::CaptureStdout();
    call("gx2.GX2SwapScanBuffers", {});
    printed = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(mock->tracing);
    // Ends frame n + 3, which must leave no file.
    call("gx2.GX2SwapScanBuffers", {});
  });
  std::string base = "build/frame_" + std::to_string(n + 2);
  EXPECT_EQ(printed, "dumped " + base + ".bmp and " + base + "_draws.txt\n");
  // Three swaps, one read-back: the picture is fetched for the dumped frame alone.
  EXPECT_EQ(mock->count("read_tv"), 1u);
  auto text = lines(read_file(dir / (base + "_draws.txt")));
  ASSERT_EQ(text.size(), 7u);
  EXPECT_EQ(text[0], "frame " + std::to_string(n + 2) + ": 2 draws, TV image 2x2");
  EXPECT_EQ(text[1], "draw 0");
  EXPECT_EQ(text[2], "draw 1");
  EXPECT_EQ(text[3], "renderer trace line");
  EXPECT_EQ(text[4], kHeader);
  EXPECT_EQ(text[6].substr(0, 16), "1      4     6  ");
  std::string bmp = read_file(dir / (base + ".bmp"));
  // A 54-byte header and two rows: 2 pixels of 3 bytes are 6, padded to 8.
  ASSERT_EQ(bmp.size(), 54u + 2 * 8);
  // Bottom row first, blue-green-red, rows padded to 4 bytes.
  EXPECT_EQ(bmp.substr(54, 8), std::string("\x0B\x0A\x09\x0F\x0E\x0D\x00\x00", 8));
  // The top row comes last, and the alpha bytes 4 and 8 are dropped.
  EXPECT_EQ(bmp.substr(62, 8), std::string("\x03\x02\x01\x07\x06\x05\x00\x00", 8));
  EXPECT_FALSE(fs::exists(dir / ("build/frame_" + std::to_string(n + 1) + "_draws.txt")));
  EXPECT_FALSE(fs::exists(dir / ("build/frame_" + std::to_string(n + 3) + "_draws.txt")));

  // A short read-back is not used: the old picture stays.
  mock->tv.resize(4);
  // The renderer now claims 100x2 pixels, which would be 800 bytes, but hands over 4.
  mock->tv_w = 100;
  // Three swaps have passed, so the count is n + 3 and the frame dumped is n + 5.
  gfx::dump_frames(1, 0);
  in_folder(dir, [&] {
    testing::internal::CaptureStdout();
    call("gx2.GX2SwapScanBuffers", {});
    call("gx2.GX2SwapScanBuffers", {});
    testing::internal::GetCapturedStdout();
  });
  text = lines(read_file(dir / ("build/frame_" + std::to_string(n + 5) + "_draws.txt")));
  ASSERT_FALSE(text.empty());
  // The size is still that of the picture read back for frame n + 2, not 100x2.
  EXPECT_EQ(text[0], "frame " + std::to_string(n + 5) + ": 0 draws, TV image 2x2");
  ASSERT_EQ(text.size(), 2u);  // a frame without draws: first line and header
  EXPECT_EQ(text[1], kHeader);
  fs::remove_all(dir);
}

// What may stand where a dump goes: FIFOs are left alone without blocking
// the guest thread, links are replaced instead of written through, and a
// full disk leaves no empty or cut file and no "dumped" line.
TEST(Gx2FrameDump, FifosLinksAndAFullDisk) {
  MockRenderer* mock = gx2_env();
  mock->gpu_image = true;
  mock->tv_w = 8;
  mock->tv_h = 8;
  mock->tv = std::vector<std::uint8_t>(8 * 8 * 4, 7);
  fs::path dir = temp_folder("hostile");
  fs::path const outside = dir / "outside.txt";
  std::ofstream(outside) << "precious";
  struct Dump {
    std::string base, out, err;
  };
  // Dumps the next frame but one, with prepare(base) run first.
  auto dump = [&](std::function<void(fs::path const&)> const& prepare, rlim_t size_limit = RLIM_INFINITY) {
    Dump got;
    // Worked out before any swap, since the count moves with each one: the first swap below arms
    // the dump and the second writes it.
    got.base = "build/frame_" + std::to_string(os::rt().frame_count + 2);
    // The callback gets the absolute path because it runs outside in_folder, while got.base stays
    // relative, as the messages print it.
    prepare(dir / got.base);
    in_folder(dir, [&] {
      gfx::dump_next_frame();
      call("gx2.GX2SwapScanBuffers", {});
      testing::internal::CaptureStdout();
      testing::internal::CaptureStderr();
      {
        // The limit lives for this one swap; it has to be gone before the captured output is read
        // and the next case writes its files.
        std::optional<support::FileSizeLimit> full;
        if (size_limit != RLIM_INFINITY) full.emplace(size_limit);
        call("gx2.GX2SwapScanBuffers", {});
      }
      got.out = testing::internal::GetCapturedStdout();
      got.err = testing::internal::GetCapturedStderr();
    });
    return got;
  };
  // The parameter is a copy, so the caller's base is unchanged. += appends to the file name, where
  // / would start a new path component.
  auto with = [](fs::path base, char const* suffix) { return base += suffix; };

  {
    // Declared outside the callback so that the watchdogs are still there during the swap and can
    // be asked afterwards. They are created in the callback, after the FIFOs they are given.
    std::unique_ptr<support::FifoWatchdog> bmp, draws;
    Dump const got = dump([&](fs::path const& base) {
      ASSERT_TRUE(support::make_fifo(with(base, ".bmp")));
      ASSERT_TRUE(support::make_fifo(with(base, "_draws.txt")));
      bmp = std::make_unique<support::FifoWatchdog>(with(base, ".bmp"));
      draws = std::make_unique<support::FifoWatchdog>(with(base, "_draws.txt"));
    });
    EXPECT_FALSE(bmp->fired()) << "the picture's writer blocked on a FIFO";
    EXPECT_FALSE(draws->fired()) << "the draws file's writer blocked on a FIFO";
    // With neither file written there is no "dumped" line at all; the errors come in the order
    // picture, then draws.
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, "frame dump: cannot write " + got.base + ".bmp\nframe dump: cannot write " + got.base +
                           "_draws.txt\n");
    // The FIFOs must still be there: a writer that put a new file in their place would fail here.
    EXPECT_TRUE(fs::is_fifo(dir / (got.base + ".bmp")));
    EXPECT_TRUE(fs::is_fifo(dir / (got.base + "_draws.txt")));
  }
  {
    // Only the picture fails: the draws file is dumped and named alone.
    std::unique_ptr<support::FifoWatchdog> bmp;
    Dump const got = dump([&](fs::path const& base) {
      ASSERT_TRUE(support::make_fifo(with(base, ".bmp")));
      bmp = std::make_unique<support::FifoWatchdog>(with(base, ".bmp"));
    });
    EXPECT_FALSE(bmp->fired()) << "the picture's writer blocked on a FIFO";
    EXPECT_EQ(got.out, "dumped " + got.base + "_draws.txt\n");
    EXPECT_EQ(got.err, "frame dump: cannot write " + got.base + ".bmp\n");
    EXPECT_TRUE(fs::is_fifo(dir / (got.base + ".bmp")));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / (got.base + "_draws.txt"))));
  }
  {
    Dump const got = dump([&](fs::path const& base) {
      fs::create_symlink(outside, with(base, ".bmp"));
      fs::create_symlink(outside, with(base, "_draws.txt"));
    });
    // A link in the way is no failure: both files count as dumped, under their usual names.
    EXPECT_EQ(got.out, "dumped " + got.base + ".bmp and " + got.base + "_draws.txt\n");
    EXPECT_EQ(read_file(outside), "precious");
    // symlink_status does not follow links, so a regular file here means that the link itself was
    // replaced.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / (got.base + ".bmp"))));
    // 8 pixels of 3 bytes make 24, already a multiple of 4, so these rows have no padding.
    EXPECT_EQ(read_file(dir / (got.base + ".bmp")).size(), 54u + 8 * 24);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / (got.base + "_draws.txt"))));
  }
  {
    // Room for the captured error line, not for either file.
    Dump const got = dump([](fs::path const&) {}, 128);
    // The picture needs 246 bytes and the column header alone 153, so both files pass the limit of
    // 128 bytes, while the two error lines together stay below it.
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, "frame dump: cannot write " + got.base + ".bmp\nframe dump: cannot write " + got.base +
                           "_draws.txt\n");
    // What was written before the limit was hit must be gone too, not left behind as a cut file.
    EXPECT_FALSE(fs::exists(dir / (got.base + ".bmp")));
    EXPECT_FALSE(fs::exists(dir / (got.base + "_draws.txt")));
  }
  fs::remove_all(dir);
  // The read-back became the CPU picture; later tests start without one.
  d::g_tv_image.clear();
  d::g_tv_w = d::g_tv_h = 0;
}

TEST(Gx2FrameDump, RenderTargetDumpAndWatches) {
  MockRenderer* mock = gx2_env();
  fs::path dir = temp_folder("target");
  mock->target_address = 0x40000000;
  std::string printed;
  in_folder(dir, [&] {
    // The variable is changed again below with no new read of the environment, so its value has to
    // be looked up at each dump. It is hexadecimal with or without 0x.
    setenv("ZORV_DUMP_TARGET", "40000000", 1);
    gfx::dump_frames(2, 1);  // frame count + 2 and + 3
    // This swap ends the frame before the first dumped one and writes nothing.
    call("gx2.GX2SwapScanBuffers", {});
    testing::internal::CaptureStdout();
    call("gx2.GX2SwapScanBuffers", {});
    setenv("ZORV_DUMP_TARGET", "0x41000000", 1);  // no such target: nothing
    call("gx2.GX2SwapScanBuffers", {});
    printed = testing::internal::GetCapturedStdout();
    unsetenv("ZORV_DUMP_TARGET");
  });
  EXPECT_NE(printed.find("dumped build/target_40000000.bmp\n"), std::string::npos) << printed;
  EXPECT_EQ(printed.find("target_41000000"), std::string::npos) << printed;
  // One request for each of the two dumped frames; the second is refused by the mock, which knows
  // a single address.
  EXPECT_EQ(mock->count("read_target"), 2u);
  // The 1x1 picture has one row of 3 bytes, padded to 4.
  EXPECT_EQ(read_file(dir / "build/target_40000000.bmp").size(), 54u + 4);
  fs::remove_all(dir);

  // Render-target watches only with ZORV_WATCH_TARGETS.
  call("gx2.GX2SwapScanBuffers", {});
  EXPECT_EQ(mock->range_queries.load(), 0);
  // An empty value is enough: the variable being set turns the watches on, not what it holds.
  setenv("ZORV_WATCH_TARGETS", "", 1);
  set_pacing("max");
  call("gx2.GX2SwapScanBuffers", {});
  EXPECT_EQ(mock->range_queries.load(), 1);
  // Unsetting alone changes nothing until the variables are read again, and later tests expect no
  // watches.
  unsetenv("ZORV_WATCH_TARGETS");
  set_pacing("max");
}

// There is no renderer and so no picture, which leaves the draws file as the one write that can
// fail and the one error line expected.
TEST(Gx2FrameDump, UnwritableFolderAndFrameList) {
  gx2_env(false);
  fs::path dir = temp_folder("nobuild", false);
  std::string err;
  in_folder(dir, [&] {
    gfx::dump_next_frame();
    call("gx2.GX2SwapScanBuffers", {});
    // The arming swap is done, so the dumped frame is the next one: count + 1 here, where it was
    // count + 2 before.
    std::uint32_t target = os::rt().frame_count + 1;
    testing::internal::CaptureStderr();
    call("gx2.GX2SwapScanBuffers", {});
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "frame dump: cannot write build/frame_" + std::to_string(target) + "_draws.txt\n");
  });
  fs::remove_all(dir);

  // Frame numbers around four thousand million are never reached by the swaps of these tests, so
  // nothing is dumped for them. One separator is skipped after each number, whatever it is: the
  // space in the third text works like a comma, and the second comma in the second text ends the
  // reading.
  struct Case {
    char const* text;
    std::vector<std::uint32_t> expect;
  } cases[] = {
      {"4000000005,4000000005,4000000007", {4000000005u, 4000000007u}},
      {"4000000015,,4000000017", {4000000015u}},
      {"4000000100,4000000200 4000000300", {4000000100u, 4000000200u, 4000000300u}},
      {"99999999999,4000000400", {1215752191u, 4000000400u}},  // beyond 32 bits: the low 32 bits
      {"x4000000500", {}},
  };
  for (Case const& k : cases) {
    // Reading adds to the set and drops nothing, so each case uses numbers of its own and is
    // judged by what is new since this copy.
    std::set<std::uint32_t> before = d::g_dump_frames;
    setenv("ZORV_DUMP_FRAME", k.text, 1);
    set_pacing("max");
    std::vector<std::uint32_t> added;
    // The set is walked in rising order, so the expected lists are in rising order and name a
    // repeated frame once.
    for (std::uint32_t f : d::g_dump_frames) {
      if (before.count(f) == 0) added.push_back(f);
    }
    EXPECT_EQ(added, k.expect) << k.text;
  }
  unsetenv("ZORV_DUMP_FRAME");
}

TEST(Gx2FrameDump, BmpRowsAndRefusals) {
  fs::path dir = temp_folder("bmp");
  // One pixel wide and three high, so row order and padding are both visible in 12 bytes of pixel
  // data.
  std::vector<std::uint8_t> px = {10, 20, 30, 255, 40, 50, 60, 255, 70, 80, 90, 255};
  ASSERT_TRUE(gfx::write_bmp((dir / "one.bmp").string(), px, 1, 3));
  std::string bmp = read_file(dir / "one.bmp");
  ASSERT_EQ(bmp.size(), 54u + 12);
  EXPECT_EQ(bmp.substr(0, 2), "BM");
  auto u32_at = [&](std::size_t at) {
    // The inner casts matter: a plain char of 0x80 or more may be negative and would spread its
    // sign over the upper bytes.
    return std::uint32_t(std::uint8_t(bmp[at])) | std::uint32_t(std::uint8_t(bmp[at + 1])) << 8 |
           std::uint32_t(std::uint8_t(bmp[at + 2])) << 16 | std::uint32_t(std::uint8_t(bmp[at + 3])) << 24;
  };
  // The fields in turn: file size 66 = 54 + 12, pixel offset 54, info header size 40, width,
  // height, planes and bit depth, image size 12. A positive height means that the bottom row comes
  // first.
  EXPECT_EQ(u32_at(2), 66u);
  EXPECT_EQ(u32_at(10), 54u);
  EXPECT_EQ(u32_at(14), 40u);
  EXPECT_EQ(u32_at(18), 1u);
  EXPECT_EQ(u32_at(22), 3u);
  // Two 16-bit fields read as one number: 1 plane in the low half, 24 bits per pixel in the high
  // half.
  EXPECT_EQ(u32_at(26), 1u | 24u << 16);
  EXPECT_EQ(u32_at(34), 12u);
  // The last pixel 70, 80, 90 comes first as 5A 50 46, followed by one zero byte of padding.
  EXPECT_EQ(bmp.substr(54), std::string("\x5A\x50\x46\x00\x3C\x32\x28\x00\x1E\x14\x0A\x00", 12));
  EXPECT_FALSE(gfx::write_bmp((dir / "short.bmp").string(), px, 2, 2));  // 12 bytes for 16
  EXPECT_FALSE(fs::exists(dir / "short.bmp"));
  // The writer does not create folders.
  EXPECT_FALSE(gfx::write_bmp((dir / "missing/x.bmp").string(), px, 1, 3));
  fs::remove_all(dir);
}

// Two processes dumping to one name at once (two runs started in the same
// folder): the file is always one of the two pictures, whole.
TEST(Gx2FrameDump, TwoProcessesDumpingToOneName) {
  fs::path dir = temp_folder("race");
  std::string const path = (dir / "build/frame_1.bmp").string();
  std::uint32_t const w = 256, h = 256;
  // The two pictures differ in every pixel byte, so a file holding parts of both equals neither of
  // them.
  std::vector<std::uint8_t> const a(w * h * 4, 0x11), b(w * h * 4, 0xEE);
  ASSERT_TRUE(gfx::write_bmp((dir / "a.bmp").string(), a, w, h));
  ASSERT_TRUE(gfx::write_bmp((dir / "b.bmp").string(), b, w, h));
  // The expected files come from the same writer working alone, so the race is judged on whole
  // files, headers included.
  std::string const want_a = read_file(dir / "a.bmp"), want_b = read_file(dir / "b.bmp");
  for (int round = 0; round < 50; ++round) {
    auto writer = [&](std::vector<std::uint8_t> const& px) {
      return [&] {
        // Several writes per child make it likelier that the two overlap; a failed write ends the
        // child's work with 1.
        for (int i = 0; i < 5; ++i)
          if (!gfx::write_bmp(path, px, w, h)) return 1;
        return 0;
      };
    };
    ASSERT_TRUE(support::race_in_children({writer(a), writer(b)})) << "round " << round;
    std::string const got = read_file(path);
    // On failure the message gives the size alone, since the files are binary and about 196 KB
    // long.
    EXPECT_TRUE(got == want_a || got == want_b) << "round " << round << ": " << got.size() << " bytes, mixed";
  }
  fs::remove_all(dir);
}

TEST(Gx2Frame, FrameEndCallsAndCacheSave) {
  MockRenderer* mock = gx2_env();
  call("gx2.GX2SwapScanBuffers", {});
  {
    std::lock_guard lock(mock->m);
    // The order is part of the check. set_trace 0 comes even with no dump set, because each frame
    // end tells the renderer whether to trace the next frame.
    std::vector<std::string> expect = {"set_gamepad_view 0", "end_frame", "set_trace 0"};
    EXPECT_EQ(mock->calls, expect);
    mock->calls.clear();
  }
  // Moves the count forward to one below a multiple of 1800. From 4000 it becomes 2 * 1800 + 1799
  // = 5399, and the next swap ends frame 5400.
  os::rt().frame_count = std::max<std::uint32_t>(os::rt().frame_count, 1799) / 1800 * 1800 + 1799;
  call("gx2.GX2SwapScanBuffers", {});  // frame 1800 k
  // The frame after the multiple must not save again.
  call("gx2.GX2SwapScanBuffers", {});
  EXPECT_EQ(mock->count("save_caches"), 1u);
  gfx::save_gx2_caches();
  EXPECT_EQ(mock->count("save_caches"), 2u);
  testing::internal::CaptureStdout();
  std::size_t done = 0;
  gfx::precompile_pipelines([&](std::size_t dn, std::size_t) { done = dn; });
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(done, 3u);
  // rfind from position 0 tests for a prefix; the time printed after it varies.
  EXPECT_EQ(out.rfind("pipelines: 3 built from earlier runs in ", 0), 0u) << out;
}

// The swap that reaches the limit raises the flag and keeps its thread until
// the run ends; a later swap on any thread is held before it counts. So the
// count is exact however fast the game swaps and however late the main loop
// looks at the flag.
TEST(Gx2Frame, FrameLimitHoldsTheSwapThatReachesIt) {
  gx2_env(false);
  os::Runtime& r = os::rt();
  // The flag and the limit belong to the runtime shared by all tests of the process, so they are
  // set here and cleared at the end.
  r.frame_limit_hit = false;
  const std::uint32_t start = r.frame_count;
  const std::uint32_t swaps = gfx::detail::g_swap_count;
  r.frame_limit = start + 3;
  // Held threads never return, so what they touch outlives the test.
  auto returned = std::make_shared<std::atomic<int>>(0);
  // Ten swaps are tried, but the limit allows three, and the third reaches it and does not return.
  std::thread([returned] {
    for (int i = 0; i < 10; ++i) {
      call("gx2.GX2SwapScanBuffers", {});
      ++*returned;
    }
  }).detach();
  // Waits at most 5 seconds, so that a limit which is never reached fails the test instead of
  // hanging it.
  for (int i = 0; i < 500 && !r.frame_limit_hit; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(r.frame_limit_hit);
  // Started after the flag is up, so this swap must be held before it is counted.
  std::thread([returned] {
    call("gx2.GX2SwapScanBuffers", {});
    *returned += 100;
  }).detach();
  // Gives a swap that is wrongly let through the time to return and be seen.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The second thread would add 100, so a wrong number also tells which thread got through.
  EXPECT_EQ(*returned, 2) << "the third swap and the other thread's swap are held";
  EXPECT_EQ(r.frame_count, start + 3);
  EXPECT_EQ(gfx::detail::g_swap_count, swaps + 3);
  // Without this the swaps of later tests would be held as well.
  r.frame_limit = 0;
  r.frame_limit_hit = false;
}

TEST(Gx2Frame, SwapCalls) {
  gx2_env(false);
  EXPECT_EQ(call("gx2.GX2GetSwapInterval", {}).gpr[3], 1u);
  call("gx2.GX2SetSwapInterval", {0});
  EXPECT_EQ(call("gx2.GX2GetSwapInterval", {}).gpr[3], 0u);
  call("gx2.GX2SetSwapInterval", {1});
  const std::uint32_t a = kGx2Data, b = kGx2Data + 4, t1 = kGx2Data + 8, t2 = kGx2Data + 16;
  call("gx2.GX2SwapScanBuffers", {});
  call("gx2.GX2GetSwapStatus", {a, b, t1, t2});
  EXPECT_EQ(get32(a), d::g_swap_count.load());
  EXPECT_EQ(get32(b), d::g_swap_count.load());
  // The time is a 64-bit value in big-endian order: the high word at t1, the low word 4 bytes on.
  std::uint64_t ticks = std::uint64_t{get32(t1)} << 32 | get32(t1 + 4);
  EXPECT_GT(ticks, 0u);
  // Compares the high words alone.
  EXPECT_EQ(get32(t2), get32(t1));
  call("gx2.GX2GetSwapStatus", {0, 0, 0, 0});  // zero addresses are skipped
  call("gx2.GX2SampleBottomGPUCycle", {t1});
  std::uint64_t later = std::uint64_t{get32(t1)} << 32 | get32(t1 + 4);
  EXPECT_GE(later, ticks);
}

TEST(Gx2Pacing, TargetsAndPeriods) {
  gx2_env(false);
  // A target of 0 means pacing by the swap interval and -1 means unlimited, with period 0. With
  // the interval the period is 16,667,000 ns times the interval, where 0 counts as 1. With a rate
  // it is a thousand million divided by the rate, cut to whole nanoseconds. Both are capped at 10
  // seconds: 0.00001 FPS would be 100,000 seconds. The line prints the rate without decimals,
  // hence "0 FPS".
  struct Case {
    char const* fps;
    std::uint32_t interval;
    double target;
    std::int64_t period;
    char const* line;
  } cases[] = {
      {"30", 1, 30, 33'333'333, "frame pacing: 30 FPS (ZORV_FPS)\n"},
      {"game", 2, 0, 33'334'000, "frame pacing: game (swap interval)\n"},
      {"game", 0, 0, 16'667'000, "frame pacing: game (swap interval)\n"},
      {"game", 0xFFFFFFFF, 0, 10'000'000'000, "frame pacing: game (swap interval)\n"},
      {"", 1, 0, 16'667'000, "frame pacing: game (swap interval)\n"},  // empty: unset, and no window here
      {nullptr, 1, 0, 16'667'000, "frame pacing: game (swap interval)\n"},
      {"max", 1, -1, 0, "frame pacing: unlimited\n"},
      {"0", 1, -1, 0, "frame pacing: unlimited\n"},
      {"-5", 1, -1, 0, "frame pacing: unlimited\n"},
      {"abc", 1, -1, 0, "frame pacing: unlimited\n"},
      {"0.00001", 1, 0.00001, 10'000'000'000, "frame pacing: 0 FPS (ZORV_FPS)\n"},
  };
  for (Case const& k : cases) {
    if (k.fps == nullptr) {
      unsetenv("ZORV_FPS");
    } else {
      setenv("ZORV_FPS", k.fps, 1);
    }
    call("gx2.GX2SetSwapInterval", {k.interval});
    testing::internal::CaptureStdout();
    d::read_frame_environment(os::rt());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), k.line) << (k.fps ? k.fps : "unset");
    EXPECT_EQ(d::g_target_fps, k.target) << (k.fps ? k.fps : "unset");
    EXPECT_EQ(d::pacing_period_ns(), k.period) << (k.fps ? k.fps : "unset");
  }
  // Both settings outlive the test, so the defaults of the test environment are put back.
  call("gx2.GX2SetSwapInterval", {1});
  set_pacing("max");
}

TEST(Gx2Pacing, ThirtySwapsAtThirtyTakeAboutOneSecond) {
  gx2_env(false);
  set_pacing("30");
  call("gx2.GX2SwapScanBuffers", {});  // starts the schedule
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 30; ++i) call("gx2.GX2SwapScanBuffers", {});
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // Thirty periods of 33.3 ms make one second. The upper bound is wide because a busy machine may
  // wake a sleeper late.
  EXPECT_GT(s, 0.9);
  EXPECT_LT(s, 2.0);

  // GX2WaitForVsync sleeps to 60 Hz ticks only with swap-interval pacing.
  auto timed = [] {
    auto a = std::chrono::steady_clock::now();
    for (int i = 0; i < 4; ++i) call("gx2.GX2WaitForVsync", {});
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count();
  };
  // Pacing is still at 30 FPS here, so the four waits must return at once.
  EXPECT_LT(timed(), 0.01);
  set_pacing("game");
  double v = timed();
  // The first wait may start just before a tick and cost almost nothing; the other three are full
  // ticks of 16.7 ms, about 50 ms together.
  EXPECT_GT(v, 0.05);
  EXPECT_LT(v, 0.5);
  set_pacing("max");
  auto a = std::chrono::steady_clock::now();
  for (int i = 0; i < 30; ++i) call("gx2.GX2SwapScanBuffers", {});
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count(), 0.2);
}

TEST(Gx2Pacing, ASleepingSwapBlocksNoOtherCaller) {
  MockRenderer* mock = gx2_env();
  mock->record_state = false;
  set_pacing("2");  // 500 ms per frame
  // The first swap starts the schedule, so that the one in the other thread has a full period to
  // sleep.
  call("gx2.GX2SwapScanBuffers", {});
  std::thread swapper([] { call("gx2.GX2SwapScanBuffers", {}); });
  // Long enough for the swapper to be asleep, and short against its 500 ms.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto t0 = std::chrono::steady_clock::now();
  // If the swap slept while holding a lock that draws need, this call would wait for the remaining
  // 450 ms or so.
  call("gx2.GX2DrawEx", {4, 3, 0, 1});
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  swapper.join();
  EXPECT_LT(s, 0.1);
  // The rate is shared by the whole process; at 2 FPS every later swap would take half a second.
  set_pacing("max");
}

}  // namespace
}  // namespace zorv::test
