#include "core/numbers.h"

#include <locale.h>
#include <stdlib.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <string>

namespace zorv {

namespace {

// The "C" locale, made once whatever the process's locale is; null when it
// cannot be made. The program never changes its locale from "C", so the plain
// C functions then read the same way (a null or global locale handle is no
// locale to the _l functions).
locale_t c_locale() {
  static const locale_t loc = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

// Reads a NUL-terminated copy of text with the C function, in the "C"
// locale (read_l) or, when that cannot be made, the plain one (read), keeping
// the caller's errno.
template <typename T, typename ReadInLocale, typename Read>
NumberRead<T> c_read(std::string_view text, ReadInLocale read_l, Read read) {
  const std::string copy(text);
  const int saved = errno;
  const locale_t loc = c_locale();
  errno = 0;
  char* end = nullptr;
  NumberRead<T> r;
  r.value = loc ? read_l(copy.c_str(), &end, loc) : read(copy.c_str(), &end);
  r.out_of_range = errno == ERANGE;
  r.used = end ? static_cast<std::size_t>(end - copy.c_str()) : 0;
  if (r.used == 0) r.out_of_range = false;
  errno = saved;
  return r;
}

}  // namespace

NumberRead<unsigned long> c_strtoul(std::string_view text, int base) {
  return c_read<unsigned long>(
      text, [base](const char* s, char** end, locale_t loc) { return ::strtoul_l(s, end, base, loc); },
      [base](const char* s, char** end) { return ::strtoul(s, end, base); });
}

NumberRead<long> c_strtol(std::string_view text, int base) {
  return c_read<long>(
      text, [base](const char* s, char** end, locale_t loc) { return ::strtol_l(s, end, base, loc); },
      [base](const char* s, char** end) { return ::strtol(s, end, base); });
}

NumberRead<double> c_strtod(std::string_view text) {
  return c_read<double>(
      text, [](const char* s, char** end, locale_t loc) { return ::strtod_l(s, end, loc); },
      [](const char* s, char** end) { return ::strtod(s, end); });
}

NumberRead<float> c_strtof(std::string_view text) {
  return c_read<float>(
      text, [](const char* s, char** end, locale_t loc) { return ::strtof_l(s, end, loc); },
      [](const char* s, char** end) { return ::strtof(s, end); });
}

NumberRead<std::uint32_t> c_strtoul32(std::string_view text, int base) {
  const NumberRead<unsigned long> r = c_strtoul(text, base);
  NumberRead<std::uint32_t> out;
  out.value = static_cast<std::uint32_t>(r.value);
  out.used = r.used;
  out.out_of_range = r.out_of_range;
  return out;
}

float c_strtod_clamped(std::string_view text, float lo, float hi) {
  float v = static_cast<float>(c_strtod(text).value);
  if (std::isnan(v)) v = 0.0f;
  return v < lo ? lo : v > hi ? hi : v;
}

int c_scan_size_values(std::string_view text, int& width, int& height) {
  // "%d" reads as strtol in base 10 does (white space, a sign, digits); the
  // 'x' must follow the first number at once.
  auto read_int = [](std::string_view t, int& out) -> std::size_t {
    const auto r = c_strtol(t, 10);
    if (!r.ok() || r.out_of_range || r.value < INT_MIN || r.value > INT_MAX) return 0;
    out = static_cast<int>(r.value);
    return r.used;
  };
  const std::size_t used = read_int(text, width);
  if (used == 0) return 0;
  if (used >= text.size() || text[used] != 'x') return 1;
  return read_int(text.substr(used + 1), height) == 0 ? 1 : 2;
}

bool c_scan_size(std::string_view text, int& width, int& height) {
  int w = 0, h = 0;
  if (c_scan_size_values(text, w, h) != 2) return false;
  width = w;
  height = h;
  return true;
}

std::optional<long long> read_integer(std::string_view text, long long min, long long max) {
  long long value = 0;
  const char* const end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value, 10);
  if (text.empty() || ec != std::errc() || ptr != end || value < min || value > max) return std::nullopt;
  return value;
}

}  // namespace zorv
