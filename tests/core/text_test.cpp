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
      {"@[`{", "@[`{"},                        // neighbours of A-Z and a-z stay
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
      {"", ""},
      {"a%20b%2Fc", "a b/c"},
      {"%e2%82%AC", "\xE2\x82\xAC"},  // either case of hex digit
      {"100%", "100%"},               // a stray '%' at the end
      {"%4", "%4"},                   // too short to be an escape
      {"%zz%41", "%zzA"},             // not hex, then an escape
      {"%%41", "%A"},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_decode(c.in), c.out) << c.in;
}
