/*
 * Binds the members of small structs to JSON keys with VARNEL_RECORD, then checks what
 * read_arg_record fills in from well-formed, mistyped and missing arguments. A member that does
 * not fit its type falls back to its empty state and leaves the others readable, and arguments
 * that are not an object give an empty record. Pointer members are compared by address with the
 * JSON they came from, so the arguments must outlive the record.
 */
#include <gtest/gtest.h>

#include "protocol/arg_record.hpp"

namespace varnel::protocol {
namespace {

struct Probe {
  std::optional<std::string> text;
  // Takes whole numbers from zero up to the full 64-bit range: 3 and 18446744073709551615 are
  // kept, while -1 and 2.5 leave it absent rather than wrapped or cut.
  std::optional<std::uint64_t> count;
  bool flag = false;
  // A JSON null leaves this null just as a missing key does, but a plain 0 is a value and sets it.
  const json* raw = nullptr;
};
VARNEL_RECORD(Probe, field("text", &T::text), field("count", &T::count), field("flag", &T::flag), field("raw", &T::raw))

TEST(ArgRecord, EachMemberIsReadOnlyInItsOwnFormAndAnythingElseIsAbsent) {
  struct Case {
    json args;
    std::optional<std::string> text;
    std::optional<std::uint64_t> count;
    bool flag;
    bool has_raw;
  };
  const Case cases[] = {
      {{{"text", "a"}, {"count", 3}, {"flag", true}, {"raw", {1, 2}}}, "a", 3, true, true},
      {{{"text", 5}, {"count", -1}, {"flag", "true"}, {"raw", nullptr}}, std::nullopt, std::nullopt, false, false},
      {{{"text", nullptr}, {"count", 2.5}, {"flag", 1}, {"raw", 0}}, std::nullopt, std::nullopt, false, true},
      {{{"count", 18446744073709551615ull}, {"flag", false}}, std::nullopt, 18446744073709551615ull, false, false},
      {json::array({"text", "a"}), std::nullopt, std::nullopt, false, false},
      {json("text"), std::nullopt, std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    const auto p = read_arg_record<Probe>(c.args);
    EXPECT_EQ(p.text, c.text);
    EXPECT_EQ(p.count, c.count);
    EXPECT_EQ(p.flag, c.flag);
    EXPECT_EQ(p.raw != nullptr, c.has_raw);
    if (p.raw) {
      EXPECT_EQ(p.raw, &c.args.at("raw"));  // a view into the call's arguments, not a copy
    }
  }
}

// A plain text is empty unless the member is a text; a number is any JSON number.
struct PlainProbe {
  std::string text;
  std::optional<double> number;
};
VARNEL_RECORD(PlainProbe, field("text", &T::text), field("number", &T::number))

TEST(ArgRecord, APlainTextIsEmptyWithoutATextAndANumberIsAnyNumber) {
  struct Case {
    json args;
    std::string text;
    std::optional<double> number;
  };
  const Case cases[] = {
      {{{"text", "a"}, {"number", 2.5}}, "a", 2.5},
      {{{"text", 5}, {"number", -3}}, "", -3.0},
      {{{"text", nullptr}, {"number", "4"}}, "", std::nullopt},
      {{{"number", nullptr}}, "", std::nullopt},
      {{{"number", true}}, "", std::nullopt},
      {json::array({"text", "a"}), "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    const auto p = read_arg_record<PlainProbe>(c.args);
    EXPECT_EQ(p.text, c.text);
    EXPECT_EQ(p.number, c.number);
  }
}

// A value of a type of its own reads itself; a text may be read in place.
struct Upper {
  std::string text;
  // The added mark shows that the value went through this function: "a" has to arrive as "a!".
  // Returning nullopt for anything but a text leaves the member absent.
  static std::optional<Upper> from_arg(const json& v) {
    if (!v.is_string()) return std::nullopt;
    return Upper{v.get<std::string>() + "!"};
  }
};
struct OwnProbe {
  std::optional<Upper> own;
  const std::string* in_place = nullptr;
};
VARNEL_RECORD(OwnProbe, field("own", &T::own), field("in_place", &T::in_place))

TEST(ArgRecord, AValueOfItsOwnTypeReadsItselfAndATextCanBeReadInPlace) {
  const json args = {{"own", "a"}, {"in_place", "long text"}};
  const auto p = read_arg_record<OwnProbe>(args);
  ASSERT_TRUE(p.own);
  EXPECT_EQ(p.own->text, "a!");
  ASSERT_TRUE(p.in_place);
  EXPECT_EQ(p.in_place, &args.at("in_place").get_ref<const std::string&>());
  // The arguments here are a temporary that ends with this statement, so the checks below rely on
  // neither member pointing into it.
  const auto wrong = read_arg_record<OwnProbe>(json{{"own", 1}, {"in_place", json::array()}});
  EXPECT_FALSE(wrong.own);
  EXPECT_EQ(wrong.in_place, nullptr);
  EXPECT_EQ(defined_arg_view(args, "in_place"), "long text");
  // Reads the JSON itself, so the text comes without the mark that from_arg adds.
  EXPECT_EQ(defined_arg_view(args, "own"), "a");
  EXPECT_TRUE(defined_arg_view(args, "missing").empty());
  EXPECT_EQ(defined_arg_text(json::array({"own"}), "own"), nullptr);
}

// A member taken as given keeps a null; a text to change is read from arguments that may change.
struct GivenProbe {
  // Tells a null that was sent from a missing key: the first gives a pointer to a JSON null, the
  // second a null pointer.
  GivenArg given;
  std::string* slot = nullptr;
};
VARNEL_RECORD(GivenProbe, field("given", &T::given), field("slot", &T::slot))

TEST(ArgRecord, AGivenMemberKeepsANullAndATextCanBeChangedInPlace) {
  struct Case {
    json args;
    std::optional<json> given;  // absent: no value
    bool slot;
  };
  const Case cases[] = {
      {{{"given", nullptr}, {"slot", "x"}}, json(nullptr), true},
      {{{"given", json::array({1})}, {"slot", 1}}, json::array({1}), false},
      {json::object(), std::nullopt, false},
      {{{"slot", nullptr}}, std::nullopt, false},
      {json::array({"given"}), std::nullopt, false},
  };
  for (const auto& c : cases) {
    // The table is const and slot needs a text it can write to, so each case works on its own copy
    // and the write below leaves the table as it was.
    json args = c.args;
    const auto p = read_arg_record<GivenProbe>(args);
    SCOPED_TRACE(args.dump());
    ASSERT_EQ(p.given.value != nullptr, c.given.has_value());
    if (c.given) {
      EXPECT_EQ(*p.given.value, *c.given);
    }
    ASSERT_EQ(p.slot != nullptr, c.slot);
    if (c.slot) {
      *p.slot = "changed";
      EXPECT_EQ(args.at("slot"), "changed");
    }
  }
}

// The key comes from the member pointer, so code can name an argument without repeating its
// spelling from the record's field list.
TEST(ArgRecord, AMemberIsNamedByItsKey) {
  EXPECT_EQ(arg_key<&Probe::count>, "count");
  EXPECT_EQ(arg_key<&Probe::raw>, "raw");
}

}  // namespace
}  // namespace varnel::protocol
