// Boot prompts: the start-up notices are answered and the first states of the
// start menu confirmed by the runtime, so that the game boots to its title
// without anyone at the controller.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string_view>

#include "core/numbers.h"
#include "game/boot_prompts_internal.h"
#include "game/hook_util.h"
#include "game/hooks.h"
#include "ppc/call_layer.h"
#include "ppc/guest.h"
#include "recomp/out/translated.h"

namespace zorv::game {

namespace {

using ppc::Context;
using ppc::load32;

// Pointer words of the game (0 = no object).
constexpr std::uint32_t kPressWord = 0x10312BB0u;    // press object: +0x6C, +0x11C
constexpr std::uint32_t kConfirmWord = 0x101D6D08u;  // confirm object: byte +0x27F931
constexpr std::uint32_t kGameWord = 0x101FDB9Cu;     // game object
constexpr std::uint32_t kNoticeWord = 0x10314578u;   // notice object
constexpr std::uint32_t kMenuWord = 0x10314980u;     // menu object: byte +0x52, u32 +0x2FC

bool g_enabled = true;
std::set<std::uint32_t> g_states{0, 1};
std::atomic<std::uint32_t> g_widget{0};
// The last state logged, and the last logged as confirmed.
std::atomic<std::uint32_t> g_seen{0xFFFFFFFFu};
std::atomic<std::uint32_t> g_last{0xFFFFFFFFu};
thread_local bool t_confirming = false;

// One confirmed start-menu step: the press bits and the confirm byte are set
// and t_confirming is on for the one call of the original; all of it is undone
// when the step ends, also when a guest exit unwinds through it.
class ConfirmedStep {
 public:
  explicit ConfirmedStep(std::uint8_t* base) : saved_(base) {
    const std::uint32_t p = load32(base, kPressWord);
    if (p != 0) {
      saved_.set32(p + 0x11Cu, load32(base, p + 0x11Cu) | 0x20u);
      saved_.set32(p + 0x6Cu, load32(base, p + 0x6Cu) | 0x20u);
    }
    const std::uint32_t c = load32(base, kConfirmWord);
    if (c != 0) saved_.set8(c + 0x27F931u, 1);
    t_confirming = true;
  }
  // The flag goes first; the saved values follow, in the order they were
  // saved, when saved_ is destroyed.
  ~ConfirmedStep() { t_confirming = false; }

 private:
  GuestRestore saved_;
};

void start_menu_step(Context& ctx, std::uint8_t* base) {
  const std::uint32_t o = ctx.gpr[3];
  g_widget.exchange(o);
  const std::uint32_t state = load32(base, o + 0x2A0u);
  if (g_seen.exchange(state) != state) std::printf("boot prompts: start menu state %u\n", state);
  if (!g_enabled || g_states.count(state) == 0) {
    sub_027695A0__orig(ctx, base);
    return;
  }
  {
    ConfirmedStep step(base);
    sub_027695A0__orig(ctx, base);
  }
  if (g_last.exchange(state) != state) std::printf("boot prompts: start menu state %u confirmed\n", state);
}

void yes_no_answer(Context& ctx, std::uint8_t* base) {
  if (t_confirming) {
    ctx.gpr[3] = 1;
    return;
  }
  sub_020E28A0__orig(ctx, base);
}

// Closes the notice; r3 = 0.
void close_notice(Context& ctx, std::uint8_t* base) {
  ctx.gpr[3] = load32(base, kNoticeWord);
  sub_02143064(ctx, base);
  ctx.gpr[3] = 0;
}

// Reports the controller choice to the game (1 for the Pro Controller, 0 for
// the GamePad), then closes the notice.
template <std::uint32_t Pro>
void choose_controller(Context& ctx, std::uint8_t* base) {
  ctx.gpr[3] = load32(base, kGameWord);
  ctx.gpr[4] = 0x1D;
  ctx.gpr[5] = Pro;
  sub_02119CE0(ctx, base);
  close_notice(ctx, base);
}

// Clears the menu's two notice fields instead of showing the notice; r3 = 0.
void clear_menu_notice(Context& ctx, std::uint8_t* base) {
  const std::uint32_t m = load32(base, kMenuWord);
  if (m != 0) {
    ppc::store8(base, m + 0x52u, 0);
    ppc::store32(base, m + 0x2FCu, 0);
  }
  ctx.gpr[3] = 0;
}

// A notice hook: the answer when enabled, else the notice's own body.
template <ppc::GuestFunction Original, ppc::GuestFunction Answer>
void notice(Context& ctx, std::uint8_t* base) {
  if (g_enabled) {
    Answer(ctx, base);
  } else {
    Original(ctx, base);
  }
}

}  // namespace

std::set<std::uint32_t> parse_boot_states(const char* value, std::set<std::uint32_t> states) {
  if (value == nullptr || *value == '\0') return states;
  states.clear();
  const std::string_view text(value);
  std::size_t at = 0;
  while (at < text.size()) {
    const NumberRead<std::uint32_t> n = c_strtoul32(text.substr(at));
    if (!n.ok()) break;
    states.insert(n.value);
    at += n.used;
    if (at == text.size()) break;
    ++at;  // the separator
  }
  return states;
}

std::set<std::uint32_t> boot_states() { return g_states; }

void register_boot_prompts(bool enabled) {
  g_enabled = enabled;
  g_states = parse_boot_states(std::getenv("ZORV_BOOT_STATES"), g_states);
  ppc::set_override(0x027695A0u, start_menu_step);
  ppc::set_override(0x020E28A0u, yes_no_answer);
  ppc::set_override(0x02019C0Cu, notice<sub_02019C0C__orig, choose_controller<1>>);  // Pro Controller
  ppc::set_override(0x02019AD4u, notice<sub_02019AD4__orig, choose_controller<0>>);  // GamePad
  ppc::set_override(0x02019B70u, notice<sub_02019B70__orig, choose_controller<0>>);  // GamePad
  ppc::set_override(0x02019CA8u, notice<sub_02019CA8__orig, close_notice>);
  ppc::set_override(0x02019D30u, notice<sub_02019D30__orig, close_notice>);         // no controller
  ppc::set_override(0x02019E38u, notice<sub_02019E38__orig, clear_menu_notice>);    // language
  ppc::set_override(0x0201A020u, notice<sub_0201A020__orig, clear_menu_notice>);    // message
}

std::uint32_t start_menu_widget() { return g_widget.load(); }

}  // namespace zorv::game
