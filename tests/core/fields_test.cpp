#include <gtest/gtest.h>

#include <limits>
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
  EXPECT_EQ(ojson(o).dump(), R"({"zeta":"z","alpha":null,"items":[{"key":"a","weight":3},{"key":"b","weight":null}]})");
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

// A payload whose keys some senders leave out: left out when absent, and, for an
// optional of an optional, null when only the inner value is absent.
struct Sparse {
  std::string id;
  std::optional<std::string> note;                  // left out or a value
  std::optional<std::optional<std::int64_t>> step;  // left out, null or a value
  std::optional<std::string> plain;                 // null or a value
};
constexpr auto describe(const Sparse*) {
  using T = Sparse;
  return fields::record("Sparse", fields::field("id", &T::id), fields::field("note", &T::note).omit_when_absent(),
                        fields::field("step", &T::step).omit_when_absent(), fields::field("plain", &T::plain));
}

TEST(Fields, OmittedWhenAbsentLeavesTheKeyOut) {
  using Step = std::optional<std::optional<std::int64_t>>;
  struct Case {
    Sparse value;
    const char* wire;
  } cases[] = {
      {{"a", std::nullopt, std::nullopt, std::nullopt}, R"({"id":"a","plain":null})"},
      {{"a", "n", Step(std::optional<std::int64_t>()), "p"}, R"({"id":"a","note":"n","step":null,"plain":"p"})"},
      {{"a", std::nullopt, Step(7), std::nullopt}, R"({"id":"a","step":7,"plain":null})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ojson(c.value).dump(), c.wire);
    // Reading the wire form back gives the same presence, so it writes the same bytes again.
    EXPECT_EQ(ojson(ojson::parse(c.wire).get<Sparse>()).dump(), c.wire);
  }
  auto back = ojson::parse(R"({"id":"a","note":null,"step":null})").get<Sparse>();
  EXPECT_FALSE(back.note);
  ASSERT_TRUE(back.step);
  EXPECT_FALSE(*back.step);
}

struct Shown {
  std::string id;
  double score = 0;
  std::optional<std::string> note;  // key left out when absent
};
constexpr auto describe(const Shown*) {
  using T = Shown;
  using fields::field;
  return fields::record_of("Shown", std::tuple_cat(std::tuple(field("id", &T::id)),
                                                   std::tuple(field("score", &T::score).with<fields::FiniteOrNull>(),
                                                              field("note", &T::note).omit_when_absent())));
}

// A converter changes only the shown value; an omitted optional leaves its key out only
// while absent; fields joined from two runs keep their order.
TEST(Fields, ConvertersAndOmittedKeys) {
  struct Case {
    Shown in;
    const char* out;
  };
  for (const Case& c :
       {Case{{"a", 1.5, std::nullopt}, R"({"id":"a","score":1.5})"},
        Case{{"b", std::numeric_limits<double>::quiet_NaN(), "n"}, R"({"id":"b","score":null,"note":"n"})"},
        Case{{"c", -std::numeric_limits<double>::infinity(), ""}, R"({"id":"c","score":null,"note":""})"}})
    EXPECT_EQ(ojson(c.in).dump(), c.out);
}

// The one-line form names the record after its type; key_text spells a field's key for
// a writer that builds the JSON text itself, opening the object at the first field.
struct Short {
  std::string name;
  std::int64_t size = 0;
};
VARNEL_RECORD(Short, field("name", &T::name), field("size_bytes", &T::size))

TEST(Fields, OneLineRecordAndKeyTexts) {
  static_assert(fields::record_name<Short>() == "Short");
  static_assert(fields::key_text<&Short::name> == R"({"name":)");
  static_assert(fields::key_text<&Short::size> == R"(,"size_bytes":)");
  EXPECT_EQ(ojson(Short{"a", 3}).dump(), R"({"name":"a","size_bytes":3})");
  std::string text =
      std::string(fields::key_text<&Short::name>) + "\"a\"" + std::string(fields::key_text<&Short::size>) + "3}";
  EXPECT_EQ(text, ojson(Short{"a", 3}).dump());
}

}  // namespace fields_test
