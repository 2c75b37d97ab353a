// The menu pointer's developer tools, each switched on by an environment
// variable read once at registration (on when set, even to nothing):
// a scripted pointer for unattended runs, a probe log of the values the
// screen recognition reads, a learn mode that reports who reads the
// direction buttons and photographs each new screen, raw snapshots of a menu
// object, a memory hunt for cursor bytes, and a calibration pass for the
// room spot picker. Only the scripted pointer changes what the player sees.
//
// Everything here runs on the guest thread of the pad update, apart from the
// learn hooks (which only record a key) and the picker calibration (which
// runs on the picker hook's thread).
#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/guest_memory.h"
#include "core/numbers.h"
#include "fs/host_file.h"
#include "game/hook_util.h"
#include "game/menu_internal.h"
#include "ppc/call_layer.h"
#include "ppc/guest.h"
#include "recomp/out/translated.h"

namespace zorv::game::menu {

namespace {

using ppc::Context;
using ppc::load32;

constexpr std::uint32_t kIdWord = 0x10314578u;
constexpr std::uint32_t kLobbyWord = 0x103147A0u;
constexpr std::uint32_t kPadWord = 0x10312BB0u;
constexpr std::uint32_t kPage = 0x1000u;

bool is_set(const char* name) { return std::getenv(name) != nullptr; }

// Copies size guest bytes from address into out, page by page: committed
// pages as they are, the rest (and anything past the end of the address
// space) as zeros.
void copy_committed(const std::uint8_t* base, std::uint64_t address, std::size_t size, std::uint8_t* out) {
  const core::GuestMemory* mem = core::GuestMemory::current();
  std::size_t done = 0;
  while (done < size) {
    const std::uint64_t a = address + done;
    const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(size - done, kPage - (a % kPage)));
    if (mem != nullptr && a <= 0xFFFFFFFFu && mem->committed(static_cast<std::uint32_t>(a))) {
      std::memcpy(out + done, base + a, chunk);
    } else {
      std::memset(out + done, 0, chunk);
    }
    done += chunk;
  }
}

// ---- scripted pointer ----

// A decimal number at text[at], as strtoul reads one, kept in 32 bits (no
// digits reads as 0 and consumes nothing).
void read_number(std::string_view text, std::size_t& at, std::uint32_t& v) {
  const NumberRead<std::uint32_t> r = c_strtoul32(text.substr(at));
  v = r.value;
  at += r.used;
}

// A float at text[at], as strtof reads one; no number reads as 0 and
// consumes nothing; a number out of float's range, an infinity or a NaN
// reads as 0. Returns the position after it.
std::size_t read_float(std::string_view text, std::size_t at, float& v) {
  const NumberRead<float> r = c_strtof(text.substr(at));
  v = r.ok() && !r.out_of_range && std::isfinite(r.value) ? r.value : 0.0f;
  return at + r.used;
}

}  // namespace

std::vector<ScriptStep> parse_pointer_script(std::string_view text) {
  std::vector<ScriptStep> steps;
  std::size_t at = 0;
  while (at < text.size()) {
    ScriptStep s;
    const std::size_t from = at;
    read_number(text, at, s.frame);
    if (at == from || at == text.size() || text[at] != ':') break;
    at = read_float(text, at + 1, s.x);
    if (at == text.size()) break;  // no separator and no y
    at = read_float(text, at + 1, s.y);
    constexpr std::string_view kClick = ",click";
    if (text.substr(at).starts_with(kClick)) {
      s.click = true;
      at += kClick.size();
    }
    steps.push_back(s);
    if (at < text.size()) ++at;
  }
  return steps;
}

namespace {

void use_pointer_script(const char* value) {
  const std::string copy(value);
  auto steps = std::make_shared<const std::vector<ScriptStep>>(parse_pointer_script(copy));
  g_pointer.position = [steps](float& x, float& y) {
    const std::uint32_t now = frame();
    const ScriptStep* at = nullptr;
    for (const ScriptStep& s : *steps)
      if (s.frame <= now) at = &s;
    if (at == nullptr) return false;
    x = at->x / kCanvasWidth;
    y = at->y / kCanvasHeight;
    return true;
  };
  g_pointer.take_clicks = [steps] {
    const std::uint32_t now = frame();
    int n = 0;
    for (const ScriptStep& s : *steps)
      if (s.frame == now && s.click) ++n;
    return n;
  };
}

// ---- probe ----

struct ProbeField {
  const char* name;
  std::uint32_t pointer;
  std::uint32_t offset;
  std::uint32_t width;  // 2 = u16, 1 = byte, else u32
  std::uint32_t last;
};

ProbeField g_fields[] = {
    {"game+48", kGameWord, 0x48, 1, 0xFFFFFFFFu},     {"menu+34", kMenuWord, 0x34, 1, 0xFFFFFFFFu},
    {"menu+35", kMenuWord, 0x35, 1, 0xFFFFFFFFu},     {"menu+4C", kMenuWord, 0x4C, 1, 0xFFFFFFFFu},
    {"id+354", kIdWord, 0x354, 4, 0xFFFFFFFFu},       {"id+368", kIdWord, 0x368, 4, 0xFFFFFFFFu},
    {"lobby+5450", kLobbyWord, 0x5450, 1, 0xFFFFFFFFu}, {"lobby+6F10", kLobbyWord, 0x6F10, 1, 0xFFFFFFFFu},
    {"menu+59", kMenuWord, 0x59, 1, 0xFFFFFFFFu},     {"menu+52", kMenuWord, 0x52, 1, 0xFFFFFFFFu},
    {"menu+204", kMenuWord, 0x204, 4, 0xFFFFFFFFu},
};

std::set<std::uint32_t> g_last_callers;

// ---- learn ----

std::set<std::uint32_t> g_learn_seen;
std::set<std::uint32_t> g_learn_new;
std::uint32_t g_learn_due = 0;
std::uint32_t g_learn_quiet = 0;
std::uint32_t g_learn_screen = 0;

void print_keys(const std::set<std::uint32_t>& keys) {
  for (std::uint32_t k : keys) std::printf(" %08X", k);
  std::printf("\n");
}

// ---- snapshots ----

constexpr std::size_t kSnapBody = 94688;
constexpr std::size_t kFieldMenuBytes = 1304;
constexpr std::size_t kMakingBytes = 3360;
// The snapshot file; g_snap_m keeps the process end from finishing it
// under a record being written.
std::mutex g_snap_m;
fs::StreamFile g_snap;

void finish_snapshots() {
  std::lock_guard<std::mutex> g(g_snap_m);
  g_snap.finish();
}

void open_snapshots(const char* path) {
  std::lock_guard<std::mutex> g(g_snap_m);
  if (open_tool_file(g_snap, path, "menu snap: ")) fs::at_process_end(finish_snapshots);
}

void put_le32(std::uint8_t* out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// ---- hunts ----

using Hunt = HuntRequest;

constexpr std::uint32_t kHuntBase = 0x10000000u;
constexpr std::size_t kHuntCopyBytes = 0x40000000u;
constexpr std::size_t kReportHits = 40;

std::vector<Hunt> g_hunts;
std::vector<std::pair<std::uint32_t, std::uint32_t>> g_hunt_ranges;
bool g_hunt_ranges_built = false;
// The copy: an anonymous mapping, so only the pages of the ranges are ever
// touched. Held only between a hunt's copy and its search, by that hunt
// alone (g_hunt_owner, an index into g_hunts).
struct Unmap {
  void operator()(std::uint8_t* p) const { munmap(p, kHuntCopyBytes); }
};
std::unique_ptr<std::uint8_t, Unmap> g_hunt_copy;
std::size_t g_hunt_owner = 0;
std::vector<std::uint32_t> g_hunt_hits;
std::vector<std::uint8_t> g_hunt_last;
int g_live_stage = 0;

void build_hunt_ranges(const core::GuestMemory& mem) {
  g_hunt_ranges_built = true;
  for (std::uint32_t chunk = 0x10600000u; chunk <= 0x4FF00000u; chunk += 0x100000u) {
    if (!mem.committed(chunk) || !mem.committed(chunk | 0xFF000u)) continue;
    if (!g_hunt_ranges.empty() && g_hunt_ranges.back().second == chunk) {
      g_hunt_ranges.back().second = chunk + 0x100000u;
    } else {
      g_hunt_ranges.emplace_back(chunk, chunk + 0x100000u);
    }
  }
}

// Copies the ranges for hunt i; false when the copy buffer cannot be had.
bool hunt_copy(const std::uint8_t* base, std::size_t i) {
  if (!g_hunt_copy) {
    void* p = mmap(nullptr, kHuntCopyBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return false;
    g_hunt_copy.reset(static_cast<std::uint8_t*>(p));
  }
  for (const auto& [from, to] : g_hunt_ranges)
    std::memcpy(g_hunt_copy.get() + (from - kHuntBase), base + from, to - from);
  g_hunt_owner = i;
  g_hunt_hits.clear();
  return true;
}

void hunt_search(const std::uint8_t* base) {
  const std::uint8_t* copy = g_hunt_copy.get();
  for (const auto& [from, to] : g_hunt_ranges) {
    for (std::uint32_t a = from; a < to; ++a) {
      const std::uint8_t was = copy[a - kHuntBase];
      if (was <= 63 && base[a] == was + 1) g_hunt_hits.push_back(a);
    }
  }
  g_hunt_last.clear();
  for (std::uint32_t a : g_hunt_hits) g_hunt_last.push_back(base[a]);
  g_hunt_copy.reset();
}

void hunt_filter(const std::uint8_t* base, int delta) {
  std::vector<std::uint32_t> hits;
  std::vector<std::uint8_t> last;
  for (std::size_t k = 0; k < g_hunt_hits.size(); ++k) {
    const std::uint8_t now = base[g_hunt_hits[k]];
    if (now == static_cast<std::uint8_t>(g_hunt_last[k] + delta)) {
      hits.push_back(g_hunt_hits[k]);
      last.push_back(now);
    }
  }
  g_hunt_hits = std::move(hits);
  g_hunt_last = std::move(last);
}

// The report: the hits and, for each of the first 40, up to three words
// below it that look like pointers into the game's code tables.
void hunt_report(const std::uint8_t* base, const core::GuestMemory& mem, const Hunt& h) {
  std::printf("menu hunt: frames %u-%u: %zu hits\n", h.copy_frame, h.down_frame, g_hunt_hits.size());
  for (std::size_t k = 0; k < g_hunt_hits.size() && k < kReportHits; ++k) {
    const std::uint32_t hit = g_hunt_hits[k];
    std::printf("  %08X = %u, vtables before:", hit, static_cast<unsigned>(base[hit]));
    const std::uint32_t aligned = hit & ~3u;
    int found = 0;
    if (aligned >= kHuntBase) {
      for (std::uint32_t w = aligned; found < 3 && hit - w <= 0x1800u && w >= kHuntBase; w -= 4) {
        if (!mem.committed(w)) continue;
        const std::uint32_t v = load32(base, w);
        if (v - kHuntBase <= 0xBFFFFu && v % 4 == 0) {
          std::printf(" %08X@-%X", v, hit - w);
          ++found;
        }
      }
    }
    std::printf("\n");
  }
  g_hunt_hits.clear();
  g_hunt_last.clear();
}

void live_hunt(const std::uint8_t* base, std::uint32_t now) {
  const std::uint32_t pad = peek32(base, kPadWord);
  const std::uint32_t b = pad != 0 ? (peek32(base, pad + 0x6Cu) & 0xFFu) : 0;
  if (g_hunts.empty()) g_hunts.emplace_back();
  Hunt& h = g_hunts.front();
  if (g_live_stage != 0 && now - h.copy_frame >= 601) g_live_stage = 0;
  if ((b & 0x0Au) != 0 && g_live_stage != 1) {
    h = Hunt{now, 0, 0, 0};
    g_live_stage = 1;
    std::printf("menu hunt: frame %u first forward press\n", now);
  } else if ((b & 0x0Au) != 0) {
    h.search_frame = now;
    g_live_stage = 2;
  } else if ((b & 0x05u) != 0 && g_live_stage == 2) {
    h.up_frame = now;
    h.down_frame = now + 30;
    g_live_stage = 0;
  }
}

// ---- picker calibration ----

std::uint32_t g_cal_picker = 0;
std::uint32_t g_cal_start = 0;

// ---- learn hooks ----

void learn_cursor_a(Context& ctx, std::uint8_t* base) {
  record_caller(ctx.lr);
  sub_020431F8__orig(ctx, base);
}
void learn_cursor_b(Context& ctx, std::uint8_t* base) {
  record_caller(ctx.lr);
  sub_020432BC__orig(ctx, base);
}
void learn_cursor_c(Context& ctx, std::uint8_t* base) {
  record_caller(ctx.lr);
  sub_020432C8__orig(ctx, base);
}

void use_hunt_requests(const char* value) {
  const std::string copy(value);
  g_hunts = parse_hunts(copy);
}

}  // namespace

std::vector<HuntRequest> parse_hunts(std::string_view text) {
  std::vector<HuntRequest> hunts;
  std::size_t at = 0;
  for (;;) {
    HuntRequest h;
    for (std::uint32_t* v : {&h.copy_frame, &h.search_frame, &h.up_frame, &h.down_frame}) {
      read_number(text, at, *v);
      if (at < text.size() && text[at] == ',') ++at;
    }
    hunts.push_back(h);
    if (at == text.size() || text[at] != ';') return hunts;
    ++at;
  }
}

void read_switches() {
  if (const char* script = std::getenv("ZORV_POINTER_SCRIPT")) use_pointer_script(script);
  g_switches.probe = is_set("ZORV_MENU_PROBE");
  g_switches.learn = is_set("ZORV_MENU_LEARN");
  g_switches.snap_make = is_set("ZORV_MENU_SNAP_MAKE");
  if (const char* hunts = std::getenv("ZORV_MENU_HUNT")) use_hunt_requests(hunts);
  g_switches.picker_cal = is_set("ZORV_MENU_PICKER_CAL");
  g_switches.hunt_live = is_set("ZORV_MENU_HUNT_LIVE");
  g_switches.snap_smenu = is_set("ZORV_MENU_SNAP_SMENU");
  if (const char* path = std::getenv("ZORV_MENU_SNAP")) open_snapshots(std::string(path).c_str());
}

void install_learn_hooks() {
  ppc::set_override(0x020431F8u, learn_cursor_a);
  ppc::set_override(0x020432BCu, learn_cursor_b);
  ppc::set_override(0x020432C8u, learn_cursor_c);
}

// Reports each new direction reader or screen once, 30 frames after it first
// showed, with a screenshot; after 61 quiet frames all may be reported again.
void learn_step(std::uint8_t* base) {
  const std::uint32_t now = frame();
  const std::uint32_t menu = peek32(base, kMenuWord);
  std::uint32_t key = 0;
  if (menu != 0 && peek8(base, menu + 0x4Cu) != 0)
    key = 0xF0000000u | (std::uint32_t{peek8(base, menu + 0x34u)} << 16) |
          (std::uint32_t{peek8(base, menu + 0x52u)} << 8) | peek8(base, menu + 0x35u);
  if (key != 0 && key != g_learn_screen) record_caller(key);
  g_learn_screen = key;
  const std::set<std::uint32_t> keys = callers();
  if (keys.empty()) {
    if (++g_learn_quiet >= 61) g_learn_seen.clear();
  } else {
    g_learn_quiet = 0;
    for (std::uint32_t k : keys) {
      if (!g_learn_seen.insert(k).second) continue;
      g_learn_new = keys;
      g_learn_due = now + 30;
    }
  }
  if (g_learn_due != 0 && g_learn_due == now) {
    g_learn_due = 0;
    const std::uint32_t lobby = peek32(base, kLobbyWord);
    std::printf("menu learn: frame %u, lobby mode %u, screenshot; directions read by:", now,
                lobby != 0 ? unsigned{peek8(base, std::uint64_t{lobby} + 0x5450u)} : 0u);
    print_keys(g_learn_new);
    std::fflush(stdout);
    capture_frame();
  }
}

void probe_step(std::uint8_t* base) {
  const std::uint32_t now = frame();
  for (ProbeField& f : g_fields) {
    // A field whose object is missing or not in committed memory keeps its
    // last value.
    const std::uint32_t object = peek32(base, f.pointer);
    const std::uint64_t at = std::uint64_t{object} + f.offset;
    if (object == 0 || !guest_committed(at, f.width == 2 || f.width == 1 ? f.width : 4)) continue;
    const std::uint32_t v = f.width == 2 ? peek16(base, at) : f.width == 1 ? peek8(base, at) : peek32(base, at);
    if (v == f.last) continue;
    f.last = v;
    std::printf("menu probe: frame %u %s = %X\n", now, f.name, v);
  }
  std::set<std::uint32_t> keys = callers();
  if (keys != g_last_callers) {
    std::printf("menu probe: frame %u directions read by:", now);
    print_keys(keys);
    g_last_callers = std::move(keys);
  }
}

void hunt_step(std::uint8_t* base) {
  const std::uint32_t now = frame();
  if (g_switches.hunt_live) live_hunt(base, now);
  const core::GuestMemory* mem = core::GuestMemory::current();
  if (g_hunts.empty() || mem == nullptr) return;
  if (!g_hunt_ranges_built) build_hunt_ranges(*mem);
  for (std::size_t i = 0; i < g_hunts.size();) {
    const Hunt h = g_hunts[i];
    if (now == h.copy_frame && !hunt_copy(base, i)) {
      std::printf("menu hunt: frames %u-%u: no memory for the %zu MiB copy, hunt dropped\n", h.copy_frame,
                  h.down_frame, kHuntCopyBytes >> 20);
      g_hunts.erase(g_hunts.begin() + static_cast<std::ptrdiff_t>(i));
      if (g_hunt_copy && g_hunt_owner > i) --g_hunt_owner;
      continue;
    }
    if (now == h.search_frame && g_hunt_copy && g_hunt_owner == i) hunt_search(base);
    if ((now == h.up_frame || now == h.down_frame) && !g_hunt_hits.empty())
      hunt_filter(base, now == h.up_frame ? 1 : -1);
    if (now == h.down_frame && h.down_frame != h.up_frame) hunt_report(base, *mem, h);
    ++i;
  }
}

// One record every fifth pad update while the object exists: frame and tag
// (little-endian), then the object's bytes as the guest holds them.
void snapshot_step(std::uint8_t* base) {
  std::lock_guard<std::mutex> g(g_snap_m);
  if (!g_snap.is_open()) return;
  const std::uint32_t now = frame();
  std::uint32_t object = 0;
  // The tag: the field menu's open byte, the character-making list cursor or
  // the start-menu widget's state.
  std::uint32_t tag_offset = 0x2A0u;
  std::uint32_t tag_size = 4;
  if (g_switches.snap_smenu) {
    object = peek32(base, kMenuWord);
    tag_offset = 0x4Cu;
    tag_size = 1;
  } else if (g_switches.snap_make) {
    object = recorded(g_make);
    tag_offset = 0x884u;
  } else {
    object = start_menu_widget();
  }
  if (object == 0 || now % 5 != 0) return;
  // An object whose tag is not in committed memory is not recorded.
  const std::uint64_t tag_at = std::uint64_t{object} + tag_offset;
  if (!guest_committed(tag_at, tag_size)) return;
  static std::vector<std::uint8_t> body(kSnapBody, 0);
  std::uint8_t header[8];
  put_le32(header, now);
  put_le32(header + 4, tag_size == 1 ? peek8(base, tag_at) : peek32(base, tag_at));
  if (g_switches.snap_smenu) {
    copy_committed(base, object, kFieldMenuBytes, body.data());
  } else if (g_switches.snap_make) {
    copy_committed(base, object, kMakingBytes, body.data());
  } else {
    copy_committed(base, object, kSnapBody, body.data());
  }
  // A failed write was named on standard error; snapshots end there.
  if (!g_snap.write({reinterpret_cast<const char*>(header), sizeof header}) ||
      !g_snap.write({reinterpret_cast<const char*>(body.data()), body.size()}))
    g_snap.finish();
}

// Selects each spot in turn for a second and photographs it after 45 frames.
void picker_calibration(Context& ctx, std::uint8_t* base, std::uint32_t room, std::uint32_t picker,
                        std::int32_t n) {
  const std::uint32_t now = frame();
  const auto pass = static_cast<std::int64_t>(n) * 60 + 120;
  if (picker != g_cal_picker || static_cast<std::int64_t>(now - g_cal_start) > pass) {
    g_cal_start = now;
    g_cal_picker = picker;
  }
  const std::uint32_t t = now - g_cal_start;
  const std::uint32_t i = t / 60;
  if (n <= 0 || i >= static_cast<std::uint32_t>(n)) return;
  if (t % 60 == 0) {
    picker_select(ctx, base, room, picker, static_cast<int>(i));
  } else if (t % 60 == 45) {
    std::printf("picker cal: area %u room %u spot %u (%d of %d) frame %u\n", unsigned{peek8(base, std::uint64_t{room} + 0x5451u)},
                unsigned{peek8(base, std::uint64_t{room} + 0x5452u)}, unsigned{peek8(base, std::uint64_t{picker} + 0xB3u + i)},
                static_cast<int>(i), n, now);
    std::fflush(stdout);
    capture_frame();
  }
}

}  // namespace zorv::game::menu
