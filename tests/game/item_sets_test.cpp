// Item sets: the item-set file, the pouch model, and loading and registering
// a set on the bench.
#include "item_sets_test.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>

namespace {

using zorv::bench::Guest;
using zorv::game::item_sets::FileState;
using zorv::game::item_sets::SetTable;
using zorv::game::item_sets::Slot;
using zorv::test::Hunter;
using zorv::test::lines_of;
using zorv::test::read_whole;
using zorv::test::slots;
using zorv::test::TempFolder;
using zorv::test::write_whole;
namespace is = zorv::game::item_sets;

// The line begins with # and so reads back as a comment, although it contains an = sign. Tests
// compare it character for character, so a change of wording in the writer has to be made here
// too.
constexpr const char* kHeader =
    "# Zib-Zib item sets (MODS -> GAMEPLAY -> ITEM SETS): <hunter name>/<pouch>#<set>=item:count per pouch slot";

// A line is split at its last =, which lets a hunter name contain one. To the left is the key,
// completed with #1 when it has no set number; to the right are item:count pieces separated by
// commas. A piece without two readable numbers is dropped and leaves no gap, so 1:2,x,3:4 gives
// two slots.
TEST(ItemSetFile, ReadsEachLineAsTheFormatSays) {
  struct Case {
    const char* name;
    // Numbers are cut to 16 bits, not limited: 70000 - 65536 = 4464 and 65537 becomes 1. Blanks
    // may stand before a number but not between the first number and its colon, so "7 :8" is
    // dropped while " 5: 6xyz" reads as 5:6.
    std::string text;
    // A key with nothing after the = is kept with an empty list, which differs from a key that is
    // absent. When a key comes twice the later line replaces the earlier one whole; the slots are
    // not merged.
    SetTable sets;
  } cases[] = {
      {"no set number reads as set 1", "Alpha/gunner=1:2\n", {{"Alpha/gunner#1", {{1, 2}}}}},
      {"the last = splits", "A=B/gunner#3=1:2", {{"A=B/gunner#3", {{1, 2}}}}},
      {"the last line of a key wins", "K#2=1:1,2:2\nK#2=3:3\n", {{"K#2", {{3, 3}}}}},
      {"a bad piece drops out, the rest move up", "K#1=1:2,x,3:4,5:,:6", {{"K#1", {{1, 2}, {3, 4}}}}},
      {"numbers keep their low 16 bits", "K#1=70000:1,1:65537", {{"K#1", {{4464, 1}, {1, 1}}}}},
      {"space before each number, text after the second", "K#1= 5: 6xyz,7 :8", {{"K#1", {{5, 6}}}}},
      {"comments, lines without = and empty lines", "# a=1:2\nno equals\n\n\r\n#b=3:4\n", {}},
      {"CR LF line ends", "K#1=1:2\r\nL#2=3:4\r\n", {{"K#1", {{1, 2}}}, {"L#2", {{3, 4}}}}},
      {"only one CR goes", "K#1=1:2\r\r\n", {{"K#1", {{1, 2}}}}},
      {"a set of no slots", "K#4=\n", {{"K#4", {}}}},
      {"the key is kept untrimmed", " K #1=1:1", {{" K #1", {{1, 1}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is::parse_sets(c.text), c.sets);
  }
}

TEST(ItemSetFile, WrittenFileStartsWithItsHeaderAndReadsBack) {
  // The keys cover what the line format treats specially: a leading #, line breaks, a carriage
  // return and backslashes at the start and in the middle.
  const SetTable sets = {
      {"Alpha/blademaster#1", slots({{13, 10}, {0, 0}, {91, 5}}, 24)},
      {"Alpha/gunner#5", slots({{65535, 65535}}, 32)},
      {"A=B/gunner#3", {{1, 2}}},
      // Names that the line format alone could not carry.
      {"#Hash/blademaster#1", {{7, 7}}},
      {"Two\nLines/gunner#2", {{8, 8}}},
      {"Car\rriage/gunner#1", {{9, 9}}},
      {"\\Back/gunner#1", {{10, 10}}},
      {"in\\side/gunner#1", {{11, 11}}},
      {"Empty/gunner#4", {}},
  };
  const std::string text = is::format_sets(sets);
  const std::vector<std::string> lines = lines_of(text);
  // One line per set plus the header. A line break written raw from a name would raise this count.
  ASSERT_EQ(lines.size(), 1 + sets.size()) << text;
  EXPECT_EQ(lines[0], kHeader);
  EXPECT_EQ(text.back(), '\n');
  // In the table's order; plain names as the format has them, the others
  // escaped.
  std::string blademaster = "Alpha/blademaster#1=13:10,0:0,91:5";
  // Empty slots are written out as 0:0 so that the later ones keep their position: 3 given slots +
  // 21 = 24 here, and 1 + 31 = 32 for the gunner below.
  for (int i = 0; i < 21; ++i) blademaster += ",0:0";
  std::string gunner = "Alpha/gunner#5=65535:65535";
  for (int i = 0; i < 31; ++i) gunner += ",0:0";
  // A leading backslash marks an escaped key, in which a line feed, a carriage return and a
  // backslash are written as two characters. \Back therefore starts with three backslashes, one as
  // the mark and two for its own. A backslash further in needs no mark, as in\side shows. The
  // order is that of the unescaped keys, which is why #Hash comes first.
  const std::vector<std::string> expected = {
      "\\#Hash/blademaster#1=7:7",
      "A=B/gunner#3=1:2",
      blademaster,
      gunner,
      "\\Car\\rriage/gunner#1=9:9",
      "Empty/gunner#4=",
      "\\Two\\nLines/gunner#2=8:8",
      "\\\\\\Back/gunner#1=10:10",
      "in\\side/gunner#1=11:11",
  };
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()), expected);
  // Reading the text back must undo the escapes and give the same table, including the set with no
  // slots.
  EXPECT_EQ(is::parse_sets(text), sets);
}

TEST(ItemSetFile, MissingIsToldApartFromUnreadable) {
  TempFolder t;
  write_whole(t.path / "sets.ini", "K#1=1:2\n");
  std::filesystem::create_directory(t.path / "folder");
  std::filesystem::create_symlink("/dev/full", t.path / "device");
  // Opening a pipe for reading normally waits for a writer. There is none here, so a reader that
  // opened it the plain way would hang instead of failing.
  ASSERT_EQ(::mkfifo((t.path / "pipe").c_str(), 0600), 0);
  write_whole(t.path / "large", "");
  // Growing the file by its size alone puts it one byte over the limit without writing the
  // content.
  std::filesystem::resize_file(t.path / "large", is::kMaxFileBytes + 1);
  struct Case {
    const char* name;
    // Callers depend on the difference: a missing file simply holds no sets yet, while an
    // unreadable one must be reported.
    FileState state;
    std::size_t sets;
  } cases[] = {
      {"sets.ini", FileState::read, 1}, {"absent", FileState::missing, 0},    {"folder", FileState::unreadable, 0},
      {"device", FileState::unreadable, 0}, {"pipe", FileState::unreadable, 0}, {"large", FileState::unreadable, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const is::SetFile f = is::read_file(t.path / c.name);
    EXPECT_EQ(f.state, c.state);
    EXPECT_EQ(f.sets.size(), c.sets);
  }
}

TEST(Pouch, TheCurrentHuntersPouchAndKeys) {
  struct Case {
    const char* name;
    bool gunner;
    // The set index passed in is 1 and the key says #2, since indexes count from 0 and keys from
    // 1. An empty name is replaced by "hunter", and the 30-character name is cut to its first 24,
    // ending at X.
    std::string key;
  } cases[] = {
      {"Alpha", false, "Alpha/blademaster#2"},
      {"Alpha", true, "Alpha/gunner#2"},
      {"", false, "hunter/blademaster#2"},
      {"", true, "hunter/gunner#2"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123", false, "ABCDEFGHIJKLMNOPQRSTUVWX/blademaster#2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.gunner ? " gunner" : ""));
    Hunter h(c.name, c.gunner);
    zorv::ppc::Context ctx = h.g.context();
    // Register 3 carries arguments and results in guest calls, so asking the guest about the pouch
    // would overwrite this value unless the registers are put back.
    ctx.gpr[3] = 0x1234;
    const zorv::ppc::Context before = ctx;
    const is::Pouch p = is::pouch(ctx, h.g.base());
    EXPECT_EQ(std::memcmp(&ctx, &before, sizeof ctx), 0) << "the context is only borrowed";
    EXPECT_EQ(p.hunter, h.hunter);
    EXPECT_EQ(p.address, h.pouch_at);
    EXPECT_EQ(p.count, h.pouch_count);
    EXPECT_EQ(p.gunner, c.gunner);
    EXPECT_EQ(is::set_key(p, 1), c.key);
    const auto calls = zorv::bench::calls_to(zorv::test::kGunnerCall);
    // Whether the hunter is a gunner is asked of the guest once, with the user data in r3 and the
    // hunter in r4.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].arg(3), h.user);
    EXPECT_EQ(calls[0].arg(4), h.hunter);
  }
}

TEST(Pouch, NoneWithoutUserDataOrWhenItIsOutsideGuestMemory) {
  // The last value lies so close to the top that adding the hunter's offset wraps in 32 bits:
  // 0xFFFFFFF0 + 0x38 = 0x28. A check of the sum alone would take that for a low address.
  for (std::uint32_t user : {0u, 0xC8000000u, 0xFFFFFFF0u}) {
    SCOPED_TRACE(user);
    Hunter h;
    h.g.put32(zorv::test::kUserData, user);
    zorv::ppc::Context ctx = h.g.context();
    const is::Pouch p = is::pouch(ctx, h.g.base());
    EXPECT_EQ(p.address, 0u);
    EXPECT_EQ(p.count, 0u);
    EXPECT_EQ(p.name, "");
    // The address has to be checked before the guest function is called, since that function would
    // be handed the bad pointer.
    EXPECT_EQ(zorv::bench::count(zorv::test::kGunnerCall), 0u);
  }
}

// Loading has two phases. First the pouch is emptied into the box: stacks of the same item are
// topped up to 99 in box order, then the rest goes to the first empty slot. With 10 to store and a
// stack of 95, 4 go on the stack and 6 into a new one. What finds no room stays in the pouch.
TEST(SimulateLoad, MovesThePouchIntoTheBoxThenTheSetOut) {
  struct Case {
    const char* name;
    // In the second phase set slot i is meant for pouch slot i, and what is already there counts.
    // A leftover of 4 against a wanted 10 takes 6 from the box, turning 99 into 93; a leftover of
    // 12 takes nothing and is not reduced.
    std::vector<Slot> pouch, box, set;
    // If another item is left in the wanted slot, the set's item goes to the first empty pouch
    // slot, and without one it stays in the box. A box stack that is used up becomes {0, 0}, with
    // its item number cleared too, and keeps its place.
    std::vector<Slot> pouch_after, box_after;
    // Missing counts pieces, not slots: 20 asked with 12 in the box gives 8. Items that were in
    // the box but found no pouch slot count as well.
    int missing;
  } cases[] = {
      {"a stack of 95 takes 4, the first empty slot the other 6",
       {{7, 10}, {0, 0}},
       {{8, 1}, {7, 95}, {0, 0}, {0, 0}},
       {},
       {{0, 0}, {0, 0}},
       {{8, 1}, {7, 99}, {7, 6}, {0, 0}},
       0},
      {"with no empty box slot the rest stays in the pouch",
       {{7, 10}},
       {{7, 95}, {8, 1}},
       {},
       {{7, 6}},
       {{7, 99}, {8, 1}},
       0},
      {"every stack of the item is topped up in box order",
       {{7, 10}},
       {{7, 97}, {7, 99}, {7, 96}, {0, 0}},
       {},
       {{0, 0}},
       {{7, 99}, {7, 99}, {7, 99}, {7, 5}},
       0},
      {"a leftover of 4 in its slot takes only 6 more",
       {{7, 4}},
       {{7, 99}, {8, 99}},
       {{7, 10}},
       {{7, 10}},
       {{7, 93}, {8, 99}},
       0},
      {"two stacks of 5 and 8: the first is emptied",
       {{0, 0}},
       {{7, 5}, {7, 8}},
       {{7, 10}},
       {{7, 10}},
       {{0, 0}, {7, 3}},
       0},
      {"20 asked, 12 there: 8 missing", {{0, 0}}, {{7, 12}}, {{7, 20}}, {{7, 12}}, {{0, 0}}, 8},
      {"a count above 99 is taken whole", {{0, 0}}, {{7, 99}, {7, 99}}, {{7, 150}}, {{7, 150}}, {{0, 0}, {7, 48}}, 0},
      {"a leftover of another item sends the set item to the first empty slot",
       {{9, 5}, {0, 0}},
       {{9, 99}, {7, 3}},
       {{7, 3}},
       {{9, 5}, {7, 3}},
       {{9, 99}, {0, 0}},
       0},
      {"no empty pouch slot for it: all missing",
       {{9, 5}},
       {{9, 99}, {7, 3}},
       {{7, 3}},
       {{9, 5}},
       {{9, 99}, {7, 3}},
       3},
      {"more held than asked takes nothing", {{7, 12}}, {{7, 99}}, {{7, 10}}, {{7, 12}}, {{7, 99}}, 0},
      {"set slots past the pouch are ignored", {{0, 0}}, {{0, 0}, {0, 0}}, {{0, 0}, {7, 3}}, {{0, 0}}, {{0, 0}, {0, 0}}, 0},
      {"no box: the pouch stays, the set is missing", {{7, 2}, {0, 0}}, {}, {{0, 0}, {8, 4}}, {{7, 2}, {0, 0}}, {}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const is::Loaded l = is::simulate_load(c.pouch, c.box, c.set);
    EXPECT_EQ(l.pouch_slots, c.pouch_after);
    // The box is compared slot by slot, so taking from the wrong stack fails even when the totals
    // agree.
    EXPECT_EQ(l.box_slots, c.box_after);
    EXPECT_EQ(l.missing, c.missing);
  }
}

TEST(SimulateLoad, TheSameSetTwiceGivesTheSamePouch) {
  const std::vector<Slot> set = slots({{1, 10}, {2, 3}, {0, 0}, {3, 99}}, 24);
  // The stack of 120 is already over the 99 that storing fills up to. The first load takes 99 of
  // it and leaves 21. The second puts them back as 78 on that stack and 21 in an empty slot, then
  // takes 99 again.
  std::vector<Slot> box = slots({{1, 40}, {2, 3}, {3, 120}}, 100);
  const is::Loaded first = is::simulate_load(slots({{5, 5}}, 24), box, set);
  EXPECT_EQ(first.missing, 0);
  const is::Loaded second = is::simulate_load(first.pouch_slots, first.box_slots, set);
  // Only the pouch is compared between the two loads, because the box may end up arranged
  // differently: the 21 left of item 3 move to another slot.
  EXPECT_EQ(second.pouch_slots, first.pouch_slots);
  EXPECT_EQ(second.missing, 0);
  EXPECT_EQ(second.pouch_slots[0], (Slot{1, 10}));
  // The empty third slot of the set stays empty, so item 3 is still at index 3.
  EXPECT_EQ(second.pouch_slots[3], (Slot{3, 99}));
}

// ---- register and load on the bench ----

TEST(ItemSetSteps, RegisterWritesTheHeaderAndTheSet) {
  // The count in the message is that of occupied slots, not of pieces: ten of item 13 are "1
  // item". The singular is used for exactly one, so none reads "0 items".
  struct Case {
    const char* name;
    bool gunner;
    std::vector<Slot> pouch;
    // Counted from 0, while the message and the key in the file count from 1.
    int set;
    std::string said;
    std::string line;
  } cases[] = {
      {"one item", false, {{0, 0}, {13, 10}}, 2, "Item set 3 registered (1 item, Blademaster's Pouch)",
       "Alpha/blademaster#3=0:0,13:10"},
      {"no item", true, {}, 0, "Item set 1 registered (0 items, Gunner's Pouch)", "Alpha/gunner#1=0:0"},
      {"14 items", false, {{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 6}, {7, 7}, {8, 8}, {9, 9}, {10, 10},
                           {11, 11}, {12, 12}, {13, 13}, {14, 14}},
       1, "Item set 2 registered (14 items, Blademaster's Pouch)", "Alpha/blademaster#2=1:1,2:2,3:3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Hunter h("Alpha", c.gunner);
    h.set_pouch(c.pouch);
    zorv::ppc::Context ctx = h.g.context();
    is::register_step(ctx, h.g.base(), c.set);
    EXPECT_EQ(h.said, std::vector<std::string>{c.said});
    // Menu sound 5 goes with success; the failing steps further down expect 2.
    EXPECT_EQ(h.sounds(), std::vector<std::uint32_t>{5});
    const std::vector<std::string> lines = lines_of(read_whole(h.file));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], kHeader);
    // The start of the line is enough here, because the padding with empty slots follows it.
    EXPECT_EQ(lines[1].rfind(c.line, 0), 0u) << lines[1];
    // The set is looked up under the key the code itself builds and compared with the whole pouch
    // in guest memory, which also covers the slots the prefix left out.
    EXPECT_EQ(is::parse_sets(read_whole(h.file)).at(is::set_key(is::pouch(ctx, h.g.base()), c.set)),
              h.pouch());
  }
}

TEST(ItemSetSteps, RegisterReplacesOneSetAndKeepsTheOthers) {
  Hunter h;
  // The old file has a note and a line without =, neither of which becomes part of the table.
  write_whole(h.file, std::string(kHeader) + "\nBeta/gunner#1=5:5\n# a note\nbroken line\nAlpha/blademaster#3=9:9\n");
  h.set_pouch({{1, 1}});
  zorv::ppc::Context ctx = h.g.context();
  is::register_step(ctx, h.g.base(), 2);
  h.set_pouch({{2, 2}});
  // Registering the same index again must replace its line rather than add another.
  is::register_step(ctx, h.g.base(), 2);
  const std::vector<std::string> lines = lines_of(read_whole(h.file));
  // The file is written anew from the parsed table, so the note and the broken line are gone and
  // header plus two sets remain. Alpha now precedes Beta, although Beta came first in the old
  // file.
  ASSERT_EQ(lines.size(), 3u) << read_whole(h.file);
  EXPECT_EQ(lines[0], kHeader);
  // The 24 characters are 20 up to and including the = and 4 for the first slot with its comma.
  EXPECT_EQ(lines[1].substr(0, 24), "Alpha/blademaster#3=2:2,");
  EXPECT_EQ(lines[2], "Beta/gunner#1=5:5");
  EXPECT_EQ(h.said.size(), 2u);
}

// The file is the player's: a registration keeps its mode, and where it is a
// link to a file elsewhere the link stays and its target gets the sets.
TEST(ItemSetSteps, RegisterKeepsTheFilesModeAndItsLink) {
  const std::string old_file = std::string(kHeader) + "\nBeta/gunner#1=5:5\n";
  for (bool link : {false, true}) {
    SCOPED_TRACE(link ? "a link to a file in another folder" : "a file only its owner may read");
    Hunter h;
    TempFolder elsewhere;
    // Without a link the target is the file itself, so the same checks serve both cases.
    const std::filesystem::path target = link ? elsewhere.path / "sets.ini" : h.file;
    write_whole(target, old_file);
    // A file created afresh would usually be readable by others as well, so a save that replaced
    // the old one without copying its mode would show.
    ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
    if (link) std::filesystem::create_symlink(target, h.file);
    h.set_pouch({{1, 1}});
    zorv::ppc::Context ctx = h.g.context();
    is::register_step(ctx, h.g.base(), 0);
    EXPECT_EQ(h.said, std::vector<std::string>{"Item set 1 registered (1 item, Blademaster's Pouch)"});
    // Renaming a new file onto the link's own path would turn the link into a regular file and
    // leave the target with the old sets.
    EXPECT_EQ(std::filesystem::is_symlink(h.file), link);
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // The mask drops the file-type bits, leaving the permissions and the set-id and sticky bits.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    const SetTable sets = is::parse_sets(read_whole(target));
    EXPECT_EQ(sets.size(), 2u);
    EXPECT_EQ(sets.count("Alpha/blademaster#1"), 1u);
    EXPECT_EQ(sets.at("Beta/gunner#1"), (std::vector<Slot>{{5, 5}}));
  }
}

// Two processes registering sets at once: every version of the file is
// whole, and no temporary file is left beside it.
TEST(ItemSetSteps, TwoProcessesRegisteringAtOnceLeaveAWholeFile) {
  Hunter h;
  // The inner function takes the item by value, because it runs after the outer call has returned
  // and its parameter is gone.
  auto registrar = [&h](std::uint16_t item) {
    return [&h, item] {
      for (int i = 0; i < 40; ++i) {
        h.set_pouch({{item, static_cast<std::uint16_t>(i + 1)}});
        zorv::ppc::Context ctx = h.g.context();
        // The remainder runs through 0 to 4, so each process rewrites the same five sets eight
        // times over its 40 rounds.
        is::register_step(ctx, h.g.base(), i % 5);
        // The other process may be saving at this very moment. The read must still find a regular,
        // complete file, and a line cut short would show as a set of fewer than 24 slots.
        const is::SetFile f = is::load_file();
        ASSERT_EQ(f.state, FileState::read);
        for (const auto& [key, set] : f.sets) ASSERT_EQ(set.size(), 24u) << key;
      }
    };
  };
  pid_t children[2];
  for (int c = 0; c < 2; ++c) {
    // After the fork each child has its own copy of the guest's memory, so the pouches do not mix;
    // what they share is the folder on disk.
    children[c] = ::fork();
    ASSERT_GE(children[c], 0);
    if (children[c] == 0) {
      // What a child prints is discarded, so its exit status is what reports a failure. It leaves
      // through _exit, which runs no destructors or exit handlers, and so does not tear down the
      // objects it inherited from the parent.
      std::freopen("/dev/null", "w", stdout);
      registrar(static_cast<std::uint16_t>(c + 1))();
      ::_exit(testing::Test::HasFailure() ? 1 : 0);
    }
  }
  // Both children have to be done before the folder is listed, since a save in progress may have a
  // temporary file there.
  for (pid_t pid : children) {
    int status = -1;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child ended by a signal has no exit status to trust, so a normal exit is checked first.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  std::vector<std::filesystem::path> left;
  for (const auto& e : std::filesystem::directory_iterator(h.folder.path)) left.push_back(e.path());
  EXPECT_EQ(left, std::vector<std::filesystem::path>{h.file});
  // Both processes use the same hunter and pouch, so their keys coincide and five sets remain, not
  // ten.
  EXPECT_EQ(is::parse_sets(read_whole(h.file)).size(), 5u);
}

TEST(ItemSetSteps, AFailedSaveSaysSoAndLeavesTheOldFile) {
  const std::string old_file = std::string(kHeader) + "\nAlpha/blademaster#1=4:4\n";
  for (bool link_in_place : {true, false}) {
    SCOPED_TRACE(link_in_place ? "the file is a link to /dev/full" : "a write that fails part-way");
    Hunter h;
    if (link_in_place) {
      // /dev/full refuses each write with "no space left", and it is a device, not a regular file.
      std::filesystem::create_symlink("/dev/full", h.file);
    } else {
      write_whole(h.file, old_file);
    }
    // Shared by both cases. The player gets the same message and sound 2 whichever way the save
    // fails.
    auto save = [&h] {
      h.set_pouch({{1, 1}});
      zorv::ppc::Context ctx = h.g.context();
      is::register_step(ctx, h.g.base(), 0);
      EXPECT_EQ(h.said, std::vector<std::string>{"Couldn't save the item set"});
      EXPECT_EQ(h.sounds(), std::vector<std::uint32_t>{2});
    };
    if (link_in_place) {
      save();
      // This has to hold before the next line, because read_symlink throws when the path is not a
      // link.
      ASSERT_TRUE(std::filesystem::is_symlink(h.file));
      EXPECT_EQ(std::filesystem::read_symlink(h.file), "/dev/full");
    } else {
      // A file-size limit below the new file's size, as on a full disk, in a
      // child process so the limit stays there.
      const zorv::bench::ChildRun run = zorv::bench::isolated([&] {
        ::signal(SIGXFSZ, SIG_IGN);
        // The header alone is longer than 16 bytes, so the write cannot complete. Going over the
        // limit also raises SIGXFSZ, which would end the process by default; with it ignored, the
        // write fails with an error that the code can handle.
        const rlimit lim{16, 16};
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lim), 0);
        save();
      });
      // The expectations inside save ran in the child, so they reach this process through its
      // status and output.
      EXPECT_EQ(run.status, 0) << run.output;
      // The old content has to survive whole, which rules out truncating the file in place before
      // the new text is written.
      EXPECT_EQ(read_whole(h.file), old_file);
      std::vector<std::filesystem::path> left;
      for (const auto& e : std::filesystem::directory_iterator(h.file.parent_path())) left.push_back(e.path());
      EXPECT_EQ(left, std::vector<std::filesystem::path>{h.file}) << "nothing is left beside the file";
    }
  }
}

TEST(ItemSetSteps, LoadMovesItemsAndNamesWhatIsMissing) {
  struct Case {
    const char* name;
    std::string file;
    // This is the slot count the guest reports. 0xFFFFFFFF is -1 as a signed number and is treated
    // as a box without slots, so nothing moves and all 10 are missing.
    std::uint32_t box_count;
    int set;
    // In "some missing" 58 are asked of item 1 with 50 in the box, and 3 of item 6 with none: 8 +
    // 3 = 11.
    std::string said;
    // In "all there" the 2 pieces of item 5 first join the 3 in the box. The set then takes 10 of
    // item 1, leaving 40, and 1 of item 5, leaving 4. A set that is not registered leaves both
    // sides untouched, so the pouch is not stored away first.
    std::vector<Slot> pouch_after, box_after;
    std::uint32_t sound;
  } cases[] = {
      {"not registered", "Alpha/blademaster#1=1:1\n", 4, 3, "Item set 4 is empty", {{5, 2}}, {{1, 50}, {5, 3}, {0, 0}, {0, 0}}, 2},
      {"all there", "Alpha/blademaster#1=1:10,5:1\n", 4, 0, "Item set 1 loaded", {{1, 10}, {5, 1}},
       {{1, 40}, {5, 4}, {0, 0}, {0, 0}}, 5},
      {"some missing", "Alpha/blademaster#2=1:58,6:3\n", 4, 1, "Item set 2 loaded - 11 missing (not in the Item Box)",
       {{1, 50}, {0, 0}}, {{0, 0}, {5, 5}, {0, 0}, {0, 0}}, 5},
      {"a box the game counts as negative", "Alpha/blademaster#1=1:10\n", 0xFFFFFFFFu, 0,
       "Item set 1 loaded - 10 missing (not in the Item Box)", {{5, 2}}, {{1, 50}, {5, 3}, {0, 0}, {0, 0}}, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Hunter h("Alpha", false, c.box_count);
    write_whole(h.file, c.file);
    h.set_pouch({{5, 2}});
    h.set_box({{1, 50}, {5, 3}});
    zorv::ppc::Context ctx = h.g.context();
    is::load_step(ctx, h.g.base(), c.set);
    EXPECT_EQ(h.said, std::vector<std::string>{c.said});
    EXPECT_EQ(h.sounds(), std::vector<std::uint32_t>{c.sound});
    // The expected pouch is padded with empty slots to the blademaster's 24.
    EXPECT_EQ(h.pouch(), slots(c.pouch_after, 24));
    EXPECT_EQ(h.box(4), c.box_after);
  }
}

// A file that is there but cannot be read is not taken for a file without
// the set: the player is told it could not be read, and nothing moves.
TEST(ItemSetSteps, LoadFromAnUnreadableFileSaysSo) {
  struct Case {
    const char* name;
    void (*make)(const std::filesystem::path&);
  } cases[] = {
      {"a named pipe", [](const std::filesystem::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }},
      {"a folder", [](const std::filesystem::path& f) { std::filesystem::create_directory(f); }},
      {"over 4 MiB",
       [](const std::filesystem::path& f) {
         // The first line is a valid set 1, the one asked for, so size is the sole reason to
         // refuse this file. The padding takes it one byte over the limit.
         std::string text = "Alpha/blademaster#1=1:1\n";
         text.resize(is::kMaxFileBytes + 1, '\n');
         write_whole(f, text);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Hunter h;
    c.make(h.file);
    h.set_pouch({{5, 2}});
    // The box holds what that set asks for, so a load that went ahead would visibly change both
    // sides.
    h.set_box({{1, 50}});
    zorv::ppc::Context ctx = h.g.context();
    testing::internal::CaptureStderr();
    is::load_step(ctx, h.g.base(), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(h.said, std::vector<std::string>{"Couldn't read the item sets"});
    EXPECT_EQ(h.sounds(), std::vector<std::uint32_t>{2});
    // The player's message is short; the path goes to standard error.
    EXPECT_NE(err.find(h.file.string()), std::string::npos) << err;
    EXPECT_EQ(h.pouch(), slots({{5, 2}}, 24));
    EXPECT_EQ(h.box(2), (std::vector<Slot>{{1, 50}, {0, 0}}));
  }
}

TEST(ItemSetSteps, TheBoxIsReadWithAtMost2000Slots) {
  // The guest claims 5000 slots, more than the 2000 the box is read with.
  Hunter h("Alpha", false, 5000);
  write_whole(h.file, "Alpha/blademaster#1=3:1\n");
  h.set_box(slots({}, 2000));
  // The box starts at 0x1C0 in the user data with 4 bytes a slot, so this is the first slot past
  // the limit. It holds the very item the set asks for, and a read that went on would find it and
  // report nothing missing.
  h.put(h.user + 0x1C0 + 2000 * 4, {{3, 9}});  // slot 2000: outside the box
  zorv::ppc::Context ctx = h.g.context();
  is::load_step(ctx, h.g.base(), 0);
  EXPECT_EQ(h.said, std::vector<std::string>{"Item set 1 loaded - 1 missing (not in the Item Box)"});
  // The slot past the box must not be written either.
  EXPECT_EQ(h.get(h.user + 0x1C0 + 2000 * 4, 1), (std::vector<Slot>{{3, 9}}));
}

TEST(ItemSetSteps, NothingWithoutUserData) {
  Hunter h;
  write_whole(h.file, "Alpha/blademaster#1=1:1\n");
  // Cleared after the guest is set up, so the pouch and box are still in memory but can no longer
  // be reached through the user-data word.
  h.g.put32(zorv::test::kUserData, 0);
  zorv::ppc::Context ctx = h.g.context();
  is::register_step(ctx, h.g.base(), 0);
  is::load_step(ctx, h.g.base(), 0);
  // Set 2 is not in the file. Even so there is no "is empty" message, so the check for user data
  // has to come before that answer.
  is::load_step(ctx, h.g.base(), 1);
  EXPECT_TRUE(h.said.empty());
  EXPECT_TRUE(h.sounds().empty());
  // Registering must not rewrite the file either; a save would at least have added the header.
  EXPECT_EQ(read_whole(h.file), "Alpha/blademaster#1=1:1\n");
}

TEST(ItemSetSteps, TheMenuSoundGetsAScratchAreaInANewFrame) {
  Hunter h;
  zorv::ppc::Context ctx = h.g.context();
  const zorv::ppc::Context before = ctx;
  is::menu_sound(ctx, h.g.base(), 6);
  // The call changes the stack pointer and the argument registers, and the caller must get the
  // whole context back as it was.
  EXPECT_EQ(std::memcmp(&ctx, &before, sizeof ctx), 0);
  const auto calls = zorv::bench::calls_to(zorv::test::kSound);
  ASSERT_EQ(calls.size(), 1u);
  // The stack grows downwards, so the new frame starts 0x40 below the caller's. The scratch area
  // at 0x20 below the caller's lies 0x20 inside it, clear of both the frame's start and the
  // caller's own data.
  EXPECT_EQ(calls[0].r1, before.gpr[1] - 0x40);
  EXPECT_EQ(calls[0].arg(3), before.gpr[1] - 0x20);
  EXPECT_EQ(calls[0].arg(4), 6u);
}

}  // namespace
