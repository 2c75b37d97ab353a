// Reading numbers from outside text (environment variables, settings and
// controls files, command-line values). Where a setting is defined by the C
// library's read, the result is exactly that function's (leading white
// space, a sign, "0x" and, for the floating reads, hexadecimal floats, "inf"
// and "nan"), in the "C" locale whatever the process's locale is; range
// checks and clamps are the caller's. Elsewhere one rule: read_integer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace zorv {

template <typename T>
struct NumberRead {
  T value{};                  // what the C function returned
  std::size_t used = 0;       // characters taken; 0 when no number was read
  bool out_of_range = false;  // the C function set ERANGE (overflow or underflow)
  bool ok() const { return used > 0; }
};

// The text need not be NUL-terminated; it is read up to its end only.
NumberRead<unsigned long> c_strtoul(std::string_view text, int base = 10);
NumberRead<long> c_strtol(std::string_view text, int base = 10);
NumberRead<double> c_strtod(std::string_view text);
NumberRead<float> c_strtof(std::string_view text);

// strtoul's value kept in 32 bits, as a reader that stores it in a u32 does:
// a number past 32 bits keeps its low 32 bits, and a negative one wraps as
// strtoul gives it.
NumberRead<std::uint32_t> c_strtoul32(std::string_view text, int base = 10);

// strtod's value narrowed to float, then clamped to [lo, hi]. A NaN is no
// number: like text without one it reads as 0 and is clamped as 0 is.
float c_strtod_clamped(std::string_view text, float lo, float hi);

// sscanf(text, "%dx%d") read as the C library does (leading white space and
// a sign before each number, 'x' right after the first); true when both
// numbers were read and fit an int.
bool c_scan_size(std::string_view text, int& width, int& height);

// The same read, counting as sscanf's result does: 0, 1 (width only) or 2
// values read, each stored as soon as it is read. A number that does not fit
// an int ends the read there and is not stored.
int c_scan_size_values(std::string_view text, int& width, int& height);

// The program's own rule where no C function is named: the whole text
// (no spaces, an optional '-', decimal digits only) must be one integer in
// [min, max].
std::optional<long long> read_integer(std::string_view text, long long min, long long max);

}  // namespace zorv
