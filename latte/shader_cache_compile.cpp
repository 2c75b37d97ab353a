// The one entry to the GLSL compiler: one shaderc compiler and two option
// sets per thread, over a GLSL front end that stays initialised for the whole
// process.
#include <shaderc/shaderc.h>

#include <cstring>
#include <mutex>

#include "latte/shader_cache.h"

namespace zorv::latte {

namespace {

// The GLSL front end under shaderc is initialised when the first compiler
// object of the process is made and torn down, built-in symbol tables and
// all, when the last one is released. Per-thread compilers die with their
// threads, so every cache build would rebuild those tables (tens of
// milliseconds, under the front end's global lock, with every other worker
// waiting). One compiler object made at the first use and never released
// keeps the front end up until the process ends (held here, so that leak
// checkers see it reachable; no destructor runs at exit). Volatile, so that
// the compiler keeps the store of a pointer nothing reads.
shaderc_compiler_t volatile g_front_end = nullptr;

void keep_front_end() {
  static std::once_flag once;
  std::call_once(once, [] { g_front_end = shaderc_compiler_initialize(); });
}

struct Compiler {
  shaderc_compiler_t compiler = nullptr;
  shaderc_compile_options_t fast = nullptr;  // optimised for performance
  shaderc_compile_options_t plain = nullptr; // no optimisation

  Compiler() {
    keep_front_end();
    compiler = shaderc_compiler_initialize();
    fast = make_options(shaderc_optimization_level_performance);
    plain = make_options(shaderc_optimization_level_zero);
  }
  ~Compiler() {
    if (fast) shaderc_compile_options_release(fast);
    if (plain) shaderc_compile_options_release(plain);
    if (compiler) shaderc_compiler_release(compiler);
  }
  Compiler(const Compiler&) = delete;
  Compiler& operator=(const Compiler&) = delete;

  static shaderc_compile_options_t make_options(shaderc_optimization_level level) {
    shaderc_compile_options_t o = shaderc_compile_options_initialize();
    if (!o) return nullptr;
    // Vulkan 1.1 with SPIR-V 1.3, so that every device the presenter accepts
    // can load the modules.
    shaderc_compile_options_set_target_env(o, shaderc_target_env_vulkan,
                                           shaderc_env_version_vulkan_1_1);
    shaderc_compile_options_set_target_spirv(o, shaderc_spirv_version_1_3);
    shaderc_compile_options_set_source_language(o, shaderc_source_language_glsl);
    shaderc_compile_options_set_optimization_level(o, level);
    return o;
  }
};

Compiler& thread_compiler() {
  thread_local Compiler c;
  return c;
}

}  // namespace

void warm_compiler() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The first compilation of the process builds the front end's built-in
    // symbol tables for every stage.
    compile_glsl("#version 450\nvoid main() {}\n", Stage::vertex, "warm-up", false, nullptr);
  });
}

std::vector<std::uint32_t> compile_glsl(const std::string& glsl, Stage stage,
                                        const std::string& name, bool optimize,
                                        std::string* error) {
  Compiler& c = thread_compiler();
  const shaderc_compile_options_t opts = optimize ? c.fast : c.plain;
  if (!c.compiler || !opts) {
    if (error) *error = "the GLSL compiler could not be initialised";
    return {};
  }
  shaderc_shader_kind kind = shaderc_glsl_vertex_shader;
  if (stage == Stage::pixel) kind = shaderc_glsl_fragment_shader;
  if (stage == Stage::geometry) kind = shaderc_glsl_geometry_shader;
  shaderc_compilation_result_t r = shaderc_compile_into_spv(
      c.compiler, glsl.data(), glsl.size(), kind, name.c_str(), "main", opts);
  std::vector<std::uint32_t> words;
  if (!r) {
    if (error) *error = "the GLSL compiler returned no result";
    return words;
  }
  if (shaderc_result_get_compilation_status(r) == shaderc_compilation_status_success) {
    const std::size_t len = shaderc_result_get_length(r);
    words.resize(len / 4);
    if (!words.empty()) std::memcpy(words.data(), shaderc_result_get_bytes(r), words.size() * 4);
  }
  if (words.empty() && error) {
    const char* msg = shaderc_result_get_error_message(r);
    *error = msg && *msg ? msg : "compilation failed";
  }
  shaderc_result_release(r);
  return words;
}

}  // namespace zorv::latte
