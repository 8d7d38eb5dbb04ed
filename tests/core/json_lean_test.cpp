// The lean reader gives json::parse's results on every text, taken or handed over.
#include <gtest/gtest.h>

#include "core/hash.hpp"
#include "core/json_lean.hpp"

using namespace varnel;

namespace {
const char* const kTexts[] = {
    R"({"path":"a.txt","content":"line\nnext\t\"q\" \\ \/ \b\f\r"})",
    R"( { "b" : [1, -2, 3.5, 1e3, -0, 0.25E-2, 18446744073709551615, -9223372036854775808] , "a":true } )",
    R"({"k":1,"k":{"x":null}})",
    R"(["\u00e9\u4e2d\ud83d\ude00", "é中😀", [], {}, [[[]]], false, null])",
    "\"\\u0000\"",
    "12",
    "\xEF\xBB\xBF{\"bom\":1}",
    "{\"a\":1,}",
    "[01]",
    "[1-2]",
    "{\"a\" 1}",
    "\"unterminated",
    "\"raw\ncontrol\"",
    "\"\\ud800\"",
    "\"\\udc00\\ud800\"",
    "\"\\ud83d\\u0041\"",
    "\"\\x\"",
    "\"\xC0\xAF\"",
    "\"\xED\xA0\x80\"",
    "\"\xF4\x90\x80\x80\"",
    "\"\xE2\x82\"",
    "tru",
    "nullx",
    "{} {}",
    "",
    "   ",
    "[1e400]",
    "{\"a\":\"\\uD83D\\uDE00\"}",
};
}  // namespace

TEST(JsonLean, ParsesAsJsonParseDoes) {
  for (const char* t : kTexts) {
    json want = json::parse(t, nullptr, false);
    json got = parse_json_lean(t);
    EXPECT_EQ(got.is_discarded(), want.is_discarded()) << t;
    // A discarded value is not equal even to itself under json's ==, so only texts that parse are
    // compared by value.
    if (!want.is_discarded()) {
      EXPECT_EQ(got, want) << t;
      // The == above takes 1 and 1.0 as equal; their dumps differ, so an integer read as a float
      // shows here.
      EXPECT_EQ(got.dump(), want.dump()) << t;
    }
    EXPECT_EQ(accept_json_lean(t), json::accept(t)) << t;
  }
}

TEST(JsonLean, DeepNestingIsHandedOver) {
  std::string deep(5000, '[');
  deep += std::string(5000, ']');
  // json::parse is called in its throwing form and has no depth bound, so 5000 levels must give a
  // real value on both sides.
  EXPECT_EQ(parse_json_lean(deep), json::parse(deep));
  EXPECT_TRUE(accept_json_lean(deep));
}

// Only a member of the outermost object counts, and the last of several with the same key decides,
// even when it is no string: "first" followed by 3 gives nothing. An error after the member, as in
// {"path":"a",}, also voids it.
TEST(JsonLean, StringMemberOfAnObject) {
  struct Case {
    const char* text;
    std::optional<std::string> want;
  } cases[] = {
      {R"({"path":"a\/b.txt","content":"x"})", "a/b.txt"},
      {R"({"content":{"path":"inner"},"path":"outer"})", "outer"},
      {R"({"path":"first","path":"last"})", "last"},
      {R"({"path":"first","path":3})", std::nullopt},
      {R"({"path":7})", std::nullopt},
      {R"({"other":"x"})", std::nullopt},
      {R"(["path"])", std::nullopt},
      {R"({"path":"a",})", std::nullopt},
      {"\xEF\xBB\xBF{\"path\":\"bom\"}", "bom"},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(string_member_lean(c.text, "path"), c.want) << c.text;
}

// SipHash reads eight bytes at a time, so lengths 0 to 40 put the tail at every place in a word;
// at n = 7 it completes one.
TEST(JsonLean, HashWithATailEqualsTheHashOfTheJoinedText) {
  std::string text;
  for (std::size_t n = 0; n <= 40; ++n) {
    EXPECT_EQ(hash::siphash13_tail(text, '\xff'), hash::siphash13(text + '\xff')) << n;
    EXPECT_EQ(hash::siphash13_tail(text, 'z', 3, 9), hash::siphash13(text + 'z', 3, 9)) << n;
    // Grown after the checks, so the text has exactly n bytes when it is hashed.
    text += static_cast<char>('a' + n % 26);
  }
}
