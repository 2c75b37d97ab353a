// Inside the text replacement and text trace, for their tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace zorv::game {

// The traced indices [first, last] and, when given, the one traced group.
struct TraceRange {
  std::uint32_t first = 1;
  std::uint32_t last = 0;
  bool one_group = false;
  std::uint32_t group = 0;
};

// A ZORV_TRACE_TEXT value "first-last" or "first-last:group" (decimal
// numbers, each as strtoul reads it, cut to 32 bits). Empty when the value is
// null or fewer than two numbers can be read.
std::optional<TraceRange> parse_trace_range(const char* value);

// The trace's preview of the guest text at address: at most 60 bytes up to
// its NUL, each byte outside 0x20..0x7E as "."; it stops at the first byte
// that is not in committed guest memory. Address 0 gives "".
std::string text_preview(const std::uint8_t* base, std::uint32_t address);

// The guest block that holds the replacement of (group, index, caller) and
// its size; {0, 0} before the first copy or without such a replacement.
struct TextBlock {
  std::uint32_t guest = 0;
  std::uint32_t capacity = 0;
};
TextBlock text_block(std::uint32_t group, std::uint32_t index, std::uint32_t caller);

}  // namespace zorv::game
