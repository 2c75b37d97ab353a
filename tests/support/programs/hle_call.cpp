// hle_call: sets up guest memory and the OS runtime, registers the host
// implementations and calls imports by full name, printing r3 and r4 after
// each call. Every command-line argument is one call:
//
//   hle_call 'coreinit.MEMAllocFromFrmHeapEx F4000000 100 4' 'coreinit.OSReport @str:%d_%s FFFFFFFF @str:ab'
//
// Arguments are hexadecimal words, "@str:TEXT" (the text placed in guest
// memory; "_" stays as it is, spaces cannot be given), "@out" (a fresh zeroed
// scratch word whose address is passed and whose value is printed after the
// call as "out=XXXXXXXX") and "@last" (the value of the latest @out word).
// "call ADDR" calls a guest code address through the indirect-call layer.
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <exception>
#include <sstream>
#include <string>
#include <vector>

#include "core/guest_memory.h"
#include "os/registration.h"
#include "os/runtime.h"
#include "ppc/call_layer.h"
#include "ppc/guest.h"
#include "tests/support/guest_os.h"

namespace {

using namespace zorv;

constexpr std::uint32_t kScratch = 0x02000000u;

bool parse_hex(const std::string& s, std::uint32_t& out) {
  const char* b = s.data();
  const char* e = b + s.size();
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) b += 2;
  auto [p, ec] = std::from_chars(b, e, out, 16);
  return ec == std::errc() && p == e && b != e;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  std::setvbuf(stderr, nullptr, _IONBF, 0);
  try {
    core::GuestMemory mem;
    core::GuestMemory::install_fault_reporter();
    if (!support::commit_fixed_areas(mem) || !mem.commit(kScratch, 0x00100000u)) {
      std::fprintf(stderr, "hle_call: cannot commit guest memory\n");
      return 1;
    }
    os::Runtime& r = os::rt();
    r.memory = &mem;
    os::read_runtime_environment(r);
    r.main_thread = mem.alloc_hle(1696, 8);
    support::register_os(r);

    std::uint8_t* base = mem.base;
    std::uint32_t cursor = kScratch;
    std::uint32_t last_out = 0;
    for (int i = 1; i < argc; ++i) {
      std::istringstream in(argv[i]);
      std::string name, word;
      in >> name;
      std::vector<std::uint32_t> args;
      std::vector<std::uint32_t> outs;
      bool ok = true;
      while (in >> word) {
        std::uint32_t v = 0;
        if (word.rfind("@str:", 0) == 0) {
          std::string text = word.substr(5);
          v = cursor;
          std::memcpy(base + cursor, text.c_str(), text.size() + 1);
          cursor += static_cast<std::uint32_t>((text.size() + 1 + 15) & ~std::size_t{15});
        } else if (word == "@out") {
          v = cursor;
          ppc::store32(base, cursor, 0);
          cursor += 16;
          outs.push_back(v);
          last_out = v;
        } else if (word == "@last") {
          v = last_out ? ppc::load32(base, last_out) : 0;
        } else if (!parse_hex(word, v)) {
          std::fprintf(stderr, "hle_call: bad argument \"%s\"\n", word.c_str());
          ok = false;
          break;
        }
        args.push_back(v);
      }
      if (!ok) return 1;
      ppc::Context ctx;
      std::memset(&ctx, 0, sizeof ctx);
      ctx.gpr[1] = 0x600FFFE0u;
      if (name == "call") {
        if (args.empty()) {
          std::fprintf(stderr, "hle_call: call needs an address\n");
          return 1;
        }
        for (std::size_t k = 1; k < args.size() && k < 9; ++k) ctx.gpr[3 + k - 1] = args[k];
        ppc::call_indirect(ctx, base, args[0]);
      } else {
        ppc::GuestFunction fn = ppc::resolve_import(name.c_str());
        if (!fn) ppc::unimplemented_import(name.c_str());
        for (std::size_t k = 0; k < args.size() && k < 8; ++k) ctx.gpr[3 + k] = args[k];
        fn(ctx, base);
      }
      std::printf("r3=%08X\nr4=%08X\n", ctx.gpr[3], ctx.gpr[4]);
      for (std::uint32_t o : outs) std::printf("out=%08X\n", ppc::load32(base, o));
    }
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(0);
  } catch (const os::GuestExit& e) {
    std::printf("guest called exit(%d)\n", e.code);
    std::fflush(stdout);
    _exit(e.code);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "hle_call: %s\n", e.what());
    return 1;
  }
}
