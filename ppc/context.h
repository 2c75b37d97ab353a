// The guest register context and the shape of a guest function.
//
// This header is shared with the separately compiled translated game code:
// the layout of Context is part of that contract and is fixed below with
// static_asserts.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zorv::ppc {

struct FloatRegister {
  double ps0;  // the scalar value
  double ps1;  // the second paired-single slot
};

struct CrField {
  std::uint8_t lt;
  std::uint8_t gt;
  std::uint8_t eq;
  std::uint8_t so;
};

// The complete processor state of one guest thread. A plain record: whoever
// starts guest code zero-fills one and sets r1, the arguments and lr.
struct Context {
  std::uint32_t gpr[32];
  FloatRegister fpr[32];
  CrField cr[8];
  std::uint32_t lr;
  std::uint32_t ctr;
  std::uint8_t xer_so;
  std::uint8_t xer_ca;
  std::uint32_t reserve_address;
  std::uint32_t reserve_value;  // the reserved word as it lies in guest memory
  std::uint8_t reserve_valid;
};

static_assert(offsetof(Context, gpr) == 0);
static_assert(offsetof(Context, fpr) == 128);
static_assert(offsetof(Context, cr) == 640);
static_assert(offsetof(Context, lr) == 672);
static_assert(offsetof(Context, ctr) == 676);
static_assert(offsetof(Context, xer_so) == 680);
static_assert(offsetof(Context, xer_ca) == 681);
static_assert(offsetof(Context, reserve_address) == 684);
static_assert(offsetof(Context, reserve_value) == 688);
static_assert(offsetof(Context, reserve_valid) == 692);
static_assert(sizeof(Context) == 696);
static_assert(alignof(Context) == 8);

// Every translated function, host implementation, import thunk, override and
// game hook has this shape.
using GuestFunction = void (*)(Context& ctx, std::uint8_t* base);

// The 32-bit condition-register image (mfcr): cr0 in the top nibble.
std::uint32_t cr_pack(const Context& ctx);

// Fatal stops of the translated code: one line on standard error, exit code 2,
// no exit handlers.
[[noreturn]] void unimplemented_function(std::uint32_t address);
[[noreturn]] void trap(std::uint32_t address);
[[noreturn]] void unimplemented_import(const char* name);

}  // namespace zorv::ppc
