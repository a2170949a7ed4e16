/*
 * Tests the text scanning helpers on GB18030 text (finding, splitting into pieces and list
 * entries, replacing, and reading a bounded whole number) along with round trips through the
 * encoding converters. The two constants hold characters whose later bytes look like ASCII: "|" as
 * a trail byte, a digit inside a four-byte code. Each scanning test uses them to check that a
 * match counts only where a character begins. The round-trip test also pins those constants'
 * bytes, so the scanning tests rest on it.
 */
#include "text_scan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "text_encoding.h"

namespace veltrox {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// "亅" (U+4E85) is 0x81 0x7C in GBK: its trail byte is "|".
const std::string kBarTrail = Gb(u8"亅");
// "𠀀" (U+20000) is a four-byte GB18030 character: 0x95 0x32 0x82 0x36.
const std::string kFourByte = Gb(u8"𠀀");

TEST(TextEncoding, RoundTripsEveryKindOfCharacter) {
  const std::u8string samples[] = {u8"", u8"abc", u8"指定地址(本地URL)", u8"亅", u8"𠀀😀", u8"\u3000全角"};
  for (const auto& sample : samples) {
    std::string utf8(reinterpret_cast<const char*>(sample.data()), sample.size());
    EXPECT_EQ(Gb18030ToUtf8(Utf8ToGb18030(utf8)), utf8);
  }
  // Should the system converter give other codes, the scanning tests below would no longer put
  // ASCII-looking bytes inside characters.
  EXPECT_EQ(kBarTrail, "\x81\x7C");
  EXPECT_EQ(kFourByte, "\x95\x32\x82\x36");
  EXPECT_EQ(Gb(u8"\u3000"), "\xA1\xA1");
}

TEST(TextEncoding, MarksInvalidBytesInsteadOfDroppingThem) {
  // 0xFF begins no GB18030 character, so it becomes U+FFFD (EF BF BD) and conversion goes on with
  // "b"; a UTF-8 lead byte cut off by the end becomes one "?".
  EXPECT_EQ(Gb18030ToUtf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(Utf8ToGb18030("a\xC3"), "a?");
}

TEST(TextScan, WholeNumberInTakesOnlyDigitsInRange) {
  struct Case {
    const char* name;
    const char* text;
    std::optional<long long> expected;  // in 1..1000
  } cases[] = {
      {"Plain", "300", 300},
      {"LowestBound", "1", 1},
      {"HighestBound", "1000", 1000},
      {"BelowRange", "0", std::nullopt},
      {"AboveRange", "1001", std::nullopt},
      {"Negative", "-5", std::nullopt},
      {"Empty", "", std::nullopt},
      {"PlusSign", "+5", std::nullopt},
      {"LeadingSpace", " 5", std::nullopt},
      {"TrailingSpace", "5 ", std::nullopt},
      {"Unit", "300ms", std::nullopt},
      {"Fraction", "1.5", std::nullopt},
      {"Hex", "0x10", std::nullopt},
      {"Overflow", "99999999999999999999", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only a whole decimal number inside the inclusive bounds passes; a plus sign, spaces, units,
    // fractions, hex and overflow give nullopt.
    EXPECT_EQ(WholeNumberIn(c.text, 1, 1000), c.expected);
  }
  // "-5" failed above only for its range; a leading minus is accepted when the bounds hold the
  // value.
  EXPECT_EQ(WholeNumberIn("-5", -10, 10), -5);
}

TEST(TextScan, FindMatchesOnlyAtCharacterStarts) {
  struct Case {
    const char* name;
    std::string text, pattern;
    std::size_t from;
    bool ignoreCase;
    std::size_t expected;
  };
  // 81 7C fills positions 0 and 1, so the real bar sits at 2; a lone 0x81 at the end still begins
  // a character and is found at 1.
  const Case cases[] = {
      {"plain", "abcabc", "bc", 0, false, 1},
      {"from", "abcabc", "bc", 2, false, 4},
      {"missing", "abc", "x", 0, false, kNotFound},
      {"empty pattern", "abc", "", 0, false, kNotFound},
      {"case kept", "aXa", "x", 0, false, kNotFound},
      {"case ignored", "aXa", "x", 0, true, 1},
      {"trail byte is not a bar", "a" + kBarTrail + "b", "|", 0, false, kNotFound},
      {"bar after double-byte", kBarTrail + "|", "|", 0, false, 2},
      {"inside four-byte", kFourByte, "\x32\x82", 0, false, kNotFound},
      {"lone lead byte at end", "a\x81", "\x81", 0, false, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FindText(c.text, c.pattern, c.from, c.ignoreCase), c.expected) << c.name;
  }
}

TEST(TextScan, SplitKeepsInnerEmptyPiecesButNoTrailingOne) {
  // An empty text has no pieces, but a lone separator gives one empty piece: only an empty piece
  // after the last separator is dropped.
  EXPECT_THAT(SplitText("", "|"), IsEmpty());
  EXPECT_THAT(SplitText("|", "|"), ElementsAre(""));
  EXPECT_THAT(SplitText("a|b|", "|"), ElementsAre("a", "b"));
  EXPECT_THAT(SplitText("a||b", "|"), ElementsAre("a", "", "b"));
  EXPECT_THAT(SplitText("|a", "|"), ElementsAre("", "a"));
  EXPECT_THAT(SplitText("A----B----C", "----"), ElementsAre("A", "B", "C"));
  EXPECT_THAT(SplitText("A--------B", "----"), ElementsAre("A", "", "B"));
  // The trail byte inside kBarTrail does not split the text.
  EXPECT_THAT(SplitText("x" + kBarTrail + "y|z", "|"), ElementsAre("x" + kBarTrail + "y", "z"));
  EXPECT_THAT(SplitText(kFourByte + "|" + kFourByte, "|"), ElementsAre(kFourByte, kFourByte));
}

TEST(TextScan, ListEntriesAreTrimmedAndEmptyOnesLeftOut) {
  EXPECT_THAT(SplitList("", ","), IsEmpty());
  // Entries are trimmed of spaces and tabs, then dropped if empty; inner spaces stay.
  EXPECT_THAT(SplitList(" , ,\t", ","), IsEmpty());
  EXPECT_THAT(SplitList("a, b ,\tc", ","), ElementsAre("a", "b", "c"));
  EXPECT_THAT(SplitList("a,,b,", ","), ElementsAre("a", "b"));
  EXPECT_THAT(SplitList(" a b ", ","), ElementsAre("a b"));
}

TEST(TextScan, ReplaceNeverRescansAndHonoursCountAndStart) {
  // The arguments after the replacement are: ignore case, the most replacements to make (zero
  // makes none), and the byte to start from.
  EXPECT_EQ(ReplaceText("aXa", "x", "yy", true), "ayya");
  EXPECT_EQ(ReplaceText("aXa", "x", "yy", false), "aXa");
  EXPECT_EQ(ReplaceText("xx", "x", "yy", false, 1), "yyx");
  EXPECT_EQ(ReplaceText("xx", "x", "yy", false, 0), "xx");
  // Replaced text is never searched again, so "aaa" doubles once instead of looping, and "aaaa"
  // yields two matches that do not overlap.
  EXPECT_EQ(ReplaceText("aaa", "a", "aa"), "aaaaaa");
  EXPECT_EQ(ReplaceText("aaaa", "aa", "b"), "bb");
  EXPECT_EQ(ReplaceText("xax", "x", "-", false, std::nullopt, 1), "xa-");
  // A start at the end finds nothing to replace.
  EXPECT_EQ(ReplaceText("abc", "c", "d", false, std::nullopt, 3), "abc");
  EXPECT_EQ(ReplaceText("abc", "", "d"), "abc");
  EXPECT_EQ(ReplaceText(kBarTrail + "|", "|", "/"), kBarTrail + "/");
  // 0x32 is the second byte of the four-byte code, not the start of a character.
  EXPECT_EQ(ReplaceText(kFourByte, "\x32", "!"), kFourByte);
}

}  // namespace
}  // namespace veltrox
