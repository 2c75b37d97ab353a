#include "latte/gfd.h"

#include <cstdio>
#include <cstring>

namespace zorv::latte {

namespace {

constexpr std::uint64_t kFnvBasis = 0xcbf29ce484222325ull;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ull;

std::uint64_t fnv1a(std::uint64_t h, const std::uint8_t* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    h ^= p[i];
    h *= kFnvPrime;
  }
  return h;
}

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) |
         std::uint32_t(p[3]);
}

constexpr std::uint32_t kBlockEnd = 1;
constexpr std::uint32_t kCopyProgram = 10;
constexpr std::uint64_t kBlockHeaderBytes = 32;
constexpr std::uint32_t kRelocMask = 0xFFFFF;

struct StageInfo {
  std::uint32_t header_type;
  std::uint32_t program_type;
  std::size_t reg_words;
  std::uint64_t table_base;
};

constexpr StageInfo kStages[3] = {
    {3, 5, 52, 0xD8},
    {6, 7, 41, 0xAC},
    {8, 9, 19, 0x5C},
};

struct Block {
  std::uint32_t type;
  std::uint64_t start;  // data offset in the container
  std::uint64_t size;
};

// Bounds-checked view of one shader header block. A read that does not fit
// yields 0 (or an empty name) and clears ok, which rejects the header.
class HeaderReader {
 public:
  HeaderReader(const std::uint8_t* data, std::uint64_t size) : data_(data), size_(size) {}

  bool ok = true;

  std::uint32_t u32(std::uint64_t o) {
    if (o > size_ || size_ - o < 4) {
      ok = false;
      return 0;
    }
    return be32(data_ + o);
  }

  // Byte offset of the relocated pointer stored at o, or nothing (ok cleared)
  // when the word or its target lies outside the block.
  bool pointer(std::uint64_t o, std::uint64_t& target) {
    if (o > size_ || size_ - o < 4) {
      ok = false;
      return false;
    }
    target = be32(data_ + o) & kRelocMask;
    if (target >= size_) {
      ok = false;
      return false;
    }
    return true;
  }

  // The name the relocated pointer at o points at: bytes up to the first NUL
  // or the block end.
  std::string str(std::uint64_t o) {
    std::uint64_t at = 0;
    if (!pointer(o, at)) return {};
    const std::uint8_t* begin = data_ + at;
    std::size_t max = static_cast<std::size_t>(size_ - at);
    const void* nul = std::memchr(begin, 0, max);
    std::size_t len = nul ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - begin) : max;
    return std::string(reinterpret_cast<const char*>(begin), len);
  }

  // Whether entry i of a table at base with entries of entry_size bytes lies
  // inside the block; clears ok when it does not.
  bool entry_fits(std::uint64_t base, std::uint64_t i, std::uint64_t entry_size) {
    std::uint64_t end = base + (i + 1) * entry_size;  // base < 2^20, i < 2^32
    if (end > size_) {
      ok = false;
      return false;
    }
    return true;
  }

 private:
  const std::uint8_t* data_;
  std::uint64_t size_;
};

// Reads a table of count entries whose pointer is at pointer_offset. Reading
// stops at the first entry that does not fit in the block, so a huge count
// costs nothing and reserves nothing.
template <typename Fn>
void read_table(HeaderReader& r, std::uint32_t count, std::uint64_t pointer_offset,
                std::uint64_t entry_size, Fn&& entry) {
  if (count == 0) return;
  std::uint64_t base = 0;
  if (!r.pointer(pointer_offset, base)) return;
  for (std::uint64_t i = 0; i < count; ++i) {
    if (!r.entry_fits(base, i, entry_size)) return;
    entry(base + i * entry_size);
  }
}

void read_header(HeaderReader& r, Shader& s) {
  const StageInfo& info = kStages[static_cast<int>(s.stage)];
  s.regs.resize(info.reg_words);
  for (std::size_t i = 0; i < info.reg_words; ++i) s.regs[i] = r.u32(4 * i);

  const std::uint64_t t = info.table_base;
  s.mode = r.u32(t + 0x00);

  read_table(r, r.u32(t + 0x04), t + 0x08, 12, [&](std::uint64_t e) {
    UniformBlock b;
    b.name = r.str(e);
    b.offset = r.u32(e + 4);
    b.size = r.u32(e + 8);
    s.uniform_blocks.push_back(std::move(b));
  });
  read_table(r, r.u32(t + 0x0C), t + 0x10, 20, [&](std::uint64_t e) {
    UniformVar v;
    v.name = r.str(e);
    v.type = r.u32(e + 4);
    v.count = r.u32(e + 8);
    v.offset = r.u32(e + 12);
    v.block = r.u32(e + 16);
    s.uniform_vars.push_back(std::move(v));
  });
  read_table(r, r.u32(t + 0x14), t + 0x18, 20, [&](std::uint64_t e) {
    InitialValue v;
    for (int k = 0; k < 4; ++k) v.value[k] = r.u32(e + 4 * k);
    v.offset = r.u32(e + 16);
    s.initial_values.push_back(v);
  });
  read_table(r, r.u32(t + 0x1C), t + 0x20, 8, [&](std::uint64_t e) {
    LoopVar v;
    v.offset = r.u32(e);
    v.value = r.u32(e + 4);
    s.loop_vars.push_back(v);
  });
  read_table(r, r.u32(t + 0x24), t + 0x28, 12, [&](std::uint64_t e) {
    SamplerVar v;
    v.name = r.str(e);
    v.type = r.u32(e + 4);
    v.location = r.u32(e + 8);
    s.sampler_vars.push_back(std::move(v));
  });

  if (s.stage == Stage::vertex) {
    read_table(r, r.u32(t + 0x2C), t + 0x30, 16, [&](std::uint64_t e) {
      AttribVar v;
      v.name = r.str(e);
      v.type = r.u32(e + 4);
      v.count = r.u32(e + 8);
      v.location = r.u32(e + 12);
      s.attrib_vars.push_back(std::move(v));
    });
    s.ring_item_size = r.u32(t + 0x34);
  } else if (s.stage == Stage::geometry) {
    s.ring_item_size = r.u32(0x88);
  }
}

bool fail(std::string* error, const char* message) {
  if (error) *error = message;
  return false;
}

}  // namespace

std::size_t register_word_count(Stage stage) { return kStages[static_cast<int>(stage)].reg_words; }

const char* stage_suffix(Stage stage) {
  switch (stage) {
    case Stage::vertex: return "vert";
    case Stage::pixel: return "frag";
    case Stage::geometry: return "geom";
  }
  return "";
}

std::uint64_t shader_key(const std::uint8_t* a, std::size_t a_size, const std::uint8_t* b,
                         std::size_t b_size) {
  return fnv1a(fnv1a(kFnvBasis, a, a_size), b, b_size);
}

std::uint64_t Shader::key() const {
  std::uint64_t h = kFnvBasis;
  for (std::uint32_t w : regs) {
    const std::uint8_t bytes[4] = {std::uint8_t(w >> 24), std::uint8_t(w >> 16), std::uint8_t(w >> 8),
                                   std::uint8_t(w)};
    h = fnv1a(h, bytes, 4);
  }
  return fnv1a(h, program.data(), program.size());
}

std::string cache_stem(std::uint64_t key, Stage stage) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%016llx.%s", static_cast<unsigned long long>(key), stage_suffix(stage));
  return buf;
}

bool parse_gfd(const std::uint8_t* data, std::size_t size, std::vector<Shader>& out,
               std::string* error) {
  if (size < 32 || std::memcmp(data, "Gfx2", 4) != 0) return fail(error, "not a GFD");

  // Block walk. All offsets are 64-bit, so no header or data size from the
  // file can wrap the bound checks.
  std::vector<Block> blocks;
  std::uint64_t offset = be32(data + 4);
  while (offset + kBlockHeaderBytes <= size) {
    const std::uint8_t* b = data + offset;
    if (std::memcmp(b, "BLK{", 4) != 0) break;
    std::uint64_t h = be32(b + 0x04);
    std::uint32_t type = be32(b + 0x10);
    std::uint64_t d = be32(b + 0x14);
    if (offset + h + d > size) return fail(error, "block overruns the file");
    // A block of no size at all would not advance the walk; it ends it.
    if (h == 0 && d == 0) break;
    blocks.push_back({type, offset + h, d});
    offset += h + d;
    if (type == kBlockEnd) break;
  }
  if (blocks.empty()) return true;

  // Program blocks of each type in file order, so that the n-th one of a
  // stage is found without walking the list again.
  std::vector<const Block*> programs[3], copies;
  for (const Block& b : blocks) {
    for (int s = 0; s < 3; ++s)
      if (b.type == kStages[s].program_type) programs[s].push_back(&b);
    if (b.type == kCopyProgram) copies.push_back(&b);
  }

  std::size_t counter[3] = {0, 0, 0};
  for (const Block& b : blocks) {
    int s = 0;
    while (s < 3 && kStages[s].header_type != b.type) ++s;
    if (s == 3) continue;
    const std::size_t n = counter[s]++;

    Shader shader;
    shader.stage = static_cast<Stage>(s);
    HeaderReader r(data + b.start, b.size);
    read_header(r, shader);

    const Block* program = n < programs[s].size() ? programs[s][n] : nullptr;
    if (!r.ok) return fail(error, "header field out of range");
    if (!program) return fail(error, "shader header without a program block");

    const std::uint8_t* p = data + program->start;
    shader.program.assign(p, p + program->size);
    if (shader.stage == Stage::geometry && n < copies.size()) {
      const std::uint8_t* c = data + copies[n]->start;
      shader.copy_program.assign(c, c + copies[n]->size);
    }
    out.push_back(std::move(shader));
  }
  return true;
}

}  // namespace zorv::latte
