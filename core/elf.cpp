// Executable reader: ELF header, section header table, section bytes and the
// inflation of compressed sections.
#include "core/elf.h"

#include <algorithm>
#include <string>
#include <vector>

#include "core/zlib.h"
#include "fs/host_file.h"

namespace zorv::recomp {
namespace {

constexpr std::size_t kElfHeaderSize = 52;
constexpr std::uint64_t kMinShentsize = 40;
// A deflate stream produces at most 1032 bytes per input byte; the declared
// inflated size of a section is reserved only up to that bound.
constexpr std::uint64_t kMaxInflateRatio = 1032;
// All sections' bytes together (copied and inflated) stay below this: a table
// of overlapping sections could otherwise copy the file many times over.
constexpr std::uint64_t kMaxImageBytes = std::uint64_t{1} << 30;

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

std::optional<ElfImage> fail(std::string* err, const char* msg) {
  if (err) *err = msg;
  return std::nullopt;
}

}  // namespace

std::string table_string(const std::vector<std::uint8_t>& table, std::uint64_t offset) {
  if (offset >= table.size()) return {};
  auto begin = table.begin() + static_cast<std::ptrdiff_t>(offset);
  auto end = std::find(begin, table.end(), std::uint8_t{0});
  return std::string(begin, end);
}

std::optional<ElfImage> ElfImage::parse(const std::vector<std::uint8_t>& bytes, std::string* err) {
  const std::uint64_t file_size = bytes.size();
  const std::uint8_t* f = bytes.data();
  if (file_size < kElfHeaderSize || f[0] != 0x7F || f[1] != 'E' || f[2] != 'L' || f[3] != 'F')
    return fail(err, "not an ELF");
  if (f[4] != 1 || f[5] != 2) return fail(err, "not ELF32 big-endian");

  const std::uint64_t shoff = be32(f + 0x20);
  const std::uint64_t shentsize = be16(f + 0x2E);
  const std::uint64_t shnum = be16(f + 0x30);
  const std::uint64_t shstrndx = be16(f + 0x32);
  if (shentsize < kMinShentsize || shstrndx >= shnum || shoff + shnum * shentsize > file_size)
    return fail(err, "bad section header table");

  ElfImage image;
  image.sections.reserve(shnum);
  std::vector<std::uint32_t> name_offsets;
  name_offsets.reserve(shnum);
  std::uint64_t held = 0;  // bytes of all sections so far

  for (std::uint64_t i = 0; i < shnum; ++i) {
    const std::uint8_t* h = f + shoff + i * shentsize;
    Section s;
    name_offsets.push_back(be32(h));
    s.type = be32(h + 4);
    s.flags = be32(h + 8);
    s.addr = be32(h + 12);
    const std::uint64_t offset = be32(h + 16);
    s.size = be32(h + 20);

    if (s.type != kShtNull && s.type != kShtNobits) {
      const std::uint64_t size = s.size;
      if (offset + size > file_size || held + size > kMaxImageBytes) return fail(err, "section data out of range");
      const std::uint8_t* src = f + offset;
      if (s.flags & kShfCompressed) {
        if (size < 4) return fail(err, "compressed section too small");
        const std::uint64_t declared = be32(src);
        const std::uint64_t stream = size - 4;
        if (held + declared > kMaxImageBytes) return fail(err, "cannot decompress an RPX section");
        std::vector<std::uint8_t> out;
        out.reserve(std::min(declared, stream * kMaxInflateRatio));
        if (!zlib_inflate(src + 4, stream, out, declared) || out.size() != declared)
          return fail(err, "cannot decompress an RPX section");
        s.data = std::move(out);
        s.size = static_cast<std::uint32_t>(declared);
        s.flags &= ~kShfCompressed;
      } else {
        s.data.assign(src, src + size);
      }
      held += s.data.size();
    }
    image.sections.push_back(std::move(s));
  }

  const std::vector<std::uint8_t>& names = image.sections[shstrndx].data;
  for (std::size_t i = 0; i < image.sections.size(); ++i)
    image.sections[i].name = table_string(names, name_offsets[i]);
  return image;
}

std::optional<ElfImage> ElfImage::load(const std::filesystem::path& path, std::string* err) {
  // Opened without blocking and read only when regular: a FIFO given as the
  // executable must not hang the start. A file larger than any image we
  // accept is read only up to that bound.
  fs::ReadResult read = fs::read_file_head(path, kMaxImageBytes);
  if (read.status == fs::ReadStatus::not_regular) return fail(err, "not a regular file");
  if (!read.whole() && read.status != fs::ReadStatus::too_large) return fail(err, "cannot open file");
  const std::vector<std::uint8_t> bytes(read.data.begin(), read.data.end());
  read.data = std::string();
  return parse(bytes, err);
}

const Section* ElfImage::section(const std::string& name) const {
  for (const Section& s : sections)
    if (s.name == name) return &s;
  return nullptr;
}

std::optional<std::uint32_t> ElfImage::read32(std::uint32_t addr) const {
  for (const Section& s : sections) {
    if (s.addr == 0 || s.data.empty() || s.addr > addr) continue;
    const std::uint64_t off = std::uint64_t{addr} - s.addr;
    if (off + 4 > s.data.size()) continue;
    return be32(s.data.data() + off);
  }
  return std::nullopt;
}

}  // namespace zorv::recomp
