// The stand-in's guest program: the demo title's entry point and the small
// game functions around it, written in the form the translator produces (one
// rendering per guest instruction, on the context and guest memory only).
#include "ppc/call_layer.h"
#include "ppc/guest.h"
#include "recomp/out/imports.h"
#include "recomp/out/stand_in.h"
#include "recomp/out/translated.h"

using namespace zorv::ppc;

// 02000000: the first function of the code section; an empty leaf.
void sub_02000000(Context&, std::uint8_t*) {
  // 02000000: blr
}

// __rpx_start: reports through OSReport, then takes its result from the
// demo's main at 03196390 through a function pointer (an indirect call).
void sub_02E84370(Context& ctx, std::uint8_t* base) {
  // 02E84370: stwu r1,-0x30(r1)
  {
    const std::uint32_t ea = ctx.gpr[1] - 0x30u;
    store32(base, ea, ctx.gpr[1]);
    ctx.gpr[1] = ea;
  }
  // 02E84374: mflr r0
  ctx.gpr[0] = ctx.lr;
  // 02E84378: stw r0,0x34(r1)
  store32(base, ctx.gpr[1] + 0x34u, ctx.gpr[0]);
  // 02E8437C: lis r0,0x7A6F / ori r0,r0,0x7276 / stw r0,8(r1)   "zorv"
  ctx.gpr[0] = 0x7A6F0000u;
  ctx.gpr[0] |= 0x7276u;
  store32(base, ctx.gpr[1] + 8, ctx.gpr[0]);
  // 02E84388: lis r0,0x2064 / ori r0,r0,0x656D / stw r0,12(r1)   " dem"
  ctx.gpr[0] = 0x20640000u;
  ctx.gpr[0] |= 0x656Du;
  store32(base, ctx.gpr[1] + 12, ctx.gpr[0]);
  // 02E84394: lis r0,0x6F3A / ori r0,r0,0x205F / stw r0,16(r1)   "o: _"
  ctx.gpr[0] = 0x6F3A0000u;
  ctx.gpr[0] |= 0x205Fu;
  store32(base, ctx.gpr[1] + 16, ctx.gpr[0]);
  // 02E843A0: lis r0,0x5F72 / ori r0,r0,0x7078 / stw r0,20(r1)   "_rpx"
  ctx.gpr[0] = 0x5F720000u;
  ctx.gpr[0] |= 0x7078u;
  store32(base, ctx.gpr[1] + 20, ctx.gpr[0]);
  // 02E843AC: lis r0,0x5F73 / ori r0,r0,0x7461 / stw r0,24(r1)   "_sta"
  ctx.gpr[0] = 0x5F730000u;
  ctx.gpr[0] |= 0x7461u;
  store32(base, ctx.gpr[1] + 24, ctx.gpr[0]);
  // 02E843B8: lis r0,0x7274 / ori r0,r0,0x0A00 / stw r0,28(r1)   "rt\n\0"
  ctx.gpr[0] = 0x72740000u;
  ctx.gpr[0] |= 0x0A00u;
  store32(base, ctx.gpr[1] + 28, ctx.gpr[0]);
  // 02E843C4: addi r3,r1,8
  ctx.gpr[3] = ctx.gpr[1] + 8u;
  // 02E843C8: bl OSReport
  ctx.lr = 0x02E843CCu;
  import_coreinit_OSReport(ctx, base);
  // 02E843CC: lis r12,0x0319
  ctx.gpr[12] = 0x03190000u;
  // 02E843D0: ori r12,r12,0x6390
  ctx.gpr[12] |= 0x6390u;
  // 02E843D4: mtctr r12
  ctx.ctr = ctx.gpr[12];
  // 02E843D8: bctrl
  ctx.lr = 0x02E843DCu;
  call_indirect(ctx, base, ctx.ctr);
  // 02E843DC: lwz r0,0x34(r1)
  ctx.gpr[0] = load32(base, ctx.gpr[1] + 0x34u);
  // 02E843E0: mtlr r0
  ctx.lr = ctx.gpr[0];
  // 02E843E4: addi r1,r1,0x30
  ctx.gpr[1] = ctx.gpr[1] + 0x30u;
  // 02E843E8: blr
}

// 03196390, the last function of the code section, is the demo's main
// (demo.cpp).

// The game functions that the game hooks call directly (stand_in.h).
#define ZORV_GAME_FUNCTION(hex)                                            \
  void sub_##hex(Context& ctx, std::uint8_t* base) {                       \
    if (zorv::recomp::stand_in_forwarded(0x##hex##u, ctx, base)) return; \
    zorv::recomp::stand_in_body<0x##hex##u>(ctx, base);                   \
  }
#include "recomp/out/game_functions.inc"
#undef ZORV_GAME_FUNCTION
