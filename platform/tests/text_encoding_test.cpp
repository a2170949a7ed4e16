// The fast UTF-8 to GB18030 conversion against the system converter it
// replaces: every body the engine reports goes through it, and the hook must
// see exactly the text it saw before.
#include "text_encoding.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace veltrox {
namespace {

std::string Utf8Of(std::uint32_t cp) {
  std::string s;
  if (cp < 0x80) {
    s += static_cast<char>(cp);
  } else if (cp < 0x800) {
    s += static_cast<char>(0xC0 | (cp >> 6));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    s += static_cast<char>(0xE0 | (cp >> 12));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (cp >> 18));
    s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return s;
}

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
    out += ' ';
  }
  return out;
}

// Compares the two converters on one input; the input's bytes name a failure.
::testing::AssertionResult SameAsSystem(const std::string& input) {
  std::string fast = Utf8ToGb18030(input);
  std::string reference = Utf8ToGb18030Reference(input);
  if (fast == reference) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "input " << Hex(input.substr(0, 64)) << "\nfast      " << Hex(fast.substr(0, 64))
                                       << "\nreference " << Hex(reference.substr(0, 64));
}

TEST(Utf8ToGb18030, EqualsTheSystemConverterOnEachKindOfInput) {
  struct Case {
    const char* name;
    std::string input;
  };
  const std::string chinese = reinterpret_cast<const char*>(u8"指定地址(本地URL)，目标：处理成功!　全角");
  // Sequences that stop short of the length their lead byte announces, next
  // to whole ones, at every place of the sixteen-byte blocks the converter reads.
  std::string shortAndWhole;
  for (int shift = 0; shift < 20; ++shift) {
    shortAndWhole += std::string(static_cast<std::size_t>(shift), 'a') +
                     "\xE4\xB8" "b" "\xF0\x9F\x98" "\xC3\xA9" "\xF0\x9F\x98\x80" "\xF0\x9F" "\xE4\xB8\xAD" "\xE4" "c";
  }
  const Case cases[] = {
      {"empty", ""},
      {"ascii", "GET /index.html?q=1 HTTP/1.1"},
      {"nul bytes", std::string("a\0b\0\0c", 6)},
      {"chinese", chinese},
      {"chinese after a long ascii run", std::string(37, 'x') + chinese + std::string(13, 'y')},
      {"emoji and four-byte han", reinterpret_cast<const char*>(u8"😀👍🏽𠀀𪚥")},
      {"one of every length", "\x7F" "\xC2\x80" "\xDF\xBF" "\xE0\xA0\x80" "\xEF\xBF\xBF" "\xF0\x90\x80\x80" "\xF4\x8F\xBF\xBF"},
      {"private use and specials", "\xEE\x80\x80" "\xEF\xA3\xBF" "\xEF\xBF\xBD" "\xEF\xBF\xBE" "\xEF\xBB\xBF"},
      {"truncated two-byte at end", "ab\xC3"},
      {"truncated three-byte at end", "ab\xE4\xB8"},
      {"truncated four-byte at end", "ab\xF0\x9F\x98"},
      {"truncated sequences in the middle", "\xE4\xB8" "a" "\xF0\x9F" "b" "\xC3" "c"},
      {"sequence cut by another lead", "\xE4\xE4\xB8\xAD" "\xF0\xC3\xA9"},
      {"overlong forms", "\xC0\x80" "\xC1\xBF" "\xE0\x80\x80" "\xE0\x9F\xBF" "\xF0\x80\x80\x80" "\xF0\x8F\xBF\xBF"},
      {"surrogates", "\xED\xA0\x80" "\xED\xBF\xBF" "\xED\xA0\xBD\xED\xB8\x80" "\xED\x9F\xBF"},
      {"beyond the last code point", "\xF4\x90\x80\x80" "\xF5\x80\x80\x80" "\xF7\xBF\xBF\xBF"},
      {"five- and six-byte forms", "\xF8\x88\x80\x80\x80" "\xFC\x84\x80\x80\x80\x80"},
      {"lone continuations and never-bytes", "\x80\xBF\xC0\xC1\xF5\xFE\xFF"},
      {"invalid byte right behind eight ascii bytes", "abcdefgh\xFF" "abcdefgh\xE4\xB8\xAD"},
      {"short and whole sequences at every place of a block", shortAndWhole},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(SameAsSystem(c.input));
  }
  // A view of nothing has no data pointer at all.
  EXPECT_EQ(Utf8ToGb18030(std::string_view()), "");
}

// Every code point, surrogates included, in its UTF-8 form between two
// letters, a block at a time.
TEST(Utf8ToGb18030, EqualsTheSystemConverterForEveryCodePoint) {
  for (std::uint32_t block = 0; block < 0x110000; block += 0x100) {
    std::string input;
    for (std::uint32_t cp = block; cp < block + 0x100; ++cp) input += "a" + Utf8Of(cp) + "b";
    ASSERT_TRUE(SameAsSystem(input)) << "block U+" << std::hex << block;
  }
}

// Every lead byte with every second byte, and with a chosen third and fourth,
// each as a text of its own so that a sequence cut by the end counts too.
TEST(Utf8ToGb18030, EqualsTheSystemConverterOnShortByteStrings) {
  const unsigned char followers[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF,
                                     0xC0, 0xC2, 0xDF, 0xE0, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF};
  for (int first = 0x80; first <= 0xFF; ++first) {
    for (int second = 0; second <= 0xFF; ++second) {
      std::string two{static_cast<char>(first), static_cast<char>(second)};
      ASSERT_TRUE(SameAsSystem(two));
    }
    for (unsigned char second : followers) {
      for (unsigned char third : followers) {
        std::string three{static_cast<char>(first), static_cast<char>(second), static_cast<char>(third)};
        ASSERT_TRUE(SameAsSystem(three));
        for (unsigned char fourth : followers) ASSERT_TRUE(SameAsSystem(three + static_cast<char>(fourth)));
      }
    }
  }
}

// Random bytes, and random mixtures of characters with broken pieces of
// characters, the way binary bodies and damaged text look.
TEST(Utf8ToGb18030, EqualsTheSystemConverterOnRandomInput) {
  std::mt19937 random(13);
  std::uniform_int_distribution<int> byte(0, 255);
  std::string megabyte(1 << 20, '\0');
  for (char& c : megabyte) c = static_cast<char>(byte(random));
  EXPECT_TRUE(SameAsSystem(megabyte));

  const std::uint32_t samples[] = {0x41, 0xE9, 0x4E2D, 0x3000, 0xFFFD, 0x1F600, 0x20000, 0x10FFFF, 0x80, 0xD7FF};
  std::uniform_int_distribution<std::size_t> sample(0, std::size(samples) - 1);
  std::uniform_int_distribution<int> piece(0, 5);
  for (int round = 0; round < 2000; ++round) {
    std::string input;
    const int pieces = 1 + round % 40;
    for (int p = 0; p < pieces; ++p) {
      std::string character = Utf8Of(samples[sample(random)]);
      switch (piece(random)) {
        case 0: input += character.substr(0, character.size() - 1); break;  // cut short
        case 1: input += character.substr(1); break;                      // lost its lead
        case 2: input += static_cast<char>(byte(random)); break;
        default: input += character; break;
      }
    }
    ASSERT_TRUE(SameAsSystem(input));
  }
}

// The table of a single-byte charset against the system converter: every byte
// on its own and in random text, for every charset the table serves.
TEST(SingleByteToGb18030, EqualsTheSystemConverter) {
  std::string everyByte;
  for (int b = 0; b < 256; ++b) everyByte += static_cast<char>(b);
  std::mt19937 random(1252);
  std::string randomText(4096, '\0');
  for (char& c : randomText) c = static_cast<char>(random());
  const std::vector<std::string> charsets = {
      "iso-8859-1",   "iso-8859-2",   "iso-8859-3",   "iso-8859-4",   "iso-8859-5",   "iso-8859-6",
      "iso-8859-7",   "iso-8859-8",   "iso-8859-9",   "iso-8859-10",  "iso-8859-13",  "iso-8859-14",
      "iso-8859-15",  "iso-8859-16",  "latin1",       "windows-1250", "windows-1251", "windows-1252",
      "windows-1253", "windows-1254", "windows-1256", "windows-1257", "cp1250",       "cp1251",
      "cp1252",       "cp1253",       "cp1254",       "cp1256",       "cp1257",       "koi8-r",
      "koi8-u",       "us-ascii",     "ascii"};
  for (const std::string& charset : charsets) {
    ASSERT_TRUE(IsSingleByteCharset(charset)) << charset;
    for (const std::string& input : {everyByte, randomText}) {
      std::string system;
      ASSERT_TRUE(ConvertBySystem(input, charset, "GB18030", system)) << charset << " is unknown to the system";
      std::string table(4 * input.size(), '\0');
      table.resize(SingleByteToGb18030(input, charset, table.data()));
      EXPECT_TRUE(table == system) << charset << ": input " << Hex(input.substr(0, 32)) << "\ntable  "
                                   << Hex(table.substr(0, 64)) << "\nsystem " << Hex(system.substr(0, 64));
    }
  }
  // windows-1258 stays with the system converter: it joins a letter with the
  // combining mark after it ("a" and a grave become one "à"), which a table
  // of single bytes cannot.
  EXPECT_FALSE(IsSingleByteCharset("windows-1258"));
  std::string joined;
  ASSERT_TRUE(ConvertBySystem("a\xcc", "windows-1258", "GB18030", joined));
  std::string byByte(8, '\0');
  byByte.resize(SingleByteToGb18030("a\xcc", "windows-1258", byByte.data()));
  EXPECT_NE(byByte, joined);
}

// The scan stops at the first byte of 0x80 or above wherever it lies: inside
// the first sixty-four-byte step, on its edges, in the eight-byte tail or in
// the last bytes.
TEST(Utf8UrlToGb18030, BytesThatAreNotUtf8BecomeTheirEscapes) {
  struct Case {
    const char* name;
    std::string in, out;
  } cases[] = {
      {"ASCII", "http://h/a?b=1", "http://h/a?b=1"},
      {"valid UTF-8", "http://h/\xe4\xb8\xad", "http://h/" + Gb(u8"中")},
      {"a lone byte", "http://h/a\xff" "b", "http://h/a%FFb"},
      {"an overlong slash", "http://h/\xc0\xaf", "http://h/%C0%AF"},
      {"a surrogate", "http://h/\xed\xa0\x80", "http://h/%ED%A0%80"},
      {"past U+10FFFF", "http://h/\xf4\x90\x80\x80", "http://h/%F4%90%80%80"},
      {"a cut character at the end", "http://h/\xe4\xb8", "http://h/%E4%B8"},
      {"bad between good", "\xe4\xb8\xad\xfe\xe4\xb8\xad\x80x", Gb(u8"中") + "%FE" + Gb(u8"中") + "%80x"},
  };
  for (const Case& c : cases) EXPECT_EQ(Utf8UrlToGb18030(c.in), c.out) << c.name;
}

TEST(AsciiPrefixLength, StopsAtTheFirstHighByte) {
  EXPECT_EQ(AsciiPrefixLength(""), 0u);
  for (std::size_t length : {1u, 7u, 8u, 63u, 64u, 65u, 200u}) {
    const std::string ascii(length, 'a');
    EXPECT_EQ(AsciiPrefixLength(ascii), length);
    for (std::size_t at : {std::size_t{0}, length / 2, length - 1}) {
      std::string text = ascii;
      text[at] = '\x80';
      EXPECT_EQ(AsciiPrefixLength(text), at) << "length " << length << ", high byte at " << at;
    }
  }
}

}  // namespace
}  // namespace veltrox
