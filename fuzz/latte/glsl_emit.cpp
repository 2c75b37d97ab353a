// Fuzzes the GLSL emitter behind the container parser and the microcode
// decoder, as the shader cache build runs it: every shader of a container
// that decodes cleanly is emitted with the build's varying map, and every
// shader the emitter accepts is compiled. Any input ends without a crash or
// a hang; a refused shader carries at most 8 messages and no text; the
// compiler accepts every shader the emitter accepts, except a geometry shader
// that emits more vertices than the compiler lets it declare (256), which the
// cache build logs as a compile failure.
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "latte/gfd.h"
#include "latte/glsl.h"
#include "latte/latte.h"
#include "latte/shader_cache.h"

using namespace zorv::latte;

namespace {

// The max_vertices a geometry shader's GLSL declares, or 0.
unsigned long max_vertices(const std::string& glsl) {
  static const std::string kKey = "max_vertices = ";
  const std::size_t at = glsl.find(kKey);
  if (at == std::string::npos) return 0;
  unsigned long n = 0;
  std::from_chars(glsl.data() + at + kKey.size(), glsl.data() + glsl.size(), n);
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<Shader> shaders;
  if (!parse_gfd(data, size, shaders, nullptr)) return 0;

  std::set<std::uint32_t> semantics;
  for (const Shader& s : shaders) {
    for (std::uint32_t v : vs_param_semantics(s)) semantics.insert(v);
    for (std::uint32_t v : ps_input_semantics(s)) semantics.insert(v);
  }
  semantics.erase(255);
  std::map<std::uint32_t, std::uint32_t> locations;
  for (std::uint32_t v : semantics) locations.emplace(v, static_cast<std::uint32_t>(locations.size()));

  for (const Shader& s : shaders) {
    const Program p = decode(s.program.data(), s.program.size());
    if (!p.errors.empty()) continue;
    const GlslResult r = emit_glsl(s, p, locations);
    if (!r.errors.empty()) {
      if (r.errors.size() > 8 || !r.glsl.empty() || !r.meta.empty()) std::abort();
      continue;
    }
    if (r.glsl.empty()) std::abort();
    std::string error;
    const std::vector<std::uint32_t> words = compile_glsl(r.glsl, s.stage, "fuzz", false, &error);
    if (words.empty() && !(s.stage == Stage::geometry && max_vertices(r.glsl) > 256)) {
      std::fprintf(stderr, "accepted shader does not compile: %s\n%s", error.c_str(), r.glsl.c_str());
      std::abort();
    }
  }
  return 0;
}
