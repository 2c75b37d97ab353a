// The item-set file beside the save: one line per set, "key=item:count,...",
// after a comment line that tells the format. It is read whole on every use
// and replaced whole after every registration.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "fs/replace_file.h"
#include "game/item_sets_internal.h"

namespace zorv::game::item_sets {

namespace {

constexpr std::string_view kHeader =
    "# Zib-Zib item sets (MODS -> GAMEPLAY -> ITEM SETS): <hunter name>/<pouch>#<set>=item:count per pouch slot\n";

std::filesystem::path g_file;  // fixed at registration, before guest code runs

// A key whose line would not read back as it is (a hunter name that begins
// with "#" makes a comment, CR and LF end the line) is written as "\" and the
// key with "\" doubled and CR, LF as "\r", "\n". A key that begins with "\"
// is written so too, so that the reader can tell the two apart.
bool needs_escape(std::string_view key) {
  if (!key.empty() && (key.front() == '#' || key.front() == '\\')) return true;
  return key.find_first_of("\r\n") != std::string_view::npos;
}

std::string escape(std::string_view key) {
  std::string out = "\\";
  for (char c : key) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// The key of an escaped line (after its leading "\"); an unknown escape is
// kept as written.
std::string unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\' && i + 1 < text.size()) {
      const char n = text[i + 1];
      if (n == '\\' || n == 'r' || n == 'n') {
        out += n == '\\' ? '\\' : n == 'r' ? '\r' : '\n';
        ++i;
        continue;
      }
    }
    out += c;
  }
  return out;
}

// One "item:count" piece as a "%u:%u" scan reads it: white space before
// each number, text after the second ignored; each number cut to 16 bits.
bool read_piece(std::string_view piece, Slot& slot) {
  const std::string text(piece);
  const char* p = text.c_str();
  char* end = nullptr;
  const unsigned long item = std::strtoul(p, &end, 10);
  if (end == p || *end != ':') return false;
  p = end + 1;
  const unsigned long count = std::strtoul(p, &end, 10);
  if (end == p) return false;
  slot.item = static_cast<std::uint16_t>(item & 0xFFFFu);
  slot.count = static_cast<std::uint16_t>(count & 0xFFFFu);
  return true;
}

void read_line(std::string_view line, SetTable& sets) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty() || line.front() == '#') return;
  const std::size_t eq = line.rfind('=');
  if (eq == std::string_view::npos) return;
  std::vector<Slot> slots;
  std::string_view value = line.substr(eq + 1);
  for (;;) {
    const std::size_t comma = value.find(',');
    Slot slot;
    if (read_piece(value.substr(0, comma), slot)) slots.push_back(slot);
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  const std::string_view written = line.substr(0, eq);
  std::string key = !written.empty() && written.front() == '\\' ? unescape(written.substr(1)) : std::string(written);
  if (key.find('#') == std::string::npos) key += "#1";
  sets[std::move(key)] = std::move(slots);
}

void cannot_read(const std::filesystem::path& file, const char* why) {
  std::fprintf(stderr, "item sets: cannot read %s: %s\n", file.c_str(), why);
}

}  // namespace

SetTable parse_sets(std::string_view text) {
  SetTable sets;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    read_line(text.substr(0, nl), sets);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return sets;
}

std::string format_sets(const SetTable& sets) {
  std::string out(kHeader);
  for (const auto& [key, slots] : sets) {
    out += needs_escape(key) ? escape(key) : key;
    out += '=';
    for (std::size_t i = 0; i < slots.size(); ++i) {
      if (i != 0) out += ',';
      out += std::to_string(slots[i].item);
      out += ':';
      out += std::to_string(slots[i].count);
    }
    out += '\n';
  }
  return out;
}

SetFile read_file(const std::filesystem::path& file) {
  SetFile out;
  // Non-blocking, so that a named pipe put in the file's place does not
  // stop the game; it is refused below as not a regular file.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return out;  // missing: no sets yet
    out.state = FileState::unreadable;
    cannot_read(file, std::strerror(errno));
    return out;
  }
  struct stat st {};
  std::string text;
  const char* error = nullptr;
  if (::fstat(fd, &st) != 0) {
    error = std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    error = "not a regular file";
  } else if (static_cast<std::uint64_t>(st.st_size) > kMaxFileBytes) {
    error = "file too large";
  } else {
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error = std::strerror(errno);
        break;
      }
      if (n == 0) break;
      // The file may grow while it is read.
      if (text.size() + static_cast<std::size_t>(n) > kMaxFileBytes) {
        error = "file too large";
        break;
      }
      text.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  if (error != nullptr) {
    out.state = FileState::unreadable;
    cannot_read(file, error);
    return out;
  }
  out.state = FileState::read;
  out.sets = parse_sets(text);
  return out;
}

bool write_file(const std::filesystem::path& file, const SetTable& sets) {
  std::error_code ec;
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ec);
  return fs::replace_file(file, format_sets(sets));
}

void set_file_path(const std::filesystem::path& file) { g_file = file; }
const std::filesystem::path& file_path() { return g_file; }
SetFile load_file() { return read_file(g_file); }

}  // namespace zorv::game::item_sets
