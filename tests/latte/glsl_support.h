// Helpers of the GLSL emitter tests: shaders and programs built from their
// records, and the compile-and-validate check every translated shader goes
// through.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "latte/gfd.h"
#include "latte/glsl.h"
#include "latte/latte.h"
#include "latte/shader_cache.h"

namespace zorv::glsl_test {

using namespace zorv::latte;
using Locations = std::map<std::uint32_t, std::uint32_t>;

inline Shader make_shader(Stage stage, std::uint32_t mode = 1) {
  Shader s;
  s.stage = stage;
  s.mode = mode;
  s.regs.assign(register_word_count(stage), 0);
  return s;
}

inline Cf cf_plain(std::uint8_t op, std::uint32_t addr = 0, std::uint8_t pop = 0) {
  Cf c;
  c.kind = 0;
  c.op = op;
  c.addr = addr;
  c.pop_count = pop;
  return c;
}

inline AluSrc reg(std::uint16_t sel, std::uint8_t chan) {
  AluSrc s;
  s.sel = sel;
  s.chan = chan;
  return s;
}

// An OP2 (or OP3) instruction in the given unit writing dst_gpr.dst_chan.
inline AluInst op2(std::uint16_t opcode, std::uint8_t unit, std::uint8_t dst_gpr,
                   std::uint8_t dst_chan, AluSrc a = {}, AluSrc b = {}) {
  AluInst i;
  i.opcode = opcode;
  i.unit = unit;
  i.dst_gpr = dst_gpr;
  i.dst_chan = dst_chan;
  i.write_mask = true;
  i.src[0] = a;
  i.src[1] = b;
  return i;
}
inline AluInst op3(std::uint16_t opcode, std::uint8_t unit, std::uint8_t dst_gpr,
                   std::uint8_t dst_chan, AluSrc a, AluSrc b, AluSrc c) {
  AluInst i = op2(opcode, unit, dst_gpr, dst_chan, a, b);
  i.op3 = true;
  i.src[2] = c;
  return i;
}

inline Cf cf_alu(std::vector<AluGroup> groups, std::uint8_t op = cf_op::ALU) {
  Cf c;
  c.kind = 1;
  c.op = op;
  c.groups = std::move(groups);
  c.kcache[0] = {0, 1, 0};
  c.kcache[1] = {1, 1, 0};
  return c;
}

inline AluGroup group(std::vector<AluInst> insts, std::array<std::uint32_t, 4> lits = {}) {
  AluGroup g;
  g.insts = std::move(insts);
  g.literals = lits;
  return g;
}

inline Cf cf_export(std::uint8_t type, std::uint16_t base, std::uint8_t gpr, bool done = true,
                    std::uint8_t burst = 0) {
  Cf c;
  c.kind = 2;
  c.op = done ? cf_op::EXPORT_DONE : cf_op::EXPORT;
  c.type = type;
  c.array_base = base;
  c.rw_gpr = gpr;
  c.burst_count = burst;
  c.sel_x = 0;
  c.sel_y = 1;
  c.sel_z = 2;
  c.sel_w = 3;
  return c;
}

// A program from its CF records, indices set in list order.
inline Program program(std::vector<Cf> cfs) {
  Program p;
  p.cfs = std::move(cfs);
  for (std::size_t i = 0; i < p.cfs.size(); ++i) p.cfs[i].index = std::uint32_t(i);
  return p;
}

inline std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const std::string& s : v) out += s + "\n";
  return out;
}

// Temporary file that is removed when the object goes.
struct TempFile {
  std::filesystem::path path;
  explicit TempFile(const std::string& suffix) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zorv-glsl-XXXXXX").string();
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back(0);
    const int fd = mkstemp(buf.data());
    if (fd >= 0) close(fd);
    std::filesystem::path base(buf.data());
    path = base.string() + suffix;
    std::filesystem::rename(base, path);
  }
  ~TempFile() {
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
};

// spirv-val over a module; returns its exit status (0 = valid).
inline int spirv_val(const std::vector<std::uint32_t>& words) {
  TempFile f(".spv");
  {
    std::ofstream o(f.path, std::ios::binary);
    o.write(reinterpret_cast<const char*>(words.data()), std::streamsize(words.size() * 4));
  }
  const std::string cmd = "spirv-val --target-env vulkan1.1 '" + f.path.string() + "' 2>&1";
  return std::system(cmd.c_str());
}

// Every translated shader of the tests: compiles, is SPIR-V 1.3, validates.
inline void expect_valid(const GlslResult& r, Stage stage) {
  ASSERT_TRUE(r.errors.empty()) << joined(r.errors);
  std::string error;
  const std::vector<std::uint32_t> words = compile_glsl(r.glsl, stage, "test", false, &error);
  ASSERT_FALSE(words.empty()) << error << "\n" << r.glsl;
  ASSERT_GE(words.size(), 5u);
  EXPECT_EQ(words[0], 0x07230203u);
  EXPECT_EQ(words[1], 0x00010300u);
  EXPECT_EQ(spirv_val(words), 0) << r.glsl;
}

// emit_glsl, and every shader it translates goes through expect_valid.
inline GlslResult emit(const Shader& s, const Program& p, const Locations& loc = {}) {
  GlslResult r = emit_glsl(s, p, loc);
  if (r.errors.empty()) expect_valid(r, s.stage);
  return r;
}

}  // namespace zorv::glsl_test
