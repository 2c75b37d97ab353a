/*
 * Translates one decoded Latte shader into GLSL 4.50 text, with a short plain-text list of the
 * uniform buffers, samplers and vertex inputs it uses. emit_glsl refuses settings it cannot
 * express, then a single-use Emitter checks the control flow, walks the instructions in order and
 * appends statements to the body text. That walk also records which registers, buffer rows, slots
 * and outputs were named, so the declarations and the start of main are built after it, although
 * they stand before the body in the result. Registers are ivec4 bit patterns throughout, and float
 * operations convert on the way in and out. Problems are collected as messages, and one message is
 * enough for the result to carry errors and no text.
 */
#include "latte/glsl.h"

// g++ 12 reports a false -Wrestrict inside std::string's operator+ (literal
// + temporary) once inlined; the code builds its texts that way throughout.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic ignored "-Wrestrict"
#endif

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <set>

namespace zorv::latte {

// Formats into a fixed buffer. vsnprintf returns the length it wanted, which can exceed the
// buffer, so the length is capped and a longer text is cut to 1023 characters. A formatting
// failure gives an empty string.
std::string fmt(const char* format, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, format);
  const int n = std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  if (n < 0) return {};
  return std::string(buf, std::min<std::size_t>(std::size_t(n), sizeof buf - 1));
}

namespace {

using u32 = std::uint32_t;
using Locations = std::map<u32, u32>;

// Channel letters by number. The index must be 0 to 3, so callers either mask the field with 3 or
// test it first.
constexpr char kChan[] = "xyzw";
// Names of the temporaries that hold one group's results, indexed by ALU unit: four vector units,
// then the fifth unit at index 4.
constexpr const char* kUnitName[5] = {"rx", "ry", "rz", "rw", "rt"};
// Text that fres appends for the output modifier, indexed by its two-bit code. Code 0 changes
// nothing.
constexpr const char* kOmod[4] = {"", " * 2.0", " * 4.0", " * 0.5"};
// Bounds the error list. Later messages are dropped, and body stops its walk once the list is
// full.
constexpr std::size_t kMaxErrors = 8;
// The highest location the GLSL compiler lets a shader declare (it keeps
// 4095 for itself). A GS ring fetch's 16-bit byte offset reaches item 4095.
constexpr std::uint32_t kLastLocation = 4094;

// OP2 opcodes.
enum : std::uint16_t {
  ADD = 0, MUL = 1, MUL_IEEE = 2, MAX = 3, MIN = 4, MAX_DX10 = 5, MIN_DX10 = 6,
  SETE = 8, SETGT = 9, SETGE = 10, SETNE = 11,
  SETE_DX10 = 12, SETGT_DX10 = 13, SETGE_DX10 = 14, SETNE_DX10 = 15,
  FRACT = 16, TRUNC = 17, CEIL = 18, RNDNE = 19, FLOOR = 20, MOV = 25, NOP = 26,
  PRED_SETGT_UINT = 30, PRED_SETGE_UINT = 31,
  PRED_SETE = 32, PRED_SETGT = 33, PRED_SETGE = 34, PRED_SETNE = 35,
  KILLE = 44, KILLGT = 45, KILLGE = 46, KILLNE = 47,
  AND_INT = 48, OR_INT = 49, XOR_INT = 50, NOT_INT = 51, ADD_INT = 52, SUB_INT = 53,
  MAX_INT = 54, MIN_INT = 55, MAX_UINT = 56, MIN_UINT = 57,
  SETE_INT = 58, SETGT_INT = 59, SETGE_INT = 60, SETNE_INT = 61, SETGT_UINT = 62, SETGE_UINT = 63,
  KILLGT_UINT = 64, KILLGE_UINT = 65,
  PRED_SETE_INT = 66, PRED_SETGT_INT = 67, PRED_SETGE_INT = 68, PRED_SETNE_INT = 69,
  KILLE_INT = 70, KILLGT_INT = 71, KILLGE_INT = 72, KILLNE_INT = 73,
  DOT4 = 80, DOT4_IEEE = 81, CUBE = 82, MAX4 = 83,
  EXP_IEEE = 97, LOG_IEEE = 99, RECIP_IEEE = 102, RECIPSQRT_IEEE = 105, SQRT_IEEE = 106,
  FLT_TO_INT = 107, INT_TO_FLT = 108, UINT_TO_FLT = 109, SIN = 110, COS = 111,
  ASHR_INT = 112, LSHR_INT = 113, LSHL_INT = 114, MULLO_INT = 115, MULLO_UINT = 117,
  FLT_TO_UINT = 121,
};
// OP3 opcodes.
enum : std::uint16_t {
  // These numbers overlap the OP2 ones: 16 is MULADD here and FRACT there. An opcode therefore
  // means something only together with the instruction's op3 flag, which has to be tested first.
  MULADD = 16, MULADD_M2 = 17, MULADD_M4 = 18, MULADD_D2 = 19,
  MULADD_IEEE = 20, MULADD_IEEE_M2 = 21, MULADD_IEEE_M4 = 22, MULADD_IEEE_D2 = 23,
  CNDE = 24, CNDGT = 25, CNDGE = 26, CNDE_INT = 28, CNDGT_INT = 29, CNDGE_INT = 30,
};
// Fetch instructions.
enum : std::uint8_t {
  VTX_FETCH = 0, SAMPLE = 16, SAMPLE_L = 17, SAMPLE_LB = 18, SAMPLE_LZ = 19, SAMPLE_C = 24,
  SAMPLE_C_LZ = 27,
};

// Register word numbers within a stage's block.
constexpr std::size_t kVsNumOutId = 3, kVsOutId = 4, kVsNumSemantic = 16, kVsSemantic = 17;
constexpr std::size_t kPsInControl0 = 2, kPsInControl1 = 3, kPsNumInput = 4, kPsInput = 5;
constexpr std::size_t kGsPrimType = 1, kGsItemSize = 5, kGsNumOutId = 7, kGsOutId = 8;

// A word beyond the stage's register block reads as 0, so callers can index with counts taken from
// the shader without a check of their own.
u32 reg_word(const Shader& s, std::size_t i) { return i < s.regs.size() ? s.regs[i] : 0; }

const char* stage_name(Stage s) {
  switch (s) {
    case Stage::vertex: return "vertex";
    case Stage::pixel: return "pixel";
    case Stage::geometry: return "geometry";
  }
  return "unknown";
}

// An instruction without a known name is shown by its number, so an error message can still
// identify it.
std::string cf_name(const Cf& cf) {
  const char* n = cf.name();
  return n ? n : fmt("CF_INST_%u", unsigned(cf.op));
}

std::string alu_name(const AluInst& inst) {
  const char* n = inst.name();
  return n ? n : fmt("%s_%u", inst.op3 ? "OP3" : "OP2", unsigned(inst.opcode));
}

std::string tex_name(const TexFetch& t) {
  const char* n = t.name();
  return n ? n : fmt("FETCH_%u", unsigned(t.inst));
}

// Container names go into GLSL comments: printable ASCII without backslash
// (a trailing backslash would splice the next line into the comment), at
// most 64 characters.
std::string comment_text(const std::string& name) {
  std::string out;
  for (char ch : name) {
    if (out.size() >= 64) break;
    const unsigned char c = static_cast<unsigned char>(ch);
    // Each replaced byte becomes one question mark. A newline in a name would otherwise end the
    // GLSL comment and leave the rest of the name standing as code.
    out += (c >= 0x20 && c < 0x7F && c != '\\') ? ch : '?';
  }
  return out;
}

// An int literal for a 32-bit pattern.
std::string int_lit(u32 value) {
  // GLSL reads a negative number as a minus sign applied to a positive literal, and 2147483648
  // does not fit an int. The smallest int is therefore written as a bracketed subtraction.
  if (value == 0x80000000u) return "(-2147483647 - 1)";
  const std::int32_t s = static_cast<std::int32_t>(value);
  if (s >= -9 && s <= 9) return std::to_string(s);
  // GLSL takes a hexadecimal literal as a bit pattern, so -10 can be written as 0xFFFFFFF6 and
  // stays an int.
  return fmt("0x%X", value);
}

// A float literal for a 32-bit pattern; never depends on the locale.
std::string float_lit(u32 bits) {
  float x;
  std::memcpy(&x, &bits, sizeof x);
  // Infinities and NaNs have no decimal literal, and a denormal literal may be flushed to zero by
  // the GLSL compiler, so these values are written by their bits. Zero is let through to the
  // decimal path.
  if (!std::isfinite(x) || (x != 0.0f && std::fabs(x) < std::numeric_limits<float>::min()))
    return fmt("intBitsToFloat(%d)", static_cast<int>(static_cast<std::int32_t>(bits)));
  char buf[64];
  // Nine significant digits are enough to give back the same single-precision value when the
  // literal is read again.
  const auto r = std::to_chars(buf, buf + sizeof buf, static_cast<double>(x),
                               std::chars_format::general, 9);
  std::string s(buf, r.ptr);
  // General format can yield a bare integer: 0x3F800000 becomes "1", which GLSL would type as int,
  // so it is completed to "1.0". A text with an exponent is already a float literal.
  if (s.find('.') == std::string::npos && s.find('e') == std::string::npos) s += ".0";
  return s;
}

// Type 1 takes the default branch. emit_tex reports an error for types other than 0, 1, 4 and 6,
// so no other type reaches a finished shader.
const char* sampler_glsl_type(u32 type) {
  switch (type) {
    case 0: return "sampler1D";
    case 4: return "samplerCube";
    case 6: return "sampler2DShadow";
    default: return "sampler2D";
  }
}

// Helpers placed in every translated shader. cube_dir reverses cube_op once the shader has divided
// by the major axis and added 1.5. The direction (2, 1, 0) gives tc -1, sc 0, axis 4, face 0; then
// s is 1.5 and t is 1.25, and cube_dir returns (1, 0.5, 0), the same direction. Adding 0.5 to the
// face before the cast rounds it, so a slightly inexact face number still selects the right side.
const char kSupport[] =
    "// Latte MUL / MULADD / DOT4 (non-IEEE): 0 * anything = 0\n"
    "float mul_l(float a, float b) {\n"
    "    return (a == 0.0 || b == 0.0) ? 0.0 : a * b;\n"
    "}\n"
    "float dot4_l(vec4 a, vec4 b) {\n"
    "    return mul_l(a.x, b.x) + mul_l(a.y, b.y) + mul_l(a.z, b.z) + mul_l(a.w, b.w);\n"
    "}\n"
    "// CUBE: (tc, sc, 2 * major axis, face) of a direction, and the direction back from "
    "(s, t, face), s/t in [1, 2]\n"
    "vec4 cube_op(vec3 v) {\n"
    "    vec3 a = abs(v);\n"
    "    if (a.z >= a.x && a.z >= a.y)\n"
    "        return vec4(-v.y, v.z < 0.0 ? -v.x : v.x, 2.0 * v.z, v.z < 0.0 ? 5.0 : 4.0);\n"
    "    if (a.y >= a.x)\n"
    "        return vec4(v.y < 0.0 ? -v.z : v.z, v.x, 2.0 * v.y, v.y < 0.0 ? 3.0 : 2.0);\n"
    "    return vec4(-v.y, v.x < 0.0 ? v.z : -v.z, 2.0 * v.x, v.x < 0.0 ? 1.0 : 0.0);\n"
    "}\n"
    "vec3 cube_dir(vec3 c) {\n"
    "    float u = (c.x - 1.5) * 2.0;\n"
    "    float v = (c.y - 1.5) * 2.0;\n"
    "    int face = int(c.z + 0.5);\n"
    "    if (face == 0) return vec3(1.0, -v, -u);\n"
    "    if (face == 1) return vec3(-1.0, -v, u);\n"
    "    if (face == 2) return vec3(u, 1.0, v);\n"
    "    if (face == 3) return vec3(u, -1.0, -v);\n"
    "    if (face == 4) return vec3(u, -v, 1.0);\n"
    "    return vec3(-u, -v, -1.0);\n"
    "}\n";

// The function and reference value are push constants, so one translated shader serves every
// alpha-test setting. The numbering matches VkCompareOp, with 7 (always) covered by the default.
// The text names pc, so it must follow the push constant block.
const char kAlphaPass[] =
    "bool alpha_pass(float a) {\n"
    "    switch (pc.alpha_func) {\n"
    "    case 0u: return false;\n"
    "    case 1u: return a < pc.alpha_ref;\n"
    "    case 2u: return a == pc.alpha_ref;\n"
    "    case 3u: return a <= pc.alpha_ref;\n"
    "    case 4u: return a > pc.alpha_ref;\n"
    "    case 5u: return a != pc.alpha_ref;\n"
    "    case 6u: return a >= pc.alpha_ref;\n"
    "    default: return true;\n"
    "    }\n"
    "}\n";

// Holds the state of one translation. The walk in body fills the sets and counters, and
// declarations, main_text and meta_text read them afterwards. Nothing is ever reset, so an object
// is good for one call of run. The shader, program and location map are held by reference and must
// outlive it.
class Emitter {
 public:
  Emitter(const Shader& s, const Program& p, const Locations& l)
      : shader(s), program(p), locations(l) {}

  GlslResult run();

 private:
  const Shader& shader;
  const Program& program;
  const Locations& locations;
  std::vector<std::string> errors;
  std::string text;
  // Starts at 1 because the collected text is placed inside the braces of main.
  int indent = 1;
  // Stack depth before each control-flow instruction, with one extra entry for the end of the
  // program, since a jump may target the position just past the last instruction.
  std::vector<int> depth_at;
  // Deepest stack level reached; main declares the masks m0 up to this number.
  int max_depth = 0;
  // Numbers of the general registers the code names, filled by gpr. main declares exactly these.
  std::set<int> regs;
  // Rows needed per uniform-buffer slot, as the maximum over all uses. It becomes the array length
  // in the declaration.
  std::map<int, u32> ubo_rows;
  std::map<int, u32> sampler_types;
  std::set<u32> attributes;
  std::set<u32> color_outputs;
  bool alpha_test = false;
  // Counts the loops open at the current point of the walk. More than one is refused, and vertex
  // emits are refused while it is not zero.
  int loop_nesting = 0;
  std::set<u32> es_inputs;
  // Ring items a vertex shader writes. If there are any, the shader feeds a geometry shader, and
  // it then gets neither position, point size nor parameter outputs.
  std::set<u32> es_outputs;
  // One more than the highest ring row written by the geometry shader itself. copy_rows is the
  // same measure for the rows one vertex reads in the copy shader.
  u32 gsr_rows = 0;
  u32 copy_rows = 0;
  // Counts emit instructions, not emitted vertices. Because emits inside a loop are refused, each
  // one runs at most once and the count is a valid max_vertices.
  u32 gs_vertices = 0;
  std::string copy_text;
  // Stack depth of the current loop's own mask, the one level at which ALU_BREAK is accepted.
  int loop_level = 0;

  bool vertex() const { return shader.stage == Stage::vertex; }
  bool pixel() const { return shader.stage == Stage::pixel; }
  bool geometry() const { return shader.stage == Stage::geometry; }

  void error(std::string msg) {
    if (errors.size() < kMaxErrors) errors.push_back(std::move(msg));
  }
  void line(const std::string& s) {
    text.append(std::size_t(std::max(indent, 0)) * 4, ' ');
    text += s;
    text += '\n';
  }
  // Name of the execution mask at stack depth d. The hardware's mask stack becomes one bool
  // variable per level, and the level is known while translating.
  std::string m(int d) const { return "m" + std::to_string(d); }
  // Varying location of a semantic; a semantic the map lacks refuses the
  // shader (the builder's map always holds every semantic it found).
  bool location(u32 semantic, u32& out) {
    const auto it = locations.find(semantic);
    if (it == locations.end()) {
      std::string msg = fmt("varying semantic %u has no location", semantic);
      // The same semantic can be looked up for a declaration and again for an assignment, so an
      // identical message is recorded once instead of using up the error limit.
      if (std::find(errors.begin(), errors.end(), msg) == errors.end()) error(std::move(msg));
      return false;
    }
    out = it->second;
    return true;
  }

  void check_structure();
  void body();
  std::string declarations();
  std::string main_text();
  std::string meta_text() const;

  // ALU clauses.
  std::string gpr(int n) {
    // Naming a register also registers it for declaration. Code that spells out a register name
    // without this call would use an undeclared variable.
    regs.insert(n);
    return "R" + std::to_string(n);
  }
  void emit_alu_clause(const Cf& cf, int depth);
  void emit_group(const AluGroup& group, const Cf& cf);
  std::string alu_value(const AluInst& inst, const AluGroup& group, const Cf& cf,
                        std::vector<std::string>& pre);
  std::string src_bits(const AluInst& inst, int i, const AluGroup& group, const Cf& cf);
  std::string src_f(const AluInst& inst, int i, const AluGroup& group, const Cf& cf);
  std::string src_i(const AluInst& inst, int i, const AluGroup& group, const Cf& cf);
  std::string src_u(const AluInst& inst, int i, const AluGroup& group, const Cf& cf) {
    return "uint(" + src_i(inst, i, group, cf) + ")";
  }
  std::string kcache(const Cf& cf, int k, int index);
  std::string fres(const AluInst& inst, const std::string& value) const;
  std::string ires(const AluInst& inst, const Cf& cf, const std::string& value);

  // Fetches, exports, rings, emits.
  void emit_tex(const TexFetch& t, const Cf& cf);
  std::string coord_comp(const TexFetch& t, int i);
  void write_fetched(int dst, std::array<std::uint8_t, 4> sel, const std::string& value);
  void emit_vtx(const VtxFetch& v, const Cf& cf);
  void emit_export(const Cf& cf, int d);
  std::string export_value(const Cf& cf, u32 n);
  void emit_mem_ring(const Cf& cf, int d);
  void emit_gs(const Cf& cf, int d);
  std::string param_outputs();
  std::string copy_function();
};

// --- CF structure and walk -------------------------------------------------

void Emitter::check_structure() {
  // Follows the instructions in stored order, as if no jump were taken, and notes the stack depth
  // and innermost loop before each one. A second pass compares every JUMP and ELSE with these
  // notes. body relies on the result: it also walks straight through and would produce wrong masks
  // for unbalanced code.
  const std::size_t n = program.cfs.size();
  if (n == 0) return;
  depth_at.assign(n + 1, 0);
  // Gives the innermost loop at each position a number of its own, 0 outside loops, so that two
  // loops at the same depth can still be told apart.
  std::vector<int> loop_id(n + 1, 0);
  std::vector<int> loops;
  int next_loop = 1;
  int D = 0;
  for (std::size_t j = 0; j < n; ++j) {
    const Cf& c = program.cfs[j];
    // Recorded before the instruction takes effect, since that is the state in which a jump to it
    // arrives.
    depth_at[j] = D;
    loop_id[j] = loops.empty() ? 0 : loops.back();
    switch (c.op) {
      case cf_op::LOOP_START_DX10:
        ++D;
        loops.push_back(next_loop++);
        break;
      case cf_op::PUSH:
      case cf_op::ALU_PUSH_BEFORE: ++D; break;
      case cf_op::POP: D -= c.pop_count; break;
      case cf_op::ALU_POP_AFTER: D -= 1; break;
      case cf_op::ALU_POP2_AFTER: D -= 2; break;
      case cf_op::LOOP_END:
        if (loops.empty())
          error(fmt("CF %zu: LOOP_END without a loop", j));
        else
          loops.pop_back();
        D -= 1;
        break;
      default: break;
    }
    if (D < 0) error(fmt("CF %zu: stack underflow", j));
    max_depth = std::max(max_depth, D);
  }
  depth_at[n] = D;
  loop_id[n] = loops.empty() ? 0 : loops.back();
  for (std::size_t j = 0; j < n; ++j) {
    const Cf& c = program.cfs[j];
    if (c.op != cf_op::JUMP && c.op != cf_op::ELSE) continue;
    const u32 t = c.addr;
    // A target equal to the instruction count is legal and means the end of the program; both
    // tables have an entry for it.
    if (t > n) {
      error(fmt("CF %zu: jump target %u outside the program", j, t));
      continue;
    }
    if (t <= j) error(fmt("CF %zu: backward jump to %u", j, t));
    // A jump pops its own count on the way. A JUMP at depth 1 that pops 1 must land where the
    // straight walk is at depth 0; otherwise the masks after the target would differ between the
    // two ways of getting there.
    const int expect = depth_at[j] - c.pop_count;
    if (depth_at[t] != expect)
      error(fmt("CF %zu: %s to %u expects stack depth %d, sequential path has %d", j,
                cf_name(c).c_str(), t, expect, depth_at[t]));
    // Entering or leaving a loop by a jump cannot be expressed by masks in straight-line text, so
    // both ends must lie in the same loop.
    if (loop_id[j] != loop_id[t]) error(fmt("CF %zu: jump crosses a loop boundary", j));
  }
  // Reported only when nothing else was, because an earlier structural error usually upsets the
  // final depth as well.
  if (D != 0 && errors.empty()) error(fmt("program ends at stack depth %d", D));
}

void Emitter::body() {
  // Tracks the stack depth during translation. It selects which mask variable guards the code
  // being written, so a pop needs no statement of its own.
  int d = 0;
  for (const Cf& c : program.cfs) {
    const u32 idx = c.index;
    switch (c.op) {
      // A jump writes nothing. The clauses it would skip are still written, each guarded by a mask
      // that is false for an invocation that would have jumped.
      case cf_op::NOP:
      case cf_op::JUMP: break;
      case cf_op::PUSH:
        // The new level starts as a copy, so conditions inside it narrow the copy and leave the
        // outer mask intact for the pop.
        line(m(d + 1) + " = " + m(d) + ";");
        ++d;
        break;
      case cf_op::ELSE:
        if (d < 1) error(fmt("CF %u: ELSE at depth 0", idx));
        // Turns the mask around within the outer one. With the outer mask true and the inner false
        // the result is true; with the outer false it stays false, so a disabled invocation is not
        // woken up.
        line(fmt("%s = %s && !%s;  // CF %u ELSE", m(d).c_str(), m(d - 1).c_str(), m(d).c_str(),
                 idx));
        break;
      case cf_op::POP: d -= c.pop_count; break;
      case cf_op::LOOP_START_DX10:
        if (loop_nesting != 0) error(fmt("CF %u: nested loop", idx));
        // The loop gets a mask level of its own, so a break can clear it without disturbing the
        // code after the loop.
        line(m(d + 1) + " = " + m(d) + ";");
        ++loop_nesting;
        loop_level = d + 1;
        // The limit of 4096 passes guarantees that the generated loop ends even if its condition
        // never turns false.
        line(fmt("for (int it = 0; it < 4096 && %s; ++it) {  // CF %u LOOP_START_DX10",
                 m(d + 1).c_str(), idx));
        ++indent;
        ++d;
        break;
      case cf_op::LOOP_END:
        --indent;
        line("}");
        --d;
        --loop_nesting;
        break;
      case cf_op::ALU: emit_alu_clause(c, d); break;
      case cf_op::ALU_PUSH_BEFORE:
        // The push must be written before the clause, because a predicate in the clause has to
        // narrow the new level and not the outer one.
        line(m(d + 1) + " = " + m(d) + ";");
        ++d;
        emit_alu_clause(c, d);
        break;
      case cf_op::ALU_POP_AFTER:
        // The clause still runs under the inner mask; the depth drops only for what follows.
        emit_alu_clause(c, d);
        d -= 1;
        break;
      case cf_op::ALU_POP2_AFTER:
        emit_alu_clause(c, d);
        d -= 2;
        break;
      case cf_op::ALU_ELSE_AFTER:
        // Like ELSE, it needs the mask of the depth below.
        if (d < 1) error(fmt("CF %u: ALU_ELSE_AFTER at depth 0", idx));
        emit_alu_clause(c, d);
        line(fmt("%s = %s && !%s;", m(d).c_str(), m(d - 1).c_str(), m(d).c_str()));
        break;
      case cf_op::ALU_BREAK:
        emit_alu_clause(c, d);
        // At the loop's own level a false mask means that the invocation is done with the loop. At
        // a deeper level it could just mean that an inner condition failed, and breaking there
        // would end the loop too early.
        if (loop_nesting == 0 || d != loop_level)
          error(fmt("CF %u: ALU_BREAK outside its loop level", idx));
        line("if (!" + m(d) + ") break;");
        break;
      case cf_op::TEX:
      case cf_op::VTX:
      case cf_op::VTX_TC:
        line(fmt("if (%s) {  // CF %u %s", m(d).c_str(), idx, cf_name(c).c_str()));
        ++indent;
        for (const TexFetch& t : c.tex) emit_tex(t, c);
        for (const VtxFetch& v : c.vtx) emit_vtx(v, c);
        --indent;
        line("}");
        break;
      case cf_op::CALL_FS: {
        if (!vertex()) error(fmt("CF %u: CALL_FS outside a vertex shader", idx));
        // The call to the fetch shader is replaced by direct copies of the vertex attributes.
        // Entry i of the semantic table goes to register i + 1, as register 0 holds the vertex and
        // instance index. If entry 0 names semantic 5, the line is "R1 = ivec4(a5);".
        const u32 count = std::min<u32>(reg_word(shader, kVsNumSemantic), 32);
        for (u32 i = 0; i < count; ++i) {
          const u32 s = reg_word(shader, kVsSemantic + i) & 0xFF;
          // An unused entry is skipped but keeps its register number, so the entries after it do
          // not move up.
          if (s == 255) continue;
          if (s > 31) error(fmt("attribute semantic %u", s));
          attributes.insert(s);
          line(fmt("%s = ivec4(a%u);", gpr(int(i) + 1).c_str(), s));
        }
        break;
      }
      case cf_op::EMIT_VERTEX:
      case cf_op::EMIT_CUT_VERTEX:
      case cf_op::CUT_VERTEX: emit_gs(c, d); break;
      case cf_op::MEM_RING: emit_mem_ring(c, d); break;
      case cf_op::EXPORT:
      case cf_op::EXPORT_DONE: emit_export(c, d); break;
      default: error(fmt("CF %u: unsupported %s", idx, cf_name(c).c_str())); break;
    }
    // With the error list full no text can result, so the rest of the program is not walked.
    if (errors.size() >= kMaxErrors) break;
  }
}

// --- ALU clauses -------------------------------------------------------------

void Emitter::emit_alu_clause(const Cf& cf, int depth) {
  // A predicate must not change the mask in the middle of its clause, since the following groups
  // still run under the mask the clause began with. It is kept in exec_next and stored at the end.
  // The store lies inside the test of the old mask, so it can narrow that mask but never widen it.
  bool updates_mask = false;
  for (const AluGroup& g : cf.groups)
    for (const AluInst& a : g.insts) updates_mask = updates_mask || a.update_exec_mask;
  line(fmt("if (%s) {  // CF %u %s", m(depth).c_str(), cf.index, cf_name(cf).c_str()));
  ++indent;
  if (updates_mask) line("bool exec_next = true;");
  for (const AluGroup& g : cf.groups) emit_group(g, cf);
  if (updates_mask) line(m(depth) + " = exec_next;");
  --indent;
  line("}");
}

void Emitter::emit_group(const AluGroup& group, const Cf& cf) {
  // The instructions of a group run at the same time and all read the values from before the
  // group. Results therefore go to temporaries first and registers are written last. A group that
  // moves R0.y to R0.x and R0.x to R0.y thus swaps them.
  std::array<const AluInst*, 5> slot{};
  std::array<std::string, 5> result;
  std::vector<std::string> pre;
  const AluInst* red = nullptr;
  for (const AluInst& a : group.insts) {
    if (a.unit < 5) slot[a.unit] = &a;
    if (is_reduction(a)) red = &a;
  }
  if (red) {
    // A reduction is a single operation spread over the four vector units, so all four must carry
    // the same opcode. The code below also dereferences all four slots, which is why it returns
    // when an error is present.
    for (int u = 0; u < 4; ++u)
      if (!slot[u] || slot[u]->op3 != red->op3 || slot[u]->opcode != red->opcode)
        error(fmt("CF %u: %s does not fill all vector slots", cf.index, alu_name(*red).c_str()));
    if (!errors.empty()) return;
    auto F = [&](int u, int i) { return src_f(*slot[u], i, group, cf); };
    auto vec4_of = [&](int i) {
      return "vec4(" + F(0, i) + ", " + F(1, i) + ", " + F(2, i) + ", " + F(3, i) + ")";
    };
    switch (red->opcode) {
      case CUBE:
        // The direction is taken from the first operands of the units: x from unit z, y from unit
        // w and z from unit x.
        pre.push_back("vec4 red = cube_op(vec3(" + F(2, 0) + ", " + F(3, 0) + ", " + F(0, 0) +
                      "));");
        break;
      case DOT4_IEEE: pre.push_back("float red = dot(" + vec4_of(0) + ", " + vec4_of(1) + ");"); break;
      case DOT4: pre.push_back("float red = dot4_l(" + vec4_of(0) + ", " + vec4_of(1) + ");"); break;
      default:
        error(fmt("CF %u: unsupported reduction %s", cf.index, alu_name(*red).c_str()));
        break;
    }
    // All four units receive the common value, or their channel of it for CUBE, but each applies
    // its own output modifier and clamp.
    for (int u = 0; u < 4; ++u)
      result[u] = fres(*slot[u], red->opcode == CUBE ? std::string("red.") + kChan[u] : "red");
  }
  for (const AluInst& a : group.insts) {
    if (a.unit >= 5) continue;
    // The vector units already have the reduction's result. The fifth unit may run an unrelated
    // instruction beside it and is still translated.
    if (red && a.unit < 4) continue;
    // The op3 test matters, since opcode 26 is NOP in OP2 but CNDGE in OP3.
    if (!a.op3 && a.opcode == NOP) continue;
    result[a.unit] = alu_value(a, group, cf, pre);
  }
  // Each group gets its own block, so the temporaries can be declared again under the same names
  // in the next group.
  line("{");
  ++indent;
  // Predicates and kills come before any register write, so their conditions read the values from
  // before the group.
  for (const std::string& s : pre) line(s);
  for (int u = 0; u < 5; ++u)
    if (!result[u].empty()) line(fmt("int %s = %s;", kUnitName[u], result[u].c_str()));
  for (int u = 0; u < 5; ++u) {
    const AluInst* a = slot[u];
    // An instruction with its write mask off leaves the register alone, but its result still
    // reaches PV or PS below.
    if (!a || result[u].empty() || !a->write_mask) continue;
    if (a->dst_rel) error(fmt("CF %u: relative destination", cf.index));
    line(fmt("%s.%c = %s;", gpr(a->dst_gpr).c_str(), kChan[a->dst_chan & 3], kUnitName[u]));
  }
  // Updated last, so operands in this group have seen the previous group's results. A unit without
  // a result keeps its old PV channel.
  for (int u = 0; u < 4; ++u)
    if (!result[u].empty()) line(fmt("PV.%c = %s;", kChan[u], kUnitName[u]));
  if (!result[4].empty()) line("PS = rt;");
  --indent;
  line("}");
}

std::string Emitter::kcache(const Cf& cf, int k, int index) {
  const KCache& kc = cf.kcache[std::size_t(k & 1)];
  if (kc.mode == 0) error(fmt("CF %u: KC%d read without a locked bank", cf.index, k));
  if (kc.mode == 3) error(fmt("CF %u: KCACHE loop-index mode", cf.index));
  // A bank address counts blocks of 16 rows. With address 2 and source select 133, the index is 5
  // and the row is 37, so the buffer is declared with at least 38 rows.
  const u32 row = u32(kc.addr) * 16 + u32(index);
  u32& rows = ubo_rows[kc.bank];
  rows = std::max(rows, row + 1);
  return fmt("ub%u.d[%u]", unsigned(kc.bank), row);
}

// Gives an operand as an int expression holding its 32 bits, with no modifiers applied. Selects 0
// to 127 are registers, 128 to 159 and 160 to 191 the two constant banks, and the handled values
// from 248 up are inline constants, literals or previous results.
std::string Emitter::src_bits(const AluInst& inst, int i, const AluGroup& group, const Cf& cf) {
  const AluSrc& s = inst.src[std::size_t(i)];
  if (s.rel) error(fmt("CF %u: relative source addressing", cf.index));
  const char letter = kChan[s.chan & 3];
  const unsigned sel = s.sel;
  if (sel <= 127) return gpr(int(sel)) + "." + letter;
  if (sel <= 159) return kcache(cf, 0, int(sel - 128)) + "." + letter;
  if (sel <= 191) return kcache(cf, 1, int(sel - 160)) + "." + letter;
  switch (sel) {
    // Constants are given as bit patterns: 249 is 1.0 and 252 is 0.5 as floats, while 250 and 251
    // are the integers 1 and -1.
    case 248: return "0";
    case 249: return "0x3F800000";
    case 250: return "1";
    case 251: return "-1";
    case 252: return "0x3F000000";
    case 253: return int_lit(group.literals[s.chan & 3]);
    case 254: return std::string("PV.") + letter;
    case 255: return "PS";
    default: break;
  }
  error(fmt("CF %u: unsupported source select %u", cf.index, sel));
  // The error already rules out a result; the placeholder lets the walk go on and collect further
  // messages.
  return "0";
}

std::string Emitter::src_f(const AluInst& inst, int i, const AluGroup& group, const Cf& cf) {
  const AluSrc& s = inst.src[std::size_t(i)];
  std::string t;
  // Constants with a plain float form are written directly, which keeps the text readable.
  // Everything else is taken as bits and reinterpreted.
  switch (s.sel) {
    case 248: t = "0.0"; break;
    case 249: t = "1.0"; break;
    case 252: t = "0.5"; break;
    case 253: t = float_lit(group.literals[s.chan & 3]); break;
    default: t = "intBitsToFloat(" + src_bits(inst, i, group, cf) + ")"; break;
  }
  // The absolute value comes before the negation, so an operand with both flags yields -|x|.
  if (s.abs) t = "abs(" + t + ")";
  // Parenthesised, so that a negative literal never reads "--0.5".
  if (s.neg) t = "-(" + t + ")";
  return t;
}

std::string Emitter::src_i(const AluInst& inst, int i, const AluGroup& group, const Cf& cf) {
  const AluSrc& s = inst.src[std::size_t(i)];
  if (s.neg || s.abs)
    error(fmt("CF %u: neg/abs on an integer operand of %s", cf.index, alu_name(inst).c_str()));
  return src_bits(inst, i, group, cf);
}

std::string Emitter::fres(const AluInst& inst, const std::string& value) const {
  std::string t = value;
  // The multiplier is applied before the clamp. A value of 0.75 with " * 2.0" becomes 1.5 and then
  // 1.0; clamping first would leave 1.5.
  if (inst.omod != 0) t = "(" + t + ")" + kOmod[inst.omod & 3];
  if (inst.clamp) t = "clamp(" + t + ", 0.0, 1.0)";
  // Registers hold bit patterns, so each float result is turned back into an int here.
  return "floatBitsToInt(" + t + ")";
}

std::string Emitter::ires(const AluInst& inst, const Cf& cf, const std::string& value) {
  if (inst.omod != 0 || inst.clamp)
    error(fmt("CF %u: omod/clamp on integer %s", cf.index, alu_name(inst).c_str()));
  return value;
}

// Returns one instruction's result as a GLSL int expression. Anything that must be a statement,
// such as a predicate or a kill, is appended to pre, which emit_group writes ahead of the results.
std::string Emitter::alu_value(const AluInst& inst, const AluGroup& group, const Cf& cf,
                               std::vector<std::string>& pre) {
  // Operand texts are names, literals, calls, bracketed terms or a minus sign in front of one, so
  // they can be joined by operators without further brackets.
  auto F = [&](int i) { return src_f(inst, i, group, cf); };
  auto I = [&](int i) { return src_i(inst, i, group, cf); };
  auto B = [&](int i) { return src_bits(inst, i, group, cf); };
  auto U = [&](int i) { return src_u(inst, i, group, cf); };
  auto cmp_f = [&](const char* op) { return "(" + F(0) + " " + op + " " + F(1) + ")"; };
  auto cmp_i = [&](const char* op) { return "(" + I(0) + " " + op + " " + I(1) + ")"; };
  auto cmp_u = [&](const char* op) { return "(" + U(0) + " " + op + " " + U(1) + ")"; };
  auto cnd_select = [&](const std::string& cond) {
    // An unmodified select passes the operands' bits through, so integers and NaN patterns survive
    // unchanged. With a modifier on either choice or on the result, the value has to go through
    // float arithmetic.
    const bool modified = inst.omod != 0 || inst.clamp || inst.src[1].neg || inst.src[1].abs ||
                          inst.src[2].neg || inst.src[2].abs;
    if (modified) return fres(inst, cond + " ? " + F(1) + " : " + F(2));
    return cond + " ? " + B(1) + " : " + B(2);
  };
  // The result is 0.0 when the condition holds and 1.0 otherwise. The execution mask is touched
  // only if the instruction asks for it.
  auto pred_set = [&](const std::string& cond) {
    if (inst.update_exec_mask) pre.push_back("exec_next = " + cond + ";");
    return fres(inst, cond + " ? 0.0 : 1.0");
  };
  auto kill_if = [&](const std::string& cond) {
    if (!pixel()) error(fmt("CF %u: KILL outside a pixel shader", cf.index));
    // demote stops the pixel's output but lets the invocation run on as a helper, so neighbouring
    // pixels keep valid derivatives for their texture fetches.
    pre.push_back("if " + cond + " demote;");
    return fres(inst, cond + " ? 1.0 : 0.0");
  };
  auto fr = [&](const std::string& v) { return fres(inst, v); };
  auto ir = [&](const std::string& v) { return ires(inst, cf, v); };

  // OP3 is decided first because the two opcode ranges share numbers.
  if (inst.op3) {
    switch (inst.opcode) {
      case MULADD: return fr("mul_l(" + F(0) + ", " + F(1) + ") + " + F(2));
      case MULADD_M2: return fr("(mul_l(" + F(0) + ", " + F(1) + ") + " + F(2) + ") * 2.0");
      case MULADD_M4: return fr("(mul_l(" + F(0) + ", " + F(1) + ") + " + F(2) + ") * 4.0");
      case MULADD_D2: return fr("(mul_l(" + F(0) + ", " + F(1) + ") + " + F(2) + ") * 0.5");
      case MULADD_IEEE: return fr(F(0) + " * " + F(1) + " + " + F(2));
      case MULADD_IEEE_M2: return fr("(" + F(0) + " * " + F(1) + " + " + F(2) + ") * 2.0");
      case MULADD_IEEE_M4: return fr("(" + F(0) + " * " + F(1) + " + " + F(2) + ") * 4.0");
      case MULADD_IEEE_D2: return fr("(" + F(0) + " * " + F(1) + " + " + F(2) + ") * 0.5");
      case CNDE: return cnd_select("(" + F(0) + " == 0.0)");
      case CNDGT: return cnd_select("(" + F(0) + " > 0.0)");
      case CNDGE: return cnd_select("(" + F(0) + " >= 0.0)");
      case CNDE_INT: return cnd_select("(" + I(0) + " == 0)");
      case CNDGT_INT: return cnd_select("(" + I(0) + " > 0)");
      case CNDGE_INT: return cnd_select("(" + I(0) + " >= 0)");
      default:
        error(fmt("CF %u: unsupported OP3 %s", cf.index, alu_name(inst).c_str()));
        return "0";
    }
  }
  switch (inst.opcode) {
    case ADD: return fr(F(0) + " + " + F(1));
    case MUL: return fr("mul_l(" + F(0) + ", " + F(1) + ")");
    case MUL_IEEE: return fr(F(0) + " * " + F(1));
    case MAX:
    case MAX_DX10: return fr("max(" + F(0) + ", " + F(1) + ")");
    case MIN:
    case MIN_DX10: return fr("min(" + F(0) + ", " + F(1) + ")");
    case SETE: return fr(cmp_f("==") + " ? 1.0 : 0.0");
    case SETGT: return fr(cmp_f(">") + " ? 1.0 : 0.0");
    case SETGE: return fr(cmp_f(">=") + " ? 1.0 : 0.0");
    case SETNE: return fr(cmp_f("!=") + " ? 1.0 : 0.0");
    // The DX10 and integer comparisons give an all-ones or zero integer mask, unlike the float
    // comparisons above, which give 1.0 or 0.0.
    case SETE_DX10: return ir(cmp_f("==") + " ? -1 : 0");
    case SETGT_DX10: return ir(cmp_f(">") + " ? -1 : 0");
    case SETGE_DX10: return ir(cmp_f(">=") + " ? -1 : 0");
    case SETNE_DX10: return ir(cmp_f("!=") + " ? -1 : 0");
    case SETE_INT: return ir(cmp_i("==") + " ? -1 : 0");
    case SETGT_INT: return ir(cmp_i(">") + " ? -1 : 0");
    case SETGE_INT: return ir(cmp_i(">=") + " ? -1 : 0");
    case SETNE_INT: return ir(cmp_i("!=") + " ? -1 : 0");
    case SETGT_UINT: return ir(cmp_u(">") + " ? -1 : 0");
    case SETGE_UINT: return ir(cmp_u(">=") + " ? -1 : 0");
    case FRACT: return fr("fract(" + F(0) + ")");
    case TRUNC: return fr("trunc(" + F(0) + ")");
    case CEIL: return fr("ceil(" + F(0) + ")");
    case RNDNE: return fr("roundEven(" + F(0) + ")");
    case FLOOR: return fr("floor(" + F(0) + ")");
    case MOV:
      // A plain move copies bits, so it also carries integers faithfully. Only a modifier makes it
      // a float operation.
      if (inst.omod == 0 && !inst.clamp && !inst.src[0].neg && !inst.src[0].abs) return B(0);
      return fr(F(0));
    case PRED_SETE: return pred_set(cmp_f("=="));
    case PRED_SETGT: return pred_set(cmp_f(">"));
    case PRED_SETGE: return pred_set(cmp_f(">="));
    case PRED_SETNE: return pred_set(cmp_f("!="));
    case PRED_SETGT_UINT: return pred_set(cmp_u(">"));
    case PRED_SETGE_UINT: return pred_set(cmp_u(">="));
    case PRED_SETE_INT: return pred_set(cmp_i("=="));
    case PRED_SETGT_INT: return pred_set(cmp_i(">"));
    case PRED_SETGE_INT: return pred_set(cmp_i(">="));
    case PRED_SETNE_INT: return pred_set(cmp_i("!="));
    case KILLE: return kill_if(cmp_f("=="));
    case KILLGT: return kill_if(cmp_f(">"));
    case KILLGE: return kill_if(cmp_f(">="));
    case KILLNE: return kill_if(cmp_f("!="));
    case KILLGT_UINT: return kill_if(cmp_u(">"));
    case KILLGE_UINT: return kill_if(cmp_u(">="));
    case KILLE_INT: return kill_if(cmp_i("=="));
    case KILLGT_INT: return kill_if(cmp_i(">"));
    case KILLGE_INT: return kill_if(cmp_i(">="));
    case KILLNE_INT: return kill_if(cmp_i("!="));
    case AND_INT: return ir(I(0) + " & " + I(1));
    case OR_INT: return ir(I(0) + " | " + I(1));
    case XOR_INT: return ir(I(0) + " ^ " + I(1));
    case NOT_INT: return ir("~" + I(0));
    case ADD_INT: return ir(I(0) + " + " + I(1));
    case SUB_INT: return ir(I(0) + " - " + I(1));
    case MULLO_INT: return ir(I(0) + " * " + I(1));
    case MAX_INT: return ir("max(" + I(0) + ", " + I(1) + ")");
    case MIN_INT: return ir("min(" + I(0) + ", " + I(1) + ")");
    case MAX_UINT: return ir("int(max(" + U(0) + ", " + U(1) + "))");
    case MIN_UINT: return ir("int(min(" + U(0) + ", " + U(1) + "))");
    case MULLO_UINT: return ir("int(" + U(0) + " * " + U(1) + ")");
    // GLSL leaves a shift by 32 or more undefined, so the count is reduced to its low five bits. A
    // count of 33 shifts by 1.
    case ASHR_INT: return ir(I(0) + " >> (" + I(1) + " & 31)");
    case LSHL_INT: return ir(I(0) + " << (" + I(1) + " & 31)");
    // The shift is done on uint so that zeros come in from the left; the same operator on an int
    // would repeat the sign bit.
    case LSHR_INT: return ir("int(" + U(0) + " >> uint(" + I(1) + " & 31))");
    case FLT_TO_INT: return ir("int(" + F(0) + ")");
    case FLT_TO_UINT: return ir("int(uint(" + F(0) + "))");
    case INT_TO_FLT: return fr("float(" + I(0) + ")");
    case UINT_TO_FLT: return fr("float(" + U(0) + ")");
    case EXP_IEEE: return fr("exp2(" + F(0) + ")");
    case LOG_IEEE: return fr("log2(" + F(0) + ")");
    case RECIP_IEEE: return fr("1.0 / " + F(0));
    case RECIPSQRT_IEEE: return fr("inversesqrt(" + F(0) + ")");
    case SQRT_IEEE: return fr("sqrt(" + F(0) + ")");
    // The operand counts full turns and GLSL expects radians, so it is multiplied by two pi: 0.25
    // becomes about 1.5708 and the sine is 1.
    case SIN: return fr("sin(" + F(0) + " * 6.28318548)");
    case COS: return fr("cos(" + F(0) + " * 6.28318548)");
    default:
      error(fmt("CF %u: unsupported ALU %s", cf.index, alu_name(inst).c_str()));
      return "0";
  }
}

// --- Fetches ---------------------------------------------------------------

std::string Emitter::coord_comp(const TexFetch& t, int i) {
  const std::uint8_t sels[4] = {t.src_sel_x, t.src_sel_y, t.src_sel_z, t.src_sel_w};
  const std::uint8_t s = sels[i];
  if (s == 5) return "1.0";
  if (s > 3) return "0.0";  // 4 and 7 are 0; the reserved 6 reads the same
  return fmt("intBitsToFloat(%s.%c)", gpr(t.src_gpr).c_str(), kChan[s]);
}

void Emitter::write_fetched(int dst, std::array<std::uint8_t, 4> sel, const std::string& value) {
  line("{");
  ++indent;
  // The fetched value is held in f before any channel is written, because the destination may be
  // the very register that supplies the index.
  line("ivec4 f = " + value + ";");
  for (int c = 0; c < 4; ++c) {
    const std::uint8_t s = sel[std::size_t(c)];
    if (s == 7) continue;
    const std::string v = s <= 3 ? fmt("f.%c", kChan[s]) : s == 5 ? "0x3F800000" : "0";
    line(fmt("%s.%c = %s;", gpr(dst).c_str(), kChan[c], v.c_str()));
  }
  --indent;
  line("}");
}

void Emitter::emit_tex(const TexFetch& t, const Cf& cf) {
  const u32 idx = cf.index;
  if (t.src_rel || t.dst_rel) error(fmt("CF %u: relative TEX addressing", idx));
  if (t.lod_bias || t.offset_x || t.offset_y || t.offset_z)
    error(fmt("CF %u: TEX lod bias/offset", idx));
  // GLSL binds texture and sampler as one object here, named after the sampler slot, so the two
  // numbers must agree.
  if (t.resource_id != t.sampler_id)
    error(fmt("CF %u: TEX resource %u != sampler %u", idx, unsigned(t.resource_id),
              unsigned(t.sampler_id)));
  // The instruction does not tell the texture's dimension; the shader's own sampler table does.
  // Without an entry for the slot there is no GLSL type to declare.
  const SamplerVar* var = nullptr;
  for (const SamplerVar& v : shader.sampler_vars)
    if (v.location == t.sampler_id) var = &v;
  if (!var) {
    error(fmt("CF %u: no sampler var at slot %u", idx, unsigned(t.sampler_id)));
    return;
  }
  const u32 type = var->type;
  sampler_types[t.sampler_id] = type;
  const std::string T = fmt("tex%u", unsigned(t.sampler_id));
  const std::string coords = "vec4(" + coord_comp(t, 0) + ", " + coord_comp(t, 1) + ", " +
                             coord_comp(t, 2) + ", " + coord_comp(t, 3) + ")";
  if (type != 0 && type != 1 && type != 4 && type != 6) {
    error(fmt("CF %u: sampler type %u", idx, type));
    return;
  }
  // Cube coordinates arrive as (s, t, face) from an earlier CUBE operation, while GLSL samples a
  // cube by direction, hence the conversion.
  const std::string P = type == 0 ? "c.x" : type == 4 ? "cube_dir(c.xyz)" : "c.xy";
  std::string S;
  // A depth-compare sampler takes its reference value as the third coordinate, here from c.w.
  // Other instructions on this type leave S empty and are reported below.
  if (type == 6) {
    if (t.inst == SAMPLE_C) S = "vec4(texture(" + T + ", vec3(c.xy, c.w)))";
    if (t.inst == SAMPLE_C_LZ) S = "vec4(textureLod(" + T + ", vec3(c.xy, c.w), 0.0))";
  } else {
    switch (t.inst) {
      case SAMPLE: S = "texture(" + T + ", " + P + ")"; break;
      case SAMPLE_L: S = "textureLod(" + T + ", " + P + ", c.w)"; break;
      case SAMPLE_LB: S = "texture(" + T + ", " + P + ", c.w)"; break;
      case SAMPLE_LZ: S = "textureLod(" + T + ", " + P + ", 0.0)"; break;
      default: break;
    }
  }
  if (S.empty()) {
    error(fmt("CF %u: unsupported %s on sampler type %u", idx, tex_name(t).c_str(), type));
    return;
  }
  // The bias is added to the level the hardware derives from the screen-space
  // derivatives of a pixel quad. Other stages have no such level to bias, and
  // GLSL allows the biased form in fragment shaders only.
  if (t.inst == SAMPLE_LB && !pixel()) {
    error(fmt("CF %u: %s outside a pixel shader", idx, tex_name(t).c_str()));
    return;
  }
  line("{");
  ++indent;
  // Coordinates are gathered before the destination is written, so a fetch may overwrite its own
  // source register.
  line("vec4 c = " + coords + ";");
  line("ivec4 f = floatBitsToInt(" + S + ");");
  const std::uint8_t sel[4] = {t.dst_sel_x, t.dst_sel_y, t.dst_sel_z, t.dst_sel_w};
  for (int c = 0; c < 4; ++c) {
    const std::uint8_t s = sel[c];
    if (s == 7) continue;
    const std::string v = s <= 3 ? fmt("f.%c", kChan[s]) : s == 5 ? "0x3F800000" : "0";
    line(fmt("%s.%c = %s;", gpr(t.dst_gpr).c_str(), kChan[c], v.c_str()));
  }
  --indent;
  line("}");
}

void Emitter::emit_vtx(const VtxFetch& v, const Cf& cf) {
  const u32 idx = cf.index;
  const std::array<std::uint8_t, 4> sel = {v.dst_sel_x, v.dst_sel_y, v.dst_sel_z, v.dst_sel_w};
  // Buffer 159 in a geometry shader is the ring filled by the vertex shader. It is mapped to input
  // varyings, whose location is the item number; byte offset 48 is item 3 and reads es3[0]. Index
  // 0 is the sole vertex, because the input primitive is a point.
  if (v.buffer_id == 159 && geometry()) {
    if (v.src_gpr != 0 || v.src_sel_x != 0 || v.offset % 16 != 0) {
      error(fmt("CF %u: GS ring fetch not relative to vertex 0", idx));
      return;
    }
    const u32 r = v.offset / 16u;
    if (r > kLastLocation) {
      error(fmt("CF %u: GS ring fetch of item %u past the last location", idx, r));
      return;
    }
    es_inputs.insert(r);
    write_fetched(v.dst_gpr, sel, fmt("floatBitsToInt(es%u[0])", r));
    return;
  }
  // Buffers 128 to 143 are uniform buffers 0 to 15, read with a row index from a register.
  if (v.inst == VTX_FETCH && v.buffer_id >= 128 && v.buffer_id <= 143) {
    const int s = v.buffer_id - 128;
    if (v.src_rel || v.dst_rel || v.offset % 16 != 0)
      error(fmt("CF %u: unsupported uniform-buffer fetch form", idx));
    // The row is known only at run time, so the whole block must be declared: 100 bytes round up
    // to 7 rows. The sum is done in 64 bits so that adding 15 cannot wrap.
    std::uint64_t count = 1;
    for (const UniformBlock& b : shader.uniform_blocks)
      if (b.offset == u32(s)) {
        // An empty block still declares one row: GLSL has no empty arrays.
        count = std::max<std::uint64_t>((std::uint64_t(b.size) + 15) / 16, 1);
        break;
      }
    u32& rows = ubo_rows[s];
    rows = std::max<u32>(rows, static_cast<u32>(count));
    write_fetched(v.dst_gpr, sel,
                  fmt("ub%d.d[%s.%c + %u]", s, gpr(v.src_gpr).c_str(), kChan[v.src_sel_x & 3],
                      unsigned(v.offset / 16u)));
    return;
  }
  error(fmt("CF %u: unsupported vertex fetch (inst %u, buffer %u)", idx, unsigned(v.inst),
            unsigned(v.buffer_id)));
}

// --- Exports, rings and emits ----------------------------------------------

std::string Emitter::export_value(const Cf& cf, u32 n) {
  // Selects 0 to 3 name a register channel and 5 the constant 1.0; the rest give zero, since the
  // vec4 needs all four components.
  const std::uint8_t sel[4] = {cf.sel_x, cf.sel_y, cf.sel_z, cf.sel_w};
  std::string parts;
  for (int c = 0; c < 4; ++c) {
    if (c) parts += ", ";
    const std::uint8_t s = sel[c];
    if (s <= 3)
      parts += gpr(int(n)) + "." + kChan[s];
    else
      parts += s == 5 ? "0x3F800000" : "0";
  }
  return "intBitsToFloat(ivec4(" + parts + "))";
}

void Emitter::emit_export(const Cf& cf, int d) {
  const u32 idx = cf.index;
  // The export is written without a mask test around it, which is right only at depth 0.
  if (d != 0) error(fmt("CF %u: export at stack depth %d", idx, d));
  if (cf.rw_rel) error(fmt("CF %u: relative export", idx));
  // burst_count is the number of extra exports, so 0 still writes one. Target and source advance
  // together: base 0, register 2 and a burst of 1 write o0 from R2 and o1 from R3.
  for (u32 k = 0; k <= cf.burst_count; ++k) {
    const u32 t = cf.array_base + k, n = cf.rw_gpr + k;
    if (pixel() && cf.type == 0) {
      if (t <= 7) {
        color_outputs.insert(t);
        line(fmt("o%u = %s;", t, export_value(cf, n).c_str()));
        // Only colour target 0 takes part in the alpha test, which runs as soon as its value is
        // stored.
        if (t == 0) {
          alpha_test = true;
          line("if (!alpha_pass(o0.a)) demote;");
        }
      } else if (t == 61) {
        line(fmt("gl_FragDepth = intBitsToFloat(%s.%c);", gpr(int(n)).c_str(), kChan[cf.sel_x & 3]));
      } else {
        error(fmt("CF %u: pixel export to %u", idx, t));
      }
    } else if (vertex() && cf.type == 1) {
      if (t == 60)
        line("gl_Position = " + export_value(cf, n) + ";");
      else
        error(fmt("CF %u: position export to %u", idx, t));
    } else if (vertex() && cf.type == 2) {
      // A parameter number is an index into the semantic list. The semantic then selects the
      // varying location, which is how this output meets the pixel shader's input of the same
      // semantic.
      const std::vector<u32> sem = vs_param_semantics(shader);
      u32 L = 0;
      if (t >= sem.size() || sem[t] == 255)
        error(fmt("CF %u: param %u has no semantic", idx, t));
      else if (location(sem[t], L))
        line(fmt("v%u = %s;", L, export_value(cf, n).c_str()));
    } else {
      error(fmt("CF %u: unsupported export type %u", idx, unsigned(cf.type)));
    }
  }
}

void Emitter::emit_mem_ring(const Cf& cf, int d) {
  const u32 idx = cf.index;
  if (cf.type != 0 || cf.elem_size != 3 || cf.array_base % 4 != 0 || cf.rw_rel) {
    error(fmt("CF %u: MEM_RING form type %u elem %u base %u", idx, unsigned(cf.type),
              unsigned(cf.elem_size), unsigned(cf.array_base)));
    return;
  }
  if (pixel()) {
    error(fmt("CF %u: MEM_RING in a pixel shader", idx));
    return;
  }
  line(fmt("if (%s) {  // CF %u MEM_RING", m(d).c_str(), idx));
  ++indent;
  for (u32 k = 0; k <= cf.burst_count; ++k) {
    // The base counts dwords and a row holds four. Base 8 with a burst of 1 writes rows 2 and 3.
    const u32 r = cf.array_base / 4u + k;
    const int n = int(cf.rw_gpr + k);
    for (int c = 0; c < 4; ++c) {
      // Bit c of the mask enables channel c, so a mask of 5 writes x and z.
      if (!(cf.comp_mask >> c & 1)) continue;
      // A geometry shader writes to absolute rows of gsr, which holds all its vertices one after
      // another. A vertex shader writes to output varyings instead.
      if (geometry())
        line(fmt("gsr[%u].%c = %s.%c;", r, kChan[c], gpr(n).c_str(), kChan[c]));
      else
        line(fmt("es%u.%c = intBitsToFloat(%s.%c);", r, kChan[c], gpr(n).c_str(), kChan[c]));
    }
    if (geometry())
      gsr_rows = std::max(gsr_rows, r + 1);
    else
      es_outputs.insert(r);
  }
  --indent;
  line("}");
}

void Emitter::emit_gs(const Cf& cf, int d) {
  const u32 idx = cf.index;
  const std::string name = cf_name(cf);
  // An emit in a loop could run more often than it was counted, and the count fixes max_vertices
  // and the size of gsr.
  if (!geometry() || loop_nesting != 0)
    error(fmt("CF %u: %s outside straight GS code", idx, name.c_str()));
  line(fmt("if (%s) {  // CF %u %s", m(d).c_str(), idx, name.c_str()));
  if (cf.op == cf_op::EMIT_VERTEX || cf.op == cf_op::EMIT_CUT_VERTEX) {
    ++gs_vertices;
    // The vertex's rows are copied to the outputs before EmitVertex, which takes their current
    // values. With GS_ITEMS 3, the second vertex starts at row 3. The counter rises inside the
    // mask test, so an emit that is skipped does not move the base.
    line("    copy_vertex(gs_emitted * GS_ITEMS);");
    line("    EmitVertex();");
    line("    ++gs_emitted;");
  }
  if (cf.op == cf_op::EMIT_CUT_VERTEX || cf.op == cf_op::CUT_VERTEX) line("    EndPrimitive();");
  line("}");
}

std::string Emitter::param_outputs() {
  // A set, because two parameters with one semantic share a location, which may be declared only
  // once.
  std::set<u32> locs;
  for (u32 s : vs_param_semantics(shader)) {
    if (s == 255) continue;
    u32 L = 0;
    if (location(s, L)) locs.insert(L);
  }
  std::string out;
  for (u32 L : locs) out += fmt("layout(location = %u) out vec4 v%u;\n", L, L);
  return out;
}

// Translates the geometry shader's copy program into the function copy_vertex. It reads one
// vertex's rows from gsr, starting at base, and writes the position and parameters. The copy
// program has registers of its own, named C, so they cannot clash with those of main.
std::string Emitter::copy_function() {
  const Program copy = decode(shader.copy_program.data(), shader.copy_program.size());
  if (!copy.errors.empty()) {
    error("copy shader: " + copy.errors.front());
    return {};
  }
  const std::vector<u32> sem = vs_param_semantics(shader);
  std::set<u32> cregs;
  auto creg = [&](u32 n) {
    // Registers are noted while the body is built and declared ahead of it when the function is
    // put together.
    cregs.insert(n);
    return "C" + std::to_string(n);
  };
  std::string body;
  for (const Cf& c : copy.cfs) {
    switch (c.op) {
      case cf_op::NOP: break;
      case cf_op::TEX:
      case cf_op::VTX:
        for (const VtxFetch& v : c.vtx) {
          if (v.buffer_id != 159 || v.src_gpr != 0 || v.src_sel_x != 0 || v.offset % 16 != 0) {
            error("copy shader: unsupported fetch");
            continue;
          }
          const u32 r = v.offset / 16u;
          const std::uint8_t sel[4] = {v.dst_sel_x, v.dst_sel_y, v.dst_sel_z, v.dst_sel_w};
          for (int ch = 0; ch < 4; ++ch) {
            const std::uint8_t s = sel[ch];
            // Destination selects as in the main program: 0..3 a channel of
            // the row, 5 the constant 1.0, 4 and 6 zero, 7 not written.
            if (s == 7) continue;
            const std::string value =
                s <= 3 ? fmt("gsr[base + %u].%c", r, kChan[s]) : s == 5 ? "0x3F800000" : "0";
            body += fmt("    %s.%c = %s;\n", creg(v.dst_gpr).c_str(), kChan[ch], value.c_str());
          }
          // run compares this with the item size, so that one vertex cannot read into the rows of
          // the next.
          copy_rows = std::max(copy_rows, r + 1);
        }
        if (!c.tex.empty()) error("copy shader: texture fetch");
        break;
      case cf_op::EXPORT:
      case cf_op::EXPORT_DONE:
        for (u32 k = 0; k <= c.burst_count; ++k) {
          const u32 t = c.array_base + k, n = c.rw_gpr + k;
          const std::uint8_t sel[4] = {c.sel_x, c.sel_y, c.sel_z, c.sel_w};
          std::string parts;
          for (int ch = 0; ch < 4; ++ch) {
            if (ch) parts += ", ";
            const std::uint8_t s = sel[ch];
            parts += s <= 3 ? creg(n) + "." + kChan[s] : s == 5 ? "0x3F800000" : "0";
          }
          const std::string value = "intBitsToFloat(ivec4(" + parts + "))";
          u32 L = 0;
          if (c.type == 1 && t == 60)
            body += "    gl_Position = " + value + ";\n";
          else if (c.type == 2 && t < sem.size() && sem[t] != 255) {
            if (location(sem[t], L)) body += fmt("    v%u = %s;\n", L, value.c_str());
          } else
            error(fmt("copy shader: export type %u base %u", unsigned(c.type), t));
        }
        break;
      default: error("copy shader: unsupported " + cf_name(c)); break;
    }
  }
  std::string out = "void copy_vertex(int base) {\n";
  for (u32 n : cregs) out += fmt("    ivec4 C%u = ivec4(0);\n", n);
  out += body;
  out += "}\n";
  return out;
}

// --- Assembly --------------------------------------------------------------

std::string Emitter::declarations() {
  std::string out;
  if (vertex()) {
    for (u32 a : attributes) out += fmt("layout(location = %u) in uvec4 a%u;\n", a, a);
    if (es_outputs.empty()) {
      out += param_outputs();
      // The offset of 16 keeps this member clear of the two pixel-stage push constants, which
      // occupy the first eight bytes.
      out += "layout(push_constant) uniform PushConstants { layout(offset = 16) float point_size; } pc;\n";
    }
    for (u32 r : es_outputs)
      out += fmt("layout(location = %u) out vec4 es%u;  // ES->GS ring\n", r, r);
  } else if (pixel()) {
    const std::vector<u32> sem = ps_input_semantics(shader);
    std::set<u32> declared;
    for (std::size_t i = 0; i < sem.size(); ++i) {
      if (sem[i] == 255) continue;
      u32 L = 0;
      if (!location(sem[i], L)) continue;
      // Two inputs of one semantic share a location: declare it once.
      if (!declared.insert(L).second) continue;
      const u32 cntl = reg_word(shader, kPsInput + i);
      std::string q;
      // A flat input is the provoking vertex's value, not interpolated at
      // all, so the linear mode has nothing to change; GLSL takes only one
      // interpolation qualifier.
      const bool flat = cntl >> 10 & 1;
      if (flat) q += "flat ";
      if (cntl >> 11 & 1) q += "centroid ";
      if (!flat && (cntl >> 12 & 1)) q += "noperspective ";
      out += fmt("layout(location = %u) %sin vec4 v%u;\n", L, q.c_str(), L);
    }
    for (u32 t : color_outputs) out += fmt("layout(location = %u) out vec4 o%u;\n", t, t);
    if (alpha_test) {
      out += "layout(push_constant) uniform PushConstants { uint alpha_func; float alpha_ref; } pc;\n";
      out += kAlphaPass;
    }
  } else {
    // The remainder only keeps the index inside the array; run refuses types above 2 afterwards.
    static const char* const kPrim[3] = {"points", "line_strip", "triangle_strip"};
    out += fmt("layout(points) in;\nlayout(%s, max_vertices = %u) out;\n",
               kPrim[reg_word(shader, kGsPrimType) % 3], std::max<u32>(gs_vertices, 1));
    for (u32 r : es_inputs)
      out += fmt("layout(location = %u) in vec4 es%u[];  // ES->GS ring\n", r, r);
    out += param_outputs();
    // The register counts dwords, and four make one vec4.
    const u32 items = reg_word(shader, kGsItemSize) / 4;
    out += fmt("const int GS_ITEMS = %u;  // vec4s per vertex in the GS->VS ring\n", items);
    // At least one row: GLSL has no empty arrays (a ring item size of 0).
    const std::uint64_t rows = std::max<std::uint64_t>(
        {gsr_rows, std::uint64_t(items) * std::max<u32>(gs_vertices, 1), 1});
    // The array must hold both every row the shader writes and every row copy_vertex can read.
    // Items of 3 vec4s and 4 emits need 12 rows, or more if a write goes further.
    out += fmt("ivec4 gsr[%llu];\n", static_cast<unsigned long long>(rows));
  }
  return out;
}

std::string Emitter::main_text() {
  std::string out = "void main() {\n";
  // Every register starts at zero, so one that is read before it is written has a defined value.
  for (int r : regs) out += fmt("    ivec4 R%d = ivec4(0);\n", r);
  out += "    ivec4 PV = ivec4(0);\n    int PS = 0;\n";
  // m0 starts true, as the whole program runs under it. Deeper masks are assigned by their push
  // before use, so false is just a defined start.
  for (int i = 0; i <= max_depth; ++i) out += fmt("    bool m%d = %s;\n", i, i == 0 ? "true" : "false");
  if (geometry()) out += "    int gs_emitted = 0;\n";
  if (pixel()) {
    const std::vector<u32> sem = ps_input_semantics(shader);
    for (std::size_t i = 0; i < sem.size(); ++i) {
      // Input i belongs in register i. An input whose register the code never names is not loaded,
      // since that register is not declared.
      if (sem[i] == 255 || !regs.count(int(i))) continue;
      u32 L = 0;
      if (location(sem[i], L)) out += fmt("    R%zu = floatBitsToInt(v%u);\n", i, L);
    }
    const u32 c0 = reg_word(shader, kPsInControl0);
    const u32 p = c0 >> 10 & 31;
    // The pixel position goes to the register named in bits 10 to 14 when bit 8 is set.
    // ps_input_semantics marks that entry as unused, so the two loads do not compete for it.
    if ((c0 >> 8 & 1) && regs.count(int(p))) out += fmt("    R%u = floatBitsToInt(gl_FragCoord);\n", p);
    for (u32 t : color_outputs) out += fmt("    o%u = vec4(0.0);\n", t);
  }
  if (vertex()) {
    // The vertex index is placed in x and the instance index in w of register 0.
    if (regs.count(0)) out += "    R0 = ivec4(gl_VertexIndex, 0, 0, gl_InstanceIndex);\n";
    if (es_outputs.empty()) out += "    gl_Position = vec4(0.0);\n    gl_PointSize = pc.point_size;\n";
  }
  out += text;
  out += "}\n";
  return out;
}

std::string Emitter::meta_text() const {
  // Writes one line per resource, in ascending slot order: "ubo 1 38" means slot 1 with 38 rows.
  // The numbers are those recorded during the walk, so resources the code never touches are
  // absent.
  std::string out;
  for (const auto& [slot, rows] : ubo_rows) out += fmt("ubo %d %u\n", slot, rows);
  for (const auto& [slot, type] : sampler_types) out += fmt("sampler %d %u\n", slot, type);
  for (u32 a : attributes) out += fmt("input %u\n", a);
  return out;
}

GlslResult Emitter::run() {
  // The order is fixed: the walk needs a checked structure, and the declarations need what the
  // walk and the copy shader have recorded.
  check_structure();
  if (errors.empty()) body();
  if (geometry() && errors.empty()) copy_text = copy_function();
  if (!errors.empty()) return {{}, {}, errors};

  std::string g = "#version 450\n";
  if (pixel()) g += "#extension GL_EXT_demote_to_helper_invocation : require\n";
  g += fmt("// Latte %s shader %016llx, translated by divozor-oruro\n\n", stage_name(shader.stage),
           static_cast<unsigned long long>(shader.key()));
  // The stage number serves as descriptor set, so the stages of one pipeline can use the same slot
  // numbers without a clash.
  const u32 set = static_cast<u32>(shader.stage);
  for (const auto& [slot, rows] : ubo_rows) {
    std::string name;
    for (const UniformBlock& b : shader.uniform_blocks)
      if (b.offset == u32(slot)) name = b.name;
    g += fmt("layout(std140, set = %u, binding = %u) uniform UB%d { ivec4 d[%u]; } ub%d;  // %s\n",
             set, u32(slot), slot, rows, slot, comment_text(name).c_str());
  }
  for (const auto& [slot, type] : sampler_types) {
    std::string name;
    for (const SamplerVar& v : shader.sampler_vars)
      if (v.location == u32(slot)) name = v.name;
    // Samplers are moved up by 32 because they share the descriptor set with the uniform buffers,
    // which are bound at their plain slot number.
    g += fmt("layout(set = %u, binding = %u) uniform %s tex%d;  // %s\n", set, 32 + u32(slot),
             sampler_glsl_type(type), slot, comment_text(name).c_str());
  }
  g += declarations();
  g += "\n";
  g += kSupport;
  g += "\n";
  // copy_vertex uses gsr and the outputs declared above and is called from main below, so it has
  // to stand between them.
  if (!copy_text.empty()) g += copy_text + "\n";
  g += main_text();

  if (geometry()) {
    const u32 prim = reg_word(shader, kGsPrimType), item = reg_word(shader, kGsItemSize);
    if (prim > 2) error(fmt("GS output primitive type %u", prim));
    // An item must be whole vec4s and cover what the copy shader reads. With 12 dwords there are 3
    // rows, so a copy shader that reads row 3 needs a fourth and is refused.
    if (item % 4 != 0 || item / 4 < copy_rows)
      error(fmt("GS vertex item size %u dwords, copy shader reads %u vec4", item, copy_rows));
  }
  // Checked a second time, as declarations and main_text may have met a semantic without a
  // location.
  if (!errors.empty()) return {{}, {}, errors};
  return {std::move(g), meta_text(), {}};
}

}  // namespace

// Lists the semantic of each output parameter; the index is the parameter number that exports use,
// and 255 marks an unused one. A pixel shader has none and gets an empty list.
std::vector<std::uint32_t> vs_param_semantics(const Shader& shader) {
  std::vector<std::uint32_t> out;
  std::size_t num_word, first;
  if (shader.stage == Stage::vertex) {
    num_word = kVsNumOutId;
    first = kVsOutId;
  } else if (shader.stage == Stage::geometry) {
    num_word = kGsNumOutId;
    first = kGsOutId;
  } else {
    return out;
  }
  // The count is in words of four parameters. The cap keeps a bad count from reading past the ten
  // semantic words into unrelated registers.
  const u32 n = std::min<u32>(reg_word(shader, num_word), 10);
  for (u32 k = 0; k < n; ++k) {
    const u32 w = reg_word(shader, first + k);
    // The lowest byte comes first: the word 0xFF020100 gives the semantics 0, 1, 2 and 255.
    for (int j = 0; j < 4; ++j) out.push_back(w >> (8 * j) & 0xFF);
  }
  return out;
}

std::vector<std::uint32_t> ps_input_semantics(const Shader& shader) {
  std::vector<std::uint32_t> out;
  if (shader.stage != Stage::pixel) return out;
  const u32 n = std::min<u32>(reg_word(shader, kPsNumInput), 32);
  for (u32 i = 0; i < n; ++i) out.push_back(reg_word(shader, kPsInput + i) & 0xFF);
  const u32 c0 = reg_word(shader, kPsInControl0);
  const u32 p = c0 >> 10 & 31;
  // This register receives the pixel position instead of a varying, so its entry is marked unused
  // and neither declared nor loaded as an input.
  if ((c0 >> 8 & 1) && p < out.size()) out[p] = 255;
  return out;
}

GlslResult emit_glsl(const Shader& shader, const Program& program,
                     const std::map<std::uint32_t, std::uint32_t>& locations) {
  if (shader.stage == Stage::pixel) {
    const u32 c0 = reg_word(shader, kPsInControl0), c1 = reg_word(shader, kPsInControl1);
    // Any of these bits asks for input values that main_text does not produce, so the shader is
    // refused here, with both register words in the message.
    if ((c1 >> 8 & 1) || (c0 >> 15 & 0xF) || (c1 & 1) || (c1 >> 24 & 1))
      return {{}, {},
              {fmt("pixel inputs need front face/param gen/fixed-point position (spi_ps_in_control %08X %08X)",
                   c0, c1)}};
  }
  // Only modes 1 and 2 are accepted; the constants of a translated shader come from uniform
  // buffers.
  if (shader.mode != 1 && shader.mode != 2)
    return {{}, {}, {fmt("shader mode %u (uniform registers) is not supported", shader.mode)}};
  Emitter e(shader, program, locations);
  return e.run();
}

}  // namespace zorv::latte
