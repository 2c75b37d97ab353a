// System configuration: UC system settings from a small fixed table (writes
// are accepted and forgotten) and the MCP product settings.
#include <cstring>
#include <map>
#include <string>

#include "os/call_layer.h"
#include "os/hle.h"
#include "os/registration.h"

namespace zorv::os {
namespace {

using ppc::Context;

// Names not listed here read as 0, marked "(default)" in the trace.
const std::map<std::string, std::uint32_t> kConfig = {
    {"cafe.language", 1}, {"cafe.cntry_reg", 49}, {"cafe.eula_agree", 1}, {"cafe.initial_launch", 2}};

// The fields used below are the name at 0, the status at 72, the data size at 76 and the data
// pointer at 80.
constexpr std::uint32_t kRecordSize = 84;

void hle_coreinit_UCOpen(Context& c, std::uint8_t*) { c.gpr[3] = 1; }
void hle_coreinit_UCClose(Context& c, std::uint8_t*) { c.gpr[3] = 0; }

void hle_coreinit_UCReadSysConfig(Context& c, std::uint8_t* base) {
  std::uint32_t count = c.gpr[4], records = c.gpr[5];
  for (std::uint64_t i = 0; i < count; ++i) {
    // Computed in 64 bits so that a large count cannot wrap back to low addresses. A record
    // starting at 0xFFFFFFAC ends exactly at 4 GiB and is still read; one starting any later ends
    // the loop.
    std::uint64_t rec64 = records + kRecordSize * i;
    if (rec64 + kRecordSize > 0x100000000ull) break;
    auto rec = static_cast<std::uint32_t>(rec64);
    std::string name = guest_string(base, rec);
    auto it = kConfig.find(name);
    std::uint32_t v = it == kConfig.end() ? 0 : it->second;
    const char* mark = it == kConfig.end() ? " (default)" : "";
    std::uint32_t n = ppc::load32(base, rec + 76);
    std::uint32_t d = ppc::load32(base, rec + 80);
    if (n != 0 && d != 0 && guest_span_ok(d, n)) {
      // Clearing first settles the odd sizes: with n = 8 the value fills the first four bytes and
      // the rest stay 0, and with n = 3 no store follows, leaving three zero bytes.
      std::memset(base + d, 0, n);
      if (n == 1) {
        base[d] = static_cast<std::uint8_t>(v);
      } else if (n == 2) {
        ppc::store16(base, d, static_cast<std::uint16_t>(v));
      } else if (n >= 4) {
        ppc::store32(base, d, v);
      }
    }
    // The record's status is 0 even for an unknown name or a skipped data pointer.
    ppc::store32(base, rec + 72, 0);
    ZORV_TRACE_LINE("  UCReadSysConfig %s (size %u) -> %u%s\n", name.c_str(), n, v, mark);
  }
  c.gpr[3] = 0;
}
void hle_coreinit_UCWriteSysConfig(Context& c, std::uint8_t*) { c.gpr[3] = 0; }
void hle_coreinit_UCDeleteSysConfig(Context& c, std::uint8_t*) { c.gpr[3] = 0; }
// A constant handle: nothing is tracked per open, so closing has nothing to release.
void hle_coreinit_MCP_Open(Context& c, std::uint8_t*) { c.gpr[3] = 2; }
void hle_coreinit_MCP_Close(Context& c, std::uint8_t*) { c.gpr[3] = 0; }
void hle_coreinit_MCP_GetSysProdSettings(Context& c, std::uint8_t* base) {
  std::uint32_t out = c.gpr[4];
  if (out != 0 && guest_span_ok(out, 70)) {
    // The block is zeroed before its two words are set, so the game never reads leftover memory in
    // the other fields.
    std::memset(base + out, 0, 70);
    ppc::store32(base, out + 0, 2);
    ppc::store32(base, out + 8, 2);
  }
  c.gpr[3] = 0;
}

}  // namespace

void register_coreinit_config(Runtime&) {
#define REG(name) ppc::register_import("coreinit." #name, hle_coreinit_##name)
  REG(UCOpen);
  REG(UCClose);
  REG(UCReadSysConfig);
  REG(UCWriteSysConfig);
  REG(UCDeleteSysConfig);
  REG(MCP_Open);
  REG(MCP_Close);
  REG(MCP_GetSysProdSettings);
#undef REG
}

}  // namespace zorv::os
