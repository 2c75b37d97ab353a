// The numbers of the front end's and the renderer's environment variables,
// each read as the C library function its variable names (strtod, strtof,
// strtoul) with the variable's own range and clamps, over generated texts.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "gfx/gx2_internal.h"
#include "gfx/vk/vk_renderer.h"

namespace {

namespace d = zorv::gfx::detail;

// Texts a user might give and texts that probe the C readers: white space
// of every kind, signs, prefixes, digits past every range, exponents that
// overflow and underflow, hexadecimal floats, inf and nan, separators and
// trailing text.
std::vector<std::string> number_texts() {
  // Each generated text joins one to five of these pieces, so prefixes, signs and digits meet in
  // orders nobody would write by hand.
  static char const* const pieces[] = {
      " ",    "\t",  "\n",   "\v",    "+",    "-",    "0x",    "0X",   "0",    "1",     "7",
      "12",   "30",  "255",  "0.25",  "1.5",  "4",    "8",     ".",    "5",    "e",     "E",
      "e-50", "e+3", "e999", "1e-50", "inf",  "INF",  "nan",   "nan(1)", "a",  "f",     "g",
      "x",    ",",   ",,",   "p-3",   "0x1E", "0x2",  "0x1p-3", "4294967295", "4294967296",
      "18446744073709551615", "18446744073709551616", "99999999999999999999999999999999999999999",
      "1e-400", "infinity",
  };
  // The fixed seed gives the same texts in every run with the same standard library, so a failing
  // text can be met again.
  std::mt19937 random(20261227);
  std::uniform_int_distribution<std::size_t> piece(0, std::size(pieces) - 1), count(1, 5);
  // These nine texts are in the list whatever the generator draws; the loop fills it up to 400 and
  // may repeat a text.
  std::vector<std::string> out = {"", "0x1E", "-5,7", "+10600800", "inf", "1e999", "\n2", "0x2", "1e-50"};
  while (out.size() < 400) {
    std::string text;
    for (std::size_t n = count(random); n-- > 0;) text += pieces[piece(random)];
    out.push_back(text);
  }
  return out;
}

struct ULong {
  unsigned long value;
  std::size_t used;
  bool range;
};

// Reads one number from the start of text. A used of 0 means that no number was found, and range
// tells an overflow from a text that really holds the largest value.
ULong strtoul_read(std::string const& text, int base) {
  char* end = nullptr;
  // strtoul leaves errno alone on success, so an old ERANGE would look like an overflow here.
  errno = 0;
  unsigned long const v = std::strtoul(text.c_str(), &end, base);
  return {v, static_cast<std::size_t>(end - text.c_str()), errno == ERANGE};
}

}  // namespace

TEST(EnvironmentNumbers, FrameRateIsStrtodAboveZeroElseUnlimited) {
  for (std::string const& text : number_texts()) {
    double const v = std::strtod(text.c_str(), nullptr);
    // NaN fails v > 0 like zero, negative numbers and text without a number, so all of them give
    // -1; infinity passes as it is.
    EXPECT_EQ(d::parse_fps(text), v > 0 ? v : -1) << '"' << text << '"';
  }
  EXPECT_EQ(d::parse_fps("0x1E"), 30.0);
}

TEST(EnvironmentNumbers, DumpFramesAreStrtoulNumbersEachWithOneSeparator) {
  for (std::string const& text : number_texts()) {
    std::set<std::uint32_t> want;
    // For "-5,7" the first read uses 2 characters, at becomes 3 and the second read finds 7. After
    // the last number at may be size + 1, which ends the loop.
    for (std::size_t at = 0; at < text.size();) {
      ULong const n = strtoul_read(text.substr(at), 10);
      if (n.used == 0) break;
      want.insert(static_cast<std::uint32_t>(n.value));
      at += n.used + 1;
    }
    std::set<std::uint32_t> got;
    d::parse_dump_frames(text, got);
    EXPECT_EQ(got, want) << '"' << text << '"';
  }
  std::set<std::uint32_t> frames;
  d::parse_dump_frames("-5,7", frames);  // -5 wraps, kept in 32 bits
  EXPECT_EQ(frames, (std::set<std::uint32_t>{7, 0xFFFFFFFBu}));
}

TEST(EnvironmentNumbers, DumpTargetIsStrtoulBaseSixteenWithinThirtyTwoBits) {
  for (std::string const& text : number_texts()) {
    ULong const n = strtoul_read(text, 16);
    // Where unsigned long has 64 bits, "-5" wraps to a value above UINT32_MAX and is refused,
    // unlike in the frame list, which keeps the low 32 bits.
    bool const want = n.used != 0 && !n.range && n.value <= UINT32_MAX;
    std::uint32_t got = 0;
    EXPECT_EQ(d::parse_dump_target(text, got), want) << '"' << text << '"';
    if (want) {
      EXPECT_EQ(got, n.value) << '"' << text << '"';
    }
  }
  std::uint32_t a = 0;
  ASSERT_TRUE(d::parse_dump_target("+10600800", a));
  EXPECT_EQ(a, 0x10600800u);
}

TEST(EnvironmentNumbers, RenderScaleIsStrtodClampedToAQuarterAndFour) {
  for (std::string const& text : number_texts()) {
    float const v = static_cast<float>(std::strtod(text.c_str(), nullptr));
    // NaN compares false with both limits, so it needs its own test; it gives the lower limit,
    // while "inf" gives 4.
    float const want = std::isnan(v) || v < 0.25f ? 0.25f : v > 4.0f ? 4.0f : v;
    EXPECT_EQ(zorv::gfx::parse_render_scale(text.c_str()), want) << '"' << text << '"';
  }
}

TEST(EnvironmentNumbers, RenderDebugIsStrtoulBaseZero) {
  // Base zero takes 0x as hexadecimal and a leading 0 as octal. The cast keeps the low 32 bits, so
  // "4294967296" gives 0.
  for (std::string const& text : number_texts())
    EXPECT_EQ(zorv::gfx::parse_render_debug(text.c_str()),
              static_cast<std::uint32_t>(std::strtoul(text.c_str(), nullptr, 0)))
        << '"' << text << '"';
}

TEST(EnvironmentNumbers, EffectSwitchesAndParametersAreStrtof) {
  for (std::string const& text : number_texts()) {
    float const v = std::strtof(text.c_str(), nullptr);
    // NaN differs from 0, so "nan" switches an effect on; a text without a number reads as 0 and
    // is off.
    EXPECT_EQ(zorv::gfx::parse_effect_switch(text.c_str()), !text.empty() && v != 0.0f) << '"' << text << '"';
    for (bool divisor : {false, true}) {
      // The 7 stands for the value set before: a refused text must leave it in place.
      float field = 7.0f;
      // A text without a number reads as 0, which is taken for a plain parameter and refused for a
      // divisor.
      bool const taken = !text.empty() && std::isfinite(v) && (!divisor || v > 0.0f);
      EXPECT_EQ(zorv::gfx::parse_effect_param(text.c_str(), field, divisor), taken) << '"' << text << '"';
      EXPECT_EQ(field, taken ? v : 7.0f) << '"' << text << '"' << (divisor ? " (divisor)" : "");
    }
  }
  EXPECT_FALSE(zorv::gfx::parse_effect_switch("1e-50"));  // underflows to 0: off
}
