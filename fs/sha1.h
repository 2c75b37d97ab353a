// SHA-1 (FIPS 180-4), for the check of the game executable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zorv::fs {

// The digest of the bytes as 40 lower-case hexadecimal digits.
std::string sha1_hex(const std::uint8_t* data, std::size_t len);

}  // namespace zorv::fs
