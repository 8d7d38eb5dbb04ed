/*
 * Runs the flow_compose command against a scripted fake chat server, then checks
 * flow_from_tool_args by itself. The `Compose` fixture adds the fake server to FlowTest, and its
 * tests queue model replies before calling the command, because the server answers from what was
 * scripted. They then compare what the call left behind: the recorded requests, the file under
 * flows_dir(), the flow-draft events and the 'build' rows of flow_event_log. A draft that the
 * validator rejects gets one correction request, and a second rejection ends the command.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "fake_model.hpp"
#include "flow/library.hpp"
#include "mission/mission_services.hpp"
#include "support/builtin_turns.hpp"
#include "tools/builtin_tools.hpp"

namespace varnel::testing {
namespace {

namespace fs = std::filesystem;

// The adjacent raw strings join into one JSON text. Its id becomes the file name
// acme_report.vrflow.json, its name appears in the "composed SOP" log entry, and its two env keys
// must be logged in this order, so the expectations below change with it.
const std::string kGood =
    R"({"id":"acme_report","name":"Acme report","description":"d","version":1,)"
    R"("env":[{"key":"A_KEY","label":"A","secret":true,"ask":"a?"},{"key":"B_KEY","label":"B","ask":"b?"}],)"
    R"("steps":[{"id":"ls","label":"List","tool":"list_directory","args":{"path":"{{inputs.workspace}}"}}]})";

class Compose : public FlowTest {
 public:
  // The FlowTest constructor has already registered the app's turns and `model` is already built
  // when this body runs. The put of the built-in turns has to come after the base's, since the
  // tests expect the prompt to list the built-in table's tools.
  Compose() {
    point_model_at(*this, model);
    // A turn of the built-ins' table: the draft is offered the catalogue's tools alone.
    registry->put(builtin_turns());
  }
  void replies(std::initializer_list<std::string> texts) {
    for (const auto& t : texts) model.script(kChat, json_reply(chat_reply(t)));
  }
  Result<ojson> compose(const std::string& prompt) { return call("flow_compose", json{{"prompt", prompt}}); }
  std::vector<std::string> drafts() {
    std::vector<std::string> out;
    for (const auto& [name, payload] : events())
      if (name == "flow-draft") out.push_back(payload.dump());
    return out;
  }
  // Each row becomes "message|detail", with '-' for a null detail, and rows are joined by
  // newlines. The inner SELECT fixes the id order before group_concat sees the rows. With no rows
  // group_concat gives NULL, which the outer coalesce turns into "", so an empty log compares
  // equal to "".
  std::string build_log() {
    return text(
        "SELECT coalesce(group_concat(message || '|' || coalesce(detail, '-'), '\n'), '') FROM "
        "(SELECT message, detail FROM flow_event_log WHERE kind = 'build' ORDER BY id)");
  }
  FakeLlmServer model;
};

TEST_F(Compose, CorrectsAnInvalidFirstReplyAndSavesTheDraft) {
  replies({"not json", kGood});
  auto r = compose("  Research Acme\n");
  ASSERT_TRUE(r) << r.error();
  const std::string path = r->get<std::string>();
  EXPECT_EQ(fs::path(path), flows_dir() / "acme_report.vrflow.json");
  EXPECT_TRUE(fs::exists(path));

  auto reqs = model.requests_to(kChat);
  ASSERT_EQ(reqs.size(), 2u);
  const std::string sys = system_of(reqs[0]);
  EXPECT_EQ(sys, system_of(reqs[1]));
  // rfind with start position 0 can match only at the beginning, so this tests a prefix without
  // searching the rest of the prompt.
  EXPECT_EQ(sys.rfind("You write Varnel SOP documents (VrFlow JSON).\n"
                      "The engine runs steps in order by calling existing tools. You do not execute anything.\n"
                      "Do not invent tools. Never use orchestration primitives.\n",
                      0),
            0u);
  std::string available;
  // The expected list is computed from the built-in table itself, so a tool added there needs no
  // edit here. The separator goes before every name but the first.
  for (const auto& n : flow::known_tool_names_with(tools::builtin_tool_table()))
    available += (available.empty() ? "" : ", ") + n;
  const std::string tail =
      "\nReply with a single JSON object only.\nBlocked tools: present_deconstruction, add_deconstruction_node, "
      "link_task_nodes, complete_node, task_complete, delegate_to_agent, emit_references, present_flow, "
      "update_sop_flow\nAvailable tools: " +
      available;
  // Stops the test before the subtraction on the next line can wrap around: the sizes are
  // unsigned, and substr throws when its start lies past the end.
  ASSERT_GE(sys.size(), tail.size());
  EXPECT_EQ(sys.substr(sys.size() - tail.size()), tail);
  EXPECT_EQ(std::count(sys.begin(), sys.end(), '\n'), 21);
  EXPECT_NE(sys.find("\nKeep 2\u20136 steps. Prefer web_search, read_url, write_file, read_file, list_directory.\n"),
            std::string::npos);

  EXPECT_EQ(user_of(reqs[0]),
            "Request:\nResearch Acme\n\nReply with VrFlow JSON only. Deliverables go under {{inputs.workspace}}.");
  // The correction request carries three things: the validator's message, the rejected reply word
  // for word, and the rules for a step's "tool" member.
  EXPECT_EQ(user_of(reqs[1]),
            "The validator rejected this VrFlow:\nmodel did not return JSON\n\nPrevious JSON:\nnot json\n\n"
            "Return a corrected VrFlow JSON object only. Every step MUST have \"tool\" set to an allowed name "
            "(web_search, read_url, write_file, \u2026). Do not use action/function/name. There is no Qichacha or PDF "
            "tool \u2014 use web_search + read_url + write_file (HTML).");

  EXPECT_EQ(drafts(), (std::vector<std::string>{json{{"path", path}}.dump()}));
  EXPECT_EQ(build_log(),
            "composed SOP \u00abAcme report\u00bb from prompt|Research Acme\ndeclared env: A_KEY, B_KEY|-");
  // The saved file must also be listed in assets.db with origin "sop". The guard stays locked
  // until the test ends, so no later line here may run a command that needs the assets lock.
  auto g = assets->lock();
  ASSERT_TRUE(g);
  auto origin = g->conn().query_one("SELECT origin FROM assets WHERE path = ?1", {path},
                                    [](const store::Row& row) { return row.text(0); });
  EXPECT_EQ(origin.value_or("<none>"), "sop");
}

TEST_F(Compose, OneCallForAGoodReplyAndTheDetailCut) {
  replies({kGood});
  // The detail is cut by characters, not bytes: 499 letters plus the two-byte "é" make 500
  // characters in 501 bytes, and all of them are kept while "tail" is dropped. A cut at 500 bytes
  // would have split the "é".
  const std::string prompt = std::string(499, 'a') + "\u00e9tail";
  auto r = compose(prompt);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(model.requests_to(kChat).size(), 1u);
  EXPECT_EQ(build_log(), "composed SOP \u00abAcme report\u00bb from prompt|" + std::string(499, 'a') +
                             "\u00e9\ndeclared env: A_KEY, B_KEY|-");
}

// A request that is only whitespace is refused before the model is contacted, yet the flows
// directory is there afterwards.
TEST_F(Compose, BlankRequestMakesNoCall) {
  auto r = compose(" \t\n ");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Describe the SOP in a sentence.");
  EXPECT_TRUE(model.requests().empty());
  EXPECT_TRUE(fs::is_directory(flows_dir()));
}

TEST_F(Compose, SecondRejectionEndsWithTheMessagesAndWritesNothing) {
  // A long first reply is echoed cut on a character boundary: 11999 bytes, then a split "é".
  const std::string first = std::string(11999, 'x') + "\u00e9" + std::string(8000, 'y');
  replies({first, "still not json"});
  auto r = compose("Research Acme");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "model did not return JSON");
  auto reqs = model.requests_to(kChat);
  ASSERT_EQ(reqs.size(), 2u);
  const std::string echoed = "\n\nPrevious JSON:\n" + std::string(11999, 'x') + "\u2026\n\nReturn a corrected";
  EXPECT_NE(user_of(reqs[1]).find(echoed), std::string::npos);
  // fs::is_empty throws when the path doesn't exist, so this line needs the flows directory to be
  // there even though no draft was saved.
  EXPECT_TRUE(fs::is_empty(flows_dir()));
  EXPECT_TRUE(drafts().empty());
  EXPECT_EQ(build_log(), "");
}

// An HTTP 401 from the model makes the command fail with a message, and no flow-draft event goes
// out.
TEST_F(Compose, ModelFailureIsReturnedUnchanged) {
  model.script(kChat, error_status(401, "{\"error\":\"bad key\"}"));
  auto r = compose("Research Acme");
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
  EXPECT_TRUE(drafts().empty());
}

// A tool call hands its flow as a value, as JSON text under `flow` or `flow_json`, or as
// the flow's own members; a `flow` key counts whatever it holds, null included.
TEST(FlowFromToolArgs, EachWayOfHandingTheFlow) {
  const json doc = {{"id", "f"}, {"steps", json::array()}};
  const std::string none = "present_flow requires a `flow` object (id, name, steps)";
  struct Case {
    json args;
    std::optional<json> want;  // absent: refused
    std::string error;
  };
  // The rows fix the precedence: `flow` wins over `flow_json`, and only then are the arguments
  // themselves read. json(nullptr) is a present value holding null, unlike nullopt, which means
  // refused. A `flow_json` that isn't text, such as 3, is passed over, and the arguments then
  // count as a flow only if both `id` and `steps` are present, even if `steps` is null.
  const Case cases[] = {
      {{{"flow", doc}}, doc, ""},
      {{{"flow", doc.dump()}, {"flow_json", "{}"}}, doc, ""},
      {{{"flow", nullptr}, {"flow_json", doc.dump()}}, json(nullptr), ""},
      {{{"flow_json", doc.dump()}}, doc, ""},
      {{{"flow_json", 3}, {"id", "f"}, {"steps", nullptr}},
       json{{"flow_json", 3}, {"id", "f"}, {"steps", nullptr}},
       ""},
      {{{"flow_json", 3}}, std::nullopt, none},
      {{{"id", "f"}}, std::nullopt, none},
      {json::array({doc}), std::nullopt, none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto got = flow::flow_from_tool_args(c.args);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got)
      EXPECT_EQ(*got, *c.want);
    else
      EXPECT_EQ(got.error(), c.error);
  }
  // Text under `flow` that doesn't parse is an error with its own prefix, not a reason to try the
  // other forms.
  EXPECT_TRUE(flow::flow_from_tool_args(json{{"flow", "{"}}).error().starts_with("flow JSON: "));
}

}  // namespace
}  // namespace varnel::testing
