// Patching the running game's copies of a quest save file. The "game" reads
// the save file into guest memory through the guest file system, as the real
// one does when it loads the save; the quest state then finds and patches
// that copy.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "boot/quests/quest_state.h"
#include "boot_test_util.h"
#include "core/guest_memory.h"
#include "fs/overlay.h"
#include "fs/tree.h"
#include "os/registration.h"
#include "os/runtime.h"
#include "ppc/call_layer.h"
#include "ppc/guest.h"
#include "tests/support/quest_files.h"

namespace sfs = std::filesystem;
using namespace zorv;
using namespace zorv::boot::quests;
using zorv::boot::testing::TempDir;
using namespace zorv::support;

namespace {

constexpr std::uint32_t kScratch = 0x02000000;   // guest strings and handles, outside the search range
constexpr std::uint32_t kCopyArea = 0x10700000;  // 1 MiB of MEM2 for the game's copies
constexpr std::uint32_t kCopy = kCopyArea + 0x123;
constexpr std::uint32_t kCopy2 = kCopyArea + 0x60000;

std::string name(std::uint32_t id) { return "q_" + std::to_string(id) + ".quest"; }

Quest quest(std::uint32_t id) {
  return make(id, name(id), quest_file(0, "", 200, static_cast<std::uint8_t>(id)), name(id));
}

// quest1 with the given quests in slots 0, 1, ...
Bytes save_with(const std::vector<std::uint32_t>& ids) {
  std::vector<std::pair<std::size_t, Bytes>> slots;
  for (std::size_t i = 0; i < ids.size(); ++i) slots.push_back({i, quest_slot(quest(ids[i]).data, name(ids[i]))});
  return quest_save(slots);
}

TEST(LiveSyncWithoutGame, NothingToPatch) {
  ASSERT_EQ(core::GuestMemory::current(), nullptr);
  TempDir tmp;
  QuestState state(tmp.path());
  write_bytes(state.save_dir() / "quest1", save_with({100}));
  SlotChange change;
  ASSERT_TRUE(install(state.save_dir(), quest(200), nullptr, &change));
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(state.sync_live(change), -1);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(state.live_copies.empty());
  EXPECT_TRUE(state.live_reads.empty());
}

class LiveSync : public ::testing::Test {
 protected:
  void SetUp() override {
    mem_ = std::make_unique<core::GuestMemory>();
    ASSERT_TRUE(mem_->commit(kScratch, 0x10000));
    ASSERT_TRUE(mem_->commit(kCopyArea, 0x100000));
    os::Runtime& r = os::rt();
    r.memory = mem_.get();
    static const bool registered = [] {
      os::register_coreinit_fs(os::rt());
      return true;
    }();
    (void)registered;
    vfs_ = zorv::fs::make_title_fs(zorv::fs::host_tree(tmp_.path() / "base"),
                                   zorv::fs::host_tree(tmp_.path() / "update"), tmp_.path() / "save");
    r.fs = &vfs_;
  }
  void TearDown() override {
    os::rt().fs = nullptr;
    os::rt().memory = nullptr;
  }

  std::uint8_t* g(std::uint32_t a) { return mem_->base + a; }

  // The game reads `bytes` bytes of the save file into guest memory at `to`.
  void game_reads(const std::string& file, std::uint32_t to, std::uint32_t bytes = zorv::support::kQuestSaveSize) {
    const std::string path = "/vol/save/80000001/" + file;
    std::memcpy(g(kScratch), path.c_str(), path.size() + 1);
    std::memcpy(g(kScratch + 0x100), "r", 2);
    ppc::Context c{};
    auto call = [&](const char* fn, std::initializer_list<std::uint32_t> args) {
      unsigned reg = 3;
      for (std::uint32_t a : args) c.gpr[reg++] = a;
      ppc::GuestFunction f = ppc::resolve_import(fn);
      ASSERT_NE(f, nullptr) << fn;
      f(c, mem_->base);
    };
    call("coreinit.FSOpenFile", {1, 2, kScratch, kScratch + 0x100, kScratch + 0x200, 0xFFFFFFFF});
    ASSERT_EQ(c.gpr[3], 0u);
    const std::uint32_t handle = ppc::load32(mem_->base, kScratch + 0x200);
    call("coreinit.FSReadFile", {1, 2, to, 1, bytes, handle, 0, 0});
    ASSERT_EQ(c.gpr[3], bytes);
    call("coreinit.FSCloseFile", {1, 2, handle, 0});
  }

  // sync_live's result and what it printed.
  std::pair<int, std::string> sync(const SlotChange& change) {
    ::testing::internal::CaptureStdout();
    const int n = state_.sync_live(change);
    return {n, ::testing::internal::GetCapturedStdout()};
  }

  // The quest tab's change_quest: "ok, patched" when the game's copy was
  // updated, "ok, reload" when the user must reload the save, else the error.
  std::string tab_change(const Quest& q, bool installed) {
    std::string error;
    state_.needs_reload = false;
    ::testing::internal::CaptureStdout();
    const bool ok = state_.change_quest(q, installed, error);
    ::testing::internal::GetCapturedStdout();
    if (!ok) return error;
    return state_.needs_reload ? "ok, reload" : "ok, patched";
  }

  SlotChange install_quest(std::uint32_t id) {
    SlotChange change;
    EXPECT_TRUE(install(state_.save_dir(), quest(id), nullptr, &change));
    return change;
  }
  SlotChange uninstall_quest(std::uint32_t id) {
    SlotChange change;
    EXPECT_TRUE(uninstall(state_.save_dir(), name(id), nullptr, &change));
    return change;
  }

  // The changed slot of the copy whose file offset 0 is at `copy`.
  Bytes copy_slot(std::uint32_t copy, const SlotChange& change) {
    return Bytes(g(copy + static_cast<std::uint32_t>(change.offset)),
                 g(copy + static_cast<std::uint32_t>(change.offset)) + 8208);
  }

  TempDir tmp_;
  std::unique_ptr<core::GuestMemory> mem_;
  zorv::fs::OverlayFs vfs_;
  QuestState state_{tmp_.path()};
};

TEST_F(LiveSync, FindsTheCopyThroughAnotherSlotAndRemembersIt) {
  write_bytes(state_.save_dir() / "quest1", save_with({100, 101, 102}));
  game_reads("quest1", kCopy);
  const SlotChange change = install_quest(200);
  ASSERT_EQ(change.offset, 0x6058u);
  EXPECT_EQ(sync(change),
            std::make_pair(1, std::string("quests: quest1 slot 0x6058: 1 copies in game memory updated\n")));
  EXPECT_EQ(copy_slot(kCopy, change), change.new_bytes);
  EXPECT_EQ(state_.live_copies["quest1"], std::vector<std::uint32_t>{kCopy + 40});

  // A second copy appears, but the next change of the file only re-checks
  // the remembered one: no search.
  std::memcpy(g(kCopy2), g(kCopy), zorv::support::kQuestSaveSize);
  const SlotChange next = install_quest(201);
  EXPECT_EQ(sync(next).first, 1);
  EXPECT_EQ(copy_slot(kCopy, next), next.new_bytes);
  EXPECT_EQ(copy_slot(kCopy2, next), Bytes(8208, 0));

  // The quest tab's change: patched, so no reload is asked for.
  EXPECT_EQ(tab_change(quest(201), true), "ok, patched");
  EXPECT_EQ(copy_slot(kCopy, next), Bytes(8208, 0));
}

TEST_F(LiveSync, RemovalFoundThroughOtherSlotsInTwoCopies) {
  write_bytes(state_.save_dir() / "quest1", save_with({100, 101, 102}));
  game_reads("quest1", kCopy);
  game_reads("quest1", kCopy2);
  const SlotChange change = uninstall_quest(101);
  EXPECT_EQ(sync(change),
            std::make_pair(2, std::string("quests: quest1 slot 0x2038: 2 copies in game memory updated\n")));
  EXPECT_EQ(copy_slot(kCopy, change), Bytes(8208, 0));
  EXPECT_EQ(copy_slot(kCopy2, change), Bytes(8208, 0));
  EXPECT_EQ(state_.live_copies["quest1"], (std::vector<std::uint32_t>{kCopy + 40, kCopy2 + 40}));
}

TEST_F(LiveSync, FruitlessSearchWaitsForTheNextRead) {
  write_bytes(state_.save_dir() / "quest1", save_with({100}));
  // Many reads, more than the read log keeps.
  for (int i = 0; i < 70; ++i) game_reads("quest1", kScratch + 0x1000, 16);
  game_reads("quest1", kCopy);
  // The file's only used slot is removed: there is nothing to search with.
  const SlotChange removal = uninstall_quest(100);
  EXPECT_EQ(sync(removal),
            std::make_pair(0, std::string("quests: quest1 slot 0x28: 0 copies in game memory updated\n")));
  EXPECT_EQ(copy_slot(kCopy, removal), removal.old_bytes) << "not found, not written";

  // No new read: 0 at once, without a search (which would find the copy)
  // and without a log line.
  const SlotChange back = install_quest(100);
  EXPECT_EQ(sync(back), std::make_pair(0, std::string()));

  // The game reads the file again: the next change searches and finds it.
  game_reads("quest1", kCopy);
  const SlotChange more = install_quest(101);
  EXPECT_EQ(sync(more).first, 1);
  EXPECT_EQ(copy_slot(kCopy, more), more.new_bytes);

  // A file the game never read has nothing to patch yet.
  write_bytes(state_.save_dir() / "quest4", quest_save({}));
  SlotChange challenge;
  ASSERT_TRUE(install(state_.save_dir(), quest(60123), nullptr, &challenge));
  EXPECT_EQ(sync(challenge), std::make_pair(-1, std::string()));
}

TEST_F(LiveSync, ChangedCopyIsDroppedAndNotWritten) {
  write_bytes(state_.save_dir() / "quest1", save_with({100, 101, 102}));
  game_reads("quest1", kCopy);
  EXPECT_EQ(sync(install_quest(200)).first, 1);
  // The game reused the memory: the next slot now holds something else.
  const SlotChange next = install_quest(201);
  std::memset(g(kCopy + static_cast<std::uint32_t>(next.offset)), 0x5A, 100);
  const Bytes scribbled = copy_slot(kCopy, next);
  EXPECT_EQ(sync(next).first, 0);
  EXPECT_TRUE(state_.live_copies["quest1"].empty());
  EXPECT_EQ(copy_slot(kCopy, next), scribbled);
  // The quest tab hears that the game's copy was not updated.
  EXPECT_EQ(tab_change(quest(202), false), "ok, reload");
}

TEST_F(LiveSync, SlotCrossingAnUncommittedPageIsLeftAlone) {
  // The copy's first 28 KiB are committed: slot 0 lies inside, slot 3
  // (bytes 24664..32872 of the file) runs into the next, uncommitted page.
  constexpr std::uint32_t kEdge = 0x20000000, kCommitted = 7 * 4096;
  ASSERT_TRUE(mem_->commit(kEdge, kCommitted));
  write_bytes(state_.save_dir() / "quest1", save_with({100, 101, 102}));
  game_reads("quest1", kEdge, kCommitted);
  const Bytes before(g(kEdge), g(kEdge) + kCommitted);
  const SlotChange change = install_quest(200);
  ASSERT_EQ(change.offset, 0x6058u);
  EXPECT_EQ(sync(change).first, 0);
  EXPECT_EQ(Bytes(g(kEdge), g(kEdge) + kCommitted), before);
  EXPECT_TRUE(state_.live_copies["quest1"].empty());
}

TEST_F(LiveSync, RefreshToastAsksForReloadWhenNoCopyWasPatched) {
  const sfs::path pack = tmp_.path() / "quests" / "DLC";
  write_bytes(pack / "quest2", save_with({300, 301}));
  write_bytes(state_.save_dir() / "quest1", save_with({100}));
  // The game holds a copy of quest1 that does not match the file (an old
  // save): nothing can be patched.
  game_reads("quest1", kCopy);
  std::memset(g(kCopy + 40), 0x11, 8208);
  EXPECT_EQ(state_.refresh_quests(), "Quest packs: 2 installed - reload your save to see them");
  EXPECT_TRUE(state_.needs_reload);
}

}  // namespace
