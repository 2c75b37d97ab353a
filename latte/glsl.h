// Latte microcode to GLSL 4.50 for Vulkan: one translated shader per GX2
// shader, plus the "meta" lines that tell the renderer which uniform blocks,
// textures and vertex attributes it uses.
//
// Interface of every translated shader (relied on by the renderer):
//  - descriptor set = stage number (vertex 0, pixel 1, geometry 2);
//  - uniform block slot s at binding s (std140, rows of ivec4), texture slot s
//    as a combined image sampler at binding 32 + s;
//  - vertex attribute semantic k at input location k (uvec4, raw words);
//  - varyings at the locations of the build's semantic-to-location map;
//  - pixel colour target t at output location t;
//  - push constants: vertex point size (float at offset 16), pixel alpha test
//    (alpha_func u32 at 0, alpha_ref float at 4) when colour target 0 is
//    exported;
//  - meta lines "ubo <slot> <rows>", "sampler <slot> <type>", "input <sem>".
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "latte/gfd.h"
#include "latte/latte.h"

namespace zorv::latte {

struct GlslResult {
  std::string glsl;                 // empty when the shader is refused
  std::string meta;                 // empty when the shader is refused
  std::vector<std::string> errors;  // empty means translated
};

// Translates one shader. locations maps varying semantics (0..254) to varying
// locations; it must hold every semantic the shader exports or reads (a
// missing one refuses the shader). Safe to call from several threads at once.
GlslResult emit_glsl(const Shader& shader, const Program& program,
                     const std::map<std::uint32_t, std::uint32_t>& locations);

// Semantic of each exported parameter index of a vertex or geometry shader
// (empty for a pixel shader).
std::vector<std::uint32_t> vs_param_semantics(const Shader& shader);
// Semantic of each pixel-shader input, 255 for the position input (empty for
// other stages).
std::vector<std::uint32_t> ps_input_semantics(const Shader& shader);

// printf-style formatting into a 1024-byte buffer (longer results are cut to
// 1023 characters).
std::string fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace zorv::latte
