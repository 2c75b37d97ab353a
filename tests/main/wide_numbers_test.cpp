// The environment variables whose numbers the C library's strtoul reads,
// given numbers past 32 bits: each keeps the value strtoul gives in the
// variable's 32-bit type, but for the two that must not: the frame limit
// caps (a limit past 32 bits is never reached, not a small one) and the
// dump target refuses (no guest address lies past 32 bits).
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

#include "game/boot_prompts_internal.h"
#include "game/menu_internal.h"
#include "game/text_internal.h"
#include "gfx/gx2_internal.h"
#include "gfx/vk/vk_renderer.h"
#include "os/runtime.h"

namespace {

std::string numbers(const std::set<std::uint32_t>& set) {
  std::string out;
  for (std::uint32_t v : set) {
    if (!out.empty()) out += ',';
    out += std::to_string(v);
  }
  return out;
}

std::string boot_states(const char* v) { return numbers(zorv::game::parse_boot_states(v, {0, 1})); }

std::string trace_text(const char* v) {
  const auto r = zorv::game::parse_trace_range(v);
  if (!r) return "none";
  char text[48];
  std::snprintf(text, sizeof text, r->one_group ? "%u-%u:%u" : "%u-%u", r->first, r->last, r->group);
  return text;
}

std::string render_debug(const char* v) { return std::to_string(zorv::gfx::parse_render_debug(v)); }

std::string dump_frame(const char* v) {
  std::set<std::uint32_t> frames;
  zorv::gfx::detail::parse_dump_frames(v, frames);
  return numbers(frames);
}

std::string menu_hunt(const char* v) {
  std::string out;
  char group[64];
  for (const auto& h : zorv::game::menu::parse_hunts(v)) {
    std::snprintf(group, sizeof group, "%u,%u,%u,%u;", h.copy_frame, h.search_frame, h.up_frame, h.down_frame);
    out += group;
  }
  return out;
}

std::string pointer_script(const char* v) {
  std::string out;
  char entry[64];
  for (const auto& s : zorv::game::menu::parse_pointer_script(v)) {
    std::snprintf(entry, sizeof entry, "%u:%g:%g%s;", s.frame, static_cast<double>(s.x), static_cast<double>(s.y),
                  s.click ? ",click" : "");
    out += entry;
  }
  return out;
}

std::string dump_target(const char* v) {
  std::uint32_t a = 0;
  if (!zorv::gfx::detail::parse_dump_target(v, a)) return "none";
  char hex[16];
  std::snprintf(hex, sizeof hex, "%08X", a);
  return hex;
}

std::string exit_after_frames(const char* v) { return std::to_string(zorv::os::parse_frame_limit(v)); }

TEST(NumbersPastThirtyTwoBits, EachVariableAsItsReaderKeepsThem) {
  struct Case {
    const char* variable;
    std::string (*read)(const char*);
    const char* value;
    const char* want;
  };
  const Case cases[] = {
      // The low 32 bits, as strtoul's value stored in a u32.
      {"ZORV_BOOT_STATES", boot_states, "4294967299,7", "3,7"},
      {"ZORV_BOOT_STATES", boot_states, "18446744073709551616,2", "2,4294967295"},  // ERANGE: ULONG_MAX
      {"ZORV_TRACE_TEXT", trace_text, "4294967296-4294967306:4294967342", "0-10:46"},
      {"ZORV_RENDER_DEBUG", render_debug, "0x100000008", "8"},
      {"ZORV_RENDER_DEBUG", render_debug, "-1", "4294967295"},
      {"ZORV_DUMP_FRAME", dump_frame, "4294967299,7", "3,7"},
      {"ZORV_DUMP_FRAME", dump_frame, "-5,7", "7,4294967291"},
      {"ZORV_MENU_HUNT", menu_hunt, "4294967896,4294967996,800,830;5,6,7,8", "600,700,800,830;5,6,7,8;"},
      {"ZORV_POINTER_SCRIPT", pointer_script, "4294967416:960:540,click;180:1300:700",
       "120:960:540,click;180:1300:700;"},
      // A guest address past 32 bits is none.
      {"ZORV_DUMP_TARGET", dump_target, "10600800", "10600800"},
      {"ZORV_DUMP_TARGET", dump_target, "110600800", "none"},
      {"ZORV_DUMP_TARGET", dump_target, "-1", "none"},
      // The largest limit; a negative count is no limit.
      {"ZORV_EXIT_AFTER_FRAMES", exit_after_frames, "4294967297", "4294967295"},
      {"ZORV_EXIT_AFTER_FRAMES", exit_after_frames, "99999999999999999999", "4294967295"},
      {"ZORV_EXIT_AFTER_FRAMES", exit_after_frames, "-4294967295", "0"},
      {"ZORV_EXIT_AFTER_FRAMES", exit_after_frames, "4294967295", "4294967295"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.read(c.value), c.want) << c.variable << "=" << c.value;
}

}  // namespace
