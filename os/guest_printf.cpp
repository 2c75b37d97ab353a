/*
 * Expands a guest format string in one pass: plain characters are copied, and a directive is split
 * into flags, length letters and a conversion letter. Its value comes from the guest registers or
 * stack through cursors that only move forward, so a directive must take exactly what the guest
 * caller passed for it, or the later values shift. The host snprintf then formats that single
 * value with a rebuilt directive, and the piece is appended to the result.
 */
#include "os/guest_printf.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "os/hle.h"

namespace zorv::os {
namespace {

bool is_flag_char(char c) { return c == ' ' || c == '#' || c == '+' || c == '-' || c == '.' || (c >= '0' && c <= '9'); }
bool is_length_char(char c) { return c == 'h' || c == 'l' || c == 'z'; }

// Widths and precisions above 1024 become 1024. Every piece is cut to 511
// characters, so the output stays the same, while the host printf would
// take seconds or allocate gigabytes on the full length. Leading zeros of a
// number are kept as they are (a flag, or no part of the value).
std::string cap_numbers(const std::string& flags) {
  constexpr std::string_view kCap = "1024";
  std::string out;
  std::size_t i = 0;
  while (i < flags.size()) {
    if (flags[i] < '0' || flags[i] > '9') {
      out.push_back(flags[i++]);
      continue;
    }
    while (i < flags.size() && flags[i] == '0') out.push_back(flags[i++]);
    std::size_t end = i;
    while (end < flags.size() && flags[end] >= '0' && flags[end] <= '9') ++end;
    const std::string_view digits(flags.data() + i, end - i);
    // With the leading zeros gone, a longer run is a larger number and runs of equal length
    // compare correctly as text. "-05000.20" becomes "-01024.20".
    const bool over = digits.size() > kCap.size() || (digits.size() == kCap.size() && digits > kCap);
    out.append(over ? kCap : digits);
    i = end;
  }
  return out;
}

// Argument cursors of the PowerPC variable-argument convention.
struct Args {
  const ppc::Context& ctx;
  const std::uint8_t* base;
  unsigned g;       // next general register
  unsigned f = 1;   // next floating-point register
  std::uint64_t p;  // next stack word

  std::uint32_t stack32() {
    // A word past the top of the address space reads as 0. The cursor has 64 bits, so it does not
    // wrap to low addresses.
    std::uint32_t v = p + 4 <= 0x100000000ull ? ppc::load32(base, static_cast<std::uint32_t>(p)) : 0;
    p += 4;
    return v;
  }
  std::uint64_t stack64() {
    // Doublewords are 8-byte aligned on the stack: a cursor at 0x1004 moves to 0x1008 first.
    p = (p + 7) & ~std::uint64_t{7};
    std::uint64_t v = p + 8 <= 0x100000000ull ? ppc::load64(base, static_cast<std::uint32_t>(p)) : 0;
    p += 8;
    return v;
  }
  std::uint32_t word() {
    if (g <= 10) return ctx.gpr[g++];
    return stack32();
  }
  std::uint64_t dword() {
    // A 64-bit value takes a register pair that starts at an odd number, so a cursor at r4 skips
    // to r5:r6. At r10 the cursor becomes 11, which sends this value and the later words to the
    // stack.
    g |= 1;
    if (g <= 9) {
      std::uint64_t v = (std::uint64_t{ctx.gpr[g]} << 32) | ctx.gpr[g + 1];
      g += 2;
      return v;
    }
    return stack64();
  }
  double real() {
    if (f <= 8) return ctx.fpr[f++].ps0;
    return ppc::raw_to_double(stack64());
  }
};

}  // namespace

std::string guest_format(const ppc::Context& ctx, const std::uint8_t* base, std::uint32_t format, unsigned first_gpr) {
  std::string out;
  if (format == 0) return out;
  const std::string fmt = guest_string(base, format);
  // Stack arguments start 8 bytes above r1, past the back chain and the saved link register word.
  Args args{ctx, base, first_gpr, 1, std::uint64_t{ctx.gpr[1]} + 8};
  char piece[512];
  std::size_t i = 0;
  while (i < fmt.size()) {
    char c = fmt[i];
    if (c != '%') {
      out.push_back(c);
      ++i;
      continue;
    }
    std::size_t start = i++;
    std::size_t flags_begin = i;
    while (i < fmt.size() && is_flag_char(fmt[i])) ++i;
    const std::string flags = cap_numbers(fmt.substr(flags_begin, i - flags_begin));
    std::size_t len_begin = i;
    while (i < fmt.size() && is_length_char(fmt[i])) ++i;
    if (i >= fmt.size()) break;  // the format ends inside a directive
    std::string lengths = fmt.substr(len_begin, i - len_begin);
    std::size_t ls = 0, hs = 0;
    for (char l : lengths) {
      if (l == 'l') ++ls;
      if (l == 'h') ++hs;
    }
    char conv = fmt[i++];
    piece[0] = 0;
    std::string spec = "%" + flags;
    switch (conv) {
      case 'd':
      case 'i':
      case 'o':
      case 'u':
      case 'x':
      case 'X':
      case 'c': {
        bool is_signed = conv == 'd' || conv == 'i';
        if (ls >= 2) {
          std::uint64_t v = args.dword();
          spec += "ll";
          spec.push_back(conv);
          if (conv == 'c') {
            std::snprintf(piece, sizeof piece, ("%" + flags + "c").c_str(), static_cast<int>(v));
          } else if (is_signed) {
            std::snprintf(piece, sizeof piece, spec.c_str(), static_cast<long long>(v));
          } else {
            std::snprintf(piece, sizeof piece, spec.c_str(), static_cast<unsigned long long>(v));
          }
        } else {
          // A single l or z is left out of the rebuilt directive: the guest value is one 32-bit
          // word, while the host's long may have 64 bits.
          std::uint32_t v = args.word();
          // The h letters are kept so that the host narrows the value: "%hhx" prints 0x1234 as 34.
          spec.append(hs, 'h');
          spec.push_back(conv);
          if (is_signed) {
            std::snprintf(piece, sizeof piece, spec.c_str(), static_cast<int>(static_cast<std::int32_t>(v)));
          } else {
            std::snprintf(piece, sizeof piece, spec.c_str(), static_cast<unsigned>(v));
          }
        }
        break;
      }
      case 'e':
      case 'f':
      case 'g':
      case 'E':
      case 'F':
      case 'G': {
        double v = args.real();
        spec.push_back(conv);
        std::snprintf(piece, sizeof piece, spec.c_str(), v);
        break;
      }
      case 's': {
        std::string s = guest_string(base, args.word());
        spec.push_back('s');
        std::snprintf(piece, sizeof piece, spec.c_str(), s.c_str());
        break;
      }
      case 'p':
        std::snprintf(piece, sizeof piece, "0x%08X", args.word());
        break;
      case '%':
        piece[0] = '%';
        piece[1] = 0;
        break;
      // No argument is consumed here. A star is not a flag character, so "%*d" prints "%*" and
      // then "d" as plain text.
      default:
        // Not a conversion this printf knows: the directive stays as text.
        std::snprintf(piece, sizeof piece, "%s", fmt.substr(start, i - start).c_str());
        break;
    }
    out.append(piece, std::strlen(piece));
  }
  return out;
}

}  // namespace zorv::os
