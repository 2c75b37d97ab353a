// Preparing the shader cache: the console set-up that translates on the spot
// with progress lines, and the background job the launcher runs.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "boot/paths.h"
#include "boot/settings.h"
#include "fs/game_image.h"
#include "latte/shader_cache.h"

namespace zorv::fs {
class OverlayFs;
}

namespace zorv::boot {

struct SetupResult {
  std::optional<fs::GameImage> game;  // empty without a game or when no shader was written
  std::filesystem::path shader_dir;
  Settings settings;
};

// Console set-up (--headless, --install): translates the game's shaders into
// the cache unless it is current for this game, printing progress.
SetupResult run_setup(const AppPaths& paths, std::optional<fs::GameImage> game, std::string error);

// The translation of one game's shaders on a worker thread.
class ShaderJob {
 public:
  ShaderJob() = default;
  ShaderJob(const ShaderJob&) = delete;
  ShaderJob& operator=(const ShaderJob&) = delete;
  // Asks a running translation to stop after the shaders in hand, then
  // joins it: what was written stays valid, and the next run for the same
  // stamp translates only the rest.
  ~ShaderJob();

  // Starts translating game into shader_dir; returns at once. A job that ran
  // before is joined first, so a job can be run again for another game.
  void run(const fs::GameImage& game, const std::filesystem::path& shader_dir, const std::string& stamp);
  // True once the current run's results are stored.
  bool done() const { return finished.load(); }
  // Asks the current run to end after the shaders in hand (and the content
  // file in hand, while the game is still being read); returns at once.
  void stop() { progress.stop.store(true); }
  // The stamp of the current (or last) run: a caller that chose another game
  // since checks that the finished job was for its own game.
  const std::string& stamp() const { return stamp_; }

  latte::Progress progress;
  std::atomic<bool> finished{false};
  int found = 0;
  int translated = 0;
  int written = 0;
  int kept = 0;  // of written: left by a stopped run for the same stamp
  std::vector<std::string> log;
  // Why a complete run left the cache unstamped (printed on standard error
  // when the run ends); empty otherwise.
  std::string stamp_error;
  std::thread thread;
  std::chrono::steady_clock::time_point started;
  std::chrono::steady_clock::time_point ended;  // stored before finished is set
  fs::GameImage game;

 private:
  std::string stamp_;
};

// A content reader over mounted volumes: files of /vol/content. Files larger
// than the cap are not read. Once *stop is set (when given), reads give
// nothing, and a read in progress ends at its next block.
latte::ContentReader content_reader(const fs::OverlayFs& volumes, const std::atomic<bool>* stop = nullptr);
inline constexpr std::uint64_t kContentFileLimit = 512ull << 20;
inline constexpr std::uint64_t kContentReadBlock = 8ull << 20;

}  // namespace zorv::boot
