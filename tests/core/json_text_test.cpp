#include <gtest/gtest.h>

#include "core/json_text.hpp"

using namespace varnel;

TEST(JsonText, StringsAreWrittenAsTheLibraryWritesThem) {
  // Every ASCII byte and a few UTF-8 sequences, at every position of a word-sized stretch
  // and beyond it, between plain bytes.
  std::vector<std::string> specials;
  for (int c = 0; c < 0x80; ++c) specials.emplace_back(1, static_cast<char>(c));
  for (const char* u : {"\xC3\xA9", "\xE4\xBD\xA0", "\xF0\x9F\x98\x80"}) specials.emplace_back(u);
  for (const auto& sp : specials) {
    for (std::size_t at = 0; at <= 17; ++at) {
      std::string s = std::string(at, 'a') + sp + std::string(19 - at, 'b');
      std::string out;
      json_text::append_string(out, s);
      ASSERT_EQ(out, ojson(s).dump()) << static_cast<int>(static_cast<unsigned char>(sp[0])) << " at " << at;
      json_text::RawText raw;
      json_text::append_string(raw, s);
      ASSERT_EQ(json_text::raw_text(std::move(raw).take()), out);
    }
  }
  std::string out;
  json_text::append_string(out, "");
  EXPECT_EQ(out, "\"\"");
}
