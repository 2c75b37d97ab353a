// The shader cache: every GX2 shader of the game's content, translated to
// GLSL and compiled to SPIR-V before play, one module file and one reflection
// ("meta") file per shader, keyed by the shader's 64-bit key. A stamp file
// marks a complete cache for one game executable and translator version.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "latte/gfd.h"
#include "latte/latte.h"

namespace zorv::latte {

// Access to the game's content; paths are relative to the content root (as
// in "nativeCafe/shaderPack.spkg"). Both members must be set.
struct ContentReader {
  // The whole file, or nothing when it is missing or cannot be read whole.
  std::function<std::optional<std::vector<std::uint8_t>>(const std::string& path)> read;
  // Names of the regular files directly inside a directory (empty when the
  // directory is missing), in file-system order.
  std::function<std::vector<std::string>(const std::string& dir)> list;
};

// Shared with a caller that polls it from another thread.
struct Progress {
  std::atomic<int> done{0};   // shaders finished (translated or not)
  std::atomic<int> total{0};  // shaders found, stored once after the scan
  // Set by the caller to end the build early: every worker finishes the
  // shader in hand and takes no other. What was written stays, and the next
  // build for the same stamp translates only the rest.
  std::atomic<bool> stop{false};
};

struct TranslateResult {
  int found = 0;       // distinct shaders found
  int translated = 0;  // shaders whose GLSL was emitted without messages
  int written = 0;     // shaders whose module and meta files were both written
  int kept = 0;        // of written: left by a stopped build of the same stamp, not translated again
  std::vector<std::string> log;  // one line per failed container and per failed shader
  // Why a complete build is not stamped current (the list of its modules or
  // the stamp could not be written, or the modules not flushed to the
  // disk), naming the file or folder; empty otherwise.
  std::string stamp_error;
};

// One distinct shader of the content.
struct Found {
  Shader shader;
  std::string source;  // label of the content file it was first found in
  Program program;     // filled by the worker that translates it
};

// Scans the content for shader containers. Container failures are appended
// to *log when log is non-null.
std::map<std::uint64_t, Found> find_shaders(const ContentReader& reader,
                                            std::vector<std::string>* log);

// Builds the whole cache into dir and blocks until done. Workers: one per
// hardware thread (one when the count is 1 or unknown); a non-zero workers
// sets the count instead (tests and the benchmark compare counts). The stamp
// goes to "version.txt" only when every shader found was written, after all
// modules were flushed to the disk at once and after the list of them
// ("modules.txt"). A build stopped through progress->stop lists the modules
// it left in "partial.txt"; the next build for the same stamp keeps them
// when its varying map and shader list are the same. A build first removes
// the temporary files that killed writers left in dir.
TranslateResult translate_all(const ContentReader& reader, const std::filesystem::path& dir,
                              const std::string& stamp, Progress* progress, bool dump_glsl,
                              bool optimize, unsigned workers = 0);

// Version of the translator, part of the cache stamp.
inline constexpr int kTranslatorVersion = 3;

// "translator <version> game <id>\n".
std::string cache_stamp(const std::string& game_id);

// True when dir/"version.txt" holds exactly stamp and every module that the
// build which wrote it listed in "modules.txt" is still in place.
bool cache_is_current(const std::filesystem::path& dir, const std::string& stamp);

// Compiles one GLSL source to SPIR-V (Vulkan 1.1, SPIR-V 1.3) with this
// thread's compiler. Returns the words, or nothing with the compiler's
// message in *error (when error is non-null).
std::vector<std::uint32_t> compile_glsl(const std::string& glsl, Stage stage,
                                        const std::string& name, bool optimize,
                                        std::string* error);

// Builds the compiler's process-wide tables once (the first compilation of
// a process pays for them); later calls return at once. The cache build runs
// it beside its content scan.
void warm_compiler();

}  // namespace zorv::latte
