/*
 * Packs shader instruction structs into Latte microcode words and lays out whole programs from
 * them. Small builders fill the structs, and each Assembler call appends a control-flow entry,
 * with its clause if it has one, and returns the entry's index. Fetches are encoded as they are
 * added, while ALU groups stay structs until build(), which sets their last bits, appends their
 * literals and fills in clause addresses and counts. end_program() marks whatever entry is last at
 * that moment, so it belongs after all the others.
 */
#include "tests/support/latte_asm.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace zorv::support {

namespace {

// Excess high bits are dropped without an error: field(9, 0, 3) gives 1. n must stay below 32, as
// a shift by the full width is undefined.
std::uint32_t field(std::uint32_t value, unsigned lo, unsigned n) {
  return (value & ((1u << n) - 1u)) << lo;
}

void put_le32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t w) {
  out[at] = std::uint8_t(w);
  out[at + 1] = std::uint8_t(w >> 8);
  out[at + 2] = std::uint8_t(w >> 16);
  out[at + 3] = std::uint8_t(w >> 24);
}

// Clause counts are stored less one, so 1 is written as 0. A count of 0 also gives 0 instead of
// wrapping round to all ones.
std::uint32_t count_minus_one(std::uint32_t count) { return count ? count - 1 : 0; }

latte::AluSrc src(unsigned sel, unsigned chan) {
  latte::AluSrc s;
  s.sel = static_cast<std::uint16_t>(sel);
  s.chan = static_cast<std::uint8_t>(chan & 3);
  return s;
}

}  // namespace

// The kind picks one of three layouts: 1 for ALU clauses, 0 for fetch clauses and plain flow,
// anything else for exports. Whole-quad mode and the barrier sit at bits 30 and 31 in all three.
std::array<std::uint32_t, 2> encode_cf(const latte::Cf& c) {
  std::uint32_t w0 = 0, w1 = field(c.whole_quad_mode, 30, 1) | field(c.barrier, 31, 1);
  if (c.kind == 1) {
    w0 = field(c.addr, 0, 22) | field(c.kcache[0].bank, 22, 4) | field(c.kcache[1].bank, 26, 4) |
         field(c.kcache[0].mode, 30, 2);
    // The four-bit op field holds the op less 64, so op 72 is written as 8 and an op below 64
    // cannot be expressed. This layout has no end-of-program bit, which end_program() has to allow
    // for.
    w1 |= field(c.kcache[1].mode, 0, 2) | field(c.kcache[0].addr, 2, 8) |
          field(c.kcache[1].addr, 10, 8) | field(count_minus_one(c.count), 18, 7) |
          field(c.alt_const, 25, 1) | field(c.op - 64u, 26, 4);
    return {w0, w1};
  }
  w1 |= field(c.end_of_program, 21, 1) | field(c.valid_pixel_mode, 22, 1) | field(c.op, 23, 7);
  if (c.kind == 0) {
    const std::uint32_t n = count_minus_one(c.count);
    w0 = c.addr;
    // The reduced count is split over two places: a count of 16 gives n = 15, with 7 in bits 10 to
    // 12 and the remaining 1 in bit 19.
    w1 |= field(c.pop_count, 0, 3) | field(c.cf_const, 3, 5) | field(c.cond, 8, 2) |
          field(n, 10, 3) | field(c.call_count, 13, 6) | field(n >> 3, 19, 1);
    return {w0, w1};
  }
  w0 = field(c.array_base, 0, 13) | field(c.type, 13, 2) | field(c.rw_gpr, 15, 7) |
       field(c.rw_rel, 22, 1) | field(c.index_gpr, 23, 7) | field(c.elem_size, 30, 2);
  // The selectors and array_size share bits 0 to 11 and are ORed together, so one set must be zero
  // for the other to come out intact. burst_count is written as given, not less one.
  w1 |= field(c.sel_x, 0, 3) | field(c.sel_y, 3, 3) | field(c.sel_z, 6, 3) | field(c.sel_w, 9, 3) |
        field(c.array_size, 0, 12) | field(c.comp_mask, 12, 4) | field(c.burst_count, 17, 4);
  return {w0, w1};
}

std::array<std::uint32_t, 2> encode_alu(const latte::AluInst& a) {
  std::uint32_t w0 = field(a.src[0].sel, 0, 9) | field(a.src[0].rel, 9, 1) |
                     field(a.src[0].chan, 10, 2) | field(a.src[0].neg, 12, 1) |
                     field(a.src[1].sel, 13, 9) | field(a.src[1].rel, 22, 1) |
                     field(a.src[1].chan, 23, 2) | field(a.src[1].neg, 25, 1) |
                     field(a.index_mode, 26, 3) | field(a.pred_sel, 29, 2) | field(a.last, 31, 1);
  std::uint32_t w1 = field(a.bank_swizzle, 18, 3) | field(a.dst_gpr, 21, 7) | field(a.dst_rel, 28, 1) |
                     field(a.dst_chan, 29, 2) | field(a.clamp, 31, 1);
  // A third source takes the low 13 bits of the word. That leaves a three-operand instruction no
  // room for abs, the write mask, omod or the mask updates, which are dropped here, and only 5
  // opcode bits instead of 11.
  if (a.op3) {
    w1 |= field(a.src[2].sel, 0, 9) | field(a.src[2].rel, 9, 1) | field(a.src[2].chan, 10, 2) |
          field(a.src[2].neg, 12, 1) | field(a.opcode, 13, 5);
  } else {
    w1 |= field(a.src[0].abs, 0, 1) | field(a.src[1].abs, 1, 1) | field(a.update_exec_mask, 2, 1) |
          field(a.update_pred, 3, 1) | field(a.write_mask, 4, 1) | field(a.omod, 5, 2) |
          field(a.opcode, 7, 11);
  }
  return {w0, w1};
}

std::array<std::uint32_t, 4> encode_tex(const latte::TexFetch& t) {
  // Negative values keep their two's complement bits: an offset of -1 becomes 0xFF, of which the
  // five-bit field keeps 0x1F.
  const auto u = [](std::int8_t v) { return static_cast<std::uint32_t>(static_cast<std::uint8_t>(v)); };
  std::uint32_t w0 = field(t.inst, 0, 5) | field(t.bc_frac_mode, 5, 1) | field(t.fetch_whole_quad, 7, 1) |
                     field(t.resource_id, 8, 8) | field(t.src_gpr, 16, 7) | field(t.src_rel, 23, 1) |
                     field(t.alt_const, 24, 1);
  std::uint32_t w1 = field(t.dst_gpr, 0, 7) | field(t.dst_rel, 7, 1) | field(t.dst_sel_x, 9, 3) |
                     field(t.dst_sel_y, 12, 3) | field(t.dst_sel_z, 15, 3) | field(t.dst_sel_w, 18, 3) |
                     field(u(t.lod_bias), 21, 7) | field(t.coord_type_x, 28, 1) |
                     field(t.coord_type_y, 29, 1) | field(t.coord_type_z, 30, 1) |
                     field(t.coord_type_w, 31, 1);
  std::uint32_t w2 = field(u(t.offset_x), 0, 5) | field(u(t.offset_y), 5, 5) | field(u(t.offset_z), 10, 5) |
                     field(t.sampler_id, 15, 5) | field(t.src_sel_x, 20, 3) | field(t.src_sel_y, 23, 3) |
                     field(t.src_sel_z, 26, 3) | field(t.src_sel_w, 29, 3);
  // The fourth word stays zero; it fills the instruction up to the 16 bytes that build() reserves
  // for each fetch.
  return {w0, w1, w2, 0};
}

// The source selector has two bits here against three in encode_tex(), so only values 0 to 3 fit.
// mega_fetch_count is written as given, not less one.
std::array<std::uint32_t, 4> encode_vtx(const latte::VtxFetch& v) {
  std::uint32_t w0 = field(v.inst, 0, 5) | field(v.fetch_type, 5, 2) | field(v.fetch_whole_quad, 7, 1) |
                     field(v.buffer_id, 8, 8) | field(v.src_gpr, 16, 7) | field(v.src_rel, 23, 1) |
                     field(v.src_sel_x, 24, 2) | field(v.mega_fetch_count, 26, 6);
  // SEMANTIC_ID and DST_GPR/DST_REL share bits 0-7; the semantic form uses the id.
  std::uint32_t low = v.inst == fetch::VTX_SEMANTIC ? field(v.semantic_id, 0, 8)
                                                       : field(v.dst_gpr, 0, 7) | field(v.dst_rel, 7, 1);
  std::uint32_t w1 = low | field(v.dst_sel_x, 9, 3) | field(v.dst_sel_y, 12, 3) | field(v.dst_sel_z, 15, 3) |
                     field(v.dst_sel_w, 18, 3) | field(v.use_const_fields, 21, 1) |
                     field(v.data_format, 22, 6) | field(v.num_format_all, 28, 2) |
                     field(v.format_comp_all, 30, 1) | field(v.srf_mode_all, 31, 1);
  std::uint32_t w2 = field(v.offset, 0, 16) | field(v.endian_swap, 16, 2) |
                     field(v.const_buf_no_stride, 18, 1) | field(v.mega_fetch, 19, 1);
  return {w0, w1, w2, 0};
}

latte::AluSrc gpr(unsigned reg, unsigned chan) { return src(reg & 127, chan); }
// Indices wrap within the bank's 32 selectors: kc0(33, c) gives selector 129, and kc1(33, c) gives
// 161.
latte::AluSrc kc0(unsigned index, unsigned chan) { return src(128 + (index & 31), chan); }
latte::AluSrc kc1(unsigned index, unsigned chan) { return src(160 + (index & 31), chan); }
latte::AluSrc cfile(unsigned index, unsigned chan) { return src(256 + (index & 255), chan); }
// The channel picks which literal of the group is read, and literal_need() derives from it how
// many have to be emitted.
latte::AluSrc literal(unsigned chan) { return src(latte::kSelLiteral, chan); }
latte::AluSrc constant(unsigned sel) { return src(sel, 0); }
latte::AluSrc pv(unsigned chan) { return src(254, chan); }
latte::AluSrc ps() { return src(255, 0); }
// Works on a copy, so the caller's operand is unchanged and calls can be nested: neg(abs(s)) sets
// both flags.
latte::AluSrc neg(latte::AluSrc s) {
  s.neg = true;
  return s;
}
latte::AluSrc abs(latte::AluSrc s) {
  s.abs = true;
  return s;
}

latte::AluInst alu_op2(std::uint16_t opcode, Dst dst, latte::AluSrc a, latte::AluSrc b) {
  latte::AluInst i;
  i.opcode = opcode;
  i.dst_gpr = static_cast<std::uint8_t>(dst.gpr & 127);
  i.dst_chan = static_cast<std::uint8_t>(dst.chan & 3);
  i.write_mask = dst.write;
  i.src[0] = a;
  i.src[1] = b;
  return i;
}

latte::AluInst alu_op3(std::uint16_t opcode, Dst dst, latte::AluSrc a, latte::AluSrc b,
                       latte::AluSrc c) {
  latte::AluInst i = alu_op2(opcode, dst, a, b);
  i.op3 = true;
  // The three-operand encoding has no write bit, so dst.write is overridden here.
  i.write_mask = true;
  i.src[2] = c;
  return i;
}

// Starts with straight x, y, z, w selectors on both sides; a test changes the result for other
// swizzles. Numbers are narrowed without a check, and encode_tex() keeps five bits of the sampler,
// so sampler 33 is encoded as 1.
latte::TexFetch tex_fetch(std::uint8_t inst, unsigned dst_gpr, unsigned src_gpr, unsigned resource,
                          unsigned sampler) {
  latte::TexFetch t;
  t.inst = inst;
  t.dst_gpr = static_cast<std::uint8_t>(dst_gpr);
  t.src_gpr = static_cast<std::uint8_t>(src_gpr);
  t.resource_id = static_cast<std::uint8_t>(resource);
  t.sampler_id = static_cast<std::uint8_t>(sampler);
  t.dst_sel_x = t.src_sel_x = kSelX;
  t.dst_sel_y = t.src_sel_y = kSelY;
  t.dst_sel_z = t.src_sel_z = kSelZ;
  t.dst_sel_w = t.src_sel_w = kSelW;
  t.coord_type_x = t.coord_type_y = t.coord_type_z = t.coord_type_w = 1;
  return t;
}

latte::VtxFetch vtx_fetch(unsigned dst_gpr, unsigned src_gpr, unsigned buffer, unsigned data_format,
                          unsigned offset) {
  latte::VtxFetch v;
  v.inst = fetch::VTX_FETCH;
  v.dst_gpr = static_cast<std::uint8_t>(dst_gpr);
  v.src_gpr = static_cast<std::uint8_t>(src_gpr);
  v.buffer_id = static_cast<std::uint8_t>(buffer);
  v.data_format = static_cast<std::uint8_t>(data_format);
  v.offset = static_cast<std::uint16_t>(offset);
  v.dst_sel_x = kSelX;
  v.dst_sel_y = kSelY;
  v.dst_sel_z = kSelZ;
  v.dst_sel_w = kSelW;
  return v;
}

// The id fills the bits that otherwise hold the destination register, so dst_gpr and dst_rel are
// set to the same eight bits: id 130 gives register 2 and rel 1.
latte::VtxFetch vtx_semantic(unsigned semantic_id, unsigned src_gpr, unsigned buffer,
                             unsigned data_format, unsigned offset) {
  latte::VtxFetch v = vtx_fetch(0, src_gpr, buffer, data_format, offset);
  v.inst = fetch::VTX_SEMANTIC;
  v.semantic_id = static_cast<std::uint8_t>(semantic_id);
  v.dst_gpr = static_cast<std::uint8_t>(semantic_id & 127);
  v.dst_rel = static_cast<std::uint8_t>(semantic_id >> 7);
  return v;
}

// Literals are counted in pairs, because a single 32-bit one would leave the next instruction off
// its 8-byte boundary. Channels 0 and 1 need two; one operand on channel 2 or 3 already needs
// four, even if the first two go unused.
unsigned literal_need(const std::vector<latte::AluInst>& insts) {
  unsigned need = 0;
  for (const latte::AluInst& a : insts)
    for (int s = 0; s < a.num_src(); ++s)
      if (a.src[s].sel == latte::kSelLiteral) need = std::max(need, a.src[s].chan >= 2 ? 4u : 2u);
  return need;
}

// Gives the bit pattern for a literal slot, not a converted number: 1.0f becomes 0x3F800000.
std::uint32_t float_bits(float f) {
  std::uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  return u;
}

// Nothing is checked yet: an empty group or an overlong clause makes build() throw, not this call.
std::size_t Assembler::alu(std::vector<Group> groups, std::uint8_t op) {
  Entry e;
  e.cf.kind = 1;
  e.cf.op = op;
  e.cf.barrier = 1;
  e.groups = std::move(groups);
  cfs_.push_back(std::move(e));
  return cfs_.size() - 1;
}

// The entry has the same kind as a flow() entry; its non-empty fetch list is what makes build()
// give it a clause.
std::size_t Assembler::tex(std::vector<latte::TexFetch> fetches) {
  Entry e;
  e.cf.kind = 0;
  e.cf.op = latte::cf_op::TEX;
  e.cf.barrier = 1;
  for (const latte::TexFetch& t : fetches) e.fetches.push_back(encode_tex(t));
  cfs_.push_back(std::move(e));
  return cfs_.size() - 1;
}

std::size_t Assembler::vtx(std::vector<latte::VtxFetch> fetches, std::uint8_t op) {
  Entry e;
  e.cf.kind = 0;
  e.cf.op = op;
  e.cf.barrier = 1;
  for (const latte::VtxFetch& v : fetches) e.fetches.push_back(encode_vtx(v));
  cfs_.push_back(std::move(e));
  return cfs_.size() - 1;
}

// Uses the selector form of the second word, so array_size and comp_mask are not set here.
std::size_t Assembler::exp(std::uint8_t type, unsigned array_base, unsigned gpr, bool done,
                           std::array<std::uint8_t, 4> sel) {
  Entry e;
  e.cf.kind = 2;
  e.cf.op = done ? latte::cf_op::EXPORT_DONE : latte::cf_op::EXPORT;
  e.cf.barrier = 1;
  e.cf.type = type;
  e.cf.array_base = static_cast<std::uint16_t>(array_base);
  e.cf.rw_gpr = static_cast<std::uint8_t>(gpr);
  e.cf.sel_x = sel[0];
  e.cf.sel_y = sel[1];
  e.cf.sel_z = sel[2];
  e.cf.sel_w = sel[3];
  cfs_.push_back(std::move(e));
  return cfs_.size() - 1;
}

// build() leaves addr as given, because the entry has no clause. Entry i starts at byte 8 * i and
// addresses count 8-byte units, so an index returned by these methods works as a target; for a
// forward jump the caller must work out the index beforehand.
std::size_t Assembler::flow(std::uint8_t op, std::uint32_t addr, std::uint8_t pop_count,
                            std::uint8_t cond, std::uint8_t cf_const) {
  Entry e;
  e.cf.kind = 0;
  e.cf.op = op;
  e.cf.barrier = 1;
  e.cf.addr = addr;
  e.cf.pop_count = pop_count;
  e.cf.cond = cond;
  e.cf.cf_const = cf_const;
  cfs_.push_back(std::move(e));
  return cfs_.size() - 1;
}

void Assembler::end_program() {
  // An ALU entry cannot carry the end bit and an empty program has no entry to carry it, so a NOP
  // is added for it.
  if (cfs_.empty() || cfs_.back().cf.kind == 1) flow(latte::cf_op::NOP);
  cfs_.back().cf.end_of_program = 1;
}

// Takes the entry as it stands, barrier included; with no clause attached, build() also keeps its
// addr and count.
std::size_t Assembler::cf(const latte::Cf& c) {
  Entry e;
  e.cf = c;
  cfs_.push_back(std::move(e));
  return cfs_.size() - 1;
}

// Works on copies of the entries, so it can be called again, also after more entries were added.
// Throws std::invalid_argument for a clause that cannot be encoded.
std::vector<std::uint8_t> Assembler::build() const {
  // Clause words, each clause 16-byte aligned after the CF list.
  std::vector<latte::Cf> cfs;
  std::vector<std::uint8_t> clauses;
  // Three entries take 24 bytes, so the clauses then begin at byte 32.
  const std::size_t base = (8 * cfs_.size() + 15) / 16 * 16;
  for (const Entry& e : cfs_) {
    latte::Cf c = e.cf;
    const bool is_alu = c.kind == 1 && !e.groups.empty();
    const bool is_fetch = !e.fetches.empty();
    if (is_alu || is_fetch) {
      clauses.resize((clauses.size() + 15) / 16 * 16);
      const std::size_t start = clauses.size();
      // Clause addresses count 8-byte units from the program's start: base 32 and start 16 give 6.
      c.addr = static_cast<std::uint32_t>((base + start) / 8);
      if (is_alu) {
        for (const Group& g : e.groups) {
          // An empty group would have no instruction to carry the last bit that closes it.
          if (g.insts.empty()) throw std::invalid_argument("ALU group without instructions");
          for (std::size_t k = 0; k < g.insts.size(); ++k) {
            latte::AluInst a = g.insts[k];
            // Set from the position, whatever the caller had put there.
            a.last = k + 1 == g.insts.size();
            auto w = encode_alu(a);
            const std::size_t at = clauses.size();
            clauses.resize(at + 8);
            put_le32(clauses, at, w[0]);
            put_le32(clauses, at + 4, w[1]);
          }
          // The literals directly follow the closing instruction of the group that reads them.
          const unsigned need = literal_need(g.insts);
          for (unsigned k = 0; k < need; ++k) {
            const std::size_t at = clauses.size();
            clauses.resize(at + 4);
            put_le32(clauses, at, g.literals[k]);
          }
        }
        // Literals count as well: two instructions and two literals make 3 words. The limit of 128
        // is the most that the seven-bit field holds, as 127.
        const std::size_t words = (clauses.size() - start) / 8;
        if (words > 128) throw std::invalid_argument("ALU clause longer than 128 words");
        c.count = static_cast<std::uint32_t>(words);
      } else {
        // Sixteen, stored as 15, is the most that the four split count bits can hold.
        if (e.fetches.size() > 16) throw std::invalid_argument("fetch clause longer than 16 instructions");
        for (const auto& f : e.fetches) {
          const std::size_t at = clauses.size();
          clauses.resize(at + 16);
          for (int k = 0; k < 4; ++k) put_le32(clauses, at + 4 * std::size_t(k), f[k]);
        }
        c.count = static_cast<std::uint32_t>(e.fetches.size());
      }
    }
    cfs.push_back(c);
  }
  // Zeroes fill the gap between the entry list and base; without clauses the program ends right
  // after the list, unpadded.
  std::vector<std::uint8_t> out(clauses.empty() ? 8 * cfs.size() : base + clauses.size(), 0);
  for (std::size_t i = 0; i < cfs.size(); ++i) {
    auto w = encode_cf(cfs[i]);
    put_le32(out, 8 * i, w[0]);
    put_le32(out, 8 * i + 4, w[1]);
  }
  if (!clauses.empty())
    std::copy(clauses.begin(), clauses.end(), out.begin() + static_cast<std::ptrdiff_t>(base));
  return out;
}

}  // namespace zorv::support
