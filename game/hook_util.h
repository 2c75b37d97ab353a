// Helpers shared by the game hooks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <system_error>

#include "core/guest_memory.h"
#include "fs/host_file.h"
#include "ppc/context.h"
#include "ppc/guest.h"

namespace zorv::game {

// True when [address, address + size) lies below 2^32 in committed guest
// memory. Host code that follows a pointer the game gave checks the range
// first and skips its step when it is not.
inline bool guest_committed(std::uint64_t address, std::uint64_t size) {
  const core::GuestMemory* memory = core::GuestMemory::current();
  return memory != nullptr && memory->committed(address, size);
}

// Guest reads that give 0 where the bytes are not committed.
inline std::uint8_t peek8(const std::uint8_t* base, std::uint64_t address) {
  return guest_committed(address, 1) ? ppc::load8(base, static_cast<std::uint32_t>(address)) : 0;
}
inline std::uint16_t peek16(const std::uint8_t* base, std::uint64_t address) {
  return guest_committed(address, 2) ? ppc::load16(base, static_cast<std::uint32_t>(address)) : 0;
}
inline std::uint32_t peek32(const std::uint8_t* base, std::uint64_t address) {
  return guest_committed(address, 4) ? ppc::load32(base, static_cast<std::uint32_t>(address)) : 0;
}

// Calls a game function on a saved copy of the guest context, with the given
// arguments in r3 upward, and puts the context back afterwards, so that the
// hook's caller and the hooked function's body see their own registers.
// Returns the function's r3.
inline std::uint32_t game_call(ppc::Context& ctx, std::uint8_t* base, ppc::GuestFunction fn,
                               std::initializer_list<std::uint32_t> args) {
  const ppc::Context saved = ctx;
  unsigned reg = 3;
  for (std::uint32_t a : args) ctx.gpr[reg++] = a;
  fn(ctx, base);
  const std::uint32_t r3 = ctx.gpr[3];
  ctx = saved;
  return r3;
}

// Guest values that a hook changes for the length of one call of the
// original: each is saved when it is changed and written back, in the order
// of saving, when the scope ends, also when it ends by an exception (a guest
// exit unwinding through the original).
class GuestRestore {
 public:
  explicit GuestRestore(std::uint8_t* base) : base_(base) {}
  GuestRestore(const GuestRestore&) = delete;
  GuestRestore& operator=(const GuestRestore&) = delete;
  ~GuestRestore() {
    for (std::size_t i = 0; i < count_; ++i) {
      const Saved& s = saved_[i];
      if (s.width == 4) {
        ppc::store32(base_, s.address, s.value);
      } else {
        ppc::store8(base_, s.address, static_cast<std::uint8_t>(s.value));
      }
    }
  }

  // Saves the word at address and stores value there (nothing is changed
  // once kMax values are held, so that nothing stays changed).
  void set32(std::uint32_t address, std::uint32_t value) {
    if (!keep(address, 4, ppc::load32(base_, address))) return;
    ppc::store32(base_, address, value);
  }
  void set8(std::uint32_t address, std::uint8_t value) {
    if (!keep(address, 1, ppc::load8(base_, address))) return;
    ppc::store8(base_, address, value);
  }

 private:
  struct Saved {
    std::uint32_t address;
    std::uint32_t width;
    std::uint32_t value;
  };
  bool keep(std::uint32_t address, std::uint32_t width, std::uint32_t value) {
    if (count_ == kMax) return false;
    saved_[count_++] = {address, width, value};
    return true;
  }
  static constexpr std::size_t kMax = 4;
  std::uint8_t* base_;
  Saved saved_[kMax]{};
  std::size_t count_ = 0;
};

// Opens the file a developer variable names for a tool's output (the play
// log, the menu snapshots), emptied. A path that cannot be created leaves the
// tool off without a word; something in the way (a link, a FIFO, a folder, a
// file that cannot be written) is named on standard error after prefix and
// left alone. True when the file is open.
inline bool open_tool_file(fs::StreamFile& file, const char* path, const char* prefix) {
  std::string error;
  if (file.open(path, fs::StreamFile::Mode::truncate, &error)) return true;
  std::error_code ec;
  if (std::filesystem::exists(std::filesystem::symlink_status(path, ec)))
    std::fprintf(stderr, "%s%s\n", prefix, error.c_str());
  return false;
}

}  // namespace zorv::game
