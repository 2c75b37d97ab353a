// The game hooks' number reads against the C library functions their
// formats are defined by: each reader parses thousands of generated values,
// and a reference written with strtoul, strtol, strtof and sscanf directly
// must give the same result for every one.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "game/boot_prompts_internal.h"
#include "game/item_sets_internal.h"
#include "game/menu_internal.h"
#include "game/text_internal.h"

namespace {

namespace menu = zorv::game::menu;
namespace is = zorv::game::item_sets;

// Values built from pieces that the readers treat differently: digits,
// numbers at and past 32 and 64 bits, signs, white space, the separators of
// the formats, and what strtof takes beyond plain decimals.
std::vector<std::string> generated(std::uint32_t seed, int count) {
  static const char* const pieces[] = {
      "0",   "7",     "42",    "600",        "4294967295", "4294967296", "18446744073709551616", " ",  "\t",
      "\n",  "+",     "-",     ":",          ",",          ";",          ".",                    "5.5", "e",
      "e9",  "1e39",  "1e-50", "0x",         "0x1p3",      "inf",        "nan",                  "x",   ",click",
      "c",   "click", "960",   "540,click;", "10:100:200", "3,,4",       "1-2",                  "-3:4"};
  // A fixed seed makes a run repeat its values, so a reported difference can be reproduced.
  std::mt19937 rng(seed);
  // Both bounds are inclusive, hence the - 1. The length may be 0, so empty strings are among the
  // values too.
  std::uniform_int_distribution<std::size_t> pick(0, std::size(pieces) - 1);
  std::uniform_int_distribution<int> length(0, 10);
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) {
    std::string s;
    for (int n = length(rng); n > 0; --n) s += pieces[pick(rng)];
    out.push_back(s);
  }
  return out;
}

constexpr int kValues = 8000;

// strtoul base 10 at p, stored in a u32 (no digits read as 0).
std::uint32_t c_u32(const char*& p) {
  // Without digits strtoul sets end to p, so p stays put and a caller can tell "no number" from a
  // real 0.
  char* end = nullptr;
  const unsigned long v = std::strtoul(p, &end, 10);
  p = end;
  // The cast keeps the low 32 bits: where unsigned long has 64 bits, 4294967296 becomes 0. A
  // leading minus wraps, so "-2" reads as 4294967294.
  return static_cast<std::uint32_t>(v);
}

// strtof at p; no number reads as 0, a value out of float's range or not
// finite as 0.
float c_float(const char*& p) {
  char* end = nullptr;
  // strtof sets errno on a range error but does not clear it on success, so an old ERANGE would
  // turn a good value into 0.
  errno = 0;
  const float v = std::strtof(p, &end);
  if (end == p) return 0.0f;
  // The text is consumed even when its value is then dropped: "inf" and "1e39" give 0, and reading
  // goes on behind them.
  p = end;
  return errno == ERANGE || !std::isfinite(v) ? 0.0f : v;
}

// Reads steps of the form frame:x:y with an optional ",click". Only the colon after the frame is
// checked; the character between x and y and the one after a step may be anything. A step without
// a frame number or that colon ends the script, and the steps before it are kept.
std::vector<menu::ScriptStep> c_pointer_script(const std::string& text) {
  std::vector<menu::ScriptStep> out;
  const char* p = text.c_str();
  while (*p != '\0') {
    menu::ScriptStep s;
    // The frame is read through a copy, so that p still marks the start of the step for the test
    // of whether any digits were taken.
    const char* at = p;
    s.frame = c_u32(at);
    if (at == p || *at != ':') break;
    p = at + 1;
    s.x = c_float(p);
    // A text that ends after x gives no step: "5:1" yields nothing, while "5:1;" yields frame 5 at
    // 1, 0.
    if (*p == '\0') break;
    ++p;
    s.y = c_float(p);
    if (std::strncmp(p, ",click", 6) == 0) {
      s.click = true;
      p += 6;
    }
    out.push_back(s);
    // Skips one separator, but not the terminator, which would take p past the end of the string.
    if (*p != '\0') ++p;
  }
  return out;
}

// The result has at least one request, since the end is tested only after one is stored: an empty
// text gives 0,0,0,0, and a ';' at the end adds another request of zeros.
std::vector<menu::HuntRequest> c_hunts(const std::string& text) {
  std::vector<menu::HuntRequest> out;
  const char* p = text.c_str();
  for (;;) {
    menu::HuntRequest h;
    for (std::uint32_t* v : {&h.copy_frame, &h.search_frame, &h.up_frame, &h.down_frame}) {
      *v = c_u32(p);
      // The comma is optional and a missing number takes no text, so "3,,4" reads as 3,0,4,0.
      if (*p == ',') ++p;
    }
    out.push_back(h);
    if (*p != ';') return out;
    ++p;
  }
}

std::string steps_text(const std::vector<menu::ScriptStep>& steps) {
  std::string out;
  char line[128];
  for (const menu::ScriptStep& s : steps) {
    // %a writes the exact binary value, so two texts are equal only if the floats are, down to the
    // sign of a zero.
    std::snprintf(line, sizeof line, "%u:%a:%a%s;", s.frame, static_cast<double>(s.x), static_cast<double>(s.y),
                  s.click ? ",click" : "");
    out += line;
  }
  return out;
}

std::string hunts_text(const std::vector<menu::HuntRequest>& hunts) {
  std::string out;
  char text[64];
  for (const menu::HuntRequest& h : hunts) {
    std::snprintf(text, sizeof text, "%u,%u,%u,%u;", h.copy_frame, h.search_frame, h.up_frame, h.down_frame);
    out += text;
  }
  return out;
}

TEST(NumberReads, PointerScriptAndHuntsReadAsStrtoulAndStrtof) {
  // The values the C library reads with leading spaces and a sign.
  EXPECT_EQ(hunts_text(menu::parse_hunts("600, 700, 800, 830")), "600,700,800,830;");
  const auto steps = menu::parse_pointer_script("120: 960: 540,click; 180:1300:700");
  EXPECT_EQ(steps_text(steps), steps_text(c_pointer_script("120: 960: 540,click; 180:1300:700")));
  EXPECT_EQ(steps.size(), 2u);
  // EXPECT_EQ does not leave the test on failure, so the size is checked again before indexing.
  if (steps.size() == 2) {
    EXPECT_TRUE(steps[0].click);
    EXPECT_EQ(steps[1].frame, 180u);
  }
  // 15 is 1.875 * 8, written 0x1.ep+3, and -2 is -0x1p+1.
  EXPECT_EQ(steps_text(menu::parse_pointer_script("+5:+1.5e1:-2")), "5:0x1.ep+3:-0x1p+1;");

  int script_diffs = 0, hunt_diffs = 0;
  for (const std::string& v : generated(1, kValues)) {
    // The counter rises only when the texts differ, because && stops early. The first five
    // differences are printed, but all are counted.
    if (steps_text(menu::parse_pointer_script(v)) != steps_text(c_pointer_script(v)) && ++script_diffs <= 5)
      ADD_FAILURE() << "script \"" << v << "\": " << steps_text(menu::parse_pointer_script(v)) << " instead of "
                    << steps_text(c_pointer_script(v));
    if (hunts_text(menu::parse_hunts(v)) != hunts_text(c_hunts(v)) && ++hunt_diffs <= 5)
      ADD_FAILURE() << "hunts \"" << v << "\": " << hunts_text(menu::parse_hunts(v)) << " instead of "
                    << hunts_text(c_hunts(v));
  }
  EXPECT_EQ(script_diffs, 0);
  EXPECT_EQ(hunt_diffs, 0);
}

std::set<std::uint32_t> c_boot_states(const std::string& text) {
  std::set<std::uint32_t> out;
  const char* p = text.c_str();
  while (*p != '\0') {
    char* end = nullptr;
    const unsigned long n = std::strtoul(p, &end, 10);
    // A place without a number ends the list and keeps what was read: "3,,4" gives only 3.
    if (end == p) break;
    out.insert(static_cast<std::uint32_t>(n));
    p = end;
    if (*p == '\0') break;
    // Any single character separates two numbers, even a minus: "1-2" gives 1 and 2, not a wrapped
    // -2.
    ++p;
  }
  return out;
}

std::optional<zorv::game::TraceRange> c_trace_range(const std::string& text) {
  zorv::game::TraceRange r;
  unsigned first = 0, last = 0, group = 0;
  const int n = std::sscanf(text.c_str(), "%u-%u:%u", &first, &last, &group);
  // sscanf returns EOF, a negative number, for an empty text, so this covers that case as well as
  // 0 or 1 numbers read.
  if (n < 2) return std::nullopt;
  r.first = first;
  r.last = last;
  // The group is optional: "5-9" and "5-9:" both give n = 2 and leave r.group at its default.
  r.one_group = n == 3;
  if (r.one_group) r.group = group;
  return r;
}

std::string range_text(const std::optional<zorv::game::TraceRange>& r) {
  if (!r) return "none";
  char text[64];
  // The short format ignores the extra group argument, so a group counts in the comparison only
  // when one_group is set.
  std::snprintf(text, sizeof text, r->one_group ? "%u-%u:%u" : "%u-%u", r->first, r->last, r->group);
  return text;
}

// One "item:count" piece as sscanf("%u:%u") reads it, each number cut to 16
// bits; none when it does not give both numbers.
std::optional<is::Slot> c_piece(const std::string& piece) {
  unsigned item = 0, count = 0;
  if (std::sscanf(piece.c_str(), "%u:%u", &item, &count) != 2) return std::nullopt;
  // 65537:3 becomes item 1, count 3.
  return is::Slot{static_cast<std::uint16_t>(item & 0xFFFFu), static_cast<std::uint16_t>(count & 0xFFFFu)};
}

int c_probe_delay(const std::string& text) {
  char* end = nullptr;
  errno = 0;
  const long n = std::strtol(text.c_str(), &end, 10);
  if (end == text.c_str() || n < 0) return 0;
  // The limit is applied while n is still a long. strtol returns LONG_MAX for a number too large
  // for it, which ends at the limit too.
  return n > is::kMaxProbeDelay ? is::kMaxProbeDelay : static_cast<int>(n);
}

TEST(NumberReads, BootStatesTraceRangeItemPiecesAndProbeDelayReadAsTheCLibrary) {
  // One counter per reader; the index passed to differ must match the order of the checks at the
  // end.
  int diffs[4] = {};
  auto differ = [&diffs](int reader, const std::string& v, const std::string& got, const std::string& want) {
    if (got != want && ++diffs[reader] <= 5) ADD_FAILURE() << "\"" << v << "\": " << got << " instead of " << want;
  };
  // A set iterates in ascending order, so equal sets give equal texts whatever order the numbers
  // were read in.
  auto set_text = [](const std::set<std::uint32_t>& s) {
    std::string out;
    for (std::uint32_t v : s) {
      out += std::to_string(v);
      out += ',';
    }
    return out;
  };
  auto slot_text = [](const std::optional<is::Slot>& s) {
    if (!s) return std::string("none");
    char text[32];
    std::snprintf(text, sizeof text, "%u:%u", unsigned{s->item}, unsigned{s->count});
    return std::string(text);
  };
  for (const std::string& v : generated(2, kValues)) {
    // The reference has no counterpart to the {0, 1} argument and would return an empty set for an
    // empty text, so that text is not compared.
    if (!v.empty()) differ(0, v, set_text(zorv::game::parse_boot_states(v.c_str(), {0, 1})), set_text(c_boot_states(v)));
    differ(1, v, range_text(zorv::game::parse_trace_range(v.c_str())), range_text(c_trace_range(v)));
    // A piece holds no ',' in the file (the line is split there first).
    if (v.find_first_of(",\n") == std::string::npos) {
      const is::SetTable sets = is::parse_sets("K#1=" + v);
      // at() throws if the key is absent, so the set must exist even when its only piece is
      // rejected; the slot list is then expected to be empty, which counts as "none".
      const std::vector<is::Slot>& slots = sets.at("K#1");
      differ(2, v, slots.empty() ? "none" : slot_text(slots[0]), slot_text(c_piece(v)));
    }
    differ(3, v, std::to_string(is::probe_delay(v.c_str())), std::to_string(c_probe_delay(v)));
  }
  EXPECT_EQ(diffs[0], 0) << "boot states";
  EXPECT_EQ(diffs[1], 0) << "trace range";
  EXPECT_EQ(diffs[2], 0) << "item-set pieces";
  EXPECT_EQ(diffs[3], 0) << "probe delay";
}

}  // namespace
