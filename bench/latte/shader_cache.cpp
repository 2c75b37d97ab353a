// Shader cache build: wall time of translate_all over 500 synthetic shaders
// on 1 and on 8 worker threads (parallel efficiency), beside
// glslangValidator -V run over the same GLSL files, one process per file in
// one loop.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "latte/glsl.h"
#include "latte/shader_cache.h"
#include "tests/support/gfd_writer.h"
#include "tests/support/latte_asm.h"

namespace fs = std::filesystem;
using namespace zorv;
using namespace zorv::support;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// A shader of ordinary size: a texture sample (pixel), a dozen ALU groups
// with constant-cache reads and literals, exports; n makes every key unique.
latte::Shader synthetic(unsigned n) {
  latte::Shader s;
  s.stage = n % 2 ? latte::Stage::pixel : latte::Stage::vertex;
  s.mode = 1;
  s.regs.assign(latte::register_word_count(s.stage), 0);
  Assembler a;
  if (s.stage == latte::Stage::vertex) {
    s.regs[3] = 1;
    s.regs[4] = 0xFFFF0100u;
    s.regs[16] = 2;
    s.regs[17] = 0;
    s.regs[18] = 1;
    a.flow(latte::cf_op::CALL_FS);
  } else {
    s.regs[4] = 2;
    s.regs[5] = 0;
    s.regs[6] = 1;
    s.sampler_vars = {{"sTex", 1, 0}};
    a.tex({tex_fetch(fetch::SAMPLE, 3, 0, 0, 0)});
  }
  s.uniform_blocks = {{"Block", 0, 256}};
  std::vector<Group> groups;
  for (unsigned g = 0; g < 12; ++g) {
    Group grp;
    for (unsigned c = 0; c < 4; ++c) {
      const unsigned dst = 4 + (g % 4);
      switch ((g + c) % 4) {
        case 0: grp.insts.push_back(alu_op2(op2::MUL, {dst, c}, gpr(1 + c % 3, c), kc0(g, c))); break;
        case 1: grp.insts.push_back(alu_op3(op3::MULADD, {dst, c}, gpr(dst, c), kc0(g + 1, c), gpr(2, c))); break;
        case 2: grp.insts.push_back(alu_op2(op2::ADD, {dst, c}, gpr(3, c), literal(0))); break;
        default: grp.insts.push_back(alu_op2(op2::MAX, {dst, c}, pv(c), constant(248))); break;
      }
    }
    grp.insts.push_back(alu_op2(op2::RECIP_IEEE, {8, g % 4}, gpr(4, 0)));
    grp.literals = {float_bits(1.0f + float(n) / 1000.0f), 0, 0, 0};
    groups.push_back(grp);
  }
  const std::size_t alu = a.alu(groups);
  a.at(alu).kcache[0] = {0, 1, 0};
  if (s.stage == latte::Stage::vertex) {
    a.exp(kExportPos, 60, 4, false);
    a.exp(kExportParam, 0, 5, false);
    a.exp(kExportParam, 1, 6, true);
  } else {
    a.exp(kExportPixel, 0, 4, true);
  }
  a.end_program();
  s.program = a.build();
  return s;
}

}  // namespace

int main() {
  constexpr unsigned kShaders = 500;
  std::map<std::string, std::vector<std::uint8_t>> files;
  std::vector<latte::Shader> all;
  for (unsigned f = 0; f < kShaders / 10; ++f) {
    std::vector<latte::Shader> chunk;
    for (unsigned k = 0; k < 10; ++k) chunk.push_back(synthetic(f * 10 + k));
    all.insert(all.end(), chunk.begin(), chunk.end());
    files["nativeCafe/es/s" + std::to_string(f) + ".gsh"] = gfd_container(chunk);
  }
  latte::ContentReader reader;
  reader.read = [&](const std::string& p) -> std::optional<std::vector<std::uint8_t>> {
    const auto it = files.find(p);
    if (it == files.end()) return std::nullopt;
    return it->second;
  };
  reader.list = [&](const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& [p, b] : files)
      if (p.rfind(dir + "/", 0) == 0) out.push_back(p.substr(dir.size() + 1));
    return out;
  };

  char tmpl[] = "/tmp/zorv-bench-cache-XXXXXX";
  const char* root_c = mkdtemp(tmpl);
  if (!root_c) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path root = root_c;
  std::printf("shader cache build: %u synthetic shaders, %u hardware threads\n", kShaders,
              std::thread::hardware_concurrency());

  double t1 = 0, t8 = 0;
  for (unsigned workers : {1u, 8u}) {
    const fs::path dir = root / ("w" + std::to_string(workers));
    const auto t0 = Clock::now();
    const latte::TranslateResult r = latte::translate_all(reader, dir, "bench\n", nullptr, false, false, workers);
    const double t = seconds_since(t0);
    (workers == 1 ? t1 : t8) = t;
    std::printf("  %u worker%s: %7.3f s wall, %6.2f ms per shader (found %d, written %d)\n", workers,
                workers == 1 ? " " : "s", t, 1000.0 * t / kShaders, r.found, r.written);
  }
  std::printf("  speed-up 8 vs 1: %.2fx, parallel efficiency %.0f %%\n", t1 / t8, 100.0 * t1 / t8 / 8.0);

  // The same GLSL through glslangValidator, one process per file.
  const fs::path gdir = root / "glsl";
  fs::create_directories(gdir);
  std::map<std::uint32_t, std::uint32_t> loc = {{0, 0}, {1, 1}};
  std::vector<fs::path> sources;
  for (const latte::Shader& s : all) {
    const latte::Program p = latte::decode(s.program.data(), s.program.size());
    const latte::GlslResult g = latte::emit_glsl(s, p, loc);
    if (!g.errors.empty()) continue;
    const fs::path f = gdir / (latte::cache_stem(s.key(), s.stage));
    std::ofstream(f) << g.glsl;
    sources.push_back(f);
  }
  const auto g0 = Clock::now();
  int failures = 0;
  for (const fs::path& f : sources) {
    const std::string cmd = "glslangValidator -V --target-env vulkan1.1 -o /dev/null '" + f.string() + "' > /dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) ++failures;
  }
  const double tg = seconds_since(g0);
  std::printf("  glslangValidator -V, %zu files in one loop: %7.3f s, %6.2f ms per shader (%d failed)\n",
              sources.size(), tg, 1000.0 * tg / double(sources.size()), failures);
  std::printf("  translate_all on 1 worker vs glslangValidator loop: %.2fx\n", tg / t1);

  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
