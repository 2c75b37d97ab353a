#include "boot/shader_job.h"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <new>

#include "fs/overlay.h"

namespace zorv::boot {
namespace {

void sleep_ms(long ms) {
  timespec req{ms / 1000, (ms % 1000) * 1000000L};
  timespec rem{};
  while (nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
}

}  // namespace

latte::ContentReader content_reader(const fs::OverlayFs& volumes, const std::atomic<bool>* stop) {
  latte::ContentReader r;
  const fs::OverlayFs* vfs = &volumes;
  r.read = [vfs, stop](const std::string& name) -> std::optional<std::vector<std::uint8_t>> {
    const auto stopped = [stop] { return stop && stop->load(); };
    if (stopped()) return std::nullopt;
    auto reader = vfs->open("/vol/content/" + name);
    if (!reader) return std::nullopt;
    std::uint64_t size = reader->size();
    if (size > kContentFileLimit) return std::nullopt;
    std::vector<std::uint8_t> bytes;
    try {
      bytes.resize(size);
    } catch (const std::bad_alloc&) {
      return std::nullopt;
    }
    // In blocks, so that a stop request does not wait for a large archive
    // file to be read to its end.
    for (std::uint64_t at = 0; at < size;) {
      if (stopped()) return std::nullopt;
      const std::uint64_t n = std::min(kContentReadBlock, size - at);
      if (reader->read(at, bytes.data() + at, n) != n) return std::nullopt;
      at += n;
    }
    return bytes;
  };
  r.list = [vfs](const std::string& folder) {
    std::vector<std::string> names;
    for (const fs::DirEntry& e : vfs->list("/vol/content/" + folder)) {
      if (!e.is_dir) names.push_back(e.name);
    }
    return names;
  };
  return r;
}

ShaderJob::~ShaderJob() {
  stop();
  if (thread.joinable()) thread.join();
}

void ShaderJob::run(const fs::GameImage& g, const std::filesystem::path& shader_dir, const std::string& stamp) {
  // A job may be run again (another game chosen): the earlier worker is
  // joined first, and the results start over.
  if (thread.joinable()) thread.join();
  finished = false;
  progress.done = 0;
  progress.total = 0;
  progress.stop = false;
  found = translated = written = kept = 0;
  log.clear();
  stamp_error.clear();
  game = g;
  stamp_ = stamp;
  started = std::chrono::steady_clock::now();
  thread = std::thread([this, shader_dir, stamp] {
    try {
      fs::OverlayFs volumes = game.make_fs({});
      latte::ContentReader reader = content_reader(volumes, &progress.stop);
      latte::TranslateResult r = latte::translate_all(reader, shader_dir, stamp, &progress, false, false);
      found = r.found;
      translated = r.translated;
      written = r.written;
      kept = r.kept;
      log = std::move(r.log);
      stamp_error = std::move(r.stamp_error);
      // Said at once by the console and the launcher alike: otherwise every
      // start would build the whole cache again without a word.
      if (!stamp_error.empty())
        std::fprintf(stderr, "shaders: %s; the cache is built again at the next start\n", stamp_error.c_str());
    } catch (const std::exception& e) {
      // A failure of the worker is a result like any other: reported, never
      // the end of the process.
      log.push_back(std::string("shader translation failed: ") + e.what());
    }
    ended = std::chrono::steady_clock::now();
    finished.exchange(true);
  });
}

SetupResult run_setup(const AppPaths& paths, std::optional<fs::GameImage> game, std::string error) {
  SetupResult result;
  result.settings = load_settings(paths);
  result.shader_dir = paths.cache() / "shaders";
  if (!game) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return result;
  }
  const std::string stamp = latte::cache_stamp(game->sha1);
  if (latte::cache_is_current(result.shader_dir, stamp)) {
    result.game = std::move(game);
    return result;
  }
  std::printf("translating the game's shaders into %s\n", result.shader_dir.c_str());
  {
    ShaderJob job;
    job.run(*game, result.shader_dir, stamp);
    long last = -1;
    while (!job.finished.load()) {
      sleep_ms(250);
      int done = job.progress.done.load(), total = job.progress.total.load();
      if (total != 0 && done / 100 != last) {
        last = done / 100;
        std::printf("  shaders %d/%d\n", done, total);
      }
    }
    for (const std::string& line : job.log) std::fprintf(stderr, "  %s\n", line.c_str());
    // The translation's own time, not the polling granularity.
    double secs = std::chrono::duration<double>(job.ended - job.started).count();
    std::printf("shaders: %d/%d ready in %.1f s\n", job.written, job.found, secs);
    if (job.written != 0) result.game = std::move(game);
  }
  return result;
}

}  // namespace zorv::boot
