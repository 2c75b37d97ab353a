// zlib decoder: header rules, each block type, the error cases of hand-made
// streams, the output limit, and round trips against system zlib.
#include <gtest/gtest.h>
#include <zlib.h>

#include <sys/resource.h>

#include <array>
#include <fstream>
#include <random>
#include <thread>

#include "core/zlib.h"
#include "tests/support/rpx_writer.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using zorv::recomp::zlib_inflate;
using zorv::support::Deflate;
using zorv::support::zlib_compress;

bool inflate(const Bytes& in, Bytes& out, std::size_t limit = SIZE_MAX) {
  return zlib_inflate(in.data(), in.size(), out, limit);
}

// Writes deflate bits least-significant first; Huffman codes most-significant first.
struct BitWriter {
  Bytes out;
  std::uint32_t buf = 0;
  int cnt = 0;
  void put(std::uint32_t v, int n) {
    for (int i = 0; i < n; ++i) {
      buf |= ((v >> i) & 1u) << cnt;
      if (++cnt == 8) {
        out.push_back(static_cast<std::uint8_t>(buf));
        buf = 0;
        cnt = 0;
      }
    }
  }
  void code(std::uint32_t c, int len) {
    for (int i = len - 1; i >= 0; --i) put((c >> i) & 1u, 1);
  }
  void flush() {
    if (cnt) put(0, 8 - cnt);
  }
};

// Canonical codes of a list of code lengths (RFC 1951 section 3.2.2).
std::vector<std::uint32_t> canonical(const std::vector<int>& lengths) {
  std::array<int, 16> count{};
  for (int l : lengths) count[l]++;
  count[0] = 0;
  std::array<std::uint32_t, 16> next{};
  std::uint32_t code = 0;
  for (int b = 1; b < 16; ++b) {
    code = (code + count[b - 1]) << 1;
    next[b] = code;
  }
  std::vector<std::uint32_t> codes(lengths.size());
  for (std::size_t s = 0; s < lengths.size(); ++s)
    if (lengths[s]) codes[s] = next[lengths[s]]++;
  return codes;
}

struct Code {
  std::vector<int> len;
  std::vector<std::uint32_t> code;
  explicit Code(std::vector<int> l) : len(std::move(l)), code(canonical(len)) {}
  void emit(BitWriter& w, int sym) const { w.code(code[sym], len[sym]); }
};

Code fixed_lit() {
  std::vector<int> l(288);
  for (int s = 0; s < 288; ++s) l[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
  return Code(l);
}
Code fixed_dist() { return Code(std::vector<int>(30, 5)); }

// A dynamic block header whose code-length code gives every one of the 19
// symbols 5 bits, so that code-length symbol s is the 5-bit code s.
void dynamic_header(BitWriter& w, const std::vector<int>& lit, const std::vector<int>& dist, bool last = true) {
  w.put(last ? 1 : 0, 1);
  w.put(2, 2);
  w.put(static_cast<std::uint32_t>(lit.size() - 257), 5);
  w.put(static_cast<std::uint32_t>(dist.size() - 1), 5);
  w.put(15, 4);
  for (int i = 0; i < 19; ++i) w.put(5, 3);
  for (int l : lit) w.code(static_cast<std::uint32_t>(l), 5);
  for (int l : dist) w.code(static_cast<std::uint32_t>(l), 5);
}

// Wraps deflate bits in a zlib header and the Adler-32 of `expect`.
Bytes wrap(BitWriter& w, const Bytes& expect) {
  w.flush();
  Bytes s(w.out.size() + 2);
  s[0] = 0x78;
  s[1] = 0x9C;
  std::copy(w.out.begin(), w.out.end(), s.begin() + 2);
  uLong a = adler32(adler32(0L, Z_NULL, 0), expect.data(), static_cast<uInt>(expect.size()));
  for (int i = 3; i >= 0; --i) s.push_back(static_cast<std::uint8_t>(a >> (8 * i)));
  return s;
}

// Emits a length/distance pair with the fixed codes (length 3..10 or 258 only).
void fixed_match(BitWriter& w, int length, int distance) {
  static const Code lit = fixed_lit();
  static const Code dist = fixed_dist();
  lit.emit(w, length == 258 ? 285 : 254 + length);
  // Distances 1..4 have codes 0..3 without extra bits; 5..8 codes 4, 5 with 1 bit.
  if (distance <= 4) {
    dist.emit(w, distance - 1);
  } else {
    int d = distance - 5;
    dist.emit(w, 4 + d / 2);
    w.put(static_cast<std::uint32_t>(d % 2), 1);
  }
}

const Bytes kEmptyStored = {0x78, 0x01, 0x01, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x01};

TEST(ZlibInflate, HeaderRules) {
  // A window size of 15 in the high four bits: FLG chosen to make the header a multiple of 31.
  Bytes window15 = kEmptyStored;
  window15[0] = 0xF8;
  window15[1] = static_cast<std::uint8_t>(31 - ((0xF8 << 8) % 31));
  Bytes bad_method = kEmptyStored;
  bad_method[0] = 0x77;
  Bytes not31 = kEmptyStored;
  not31[1] = 0x02;
  Bytes dict = kEmptyStored;
  dict[1] = 0x20;
  dict[1] = static_cast<std::uint8_t>(0x20 + (31 - ((0x7820) % 31)) % 31);
  ASSERT_EQ(((0x78 << 8) | dict[1]) % 31, 0);
  ASSERT_TRUE(dict[1] & 0x20);

  struct Case {
    const char* what;
    Bytes stream;
    bool ok;
  } cases[] = {
      {"empty stored block", kEmptyStored, true},
      {"window size 15", window15, true},
      {"5 bytes", Bytes(kEmptyStored.begin(), kEmptyStored.begin() + 5), false},
      {"method not 8", bad_method, false},
      {"header not a multiple of 31", not31, false},
      {"preset dictionary", dict, false},
  };
  for (const Case& c : cases) {
    Bytes out = {1, 2, 3};
    EXPECT_EQ(inflate(c.stream, out), c.ok) << c.what;
    if (c.ok) {
      EXPECT_EQ(out, (Bytes{1, 2, 3})) << c.what;
    }
  }
}

TEST(ZlibInflate, StoredBlockChecks) {
  Bytes nlen = kEmptyStored;
  nlen[5] = 0xFE;
  Bytes out;
  EXPECT_FALSE(inflate(nlen, out));

  // LEN 5 with only 4 bytes (and no room for the checksum) after it.
  Bytes past = {0x78, 0x01, 0x01, 0x05, 0x00, 0xFA, 0xFF, 'a', 'b', 'c', 'd'};
  EXPECT_FALSE(inflate(past, out));

  Bytes two = zlib_compress(Bytes{'h', 'e', 'l', 'l', 'o'}, Deflate::Stored, 2);
  out.clear();
  EXPECT_TRUE(inflate(two, out));
  EXPECT_EQ(out, (Bytes{'h', 'e', 'l', 'l', 'o'}));
}

TEST(ZlibInflate, DynamicBlockErrors) {
  auto header_only = [](std::uint32_t hlit, std::uint32_t hdist) {
    BitWriter w;
    w.put(1, 1);
    w.put(2, 2);
    w.put(hlit, 5);
    w.put(hdist, 5);
    w.put(15, 4);
    for (int i = 0; i < 19; ++i) w.put(5, 3);
    // Lengths of an empty block (only symbol 256 has a code), so that the
    // count is the stream's only fault.
    for (std::uint32_t i = 0; i < hlit + 257 + hdist + 1; ++i) w.code(i == 256 ? 1 : 0, 5);
    w.code(0, 1);
    return wrap(w, {});
  };
  {
    Bytes out;
    EXPECT_TRUE(inflate(header_only(29, 29), out)) << "HLIT 29 and HDIST 29 are the largest";
  }
  Bytes out;
  EXPECT_FALSE(inflate(header_only(30, 0), out)) << "HLIT 30";
  EXPECT_FALSE(inflate(header_only(0, 30), out)) << "HDIST 30";

  {  // code-length symbol 16 with no previous length
    BitWriter w;
    w.put(1, 1);
    w.put(2, 2);
    w.put(0, 5);
    w.put(0, 5);
    w.put(15, 4);
    for (int i = 0; i < 19; ++i) w.put(5, 3);
    w.code(16, 5);
    w.put(0, 2);
    // The rest would be a valid empty block were the repeat taken as zeros.
    for (int i = 3; i < 256; ++i) w.code(0, 5);
    w.code(1, 5);  // symbol 256: length 1
    w.code(0, 5);  // one distance length 0
    w.code(0, 1);  // end of block
    EXPECT_FALSE(inflate(wrap(w, {}), out)) << "repeat first";
  }
  {  // a repeat that passes the total
    std::vector<int> lit(257, 0);
    BitWriter w;
    w.put(1, 1);
    w.put(2, 2);
    w.put(0, 5);
    w.put(0, 5);
    w.put(15, 4);
    for (int i = 0; i < 19; ++i) w.put(5, 3);
    for (int i = 0; i < 2; ++i) {
      w.code(18, 5);
      w.put(127, 7);  // 138 zeros each: 276 > 258
    }
    EXPECT_FALSE(inflate(wrap(w, {}), out)) << "repeat past total";
  }
  {  // symbol 256 without a code
    std::vector<int> lit(257, 0);
    lit['a'] = 1;
    lit['b'] = 1;
    BitWriter w;
    dynamic_header(w, lit, {0});
    Code c(lit);
    c.emit(w, 'a');
    EXPECT_FALSE(inflate(wrap(w, {'a'}), out)) << "no end-of-block code";
  }
  {  // over-subscribed literal/length code
    std::vector<int> lit(257, 0);
    lit['a'] = 1;
    lit['b'] = 1;
    lit[256] = 1;
    BitWriter w;
    dynamic_header(w, lit, {0});
    w.put(0, 16);
    EXPECT_FALSE(inflate(wrap(w, {}), out)) << "over-subscribed";
  }
}

TEST(ZlibInflate, IncompleteCodeDecodesUsedSymbolsOnly) {
  std::vector<int> lit(257, 0);
  lit['a'] = 2;
  lit[256] = 2;  // codes 00 and 01; 10 and 11 unassigned
  Code c(lit);
  {
    BitWriter w;
    dynamic_header(w, lit, {0});
    c.emit(w, 'a');
    c.emit(w, 'a');
    c.emit(w, 256);
    Bytes out;
    EXPECT_TRUE(inflate(wrap(w, {'a', 'a'}), out));
    EXPECT_EQ(out, (Bytes{'a', 'a'}));
  }
  {
    BitWriter w;
    dynamic_header(w, lit, {0});
    c.emit(w, 'a');
    w.code(3, 2);  // unassigned
    w.put(0, 16);
    Bytes out;
    EXPECT_FALSE(inflate(wrap(w, {'a'}), out));
  }
}

// Codes of every length from 1 to 15 bits, for literals and distances: the
// short ones decode from the first bits alone, the long ones need the bits
// past them too. Without the second length-15 symbol the code is incomplete
// and its missing pattern fails.
TEST(ZlibInflate, CodesOfEveryLengthUpToFifteenBits) {
  std::vector<int> lit(258, 0);
  for (int k = 1; k <= 14; ++k) lit['a' + k - 1] = k;
  lit[256] = 15;
  lit[257] = 15;  // a match of length 3
  std::vector<int> dist(16, 0);
  for (int k = 0; k <= 13; ++k) dist[k] = k + 1;
  dist[14] = 15;  // distances 129..192, 6 extra bits
  dist[15] = 15;  // distances 193..256, 6 extra bits
  const Code lc(lit);
  const Code dc(dist);

  BitWriter w;
  dynamic_header(w, lit, dist);
  Bytes expect;
  for (int round = 0; round < 15; ++round) {
    for (int k = 0; k < 14; ++k) {
      lc.emit(w, 'a' + k);
      expect.push_back(static_cast<std::uint8_t>('a' + k));
    }
  }
  auto match = [&](int dsym, int extra, int distance) {
    lc.emit(w, 257);
    dc.emit(w, dsym);
    w.put(static_cast<std::uint32_t>(extra), 6);
    for (int i = 0; i < 3; ++i) expect.push_back(expect[expect.size() - static_cast<std::size_t>(distance)]);
  };
  match(14, 0, 129);
  match(15, 5, 198);
  match(14, 63, 192);
  lc.emit(w, 256);
  Bytes out;
  ASSERT_TRUE(inflate(wrap(w, expect), out));
  EXPECT_EQ(out, expect);

  lit[257] = 0;
  const Code incomplete(lit);
  BitWriter bad;
  dynamic_header(bad, lit, dist);
  incomplete.emit(bad, 'n');
  bad.code(0x7FFF, 15);  // the pattern symbol 257 had
  bad.put(0, 16);
  out.clear();
  EXPECT_FALSE(inflate(wrap(bad, {'n'}), out));
}

TEST(ZlibInflate, MatchDistances) {
  const Code lit = fixed_lit();
  auto stream = [&](int distance, int length) {
    BitWriter w;
    w.put(1, 1);
    w.put(1, 2);
    lit.emit(w, 'a');
    lit.emit(w, 'b');
    fixed_match(w, length, distance);
    lit.emit(w, 256);
    Bytes expect = {'a', 'b'};
    for (int i = 0; i < length && static_cast<std::size_t>(distance) <= expect.size(); ++i) {
      const std::uint8_t b = expect[expect.size() - static_cast<std::size_t>(distance)];
      expect.push_back(b);
    }
    return std::make_pair(wrap(w, expect), expect);
  };

  auto [at_start, expect] = stream(2, 3);
  Bytes out;
  EXPECT_TRUE(inflate(at_start, out));
  EXPECT_EQ(out, (Bytes{'a', 'b', 'a', 'b', 'a'}));

  // One byte further reaches before this call's output, even when the vector held bytes.
  auto [too_far, unused] = stream(3, 3);
  Bytes prior = {'x', 'y', 'z'};
  EXPECT_FALSE(inflate(too_far, prior));

  auto [run, run_expect] = stream(1, 258);
  out.clear();
  EXPECT_TRUE(inflate(run, out));
  ASSERT_EQ(out.size(), 260u);
  EXPECT_EQ(out, run_expect);
  EXPECT_EQ(std::count(out.begin() + 1, out.end(), 'b'), 259);
}

TEST(ZlibInflate, InvalidSymbols) {
  const Code lit = fixed_lit();
  const Code dist = fixed_dist();
  Bytes out;
  {  // length symbol 286
    BitWriter w;
    w.put(1, 1);
    w.put(1, 2);
    lit.emit(w, 'a');
    lit.emit(w, 286);
    w.put(0, 16);
    EXPECT_FALSE(inflate(wrap(w, {'a'}), out));
  }
  {  // distance symbol 30
    BitWriter w;
    w.put(1, 1);
    w.put(1, 2);
    lit.emit(w, 'a');
    lit.emit(w, 257);
    dist.emit(w, 29);  // the table has it; what follows is symbol 30 in the next test
    w.put(0, 13);
    lit.emit(w, 256);
    EXPECT_FALSE(inflate(wrap(w, {'a'}), out)) << "distance beyond output";
  }
  {
    BitWriter w;
    w.put(1, 1);
    w.put(1, 2);
    lit.emit(w, 'a');
    lit.emit(w, 257);
    w.code(30, 5);
    lit.emit(w, 256);
    EXPECT_FALSE(inflate(wrap(w, {'a'}), out)) << "distance symbol 30";
  }
  {  // reserved block type 3
    BitWriter w;
    w.put(1, 1);
    w.put(3, 2);
    EXPECT_FALSE(inflate(wrap(w, {}), out));
  }
}

TEST(ZlibInflate, Trailer) {
  const Bytes text = {'t', 'r', 'a', 'i', 'l', 'e', 'r', ' ', 't', 'e', 's', 't'};
  const Bytes good = zlib_compress(text, Deflate::Fixed);
  Bytes out;
  ASSERT_TRUE(inflate(good, out));
  EXPECT_EQ(out, text);

  Bytes no_sum(good.begin(), good.end() - 4);
  out.clear();
  EXPECT_FALSE(inflate(no_sum, out));

  Bytes extra = good;
  extra.insert(extra.end(), {0xDE, 0xAD, 0xBE, 0xEF});
  out.clear();
  EXPECT_TRUE(inflate(extra, out));
  EXPECT_EQ(out, text);

  Bytes wrong = good;
  wrong.back() ^= 1;
  out.clear();
  EXPECT_FALSE(inflate(wrong, out));
  EXPECT_EQ(out, text) << "every byte decoded before the checksum failed";
}

TEST(ZlibInflate, EveryTruncationFails) {
  std::mt19937 rng(7);
  Bytes data(3000);
  for (auto& b : data) b = static_cast<std::uint8_t>("abcdefgh"[rng() % 8]);
  for (Deflate mode : {Deflate::Stored, Deflate::Fixed, Deflate::Dynamic}) {
    const Bytes z = zlib_compress(data, mode, 1000);
    for (std::size_t n = 0; n < z.size(); ++n) {
      Bytes out;
      ASSERT_FALSE(zlib_inflate(z.data(), n, out)) << "prefix " << n;
    }
  }
}

TEST(ZlibInflate, OutputLimit) {
  Bytes data(100000, 'q');
  for (Deflate mode : {Deflate::Stored, Deflate::Fixed, Deflate::Dynamic}) {
    const Bytes z = zlib_compress(data, mode);
    Bytes out = {9};
    EXPECT_TRUE(inflate(z, out, data.size()));
    EXPECT_EQ(out.size(), data.size() + 1);
    out.clear();
    EXPECT_FALSE(inflate(z, out, data.size() - 1));
    EXPECT_LE(out.size(), data.size() - 1) << "stops as soon as the limit is passed";
  }
}

// A stream that asks for more output than memory allows, with no limit
// given: the call returns false instead of letting std::bad_alloc out.
TEST(ZlibInflate, RunningOutOfMemoryFails) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's allocator ends the process on a failed allocation instead of throwing "
                  "std::bad_alloc";
#endif
  // One fixed block: a literal, then matches of 258 bytes at distance 1,
  // about 1 GiB in all.
  BitWriter w;
  w.put(0x78, 8);
  w.put(0x01, 8);
  w.put(1, 1);  // final
  w.put(1, 2);  // fixed codes
  w.code(0x30, 8);  // literal 0
  for (std::uint32_t i = 0; i < (1u << 30) / 258; ++i) {
    w.code(0xC5, 8);  // length symbol 285: 258
    w.code(0, 5);     // distance code 0: 1
  }
  w.code(0, 7);  // end of block
  w.flush();
  for (int i = 0; i < 4; ++i) w.put(0, 8);
  EXPECT_EXIT(
      {
        // Room for the test program and a quarter of the output.
        std::ifstream statm("/proc/self/statm");
        unsigned long long pages = 0;
        statm >> pages;
        rlimit lim{};
        lim.rlim_cur = lim.rlim_max = pages * 4096 + (256ull << 20);
        setrlimit(RLIMIT_AS, &lim);
        Bytes out;
        std::exit(inflate(w.out, out) ? 1 : 0);
      },
      testing::ExitedWithCode(0), "");
}

TEST(ZlibInflate, Adler32MatchesSystemZlib) {
  for (std::size_t n : {0u, 1u, 5551u, 5552u, 5553u, 200000u}) {
    Bytes ff(n, 0xFF);
    uLong want = adler32(adler32(0L, Z_NULL, 0), ff.data(), static_cast<uInt>(n));
    EXPECT_EQ(zorv::recomp::adler32(ff.data(), n), want) << n;
  }
}

// Random data of varying compressibility through each block type (and a
// mix in one stream), decoded here and by system zlib.
TEST(ZlibInflate, RandomRoundTripsAgreeWithSystemZlib) {
  std::mt19937 rng(20261219);
  const Deflate modes[] = {Deflate::Stored, Deflate::Fixed, Deflate::Dynamic, Deflate::Mixed};
  const int first_type[] = {0, 1, 2, 0};
  for (int iter = 0; iter < 60; ++iter) {
    const std::size_t size = iter == 0 ? 0 : rng() % (iter < 40 ? 5000 : 200000);
    const unsigned alphabet = 1 + rng() % (iter % 3 == 0 ? 4 : 255);
    Bytes data(size);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng() % alphabet);
    for (int m = 0; m < 4; ++m) {
      const std::size_t block = 1 + rng() % 70000;
      const Bytes z = zlib_compress(data, modes[m], m == 0 ? std::min<std::size_t>(block, 65535) : block);
      // zlib falls back to stored blocks where they are smaller.
      if (size > 2000 && alphabet < (m == 1 ? 5u : 200u)) {
        EXPECT_EQ((z[2] >> 1) & 3, first_type[m]) << "first block type, mode " << m;
      }
      Bytes system(size + 1);
      uLongf system_len = static_cast<uLongf>(system.size());
      ASSERT_EQ(uncompress(system.data(), &system_len, z.data(), static_cast<uLong>(z.size())), Z_OK);
      system.resize(system_len);
      Bytes ours = {0xAA, 0xBB};
      ASSERT_TRUE(inflate(z, ours)) << "iteration " << iter << " mode " << m << " size " << size;
      ASSERT_EQ(Bytes(ours.begin() + 2, ours.end()), system) << "iteration " << iter << " mode " << m;
      ASSERT_EQ(system, data);
    }
  }
}

TEST(ZlibInflate, ConcurrentCallsShareTheFixedTables) {
  Bytes data(20000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 % 13);
  const Bytes z = zlib_compress(data, Deflate::Fixed);
  std::array<bool, 8> ok{};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      bool all = true;
      for (int i = 0; i < 20; ++i) {
        Bytes out;
        all = all && inflate(z, out) && out == data;
      }
      ok[t] = all;
    });
  }
  for (auto& th : threads) th.join();
  for (bool b : ok) EXPECT_TRUE(b);
}

}  // namespace
