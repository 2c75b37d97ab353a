// The shader cache build: scan the content for GX2 shader containers,
// translate every distinct shader on all hardware threads and write its
// SPIR-V module and meta text.
#include "latte/shader_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "fs/host_file.h"
#include "fs/sha1.h"
#include "fs/stale_temps.h"
#include "latte/glsl.h"

namespace zorv::latte {

namespace fs = std::filesystem;

namespace {

constexpr std::uint8_t kSignature[8] = {'G', 'f', 'x', '2', 0, 0, 0, 0x20};

// Labels come from content file names: control characters are dropped so
// that a log line printed to a terminal cannot drive it.
std::string printable(const std::string& s) {
  std::string out;
  for (char ch : s) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c != 0x7F) out += ch;
  }
  return out;
}

// A compiler message on one line: line breaks become spaces, trailing space
// and line breaks go.
std::string one_line(std::string s) {
  for (char& c : s)
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// The cache files are written through a new file beside each and a rename:
// a failed write never leaves a half file under the name, a FIFO or a link
// in the way is never written through, and two builds into one folder never
// share a temporary file. The list of a stopped build and the stamp are
// flushed one by one.
bool write_text(const fs::path& path, const std::string& text, std::string* error = nullptr) {
  return zorv::fs::write_file(path, text, zorv::fs::Keeper::program, error);
}

// The modules, meta texts, GLSL dumps and the list of a complete build's
// modules are not flushed one by one: the build makes them durable all at
// once (make_durable) before a list or the stamp says they are there.
// False with one line naming the file in *error (when given) at failure.
bool write_unsynced(const fs::path& path, const void* data, std::size_t size, std::string* error = nullptr) {
  return zorv::fs::write_file(path, std::string_view(static_cast<const char*>(data), size), zorv::fs::Keeper::program,
                              error, false);
}

bool write_unsynced(const fs::path& path, const std::string& text, std::string* error = nullptr) {
  return write_unsynced(path, text.data(), text.size(), error);
}

// Everything written into dir's file system so far reaches the disk: one
// syncfs for all the modules of a build (and their renames). False with one
// line naming the folder in *error.
bool make_durable(const fs::path& dir, std::string* error) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int err = fd < 0 ? errno : 0;
  if (fd >= 0) {
    if (::syncfs(fd) != 0) err = errno;
    ::close(fd);
  }
  if (err == 0) return true;
  *error = "can't flush the shader cache in " + dir.string() + " to the disk: " + std::strerror(err);
  return false;
}

// The list a stopped build leaves: its stamp, the line "build " and the
// digest of what its modules were made from (build_digest), then one stem
// per line of the modules it wrote (or kept) whole.
constexpr const char* kPartialList = "partial.txt";
constexpr std::size_t kPartialListCap = 64u << 20;

std::string build_line(const std::string& digest) { return "build " + digest + "\n"; }

// The stems that a stopped build for this stamp and digest left with both
// files in place. The list is taken away at once: only a build that is
// stopped again writes a new one, so a build that ends any other way
// vouches for nothing.
std::set<std::string> take_partial_list(const fs::path& dir, const zorv::fs::ReadResult& read,
                                        const std::string& stamp, const std::string& digest) {
  std::set<std::string> stems;
  if (!read.whole()) return stems;
  std::error_code ec;
  fs::remove(dir / kPartialList, ec);
  const std::string& text = read.data;
  const std::string head = stamp + build_line(digest);
  if (text.compare(0, head.size(), head) != 0) return stems;
  std::size_t at = head.size();
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string stem = text.substr(at, end - at);
    at = end + 1;
    if (stem.empty() || stem.find('/') != std::string::npos) continue;
    if (fs::is_regular_file(dir / (stem + ".spv"), ec) && fs::is_regular_file(dir / (stem + ".meta"), ec))
      stems.insert(stem);
  }
  return stems;
}

// The list of the modules of the last complete build, one stem per line,
// written just before the stamp.
constexpr const char* kModuleList = "modules.txt";
constexpr std::size_t kModuleListCap = 64u << 20;

// True when every stem has its module and meta file as regular files.
bool modules_in_place(const fs::path& dir, const std::vector<std::string>& stems) {
  for (const std::string& stem : stems) {
    std::error_code ec;
    if (!fs::is_regular_file(dir / (stem + ".spv"), ec) || !fs::is_regular_file(dir / (stem + ".meta"), ec))
      return false;
  }
  return true;
}

void scan_file(const std::vector<std::uint8_t>& bytes, const std::string& label,
               std::map<std::uint64_t, Found>& shaders, std::vector<std::string>* log) {
  const std::size_t size = bytes.size();
  if (size < 32) return;
  const std::uint8_t* data = bytes.data();
  const std::uint8_t* end = data + size;
  // Every byte offset i with i + 32 <= size; the memchr only skips ahead to
  // the next possible first byte.
  const std::size_t last = size - 32;
  std::size_t i = 0;
  while (i <= last) {
    const void* hit = std::memchr(data + i, 'G', last - i + 1);
    if (!hit) break;
    i = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - data);
    if (std::memcmp(data + i, kSignature, sizeof kSignature) == 0) {
      std::vector<Shader> parsed;
      std::string error;
      if (parse_gfd(data + i, std::size_t(end - (data + i)), parsed, &error)) {
        for (Shader& s : parsed) {
          const std::uint64_t key = s.key();
          if (shaders.count(key)) continue;
          Found f;
          f.shader = std::move(s);
          f.source = label;
          shaders.emplace(key, std::move(f));
        }
      } else if (log) {
        char off[32];
        std::snprintf(off, sizeof off, "+0x%zx: ", i);
        log->push_back(printable(label) + off + error);
      }
    }
    ++i;
  }
}

}  // namespace

std::map<std::uint64_t, Found> find_shaders(const ContentReader& reader,
                                            std::vector<std::string>* log) {
  if (!reader.read || !reader.list)
    throw std::invalid_argument("ContentReader needs both read and list");
  std::map<std::uint64_t, Found> shaders;
  const std::string prefix = "nativeCafe/";
  for (const char* dir : {"nativeCafe/es", "nativeCafe/system/ltshader"}) {
    const std::string d = dir;
    for (const std::string& name : reader.list(d)) {
      const std::optional<std::vector<std::uint8_t>> bytes = reader.read(d + "/" + name);
      if (bytes) scan_file(*bytes, d.substr(prefix.size()) + "/" + name, shaders, log);
    }
  }
  const std::pair<const char*, const char*> packs[] = {
      {"nativeCafe/shaderPack.spkg", "shaderPack.spkg"},
      {"nativeCafe/LtUserShader/LtUserShaderPackage.lfx", "LtUserShader/LtUserShaderPackage.lfx"}};
  for (const auto& [path, label] : packs) {
    const std::optional<std::vector<std::uint8_t>> bytes = reader.read(path);
    if (bytes) scan_file(*bytes, label, shaders, log);
  }
  return shaders;
}

std::string cache_stamp(const std::string& game_id) {
  return "translator " + std::to_string(kTranslatorVersion) + " game " + game_id + "\n";
}

bool cache_is_current(const fs::path& dir, const std::string& stamp) {
  // Read without blocking (a FIFO there is not a stamp) and never more than
  // the stamp's length.
  const zorv::fs::ReadResult version = zorv::fs::read_file(dir / "version.txt", stamp.size());
  if (!version.whole() || version.data != stamp) return false;
  // A stamp is only as good as the modules it stands for: one that another
  // build removed since makes the cache incomplete.
  const zorv::fs::ReadResult list = zorv::fs::read_file(dir / kModuleList, kModuleListCap);
  if (!list.whole()) return false;
  std::vector<std::string> stems;
  std::size_t at = 0;
  while (at < list.data.size()) {
    std::size_t end = list.data.find('\n', at);
    if (end == std::string::npos) end = list.data.size();
    if (end > at) stems.push_back(list.data.substr(at, end - at));
    at = end + 1;
  }
  return modules_in_place(dir, stems);
}

namespace {

// Step 2: the content's shaders, with the compiler's one-time set-up run
// beside the scan instead of in front of the first worker while the others
// wait for it.
std::map<std::uint64_t, Found> scan_content(const ContentReader& reader, std::vector<std::string>* log) {
  std::thread warm(warm_compiler);
  std::map<std::uint64_t, Found> shaders;
  try {
    shaders = find_shaders(reader, log);
  } catch (...) {
    warm.join();
    throw;
  }
  warm.join();
  return shaders;
}

// Step 3: one location per varying semantic of the whole build, ascending,
// also written to varyings.txt (the same text goes into the build's digest).
struct Varyings {
  std::map<std::uint32_t, std::uint32_t> locations;
  std::string text;
};

Varyings varying_locations(const std::map<std::uint64_t, Found>& shaders, const fs::path& dir,
                           std::vector<std::string>& log) {
  std::set<std::uint32_t> semantics;
  for (const auto& [key, f] : shaders) {
    for (std::uint32_t s : vs_param_semantics(f.shader)) semantics.insert(s);
    for (std::uint32_t s : ps_input_semantics(f.shader)) semantics.insert(s);
  }
  semantics.erase(255);
  std::map<std::uint32_t, std::uint32_t> locations;
  std::string varyings = "# semantic location\n";
  for (std::uint32_t s : semantics) {
    const std::uint32_t loc = static_cast<std::uint32_t>(locations.size());
    locations.emplace(s, loc);
    varyings += std::to_string(s) + " " + std::to_string(loc) + "\n";
  }
  if (!write_unsynced(dir / "varyings.txt", varyings)) log.push_back("varyings.txt: cannot write to " + dir.string());
  return {std::move(locations), std::move(varyings)};
}

// What every module of a build is made from besides its own shader: the
// varying map (a module's input and output locations come from the whole
// scan), the list of shaders that map was made from, and the optimisation
// switch. The modules a stopped build left are kept only for the same.
std::string build_digest(const std::string& varyings, const std::map<std::uint64_t, Found>& shaders, bool optimize) {
  std::string text = optimize ? "optimized\n" : "not optimized\n";
  text += varyings;
  text += "# shaders\n";
  for (const auto& [key, f] : shaders) text += cache_stem(key, f.shader.stage) + "\n";
  return zorv::fs::sha1_hex(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// Steps 4 and 5: the jobs, in key order, and what the workers share.
struct Build {
  const fs::path& dir;
  const std::string dir_text;
  const std::set<std::string>& kept;
  const std::map<std::uint32_t, std::uint32_t>& locations;
  Progress* progress;
  bool dump_glsl;
  bool optimize;
  std::vector<std::string>& log;
  std::vector<std::pair<std::uint64_t, Found*>> jobs{};
  std::atomic<std::uint64_t> next{0};
  std::atomic<int> translated{0}, written{0}, kept_count{0};
  // Per job: its module and meta are in place (each worker marks its own).
  std::vector<char> in_place{};
  std::mutex log_mutex{};

  // One job: decode, emit, compile and write one shader's module, or log
  // why not.
  void run_job(std::size_t index) {
    const std::uint64_t key = jobs[index].first;
    Found& f = *jobs[index].second;
    const std::string stem = cache_stem(key, f.shader.stage);
    if (kept.count(stem)) {
      kept_count.fetch_add(1);
      written.fetch_add(1);
      in_place[index] = 1;
      if (progress) progress->done.fetch_add(1);
      return;
    }
    std::string error;
    try {
      f.program = decode(f.shader.program.data(), f.shader.program.size());
      if (!f.program.errors.empty()) {
        error = "decode: " + f.program.errors.front();
      } else {
        const GlslResult g = emit_glsl(f.shader, f.program, locations);
        if (!g.errors.empty()) {
          error = "glsl: " + g.errors.front();
        } else {
          translated.fetch_add(1);
          if (dump_glsl) write_unsynced(dir / stem, g.glsl);
          std::string message;
          const std::vector<std::uint32_t> words = compile_glsl(g.glsl, f.shader.stage, stem, optimize, &message);
          if (words.empty()) {
            error = "compile: " + one_line(message);
          } else if (!write_unsynced(dir / (stem + ".spv"), words.data(), words.size() * 4) ||
                     !write_unsynced(dir / (stem + ".meta"), g.meta)) {
            error = "cannot write to " + dir_text;
          } else {
            written.fetch_add(1);
            in_place[index] = 1;
          }
        }
      }
    } catch (const std::exception& e) {
      error = std::string("error: ") + e.what();
    }
    if (!error.empty()) {
      // No module of an earlier build may outlive a failure in this one.
      std::error_code rm;
      fs::remove(dir / (stem + ".spv"), rm);
      fs::remove(dir / (stem + ".meta"), rm);
      std::lock_guard<std::mutex> lock(log_mutex);
      log.push_back(stem + " (" + printable(f.source) + "): " + error);
    }
    if (progress) progress->done.fetch_add(1);
  }

  // Workers take the next job until none is left or a stop is asked for.
  void run_workers(unsigned count) {
    if (count == 0) {
      const unsigned hw = std::thread::hardware_concurrency();
      count = hw >= 2 ? hw : 1;
    }
    std::vector<std::thread> pool;
    pool.reserve(count);
    for (unsigned t = 0; t < count; ++t)
      pool.emplace_back([this] {
        for (;;) {
          if (progress && progress->stop.load()) break;
          const std::uint64_t j = next.fetch_add(1);
          if (j >= jobs.size()) break;
          run_job(static_cast<std::size_t>(j));
        }
      });
    for (std::thread& t : pool) t.join();
  }

  // A stopped build lists the modules in place for the next build of the
  // same stamp and digest, those kept from the list before included, once
  // they are durable.
  void list_stopped_build(const std::string& stamp, const std::string& digest) const {
    std::set<std::string> stems = kept;
    for (std::size_t j = 0; j < jobs.size(); ++j) {
      if (in_place[j]) stems.insert(cache_stem(jobs[j].first, jobs[j].second->shader.stage));
    }
    if (stems.empty()) return;
    std::string list = stamp + build_line(digest);
    for (const std::string& stem : stems) list += stem + "\n";
    std::string error;
    if (make_durable(dir, &error)) write_text(dir / kPartialList, list);
  }

  // Step 6: the stamp goes last, after the modules and their list are
  // durable (one flush for all of them), and only while every module of
  // this build is in place (a build of another process into the same folder
  // may have removed one of a shader it failed on). A list or stamp that
  // cannot be written is said in *error: without it every start builds the
  // cache again.
  void stamp_complete_build(const std::string& stamp, std::string* error) const {
    std::vector<std::string> stems;
    std::string list;
    for (const auto& [key, f] : jobs) {
      stems.push_back(cache_stem(key, f->shader.stage));
      list += stems.back() + "\n";
    }
    if (!write_unsynced(dir / kModuleList, list, error) || !make_durable(dir, error)) return;
    if (modules_in_place(dir, stems)) write_text(dir / "version.txt", stamp, error);
  }
};

}  // namespace

TranslateResult translate_all(const ContentReader& reader, const fs::path& dir,
                              const std::string& stamp, Progress* progress, bool dump_glsl,
                              bool optimize, unsigned workers) {
  TranslateResult result;
  // Step 1: until the end the cache is not current. Temporary files of
  // writers killed before they renamed them would stay for good otherwise.
  std::error_code ec;
  fs::create_directories(dir, ec);
  fs::remove(dir / "version.txt", ec);
  zorv::fs::remove_stale_temps(dir);
  const zorv::fs::ReadResult partial = zorv::fs::read_file(dir / kPartialList, kPartialListCap);

  std::map<std::uint64_t, Found> shaders = scan_content(reader, &result.log);
  // A scan cut short by a stop found only some shaders: the list of a build
  // stopped before stays as it is, for the next build that scans it all.
  const bool scan_stopped = progress && progress->stop.load();
  result.found = static_cast<int>(std::min<std::size_t>(shaders.size(), INT32_MAX));
  if (progress) progress->total.store(result.found);
  const Varyings varyings = varying_locations(shaders, dir, result.log);
  const std::string digest = build_digest(varyings.text, shaders, optimize);
  // What a stopped build for the same stamp and digest wrote is not
  // translated again.
  const std::set<std::string> kept =
      scan_stopped ? std::set<std::string>{} : take_partial_list(dir, partial, stamp, digest);

  Build build{.dir = dir,
              .dir_text = dir.string(),
              .kept = kept,
              .locations = varyings.locations,
              .progress = progress,
              .dump_glsl = dump_glsl,
              .optimize = optimize,
              .log = result.log};
  build.jobs.reserve(shaders.size());
  for (auto& [key, f] : shaders) build.jobs.emplace_back(key, &f);
  build.in_place.assign(build.jobs.size(), 0);
  build.run_workers(workers);

  result.translated = build.translated.load();
  result.written = build.written.load();
  result.kept = build.kept_count.load();
  const bool complete = result.found > 0 && result.written == result.found;
  if (progress && progress->stop.load() && !complete && !scan_stopped) build.list_stopped_build(stamp, digest);
  if (complete) build.stamp_complete_build(stamp, &result.stamp_error);
  return result;
}

}  // namespace zorv::latte
