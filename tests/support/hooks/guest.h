// Guest memory for the hook tests: the game's data windows that the hooks
// read (0x10000000 to 0x10800000), the host-object area, a stack, and an
// area for the game objects that a test places, made once per test process.
#pragma once

#include <cstdint>
#include <string>

#include "core/guest_memory.h"
#include "ppc/context.h"

namespace zorv::bench {

inline constexpr std::uint32_t kDataStart = 0x10000000u;
inline constexpr std::uint32_t kDataEnd = 0x10800000u;
inline constexpr std::uint32_t kStackBase = 0x60000000u;
inline constexpr std::uint32_t kStackSize = 0x00100000u;
inline constexpr std::uint32_t kStackTop = 0x600FFFE0u;
// Game objects placed by the tests; some hooks read 2.5 MiB past an object.
inline constexpr std::uint32_t kObjectStart = 0x30000000u;
inline constexpr std::uint32_t kObjectEnd = 0x38000000u;

// A game object placed in guest memory: chained big-endian field stores at
// offsets from its address.
struct Object {
  std::uint8_t* base;
  std::uint32_t at;
  Object& u8(std::uint32_t offset, std::uint8_t v);
  Object& u16(std::uint32_t offset, std::uint16_t v);
  Object& u32(std::uint32_t offset, std::uint32_t v);
  Object& f32(std::uint32_t offset, float v);
};

class Guest {
 public:
  // The process's guest memory (the one GuestMemory instance), committed on
  // first use.
  static Guest& get();

  std::uint8_t* base() const { return memory_->base; }
  core::GuestMemory& memory() const { return *memory_; }

  // Zeroes the data windows and the objects placed so far; objects start
  // again at kObjectStart. The host-object area is left as it is (it never
  // frees).
  void clear();

  // A fresh guest context: all zero, r1 = kStackTop.
  ppc::Context context() const;

  // A zeroed object of size bytes (16-byte aligned) in the object area.
  Object object(std::uint32_t size);
  // A NUL-ended copy of text in the object area.
  std::uint32_t text(const std::string& text);
  // The NUL-ended text at a guest address (at most 4096 bytes).
  std::string read_text(std::uint32_t address) const;

  void put8(std::uint32_t address, std::uint8_t v);
  void put16(std::uint32_t address, std::uint16_t v);
  void put32(std::uint32_t address, std::uint32_t v);
  void put_float(std::uint32_t address, float v);
  std::uint8_t get8(std::uint32_t address) const;
  std::uint16_t get16(std::uint32_t address) const;
  std::uint32_t get32(std::uint32_t address) const;
  float get_float(std::uint32_t address) const;

 private:
  Guest();
  core::GuestMemory* memory_;
  std::uint32_t next_object_ = kObjectStart;
};

}  // namespace zorv::bench
