// coreinit dynamic loading: modules are only names with handles; a code
// export is found in the import registry and given a fake code address, a
// data export is a fresh guest block. An export without a host
// implementation stops the run only when the game calls it.
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "core/guest_memory.h"
#include "os/call_layer.h"
#include "os/hle.h"
#include "os/registration.h"

namespace zorv::os {
namespace {

using ppc::Context;

// Guards the four maps below. missing_export takes it too, on whichever thread makes the call.
std::mutex g_m;
std::map<std::string, std::uint32_t> g_modules;
std::map<std::uint32_t, std::string> g_module_names;
std::map<std::string, std::uint32_t> g_exports;
// Fake code address to "module.name", filled by FindExport and read by missing_export to name what
// was called.
std::map<std::uint32_t, std::string> g_missing;

// One handler serves every missing export, so it works out which was meant from the address being
// called. The lock's scope ends before the report is made.
void missing_export(Context&, std::uint8_t*) {
  std::string key = "?";
  {
    std::lock_guard<std::mutex> g(g_m);
    auto it = g_missing.find(ppc::current_indirect_target());
    if (it != g_missing.end()) key = it->second;
  }
  ppc::unimplemented_import(key.c_str());
}

void hle_coreinit_OSDynLoad_SetAllocator(Context& c, std::uint8_t*) { c.gpr[3] = 0; }

void hle_coreinit_OSDynLoad_Acquire(Context& c, std::uint8_t* base) {
  std::string name = guest_string(base, c.gpr[3]);
  // "name.rpl" and "name" must share one handle and one export prefix. A bare ".rpl" is kept, as
  // stripping it would leave an empty name.
  if (name.size() > 4 && name.compare(name.size() - 4, 4, ".rpl") == 0) name.resize(name.size() - 4);
  std::lock_guard<std::mutex> g(g_m);
  std::uint32_t handle;
  auto it = g_modules.find(name);
  if (it != g_modules.end()) {
    handle = it->second;
  } else {
    // Handles count up from 1, so 0 is never given out. They stay unique only because no module is
    // ever removed; erasing one would make this formula repeat a live handle.
    handle = static_cast<std::uint32_t>(g_modules.size() + 1);
    g_modules[name] = handle;
    g_module_names[handle] = name;
  }
  if (c.gpr[4] != 0 && guest_span_ok(c.gpr[4], 4)) ppc::store32(base, c.gpr[4], handle);
  ZORV_TRACE_LINE("  OSDynLoad_Acquire(\"%s\") -> %u\n", name.c_str(), handle);
  c.gpr[3] = 0;
}

// Modules stay registered, so handles and export addresses remain valid after a release.
void hle_coreinit_OSDynLoad_Release(Context&, std::uint8_t*) {}

void hle_coreinit_OSDynLoad_FindExport(Context& c, std::uint8_t* base) {
  std::string module = "?";
  {
    std::lock_guard<std::mutex> g(g_m);
    auto it = g_module_names.find(c.gpr[3]);
    if (it != g_module_names.end()) module = it->second;
  }
  // Has the same "module.name" form that register_import uses, so resolve_import can find it. An
  // unknown handle gives the module "?".
  const std::string key = module + "." + guest_string(base, c.gpr[5]);
  std::uint32_t addr;
  {
    // Held from the lookup to the insertion, so two threads asking for one export get the same
    // address and never two data blocks.
    std::lock_guard<std::mutex> g(g_m);
    auto it = g_exports.find(key);
    if (it != g_exports.end()) {
      addr = it->second;
    } else {
      // A nonzero r4 asks for data; otherwise the export is code.
      if (c.gpr[4] != 0) {
        addr = rt().memory->alloc_hle(256, 8);
      } else if (ppc::GuestFunction fn = ppc::resolve_import(key.c_str())) {
        addr = hle_function_address(fn);
      } else {
        addr = hle_function_address(missing_export);
        g_missing[addr] = key;
      }
      g_exports[key] = addr;
    }
  }
  if (c.gpr[6] != 0 && guest_span_ok(c.gpr[6], 4)) ppc::store32(base, c.gpr[6], addr);
  c.gpr[3] = 0;
}

}  // namespace

void register_coreinit_dynload(Runtime&) {
#define REG(name) ppc::register_import("coreinit." #name, hle_coreinit_##name)
  REG(OSDynLoad_SetAllocator);
  REG(OSDynLoad_Acquire);
  REG(OSDynLoad_Release);
  REG(OSDynLoad_FindExport);
#undef REG
}

}  // namespace zorv::os
