#include <gtest/gtest.h>

#include <vector>

#include "core/fields.hpp"

using namespace varnel;

namespace fields_test {

struct Inner {
  std::string key;
  std::optional<std::int64_t> weight;
};
constexpr auto describe(const Inner*) {
  return fields::record("Inner", fields::field("key", &Inner::key), fields::field("weight", &Inner::weight));
}

struct Outer {
  std::string zeta;
  std::optional<std::string> alpha;
  std::vector<Inner> items;
  std::string hidden;  // stored, never shown
};
constexpr auto describe(const Outer*) {
  using T = Outer;
  return fields::record("Outer", fields::field("zeta", &T::zeta), fields::field("alpha", &T::alpha),
                        fields::field("items", &T::items), fields::field("hidden", &T::hidden).row_only());
}

// Keys follow the field list, not the alphabet; an absent optional is null, nested
// records and lists use their own lists, and a row-only field never shows.
TEST(Fields, JsonFollowsTheFieldList) {
  Outer o{"z", std::nullopt, {{"a", 3}, {"b", std::nullopt}}, "secret"};
  EXPECT_EQ(ojson(o).dump(),
            R"({"zeta":"z","alpha":null,"items":[{"key":"a","weight":3},{"key":"b","weight":null}]})");
}

TEST(Fields, JsonReadsBackWhatItWrote) {
  Outer o{"z", "x", {{"a", 3}}, ""};
  auto back = ojson::parse(ojson(o).dump()).get<Outer>();
  EXPECT_EQ(back.zeta, "z");
  EXPECT_EQ(back.alpha, "x");
  ASSERT_EQ(back.items.size(), 1u);
  EXPECT_EQ(back.items[0].weight, 3);
  // A missing optional is absent; a missing required member is an error.
  EXPECT_FALSE(json::parse(R"({"zeta":"z","items":[]})").get<Outer>().alpha);
  EXPECT_THROW(json::parse(R"({"alpha":"x","items":[]})").get<Outer>(), json::exception);
}

}  // namespace fields_test
