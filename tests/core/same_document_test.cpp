/*
 * Checks that two JSON values count as the same document only when their types and contents agree,
 * which is stricter than json's ==: the kind of number, the sign of zero and the subtype of binary
 * data all matter.
 */
#include <gtest/gtest.h>

#include "core/same_document.hpp"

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
  // Swapping the sides must not change the answer, also where one value is a part of the other.
  for (const auto& c : cases) {
    EXPECT_EQ(same_document(c.a, c.b), c.same) << c.a.dump() << " / " << c.b.dump();
    EXPECT_EQ(same_document(c.b, c.a), c.same) << c.b.dump() << " / " << c.a.dump();
  }
  // A discarded value is the same as nothing, itself included.
  const json discarded(json::value_t::discarded);
  EXPECT_FALSE(same_document(discarded, discarded));
}
