// The play log: a research tool that writes, while the game runs, one text
// record per game frame about the player, the player's pad state, the
// current monster and the effect objects, plus records about certain game
// objects and unit lists, so that game data can be worked out offline from
// recorded play. Three wrapped game functions run their original first and
// then only read guest memory.
//
// Each hook call's records go to the file in one write, so the file holds
// every record written so far whenever the run stops; nothing waits in a
// buffer for a flush.
#include <array>
#include <bit>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "fs/host_file.h"
#include "game/hook_util.h"
#include "game/hooks.h"
#include "ppc/call_layer.h"
#include "ppc/guest.h"
#include "recomp/out/translated.h"

namespace zorv::game {

namespace {

using ppc::Context;
using ppc::load16;
using ppc::load32;
using ppc::load8;

constexpr std::uint32_t kCameraPadCopy = 0x0227E138u;
constexpr std::uint32_t kAboveHead = 0x025F2810u;
constexpr std::uint32_t kUnitLine = 0x02C0E43Cu;

constexpr std::uint32_t kFactorWord = 0x103CEA44u;   // object whose float +0x7C is logged
constexpr std::uint32_t kMonstersWord = 0x10313260u;  // block of monster addresses
constexpr std::uint32_t kStatusWord = 0x10312BB0u;    // block of the s record
constexpr std::uint32_t kEffectModelType = 0x10035CE4u;
constexpr std::uint32_t kMaxUnits = 4096;

// A guest block whose changes the d record lists, word by word against a
// snapshot taken from the same address.
struct Watched {
  char letter;
  std::uint32_t size;
  std::vector<std::uint8_t> old{};
  std::uint32_t prev = 0;
};

struct UnitSeen {
  std::uint32_t list = 0;
  std::uint32_t value = 0;
};

// Everything below is shared by the three hooks, under g_m.
std::mutex g_m;
fs::StreamFile g_file;
std::string g_out;  // the records of the hook call under way
std::chrono::steady_clock::time_point g_start;
std::uint32_t g_frames = 0;
std::function<void(std::uint32_t)> g_watch;
Watched g_player{'P', 10496};
Watched g_pad{'B', 5632};
Watched g_monster{'M', 9216};
Watched g_model{'E', 3648};
Watched g_effect{'G', 560};
std::uint32_t g_effect_model = 0;
std::map<std::uint32_t, UnitSeen> g_units;
std::map<std::uint32_t, std::vector<std::uint32_t>> g_line_units;

double ms_since_start() {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - g_start).count();
  return static_cast<double>(ns) / 1e6;
}

float load_float(const std::uint8_t* base, std::uint32_t ea) { return std::bit_cast<float>(load32(base, ea)); }

// Adds formatted text to the records of the hook call under way (g_m held).
[[gnu::format(printf, 1, 2)]] void put(const char* format, ...) {
  char line[256];
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(line, sizeof line, format, args);
  if (n > 0 && static_cast<std::size_t>(n) < sizeof line) {
    g_out.append(line, static_cast<std::size_t>(n));
  } else if (n > 0) {
    const std::size_t at = g_out.size();
    g_out.resize(at + static_cast<std::size_t>(n) + 1);
    std::vsnprintf(g_out.data() + at, static_cast<std::size_t>(n) + 1, format, again);
    g_out.resize(at + static_cast<std::size_t>(n));
  }
  va_end(again);
  va_end(args);
}

// Writes the hook call's records (g_m held). A write that fails was named on
// standard error; the log then ends, and a log left empty is removed.
void write_out() {
  if (!g_out.empty() && g_file.is_open() && !g_file.write(g_out)) g_file.finish();
  g_out.clear();
}

// Lists the changed words of the block at address, or takes a fresh snapshot
// when the block moved (no entries then).
void diff_block(const std::uint8_t* base, Watched& w, std::uint32_t address) {
  if (address == w.prev && w.old.size() == w.size) {
    for (std::uint32_t off = 0; off + 4 <= w.size; off += 4) {
      const std::uint32_t now = load32(base, address + off);
      std::uint8_t* old = w.old.data() + off;
      const std::uint32_t was = (std::uint32_t{old[0]} << 24) | (std::uint32_t{old[1]} << 16) |
                                (std::uint32_t{old[2]} << 8) | old[3];
      if (now == was) continue;
      put(";%c%X=%08X", w.letter, off, now);
      for (int i = 0; i < 4; ++i) old[i] = static_cast<std::uint8_t>(now >> (24 - 8 * i));
    }
    return;
  }
  w.old.assign(base + address, base + address + w.size);
  w.prev = address;
}

std::uint32_t current_monster(const std::uint8_t* base) {
  const std::uint32_t block = load32(base, kMonstersWord);
  if (block == 0) return 0;
  for (std::uint32_t off = 0x34; off <= 0x50; off += 4)
    if (const std::uint32_t m = load32(base, block + off); m != 0) return m;
  return 0;
}

void camera_pad_copy(Context& ctx, std::uint8_t* base) {
  const std::uint32_t camera = ctx.gpr[3];
  sub_0227E138__orig(ctx, base);
  if (camera == 0) return;
  const std::uint32_t controller = load32(base, camera + 0x8E0u);
  if (controller == 0) return;
  const std::uint32_t player = load32(base, controller + 0x690u);
  if (player == 0) return;
  const std::uint32_t pad = load32(base, player + 0xE30u);
  if (pad == 0) return;

  std::function<void(std::uint32_t)> watch;
  {
    std::lock_guard<std::mutex> lock(g_m);
    ++g_frames;
    const double t = ms_since_start();
    const std::uint32_t factor = load32(base, kFactorWord);
    put("p,%.1f,%u,%.4f,%.4f,%.3f,%.3f,%.3f,%04X,%08X,", t, g_frames,
                 factor != 0 ? static_cast<double>(load_float(base, factor + 0x7Cu)) : 0.0,
                 static_cast<double>(load_float(base, player + 0x1Cu)),
                 static_cast<double>(load_float(base, pad + 0xE0u)),
                 static_cast<double>(load_float(base, pad + 0xE4u)),
                 static_cast<double>(load_float(base, pad + 0xE8u)), unsigned{load16(base, pad + 0x122u)},
                 load32(base, pad + 0x1C8u));
    for (std::uint32_t i = 0; i < 0x40; ++i) put("%02X", unsigned{load8(base, pad + i)});
    g_out += ',';
    for (std::uint32_t i = 0x700; i < 0x720; ++i) put("%02X", unsigned{load8(base, pad + i)});

    put("\nd,%.1f", t);
    diff_block(base, g_player, player);
    diff_block(base, g_pad, pad);
    if (const std::uint32_t monster = current_monster(base); monster != 0) diff_block(base, g_monster, monster);
    if (g_effect_model != 0 && load32(base, g_effect_model) == kEffectModelType) {
      diff_block(base, g_model, g_effect_model);
      if (const std::uint32_t effect = load32(base, g_effect_model + 0xE38u); effect != 0)
        diff_block(base, g_effect, effect);
    }

    if (const std::uint32_t s = load32(base, kStatusWord); s != 0) {
      put("\ns,%.1f", t);
      for (std::uint32_t off : {0x124u, 0x12Cu, 0x128u, 0x130u, 0x148u, 0x14Cu})
        put(",%d", static_cast<std::int32_t>(load32(base, s + off)));
      put(",%04X,%04X", unsigned{load16(base, s + 0x144u)}, unsigned{load16(base, s + 0x146u)});
    }
    g_out += '\n';
    write_out();
    watch = g_watch;
  }
  // The watch runs outside the lock: it may take its own.
  if (watch) watch(pad + 0xE0u);
}

void above_head(Context& ctx, std::uint8_t* base) {
  const std::uint32_t object = ctx.gpr[3];
  sub_025F2810__orig(ctx, base);
  const std::uint32_t inner = load32(base, object + 0x2E8u);
  const std::int32_t v = inner != 0 ? static_cast<std::int32_t>(load32(base, inner + 0xCu)) : -1;
  std::lock_guard<std::mutex> lock(g_m);
  put("a,%.1f,%08X,%d\n", ms_since_start(), object, v);
  write_out();
}

void unit_line(Context& ctx, std::uint8_t* base) {
  const std::uint32_t owner = ctx.gpr[3];
  const std::uint32_t n = ctx.gpr[4];
  sub_02C0E43C__orig(ctx, base);
  std::vector<std::uint32_t> units;
  for (std::uint32_t u = load32(base, owner + 0x40u + 24u * n); u != 0 && units.size() < kMaxUnits;
       u = load32(base, u + 0x14u))
    units.push_back(u);

  std::lock_guard<std::mutex> lock(g_m);
  std::vector<std::uint32_t>& previous = g_line_units[n];
  const double t = ms_since_start();
  for (std::uint32_t u : units) {
    const std::uint32_t type = load32(base, u);
    const std::uint32_t v = load32(base, u + 0xCu);
    if (type == kEffectModelType) g_effect_model = u;
    const auto it = g_units.find(u);
    if (it != g_units.end() && it->second.list == n) {
      if (v != it->second.value) {
        put("c,%.1f,%u,%08X,%08X,%08X,%08X\n", t, n, u, type, it->second.value, v);
        it->second.value = v;
      }
    } else {
      put("u,%.1f,+,%u,%08X,%08X,%08X\n", t, n, u, type, v);
      g_units[u] = {n, v};
    }
  }
  const std::unordered_set<std::uint32_t> current(units.begin(), units.end());
  for (std::uint32_t u : previous) {
    if (current.count(u) != 0) continue;
    put("u,%.1f,-,%u,%08X,%08X,%08X\n", t, n, u, load32(base, u), 0u);
    if (const auto it = g_units.find(u); it != g_units.end() && it->second.list == n) g_units.erase(it);
  }
  previous = std::move(units);
  write_out();
}

// At the end of the process: the log reaches the disk, and a log without a
// record is removed.
void finish_log() {
  std::lock_guard<std::mutex> lock(g_m);
  g_file.finish();
}

}  // namespace

void register_play_log(std::function<void(std::uint32_t)> watch) {
  const char* path = std::getenv("ZORV_PLAY_LOG");
  if (path == nullptr || *path == '\0') return;
  {
    std::lock_guard<std::mutex> lock(g_m);
    if (!open_tool_file(g_file, path, "play log: ")) return;
    fs::at_process_end(finish_log);
    g_start = std::chrono::steady_clock::now();
    g_watch = std::move(watch);
  }
  std::printf("play log: %s\n", path);
  ppc::set_override(kCameraPadCopy, camera_pad_copy);
  ppc::set_override(kAboveHead, above_head);
  ppc::set_override(kUnitLine, unit_line);
}

}  // namespace zorv::game
