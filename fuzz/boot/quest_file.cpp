// Fuzz target: a quest file as the quest folder scan reads it, and the
// title rule. The title is never longer than 200 bytes unless it is the
// name, and the bytes pass through unchanged.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "boot/quests/library.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zorv::boot::quests;
  if (size > kQuestSize + 1) return 0;
  std::vector<std::uint8_t> bytes(data, data + size);
  Quest q = make(12, "q_12.quest", bytes, "q_12.quest");
  if (q.title.empty() || (q.title != q.name && q.title.size() > 200)) std::abort();
  if (q.title != q.name && (size < 12 || q.title.size() > size - 12)) std::abort();
  if (q.data != bytes || q.pack != -1) std::abort();
  return 0;
}
