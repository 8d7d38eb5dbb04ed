/*
 * Checks the forgiving reader that turns loosely shaped flows, as a language model might write
 * them, into a VrFlow. flow_from_json_value takes a JSON value and the set of known tool names,
 * while parse_model_flow_json first finds the JSON object inside a reply. Both return a list of
 * messages on failure. The helpers `ok` and `errors` wrap the first function for the two outcomes.
 */
#include <gtest/gtest.h>

#include "flow/lenient.hpp"

using namespace varnel;
using namespace varnel::flow;

namespace {

// The reader consults this set to decide whether a step's `name` is a tool or just a title.
const std::set<std::string> kTools{"web_search", "read_url", "read_file", "write_file"};

// The message is streamed only when the check fails, and the inner condition keeps error() from
// being called on a success. A failure is recorded without ending the test, and the caller gets an
// empty flow.
VrFlow ok(const json& v) {
  auto r = flow_from_json_value(v, kTools);
  EXPECT_TRUE(r) << (r ? "" : r.error()[0]) << " for " << v.dump();
  return r ? *r : VrFlow{};
}

std::vector<std::string> errors(const json& v) {
  auto r = flow_from_json_value(v, kTools);
  return r ? std::vector<std::string>{"<ok>"} : r.error();
}

json one_step(json step) { return json{{"id", "f"}, {"name", "F"}, {"steps", json::array({std::move(step)})}}; }

TEST(FlowLenient, Envelopes) {
  json doc = one_step(json{{"tool", "web_search"}});
  EXPECT_EQ(ok(json{{"flow", doc.dump()}}).id, "f");
  EXPECT_EQ(ok(json{{"flow", doc}}).id, "f");
  // A flow text that is not JSON leaves the outer object to be read.
  json outer = doc;
  outer["flow"] = "not json";
  EXPECT_EQ(ok(outer).name, "F");
}

// Steps may be listed under `nodes` or `tasks`, and a bare string is a step's tool. An empty
// object under `steps` is passed over, so `tasks` is used.
TEST(FlowLenient, StepsInputsAndEnvLayouts) {
  auto f = ok(json{{"name", "X"}, {"nodes", json::array({"web_search"})}});
  EXPECT_EQ(f.id, "x");
  f = ok(json{{"id", "a"}, {"name", "A"}, {"steps", json::object()}, {"tasks", json::array({"read_url"})}});
  EXPECT_EQ(f.steps[0].tool, "read_url");

  f = ok(json{{"id", "a"},
              {"name", "A"},
              {"steps", json::array({"web_search"})},
              {"inputs", json{{"topic", "AI"}, {"count", 3}}},
              {"env", json{{"API_KEY", "Paste the key"}}}});
  ASSERT_EQ(f.inputs.size(), 2u);
  // Keys of an inputs object arrive sorted, hence "count" before "topic". A plain text value
  // becomes the default and the plain 3 is dropped, but a spelled-out `default` of 3 is a type
  // error.
  EXPECT_EQ(f.inputs[0].key, "count");
  EXPECT_FALSE(f.inputs[0].default_value);
  EXPECT_EQ(f.inputs[1].default_value, "AI");
  ASSERT_EQ(f.env.size(), 1u);
  EXPECT_EQ(f.env[0].ask, "Paste the key");
  EXPECT_EQ(errors(json{{"steps", json::array({"web_search"})}, {"inputs", json{{"count", json{{"default", 3}}}}}}),
            (std::vector<std::string>{"Invalid VrFlow: invalid type: integer `3`, expected a string"}));
}

// A given id is kept. Otherwise it is derived from the name, as "X" gives "x" above, with "flow"
// for an empty name and "composed" when there is no name at all.
TEST(FlowLenient, IdAndNameDefaults) {
  json steps = json::array({"web_search"});
  auto f = ok(json{{"steps", steps}});
  EXPECT_EQ(f.id, "composed");
  EXPECT_EQ(f.name, "Composed SOP");
  f = ok(json{{"name", ""}, {"steps", steps}});
  EXPECT_EQ(f.id, "flow");
  f = ok(json{{"id", "keep_me"}, {"name", "Other Name"}, {"steps", steps}});
  EXPECT_EQ(f.id, "keep_me");
}

TEST(FlowLenient, StepShapes) {
  EXPECT_EQ(errors(json{{"id", "a"}, {"name", "A"}, {"steps", json::array({"web_search", "  ", 7})}}),
            (std::vector<std::string>{"step[1]: tool is required", "step[2]: tool is required"}));
  // Text under `arguments` is parsed as JSON if possible and otherwise becomes the query, so
  // "cats" gives {"query":"cats"}. Text under `input` keeps its own key, and text under `args` is
  // dropped. Tool names are trimmed, and a `params` that is no object, such as 5, gives way to
  // `parameters`.
  struct Case {
    json step;
    std::string tool;
    json args;
  } cases[] = {
      {json{{"name", "web_search"}}, "web_search", json::object()},
      {json{{"type", "function"}, {"function", json{{"name", "read_file"}, {"arguments", R"({"path": "a.txt"})"}}}},
       "read_file", json{{"path", "a.txt"}}},
      {json{{"tool", "web_search"}, {"arguments", "cats"}}, "web_search", json{{"query", "cats"}}},
      {json{{"tool", "web_search"}, {"input", "cats"}}, "web_search", json{{"input", "cats"}}},
      {json{{"data", json{{"tool", "web_search"}, {"params", json{{"q", "x"}}}}}}, "web_search", json{{"q", "x"}}},
      {json{{"tool", "web_search"}, {"args", "text"}}, "web_search", json::object()},
      {json{{"action", " read_url "}, {"params", 5}, {"parameters", json{{"u", 1}}}}, "read_url", json{{"u", 1}}},
      {json{{"tool", "web_search"}, {"function", json{{"arguments", "not json"}}}}, "web_search",
       json{{"query", "not json"}}},
  };
  for (const auto& c : cases) {
    auto f = ok(one_step(c.step));
    ASSERT_EQ(f.steps.size(), 1u) << c.step.dump();
    EXPECT_EQ(f.steps[0].tool, c.tool) << c.step.dump();
    EXPECT_EQ(f.steps[0].args, c.args) << c.step.dump();
  }
  // An unknown `name` is not taken for a tool, so the step has none.
  EXPECT_EQ(errors(one_step(json{{"name", "Search the web"}}))[0], "step[0]: tool is required");
}

TEST(FlowLenient, TopLevelKinds) {
  EXPECT_EQ(errors(json("text"))[0], "Invalid VrFlow: invalid type: string \"text\", expected struct VrFlow");
  auto f = ok(json::array(
      {"a", "A", "", 1, json::array(), json::array(), json::array({json{{"id", "s"}, {"tool", "web_search"}}})}));
  EXPECT_EQ(f.steps[0].id, "s");
}

TEST(FlowLenient, ModelReplies) {
  const std::string doc = one_step(json{{"tool", "web_search"}}).dump();
  EXPECT_TRUE(parse_model_flow_json("```json\n" + doc + "\n```", kTools));
  EXPECT_TRUE(parse_model_flow_json("Here it is: " + doc + " — enjoy {", kTools));
  // The end of the object is found by matching braces outside strings: the name holds an escaped
  // quote and both kinds of brace, and none of them may end the scan early.
  EXPECT_TRUE(parse_model_flow_json(R"(Note {"id":"f","name":"a \"}\" {","steps":["web_search"]} done)", kTools));
  struct Case {
    std::string reply, error;
  } cases[] = {{"no json here", "model did not return JSON"},
               {"start {\"a\": {\"b\": 1}", "model did not return a complete JSON object"},
               {"x {\"a\" 1} y", "JSON: expected `:` at line 1 column 6"}};
  for (const auto& c : cases) {
    auto r = parse_model_flow_json(c.reply, kTools);
    ASSERT_FALSE(r) << c.reply;
    EXPECT_EQ(r.error(), (std::vector<std::string>{c.error})) << c.reply;
  }
}

// A value built in memory never went through the text parser, so the reader has to enforce the
// depth limit itself.
TEST(FlowLenient, DeepValuesAreRefused) {
  json deep = json::array();
  for (int i = 0; i < 200; ++i) deep = json::array({deep});
  EXPECT_EQ(errors(one_step(json{{"tool", "web_search"}, {"args", json{{"a", deep}}}}))[0],
            "Invalid VrFlow: recursion limit exceeded");
}

}  // namespace
