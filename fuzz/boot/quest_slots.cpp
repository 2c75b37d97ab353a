// Fuzz target: a quest save file (header and slots) as the scan and the
// installed list read it, and the slot name rule. At most 20 quests, each
// one a used slot: magic, a valid name, at most 8192 bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "boot/quests/library.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zorv::boot::quests;
  if (size > kSaveSize + 100) return 0;
  std::vector<std::uint8_t> bytes(data, data + size);
  std::vector<Quest> quests = read_slots(bytes, "quest1");
  if (quests.size() > kSlotCount) std::abort();
  for (const Quest& q : quests) {
    std::uint32_t id = 0;
    if (!parse_name(q.name, id) || id != q.id) std::abort();
    if (q.data.size() < 4 || q.data.size() > kQuestSize || std::memcmp(q.data.data(), "QTDS", 4) != 0) std::abort();
  }
  for (std::size_t offset = kHeaderSize; offset + kSlotSize <= bytes.size(); offset += kSlotSize) {
    if (slot_name(bytes, offset).size() > kNameSize) std::abort();
  }
  return 0;
}
