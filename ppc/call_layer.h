// The call layer between the translated game code and the runtime: the import
// registry and the import thunks' hook, indirect calls, and function overrides.
//
// The translated code includes this header (with ppc/context.h and
// ppc/guest.h). The tables it provides, kFunctionTable and kImportTable, are
// declared at the end, in the global namespace with the rest of the generated
// symbols.
#pragma once

#include <atomic>
#include <cstdint>

#include "ppc/context.h"

namespace zorv::ppc {

// ---- import registry ------------------------------------------------------

// Binds a full import name ("coreinit.OSCreateThread": library without its
// file extension, a point, the symbol as exported) to a host function. A
// second registration of the same name replaces the first. A null name is
// ignored.
void register_import(const char* name, GuestFunction fn);

// The function registered for a full import name, or null.
GuestFunction resolve_import(const char* name);

// Called by every import thunk with the full import name before it forwards
// the call, when set. May be set at any time; takes effect on the next thunk
// call.
using ImportTraceHook = void (*)(const char* name);
extern std::atomic<ImportTraceHook> import_trace_hook;

// ---- indirect calls -------------------------------------------------------

// Calls the guest function at a guest code address with the same context and
// base: a translated function, else an import stub's thunk, else a host
// function registered under a fake address. Any other address ends the
// process through unimplemented_function.
void call_indirect(Context& ctx, std::uint8_t* base, std::uint32_t target);

// The target of the latest successful call_indirect on this thread.
extern constinit thread_local std::uint32_t t_indirect_target;
std::uint32_t current_indirect_target();

// Binds a (fake) guest code address to a host function, inserting or
// replacing. Registrations are never removed.
void register_indirect(std::uint32_t address, GuestFunction fn);

// The function registered with register_indirect for exactly this address, or
// null. Takes no lock: safe to call from any thread at any rate.
GuestFunction find_indirect(std::uint32_t address);

// ---- function overrides ---------------------------------------------------

// An override slot: null runs the translated body, anything else runs instead
// of it. Written with a release store, read by the dispatchers with an acquire
// load.
using OverrideSlot = std::atomic<GuestFunction>;

// The slot of a guest function address, created empty on first request. The
// pointer stays valid for the whole run; one address always gives one slot.
OverrideSlot* override_slot(std::uint32_t address);

// Stores fn into the slot of address and returns the slot. A null fn restores
// the translated body.
OverrideSlot* set_override(std::uint32_t address, GuestFunction fn);

// ---- tables of the translated code ----------------------------------------

struct FunctionEntry {
  std::uint32_t address;  // entry address of a translated guest function
  std::uint32_t zero;
  GuestFunction fn;  // its sub_XXXXXXXX (the dispatcher for an overridable one)
};

struct ImportEntry {
  std::uint32_t address;  // stub address of the import
  std::uint32_t zero;
  GuestFunction thunk;  // its import_<library>_<symbol>
};

static_assert(sizeof(FunctionEntry) == 16 && sizeof(ImportEntry) == 16);

}  // namespace zorv::ppc

// Provided by the translated code: sorted by address, ascending, unique.
extern const zorv::ppc::FunctionEntry kFunctionTable[];
extern const std::uint64_t kFunctionCount;
extern const zorv::ppc::ImportEntry kImportTable[];
extern const std::uint64_t kImportCount;
