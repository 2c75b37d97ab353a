// Link time of a synthetic executable with one million relocations: the
// read (ElfImage::parse) and the link (link_image) timed apart.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <vector>

#include "core/image.h"
#include "tests/support/rpx_writer.h"

using namespace zorv::support;

int main() {
  constexpr std::uint32_t kRelocs = 1000000;
  constexpr std::uint32_t kData = 0x10000000;
  constexpr std::uint32_t kText = 0x02000000;
  constexpr std::uint32_t kImports = 578;

  RpxWriter w;
  RpxSection text;
  text.name = ".text";
  text.addr = kText;
  // One 4-byte word for each relocation in code: a quarter of a million of them, 1,000,000 bytes.
  text.data.assign(kRelocs / 4 * 4, 0);
  const auto t = w.add_section(text);
  RpxSection data;
  data.name = ".data";
  data.addr = kData;
  // One word for every index i, though those with i % 4 == 3 go to the code section and leave
  // their data word untouched.
  data.data.assign(kRelocs * 4, 0);
  const auto d = w.add_section(data);
  // The size is 8 bytes of head plus 8 for each import. The first import sits at 0xC0006008, just
  // past the head, and the last one ends exactly at the section's end, 0xC0007218.
  const auto imp = w.add_import_section("coreinit", false, 0xC0006000, kImports * 8 + 8);
  std::vector<std::uint32_t> imports;
  for (std::uint32_t i = 0; i < kImports; ++i)
    imports.push_back(w.add_import(imp, "import_" + std::to_string(i), 0xC0006008 + 8 * i));
  // Relocations that don't name an import go against these section symbols, with the addend as the
  // offset into the section.
  const std::uint32_t ts = w.section_symbol(t);
  const std::uint32_t ds = w.section_symbol(d);

  // Mostly pointers in data, a quarter of them to imports; branches and
  // address halves in code.
  std::vector<RpxReloc> data_relocs, text_relocs;
  // A plain congruential generator that wraps at 32 bits; the fixed start gives the same
  // executable on every run.
  std::uint32_t x = 1;
  for (std::uint32_t i = 0; i < kRelocs; ++i) {
    x = x * 1664525u + 1013904223u;
    if (i % 4 == 3) {
      // Dividing by 4 packs the code sites without gaps: i = 3 gives the first word, i = 7 the
      // second.
      const std::uint32_t site = kText + (i / 4) * 4;
      text_relocs.push_back({site, imports[x % kImports], 10, 0});
    } else if (i % 4 == 2) {
      data_relocs.push_back({kData + i * 4, imports[x % kImports], 1, 0});
    } else {
      // Bit 8 of x picks a half-word site, 2 bytes into its word, or a full word. The addend comes
      // from higher bits and stays below 65536, so the target lies inside either section.
      const bool half = (x >> 8) % 2;
      data_relocs.push_back({kData + i * 4 + (half ? 2 : 0), half ? ds : ts, static_cast<std::uint8_t>(half ? 6 : 1),
                             static_cast<std::int32_t>((x >> 12) % 0x10000)});
    }
  }
  w.add_relocations(d, data_relocs);
  w.add_relocations(t, text_relocs);
  const std::vector<std::uint8_t> bytes = w.build();
  std::printf("executable: %zu bytes, %u relocations (%zu in data, %zu in code), %u imports\n", bytes.size(), kRelocs,
              data_relocs.size(), text_relocs.size(), kImports);

  double best_parse = 1e30, best_link = 1e30;
  std::uint64_t applied = 0;
  for (int run = 0; run < 5; ++run) {
    std::string err;
    auto t0 = std::chrono::steady_clock::now();
    // Parsed again in each run, because link_image below is given the parsed image by move.
    auto elf = zorv::recomp::ElfImage::parse(bytes, &err);
    auto t1 = std::chrono::steady_clock::now();
    if (!elf) {
      std::fprintf(stderr, "parse failed: %s\n", err.c_str());
      return 1;
    }
    // The time since t1 also covers the check of elf, which is negligible. Both results are
    // destroyed at the end of the round, after t2, so freeing them is in neither figure.
    auto img = zorv::recomp::link_image(std::move(*elf), &err);
    auto t2 = std::chrono::steady_clock::now();
    if (!img) {
      std::fprintf(stderr, "link failed: %s\n", err.c_str());
      return 1;
    }
    applied = img->applied;
    best_parse = std::min(best_parse, std::chrono::duration<double>(t1 - t0).count());
    best_link = std::min(best_link, std::chrono::duration<double>(t2 - t1).count());
  }
  // Guards against a good time from a link that skipped work; the count is the last run's.
  if (applied != kRelocs) {
    std::fprintf(stderr, "applied %llu relocations, expected %u\n", static_cast<unsigned long long>(applied), kRelocs);
    return 1;
  }
  std::printf("read:  %8.2f ms\n", best_parse * 1e3);
  // Seconds to nanoseconds, shared among the relocations: 20 ms for a million is 20.0 ns each.
  std::printf("link:  %8.2f ms (%.1f ns per relocation)\n", best_link * 1e3, best_link * 1e9 / kRelocs);
  return 0;
}
