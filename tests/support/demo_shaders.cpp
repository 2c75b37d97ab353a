/*
 * Describes two small shaders by hand, as register words, assembled microcode and named variables,
 * then packs them into one container. For the cache build, an in-memory reader serves that
 * container to the translator, so no content folder is needed on disk. Registers, program and
 * variable tables describe the same inputs and outputs and have to change together.
 */
#include "tests/support/demo_shaders.h"

#include <optional>
#include <string>

#include "latte/shader_cache.h"
#include "tests/support/gfd_writer.h"
#include "tests/support/latte_asm.h"

namespace zorv::support {

std::vector<latte::Shader> demo_shaders() {
  std::vector<latte::Shader> out(2);

  latte::Shader& vs = out[0];
  vs.stage = latte::Stage::vertex;
  vs.mode = 1;
  vs.regs.assign(latte::register_word_count(vs.stage), 0);
  vs.regs[3] = 1;            // one semantic word of exported parameters
  vs.regs[4] = 0xFFFFFF00u;  // parameter 0: semantic 0
  vs.regs[16] = 2;           // two vertex attributes
  vs.regs[17] = 0;           // R1: semantic 0
  vs.regs[18] = 1;           // R2: semantic 1
  {
    Assembler a;
    a.flow(latte::cf_op::CALL_FS);
    a.exp(kExportPos, 60, 1, false);
    a.exp(kExportParam, 0, 2, true);
    a.end_program();
    vs.program = a.build();
  }
  vs.attrib_vars = {{"aPosition", 9, 0, 0}, {"aColor", 10, 0, 1}};

  latte::Shader& ps = out[1];
  ps.stage = latte::Stage::pixel;
  ps.mode = 1;
  ps.regs.assign(latte::register_word_count(ps.stage), 0);
  ps.regs[4] = 1;  // one input: semantic 0 in R0
  ps.regs[5] = 0;
  ps.regs[37] = 0xF;  // colour buffer shader mask: target 0 written
  {
    Assembler a;
    std::vector<latte::AluInst> mul;
    for (unsigned c = 0; c < 4; ++c) mul.push_back(alu_op2(op2::MUL_IEEE, {1, c}, gpr(0, c), kc0(0, c)));
    const std::size_t alu = a.alu({Group{mul}});
    // The kc0 operands read constants through the clause's first kcache entry, so it is filled in
    // on the clause whose index alu() returned.
    a.at(alu).kcache[0] = {0, 1, 0};
    a.exp(kExportPixel, 0, 1, true);
    a.end_program();
    ps.program = a.build();
  }
  ps.uniform_blocks = {{"DemoTint", 0, 16}};
  return out;
}

std::vector<std::uint8_t> demo_shader_container() { return gfd_container(demo_shaders()); }

int build_demo_shader_cache(const std::filesystem::path& dir) {
  const std::vector<std::uint8_t> gsh = demo_shader_container();
  // The reader works with paths below content/, so the prefix is cut off:
  // "content/nativeCafe/es/demo.gsh" becomes "nativeCafe/es/demo.gsh".
  const std::string path = std::string(kDemoShaderPath).substr(std::string("content/").size());
  latte::ContentReader reader;
  // Both callbacks hold references to the local gsh and path, so the reader must not be used after
  // this function returns.
  reader.read = [&](const std::string& p) -> std::optional<std::vector<std::uint8_t>> {
    if (p == path) return gsh;
    return std::nullopt;
  };
  reader.list = [&](const std::string& d) {
    // Just "nativeCafe/es", without a trailing slash, lists the file; other directories come back
    // empty.
    return d + "/demo.gsh" == path ? std::vector<std::string>{"demo.gsh"} : std::vector<std::string>{};
  };
  return latte::translate_all(reader, dir, latte::cache_stamp("demo"), nullptr, false, false, 1).written;
}

}  // namespace zorv::support
