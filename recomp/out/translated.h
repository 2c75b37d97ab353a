// The translated game functions, declared for the runtime: the game hooks call
// dispatchers, translated bodies (sub_XXXXXXXX__orig) and other game functions
// directly by symbol, with a context and the guest memory base.
#pragma once

#include <cstdint>

#include "ppc/context.h"

#define ZORV_FUNCTION(hex) void sub_##hex(zorv::ppc::Context& ctx, std::uint8_t* base);
#include "recomp/out/functions.inc"
#undef ZORV_FUNCTION

#define ZORV_OVERRIDABLE(hex) void sub_##hex##__orig(zorv::ppc::Context& ctx, std::uint8_t* base);
#include "recomp/out/overrides.inc"
#undef ZORV_OVERRIDABLE

// The game's entry point __rpx_start is sub_02E84370.
constexpr std::uint32_t kRpxStart = 0x02E84370u;
