// The guest printf: formats a guest format string with its variable
// arguments taken from the register context and the guest stack.
#pragma once

#include <cstdint>
#include <string>

#include "ppc/context.h"

namespace zorv::os {

// first_gpr is the first general register holding a variable argument (4 for
// OSReport, 6 for OSPanic).
std::string guest_format(const ppc::Context& ctx, const std::uint8_t* base, std::uint32_t format,
                         unsigned first_gpr);

}  // namespace zorv::os
