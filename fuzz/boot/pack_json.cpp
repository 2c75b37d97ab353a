// Fuzz target: pack.json as the scan reads it: the text rule, then the
// three string values. Every value is shorter than the text it came from.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "boot/quests/library.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zorv::boot::quests;
  const std::string text = clean_text(std::string(reinterpret_cast<const char*>(data), size), kTextLimit);
  if (text.size() > kTextLimit) std::abort();
  for (const char* key : {"name", "author", "description"}) {
    if (json_string(text, key).size() >= text.size() + (text.empty() ? 1 : 0)) std::abort();
  }
  return 0;
}
