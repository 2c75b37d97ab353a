// GFD shader containers: the shaders a content file ships (stage, register
// words, microcode, tables) and the 64-bit key that names a shader in the
// shader cache.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zorv::latte {

// Shader stage; the number is also the descriptor-set number of the stage in
// the emitted GLSL and selects the cache file suffix.
enum class Stage : std::uint8_t { vertex = 0, pixel = 1, geometry = 2 };

// Register words of a stage's shader header (vertex 52, pixel 41, geometry 19).
std::size_t register_word_count(Stage stage);
// Cache file suffix of a stage: "vert", "frag" or "geom".
const char* stage_suffix(Stage stage);

struct UniformBlock {
  std::string name;
  std::uint32_t offset = 0;  // buffer slot the block is bound to
  std::uint32_t size = 0;    // bytes
};

struct UniformVar {
  std::string name;
  std::uint32_t type = 0;
  std::uint32_t count = 0;
  std::uint32_t offset = 0;
  std::uint32_t block = 0;  // block index as stored
};

struct InitialValue {
  std::array<std::uint32_t, 4> value{};  // bits of four single floats
  std::uint32_t offset = 0;
};

struct LoopVar {
  std::uint32_t offset = 0;
  std::uint32_t value = 0;
};

struct SamplerVar {
  std::string name;
  std::uint32_t type = 0;      // sampler-variable type
  std::uint32_t location = 0;  // texture/sampler slot
};

struct AttribVar {
  std::string name;
  std::uint32_t type = 0;
  std::uint32_t count = 0;
  std::uint32_t location = 0;
};

// One shader of a container.
struct Shader {
  Stage stage = Stage::vertex;
  std::vector<std::uint32_t> regs;         // header register words, host order
  std::vector<std::uint8_t> program;       // microcode as stored (little-endian words)
  std::vector<std::uint8_t> copy_program;  // geometry copy-shader microcode
  std::uint32_t mode = 0;
  std::uint32_t ring_item_size = 0;  // vertex and geometry headers only
  std::vector<UniformBlock> uniform_blocks;
  std::vector<UniformVar> uniform_vars;
  std::vector<InitialValue> initial_values;
  std::vector<LoopVar> loop_vars;
  std::vector<SamplerVar> sampler_vars;
  std::vector<AttribVar> attrib_vars;  // vertex shaders only

  // shader_key over the register words (big-endian bytes) followed by the
  // microcode. The copy program, tables, mode and ring size are not part of it.
  std::uint64_t key() const;
};

// Parses the container at data and appends one Shader per shader header to
// out. Returns false with the reason in *error (when error is non-null) for a
// malformed container; out may then already hold earlier shaders of it.
bool parse_gfd(const std::uint8_t* data, std::size_t size, std::vector<Shader>& out,
               std::string* error);

// 64-bit FNV-1a over the a_size bytes at a followed by the b_size bytes at b.
std::uint64_t shader_key(const std::uint8_t* a, std::size_t a_size, const std::uint8_t* b,
                         std::size_t b_size);

// Cache file stem: the key as 16 lower-case hexadecimal digits, a dot and the
// stage suffix.
std::string cache_stem(std::uint64_t key, Stage stage);

}  // namespace zorv::latte
