// Shader cache build: wall time of translate_all over 500 synthetic shaders
// on 1 and on 8 worker threads (best of seven runs each, after the
// compiler's once-per-process set-up), each with its files flushed to the
// disk as the build does it and beside a run where every flush does nothing
// (the goal: within 10 %, taken as the median over the pairs of runs made
// one after the other, as the load of a shared machine drifts), the speed-up against its goal of 7x, a
// byte-for-byte comparison of the two caches, and the idle cores measured
// before the runs; beside glslangValidator -V run over 100 of the same GLSL
// files, one process per file in one loop.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "latte/glsl.h"
#include "latte/shader_cache.h"
#include "tests/support/gfd_writer.h"
#include "tests/support/latte_asm.h"
#include "tests/support/sync_seam.h"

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

// Idle cores of the machine, measured over the given time from /proc/stat.
double idle_cores(double seconds) {
  auto sample = [](std::uint64_t& idle, std::uint64_t& total) {
    std::ifstream in("/proc/stat");
    std::string line;
    std::getline(in, line);  // "cpu  user nice system idle iowait irq softirq steal ..."
    idle = total = 0;
    std::size_t at = line.find(' ');
    for (int field = 0; at != std::string::npos && at < line.size(); ++field) {
      while (at < line.size() && line[at] == ' ') ++at;
      std::uint64_t v = 0;
      const auto r = std::from_chars(line.data() + at, line.data() + line.size(), v);
      if (r.ec != std::errc()) break;
      at = static_cast<std::size_t>(r.ptr - line.data());
      if (field < 8) total += v;  // guest time is already counted in user
      if (field == 3 || field == 4) idle += v;
    }
  };
  std::uint64_t i0, t0, i1, t1;
  sample(i0, t0);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  sample(i1, t1);
  if (t1 <= t0) return 0;
  return double(std::thread::hardware_concurrency()) * double(i1 - i0) / double(t1 - t0);
}

// Whatever earlier runs left unflushed reaches the disk before the next run
// is timed, so that no run pays for another's data.
void flush_outstanding(const fs::path& root) {
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::syncfs(fd);
  ::close(fd);
}

// Every file of a directory by name, with its bytes.
std::map<std::string, std::string> contents(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::ifstream in(e.path(), std::ios::binary);
    out[e.path().filename().string()] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return out;
}

}  // namespace

int main() {
  constexpr unsigned kShaders = 500;
  constexpr unsigned kRuns = 7;
  constexpr unsigned kAnchorFiles = 100;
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
  const unsigned hw = std::thread::hardware_concurrency();
  const double idle = idle_cores(1.0);
  std::printf("shader cache build: %u synthetic shaders, %u hardware threads, %.1f idle before the runs\n", kShaders,
              hw, idle);

  const auto w0 = Clock::now();
  latte::warm_compiler();
  std::printf("  compiler set-up, once per process: %.1f ms\n", 1000.0 * seconds_since(w0));

  // best[k][0]: flushed as the build does it; best[k][1]: every flush a
  // no-op. The two kinds of run take turns, so that the load of the machine
  // falls on both alike.
  double best[2][2] = {{1e9, 1e9}, {1e9, 1e9}};
  std::vector<double> paired[2];  // synced / unsynced time of each pair
  const unsigned counts[2] = {1, 8};
  for (unsigned run = 0; run < kRuns; ++run) {
    for (unsigned k = 0; k < 2; ++k) {
      double pair[2] = {0, 0};
      for (unsigned unsynced = 0; unsynced < 2; ++unsynced) {
        std::string name = "w";
        name += std::to_string(counts[k]);
        name += unsynced ? "u_" : "s_";
        name += std::to_string(run);
        const fs::path dir = root / name;
        flush_outstanding(root);
        sync_seam::skip = unsynced != 0;
        const auto t0 = Clock::now();
        const latte::TranslateResult r = latte::translate_all(reader, dir, "bench\n", nullptr, false, false, counts[k]);
        const double t = seconds_since(t0);
        sync_seam::skip = false;
        if (r.written != int(kShaders) || !r.stamp_error.empty()) {
          std::printf("  %u workers: only %d of %u shaders written %s\n", counts[k], r.written, kShaders,
                      r.stamp_error.c_str());
          return 1;
        }
        best[k][unsynced] = std::min(best[k][unsynced], t);
        pair[unsynced] = t;
      }
      paired[k].push_back(pair[0] / pair[1]);
    }
  }
  for (unsigned k = 0; k < 2; ++k) {
    const double synced = 1000.0 * best[k][0] / kShaders, unsynced = 1000.0 * best[k][1] / kShaders;
    std::sort(paired[k].begin(), paired[k].end());
    const double median = paired[k][paired[k].size() / 2];
    std::printf("  %u worker%s: %7.3f s wall (best of %u), %6.2f ms per shader synced, %6.2f ms without syncing; "
                "syncing costs %+.1f %% (median of %zu pairs; goal within 10 %%)\n",
                counts[k], counts[k] == 1 ? " " : "s", best[k][0], kRuns, synced, unsynced, 100.0 * (median - 1.0),
                paired[k].size());
  }
  const double speedup = best[0][0] / best[1][0];
  std::printf("  speed-up 8 vs 1: %.2fx (goal 7x), parallel efficiency %.0f %%\n", speedup, 100.0 * speedup / 8.0);
  if (idle < 8.5) {
    std::printf("  note: fewer than 8 cores were idle (%.1f); the 8-worker figure shares the machine\n", idle);
  }

  const auto one = contents(root / "w1s_0");
  const auto eight = contents(root / "w8s_0");
  std::size_t differ = one.size() == eight.size() ? 0 : 1;
  for (const auto& [name, bytes] : one) {
    const auto it = eight.find(name);
    if (it == eight.end() || it->second != bytes) ++differ;
  }
  std::printf("  caches of 1 and 8 workers: %zu files, %s\n", one.size(),
              differ == 0 ? "byte-identical" : "DIFFERENT");

  // The same GLSL through glslangValidator, one process per file.
  const fs::path gdir = root / "glsl";
  fs::create_directories(gdir);
  std::map<std::uint32_t, std::uint32_t> loc = {{0, 0}, {1, 1}};
  std::vector<fs::path> sources;
  for (const latte::Shader& s : all) {
    if (sources.size() == kAnchorFiles) break;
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
  const double per_file = tg / double(sources.size());
  std::printf("  glslangValidator -V, %zu files in one loop: %7.3f s, %6.2f ms per shader (%d failed)\n",
              sources.size(), tg, 1000.0 * per_file, failures);
  std::printf("  translate_all on 1 worker vs glslangValidator loop: %.2fx per shader\n",
              per_file / (best[0][0] / kShaders));

  std::error_code ec;
  fs::remove_all(root, ec);
  return differ == 0 ? 0 : 1;
}
