// Camera speed: the game moves its camera by fixed steps per game frame (an
// ease that closes 1/2^n of the distance, an automatic turn step, and the
// yaw and pitch steps of the camera buttons), tuned for one frame rate. The
// camera object keeps a frame-time factor; these hooks scale each step by it
// so that the camera moves as fast at any frame rate.
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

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

// Fields of the camera object (r3 of every hooked function).
constexpr std::uint32_t kFrameFactor = 0x8E4;  // float
constexpr std::uint32_t kController = 0x8E0;   // u32 address
// Fields of the camera controller.
constexpr std::uint32_t kOptions = 0x697;  // bit 0 reverses yaw, bit 1 pitch
constexpr std::uint32_t kYawTarget = 0x96;
constexpr std::uint32_t kYawNow = 0x9E;
// Fields of the turn state (r4 of the turn and pitch functions).
constexpr std::uint32_t kPitch = 0x90;
constexpr std::uint32_t kYaw = 0x94;
constexpr std::uint32_t kFixedScale = 0xC0;
constexpr std::uint32_t kSecondScale = 0x129;
constexpr std::uint32_t kPitchSpeed = 0xD8;
constexpr std::uint32_t kYawSpeed = 0xE4;
constexpr std::uint32_t kPitchOn = 0x110;
constexpr std::uint32_t kPitchRate = 0x114;
// The player (r5) and its pad state.
constexpr std::uint32_t kPadState = 0xE30;
constexpr std::uint32_t kPadMode = 0x3D;
constexpr std::uint32_t kPadBits = 0x1C8;

constexpr std::int32_t kPitchLimit = 16020;
// A step that does not fit a 32-bit integer is none the game could have made.
constexpr double kMaxStep = 2147483647.0;

std::atomic<int> g_eases{0};
std::atomic<int> g_turns{0};
bool g_log = false;  // set at registration, before the guest runs
std::optional<std::chrono::steady_clock::time_point> g_last_report;

float load_float(const std::uint8_t* base, std::uint32_t ea) { return std::bit_cast<float>(load32(base, ea)); }

// The frame-time factor when it is usable, else 1.
double factor(const std::uint8_t* base, std::uint32_t camera) {
  if (camera == 0) return 1.0;
  const double p = load_float(base, camera + kFrameFactor);
  return std::isfinite(p) && p > 0.0 && p < 100.0 ? p : 1.0;
}
bool unchanged(double p) { return std::fabs(p - 1.0) < 0.0001; }

// Rounds to the nearest integer, halves away from zero (|v| is small here).
std::int64_t round_away(double v) { return static_cast<std::int64_t>(std::round(v)); }

// v truncated toward zero as an unsigned 16-bit value; nothing when v is not
// a finite value of 32-bit range.
std::optional<std::uint16_t> step16(double v) {
  if (!std::isfinite(v) || std::fabs(v) > kMaxStep) return std::nullopt;
  return static_cast<std::uint16_t>(static_cast<std::int64_t>(std::trunc(v)));
}

void log_update(const std::uint8_t* base, std::uint32_t camera) {
  const auto now = std::chrono::steady_clock::now();
  if (!g_last_report) {
    g_last_report = now;
    return;
  }
  if (now - *g_last_report < std::chrono::seconds(1)) return;
  const std::uint32_t controller = camera == 0 ? 0 : load32(base, camera + kController);
  const unsigned target = controller == 0 ? 0 : load16(base, controller + kYawTarget);
  const unsigned yaw = controller == 0 ? 0 : load16(base, controller + kYawNow);
  std::printf("camera: %d eases/s, %d turn inputs/s, frame time %.3f, yaw target %04X now %04X\n", g_eases.load(),
              g_turns.load(), factor(base, camera), target, yaw);
  std::fflush(stdout);
  g_last_report = now;
  g_eases = 0;
  g_turns = 0;
}

// Replaces the game's ease: diff >> n per frame becomes p frames' worth of
// easing in one call.
void camera_ease(Context& ctx, std::uint8_t* base) {
  const std::uint32_t camera = ctx.gpr[3];
  const auto diff = static_cast<std::int16_t>(static_cast<std::uint16_t>(ctx.gpr[4] - ctx.gpr[5]));
  const unsigned n = ctx.gpr[6] & 63u;
  ++g_eases;
  if (g_log) log_update(base, camera);
  const double p = factor(base, camera);
  if (unchanged(p) || n >= 16) {
    // The game's own result; counts of 16 and more leave only the sign.
    ctx.gpr[3] = static_cast<std::uint32_t>(std::int32_t{diff} >> (n > 31 ? 31 : n));
    return;
  }
  const double e = std::pow(1.0 - std::ldexp(1.0, -static_cast<int>(n)), p);
  ctx.gpr[3] = static_cast<std::uint32_t>(static_cast<std::int32_t>(round_away(diff * std::fmin(1.0 - e, 1.0))));
}

void camera_auto_turn(Context& ctx, std::uint8_t* base) {
  const double p = factor(base, ctx.gpr[3]);
  sub_02286DE8__orig(ctx, base);
  if (unchanged(p)) return;
  const auto turn = static_cast<std::int16_t>(static_cast<std::uint16_t>(ctx.gpr[3]));
  const auto scaled = static_cast<std::int16_t>(static_cast<std::uint16_t>(round_away(turn * p)));
  ctx.gpr[3] = static_cast<std::uint32_t>(std::int32_t{scaled});
}

// The speed scale of the turn state: fixed, second or normal.
double scale(const std::uint8_t* base, std::uint32_t turn, double fixed, double second, double normal) {
  if (load8(base, turn + kFixedScale) != 0) return fixed;
  return load8(base, turn + kSecondScale) == 1 ? second : normal;
}

// The player's pad state and the camera controller, or nothing when either
// word is 0 (the hook then leaves the game's values as they are).
struct Inputs {
  std::uint32_t pad;
  std::uint8_t options;
};
std::optional<Inputs> inputs(const std::uint8_t* base, std::uint32_t camera, std::uint32_t player) {
  if (camera == 0 || player == 0) return std::nullopt;
  const std::uint32_t pad = load32(base, player + kPadState);
  const std::uint32_t controller = load32(base, camera + kController);
  if (pad == 0 || controller == 0) return std::nullopt;
  return Inputs{pad, load8(base, controller + kOptions)};
}

// Runs the game's turn or pitch step (r3 camera, r4 turn state, r5 player)
// and gives what the rescaling needs: the word at turn + offset before the
// step, the factor and the inputs; nothing when the step is left as it is.
struct Step {
  std::uint32_t turn;
  std::uint32_t old;
  double p;
  Inputs in;
};
std::optional<Step> run_step(Context& ctx, std::uint8_t* base, void (*original)(Context&, std::uint8_t*),
                             std::uint32_t offset, bool count_turn) {
  const std::uint32_t camera = ctx.gpr[3];
  const std::uint32_t turn = ctx.gpr[4];
  const std::uint32_t player = ctx.gpr[5];
  const std::uint32_t old = load32(base, turn + offset);
  original(ctx, base);
  if (count_turn) ++g_turns;
  const double p = factor(base, camera);
  if (unchanged(p)) return std::nullopt;
  const auto in = inputs(base, camera, player);
  if (!in) return std::nullopt;
  return Step{turn, old, p, *in};
}

void camera_turn_input(Context& ctx, std::uint8_t* base) {
  const auto st = run_step(ctx, base, sub_02286F18__orig, kYaw, true);
  if (!st) return;
  const std::uint32_t turn = st->turn;
  const std::uint32_t old = st->old;
  const double p = st->p;
  const Inputs* in = &st->in;
  const std::uint32_t bits = load32(base, in->pad + kPadBits);
  if ((bits & 0x200u) == 0 || (bits & 0x140u) == 0) return;
  const float w = static_cast<float>(scale(base, turn, 843, 747, 1035));
  const float f = load_float(base, turn + kYawSpeed) / (load8(base, in->pad + kPadMode) == 3 ? 10.0f : 5.0f) * w;
  const double sign = (in->options & 1u) != 0 ? -1.0 : 1.0;
  const auto step = step16(sign * std::trunc(double{f}));
  const auto step2 = step16(sign * std::trunc(p * f));
  if (!step || !step2) return;
  const std::uint32_t now = load32(base, turn + kYaw);
  if ((bits & 0x40u) != 0) {
    if (now == old + *step) ppc::store32(base, turn + kYaw, old + *step2);
  } else if (now == old - *step) {
    ppc::store32(base, turn + kYaw, old - *step2);
  }
}

// The pitch the game's step of c gives from old in direction dir, held at
// the limits (on its s16 view); nothing for a step out of range.
std::optional<std::uint32_t> pitch_after(std::uint32_t old, int dir, double c) {
  const auto step = step16(c);
  if (!step) return std::nullopt;
  std::uint32_t expected = dir > 0 ? old + *step : old - *step;
  const auto view = static_cast<std::int16_t>(static_cast<std::uint16_t>(expected));
  if (dir > 0 && view > kPitchLimit) expected = kPitchLimit;
  if (dir < 0 && view < -kPitchLimit) expected = static_cast<std::uint32_t>(-kPitchLimit);
  return expected;
}

void camera_pitch_input(Context& ctx, std::uint8_t* base) {
  const auto st = run_step(ctx, base, sub_02286890__orig, kPitch, false);
  if (!st) return;
  const std::uint32_t turn = st->turn;
  const std::uint32_t old = st->old;
  const Inputs* in = &st->in;
  if (load8(base, in->pad + kPadMode) != 3 || load8(base, turn + kPitchOn) != 1 ||
      load_float(base, turn + kPitchRate) != 30.0f) {
    return;
  }
  const std::uint32_t bits = load32(base, in->pad + kPadBits);
  const bool reversed = (in->options & 2u) != 0;
  const std::uint32_t up = reversed ? 0x10u : 0x4u;
  const std::uint32_t down = reversed ? 0x4u : 0x10u;
  int dir = 0;
  if ((bits & up) != 0) {
    dir = 1;
  } else if ((bits & down) != 0) {
    dir = -1;
  }
  if (dir == 0) return;
  const float w = static_cast<float>(scale(base, turn, 560, 368, 560));
  const float c = load_float(base, turn + kPitchSpeed) / 12.0f * w;
  const auto expected = pitch_after(old, dir, c);
  const auto scaled = pitch_after(old, dir, double{c} * st->p);
  if (!expected || !scaled) return;
  if (load32(base, turn + kPitch) == *expected) ppc::store32(base, turn + kPitch, *scaled);
}

}  // namespace

void register_camera_speed() {
  const char* log = std::getenv("ZORV_CAMERA_LOG");
  g_log = log != nullptr && std::strcmp(log, "1") == 0;
  ppc::set_override(0x0227FFC0u, camera_ease);
  ppc::set_override(0x02286DE8u, camera_auto_turn);
  ppc::set_override(0x02286F18u, camera_turn_input);
  ppc::set_override(0x02286890u, camera_pitch_input);
}

}  // namespace zorv::game
