/*
 * Turns a 32-bit PowerPC instruction word into an Insn record, and such a record into one line of
 * assembly text. decode finds the operation through tables indexed by the primary and extended
 * opcodes, then extracts the immediates, masks and flags that operation needs. format takes the
 * result, writes the mnemonic with its suffixes, and picks the operand list from the Form assigned
 * to the operation. The mnemonic, opcode and form tables all depend on the numbering of Op and are
 * constant, so calls share no changing state.
 */
#include "ppc/disasm.h"

#include <array>
#include <cstdint>
#include <initializer_list>
#include <cstdio>
#include <cstring>

namespace zorv::ppc {

// Ties the last enumerator to the table size, so growing Op without adjusting kOpCount stops the
// build. It sees only the end of the enum: the order of the names below still has to be kept in
// step by hand.
static_assert(static_cast<int>(Op::tlbsync) == kOpCount - 1, "Op must hold 224 instructions");

// Indexed by the numeric value of Op. A name inserted out of enum order would shift the text of
// every later instruction.
const char* const kMnemonics[kOpCount] = {
    "(invalid)",
    "add", "addc", "adde", "addi", "addic", "addic.", "addis", "addme", "addze", "divw",
    "divwu", "mulhw", "mulhwu", "mulli", "mullw", "neg", "subf", "subfc", "subfe", "subfic",
    "subfme", "subfze", "cmp", "cmpi", "cmpl", "cmpli", "tw", "twi", "and", "andc",
    "andi.", "andis.", "cntlzw", "eqv", "extsb", "extsh", "nand", "nor", "or", "orc",
    "ori", "oris", "xor", "xori", "xoris", "rlwimi", "rlwinm", "rlwnm", "slw", "sraw",
    "srawi", "srw", "b", "bc", "bcctr", "bclr", "crand", "crandc", "creqv", "crnand",
    "crnor", "cror", "crorc", "crxor", "mcrf", "mcrxr", "mfcr", "mtcrf", "lbz", "lbzu",
    "lbzux", "lbzx", "lha", "lhau", "lhaux", "lhax", "lhbrx", "lhz", "lhzu", "lhzux",
    "lhzx", "lmw", "lswi", "lswx", "lwarx", "lwbrx", "lwz", "lwzu", "lwzux", "lwzx",
    "stb", "stbu", "stbux", "stbx", "sth", "sthbrx", "sthu", "sthux", "sthx", "stmw",
    "stswi", "stswx", "stw", "stwbrx", "stwcx.", "stwu", "stwux", "stwx", "lfd", "lfdu",
    "lfdux", "lfdx", "lfs", "lfsu", "lfsux", "lfsx", "stfd", "stfdu", "stfdux", "stfdx",
    "stfiwx", "stfs", "stfsu", "stfsux", "stfsx", "fabs", "fadd", "fadds", "fcmpo", "fcmpu",
    "fctiw", "fctiwz", "fdiv", "fdivs", "fmadd", "fmadds", "fmr", "fmsub", "fmsubs", "fmul",
    "fmuls", "fnabs", "fneg", "fnmadd", "fnmadds", "fnmsub", "fnmsubs", "fres", "frsp", "frsqrte",
    "fsel", "fsqrt", "fsqrts", "fsub", "fsubs", "mcrfs", "mffs", "mtfsb0", "mtfsb1", "mtfsf",
    "mtfsfi", "psq_l", "psq_lu", "psq_lux", "psq_lx", "psq_st", "psq_stu", "psq_stux", "psq_stx", "ps_abs",
    "ps_add", "ps_cmpo0", "ps_cmpo1", "ps_cmpu0", "ps_cmpu1", "ps_div", "ps_madd", "ps_madds0", "ps_madds1", "ps_merge00",
    "ps_merge01", "ps_merge10", "ps_merge11", "ps_mr", "ps_msub", "ps_mul", "ps_muls0", "ps_muls1", "ps_nabs", "ps_neg",
    "ps_nmadd", "ps_nmsub", "ps_res", "ps_rsqrte", "ps_sel", "ps_sub", "ps_sum0", "ps_sum1", "dcbf", "dcbi",
    "dcbst", "dcbt", "dcbtst", "dcbz", "dcbz_l", "eciwx", "ecowx", "eieio", "icbi", "isync",
    "mfmsr", "mfspr", "mfsr", "mfsrin", "mftb", "mtmsr", "mtspr", "mtsr", "mtsrin", "rfi",
    "sc", "sync", "tlbie", "tlbsync",
};

const char* mnemonic(Op op) {
  const auto i = static_cast<unsigned>(op);
  // A value outside the enum gets the text of entry 0 and does not read past the array.
  return i < static_cast<unsigned>(kOpCount) ? kMnemonics[i] : kMnemonics[0];
}

namespace {

// ---- opcode tables ---------------------------------------------------------

struct Entry {
  // A primary or an extended opcode; how many bits it has depends on the table the entry goes
  // into.
  unsigned key;
  Op op;
};

// Inverts a short list into an array indexed by key, so that decoding costs one load per table.
// Keys that are not listed keep the zero value, which decode must be able to recognise as
// Op::invalid; that enumerator therefore has to stay 0.
template <std::size_t N, std::size_t M>
constexpr std::array<Op, N> make_table(const Entry (&entries)[M]) {
  std::array<Op, N> t{};
  // A duplicate key silently takes the later entry, while a key of N or more fails the build,
  // since the tables are evaluated at compile time.
  for (const Entry& e : entries) t[e.key] = e.op;
  return t;
}

// Instructions named by the primary opcode alone.
constexpr Entry kPrimary[] = {
    {3, Op::twi},     {7, Op::mulli},   {8, Op::subfic},  {10, Op::cmpli},  {11, Op::cmpi},
    {12, Op::addic},  {13, Op::addic_}, {14, Op::addi},   {15, Op::addis},  {16, Op::bc},
    {17, Op::sc},     {18, Op::b},      {20, Op::rlwimi}, {21, Op::rlwinm}, {23, Op::rlwnm},
    {24, Op::ori},    {25, Op::oris},   {26, Op::xori},   {27, Op::xoris},  {28, Op::andi_},
    {29, Op::andis_}, {32, Op::lwz},    {33, Op::lwzu},   {34, Op::lbz},    {35, Op::lbzu},
    {36, Op::stw},    {37, Op::stwu},   {38, Op::stb},    {39, Op::stbu},   {40, Op::lhz},
    {41, Op::lhzu},   {42, Op::lha},    {43, Op::lhau},   {44, Op::sth},    {45, Op::sthu},
    {46, Op::lmw},    {47, Op::stmw},   {48, Op::lfs},    {49, Op::lfsu},   {50, Op::lfd},
    {51, Op::lfdu},   {52, Op::stfs},   {53, Op::stfsu},  {54, Op::stfd},   {55, Op::stfdu},
    {56, Op::psq_l},  {57, Op::psq_lu}, {60, Op::psq_st}, {61, Op::psq_stu},
};

// Primary opcode 4: paired singles.
constexpr Entry kPs5[] = {
    {10, Op::ps_sum0},  {11, Op::ps_sum1},   {12, Op::ps_muls0}, {13, Op::ps_muls1},
    {14, Op::ps_madds0}, {15, Op::ps_madds1}, {18, Op::ps_div},   {20, Op::ps_sub},
    {21, Op::ps_add},   {23, Op::ps_sel},    {24, Op::ps_res},   {25, Op::ps_mul},
    {26, Op::ps_rsqrte}, {28, Op::ps_msub},   {29, Op::ps_madd},  {30, Op::ps_nmsub},
    {31, Op::ps_nmadd},
};
// Six bits only, because the bits above them hold w and gqr in the indexed forms. The low five
// bits of these keys are 6 or 7, which kPs5 leaves empty, so the five-bit lookup that runs first
// cannot claim them.
constexpr Entry kPs6[] = {
    {6, Op::psq_lx}, {7, Op::psq_stx}, {38, Op::psq_lux}, {39, Op::psq_stux},
};
// A new key must not end in five bits found in kPs5 or six bits found in kPs6, because both are
// tried before this table. For example 528 ends in 16 either way, and neither list has 16.
constexpr Entry kPs10[] = {
    {0, Op::ps_cmpu0},     {32, Op::ps_cmpo0},    {40, Op::ps_neg},      {64, Op::ps_cmpu1},
    {72, Op::ps_mr},       {96, Op::ps_cmpo1},    {136, Op::ps_nabs},    {264, Op::ps_abs},
    {528, Op::ps_merge00}, {560, Op::ps_merge01}, {592, Op::ps_merge10}, {624, Op::ps_merge11},
    {1014, Op::dcbz_l},
};

// Primary opcode 19.
constexpr Entry kOp19[] = {
    {0, Op::mcrf},     {16, Op::bclr},   {33, Op::crnor},  {50, Op::rfi},    {129, Op::crandc},
    {150, Op::isync},  {193, Op::crxor}, {225, Op::crnand}, {257, Op::crand}, {289, Op::creqv},
    {417, Op::crorc},  {449, Op::cror},  {528, Op::bcctr},
};

// Primary opcode 31: the arithmetic with an overflow-enable bit (9-bit
// extended opcode), then everything else (10-bit).
constexpr Entry kOp31Oe[] = {
    {266, Op::add},   {10, Op::addc},   {138, Op::adde},  {234, Op::addme}, {202, Op::addze},
    {491, Op::divw},  {459, Op::divwu}, {75, Op::mulhw},  {11, Op::mulhwu}, {235, Op::mullw},
    {104, Op::neg},   {40, Op::subf},   {8, Op::subfc},   {136, Op::subfe}, {232, Op::subfme},
    {200, Op::subfze},
};
// Consulted only when the nine-bit lookup misses, so the low nine bits of a key here must not
// equal a key of kOp31Oe. For example 536 (srw) reduces to 24, which is free there.
constexpr Entry kOp31[] = {
    {0, Op::cmp},       {4, Op::tw},        {19, Op::mfcr},     {20, Op::lwarx},    {23, Op::lwzx},
    {24, Op::slw},      {26, Op::cntlzw},   {28, Op::and_},     {32, Op::cmpl},     {54, Op::dcbst},
    {55, Op::lwzux},    {60, Op::andc},     {83, Op::mfmsr},    {86, Op::dcbf},     {87, Op::lbzx},
    {119, Op::lbzux},   {124, Op::nor},     {144, Op::mtcrf},   {146, Op::mtmsr},   {150, Op::stwcx_},
    {151, Op::stwx},    {183, Op::stwux},   {210, Op::mtsr},    {215, Op::stbx},    {242, Op::mtsrin},
    {246, Op::dcbtst},  {247, Op::stbux},   {278, Op::dcbt},    {279, Op::lhzx},    {284, Op::eqv},
    {306, Op::tlbie},   {310, Op::eciwx},   {311, Op::lhzux},   {316, Op::xor_},    {339, Op::mfspr},
    {343, Op::lhax},    {371, Op::mftb},    {375, Op::lhaux},   {407, Op::sthx},    {412, Op::orc},
    {438, Op::ecowx},   {439, Op::sthux},   {444, Op::or_},     {467, Op::mtspr},   {470, Op::dcbi},
    {476, Op::nand},    {512, Op::mcrxr},   {533, Op::lswx},    {534, Op::lwbrx},   {535, Op::lfsx},
    {536, Op::srw},     {566, Op::tlbsync}, {567, Op::lfsux},   {595, Op::mfsr},    {597, Op::lswi},
    {598, Op::sync},    {599, Op::lfdx},    {631, Op::lfdux},   {659, Op::mfsrin},  {661, Op::stswx},
    {662, Op::stwbrx},  {663, Op::stfsx},   {695, Op::stfsux},  {725, Op::stswi},   {727, Op::stfdx},
    {759, Op::stfdux},  {790, Op::lhbrx},   {792, Op::sraw},    {824, Op::srawi},   {854, Op::eieio},
    {918, Op::sthbrx},  {922, Op::extsh},   {954, Op::extsb},   {982, Op::icbi},    {983, Op::stfiwx},
    {1014, Op::dcbz},
};

// Primary opcode 59: single-precision arithmetic.
constexpr Entry kOp59[] = {
    {18, Op::fdivs},  {20, Op::fsubs},  {21, Op::fadds},   {22, Op::fsqrts}, {24, Op::fres},
    {25, Op::fmuls},  {28, Op::fmsubs}, {29, Op::fmadds},  {30, Op::fnmsubs}, {31, Op::fnmadds},
};

// Primary opcode 63: double-precision A-form arithmetic, then the rest.
constexpr Entry kOp63A[] = {
    {18, Op::fdiv},   {20, Op::fsub},    {21, Op::fadd},  {22, Op::fsqrt},  {23, Op::fsel},
    {25, Op::fmul},   {26, Op::frsqrte}, {28, Op::fmsub}, {29, Op::fmadd},  {30, Op::fnmsub},
    {31, Op::fnmadd},
};
// Reached only after kOp63A misses on the low five bits; 583 (mffs) reduces to 7, which that list
// does not use.
constexpr Entry kOp63[] = {
    {0, Op::fcmpu},   {12, Op::frsp},    {14, Op::fctiw},  {15, Op::fctiwz}, {32, Op::fcmpo},
    {38, Op::mtfsb1}, {40, Op::fneg},    {64, Op::mcrfs},  {70, Op::mtfsb0}, {72, Op::fmr},
    {134, Op::mtfsfi}, {136, Op::fnabs}, {264, Op::fabs},  {583, Op::mffs},  {711, Op::mtfsf},
};

// Each size is the number of values its index can take: 64 for six bits, 32 for five, 512 for
// nine, 1024 for ten. With the masks in decode, no word can index past a table.
constexpr auto tPrimary = make_table<64>(kPrimary);
constexpr auto tPs5 = make_table<32>(kPs5);
constexpr auto tPs6 = make_table<64>(kPs6);
constexpr auto tPs10 = make_table<1024>(kPs10);
constexpr auto tOp19 = make_table<1024>(kOp19);
constexpr auto tOp31Oe = make_table<512>(kOp31Oe);
constexpr auto tOp31 = make_table<1024>(kOp31);
constexpr auto tOp59 = make_table<32>(kOp59);
constexpr auto tOp63A = make_table<32>(kOp63A);
constexpr auto tOp63 = make_table<1024>(kOp63);

// ---- per-instruction properties ------------------------------------------

// Instructions that take the record bit from bit 0 of the word.
constexpr bool takes_rc(Op op, unsigned primary) {
  // Bit 0 is not a record bit everywhere. In branches it is the link bit, and for addic., andi.,
  // andis. and stwcx. the point already belongs to the mnemonic, so returning true for those would
  // print it twice.
  switch (primary) {
    case 4:
      switch (op) {
        case Op::psq_lx: case Op::psq_lux: case Op::psq_stx: case Op::psq_stux:
        case Op::ps_cmpu0: case Op::ps_cmpo0: case Op::ps_cmpu1: case Op::ps_cmpo1:
        case Op::dcbz_l:
          return false;
        default:
          return true;
      }
    case 20: case 21: case 23:
      return true;
    case 31:
      switch (op) {
        case Op::add: case Op::addc: case Op::adde: case Op::addme: case Op::addze:
        case Op::divw: case Op::divwu: case Op::mulhw: case Op::mulhwu: case Op::mullw:
        case Op::neg: case Op::subf: case Op::subfc: case Op::subfe: case Op::subfme:
        case Op::subfze: case Op::and_: case Op::andc: case Op::cntlzw: case Op::eqv:
        case Op::extsb: case Op::extsh: case Op::nand: case Op::nor: case Op::or_:
        case Op::orc: case Op::xor_: case Op::slw: case Op::sraw: case Op::srawi:
        case Op::srw:
          return true;
        default:
          return false;
      }
    case 59:
    case 63:
      // The comparisons and mcrfs name their destination condition field in crfd, so they have no
      // record form.
      return op != Op::fcmpo && op != Op::fcmpu && op != Op::mcrfs;
    default:
      return false;
  }
}

// The narrowing to 16 bits drops the upper half first, so a whole instruction word may be passed.
// 0x8061FFF8 gives 0xFFF8 and then -8.
constexpr std::int32_t sext16(std::uint32_t v) {
  return static_cast<std::int32_t>(static_cast<std::int16_t>(static_cast<std::uint16_t>(v)));
}

}  // namespace

// Works in three stages: the raw five-bit fields, the table lookup, then the fields specific to
// the operation. The word must already be a host-order value, because the primary opcode is read
// from its top six bits.
Insn decode(std::uint32_t word) {
  Insn in;
  in.word = word;
  // These five are cut out for every word, whatever the instruction makes of them. The same d is a
  // target register in add, a source in stw, the BO field in bc and a condition bit in crand; the
  // operand form decides how it prints.
  in.d = static_cast<std::uint8_t>((word >> 21) & 31);
  in.a = static_cast<std::uint8_t>((word >> 16) & 31);
  in.b = static_cast<std::uint8_t>((word >> 11) & 31);
  in.c = static_cast<std::uint8_t>((word >> 6) & 31);
  in.e = static_cast<std::uint8_t>((word >> 1) & 31);

  const unsigned primary = word >> 26;
  const unsigned x5 = (word >> 1) & 31;
  const unsigned x6 = (word >> 1) & 63;
  const unsigned x9 = (word >> 1) & 511;
  const unsigned x10 = (word >> 1) & 1023;
  bool has_oe = false;
  Op op = Op::invalid;
  switch (primary) {
    case 4:
      // The narrow key goes first because the arithmetic forms keep register c in the bits above
      // it. Those bits would make a ten-bit lookup miss whenever c is not zero.
      op = tPs5[x5];
      if (op == Op::invalid) op = tPs6[x6];
      if (op == Op::invalid) op = tPs10[x10];
      break;
    case 19:
      op = tOp19[x10];
      break;
    case 31:
      // Leaves out bit 10, the overflow-enable bit, so both variants meet in one entry. 0x7C632214
      // and 0x7C632614 both give 266 (add), although their ten-bit keys are 266 and 778.
      op = tOp31Oe[x9];
      if (op != Op::invalid) {
        has_oe = true;
      } else {
        op = tOp31[x10];
      }
      break;
    case 59:
      op = tOp59[x5];
      break;
    case 63:
      // As with primary 4, register c lies above the five-bit key: a double multiply with c = 3
      // has the ten-bit value 3 * 32 + 25 = 121, yet must be found under 25.
      op = tOp63A[x5];
      if (op == Op::invalid) op = tOp63[x10];
      break;
    default:
      op = tPrimary[primary];
      break;
  }
  // The raw fields and the word are already stored at this point; format needs only the word to
  // print such a record.
  if (op == Op::invalid) return in;

  in.op = op;
  in.rc = takes_rc(op, primary) && (word & 1) != 0;
  // Without has_oe, the top bit of a ten-bit extended opcode would be taken for the flag: srawi is
  // 824, which has that bit set.
  in.oe = has_oe && ((word >> 10) & 1) != 0;
  // The upper three bits of d choose one of eight condition fields. For the integer comparisons,
  // bit 0 of d is the separate L operand.
  in.crfd = static_cast<std::uint8_t>(in.d >> 2);
  in.crfs = static_cast<std::uint8_t>(in.a >> 2);

  switch (op) {
    case Op::b: {
      // 26-bit field, sign-extended, low two bits cleared.
      const std::uint32_t li = word & 0x03FFFFFCu;
      // Flipping bit 25 and subtracting its weight extends the sign without a branch. 0x03FFFFFC
      // becomes 0x01FFFFFC, and minus 0x02000000 that is 0xFFFFFFFC, or -4.
      in.imm = static_cast<std::int32_t>((li ^ 0x02000000u) - 0x02000000u);
      in.aa = (word >> 1) & 1;
      in.lk = word & 1;
      break;
    }
    case Op::bc:
      // The two low bits are aa and lk, not part of the displacement. They must be masked off, or
      // a linking branch would be one byte out: 0xFFF1 gives -16 with lk set.
      in.imm = sext16(word & 0xFFFCu);
      in.aa = (word >> 1) & 1;
      in.lk = word & 1;
      break;
    case Op::bcctr:
    case Op::bclr:
      in.lk = word & 1;
      break;
    case Op::mtcrf:
      // One bit for each condition field, the highest for cr0; 0x80 selects cr0 alone.
      in.mask = static_cast<std::uint8_t>((word >> 12) & 0xFF);
      break;
    case Op::mtfsf:
      // This mask spans bits 17 to 24 and so overlaps the raw fields d and a, which hold no
      // register numbers here.
      in.mask = static_cast<std::uint8_t>((word >> 17) & 0xFF);
      break;
    case Op::psq_l: case Op::psq_lu: case Op::psq_st: case Op::psq_stu:
      // The displacement has 12 bits, since w and gqr occupy the top four of the usual 16. 0xFF8
      // becomes 0x7F8, and minus 0x800 that is -8.
      in.imm = static_cast<std::int32_t>(((word & 0xFFFu) ^ 0x800u) - 0x800u);
      in.gqr = static_cast<std::uint8_t>((word >> 12) & 7);
      in.w = (word >> 15) & 1;
      break;
    case Op::psq_lx: case Op::psq_lux: case Op::psq_stx: case Op::psq_stux:
      in.gqr = static_cast<std::uint8_t>((word >> 7) & 7);
      in.w = (word >> 10) & 1;
      break;
    case Op::mfspr: case Op::mftb: case Op::mtspr:
      // The encoding stores the two halves of the number swapped: a holds the low five bits, b the
      // high five. With b = 8 and a = 16 the register is 8 * 32 + 16 = 272.
      in.spr = static_cast<std::uint16_t>((in.b << 5) | in.a);
      break;
    case Op::cmpli: case Op::andi_: case Op::andis_: case Op::ori: case Op::oris:
    case Op::xori: case Op::xoris:
      // Logical and unsigned-compare immediates are zero-extended: 0xFFFF stays 65535, where
      // sext16 would make it -1. The shifted variants keep the unshifted field.
      in.imm = static_cast<std::int32_t>(word & 0xFFFFu);
      break;
    default:
      // Picks up the remaining instructions with a signed 16-bit field, mainly arithmetic, loads
      // and stores. Paired singles of primary 4 also fall in the first range; their imm has no
      // meaning, and their forms do not print it.
      if ((primary >= 3 && primary <= 15) || (primary >= 24 && primary <= 29) ||
          (primary >= 32 && primary <= 55)) {
        in.imm = sext16(word);
      }
      break;
  }
  return in;
}

namespace {

// ---- text ------------------------------------------------------------------

// Appends to a fixed buffer; a line never comes near its size.
struct Line {
  // Holds no terminator while text is appended; len alone marks the end.
  char buf[96];
  std::size_t len = 0;

  void put(const char* s) {
    const std::size_t n = std::strlen(s);
    // A string that does not fit is dropped whole, not cut. The strict comparison keeps at least
    // one byte of the buffer unused.
    if (len + n < sizeof buf) {
      std::memcpy(buf + len, s, n);
      len += n;
    }
  }
  void put(char ch) {
    if (len + 1 < sizeof buf) buf[len++] = ch;
  }
};

// Decimal and hexadecimal digits of an unsigned value, written backwards from
// the end of a small buffer; returns the first digit.
char* digits(char* end, unsigned long long v, unsigned base) {
  static constexpr char kDigits[] = "0123456789abcdef";
  // The test comes after the first digit so that zero prints as "0" and not as nothing. The
  // caller's buffer must have room for all digits in front of end.
  do {
    *--end = kDigits[v % base];
    v /= base;
  } while (v != 0);
  return end;
}

// The operand list being built: joined by ",".
struct Operands {
  // Refers to the caller's Line, which must outlive this object.
  Line& line;
  bool first = true;

  void sep() {
    // The first separator is the blank after the mnemonic, so an instruction without operands ends
    // with no trailing space.
    line.put(first ? ' ' : ',');
    first = false;
  }
  void text(const char* begin, const char* end) {
    while (begin != end) line.put(*begin++);
  }
  // Adds no separator, which lets mem place a register inside parentheses; r and f add it
  // themselves.
  void reg(char prefix, unsigned n) {
    char t[24];
    char* end = t + sizeof t;
    char* p = digits(end, n, 10);
    *--p = prefix;
    text(p, end);
  }
  void r(unsigned n) {
    sep();
    reg('r', n);
  }
  void f(unsigned n) {
    sep();
    reg('f', n);
  }
  void n(long long v) {
    // Large enough for the 20 digits of a 64-bit value and a sign.
    char t[24];
    char* end = t + sizeof t;
    // Negates in unsigned arithmetic, which is defined even for the smallest long long, whose
    // magnitude has no signed counterpart.
    const unsigned long long mag = v < 0 ? 0ull - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
    char* p = digits(end, mag, 10);
    if (v < 0) *--p = '-';
    sep();
    text(p, end);
  }
  // "0x" and lower-case digits without leading zeros; "-0x" and the
  // magnitude for a negative value.
  void hex_raw(long long v) {
    char t[24];
    char* end = t + sizeof t;
    const unsigned long long mag = v < 0 ? 0ull - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
    char* p = digits(end, mag, 16);
    *--p = 'x';
    *--p = '0';
    // Digits are laid down from the right, so the sign must come last to stand before "0x": -8
    // prints as -0x8.
    if (v < 0) *--p = '-';
    text(p, end);
  }
  void hex(long long v) {
    sep();
    hex_raw(v);
  }
  // d(rA), the register operand printed as a floating-point or general register.
  void mem(const Insn& in, bool fp) {
    if (fp) {
      f(in.d);
    } else {
      r(in.d);
    }
    sep();
    // Uses hex_raw because the separator is already out; hex would add a second comma. The word
    // 0x8061FFF8 prints as lwz r3,-0x8(r1).
    hex_raw(in.imm);
    line.put('(');
    // A base field of 0 prints as r0, although for these loads and stores without update the
    // processor uses the value zero there and not the register.
    reg('r', in.a);
    line.put(')');
  }
};

// The operand forms of the instructions, one for each row of operands that
// an instruction prints; names list the operands in their printed order.
enum class Form : std::uint8_t {
  // Must stay the first enumerator: make_forms starts from a zero-filled array, and the check
  // below finds forgotten instructions by this value. An instruction without operands needs none
  // instead.
  unset,
  none,
  rD_rA_rB, rD_rA, rD_rA_SIMM, rA_rS_UIMM, rA_rS_rB, rA_rS, rA_rS_SH, rA_rS_SH_MB_ME, rA_rS_rB_MB_ME,
  crfD_L_rA_rB, crfD_L_rA_IMM, TO_rA_rB, TO_rA_SIMM,
  target, BO_BI_target, BO_BI, crbD_crbA_crbB, crfD_crfS, crfD, rD, CRM_rS,
  rD_mem, rD_rA_NB, frD_mem, frD_rA_rB,
  frD_frB, frD_frA_frB, frD_frA_frC, frD_frA_frC_frB, crfD_frA_frB, frD, crbD, FM_frB, crfD_IMM,
  frD_mem_W_I, frD_rA_rB_W_I,
  rA_rB, rD_SPR, rD_SR, rD_rB, SPR_rS, SR_rS, rB,
};

// Builds the map from operation to operand form at compile time. An operation listed under two
// forms keeps the later one without any complaint, so each should appear once.
constexpr std::array<Form, kOpCount> make_forms() {
  std::array<Form, kOpCount> t{};
  const auto set = [&t](Form form, std::initializer_list<Op> ops) {
    for (Op op : ops) t[static_cast<std::size_t>(op)] = form;
  };
  using enum Op;
  set(Form::rD_rA_rB, {add, addc, adde, divw, divwu, mulhw, mulhwu, mullw, subf, subfc, subfe,
                       lbzux, lbzx, lhaux, lhax, lhbrx, lhzux, lhzx, lswx, lwarx, lwbrx, lwzux, lwzx,
                       stbux, stbx, sthbrx, sthux, sthx, stswx, stwbrx, stwcx_, stwux, stwx, eciwx, ecowx});
  set(Form::rD_rA, {addme, addze, neg, subfme, subfze});
  set(Form::rD_rA_SIMM, {addi, addic, addic_, addis, mulli, subfic});
  set(Form::rA_rS_UIMM, {andi_, andis_, ori, oris, xori, xoris});
  set(Form::rA_rS_rB, {and_, andc, eqv, nand, nor, or_, orc, xor_, slw, sraw, srw});
  set(Form::rA_rS, {cntlzw, extsb, extsh});
  set(Form::rA_rS_SH, {srawi});
  set(Form::rA_rS_SH_MB_ME, {rlwimi, rlwinm});
  set(Form::rA_rS_rB_MB_ME, {rlwnm});
  set(Form::crfD_L_rA_rB, {cmp, cmpl});
  set(Form::crfD_L_rA_IMM, {cmpi, cmpli});
  set(Form::TO_rA_rB, {tw});
  set(Form::TO_rA_SIMM, {twi});
  set(Form::target, {b});
  set(Form::BO_BI_target, {bc});
  set(Form::BO_BI, {bcctr, bclr});
  set(Form::crbD_crbA_crbB, {crand, crandc, creqv, crnand, crnor, cror, crorc, crxor});
  set(Form::crfD_crfS, {mcrf, mcrfs});
  set(Form::crfD, {mcrxr});
  set(Form::rD, {mfcr, mfmsr, mtmsr});
  set(Form::CRM_rS, {mtcrf});
  set(Form::rD_mem, {lbz, lbzu, lha, lhau, lhz, lhzu, lmw, lwz, lwzu, stb, stbu, sth, sthu, stmw, stw, stwu});
  set(Form::rD_rA_NB, {lswi, stswi});
  set(Form::frD_mem, {lfd, lfdu, lfs, lfsu, stfd, stfdu, stfs, stfsu});
  set(Form::frD_rA_rB, {lfdux, lfdx, lfsux, lfsx, stfdux, stfdx, stfiwx, stfsux, stfsx});
  set(Form::frD_frB, {fabs, fctiw, fctiwz, fmr, fnabs, fneg, fres, frsp, frsqrte, fsqrt, fsqrts,
                      ps_abs, ps_mr, ps_nabs, ps_neg, ps_res, ps_rsqrte});
  set(Form::frD_frA_frB, {fadd, fadds, fdiv, fdivs, fsub, fsubs, ps_add, ps_div, ps_merge00, ps_merge01,
                          ps_merge10, ps_merge11, ps_sub});
  set(Form::frD_frA_frC, {fmul, fmuls, ps_mul, ps_muls0, ps_muls1});
  set(Form::frD_frA_frC_frB, {fmadd, fmadds, fmsub, fmsubs, fnmadd, fnmadds, fnmsub, fnmsubs, fsel, ps_madd,
                              ps_madds0, ps_madds1, ps_msub, ps_nmadd, ps_nmsub, ps_sel, ps_sum0, ps_sum1});
  set(Form::crfD_frA_frB, {fcmpo, fcmpu, ps_cmpo0, ps_cmpo1, ps_cmpu0, ps_cmpu1});
  set(Form::frD, {mffs});
  set(Form::crbD, {mtfsb0, mtfsb1});
  set(Form::FM_frB, {mtfsf});
  set(Form::crfD_IMM, {mtfsfi});
  set(Form::frD_mem_W_I, {psq_l, psq_lu, psq_st, psq_stu});
  set(Form::frD_rA_rB_W_I, {psq_lux, psq_lx, psq_stux, psq_stx});
  set(Form::rA_rB, {dcbf, dcbi, dcbst, dcbt, dcbtst, dcbz, dcbz_l, icbi});
  set(Form::rD_SPR, {mfspr, mftb});
  set(Form::rD_SR, {mfsr});
  set(Form::rD_rB, {mfsrin, mtsrin});
  set(Form::SPR_rS, {mtspr});
  set(Form::SR_rS, {mtsr});
  set(Form::rB, {tlbie});
  set(Form::none, {eieio, isync, rfi, sc, sync, tlbsync});
  return t;
}

constexpr auto kForms = make_forms();

constexpr bool every_instruction_has_a_form() {
  // Starts at 1 because entry 0 stands for the invalid operation, which format prints before any
  // form is looked up.
  for (int i = 1; i < kOpCount; ++i) {
    if (kForms[static_cast<std::size_t>(i)] == Form::unset) return false;
  }
  return true;
}
// A new instruction without a form stops the build here and does not print as a bare mnemonic.
// Whether the chosen form fits the instruction is not checked.
static_assert(every_instruction_has_a_form(), "an instruction has no operand form");

// Step 2: the mnemonic and its suffixes.
void put_mnemonic(Line& line, const Insn& in) {
  line.put(mnemonic(in.op));
  // The overflow suffix precedes the point, as in "addo.", just as l precedes a in "bla" below.
  if (in.oe) line.put('o');
  if (in.rc) line.put('.');
  if (in.op == Op::b || in.op == Op::bc || in.op == Op::bcctr || in.op == Op::bclr) {
    if (in.lk) line.put('l');
    if (in.aa) line.put('a');
  }
}

// Step 3: the operand list of the instruction's form.
void put_operands(Operands& o, const Insn& in, std::uint32_t address) {
  const auto target = [&] {
    // The sum wraps modulo 2^32, so a negative displacement works in unsigned arithmetic: -4 at
    // 0x02000010 gives 0x0200000C. As t is unsigned, the widened value never prints with a minus
    // sign.
    const std::uint32_t t = static_cast<std::uint32_t>(in.imm) + (in.aa ? 0u : address);
    o.hex(static_cast<long long>(t));
  };
  // The comma operator runs the calls from left to right, so the order written in a case is the
  // order of the text.
  switch (kForms[static_cast<std::size_t>(in.op)]) {
    case Form::rD_rA_rB: o.r(in.d), o.r(in.a), o.r(in.b); break;
    case Form::rD_rA: o.r(in.d), o.r(in.a); break;
    case Form::rD_rA_SIMM: o.r(in.d), o.r(in.a), o.hex(in.imm); break;
    // In the logical, shift and rotate forms field d is the source and a the destination, so a
    // prints first, the reverse of the arithmetic forms.
    case Form::rA_rS_UIMM: o.r(in.a), o.r(in.d), o.hex(in.imm); break;
    case Form::rA_rS_rB: o.r(in.a), o.r(in.d), o.r(in.b); break;
    case Form::rA_rS: o.r(in.a), o.r(in.d); break;
    case Form::rA_rS_SH: o.r(in.a), o.r(in.d), o.n(in.b); break;
    // Here b, c and e are plain numbers: the shift count and the first and last bit of the mask.
    case Form::rA_rS_SH_MB_ME: o.r(in.a), o.r(in.d), o.n(in.b), o.n(in.c), o.n(in.e); break;
    case Form::rA_rS_rB_MB_ME: o.r(in.a), o.r(in.d), o.r(in.b), o.n(in.c), o.n(in.e); break;
    // A d of 28 prints as 7,0: condition field 7 with L clear.
    case Form::crfD_L_rA_rB: o.n(in.crfd), o.n(in.d & 1), o.r(in.a), o.r(in.b); break;
    case Form::crfD_L_rA_IMM: o.n(in.crfd), o.n(in.d & 1), o.r(in.a), o.hex(in.imm); break;
    case Form::TO_rA_rB: o.n(in.d), o.r(in.a), o.r(in.b); break;
    case Form::TO_rA_SIMM: o.n(in.d), o.r(in.a), o.hex(in.imm); break;
    case Form::target: target(); break;
    // BO and BI stay raw numbers with no condition-specific mnemonic. The word 0x41820008 at
    // 0x02000000 prints as bc 12,2,0x2000008.
    case Form::BO_BI_target: o.n(in.d), o.n(in.a), target(); break;
    case Form::BO_BI: o.n(in.d), o.n(in.a); break;
    case Form::crbD_crbA_crbB: o.n(in.d), o.n(in.a), o.n(in.b); break;
    case Form::crfD_crfS: o.n(in.crfd), o.n(in.crfs); break;
    case Form::crfD: o.n(in.crfd); break;
    case Form::rD: o.r(in.d); break;
    case Form::CRM_rS: o.hex(in.mask), o.r(in.d); break;
    case Form::rD_mem: o.mem(in, false); break;
    case Form::rD_rA_NB: o.r(in.d), o.r(in.a), o.n(in.b); break;
    case Form::frD_mem: o.mem(in, true); break;
    case Form::frD_rA_rB: o.f(in.d), o.r(in.a), o.r(in.b); break;
    case Form::frD_frB: o.f(in.d), o.f(in.b); break;
    case Form::frD_frA_frB: o.f(in.d), o.f(in.a), o.f(in.b); break;
    case Form::frD_frA_frC: o.f(in.d), o.f(in.a), o.f(in.c); break;
    // Field c prints before b, because the operation multiplies a by c and b is the addend; for
    // fsel it is simply the assembler's order.
    case Form::frD_frA_frC_frB: o.f(in.d), o.f(in.a), o.f(in.c), o.f(in.b); break;
    case Form::crfD_frA_frB: o.n(in.crfd), o.f(in.a), o.f(in.b); break;
    case Form::frD: o.f(in.d); break;
    case Form::crbD: o.n(in.d); break;
    case Form::FM_frB: o.hex(in.mask), o.f(in.b); break;
    // The immediate has four bits and sits in the upper part of the five-bit field b, hence the
    // shift.
    case Form::crfD_IMM: o.n(in.crfd), o.n(in.b >> 1); break;
    case Form::frD_mem_W_I: o.mem(in, true), o.n(in.w), o.n(in.gqr); break;
    case Form::frD_rA_rB_W_I: o.f(in.d), o.r(in.a), o.r(in.b), o.n(in.w), o.n(in.gqr); break;
    case Form::rA_rB: o.r(in.a), o.r(in.b); break;
    case Form::rD_SPR: o.r(in.d), o.n(in.spr); break;
    // There are 16 segment registers, so only four bits of the field a count.
    case Form::rD_SR: o.r(in.d), o.n(in.a & 15); break;
    case Form::rD_rB: o.r(in.d), o.r(in.b); break;
    case Form::SPR_rS: o.n(in.spr), o.r(in.d); break;
    case Form::SR_rS: o.n(in.a & 15), o.r(in.d); break;
    case Form::rB: o.r(in.b); break;
    case Form::none: case Form::unset: break;
  }
}

}  // namespace

// Expects a record from decode. The address matters only for relative branches, whose targets
// print as absolute guest addresses.
std::string format(const Insn& in, std::uint32_t address) {
  Line line;
  // Step 1: a word that matches no instruction.
  if (in.op == Op::invalid) {
    // Writes straight into the buffer and leaves len at 0, so the string is then built from the
    // terminator that snprintf adds.
    std::snprintf(line.buf, sizeof line.buf, ".long 0x%08x", in.word);
    return std::string(line.buf);
  }
  put_mnemonic(line, in);
  Operands o{line};
  put_operands(o, in, address);
  // Passes the length because the appended text has no terminator.
  return std::string(line.buf, line.len);
}

}  // namespace zorv::ppc
