// The override dispatchers of the overridable game functions, and their
// translated bodies.
#include <atomic>

#include "ppc/call_layer.h"
#include "recomp/out/stand_in.h"
#include "recomp/out/translated.h"

// Dispatcher: fetch the slot once (thread-safe static), then on every call run
// the slot's function when one is set, else the translated body.
#define ZORV_OVERRIDABLE(hex)                                                                       \
  void sub_##hex(zorv::ppc::Context& ctx, std::uint8_t* base) {                                     \
    static zorv::ppc::OverrideSlot* const slot = zorv::ppc::override_slot(0x##hex##u);              \
    if (zorv::ppc::GuestFunction fn = slot->load(std::memory_order_acquire)) return fn(ctx, base); \
    return sub_##hex##__orig(ctx, base);                                                            \
  }
#include "recomp/out/overrides.inc"
#undef ZORV_OVERRIDABLE

// The translated bodies (the stand-in's, see stand_in.h).
#define ZORV_OVERRIDABLE(hex)                                                     \
  void sub_##hex##__orig(zorv::ppc::Context& ctx, std::uint8_t* base) {           \
    if (zorv::recomp::stand_in_forwarded(0x##hex##u, ctx, base)) return;         \
    zorv::recomp::stand_in_body<0x##hex##u>(ctx, base);                          \
  }
#include "recomp/out/overrides.inc"
#undef ZORV_OVERRIDABLE
