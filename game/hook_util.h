// Helpers shared by the game hooks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "core/guest_memory.h"
#include "ppc/context.h"
#include "ppc/guest.h"

namespace zorv::game {

// True when [address, address + size) lies below 2^32 in committed guest
// memory. Host code that follows a pointer the game gave checks the range
// first and skips its step when it is not.
inline bool guest_committed(std::uint64_t address, std::uint64_t size) {
  const core::GuestMemory* memory = core::GuestMemory::current();
  if (memory == nullptr || address >= core::GuestMemory::kSize || size > core::GuestMemory::kSize - address)
    return false;
  const std::uint64_t end = address + size;
  for (std::uint64_t page = address & ~std::uint64_t{core::GuestMemory::kPageSize - 1}; page < end;
       page += core::GuestMemory::kPageSize)
    if (!memory->committed(static_cast<std::uint32_t>(page))) return false;
  return true;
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

}  // namespace zorv::game
