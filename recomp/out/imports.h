// The import thunks, one per import of the game executable. Translated code
// calls them directly where the guest code branches to an import.
#pragma once

#include <cstdint>

#include "ppc/context.h"

#define ZORV_IMPORT(library, symbol, address) \
  void import_##library##_##symbol(zorv::ppc::Context& ctx, std::uint8_t* base);
#include "recomp/out/imports.inc"
#undef ZORV_IMPORT
