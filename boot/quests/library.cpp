#include "boot/quests/library.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <system_error>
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

// snprintf into a buffer of `limit` bytes (the text is cut to limit - 1).
template <typename... Args>
std::string format_limited(std::size_t limit, const char* format, Args... args) {
  std::vector<char> buffer(limit);
  int n = std::snprintf(buffer.data(), buffer.size(), format, args...);
  if (n < 0) return {};
  return std::string(buffer.data(), std::min<std::size_t>(static_cast<std::size_t>(n), limit - 1));
}

struct Scan {
  const sfs::path& root;
  Library library;
  std::map<std::string, std::size_t> by_name;  // quest name -> index in library.quests
  std::map<std::string, int> by_key;           // pack key -> index in library.packs

  int pack_for(const std::string& key) {
    auto it = by_key.find(key);
    if (it != by_key.end()) return it->second;
    Pack pack;
    pack.key = key;
    const sfs::path folder = root / sfs::path(key);
    const std::string json = read_text(folder / "pack.json", kTextLimit);
    pack.name = json_string(json, "name");
    pack.author = json_string(json, "author");
    pack.description = json_string(json, "description");
    if (pack.name.empty()) pack.name = key;
    pack.cover = find_image(folder, "cover");
    if (pack.cover.empty()) pack.cover = find_image(folder, "pack");
    const int index = static_cast<int>(library.packs.size());
    library.packs.push_back(std::move(pack));
    by_key.emplace(key, index);
    return index;
  }

  void add(Quest quest, const sfs::path& from, bool official) {
    const sfs::path rel = from.lexically_relative(root);
    auto first = rel.begin();
    const bool in_pack = first != rel.end() && std::next(first) != rel.end();
    quest.pack = -1;
    if (in_pack) {
      quest.pack = pack_for(utf8(*first));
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

// Every regular file below the folder (symbolic links to files count; linked
// folders are not entered; unreadable folders are skipped). Another error
// ends the walk with what was found.
std::vector<sfs::path> collect_files(const sfs::path& root) {
  std::vector<sfs::path> files;
  std::error_code ec;
  sfs::recursive_directory_iterator it(root, sfs::directory_options::skip_permission_denied, ec);
  if (ec) return files;
  for (; it != sfs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    if (it->is_regular_file(type_ec)) files.push_back(it->path());
  }
  return files;
}

}  // namespace

bool read_capped(const sfs::path& file, std::size_t cap, bool refuse_larger, std::vector<std::uint8_t>& out) {
  out.clear();
  // Non-blocking, so that a pipe put in place of a file never hangs the open.
  const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
      (refuse_larger && static_cast<std::uint64_t>(st.st_size) > cap)) {
    ::close(fd);
    return false;
  }
  // One byte more than allowed is asked for, to see a file that grew after
  // the size was taken.
  const std::uint64_t want = std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), cap) + 1;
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
  if (!ok || (refuse_larger && got > cap)) {
    out.clear();
    return false;
  }
  out.resize(std::min(got, cap));
  return true;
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

Quest make(std::uint32_t id, std::string name, std::vector<std::uint8_t> data, const sfs::path& file) {
  Quest q;
  q.id = id;
  q.name = std::move(name);
  q.data = std::move(data);
  q.file = file;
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
    std::size_t end = kQuestSize;
    while (end > 0 && bytes[offset + end - 1] == 0) --end;
    std::vector<std::uint8_t> data(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                                   bytes.begin() + static_cast<std::ptrdiff_t>(offset + end));
    out.push_back(make(id, std::move(name), std::move(data), file));
  }
  return out;
}

Library scan_library(const sfs::path& quest_dir) {
  Scan scan{quest_dir, {}, {}, {}};
  std::vector<sfs::path> files = collect_files(quest_dir);
  std::sort(files.begin(), files.end());
  std::vector<std::uint8_t> bytes;
  for (const sfs::path& path : files) {
    const std::string name = utf8(path.filename());
    std::uint32_t id = 0;
    if (parse_name(name, id)) {
      if (!read_capped(path, kQuestSize, true, bytes) || bytes.size() < 12 || !has_magic(bytes.data(), bytes.size())) {
        continue;
      }
      Quest q = make(id, name, bytes, path);
      const sfs::path folder = path.parent_path();
      const std::string stem = stem_of(name);
      q.image = find_image(folder, stem);
      std::string text = read_text(folder / sfs::path(stem + ".txt"), kTextLimit);
      if (!text.empty()) q.text = std::move(text);
      scan.add(std::move(q), path, false);
    } else if (std::find_if(kFiles.begin(), kFiles.end(), [&](const char* f) { return name == f; }) != kFiles.end()) {
      if (!read_capped(path, kSaveSize, false, bytes)) continue;
      for (Quest& q : read_slots(bytes, path)) scan.add(std::move(q), path, true);
    }
  }
  Library& lib = scan.library;
  for (Pack& p : lib.packs) {
    if (p.official) p.cover.clear();
  }
  std::stable_sort(lib.quests.begin(), lib.quests.end(), [](const Quest& a, const Quest& b) {
    const long pa = a.pack < 0 ? LONG_MAX : a.pack, pb = b.pack < 0 ? LONG_MAX : b.pack;
    if (pa != pb) return pa < pb;
    return a.id < b.id;
  });
  for (std::size_t i = 0; i < lib.quests.size(); ++i) {
    Quest& q = lib.quests[i];
    std::string text = format_limited(96, "%s quest %u (%s)", is_challenge(q.id) ? "Challenge" : "Event", q.id,
                                      q.name.c_str());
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
    text += format_limited(96, "%d event and %d challenge quests", events, challenges);
    if (!p.description.empty()) text += "\n\n" + p.description;
    text +=
        "\n\nAll: every quest of the pack stays installed, new ones too. Choose: pick quests one by one. Off: none "
        "installed.";
    p.text = std::move(text);
  }
  return std::move(scan.library);
}

}  // namespace zorv::boot::quests
