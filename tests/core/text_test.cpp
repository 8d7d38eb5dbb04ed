#include <gtest/gtest.h>

#include "core/text.hpp"

using namespace varnel;

TEST(Text, AsciiLowerTouchesOnlyAsciiLetters) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"", ""},
      {"Bearer XYZ", "bearer xyz"},
      {".JPEG", ".jpeg"},
      {"@[`{", "@[`{"},                            // neighbours of A-Z and a-z stay
      {"\xC3\x89T\xC3\xA9", "\xC3\x89t\xC3\xA9"},  // UTF-8 bytes pass unchanged
  };
  for (const auto& c : cases) EXPECT_EQ(ascii_lower(c.in), c.out) << c.in;
  EXPECT_TRUE(ascii_iequals("Content-Type", "content-type"));
  EXPECT_FALSE(ascii_iequals("Accept", "Accepts"));
  EXPECT_FALSE(ascii_iequals("\xC3\x89", "\xC3\xA9"));
}

TEST(Text, PercentDecodeKeepsWhatIsNoEscape) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"", ""},           {"a%20b%2Fc", "a b/c"}, {"%e2%82%AC", "\xE2\x82\xAC"},  // either case of hex digit
      {"100%", "100%"},                                                           // a stray '%' at the end
      {"%4", "%4"},                                                               // too short to be an escape
      {"%zz%41", "%zzA"},                                                         // not hex, then an escape
      {"%%41", "%A"},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_decode(c.in), c.out) << c.in;
}

// Lines as a reader sees them: CR LF and LF end a line, a last line feed adds no line.
TEST(Text, TextLinesAndTextBetweenMarkers) {
  using Lines = std::vector<std::string_view>;
  EXPECT_EQ(text_lines(""), Lines{});
  EXPECT_EQ(text_lines("a\r\nb\n"), (Lines{"a", "b"}));
  EXPECT_EQ(text_lines("a\n\nb"), (Lines{"a", "", "b"}));
  EXPECT_EQ(text_lines("\n"), Lines{""});
  EXPECT_EQ(text_lines("a\rb\r"), Lines{"a\rb\r"});  // a CR alone ends nothing

  EXPECT_EQ(text_after_until("read path 'a b.txt' first", "path '", '\''), "a b.txt");
  EXPECT_EQ(text_after_until("path '' and path 'x'", "path '", '\''), "");  // the first marker counts
  EXPECT_EQ(text_after_until("path 'unclosed", "path '", '\''), std::nullopt);
  EXPECT_EQ(text_after_until("no marker 'x'", "path '", '\''), std::nullopt);
}
