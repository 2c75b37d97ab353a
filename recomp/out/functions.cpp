// The table of translated functions.
#include "ppc/call_layer.h"
#include "recomp/out/translated.h"

// Each line of functions.inc becomes one row: guest address, 0, and a pointer to the function
// declared in translated.h.
#define ZORV_FUNCTION(hex) {0x##hex##u, 0, &sub_##hex},
extern const zorv::ppc::FunctionEntry kFunctionTable[] = {
#include "recomp/out/functions.inc"
};
#undef ZORV_FUNCTION

extern const std::uint64_t kFunctionCount = sizeof(kFunctionTable) / sizeof(kFunctionTable[0]);
