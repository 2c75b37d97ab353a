// The import thunks and the table of stub addresses, generated from the import
// list.
#include "recomp/out/imports.h"

#include <atomic>

#include "ppc/call_layer.h"

// Each thunk resolves its name once, on its first call (a thread-safe static),
// and keeps what it got, null included; every call then reports to the trace
// hook and forwards.
#define ZORV_IMPORT(library, symbol, address)                                             \
  void import_##library##_##symbol(zorv::ppc::Context& ctx, std::uint8_t* base) {         \
    static constexpr char kName[] = #library "." #symbol;                                 \
    static const zorv::ppc::GuestFunction fn = zorv::ppc::resolve_import(kName);          \
    if (auto hook = zorv::ppc::import_trace_hook.load(std::memory_order_relaxed)) hook(kName); \
    if (fn == nullptr) zorv::ppc::unimplemented_import(kName);                            \
    return fn(ctx, base);                                                                 \
  }
#include "recomp/out/imports.inc"
#undef ZORV_IMPORT

#define ZORV_IMPORT(library, symbol, address) {address, 0, &import_##library##_##symbol},
extern const zorv::ppc::ImportEntry kImportTable[] = {
#include "recomp/out/imports.inc"
};
#undef ZORV_IMPORT

extern const std::uint64_t kImportCount = sizeof(kImportTable) / sizeof(kImportTable[0]);
