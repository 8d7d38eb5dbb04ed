// The strict padded Base64 decoder.
#include <gtest/gtest.h>

#include "core/base64.hpp"

namespace varnel {
namespace {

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
