// SHA-1 (FIPS 180-4), for the check of the game executable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zorv::fs {

// The digest of the bytes as 40 lower-case hexadecimal digits, with the
// CPU's SHA instructions where it has them.
std::string sha1_hex(const std::uint8_t* data, std::size_t len);

// The two ways of computing it: plain C++ on every CPU, and the SHA
// instructions of x86-64 CPUs that have them (checked at run time).
enum class Sha1Engine { portable, cpu };
bool sha1_cpu_available();
// The digest by the chosen engine; the CPU engine falls back to the
// portable one where the instructions are missing.
std::string sha1_hex_with(Sha1Engine engine, const std::uint8_t* data, std::size_t len);

}  // namespace zorv::fs
