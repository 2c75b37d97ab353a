// The play log: its records on a guest set up by the test, the block
// snapshots listing changed words, the unit lists' membership and values,
// and the file complete after the process's immediate end.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "game/hooks.h"
#include "hook_test.h"
#include "os/runtime.h"

namespace {

using zorv::bench::Object;
using zorv::test::call;
using zorv::test::expect_in_child;
using zorv::test::fresh_guest;
using zorv::test::hooked_slots;
using zorv::test::InTheWay;

constexpr std::uint32_t kCameraPadCopy = 0x0227E138u;
constexpr std::uint32_t kAboveHead = 0x025F2810u;
constexpr std::uint32_t kUnitLine = 0x02C0E43Cu;
constexpr std::uint32_t kEffectModelType = 0x10035CE4u;

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// The log with every time field (the first number after the letter, and
// the "+"/"-" of u lines kept) replaced by T.
std::string without_times(const std::string& log) {
  static const std::regex time(R"(^([pdsacu]),[0-9]+\.[0-9])", std::regex::multiline);
  return std::regex_replace(log, time, "$1,T");
}

struct Scene {
  zorv::bench::Guest& g = fresh_guest();
  Object player = g.object(10496);
  Object pad = g.object(5632);
  Object controller = g.object(0x700).u32(0x690, player.at);
  Object camera = g.object(0x900).u32(0x8E0, controller.at);
  Object monster = g.object(9216);
  Object model = g.object(3648).u32(0, kEffectModelType).u32(0xC, 5);
  Object effect = g.object(560);
  Object other = g.object(0x20).u32(0, 0x1234u).u32(0xC, 7);
  Object owner = g.object(0x100);
  Object inner = g.object(0x10).u32(0xC, 0xFFFFFFFDu);
  Object head = g.object(0x300).u32(0x2E8, inner.at);
  Object bare = g.object(0x300);

  Scene() {
    player.u32(0xE30, pad.at).f32(0x1C, 2.25f);
    pad.f32(0xE0, 0.5f).f32(0xE4, -1.0f).f32(0xE8, 0.125f).u16(0x122, 0xBEEF).u32(0x1C8, 0xCAFEF00Du);
    pad.u8(0, 0xA1).u8(0x3F, 0x3F).u8(0x700, 0x70).u8(0x71F, 0x1F);
    model.u32(0xE38, effect.at);
    Object factor = g.object(0x80).f32(0x7C, 1.5f);
    g.put32(0x103CEA44u, factor.at);
    Object monsters = g.object(0x60).u32(0x38, monster.at);
    g.put32(0x10313260u, monsters.at);
    Object s = g.object(0x150).u32(0x124, 1).u32(0x128, 3).u32(0x12C, 2).u32(0x130, 0xFFFFFFFFu);
    s.u32(0x148, 5).u32(0x14C, 6).u16(0x144, 0xAB).u16(0x146, 0xCD);
    g.put32(0x10312BB0u, s.at);
  }

  void frame() {
    zorv::ppc::Context c = g.context();
    c.gpr[3] = camera.at;
    call(c, kCameraPadCopy);
  }
  // Sets list n of the owner to the given units and lets the game walk it.
  void list(std::uint32_t n, const std::vector<std::uint32_t>& units) {
    std::uint32_t next = 0;
    for (auto it = units.rbegin(); it != units.rend(); ++it) {
      g.put32(*it + 0x14u, next);
      next = *it;
    }
    g.put32(owner.at + 0x40u + 24u * n, next);
    zorv::ppc::Context c = g.context();
    c.gpr[3] = owner.at;
    c.gpr[4] = n;
    call(c, kUnitLine);
  }
  void above_head(std::uint32_t object) {
    zorv::ppc::Context c = g.context();
    c.gpr[3] = object;
    call(c, kAboveHead);
  }
};

// The pad bytes of a p record: +0x00 to +0x3F, a comma, +0x700 to +0x71F.
std::string pad_bytes() {
  return "A1" + std::string(124, '0') + "3F,70" + std::string(60, '0') + "1F";
}

TEST(PlayLog, RecordsAreCompleteAfterTheImmediateEnd) {
  const std::string path = testing::TempDir() + "play.log";
  std::remove(path.c_str());
  const zorv::bench::ChildRun run = zorv::bench::isolated({{"ZORV_PLAY_LOG", path.c_str()}}, [&] {
    std::vector<std::uint32_t> watched;
    zorv::game::register_play_log([&watched](std::uint32_t a) { watched.push_back(a); });
    Scene s;
    s.list(1, {s.model.at, s.other.at});
    s.frame();  // fresh snapshots: no d entries
    s.player.u32(0x10, 0xAABBCCDDu);
    s.pad.u32(0x44, 0x01020304u);
    s.monster.u32(0x23FC, 9);
    s.effect.u32(0x20, 0x22);
    s.frame();
    // The other unit moves to list 2; the model's value changes.
    s.model.u32(0xC, 6);
    s.list(2, {s.other.at});
    s.list(1, {s.model.at});
    s.list(2, {s.other.at});
    // The model is no effect model any more: neither it nor its effect is
    // compared.
    s.model.u32(0, 0x4321u);
    s.effect.u32(0x24, 0x33);
    s.frame();
    s.above_head(s.head.at);
    s.above_head(s.bare.at);
    EXPECT_EQ(watched, std::vector<std::uint32_t>(3, s.pad.at + 0xE0u));
    EXPECT_EQ(zorv::bench::count(kCameraPadCopy), 3u);
    if (testing::Test::HasFailure()) return;
    zorv::os::exit_now(0);  // fewer than 120 frames: only the end flushes the log
  });
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("play log: " + path + "\n"), std::string::npos) << run.output;

  // The same objects at the same addresses as in the child.
  const Scene s;
  const std::string bytes = pad_bytes();
  std::vector<char> want(8192);
  std::snprintf(want.data(), want.size(),
                "u,T,+,1,%08X,10035CE4,00000005\n"
                "u,T,+,1,%08X,00001234,00000007\n"
                "p,T,1,1.5000,2.2500,0.500,-1.000,0.125,BEEF,CAFEF00D,%s\n"
                "d,T\n"
                "s,T,1,2,3,-1,5,6,00AB,00CD\n"
                "p,T,2,1.5000,2.2500,0.500,-1.000,0.125,BEEF,CAFEF00D,%s\n"
                "d,T;P10=AABBCCDD;B44=01020304;M23FC=00000009;G20=00000022\n"
                "s,T,1,2,3,-1,5,6,00AB,00CD\n"
                "u,T,+,2,%08X,00001234,00000007\n"
                "c,T,1,%08X,10035CE4,00000005,00000006\n"
                "u,T,-,1,%08X,00001234,00000000\n"
                "p,T,3,1.5000,2.2500,0.500,-1.000,0.125,BEEF,CAFEF00D,%s\n"
                "d,T\n"
                "s,T,1,2,3,-1,5,6,00AB,00CD\n"
                "a,T,%08X,-3\n"
                "a,T,%08X,-1\n",
                s.model.at, s.other.at, bytes.c_str(), bytes.c_str(), s.other.at, s.model.at, s.other.at,
                bytes.c_str(), s.head.at, s.bare.at);
  EXPECT_EQ(without_times(read_file(path)), std::string(want.data()));
}

// The first 120 frame records are in the file as soon as the 120th is
// written, without any end of the run or flush of standard I/O.
TEST(PlayLog, TheFirst120RecordsReachTheFileWithoutAnEnd) {
  const std::string path = testing::TempDir() + "play120.log";
  expect_in_child({{"ZORV_PLAY_LOG", path.c_str()}}, [&] {
    zorv::game::register_play_log({});
    Scene s;
    for (int i = 0; i < 120; ++i) s.frame();
    const std::string log = without_times(read_file(path));
    std::size_t records = 0;
    for (std::size_t at = log.find("p,T,"); at != std::string::npos; at = log.find("p,T,", at + 1)) ++records;
    EXPECT_EQ(records, 120u);
    EXPECT_TRUE(log.ends_with("\ns,T,1,2,3,-1,5,6,00AB,00CD\n")) << log.substr(log.size() > 200 ? log.size() - 200 : 0);
    EXPECT_NE(log.find("p,T,120,1.5000,"), std::string::npos);
  });
}

TEST(PlayLog, NewAddressesTakeAFreshSnapshotAndLongListsStopAt4096) {
  const std::string path = testing::TempDir() + "play2.log";
  expect_in_child({{"ZORV_PLAY_LOG", path.c_str()}}, [&] {
    zorv::game::register_play_log({});
    Scene s;
    s.frame();
    // A new pad address: its first record has no B entries, the next does.
    Object pad2 = s.g.object(5632);
    s.player.u32(0xE30, pad2.at);
    pad2.u32(0x8, 1);
    s.frame();
    pad2.u32(0x8, 2);
    s.frame();
    std::vector<std::uint32_t> units;
    for (int i = 0; i < 5000; ++i) units.push_back(s.g.object(0x20).u32(0, 0x55u).at);
    s.list(3, units);
    std::fflush(nullptr);
    const std::string log = without_times(read_file(path));
    EXPECT_NE(log.find("d,T\ns,"), std::string::npos);
    EXPECT_EQ(log.find(";B8=00000001"), std::string::npos);
    EXPECT_NE(log.find("d,T;B8=00000002\n"), std::string::npos);
    std::size_t plus = 0;
    for (std::size_t at = log.find("u,T,+,3,"); at != std::string::npos; at = log.find("u,T,+,3,", at + 1)) ++plus;
    EXPECT_EQ(plus, 4096u);
    char last[64];
    std::snprintf(last, sizeof last, "u,T,+,3,%08X,", units[4095]);
    EXPECT_NE(log.find(last), std::string::npos);
  });
}

TEST(PlayLog, MissingObjectsLeaveTheFrameRecordOut) {
  const std::string path = testing::TempDir() + "play3.log";
  expect_in_child({{"ZORV_PLAY_LOG", path.c_str()}}, [&] {
    zorv::game::register_play_log([](std::uint32_t) {});
    Scene s;
    s.g.put32(s.camera.at + 0x8E0u, 0);  // no camera controller
    s.frame();
    s.g.put32(s.camera.at + 0x8E0u, s.controller.at);
    s.g.put32(s.controller.at + 0x690u, 0);  // no player
    s.frame();
    s.g.put32(s.controller.at + 0x690u, s.player.at);
    s.g.put32(s.player.at + 0xE30u, 0);  // no pad state
    s.frame();
    EXPECT_EQ(zorv::bench::count(kCameraPadCopy), 3u);  // the game's body ran each time
    std::fflush(nullptr);
    EXPECT_EQ(read_file(path), "");
  });
}

// The three hooks called from several guest threads at once: every record
// whole, on lines of its own (and no data race under the thread sanitizer).
TEST(PlayLog, HooksOnSeveralThreadsWriteWholeRecords) {
  const std::string path = testing::TempDir() + "play4.log";
  expect_in_child({{"ZORV_PLAY_LOG", path.c_str()}}, [&] {
    zorv::game::register_play_log([](std::uint32_t) {});
    Scene s;
    constexpr int kRounds = 300;
    std::thread frames([&] {
      for (int i = 0; i < kRounds; ++i) s.frame();
    });
    std::thread heads([&] {
      for (int i = 0; i < kRounds; ++i) s.above_head(s.head.at);
    });
    std::thread lists([&] {
      for (int i = 0; i < kRounds; ++i) {
        zorv::ppc::Context c = s.g.context();
        c.gpr[3] = s.owner.at;
        c.gpr[4] = static_cast<std::uint32_t>(i % 2);
        call(c, kUnitLine);
      }
    });
    frames.join();
    heads.join();
    lists.join();
    std::fflush(nullptr);
    const std::string log = read_file(path);
    std::size_t p = 0, a = 0, lines = 0;
    for (std::size_t at = 0; at < log.size();) {
      const std::size_t end = log.find('\n', at);
      ASSERT_NE(end, std::string::npos);
      const std::string line = log.substr(at, end - at);
      if (line.rfind("p,", 0) == 0) ++p;
      if (line.rfind("a,", 0) == 0) {
        ++a;
        EXPECT_TRUE(line.ends_with(",-3")) << line;
      }
      ++lines;
      at = end + 1;
    }
    EXPECT_EQ(p, static_cast<std::size_t>(kRounds));
    EXPECT_EQ(a, static_cast<std::size_t>(kRounds));
    EXPECT_EQ(lines, 4u * kRounds);  // p, d, s and a
  });
}

// Something in the way of the log's path is named and left alone, and the
// start-up goes on (a named pipe without a reader once blocked it).
TEST(PlayLog, SomethingInTheWayIsNamedAndLeftAlone) {
  const zorv::test::InTheWay w("play-in-the-way");
  for (auto k : {InTheWay::fifo, InTheWay::link, InTheWay::folder}) {
    SCOPED_TRACE(InTheWay::name(k));
    w.make(k);
    const zorv::bench::ChildRun run = expect_in_child({{"ZORV_PLAY_LOG", w.at.c_str()}}, [] {
      ::alarm(10);
      zorv::game::register_play_log({});
      EXPECT_TRUE(hooked_slots().empty());
    });
    EXPECT_EQ(run.output.find("play log: " + w.at.string() + "\n"), std::string::npos) << run.output;
    w.expect_left_alone(k, run.output, "play log: ");
  }
}

// A file-size limit stands for a full disk: the failed write is named once
// however many records follow, and a log that took nothing is removed.
TEST(PlayLog, AFullDiskIsNamedOnce) {
  const std::string path = testing::TempDir() + "play-full.log";
  for (rlim_t limit : {rlim_t{0}, rlim_t{1500}}) {
    SCOPED_TRACE(limit);
    std::remove(path.c_str());
    const zorv::bench::ChildRun run = expect_in_child({{"ZORV_PLAY_LOG", path.c_str()}}, [&] {
      ::signal(SIGXFSZ, SIG_IGN);
      const rlimit lim{limit, limit};
      ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lim), 0);
      zorv::game::register_play_log({});
      Scene s;
      for (int i = 0; i < 30; ++i) s.frame();
    });
    std::size_t named = 0;
    for (std::size_t at = run.output.find(path); at != std::string::npos; at = run.output.find(path, at + 1)) ++named;
    EXPECT_EQ(named, 2u) << "once when the log starts, once when it fails: " << run.output;
    if (limit == 0) {
      EXPECT_FALSE(std::filesystem::exists(path));
    } else {
      EXPECT_EQ(std::filesystem::file_size(path), limit);
      EXPECT_EQ(read_file(path).rfind("p,", 0), 0u);
    }
  }
  std::remove(path.c_str());
}

// A run that ends (here through a guest thread's exit) before any record
// leaves no empty log behind.
TEST(PlayLog, ALogWithoutRecordsIsGoneAtTheEnd) {
  const std::string path = testing::TempDir() + "play-empty.log";
  std::remove(path.c_str());
  const zorv::bench::ChildRun run = zorv::bench::isolated({{"ZORV_PLAY_LOG", path.c_str()}}, [&] {
    zorv::game::register_play_log({});
    // The log is open while the run goes on.
    if (!std::filesystem::exists(path)) zorv::os::exit_now(7);
    zorv::os::exit_now(0);
  });
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(PlayLog, OffWithoutAFileName) {
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    SCOPED_TRACE(value ? "empty" : "unset");
    const zorv::bench::ChildRun run = expect_in_child({{"ZORV_PLAY_LOG", value}}, [] {
      zorv::game::register_play_log([](std::uint32_t) {});
      EXPECT_TRUE(hooked_slots().empty());
    });
    EXPECT_EQ(run.output.find("play log"), std::string::npos);
  }
  // A file that cannot be created turns the log off silently.
  const zorv::bench::ChildRun run =
      expect_in_child({{"ZORV_PLAY_LOG", "/nonexistent-folder/play.log"}}, [] {
        zorv::game::register_play_log([](std::uint32_t) {});
        EXPECT_TRUE(hooked_slots().empty());
      });
  EXPECT_EQ(run.output.find("play log"), std::string::npos);
}

}  // namespace
