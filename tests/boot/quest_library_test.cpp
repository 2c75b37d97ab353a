// The quest folder scan on fixture folders: which quest files and save-file
// slots are taken, titles, packs with pack.json and covers, texts, order.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "boot/quests/library.h"
#include "boot_test_util.h"
#include "tests/support/quest_files.h"

namespace fs = std::filesystem;
using namespace zorv::boot::quests;
using zorv::boot::testing::TempDir;
using namespace zorv::support;

namespace {

// Matches on the full file name and returns the first hit, or nullptr when the scan did not take
// that name. The pointer goes into lib.quests, so it holds only while that Library lives and its
// vector is left alone.
const Quest* find_quest(const Library& lib, const std::string& name) {
  for (const Quest& q : lib.quests) {
    if (q.name == name) return &q;
  }
  return nullptr;
}

// Looks a pack up by its key, the name of its first-level folder, and not by the display name that
// pack.json can set. The pointer goes into lib.packs and has the same lifetime limit as that of
// find_quest.
const Pack* find_pack(const Library& lib, const std::string& key) {
  for (const Pack& p : lib.packs) {
    if (p.key == key) return &p;
  }
  return nullptr;
}

// The common ending of the expected pack texts. It carries its own blank line in front, so it can
// follow either the quest counts or a description directly.
const std::string kModeLine =
    "\n\nAll: every quest of the pack stays installed, new ones too. Choose: pick quests one by one. Off: none "
    "installed.";

// The first path is never created and the second exists with nothing in it. Both must give an
// empty Library, so a caller need not create the folder before scanning.
TEST(QuestLibrary, MissingOrEmptyFolder) {
  TempDir tmp;
  for (const fs::path& dir : {tmp.path() / "absent", tmp.path()}) {
    Library lib = scan_library(dir);
    EXPECT_TRUE(lib.quests.empty()) << dir;
    EXPECT_TRUE(lib.packs.empty()) << dir;
  }
}

// Covers the size bounds (12 to 8192 bytes) and the title rule. A title of n bytes starts after
// the 12-byte header and is used when n is at most 200 and 12 + n fits in the file: 200 in a
// 212-byte file just fits. A bad title never costs the quest itself; the file name takes its
// place.
TEST(QuestLibrary, QuestFileSizesAndTitles) {
  TempDir tmp;
  Bytes no_magic = quest_file(0, "", 100);
  // Spoils only the fourth byte of the magic, so a check that compares fewer than four bytes would
  // let q_5.quest through.
  no_magic[3] = 'X';
  struct Case {
    const char* name;
    Bytes bytes;
    bool taken;
    std::string title;  // empty: the name
  };
  // In q_8.quest the title would end at 50 + 12 = 62, past its 30 bytes. In q_11.quest 0xFFFFFFF8
  // + 12 wraps to 4, which would seem to fit in 40 bytes if the sum were taken in 32 bits.
  const std::vector<Case> cases = {
      {"q_1.quest", quest_file(0, "", 11), false, ""},
      {"q_2.quest", quest_file(0, "", 12), true, ""},
      {"q_3.quest", quest_file(5, "Hello", 8192), true, "Hello"},
      {"q_4.quest", quest_file(5, "Hello", 8193), false, ""},
      {"q_5.quest", no_magic, false, ""},
      {"q_6.quest", quest_file(200, std::string(200, 'T'), 212), true, std::string(200, 'T')},
      {"q_7.quest", quest_file(201, std::string(201, 'T'), 300), true, ""},
      {"q_8.quest", quest_file(50, "short", 30), true, ""},  // the title would reach past the end
      {"q_9.quest", quest_file(4, std::string(4, '\0'), 40), true, ""},
      {"q_10.quest", quest_file(6, std::string("Abc\0\0\0", 6), 40), true, "Abc"},
      {"q_11.quest", quest_file(0xFFFFFFF8u, "", 40), true, ""},  // 12 + n wraps in 32 bits
  };
  // All files are written before the one scan, so refused files lie among the good ones and must
  // not affect them.
  for (const Case& c : cases) write_bytes(tmp.path() / c.name, c.bytes);
  Library lib = scan_library(tmp.path());
  for (const Case& c : cases) {
    const Quest* q = find_quest(lib, c.name);
    ASSERT_EQ(q != nullptr, c.taken) << c.name;
    // A refused file has nothing more to check; the assertion above has already confirmed its
    // absence.
    if (!q) continue;
    EXPECT_EQ(q->title, c.title.empty() ? c.name : c.title) << c.name;
    EXPECT_EQ(q->data, c.bytes) << c.name;
    EXPECT_EQ(q->file, tmp.path() / c.name);
    // Pack -1 marks a quest that belongs to no pack, here because the file lies directly in the
    // scanned folder.
    EXPECT_EQ(q->pack, -1);
  }
  EXPECT_TRUE(lib.packs.empty());
}

// A name is q_, one to seven digits and .quest, in exactly this case and with nothing after it.
// The second value is the expected id, with -1 for a name that must be rejected.
TEST(QuestLibrary, NameRule) {
  const std::vector<std::pair<std::string, long>> cases = {
      {"q_0001.quest", 1},      {"q_12.quest", 12},    {"q_9999999.quest", 9999999},
      {"q_12345678.quest", -1}, {"Q_1.quest", -1},     {"q_.quest", -1},
      {"q_1a.quest", -1},       {"q_1.quest.bak", -1}, {"q_1.QUEST", -1},
      {"q_1.quest ", -1},       {"q_1", -1},           {"x_1.quest", -1},
  };
  for (const auto& [name, want] : cases) {
    // The id starts at a value that no case expects, so a rejected name that still wrote to it
    // would show.
    std::uint32_t id = 77;
    const bool ok = parse_name(name, id);
    EXPECT_EQ(ok, want >= 0) << name;
    EXPECT_EQ(id, ok ? static_cast<std::uint32_t>(want) : 77u) << name << ": a rejected name leaves the id";
  }
  // In a folder: ignored names are not read, zero-padded ids are their own names.
  TempDir tmp;
  for (const char* n : {"q_0012.quest", "q_12.quest", "Q_1.quest", "q_1.quest.bak", "q_1.QUEST", "q_12345678.quest"}) {
    write_bytes(tmp.path() / n, quest_file(0, "", 20));
  }
  Library lib = scan_library(tmp.path());
  ASSERT_EQ(lib.quests.size(), 2u);
  // Both files have id 12 and both are kept: quests are told apart by name, not by number.
  EXPECT_EQ(lib.quests[0].name, "q_0012.quest");
  EXPECT_EQ(lib.quests[1].name, "q_12.quest");
  EXPECT_EQ(lib.quests[0].id, 12u);
  EXPECT_EQ(lib.quests[1].id, 12u);
}

// A save copy holds a 40-byte header and then slots of 8208 bytes, 8192 for the quest and 16 for
// its name. Slot 0 therefore ends at 40 + 8208 = 8248, the smallest size that gives a quest.
TEST(QuestLibrary, SaveCopySlots) {
  TempDir tmp;
  const Bytes quest = quest_file(3, "Sea", 300);
  // A full slot of zeros behind a valid magic, stored without a name below to show that the magic
  // alone is not enough.
  Bytes magic_only(8192, 0);
  std::copy_n("QTDS", 4, magic_only.begin());
  struct Case {
    const char* folder;
    Bytes file;
    std::vector<std::string> names;  // quests taken, in slot order
  };
  // A fourth slot would end at 40 + 4 * 8208 = 32872, but the "Three" file stops at 32664. In
  // "Bad" the good quest sits in slot 19, the last one, so skipping a bad slot must not end the
  // search.
  const std::vector<Case> cases = {
      // One byte short of slot 0.
      {"Short", quest_save({{0, quest_slot(quest, "q_1.quest")}}, 8247), {}},
      {"One", quest_save({{0, quest_slot(quest, "q_2.quest")}}, 8248), {"q_2.quest"}},
      // Three whole slots and part of a fourth: the fourth is not looked at.
      {"Three",
       quest_save({{0, quest_slot(quest, "q_3.quest")},
                   {1, quest_slot(quest, "q_4.quest")},
                   {2, quest_slot(quest, "q_5.quest")},
                   {3, quest_slot(quest, "q_6.quest")}},
                  40 + 3 * 8208 + 8000),
       {"q_3.quest", "q_4.quest", "q_5.quest"}},
      // Magic without a name, a name without the magic, a bad name, a
      // 16-byte name field without NUL: all skipped.
      {"Bad",
       quest_save({{0, quest_slot(magic_only, "")},
                   {1, quest_slot(Bytes(100, 1), "q_7.quest")},
                   {2, quest_slot(quest, "q_7.txt")},
                   {3, quest_slot(quest, "q_1234567.quest_")},
                   {19, quest_slot(quest, "q_8.quest")}}),
       {"q_8.quest"}},
  };
  for (const Case& c : cases) write_bytes(tmp.path() / c.folder / "quest2", c.file);
  Library lib = scan_library(tmp.path());
  for (const Case& c : cases) {
    const Pack* p = find_pack(lib, c.folder);
    // A save copy that yields no quest does not make its folder a pack.
    if (c.names.empty()) {
      EXPECT_EQ(p, nullptr) << c.folder;
      continue;
    }
    ASSERT_NE(p, nullptr) << c.folder;
    EXPECT_TRUE(p->official);
    ASSERT_EQ(p->quests.size(), c.names.size()) << c.folder;
    for (std::size_t i = 0; i < c.names.size(); ++i) {
      // A pack stores indices into lib.quests, so they are valid only for the Library they came
      // from.
      const Quest& q = lib.quests[p->quests[i]];
      EXPECT_EQ(q.name, c.names[i]);
      // The slot pads the 300-byte quest with zeros up to 8192 bytes, and the scan has to cut that
      // padding off again to match the original.
      EXPECT_EQ(q.data, quest) << "the slot's bytes without the trailing zeros";
      EXPECT_EQ(q.title, "Sea");
      // The path is that of the save copy itself, so quests from different slots share one file.
      EXPECT_EQ(q.file, tmp.path() / c.folder / "quest2");
    }
  }
}

// The Part's example, nested folders, covers, text files, official packs,
// packless save copies, symbolic links and the order of the result.
TEST(QuestLibrary, PacksAndTexts) {
  TempDir tmp;
  // The scanned folder is one level below the temporary one, which leaves room for link targets
  // outside the scan.
  const fs::path root = tmp.path() / "quests";
  write_text(root / "Arena" / "pack.json", "{\"name\": \"Arena Week\"}");
  write_bytes(root / "Arena" / "q_1201.quest", quest_file(0, "", 40));
  // Nested: the pack is the first-level folder, picture and text beside the file.
  write_bytes(root / "Arena" / "B" / "q_5.quest", quest_file(4, "Five", 40));
  write_text(root / "Arena" / "B" / "q_5.png", "png");
  // Holds what the text rule removes, namely a byte order mark, carriage returns, trailing spaces
  // and blank end lines, plus a tab inside a line that must survive.
  write_text(root / "Arena" / "B" / "q_5.txt", "\xEF\xBB\xBFLine one\r\nLine\ttwo  \r\n\r\n  \n");
  write_text(root / "Arena" / "pack.webp", "webp");  // no cover.*: the pack.* fallback
  write_text(root / "Arena" / "q_5.png", "not the quest's folder");
  // An official pack with a cover, a picture beside its quest file, and
  // the challenge bounds.
  const Bytes quest = quest_file(0, "", 64);
  // Challenge quests are 60000 to 69999. With 59999 here and 70000 in the subfolder, the pack has
  // two quests just inside the range and two just outside it.
  write_bytes(root / "Event Pack" / "quest1", quest_save({{0, quest_slot(quest, "q_60000.quest")},
                                                          {1, quest_slot(quest, "q_69999.quest")},
                                                          {2, quest_slot(quest, "q_59999.quest")}}));
  write_bytes(root / "Event Pack" / "sub" / "q_70000.quest", quest_file(0, "", 40));
  write_text(root / "Event Pack" / "sub" / "q_70000.png", "png");
  write_text(root / "Event Pack" / "cover.png", "png");
  write_text(root / "Event Pack" / "pack.json",
             "{\"name\": \"DLC\", \"author\": \"Vantor\", \"description\": \"Two\\nlines\"}");
  // A save copy directly in the quest folder: packless, no official pack.
  write_bytes(root / "quest1", quest_save({{4, quest_slot(quest, "q_3.quest")}}));
  write_bytes(root / "q_2.quest", quest_file(0, "", 40));
  // A link to a file counts; a linked folder is not entered.
  write_bytes(tmp.path() / "outside" / "real.bin", quest_file(0, "", 40));
  write_bytes(tmp.path() / "outside" / "q_88.quest", quest_file(0, "", 40));
  // The link's own name decides whether it is taken; its target real.bin has no quest name.
  fs::create_symlink(tmp.path() / "outside" / "real.bin", root / "q_77.quest");
  fs::create_directory_symlink(tmp.path() / "outside", root / "Linked");

  Library lib = scan_library(root);
  std::vector<std::string> order;
  for (const Quest& q : lib.quests) order.push_back(q.name);
  // Quests of packs come first, pack by pack in key order, then the packless ones. Inside each
  // group the numeric id decides, so q_5 precedes q_1201, which a text sort would reverse.
  EXPECT_EQ(order,
            (std::vector<std::string>{"q_5.quest", "q_1201.quest", "q_59999.quest", "q_60000.quest", "q_69999.quest",
                                      "q_70000.quest", "q_2.quest", "q_3.quest", "q_77.quest"}));
  ASSERT_EQ(lib.packs.size(), 2u) << "no pack for the linked folder or the loose save copy";

  const Pack& arena = lib.packs[0];
  EXPECT_EQ(arena.key, "Arena");
  EXPECT_EQ(arena.name, "Arena Week");
  EXPECT_FALSE(arena.official);
  EXPECT_EQ(arena.cover, root / "Arena" / "pack.webp");
  EXPECT_EQ(arena.quests, (std::vector<std::size_t>{0, 1}));
  EXPECT_EQ(arena.text, "2 event and 0 challenge quests" + kModeLine);
  const Quest* q1201 = find_quest(lib, "q_1201.quest");
  EXPECT_EQ(q1201->title, "q_1201.quest");
  EXPECT_EQ(q1201->text, "Event quest 1201 (q_1201.quest)\nPack: Arena Week");
  // The pack's cover does not stand in for a missing quest picture.
  EXPECT_TRUE(q1201->image.empty());
  const Quest* q5 = find_quest(lib, "q_5.quest");
  EXPECT_EQ(q5->image, root / "Arena" / "B" / "q_5.png");
  EXPECT_EQ(q5->text, "Event quest 5 (q_5.quest)\nPack: Arena Week\n\nLine one\nLine\ttwo");

  const Pack& dlc = lib.packs[1];
  EXPECT_EQ(dlc.key, "Event Pack");
  EXPECT_TRUE(dlc.official);
  EXPECT_TRUE(dlc.cover.empty()) << "official packs have no cover";
  // An official pack opens with a fixed line; the author, the counts and the description follow.
  // The \n escape in pack.json has become a real line break.
  EXPECT_EQ(dlc.text,
            "Vantor's downloadable quests, from Wii U save files.\nBy Vantor\n2 event and 2 challenge quests\n\nTwo\n"
            "lines" +
                kModeLine);
  EXPECT_TRUE(find_quest(lib, "q_70000.quest")->image.empty()) << "no pictures in an official pack";
  EXPECT_EQ(find_quest(lib, "q_60000.quest")->text, "Challenge quest 60000 (q_60000.quest)\nPack: DLC");
  EXPECT_EQ(find_quest(lib, "q_59999.quest")->text, "Event quest 59999 (q_59999.quest)\nPack: DLC");

  const Quest* loose = find_quest(lib, "q_3.quest");
  EXPECT_EQ(loose->pack, -1);
  EXPECT_EQ(loose->text, "Event quest 3 (q_3.quest)");
  // The path of the link is kept, not that of its target.
  EXPECT_EQ(find_quest(lib, "q_77.quest")->file, root / "q_77.quest");
  // The two directions must agree: each index a pack lists leads to a quest whose pack field names
  // that pack.
  for (std::size_t p = 0; p < lib.packs.size(); ++p) {
    for (std::size_t i : lib.packs[p].quests) EXPECT_EQ(lib.quests[i].pack, static_cast<int>(p));
  }
}

// The same name in two packs leaves one quest. Beta sorts after Alpha, so its file replaces the
// one from Alpha's save copy, and Alpha's counts are taken after that loss.
TEST(QuestLibrary, LaterPathWinsForOneName) {
  TempDir tmp;
  write_bytes(tmp.path() / "Alpha" / "quest2", quest_save({{0, quest_slot(quest_file(3, "Old", 40), "q_300.quest")}}));
  write_bytes(tmp.path() / "Beta" / "q_300.quest", quest_file(3, "New", 40));
  Library lib = scan_library(tmp.path());
  ASSERT_EQ(lib.quests.size(), 1u);
  EXPECT_EQ(lib.quests[0].title, "New");
  EXPECT_EQ(lib.quests[0].pack, 1);
  ASSERT_EQ(lib.packs.size(), 2u);
  EXPECT_TRUE(lib.packs[0].official) << "stays official without quests";
  EXPECT_TRUE(lib.packs[0].quests.empty());
  EXPECT_EQ(lib.packs[0].text,
            "Vantor's downloadable quests, from Wii U save files.\n0 event and 0 challenge quests" + kModeLine);
  EXPECT_FALSE(lib.packs[1].official);
}

TEST(QuestLibrary, PackJsonStrings) {
  struct Case {
    std::string text;
    const char* key;
    std::string want;
  };
  const std::vector<Case> cases = {
      {R"({"name": "Arena"})", "name", "Arena"},
      // The key occurs first as an earlier value: the next key's value is taken.
      {R"({"title": "name", "author": "Bo"})", "name", "Bo"},
      // A number value: the next quoted text after the colon, the following key.
      {R"({"name": 12, "author": "Bo"})", "name", "author"},
      {R"({"name": "Two\nlines"})", "name", "Two\nlines"},
      {R"({"name": "a\tb\"c\\d\u00e9\/"})", "name", "a\tb\"c\\du00e9/"},
      {R"({"name": "unterminated)", "name", "unterminated"},
      {"{\"name\": \"ends in \\", "name", "ends in \\"},
      {R"({"name")", "name", ""},
      {R"({"name" "x"})", "name", ""},
      {R"({"name": 5})", "name", ""},
      {R"({"other": "x"})", "name", ""},
      {R"({"name": ""})", "name", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(json_string(c.text, c.key), c.want) << c.text;

  // In a folder: no name gives the key; the 4000-byte limit applies.
  TempDir tmp;
  write_text(tmp.path() / "P" / "pack.json", "{\"author\": \"Al\"}");
  write_bytes(tmp.path() / "P" / "q_1.quest", quest_file(0, "", 40));
  // The 4000 spaces put the key at offset 4000, the first byte that is no longer read, so the pack
  // name falls back to the folder.
  write_text(tmp.path() / "Q" / "pack.json", std::string(4000, ' ') + "\"name\": \"cut here\"");
  write_bytes(tmp.path() / "Q" / "q_2.quest", quest_file(0, "", 40));
  Library lib = scan_library(tmp.path());
  ASSERT_EQ(lib.packs.size(), 2u);
  EXPECT_EQ(lib.packs[0].name, "P");
  EXPECT_EQ(lib.packs[0].text, "By Al\n1 event and 0 challenge quests" + kModeLine);
  EXPECT_EQ(lib.packs[1].name, "Q") << "the name lies past the first 4000 bytes";
}

// Carriage returns go wherever they stand, and spaces and line breaks are cut at the end. Leading
// spaces and a trailing tab stay, and only a complete three-byte order mark is dropped.
TEST(QuestLibrary, TextRule) {
  TempDir tmp;
  struct Case {
    std::string bytes;
    std::string want;
  };
  // The first literal is split after \xBF because the letter a is a hex digit and would otherwise
  // be read as part of the escape.
  const std::vector<Case> cases = {
      {"\xEF\xBB\xBF"
       "a\r\nb\r\n\r\n \n",
       "a\nb"},
      {"\xEF\xBB\xBF", ""},
      {" lead\t\n", " lead\t"},
      {"x\ry", "xy"},
      {"\xEF\xBB"
       "x",
       "\xEF\xBB"
       "x"},
      {std::string(5000, 'z'), std::string(4000, 'z')},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const fs::path p = tmp.path() / (std::to_string(i) + ".txt");
    write_text(p, cases[i].bytes);
    EXPECT_EQ(read_text(p, kTextLimit), cases[i].want) << i;
  }
  EXPECT_EQ(read_text(tmp.path() / "missing.txt", kTextLimit), "");
  EXPECT_EQ(read_text(tmp.path(), kTextLimit), "") << "a folder reads as empty";
}

// Pipes in place of files are never opened for a blocking read (the scan
// would hang), and a save copy longer than a save file is read only as far
// as its 20 slots.
TEST(QuestLibrary, PipesAndOversizedCopies) {
  TempDir tmp;
  write_bytes(tmp.path() / "q_5.quest", quest_file(0, "", 40));
  // Opening a pipe for reading normally waits for a writer, and none ever comes here. The pipes
  // stand under a text name, a quest name and, through the link, a second quest name, so the file
  // type must be checked behind links too.
  ASSERT_EQ(::mkfifo((tmp.path() / "q_5.txt").c_str(), 0644), 0);
  ASSERT_EQ(::mkfifo((tmp.path() / "q_6.quest").c_str(), 0644), 0);
  fs::create_symlink(tmp.path() / "q_6.quest", tmp.path() / "q_7.quest");
  // Slot 19 ends at 40 + 20 * 8208 = 164200, well before the 200000 bytes of this file. The extra
  // length must not cost the quest in that last slot.
  Bytes big = quest_save({{19, quest_slot(quest_file(0, "", 64), "q_8.quest")}}, 200000);
  big.back() = 1;
  write_bytes(tmp.path() / "Big" / "quest3", big);
  Library lib = scan_library(tmp.path());
  ASSERT_EQ(lib.quests.size(), 2u);
  // q_8 comes before q_5 because it belongs to the pack Big, and packless quests follow the packs.
  EXPECT_EQ(lib.quests[0].name, "q_8.quest");
  EXPECT_EQ(lib.quests[1].name, "q_5.quest");
  // The quest is still taken when its text is a pipe; it just gets no description.
  EXPECT_EQ(lib.quests[1].text, "Event quest 5 (q_5.quest)");
  EXPECT_EQ(read_text(tmp.path() / "q_5.txt", kTextLimit), "");
}

}  // namespace
