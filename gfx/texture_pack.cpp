// Texture pack files: CRC-32, names, DDS reading and writing, the library.
#include "gfx/texture_pack.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <cstring>
#include <functional>
#include <system_error>

#include "fs/host_file.h"

namespace zorv::gfx::texpack {

using u8 = std::uint8_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;

namespace {

// Takes each possible byte through eight bit steps, low bit first, so that crc32 needs one lookup
// a byte.
constexpr std::array<u32, 256> make_crc_table() {
  std::array<u32, 256> t{};
  for (u32 i = 0; i < 256; ++i) {
    u32 c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[i] = c;
  }
  return t;
}

constexpr std::array<u32, 256> kCrcTable = make_crc_table();

constexpr u32 kMagic = 0x20534444;  // "DDS "
constexpr std::size_t kHeader = 128;
constexpr std::size_t kDx10Header = 148;
constexpr u32 kMaxSide = 16384;

// The largest file the reader takes: a DX10 header and the whole mip chain
// of the largest uncompressed texture.
constexpr std::size_t max_dds_file() {
  std::size_t n = kDx10Header;
  for (std::size_t side = kMaxSide; side != 0; side /= 2) n += side * side * 4;
  return n;
}
// About 4/3 GiB: 1 GiB for the 16384x16384 level and a third of that for the smaller ones.
constexpr std::size_t kMaxDdsFile = max_dds_file();

// Assembled byte by byte, so neither the alignment of p nor the byte order of the host matters.
u32 le32(u8 const* p) { return u32{p[0]} | u32{p[1]} << 8 | u32{p[2]} << 16 | u32{p[3]} << 24; }

void put32(u8* p, u32 v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<u8>(v >> (8 * i));
}

u32 fourcc(char const* s) { return le32(reinterpret_cast<u8 const*>(s)); }

bool fail(std::string* error, char const* text) {
  if (error != nullptr) *error = text;
  return false;
}

// Random access to the file's bytes; read fills n bytes at offset or fails.
struct Source {
  u64 size = 0;
  std::function<bool(u64 offset, u8* dst, std::size_t n)> read;
};

// Reads the header, settles the format, then counts the whole levels present before it allocates.
// A failure leaves out empty, since it is cleared first and again if the last read fails.
bool read_from(Source const& src, Dds& out, std::string* error) {
  out = Dds{};
  u8 head[kDx10Header] = {};
  if (src.size < kHeader || !src.read(0, head, kHeader) || le32(head) != kMagic) return fail(error, "not a DDS file");
  u32 const height = le32(head + 12), width = le32(head + 16);
  u32 levels = std::max<u32>(1, le32(head + 28));
  u32 const pf_flags = le32(head + 80), cc = le32(head + 84);
  u32 format = 0;
  u64 start = kHeader;
  if (pf_flags & 0x4) {
    if (cc == fourcc("DXT1")) {
      format = 71;
    } else if (cc == fourcc("DXT2") || cc == fourcc("DXT3")) {
      format = 74;
    } else if (cc == fourcc("DXT4") || cc == fourcc("DXT5")) {
      format = 77;
    } else if (cc == fourcc("ATI1") || cc == fourcc("BC4U")) {
      format = 80;
    } else if (cc == fourcc("ATI2") || cc == fourcc("BC5U")) {
      format = 83;
    } else if (cc == fourcc("DX10")) {
      if (src.size < kDx10Header || !src.read(kHeader, head + kHeader, kDx10Header - kHeader))
        return fail(error, "truncated DX10 header");
      format = le32(head + 128);
      // In the DX10 header 3 stands for a 2D texture. The second test is on the array size, where
      // 0 passes as well as 1.
      if (le32(head + 132) != 3 || le32(head + 140) >= 2) return fail(error, "only single 2D textures are supported");
      start = kDx10Header;
    } else {
      return fail(error, "unsupported DDS format");
    }
  } else {
    if (!(pf_flags & 0x40) || le32(head + 88) != 32) return fail(error, "unsupported DDS format");
    // The red mask alone tells the two byte orders apart: red in the lowest byte is RGBA (28), red
    // in the third is BGRA (87).
    u32 const red = le32(head + 92);
    if (red == 0x000000FF)
      format = 28;
    else if (red == 0x00FF0000)
      format = 87;
    else
      return fail(error, "unsupported DDS channel layout");
  }
  // level_bytes also decides which formats are supported, as it returns 0 for one it doesn't know.
  // A DX10 header can carry any number here.
  if (width < 1 || width > kMaxSide || height < 1 || height > kMaxSide || level_bytes(format, 4, 4) == 0)
    return fail(error, "unsupported DDS size or format");

  // No more levels than the size allows (a full chain ends at 1x1).
  u32 const full_chain = static_cast<u32>(std::bit_width(std::max(width, height)));
  levels = std::min(levels, full_chain);
  // Decide which levels the file holds before anything is allocated.
  u64 const available = src.size - start;
  u64 total = 0;
  std::vector<u64> offsets;
  offsets.reserve(levels);
  for (u32 i = 0; i < levels; ++i) {
    u64 const n = level_bytes(format, width >> i, height >> i);
    // total never exceeds available, so the subtraction can't wrap. A file cut short keeps the
    // levels that are whole and fails only if the first isn't.
    if (n > available - total) {
      if (i == 0) return fail(error, "truncated DDS data");
      break;
    }
    offsets.push_back(total);
    total += n;
  }
  out.data.resize(static_cast<std::size_t>(total));
  if (total != 0 && !src.read(start, out.data.data(), static_cast<std::size_t>(total))) {
    out = Dds{};
    return fail(error, "truncated DDS data");
  }
  out.format = format;
  out.width = width;
  out.height = height;
  // Must come before the move below, which takes the contents of offsets.
  out.levels = static_cast<u32>(offsets.size());
  out.level_offsets = std::move(offsets);
  return true;
}

}  // namespace

u32 crc32(u8 const* data, std::size_t n) {
  if (n == 0) return 0;
  u32 c = 0xFFFFFFFFu;
  std::size_t i = 0;
  // Two bytes a turn give the same value as one at a time; an odd last byte is handled after the
  // loop.
  for (; i + 2 <= n; i += 2) {
    c = kCrcTable[(c ^ data[i]) & 0xFF] ^ (c >> 8);
    c = kCrcTable[(c ^ data[i + 1]) & 0xFF] ^ (c >> 8);
  }
  if (i < n) c = kCrcTable[(c ^ data[i]) & 0xFF] ^ (c >> 8);
  return ~c;
}

// parse_name reads this back, so the CRC is padded to the eight digits it demands: 256, 128 and
// 0xABCD give tex_256x128_0000ABCD.dds.
std::string file_name(u32 width, u32 height, u32 crc) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "tex_%ux%u_%08X.dds", width, height, crc);
  return buf;
}

// Bytes of one level. A side of 0 counts as 1, so read_from can shift the shorter side down to
// nothing. Block formats round up to 4x4 blocks: 5x5 in format 71 is 2 * 2 * 8 = 32 bytes.
u64 level_bytes(u32 dxgi, u32 width, u32 height) {
  u64 const w = std::max<u32>(1, width), h = std::max<u32>(1, height);
  u64 const blocks = ((w + 3) / 4) * ((h + 3) / 4);
  switch (dxgi) {
    case 28:
    case 29:
    case 87:
    case 91:
      return w * h * 4;
    case 71:
    case 72:
    case 80:
    case 81:
      return blocks * 8;
    case 74:
    case 75:
    case 77:
    case 78:
    case 83:
    case 84:
    case 98:
    case 99:
      return blocks * 16;
    default:
      return 0;
  }
}

// Text after the eight CRC digits is ignored, so tex_64x64_0000ABCD_wall.dds is accepted too. On
// failure width and height may already be overwritten, but crc is not.
bool parse_name(std::string_view name, u32& width, u32& height, u32& crc) {
  if (name.size() < 4 || !(name.substr(0, 4) == "tex_" || name.substr(0, 4) == "TEX_")) return false;
  std::size_t i = 4;
  auto digits = [&](u32& v) {
    std::size_t const from = i;
    v = 0;
    while (i < name.size() && i - from < 6 && name[i] >= '0' && name[i] <= '9') v = v * 10 + (name[i++] - '0');
    // A sixth digit is read only to be refused, so no side goes above 99999 and v can't overflow.
    return i > from && i - from <= 5;
  };
  if (!digits(width)) return false;
  if (i >= name.size() || (name[i] != 'x' && name[i] != 'X')) return false;
  ++i;
  if (!digits(height)) return false;
  if (i >= name.size() || name[i] != '_') return false;
  ++i;
  if (name.size() - i < 8) return false;
  u32 v = 0;
  for (std::size_t k = 0; k < 8; ++k) {
    char const c = name[i + k];
    u32 d;
    if (c >= '0' && c <= '9')
      d = static_cast<u32>(c - '0');
    else if (c >= 'a' && c <= 'f')
      d = static_cast<u32>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      d = static_cast<u32>(c - 'A' + 10);
    else
      return false;
    v = v << 4 | d;
  }
  if (width == 0 || height == 0) return false;
  crc = v;
  return true;
}

bool read_dds(std::filesystem::path const& file, Dds& out, std::string* error) {
  out = Dds{};
  zorv::fs::ReadResult const r = zorv::fs::read_file(file, kMaxDdsFile);
  if (r.status == zorv::fs::ReadStatus::too_large) return fail(error, "unsupported DDS size or format");
  if (r.status == zorv::fs::ReadStatus::not_regular) return fail(error, "not a regular file");
  if (!r.whole()) return fail(error, "can't open");
  return read_dds_bytes(reinterpret_cast<u8 const*>(r.data.data()), r.data.size(), out, error);
}

bool read_dds_bytes(u8 const* data, std::size_t size, Dds& out, std::string* error) {
  Source src;
  src.size = size;
  src.read = [&](u64 offset, u8* dst, std::size_t n) {
    // offset is tested first, so size - offset can't wrap.
    if (offset > size || n > size - offset) return false;
    if (n != 0) std::memcpy(dst, data + offset, n);
    return true;
  };
  return read_from(src, out, error);
}

// Writes a single level under a DX10 header, so data must hold the level_bytes(dxgi, width,
// height) bytes that read_from will look for.
bool write_dds(std::filesystem::path const& file, u32 dxgi, u32 width, u32 height, u8 const* data, std::size_t n) {
  std::error_code ec;
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ec);
  u8 h[kDx10Header] = {};
  // A 4x4 area takes 64 bytes uncompressed and 8 or 16 in a block format. This picks whether the
  // header states a row pitch or the size of the whole level.
  bool const compressed = level_bytes(dxgi, 4, 4) < 64;
  put32(h + 0, kMagic);
  put32(h + 4, 124);
  put32(h + 8, compressed ? 0x00081007u : 0x0000100Fu);
  put32(h + 12, height);
  put32(h + 16, width);
  put32(h + 20, compressed ? static_cast<u32>(level_bytes(dxgi, width, height)) : width * 4);
  put32(h + 28, 1);
  put32(h + 76, 32);
  put32(h + 80, 4);
  put32(h + 84, fourcc("DX10"));
  put32(h + 108, 0x1000);
  put32(h + 128, dxgi);
  put32(h + 132, 3);
  put32(h + 140, 1);
  std::string bytes;
  bytes.reserve(sizeof h + n);
  bytes.append(reinterpret_cast<char const*>(h), sizeof h);
  if (n != 0) bytes.append(reinterpret_cast<char const*>(data), n);
  // A new file renamed into place: a failed write leaves no part of one.
  return zorv::fs::write_file(file, bytes, zorv::fs::Keeper::program);
}

std::size_t Library::scan(std::filesystem::path const& dir) {
  files.clear();
  std::vector<std::filesystem::path> found;
  std::error_code ec;
  auto it = std::filesystem::recursive_directory_iterator(
      dir, std::filesystem::directory_options::skip_permission_denied, ec);
  // An error in the walk ends it but keeps the files found so far. A file whose own status can't
  // be read is only passed over, as fe is separate from ec.
  for (; !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code fe;
    if (!it->is_regular_file(fe)) continue;  // follows a link to its target
    std::string ext = it->path().extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; });
    if (ext == ".dds") found.push_back(it->path());
  }
  // A directory walk has no fixed order. Sorting settles duplicates the same way each time: the
  // last path in order takes the key.
  std::sort(found.begin(), found.end());
  for (auto const& p : found) {
    u32 w = 0, h = 0, crc = 0;
    if (parse_name(p.filename().string(), w, h, crc)) files[pack_key(w, h, crc)] = p;
  }
  return files.size();
}

// The pointer leads into files and must not be used after another scan, which clears them.
std::filesystem::path const* Library::find(u32 width, u32 height, u32 crc) const {
  auto it = files.find(pack_key(width, height, crc));
  return it == files.end() ? nullptr : &it->second;
}

}  // namespace zorv::gfx::texpack
