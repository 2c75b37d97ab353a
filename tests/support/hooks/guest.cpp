/*
 * Gives hook tests one shared guest memory with a data window, a stack and an area for objects.
 * Objects are handed out by moving next_object_ upwards and are not freed one by one; clear()
 * takes them all back together. Typed reads and writes go through the ppc load and store
 * functions, with floats passed as their 32-bit patterns.
 */
#include "tests/support/hooks/guest.h"

#include <bit>
#include <cstring>
#include <stdexcept>

#include "ppc/guest.h"

namespace zorv::bench {

// The setters return the object itself, so a test can chain the fields of one structure.
Object& Object::u8(std::uint32_t offset, std::uint8_t v) {
  ppc::store8(base, at + offset, v);
  return *this;
}
Object& Object::u16(std::uint32_t offset, std::uint16_t v) {
  ppc::store16(base, at + offset, v);
  return *this;
}
Object& Object::u32(std::uint32_t offset, std::uint32_t v) {
  ppc::store32(base, at + offset, v);
  return *this;
}
Object& Object::f32(std::uint32_t offset, float v) {
  ppc::store32(base, at + offset, std::bit_cast<std::uint32_t>(v));
  return *this;
}

Guest& Guest::get() {
  static Guest* guest = new Guest();  // lives to the end of the process
  return *guest;
}

Guest::Guest() : memory_(new core::GuestMemory()) {
  if (!memory_->commit(kDataStart, kDataEnd - kDataStart) || !memory_->commit(kStackBase, kStackSize) ||
      !memory_->commit(core::GuestMemory::kHleStart, core::GuestMemory::kHleEnd - core::GuestMemory::kHleStart) ||
      !memory_->commit(kObjectStart, kObjectEnd - kObjectStart)) {
    throw std::runtime_error("hook bench: cannot commit the guest windows");
  }
}

// Zeroes the data window and the used part of the object area; the stack and HLE windows keep
// their contents. Objects obtained earlier must not be used afterwards, because their addresses
// are handed out again.
void Guest::clear() {
  std::memset(base() + kDataStart, 0, kDataEnd - kDataStart);
  std::memset(base() + kObjectStart, 0, next_object_ - kObjectStart);
  next_object_ = kObjectStart;
}

ppc::Context Guest::context() const {
  ppc::Context c;
  std::memset(&c, 0, sizeof c);
  // Everything else is zero, but r1 has to point into the committed stack for code that builds a
  // stack frame.
  c.gpr[1] = kStackTop;
  return c;
}

Object Guest::object(std::uint32_t size) {
  // Sizes are rounded up to 16, so 20 bytes take 32. The sum is done in 64 bits because a huge
  // size could wrap in 32 and pass the limit check.
  const std::uint64_t end = std::uint64_t{next_object_} + ((std::uint64_t{size} + 15) & ~std::uint64_t{15});
  if (end > kObjectEnd) throw std::runtime_error("hook bench: object area full");
  Object o{base(), next_object_};
  std::memset(base() + o.at, 0, size);
  next_object_ = static_cast<std::uint32_t>(end);
  return o;
}

std::uint32_t Guest::text(const std::string& text) {
  // One extra byte for the terminating NUL, which read_text needs to find the end.
  const Object o = object(static_cast<std::uint32_t>(text.size() + 1));
  std::memcpy(base() + o.at, text.c_str(), text.size() + 1);
  return o.at;
}

std::string Guest::read_text(std::uint32_t address) const {
  std::string out;
  // Reading stops after 4096 characters, so a missing terminator cannot make it run on without
  // end.
  for (std::uint32_t i = 0; i < 4096 && base()[address + i] != 0; ++i) out.push_back(static_cast<char>(base()[address + i]));
  return out;
}

void Guest::put8(std::uint32_t address, std::uint8_t v) { ppc::store8(base(), address, v); }
void Guest::put16(std::uint32_t address, std::uint16_t v) { ppc::store16(base(), address, v); }
void Guest::put32(std::uint32_t address, std::uint32_t v) { ppc::store32(base(), address, v); }
void Guest::put_float(std::uint32_t address, float v) {
  ppc::store32(base(), address, std::bit_cast<std::uint32_t>(v));
}
std::uint8_t Guest::get8(std::uint32_t address) const { return ppc::load8(base(), address); }
std::uint16_t Guest::get16(std::uint32_t address) const { return ppc::load16(base(), address); }
std::uint32_t Guest::get32(std::uint32_t address) const { return ppc::load32(base(), address); }
float Guest::get_float(std::uint32_t address) const { return std::bit_cast<float>(ppc::load32(base(), address)); }

}  // namespace zorv::bench
