// The demo title's use of the game functions that the game hooks replace: in
// every frame it fetches its title text through the game's text lookup
// (02141DE0) and then waits for the frame with the game's frame wait
// (02BBFD3C), both through their override dispatchers, as the game's own
// frame does. The stand-in's translated bodies of the two functions are
// here too.
#include "ppc/call_layer.h"
#include "ppc/guest.h"
#include "recomp/out/imports.h"
#include "recomp/out/stand_in.h"
#include "recomp/out/translated.h"

using namespace zorv::ppc;

namespace {

// The texts of the demo's text lookup, in the last 2 KiB of the demo's .bss
// (0x10010000, 32 KiB), 0x40 bytes apart. The demo's executable carries no
// text data, so the lookup places each text there as it is asked for it.
constexpr std::uint32_t kTextArea = 0x10017800u;
constexpr std::uint32_t kFormat = kTextArea + 0x7C0u;  // the report's format string

struct DemoText {
  std::uint32_t group;
  std::uint32_t index;
  const char* text;
};
constexpr DemoText kDemoTexts[] = {
    {1, 20, "Welcome to the demo title"},
    {1, 21, "Press A to start"},
};

void put_string(std::uint8_t* base, std::uint32_t at, const char* text, std::uint32_t room) {
  std::uint32_t i = 0;
  for (; text[i] != 0 && i + 1 < room; ++i) store8(base, at + i, static_cast<std::uint8_t>(text[i]));
  store8(base, at + i, 0);
}

}  // namespace

namespace zorv::recomp {

// OSSleepTicks(0, 62156250 / 60): one frame of the console's 60 Hz.
template <>
void stand_in_body<0x02BBFD3Cu>(Context& ctx, std::uint8_t* base) {
  ctx.gpr[3] = 0;
  ctx.gpr[4] = 1035937;
  import_coreinit_OSSleepTicks(ctx, base);
}

template <>
void stand_in_body<0x02141DE0u>(Context& ctx, std::uint8_t* base) {
  for (std::uint32_t i = 0; i < std::size(kDemoTexts); ++i) {
    if (kDemoTexts[i].group != ctx.gpr[4] || kDemoTexts[i].index != ctx.gpr[5]) continue;
    const std::uint32_t at = kTextArea + 0x40u * i;
    put_string(base, at, kDemoTexts[i].text, 0x40);
    ctx.gpr[3] = at;
    return;
  }
  ctx.gpr[3] = 0;
}

}  // namespace zorv::recomp

// 02E84D00: the game work of one frame; r3 = the frame's number (0 first).
// Fetches text 20 of group 1, reports it in the first frame, then waits for
// the frame.
void sub_02E84D00(Context& ctx, std::uint8_t* base) {
  // 02E84D00: stwu r1,-0x20(r1) / mflr r0 / stw r0,0x24(r1) / stw r31,0x1C(r1)
  {
    const std::uint32_t ea = ctx.gpr[1] - 0x20u;
    store32(base, ea, ctx.gpr[1]);
    ctx.gpr[1] = ea;
  }
  ctx.gpr[0] = ctx.lr;
  store32(base, ctx.gpr[1] + 0x24u, ctx.gpr[0]);
  store32(base, ctx.gpr[1] + 0x1Cu, ctx.gpr[31]);
  // 02E84D10: mr r31,r3
  ctx.gpr[31] = ctx.gpr[3];
  // 02E84D14: lis r3,0x1001 / ori r3,r3,0x7800 / li r4,1 / li r5,20 / bl text lookup
  ctx.gpr[3] = kTextArea;
  ctx.gpr[4] = 1;
  ctx.gpr[5] = 20;
  ctx.lr = 0x02E84D28u;
  sub_02141DE0(ctx, base);
  // 02E84D28: cmpwi r31,0 / bne 02E84D48; cmpwi r3,0 / beq 02E84D48
  if (ctx.gpr[31] == 0 && ctx.gpr[3] != 0) {
    // 02E84D38: mr r4,r3 / lis r3,.. / ori r3,r3,.. / bl OSReport
    ctx.gpr[4] = ctx.gpr[3];
    put_string(base, kFormat, "zorv demo: title text: %s\n", 0x40);
    ctx.gpr[3] = kFormat;
    ctx.lr = 0x02E84D48u;
    import_coreinit_OSReport(ctx, base);
  }
  // 02E84D48: bl frame wait
  ctx.lr = 0x02E84D4Cu;
  sub_02BBFD3C(ctx, base);
  // 02E84D4C: lwz r31,0x1C(r1) / lwz r0,0x24(r1) / mtlr r0 / addi r1,r1,0x20 / blr
  ctx.gpr[31] = load32(base, ctx.gpr[1] + 0x1Cu);
  ctx.gpr[0] = load32(base, ctx.gpr[1] + 0x24u);
  ctx.lr = ctx.gpr[0];
  ctx.gpr[1] += 0x20u;
}
