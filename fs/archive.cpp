// .wua archive reader: index checks at open, block decoding through a
// per-thread one-block cache, and the trees and readers over its folders.
#include "fs/archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <new>

namespace zorv::fs {

namespace {

// An offset record is 8 bytes of big-endian base position followed by sixteen 2-byte block sizes,
// 8 + 16 * 2 = 40 bytes. block() depends on this layout.
constexpr std::uint64_t kRecordSize = 40;
constexpr std::uint64_t kBlocksPerRecord = 16;
constexpr std::uint64_t kReadChunk = 1ull << 30;
constexpr std::uint64_t kMaxFileOffset = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());

// Starts at 1 because a thread's cache begins with serial 0, which no archive may match.
std::atomic<std::uint64_t> g_next_serial{1};

std::uint64_t be64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}
std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

// Positioned read of len bytes at offset, in chunks of at most 1 GiB; a read
// of 0 bytes or an error fails it.
bool read_at(int fd, std::uint64_t offset, void* dst, std::uint64_t len) {
  // The second test subtracts instead of adding, so it cannot wrap. Past this line offset + len
  // fits an off_t, which the casts in the loop need.
  if (offset > kMaxFileOffset || len > kMaxFileOffset - offset) return false;
  auto* out = static_cast<std::uint8_t*>(dst);
  while (len > 0) {
    const std::uint64_t want = std::min(len, kReadChunk);
    ssize_t got;
    do {
      got = ::pread(fd, out, static_cast<std::size_t>(want), static_cast<off_t>(offset));
    } while (got < 0 && errno == EINTR);
    // A short read is not a failure: the pointer, offset and length move on by what arrived and
    // the loop asks for the rest. Zero means the file ended before len bytes were read.
    if (got <= 0) return false;
    out += got;
    offset += static_cast<std::uint64_t>(got);
    len -= static_cast<std::uint64_t>(got);
  }
  return true;
}

// The last block this thread decoded, keyed by the archive's serial number
// (an address could be reused by a later archive).
struct BlockCache {
  std::uint64_t archive = 0;  // serial; 0 is none
  std::int64_t block = -1;
  std::vector<std::uint8_t> data;
};

struct DecompressContext {
  ZSTD_DCtx* dctx = nullptr;
  ~DecompressContext() {
    if (dctx) ZSTD_freeDCtx(dctx);
  }
};

// These three are per thread, so concurrent readers of one archive need no lock. All archives read
// by a thread share the single cached block, so alternating between two archives decodes again at
// each switch.
thread_local BlockCache t_cache;
thread_local std::vector<std::uint8_t> t_packed;
thread_local DecompressContext t_dctx;

// Works on ASCII alone and ignores the locale; bytes of 0x80 and above stay as they are, so UTF-8
// names match only with the same case there.
unsigned char fold(unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c; }

// Byte order of two names with ASCII letters folded to lower case; a name
// that is a prefix of the other comes first.
int compare_folded(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char x = fold(static_cast<unsigned char>(a[i]));
    const unsigned char y = fold(static_cast<unsigned char>(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// True when some folder reachable from the root has itself or one of its
// ancestors in its child range. Depth-first walk over the child ranges:
// every node is entered once (a skip list finds the next node not yet
// entered in a range), and a Fenwick tree counts the folders on the current
// path, so a range holding one of them is found in logarithmic time. Nodes
// shared by several folders are fine; only cycles are refused.
bool has_cycle(const std::vector<ZArchive::Node>& nodes) {
  const std::size_t n = nodes.size();
  // The extra entry n is never entered and ends every search: once the last nodes are used up,
  // find_next gives n, which is not below the end of a range.
  std::vector<std::uint32_t> next(n + 1);  // next node >= i not yet entered
  for (std::size_t i = 0; i <= n; ++i) next[i] = static_cast<std::uint32_t>(i);
  std::vector<std::int32_t> fenwick(n + 1, 0);
  auto find_next = [&](std::uint64_t i) -> std::uint64_t {
    std::uint64_t root = i;
    while (next[root] != root) root = next[root];
    // Second pass: each entry passed on the way is pointed straight at the result, which keeps
    // later searches short. With nodes 3, 4 and 5 entered, find_next(3) gives 6 and leaves next[3]
    // and next[4] at 6.
    while (next[i] != root) {
      const std::uint64_t up = next[i];
      next[i] = static_cast<std::uint32_t>(root);
      i = up;
    }
    return root;
  };
  auto add = [&](std::size_t i, std::int32_t d) {
    // The tree counts from 1, hence the ++i; i & (~i + 1) is the lowest set bit of i. For n = 8,
    // add(5, 1) updates entries 6 and 8; prefix(6) then reads 6 and 4 and sees the folder, while
    // prefix(5) reads 5 and 4 and does not.
    for (++i; i <= n; i += i & (~i + 1)) fenwick[i] += d;
  };
  auto prefix = [&](std::size_t end) {  // on-path folders below end
    std::int64_t s = 0;
    for (std::size_t i = end; i > 0; i -= i & (~i + 1)) s += fenwick[i];
    return s;
  };
  struct Frame {
    std::uint32_t node;
    std::uint64_t pos, end;
  };
  std::vector<Frame> stack;
  // Marks v as entered and, for a folder, puts it on the path; false means that its child range
  // closes a cycle. The ranges must already lie inside nodes, which open() checks before it calls
  // has_cycle.
  auto enter = [&](std::uint32_t v) -> bool {
    next[v] = v + 1;
    const auto& node = nodes[v];
    if (node.is_file) return true;
    // Counted before the range is tested, so that a folder listing itself as a child is caught
    // too.
    add(v, 1);
    const std::uint64_t first = node.first_child;
    const std::uint64_t end = first + node.child_count;
    if (prefix(end) - prefix(first) > 0) return false;
    stack.push_back({v, first, end});
    return true;
  };
  if (!enter(0)) return true;
  while (!stack.empty()) {
    // The walk keeps its own stack, so a deep chain of folders cannot exhaust the thread's stack.
    // pos has to be advanced before enter() is called, since its push_back may move the frames and
    // leave this reference dangling.
    Frame& top = stack.back();
    const std::uint64_t u = top.pos < top.end ? find_next(top.pos) : top.end;
    if (u < top.end) {
      top.pos = u + 1;
      if (!enter(static_cast<std::uint32_t>(u))) return true;
    } else {
      // A finished folder leaves the path but stays entered. Another folder may still list it
      // without that counting as a cycle.
      add(top.node, -1);
      stack.pop_back();
    }
  }
  return false;
}

class ArchiveFile final : public FileReader {
 public:
  ArchiveFile(std::shared_ptr<ZArchive> archive, std::uint64_t offset, std::uint64_t size)
      : archive_(std::move(archive)), offset_(offset), size_(size) {}
  std::uint64_t size() const override { return size_; }
  std::uint64_t read(std::uint64_t offset, void* dst, std::uint64_t len) override {
    // With offset below size_ the subtraction cannot wrap, and the read stays inside this file's
    // part of the decoded stream. The result is shorter than len at the end of the file or when a
    // block cannot be decoded.
    if (offset >= size_) return 0;
    len = std::min(len, size_ - offset);
    return archive_->read_stream(offset_ + offset, dst, len);
  }

 private:
  // Shared ownership keeps the descriptor and the offset records alive while a reader exists, even
  // after the tree that opened it is gone.
  std::shared_ptr<ZArchive> archive_;
  std::uint64_t offset_, size_;
};

// A view of the archive from one folder: each path is resolved by find() starting at node_, so an
// empty path means that folder itself. ".." has no special meaning and is looked up as an ordinary
// name.
class ArchiveTree final : public Tree {
 public:
  ArchiveTree(std::shared_ptr<ZArchive> archive, std::uint32_t node) : archive_(std::move(archive)), node_(node) {}

  std::optional<Stat> stat(const std::string& rel) const override {
    const auto found = archive_->find(rel, node_);
    if (!found) return std::nullopt;
    const auto& n = archive_->nodes()[*found];
    return n.is_file ? Stat{false, n.size} : Stat{true, 0};
  }

  std::vector<DirEntry> list(const std::string& rel) const override {
    std::vector<DirEntry> out;
    const auto found = archive_->find(rel, node_);
    if (!found) return out;
    const auto& nodes = archive_->nodes();
    const auto& dir = nodes[*found];
    if (dir.is_file) return out;
    try {
      out.reserve(dir.child_count);
      for (std::uint64_t i = dir.first_child; i < std::uint64_t{dir.first_child} + dir.child_count; ++i) {
        const auto& c = nodes[i];
        out.push_back(DirEntry{c.name, !c.is_file, c.is_file ? c.size : 0, 0});
      }
    } catch (const std::bad_alloc&) {
      // Running out of memory gives an empty list, not a partial one; the caller sees the same
      // result as for a missing path or a file.
      out.clear();
    }
    return out;
  }

  std::unique_ptr<FileReader> open(const std::string& rel) const override {
    const auto found = archive_->find(rel, node_);
    if (!found) return nullptr;
    const auto& n = archive_->nodes()[*found];
    if (!n.is_file) return nullptr;
    return std::make_unique<ArchiveFile>(archive_, n.offset, n.size);
  }

 private:
  std::shared_ptr<ZArchive> archive_;
  std::uint32_t node_;
};

}  // namespace

// Relaxed order is enough: the serial only has to be unique, and no other data is published
// through it.
ZArchive::ZArchive() : serial_(g_next_serial.fetch_add(1, std::memory_order_relaxed)) {}

ZArchive::~ZArchive() {
  // fd_ stays negative when the file could not be opened. Every later early return from open()
  // drops the last reference, and the descriptor is closed here.
  if (fd_ >= 0) ::close(fd_);
}

// Checks the whole index once, so that the other methods can use child ranges and file positions
// without testing them again. Each failure returns null with a reason in err, if given; err is
// left alone on success.
std::shared_ptr<ZArchive> ZArchive::open(const std::filesystem::path& file, std::string* err) {
  auto fail = [err](const char* reason) -> std::shared_ptr<ZArchive> {
    if (err) *err = reason;
    return nullptr;
  };
  std::shared_ptr<ZArchive> a;
  try {
    a.reset(new ZArchive());
  } catch (const std::bad_alloc&) {
    return fail("cannot read the archive index");
  }
  // Non-blocking, so that a FIFO given as the archive cannot hang the open;
  // anything but a regular file reports size 0 and is refused as too small.
  do {
    a->fd_ = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (a->fd_ < 0 && errno == EINTR);
  if (a->fd_ < 0) return fail("cannot open the file");

  struct stat st{};
  if (::fstat(a->fd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) return fail("file too small");
  const std::uint64_t file_size = static_cast<std::uint64_t>(st.st_size);
  std::uint8_t footer[kFooterSize];
  if (file_size < kFooterSize || !read_at(a->fd_, file_size - kFooterSize, footer, kFooterSize))
    return fail("file too small");
  if (be32(footer + 140) != kMagic) return fail("not a .wua (ZArchive) file");
  if (be32(footer + 136) != kVersion) return fail("unsupported ZArchive version");
  if (be64(footer + 128) != file_size) return fail("truncated .wua (size in the footer differs)");

  // The footer starts with six big-endian offset and size pairs. Section 0 holds the packed
  // blocks, 1 the offset records, 2 the names and 3 the file tree; the last two are only checked
  // for range.
  std::uint64_t sec_off[6], sec_size[6];
  for (int i = 0; i < 6; ++i) {
    sec_off[i] = be64(footer + 16 * i);
    sec_size[i] = be64(footer + 16 * i + 8);
    if (sec_size[i] > file_size || sec_off[i] > file_size - sec_size[i]) return fail("section out of range");
  }
  a->data_offset_ = sec_off[0];
  a->data_size_ = sec_size[0];

  // Limits first, from the footer alone, so that nothing is allocated for
  // an index no game has.
  if (sec_size[3] / 16 > kMaxNodes) return fail("bad file tree");
  // The sum of the three sizes is tested by subtraction, and each test relies on the one before
  // it: kIndexLimit - sec_size[1] cannot wrap once sec_size[1] is known to be within the limit.
  if (sec_size[1] > kIndexLimit || sec_size[2] > kIndexLimit - sec_size[1] ||
      sec_size[3] > kIndexLimit - sec_size[1] - sec_size[2])
    return fail("cannot read the archive index");

  std::vector<std::uint8_t> names, tree;
  auto read_section = [&](int i, std::vector<std::uint8_t>& out) {
    try {
      out.resize(static_cast<std::size_t>(sec_size[i]));
    } catch (const std::bad_alloc&) {
      return false;
    }
    return sec_size[i] == 0 || read_at(a->fd_, sec_off[i], out.data(), sec_size[i]);
  };
  if (!read_section(1, a->offset_records_) || !read_section(2, names) || !read_section(3, tree))
    return fail("cannot read the archive index");

  if (tree.empty() || tree.size() % 16 != 0) return fail("bad file tree");
  const std::uint64_t count = tree.size() / 16;
  try {
    a->nodes_.resize(static_cast<std::size_t>(count));
  } catch (const std::bad_alloc&) {
    return fail("cannot read the archive index");
  }
  // Only whole records count: 100 bytes of records hold two, which cover 32 blocks. No file may
  // reach past the decoded bytes these can describe.
  const std::uint64_t stream_limit = (a->offset_records_.size() / kRecordSize) * kBlocksPerRecord * kBlockSize;
  std::uint64_t name_bytes = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint8_t* rec = tree.data() + 16 * i;
    Node& node = a->nodes_[i];
    const std::uint32_t word0 = be32(rec);
    node.is_file = (word0 & 0x80000000u) != 0;
    const std::uint32_t name_off = word0 & 0x7FFFFFFFu;
    // A node without a name keeps an empty one. find() skips empty path components, so no path can
    // reach such a node by name.
    if (name_off != kNoName) {
      if (name_off >= names.size()) return fail("bad name offset");
      std::uint64_t start = std::uint64_t{name_off} + 1;
      // The low 7 bits are the length; if the top bit is set, the next byte supplies the bits from
      // 7 up. The bytes 0x85 0x02 give 5 + 2 * 128 = 261, with the name starting after both.
      std::uint64_t len = names[name_off] & 0x7Fu;
      if (names[name_off] & 0x80u) {
        if (start >= names.size()) return fail("bad name");
        len |= std::uint64_t{names[start]} << 7;
        ++start;
      }
      if (len > names.size() - start) return fail("bad name");
      // Several nodes may point at the same name and each gets its own copy, so the total can far
      // exceed the names section. The limit is therefore on the copies.
      name_bytes += len;
      if (name_bytes > kNameLimit) return fail("cannot read the archive index");
      try {
        node.name.assign(reinterpret_cast<const char*>(names.data() + start), static_cast<std::size_t>(len));
      } catch (const std::bad_alloc&) {
        return fail("cannot read the archive index");
      }
    }
    if (!node.is_file) {
      node.first_child = be32(rec + 4);
      node.child_count = be32(rec + 8);
      if (std::uint64_t{node.first_child} + node.child_count > count) return fail("bad directory");
    } else {
      // Offset and size are 48-bit values with their high halves stored in the opposite order: the
      // size's at byte 12, the offset's at byte 14. A low half of 0x10 and a high half of 1 give
      // 0x100000010. The sum of two such values cannot overflow 64 bits.
      node.offset = std::uint64_t{be32(rec + 4)} | (std::uint64_t{be16(rec + 14)} << 32);
      node.size = std::uint64_t{be32(rec + 8)} | (std::uint64_t{be16(rec + 12)} << 32);
      if (node.offset + node.size > stream_limit) return fail("file outside the data stream");
    }
  }
  if (a->nodes_[0].is_file) return fail("root is not a directory");
  try {
    if (has_cycle(a->nodes_)) return fail("bad directory");
    // One index serves all folders: node numbers ordered by folded name, and by number among equal
    // names. find() searches with the same order, so the two comparisons must be changed together.
    a->by_name_.resize(static_cast<std::size_t>(count));
    for (std::uint64_t i = 0; i < count; ++i) a->by_name_[i] = static_cast<std::uint32_t>(i);
    const auto& nodes = a->nodes_;
    std::sort(a->by_name_.begin(), a->by_name_.end(), [&nodes](std::uint32_t x, std::uint32_t y) {
      const int c = compare_folded(nodes[x].name, nodes[y].name);
      return c != 0 ? c < 0 : x < y;
    });
  } catch (const std::bad_alloc&) {
    return fail("cannot read the archive index");
  }
  return a;
}

// Null when the path is missing or names a file. shared_from_this() needs the archive to be owned
// by a shared_ptr, as the one from open() is.
std::shared_ptr<Tree> ZArchive::subtree(std::string_view rel) {
  const auto found = find(rel, 0);
  if (!found || nodes_[*found].is_file) return nullptr;
  return std::make_shared<ArchiveTree>(shared_from_this(), *found);
}

std::shared_ptr<Tree> ZArchive::subtree_at(std::uint32_t node) {
  if (node >= nodes_.size() || nodes_[node].is_file) return nullptr;
  return std::make_shared<ArchiveTree>(shared_from_this(), node);
}

// Walks down one component at a time from start. Empty components are skipped, so leading,
// trailing and doubled slashes do not matter, and an empty path returns start itself, be it a
// folder or a file.
std::optional<std::uint32_t> ZArchive::find(std::string_view path, std::uint32_t start) const {
  if (start >= nodes_.size()) return std::nullopt;
  std::uint32_t cur = start;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const std::string_view comp = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
    if (comp.empty()) continue;
    const Node& dir = nodes_[cur];
    if (dir.is_file) return std::nullopt;
    // The first child in stored order with this name: the first entry of
    // the index that is not below (name, first child).
    const std::uint64_t first = dir.first_child;
    const std::uint64_t end = first + dir.child_count;
    // Say nodes 4, 9 and 20 share the wanted name. For children 8 to 11 the search passes 4 and
    // stops at 9, a match; for children 10 to 15 it stops at 20, which is past the range, so the
    // name is not there.
    const auto it = std::lower_bound(by_name_.begin(), by_name_.end(), first, [&](std::uint32_t node, std::uint64_t at) {
      const int c = compare_folded(nodes_[node].name, comp);
      return c != 0 ? c < 0 : node < at;
    });
    if (it == by_name_.end() || *it >= end || compare_folded(nodes_[*it].name, comp) != 0) return std::nullopt;
    cur = *it;
  }
  return cur;
}

// Finds a block by adding the sizes of the blocks before it in its record to the record's base.
// Block 18 is in record 1 at k = 2, so the sizes of blocks 16 and 17 are added. Sizes are stored
// less one, so 16 bits cover 1 to 65536.
bool ZArchive::block(std::uint64_t index, std::vector<std::uint8_t>& out) const {
  const std::uint64_t r = index / kBlocksPerRecord;
  const std::uint64_t k = index % kBlocksPerRecord;
  if (r >= offset_records_.size() / kRecordSize) return false;
  const std::uint8_t* rec = offset_records_.data() + r * kRecordSize;
  std::uint64_t pos = be64(rec);
  for (std::uint64_t j = 0; j < k; ++j) {
    const std::uint64_t stored = std::uint64_t{be16(rec + 8 + 2 * j)} + 1;
    if (pos > std::numeric_limits<std::uint64_t>::max() - stored) return false;
    pos += stored;
  }
  const std::uint64_t stored = std::uint64_t{be16(rec + 8 + 2 * k)} + 1;
  if (pos > std::numeric_limits<std::uint64_t>::max() - data_offset_) return false;
  const std::uint64_t at = data_offset_ + pos;
  try {
    out.resize(kBlockSize);
    // A block whose stored size equals the full block size was kept unpacked and is read straight
    // into out, without zstd.
    if (stored == kBlockSize) return read_at(fd_, at, out.data(), kBlockSize);
    t_packed.resize(static_cast<std::size_t>(stored));
  } catch (const std::bad_alloc&) {
    return false;
  }
  if (!read_at(fd_, at, t_packed.data(), stored)) return false;
  // Made at the thread's first packed block and reused for later ones; the destructor of t_dctx
  // frees it when the thread ends.
  if (!t_dctx.dctx) t_dctx.dctx = ZSTD_createDCtx();
  if (!t_dctx.dctx) return false;
  const std::size_t got = ZSTD_decompressDCtx(t_dctx.dctx, out.data(), kBlockSize, t_packed.data(), t_packed.size());
  if (ZSTD_isError(got)) return false;
  // A block may decode to less than its full size. The rest is zeroed because out is the reused
  // cache buffer and would otherwise still show bytes of an earlier block.
  std::memset(out.data() + got, 0, kBlockSize - got);
  return true;
}

// Copies from the decoded stream block by block and returns the bytes copied. It stops short at
// the first block that fails, which is also how a read past the last record ends.
std::uint64_t ZArchive::read_stream(std::uint64_t pos, void* dst, std::uint64_t len) const {
  auto* out = static_cast<std::uint8_t*>(dst);
  std::uint64_t copied = 0;
  while (copied < len) {
    const std::uint64_t b = pos / kBlockSize;
    if (t_cache.archive != serial_ || t_cache.block != static_cast<std::int64_t>(b)) {
      t_cache.archive = serial_;
      // Marked as empty before decoding, since a failed block() may already have overwritten the
      // buffer; the old block number would then pass for a hit on damaged data.
      t_cache.block = -1;
      if (!block(b, t_cache.data)) return copied;
      t_cache.block = static_cast<std::int64_t>(b);
    }
    const std::uint64_t in = pos % kBlockSize;
    // Takes what is left of this block or of the request, whichever is less. A read starting 10
    // bytes before a block's end copies those 10 and goes on at the start of the next block.
    const std::uint64_t n = std::min(kBlockSize - in, len - copied);
    std::memcpy(out + copied, t_cache.data.data() + in, static_cast<std::size_t>(n));
    copied += n;
    pos += n;
  }
  return copied;
}

std::uint64_t ZArchive::read(std::uint64_t offset, void* dst, std::uint64_t len) const {
  // Shortens len so that the stream position cannot wrap past 64 bits during the read.
  len = std::min(len, std::numeric_limits<std::uint64_t>::max() - offset);
  return read_stream(offset, dst, len);
}

}  // namespace zorv::fs
