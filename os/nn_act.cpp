// nn_act: the one local offline account in slot 1, with no network account.
#include <cstring>
#include <string>

#include "os/call_layer.h"
#include "os/hle.h"
#include "os/registration.h"

namespace zorv::os {
namespace {

using ppc::Context;

// The answer of the password, server-settings and token calls, which leave the caller's buffers
// untouched. As a signed number it is negative.
constexpr std::uint32_t kResultFail = 0xA0B12C80u;

// The names are mangled C++ symbols and must be spelled exactly: the part after the F lists the
// parameter types, so FPUiUc is a pointer to unsigned int and an unsigned char.
void reg(const char* name, ppc::GuestFunction fn) {
  std::string full = std::string("nn_act.") + name;
  ppc::register_import(full.c_str(), fn);
}

}  // namespace

void register_nn_act(Runtime&) {
  reg("Initialize__Q2_2nn3actFv", [](Context& c, std::uint8_t*) { c.gpr[3] = 0; });
  reg("Finalize__Q2_2nn3actFv", [](Context& c, std::uint8_t*) { c.gpr[3] = 0; });
  reg("GetSlotNo__Q2_2nn3actFv", [](Context& c, std::uint8_t*) { c.gpr[3] = 1; });
  reg("GetNumOfAccounts__Q2_2nn3actFv", [](Context& c, std::uint8_t*) { c.gpr[3] = 1; });
  // r3 carries the slot in and the answer out; only slot 1 gives 1.
  reg("IsSlotOccupied__Q2_2nn3actFUc", [](Context& c, std::uint8_t*) { c.gpr[3] = c.gpr[3] == 1 ? 1 : 0; });
  reg("GetPersistentId__Q2_2nn3actFv", [](Context& c, std::uint8_t*) { c.gpr[3] = 0x80000001u; });
  reg("GetPrincipalId__Q2_2nn3actFv", [](Context& c, std::uint8_t*) { c.gpr[3] = 0; });
  reg("GetPrincipalIdEx__Q2_2nn3actFPUiUc", [](Context& c, std::uint8_t* base) {
    // An unusable pointer skips the write, but the call still reports 0.
    if (c.gpr[3] != 0 && guest_span_ok(c.gpr[3], 4)) ppc::store32(base, c.gpr[3], 0);
    c.gpr[3] = 0;
  });
  reg("HasNfsAccount__Q2_2nn3actFv", [](Context& c, std::uint8_t*) { c.gpr[3] = 0; });
  reg("GetAccountId__Q2_2nn3actFPc", [](Context& c, std::uint8_t* base) {
    // One byte at a 32-bit address cannot pass the 4 GiB end, so no span check is needed.
    if (c.gpr[3] != 0) base[c.gpr[3]] = 0;
    c.gpr[3] = 0;
  });
  reg("GetTransferableId__Q2_2nn3actFUi", [](Context& c, std::uint8_t*) {
    c.gpr[3] = 0;
    // A 64-bit result with its high word in r3, which makes 0x000000005A4F5256.
    c.gpr[4] = 0x5A4F5256u;
  });
  reg("GetMii__Q2_2nn3actFP12FFLStoreData", [](Context& c, std::uint8_t* base) {
    // All 96 bytes are cleared or none are.
    if (c.gpr[3] != 0 && guest_span_ok(c.gpr[3], 96)) std::memset(base + c.gpr[3], 0, 96);
    c.gpr[3] = 0;
  });
  // The result passed by reference is not read, so each one gives the same code.
  reg("GetErrorCode__Q2_2nn3actFRCQ2_2nn6Result", [](Context& c, std::uint8_t*) { c.gpr[3] = 1022500; });
  reg("GetNfsPasswordEx__Q2_2nn3actFPcUc", [](Context& c, std::uint8_t*) { c.gpr[3] = kResultFail; });
  reg("GetHostServerSettings__Q2_2nn3actFP11ACTNnasTypeP10ACTNfsTypePUcUc",
      [](Context& c, std::uint8_t*) { c.gpr[3] = kResultFail; });
  reg("AcquireNexServiceToken__Q2_2nn3actFP26ACTNexAuthenticationResultUi",
      [](Context& c, std::uint8_t*) { c.gpr[3] = kResultFail; });
  reg("AcquireIndependentServiceToken__Q2_2nn3actFPcPCc", [](Context& c, std::uint8_t*) { c.gpr[3] = kResultFail; });
}

}  // namespace zorv::os
