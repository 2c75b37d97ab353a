// Latte (R700-family) microcode: the decoded form of one shader program and
// its diagnostic listing. Microcode words are little-endian 32-bit words.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zorv::latte {

// One ALU slot.
struct AluSrc {
  std::uint16_t sel = 0;
  std::uint8_t chan = 0;
  bool rel = false;
  bool neg = false;
  bool abs = false;
};

struct AluInst {
  bool op3 = false;
  std::uint16_t opcode = 0;
  std::array<AluSrc, 3> src{};
  std::uint8_t dst_gpr = 0;
  std::uint8_t dst_chan = 0;
  std::uint8_t omod = 0;
  std::uint8_t index_mode = 0;
  std::uint8_t pred_sel = 0;
  std::uint8_t bank_swizzle = 0;
  bool dst_rel = false;
  bool write_mask = false;
  bool clamp = false;
  bool last = false;
  bool update_exec_mask = false;
  bool update_pred = false;
  std::uint8_t unit = 0;  // 0..3 = x, y, z, w; 4 = t

  const char* name() const;  // mnemonic, or null when unknown
  int num_src() const;       // number of sources the instruction reads
};

// One instruction group of an ALU clause.
struct AluGroup {
  std::vector<AluInst> insts;
  std::array<std::uint32_t, 4> literals{};
  std::uint32_t index = 0;  // position of the first instruction in the clause (64-bit words)
};

struct TexFetch {
  std::uint8_t inst = 0;
  std::uint8_t resource_id = 0;
  std::uint8_t sampler_id = 0;
  std::uint8_t src_gpr = 0;
  std::uint8_t dst_gpr = 0;
  std::uint8_t src_rel = 0;
  std::uint8_t dst_rel = 0;
  std::uint8_t fetch_whole_quad = 0;
  std::uint8_t bc_frac_mode = 0;
  std::uint8_t alt_const = 0;
  std::uint8_t dst_sel_x = 0, dst_sel_y = 0, dst_sel_z = 0, dst_sel_w = 0;
  std::uint8_t src_sel_x = 0, src_sel_y = 0, src_sel_z = 0, src_sel_w = 0;
  std::uint8_t coord_type_x = 0, coord_type_y = 0, coord_type_z = 0, coord_type_w = 0;
  std::int8_t lod_bias = 0;  // sign-extended from 7 bits
  std::int8_t offset_x = 0, offset_y = 0, offset_z = 0;  // sign-extended from 5 bits

  const char* name() const;  // mnemonic, or null when unknown
};

struct VtxFetch {
  std::uint8_t inst = 0;
  std::uint8_t fetch_type = 0;
  std::uint8_t buffer_id = 0;
  std::uint8_t src_gpr = 0;
  std::uint8_t src_sel_x = 0;
  std::uint8_t mega_fetch_count = 0;
  std::uint8_t src_rel = 0;
  std::uint8_t fetch_whole_quad = 0;
  std::uint8_t dst_gpr = 0;
  std::uint8_t semantic_id = 0;
  std::uint8_t dst_rel = 0;
  std::uint8_t dst_sel_x = 0, dst_sel_y = 0, dst_sel_z = 0, dst_sel_w = 0;
  std::uint8_t data_format = 0;
  std::uint8_t num_format_all = 0;
  std::uint8_t use_const_fields = 0;
  std::uint8_t format_comp_all = 0;
  std::uint8_t srf_mode_all = 0;
  std::uint16_t offset = 0;
  std::uint8_t endian_swap = 0;
  std::uint8_t const_buf_no_stride = 0;
  std::uint8_t mega_fetch = 0;
};

struct KCache {
  std::uint8_t bank = 0;
  std::uint8_t mode = 0;
  std::uint8_t addr = 0;
};

// One control-flow instruction with its clause unpacked.
struct Cf {
  std::uint32_t index = 0;  // position in the CF list; byte address index * 8
  std::uint32_t word0 = 0, word1 = 0;
  std::uint32_t kind = 0;  // 0 plain, 1 ALU clause, 2 export or memory
  std::uint8_t op = 0;     // CF_INST (kinds 0, 2) or 64 + ALU CF_INST (kind 1)
  std::uint8_t barrier = 0;
  std::uint8_t whole_quad_mode = 0;
  std::uint8_t end_of_program = 0;
  std::uint8_t valid_pixel_mode = 0;

  // Plain and ALU CFs.
  std::uint32_t addr = 0;
  std::uint32_t count = 0;
  std::uint8_t pop_count = 0;
  std::uint8_t cf_const = 0;
  std::uint8_t cond = 0;
  std::uint8_t call_count = 0;
  std::array<KCache, 2> kcache{};
  std::uint8_t alt_const = 0;

  // Export and memory CFs.
  std::uint8_t type = 0;
  std::uint8_t rw_gpr = 0;
  std::uint8_t index_gpr = 0;
  std::uint8_t elem_size = 0;
  std::uint8_t burst_count = 0;
  std::uint8_t comp_mask = 0;
  std::uint16_t array_base = 0;
  std::uint16_t array_size = 0;
  std::uint8_t rw_rel = 0;
  std::uint8_t sel_x = 0, sel_y = 0, sel_z = 0, sel_w = 0;

  std::vector<AluGroup> groups;
  std::vector<TexFetch> tex;
  std::vector<VtxFetch> vtx;

  const char* name() const;  // mnemonic, or null when unknown
};

struct Program {
  std::vector<Cf> cfs;
  std::vector<std::string> errors;  // empty when the microcode decoded cleanly
};

// Well-known values of the instruction fields.
namespace cf_op {
constexpr std::uint8_t NOP = 0, TEX = 1, VTX = 2, VTX_TC = 3, LOOP_START = 4, LOOP_END = 5,
                       LOOP_START_DX10 = 6, LOOP_START_NO_AL = 7, LOOP_CONTINUE = 8, LOOP_BREAK = 9,
                       JUMP = 10, PUSH = 11, PUSH_ELSE = 12, ELSE = 13, POP = 14, POP_JUMP = 15,
                       POP_PUSH = 16, POP_PUSH_ELSE = 17, CALL = 18, CALL_FS = 19, RETURN = 20,
                       EMIT_VERTEX = 21, EMIT_CUT_VERTEX = 22, CUT_VERTEX = 23, KILL = 24,
                       MEM_STREAM0 = 32, MEM_SCRATCH = 36, MEM_RING = 38, EXPORT = 39,
                       EXPORT_DONE = 40, ALU = 72, ALU_PUSH_BEFORE = 73, ALU_POP_AFTER = 74,
                       ALU_POP2_AFTER = 75, ALU_CONTINUE = 77, ALU_BREAK = 78, ALU_ELSE_AFTER = 79;
}
constexpr std::uint16_t kSelLiteral = 253;  // ALU source select of the literal constant

bool is_trans_only(std::uint16_t op2_opcode);
bool is_reduction(const AluInst& inst);

Program decode(const std::uint8_t* microcode, std::size_t size);
std::string disassemble(const Program& program);

}  // namespace zorv::latte
