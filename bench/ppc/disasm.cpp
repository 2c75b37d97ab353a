// Disassembler throughput: nanoseconds per instruction word for decode alone
// and for decode plus format, over random words and over a run of common
// instructions.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "ppc/disasm.h"

namespace {

using Clock = std::chrono::steady_clock;

volatile std::uint64_t g_sink;

double ns_per_word(const std::vector<std::uint32_t>& words, bool with_format) {
  std::uint64_t sum = 0;
  const auto t0 = Clock::now();
  std::uint32_t address = 0x02000000;
  for (std::uint32_t w : words) {
    const zorv::ppc::Insn in = zorv::ppc::decode(w);
    sum += static_cast<std::uint64_t>(in.op) + static_cast<std::uint32_t>(in.imm);
    if (with_format) sum += zorv::ppc::format(in, address).size();
    address += 4;
  }
  const auto t1 = Clock::now();
  g_sink = sum;
  return std::chrono::duration<double, std::nano>(t1 - t0).count() / static_cast<double>(words.size());
}

}  // namespace

int main() {
  constexpr std::size_t kWords = 4'000'000;
  std::mt19937 rng(2024);
  std::vector<std::uint32_t> random_words(kWords);
  for (auto& w : random_words) w = static_cast<std::uint32_t>(rng());

  // A mix shaped like compiled code: loads, stores, moves, compares, branches.
  const std::uint32_t common[] = {0x9421FFE0, 0x7C0802A6, 0x90010024, 0x93E1001C, 0x7C7F1B78,
                                  0x8061FFF8, 0x2C030000, 0x4182000C, 0x38600001, 0x48000021,
                                  0x80010024, 0x7C0803A6, 0x38210020, 0x4E800020, 0x5463103A,
                                  0xC0230004, 0xFC20082A, 0x60000000};
  std::vector<std::uint32_t> code_words(kWords);
  for (auto& w : code_words) w = common[rng() % (sizeof common / sizeof common[0])];

  ns_per_word(random_words, true);  // warm-up
  std::printf("disasm: %zu words per run\n", kWords);
  std::printf("  random words: decode %.2f ns/word, decode+format %.2f ns/word\n",
              ns_per_word(random_words, false), ns_per_word(random_words, true));
  std::printf("  code words:   decode %.2f ns/word, decode+format %.2f ns/word\n",
              ns_per_word(code_words, false), ns_per_word(code_words, true));
  return 0;
}
