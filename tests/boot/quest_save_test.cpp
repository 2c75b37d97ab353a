// Installing quests into the game's quest save files and removing them, on
// fixture save folders.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "boot/quests/save_files.h"
#include "boot_test_util.h"
#include "tests/support/child_process.h"
#include "tests/support/quest_files.h"

namespace fs = std::filesystem;
using namespace zorv::boot::quests;
using zorv::boot::testing::TempDir;
using namespace zorv::support;

namespace {

Quest quest(std::uint32_t id, std::size_t size = 100) {
  const std::string name = "q_" + std::to_string(id) + ".quest";
  return make(id, name, quest_file(0, "", size, static_cast<std::uint8_t>(id)), name);
}

Bytes slot_of(const Bytes& file, std::size_t slot) {
  const std::size_t at = 40 + 8208 * slot;
  return Bytes(file.begin() + static_cast<std::ptrdiff_t>(at), file.begin() + static_cast<std::ptrdiff_t>(at + 8208));
}

// A full save file whose slots 0..n-1 hold quests named from `first` on.
Bytes full_file(std::size_t n, std::uint32_t first) {
  std::vector<std::pair<std::size_t, Bytes>> slots;
  for (std::size_t i = 0; i < n; ++i) {
    Quest q = quest(first + static_cast<std::uint32_t>(i));
    slots.push_back({i, quest_slot(q.data, q.name)});
  }
  return quest_save(slots);
}

TEST(QuestSave, InstallThenUninstallRestoresTheFile) {
  TempDir tmp;
  const Bytes before = full_file(1, 500);
  write_bytes(tmp.path() / "quest1", before);
  const Quest q = quest(42);
  SlotChange change;
  std::string error;
  ASSERT_TRUE(install(tmp.path(), q, &error, &change)) << error;
  EXPECT_EQ(change.file, "quest1");
  EXPECT_EQ(change.offset, 40u + 8208u) << "the first free slot";
  EXPECT_EQ(change.old_bytes, Bytes(8208, 0));
  EXPECT_EQ(change.new_bytes, quest_slot(q.data, q.name));
  const Bytes written = read_bytes(tmp.path() / "quest1");
  ASSERT_EQ(written.size(), kQuestSaveSize);
  EXPECT_EQ(slot_of(written, 1), change.new_bytes);

  SlotChange removal;
  ASSERT_TRUE(uninstall(tmp.path(), q.name, &error, &removal)) << error;
  EXPECT_EQ(removal.file, "quest1");
  EXPECT_EQ(removal.offset, change.offset);
  EXPECT_EQ(removal.old_bytes, change.new_bytes);
  EXPECT_EQ(removal.new_bytes, Bytes(8208, 0));
  EXPECT_EQ(read_bytes(tmp.path() / "quest1"), before) << "header and every slot back as they were";
}

TEST(QuestSave, SlotChoice) {
  TempDir tmp;
  // quest1 has free slots, but quest2 slot 7 already carries the quest.
  Bytes q2 = full_file(10, 700);
  const Quest q = quest(707);  // slot 7 of quest2 holds q_707.quest
  write_bytes(tmp.path() / "quest1", full_file(3, 100));
  write_bytes(tmp.path() / "quest2", q2);
  SlotChange change;
  const Quest changed = make(707, q.name, quest_file(2, "v2", 300), q.name);
  ASSERT_TRUE(install(tmp.path(), changed, nullptr, &change));
  EXPECT_EQ(change.file, "quest2");
  EXPECT_EQ(change.offset, 40u + 7u * 8208u);
  EXPECT_EQ(change.old_bytes, slot_of(q2, 7)) << "what the file held before";

  // Free slots: the magic with an empty name, or no magic whatever the name.
  Bytes magic_only(8192, 0);
  std::copy_n("QTDS", 4, magic_only.begin());
  TempDir t2;
  write_bytes(t2.path() / "quest4", quest_save({{0, quest_slot(quest(60000).data, "q_60000.quest")},
                                                {1, quest_slot(Bytes(50, 7), "q_60001.quest")},
                                                {2, quest_slot(magic_only, "")}}));
  ASSERT_TRUE(install(t2.path(), quest(60005), nullptr, &change));
  EXPECT_EQ(change.file, "quest4");
  EXPECT_EQ(change.offset, 40u + 8208u) << "slot 1 has no magic";
  ASSERT_TRUE(install(t2.path(), quest(60006), nullptr, &change));
  EXPECT_EQ(change.offset, 40u + 2u * 8208u) << "slot 2 has no name";
}

TEST(QuestSave, SlotImage) {
  TempDir tmp;
  write_bytes(tmp.path() / "quest1", quest_save({}));
  // An 8192-byte quest with a 15-character name: the whole quest area, the
  // name in 8192..8206 and byte 8207 NUL.
  const Quest q = make(1234567, "q_1234567.quest", quest_file(0, "", 8192, 9), "x");
  SlotChange change;
  ASSERT_TRUE(install(tmp.path(), q, nullptr, &change));
  const Bytes slot = slot_of(read_bytes(tmp.path() / "quest1"), 0);
  EXPECT_TRUE(std::equal(q.data.begin(), q.data.end(), slot.begin()));
  EXPECT_EQ(std::string(slot.begin() + 8192, slot.begin() + 8207), "q_1234567.quest");
  EXPECT_EQ(slot[8207], 0);
  // A longer name (from another source) is cut to 15 characters.
  const Quest longer = make(3, "q_3.quest-extra-long", quest_file(0, "", 20), "x");
  ASSERT_TRUE(install(tmp.path(), longer, nullptr, &change));
  EXPECT_EQ(std::string(change.new_bytes.begin() + 8192, change.new_bytes.end()),
            std::string("q_3.quest-extra") + '\0');
}

TEST(QuestSave, Errors) {
  TempDir tmp;
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, Bytes>> files;
    Quest quest;
    std::string error;
  };
  Quest empty = quest(5);
  empty.data.clear();
  Quest big = quest(5);
  big.data.resize(8193, 1);
  const std::vector<Case> cases = {
      {"empty data", {{"quest1", quest_save({})}}, empty, "not a quest file"},
      {"8193 bytes", {{"quest1", quest_save({})}}, big, "not a quest file"},
      {"short quest1 only",
       {{"quest1", quest_save({}, kQuestSaveSize - 1)}},
       quest(5),
       "all 60 event quest slots are used"},
      {"no files", {}, quest(5), "no save yet: start the game and create a save first"},
      {"only quest2 present",
       {{"quest2", full_file(20, 100)}},
       quest(5),
       "no save yet: start the game and create a save first"},
      {"event files full",
       {{"quest1", full_file(20, 100)}, {"quest2", full_file(20, 200)}, {"quest3", full_file(20, 300)}},
       quest(5),
       "all 60 event quest slots are used"},
      {"challenge file full",
       {{"quest4", full_file(20, 60100)}, {"quest1", quest_save({})}},
       quest(60000),
       "all 20 challenge quest slots are used"},
      {"challenge without quest4",
       {{"quest1", quest_save({})}},
       quest(69999),
       "no save yet: start the game and create a save first"},
  };
  for (const Case& c : cases) {
    const fs::path dir = tmp.path() / c.what;
    fs::create_directories(dir);
    for (const auto& [name, bytes] : c.files) write_bytes(dir / name, bytes);
    SlotChange change;
    change.file = "untouched";
    std::string error;
    EXPECT_FALSE(install(dir, c.quest, &error, &change)) << c.what;
    EXPECT_EQ(error, c.error) << c.what;
    EXPECT_EQ(change.file, "untouched") << c.what;
    for (const auto& [name, bytes] : c.files) EXPECT_EQ(read_bytes(dir / name), bytes) << c.what << ": nothing written";
  }
  std::string error;
  SlotChange change;
  EXPECT_FALSE(uninstall(tmp.path() / "no files", "q_5.quest", &error, &change));
  EXPECT_EQ(error, "not installed");
  EXPECT_FALSE(uninstall(tmp.path() / "short quest1 only", "", &error, &change)) << "free slots carry no name";
  EXPECT_EQ(error, "not installed");
}

// A save file that is there but cannot be read is named, never counted as
// full: it may hold the free slot.
TEST(QuestSave, UnreadableSlotFileIsNamed) {
  TempDir tmp;
  struct Case {
    const char* what;
    const char* odd;  // the file made a FIFO or a folder
    bool fifo;
    std::vector<std::pair<const char*, Bytes>> files;
  };
  const std::vector<Case> cases = {
      {"fifo at quest1", "quest1", true, {}},
      {"folder at quest1", "quest1", false, {}},
      {"folder at quest2", "quest2", false, {{"quest1", full_file(20, 100)}, {"quest3", full_file(20, 300)}}},
  };
  for (const Case& c : cases) {
    const fs::path dir = tmp.path() / c.what;
    fs::create_directories(dir);
    for (const auto& [name, bytes] : c.files) write_bytes(dir / name, bytes);
    if (c.fifo) {
      ASSERT_EQ(::mkfifo((dir / c.odd).c_str(), 0644), 0) << c.what;
    } else {
      fs::create_directory(dir / c.odd);
    }
    std::string error;
    EXPECT_FALSE(install(dir, quest(5), &error, nullptr)) << c.what;
    EXPECT_EQ(error, "can't read " + (dir / c.odd).string() + ": is " + (c.fifo ? "a FIFO" : "a folder") +
                         ", not a regular file")
        << c.what;
    for (const auto& [name, bytes] : c.files) EXPECT_EQ(read_bytes(dir / name), bytes) << c.what;
  }
}

// A write that fails part-way (here a file-size limit inside the slot, in a
// child process so the limit stays there) reports "can't write <file>" for
// install and "can't write the save" for uninstall, and leaves the file byte
// for byte: no part of the old quest is replaced.
TEST(QuestSave, FailedWriteKeepsTheSaveFile) {
  TempDir tmp;
  const Bytes before = full_file(2, 500);
  write_bytes(tmp.path() / "quest1", before);
  const fs::path file = tmp.path() / "quest1";
  struct Case {
    const char* what;
    std::function<bool(std::string&)> call;
    std::size_t slot;  // the slot the call writes
    std::string error;
  };
  const Case cases[] = {
      {"install into slot 2", [&](std::string& e) { return install(tmp.path(), quest(9), &e, nullptr); }, 2,
       "can't write " + file.string()},
      {"uninstall from slot 1", [&](std::string& e) { return uninstall(tmp.path(), "q_501.quest", &e, nullptr); }, 1,
       "can't write the save"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path error_file = tmp.path() / "error.txt";
    const int rc = zorv::test::run_in_child([&] {
      // 100 bytes into the slot, so a write in place would change part of
      // the slot before it failed.
      if (!zorv::test::limit_file_size(40 + 8208 * c.slot + 100)) return 2;
      std::string error;
      const bool ok = c.call(error);
      std::FILE* f = std::fopen(error_file.c_str(), "w");
      if (!f) return 2;
      std::fputs(error.c_str(), f);
      std::fclose(f);
      return ok ? 1 : 0;
    });
    ASSERT_NE(rc, 2);
    EXPECT_EQ(rc, 0) << "a failed write reported success";
    EXPECT_EQ(zorv::boot::testing::read_file(error_file), c.error);
    fs::remove(error_file);
    EXPECT_EQ(read_bytes(file), before);
    std::vector<fs::path> left;
    for (const auto& e : fs::directory_iterator(tmp.path())) left.push_back(e.path());
    EXPECT_EQ(left, std::vector<fs::path>{file}) << "nothing is left beside the save";
  }
}

// A linked save file keeps its link and its mode.
TEST(QuestSave, LinkedSaveKeepsLinkAndMode) {
  TempDir tmp;
  const fs::path kept = tmp.path() / "backup" / "quest1";
  fs::create_directories(kept.parent_path());
  write_bytes(kept, full_file(1, 500));
  fs::permissions(kept, fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directories(tmp.path() / "save");
  fs::create_symlink(kept, tmp.path() / "save" / "quest1");
  std::string error;
  ASSERT_TRUE(install(tmp.path() / "save", quest(42), &error, nullptr)) << error;
  EXPECT_TRUE(fs::is_symlink(tmp.path() / "save" / "quest1"));
  EXPECT_EQ(slot_of(read_bytes(kept), 1), quest_slot(quest(42).data, quest(42).name));
  EXPECT_EQ(fs::status(kept).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST(QuestSave, UninstallAndListing) {
  TempDir tmp;
  const Quest a = quest(10), b = quest(60010);
  // quest1 is short (2 whole slots and a bit); quest4 carries the event
  // quest q_10 twice and a slot with a bad name.
  write_bytes(tmp.path() / "quest1", quest_save({{1, quest_slot(b.data, b.name)}}, 40 + 2 * 8208 + 10));
  const Bytes q4 = quest_save({{3, quest_slot(a.data, a.name)},
                               {5, quest_slot(a.data, a.name)},
                               {6, quest_slot(a.data, "q_x.quest")},
                               {8, quest_slot(quest(9).data, "q_9.quest")}});
  write_bytes(tmp.path() / "quest4", q4);

  std::vector<Quest> list = installed(tmp.path());
  std::vector<std::string> names;
  for (const Quest& q : list) names.push_back(q.name);
  EXPECT_EQ(names, (std::vector<std::string>{"q_9.quest", "q_10.quest", "q_10.quest", "q_60010.quest"}));
  EXPECT_EQ(list[1].text, "Event quest 10 (q_10.quest), in your save but not in the quest folder.");
  EXPECT_EQ(list[3].text, "Challenge quest 60010 (q_60010.quest), in your save but not in the quest folder.");
  EXPECT_EQ(list[3].file, tmp.path() / "quest1");
  EXPECT_EQ(list[3].data, b.data);
  EXPECT_EQ(list[3].pack, -1);

  // A challenge quest is found in quest1 (short files are used too); an
  // event quest in quest4, only its first slot cleared.
  SlotChange change;
  ASSERT_TRUE(uninstall(tmp.path(), b.name, nullptr, &change));
  EXPECT_EQ(change.file, "quest1");
  EXPECT_EQ(read_bytes(tmp.path() / "quest1").size(), 40u + 2 * 8208 + 10) << "the size never changes";
  ASSERT_TRUE(uninstall(tmp.path(), a.name, nullptr, &change));
  EXPECT_EQ(change.file, "quest4");
  EXPECT_EQ(change.offset, 40u + 3u * 8208u);
  const Bytes after = read_bytes(tmp.path() / "quest4");
  EXPECT_EQ(slot_of(after, 3), Bytes(8208, 0));
  EXPECT_EQ(slot_of(after, 5), slot_of(q4, 5));
  EXPECT_EQ(installed(tmp.path()).size(), 2u);
}

}  // namespace
