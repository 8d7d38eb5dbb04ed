/*
 * Checks the handling of UTF-8 text: counting and cutting, trimming, reporting and replacing
 * invalid bytes, case mapping, classifying characters and quoting for display, and then the shape
 * of random ids. Counting, taking and skipping work in scalar values, while boundaries and error
 * positions are byte indexes.
 */
#include <gtest/gtest.h>

#include "core/ids.hpp"
#include "core/utf8.hpp"

using namespace varnel;

TEST(Utf8, CountsAndCutsInScalarValues) {
  // Five scalar values in 1 + 2 + 3 + 4 + 1 = 11 bytes. é fills bytes 1 and 2, so index 2 falls
  // back to 1, while 3 is already the start of 中.
  std::string s = "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80z";  // a é 中 😀 z
  EXPECT_EQ(utf8::count(s), 5u);
  EXPECT_EQ(utf8::take(s, 3), "a\xC3\xA9\xE4\xB8\xAD");
  EXPECT_EQ(utf8::skip(s, 3), "\xF0\x9F\x98\x80z");
  EXPECT_EQ(utf8::take(s, 99), s);
  EXPECT_EQ(utf8::floor_boundary(s, 2), 1u);  // inside é
  EXPECT_EQ(utf8::floor_boundary(s, 3), 3u);
}

TEST(Utf8, TrimUsesUnicodeWhiteSpace) {
  // The ideographic space U+3000 and the no-break space U+00A0 go from the ends; the space between
  // x and y stays.
  EXPECT_EQ(utf8::trim("\xE3\x80\x80 \t x y \xC2\xA0\n"), "x y");
  EXPECT_EQ(utf8::trim("\xE2\x80\x8B"
                       "x"),
            "\xE2\x80\x8B"
            "x");  // zero-width space is not white space
  EXPECT_EQ(utf8::trim("   "), "");
}

// A sequence cut off by the end of the text is incomplete, but the same two bytes before an x are
// invalid. For the surrogate only one byte is reported, since A0 cannot follow ED in valid UTF-8.
TEST(Utf8, InvalidSequencesAreDescribed) {
  struct Case {
    std::string text;
    std::optional<std::string> desc;
  } cases[] = {
      {"abc", std::nullopt},
      {"ab\xFF", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"a\xE4\xB8", "incomplete utf-8 byte sequence from index 1"},
      {"a\xE4\xB8x", "invalid utf-8 sequence of 2 bytes from index 1"},
      {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // surrogate
  };
  for (const auto& c : cases) EXPECT_EQ(utf8::invalid_description(c.text), c.desc) << c.text;
  // The literal is split because b is a hex digit and would otherwise be read as part of the \xFF
  // escape.
  EXPECT_EQ(utf8::lossy("a\xFF"
                        "b"),
            "a\xEF\xBF\xBD"
            "b");
}

TEST(Utf8, CaseMappingIsUnicode) { EXPECT_EQ(utf8::to_lower("\xC3\x89T\xC3\xA9"), "\xC3\xA9t\xC3\xA9"); }

TEST(Utf8, LowerCaseIsTheFullMapping) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"İstanbul", "i\u0307stanbul"},  // two code points for one
      {"DİŞ", "di\u0307ş"},
      {"ΟΔΟΣ", "οδος"},  // capital sigma at a word's end takes the final form
      {"ΣΑΣ ΟΔΟΣ.", "σας οδος."},
      {"Σ", "σ"},        // alone it is no word end
      {"ΌΣ'Α", "όσ'α"},  // an apostrophe inside the word is skipped
      {"ǅ", "ǆ"},
  };
  for (auto& c : cases) EXPECT_EQ(utf8::to_lower(c.in), c.out) << c.in;
}

TEST(Utf8, UpperCaseIsTheFullMapping) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"straße", "STRASSE"},                                        // two code points for one
      {"ﬃ", "FFI"},          {"ŉ", "ʼN"}, {"ᾳ", "ΑΙ"}, {"ǆ", "Ǆ"},  // one to one
      {"ÿé1", "ŸÉ1"},        {"ẞ", "ẞ"},
  };
  for (auto& c : cases) EXPECT_EQ(utf8::to_upper(c.in), c.out) << c.in;
}

// Numbers go beyond decimal digits: the Roman numeral U+216B and the fraction U+00BD count, while
// the combining accent U+0301 does not.
TEST(Utf8, AlphanumericIsALetterOrANumber) {
  struct Case {
    char32_t c;
    bool alphanumeric;
  };
  // Letters and numbers of every category, and marks, punctuation, spaces and symbols.
  for (const auto& k : std::vector<Case>{{U'a', true},
                                         {U'Z', true},
                                         {U'7', true},
                                         {U'\u01C5', true},
                                         {U'\u02B0', true},
                                         {U'\u5199', true},
                                         {U'\u0663', true},
                                         {U'\u216B', true},
                                         {U'\u00BD', true},
                                         {U'_', false},
                                         {U' ', false},
                                         {U'!', false},
                                         {U'\u0301', false},
                                         {U'\u00A0', false},
                                         {U'\u20AC', false},
                                         {0, false}})
    EXPECT_EQ(utf8::is_alphanumeric(k.c), k.alphanumeric) << static_cast<std::uint32_t>(k.c);
}

TEST(Utf8, DebugQuoted) {
  struct Case {
    std::string_view text, quoted;
  };
  for (const auto& k : {Case{"plain é 中", "\"plain é 中\""}, Case{"say \"hi\"\\", "\"say \\\"hi\\\"\\\\\""},
                        Case{"a\nb\rc\td", "\"a\\nb\\rc\\td\""}, Case{std::string_view("a\0b", 3), "\"a\\0b\""},
                        Case{"\x01\x7f\b", "\"\\u{1}\\u{7f}\\u{8}\""},
                        Case{"\u00a0\u200b\u2028", "\"\\u{a0}\\u{200b}\\u{2028}\""}, Case{"", "\"\""}})
    EXPECT_EQ(utf8::debug_quoted(k.text), k.quoted) << k.text;
}

TEST(Ids, UuidShape) {
  auto a = ids::uuid_v4(), b = ids::uuid_v4();
  EXPECT_NE(a, b);
  // Asserted, because the indexes below need the full length. In the 8-4-4-4-12 layout, index 14
  // opens the third group with the version and 19 opens the fourth with the variant.
  ASSERT_EQ(a.size(), 36u);
  EXPECT_EQ(a[14], '4');
  EXPECT_TRUE(std::string("89ab").find(a[19]) != std::string::npos);
  // Two hex digits for each of the 16 bytes.
  EXPECT_EQ(ids::random_hex(16).size(), 32u);
}
