// The item-set file beside the save: one line per set, "key=item:count,...",
// after a comment line that tells the format. It is read whole on every use
// and replaced whole after every registration.
#include <cstdio>
#include <string>
#include <system_error>

#include "core/numbers.h"
#include "fs/host_file.h"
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
  const NumberRead<unsigned long> item = c_strtoul(piece);
  if (!item.ok() || item.used == piece.size() || piece[item.used] != ':') return false;
  const NumberRead<unsigned long> count = c_strtoul(piece.substr(item.used + 1));
  if (!count.ok()) return false;
  slot.item = static_cast<std::uint16_t>(item.value & 0xFFFFu);
  slot.count = static_cast<std::uint16_t>(count.value & 0xFFFFu);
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
  const fs::ReadResult r = fs::read_file(file, kMaxFileBytes);
  if (r.status == fs::ReadStatus::missing) return out;  // no sets yet
  if (!r.whole()) {
    out.state = FileState::unreadable;
    std::fprintf(stderr, "item sets: %s\n", r.message.c_str());
    return out;
  }
  out.state = FileState::read;
  out.sets = parse_sets(r.data);
  return out;
}

bool write_file(const std::filesystem::path& file, const SetTable& sets) {
  std::error_code ec;
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ec);
  std::string error;
  if (fs::write_file(file, format_sets(sets), fs::Keeper::user, &error)) return true;
  std::fprintf(stderr, "item sets: %s\n", error.c_str());
  return false;
}

void set_file_path(const std::filesystem::path& file) { g_file = file; }
const std::filesystem::path& file_path() { return g_file; }
SetFile load_file() { return read_file(g_file); }

}  // namespace zorv::game::item_sets
