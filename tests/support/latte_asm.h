// A small Latte microcode assembler for tests, fuzz seeds and demo content:
// encodes CF, ALU, texture-fetch and vertex-fetch words from the fields of
// the decoder's records, and lays out a whole program (CF list, then clauses).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "latte/latte.h"

namespace zorv::support {

// Word encoders. encode_cf follows cf.kind; fields that do not belong to the
// record's form are ignored. Fetch instructions are 16 bytes; the fourth word
// is always 0.
std::array<std::uint32_t, 2> encode_cf(const latte::Cf& cf);
std::array<std::uint32_t, 2> encode_alu(const latte::AluInst& inst);
std::array<std::uint32_t, 4> encode_tex(const latte::TexFetch& fetch);
std::array<std::uint32_t, 4> encode_vtx(const latte::VtxFetch& fetch);

// Selected ALU opcodes.
namespace op2 {
constexpr std::uint16_t ADD = 0, MUL = 1, MUL_IEEE = 2, MAX = 3, MIN = 4, SETGT = 9, FRACT = 16,
                        FLOOR = 20, MOVA_INT = 24, MOV = 25, NOP = 26, PRED_SETGT = 33,
                        KILLGT = 45, AND_INT = 48, ADD_INT = 52, DOT4 = 80, DOT4_IEEE = 81,
                        CUBE = 82, MAX4 = 83, EXP_IEEE = 97, LOG_CLAMPED = 98,
                        RECIP_IEEE = 102, RECIPSQRT_IEEE = 105, SQRT_IEEE = 106,
                        FLT_TO_INT = 107, INT_TO_FLT = 108, SIN = 110, COS = 111,
                        LSHL_INT = 114, MULLO_INT = 115;
}
namespace op3 {
constexpr std::uint16_t MULADD = 16, MULADD_IEEE = 20, CNDE = 24, CNDGT = 25, CNDGE = 26,
                        CNDE_INT = 28;
}
// Fetch instructions.
namespace fetch {
constexpr std::uint8_t VTX_FETCH = 0, VTX_SEMANTIC = 1, LD = 3, GET_TEXTURE_INFO = 4,
                       SAMPLE = 16, SAMPLE_L = 17, SAMPLE_LB = 18, SAMPLE_LZ = 19, SAMPLE_G = 20,
                       SAMPLE_C = 24, SAMPLE_C_LZ = 27;
}
// Export types.
constexpr std::uint8_t kExportPixel = 0, kExportPos = 1, kExportParam = 2;
// Fetch and export selects.
constexpr std::uint8_t kSelX = 0, kSelY = 1, kSelZ = 2, kSelW = 3, kSel0 = 4, kSel1 = 5,
                       kSelMask = 7;

// ALU operands.
latte::AluSrc gpr(unsigned reg, unsigned chan);
latte::AluSrc kc0(unsigned index, unsigned chan);
latte::AluSrc kc1(unsigned index, unsigned chan);
latte::AluSrc cfile(unsigned index, unsigned chan);  // constant file, select 256 up
latte::AluSrc literal(unsigned chan);                // the group's literal
latte::AluSrc constant(unsigned sel);                // 248 0.0, 249 1.0, 250 1, 251 -1, 252 0.5
latte::AluSrc pv(unsigned chan);
latte::AluSrc ps();
latte::AluSrc neg(latte::AluSrc s);
latte::AluSrc abs(latte::AluSrc s);

struct Dst {
  unsigned gpr = 0;
  unsigned chan = 0;
  bool write = true;
};

latte::AluInst alu_op2(std::uint16_t opcode, Dst dst, latte::AluSrc a = {}, latte::AluSrc b = {});
latte::AluInst alu_op3(std::uint16_t opcode, Dst dst, latte::AluSrc a, latte::AluSrc b,
                       latte::AluSrc c);

// A texture sample with destination and source selects xyzw and normalised
// coordinates.
latte::TexFetch tex_fetch(std::uint8_t inst, unsigned dst_gpr, unsigned src_gpr, unsigned resource,
                          unsigned sampler);
// A vertex fetch into dst_gpr.xyzw from buffer, indexed by src_gpr.x.
latte::VtxFetch vtx_fetch(unsigned dst_gpr, unsigned src_gpr, unsigned buffer, unsigned data_format,
                          unsigned offset);
// A semantic vertex fetch (fetch shader form).
latte::VtxFetch vtx_semantic(unsigned semantic_id, unsigned src_gpr, unsigned buffer,
                             unsigned data_format, unsigned offset);

// One instruction group: the last instruction gets the LAST bit, and as many
// literal words follow as its sources need (2 or 4 values).
struct Group {
  std::vector<latte::AluInst> insts;
  std::array<std::uint32_t, 4> literals{};
};

// Program layout: the CF list from byte 0, then every clause in CF order, each
// aligned to 16 bytes. Clause CFs get their addr and count when built.
class Assembler {
 public:
  // Each appends one CF (barrier set) and returns its index.
  std::size_t alu(std::vector<Group> groups, std::uint8_t op = latte::cf_op::ALU);
  std::size_t tex(std::vector<latte::TexFetch> fetches);
  std::size_t vtx(std::vector<latte::VtxFetch> fetches, std::uint8_t op = latte::cf_op::VTX);
  std::size_t exp(std::uint8_t type, unsigned array_base, unsigned gpr, bool done,
                  std::array<std::uint8_t, 4> sel = {kSelX, kSelY, kSelZ, kSelW});
  // A plain control-flow CF (jumps, loops, ELSE, POP, CALL, RETURN, ...);
  // addr is the target CF index where the instruction has one.
  std::size_t flow(std::uint8_t op, std::uint32_t addr = 0, std::uint8_t pop_count = 0,
                   std::uint8_t cond = 0, std::uint8_t cf_const = 0);
  // Sets END_OF_PROGRAM on the last CF, or appends a NOP that carries it when
  // the last CF is an ALU clause (which has no such bit) or there is none.
  void end_program();
  // Any CF as given (kind, addr and count included).
  std::size_t cf(const latte::Cf& cf);
  // Adjusts a CF before build (flags, kcache, end of program).
  latte::Cf& at(std::size_t index) { return cfs_.at(index).cf; }
  std::size_t size() const { return cfs_.size(); }

  // Throws std::invalid_argument for a clause longer than its CF can count
  // (ALU 128 words, fetch 16 instructions) or an empty one.
  std::vector<std::uint8_t> build() const;

 private:
  struct Entry {
    latte::Cf cf;
    std::vector<Group> groups;
    std::vector<std::array<std::uint32_t, 4>> fetches;
  };
  std::vector<Entry> cfs_;
};

// Literal values a group's sources read (0, 2 or 4).
unsigned literal_need(const std::vector<latte::AluInst>& insts);

// Float bits, for literals.
std::uint32_t float_bits(float f);

}  // namespace zorv::support
