#include "boot/quests/library.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace zorv::boot::quests {

namespace sfs = std::filesystem;

namespace {

constexpr char kMagic[4] = {'Q', 'T', 'D', 'S'};

bool has_magic(const std::uint8_t* p, std::size_t size) { return size >= 4 && std::memcmp(p, kMagic, 4) == 0; }

std::uint32_t load_le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

// The name up to its first point.
std::string stem_of(const std::string& name) { return name.substr(0, name.find('.')); }

// snprintf into 96 bytes (the text is cut to 95).
template <typename... Args>
std::string format_limited(const char* format, Args... args) {
  char buffer[96];
  const int n = std::snprintf(buffer, sizeof buffer, format, args...);
  if (n < 0) return {};
  return std::string(buffer, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buffer - 1));
}

// read_capped for a name inside an open folder (AT_FDCWD: a path).
bool read_capped_at(int dir, const char* file, std::size_t cap, bool refuse_larger, std::vector<std::uint8_t>& out) {
  // Non-blocking, so that a pipe put in place of a file never hangs the open.
  const int fd = ::openat(dir, file, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    out.clear();
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
      (refuse_larger && static_cast<std::uint64_t>(st.st_size) > cap)) {
    ::close(fd);
    out.clear();
    return false;
  }
  // The size taken above bounds the read: a file that grows meanwhile is
  // read only as far as it was when it was looked at.
  const std::uint64_t want = std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), cap);
  out.resize(static_cast<std::size_t>(want));
  std::size_t got = 0;
  bool ok = true;
  while (got < out.size()) {
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      ok = n == 0;
      break;
    }
  }
  ::close(fd);
  if (!ok) {
    out.clear();
    return false;
  }
  out.resize(got);
  return true;
}

// One file found by the walk.
struct Found {
  std::string rel;            // relative to the quest folder, "/" between components
  std::string key;            // rel with NUL bytes between components: sorts component by component
  std::string name;           // file name
  bool official;              // a save-file copy, else a quest file
  std::vector<Quest> quests;  // what the file holds (made, without picture or text)
};

// What the walk saw: the quest files and save-file copies, read while
// their folder is open (each one once, whole, within its size cap), and the
// names present in every folder it listed, so that pictures, descriptions
// and pack files are looked up without asking the disk for each candidate.
struct Walk {
  std::vector<Found> files;
  // Folder (relative, "" the root) -> the names that exist in it.
  std::unordered_map<std::string, std::unordered_set<std::string>> names;
  bool complete = false;  // every folder was listed to its end
};

std::string join(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  return a.back() == '/' ? a + b : a + "/" + b;
}

// Every regular file below the folder (symbolic links to files count; linked
// folders are not entered; folders that may not be read are skipped). Any
// other error ends the walk with what was found.
Walk walk(const sfs::path& root) {
  Walk w;
  const std::string base = root.native();
  std::vector<std::string> pending = {std::string()};
  std::vector<std::uint8_t> save_bytes;  // reused: save copies are read only to take their slots
  while (!pending.empty()) {
    const std::string folder = std::move(pending.back());
    pending.pop_back();
    const std::string folder_path = join(base, folder);
    DIR* dir = ::opendir(folder_path.empty() ? "." : folder_path.c_str());
    if (!dir) {
      if (errno == EACCES && !folder.empty()) continue;
      return w;
    }
    std::unordered_set<std::string>& present = w.names[folder];
    for (;;) {
      errno = 0;
      const dirent* e = ::readdir(dir);
      if (!e) {
        if (errno != 0) {
          ::closedir(dir);
          return w;
        }
        break;
      }
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      bool is_dir = e->d_type == DT_DIR, is_file = e->d_type == DT_REG;
      if (e->d_type == DT_UNKNOWN || e->d_type == DT_LNK) {
        struct stat st {};
        if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISLNK(st.st_mode)) {
          // A link counts when it leads somewhere; a linked folder is not entered.
          if (::fstatat(::dirfd(dir), e->d_name, &st, 0) != 0) continue;
          is_file = S_ISREG(st.st_mode);
          is_dir = false;
        } else {
          is_file = S_ISREG(st.st_mode);
          is_dir = S_ISDIR(st.st_mode);
        }
      }
      const std::string rel = join(folder, name);
      if (is_dir) pending.push_back(rel);
      std::uint32_t id = 0;
      const bool quest_file = is_file && parse_name(name, id);
      const bool save_file = is_file && !quest_file && std::find_if(kFiles.begin(), kFiles.end(), [&](const char* f) {
                                                         return name == f;
                                                       }) != kFiles.end();
      if (quest_file || save_file) {
        std::string key = rel;
        std::replace(key.begin(), key.end(), '/', '\0');
        Found found{rel, std::move(key), name, save_file, {}};
        std::vector<std::uint8_t> bytes;
        sfs::path path = join(base, rel);
        if (quest_file) {
          if (read_capped_at(::dirfd(dir), e->d_name, kQuestSize, true, bytes) && bytes.size() >= 12 &&
              has_magic(bytes.data(), bytes.size())) {
            found.quests.push_back(make(id, name, std::move(bytes), std::move(path)));
          }
        } else if (read_capped_at(::dirfd(dir), e->d_name, kSaveSize, false, save_bytes)) {
          found.quests = read_slots(save_bytes, path);
        }
        if (!found.quests.empty()) w.files.push_back(std::move(found));
        // Lookups ask only for pictures, descriptions and pack.json, so
        // the quest and save files themselves need not be listed.
        continue;
      }
      present.insert(name);
    }
    ::closedir(dir);
  }
  w.complete = true;
  return w;
}

struct Scan {
  const sfs::path& root;
  const Walk& walk;
  Library library;
  std::unordered_map<std::string, std::size_t> by_name;  // quest name -> index in library.quests
  std::unordered_map<std::string, int> by_key;           // pack key -> index in library.packs

  // Whether folder (relative to the root) holds the name. After an
  // interrupted walk the listing may lack it, so the disk is asked.
  bool has(const std::string& folder, const std::string& name) const {
    if (!walk.complete) {
      std::error_code ec;
      return sfs::exists(root / folder / name, ec);
    }
    auto it = walk.names.find(folder);
    return it != walk.names.end() && it->second.count(name) != 0;
  }

  sfs::path image(const std::string& folder, const std::string& stem) const {
    for (const char* ext : kImageExtensions) {
      if (has(folder, stem + ext)) return root / folder / (stem + ext);
    }
    return {};
  }

  int pack_for(const std::string& key) {
    auto it = by_key.find(key);
    if (it != by_key.end()) return it->second;
    Pack pack;
    pack.key = key;
    const sfs::path folder = root / key;
    const std::string json = has(key, "pack.json") ? read_text(folder / "pack.json", kTextLimit) : std::string();
    pack.name = json_string(json, "name");
    pack.author = json_string(json, "author");
    pack.description = json_string(json, "description");
    if (pack.name.empty()) pack.name = key;
    pack.cover = image(key, "cover");
    if (pack.cover.empty()) pack.cover = image(key, "pack");
    const int index = static_cast<int>(library.packs.size());
    library.packs.push_back(std::move(pack));
    by_key.emplace(key, index);
    return index;
  }

  void add(Quest quest, const Found& from, bool official) {
    const std::size_t slash = from.rel.find('/');
    quest.pack = -1;
    if (slash != std::string::npos) {
      quest.pack = pack_for(from.rel.substr(0, slash));
      if (official) library.packs[static_cast<std::size_t>(quest.pack)].official = true;
    }
    auto it = by_name.find(quest.name);
    if (it == by_name.end()) {
      by_name.emplace(quest.name, library.quests.size());
      library.quests.push_back(std::move(quest));
    } else {
      library.quests[it->second] = std::move(quest);
    }
  }
};

}  // namespace

bool read_capped(const sfs::path& file, std::size_t cap, bool refuse_larger, std::vector<std::uint8_t>& out) {
  return read_capped_at(AT_FDCWD, file.c_str(), cap, refuse_larger, out);
}

bool parse_name(const std::string& name, std::uint32_t& id) {
  if (name.size() < 9 || name.compare(0, 2, "q_") != 0) return false;
  const std::size_t point = name.find('.');
  if (point == std::string::npos || name.compare(point, std::string::npos, ".quest") != 0) return false;
  const std::size_t digits = point - 2;
  if (digits < 1 || digits > 7) return false;
  std::uint32_t value = 0;
  for (std::size_t i = 2; i < point; ++i) {
    const char c = name[i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  id = value;
  return true;
}

Quest make(std::uint32_t id, std::string name, std::vector<std::uint8_t> data, sfs::path file) {
  Quest q;
  q.id = id;
  q.name = std::move(name);
  q.data = std::move(data);
  q.file = std::move(file);
  q.pack = -1;
  if (q.data.size() >= 12) {
    // The length is checked against 200 before it is added to anything.
    const std::uint32_t n = load_le32(q.data.data() + 8);
    if (n >= 1 && n <= 200 && 12 + std::size_t{n} <= q.data.size()) {
      std::size_t end = 12 + n;
      while (end > 12 && q.data[end - 1] == 0) --end;
      q.title.assign(reinterpret_cast<const char*>(q.data.data() + 12), end - 12);
    }
  }
  if (q.title.empty()) q.title = q.name;
  return q;
}

sfs::path find_image(const sfs::path& folder, const std::string& stem) {
  for (const char* ext : kImageExtensions) {
    sfs::path p = folder / sfs::path(stem + ext);
    std::error_code ec;
    if (sfs::exists(p, ec)) return p;
  }
  return {};
}

std::string clean_text(std::string text, std::size_t limit) {
  if (text.size() > limit) text.resize(limit);
  if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
  text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n')) text.pop_back();
  return text;
}

std::string read_text(const sfs::path& file, std::size_t limit) {
  std::vector<std::uint8_t> bytes;
  if (!read_capped(file, limit, false, bytes)) return {};
  return clean_text(std::string(bytes.begin(), bytes.end()), limit);
}

std::string json_string(const std::string& text, const char* key) {
  const std::string quoted = std::string("\"") + key + "\"";
  const std::size_t at = text.find(quoted);
  if (at == std::string::npos) return {};
  const std::size_t after = at + quoted.size();
  if (after >= text.size()) return {};
  const std::size_t colon = text.find(':', after);
  if (colon == std::string::npos) return {};
  const std::size_t open = text.find('"', colon);
  if (open == std::string::npos) return {};
  std::string value;
  for (std::size_t i = open + 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') break;
    if (c == '\\' && i + 1 < text.size()) {
      const char e = text[++i];
      value += e == 'n' ? '\n' : e == 't' ? '\t' : e;
    } else {
      value += c;
    }
  }
  return value;
}

std::string utf8(const sfs::path& path) {
  const auto u = path.u8string();
  return std::string(u.begin(), u.end());
}

std::string slot_name(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
  const std::uint8_t* slot = bytes.data() + offset;
  if (!has_magic(slot, kQuestSize)) return {};
  const char* field = reinterpret_cast<const char*>(slot + kQuestSize);
  return std::string(field, strnlen(field, kNameSize));
}

std::vector<Quest> read_slots(const std::vector<std::uint8_t>& bytes, const sfs::path& file) {
  std::vector<Quest> out;
  for (std::size_t i = 0; i < kSlotCount; ++i) {
    const std::size_t offset = kHeaderSize + kSlotSize * i;
    if (offset + kSlotSize > bytes.size()) break;
    std::string name = slot_name(bytes, offset);
    std::uint32_t id = 0;
    if (name.empty() || !parse_name(name, id)) continue;
    // Trailing zeros, eight bytes at a time while they last.
    std::size_t end = kQuestSize;
    const std::uint8_t* slot = bytes.data() + offset;
    for (std::uint64_t word = 0; end >= 8 && (std::memcpy(&word, slot + end - 8, 8), word == 0);) end -= 8;
    while (end > 0 && slot[end - 1] == 0) --end;
    std::vector<std::uint8_t> data(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                                   bytes.begin() + static_cast<std::ptrdiff_t>(offset + end));
    out.push_back(make(id, std::move(name), std::move(data), file));
  }
  return out;
}

Library scan_library(const sfs::path& quest_dir) {
  Walk found = walk(quest_dir);
  std::sort(found.files.begin(), found.files.end(), [](const Found& a, const Found& b) { return a.key < b.key; });
  Scan scan{quest_dir, found, {}, {}, {}};
  for (Found& file : found.files) {
    if (file.official) {
      for (Quest& q : file.quests) scan.add(std::move(q), file, true);
      continue;
    }
    Quest& q = file.quests.front();
    const std::size_t slash = file.rel.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : file.rel.substr(0, slash);
    const std::string stem = stem_of(file.name);
    q.image = scan.image(folder, stem);
    if (scan.has(folder, stem + ".txt")) {
      std::string text = read_text(join(quest_dir.native(), join(folder, stem + ".txt")), kTextLimit);
      if (!text.empty()) q.text = std::move(text);
    }
    scan.add(std::move(q), file, false);
  }
  Library& lib = scan.library;
  for (Pack& p : lib.packs) {
    if (p.official) p.cover.clear();
  }
  // Stable order by (pack, -1 last; id), sorting indices and moving each
  // quest once.
  std::vector<std::size_t> order(lib.quests.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
    const Quest& a = lib.quests[x];
    const Quest& b = lib.quests[y];
    const long pa = a.pack < 0 ? LONG_MAX : a.pack, pb = b.pack < 0 ? LONG_MAX : b.pack;
    if (pa != pb) return pa < pb;
    return a.id < b.id;
  });
  std::vector<Quest> sorted;
  sorted.reserve(order.size());
  for (std::size_t i : order) sorted.push_back(std::move(lib.quests[i]));
  lib.quests = std::move(sorted);
  for (std::size_t i = 0; i < lib.quests.size(); ++i) {
    Quest& q = lib.quests[i];
    std::string text =
        format_limited("%s quest %u (%s)", is_challenge(q.id) ? "Challenge" : "Event", q.id, q.name.c_str());
    if (q.pack >= 0) {
      Pack& p = lib.packs[static_cast<std::size_t>(q.pack)];
      p.quests.push_back(i);
      if (p.official) q.image.clear();
      text += "\nPack: " + p.name;
    }
    if (!q.text.empty()) text += "\n\n" + q.text;
    q.text = std::move(text);
  }
  for (Pack& p : lib.packs) {
    int events = 0, challenges = 0;
    for (std::size_t i : p.quests) ++(is_challenge(lib.quests[i].id) ? challenges : events);
    std::string text;
    if (p.official) text += "Vantor's downloadable quests, from Wii U save files.\n";
    if (!p.author.empty()) text += "By " + p.author + "\n";
    text += format_limited("%d event and %d challenge quests", events, challenges);
    if (!p.description.empty()) text += "\n\n" + p.description;
    text +=
        "\n\nAll: every quest of the pack stays installed, new ones too. Choose: pick quests one by one. Off: none "
        "installed.";
    p.text = std::move(text);
  }
  return std::move(scan.library);
}

}  // namespace zorv::boot::quests
