// Text replacement and text trace: a hook on the game's text lookup puts
// replacement texts in place of the game's (for every caller or one call
// site) and prints each distinct text fetched within a chosen index range.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <string>
#include <tuple>

#include "core/guest_memory.h"
#include "core/numbers.h"
#include "game/hooks.h"
#include "game/text_internal.h"
#include "ppc/call_layer.h"
#include "ppc/guest.h"
#include "recomp/out/translated.h"

namespace zorv::game {

namespace {

constexpr std::uint32_t kTextLookup = 0x02141DE0u;
constexpr std::uint32_t kMinBlock = 160;
constexpr std::size_t kPreviewBytes = 60;

// (group, index, caller); caller 0 = any call site.
using Key = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>;

struct Replacement {
  std::string text;
  std::uint32_t guest = 0;
  std::uint32_t capacity = 0;
};

std::mutex g_m;  // guards g_replace and g_seen
std::map<Key, Replacement> g_replace;
std::set<Key> g_seen;
TraceRange g_range;  // written at registration, before guest code runs
std::atomic<bool> g_installed{false};

// Copies the replacement into its guest block (a new one when it does not
// fit) and returns the block's address; 0 when no block can be had. Under
// g_m. A full host-object area ends the process (alloc_hle throws).
std::uint32_t place(Replacement& r, std::uint8_t* base) {
  const std::uint64_t need = std::uint64_t{r.text.size()} + 1;
  if (need > 0xFFFFFFFFu) return 0;
  if (r.guest == 0 || r.capacity < need) {
    core::GuestMemory* memory = core::GuestMemory::current();
    if (memory == nullptr) return 0;
    const auto size = static_cast<std::uint32_t>(need < kMinBlock ? kMinBlock : need);
    r.guest = memory->alloc_hle(size, 4);
    r.capacity = size;
  }
  std::memcpy(base + r.guest, r.text.c_str(), need);
  return r.guest;
}

// The hook on the text lookup.
void get_text(ppc::Context& ctx, std::uint8_t* base) {
  const std::uint32_t group = ctx.gpr[4];
  const std::uint32_t index = ctx.gpr[5];
  const std::uint32_t caller = ctx.lr;  // taken before the original changes it
  sub_02141DE0__orig(ctx, base);
  const Key key{group, index, caller};
  bool traced = false;
  {
    std::lock_guard<std::mutex> lock(g_m);
    auto it = g_replace.find(key);
    if (it == g_replace.end()) it = g_replace.find(Key{group, index, 0});
    if (it != g_replace.end()) {
      if (const std::uint32_t at = place(it->second, base); at != 0) ctx.gpr[3] = at;
    }
    if (g_range.first <= index && index <= g_range.last && (!g_range.one_group || group == g_range.group)) {
      traced = g_seen.insert(key).second;
    }
  }
  if (traced) {
    std::printf("text: group 0x%02X index %u from 0x%08X: \"%s\"\n", group, index, caller,
                text_preview(base, ctx.gpr[3]).c_str());
  }
}

void install() {
  if (!g_installed.exchange(true)) ppc::set_override(kTextLookup, get_text);
}

// One number of the trace range as "%u" reads it (strtoul, truncated to 32
// bits); false when there is none at text[at].
bool read_number(std::string_view text, std::size_t& at, std::uint32_t& out) {
  const NumberRead<std::uint32_t> n = c_strtoul32(text.substr(at));
  if (!n.ok()) return false;
  out = n.value;
  at += n.used;
  return true;
}

}  // namespace

std::optional<TraceRange> parse_trace_range(const char* value) {
  if (value == nullptr) return std::nullopt;
  TraceRange r;
  const std::string_view text(value);
  std::size_t at = 0;
  if (!read_number(text, at, r.first) || at == text.size() || text[at] != '-') return std::nullopt;
  ++at;
  if (!read_number(text, at, r.last)) return std::nullopt;
  if (at < text.size() && text[at] == ':') {
    ++at;
    r.one_group = read_number(text, at, r.group);
  }
  return r;
}

std::string text_preview(const std::uint8_t* base, std::uint32_t address) {
  std::string out;
  if (address == 0) return out;
  const core::GuestMemory* memory = core::GuestMemory::current();
  for (std::uint64_t at = address; out.size() < kPreviewBytes && at <= 0xFFFFFFFFu; ++at) {
    const auto a = static_cast<std::uint32_t>(at);
    if (memory != nullptr && (at == address || (a & 0xFFFu) == 0) && !memory->committed(a)) break;
    const std::uint8_t c = base[a];
    if (c == 0) break;
    out.push_back(c >= 0x20 && c <= 0x7E ? static_cast<char>(c) : '.');
  }
  return out;
}

TextBlock text_block(std::uint32_t group, std::uint32_t index, std::uint32_t caller) {
  std::lock_guard<std::mutex> lock(g_m);
  auto it = g_replace.find(Key{group, index, caller});
  if (it == g_replace.end()) return {};
  return {it->second.guest, it->second.capacity};
}

void set_text(std::uint32_t group, std::uint32_t index, const std::string& text, std::uint32_t caller) {
  {
    std::lock_guard<std::mutex> lock(g_m);
    g_replace[Key{group, index, caller}].text = text;
  }
  install();
}

void register_text_trace() {
  const std::optional<TraceRange> range = parse_trace_range(std::getenv("ZORV_TRACE_TEXT"));
  if (!range) return;
  g_range = *range;
  install();
  std::printf("text trace: indices %u-%u%s\n", range->first, range->last, range->one_group ? " (one group)" : "");
}

}  // namespace zorv::game
