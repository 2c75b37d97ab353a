/*
 * Turns raw shader microcode into a structured program and prints that structure as a text
 * listing. Decoding walks the control-flow list from byte 0, unpacks the two words of each entry,
 * and follows the entry's address to its ALU or fetch clause when it has one. Problems are
 * collected as text in the program, and the first control-flow entry that causes one is the last
 * one decoded, so a caller must look at the errors before using the result. The listing works from
 * the decoded structure alone and never goes back to the bytes. Instruction names and source
 * counts come from opcode-indexed tables and ranges that both halves share, so a change there
 * affects decoding as well as printing.
 */
#include "latte/latte.h"

#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace zorv::latte {

namespace {

// Mnemonic tables; null entries are unknown instructions.
const char* const kCfNames[80] = {
    "NOP", "TEX", "VTX", "VTX_TC", "LOOP_START", "LOOP_END", "LOOP_START_DX10", "LOOP_START_NO_AL",
    "LOOP_CONTINUE", "LOOP_BREAK", "JUMP", "PUSH", "PUSH_ELSE", "ELSE", "POP", "POP_JUMP",
    "POP_PUSH", "POP_PUSH_ELSE", "CALL", "CALL_FS", "RETURN", "EMIT_VERTEX", "EMIT_CUT_VERTEX",
    "CUT_VERTEX", "KILL", nullptr, "WAIT_ACK", "TEX_ACK", "VTX_ACK", "VTX_TC_ACK", nullptr, nullptr,
    "MEM_STREAM0", "MEM_STREAM1", "MEM_STREAM2", "MEM_STREAM3", "MEM_SCRATCH", "MEM_REDUCTION",
    "MEM_RING", "EXPORT", "EXPORT_DONE", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, "ALU", "ALU_PUSH_BEFORE", "ALU_POP_AFTER", "ALU_POP2_AFTER", nullptr,
    "ALU_CONTINUE", "ALU_BREAK", "ALU_ELSE_AFTER"};

// The position is the OP2 opcode. num_src, is_trans_only and is_reduction hard-code the same
// numbers, so an entry inserted or dropped here would put them out of step with the names.
const char* const kOp2Names[122] = {
    "ADD", "MUL", "MUL_IEEE", "MAX", "MIN", "MAX_DX10", "MIN_DX10", nullptr,
    "SETE", "SETGT", "SETGE", "SETNE", "SETE_DX10", "SETGT_DX10", "SETGE_DX10", "SETNE_DX10",
    "FRACT", "TRUNC", "CEIL", "RNDNE", "FLOOR", "MOVA", "MOVA_FLOOR", nullptr,
    "MOVA_INT", "MOV", "NOP", nullptr, nullptr, nullptr, "PRED_SETGT_UINT", "PRED_SETGE_UINT",
    "PRED_SETE", "PRED_SETGT", "PRED_SETGE", "PRED_SETNE", "PRED_SET_INV", "PRED_SET_POP",
    "PRED_SET_CLR", "PRED_SET_RESTORE", "PRED_SETE_PUSH", "PRED_SETGT_PUSH", "PRED_SETGE_PUSH",
    "PRED_SETNE_PUSH", "KILLE", "KILLGT", "KILLGE", "KILLNE", "AND_INT", "OR_INT", "XOR_INT",
    "NOT_INT", "ADD_INT", "SUB_INT", "MAX_INT", "MIN_INT", "MAX_UINT", "MIN_UINT", "SETE_INT",
    "SETGT_INT", "SETGE_INT", "SETNE_INT", "SETGT_UINT", "SETGE_UINT", "KILLGT_UINT",
    "KILLGE_UINT", "PRED_SETE_INT", "PRED_SETGT_INT", "PRED_SETGE_INT", "PRED_SETNE_INT",
    "KILLE_INT", "KILLGT_INT", "KILLGE_INT", "KILLNE_INT", "PRED_SETE_PUSH_INT",
    "PRED_SETGT_PUSH_INT", "PRED_SETGE_PUSH_INT", "PRED_SETNE_PUSH_INT", "PRED_SETLT_PUSH_INT",
    "PRED_SETLE_PUSH_INT", "DOT4", "DOT4_IEEE", "CUBE", "MAX4", nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "MOVA_GPR_INT",
    "EXP_IEEE", "LOG_CLAMPED", "LOG_IEEE", "RECIP_CLAMPED", "RECIP_FF", "RECIP_IEEE",
    "RECIPSQRT_CLAMPED", "RECIPSQRT_FF", "RECIPSQRT_IEEE", "SQRT_IEEE", "FLT_TO_INT", "INT_TO_FLT",
    "UINT_TO_FLT", "SIN", "COS", "ASHR_INT", "LSHR_INT", "LSHL_INT", "MULLO_INT", "MULHI_INT",
    "MULLO_UINT", "MULHI_UINT", "RECIP_INT", "RECIP_UINT", "FLT_TO_UINT"};

// OP3 opcodes have their own numbering: 16 is MULADD here but FRACT in the OP2 table. Hence the
// op3 flag must be consulted before an opcode is interpreted.
const char* const kOp3Names[31] = {
    nullptr,       nullptr,         nullptr,         nullptr,         nullptr,
    nullptr,       nullptr,         nullptr,         nullptr,         nullptr,
    nullptr,       nullptr,         "MUL_LIT",       "MUL_LIT_M2",    "MUL_LIT_M4",
    "MUL_LIT_D2",  "MULADD",        "MULADD_M2",     "MULADD_M4",     "MULADD_D2",
    "MULADD_IEEE", "MULADD_IEEE_M2", "MULADD_IEEE_M4", "MULADD_IEEE_D2", "CNDE",
    "CNDGT",       "CNDGE",         nullptr,         "CNDE_INT",      "CNDGT_INT",
    "CNDGE_INT"};

// The 32 entries cover the whole range of the 5-bit inst field, so a null name can come only from
// the null entry at 2.
const char* const kFetchNames[32] = {
    "VTX_FETCH", "VTX_SEMANTIC", nullptr, "LD", "GET_TEXTURE_INFO", "GET_NUMBER_OF_SAMPLES",
    "GET_COMP_TEX_LOD", "GET_GRADIENTS_H", "GET_GRADIENTS_V", "GET_LERP", "KEEP_GRADIENTS",
    "SET_GRADIENTS_H", "SET_GRADIENTS_V", "PASS", "SET_CUBEMAP_INDEX", "FETCH4", "SAMPLE",
    "SAMPLE_L", "SAMPLE_LB", "SAMPLE_LZ", "SAMPLE_G", "SAMPLE_G_L", "SAMPLE_G_LB", "SAMPLE_G_LZ",
    "SAMPLE_C", "SAMPLE_C_L", "SAMPLE_C_LB", "SAMPLE_C_LZ", "SAMPLE_C_G", "SAMPLE_C_G_L",
    "SAMPLE_C_G_LB", "SAMPLE_C_G_LZ"};

constexpr char kChan[] = "xyzw";
// Indexed by a 3-bit selector: 0 to 3 pick a component, 4 and 5 print as the constants 0 and 1,
// and 7 prints as an underscore.
constexpr char kSel[] = "xyzw01?_";
constexpr char kUnit[] = "xyzwt";
const char* const kOmod[4] = {"", "*2", "*4", "/2"};

// The table is taken by reference so that its length is deduced and checked. An index past the end
// and a null entry both give null, which callers treat alike as unknown.
template <std::size_t N>
const char* lookup(const char* const (&table)[N], unsigned index) {
  return index < N ? table[index] : nullptr;
}

// Extracts n bits starting at bit lo. n must stay below 32, because shifting a 32-bit one by 32 is
// undefined; the widest field read here is 22 bits.
std::uint32_t bits(std::uint32_t w, unsigned lo, unsigned n) { return (w >> lo) & ((1u << n) - 1u); }

// Builds the word byte by byte, so neither the host's byte order nor the pointer's alignment
// matters. Four readable bytes are required; the callers check the range beforehand. Widening
// before the shift keeps a top byte of 0x80 or more out of a signed int's sign bit.
std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) |
         (std::uint32_t(p[3]) << 24);
}

std::int8_t sign_extend(std::uint32_t v, unsigned n) {
  std::uint32_t m = 1u << (n - 1);
  // Flipping the sign bit and then subtracting it maps the upper half of the range to negatives.
  // With n = 5, 0x1F becomes 0x0F - 0x10 = -1, 0x10 becomes -16, and 0x0F stays 15.
  return static_cast<std::int8_t>(static_cast<std::int32_t>((v ^ m) - m));
}

// Appends one message, formatted into a 256-byte buffer like every message of
// the decoder.
__attribute__((format(printf, 2, 3))) void error(Program& p, const char* fmt, ...) {
  // vsnprintf cuts a longer message to 255 characters and a terminator. Any message added here
  // also makes decode stop after the current CF.
  char buf[256];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  p.errors.emplace_back(buf);
}

// Formats into a stack buffer first and allocates only when the text does not fit, using the
// length that the first attempt reported.
__attribute__((format(printf, 2, 3))) void appendf(std::string& s, const char* fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  // A negative result is a formatting failure; nothing is appended then.
  if (n < 0) return;
  if (static_cast<std::size_t>(n) < sizeof buf) {
    s.append(buf, static_cast<std::size_t>(n));
    return;
  }
  std::string big(static_cast<std::size_t>(n) + 1, '\0');
  // The first vsnprintf consumed the argument list, so it has to be started again before the
  // second pass.
  va_start(ap, fmt);
  std::vsnprintf(big.data(), big.size(), fmt, ap);
  va_end(ap);
  // The extra byte was room for the terminator that vsnprintf writes, and it must not become part
  // of the string.
  big.resize(static_cast<std::size_t>(n));
  s += big;
}

// Unpacks one 64-bit ALU slot. The first word has the same layout for both encodings, while the
// low 18 bits of the second depend on whether the instruction is OP2 or OP3. The unit is left at
// its default because it depends on the rest of the group; decode_alu_clause sets it.
AluInst decode_alu(std::uint32_t w0, std::uint32_t w1) {
  AluInst a;
  a.src[0].sel = static_cast<std::uint16_t>(bits(w0, 0, 9));
  a.src[0].rel = bits(w0, 9, 1);
  a.src[0].chan = static_cast<std::uint8_t>(bits(w0, 10, 2));
  a.src[0].neg = bits(w0, 12, 1);
  a.src[1].sel = static_cast<std::uint16_t>(bits(w0, 13, 9));
  a.src[1].rel = bits(w0, 22, 1);
  a.src[1].chan = static_cast<std::uint8_t>(bits(w0, 23, 2));
  a.src[1].neg = bits(w0, 25, 1);
  a.index_mode = static_cast<std::uint8_t>(bits(w0, 26, 3));
  a.pred_sel = static_cast<std::uint8_t>(bits(w0, 29, 2));
  a.last = bits(w0, 31, 1);

  // These three bits are the top of the 5-bit OP3 opcode and also the top of the 11-bit OP2 field.
  // Nonzero means OP3, so OP3 opcodes start at 4 and OP2 opcodes stay below 256. MULADD, 16, is
  // 10000 in binary and leaves 100 here; MOV, OP2 opcode 25, leaves 000.
  a.op3 = bits(w1, 15, 3) != 0;
  if (a.op3) {
    a.src[2].sel = static_cast<std::uint16_t>(bits(w1, 0, 9));
    a.src[2].rel = bits(w1, 9, 1);
    a.src[2].chan = static_cast<std::uint8_t>(bits(w1, 10, 2));
    a.src[2].neg = bits(w1, 12, 1);
    a.opcode = static_cast<std::uint16_t>(bits(w1, 13, 5));
    // The OP3 form uses the low bits for its third source and has no write mask, output modifier
    // or absolute-value bits. The destination therefore counts as written, and the abs and update
    // flags keep their false defaults.
    a.write_mask = true;
    a.omod = 0;
  } else {
    a.src[0].abs = bits(w1, 0, 1);
    a.src[1].abs = bits(w1, 1, 1);
    a.update_exec_mask = bits(w1, 2, 1);
    a.update_pred = bits(w1, 3, 1);
    a.write_mask = bits(w1, 4, 1);
    a.omod = static_cast<std::uint8_t>(bits(w1, 5, 2));
    a.opcode = static_cast<std::uint16_t>(bits(w1, 7, 11));
  }
  a.bank_swizzle = static_cast<std::uint8_t>(bits(w1, 18, 3));
  a.dst_gpr = static_cast<std::uint8_t>(bits(w1, 21, 7));
  a.dst_rel = bits(w1, 28, 1);
  a.dst_chan = static_cast<std::uint8_t>(bits(w1, 29, 2));
  a.clamp = bits(w1, 31, 1);
  return a;
}

TexFetch decode_tex(std::uint32_t w0, std::uint32_t w1, std::uint32_t w2) {
  TexFetch t;
  t.inst = static_cast<std::uint8_t>(bits(w0, 0, 5));
  t.bc_frac_mode = static_cast<std::uint8_t>(bits(w0, 5, 1));
  t.fetch_whole_quad = static_cast<std::uint8_t>(bits(w0, 7, 1));
  t.resource_id = static_cast<std::uint8_t>(bits(w0, 8, 8));
  t.src_gpr = static_cast<std::uint8_t>(bits(w0, 16, 7));
  t.src_rel = static_cast<std::uint8_t>(bits(w0, 23, 1));
  t.alt_const = static_cast<std::uint8_t>(bits(w0, 24, 1));
  t.dst_gpr = static_cast<std::uint8_t>(bits(w1, 0, 7));
  t.dst_rel = static_cast<std::uint8_t>(bits(w1, 7, 1));
  t.dst_sel_x = static_cast<std::uint8_t>(bits(w1, 9, 3));
  t.dst_sel_y = static_cast<std::uint8_t>(bits(w1, 12, 3));
  t.dst_sel_z = static_cast<std::uint8_t>(bits(w1, 15, 3));
  t.dst_sel_w = static_cast<std::uint8_t>(bits(w1, 18, 3));
  // The bias and the offsets below are kept as raw signed field values, without scaling; a bias
  // field of 0x7F is stored as -1.
  t.lod_bias = sign_extend(bits(w1, 21, 7), 7);
  t.coord_type_x = static_cast<std::uint8_t>(bits(w1, 28, 1));
  t.coord_type_y = static_cast<std::uint8_t>(bits(w1, 29, 1));
  t.coord_type_z = static_cast<std::uint8_t>(bits(w1, 30, 1));
  t.coord_type_w = static_cast<std::uint8_t>(bits(w1, 31, 1));
  t.offset_x = sign_extend(bits(w2, 0, 5), 5);
  t.offset_y = sign_extend(bits(w2, 5, 5), 5);
  t.offset_z = sign_extend(bits(w2, 10, 5), 5);
  t.sampler_id = static_cast<std::uint8_t>(bits(w2, 15, 5));
  t.src_sel_x = static_cast<std::uint8_t>(bits(w2, 20, 3));
  t.src_sel_y = static_cast<std::uint8_t>(bits(w2, 23, 3));
  t.src_sel_z = static_cast<std::uint8_t>(bits(w2, 26, 3));
  t.src_sel_w = static_cast<std::uint8_t>(bits(w2, 29, 3));
  return t;
}

VtxFetch decode_vtx(std::uint32_t w0, std::uint32_t w1, std::uint32_t w2) {
  VtxFetch v;
  v.inst = static_cast<std::uint8_t>(bits(w0, 0, 5));
  v.fetch_type = static_cast<std::uint8_t>(bits(w0, 5, 2));
  v.fetch_whole_quad = static_cast<std::uint8_t>(bits(w0, 7, 1));
  v.buffer_id = static_cast<std::uint8_t>(bits(w0, 8, 8));
  v.src_gpr = static_cast<std::uint8_t>(bits(w0, 16, 7));
  v.src_rel = static_cast<std::uint8_t>(bits(w0, 23, 1));
  v.src_sel_x = static_cast<std::uint8_t>(bits(w0, 24, 2));
  v.mega_fetch_count = static_cast<std::uint8_t>(bits(w0, 26, 6));
  // The semantic number overlaps dst_gpr and dst_rel in the same eight bits. Both readings are
  // stored, and inst decides which one counts: append_vtx shows the semantic for inst 1 and the
  // register otherwise.
  v.semantic_id = static_cast<std::uint8_t>(bits(w1, 0, 8));
  v.dst_gpr = static_cast<std::uint8_t>(bits(w1, 0, 7));
  v.dst_rel = static_cast<std::uint8_t>(bits(w1, 7, 1));
  v.dst_sel_x = static_cast<std::uint8_t>(bits(w1, 9, 3));
  v.dst_sel_y = static_cast<std::uint8_t>(bits(w1, 12, 3));
  v.dst_sel_z = static_cast<std::uint8_t>(bits(w1, 15, 3));
  v.dst_sel_w = static_cast<std::uint8_t>(bits(w1, 18, 3));
  v.use_const_fields = static_cast<std::uint8_t>(bits(w1, 21, 1));
  v.data_format = static_cast<std::uint8_t>(bits(w1, 22, 6));
  v.num_format_all = static_cast<std::uint8_t>(bits(w1, 28, 2));
  v.format_comp_all = static_cast<std::uint8_t>(bits(w1, 30, 1));
  v.srf_mode_all = static_cast<std::uint8_t>(bits(w1, 31, 1));
  v.offset = static_cast<std::uint16_t>(bits(w2, 0, 16));
  v.endian_swap = static_cast<std::uint8_t>(bits(w2, 16, 2));
  v.const_buf_no_stride = static_cast<std::uint8_t>(bits(w2, 18, 1));
  v.mega_fetch = static_cast<std::uint8_t>(bits(w2, 19, 1));
  return v;
}

// Expects word0 and word1 to be set already and fills the remaining scalar fields. Bits 30 and 31
// of word 1 mean the same in the three layouts; fields that a layout lacks keep their zero
// defaults.
void decode_cf_words(Cf& c) {
  const std::uint32_t w0 = c.word0, w1 = c.word1;
  c.barrier = static_cast<std::uint8_t>(bits(w1, 31, 1));
  c.whole_quad_mode = static_cast<std::uint8_t>(bits(w1, 30, 1));
  if (bits(w1, 29, 1)) {
    c.kind = 1;
    // Bit 29, tested above, is the top bit of this 4-bit field, so the field is 8 to 15 and op
    // lands in 72 to 79. A field of 9 gives 73, ALU_PUSH_BEFORE.
    c.op = static_cast<std::uint8_t>(64 + bits(w1, 26, 4));
    c.addr = bits(w0, 0, 22);
    c.kcache[0].bank = static_cast<std::uint8_t>(bits(w0, 22, 4));
    c.kcache[1].bank = static_cast<std::uint8_t>(bits(w0, 26, 4));
    c.kcache[0].mode = static_cast<std::uint8_t>(bits(w0, 30, 2));
    // The mode of the second constant cache window sits in word 1, while the first one's is at the
    // top of word 0.
    c.kcache[1].mode = static_cast<std::uint8_t>(bits(w1, 0, 2));
    c.kcache[0].addr = static_cast<std::uint8_t>(bits(w1, 2, 8));
    c.kcache[1].addr = static_cast<std::uint8_t>(bits(w1, 10, 8));
    // The field holds the count minus one, so a clause has 1 to 128 words of 64 bits, literals
    // included.
    c.count = bits(w1, 18, 7) + 1;
    c.alt_const = static_cast<std::uint8_t>(bits(w1, 25, 1));
    // The ALU layout has no end-of-program bit here, so end_of_program stays 0 and decode goes on
    // to the next CF after an ALU clause.
    return;
  }
  // Bit 29 is the top bit of this field and is known to be clear, so op stays below 64 and cannot
  // collide with the ALU values.
  c.op = static_cast<std::uint8_t>(bits(w1, 23, 7));
  c.end_of_program = static_cast<std::uint8_t>(bits(w1, 21, 1));
  c.valid_pixel_mode = static_cast<std::uint8_t>(bits(w1, 22, 1));
  if (c.op < 32) {
    c.kind = 0;
    c.addr = w0;
    c.pop_count = static_cast<std::uint8_t>(bits(w1, 0, 3));
    c.cf_const = static_cast<std::uint8_t>(bits(w1, 3, 5));
    c.cond = static_cast<std::uint8_t>(bits(w1, 8, 2));
    // The count is split over two fields and stored minus one: low bits 2 with bit 19 set give 2 +
    // 8 + 1 = 11. The range is 1 to 16.
    c.count = bits(w1, 10, 3) + 8 * bits(w1, 19, 1) + 1;
    c.call_count = static_cast<std::uint8_t>(bits(w1, 13, 6));
    return;
  }
  c.kind = 2;
  c.array_base = static_cast<std::uint16_t>(bits(w0, 0, 13));
  c.type = static_cast<std::uint8_t>(bits(w0, 13, 2));
  c.rw_gpr = static_cast<std::uint8_t>(bits(w0, 15, 7));
  c.rw_rel = static_cast<std::uint8_t>(bits(w0, 22, 1));
  c.index_gpr = static_cast<std::uint8_t>(bits(w0, 23, 7));
  c.elem_size = static_cast<std::uint8_t>(bits(w0, 30, 2));
  c.sel_x = static_cast<std::uint8_t>(bits(w1, 0, 3));
  c.sel_y = static_cast<std::uint8_t>(bits(w1, 3, 3));
  c.sel_z = static_cast<std::uint8_t>(bits(w1, 6, 3));
  c.sel_w = static_cast<std::uint8_t>(bits(w1, 9, 3));
  // array_size reads the same twelve bits as the four selectors above. Both views are filled in,
  // so code using them has to choose by op.
  c.array_size = static_cast<std::uint16_t>(bits(w1, 0, 12));
  c.comp_mask = static_cast<std::uint8_t>(bits(w1, 12, 4));
  // Stored minus one, unlike count, which is already adjusted; append_cf adds the one when
  // printing.
  c.burst_count = static_cast<std::uint8_t>(bits(w1, 17, 4));
}

// Decodes the count 64-bit words of an ALU clause starting at clause.
void decode_alu_clause(Program& prog, Cf& c, const std::uint8_t* clause) {
  // The caller has checked that count words lie inside the program. The checks below only keep
  // groups and their literals within the clause.
  const std::uint32_t count = c.count;
  std::uint32_t p = 0;
  while (p < count) {
    AluGroup g;
    // p counts 64-bit words and also moves over literals. A two-instruction group using a z
    // literal at 0 takes 2 + 2 words, so the next group has index 4.
    g.index = p;
    bool taken[5] = {false, false, false, false, false};
    int literal_need = 0;
    for (;;) {
      if (p >= count) {
        // No instruction with the last flag came before the clause ended. The unfinished group is
        // dropped, while earlier groups stay in c.
        error(prog, "CF %u: ALU group runs past the clause end", c.index);
        return;
      }
      const std::uint8_t* at = clause + 8 * std::size_t(p);
      AluInst a = decode_alu(le32(at), le32(at + 4));
      if (!a.name())
        error(prog, "CF %u slot %u: unknown %s opcode 0x%X", c.index, p, a.op3 ? "OP3" : "OP2",
              unsigned(a.opcode));
      // Slots carry no unit number, so it is inferred in order: transcendental-only opcodes go to
      // t, others go to the vector unit of their destination channel, and if that is taken they
      // move to t. Two writes to x thus become x and t; a third finds t occupied and is reported.
      unsigned unit = (!a.op3 && is_trans_only(a.opcode)) ? 4u : a.dst_chan;
      if (unit < 4 && taken[unit]) unit = 4;
      if (taken[unit]) error(prog, "CF %u slot %u: ALU unit %c used twice in one group", c.index, p, kUnit[unit]);
      taken[unit] = true;
      a.unit = static_cast<std::uint8_t>(unit);
      // Only sources the instruction really reads count. A literal selector left in an unused
      // source field must not make the decoder skip words that are instructions.
      for (int s = 0; s < a.num_src(); ++s)
        if (a.src[s].sel == kSelLiteral) {
          // Literals come in pairs, one pair per 64-bit word. Channels x and y need the first
          // pair, and z or w needs both, even if the first goes unused.
          int need = a.src[s].chan >= 2 ? 4 : 2;
          if (need > literal_need) literal_need = need;
        }
      g.insts.push_back(a);
      ++p;
      if (a.last) break;
    }
    if (literal_need > 0) {
      const std::uint32_t words = static_cast<std::uint32_t>(literal_need / 2);
      // Literals follow the group's last instruction and count towards the clause length, so they
      // are checked against count before being read.
      if (std::uint64_t(p) + words > count) {
        error(prog, "CF %u: literals past the clause end", c.index);
        return;
      }
      const std::uint8_t* at = clause + 8 * std::size_t(p);
      for (int k = 0; k < literal_need; ++k) g.literals[k] = le32(at + 4 * k);
      p += words;
    }
    c.groups.push_back(std::move(g));
  }
}

// Decodes the count 16-byte instructions of a fetch clause starting at clause.
void decode_fetch_clause(Program& prog, Cf& c, const std::uint8_t* clause) {
  for (std::uint32_t k = 0; k < c.count; ++k) {
    // A fetch instruction occupies 16 bytes, but only its first three words carry fields that are
    // decoded.
    const std::uint8_t* at = clause + 16 * std::size_t(k);
    const std::uint32_t w0 = le32(at), w1 = le32(at + 4), w2 = le32(at + 8);
    const std::uint32_t inst = bits(w0, 0, 5);
    // A TEX clause may also contain vertex fetches, inst 0 and 1, and these go to c.vtx. In VTX
    // and VTX_TC clauses everything is decoded as a vertex fetch.
    if (c.op == cf_op::TEX && inst != 0 && inst != 1) {
      if (inst == 2) error(prog, "CF %u: unknown TEX instruction %u", c.index, inst);
      c.tex.push_back(decode_tex(w0, w1, w2));
    } else {
      c.vtx.push_back(decode_vtx(w0, w1, w2));
    }
  }
}

}  // namespace

const char* AluInst::name() const {
  return op3 ? lookup(kOp3Names, opcode) : lookup(kOp2Names, opcode);
}

// The result drives decoding as well as printing: decode_alu_clause looks for literals only in the
// first num_src sources. A count too low for some opcode could leave its literals to be decoded as
// instructions.
int AluInst::num_src() const {
  if (op3) return 3;
  const unsigned o = opcode;
  // Opcode 26 is NOP. The ranges below hold the one-operand instructions, such as MOV at 25 and
  // NOT_INT at 51; 112 to 118, the shifts and integer multiplies, fall through to two, as do
  // unknown opcodes.
  if (o == 26) return 0;
  if ((o >= 16 && o <= 22) || o == 24 || o == 25 || (o >= 36 && o <= 39) || o == 51 ||
      (o >= 96 && o <= 111) || (o >= 119 && o <= 121))
    return 1;
  return 2;
}

const char* TexFetch::name() const { return lookup(kFetchNames, inst); }

const char* Cf::name() const { return lookup(kCfNames, op); }

bool is_trans_only(std::uint16_t op2_opcode) {
  // The range test has to come first, since it keeps the shift count below within 0 to 25.
  if (op2_opcode < 96 || op2_opcode - 96 >= 26) return false;
  // Bit k stands for opcode 96 + k. Bits 0 to 15 and 19 to 25 are set, which selects 96 to 111 and
  // 115 to 121. The clear bits 16 to 18 are the shifts ASHR_INT, LSHR_INT and LSHL_INT, which may
  // run on a vector unit.
  return (0x3F8FFFFu >> (op2_opcode - 96)) & 1u;
}

// Covers DOT4, DOT4_IEEE, CUBE and MAX4. OP3 is excluded because its opcodes are numbered
// separately.
bool is_reduction(const AluInst& inst) { return !inst.op3 && inst.opcode >= 80 && inst.opcode <= 83; }

// Reads the CF list from the start of the buffer until an END_OF_PROGRAM flag, an error or the end
// of the data. An empty buffer gives one error and no CFs, without a byte being read.
Program decode(const std::uint8_t* microcode, std::size_t size) {
  Program prog;
  const std::uint64_t total = size;
  for (std::uint64_t n = 0;; ++n) {
    const std::uint64_t at = 8 * n;
    const std::uint32_t i = static_cast<std::uint32_t>(n);
    // Checked before the two words are read. Offsets are computed in 64 bits so that a large
    // address from the microcode cannot wrap round and pass a range test.
    if (at + 8 > total) {
      error(prog, "CF list runs off the program end (no END_OF_PROGRAM)");
      break;
    }
    Cf c;
    c.index = i;
    c.word0 = le32(microcode + at);
    c.word1 = le32(microcode + at + 4);
    decode_cf_words(c);
    if (c.kind == 1) {
      if (!c.name()) {
        error(prog, "CF %u: unknown ALU CF instruction 0x%X", i, unsigned(c.op));
      } else {
        const std::uint64_t start = 8 * std::uint64_t(c.addr);
        // addr counts 64-bit words from the start of the program: addr 32 with count 4 covers
        // bytes 256 to 288, the end excluded.
        const std::uint64_t end = 8 * (std::uint64_t(c.addr) + c.count);
        if (end > total)
          error(prog, "CF %u: ALU clause [0x%zx, 0x%zx) outside program", i, std::size_t(start),
                std::size_t(end));
        else
          decode_alu_clause(prog, c, microcode + start);
      }
    } else if (!c.name()) {
      error(prog, "CF %u: unknown CF instruction 0x%X", i, unsigned(c.op));
    } else if (c.op == cf_op::TEX || c.op == cf_op::VTX || c.op == cf_op::VTX_TC) {
      const std::uint64_t start = 8 * std::uint64_t(c.addr);
      // The address is in 8-byte units, as for ALU clauses, but each counted fetch instruction
      // takes 16 bytes.
      const std::uint64_t end = start + 16 * std::uint64_t(c.count);
      if (end > total)
        error(prog, "CF %u: fetch clause [0x%zx, 0x%zx) outside program", i, std::size_t(start),
              std::size_t(end));
      else
        decode_fetch_clause(prog, c, microcode + start);
    }
    // Evaluated before c is moved from. The failing CF is still stored, so the listing shows it
    // with whatever part of its clause was decoded.
    const bool stop = c.end_of_program || !prog.errors.empty();
    prog.cfs.push_back(std::move(c));
    if (stop) break;
  }
  return prog;
}

namespace {

void append_float(std::string& s, std::uint32_t bits_value) {
  float f;
  // Copying the bytes reinterprets the word as a float without breaking the aliasing rules.
  std::memcpy(&f, &bits_value, sizeof f);
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::general, 6);
  // to_chars writes no terminator, so the end pointer sets the length. Its output does not depend
  // on the locale.
  s.append(buf, r.ptr);
}

// Selects are split into ascending ranges, so the order of the tests matters. Examples: 130 prints
// as KC0[2], 249 as 1.0, 250 as the integer 1, and 300 as C44. The group is needed because a
// literal source holds only a channel, which picks one of the group's four literals.
void append_src(std::string& s, const AluSrc& src, const AluGroup& g) {
  if (src.neg) s += '-';
  if (src.abs) s += '|';
  const unsigned sel = src.sel;
  // Cleared for operands that have no channel to show: inline constants, literals, whose channel
  // has already chosen the value, and PS.
  bool chan = true;
  if (sel < 128) {
    appendf(s, "R%u", sel);
  } else if (sel < 160) {
    appendf(s, "KC0[%u]", sel - 128);
  } else if (sel < 192) {
    appendf(s, "KC1[%u]", sel - 160);
  } else if (sel < 248) {
    appendf(s, "SEL%u", sel);
  } else if (sel <= 252) {
    static const char* const kConst[5] = {"0.0", "1.0", "1", "-1", "0.5"};
    s += kConst[sel - 248];
    chan = false;
  } else if (sel == kSelLiteral) {
    const std::uint32_t v = g.literals[src.chan & 3];
    // The exact bits are printed beside the float, because the word may be an integer and six
    // digits can round.
    appendf(s, "(0x%08X, ", v);
    append_float(s, v);
    s += ')';
    chan = false;
  } else if (sel == 254) {
    s += "PV";
  } else if (sel == 255) {
    s += "PS";
    chan = false;
  } else {
    appendf(s, "C%u", sel - 256);
  }
  if (chan) appendf(s, ".%c", kChan[src.chan & 3]);
  if (src.rel) s += "[AR]";
  if (src.abs) s += '|';
}

void append_alu(std::string& s, const AluGroup& g, const AluInst& a, bool first) {
  // Only the first instruction of a group shows its position; the others get eight spaces to keep
  // the columns aligned.
  if (first)
    appendf(s, "    %3u ", g.index);
  else
    s += "        ";
  const char* name = a.name();
  appendf(s, "%c: %s%s%s ", kUnit[a.unit < 5 ? a.unit : 4], name ? name : "???", kOmod[a.omod & 3],
          a.clamp ? "_sat" : "");
  if (a.write_mask || a.op3)
    appendf(s, "R%u%s.%c", unsigned(a.dst_gpr), a.dst_rel ? "[AR]" : "", kChan[a.dst_chan & 3]);
  else
    s += "____";
  for (int k = 0; k < a.num_src(); ++k) {
    s += ", ";
    append_src(s, a.src[k], g);
  }
  if (a.pred_sel)
    appendf(s, " PRED_SEL_%s", a.pred_sel == 2 ? "ZERO" : a.pred_sel == 3 ? "ONE" : "?");
  if (a.index_mode) appendf(s, " IDX%u", unsigned(a.index_mode));
  if (a.update_exec_mask) s += " UPDATE_EXEC_MASK";
  if (a.update_pred) s += " UPDATE_PRED";
  s += '\n';
}

void append_tex(std::string& s, const TexFetch& t) {
  const char* name = t.name();
  appendf(s, "        %s R%u.%c%c%c%c, R%u.%c%c%c%c, t%u, s%u", name ? name : "???",
          unsigned(t.dst_gpr), kSel[t.dst_sel_x & 7], kSel[t.dst_sel_y & 7], kSel[t.dst_sel_z & 7],
          kSel[t.dst_sel_w & 7], unsigned(t.src_gpr), kSel[t.src_sel_x & 7], kSel[t.src_sel_y & 7],
          kSel[t.src_sel_z & 7], kSel[t.src_sel_w & 7], unsigned(t.resource_id),
          unsigned(t.sampler_id));
  if (t.lod_bias) appendf(s, " LOD_BIAS(%d)", int(t.lod_bias));
  if (t.offset_x || t.offset_y || t.offset_z)
    appendf(s, " OFFSET(%d,%d,%d)", int(t.offset_x), int(t.offset_y), int(t.offset_z));
  // One zero coordinate type is enough for the marker, and it does not tell which coordinate is
  // meant.
  if (!t.coord_type_x || !t.coord_type_y || !t.coord_type_z || !t.coord_type_w) s += " UNNORM";
  s += '\n';
}

void append_vtx(std::string& s, const VtxFetch& v) {
  if (v.inst == 1)
    appendf(s, "        VTX_SEMANTIC SEM%u", unsigned(v.semantic_id));
  else
    appendf(s, "        VTX_FETCH R%u.%c%c%c%c", unsigned(v.dst_gpr), kSel[v.dst_sel_x & 7],
            kSel[v.dst_sel_y & 7], kSel[v.dst_sel_z & 7], kSel[v.dst_sel_w & 7]);
  appendf(s, ", R%u.%c, b%u, fmt %u num %u off %u swap %u%s%s\n", unsigned(v.src_gpr),
          kChan[v.src_sel_x & 3], unsigned(v.buffer_id), unsigned(v.data_format),
          unsigned(v.num_format_all), unsigned(v.offset), unsigned(v.endian_swap),
          v.fetch_type == 1 ? " INST" : "", v.mega_fetch ? " MEGA" : "");
}

void append_cf(std::string& s, const Cf& c) {
  const char* name = c.name();
  appendf(s, "%02u %s", c.index, name ? name : "???");
  if (c.kind == 2) {
    static const char* const kType[4] = {"PIX", "POS", "PARAM", "?"};
    appendf(s, ": %s%u, R%u.%c%c%c%c", kType[c.type & 3], unsigned(c.array_base), unsigned(c.rw_gpr),
            kSel[c.sel_x & 7], kSel[c.sel_y & 7], kSel[c.sel_z & 7], kSel[c.sel_w & 7]);
    // Zero means a single register and prints nothing; a field of 3 prints BURST(4).
    if (c.burst_count) appendf(s, " BURST(%u)", unsigned(c.burst_count) + 1);
    if (c.rw_rel) s += " REL";
  } else if (c.kind == 1) {
    appendf(s, ": ADDR(%u) CNT(%u)", c.addr, c.count);
    for (int k = 0; k < 2; ++k) {
      const KCache& kc = c.kcache[k];
      if (!kc.mode) continue;
      // Window addresses count blocks of 16 constants. With addr 2, mode 1 prints 32-47 and modes
      // 2 and 3 print 32-63; mode 0 means no window and was skipped above.
      const unsigned first = 16u * kc.addr;
      const unsigned last = first + (kc.mode == 1 ? 15u : 31u);
      appendf(s, " KCACHE%d(CB%u:%u-%u)", k, unsigned(kc.bank), first, last);
    }
  } else {
    if (c.op == cf_op::NOP || c.op == cf_op::RETURN) {
    } else if (c.op == cf_op::TEX || c.op == cf_op::VTX || c.op == cf_op::VTX_TC) {
      appendf(s, ": ADDR(%u) CNT(%u)", c.addr, c.count);
    } else {
      appendf(s, ": ADDR(%u)", c.addr);
    }
    if (c.pop_count) appendf(s, " POP_CNT(%u)", unsigned(c.pop_count));
    if (c.cond) appendf(s, " COND(%u)", unsigned(c.cond));
    if (c.cf_const) appendf(s, " CONST(%u)", unsigned(c.cf_const));
  }
  if (c.valid_pixel_mode) s += " VPM";
  if (c.whole_quad_mode) s += " WQM";
  // The absence of the barrier is what gets printed, unlike the other flags, which are shown when
  // set.
  if (!c.barrier) s += " NO_BARRIER";
  if (c.end_of_program) s += " END_OF_PROGRAM";
  s += '\n';
}

}  // namespace

// Also accepts a program that failed to decode: it lists the CFs that were reached and puts the
// errors at the end. Clause contents follow their CF line, and within a CF texture fetches are
// listed before vertex fetches.
std::string disassemble(const Program& program) {
  std::string s;
  for (const Cf& c : program.cfs) {
    append_cf(s, c);
    for (const AluGroup& g : c.groups)
      for (std::size_t k = 0; k < g.insts.size(); ++k) append_alu(s, g, g.insts[k], k == 0);
    for (const TexFetch& t : c.tex) append_tex(s, t);
    for (const VtxFetch& v : c.vtx) append_vtx(s, v);
  }
  for (const std::string& e : program.errors) s += "ERROR: " + e + "\n";
  return s;
}

}  // namespace zorv::latte
