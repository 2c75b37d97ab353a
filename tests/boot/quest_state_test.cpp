// Pack modes in mods.ini, the quest refresh with its toasts, and the single
// quest change, on fixture data folders (no game running: nothing to patch
// in guest memory).
#include "boot/quests/quest_state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "boot_test_util.h"
#include "tests/support/quest_files.h"

namespace fs = std::filesystem;
using namespace zorv::boot::quests;
using zorv::boot::testing::read_file;
using zorv::boot::testing::TempDir;
using zorv::boot::testing::write_file;
using namespace zorv::support;

namespace {

const std::string kHeader = "# Zib-Zib mods. pack.<folder in quests> = all | choose | off\n";

TEST(PackModes, ReadRules) {
  struct Case {
    std::string text;
    std::map<std::string, PackMode> want;
  };
  const std::vector<Case> cases = {
      {"pack.My Pack=off\n", {{"My Pack", PackMode::off}}},
      {"pack.a=b=all\n", {{"a=b", PackMode::all}}},
      {"pack.x = all\n", {{"x ", PackMode::choose}}},
      {"pack.x=ALL\n", {{"x", PackMode::choose}}},
      {"pack.x=all\r\npack.y=off\r\n", {{"x", PackMode::all}, {"y", PackMode::off}}},
      {"pack.x=all\npack.x=off", {{"x", PackMode::off}}},
      {"pack.=choose\n", {{"", PackMode::choose}}},
      {kHeader + "\n\r\npack\npack.\npack.noeq\nPACK.x=all\n  pack.y=all\n", {}},
      {"pack.x=all\r\r\n", {{"x", PackMode::choose}}},  // only one carriage return is dropped
  };
  for (const Case& c : cases) EXPECT_EQ(parse_pack_modes(c.text), c.want) << c.text;
  EXPECT_EQ(mode_from_name("off", PackMode::all), PackMode::off);
  EXPECT_EQ(mode_from_name("x", PackMode::all), PackMode::all);
  EXPECT_STREQ(mode_name(static_cast<PackMode>(7)), "choose");
}

TEST(PackModes, FileRoundTrip) {
  TempDir tmp;
  QuestState state(tmp.path());
  EXPECT_TRUE(state.save_pack_modes());
  EXPECT_EQ(read_file(tmp.path() / "mods.ini"), kHeader) << "an empty map writes only the comment";
  state.pack_modes = {{"b", PackMode::off},
                      {"B", PackMode::all},
                      {"\xC3\xA9t\xC3\xA9", PackMode::choose},
                      {"a=b", PackMode::all},
                      {"bad\nkey", PackMode::off}};
  ASSERT_TRUE(state.save_pack_modes());
  EXPECT_EQ(read_file(tmp.path() / "mods.ini"),
            kHeader + "pack.B=all\npack.a=b=all\npack.b=off\npack.\xC3\xA9t\xC3\xA9=choose\n")
      << "byte order of the keys; a key with a line feed is not written";
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(tmp.path())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"mods.ini"}) << "no temporary file left behind";

  QuestState again(tmp.path());
  again.load_pack_modes();
  auto want = state.pack_modes;
  want.erase("bad\nkey");
  EXPECT_EQ(again.pack_modes, want);
  // A missing file leaves the modes empty; loading clears the old ones.
  fs::remove(tmp.path() / "mods.ini");
  again.load_pack_modes();
  EXPECT_TRUE(again.pack_modes.empty());
}

// A mods.ini over the 1 MiB cap is not read (a cut last line would be a
// wrong mode) and never rewritten, or the modes past the cap would be lost.
// A private or linked one keeps its mode and link.
TEST(PackModes, LargeFileIsLeftAloneAndLinkIsKept) {
  TempDir tmp;
  const fs::path ini = tmp.path() / "mods.ini";
  std::string big = kHeader;
  while (big.size() < (1u << 20)) big += "pack.filler" + std::to_string(big.size()) + "=off\n";
  big += "pack.last=all\n";
  write_file(ini, big);
  QuestState state(tmp.path());
  state.load_pack_modes();
  EXPECT_TRUE(state.pack_modes.empty());
  state.pack_modes = {{"new", PackMode::all}};
  EXPECT_FALSE(state.save_pack_modes());
  EXPECT_EQ(read_file(ini), big);

  const fs::path kept = tmp.path() / "elsewhere.ini";
  write_file(kept, kHeader);
  fs::permissions(kept, fs::perms::owner_read | fs::perms::owner_write);
  fs::remove(ini);
  fs::create_symlink(kept, ini);
  ASSERT_TRUE(state.save_pack_modes());
  EXPECT_TRUE(fs::is_symlink(ini));
  EXPECT_EQ(read_file(kept), kHeader + "pack.new=all\n");
  EXPECT_EQ(fs::status(kept).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

// A data folder with an official pack of three event quests (in a quest2
// copy), a custom pack and a loose quest.
class QuestRefresh : public ::testing::Test {
 protected:
  QuestRefresh() : state_(tmp_.path()) {
    const fs::path quests = tmp_.path() / "quests";
    std::vector<std::pair<std::size_t, Bytes>> slots;
    for (std::uint32_t i = 0; i < 3; ++i) {
      slots.push_back({i, quest_slot(quest_file(0, "", 64, static_cast<std::uint8_t>(i)), name(100 + i))});
    }
    write_bytes(quests / "DLC" / "quest2", quest_save(slots));
    write_bytes(quests / "Custom" / "q_200.quest", quest_file(0, "", 40));
    write_bytes(quests / "q_300.quest", quest_file(0, "", 40));
  }
  static std::string name(std::uint32_t id) { return "q_" + std::to_string(id) + ".quest"; }
  void make_save() {
    for (const char* f : kFiles) write_bytes(state_.save_dir() / f, quest_save({}));
  }
  std::vector<std::string> installed_names() {
    std::vector<std::string> out;
    for (const Quest& q : installed(state_.save_dir())) out.push_back(q.name);
    return out;
  }

  TempDir tmp_;
  QuestState state_;
};

TEST_F(QuestRefresh, OfficialPackFollowsItsDefaultAndModeChanges) {
  make_save();
  EXPECT_TRUE(state_.quests_dirty);
  EXPECT_EQ(state_.refresh_quests(), "Quest packs: 3 installed");
  EXPECT_FALSE(state_.quests_dirty);
  EXPECT_FALSE(state_.needs_reload) << "no game running: nothing to reload";
  EXPECT_EQ(installed_names(), (std::vector<std::string>{"q_100.quest", "q_101.quest", "q_102.quest"}));
  EXPECT_EQ(state_.installed_quests.size(), 3u) << "reread after the changes";
  EXPECT_FALSE(fs::exists(tmp_.path() / "mods.ini")) << "a default is never written";
  EXPECT_EQ(state_.refresh_quests(), "") << "nothing left to do: the toast is left alone";

  // The quest tab's mode change: stored, saved, then the next refresh.
  state_.pack_modes["DLC"] = PackMode::off;
  ASSERT_TRUE(state_.save_pack_modes());
  EXPECT_EQ(state_.refresh_quests(), "Quest packs: 3 removed");
  EXPECT_TRUE(installed_names().empty());
  // The custom pack in Choose and the loose quest are never touched.
  std::string error;
  ASSERT_EQ(state_.library.packs[0].key, "Custom");
  const Quest custom = state_.library.quests[state_.library.packs[0].quests[0]];
  ASSERT_TRUE(state_.change_quest(custom, false, error)) << error;
  state_.pack_modes["DLC"] = PackMode::all;
  ASSERT_TRUE(state_.save_pack_modes());
  EXPECT_EQ(state_.refresh_quests(), "Quest packs: 3 installed");
  EXPECT_EQ(installed_names(), (std::vector<std::string>{"q_100.quest", "q_101.quest", "q_102.quest", "q_200.quest"}));
  EXPECT_EQ(read_file(tmp_.path() / "mods.ini"), kHeader + "pack.DLC=all\n");
}

TEST_F(QuestRefresh, OffRemovesByNameAndCountsBoth) {
  make_save();
  // q_200 came into the save from somewhere else; its pack is set to off,
  // the official pack stays all.
  write_bytes(state_.save_dir() / "quest3", quest_save({{4, quest_slot(quest_file(1, "x", 50), name(200))}}));
  write_file(tmp_.path() / "mods.ini", kHeader + "pack.Custom=off\r\n");
  EXPECT_EQ(state_.refresh_quests(), "Quest packs: 3 installed, 1 removed");
  EXPECT_EQ(state_.pack_modes.size(), 1u);
  EXPECT_EQ(installed_names(), (std::vector<std::string>{"q_100.quest", "q_101.quest", "q_102.quest"}));
}

TEST_F(QuestRefresh, NoSaveShowsNoToast) {
  EXPECT_EQ(state_.refresh_quests(), "");
  EXPECT_FALSE(state_.quests_dirty);
  EXPECT_EQ(state_.library.quests.size(), 5u);
  EXPECT_TRUE(fs::is_directory(state_.quest_dir()));
}

TEST_F(QuestRefresh, FullSlotsReportOnlyWhatWasInstalled) {
  // Three free event slots left for the three official quests plus two
  // more of a second official pack.
  // quest1 and quest3 full, quest2 with three free slots; a second
  // official pack (More) comes after DLC in library order.
  auto filled = [](std::size_t n, std::uint32_t first) {
    std::vector<std::pair<std::size_t, Bytes>> slots;
    for (std::size_t i = 0; i < n; ++i) {
      slots.push_back({i, quest_slot(quest_file(0, "", 30), name(first + static_cast<std::uint32_t>(i)))});
    }
    return quest_save(slots);
  };
  write_bytes(state_.save_dir() / "quest1", filled(20, 1000));
  write_bytes(state_.save_dir() / "quest2", filled(17, 1100));
  write_bytes(state_.save_dir() / "quest3", filled(20, 1200));
  write_bytes(tmp_.path() / "quests" / "More" / "quest1", filled(2, 400));
  EXPECT_EQ(state_.refresh_quests(), "Quest packs: 3 installed");
  const std::vector<std::string> names = installed_names();
  EXPECT_NE(std::find(names.begin(), names.end(), "q_102.quest"), names.end()) << "library order: DLC first";
  EXPECT_EQ(std::find(names.begin(), names.end(), "q_400.quest"), names.end());
  // With nothing installable left, the last error is the toast.
  EXPECT_EQ(state_.refresh_quests(), "Quest packs: all 60 event quest slots are used");
}

TEST_F(QuestRefresh, ChangeQuest) {
  make_save();
  state_.refresh_quests();
  const Quest loose = state_.library.quests.back();
  ASSERT_EQ(loose.name, "q_300.quest");
  std::string error;
  state_.needs_reload = false;
  ASSERT_TRUE(state_.change_quest(loose, false, error)) << error;
  EXPECT_FALSE(state_.needs_reload);
  EXPECT_EQ(installed_names().size(), 4u);
  ASSERT_TRUE(state_.change_quest(loose, true, error)) << error;
  EXPECT_EQ(installed_names().size(), 3u);
  EXPECT_FALSE(state_.change_quest(loose, true, error));
  EXPECT_EQ(error, "not installed");
}

}  // namespace
