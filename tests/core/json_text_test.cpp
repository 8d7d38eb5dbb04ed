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

TEST(JsonText, CompactValuesAreWrittenAsTheLibraryWritesThem) {
  const json written[] = {
      nullptr,
      true,
      false,
      0,
      -1,
      INT64_MIN,
      INT64_MAX,
      UINT64_MAX,
      "",
      "q\"b\\s/\b\f\n\r\t\x01\x1f\x7f é 你 😀",
      json::array(),
      json::object(),
      json::parse(R"({"role":"assistant","content":null,"tool_calls":[{"id":"c1","type":"function",
                     "function":{"name":"run_shell","arguments":"{\"command\":\"echo \\\"hi\\\"\"}"}}],
                     "z":[[],{},[1,[2,{"a\nb":"\u0000"}]]],"é":{"k":-5}})"),
  };
  for (const auto& j : written) {
    std::string out = "before";
    ASSERT_TRUE(json_text::append_compact(out, j)) << j.dump();
    EXPECT_EQ(out, "before" + j.dump());
    EXPECT_EQ(json_text::compact_size(j), j.dump().size()) << j.dump();
  }
  // Left to the library: floats, binary values, and text that is not valid UTF-8 (in a
  // value or a key, however deep).
  const json refused[] = {1.5,
                          json::binary({1, 2}),
                          std::string("a\xC3"),
                          json{{"k", {1, std::string("\xED\xA0\x80")}}},
                          json{{std::string("\xFF"), 1}},
                          json{{"k", {true, 0.25}}}};
  for (const auto& j : refused) {
    std::string out;
    EXPECT_FALSE(json_text::append_compact(out, j));
    EXPECT_EQ(json_text::compact_size(j), std::nullopt);
  }
}

TEST(JsonText, ALargeTextWritesIntoTheSpareHandedBack) {
  constexpr std::size_t kLarge = 16u << 20;
  // A sent text's bytes come back; the next large text starts in them, empty.
  std::vector<std::uint8_t> sent(kLarge, 'x');
  const auto* pages = sent.data();
  json_text::keep_spare(std::move(sent));
  json_text::RawText next;
  next.reserve(kLarge / 2);
  EXPECT_EQ(next.data(), pages);
  EXPECT_EQ(next.size(), 0u);
  next += "[1]";
  const ojson value = std::move(next).take();
  EXPECT_EQ(json_text::raw_text(value), "[1]");
  // Taken, it is no longer there for another; a small buffer is never kept, nor does a
  // small text take the spare.
  json_text::RawText other;
  other.reserve(kLarge / 2);
  EXPECT_NE(other.data(), pages);
  std::vector<std::uint8_t> big(kLarge), small(1024);
  const auto* big_pages = big.data();
  json_text::keep_spare(std::move(small));
  json_text::keep_spare(std::move(big));
  json_text::RawText tiny;
  tiny.reserve(100);
  EXPECT_NE(tiny.data(), big_pages);
  // One larger than the spare leaves it for a later text that fits.
  json_text::RawText huge;
  huge.reserve(2 * kLarge);
  EXPECT_NE(huge.data(), big_pages);
  json_text::RawText fits;
  fits.reserve(kLarge);
  EXPECT_EQ(fits.data(), big_pages);
}

TEST(JsonText, TheSpareGoesWhenNoLargeTextTookItSinceItWasKept) {
  constexpr std::size_t kLarge = 16u << 20;
  auto buffer = [](std::size_t n) {
    std::vector<std::uint8_t> b;
    b.reserve(n);
    return b;
  };
  // Whatever an earlier test left: a larger buffer is kept in its place, then dropped.
  json_text::drop_spare(json_text::keep_spare(buffer(200u << 20)));
  auto spare_held = [] {  // takes it, if it is there
    json_text::RawText probe;
    probe.reserve(kLarge / 2);
    return probe.capacity() >= kLarge;
  };
  const auto kept = json_text::keep_spare(buffer(kLarge));
  ASSERT_NE(kept, 0u);
  json_text::drop_spare(kept);
  EXPECT_FALSE(spare_held());
  // Taken by a large text and handed back, it is another buffer kept: the first one's
  // drop leaves it for the next large text.
  const auto first = json_text::keep_spare(buffer(kLarge));
  json_text::RawText text;
  text.reserve(kLarge / 2);
  text += "[1]";
  auto value = std::move(text).take();
  const auto again = json_text::keep_spare(std::move(*json_text::take_raw(value)));
  ASSERT_NE(again, 0u);
  EXPECT_NE(again, first);
  EXPECT_EQ(json_text::keep_spare(buffer(kLarge / 2)), 0u);  // smaller than the one kept
  json_text::drop_spare(first);
  EXPECT_TRUE(spare_held());
}
