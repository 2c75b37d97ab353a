// The stand-in's own bodies of the game functions that the runtime calls
// directly: the translated bodies of the overridable functions
// (sub_XXXXXXXX__orig) and the game functions that the hooks call.
//
// A test executable that links the hook bench defines stand_in_forward; it
// then receives every call of these bodies and answers it with a body that
// the test programs. The program does not define it, so there the weak
// symbol is null and each body does what the stand-in's game does.
#pragma once

#include <cstdint>

#include "ppc/context.h"

extern "C" void zorv_stand_in_forward(std::uint32_t address, zorv::ppc::Context& ctx, std::uint8_t* base)
    __attribute__((weak));

namespace zorv::recomp {

// True when the call went to the bench.
inline bool stand_in_forwarded(std::uint32_t address, ppc::Context& ctx, std::uint8_t* base) {
  if (zorv_stand_in_forward == nullptr) return false;
  zorv_stand_in_forward(address, ctx, base);
  return true;
}

// The body of a stand-in function: li r3,0; blr (no object, no count, no
// result), unless the stand-in gives the function one of its own below.
template <std::uint32_t Address>
void stand_in_body(ppc::Context& ctx, std::uint8_t*) {
  ctx.gpr[3] = 0;
}

// The game's frame wait: sleeps one frame (1/60 s).
template <>
void stand_in_body<0x02BBFD3Cu>(ppc::Context& ctx, std::uint8_t* base);
// The game's text lookup: r4 = group, r5 = index; r3 = the guest address of
// the text, 0 when the game has none.
template <>
void stand_in_body<0x02141DE0u>(ppc::Context& ctx, std::uint8_t* base);

}  // namespace zorv::recomp
