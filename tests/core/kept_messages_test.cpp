/*
 * Checks a strict comparison of JSON values and a store that keeps facts, such as token and
 * character counts, for the message at each place. A place is asked for together with its message:
 * the same message finds the facts set before, a changed one finds an empty entry, and one too
 * large gets a null pointer.
 */
#include <gtest/gtest.h>

#include "core/kept_messages.hpp"

using namespace varnel;

TEST(SameDocument, TellsApartWhatWritesAnotherText) {
  struct Case {
    json a, b;
    bool same;
  } cases[] = {
      {json{{"a", 1}, {"b", {1, "x", nullptr}}}, json{{"a", 1}, {"b", {1, "x", nullptr}}}, true},
      {1, 1.0, false},  // json's == takes these as equal
      {1, 1u, false},
      {0.0, -0.0, false},
      {0.5, 0.5, true},
      {"a", std::string("a\0", 2), false},
      {json::array({1, 2}), json::array({2, 1}), false},
      {json::array({1}), json::array({1, 1}), false},
      {json{{"a", 1}}, json{{"b", 1}}, false},
      {json{{"a", 1}}, json{{"a", 1}, {"b", 1}}, false},
      {json::object(), json::array(), false},
      {nullptr, nullptr, true},
      {true, false, false},
      {json::binary({1, 2}), json::binary({1, 2}), true},
      {json::binary({1, 2}), json::binary({1, 2}, 7), false},
  };
  // Both ways round, since an object that is a part of the other, such as {"a":1} beside
  // {"a":1,"b":1}, could pass in one direction only.
  for (const auto& c : cases) {
    EXPECT_EQ(same_document(c.a, c.b), c.same) << c.a.dump() << " / " << c.b.dump();
    EXPECT_EQ(same_document(c.b, c.a), c.same) << c.b.dump() << " / " << c.a.dump();
  }
  const json discarded(json::value_t::discarded);
  EXPECT_FALSE(same_document(discarded, discarded));
}

TEST(KeptMessages, FactsLastWhileTheMessageAtTheirPlaceStaysTheSame) {
  KeptMessages kept;
  json m = {{"role", "user"}, {"content", "hi"}};
  kept.of(0, m)->tokens = 5;
  kept.of(3, m)->chars = 7;  // places past the end are made
  // An equal message built anew finds the fact, so content decides and not the object's address.
  EXPECT_EQ(kept.of(0, json{{"role", "user"}, {"content", "hi"}})->tokens, 5u);
  EXPECT_EQ(kept.of(3, m)->chars, 7u);
  EXPECT_FALSE(kept.of(1, m)->tokens);  // another place keeps its own
  // The same object changes in place, so the store must not merely refer to it.
  m["content"] = "hi!";
  EXPECT_FALSE(kept.of(0, m)->tokens);
  kept.of(0, m)->tokens = 6;
  EXPECT_EQ(kept.of(0, m)->tokens, 6u);
  // Places 0 to 2 remain; place 3 starts empty again although its message is the same.
  kept.resize(3);
  EXPECT_FALSE(kept.of(3, json{{"role", "user"}, {"content", "hi"}})->chars);
}

// A message past the size kept gets no entry, wherever its bytes lie, and its place
// keeps nothing of what stood there before.
TEST(KeptMessages, KeepsNothingOfAMessageTooLargeToCopy) {
  KeptMessages kept;
  const std::string big(KeptMessages::kMaxBytes + 1, 'x');
  const json small = {{"role", "user"}, {"content", "hi"}};
  kept.of(0, small)->tokens = 1;
  // big.substr(1) is exactly kMaxBytes long, so the second message passes the bound only through
  // its other strings.
  const json larges[] = {json{{"content", big}}, json{{"tool_calls", {{{"arguments", big.substr(1)}, {"id", "c"}}}}},
                         json{{big, 1}}};
  for (const auto& large : larges) {
    EXPECT_EQ(kept.of(0, large), nullptr);
    EXPECT_EQ(kept.of(0, large), nullptr);
    EXPECT_FALSE(kept.of(0, small)->tokens);
  }
  EXPECT_NE(kept.of(1, json{{"content", big.substr(300)}}), nullptr);
}
