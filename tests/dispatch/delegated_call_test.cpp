// One specialist tool call on a real store with scripted tools: what is refused before
// the tool runs, and what every call records.
#include <gtest/gtest.h>

#include "dispatch/delegation.hpp"
#include "dispatch/task_host.hpp"
#include "dispatch/tool_executor.hpp"
#include "round_fixture.hpp"

using namespace varnel;
using namespace varnel::dispatch;
using namespace varnel::dispatch::testing;

namespace {

// Runs single specialist calls for subtask 'dsub_1', owned by coder, against a real store.
class DelegatedCallTest : public RoundTest {
 protected:
  // The subtask row must exist before a call, because the action trail is written to it. It starts
  // as "[]", so what a test reads back came from its own calls.
  DelegatedCallTest() {
    exec(
        "INSERT INTO delegation_subtasks (id, task_id, from_agent, owner_agent, description, status, "
        "required_artifacts_json, action_trail_json) VALUES ('dsub_1', 't1', 'Tovak', 'coder', 'x', 'running', '[]', "
        "'[]')");
    // The scripted tools and the fixture's hooks go in here, so a call that is let through shows
    // up in tools->calls() unless the turn's table has its own handler for it.
    settings.tools = tools;
    settings.hooks = deps.hooks;
    host = store_task_host(*agent);
  }
  // The last two fields stay empty, so by default the call has no tool lists to limit it; tests
  // that need them set them afterwards.
  DelegatedCall make(const std::string& tool, json args) {
    return DelegatedCall{"t1", "dsub_1", "coder", "Fix the app", tool, std::move(args), workspace.string(), {}, {}};
  }
  // Hides the fixture's round runner of the same name. `trail` is passed on from call to call, so
  // steps add up within a test as they do over a specialist's turns.
  std::string run(const DelegatedCall& c) {
    return execute_delegation_tool_call(c, *agent, trail, settings, *host, cancel);
  }
  // Reads the stored copy, not the `trail` member, so the two can be compared. A failed read gives
  // an empty string, which equals no JSON list.
  std::string trail_json() {
    auto g = db->lock();
    return g->conn()
        .query_one("SELECT action_trail_json FROM delegation_subtasks WHERE id = 'dsub_1'", {},
                   [](const store::Row& r) { return r.text(0); })
        .value_or("");
  }

  SpecialistSettings settings;
  std::shared_ptr<TaskHost> host;
  std::vector<std::string> trail;
};

}  // namespace

TEST_F(DelegatedCallTest, CallsTheSpecialistMayNotMakeAreRefusedBeforeTheToolRuns) {
  // `allow` is optional because no list at all differs from a list: without one nothing is held
  // back by it, while a list shuts out a tool it does not name.
  struct Case {
    const char* label;
    std::string tool;
    json args;
    std::string config;
    std::optional<std::vector<std::string>> allow;
    std::vector<std::string> deny;
    std::string want;  // prefix
  };
  // The drop table row holds both a recursive delete and a database drop, and the database message
  // is the one that answers. The ask row is refused outright, since nobody can approve during a
  // delegation.
  const Case cases[] = {
      {"forbidden pattern",
       "run_shell",
       {{"command", "sudo ls"}},
       "",
       {},
       {},
       "BLOCKED: 🛑 BLOCKED: Command contains"},
      {"confirm delete",
       "run_shell",
       {{"command", "rm -rf src"}},
       "",
       {},
       {},
       "BLOCKED: Destructive operations not allowed during delegation."},
      {"confirm delete with drop table",
       "run_shell",
       {{"command", "rm -rf data; psql -c 'DROP TABLE users'"}},
       "",
       {},
       {},
       "BLOCKED: Destructive database operations not allowed during delegation."},
      {"deny rule",
       "write_file",
       {{"path", "a.txt"}, {"content", "x"}},
       R"({"permission": {"write_file": "deny"}})",
       {},
       {},
       "BLOCKED by permission config: tool 'write_file' is set to 'deny'"},
      {"ask rule",
       "write_file",
       {{"path", "a.txt"}, {"content", "x"}},
       R"({"permission": {"*": "ask"}})",
       {},
       {},
       "BLOCKED: tool 'write_file' needs the user's approval"},
      {"outside the workspace",
       "write_file",
       {{"path", "/etc/varnel-escape.txt"}, {"content", "x"}},
       "",
       {},
       {},
       "BLOCKED: this call writes outside the workspace"},
      {"not in tools_allow",
       "run_shell",
       {{"command", "ls"}},
       "",
       std::vector<std::string>{"read_file"},
       {},
       "BLOCKED: tool 'run_shell' is not available to coder"},
      {"in tools_deny",
       "read_file",
       {{"path", "a.txt"}},
       "",
       {},
       {"read_file"},
       "BLOCKED: tool 'read_file' is not available to coder"},
  };
  for (const auto& c : cases) {
    // The config is written anew for each row, with "{}" as the neutral one, so a deny or ask rule
    // cannot leak into the rows after it.
    write_config(c.config.empty() ? "{}" : c.config);
    auto call = make(c.tool, c.args);
    call.tools_allow = c.allow;
    call.tools_deny = c.deny;
    auto out = run(call);
    EXPECT_TRUE(out.starts_with(c.want)) << c.label << ": " << out;
    // The call list is not cleared between rows, so a tool that ran in one would also fail the
    // rows after it.
    EXPECT_EQ(tools->calls(), std::vector<std::string>{}) << c.label;
  }
  EXPECT_EQ(tools->calls(), std::vector<std::string>{});
  // A refusal leaves the activity messages but no result message.
  for (const auto& [role, content] : messages()) {
    // "↳" opens a normal result and "⚠️" a failed one; a refused call may store neither, as no
    // tool produced anything to report.
    EXPECT_FALSE(content.starts_with("↳")) << content;
    EXPECT_FALSE(content.starts_with("⚠️")) << content;
  }
}

TEST_F(DelegatedCallTest, EveryCallReportsProgressAndAShortResult) {
  // 280 and 281 characters lie on either side of the cut for the short result message; 12001 is
  // long enough for the returned output itself to be cut.
  std::string exact(280, 'e'), longer(281, 'l'), huge(12001, 'h');
  // The path selects the outcome. "marker", "f6" and "f7" share the last return, a successful
  // result whose text carries the failure marker.
  tools->add("read_file", [&](const json& args, const platform::CancelToken&) -> Result<std::string> {
    std::string p = args["path"];
    if (p == "exact") return exact;
    if (p == "longer") return longer;
    if (p == "huge") return huge;
    if (p == "failing") return fail("no such file");
    return std::string("[DELEGATION_FAILED] relayed");
  });
  for (const char* p : {"exact", "longer", "huge", "failing", "marker", "f6", "f7"})
    (void)run(make("read_file", {{"path", p}}));
  // Seven calls were made and six are kept: the oldest, read_file(exact), has been dropped from
  // the front.
  EXPECT_EQ(trail, (std::vector<std::string>{"read_file(longer)", "read_file(huge)", "read_file(failing)",
                                             "read_file(marker)", "read_file(f6)", "read_file(f7)"}));
  // Must be compared before the next call, which would push a further step onto the trail.
  EXPECT_EQ(trail_json(), json(trail).dump());
  // The notice starts at index 5005 and gives the full length of 12001, so the beginning of the
  // output is kept ahead of it and the reader learns how much there was.
  EXPECT_EQ(run(make("read_file", {{"path", "huge"}})).find("[⚠️ OUTPUT TRUNCATED: 12001 chars total"), 5005u);

  std::vector<std::pair<std::string, std::string>> results;
  // Leaves out the activity messages, so the remaining entries line up with the calls in the order
  // they were made.
  for (const auto& m : messages())
    if (!m.second.starts_with("🔧")) results.push_back(m);
  ASSERT_GE(results.size(), 5u);
  EXPECT_EQ(results[0], (std::pair<std::string, std::string>{"coder", "↳ " + exact}));
  // At 281 characters the text is cut to its first 280 and gets an ellipsis, while exactly 280
  // passed through whole above.
  EXPECT_EQ(results[1], (std::pair<std::string, std::string>{"coder", "↳ " + longer.substr(0, 280) + "…"}));
  EXPECT_EQ(results[3], (std::pair<std::string, std::string>{"system", "⚠️ Error: no such file"}));
  // The tool returned success here, but its text carries the failure marker, so the message is
  // attributed to the system like a real error and not to coder.
  EXPECT_EQ(results[4].first, "system");
  auto running = events_named("delegation-subtask-update");
  ASSERT_FALSE(running.empty());
  // Compares the dumped text, so the order of the fields is part of what is checked.
  EXPECT_EQ(running[0].dump(), R"({"task_id":"t1","subtask_id":"dsub_1","status":"running"})");
}

// The reason appears once for people near the top and once in the marked block at the end, where
// the agent and reason stand on lines of their own.
TEST(SpecialistTexts, FailureTextNamesTheAgentAndReasonTwice) {
  auto t = specialist_failure_text("coder", "boom");
  EXPECT_TRUE(t.starts_with("❌ Specialist 'coder' did not finish the subtask.\nReason: boom\n\n"));
  EXPECT_TRUE(t.ends_with("\n\n[DELEGATION_FAILED]\nagent: coder\nreason: boom"));
  EXPECT_EQ(turn_budget_exhausted_text(50, 50, {"a", "b"}), "Used 50/50 turns without finishing. Last steps: a → b");
}

TEST_F(DelegatedCallTest, ShellResultsCarryTheSeatbeltReportWhenTheProjectAsks) {
  tools->add("run_shell", [](const json&, const platform::CancelToken&) -> Result<std::string> { return "listing"; });
  // Baseline without the feature: the output is passed back unchanged, so the report below is due
  // to the config.
  EXPECT_EQ(run(make("run_shell", {{"command", "ls"}})), "listing");
  write_config(R"({"features": {"seatbelt_shadow": true}})");
  auto out = run(make("run_shell", {{"command", "ls"}}));
  EXPECT_TRUE(out.starts_with("listing\n\n[SEATBELT_SHADOW]\nprofile: readonly")) << out;
}

TEST_F(DelegatedCallTest, ARunTimeEntryOfTheTurnRunsByItsTraits) {
  std::vector<std::string> ran;
  // Builds an entry that is either read-only or changes files, never both. path_args names the
  // argument holding a path, which lets the workspace check find it, and the handler notes its
  // runs in the caller's `ran`.
  auto entry = [&ran](std::string name, bool read_only) {
    protocol::ToolEntry e;
    e.name = std::move(name);
    e.traits.kind = protocol::ToolKind::Runtime;
    e.traits.read_only = read_only;
    e.traits.mutates_files = !read_only;
    e.traits.path_args = {"path"};
    e.handler = [&ran](const protocol::ToolCall& c, const protocol::ToolContext&) {
      ran.push_back(c.name);
      return protocol::ToolOutcome::success(c.name + " ran");
    };
    return e;
  };
  // Starts from the built-in table and adds to it, so the turn keeps the ordinary tools next to
  // the two new ones.
  auto table = std::make_shared<protocol::ToolTable>(tools::builtin_tool_table());
  ASSERT_TRUE(table->add(entry("rt_look_up", true)));
  ASSERT_TRUE(table->add(entry("rt_save_note", false)));
  agent->tool_table = table;

  // Strict: only the read-only entry goes without approval, which nobody can give here.
  write_config(R"({"permission": {"*": "ask"}})");
  EXPECT_EQ(run(make("rt_look_up", {{"path", "notes.txt"}})), "rt_look_up ran");
  EXPECT_TRUE(run(make("rt_save_note", {{"path", "notes.txt"}}))
                  .starts_with("BLOCKED: tool 'rt_save_note' needs the user's approval"));
  // A deny rule by name stops even the read-only entry, which the ask rule above let through.
  write_config(R"({"permission": {"rt_look_up": "deny"}})");
  EXPECT_TRUE(
      run(make("rt_look_up", {{"path", "notes.txt"}})).starts_with("BLOCKED by permission config: tool 'rt_look_up'"));
  // With no permission rule left, the path is the reason for this refusal.
  write_config("{}");
  EXPECT_TRUE(run(make("rt_save_note", {{"path", "/etc/varnel-escape.txt"}}))
                  .starts_with("BLOCKED: this call writes outside the workspace"));
  // One entry after four calls: the three refusals came before the handlers.
  EXPECT_EQ(ran, std::vector<std::string>{"rt_look_up"});
  // The scripted tools were not used, so the call that ran went to the entry's own handler.
  EXPECT_EQ(tools->calls(), std::vector<std::string>{});
}
