/*
 * Exercises the rules for a flow document held in memory: names, template references, validation,
 * step order and normalisation. Two builders make the flows, and the validator cases mostly
 * compare whole lists, so the wording and the order of the errors are both fixed. Validation only
 * returns texts, while normalisation edits the flow in place and fills the gaps that validation
 * would report. Unset edges mean list order; a set but empty edge list means that no step follows
 * another.
 */
#include <gtest/gtest.h>

#include "flow/checks.hpp"
#include "flow_fixture.hpp"

using namespace varnel;
using namespace varnel::flow;

namespace {

// An empty key becomes the id plus "_out", as in "b" giving "b_out". It is built from s.id because
// id itself has already been moved from.
FlowStep step(std::string id, std::string tool = "web_search", std::string key = "", json args = json::object()) {
  FlowStep s;
  s.id = std::move(id);
  s.tool = std::move(tool);
  s.output.key = key.empty() ? s.id + "_out" : std::move(key);
  s.args = std::move(args);
  return s;
}

// Edges stay unset here, so the steps run in list order until a test sets them.
VrFlow flow_of(std::vector<FlowStep> steps) {
  VrFlow f;
  f.id = "f";
  f.name = "F";
  f.steps = std::move(steps);
  return f;
}

using Texts = std::vector<std::string>;

TEST(FlowChecks, Identifiers) {
  for (auto s : {"a", "_", "_x1", "Step_2"}) EXPECT_TRUE(is_identifier(s)) << s;
  for (auto s : {"", "1a", "a-b", "a b", "é", " a"}) EXPECT_FALSE(is_identifier(s)) << s;
}

TEST(FlowChecks, SanitizeIdent) {
  // A run of other characters becomes one underscore and the ends are trimmed, so "a - b" gives
  // "a_b", yet underscores already in the text stay, as in "a__b". A leading digit gets "f_" in
  // front, and a text with nothing usable left becomes "flow".
  struct Case {
    std::string_view in, out;
  } cases[] = {{"Weekly Report!", "weekly_report"},
               {"..My--Flow..", "my_flow"},
               {"2024 plan", "f_2024_plan"},
               {"报告", "flow"},
               {"", "flow"},
               {"a__b", "a__b"},
               {"a - b", "a_b"}};
  for (const auto& c : cases) EXPECT_EQ(sanitize_ident(c.in), c.out) << c.in;
  EXPECT_EQ(sanitize_ident(std::string(60, 'x')), std::string(48, 'x'));
}

TEST(FlowChecks, TemplateRefs) {
  auto r = template_refs("{{ inputs.url }}");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].kind, TemplateRef::Input);
  EXPECT_EQ(r[0].text, "url");
  r = template_refs("{{vars.result}}{{env.API_KEY}}");
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].kind, TemplateRef::Var);
  EXPECT_EQ(r[1].text, "API_KEY");
  // A slot ends at the first closing pair, so the second one reads "a" and the rest is plain text.
  // The blank slot is still returned, with empty text, which lets the validator complain about it.
  r = template_refs("{{llm:   }} and {{llm: a }} b }}");
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].text, "");
  EXPECT_EQ(r[1].text, "a");
  EXPECT_TRUE(template_refs("{{inputs.9a}} {{secrets.k}} {inputs.a}").empty());
}

TEST(FlowChecks, VisitStringsInKeyOrder) {
  Texts seen;
  // Object keys are visited sorted, not as written: the array under "a" gives y and z, its number
  // is skipped, and x under "b" comes last.
  visit_json_strings(json{{"b", "x"}, {"a", json::array({"y", 1, json{{"c", "z"}}})}},
                     [&](const std::string& s) { seen.push_back(s); });
  EXPECT_EQ(seen, (Texts{"y", "z", "x"}));
}

TEST(FlowChecks, SecretKeysAndDefaults) {
  // A part of the name is enough, in either case: MONKEY_MODE and BYPASS count as secret although
  // neither has a whole word that says so.
  for (auto k : {"passphrase", "LOGIN_COOKIE", "api_key", "MONKEY_MODE", "BYPASS"})
    EXPECT_TRUE(looks_secret_key(k)) << k;
  for (auto k : {"region", "username", "workspace_dir"}) EXPECT_FALSE(looks_secret_key(k)) << k;
  auto d = default_env_decl("OPENAI_API_KEY");
  EXPECT_EQ(d.label, "OPENAI API KEY");
  EXPECT_EQ(d.ask, "Enter OPENAI_API_KEY, then continue this step.");
  EXPECT_TRUE(d.secret);
}

TEST(FlowChecks, ValidatorTexts) {
  VrFlow empty;
  empty.edges = std::vector<FlowEdge>{};
  EXPECT_EQ(validate_flow(empty, {}),
            (Texts{"flow.id is required", "flow.name is required", "flow.steps must not be empty"}));

  // Ids are not trimmed, so " a" is refused, and tool names are compared by case, so
  // "Task_complete" passes while "task_complete" does not. The second "b" spells out the key that
  // the first one got by default, hence two duplicate errors for step 3.
  auto f = flow_of({step(" a", "web_search", "k0"), step("b", "task_complete"), step("c", "nope"),
                    step("b", "Task_complete", "b_out")});
  // The value is trimmed but its case counts: " continue " raises no error on step 1, "Continue"
  // does on step 2.
  f.steps[1].on_error = " continue ";
  f.steps[2].on_error = "Continue";
  f.steps[2].output.extract = "json";
  f.inputs = {{"workspace"}, {"2x"}, {"a"}, {"a"}};
  EXPECT_EQ(validate_flow(f, FlowTools({"web_search", "Task_complete"}, varnel::testing::app_tool_table())),
            (Texts{"input key 'workspace' is reserved", "input key '2x' is not a valid identifier",
                   "duplicate input key 'a'", "step[0]: id must be a valid identifier",
                   "step[1]: tool 'task_complete' is an orchestration primitive and cannot be used in a flow",
                   "step[2]: unknown tool 'nope'", "step[2]: on_error must be ask, abort, or continue",
                   "step[2]: output.extract must be raw or llm", "step[3]: duplicate step id 'b'",
                   "step[3]: duplicate output.key 'b_out'",
                   // The listed chain a→b→c→b meets the later "b" twice.
                   "flow edges contain a cycle"}));
  // With an empty tool set the tool names go unchecked, so "anything" passes.
  EXPECT_TRUE(validate_flow(flow_of({step("a", "anything")}), {}).empty());
}

TEST(FlowChecks, EdgesAndOrder) {
  auto f = flow_of({step("a"), step("b"), step("c"), step("d")});
  f.edges = std::vector<FlowEdge>{{"a", "d"}, {"b", "c"}};
  // Steps that are ready together go by list position. A plain first-in queue would release d
  // before c and give 0, 1, 3, 2.
  EXPECT_EQ(*order_flow_steps(f), (std::vector<std::size_t>{0, 1, 2, 3}));
  struct Case {
    std::vector<FlowEdge> edges;
    std::string error;
  } cases[] = {{{{"a", "a"}}, "self-edge on 'a'"},
               {{{"a", "b"}, {"b", "a"}}, "flow edges contain a cycle"},
               {{{"x", "a"}}, "edge from unknown step 'x'"},
               {{{"a", "x"}}, "edge to unknown step 'x'"},
               {{{" ", "a"}}, "edge is missing from/to"}};
  for (const auto& c : cases) {
    f.edges = c.edges;
    auto texts = validate_flow(f, {});
    // Calling back() on an empty vector is undefined, so the test has to stop here if no error
    // came.
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.back(), c.error);
  }
  // A repeated edge must not be mistaken for a cycle.
  f.edges = std::vector<FlowEdge>{{"a", "b"}, {"a", "b"}};
  EXPECT_TRUE(order_flow_steps(f));
  f.edges.reset();
  EXPECT_EQ(next_step_index(f, 0), 1u);
  EXPECT_EQ(next_step_index(f, 3), std::nullopt);
  EXPECT_EQ(next_step_index(f, 9), std::nullopt);
}

TEST(FlowChecks, ReferencesFollowTheEdges) {
  auto f = flow_of({step("a", "web_search", "ka"), step("b", "web_search", "kb", json{{"q", "{{vars.ka}}"}})});
  EXPECT_TRUE(validate_flow(f, {}).empty());
  // In list order a ran before b. With no edges at all, nothing leads from a to b, so the same
  // reference now fails.
  f.edges = std::vector<FlowEdge>{};
  EXPECT_EQ(validate_flow(f, {}), (Texts{"step[1]: args reference 'vars.ka' before it is produced"}));

  auto g = flow_of(
      {step("a", "t", "ka"), step("b", "t", "kb"), step("c", "t", "kc", json{{"q", "{{vars.ka}} {{vars.kb}}"}})});
  // Step c sees the keys of both its predecessors, although a and b are not linked to each other.
  g.edges = std::vector<FlowEdge>{{"a", "c"}, {"b", "c"}};
  EXPECT_TRUE(validate_flow(g, {}).empty());

  // The workspace input needs no declaration, so only city is reported. Normalising then declares
  // city as a required input and adds nothing for workspace.
  auto h = flow_of({step("a", "t", "k", json{{"p", "{{inputs.workspace}}/{{inputs.city}}"}, {"m", "{{llm:  }}"}})});
  EXPECT_EQ(validate_flow(h, {}),
            (Texts{"step[0]: empty {{llm:}} slot", "step[0]: args reference undefined input 'city'"}));
  normalize_flow(h);
  ASSERT_EQ(h.inputs.size(), 1u);
  EXPECT_EQ(h.inputs[0].key, "city");
  EXPECT_TRUE(h.inputs[0].required);
}

TEST(FlowChecks, UpstreamKeys) {
  std::map<std::string, std::vector<std::string>> preds{{"s2", {"s1"}}, {"s3", {"s2"}}};
  std::map<std::string, std::string> keys{{"s1", "k1"}, {"s2", "k2"}, {"s3", "k3"}};
  std::map<std::string, std::set<std::string>> memo;
  std::set<std::string> visiting;
  // A step's own key is left out: s3 gets k1 through s2, and k2, but not k3. The next call reuses
  // memo and visiting, so the first must leave them fit for another step.
  EXPECT_EQ(upstream_output_keys("s3", preds, keys, memo, visiting), (std::set<std::string>{"k1", "k2"}));
  EXPECT_TRUE(upstream_output_keys("s1", preds, keys, memo, visiting).empty());
}

TEST(FlowChecks, NormaliseFillsIdsKeysAndEnv) {
  VrFlow f;
  f.id = "My Flow";
  f.version = 0;
  for (int i = 0; i < 3; ++i) {
    FlowStep s;
    s.tool = "t";
    s.on_error = "";
    f.steps.push_back(s);
  }
  // MAP_TOKEN is named both here and in a template but is declared once. The key city comes from a
  // template alone.
  f.steps[0].needs = {"MAP_TOKEN"};
  f.steps[0].args = json{{"a", "{{env.MAP_TOKEN}}"}, {"b", "{{env.city}}"}};
  normalize_flow(f);
  EXPECT_EQ(f.id, "my_flow");
  EXPECT_EQ(f.version, 1u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(f.steps[i].id, "step_" + std::to_string(i + 1));
    EXPECT_EQ(f.steps[i].output.key, "step_" + std::to_string(i + 1) + "_out");
    EXPECT_EQ(f.steps[i].on_error, "abort");
    EXPECT_EQ(f.steps[i].label, "t");
  }
  EXPECT_EQ(f.steps[1].args, json::object());
  ASSERT_EQ(f.env.size(), 2u);
  EXPECT_EQ(f.env[0].key, "MAP_TOKEN");
  EXPECT_EQ(f.env[0].label, "MAP TOKEN");
  EXPECT_TRUE(f.env[0].secret);
  EXPECT_EQ(f.env[1].key, "city");
  EXPECT_FALSE(f.env[1].secret);

  // Both ids reduce to "a_b", so the second takes the suffix "_2". The edge from "a_b" to itself
  // is dropped, not kept for the validator to refuse.
  auto g = flow_of({step("a b"), step("a-b")});
  g.edges = std::vector<FlowEdge>{{"a_b", "a_b"}};
  normalize_flow(g);
  EXPECT_EQ(g.steps[0].id, "a_b");
  EXPECT_EQ(g.steps[1].id, "a_b_2");
  EXPECT_TRUE(g.edges->empty());
}

}  // namespace
