/*
 * Pins down how a flow document is read and written, down to the exact bytes and error texts.
 * parse_flow_json reads text and reports faults with a line and column, while read_flow_value
 * reads an already parsed JSON value and has no positions to give. flow_to_json and
 * flow_to_pretty_json write the compact and indented forms, and several tests feed that output
 * back to the reader to show that nothing is lost. Since whole strings are compared, a change in
 * member order, number format or wording shows up here.
 */
#include <gtest/gtest.h>

#include <limits>

#include "flow/document.hpp"

using namespace varnel;
using namespace varnel::flow;

namespace {

// Folds both outcomes into one string, so a text that is wrongly accepted shows up as "<ok>" in
// the failed comparison.
std::string err(std::string_view text) {
  auto r = parse_flow_json(text);
  return r ? "<ok>" : r.error();
}

TEST(FlowFile, EmptyObjectReadsDefaultsAndWritesEveryMemberButEdges) {
  auto f = parse_flow_json("{}");
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ(f->version, 1u);
  EXPECT_FALSE(f->edges);
  EXPECT_EQ(flow_to_json(*f), R"({"id":"","name":"","description":"","version":1,"inputs":[],"env":[],"steps":[]})");
}

// A step written back carries members the input never had: null args, an output with extract
// "raw", on_error "abort". The unknown member `note` is lost, and x and y stay out because they
// were not given.
TEST(FlowFile, StepDefaultsAreWrittenBack) {
  auto f = parse_flow_json(R"({"steps":[{"id":"s1","tool":"read_url","note":"dropped"}]})");
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ(flow_to_json(*f),
            R"({"id":"","name":"","description":"","version":1,"inputs":[],"env":[],"steps":[{"id":"s1","label":"",)"
            R"("tool":"read_url","args":null,"output":{"key":"","extract":"raw","schema":null},"gate":false,)"
            R"("on_error":"abort","ask":"","needs":[]}]})");
}

// `source` and `target` are accepted as other names for `from` and `to`, but only the latter are
// written. Inside args the later of two equal keys wins, so "a" ends as 2, and keys come out
// sorted. The integer 120 is stored as a double and written as 120.0.
TEST(FlowFile, EdgesPositionsAndArgsRoundTrip) {
  auto f = parse_flow_json(
      R"({"edges":[{"source":"a","target":"b"}],"steps":[{"x":120,"y":0.5,"args":{"query":"q","max_results":5,"a":1,"a":2}}]})");
  ASSERT_TRUE(f) << f.error();
  auto text = flow_to_json(*f);
  EXPECT_NE(text.find(R"("args":{"a":2,"max_results":5,"query":"q"})"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("x":120.0,"y":0.5)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("edges":[{"from":"a","to":"b"}])"), std::string::npos) << text;
  // The indented form is parsed and written compactly again, so both writers have to carry the
  // same data.
  auto again = parse_flow_json(flow_to_pretty_json(*f));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(flow_to_json(*again), text);

  // A null edge list reads as absent and is not written, while an empty list is kept as []. The
  // two must stay distinct through a round trip.
  auto none = parse_flow_json(R"({"edges":null})");
  auto empty = parse_flow_json(R"({"edges":[]})");
  EXPECT_EQ(flow_to_json(*none).find("edges"), std::string::npos);
  EXPECT_NE(flow_to_json(*empty).find(R"("edges":[])"), std::string::npos);
}

// Columns count from 1 and mostly point at the last character read. In the row with both `from`
// and `source`, the second key spans columns 23 to 30 and the fault is reported at 30, because
// `source` fills the same field. A top-level array is read as the document's members in order: id,
// name, description, version, inputs, env, steps, edges. The ninth element, at column 30, is
// therefore trailing.
TEST(FlowFile, ReaderFaults) {
  struct Case {
    std::string_view text, error;
  } cases[] = {
      {"", "Invalid vrflow.json: EOF while parsing a value at line 1 column 0"},
      {"\xEF\xBB\xBF{}", "Invalid vrflow.json: expected value at line 1 column 1"},
      {"{} x", "Invalid vrflow.json: trailing characters at line 1 column 4"},
      {R"({"steps":[],})", "Invalid vrflow.json: trailing comma at line 1 column 13"},
      {R"({"edges":[{"from":"a","source":"b","to":"c"}]})",
       "Invalid vrflow.json: duplicate field `from` at line 1 column 30"},
      {R"({"edges":[{"from":"a"}]})", "Invalid vrflow.json: missing field `to` at line 1 column 21"},
      {R"({"inputs":[{"label":"x"}]})", "Invalid vrflow.json: missing field `key` at line 1 column 23"},
      {R"({"inputs":[[]]})",
       "Invalid vrflow.json: invalid length 0, expected struct FlowInput with 4 elements at line 1 column 12"},
      {R"({"version":1.0})",
       "Invalid vrflow.json: invalid type: floating point `1.0`, expected u32 at line 1 column 14"},
      {R"({"version":-1})", "Invalid vrflow.json: invalid value: integer `-1`, expected u32 at line 1 column 13"},
      {R"({"version":4294967296})",
       "Invalid vrflow.json: invalid value: integer `4294967296`, expected u32 at line 1 column 21"},
      {R"({"version":"1"})", "Invalid vrflow.json: invalid type: string \"1\", expected u32 at line 1 column 14"},
      {R"({"name":"a","name":"b"})", "Invalid vrflow.json: duplicate field `name` at line 1 column 18"},
      {R"({"steps":null})", "Invalid vrflow.json: invalid type: null, expected a sequence at line 1 column 13"},
      {"{\n  \"steps\": [5]\n}",
       "Invalid vrflow.json: invalid type: integer `5`, expected struct FlowStep at line 2 column 13"},
      {R"([1])", "Invalid vrflow.json: invalid type: integer `1`, expected a string at line 1 column 2"},
      {R"(["a","b","c",1,[],[],[],null,9])", "Invalid vrflow.json: trailing characters at line 1 column 30"},
      {R"({"name":tru})", "Invalid vrflow.json: expected ident at line 1 column 12"},
      {R"({"name":"a\q"})", "Invalid vrflow.json: invalid escape at line 1 column 12"},
      {R"({"name" "a"})", "Invalid vrflow.json: expected `:` at line 1 column 9"},
      {R"({"steps":[{"args":[1 2]}]})", "Invalid vrflow.json: expected `,` or `]` at line 1 column 22"},
  };
  for (const auto& c : cases) EXPECT_EQ(err(c.text), c.error) << c.text;
}

// Both ends of the unsigned 32-bit range are accepted; the values just outside are refused in
// ReaderFaults. An input given as an array needs only its first element, the key, and the members
// after it take their defaults.
TEST(FlowFile, AcceptedEdgeValues) {
  EXPECT_EQ(parse_flow_json(R"({"version":0})")->version, 0u);
  EXPECT_EQ(parse_flow_json(R"({"version":4294967295})")->version, 4294967295u);
  auto in = parse_flow_json(R"({"inputs":[["title"]]})");
  ASSERT_TRUE(in) << in.error();
  EXPECT_EQ(in->inputs[0].key, "title");
  EXPECT_FALSE(in->inputs[0].default_value);
}

TEST(FlowFile, NestingLimit) {
  // Puts `depth` nested empty arrays in a step's args. With the three outer levels, 124 makes 127
  // levels, which is accepted, and 125 makes 128, which is refused.
  auto nested = [](int depth) {
    std::string args(static_cast<std::size_t>(depth), '[');
    args += std::string(static_cast<std::size_t>(depth), ']');
    return R"({"steps":[{"args":)" + args + "}]}";
  };
  // The document, the steps list and the step take three levels.
  EXPECT_TRUE(parse_flow_json(nested(124)));
  EXPECT_NE(err(nested(125)).find("recursion limit exceeded"), std::string::npos);
}

// A position is written with the fewest digits that read back to the same double, and always looks
// like a floating-point number: 120 becomes 120.0, while 1e16 takes an exponent.
TEST(FlowFile, PositionsInShortestForm) {
  struct Case {
    double v;
    std::string_view text;
  } cases[] = {{120, "120.0"}, {0.5, "0.5"},       {1e-7, "1e-7"},   {-0.0, "-0.0"},
               {1e16, "1e16"}, {1234.5, "1234.5"}, {0.001, "0.001"}, {1.5e300, "1.5e300"}};
  for (const auto& c : cases) {
    VrFlow f;
    f.steps.resize(1);
    f.steps[0].x = c.v;
    auto text = flow_to_json(f);
    // The closing brace in the search makes the number match in full, and works because x is the
    // last member of a step without y. For -0.0 this text check is what proves the sign, since
    // -0.0 == 0.0 holds in the comparison below.
    EXPECT_NE(text.find("\"x\":" + std::string(c.text) + "}"), std::string::npos) << text;
    auto back = parse_flow_json(text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back->steps[0].x, c.v);
  }
  VrFlow f;
  f.steps.resize(1);
  // JSON has no infinity, so the writer puts null in its place.
  f.steps[0].y = std::numeric_limits<double>::infinity();
  EXPECT_NE(flow_to_json(f).find("\"y\":null"), std::string::npos);
}

// Quotes, backslashes and control characters are escaped, while "/" and the UTF-8 letters pass
// through as they are. The \x01 stands at the end of the literal because a hex escape would
// swallow any hex digits after it.
TEST(FlowFile, StringsEscapeOnlyWhatTheyMust) {
  VrFlow f;
  f.name = "Résumé / \"q\" \\ line\nbreak\x01";
  auto text = flow_to_json(f);
  EXPECT_NE(text.find(R"("name":"Résumé / \"q\" \\ line\nbreak\u0001")"), std::string::npos) << text;
  EXPECT_EQ(parse_flow_json(text)->name, f.name);
}

// Two spaces per level, with empty lists and objects kept on one line. The args keys come out
// sorted, "e" before "k", although they were added the other way round, and the absent edges and y
// leave no line.
TEST(FlowFile, PrettyLayout) {
  VrFlow f;
  f.id = "a";
  FlowStep s;
  s.args = json{{"k", json::array({1, 2})}, {"e", json::object()}};
  s.x = 1e30;
  f.steps.push_back(s);
  EXPECT_EQ(flow_to_pretty_json(f), R"({
  "id": "a",
  "name": "",
  "description": "",
  "version": 1,
  "inputs": [],
  "env": [],
  "steps": [
    {
      "id": "",
      "label": "",
      "tool": "",
      "args": {
        "e": {},
        "k": [
          1,
          2
        ]
      },
      "output": {
        "key": "",
        "extract": "raw",
        "schema": null
      },
      "gate": false,
      "on_error": "abort",
      "ask": "",
      "needs": [],
      "x": 1e30
    }
  ]
})");
}

// The value reader stops at the first fault in sorted key order, not in the order members were
// written: with version -1 and id 5 both wrong, "id" sorts first and is the one reported. The
// nine-element array, which the text reader calls trailing characters, is a length error here.
TEST(FlowValue, ArgumentReaderFaultsInKeyOrder) {
  struct Case {
    json v;
    std::string_view error;
  } cases[] = {
      {json(5), "invalid type: integer `5`, expected struct VrFlow"},
      {json(nullptr), "invalid type: null, expected struct VrFlow"},
      {json{{"edges", json::array({json{{"to", "b"}}})}}, "missing field `from`"},
      {json{{"edges", json::array({json{{"from", "a"}, {"source", "b"}, {"to", "c"}}})}}, "duplicate field `from`"},
      {json{{"steps", json::array({json{{"output", nullptr}}})}}, "invalid type: null, expected struct FlowOutput"},
      {json{{"steps", json::array({json{{"needs", nullptr}}})}}, "invalid type: null, expected a sequence"},
      {json{{"steps", json::array({json{{"gate", 1}}})}}, "invalid type: integer `1`, expected a boolean"},
      {json{{"version", -1}}, "invalid value: integer `-1`, expected u32"},
      {json{{"version", -1}, {"id", 5}}, "invalid type: integer `5`, expected a string"},
      {json::array({"a", "b", "c", 1, json::array(), json::array(), json::array(), nullptr, 9}),
       "invalid length 9, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    auto r = read_flow_value(c.v);
    EXPECT_EQ(r ? "<ok>" : r.error(), c.error) << c.v.dump();
  }
  // The unknown member `notes` is ignored, the integer 10 is accepted as a position, and an empty
  // edge list stays present.
  auto ok = read_flow_value(json{{"steps", json::array({json{{"x", 10}}})}, {"notes", 1}, {"edges", json::array()}});
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok->steps[0].x, 10.0);
  EXPECT_TRUE(ok->edges && ok->edges->empty());
}

}  // namespace
