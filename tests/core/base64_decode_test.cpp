// Standard padded Base64: the encoder's text and the strict decoder.
#include <gtest/gtest.h>

#include "core/base64.hpp"

namespace varnel {
namespace {

TEST(Base64Encode, PaddedStandardAlphabetOnOneLine) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xFB\xFF\xBF", "+/+/"},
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
      {"Zg", std::nullopt},    // no padding
      {"Zh==", std::nullopt},  // stray bits in the last group
      {"Zm9=", std::nullopt},
      {"Zg=a", std::nullopt},  // padding before a symbol
      {"Z===", std::nullopt},
      {"Zg==Zg==", std::nullopt},  // padding inside
      {"-_==", std::nullopt},      // the URL alphabet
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

// A refusal names the first symbol that does not belong, in whichever group it stands.
TEST(Base64Decode, RefusalsNameTheSymbolAndItsOffset) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Zm9", "Invalid input length."},
      {"Zm9vYm-y", "Invalid symbol 45, offset 6."},
      {"Zm9v*m9vZm9v", "Invalid symbol 42, offset 4."},
      {"Zm9vZm9vZ=9v", "Invalid symbol 61, offset 9."},
      {"Zm9vZg=a", "Invalid symbol 61, offset 6."},
      {"Zm9vZh==", "Invalid last symbol 104, offset 5."},
      {"Zm9vZm9=", "Invalid last symbol 57, offset 6."},
  };
  for (const auto& [text, error] : cases) {
    auto r = base64_decode(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), error) << text;
  }
  // Every length of tail through the group decoder.
  std::string bytes;
  for (int i = 0; i < 3000; ++i) bytes.push_back(static_cast<char>(i * 37 + 11));
  for (std::size_t n : {0u, 1u, 2u, 3u, 4u, 5u, 2999u, 3000u}) {
    auto back = base64_decode(base64_encode(bytes.substr(0, n)));
    ASSERT_TRUE(back) << n;
    EXPECT_EQ(*back, bytes.substr(0, n)) << n;
  }
}

}  // namespace
}  // namespace varnel
