// Draw filters, the game's frame wait under host pacing, monster HP, carving,
// wind pressure and grab escape: each replaces one to three game functions
// and runs the original before, after or instead of its own work.
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdio>
#include <functional>
#include <utility>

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

std::atomic<bool> g_bloom{true};
std::atomic<bool> g_dof{true};
bool g_own_pacing = false;
std::function<void()> g_on_obtain;

constexpr std::uint32_t kGameWord = 0x101FDB9Cu;     // the game object (sGame)
constexpr std::uint32_t kLobbyWord = 0x103147A0u;    // quest number at +0x522C
constexpr std::uint32_t kSessionWord = 0x1031537Cu;  // -> +0xB050 -> +0x3C: the quest record
constexpr std::uint32_t kEscapeTable = 0x10029C08u;  // the parameters used during a grab escape

float load_float(const std::uint8_t* base, std::uint32_t ea) { return std::bit_cast<float>(load32(base, ea)); }
void store_float(std::uint8_t* base, std::uint32_t ea, float v) { ppc::store32(base, ea, std::bit_cast<std::uint32_t>(v)); }

// ---- draw filters ----

void bloom_draw(Context& ctx, std::uint8_t* base) {
  if (g_bloom.load()) sub_02A7830C__orig(ctx, base);
}
void dof_draw(Context& ctx, std::uint8_t* base) {
  if (g_dof.load()) sub_02A8504C__orig(ctx, base);
}
void bokeh_draw(Context& ctx, std::uint8_t* base) {
  if (g_dof.load()) sub_02A79F90__orig(ctx, base);
}

// ---- frame limit ----

// The host paces frames in its GX2 presentation; the game's own wait would
// halve the frame rate on top of it.
void frame_limit(Context& ctx, std::uint8_t* base) {
  if (g_own_pacing) return;
  sub_02BBFD3C__orig(ctx, base);
}

// ---- monster HP ----

// The lowered maximum: 65 % in single precision, truncated, at least 1.
std::uint32_t lowered_hp(std::uint32_t hp) {
  const float scaled = static_cast<float>(hp) * 0.65f;
  const auto lowered = static_cast<std::uint32_t>(scaled);
  return lowered == 0 ? 1 : lowered;
}

void set_max_hp(Context& ctx, std::uint8_t* base) {
  const std::uint32_t o = ctx.gpr[3];
  const std::uint32_t base_hp = ctx.gpr[4];
  sub_0259FB84__orig(ctx, base);
  const std::uint32_t s = load32(base, o + 0x1BE0u);
  if (s == 0) return;
  const std::uint32_t hp = load32(base, s + 0x8BCu);
  const std::uint32_t lobby = load32(base, kLobbyWord);
  const std::uint32_t quest = lobby != 0 ? load16(base, lobby + 0x522Cu) : 0;
  std::uint32_t flags = 0;
  std::uint32_t rank = 0;
  if (std::uint32_t a = load32(base, kSessionWord); a != 0) {
    if (std::uint32_t b = load32(base, a + 0xB050u); b != 0) {
      if (std::uint32_t q = load32(base, b + 0x3Cu); q != 0) {
        flags = load32(base, q + 0x1E4u);
        rank = load8(base, q + 0x24Fu);
      }
    }
  }
  const std::uint32_t row = load8(base, s + 0x8E8u);
  const std::uint32_t g = load32(base, kGameWord);
  std::uint32_t v = 1;
  std::uint32_t max_hp = hp;
  if (g != 0) {
    v = load8(base, g + 0x1B9u);
    if ((flags & 0x00100010u) == 0 && v != 1) {
      max_hp = lowered_hp(hp);
      ppc::store32(base, s + 0x8BCu, max_hp);
    }
  }
  std::printf("monster hp: em%03u base %u -> %u -> %u (stat row %u; quest %u rank %u flags %08X sGame+1B9 %u)\n",
              static_cast<unsigned>(load8(base, o + 0xE33u)), base_hp, hp, max_hp, row, quest, rank, flags, v);
}

// ---- carving ----

void obtain_item(Context& ctx, std::uint8_t* base) {
  sub_020ECA2C__orig(ctx, base);
  if (ctx.gpr[3] <= 1 && g_on_obtain) g_on_obtain();
}

// ---- wind pressure ----

// The push that wind pressure gives in one frame, scaled by the character's
// frame-time factor (1 at the game's 30 frames per second: k = f / 2).
void windpress(Context& ctx, std::uint8_t* base) {
  const std::uint32_t o = ctx.gpr[3];
  const std::uint32_t w = load32(base, o + 0xE30u);
  if (w == 0 || load8(base, w + 7) != 1) {
    sub_028ABC3C__orig(ctx, base);
    return;
  }
  const float a0 = load_float(base, w + 0xE0u);
  const float b0 = load_float(base, w + 0xE8u);
  sub_028ABC3C__orig(ctx, base);
  if (load8(base, w + 7) != 1) return;
  const float k = 0.5f * load_float(base, o + 0x1Cu);
  if (!std::isfinite(k) || k > 50.0f || k <= 0.0f || std::fabs(k - 1.0f) < 0.0001f) return;
  const float a = load_float(base, w + 0xE0u);
  const float b = load_float(base, w + 0xE8u);
  store_float(base, w + 0xE0u, a0 + (a - a0) * k);
  store_float(base, w + 0xE8u, b0 + (b - b0) * k);
}

// ---- grab escape ----

void escape_gauge(Context& ctx, std::uint8_t* base) {
  const std::uint32_t w = load32(base, ctx.gpr[3] + 0xE30u);
  if (w == 0) {
    sub_028B0F70__orig(ctx, base);
    return;
  }
  GuestRestore saved(base);
  saved.set32(w + 0x6BCu, kEscapeTable);
  sub_028B0F70__orig(ctx, base);
}

}  // namespace

void register_filters(bool bloom, bool depth_of_field) {
  set_filters(bloom, depth_of_field);
  ppc::set_override(0x02A7830Cu, bloom_draw);
  ppc::set_override(0x02A8504Cu, dof_draw);
  ppc::set_override(0x02A79F90u, bokeh_draw);
}

void set_filters(bool bloom, bool depth_of_field) {
  g_bloom.exchange(bloom);
  g_dof.exchange(depth_of_field);
}

void register_frame_limit(bool own_pacing) {
  g_own_pacing = own_pacing;
  ppc::set_override(0x02BBFD3Cu, frame_limit);
}

void register_monster_hp() { ppc::set_override(0x0259FB84u, set_max_hp); }

void register_carving(std::function<void()> on_obtain) {
  g_on_obtain = std::move(on_obtain);
  ppc::set_override(0x020ECA2Cu, obtain_item);
}

void register_windpress() { ppc::set_override(0x028ABC3Cu, windpress); }

void register_grab_escape() { ppc::set_override(0x028B0F70u, escape_gauge); }

}  // namespace zorv::game
