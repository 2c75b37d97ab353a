// The number readers against the C library functions they stand for, over
// generated text, and the program's own integer rule.
#include "core/numbers.h"

#include <dlfcn.h>
#include <locale.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

// newlocale failing on request (ZORV_TEST_NO_NEWLOCALE set), as it may for
// want of memory; otherwise the C library's.
extern "C" locale_t newlocale(int mask, const char* name, locale_t base) noexcept {
  // Defined in the test executable, this takes the place of the C library's newlocale for calls
  // resolved through the dynamic linker, so the environment variable can make locale creation fail
  // without a change to the readers.
  if (std::getenv("ZORV_TEST_NO_NEWLOCALE") != nullptr) {
    errno = ENOMEM;
    return static_cast<locale_t>(nullptr);
  }
  using Make = locale_t (*)(int, const char*, locale_t);
  // RTLD_NEXT finds the next definition after this one in the search order; calling newlocale by
  // name here would recurse without end. The static keeps the pointer, so the lookup happens once.
  static const Make real = reinterpret_cast<Make>(dlsym(RTLD_NEXT, "newlocale"));
  return real(mask, name, base);
}

namespace zorv {
namespace {

// Random text from pieces that numbers are made of, and some that are not.
std::vector<std::string> generated_texts() {
  static const char* const kPieces[] = {"0", "1", "7", "9", "42", "65535", "99999999999999999999", "-", "+", " ", "\t",
                                        "\n", ".", "x", "X", "e", "E", "p", "inf", "nan", "a", "f", "z", "0x", "1e999",
                                        "1e-999", "1920x1080"};
  // The fixed seed gives the same texts on every call, so a failure repeats and every reader faces
  // the same input.
  std::mt19937 rng(12345);
  // These cases don't depend on the random draw. 4294967296 is 2^32 and 18446744073709551616 is
  // 2^64, each one past the largest unsigned value of its width.
  std::vector<std::string> out = {"", " ", "+1920x1080", "\n1920x1080", "0x0.4", "0x1p-2", "-0", "infinity", "nan(12)",
                                  "4294967296", "-4294967297", "18446744073709551616"};
  for (int i = 0; i < 20000; ++i) {
    std::string s;
    const int n = 1 + static_cast<int>(rng() % 6);
    for (int k = 0; k < n; ++k) s += kPieces[rng() % std::size(kPieces)];
    out.push_back(s);
  }
  return out;
}

// Each text is also read as a view into a longer buffer whose next
// characters would continue the number: the reader must stop at the view's
// end.
template <typename T, typename Ours, typename Theirs>
void compare(Ours ours, Theirs theirs) {
  for (const std::string& s : generated_texts()) {
    errno = 0;
    char* end = nullptr;
    const T expected = theirs(s.c_str(), &end);
    // Taken before the inner loop, which overwrites errno.
    const bool erange = errno == ERANGE;
    const std::size_t used = static_cast<std::size_t>(end - s.c_str());
    // For "42" the buffer holds "4212e3" and the view covers the first two characters. An integer
    // reader running past the view would return 4212 with four characters used instead of 42 with
    // two.
    const std::string longer = s + "12e3";
    for (const std::string_view text : {std::string_view(s), std::string_view(longer).substr(0, s.size())}) {
      // A nonzero marker that is not ERANGE shows both a reader that clears errno and one that
      // leaves its own range error there.
      errno = EINTR;
      const NumberRead<T> got = ours(text);
      ASSERT_EQ(errno, EINTR) << "errno is the caller's";
      ASSERT_EQ(got.used, used) << '"' << s << '"';
      if constexpr (std::is_floating_point_v<T>) {
        // NaN never equals itself, and its sign and payload bits are not compared. Other values
        // are compared byte by byte, because == would let -0 pass for 0.
        if (std::isnan(expected)) {
          ASSERT_TRUE(std::isnan(got.value)) << '"' << s << '"';
        } else {
          ASSERT_EQ(std::memcmp(&got.value, &expected, sizeof(T)), 0) << '"' << s << '"' << got.value << " " << expected;
        }
      } else {
        ASSERT_EQ(got.value, expected) << '"' << s << '"';
      }
      // The flag must stay false when no number was read, whatever errno the C function left.
      ASSERT_EQ(got.out_of_range, used > 0 && erange) << '"' << s << '"';
    }
  }
}

TEST(Numbers, StrtoulAsTheCLibrary) {
  // Base 0 lets the prefix choose: "0x" means hexadecimal and a leading 0 octal, so "042" reads as
  // 34.
  for (const int base : {10, 16, 0}) {
    SCOPED_TRACE(base);
    compare<unsigned long>([base](std::string_view t) { return c_strtoul(t, base); },
                           [base](const char* s, char** e) { return std::strtoul(s, e, base); });
  }
}

TEST(Numbers, StrtolAsTheCLibrary) {
  for (const int base : {10, 16, 0}) {
    SCOPED_TRACE(base);
    compare<long>([base](std::string_view t) { return c_strtol(t, base); },
                  [base](const char* s, char** e) { return std::strtol(s, e, base); });
  }
}

TEST(Numbers, StrtodAsTheCLibrary) {
  compare<double>([](std::string_view t) { return c_strtod(t); }, [](const char* s, char** e) { return std::strtod(s, e); });
}

TEST(Numbers, StrtofAsTheCLibrary) {
  compare<float>([](std::string_view t) { return c_strtof(t); }, [](const char* s, char** e) { return std::strtof(s, e); });
  // The digit after the point counts sixteenths: 4/16 is 0.25.
  EXPECT_EQ(c_strtof("0x0.4").value, 0.25f);
}

TEST(Numbers, ScanSizeAsTheCLibrary) {
  auto fits = [](long long v) { return v >= INT_MIN && v <= INT_MAX; };
  for (const std::string& s : generated_texts()) {
    // "%d" has no defined value for a number that does not fit an int;
    // "%lld" tells where that happens, and the reader stops there.
    long long lw = 0, lh = 0;
    const int nll = std::sscanf(s.c_str(), "%lldx%lld", &lw, &lh);
    // The first number that is missing or does not fit ends the count: "4294967296x10" wants 0 and
    // "42x4294967296" wants 1. Empty text makes sscanf return EOF, which is negative and also
    // becomes 0.
    const int want = nll < 1 || !fits(lw) ? 0 : nll < 2 || !fits(lh) ? 1 : 2;
    int sw = 0, sh = 0;
    // Equality means every number converted also fits an int, so "%d" is defined for this text.
    if (want == nll) {
      ASSERT_EQ(std::sscanf(s.c_str(), "%dx%d", &sw, &sh), want) << '"' << s << '"';
    }
    // The marker -7 shows which outputs were written: "42xa" must give 42 and leave the second at
    // -7.
    int cw = -7, ch = -7;
    ASSERT_EQ(c_scan_size_values(s, cw, ch), want) << '"' << s << '"';
    ASSERT_EQ(cw, want >= 1 ? lw : -7) << '"' << s << '"';
    ASSERT_EQ(ch, want == 2 ? lh : -7) << '"' << s << '"';
    int w = -7, h = -7;
    // This form is all or nothing: for "42xa" it returns false and w keeps its -7, although the
    // first number was readable.
    ASSERT_EQ(c_scan_size(s, w, h), want == 2) << '"' << s << '"';
    ASSERT_EQ(w, want == 2 ? lw : -7) << '"' << s << '"';
  }
  int w = 0, h = 0;
  EXPECT_TRUE(c_scan_size("+1920x1080", w, h));
  EXPECT_EQ(w, 1920);
  // Blanks are skipped before each number but not before the "x", which is why "1920 x1080" fails
  // below.
  EXPECT_TRUE(c_scan_size("\n1280x -720", w, h));
  EXPECT_EQ(h, -720);
  EXPECT_FALSE(c_scan_size("1920 x1080", w, h));
  // 2^32 cut to 32 bits would be 0, so this catches a reader that wraps instead of refusing.
  EXPECT_FALSE(c_scan_size("4294967296x10", w, h));
  // The view ends before the second number's continuation.
  const std::string_view cut = std::string_view("640x4809").substr(0, 7);
  // The view is "640x480"; reading on to the 9 would give 4809.
  EXPECT_TRUE(c_scan_size(cut, w, h));
  EXPECT_EQ(h, 480);
}

// The readers again, in a child whose "C" locale cannot be made: they read
// as the plain C functions do.
TEST(Numbers, ReadAsTheCLibraryWhenNoLocaleCanBeMade) {
  // The child has the variable set, so this stops it from starting a child of its own, even if the
  // filter were to let this test through.
  if (std::getenv("ZORV_TEST_NO_NEWLOCALE") != nullptr) GTEST_SKIP() << "already the child";
  // Checks first that the replacement above is the one being called; otherwise the child could
  // pass with a working locale and prove nothing. The variable is unset again so later tests in
  // this process are unaffected.
  setenv("ZORV_TEST_NO_NEWLOCALE", "1", 1);
  const locale_t none = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  unsetenv("ZORV_TEST_NO_NEWLOCALE");
  ASSERT_EQ(none, static_cast<locale_t>(nullptr)) << "newlocale is not the test's";

  // On Linux this link names the running executable, so the child runs the same tests from the
  // same build.
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string cmd = "ZORV_TEST_NO_NEWLOCALE=1 '" + exe +
                          "' '--gtest_filter=Numbers.*:-Numbers.ReadAsTheCLibraryWhenNoLocaleCanBeMade' 2>&1";
  FILE* child = popen(cmd.c_str(), "r");
  ASSERT_NE(child, nullptr);
  std::string output;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, child)) > 0) output.append(buf, n);
  // The pipe is read to its end first, so the child cannot block on a full one. The result is a
  // wait status, not an exit code, hence the macros below.
  const int status = pclose(child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << ":\n" << output;
  EXPECT_NE(output.find("[  PASSED  ]"), std::string::npos) << output;
  // Skipped tests do not make the exit status nonzero, so they are looked for in the output.
  EXPECT_EQ(output.find("[  SKIPPED ]"), std::string::npos) << output;
}

// Both bounds are inclusive: 10 passes in 0..10 and 11 does not. The last rows sit at the edges of
// long long, where the magnitude of the minimum, 2^63, does not itself fit the type.
TEST(Numbers, ReadIntegerTakesOnlyWholeDecimalText) {
  struct Case {
    const char* text;
    long long min, max;
    std::optional<long long> want;
  };
  const Case cases[] = {
      {"0", 0, 10, 0},
      {"10", 0, 10, 10},
      {"-3", -5, 5, -3},
      {"11", 0, 10, std::nullopt},
      {"-6", -5, 5, std::nullopt},
      {"", 0, 10, std::nullopt},
      {"+1", 0, 10, std::nullopt},
      {" 1", 0, 10, std::nullopt},
      {"1 ", 0, 10, std::nullopt},
      {"0x1", 0, 10, std::nullopt},
      {"1.0", 0, 10, std::nullopt},
      {"-", 0, 10, std::nullopt},
      {"9223372036854775807", LLONG_MIN, LLONG_MAX, LLONG_MAX},
      {"9223372036854775808", LLONG_MIN, LLONG_MAX, std::nullopt},
      {"-9223372036854775808", LLONG_MIN, LLONG_MAX, LLONG_MIN},
  };
  for (const Case& c : cases) EXPECT_EQ(read_integer(c.text, c.min, c.max), c.want) << '"' << c.text << '"';
  // Reading past the view would give 123, which is over the maximum of 100, and so no value
  // instead of 12.
  EXPECT_EQ(read_integer(std::string_view("123").substr(0, 2), 0, 100), 12);
}

}  // namespace
}  // namespace zorv
