/*
 * Exercises the counted UTF-16 string calls and the UTF-8 conversions, mostly through tables of
 * inputs and expected results. Str wraps a literal as a source, while Buffer gives a destination
 * whose byte limit can be smaller than its array, so that a test can look at the units behind the
 * limit. Lengths in a UNICODE_STRING are bytes, but the fixed wide buffers of the conversions are
 * sized in char16_t units. The pool test compares allocation counts with a baseline taken at its
 * start.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "nt/Pool.h"
#include "nt/UnicodeString.h"
#include "nt/Utf8.h"

namespace {

// A counted string over a fixed buffer of max_bytes, filled with marker
// units so that writes past Length show.
struct Buffer {
  char16_t units[32];
  // Points into this object's own units, so a copied Buffer would still refer to the array of the
  // first one.
  UNICODE_STRING s;
  // max_bytes must stay within the 64 bytes of units. The text goes in through the append call and
  // its status is not looked at: text that does not fit leaves the string empty.
  explicit Buffer(USHORT max_bytes, const char16_t* text = u"") {
    for (char16_t& u : units) u = u'#';
    s.Buffer = units;
    s.MaximumLength = max_bytes;
    // Must be zero before the append, which writes behind the current Length.
    s.Length = 0;
    RtlAppendUnicodeToString(&s, text);
  }
  std::u16string Text() const { return std::u16string(GvView(s)); }
};

// The result points at the caller's text instead of holding a copy, so the text has to outlive it;
// the tests pass literals.
UNICODE_STRING Str(const char16_t* text) {
  UNICODE_STRING s;
  RtlInitUnicodeString(&s, text);
  return s;
}

}  // namespace

TEST(UnicodeString, InitCountsBytes) {
  UNICODE_STRING s = Str(u"\\users");
  // Six units make 12 bytes; MaximumLength adds the two bytes of the terminator.
  EXPECT_EQ(s.Length, 12);
  EXPECT_EQ(s.MaximumLength, 14);
  UNICODE_STRING none = Str(nullptr);
  EXPECT_EQ(none.Length, 0);
  EXPECT_EQ(none.Buffer, nullptr);
}

TEST(UnicodeString, CopyCutsAtMaximumLengthOnWholeCharacters) {
  struct Case {
    const char16_t* source;
    USHORT max_bytes;
    std::u16string expected;
    bool terminated;
  };
  const Case cases[] = {
      {u"abc", 8, u"abc", true},
      {u"abcd", 8, u"abcd", false},     // exactly full: no room for a terminator
      {u"abcdef", 8, u"abcd", false},   // cut
      {u"abcdef", 7, u"abc", false},    // odd maximum: whole units, no room left
      {u"ab\U0001F600", 6, u"ab", true},  // the pair would not fit whole
      {u"ab\U0001F600", 8, u"ab\U0001F600", false},
  };
  for (const Case& c : cases) {
    Buffer dest(c.max_bytes);
    UNICODE_STRING source = Str(c.source);
    RtlCopyUnicodeString(&dest.s, &source);
    EXPECT_EQ(dest.Text(), c.expected);
    // Looks at the unit right behind the copied text. "abc" in 8 bytes leaves room, so units[3] is
    // zero; "abcd" fills them, so units[4] still holds the marker.
    EXPECT_EQ(dest.units[c.expected.size()] == u'\0', c.terminated);
  }
  Buffer dest(16, u"old");
  RtlCopyUnicodeString(&dest.s, nullptr);
  EXPECT_EQ(dest.s.Length, 0);
}

TEST(UnicodeString, AppendThatDoesNotFitChangesNothing) {
  // 16 bytes are 8 units: four are taken here and three by the next append, which leaves one for
  // the terminator at units[7].
  Buffer dest(16, u"\\dir");
  EXPECT_EQ(RtlAppendUnicodeToString(&dest.s, u"\\fi"), STATUS_SUCCESS);
  EXPECT_EQ(dest.Text(), u"\\dir\\fi");
  EXPECT_EQ(dest.units[7], u'\0');
  char16_t before[32];
  std::memcpy(before, dest.units, sizeof before);

  // Two more units would need 18 bytes of the 16.
  EXPECT_EQ(RtlAppendUnicodeToString(&dest.s, u"le"), STATUS_BUFFER_TOO_SMALL);
  UNICODE_STRING tail = Str(u"xyz");
  EXPECT_EQ(RtlAppendUnicodeStringToString(&dest.s, &tail), STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(dest.s.Length, 14);
  // Compares the whole array, not just the text, so a partial write before the refusal would show
  // as well.
  EXPECT_EQ(std::memcmp(before, dest.units, sizeof before), 0);

  // Filling exactly is allowed.
  UNICODE_STRING last = Str(u"x");
  EXPECT_EQ(RtlAppendUnicodeStringToString(&dest.s, &last), STATUS_SUCCESS);
  EXPECT_EQ(dest.Text(), u"\\dir\\fix");
  // Adding nothing succeeds even though the string is now full.
  EXPECT_EQ(RtlAppendUnicodeToString(&dest.s, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(RtlAppendUnicodeToString(&dest.s, u""), STATUS_SUCCESS);
}

// Case is folded unit by unit, so strings of different length cannot be equal: "Straße" has 6
// units and "STRASSE" has 7.
TEST(UnicodeString, EqualityWithAndWithoutCase) {
  struct Case {
    const char16_t* a;
    const char16_t* b;
    bool equal_case_insensitive;
    bool equal_case_sensitive;
  };
  const Case cases[] = {
      {u"\\Users\\Bob", u"\\USERS\\bob", true, false},
      {u"\\users", u"\\users", true, true},
      {u"\\users", u"\\users2", false, false},
      {u"\u00E4\u00F6\u00FC\u00E9", u"\u00C4\u00D6\u00DC\u00C9", true, false},  // Latin-1
      {u"\u00FF", u"\u0178", true, false},
      {u"\u03C3\u0436", u"\u03A3\u0416", true, false},  // Greek, Cyrillic
      {u"Stra\u00DFe", u"STRASSE", false, false},       // no length-changing folds
      {u"a", u"b", false, false},
      {u"", u"", true, true},
  };
  for (const Case& c : cases) {
    UNICODE_STRING a = Str(c.a), b = Str(c.b);
    EXPECT_EQ(RtlEqualUnicodeString(&a, &b, TRUE) == TRUE, c.equal_case_insensitive);
    EXPECT_EQ(RtlEqualUnicodeString(&a, &b, FALSE) == TRUE, c.equal_case_sensitive);
  }
  EXPECT_EQ(RtlUpcaseUnicodeChar(u'z'), u'Z');
  EXPECT_EQ(RtlUpcaseUnicodeChar(u'\\'), u'\\');
  EXPECT_EQ(RtlUpcaseUnicodeChar(0xD83D), 0xD83D);  // surrogates stay
}

TEST(UnicodeString, PrefixCompareAndMemory) {
  UNICODE_STRING prefix = Str(u"\\USERS"), path = Str(u"\\users\\bob"), other = Str(u"\\use");
  EXPECT_TRUE(RtlPrefixUnicodeString(&prefix, &path, TRUE));
  EXPECT_FALSE(RtlPrefixUnicodeString(&prefix, &path, FALSE));
  // The candidate is shorter than the prefix, so it cannot start with it.
  EXPECT_FALSE(RtlPrefixUnicodeString(&prefix, &other, TRUE));
  // The first four units agree, and then the shorter string sorts first.
  EXPECT_LT(RtlCompareUnicodeString(&other, &path, TRUE), 0);
  EXPECT_EQ(RtlCompareUnicodeString(&prefix, &prefix, FALSE), 0);

  const char a[] = "abcdef", b[] = "abcxef";
  // The result is the number of equal leading bytes, not an ordering: the first difference is at
  // index 3.
  EXPECT_EQ(RtlCompareMemory(a, b, 6), 3u);
  EXPECT_EQ(RtlCompareMemory(a, a, 6), 6u);
  EXPECT_EQ(RtlCompareMemory(a, b, 0), 0u);
}

TEST(Utf, RoundTripsAndReplacesMalformedInput) {
  // The literal is split after \x9F because a hex escape takes in every hex digit that follows,
  // and "e" is one.
  const std::string text = "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC \xF0\x9F\x98\x80";
  std::u16string wide = GvUtf8ToUtf16(text);
  EXPECT_EQ(wide, u"Gr\u00FC\u00DFe \u20AC \U0001F600");
  EXPECT_EQ(GvUtf16ToUtf8(wide), text);

  EXPECT_EQ(GvUtf8ToUtf16("a\xFF" "b"), u"a\uFFFDb");
  EXPECT_EQ(GvUtf8ToUtf16("a\xE2\x82"), u"a\uFFFD");           // cut sequence
  EXPECT_EQ(GvUtf8ToUtf16("\xC0\xAF"), u"\uFFFD\uFFFD");       // overlong
  // The three bytes become one replacement, while each byte of the overlong pair above gets its
  // own.
  EXPECT_EQ(GvUtf8ToUtf16("\xED\xA0\x80"), u"\uFFFD");         // encoded surrogate
  EXPECT_EQ(GvUtf16ToUtf8(std::u16string(1, char16_t(0xD800)) + u"x"), "\xEF\xBF\xBDx");
}

// Well-formed means exactly what survives the round trip unchanged.
TEST(Utf, ValidUtf8IsWhatTheRoundTripKeeps) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain.txt", true},
      {"Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC \xF0\x9F\x98\x80", true},
      {"\xEF\xBF\xBD", true},                    // U+FFFD written out
      {"a\xEF\xBF\xBD" "b\xF4\x8F\xBF\xBF", true},  // and the last code point
      {"a\xFF" "b", false},
      {"a\xE2\x82", false},                     // cut sequence
      {"\xE2\x82" "a", false},
      {"\xC0\xAF", false},                      // overlong
      {"\xE0\x80\xAF", false},                  // overlong, three bytes
      {"\xED\xA0\x80", false},                  // encoded surrogate
      {"\xF4\x90\x80\x80", false},              // beyond U+10FFFF
      {"\x80", false},                          // a continuation byte alone
      {"\xEF\xBF\xBD\xFF", false},              // U+FFFD, then a malformed byte
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(GvUtf8IsValid(c.text), c.valid);
    // Compares the bytes instead of searching for U+FFFD, because a U+FFFD written out in the
    // input is valid and must count as kept.
    EXPECT_EQ(GvUtf16ToUtf8(GvUtf8ToUtf16(c.text)) == c.text, c.valid);
  }
}

TEST(Utf, FixedBuffersCutAtWholeCharacters) {
  char narrow[6];
  // "ab€" needs 5 bytes + terminator: fits; with "c€" the € would be split.
  EXPECT_EQ(GvUtf16ToUtf8(u"ab\u20AC", narrow, sizeof narrow), 5u);
  EXPECT_STREQ(narrow, "ab\xE2\x82\xAC");
  // "abc" and the three bytes of the euro sign fill all 6 bytes and leave none for the terminator,
  // so the sign is dropped whole.
  EXPECT_EQ(GvUtf16ToUtf8(u"abc\u20AC", narrow, sizeof narrow), 3u);
  EXPECT_STREQ(narrow, "abc");

  char16_t wide[4];
  EXPECT_EQ(GvUtf8ToUtf16("ab\xF0\x9F\x98\x80", wide, 4), 2u);  // the pair needs 2 units
  EXPECT_EQ(std::u16string(wide), u"ab");
  // One unit, a pair and the terminator take exactly the 4 units.
  EXPECT_EQ(GvUtf8ToUtf16("a\xF0\x9F\x98\x80", wide, 4), 3u);
  EXPECT_EQ(std::u16string(wide), u"a\U0001F600");
  EXPECT_EQ(GvUtf8ToUtf16("abc", wide, 0), 0u);
}

TEST(Utf, AnsiToUnicodeAllocatesFromThePool) {
  // Only differences from this count are checked, so blocks already outstanding do not matter.
  LONG baseline = GvPoolOutstanding();
  ANSI_STRING ansi;
  RtlInitAnsiString(&ansi, "\\Device\\Harddisk0\\Partition1");
  UNICODE_STRING wide{};
  ASSERT_EQ(RtlAnsiStringToUnicodeString(&wide, &ansi, TRUE), STATUS_SUCCESS);
  EXPECT_EQ(std::u16string(GvView(wide)), u"\\Device\\Harddisk0\\Partition1");
  EXPECT_EQ(GvPoolOutstanding(), baseline + 1);
  RtlFreeUnicodeString(&wide);
  EXPECT_EQ(GvPoolOutstanding(), baseline);

  GvPoolFailNth(1);
  EXPECT_EQ(RtlAnsiStringToUnicodeString(&wide, &ansi, TRUE), STATUS_INSUFFICIENT_RESOURCES);
  GvPoolFailReset();

  Buffer small(8);
  // The 8 bytes take the first four units. Unlike an append that does not fit, this call stores
  // the part that does and reports the cut in its status.
  EXPECT_EQ(RtlAnsiStringToUnicodeString(&small.s, &ansi, FALSE), STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(small.Text(), u"\\Dev");
}
