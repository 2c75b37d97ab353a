/*
 * Folds the byte-per-flag condition fields into one 32-bit word, and ends the process after a
 * one-line message that carries the guest address or import name.
 */
#include "ppc/context.h"

#include <unistd.h>

#include <cstdio>

namespace zorv::ppc {

std::uint32_t cr_pack(const Context& ctx) {
  std::uint32_t v = 0;
  for (unsigned i = 0; i < 8; ++i) {
    const CrField& f = ctx.cr[i];
    std::uint32_t nibble = (std::uint32_t{f.lt} << 3) | (std::uint32_t{f.gt} << 2) | (std::uint32_t{f.eq} << 1) | f.so;
    // Field 0 shifts by 28, field 7 by 0; eq alone in field 1 gives 2 << 24 = 0x02000000.
    v |= nibble << (28 - 4 * i);
  }
  return v;
}

namespace {
[[noreturn]] void stop() {
  std::fflush(stderr);
  _exit(2);
}
}  // namespace

void unimplemented_function(std::uint32_t address) {
  std::fprintf(stderr, "recomp: function %08X was not recompiled (see recomp/out/emit_report.txt)\n", address);
  stop();
}

void trap(std::uint32_t address) {
  std::fprintf(stderr, "recomp: guest trap (tw/twi) at %08X\n", address);
  stop();
}

void unimplemented_import(const char* name) {
  std::fprintf(stderr, "recomp: import %s has no HLE implementation\n", name);
  stop();
}

}  // namespace zorv::ppc
