// Shader cache build over synthetic content: the scan, the varying map, the
// module and meta files, the stamp, the log lines and worker independence.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fs/fd_io.h"
#include "fs/replace_file.h"
#include "latte/shader_cache.h"
#include "tests/latte/glsl_support.h"
#include "tests/support/demo_shaders.h"
#include "tests/support/demo_title.h"
#include "tests/support/gfd_writer.h"
#include "tests/support/hostile_files.h"
#include "tests/support/latte_asm.h"
#include "tests/support/sync_seam.h"

using namespace zorv::glsl_test;
using namespace zorv::support;
namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Content held in memory: path to bytes; directories list their files.
struct Content {
  std::map<std::string, Bytes> files;
  ContentReader reader() const {
    ContentReader r;
    r.read = [this](const std::string& path) -> std::optional<Bytes> {
      const auto it = files.find(path);
      if (it == files.end()) return std::nullopt;
      return it->second;
    };
    r.list = [this](const std::string& dir) {
      std::vector<std::string> names;
      for (const auto& [path, bytes] : files)
        if (path.size() > dir.size() + 1 && path.compare(0, dir.size() + 1, dir + "/") == 0 &&
            path.find('/', dir.size() + 1) == std::string::npos)
          names.push_back(path.substr(dir.size() + 1));
      return names;
    };
    return r;
  }
};

struct TempDir {
  fs::path path;
  TempDir() {
    std::string t = (fs::temp_directory_path() / "zorv-cache-XXXXXX").string();
    std::vector<char> buf(t.begin(), t.end());
    buf.push_back(0);
    path = mkdtemp(buf.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::map<std::string, std::string> dir_files(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out[e.path().filename().string()] = read_text(e.path());
  return out;
}

// A vertex shader exporting position and n parameters with the given
// semantics; variant changes a literal so that keys differ.
Shader vertex(std::vector<std::uint8_t> semantics, std::uint32_t variant) {
  Shader s = make_shader(Stage::vertex);
  s.regs[3] = std::uint32_t((semantics.size() + 3) / 4);
  for (std::size_t i = 0; i < 40; ++i) {
    const std::uint32_t sem = i < semantics.size() ? semantics[i] : 0xFF;
    s.regs[4 + i / 4] |= sem << (8 * (i % 4));
  }
  Assembler a;
  a.alu({Group{{alu_op2(op2::ADD, {1, 0}, gpr(1, 0), literal(0))}, {variant, 0, 0, 0}}});
  a.exp(kExportPos, 60, 1, semantics.empty());
  for (std::size_t i = 0; i < semantics.size(); ++i)
    a.exp(kExportParam, unsigned(i), 1, i + 1 == semantics.size());
  a.end_program();
  s.program = a.build();
  return s;
}

Shader pixel(std::vector<std::uint8_t> semantics, std::uint32_t variant) {
  Shader s = make_shader(Stage::pixel);
  s.regs[4] = std::uint32_t(semantics.size());
  for (std::size_t i = 0; i < semantics.size(); ++i) s.regs[5 + i] = semantics[i];
  Assembler a;
  a.alu({Group{{alu_op2(op2::MUL, {0, 0}, gpr(0, 0), literal(0))}, {variant, 0, 0, 0}}});
  a.exp(kExportPixel, 0, 0, true);
  a.end_program();
  s.program = a.build();
  return s;
}

// Its GLSL does not compile: a geometry shader that emits 257 vertices, one
// more than the compiler allows a geometry shader to declare.
Shader not_compiling() {
  Shader s = make_shader(Stage::geometry);
  s.regs[5] = 4;  // one ring row per vertex
  Assembler copy;
  copy.vtx({vtx_fetch(1, 0, 159, 0, 0)});
  copy.exp(kExportPos, 60, 1, true);
  copy.end_program();
  s.copy_program = copy.build();
  Assembler a;
  for (int i = 0; i < 257; ++i) a.flow(zorv::latte::cf_op::EMIT_VERTEX);
  a.end_program();
  s.program = a.build();
  return s;
}

Bytes cat(std::vector<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A container cut inside its first block, so that the parser
// fails on it.
Bytes broken_container() {
  Bytes b = gfd_container({pixel({1}, 1)});
  b.resize(74);  // the first block's data overruns the file
  return b;
}

std::string parse_message(const Bytes& container) {
  std::vector<Shader> out;
  std::string error;
  EXPECT_FALSE(zorv::latte::parse_gfd(container.data(), container.size(), out, &error));
  return error;
}

struct Synthetic {
  Content content;
  std::uint64_t dup_key = 0, bad_key = 0, mode_key = 0;
  int shaders = 0;
};

// Containers in es/ and system/ltshader/, a pack with containers at odd
// offsets, a duplicate, a container failing at byte 4096, one shader whose
// GLSL does not compile and one the emitter refuses.
Synthetic synthetic(bool with_failures) {
  Synthetic s;
  const Shader v1 = vertex({5, 9}, 1), p1 = pixel({9}, 2), v2 = vertex({2}, 3), p2 = pixel({2, 5}, 4);
  const Shader v3 = vertex({}, 5), p3 = pixel({}, 6);
  s.dup_key = p1.key();
  s.content.files["nativeCafe/es/a.gsh"] = gfd_container({v1, p1});
  Bytes b(4096, 0x47);  // 'G' everywhere before the broken container
  s.content.files["nativeCafe/es/b.gsh"] = cat({b, broken_container()});
  s.content.files["nativeCafe/system/ltshader/dup.gsh"] = gfd_container({p1, v2});
  s.content.files["nativeCafe/shaderPack.spkg"] =
      cat({Bytes(3, 1), gfd_container({p2}), Bytes(1001, 2), gfd_container({v3, p3}), Bytes(5, 3)});
  s.shaders = 6;
  if (with_failures) {
    Shader bad = not_compiling();
    Shader mode0 = pixel({5}, 7);
    mode0.mode = 0;
    s.bad_key = bad.key();
    s.mode_key = mode0.key();
    s.content.files["nativeCafe/LtUserShader/LtUserShaderPackage.lfx"] =
        cat({Bytes(7, 0), gfd_container({bad, mode0})});
    s.shaders += 2;
  }
  return s;
}

}  // namespace

TEST(ShaderCache, ScanFindsContainersAtAnyOffsetOnce) {
  const Synthetic s = synthetic(false);
  std::vector<std::string> log;
  const auto found = find_shaders(s.content.reader(), &log);
  EXPECT_EQ(found.size(), 6u);
  ASSERT_TRUE(found.count(s.dup_key));
  EXPECT_EQ(found.at(s.dup_key).source, "es/a.gsh");  // first in scan order
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0], "es/b.gsh+0x1000: " + parse_message(broken_container()));
  std::set<std::string> sources;
  for (const auto& [key, f] : found) sources.insert(f.source);
  EXPECT_EQ(sources, (std::set<std::string>{"es/a.gsh", "system/ltshader/dup.gsh", "shaderPack.spkg"}));
}

TEST(ShaderCache, BuildWritesModulesMetaVaryingsAndStamp) {
  TempDir dir;
  const std::string stamp = cache_stamp("0123456789abcdef0123456789abcdef01234567");
  EXPECT_EQ(stamp, "translator 3 game 0123456789abcdef0123456789abcdef01234567\n");

  // A complete build: every shader written, the stamp present.
  const Synthetic good = synthetic(false);
  Progress progress;
  TranslateResult r = translate_all(good.content.reader(), dir.path, stamp, &progress, false, false);
  EXPECT_EQ(r.found, 6);
  EXPECT_EQ(r.translated, 6);
  EXPECT_EQ(r.written, 6);
  EXPECT_EQ(progress.total.load(), 6);
  EXPECT_EQ(progress.done.load(), 6);
  EXPECT_EQ(read_text(dir.path / "varyings.txt"), "# semantic location\n2 0\n5 1\n9 2\n");
  EXPECT_TRUE(cache_is_current(dir.path, stamp));
  int modules = 0;
  for (const auto& e : fs::directory_iterator(dir.path)) {
    const std::string name = e.path().filename().string();
    EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
    if (e.path().extension() != ".spv") continue;
    ++modules;
    const std::string bytes = read_text(e.path());
    ASSERT_GE(bytes.size(), 20u);
    std::vector<std::uint32_t> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), words.size() * 4);
    EXPECT_EQ(words[0], 0x07230203u) << name;
    EXPECT_EQ(words[1], 0x00010300u) << name;
    EXPECT_EQ(spirv_val(words), 0) << name;
    fs::path meta = e.path();
    meta.replace_extension(".meta");
    EXPECT_TRUE(fs::exists(meta)) << name;
  }
  EXPECT_EQ(modules, 6);

  // A second, partial build: the stamp is removed and not written again;
  // the failing shaders are logged and leave no module behind, also none of
  // an earlier build.
  const Synthetic bad = synthetic(true);
  const std::string bad_stem = zorv::latte::cache_stem(bad.bad_key, Stage::geometry);
  const std::string mode_stem = zorv::latte::cache_stem(bad.mode_key, Stage::pixel);
  std::ofstream(dir.path / (bad_stem + ".spv")) << "stale";
  std::ofstream(dir.path / (bad_stem + ".meta")) << "stale";
  r = translate_all(bad.content.reader(), dir.path, stamp, nullptr, false, false);
  EXPECT_EQ(r.found, 8);
  EXPECT_EQ(r.translated, 7);
  EXPECT_EQ(r.written, 6);
  EXPECT_FALSE(fs::exists(dir.path / "version.txt"));
  EXPECT_FALSE(cache_is_current(dir.path, stamp));
  EXPECT_FALSE(fs::exists(dir.path / (bad_stem + ".spv")));
  EXPECT_FALSE(fs::exists(dir.path / (bad_stem + ".meta")));
  ASSERT_EQ(r.log.size(), 3u);
  EXPECT_EQ(r.log[0], "es/b.gsh+0x1000: " + parse_message(broken_container()));
  std::vector<std::string> shader_lines(r.log.begin() + 1, r.log.end());
  // Failed shaders are logged as they finish: the compile line first here.
  if (shader_lines[0].rfind(bad_stem, 0) != 0) std::swap(shader_lines[0], shader_lines[1]);
  const std::string compile_prefix = bad_stem + " (LtUserShader/LtUserShaderPackage.lfx): compile: ";
  EXPECT_EQ(shader_lines[0].rfind(compile_prefix, 0), 0u) << shader_lines[0];
  EXPECT_EQ(shader_lines[0].find('\n'), std::string::npos);
  EXPECT_GT(shader_lines[0].size(), compile_prefix.size());
  EXPECT_EQ(shader_lines[1], mode_stem + " (LtUserShader/LtUserShaderPackage.lfx): glsl: shader mode 0 (uniform registers) is not supported");
  EXPECT_EQ(read_text(dir.path / "varyings.txt"), "# semantic location\n2 0\n5 1\n9 2\n");
}

TEST(ShaderCache, OutputIsTheSameWithOneAndEightWorkers) {
  const Synthetic s = synthetic(true);
  TempDir one, eight;
  const TranslateResult a = translate_all(s.content.reader(), one.path, "stamp\n", nullptr, true, false, 1);
  const TranslateResult b = translate_all(s.content.reader(), eight.path, "stamp\n", nullptr, true, false, 8);
  const auto fa = dir_files(one.path), fb = dir_files(eight.path);
  EXPECT_EQ(fa.size(), 1u + 6 * 3 + 1);  // varyings, 6 x (GLSL, .spv, .meta), the failed GLSL dump
  EXPECT_TRUE(fa == fb);
  std::vector<std::string> la = a.log, lb = b.log;
  std::sort(la.begin(), la.end());
  std::sort(lb.begin(), lb.end());
  EXPECT_EQ(la, lb);
  EXPECT_EQ(a.written, b.written);
}

TEST(ShaderCache, EmptyContentAndUnwritableFiles) {
  TempDir dir;
  Content empty;
  TranslateResult r = translate_all(empty.reader(), dir.path / "sub" / "cache", "s\n", nullptr, false, false);
  EXPECT_EQ(r.found, 0);
  EXPECT_TRUE(r.log.empty());
  EXPECT_EQ(read_text(dir.path / "sub" / "cache" / "varyings.txt"), "# semantic location\n");
  EXPECT_FALSE(fs::exists(dir.path / "sub" / "cache" / "version.txt"));

  // A module path taken by a directory: the shader cannot be written, the
  // build is partial.
  Content c;
  const Shader v = vertex({}, 1);
  c.files["nativeCafe/es/v.gsh"] = gfd_container({v});
  const std::string stem = zorv::latte::cache_stem(v.key(), Stage::vertex);
  fs::create_directories(dir.path / (stem + ".spv") / "x");
  r = translate_all(c.reader(), dir.path, "s\n", nullptr, false, false);
  EXPECT_EQ(r.translated, 1);
  EXPECT_EQ(r.written, 0);
  ASSERT_EQ(r.log.size(), 1u);
  EXPECT_EQ(r.log[0], stem + " (es/v.gsh): cannot write to " + dir.path.string());
  EXPECT_FALSE(fs::exists(dir.path / "version.txt"));
}

TEST(ShaderCache, LabelsLoseControlCharacters) {
  Content c;
  c.files["nativeCafe/es/b\x1b[2Jad.gsh"] = broken_container();
  std::vector<std::string> log;
  find_shaders(c.reader(), &log);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0], "es/b[2Jad.gsh+0x0: " + parse_message(broken_container()));
}

TEST(ShaderCache, StampMustMatchExactly) {
  TempDir dir;
  const std::string stamp = cache_stamp("da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_FALSE(cache_is_current(dir.path, stamp));  // missing
  std::ofstream(dir.path / "modules.txt");  // a build without modules
  const std::pair<std::string, bool> cases[] = {
      {stamp, true},
      {stamp.substr(0, stamp.size() - 1), false},  // no final newline
      {stamp + "\n", false},
      {cache_stamp("0000000000000000000000000000000000000000"), false},
      {"translator 2 game da39a3ee5e6b4b0d3255bfef95601890afd80709\n", false},
  };
  for (const auto& [text, current] : cases) {
    std::ofstream(dir.path / "version.txt", std::ios::binary | std::ios::trunc) << text;
    EXPECT_EQ(cache_is_current(dir.path, stamp), current) << text;
  }
}

TEST(ShaderCache, DemoTitleShadersTranslate) {
  // The demo title's base content, as the launcher's reader sees it.
  Content c;
  for (const WuaEntry& e : demo_title().base)
    if (e.path.rfind("content/", 0) == 0) c.files[e.path.substr(8)] = e.data;
  TempDir dir;
  const TranslateResult r = translate_all(c.reader(), dir.path, "s\n", nullptr, false, false);
  EXPECT_EQ(r.found, 2);
  EXPECT_EQ(r.written, 2);
  EXPECT_TRUE(r.log.empty()) << joined(r.log);
  EXPECT_EQ(read_text(dir.path / "varyings.txt"), "# semantic location\n0 0\n");
  for (const auto& e : fs::directory_iterator(dir.path)) {
    if (e.path().extension() != ".spv") continue;
    const std::string bytes = read_text(e.path());
    std::vector<std::uint32_t> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), words.size() * 4);
    EXPECT_EQ(spirv_val(words), 0) << e.path();
  }
  const std::vector<Shader> shaders = demo_shaders();
  EXPECT_EQ(read_text(dir.path / (zorv::latte::cache_stem(shaders[0].key(), Stage::vertex) + ".meta")),
            "input 0\ninput 1\n");
  EXPECT_EQ(read_text(dir.path / (zorv::latte::cache_stem(shaders[1].key(), Stage::pixel) + ".meta")),
            "ubo 0 1\n");
}

namespace {

std::vector<std::string> stems_of(const Synthetic& s) {
  std::vector<std::string> stems;
  for (const auto& [key, f] : find_shaders(s.content.reader(), nullptr))
    stems.push_back(zorv::latte::cache_stem(key, f.shader.stage));
  return stems;
}

}  // namespace

// A stamp stands for its modules: one removed since (by another build that
// failed on it, or by hand) makes the cache not current, so that it is
// built again instead of every run missing a shader.
TEST(ShaderCache, StampWithAModuleMissingIsNotCurrent) {
  TempDir dir;
  const Synthetic s = synthetic(false);
  const std::string stamp = cache_stamp("0123456789abcdef0123456789abcdef01234567");
  ASSERT_EQ(translate_all(s.content.reader(), dir.path, stamp, nullptr, false, false).written, 6);
  ASSERT_TRUE(cache_is_current(dir.path, stamp));
  const std::vector<std::string> stems = stems_of(s);
  for (const char* ext : {".spv", ".meta"}) {
    const fs::path file = dir.path / (stems[3] + ext);
    const std::string kept = read_text(file);
    fs::remove(file);
    EXPECT_FALSE(cache_is_current(dir.path, stamp)) << ext;
    std::ofstream(file, std::ios::binary) << kept;
    EXPECT_TRUE(cache_is_current(dir.path, stamp)) << ext;
  }
  fs::remove(dir.path / "modules.txt");
  EXPECT_FALSE(cache_is_current(dir.path, stamp)) << "no list of modules: nothing to vouch for";
}

// FIFOs and links where the cache writes: nothing blocks, nothing outside
// the cache is written, and the build completes.
TEST(ShaderCache, FifosAndLinksInTheCacheFolder) {
  TempDir dir, outside;
  const Synthetic s = synthetic(false);
  const std::string stamp = cache_stamp("0123456789abcdef0123456789abcdef01234567");
  const std::vector<std::string> stems = stems_of(s);
  const fs::path target = outside.path / "precious";
  std::ofstream(target) << "precious";
  // A FIFO for the stamp, stale FIFOs and a link at the temporary names an
  // earlier build used, and links at a module and a meta file.
  ASSERT_TRUE(zorv::support::make_fifo(dir.path / "version.txt"));
  ASSERT_TRUE(zorv::support::make_fifo(dir.path / (stems[0] + ".spv.tmp")));
  ASSERT_TRUE(zorv::support::make_fifo(dir.path / (stems[0] + ".meta.tmp")));
  fs::create_symlink(target, dir.path / (stems[1] + ".spv.tmp"));
  fs::create_symlink(target, dir.path / (stems[2] + ".spv"));
  fs::create_symlink(target, dir.path / (stems[3] + ".meta"));
  {
    zorv::support::FifoWatchdog stamp_fifo(dir.path / "version.txt");
    EXPECT_FALSE(cache_is_current(dir.path, stamp));
    EXPECT_FALSE(stamp_fifo.fired()) << "reading the stamp blocked on a FIFO";
  }
  TranslateResult r;
  {
    zorv::support::FifoWatchdog spv(dir.path / (stems[0] + ".spv.tmp"));
    zorv::support::FifoWatchdog meta(dir.path / (stems[0] + ".meta.tmp"));
    r = translate_all(s.content.reader(), dir.path, stamp, nullptr, false, false);
    EXPECT_FALSE(spv.fired()) << "the build blocked on a stale FIFO";
    EXPECT_FALSE(meta.fired()) << "the build blocked on a stale FIFO";
  }
  EXPECT_EQ(r.written, 6) << joined(r.log);
  EXPECT_TRUE(cache_is_current(dir.path, stamp));
  EXPECT_EQ(read_text(target), "precious");
  for (const std::string& stem : stems) {
    for (const char* ext : {".spv", ".meta"}) {
      const fs::path file = dir.path / (stem + ext);
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file))) << file;
    }
  }
}

// A disk that takes no more than a few bytes: the varying map is reported,
// no module is kept and the stamp is not written.
TEST(ShaderCache, FullDiskIsReportedAndLeavesNoStamp) {
  TempDir dir;
  const Synthetic s = synthetic(false);
  TranslateResult r;
  {
    zorv::support::FileSizeLimit full(16);
    r = translate_all(s.content.reader(), dir.path, "s\n", nullptr, false, false);
  }
  EXPECT_EQ(r.written, 0);
  ASSERT_EQ(r.log.size(), 1u + 1 + 6) << joined(r.log);
  EXPECT_EQ(r.log[1], "varyings.txt: cannot write to " + dir.path.string());
  EXPECT_FALSE(fs::exists(dir.path / "version.txt"));
  for (const auto& e : fs::directory_iterator(dir.path))
    ADD_FAILURE() << "left behind: " << e.path().filename();
}

// Two first runs building the same cache at once: whichever ends last, the
// cache is current only with every module in place.
TEST(ShaderCache, TwoBuildsAtOnce) {
  const Synthetic s = synthetic(false);
  const std::string stamp = cache_stamp("0123456789abcdef0123456789abcdef01234567");
  const std::vector<std::string> stems = stems_of(s);
  for (int round = 0; round < 12; ++round) {
    TempDir dir;
    auto build = [&] {
      const TranslateResult r = translate_all(s.content.reader(), dir.path, stamp, nullptr, false, false, 2);
      return r.written == 6 ? 0 : 1;
    };
    EXPECT_TRUE(zorv::support::race_in_children({build, build})) << "round " << round;
    EXPECT_TRUE(cache_is_current(dir.path, stamp)) << "round " << round;
    for (const std::string& stem : stems)
      EXPECT_TRUE(fs::exists(dir.path / (stem + ".spv"))) << "round " << round << ": " << stem;
  }
}

namespace {

// n pixel shaders reading semantic 7 and a vertex shader writing it; with
// extra, one more pixel shader reading semantic 3, which moves semantic 7
// from location 0 to location 1 of the varying map.
Content varying_content(int n, bool extra) {
  std::vector<Shader> shaders{vertex({7}, 1)};
  for (int i = 0; i < n; ++i) shaders.push_back(pixel({7}, 100 + std::uint32_t(i)));
  if (extra) shaders.push_back(pixel({3}, 99));
  Content c;
  c.files["nativeCafe/es/all.gsh"] = gfd_container(shaders);
  return c;
}

// A build on one worker asked to stop as soon as it has finished its first
// shader, so that it leaves only a few modules behind.
TranslateResult stopped_build(const Content& c, const fs::path& dir, const std::string& stamp, bool optimize) {
  Progress progress;
  std::atomic<bool> over{false};
  std::thread stopper([&] {
    while (progress.done.load() == 0 && !over.load()) std::this_thread::sleep_for(std::chrono::microseconds(100));
    progress.stop = true;
  });
  TranslateResult r = translate_all(c.reader(), dir, stamp, &progress, false, optimize, 1);
  over = true;
  stopper.join();
  return r;
}

}  // namespace

// A stopped build's modules are taken over only by a build of the same
// stamp, varying map, shader list and optimisation: whatever a build takes
// over, its cache is the one a fresh build makes.
TEST(ShaderCache, ResumeKeepsOnlyModulesOfTheSameBuild) {
  const Content first = varying_content(200, false), more = varying_content(200, true);
  const std::string stamp = cache_stamp("0123456789abcdef0123456789abcdef01234567");
  const std::string other = cache_stamp("89abcdef0123456789abcdef0123456789abcdef");
  struct Case {
    const char* what;
    const Content* content;
    const std::string* stamp;
    bool optimize;
    bool keeps;
  };
  const Case cases[] = {
      {"the same game", &first, &stamp, false, true},
      {"one more shader, another varying map", &more, &stamp, false, false},
      {"another executable", &first, &other, false, false},
      {"optimised", &first, &stamp, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir resumed, fresh;
    const TranslateResult stopped = stopped_build(first, resumed.path, stamp, false);
    ASSERT_GT(stopped.written, 0);
    ASSERT_LT(stopped.written, stopped.found);
    ASSERT_TRUE(fs::exists(resumed.path / "partial.txt"));
    const TranslateResult r = translate_all(c.content->reader(), resumed.path, *c.stamp, nullptr, false, c.optimize);
    EXPECT_EQ(r.written, r.found) << joined(r.log);
    EXPECT_EQ(r.kept, c.keeps ? stopped.written : 0);
    EXPECT_EQ(r.translated, r.found - r.kept);
    ASSERT_EQ(translate_all(c.content->reader(), fresh.path, *c.stamp, nullptr, false, c.optimize).written, r.found);
    EXPECT_TRUE(dir_files(resumed.path) == dir_files(fresh.path)) << "the resumed cache differs from a fresh build";
  }
}

// A build stopped while it still reads the content knows only some of the
// shaders, so it can neither vouch for nor drop what a stopped build before
// it left: the list stays as it was for the next build that scans it all.
TEST(ShaderCache, ABuildStoppedInItsScanLeavesTheEarlierListAsItWas) {
  const Content c = varying_content(200, false);
  TempDir dir;
  const TranslateResult stopped = stopped_build(c, dir.path, "s\n", false);
  ASSERT_GT(stopped.written, 0);
  ASSERT_LT(stopped.written, stopped.found);
  const std::string list = read_text(dir.path / "partial.txt");
  Progress progress;
  ContentReader cut = c.reader();
  cut.read = [&](const std::string&) -> std::optional<Bytes> {
    progress.stop = true;  // as the job's reader does once a stop is asked for
    return std::nullopt;
  };
  EXPECT_EQ(translate_all(cut, dir.path, "s\n", &progress, false, false).written, 0);
  EXPECT_EQ(read_text(dir.path / "partial.txt"), list);
  const TranslateResult r = translate_all(c.reader(), dir.path, "s\n", nullptr, false, false);
  EXPECT_EQ(r.kept, stopped.written);
  EXPECT_EQ(r.written, r.found);
}

// A build first removes the named temporary files of writers that were
// killed before they renamed them (here one killed with SIGKILL while it
// wrote a module, and a file whose name the helper had to shorten for its
// temporary), and nothing else: not the temporary file of a live process,
// not a name that only looks alike.
TEST(ShaderCache, BuildRemovesTemporariesOfKilledWritersOnly) {
  TempDir dir;
  zorv::fs::allow_unnamed_temp_files(false);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    zorv::fs::FileReplacement r, long_name;
    const char ok = r.start(dir.path / "0123456789abcdef.frag.spv", false, zorv::fs::Keeper::program) &&
                    zorv::fs::write_all(r.fd(), "half", 4) &&
                    long_name.start(dir.path / std::string(250, 'n'), false, zorv::fs::Keeper::program);
    (void)!::write(ready[1], &ok, 1);
    for (;;) ::pause();
  }
  char ok = 0;
  EXPECT_EQ(::read(ready[0], &ok, 1), 1);
  ::kill(writer, SIGKILL);
  int status = 0;
  ::waitpid(writer, &status, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  ASSERT_EQ(ok, 1);
  zorv::fs::FileReplacement live;
  ASSERT_TRUE(live.start(dir.path / "live.txt", false, zorv::fs::Keeper::program));
  ASSERT_TRUE(zorv::fs::write_all(live.fd(), "live", 4));
  zorv::fs::allow_unnamed_temp_files(true);

  const std::string dead = std::to_string(writer);
  std::vector<fs::path> stale;
  for (const auto& e : fs::directory_iterator(dir.path)) stale.push_back(e.path());
  ASSERT_EQ(stale.size(), 3u) << "the killed writer's two and the live temporary file";
  std::erase_if(stale, [&](const fs::path& p) { return p.filename().string().find(".tmp-" + dead + "-") == std::string::npos; });
  ASSERT_EQ(stale.size(), 2u);
  const fs::path other_stale = dir.path / ("0123456789abcdef.vert.meta.tmp-" + dead + "-12");
  std::ofstream(other_stale) << "x";
  std::vector<fs::path> kept;
  for (const std::string& name : std::vector<std::string>{
           "a.tmp-" + dead + "-", "a.tmp-" + dead + "-01", ".tmp-" + dead + "-1", "a.tmp-" + dead + "-1.old",
        "a.tmp-+" + dead + "-1", "a.TMP-" + dead + "-1", "a.tmp-0-1", "a.tmp-0" + dead + "-1", "a.tmp-" + dead,
        "a.tmp-" + dead + "-1-2", "a.tmp-99999999999999999999-1"}) {
    kept.push_back(dir.path / name);
    std::ofstream(kept.back()) << "keep";
  }
  kept.push_back(dir.path / ("d.tmp-" + dead + "-1"));
  fs::create_directory(kept.back());
  kept.push_back(dir.path / ("f.tmp-" + dead + "-2"));
  ASSERT_TRUE(zorv::support::make_fifo(kept.back()));
  kept.push_back(dir.path / ("l.tmp-" + dead + "-3"));
  fs::create_symlink("nowhere", kept.back());

  Content c;
  c.files["nativeCafe/es/v.gsh"] = gfd_container({vertex({}, 1)});
  EXPECT_EQ(translate_all(c.reader(), dir.path, "s\n", nullptr, false, false).written, 1);
  for (const fs::path& p : stale) EXPECT_FALSE(fs::exists(fs::symlink_status(p))) << p;
  EXPECT_FALSE(fs::exists(fs::symlink_status(other_stale)));
  for (const fs::path& p : kept) EXPECT_TRUE(fs::exists(fs::symlink_status(p))) << p;
  EXPECT_TRUE(live.commit()) << live.error();
  EXPECT_EQ(read_text(dir.path / "live.txt"), "live");
}

namespace {

// The flushes and renames of the calls in between, in order, by file name.
class SyncLog {
 public:
  SyncLog() {
    g_log = this;
    zorv::support::sync_seam::observe = [](const char* call, const char* path) {
      std::string event = call;
      if (path) event.append(" ").append(fs::path(path).filename().string());
      std::lock_guard lock(g_log->mutex_);
      g_log->events_.push_back(std::move(event));
    };
  }
  ~SyncLog() {
    zorv::support::sync_seam::observe = nullptr;
    g_log = nullptr;
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  static inline SyncLog* g_log = nullptr;
  std::mutex mutex_;
  std::vector<std::string> events_;
};

// The files a list or the stamp vouches for: modules, meta texts, the
// varying map and the list of a complete build's modules.
bool is_module_rename(const std::string& event) {
  return event.rfind("rename ", 0) == 0 && (event.ends_with(".spv") || event.ends_with(".meta") ||
                                             event.ends_with("varyings.txt") || event.ends_with("modules.txt"));
}

// Where in events the first flush happens, the last module is renamed and
// the file system is flushed after it; -1 for what is missing.
struct Order {
  long first_flush = -1, last_module = -1, flush_after = -1;
};

Order order_of(const std::vector<std::string>& events) {
  Order o;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const bool flush = events[i] == "syncfs" || events[i] == "fsync" || events[i] == "fdatasync";
    if (flush && o.first_flush < 0) o.first_flush = long(i);
    if (is_module_rename(events[i])) o.last_module = long(i);
  }
  for (std::size_t i = std::size_t(o.last_module + 1); i < events.size(); ++i)
    if (events[i] == "syncfs") {
      o.flush_after = long(i);
      break;
    }
  return o;
}

long index_of(const std::vector<std::string>& events, const std::string& event) {
  const auto it = std::find(events.begin(), events.end(), event);
  return it == events.end() ? -1 : long(it - events.begin());
}

}  // namespace

// The modules are not flushed one by one: one flush of the file system
// follows the last of them (and the list of a complete build's modules),
// and only then are the list of a stopped build or the stamp written; the
// stamp last.
TEST(ShaderCache, ModulesAreFlushedAtOnceBeforeTheirListsAndTheStamp) {
  const Synthetic s = synthetic(false);
  TempDir complete, stopped;
  std::vector<std::string> events;
  {
    SyncLog log;
    ASSERT_EQ(translate_all(s.content.reader(), complete.path, "s\n", nullptr, false, false, 8).written, 6);
    events = log.events();
  }
  Order o = order_of(events);
  ASSERT_GT(o.last_module, 0);
  EXPECT_GT(o.first_flush, o.last_module) << "a module was flushed on its own";
  EXPECT_GT(o.flush_after, o.last_module) << "no flush of the file system after the modules";
  const long stamp = index_of(events, "rename version.txt");
  EXPECT_GE(index_of(events, "rename modules.txt"), 0);
  EXPECT_GT(stamp, o.flush_after);
  for (std::size_t i = std::size_t(stamp + 1); stamp > 0 && i < events.size(); ++i)
    EXPECT_NE(events[i].rfind("rename ", 0), 0u) << "renamed after the stamp: " << events[i];

  const Content many = varying_content(200, false);
  {
    SyncLog log;
    ASSERT_GT(stopped_build(many, stopped.path, "s\n", false).written, 0);
    events = log.events();
  }
  o = order_of(events);
  EXPECT_GT(o.first_flush, o.last_module) << "a module was flushed on its own";
  EXPECT_GT(index_of(events, "rename partial.txt"), o.flush_after);
  EXPECT_GT(o.flush_after, 0);
}
