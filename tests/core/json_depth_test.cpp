// Outside JSON is parsed within one depth bound: deeper text never becomes a value.
#include <gtest/gtest.h>

#include "core/json_depth.hpp"

using namespace varnel;

namespace {

// Brackets alone, with no value inside: nested(2) gives [[]], so the innermost empty array counts
// as a level too.
std::string nested(std::size_t depth, char open = '[', char close = ']') {
  return std::string(depth, open) + std::string(depth, close);
}

// The number 1 in the middle adds no level: nested_objects(2) gives {"a":{"a":1}}, which is two
// deep.
std::string nested_objects(std::size_t depth) {
  std::string s;
  for (std::size_t i = 0; i < depth; ++i) s += "{\"a\":";
  s += "1";
  s += std::string(depth, '}');
  return s;
}

TEST(JsonDepth, TheBoundHoldsForArraysObjectsAndBothParsers) {
  struct Case {
    std::string text;
    bool parses;
  } cases[] = {
      {nested(kJsonDepthLimit), true},
      {nested(kJsonDepthLimit + 1), false},
      {nested(100000), false},
      {nested_objects(kJsonDepthLimit), true},
      {nested_objects(kJsonDepthLimit + 1), false},
      {nested_objects(100000), false},
      // Brackets inside strings are no nesting.
      {"[\"" + std::string(100000, '[') + "\"]", true},
  };
  for (const auto& c : cases) {
    // The deepest texts run to hundreds of thousands of characters, so a failure shows just their
    // start.
    SCOPED_TRACE(c.text.substr(0, 40));
    EXPECT_EQ(!parse_json(c.text, false).is_discarded(), c.parses);
    EXPECT_EQ(!parse_ojson(c.text, false).is_discarded(), c.parses);
    if (c.parses) {
      EXPECT_NO_THROW((void)parse_json(c.text));
    } else {
      try {
        (void)parse_json(c.text);
        ADD_FAILURE() << "no exception";
      } catch (const json::parse_error& e) {
        // The rejected texts are all well formed, so the message must name the depth and not some
        // syntax error. The number is spelled out here and does not follow kJsonDepthLimit.
        EXPECT_NE(std::string(e.what()).find("nested deeper than 512 levels"), std::string::npos) << e.what();
      }
    }
  }
}

TEST(JsonDepth, ShallowTextIsJsonParseAsItWas) {
  // Broken texts can be compared this way because a discarded value dumps as a fixed text. With
  // "b" before "a", the dumps also show that ojson keeps the order of keys while json sorts them.
  for (std::string text : {"{\"b\":1,\"a\":[true,null]}", "12", "{\"a\":1,}", "\"unterminated", ""}) {
    EXPECT_EQ(parse_json(text, false).dump(), json::parse(text, nullptr, false).dump()) << text;
    EXPECT_EQ(parse_ojson(text, false).dump(), ojson::parse(text, nullptr, false).dump()) << text;
  }
}

}  // namespace
