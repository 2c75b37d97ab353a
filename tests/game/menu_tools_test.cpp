// The menu pointer's developer tools: the scripted pointer over frames, the
// probe and learn logs, the snapshot records, the memory hunts and the spot
// picker's calibration, each on guest memory set up by the test.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "menu_test.h"
#include "os/runtime.h"
#include "tests/support/hooks/isolate.h"

namespace {

namespace menu = zorv::game::menu;
using zorv::bench::CaptureStdout;
using zorv::test::call;
using zorv::test::expect_in_child;
using zorv::test::kMenuWord;
using zorv::test::kNowhere;
using zorv::test::kStartMenuStep;
using zorv::test::MenuBench;

// ---- scripted pointer ----

struct Point {
  float x;
  float y;
};

struct ScriptCase {
  const char* name;
  const char* script;
  // Expected per hook frame 1..frames: the position (none = no pointer) and
  // the clicks.
  std::uint32_t frames;
  std::function<std::optional<Point>(std::uint32_t)> position;
  std::function<int(std::uint32_t)> clicks;
};

TEST(PointerScript, PositionsAndClicksPerFrame) {
  const ScriptCase cases[] = {
      {"two entries", "10:100:200;20:300:400,click", 25,
       [](std::uint32_t f) -> std::optional<Point> {
         if (f < 10) return std::nullopt;
         if (f < 20) return Point{100, 200};
         return Point{300, 400};
       },
       [](std::uint32_t f) { return f == 20 ? 1 : 0; }},
      // The first pad update counts 1: a click at frame 0 never fires, its
      // position holds from the start.
      {"frame 0", "0:50:60,click", 3, [](std::uint32_t) { return std::optional<Point>(Point{50, 60}); },
       [](std::uint32_t) { return 0; }},
      {"two clicks on one frame", "2:1:1,click;2:8:9,click", 3,
       [](std::uint32_t f) -> std::optional<Point> {
         if (f < 2) return std::nullopt;
         return Point{8, 9};
       },
       [](std::uint32_t f) { return f == 2 ? 2 : 0; }},
      // A malformed entry ends the list; those before it stay.
      {"no colon after the frame", "3:10:20;7-30:40", 8,
       [](std::uint32_t f) -> std::optional<Point> {
         if (f < 3) return std::nullopt;
         return Point{10, 20};
       },
       [](std::uint32_t) { return 0; }},
      {"entry ends after x", "3:10:20;5:960", 8,
       [](std::uint32_t f) -> std::optional<Point> {
         if (f < 3) return std::nullopt;
         return Point{10, 20};
       },
       [](std::uint32_t) { return 0; }},
      // An empty script still takes the pointer from host input.
      {"only an x", "120:960", 3, [](std::uint32_t) { return std::optional<Point>(); },
       [](std::uint32_t) { return 0; }},
      {"empty", "", 3, [](std::uint32_t) { return std::optional<Point>(); }, [](std::uint32_t) { return 0; }},
  };
  for (const ScriptCase& c : cases) {
    SCOPED_TRACE(c.name);
    expect_in_child({{"ZORV_POINTER_SCRIPT", c.script}}, [&] {
      MenuBench m;
      // Host input would answer otherwise: the script must win.
      m.pointer.place(900, 900);
      m.pointer.click(5);
      for (std::uint32_t f = 1; f <= c.frames; ++f) {
        ASSERT_EQ(m.frame(), f);
        float x = -1;
        float y = -1;
        const bool on = menu::canvas_position(x, y);
        const std::optional<Point> want = c.position(f);
        ASSERT_EQ(on, want.has_value()) << "frame " << f;
        if (on) {
          EXPECT_FLOAT_EQ(x, want->x) << "frame " << f;
          EXPECT_FLOAT_EQ(y, want->y) << "frame " << f;
        }
        EXPECT_EQ(menu::g_pointer.take_clicks(), c.clicks(f)) << "frame " << f;
      }
      // menu_open and tap stay host input's.
      EXPECT_EQ(m.pointer.menu_opens().size(), c.frames);
    });
  }
}

// ---- probe ----

TEST(MenuProbe, FieldsPrintOnChangeAndCallersOnChange) {
  expect_in_child({{"ZORV_MENU_PROBE", ""}}, [] {
    MenuBench m;
    CaptureStdout out;
    m.run_to(2);  // no objects yet: only the pointer going on
    EXPECT_EQ(out.take(), "menu probe: frame 1 pointer on\n");
    zorv::bench::Object menu_object = m.g.object(0x400).u8(0x34, 1).u32(0x204, 0xABCDE);
    m.g.put32(kMenuWord, menu_object.at);
    menu::record_caller(0x02345678u);
    menu::record_caller(0x02000010u);
    m.frame();  // 3
    EXPECT_EQ(out.take(),
              "menu probe: frame 3 menu+34 = 1\n"
              "menu probe: frame 3 menu+35 = 0\n"
              "menu probe: frame 3 menu+4C = 0\n"
              "menu probe: frame 3 menu+59 = 0\n"
              "menu probe: frame 3 menu+52 = 0\n"
              "menu probe: frame 3 menu+204 = ABCDE\n"
              "menu probe: frame 3 directions read by: 02000010 02345678\n");
    menu::record_caller(0x02000010u);
    menu::record_caller(0x02345678u);
    m.frame();  // same values, same callers
    EXPECT_EQ(out.take(), "");
    // The object goes away: the fields keep their last values.
    m.g.put32(kMenuWord, 0);
    m.frame();
    EXPECT_EQ(out.take(), "menu probe: frame 5 directions read by:\n");
    menu_object.u8(0x34, 2);
    m.g.put32(kMenuWord, menu_object.at);
    m.frame();
    EXPECT_EQ(out.take(), "menu probe: frame 6 menu+34 = 2\n");
  });
}

// ---- learn mode ----

TEST(MenuLearn, NewKeysReportedOnceWithAScreenshotAndAgainAfterQuiet) {
  expect_in_child({{"ZORV_MENU_LEARN", ""}}, [] {
    MenuBench m;
    int shots = 0;
    zorv::game::set_frame_capture([&shots] { ++shots; });
    CaptureStdout out;
    m.frame();
    zorv::bench::Object lobby = m.g.object(0x6000).u8(0x5450, 4);
    m.g.put32(0x103147A0u, lobby.at);
    // A learn hook records its caller and runs the original.
    {
      zorv::ppc::Context c = m.g.context();
      call(c, 0x020431F8u, 0x02345678u);
      EXPECT_EQ(zorv::bench::count(0x020431F8u), 1u);
    }
    zorv::bench::Object page = m.field_menu(1, 2, 3);
    m.frame();  // 2: the screen key F0010203 and the caller
    m.run_to(31);
    EXPECT_EQ(out.take(), "");
    m.frame();  // 32
    EXPECT_EQ(out.take(), "menu learn: frame 32, lobby mode 4, screenshot; directions read by: 02345678 F0010203\n");
    EXPECT_EQ(shots, 1);

    // Closed and reopened within 61 quiet frames: already reported.
    m.g.put32(kMenuWord, 0);
    m.run_to(60);
    m.g.put32(kMenuWord, page.at);
    m.run_to(100);
    EXPECT_EQ(out.take(), "");
    // After 61 quiet frames everything may be reported again.
    m.g.put32(kMenuWord, 0);
    m.run_to(170);
    m.g.put32(kMenuWord, page.at);
    m.run_to(171);
    m.run_to(200);
    EXPECT_EQ(out.take(), "");
    m.frame();  // 201
    EXPECT_EQ(out.take(), "menu learn: frame 201, lobby mode 4, screenshot; directions read by: F0010203\n");
    EXPECT_EQ(shots, 2);
  });
}

// ---- snapshots ----

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

std::uint32_t le32(const std::string& s, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + static_cast<std::size_t>(i)]);
  return v;
}

constexpr std::size_t kRecord = 94696;
constexpr std::size_t kBody = 94688;

struct SnapCase {
  const char* name;
  const char* make;
  const char* smenu;
  // Places the object; returns the expected tag and fills the expected body.
  std::function<std::uint32_t(MenuBench&, std::string&)> setup;
};

TEST(MenuSnapshot, RecordsEveryFifthFrameWithLittleEndianHeaderAndGuestBytes) {
  const SnapCase cases[] = {
      {"start-menu widget", nullptr, nullptr,
       [](MenuBench& m, std::string& body) {
         // The widget lies 4 KiB before the end of the committed data window:
         // the rest of its record is zeros.
         const std::uint32_t at = zorv::bench::kDataEnd - 0x1000u;
         EXPECT_FALSE(m.g.memory().committed(zorv::bench::kDataEnd));
         m.g.put32(at + 0x2A0u, 0x11223344u);
         m.g.put8(at + 0xFFFu, 0x5A);
         zorv::ppc::Context c = m.g.context();
         c.gpr[3] = at;
         call(c, kStartMenuStep);
         body.assign(kBody, '\0');
         body[0x2A0] = 0x11;
         body[0x2A1] = 0x22;
         body[0x2A2] = 0x33;
         body[0x2A3] = 0x44;
         body[0xFFF] = 0x5A;
         return 0x11223344u;
       }},
      {"character making", "", nullptr,
       [](MenuBench& m, std::string& body) {
         zorv::bench::Object o = m.making(0, 1, 0x01020304u);
         o.u8(0, 0x77).u8(3359, 0x66).u8(3360, 0x55);  // the byte past 3360 is not kept
         body.assign(kBody, '\0');
         body[0] = 0x77;
         body[3359] = 0x66;
         for (int i = 0; i < 4; ++i) body[0x884 + static_cast<std::size_t>(i)] = static_cast<char>(i + 1);
         body[0x868 + 3] = 0;
         body[0x874 + 3] = 1;
         return 0x01020304u;
       }},
      {"field menu", nullptr, "",
       [](MenuBench& m, std::string& body) {
         zorv::bench::Object o = m.field_menu(1, 2, 3);
         m.g.put8(o.at + 1303u, 0x44);
         m.g.put8(o.at + 1304u, 0x99);
         body.assign(kBody, '\0');
         body[0x4C] = 1;
         body[0x34] = 1;
         body[0x52] = 2;
         body[0x35] = 3;
         body[1303] = 0x44;
         return 1u;
       }},
  };
  for (const SnapCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = testing::TempDir() + "menu_snap.bin";
    std::remove(path.c_str());
    expect_in_child({{"ZORV_MENU_SNAP", path.c_str()}, {"ZORV_MENU_SNAP_MAKE", c.make}, {"ZORV_MENU_SNAP_SMENU", c.smenu}},
                    [&] {
                      MenuBench m(false);
                      std::string body;
                      const std::uint32_t tag = c.setup(m, body);
                      m.run_to(12);
                      const std::string file = read_file(path);
                      ASSERT_EQ(file.size(), 2 * kRecord);
                      for (std::size_t r = 0; r < 2; ++r) {
                        EXPECT_EQ(le32(file, r * kRecord), 5 * (r + 1));
                        EXPECT_EQ(le32(file, r * kRecord + 4), tag);
                        EXPECT_TRUE(file.compare(r * kRecord + 8, kBody, body) == 0) << "record " << r;
                      }
                    });
  }
}

// A named pipe without a reader or a link in the snapshot file's place is
// named and left alone, and the registration goes on.
TEST(MenuSnapshot, SomethingInTheWayIsNamedAndLeftAlone) {
  const zorv::test::InTheWay w("menu-snap-in-the-way");
  for (auto k : {zorv::test::InTheWay::fifo, zorv::test::InTheWay::link}) {
    SCOPED_TRACE(zorv::test::InTheWay::name(k));
    w.make(k);
    const zorv::bench::ChildRun run = expect_in_child({{"ZORV_MENU_SNAP", w.at.c_str()}}, [] {
      ::alarm(10);
      MenuBench m(false);
      m.run_to(10);
    });
    w.expect_left_alone(k, run.output, "menu snap: ");
  }
}

// Fewer than five frames, so no record: the file is gone at the end of the
// process (here a guest thread's exit).
TEST(MenuSnapshot, AFileWithoutRecordsIsGoneAtTheEnd) {
  const std::string path = testing::TempDir() + "menu_snap_empty.bin";
  std::remove(path.c_str());
  expect_in_child({{"ZORV_MENU_SNAP", path.c_str()}}, [&] {
    MenuBench m(false);
    m.run_to(3);
    ASSERT_TRUE(std::filesystem::exists(path));
    zorv::os::exit_now(testing::Test::HasFailure() ? 1 : 0);
  });
  EXPECT_FALSE(std::filesystem::exists(path));
}

// ---- memory hunts ----

constexpr std::uint32_t kCursorA = 0x10650003u;
// Just above uncommitted memory: the report looks below it.
constexpr std::uint32_t kCursorB = zorv::bench::kObjectStart + 1u;

struct HuntCase {
  const char* name;
  const char* hunts;
  const char* later;  // printed after the first request's report
};

TEST(MenuHunt, KeepsTheBytesThatFollowThePressesAndReportsThem) {
  const HuntCase cases[] = {
      {"one request", "5,10,20,50", ""},
      // The second request searches before its copy: it takes nothing from
      // the first.
      {"search before copy", "5,10,20,50;60,7,70,80", "menu hunt: frames 60-80: 0 hits\n"},
  };
  for (const HuntCase& c : cases) {
    SCOPED_TRACE(c.name);
    expect_in_child({{"ZORV_MENU_HUNT", c.hunts}}, [&] {
      MenuBench m(false);
      ASSERT_FALSE(m.g.memory().committed(kCursorB - 5u)) << "below the objects";
      m.g.put32(0x10650000u, 0x10012300u);  // a code-table pointer holding the cursor
      m.g.put32(0x1064F000u, 0x100BFFFCu);
      m.g.put32(0x1064F004u, 0x100C0000u);  // too far into the data
      m.g.put32(0x1064F008u, 0x10012342u);  // not aligned
      m.g.put8(0x10700000u, 100);           // too big to be a cursor
      m.g.put8(0x10700001u, 3);             // grows once only
      auto cursors = [&](std::uint8_t v) {
        m.g.put8(kCursorA, v);
        m.g.put8(kCursorB, v);
      };
      CaptureStdout out;
      cursors(3);
      m.run_to(5);  // copy
      m.run_to(8);  // (the second request's search at 7 must not take the copy)
      cursors(4);
      m.g.put8(0x10700000u, 101);
      m.g.put8(0x10700001u, 4);
      m.run_to(10);  // search
      cursors(5);
      m.run_to(20);  // up by one
      cursors(4);
      m.run_to(50);  // down by one, report
      EXPECT_EQ(out.take(),
                "menu hunt: frames 5-50: 2 hits\n"
                "  10650003 = 4, vtables before: 10012304@-3 100BFFFC@-1003\n"
                "  30000001 = 4, vtables before:\n");
      m.run_to(90);
      EXPECT_EQ(out.take(), c.later);
    });
  }
}

TEST(MenuHunt, LivePressesStartTheHuntAndRestartAfter600Frames) {
  expect_in_child({{"ZORV_MENU_HUNT_LIVE", ""}}, [] {
    MenuBench m(false);
    zorv::bench::Object pad = m.g.object(0x100);
    m.g.put32(0x10312BB0u, pad.at);
    auto press = [&](std::uint32_t f, std::uint8_t buttons) {
      m.run_to(f - 1);
      pad.u8(0x6F, buttons);
      m.frame();
      pad.u8(0x6F, 0);
    };
    CaptureStdout out;
    m.g.put8(kCursorA, 3);
    press(5, 0x02);  // copy
    m.g.put8(kCursorA, 4);
    press(10, 0x08);  // search
    m.g.put8(kCursorA, 5);
    press(15, 0x01);  // up now, down 30 frames later
    m.g.put8(kCursorA, 4);
    m.run_to(45);
    EXPECT_EQ(out.take(),
              "menu hunt: frame 5 first forward press\n"
              "menu hunt: frames 5-45: 1 hits\n"
              "  10650003 = 4, vtables before:\n");
    // A first press, then nothing for more than 600 frames: the next forward
    // press starts again instead of searching.
    press(100, 0x02);
    press(701, 0x02);
    EXPECT_EQ(out.take(),
              "menu hunt: frame 100 first forward press\n"
              "menu hunt: frame 701 first forward press\n");
  });
}

TEST(MenuHunt, NoMemoryForTheCopyDropsTheHunt) {
  expect_in_child({{"ZORV_MENU_HUNT", "3,4,5,6;8,9,10,11"}}, [] {
    MenuBench m(false);
    m.g.put8(kCursorA, 7);
    CaptureStdout out;
    // Room for much less than the 1 GiB copy.
    std::ifstream statm("/proc/self/statm");
    unsigned long long pages = 0;
    statm >> pages;
    const rlim_t limit = static_cast<rlim_t>(pages) * 4096 + (256ull << 20);
    const rlimit r{limit, limit};
    ASSERT_EQ(setrlimit(RLIMIT_AS, &r), 0);
    m.run_to(12);
    EXPECT_EQ(out.take(),
              "menu hunt: frames 3-6: no memory for the 1024 MiB copy, hunt dropped\n"
              "menu hunt: frames 8-11: no memory for the 1024 MiB copy, hunt dropped\n");
  });
}

// ---- game pointers into memory that is not committed ----

TEST(MenuTools, PointerWordsIntoUncommittedMemoryAreSkipped) {
  const std::string path = testing::TempDir() + "menu_snap_nowhere.bin";
  // The menu, id, lobby and pad words point nowhere: no probe field prints,
  // the learn report says lobby mode 0, the live hunt sees no press and the
  // field-menu snapshot writes nothing.
  std::remove(path.c_str());
  expect_in_child({{"ZORV_MENU_PROBE", ""}, {"ZORV_MENU_LEARN", ""}, {"ZORV_MENU_HUNT_LIVE", ""},
                   {"ZORV_MENU_SNAP", path.c_str()}, {"ZORV_MENU_SNAP_SMENU", ""}},
                  [&] {
                    MenuBench m(false);
                    ASSERT_FALSE(m.g.memory().committed(kNowhere));
                    for (std::uint32_t word : {kMenuWord, 0x10314578u, 0x103147A0u, 0x10312BB0u}) m.g.put32(word, kNowhere);
                    std::string printed;
                    {
                      CaptureStdout out;
                      m.frame();
                      zorv::ppc::Context c = m.g.context();
                      call(c, 0x0221A430u, 0x02001234u);  // the direction reader records its caller
                      m.run_to(40);
                      printed = out.take();
                    }
                    EXPECT_EQ(printed,
                              "menu probe: frame 1 pointer on\n"
                              "menu probe: frame 2 directions read by: 02001234\n"
                              "menu probe: frame 3 directions read by:\n"
                              "menu learn: frame 32, lobby mode 0, screenshot; directions read by: 02001234\n");
                    EXPECT_EQ(read_file(path).size(), 0u);
                  });
  // A character-making object recorded at an address that is not committed
  // is not recorded either.
  std::remove(path.c_str());
  expect_in_child({{"ZORV_MENU_SNAP", path.c_str()}, {"ZORV_MENU_SNAP_MAKE", ""}}, [&] {
    MenuBench m(false);
    menu::record(menu::g_make, kNowhere);
    m.run_to(12);
    EXPECT_EQ(read_file(path).size(), 0u);
  });
  // The spot picker's calibration in a room object that is not committed
  // names area and room 0.
  expect_in_child({{"ZORV_MENU_PICKER_CAL", ""}}, [] {
    MenuBench m;
    zorv::bench::Object picker = m.g.object(0x100).u8(2, 1).u16(0xC4, 1).u8(0xB3, 1);
    std::string printed;
    {
      CaptureStdout out;
      while (m.frame() < 50) {
        zorv::ppc::Context c = m.g.context();
        c.gpr[3] = kNowhere;
        c.gpr[4] = picker.at;
        call(c, 0x021C3DCCu);
      }
      printed = out.take();
    }
    EXPECT_EQ(printed, "picker cal: area 0 room 0 spot 1 (0 of 1) frame 46\n");
  });
}

// ---- picker calibration ----

TEST(PickerCalibration, SelectsAndPhotographsEachSpotInTurn) {
  expect_in_child({{"ZORV_MENU_PICKER_CAL", ""}}, [] {
    MenuBench m;
    int shots = 0;
    zorv::game::set_frame_capture([&shots] { ++shots; });
    zorv::bench::Object room = m.g.object(0x5460).u8(0x5451, 26).u8(0x5452, 1);
    zorv::bench::Object picker = m.g.object(0x100).u8(2, 1).u16(0xC4, 2).u8(0xB3, 1).u8(0xB4, 2);
    m.g.put32(0x103A02D0u, 0x30F00000u);
    CaptureStdout out;
    auto pick_frame = [&] {
      const std::uint32_t f = m.frame();
      zorv::ppc::Context c = m.g.context();
      c.gpr[3] = room.at;
      c.gpr[4] = picker.at;
      call(c, 0x021C3DCCu);
      return f;
    };
    const std::uint32_t start = pick_frame();
    EXPECT_EQ(m.g.get16(picker.at + 0xCAu), 0u);
    while (m.frame() < start + 240) {
      zorv::ppc::Context c = m.g.context();
      c.gpr[3] = room.at;
      c.gpr[4] = picker.at;
      call(c, 0x021C3DCCu);
    }
    char want[256];
    std::snprintf(want, sizeof want,
                  "picker cal: area 26 room 1 spot 1 (0 of 2) frame %u\n"
                  "picker cal: area 26 room 1 spot 2 (1 of 2) frame %u\n",
                  start + 45, start + 105);
    EXPECT_EQ(out.take(), want);
    EXPECT_EQ(shots, 2);
    EXPECT_EQ(m.g.get16(picker.at + 0xCAu), 1u);
    const auto selects = zorv::bench::calls_to(0x021C3C5Cu);
    ASSERT_EQ(selects.size(), 2u);
    EXPECT_EQ(selects[0].arg(3), room.at);
    EXPECT_EQ(selects[0].arg(4), picker.at);
    const auto views = zorv::bench::calls_to(0x0222B34Cu);
    ASSERT_EQ(views.size(), 2u);
    EXPECT_EQ(views[0].arg(3), 0x30F00000u);
    EXPECT_EQ(views[1].arg(4), 2u);
    // No pointer handling: no sound, no taps; the game's body still runs.
    EXPECT_EQ(zorv::bench::count(0x020BFC74u), 0u);
    EXPECT_TRUE(m.pointer.taps().empty());
    EXPECT_EQ(zorv::bench::count(0x021C3DCCu), 240u);
  });
}

}  // namespace
