// Text replacement and text trace on the game's text lookup.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "game/hooks.h"
#include "game/text_internal.h"
#include "hook_test.h"

namespace {

using zorv::bench::Guest;
using zorv::test::call;
using zorv::test::expect_in_child;
using zorv::test::fresh_guest;
using zorv::test::hooked;

// Guest address of the lookup. A hook sits on this slot once set_text or register_text_trace has
// run, and the tests read it through hooked(kLookup).
constexpr std::uint32_t kLookup = 0x02141DE0u;
constexpr std::uint32_t kSite = 0x026508C4u;

// The game's text lookup answers every fetch with the text "game".
struct Lookup {
  // Declaration order matters here: game_text is allocated through g, and the constructor hands
  // game_text on, so g has to be initialised first.
  Guest& g = fresh_guest();
  std::uint32_t game_text = g.text("game");
  Lookup() { zorv::bench::program(kLookup, zorv::bench::returns(game_text)); }
  // Fetches (group, index) from the call site; r3 as the game receives it.
  std::uint32_t fetch(std::uint32_t group, std::uint32_t index, std::uint32_t site = 0x02000100u) {
    // Works on its own copy of the guest context. Group and index go in through gpr[4] and gpr[5],
    // and gpr[3] is read after the call, so it holds the replacement's address when one applied
    // and the game's own otherwise.
    zorv::ppc::Context c = g.context();
    c.gpr[4] = group;
    c.gpr[5] = index;
    call(c, kLookup, site);
    return c.gpr[3];
  }
  std::string text(std::uint32_t group, std::uint32_t index, std::uint32_t site = 0x02000100u) {
    return g.read_text(fetch(group, index, site));
  }
};

// Blanks before a number are accepted, but a blank before the dash refuses the value. A group that
// is missing or not a number after the colon leaves the range valid for every group. Numbers wrap
// at 32 bits: 4294967297 is 2^32 + 1 and reads as 1, and the reversed range 5 to 1 that results is
// still returned.
TEST(TraceRange, ReadAsFirstDashLastColonGroup) {
  struct Case {
    const char* value;
    bool read;
    std::uint32_t first, last;
    bool one_group;
    std::uint32_t group;
  } cases[] = {
      {"380-400", true, 380, 400, false, 0}, {"380-400:46", true, 380, 400, true, 46},
      {"380-400:", true, 380, 400, false, 0}, {"380-400:x", true, 380, 400, false, 0},
      {" 380- 400", true, 380, 400, false, 0}, {"5-4294967297", true, 5, 1, false, 0},
      {"380", false, 0, 0, false, 0},         {"380-", false, 0, 0, false, 0},
      {"380 -400", false, 0, 0, false, 0},    {"a-b", false, 0, 0, false, 0},
      {"", false, 0, 0, false, 0},            {nullptr, false, 0, 0, false, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.value ? k.value : "(unset)");
    const auto r = zorv::game::parse_trace_range(k.value);
    // Must be the fatal ASSERT: the lines below dereference r, and a row that was wrongly refused
    // has nothing to dereference.
    ASSERT_EQ(r.has_value(), k.read);
    if (!r) continue;
    EXPECT_EQ(r->first, k.first);
    EXPECT_EQ(r->last, k.last);
    EXPECT_EQ(r->one_group, k.one_group);
    // Without one_group the 0 in the table is only a filler, so the parser's group is left
    // unchecked.
    if (k.one_group) {
      EXPECT_EQ(r->group, k.group);
    }
  }
}

TEST(TextReplacement, CallSiteTextWinsOverTheAnySiteText) {
  expect_in_child([] {
    Lookup l;
    EXPECT_FALSE(hooked(kLookup)) << "installed on first need";
    zorv::game::set_text(46, 386, "Item sets");
    EXPECT_TRUE(hooked(kLookup));
    // Index 180 gets a text for kSite alone, index 181 one for any site and one for kSite. The
    // pair separates falling back to the game's text from falling back to the any-site text.
    zorv::game::set_text(47, 180, "Save your pouch", kSite);
    zorv::game::set_text(47, 181, "any site");
    zorv::game::set_text(47, 181, "this site", kSite);

    EXPECT_EQ(l.text(46, 386), "Item sets");
    EXPECT_EQ(l.text(46, 386, kSite), "Item sets");
    EXPECT_EQ(l.text(47, 180, kSite), "Save your pouch");
    EXPECT_EQ(l.text(47, 180), "game") << "no any-site text: the game's stands";
    EXPECT_EQ(l.text(47, 181, kSite), "this site");
    EXPECT_EQ(l.text(47, 181, 0x02000200u), "any site");
    EXPECT_EQ(l.text(46, 387), "game");
    // Seven fetches were made above. Five returned a replacement, yet the game's function counted
    // all seven, so the hook calls through before it decides the final answer.
    EXPECT_EQ(zorv::bench::count(kLookup), 7u) << "the game's lookup runs every time";

    // The game receives the bytes unchanged.
    const std::string odd = "A\x01\xE9 z\x7F";
    // Bytes outside printable ASCII must come through as they are. The dots that stand for such
    // bytes in the trace belong to its printed preview and never reach the game.
    zorv::game::set_text(46, 390, odd);
    EXPECT_EQ(l.text(46, 390), odd);
  });
}

TEST(TextReplacement, BlocksReusedWhileTheTextFits) {
  expect_in_child([] {
    Lookup l;
    zorv::core::GuestMemory& memory = l.g.memory();
    zorv::game::set_text(46, 386, "short text");
    // Site 0 is the key of a text set without a call site. A guest address of 0 means that no
    // block has been allocated yet.
    EXPECT_EQ(zorv::game::text_block(46, 386, 0).guest, 0u) << "copied on the first fetch";
    const std::uint32_t before = memory.hle_cursor.load();
    const std::uint32_t first = l.fetch(46, 386);
    const zorv::game::TextBlock small = zorv::game::text_block(46, 386, 0);
    EXPECT_EQ(small.guest, first);
    // The text needs 11 bytes with its terminator but gets 160, which leaves room for later,
    // longer texts at the same address.
    EXPECT_EQ(small.capacity, 160u);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(l.fetch(46, 386), first);
    // The cursor only moves when guest memory is handed out. Six fetches may cost one block plus
    // up to three bytes, enough to round up to a multiple of four.
    EXPECT_LE(memory.hle_cursor.load() - before, 160u + 3) << "one block for many fetches";

    zorv::game::set_text(46, 386, std::string(200, 'x'));
    const std::uint32_t second = l.fetch(46, 386);
    EXPECT_NE(second, first);
    // 200 characters and the terminator exceed the 160 bytes of the first block, so a new block of
    // exactly 201 is taken and the address changes.
    EXPECT_EQ(zorv::game::text_block(46, 386, 0).capacity, 201u);
    EXPECT_EQ(l.g.read_text(second), std::string(200, 'x'));

    // A shorter text stays in the larger block and the capacity does not shrink. An address the
    // game kept from the fetch before therefore shows the new text.
    zorv::game::set_text(46, 386, "back");
    EXPECT_EQ(l.fetch(46, 386), second);
    EXPECT_EQ(zorv::game::text_block(46, 386, 0).capacity, 201u);
    EXPECT_EQ(l.text(46, 386), "back");
  });
}

TEST(TextReplacement, FullHostObjectAreaEndsTheLookupWithItsError) {
  expect_in_child([] {
    Lookup l;
    zorv::game::set_text(46, 386, "needs a block");
    // Set after set_text, which only stores the text. The 64 bytes left cannot hold a 160-byte
    // block, so the error has to come out of the fetch, through the hook.
    l.g.memory().hle_cursor = zorv::core::GuestMemory::kHleEnd - 64;
    try {
      l.fetch(46, 386);
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "HLE guest object area exhausted");
    }
    // The mutex was released on the way out.
    zorv::game::set_text(46, 387, "next");
  });
}

TEST(TextTrace, DistinctTextsOfTheRangePrintedOnce) {
  expect_in_child({{"ZORV_TRACE_TEXT", "380-400:46"}}, [] {
    Lookup l;
    zorv::bench::CaptureStdout out;
    zorv::game::register_text_trace();
    EXPECT_TRUE(hooked(kLookup));
    // take() also empties the capture, so the comparison at the end sees only the lines printed
    // after this one.
    EXPECT_EQ(out.take(), "text trace: indices 380-400 (one group)\n");
    // The trace shows what the game finally receives, the replacement included. The bytes 0x01 and
    // 0xC3 are each printed as a dot.
    zorv::game::set_text(46, 386, std::string("Set\x01\xC3 A"));
    l.fetch(46, 386, 0x02100000u);
    // Same site, group, index and text as the line before, so nothing is printed. Indices 380 and
    // 400 below are printed and 379 and 401 are not: both ends belong to the range.
    l.fetch(46, 386, 0x02100000u);
    l.fetch(46, 380, 0x02100000u);
    l.fetch(46, 386, 0x02100004u);  // another call site is another key
    l.fetch(47, 386, 0x02100000u);  // another group
    l.fetch(46, 379, 0x02100000u);
    l.fetch(46, 401, 0x02100000u);
    // A lookup that answers with address 0 is still traced, as an empty text.
    zorv::bench::program(kLookup, zorv::bench::returns(0));
    l.fetch(46, 399, 0x02100000u);
    // 70 characters go in and 60 are expected in the line: the preview is cut at that length.
    zorv::bench::program(kLookup, zorv::bench::returns(l.g.text(std::string(70, 'y'))));
    l.fetch(46, 400, 0x02100000u);
    EXPECT_EQ(out.take(),
              "text: group 0x2E index 386 from 0x02100000: \"Set.. A\"\n"
              "text: group 0x2E index 380 from 0x02100000: \"game\"\n"
              "text: group 0x2E index 386 from 0x02100004: \"Set.. A\"\n"
              "text: group 0x2E index 399 from 0x02100000: \"\"\n"
              "text: group 0x2E index 400 from 0x02100000: \"" +
                  std::string(60, 'y') + "\"\n");
  });
}

TEST(TextTrace, EveryGroupWithoutAGroupAndNothingForOneNumber) {
  expect_in_child({{"ZORV_TRACE_TEXT", "380-400"}}, [] {
    Lookup l;
    zorv::bench::CaptureStdout out;
    zorv::game::register_text_trace();
    l.fetch(3, 380, 0x02100000u);
    l.fetch(47, 400, 0x02100000u);
    EXPECT_EQ(out.take(),
              "text trace: indices 380-400\n"
              "text: group 0x03 index 380 from 0x02100000: \"game\"\n"
              "text: group 0x2F index 400 from 0x02100000: \"game\"\n");
  });
  // The cast keeps both list elements of type const char*; a bare nullptr would have a type of its
  // own and the loop's list could not be deduced. Neither value is a range, so the slot stays free
  // and nothing is printed.
  for (const char* value : {"380", static_cast<const char*>(nullptr)}) {
    expect_in_child({{"ZORV_TRACE_TEXT", value}}, [] {
      zorv::bench::CaptureStdout out;
      zorv::game::register_text_trace();
      EXPECT_FALSE(hooked(kLookup));
      EXPECT_EQ(out.take(), "");
    });
  }
}

TEST(TextTrace, PreviewStopsAtUncommittedMemory) {
  Guest& g = fresh_guest();
  // A text that runs into the end of the object area.
  const std::uint32_t at = zorv::bench::kObjectEnd - 3;
  g.put8(at, 'a');
  g.put8(at + 1, 'b');
  g.put8(at + 2, 'c');
  EXPECT_EQ(zorv::game::text_preview(g.base(), at), "abc");
  EXPECT_EQ(zorv::game::text_preview(g.base(), 0x50000000u), "");
  EXPECT_EQ(zorv::game::text_preview(g.base(), 0), "");
}

}  // namespace
