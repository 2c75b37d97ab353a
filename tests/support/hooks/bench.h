// The hook bench: the stand-in's bodies of the game functions that the hooks
// replace or call (the 62 translated bodies behind the override dispatchers
// and the 29 game functions the hooks call directly) hand every call to a
// body that the test programs. Linking this bench into a test executable
// switches the stand-in over (see recomp/out/stand_in.h); the program never
// links it.
//
// A body not programmed records the call and leaves the context alone (r3
// stays what the caller passed). Every call is recorded, programmed or not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "ppc/context.h"

namespace zorv::bench {

// The 62 overridable game functions, ascending.
const std::vector<std::uint32_t>& overridable_functions();
// The 29 game functions that the hooks call directly, ascending.
const std::vector<std::uint32_t>& hook_game_functions();

// One call of a stand-in body, as the body saw it.
struct Call {
  std::uint32_t address = 0;  // the game function whose body ran
  std::uint32_t r1 = 0;
  std::uint32_t r[8] = {};  // r3 to r10
  double f1 = 0;
  std::uint32_t lr = 0;
  std::uint32_t arg(unsigned reg) const { return r[reg - 3]; }
};

using Body = std::function<void(ppc::Context& ctx, std::uint8_t* base)>;

// Programs the body of a game function (after the call is recorded); an
// empty body restores the default.
void program(std::uint32_t address, Body body);
// A body that sets r3.
Body returns(std::uint32_t r3);

// Every body back to the default and the record emptied.
void reset();

// The calls so far, in order (all of them, or those of one function).
std::vector<Call> calls();
std::vector<Call> calls_to(std::uint32_t address);
std::size_t count(std::uint32_t address);

}  // namespace zorv::bench
