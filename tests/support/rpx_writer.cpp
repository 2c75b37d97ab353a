// Synthetic executable writer and the demo title's executable.
#include "tests/support/rpx_writer.h"

#include <zlib.h>

#include <algorithm>
#include <map>
#include <stdexcept>

namespace zorv::support {
namespace {

// Big-endian store into bytes that must already exist; the append helpers grow the vector first
// for that reason.
void put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}
void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 24);
  b[at + 1] = static_cast<std::uint8_t>(v >> 16);
  b[at + 2] = static_cast<std::uint8_t>(v >> 8);
  b[at + 3] = static_cast<std::uint8_t>(v);
}
void append32(std::vector<std::uint8_t>& b, std::uint32_t v) {
  b.resize(b.size() + 4);
  put32(b, b.size() - 4, v);
}
void append16(std::vector<std::uint8_t>& b, std::uint16_t v) {
  b.resize(b.size() + 2);
  put16(b, b.size() - 2, v);
}

// Writes a zlib stream by hand, without the compressor: two header bytes, stored blocks, then the
// big-endian Adler-32 of the plain data. Block lengths are clamped to 65535 because the length
// field has 16 bits. 300 bytes in blocks of 100 give 2 + 3 * (5 + 100) + 4 = 321 bytes.
std::vector<std::uint8_t> stored_stream(const std::vector<std::uint8_t>& data, std::size_t block) {
  block = std::clamp<std::size_t>(block, 1, 65535);
  std::vector<std::uint8_t> out = {0x78, 0x01};
  std::size_t pos = 0;
  // The body runs at least once, so empty data still gets a final block of length 0 and the stream
  // is 11 bytes long.
  do {
    const std::size_t n = std::min(block, data.size() - pos);
    const bool last = pos + n == data.size();
    out.push_back(last ? 1 : 0);  // final bit, type 0, then byte alignment
    out.push_back(static_cast<std::uint8_t>(n));
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    // The length is followed by its one's complement, low byte first: 100 is written as 64 00 9B
    // FF.
    out.push_back(static_cast<std::uint8_t>(~n));
    out.push_back(static_cast<std::uint8_t>(~n >> 8));
    out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(pos),
               data.begin() + static_cast<std::ptrdiff_t>(pos + n));
    pos += n;
  } while (pos < data.size());
  const uLong sum = adler32(adler32(0L, Z_NULL, 0), data.data(), static_cast<uInt>(data.size()));
  append32(out, static_cast<std::uint32_t>(sum));
  return out;
}

// Compresses through zlib in one pass. Fixed and Dynamic hand over the whole input at once; Mixed
// feeds it in pieces of block bytes and switches level and strategy between them, so that one
// stream holds differently coded blocks.
std::vector<std::uint8_t> system_stream(const std::vector<std::uint8_t>& data, Deflate mode, std::size_t block) {
  z_stream z{};
  const int strategy = mode == Deflate::Fixed ? Z_FIXED : Z_DEFAULT_STRATEGY;
  if (deflateInit2(&z, 9, Z_DEFLATED, 15, 9, strategy) != Z_OK) throw std::runtime_error("deflateInit2 failed");
  block = std::max<std::size_t>(block, 1);
  const std::size_t runs = mode == Deflate::Mixed ? data.size() / block + 1 : 1;
  // There is no loop that drains and refills the output, so the buffer must hold the complete
  // stream from the start. The bound does not account for ending a block after each piece, hence
  // the extra 64 bytes per run.
  std::vector<std::uint8_t> out(deflateBound(&z, static_cast<uLong>(data.size())) + 64 * runs + 1024);
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  auto* in = const_cast<Bytef*>(data.data());
  if (mode == Deflate::Mixed) {
    static constexpr int kLevels[] = {0, 9, 9};
    // Read in step with kLevels, in a cycle of three: level 0 gives stored blocks, the second
    // setting forces fixed codes, the third leaves the choice to zlib.
    static constexpr int kStrategies[] = {Z_DEFAULT_STRATEGY, Z_FIXED, Z_DEFAULT_STRATEGY};
    for (std::size_t pos = 0, k = 0; pos < data.size(); pos += block, ++k) {
      // Must come before the next piece is set as input, so that the new setting applies to that
      // piece and not to the one already consumed.
      if (deflateParams(&z, kLevels[k % 3], kStrategies[k % 3]) != Z_OK) throw std::runtime_error("deflateParams failed");
      z.next_in = in + pos;
      z.avail_in = static_cast<uInt>(std::min(block, data.size() - pos));
      // Ends the current deflate block at the piece boundary, so the next piece starts a block
      // under its own setting. 600 bytes in pieces of 200 use each of the three settings once.
      if (deflate(&z, Z_BLOCK) != Z_OK) throw std::runtime_error("deflate failed");
    }
    // The pieces are used up, so the finishing call only closes the stream. This also covers empty
    // data, for which the loop never runs.
    z.avail_in = 0;
  } else {
    z.next_in = in;
    z.avail_in = static_cast<uInt>(data.size());
  }
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate did not finish");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Must match the fields that build appends for one symbol: 4 + 4 + 4 + 1 + 1 + 2 bytes. A
// relocation is three words, hence 12.
constexpr std::uint32_t kSymbolSize = 16;
constexpr std::uint32_t kRelaSize = 12;
constexpr std::uint32_t kShfCompressed = 0x08000000;

}  // namespace

// The block argument counts for two modes: it is the longest stored block for Stored and the piece
// length for Mixed. Fixed and Dynamic ignore it.
std::vector<std::uint8_t> zlib_compress(const std::vector<std::uint8_t>& data, Deflate mode, std::size_t block) {
  if (mode == Deflate::Stored) return stored_stream(data, block);
  return system_stream(data, mode, block);
}

// ELF reserves entry 0 of both the section and the symbol table, so these null entries must be
// added before anything else. section_symbols_ runs parallel to sections_, with -1 for a section
// that has no symbol yet.
RpxWriter::RpxWriter() {
  RpxSection null;
  null.type = 0;
  null.align = 0;
  sections_.push_back(null);
  section_symbols_.push_back(-1);
  symbols_.push_back({});
}

// The returned index is final: build places its generated tables after these sections, so symbols
// and relocations can store the index right away.
std::uint16_t RpxWriter::add_section(RpxSection s) {
  sections_.push_back(std::move(s));
  section_symbols_.push_back(-1);
  return static_cast<std::uint16_t>(sections_.size() - 1);
}

// Creates the symbol on the first request and returns the same index afterwards. Its value is the
// section's address, so a relocation against it can use the offset within the section as addend.
// An index that was never added throws.
std::uint32_t RpxWriter::section_symbol(std::uint16_t index) {
  if (section_symbols_.at(index) < 0) {
    RpxSymbol sym;
    sym.info = 3;  // local section symbol
    sym.value = sections_[index].addr;
    sym.shndx = index;
    section_symbols_[index] = add_symbol(sym);
  }
  return static_cast<std::uint32_t>(section_symbols_[index]);
}

std::uint32_t RpxWriter::add_symbol(RpxSymbol sym) {
  symbols_.push_back(std::move(sym));
  return static_cast<std::uint32_t>(symbols_.size() - 1);
}

// The contents are zeros with the library name at the start, cut to size if longer: coreinit in
// 0x20 bytes leaves 24 zeros after it. The name prefix matters beyond display, since add_import
// tells data from functions by it.
std::uint16_t RpxWriter::add_import_section(const std::string& library, bool data, std::uint32_t addr,
                                            std::uint32_t size) {
  RpxSection s;
  s.name = (data ? ".dimport_" : ".fimport_") + library;
  s.type = kShtImports;
  s.flags = kShfAlloc;
  s.addr = addr;
  s.data.assign(size, 0);
  std::copy_n(library.begin(), std::min<std::size_t>(library.size(), size), s.data.begin());
  return add_section(std::move(s));
}

std::uint32_t RpxWriter::add_import(std::uint16_t import_section, const std::string& name, std::uint32_t slot) {
  RpxSymbol sym;
  sym.name = name;
  sym.value = slot;
  const bool data = sections_.at(import_section).name.rfind(".dimport_", 0) == 0;
  // Binding goes in the high four bits and type in the low four, which gives 0x11 for data and
  // 0x12 for functions.
  sym.info = static_cast<std::uint8_t>((1 << 4) | (data ? 1 : 2));  // global object or function
  sym.shndx = import_section;
  return add_symbol(std::move(sym));
}

// Repeated calls for one target extend a single relocation section, found by its name, instead of
// adding another.
void RpxWriter::add_relocations(std::uint16_t target, const std::vector<RpxReloc>& relocs) {
  const std::string name = ".rela" + sections_.at(target).name;
  for (Rela& r : relas_) {
    if (r.name == name) {
      r.relocs.insert(r.relocs.end(), relocs.begin(), relocs.end());
      return;
    }
  }
  relas_.push_back({name, target, relocs});
}

// Takes a free name and target index 0, and adds a new section on each call without merging.
void RpxWriter::add_rela_section(const std::string& name, const std::vector<RpxReloc>& relocs) {
  relas_.push_back({name, 0, relocs});
}

// Lays out the image as a 52-byte ELF header, the section contents and then the section header
// table. The section order is the caller's sections, one per relocation list, .symtab, .strtab and
// last .shstrtab. It works on copies, so the writer can be extended and built again.
std::vector<std::uint8_t> RpxWriter::build(RpxLayout* layout) const {
  std::vector<RpxSection> all = sections_;
  // Without a symbol table the relocation sections are left out too, as they would have nothing to
  // link to.
  if (symtab_) {
    const auto rela_base = static_cast<std::uint32_t>(all.size());
    // Relocation headers link to the symbol table before it is in the list, so its index is worked
    // out ahead. With 5 sections and 2 relocation lists, .symtab is 7, .strtab 8 and .shstrtab 9;
    // the order of the push_back calls must keep to this.
    const std::uint32_t symtab_index = rela_base + static_cast<std::uint32_t>(relas_.size());
    for (const Rela& r : relas_) {
      RpxSection s;
      s.name = r.name;
      s.type = 4;
      s.link = symtab_index;
      s.info = r.target;
      s.entsize = kRelaSize;
      s.compress = compress_tables_;
      for (const RpxReloc& e : r.relocs) {
        append32(s.data, e.offset);
        // The symbol index takes the upper 24 bits and the type the lower 8: symbol 5 with type 10
        // becomes 0x50A.
        append32(s.data, (e.symbol << 8) | e.type);
        append32(s.data, static_cast<std::uint32_t>(e.addend));
      }
      all.push_back(std::move(s));
    }
    RpxSection symtab;
    symtab.name = ".symtab";
    symtab.type = 2;
    symtab.link = symtab_index + 1;
    symtab.info = 1;
    symtab.entsize = kSymbolSize;
    symtab.compress = compress_tables_;
    RpxSection strtab;
    strtab.name = ".strtab";
    strtab.type = kShtStrtab;
    strtab.align = 1;
    strtab.compress = compress_tables_;
    // Offset 0 must be an empty string, because unnamed symbols refer to it.
    strtab.data.push_back(0);
    for (const RpxSymbol& sym : symbols_) {
      std::uint32_t name_off = 0;
      if (!sym.name.empty()) {
        name_off = static_cast<std::uint32_t>(strtab.data.size());
        strtab.data.insert(strtab.data.end(), sym.name.begin(), sym.name.end());
        strtab.data.push_back(0);
      }
      append32(symtab.data, name_off);
      append32(symtab.data, sym.value);
      append32(symtab.data, sym.size);
      symtab.data.push_back(sym.info);
      symtab.data.push_back(0);
      append16(symtab.data, sym.shndx);
    }
    all.push_back(std::move(symtab));
    all.push_back(std::move(strtab));
  }
  RpxSection shstrtab;
  shstrtab.name = ".shstrtab";
  shstrtab.type = kShtStrtab;
  shstrtab.align = 1;
  shstrtab.compress = compress_tables_;
  // The name table has to hold its own name as well, so it joins the list empty and is filled once
  // the names of all sections are collected. It must stay last: the fill goes to the back of the
  // list and the ELF header takes the last index for it.
  all.push_back(std::move(shstrtab));

  std::vector<std::uint32_t> name_offs;
  std::vector<std::uint8_t> names = {0};
  for (const RpxSection& s : all) {
    if (s.name.empty()) {
      name_offs.push_back(0);
      continue;
    }
    name_offs.push_back(static_cast<std::uint32_t>(names.size()));
    names.insert(names.end(), s.name.begin(), s.name.end());
    names.push_back(0);
  }
  all.back().data = names;

  // A header takes 40 bytes, so a smaller setting is raised to that. A larger one leaves zero
  // padding after each header, 4 bytes for a stride of 44.
  const std::uint16_t stride = std::max<std::uint16_t>(shentsize_, 40);
  std::vector<std::uint8_t> out(52, 0);
  std::vector<std::uint32_t> offsets(all.size(), 0), sizes(all.size(), 0);
  for (std::size_t i = 0; i < all.size(); ++i) {
    const RpxSection& s = all[i];
    // Null and zero-filled sections occupy no file bytes: their offset stays 0 and their size
    // comes from the size field instead of the data.
    if (s.type == 0 || s.type == 8) {
      sizes[i] = s.size;
      continue;
    }
    std::vector<std::uint8_t> stored;
    if (s.compress) {
      // A compressed section starts with its inflated size as a big-endian word, followed by the
      // zlib stream. The size in the section header counts the stored bytes, this word included.
      append32(stored, static_cast<std::uint32_t>(s.data.size()));
      std::vector<std::uint8_t> z = zlib_compress(s.data, s.deflate);
      stored.insert(stored.end(), z.begin(), z.end());
    } else {
      stored = s.data;
    }
    // Pads to the next multiple of 4, so a file of 53 bytes grows to 56 before the section starts.
    out.resize((out.size() + 3) & ~std::size_t{3}, 0);
    offsets[i] = static_cast<std::uint32_t>(out.size());
    sizes[i] = static_cast<std::uint32_t>(stored.size());
    out.insert(out.end(), stored.begin(), stored.end());
  }
  out.resize((out.size() + 3) & ~std::size_t{3}, 0);
  const auto shoff = static_cast<std::uint32_t>(out.size());
  out.resize(out.size() + all.size() * stride, 0);
  for (std::size_t i = 0; i < all.size(); ++i) {
    const RpxSection& s = all[i];
    const std::size_t h = shoff + i * stride;
    put32(out, h, name_offs[i]);
    put32(out, h + 4, s.type);
    // The flag is set for just those sections whose bytes went through the compressor above; a
    // section without file bytes never carries it.
    put32(out, h + 8, s.compress && s.type != 0 && s.type != 8 ? (s.flags | kShfCompressed) : s.flags);
    put32(out, h + 12, s.addr);
    put32(out, h + 16, offsets[i]);
    put32(out, h + 20, sizes[i]);
    put32(out, h + 24, s.link);
    put32(out, h + 28, s.info);
    put32(out, h + 32, s.align);
    put32(out, h + 36, s.entsize);
  }

  static constexpr std::uint8_t kIdent[] = {0x7F, 'E', 'L', 'F', 1, 2, 1};
  std::copy(std::begin(kIdent), std::end(kIdent), out.begin());
  put16(out, 0x10, 2);   // executable
  put16(out, 0x12, 20);  // PowerPC
  put32(out, 0x14, 1);
  put32(out, 0x18, entry_);
  put32(out, 0x20, shoff);
  put16(out, 0x28, 52);
  // Has to be the stride used to place the headers, or a reader would step to the wrong rows.
  put16(out, 0x2E, stride);
  put16(out, 0x30, static_cast<std::uint16_t>(all.size()));
  put16(out, 0x32, static_cast<std::uint16_t>(all.size() - 1));

  // The caller may pass null. Offsets, sizes and names are indexed by final section number,
  // generated tables included, and sizes are those of the stored bytes.
  if (layout) {
    layout->shoff = shoff;
    layout->shentsize = stride;
    layout->shstrndx = static_cast<std::uint16_t>(all.size() - 1);
    layout->offsets = offsets;
    layout->sizes = sizes;
    layout->names.clear();
    for (const RpxSection& s : all) layout->names.push_back(s.name);
  }
  return out;
}

// ---- the demo title's executable ----------------------------------------

const std::vector<ImportEntry>& demo_imports() {
  // Each ZORV_IMPORT line of the included list expands to one entry, with library and symbol
  // turned into strings. The list is built on the first call and lives until the program ends, so
  // the returned reference stays valid.
  static const std::vector<ImportEntry> list = {
#define ZORV_IMPORT(library, symbol, address) {#library, #symbol, address},
#include "recomp/out/imports.inc"
#undef ZORV_IMPORT
  };
  return list;
}

std::vector<std::uint8_t> build_demo_rpx() { return build_demo_rpx(demo_imports()); }

// Builds an executable whose code and data are mostly placeholders that relocations fill in.
// Sections come first, then symbols, then relocations, since each step needs the indices handed
// out by the one before. Imports of one library must be adjacent in the list.
std::vector<std::uint8_t> build_demo_rpx(const std::vector<ImportEntry>& imports) {
  constexpr std::uint32_t kBlr = 0x4E800020;
  constexpr std::uint32_t kBl = 0x48000001;
  constexpr std::uint32_t kLisR3 = 0x3C600000;
  constexpr std::uint32_t kAddiR3 = 0x38630000;

  // Libraries in list order, each with its first and last stub.
  struct Library {
    std::string name;
    std::uint32_t first, last;
    std::size_t first_import;
  };
  std::vector<Library> libs;
  for (std::size_t i = 0; i < imports.size(); ++i) {
    const ImportEntry& e = imports[i];
    // A change of name starts a new record. Within a run the stubs may come in any order, as the
    // lowest and highest are tracked.
    if (libs.empty() || libs.back().name != e.library) {
      libs.push_back({e.library, e.stub, e.stub, i});
    } else {
      libs.back().first = std::min(libs.back().first, e.stub);
      libs.back().last = std::max(libs.back().last, e.stub);
    }
  }

  RpxWriter w;
  w.set_entry(kDemoEntry);

  RpxSection text;
  text.name = ".text";
  text.flags = kShfAlloc | kShfExec;
  text.addr = kDemoTextAddr;
  text.align = 32;
  text.compress = true;
  text.data.assign(kDemoTextSize, 0);
  // Every listed function becomes a lone return instruction. This runs before the entry code is
  // written, so the entry code wins wherever they overlap.
  for (std::uint32_t f : kDemoFunctions) put32(text.data, f - kDemoTextAddr, kBlr);
  const std::uint32_t entry_off = kDemoEntry - kDemoTextAddr;
  // The entry code is lis and addi on r3, one bl per library and a blr. Immediates and branch
  // distances are zero here and come from the text relocations below. With 3 libraries the
  // branches sit at offsets 8, 12 and 16 and the blr at 20.
  put32(text.data, entry_off, kLisR3);
  put32(text.data, entry_off + 4, kAddiR3);
  for (std::size_t k = 0; k < libs.size(); ++k) put32(text.data, entry_off + 8 + 4 * static_cast<std::uint32_t>(k), kBl);
  put32(text.data, entry_off + 8 + 4 * static_cast<std::uint32_t>(libs.size()), kBlr);
  const std::uint16_t text_index = w.add_section(std::move(text));

  RpxSection rodata;
  rodata.name = ".rodata";
  rodata.flags = kShfAlloc;
  rodata.addr = kDemoRodataAddr;
  std::vector<std::uint32_t> lib_name_offs;
  for (const Library& l : libs) {
    // Taken before the name is appended, so it points at the first character; it later serves as
    // addend to the .rodata symbol.
    lib_name_offs.push_back(static_cast<std::uint32_t>(rodata.data.size()));
    rodata.data.insert(rodata.data.end(), l.name.begin(), l.name.end());
    rodata.data.push_back(0);
  }
  rodata.data.resize((rodata.data.size() + 15) & ~std::size_t{15}, 0);
  const std::uint16_t rodata_index = w.add_section(std::move(rodata));

  RpxSection data;
  data.name = ".data";
  data.flags = kShfAlloc | kShfWrite;
  data.addr = kDemoDataAddr;
  data.compress = true;
  // One word per import, per function and per library name, in the order in which the data
  // relocations below are written. The words stay zero because the relocations supply the values.
  // 10 words take 40 bytes, rounded up to 48.
  const auto words = imports.size() + std::size(kDemoFunctions) + libs.size();
  data.data.assign(((words * 4) + 15) & ~std::size_t{15}, 0);
  const std::uint16_t data_index = w.add_section(std::move(data));

  RpxSection bss;
  bss.name = ".bss";
  bss.type = 8;
  bss.flags = kShfAlloc | kShfWrite;
  bss.addr = kDemoBssAddr;
  bss.size = kDemoBssSize;
  w.add_section(std::move(bss));

  // One function-import section per library, from 8 bytes below its first
  // stub to 8 bytes past its last one.
  std::vector<std::uint32_t> import_symbols(imports.size());
  for (const Library& l : libs) {
    // For stubs from 0xC0006058 to 0xC0006060 the section starts at 0xC0006050 and has 0x18 bytes,
    // ending at 0xC0006068.
    const std::uint16_t sec = w.add_import_section(l.name, false, l.first - 8, l.last - l.first + 16);
    // Walks the library's run from its first import until the name changes, which keeps
    // import_symbols parallel to imports.
    for (std::size_t i = l.first_import; i < imports.size() && imports[i].library == l.name; ++i)
      import_symbols[i] = w.add_import(sec, imports[i].symbol, imports[i].stub);
  }

  const std::uint32_t text_sym = w.section_symbol(text_index);
  const std::uint32_t rodata_sym = w.section_symbol(rodata_index);
  const std::uint32_t data_sym = w.section_symbol(data_index);
  RpxSymbol start;
  start.name = "__rpx_start";
  start.value = kDemoEntry;
  start.info = (1 << 4) | 2;
  start.shndx = text_index;
  w.add_symbol(start);

  std::vector<RpxReloc> data_relocs;
  std::uint32_t at = kDemoDataAddr;
  // The cursor runs on through the three loops, so their order and counts must agree with the size
  // computed for .data. Type 1 stores a full 32-bit address.
  for (std::size_t i = 0; i < imports.size(); ++i, at += 4) data_relocs.push_back({at, import_symbols[i], 1, 0});
  for (std::uint32_t f : kDemoFunctions) {
    // Functions have no symbols of their own here; they are addressed as the .text symbol plus
    // their offset.
    data_relocs.push_back({at, text_sym, 1, static_cast<std::int32_t>(f - kDemoTextAddr)});
    at += 4;
  }
  for (std::uint32_t off : lib_name_offs) {
    data_relocs.push_back({at, rodata_sym, 1, static_cast<std::int32_t>(off)});
    at += 4;
  }
  w.add_relocations(data_index, data_relocs);

  std::vector<RpxReloc> text_relocs;
  // Offsets 2 and 6 are the 16-bit immediates in the lower halves of the lis and addi words. Type
  // 6 takes the high half, adjusted because addi sign-extends the low half that type 4 supplies:
  // 0x10008000 splits into 0x1001 and 0x8000.
  text_relocs.push_back({kDemoEntry + 2, data_sym, 6, 0});
  text_relocs.push_back({kDemoEntry + 6, data_sym, 4, 0});
  // Type 10 is a relative branch, so each bl is aimed at the first listed import of its library.
  for (std::size_t k = 0; k < libs.size(); ++k)
    text_relocs.push_back(
        {kDemoEntry + 8 + 4 * static_cast<std::uint32_t>(k), import_symbols[libs[k].first_import], 10, 0});
  w.add_relocations(text_index, text_relocs);
  return w.build();
}

// ---- fuzz seeds ----------------------------------------------------------

namespace {

// Generates repeatable bytes from a fixed start value: the same length gives the same result, and
// a shorter one is a prefix of a longer one. Word fragments mixed with scattered noise give the
// compressor both matches and literals.
std::vector<std::uint8_t> seed_text(std::size_t n) {
  static const char kWords[] = "coreinit OSReport gx2 GX2Init .text .data .rela.data \0\0\0\x48\x00\x00\x01 ";
  std::vector<std::uint8_t> b(n);
  std::uint32_t x = 12345;
  for (std::size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    // About one byte in seven is noise; the rest follow the word list with a jitter of 0 to 4
    // positions. sizeof is needed because the list contains zero bytes, and the 1 taken off is its
    // terminator.
    b[i] = static_cast<std::uint8_t>((x >> 16) % 7 == 0 ? (x >> 8) : kWords[(i + (x >> 20) % 5) % (sizeof kWords - 1)]);
  }
  return b;
}

// A small executable for the reader: code, data, zero-filled data and a
// name table; compressed sections and an odd header stride when asked.
std::vector<std::uint8_t> seed_image(bool compressed, std::uint16_t stride, bool link) {
  RpxWriter w;
  w.set_shentsize(stride);
  w.set_compress_tables(compressed);
  w.set_entry(0x02000010);
  RpxSection text;
  text.name = ".text";
  text.flags = kShfAlloc | kShfExec;
  text.addr = 0x02000000;
  text.data = seed_text(96);
  text.compress = compressed;
  text.deflate = Deflate::Fixed;
  const std::uint16_t t = w.add_section(text);
  RpxSection data;
  data.name = ".data";
  data.flags = kShfAlloc | kShfWrite;
  data.addr = 0x10000000;
  data.data.assign(48, 0);
  data.compress = compressed;
  const std::uint16_t d = w.add_section(data);
  RpxSection bss;
  bss.name = ".bss";
  bss.type = 8;
  bss.flags = kShfAlloc | kShfWrite;
  bss.addr = 0x10001000;
  bss.size = 0x1000;
  w.add_section(bss);
  // The unlinked form ends here, with neither imports nor relocations, and switches the symbol
  // table off before building.
  if (!link) {
    w.set_symtab(false);
    return w.build();
  }
  // The ranges must enclose the stubs added below: 0xC0006050 to 0xC000606F for the two functions
  // and 0xC0006100 to 0xC000610F for the data import.
  const std::uint16_t f = w.add_import_section("coreinit", false, 0xC0006050, 0x20);
  const std::uint16_t dd = w.add_import_section("coreinit", true, 0xC0006100, 0x10);
  const std::uint32_t f1 = w.add_import(f, "OSReport", 0xC0006058);
  const std::uint32_t f2 = w.add_import(f, "DCFlushRange", 0xC0006060);
  const std::uint32_t d1 = w.add_import(dd, "__gh_errno", 0xC0006108);
  RpxSymbol undef;
  undef.name = "$UNDEF";
  const std::uint32_t u = w.add_symbol(undef);
  const std::uint32_t ts = w.section_symbol(t);
  const std::uint32_t ds = w.section_symbol(d);
  // Covers imports, section-relative addresses, the extra symbol and split halves, within the 48
  // bytes of .data. The low half at 0x10000016 is listed before its high half at 0x10000014, so
  // offsets are not in ascending order. Both refer to 0x10000020, which splits into 0x1000 and
  // 0x0020.
  w.add_relocations(d, {{0x10000000, f1, 1, 0},
                        {0x10000004, f2, 1, 0},
                        {0x10000008, d1, 1, 0},
                        {0x1000000C, ts, 1, 0x10},
                        {0x10000010, u, 1, 0},
                        {0x10000016, ds, 4, 0x20},
                        {0x10000014, ds, 6, 0x20},
                        {0x1000001A, f1, 5, 0}});
  // The first branch targets an import stub far outside the 32 MB reach of a relative branch; the
  // second stays inside .text, going from 0x02000014 to 0x02000040, a distance of 0x2C.
  w.add_relocations(t, {{0x02000010, f1, 10, 0}, {0x02000014, ts, 10, 0x40}});
  return w.build();
}

}  // namespace

// Returns named inputs for one fuzz target, and an empty list for a name it does not know. The
// generators take no random input, so a given build yields the same seeds each time.
std::vector<std::pair<std::string, std::vector<std::uint8_t>>> fuzz_seeds(const std::string& target) {
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> seeds;
  if (target == "zlib_inflate") {
    const std::vector<std::uint8_t> text = seed_text(600);
    seeds.emplace_back("empty_stored", zlib_compress({}, Deflate::Stored));
    seeds.emplace_back("stored_blocks", zlib_compress(seed_text(300), Deflate::Stored, 100));
    seeds.emplace_back("fixed", zlib_compress(text, Deflate::Fixed));
    seeds.emplace_back("dynamic", zlib_compress(text, Deflate::Dynamic));
    seeds.emplace_back("mixed", zlib_compress(text, Deflate::Mixed, 200));
  } else if (target == "elf_parse") {
    seeds.emplace_back("plain.rpx", seed_image(false, 40, false));
    seeds.emplace_back("compressed.rpx", seed_image(true, 48, false));
  } else if (target == "link_image") {
    seeds.emplace_back("imports.rpx", seed_image(false, 40, true));
    seeds.emplace_back("compressed_tables.rpx", seed_image(true, 44, true));
  }
  return seeds;
}

}  // namespace zorv::support
