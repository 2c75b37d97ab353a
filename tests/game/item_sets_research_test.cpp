// The item-set research aids: the probe thread, the GUI dump and the GUI
// test, and the frame-capture callback.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "game/hooks.h"
#include "item_sets_test.h"

namespace {

using zorv::bench::CaptureStdout;
using zorv::bench::Guest;
using zorv::test::expect_in_child;
using zorv::test::fresh_guest;
using zorv::test::TempFolder;
using zorv::test::write_whole;
namespace is = zorv::game::item_sets;

// The value is read as strtol reads one: leading blanks are skipped, text after the digits is
// ignored and no digits at all give 0. The result is then held between 0 and kMaxProbeDelay, so -5
// becomes 0. The two 23-digit values do not fit in 64 bits; they must end at the limit on their
// own side rather than wrap.
TEST(ItemSetProbe, DelayIsADecimalNumberKeptInRange) {
  struct Case {
    const char* value;
    int delay;
  } cases[] = {{"0", 0},   {"12", 12},   {" 7 seconds", 7}, {"seconds", 0},
               {"", 0},    {"-5", 0},    {"86401", is::kMaxProbeDelay},
               {"99999999999999999999999", is::kMaxProbeDelay}, {"-99999999999999999999999", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(is::probe_delay(c.value), c.delay);
  }
}

// A save file whose hunter bytes (40 to 55) and pouch bytes (208 to 219)
// are easy to tell apart.
std::string save_file(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < 16 && 40 + i < size; ++i) bytes[40 + i] = static_cast<char>(0x40 + i);
  // The bound on size lets a file be cut inside the pouch. With 219 bytes the last index written
  // is 218, so the twelfth pouch byte is absent; 220 is the smallest size that holds the whole
  // pattern.
  for (std::size_t i = 0; i < 12 && 208 + i < size; ++i) bytes[208 + i] = static_cast<char>(0xA0 + i);
  return bytes;
}

TEST(ItemSetProbe, FindsTheSaveFilesPouchAndNameInGuestMemory) {
  Guest& g = fresh_guest();
  TempFolder t;
  write_whole(t.path / "user1", save_file(4096));
  const std::uint32_t user = g.object(0x400).at;
  g.put32(zorv::test::kUserData, user);
  // Guest memory gets the same bytes as the save file but at other offsets, 0x38 for the hunter
  // against 40 in the file, so a match has to come from searching for the bytes.
  for (std::uint32_t i = 0; i < 16; ++i) g.put8(user + 0x38 + i, static_cast<std::uint8_t>(0x40 + i));
  // The pouch lies 0xA8 = 168 bytes past the hunter, and the hunter 56 past the user data. That is
  // where the expected sUserData+224 and hunter+168 come from; the name, one byte into the hunter,
  // gives 56 + 1 = 57.
  for (std::uint32_t i = 0; i < 12; ++i) g.put8(user + 0x38 + 0xA8 + i, static_cast<std::uint8_t>(0xA0 + i));
  char expected[1024];
  std::snprintf(expected, sizeof expected,
                "item sets probe: sUserData %08X, hunter (+0x38) bytes: 40 41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F\n"
                "  save file hunter bytes: 40 41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F\n"
                "  save file pouch: A0 A1 A2 A3 A4 A5 A6 A7 A8 A9 AA AB\n"
                "  pouch pattern at %08X = sUserData+224, hunter+168\n"
                "  name at %08X = sUserData+57\n",
                user, user + 0x38 + 0xA8, user + 0x38 + 1);
  CaptureStdout out;
  // With a delay of 0 and a direct call the probe has printed its whole output by the time it
  // returns.
  is::probe(t.path, 0);
  EXPECT_EQ(out.take(), expected);
}

TEST(ItemSetProbe, BeforeASaveAndWithoutAUsableSaveFile) {
  Guest& g = fresh_guest();
  TempFolder t;
  CaptureStdout out;
  is::probe(t.path, 0);
  EXPECT_EQ(out.take(), "") << "no save file";
  // One byte short of 208 + 12, the end of the pouch bytes.
  write_whole(t.path / "user1", save_file(219));
  is::probe(t.path, 0);
  EXPECT_EQ(out.take(), "") << "shorter than 220 bytes";

  // At exactly 220 bytes the save file's half is printed even though the user-data word is still
  // zero. The hunter list then stays empty and no pattern or name line follows.
  write_whole(t.path / "user1", save_file(220));
  is::probe(t.path, 0);
  EXPECT_EQ(out.take(),
            "item sets probe: sUserData 00000000, hunter (+0x38) bytes:\n"
            "  save file hunter bytes: 40 41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F\n"
            "  save file pouch: A0 A1 A2 A3 A4 A5 A6 A7 A8 A9 AA AB\n");

  // A user-data word outside guest memory: no hunter bytes either.
  g.put32(zorv::test::kUserData, 0xC8000000u);
  is::probe(t.path, 0);
  // Searching backwards from position 0 can match at the start alone, which makes this a
  // starts-with check; the lines after the first are left open.
  EXPECT_EQ(out.take().rfind("item sets probe: sUserData C8000000, hunter (+0x38) bytes:\n", 0), 0u);

  // Only a regular file is read: a device that never ends, a named pipe
  // without a writer or a folder in its place is named on standard error
  // and the probe ends.
  struct Case {
    const char* name;
    void (*make)(const std::filesystem::path&);
  } cases[] = {
      {"a link to a device", [](const std::filesystem::path& f) { std::filesystem::create_symlink("/dev/zero", f); }},
      {"a named pipe", [](const std::filesystem::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }},
      {"a folder", [](const std::filesystem::path& f) { std::filesystem::create_directory(f); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // This removes whatever the previous case put there, including a folder. A symbolic link is
    // removed itself and its target is left alone.
    std::filesystem::remove_all(t.path / "user1");
    c.make(t.path / "user1");
    testing::internal::CaptureStderr();
    is::probe(t.path, 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out.take(), "");
    EXPECT_NE(err.find("item sets probe: "), std::string::npos) << err;
    EXPECT_NE(err.find((t.path / "user1").string()), std::string::npos) << err;
  }
}

TEST(ItemSetProbe, ItsSleepGoesOnAfterASignal) {
  // A signal handler belongs to the whole process, so it is installed in a child.
  expect_in_child([] {
    fresh_guest();
    TempFolder t;
    write_whole(t.path / "user1", save_file(220));
    struct sigaction sa {};
    sa.sa_handler = [](int) {};
    sa.sa_flags = 0;  // no restart: the sleep sees EINTR
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &sa, nullptr), 0);
    CaptureStdout out;
    const auto start = std::chrono::steady_clock::now();
    std::thread probe(is::probe, t.path, 1);
    // The signals arrive about 100, 200 and 300 ms into a sleep of one second, while the thread is
    // still there to receive them. A sleep that gave up at the first EINTR would be over after
    // about 100 ms.
    for (int i = 0; i < 3; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      pthread_kill(probe.native_handle(), SIGUSR1);
    }
    probe.join();
    // A lower bound alone, with 10 ms of slack under the full second, so a slow machine cannot
    // fail it.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(990));
    EXPECT_EQ(out.take().rfind("item sets probe: sUserData 00000000", 0), 0u);
  });
}

TEST(ItemSetProbe, RegistrationStartsItAndArmsTheGuiSwitches) {
  struct Case {
    const char* probe;
    const char* dump;
    bool probed, dumped;
  } cases[] = {{"0", "1", true, true}, {"not a number", nullptr, true, false}, {nullptr, "", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.probe ? c.probe : "(unset)");
    expect_in_child({{"ZORV_ITEMSET_PROBE", c.probe}, {"ZORV_DUMP_GUI", c.dump}, {"ZORV_GUI_TEST", nullptr}}, [&] {
      Guest& g = fresh_guest();
      TempFolder t;
      write_whole(t.path / "user1", save_file(220));
      // Placed before the probe thread reads guest memory.
      const std::uint32_t w = g.object(0x400).at;
      CaptureStdout out;
      zorv::game::register_item_sets(t.path, nullptr);
      std::string seen;
      if (c.probed) {
        // The probe runs on its own thread, so its output is polled for up to 500 x 10 ms = 5
        // seconds. The pouch line is the last one it prints while the user data is zero, so seeing
        // it means the probe has finished printing.
        for (int i = 0; i < 500 && seen.find("save file pouch") == std::string::npos; ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          seen += out.take();
        }
      }
      EXPECT_EQ(seen.find("item sets probe: sUserData 00000000") != std::string::npos, c.probed) << seen;
      is::gui_dump_step(g.base(), w);
      EXPECT_EQ(out.take().find("box menu GUI") != std::string::npos, c.dumped);
    });
  }
}

// A GUI node of the given kind at x, y.
std::uint32_t node(Guest& g, std::uint32_t kind, float x, float y) {
  // Words 0 and 84 are derived from the kind so that a mixed-up field shows in the dump: kind 428
  // is 0x1AC, giving vt 100B01AC and flags 856 = 0x358.
  return g.object(0x100).u32(0, 0x100B0000u + kind).u32(4, kind).u32(84, kind * 2).f32(160, x).f32(164, y).at;
}

TEST(GuiDump, WalksChildrenBeforeSiblingsOnceAndNamesTheRows) {
  Guest& g = fresh_guest();
  const std::uint32_t a = node(g, 428, 10, 20);
  const std::uint32_t b = node(g, 5, 1, 2);
  const std::uint32_t c = node(g, 6, 3, 4);
  // -5.25 is exact in binary and lies halfway between two one-digit results, so it prints as -5.2,
  // the even one.
  const std::uint32_t d = node(g, 7, -5.25f, 0);
  const std::uint32_t r = g.object(0x100).u32(0, 0x100A7F30u).f32(128, 1.5f).f32(132, 2.5f).at;
  const std::uint32_t r1 = g.object(0x100).u32(0, 0x100A7CB0u).at;
  // Offset 96 links to the first child and 100 to the next sibling. Thus b and c are children of
  // a, d is a's sibling, and the order is a, b, c, d.
  g.put32(a + 96, b);
  g.put32(a + 100, d);
  g.put32(a + 252, r);
  g.put32(b + 100, c);
  g.put32(r + 104, r1);
  // A row's number is its index in the pointer table: b stands at byte 12, so 12 / 4 = plate 3,
  // and d at byte 0 is text 0.
  const std::uint32_t plates = g.object(32).u32(12, b).at;
  const std::uint32_t texts = g.object(32).u32(0, d).at;
  const std::uint32_t w = g.object(0x400).u32(244, a).u32(688, plates).u32(696, texts).at;
  char expected[2048];
  std::snprintf(expected, sizeof expected,
                "box menu GUI (widget %08X):\n"
                "  %08X vt 100B01AC id 428 flags 00000358 x 10.0 y 20.0 \n"
                "      object %08X vt 100A7F30 x 1.5 y 2.5\n"
                "        object %08X vt 100A7CB0 x 0.0 y 0.0\n"
                "    %08X vt 100B0005 id 5 flags 0000000A x 1.0 y 2.0 plate 3\n"
                "    %08X vt 100B0006 id 6 flags 0000000C x 3.0 y 4.0 \n"
                "  %08X vt 100B0007 id 7 flags 0000000E x -5.2 y 0.0 text 0\n",
                w, a, r, r1, b, c, d);
  is::arm_research(true, false);
  CaptureStdout out;
  is::gui_dump_step(g.base(), w);
  EXPECT_EQ(out.take(), expected);
  is::gui_dump_step(g.base(), w);
  EXPECT_EQ(out.take(), "") << "the dump disarms itself";

  // A tree that loops ends after 600 nodes.
  g.put32(d + 100, a);
  // The earlier dump used up its arming, so the switch is set again. With d now linked back to a,
  // the walk goes a, b, c, d, a and so on.
  is::arm_research(true, false);
  is::gui_dump_step(g.base(), w);
  const std::string looped = out.take();
  // The limit counts nodes and not the object lines: 1 heading + 600 nodes + 300 objects = 901
  // lines.
  EXPECT_EQ(static_cast<std::size_t>(std::count(looped.begin(), looped.end(), '\n')), 1 + 600 + 2 * 150) << "a, b, c and d 150 times, a with its two objects";
}

TEST(GuiTest, EachVariantIsCapturedOnceAtItsThirtiethDrawing) {
  Guest& g = fresh_guest();
  const std::uint32_t full = g.object(16).at;
  const std::uint32_t small = g.object(16).u8(2, 1).at;
  int captures = 0;
  // The callback holds a reference to a local variable, so it has to be taken out again before the
  // test returns.
  zorv::game::set_frame_capture([&captures] { ++captures; });
  is::arm_research(false, true);
  CaptureStdout out;
  for (int i = 0; i < 29; ++i) is::gui_test_step(g.base(), full);
  // 58 drawings have now been made, but 29 of each variant, so a counter shared by both would
  // already have captured.
  for (int i = 0; i < 29; ++i) is::gui_test_step(g.base(), small);
  EXPECT_EQ(captures, 0);
  is::gui_test_step(g.base(), full);
  EXPECT_EQ(captures, 1);
  EXPECT_EQ(out.take(), "gui test: capture (full box)\n");
  // This takes the full box to 90 drawings; a capture at every thirtieth would fire again at 60
  // and 90.
  for (int i = 0; i < 60; ++i) is::gui_test_step(g.base(), full);
  EXPECT_EQ(captures, 1) << "once per variant";
  is::gui_test_step(g.base(), small);
  EXPECT_EQ(captures, 2);
  EXPECT_EQ(out.take(), "gui test: capture (small box)\n");

  // Without a callback nothing is said or done.
  zorv::game::set_frame_capture(nullptr);
  is::arm_research(false, true);
  for (int i = 0; i < 30; ++i) is::gui_test_step(g.base(), full);
  // Asking for a capture directly must also be harmless when no callback is set.
  zorv::game::capture_frame();
  EXPECT_EQ(out.take(), "");
  EXPECT_EQ(captures, 2);
  // The switches outlive the test, so they are turned off for whatever runs next in this process.
  is::arm_research(false, false);
}

}  // namespace
