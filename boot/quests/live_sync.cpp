// Patching the running game's copies of a quest save file. The game read the
// file into its own memory when it loaded the save; copies are found by
// content (a used slot's name field, then the whole slot) and remembered per
// file. Guest memory is read and written only where every page of the slot
// is committed, and a slot is written only over bytes just compared equal to
// the old or the new contents.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>

#include "boot/quests/quest_state.h"
#include "core/guest_memory.h"
#include "os/coreinit_fs.h"

namespace zorv::boot::quests {

namespace {

constexpr std::size_t kMaxHits = 16;
constexpr std::size_t kMaxProbes = 3;

bool has_magic(const std::vector<std::uint8_t>& bytes) {
  return bytes.size() >= 4 && std::memcmp(bytes.data(), "QTDS", 4) == 0;
}

// The host bytes of the slot-sized guest span starting at `start`, when the
// span lies below 2^32 and each of its pages is committed; else null.
std::uint8_t* guest_slot(const core::GuestMemory& mem, std::int64_t start) {
  if (start < 0 || !mem.committed(static_cast<std::uint64_t>(start), std::uint64_t{kSlotSize})) return nullptr;
  return mem.base + start;
}

// Where the changed slot of the copy whose byte 40 is at `copy` lies.
std::int64_t slot_start(std::int64_t copy, std::size_t offset) {
  return copy + static_cast<std::int64_t>(offset) - static_cast<std::int64_t>(kHeaderSize);
}

// The copy at `copy` holds the changed slot as it was or as it is now.
bool still_matches(const core::GuestMemory& mem, std::int64_t copy, const SlotChange& change) {
  const std::uint8_t* p = guest_slot(mem, slot_start(copy, change.offset));
  if (!p) return false;
  return std::memcmp(p, change.old_bytes.data(), kSlotSize) == 0 ||
         std::memcmp(p, change.new_bytes.data(), kSlotSize) == 0;
}

struct Probe {
  std::size_t offset;
  std::vector<std::uint8_t> bytes;
};

}  // namespace

int QuestState::sync_live(const SlotChange& change) {
  core::GuestMemory* mem = core::GuestMemory::current();
  if (!mem) return -1;
  const std::uint64_t reads = os::save_read_count(change.file);
  if (reads == 0) return -1;
  // A record that is not one whole slot, or whose slot lies past any guest
  // address, cannot match anything.
  if (change.old_bytes.size() != kSlotSize || change.new_bytes.size() != kSlotSize || change.offset < kHeaderSize ||
      change.offset > core::GuestMemory::kSize) {
    return -1;
  }

  std::vector<std::uint32_t>& list = live_copies[change.file];
  std::erase_if(list, [&](std::uint32_t a) { return !still_matches(*mem, a, change); });
  auto seen = live_reads.find(change.file);
  if (list.empty() && seen != live_reads.end() && seen->second == reads) return 0;

  if (list.empty()) {
    const std::vector<std::uint8_t> file = read_save(save_dir() / change.file);
    std::vector<Probe> probes;
    if (has_magic(change.new_bytes)) probes.push_back({change.offset, change.new_bytes});
    for (std::size_t i = 0; i < kSlotCount && probes.size() < kMaxProbes; ++i) {
      const std::size_t offset = kHeaderSize + kSlotSize * i;
      if (offset + kSlotSize > file.size()) break;
      if (offset == change.offset || std::memcmp(file.data() + offset, "QTDS", 4) != 0) continue;
      probes.push_back(
          {offset, std::vector<std::uint8_t>(file.begin() + static_cast<std::ptrdiff_t>(offset),
                                             file.begin() + static_cast<std::ptrdiff_t>(offset + kSlotSize))});
    }
    for (const Probe& probe : probes) {
      const std::vector<std::uint32_t> hits =
          mem->find(probe.bytes.data() + kQuestSize, kNameSize, kLiveSearchStart, kLiveSearchEnd, kMaxHits);
      bool added = false;
      for (std::uint32_t q : hits) {
        const std::int64_t slot = std::int64_t{q} - static_cast<std::int64_t>(kQuestSize);
        const std::uint8_t* p = guest_slot(*mem, slot);
        if (!p || std::memcmp(p, probe.bytes.data(), kSlotSize) != 0) continue;
        const std::int64_t copy =
            slot - static_cast<std::int64_t>(probe.offset) + static_cast<std::int64_t>(kHeaderSize);
        if (copy < 0 || copy >= static_cast<std::int64_t>(core::GuestMemory::kSize)) continue;
        const auto address = static_cast<std::uint32_t>(copy);
        if (!still_matches(*mem, copy, change) || std::find(list.begin(), list.end(), address) != list.end()) continue;
        list.push_back(address);
        added = true;
      }
      if (added) break;
    }
    if (list.empty()) live_reads[change.file] = reads;
  }

  int count = 0;
  for (std::uint32_t a : list) {
    std::uint8_t* p = guest_slot(*mem, slot_start(a, change.offset));
    if (!p) continue;
    std::memcpy(p, change.new_bytes.data(), kSlotSize);
    ++count;
  }
  std::printf("quests: %s slot 0x%zX: %d copies in game memory updated\n", change.file.c_str(), change.offset, count);
  std::fflush(stdout);
  return count;
}

}  // namespace zorv::boot::quests
