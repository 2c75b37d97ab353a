/*
 * Turns the paths a user chose into a checked game. open_game scans the sources in turn, pools the
 * titles found, picks base and update by ID, then reads the executable through an overlay of both
 * trees and compares its SHA-1 with the digest the port expects. scan_source tells archives,
 * executables and folders apart; archive folders and the directories met by find_titles both end
 * in identify, which reads ID and version from the metadata. Counters passed by reference bound
 * the work spent on one source. Failures return nothing and leave their message through set_err.
 */
#include "fs/game_dump.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <set>
#include <system_error>

#include "fs/archive.h"
#include "fs/overlay.h"
#include "fs/sha1.h"
#include "recomp/out/expected_digest.h"

namespace zorv::fs {
namespace {

namespace sfs = std::filesystem;

// Levels below the chosen folder: one four levels down is still tested as a title, but its own
// entries are not listed.
constexpr int kSearchDepth = 4;
// Directory entries, plain files included, counted over the whole walk of one source and not per
// folder.
constexpr int kSearchBudget = 5000;
// Metadata files are small; a bigger one counts as no title rather than a
// large allocation. The executable has a cap of its own.
constexpr std::uint64_t kMetadataLimit = 1ull << 20;
// Metadata bytes read per source, across all its titles: a real dump has a
// handful of titles with a few KiB each, while a forged archive can give a
// huge number of folders the same large metadata file.
constexpr std::uint64_t kMetadataBudget = 16ull << 20;
constexpr std::uint64_t kRpxLimit = 512ull << 20;

const char* const kEncrypted =
    "It is an encrypted dump, which this port cannot read yet. Convert it to a compressed Wii U archive (.wua) with a "
    "title manager tool, or choose the decrypted folders (code, content, meta).";

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// Zero-padded to 16 digits, so the strings sort in the same order as the numbers.
std::string hex_id(std::uint64_t id) {
  char b[32];
  std::snprintf(b, sizeof b, "%016llx", static_cast<unsigned long long>(id));
  return b;
}

std::string ascii_lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

void set_err(std::string* err, std::string text) {
  if (err) *err = std::move(text);
}

// The error_code overload makes a missing or unreadable path count as false instead of throwing.
bool is_dir(const sfs::path& p) {
  std::error_code ec;
  return sfs::is_directory(p, ec);
}
bool is_file(const sfs::path& p) {
  std::error_code ec;
  return sfs::is_regular_file(p, ec);
}

// Looks at names alone, without opening the metadata. The two XML files are the ones identify
// reads, and either will do.
bool is_title_dir(const sfs::path& folder) {
  return is_dir(folder / "code") && (is_file(folder / "code" / "app.xml") || is_file(folder / "meta" / "meta.xml"));
}

// The size is charged before the read, so a failed read still costs budget. The check against what
// is left keeps the unsigned subtraction from wrapping. Files of exactly 1 MiB pass, so a fresh
// budget covers 16 of them.
std::optional<std::string> read_metadata(const Tree& tree, const std::string& rel, std::uint64_t& budget) {
  auto st = tree.stat(rel);
  if (!st || st->is_dir || st->size > kMetadataLimit || st->size > budget) return std::nullopt;
  budget -= st->size;
  auto bytes = tree.read_all(rel);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

// Leading digits of text in base, as strtoull reads them (the program runs in
// the C locale); values beyond the target type saturate.
std::uint64_t parse_u64(const std::string& text, int base) {
  return std::strtoull(text.c_str(), nullptr, base);
}
std::uint32_t parse_u32(const std::string& text, int base) {
  unsigned long long v = std::strtoull(text.c_str(), nullptr, base);
  return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<std::uint32_t>(v);
}

// ID and version come from the same file: meta.xml is consulted only when app.xml yields no ID,
// not when just its version is absent. The base follows the file, as app.xml holds the version in
// hexadecimal and meta.xml in decimal: "0020" from the first and "32" from the second both give
// 32.
std::optional<Title> identify(std::shared_ptr<Tree> tree, std::string label, std::uint64_t& budget) {
  if (!tree || !tree->stat("code")) return std::nullopt;
  std::optional<std::string> id, version;
  int base = 16;
  if (auto app = read_metadata(*tree, "code/app.xml", budget)) {
    id = xml_value(*app, "title_id");
    version = xml_value(*app, "title_version");
  }
  if (!id) {
    auto meta = read_metadata(*tree, "meta/meta.xml", budget);
    if (!meta) return std::nullopt;
    id = xml_value(*meta, "title_id");
    version = xml_value(*meta, "title_version");
    base = 10;
    if (!id) return std::nullopt;
  }
  Title t;
  // Unlike the version, the ID is read as hexadecimal from both files.
  t.title_id = parse_u64(*id, 16);
  t.version = version ? parse_u32(*version, base) : 0;
  t.label = std::move(label);
  t.tree = std::move(tree);
  return t;
}

// Depth-first search that appends to out. A title folder ends the descent even when identify
// rejects it, so its content is not searched for further titles.
void find_titles(const sfs::path& folder, int depth, std::vector<Title>& out, int& budget,
                 std::uint64_t& meta_budget) {
  if (is_title_dir(folder)) {
    if (auto t = identify(host_tree(folder), folder.string(), meta_budget)) out.push_back(std::move(*t));
    return;
  }
  if (depth == 0 || budget <= 0) return;
  std::vector<sfs::path> subs;
  std::error_code ec;
  sfs::directory_iterator it(folder, sfs::directory_options::skip_permission_denied, ec);
  if (ec) return;
  for (; it != sfs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // Running out leaves the subfolders gathered here unvisited; titles already in out are kept.
    if (--budget < 0) return;
    std::error_code e2;
    if (it->is_directory(e2)) subs.push_back(it->path());
  }
  // Directory iteration has no defined order. Sorting makes the result repeatable, which matters
  // because pick keeps the first title on a tie.
  std::sort(subs.begin(), subs.end());
  for (const sfs::path& s : subs) find_titles(s, depth - 1, out, budget, meta_budget);
}

// The best title of an ID: highest version, the first one on a tie.
const Title* pick(const std::vector<Title>& titles, std::uint64_t id) {
  const Title* best = nullptr;
  for (const Title& t : titles) {
    if (t.title_id == id && (!best || t.version > best->version)) best = &t;
  }
  return best;
}

}  // namespace

std::optional<std::string> xml_value(const std::string& text, const char* name) {
  const std::string open = std::string("<") + name;
  std::size_t pos = 0;
  for (;;) {
    pos = text.find(open, pos);
    if (pos == std::string::npos) return std::nullopt;
    std::size_t after = pos + open.size();
    // The name must end here, or a search for title_id would also stop at a longer tag such as
    // <title_id2>.
    if (after < text.size() && (text[after] == ' ' || text[after] == '>')) break;
    pos += 1;
  }
  std::size_t gt = text.find('>', pos);
  if (gt == std::string::npos) return std::nullopt;
  std::size_t lt = text.find('<', gt + 1);
  if (lt == std::string::npos) return std::nullopt;
  // The raw text up to the next tag, neither trimmed nor unescaped; an empty element gives an
  // empty string, not nullopt.
  return text.substr(gt + 1, lt - gt - 1);
}

std::optional<std::vector<Title>> scan_source(const sfs::path& source, std::string* err) {
  const std::string name = source.filename().string();
  std::error_code ec;
  sfs::file_status st = sfs::status(source, ec);
  if (ec || !sfs::exists(st)) {
    set_err(err, quoted(source.string()) + " does not exist.");
    return std::nullopt;
  }
  if (sfs::is_regular_file(st)) {
    const std::string ext = ascii_lower(source.extension().string());
    if (ext == ".wud" || ext == ".wux" || ext == ".app" || ext == ".tmd" || ext == ".tik" ||
        ascii_lower(name) == "title.tmd") {
      set_err(err, quoted(name) + ": " + kEncrypted);
      return std::nullopt;
    }
    // Choosing the executable itself stands for choosing its title folder: for game/code/x.rpx the
    // scan restarts at game. That is a directory, so the recursion goes one level deep.
    if (ext == ".rpx" || ext == ".elf") {
      // The folder above code/, from an absolute path so that a bare file
      // name still finds its parents.
      sfs::path abs = sfs::absolute(source, ec);
      if (ec) abs = source;
      sfs::path title = abs.parent_path().parent_path();
      if (is_title_dir(title)) return scan_source(title, err);
      set_err(err, quoted(name) + " is not inside a title folder (code, content, meta).");
      return std::nullopt;
    }
    std::string reason;
    // Any other regular file is tried as an archive whatever its extension, and open decides.
    std::shared_ptr<ZArchive> archive = ZArchive::open(source, &reason);
    if (!archive) {
      set_err(err, quoted(name) + " is not a .wua archive, or not a game dump (" + reason + ").");
      return std::nullopt;
    }
    // The root's folders by node: a lookup by name would scan the root again
    // for every child, and an empty name would lead back to the root.
    std::vector<Title> titles;
    std::uint64_t meta_budget = kMetadataBudget;
    const auto& nodes = archive->nodes();
    const ZArchive::Node& root = nodes[0];
    // Index and sum are 64-bit: in 32 bits a first_child of 0xFFFFFFFF with two children would
    // wrap to an end of 1, and the loop would not run.
    for (std::uint64_t i = root.first_child; i < std::uint64_t{root.first_child} + root.child_count; ++i) {
      const ZArchive::Node& child = nodes[i];
      if (child.is_file || child.name.empty()) continue;
      std::shared_ptr<Tree> sub = archive->subtree_at(static_cast<std::uint32_t>(i));
      if (!sub) continue;
      if (auto t = identify(sub, name + ": " + child.name, meta_budget)) titles.push_back(std::move(*t));
    }
    return titles;
  }
  // Checked before the walk and for the chosen folder itself, not for folders below it.
  if (sfs::exists(source / "title.tmd", ec)) {
    set_err(err, quoted(source.string()) + ": " + kEncrypted);
    return std::nullopt;
  }
  std::vector<Title> titles;
  int budget = kSearchBudget;
  std::uint64_t meta_budget = kMetadataBudget;
  find_titles(source, kSearchDepth, titles, budget, meta_budget);
  return titles;
}

// One source that fails to scan fails the whole call, while a source without titles just adds
// nothing.
std::optional<GameImage> open_game(const std::vector<sfs::path>& sources, std::string* err) {
  GameImage image;
  image.sources = sources;
  std::vector<Title> titles;
  for (const sfs::path& s : sources) {
    auto found = scan_source(s, err);
    if (!found) return std::nullopt;
    for (Title& t : *found) titles.push_back(std::move(t));
  }
  // Both pointers refer to elements of titles, so the vector must be complete before this and stay
  // unchanged while they are used.
  const Title* base = pick(titles, kBaseTitleId);
  const Title* update = pick(titles, kUpdateTitleId);
  if (titles.empty()) {
    set_err(err, "No Wii U game was found there. Choose a .wua file or a game folder (code, content, meta).");
    return std::nullopt;
  }
  if (!base) {
    if (update) {
      set_err(err, "Found the update but not the game itself (" + hex_id(kBaseTitleId) + "). Add the base game too.");
    } else {
      // The set lists an ID once even when several copies of that title were found.
      std::set<std::string> ids;
      for (const Title& t : titles) ids.insert(hex_id(t.title_id));
      std::string list;
      for (const std::string& id : ids) list += (list.empty() ? "" : ", ") + id;
      set_err(err, "This is not Skarnveil (US, " + hex_id(kBaseTitleId) + "); found " + list +
                       ". Other regions are not supported: the port is built from the US executable.");
    }
    return std::nullopt;
  }
  // The copied titles share ownership of their trees, so the image stays usable after the local
  // list is gone.
  image.base = *base;
  if (update) image.update = *update;

  OverlayFs volumes = make_title_fs(image.base.tree, update ? image.update.tree : nullptr, {});
  std::unique_ptr<FileReader> reader = volumes.open(kRpxGuestPath);
  if (!reader) {
    set_err(err, std::string("The game's executable (code/") + kRpxName + ") is missing from the dump.");
    return std::nullopt;
  }
  const std::uint64_t size = reader->size();
  // The size comes from the dump, so it is capped before it sizes a buffer, and a failed
  // allocation becomes a message too.
  bool read_ok = size <= kRpxLimit;
  if (read_ok) {
    try {
      image.rpx.resize(size);
    } catch (const std::bad_alloc&) {
      read_ok = false;
    }
  }
  // A short read counts as failure; otherwise the digest would cover the zeros that resize left at
  // the end.
  if (read_ok) read_ok = reader->read(0, image.rpx.data(), size) == size;
  if (!read_ok) {
    set_err(err, "Cannot read the game's executable.");
    return std::nullopt;
  }
  image.sha1 = sha1_hex(image.rpx.data(), image.rpx.size());
  // The digest alone decides. The version from the metadata is used below just to choose the
  // message: 32 with another digest suggests a damaged dump, 16 asks for the last update, and no
  // update at all asks for one.
  if (image.sha1 == recomp::kExpectedRpxSha1) return image;
  if (update && image.update.version == kRequiredUpdateVersion) {
    set_err(err, "The game's executable does not match the US v32 release (SHA-1 " + image.sha1 +
                     "). The dump may be modified or damaged: dump it again.");
  } else if (update) {
    set_err(err, "Found update v" + std::to_string(image.update.version) + "; this port needs update v32, the last one.");
  } else {
    set_err(err, "The update (v32, title " + hex_id(kUpdateTitleId) + ") is missing. Add the update folder, or a .wua "
                 "that includes it.");
  }
  return std::nullopt;
}

}  // namespace zorv::fs
