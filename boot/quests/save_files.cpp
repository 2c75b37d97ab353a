#include "boot/quests/save_files.h"

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

#include "fs/host_file.h"

namespace zorv::boot::quests {

namespace sfs = std::filesystem;

namespace {

void fail(std::string* error, std::string text) {
  if (error) *error = std::move(text);
}

// A save file is 164,200 bytes; one far larger is no save of the game and
// is not rewritten.
constexpr std::size_t kMaxSaveFile = 16u << 20;

// Puts the bytes at the offset of an existing file: the whole file is read,
// changed and written anew beside it, then renamed over it, so a write that
// fails part-way (a full disk, a file-size limit) leaves the old file byte
// for byte. Refuses a file that no longer holds the whole range, so the
// file's size never changes. A linked save keeps its link and its mode.
bool write_inside(const sfs::path& file, std::size_t offset, const std::vector<std::uint8_t>& bytes) {
  fs::ReadResult old = fs::read_file(file, kMaxSaveFile);
  if (!old.whole() || old.data.size() < std::uint64_t{offset} + bytes.size()) return false;
  std::copy(bytes.begin(), bytes.end(), old.data.begin() + static_cast<std::ptrdiff_t>(offset));
  return fs::write_file(file, old.data, fs::Keeper::user);
}

std::vector<std::uint8_t> slot_bytes(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
  return {bytes.begin() + static_cast<std::ptrdiff_t>(offset),
          bytes.begin() + static_cast<std::ptrdiff_t>(offset + kSlotSize)};
}

std::size_t slot_offset(std::size_t i) { return kHeaderSize + kSlotSize * i; }

// The number of whole slots (at most 20) in a file image.
std::size_t whole_slots(const std::vector<std::uint8_t>& bytes) {
  if (bytes.size() < kHeaderSize) return 0;
  return std::min(kSlotCount, (bytes.size() - kHeaderSize) / kSlotSize);
}

}  // namespace

std::vector<std::uint8_t> read_save(const sfs::path& file) {
  std::vector<std::uint8_t> bytes;
  read_capped(file, kSaveSize, false, bytes);
  return bytes;
}

std::vector<Quest> installed(const sfs::path& save_dir) {
  std::vector<Quest> out;
  for (const char* file : kFiles) {
    const sfs::path path = save_dir / file;
    for (Quest& q : read_slots(read_save(path), path)) {
      q.text = std::string(is_challenge(q.id) ? "Challenge" : "Event") + " quest " + std::to_string(q.id) + " (" +
               q.name + "), in your save but not in the quest folder.";
      out.push_back(std::move(q));
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const Quest& a, const Quest& b) { return a.id < b.id; });
  return out;
}

bool install(const sfs::path& save_dir, const Quest& quest, std::string* error, SlotChange* change) {
  if (quest.data.empty() || quest.data.size() > kQuestSize) {
    fail(error, "not a quest file");
    return false;
  }
  const bool challenge = is_challenge(quest.id);
  std::vector<const char*> files;
  if (challenge) {
    files = {"quest4"};
  } else {
    files.assign(kEventFiles.begin(), kEventFiles.end());
  }
  // Pass 1 looks for the quest's own name, pass 2 for a free slot.
  const char* chosen = nullptr;
  std::size_t offset = 0;
  std::vector<std::uint8_t> old_bytes;
  // A candidate that is there but cannot be read (a FIFO, a folder, no
  // permission) may hold the free slot: it is named, never taken as full.
  std::string unreadable;
  for (int pass = 0; pass < 2 && !chosen; ++pass) {
    for (const char* file : files) {
      const sfs::path path = save_dir / file;
      const fs::ReadResult read = fs::read_file_head(path, kSaveSize);
      if (read.status != fs::ReadStatus::ok && read.status != fs::ReadStatus::too_large) {
        // Only a file that is there (its status can be read) is named; no
        // save folder at all is no save yet.
        std::error_code ec;
        if (unreadable.empty() && sfs::exists(sfs::status(path, ec))) unreadable = read.message;
        continue;
      }
      const std::vector<std::uint8_t> bytes(read.data.begin(), read.data.end());
      if (bytes.size() < kSaveSize) continue;
      for (std::size_t i = 0; i < kSlotCount; ++i) {
        const std::string name = slot_name(bytes, slot_offset(i));
        if (pass == 0 ? name == quest.name : name.empty()) {
          chosen = file;
          offset = slot_offset(i);
          old_bytes = slot_bytes(bytes, offset);
          break;
        }
      }
      if (chosen) break;
    }
  }
  if (!chosen && !unreadable.empty()) {
    fail(error, unreadable);
    return false;
  }
  if (!chosen) {
    std::error_code ec;
    const bool first_exists = sfs::exists(save_dir / files.front(), ec) && !ec;
    if (!first_exists) {
      fail(error, "no save yet: start the game and create a save first");
    } else {
      fail(error, challenge ? "all 20 challenge quest slots are used" : "all 60 event quest slots are used");
    }
    return false;
  }
  std::vector<std::uint8_t> image(kSlotSize, 0);
  std::copy(quest.data.begin(), quest.data.end(), image.begin());
  const std::size_t name_len = std::min<std::size_t>(kNameSize - 1, quest.name.size());
  std::copy_n(quest.name.begin(), name_len, image.begin() + static_cast<std::ptrdiff_t>(kQuestSize));
  const sfs::path path = save_dir / chosen;
  if (!write_inside(path, offset, image)) {
    fail(error, "can't write " + path.string());
    return false;
  }
  if (change) {
    change->file = chosen;
    change->offset = offset;
    change->old_bytes = std::move(old_bytes);
    change->new_bytes = std::move(image);
  }
  return true;
}

bool uninstall(const sfs::path& save_dir, const std::string& name, std::string* error, SlotChange* change) {
  // An empty name is what every free slot carries; it names no quest.
  for (const char* file : kFiles) {
    const sfs::path path = save_dir / file;
    const std::vector<std::uint8_t> bytes = read_save(path);
    const std::size_t slots = whole_slots(bytes);
    for (std::size_t i = 0; i < slots; ++i) {
      const std::size_t offset = slot_offset(i);
      if (name.empty() || slot_name(bytes, offset) != name) continue;
      std::vector<std::uint8_t> zeros(kSlotSize, 0);
      if (!write_inside(path, offset, zeros)) {
        fail(error, "can't write the save");
        return false;
      }
      if (change) {
        change->file = file;
        change->offset = offset;
        change->old_bytes = slot_bytes(bytes, offset);
        change->new_bytes = std::move(zeros);
      }
      return true;
    }
  }
  fail(error, "not installed");
  return false;
}

}  // namespace zorv::boot::quests
