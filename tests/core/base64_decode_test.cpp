// Standard padded Base64: the encoder's text and the strict decoder.
#include <gtest/gtest.h>

#include "core/base64.hpp"

namespace varnel {
namespace {

TEST(Base64Encode, PaddedStandardAlphabetOnOneLine) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xFB\xFF\xBF", "+/+/"},
      {std::string("\0\0", 2), "AAA="},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(base64_encode(bytes), text) << text;
  // No line breaks however long, and no closing NUL.
  std::string long_text;
  for (int i = 0; i < 333; ++i) long_text += "eHh4";
  EXPECT_EQ(base64_encode(std::string(1000, 'x')), long_text + "eA==");
}

TEST(Base64Decode, StrictPaddedStandardAlphabet) {
  struct Case {
    std::string text;
    std::optional<std::string> bytes;  // none: refused
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zm9vYmFy", "foobar"},
      {"+/+/", "\xFB\xFF\xBF"},
      {"Zg", std::nullopt},      // no padding
      {"Zh==", std::nullopt},    // stray bits in the last group
      {"Zm9=", std::nullopt},
      {"Zg=a", std::nullopt},    // padding before a symbol
      {"Z===", std::nullopt},
      {"Zg==Zg==", std::nullopt},  // padding inside
      {"-_==", std::nullopt},    // the URL alphabet
      {"Zm9v\n", std::nullopt},
      {"Zm 9", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = base64_decode(c.text);
    if (c.bytes) {
      ASSERT_TRUE(r) << c.text << ": " << r.error();
      EXPECT_EQ(*r, *c.bytes);
    } else {
      EXPECT_FALSE(r) << c.text;
    }
  }
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  EXPECT_EQ(base64_decode(base64_encode(all)), all);
}

}  // namespace
}  // namespace varnel
