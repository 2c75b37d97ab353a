/*
 * Builds a whole archive image in memory and, on request, writes it to disk. make_wua turns the
 * paths into a folder tree and flattens it into a node list. That list fixes the order of file
 * bytes in the data stream, which is then cut into blocks and encoded. Records, names, nodes and
 * footer follow the blocks. Node fields are filled in stages, so the passes must keep their order:
 * child ranges first, stream offsets next, serialization last.
 */
#include "tests/support/wua_writer.h"

#include <zstd.h>

#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>

namespace zorv::support {

namespace {

constexpr std::uint64_t kBlock = 0x10000;

struct Dir;
struct Item {
  std::unique_ptr<Dir> dir;      // set for a folder
  const WuaEntry* file = nullptr;  // set for a file
};
struct Dir {
  std::map<std::string, Item> children;  // bytewise order
};

// The meaning of a and b depends on is_file. The file pointer refers into the caller's list, which
// must stay unchanged during the build.
struct NodeOut {
  std::uint32_t name;  // name table offset or 0x7FFFFFFF
  bool is_file;
  std::uint64_t a, b;  // folder: first child, count; file: offset, size
  const WuaEntry* file;
};

// Grows the vector, unlike the wua_put helpers, and drops bits of v above the requested width.
void append_be(std::vector<std::uint8_t>& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

// The put helpers overwrite existing bytes; at() throws std::out_of_range instead of growing the
// vector.
void wua_put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v) {
  b.at(at) = static_cast<std::uint8_t>(v >> 8);
  b.at(at + 1) = static_cast<std::uint8_t>(v);
}
void wua_put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.at(at + i) = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}
void wua_put64(std::vector<std::uint8_t>& b, std::size_t at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b.at(at + i) = static_cast<std::uint8_t>(v >> (56 - 8 * i));
}
std::uint64_t wua_get64(const std::vector<std::uint8_t>& b, std::size_t at) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | b.at(at + i);
  return v;
}

std::vector<std::uint8_t> make_wua(const std::vector<WuaEntry>& files, const WuaOptions& options) {
  // Folder structure from the paths.
  Dir root;
  for (const auto& f : files) {
    Dir* d = &root;
    std::size_t start = 0;
    while (true) {
      const auto slash = f.path.find('/', start);
      const std::string comp = f.path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
      // A leading, trailing or doubled slash gives an empty component, and so does an empty path.
      if (comp.empty()) throw std::invalid_argument("empty path component in " + f.path);
      // 0x7FFF is the largest length that the 15 bits of the two-byte name prefix can hold.
      if (comp.size() > 0x7FFF) throw std::invalid_argument("name too long in " + f.path);
      Item& item = d->children[comp];
      if (slash == std::string::npos) {
        if (item.dir) throw std::invalid_argument("file is also a folder: " + f.path);
        item.file = &f;  // a repeated path keeps the last data
        break;
      }
      if (item.file) throw std::invalid_argument("folder is also a file: " + f.path);
      if (!item.dir) item.dir = std::make_unique<Dir>();
      d = item.dir.get();
      start = slash + 1;
    }
  }

  // Name table, each distinct name once.
  std::vector<std::uint8_t> names;
  std::map<std::string, std::uint32_t> name_at;
  // Returns the offset of the name's length prefix, not of its first character. Lengths from 128
  // up take two bytes, low seven bits first: 300 becomes 0xAC 0x02.
  auto name_offset = [&](const std::string& name) {
    auto it = name_at.find(name);
    if (it != name_at.end()) return it->second;
    const auto off = static_cast<std::uint32_t>(names.size());
    if (name.size() < 0x80) {
      names.push_back(static_cast<std::uint8_t>(name.size()));
    } else {
      names.push_back(static_cast<std::uint8_t>(0x80 | (name.size() & 0x7F)));
      names.push_back(static_cast<std::uint8_t>(name.size() >> 7));
    }
    names.insert(names.end(), name.begin(), name.end());
    name_at.emplace(name, off);
    return off;
  };

  // Nodes breadth-first: the children of a folder are consecutive.
  std::vector<NodeOut> nodes;
  nodes.push_back({0x7FFFFFFF, false, 0, 0, nullptr});
  // Each queued folder carries its node index, so its child range can be filled in once its
  // children's position is known.
  std::deque<std::pair<const Dir*, std::size_t>> queue{{&root, 0}};
  while (!queue.empty()) {
    auto [dir, index] = queue.front();
    queue.pop_front();
    // Children are appended while this folder alone is processed, so they start at the current
    // end. For "a/x" and "b", the root gets first child 1 and count 2, and folder "a" gets 3 and
    // 1. Access goes by index because push_back may move the nodes.
    nodes[index].a = nodes.size();
    nodes[index].b = dir->children.size();
    for (const auto& [name, item] : dir->children) {
      const std::uint32_t n = name_offset(name);
      if (item.dir) {
        queue.emplace_back(item.dir.get(), nodes.size());
        nodes.push_back({n, false, 0, 0, nullptr});
      } else {
        nodes.push_back({n, true, 0, item.file->data.size(), item.file});
      }
    }
  }

  // Uncompressed data stream in node order.
  std::vector<std::uint8_t> stream;
  for (auto& n : nodes) {
    if (!n.is_file) continue;
    n.a = stream.size();
    stream.insert(stream.end(), n.file->data.begin(), n.file->data.end());
  }

  // Blocks and offset records.
  const std::uint64_t block_count = (stream.size() + kBlock - 1) / kBlock;
  std::vector<std::uint8_t> out;  // section 1 first, at offset 0
  std::vector<std::uint8_t> records;
  std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> cctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
  std::vector<std::uint8_t> frame(ZSTD_compressBound(kBlock));
  for (std::uint64_t b = 0; b < block_count; ++b) {
    // A 40-byte record serves 16 blocks: an 8-byte start offset, then 16 two-byte sizes. The
    // offset is taken before the group's first block is appended.
    if (b % 16 == 0) {
      const std::size_t rec = records.size();
      records.resize(rec + 40, 0);
      wua_put64(records, rec, out.size());
    }
    const std::size_t begin = static_cast<std::size_t>(b * kBlock);
    const std::size_t len = std::min<std::size_t>(kBlock, stream.size() - begin);
    std::vector<std::uint8_t> data(stream.begin() + static_cast<std::ptrdiff_t>(begin),
                                   stream.begin() + static_cast<std::ptrdiff_t>(begin + len));
    std::vector<std::uint8_t> stored;
    // Replacement bytes take precedence over the raw option and are not checked for being a valid
    // frame.
    if (auto custom = options.stored ? options.stored(b, data) : std::nullopt) {
      stored = std::move(*custom);
      if (stored.empty() || stored.size() > kBlock) throw std::invalid_argument("stored block size out of range");
    } else {
      bool raw = options.raw && options.raw(b);
      if (!raw) {
        const std::size_t got = ZSTD_compressCCtx(cctx.get(), frame.data(), frame.size(), data.data(), data.size(),
                                                  options.level);
        if (ZSTD_isError(got)) throw std::runtime_error("zstd compression failed");
        // A frame of exactly 64 KiB would be taken for raw data, since the stored length is what
        // tells the two apart.
        if (got < kBlock)
          stored.assign(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(got));
        else
          raw = true;
      }
      if (raw) {
        stored = std::move(data);
        // A short last block is zero-padded when raw, because raw needs the full length; a
        // compressed one holds just the real bytes.
        stored.resize(kBlock, 0);
      }
    }
    // Size minus one lets 65,536 fit in 16 bits as 0xFFFF. Block 18 goes to record 1, slot 2, at
    // byte 40 + 8 + 4 = 52.
    wua_put16(records, static_cast<std::size_t>((b / 16) * 40 + 8 + 2 * (b % 16)),
             static_cast<std::uint16_t>(stored.size() - 1));
    out.insert(out.end(), stored.begin(), stored.end());
  }

  std::vector<std::uint8_t> tree;
  for (const auto& n : nodes) {
    if (n.is_file) {
      // The top bit marks a file, leaving 31 bits for the name offset. Offset and size have 48
      // bits each, and the high half of the size comes before that of the offset. Both node kinds
      // take 16 bytes.
      append_be(tree, 0x80000000u | n.name, 4);
      append_be(tree, n.a & 0xFFFFFFFFu, 4);
      append_be(tree, n.b & 0xFFFFFFFFu, 4);
      append_be(tree, (n.b >> 32) & 0xFFFF, 2);
      append_be(tree, (n.a >> 32) & 0xFFFF, 2);
    } else {
      append_be(tree, n.name, 4);
      append_be(tree, n.a, 4);
      append_be(tree, n.b, 4);
      append_be(tree, 0, 4);
    }
  }

  std::uint64_t sections[6][2];
  sections[0][0] = 0;
  sections[0][1] = out.size();
  for (int i = 1; i < 4; ++i) {
    const auto& part = i == 1 ? records : i == 2 ? names : tree;
    sections[i][0] = out.size();
    sections[i][1] = part.size();
    out.insert(out.end(), part.begin(), part.end());
  }
  // The last two sections are empty, but still get the current end as their offset.
  for (int i = 4; i < 6; ++i) {
    sections[i][0] = out.size();
    sections[i][1] = 0;
  }
  const std::size_t footer = out.size();
  out.resize(footer + kWuaFooterSize, 0);
  for (int i = 0; i < 6; ++i) {
    wua_put64(out, footer + kWuaSection + 16 * i, sections[i][0]);
    wua_put64(out, footer + kWuaSection + 16 * i + 8, sections[i][1]);
  }
  // The total includes the footer, as the output has already been resized.
  wua_put64(out, footer + kWuaTotalSize, out.size());
  wua_put32(out, footer + kWuaVersion, 0x61BF3A01);
  wua_put32(out, footer + kWuaMagic, 0x169F52D6);
  return out;
}

bool write_wua(const std::filesystem::path& path, const std::vector<WuaEntry>& files, const WuaOptions& options,
               std::string* err) {
  std::vector<std::uint8_t> bytes;
  // Building before opening the file leaves an existing archive untouched when the input is
  // rejected.
  try {
    bytes = make_wua(files, options);
  } catch (const std::exception& e) {
    if (err) *err = e.what();
    return false;
  }
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes buffered bytes, so the check after it also catches late write errors as well
  // as a failed open.
  f.close();
  if (!f) {
    if (err) *err = "cannot write " + path.string();
    return false;
  }
  return true;
}

}  // namespace zorv::support
