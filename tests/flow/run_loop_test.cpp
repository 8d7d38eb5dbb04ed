/*
 * Drives run_flow_steps over an in-process tool and compares the returned status with what the run
 * left in flow_runs, flow_run_steps and flow_event_log. run() inserts the run row, builds the
 * services and runs the steps inline, so the tables can be read as soon as it returns. The row id
 * is the same for each call, which is why a test that runs again clears the tables first. Tests
 * steer a run through the fixture's token, tool and run_table, which must be set before run() is
 * called.
 */
#include <gtest/gtest.h>

#include <condition_variable>

#include "flow/checks.hpp"
#include "flow/env.hpp"
#include "flow/run_commands.hpp"
#include "flow/run_steps.hpp"
#include "flow/run_store.hpp"
#include "flow/sop_home.hpp"
#include "flow/step_outcome.hpp"
#include "flow_fixture.hpp"
#include "store/vrflow_tables.hpp"

using namespace varnel;
using namespace varnel::flow;

namespace {

// Each tool answers what its name says: ok_*, fail_* ("boom"), auth_* ("HTTP 401"),
// search_429 for web_search when the query holds "busy".
Result<std::string> fake_tool(const std::string& tool, const json& args, const std::string&, const std::string&) {
  if (tool == "web_search") {
    if (args.value("query", "").find("busy") != std::string::npos) return fail(std::string("HTTP 429 rate limited"));
    return std::string("results");
  }
  if (tool.starts_with("fail")) return fail(std::string("boom ") + args.dump());
  if (tool.starts_with("auth")) return fail(std::string("HTTP 401 Unauthorized"));
  return "out:" + args.dump();
}

// The output key follows from the id, so step "a" stores its value as a_out and a later step reads
// it as {{vars.a_out}}.
FlowStep mk(const std::string& id, std::string tool, json args = json::object(), std::string on_error = "abort") {
  FlowStep s;
  s.id = id;
  s.label = "L " + id;
  s.tool = std::move(tool);
  s.args = std::move(args);
  s.on_error = std::move(on_error);
  s.output.key = id + "_out";
  return s;
}

class FlowRunLoop : public varnel::testing::FlowTest {
 public:
  FlowRunServices services() {
    return {*db, bus, std::make_shared<FileKeyProtector>(user_secret_protector()), tool, nullptr, run_table};
  }
  // Runs the loop inline on a fresh run row; the final status.
  std::string run(VrFlow f, std::size_t start = 0, TextMap vars = {}) {
    // Overwrites the caller's id, because the tests store their env values under flow "f" and the
    // run must look them up there.
    f.id = "f";
    f.name = "F";
    auto s = services();
    EXPECT_TRUE(store::insert_flow_run(*db, {"flw_t", f.id, "p", flow_workspace_key(), "running", {}, "h"}));
    RunnerStart r{f, "flw_t", flow_workspace_key(), FlowRunContext{{}, std::move(vars), {}, 0}, start};
    auto res = run_flow_steps(s, r, token);
    return res ? *res : "ERR " + res.error();
  }
  std::string col(const std::string& c) {
    // The argument is pasted into the SQL, so an expression such as json_extract(...) works as
    // well as a column name. NULL comes back as <null>, distinct from an empty text.
    return text("SELECT IFNULL(CAST(" + c + " AS TEXT),'<null>') FROM flow_runs WHERE id='flw_t'");
  }
  std::string rows() {
    auto r = store::flow_run_step_rows(*db, "flw_t");
    std::string out;
    for (const auto& row : *r) out += row.step_id + ":" + row.status + ";";
    return out;
  }
  platform::CancelToken token;
  StepTool tool = fake_tool;
  std::shared_ptr<const protocol::ToolTable> run_table = tool_table;
};

}  // namespace

// Expected current_step is a zero-based index when a run stops, and the number of steps when it
// ends: "ask" halts on its second step with 1, while "continue" passes its failed second step and
// ends with 3. A missing env value waits even under the abort policy, whereas a missing input is a
// failure that on_error decides.
TEST_F(FlowRunLoop, PolicyTable) {
  struct Case {
    std::string name;
    std::vector<FlowStep> steps;
    std::string status, current, rows;
  } cases[] = {
      {"all ok", {mk("a", "ok"), mk("b", "ok")}, "completed", "2", "a:ok;b:ok;"},
      {"continue",
       {mk("a", "ok"), mk("b", "fail", {}, "continue"), mk("c", "ok")},
       "completed_with_warnings",
       "3",
       "a:ok;b:failed;c:ok;"},
      {"capital Continue aborts", {mk("a", "fail", {}, "Continue"), mk("b", "ok")}, "failed", "0", "a:failed;"},
      {"ask", {mk("a", "ok"), mk("b", "fail", {}, "ask")}, "waiting_error", "1", "a:ok;b:failed;"},
      {"auth without env keys is ordinary",
       {mk("a", "auth", {}, "continue")},
       "completed_with_warnings",
       "1",
       "a:failed;"},
      {"missing env waits", {mk("a", "ok", {{"k", "{{env.TOKEN}}"}})}, "waiting_env", "0", "a:waiting_env;"},
      {"missing input continues",
       {mk("a", "ok", {{"p", "{{inputs.nope}}"}}, "continue"), mk("b", "ok")},
       "completed_with_warnings",
       "2",
       "a:failed;b:ok;"},
  };
  for (auto& c : cases) {
    exec("DELETE FROM flow_runs; DELETE FROM flow_run_steps;");
    VrFlow f;
    f.steps = c.steps;
    EXPECT_EQ(run(f), c.status) << c.name;
    EXPECT_EQ(col("current_step"), c.current) << c.name;
    EXPECT_EQ(rows(), c.rows) << c.name;
  }
  // Reads the rows of the last case, which the loop leaves in place. Under continue the failed
  // step still stores a value, the error text behind "ERROR: ", so later steps find the key
  // filled.
  EXPECT_EQ(text("SELECT error FROM flow_run_steps WHERE step_id='a'"), "args: unresolved template {{inputs.nope}}");
  EXPECT_EQ(col("json_extract(vars_json, '$.a_out')"), "ERROR: args: unresolved template {{inputs.nope}}");
}

TEST_F(FlowRunLoop, GateAuthCircuitCycleAndCancel) {
  VrFlow gate;
  gate.steps = {mk("a", "ok"), mk("b", "ok")};
  gate.steps[0].gate = true;
  EXPECT_EQ(run(gate), "waiting_gate");
  // The gate holds after its step has run: a_out is already stored, yet current_step stays on 0,
  // the gated step.
  EXPECT_EQ(col("current_step"), "0");
  EXPECT_NE(col("vars_json").find("a_out"), std::string::npos);

  exec("DELETE FROM flow_runs; DELETE FROM flow_run_steps; DELETE FROM flow_event_log;");
  VrFlow auth;
  auth.steps = {mk("a", "auth")};
  // Naming a key in needs is what turns the 401 into a wait for env values; the abort policy of
  // the step would otherwise end the run. TOKEN has a value here, so the wait comes from the
  // tool's answer and not from a missing key.
  auth.steps[0].needs = {"TOKEN"};
  ASSERT_TRUE(flow_env_set(*db, user_secret_protector(), "f", "TOKEN", "tok-1234", std::nullopt, std::nullopt));
  EXPECT_EQ(run(auth), "waiting_env");
  EXPECT_EQ(col("error"), std::string(kAuthDefaultAsk) + std::string(kAuthWaitSuffix));
  EXPECT_EQ(text("SELECT message FROM flow_event_log"), "auth failed \u2192 waiting_env");

  exec("DELETE FROM flow_runs; DELETE FROM flow_run_steps;");
  VrFlow search;
  // The second query alone would succeed, as it lacks "busy", so its failure shows that the first
  // 429 keeps the tool from being asked again.
  search.steps = {mk("a", "web_search", {{"query", "busy"}}, "continue"),
                  mk("b", "web_search", {{"query", "x"}}, "continue")};
  EXPECT_EQ(run(search), "completed_with_warnings");
  EXPECT_EQ(text("SELECT error FROM flow_run_steps WHERE step_id='b'"), std::string(kSearchCircuitText));

  exec("DELETE FROM flow_runs; DELETE FROM flow_run_steps;");
  VrFlow cyc;
  cyc.steps = {mk("a", "ok"), mk("b", "ok")};
  cyc.edges = std::vector<FlowEdge>{{"a", "b"}, {"b", "a"}};
  EXPECT_EQ(run(cyc), "ERR flow edges contain a cycle");

  exec("DELETE FROM flow_runs; DELETE FROM flow_run_steps;");
  token.cancel();
  // Cancelled before its first step, the run writes no step row and keeps the start index as
  // current_step.
  EXPECT_EQ(run(gate, 1), "cancelled");
  EXPECT_EQ(col("current_step"), "1");
  EXPECT_EQ(col("error"), "cancelled");
  EXPECT_EQ(rows(), "");

  exec("DELETE FROM flow_runs;");
  // Nothing has reset the token, yet no step is left to run, so the end of the order wins over
  // cancellation.
  EXPECT_EQ(run(gate, 2), "completed");  // a start beyond the order ends at once
  EXPECT_EQ(col("current_step"), "2");
}

TEST_F(FlowRunLoop, SecretsMaskedInRecords) {
  VrFlow f;
  // The fake tool echoes its arguments, so the secret would reach the output of a and the error of
  // b unless both are masked before they are stored.
  f.steps = {mk("a", "ok", {{"h", "{{env.API_KEY}}"}, {"t", "{{env.CITY}}"}}),
             mk("b", "fail", {{"h", "{{env.API_KEY}}"}}, "continue")};
  ASSERT_TRUE(flow_env_set(*db, user_secret_protector(), "f", "API_KEY", "sk-secret-1", std::nullopt, std::nullopt));
  ASSERT_TRUE(flow_env_set(*db, user_secret_protector(), "f", "CITY", "Paris", std::nullopt, std::nullopt));
  EXPECT_EQ(run(f), "completed_with_warnings");
  EXPECT_EQ(text("SELECT args_json FROM flow_run_steps WHERE step_id='a'"),
            "{\"h\":\"\u2022\u2022\u2022\u2022\",\"t\":\"Paris\"}");
  EXPECT_EQ(text("SELECT CAST(count(*) AS TEXT) FROM flow_run_steps WHERE output LIKE '%sk-secret-1%' OR error LIKE "
                 "'%sk-secret-1%'"),
            "0");
  EXPECT_EQ(text("SELECT CAST(count(*) AS TEXT) FROM flow_event_log WHERE message LIKE '%sk-secret-1%' OR detail LIKE "
                 "'%sk-secret-1%'"),
            "0");
  // The run's row keeps the values masked too; only the runner's own later steps read them clear.
  EXPECT_EQ(col("vars_json").find("sk-secret-1"), std::string::npos) << col("vars_json");
  EXPECT_NE(col("vars_json").find("\u2022\u2022\u2022\u2022"), std::string::npos) << col("vars_json");
}

// What a listener of flow-progress can read from another connection when the event
// arrives: every row written before the event is committed by then (a step's own
// "running" row shares that commit, ahead of its tool call).
TEST_F(FlowRunLoop, ProgressFollowsCommittedRows) {
  std::vector<std::string> seen_at;
  auto sub = bus->subscribe([&](const std::string& name, const ojson& p) {
    if (name != "flow-progress") return;
    auto rd = db->read();
    ASSERT_TRUE(rd);
    auto run = rd->conn().query_one("SELECT status || '@' || current_step FROM flow_runs WHERE id='flw_t'", {},
                                    [](const store::Row& r) { return r.text(0); });
    auto steps =
        rd->conn().query_one("SELECT IFNULL(group_concat(step_id || ':' || status, ';'), '') FROM flow_run_steps", {},
                             [](const store::Row& r) { return r.text(0); });
    seen_at.push_back(std::string(p["status"]) + " " + run.value_or("?") + " [" + steps.value_or("?") + "]");
  });
  VrFlow f;
  f.steps = {mk("a", "ok"), mk("b", "ok")};
  f.steps[1].gate = true;
  EXPECT_EQ(run(f), "waiting_gate");
  // current_step still reads 0 in the second event although b has begun, so a listener has to take
  // the step under way from the step rows.
  EXPECT_EQ(seen_at, (std::vector<std::string>{"running running@0 [a:running]", "running running@0 [a:ok;b:running]",
                                               "waiting_gate waiting_gate@1 [a:ok;b:ok]"}));

  // A write that fails ends the runner with its error: the rows before it are in, the
  // event queued before it goes out, nothing after it is written or sent.
  exec(
      "DELETE FROM flow_runs; DELETE FROM flow_run_steps;"
      "CREATE TRIGGER no_b BEFORE INSERT ON flow_run_steps WHEN NEW.step_id='b' BEGIN SELECT RAISE(ABORT, 'no room'); "
      "END;");
  seen_at.clear();
  EXPECT_EQ(run(f), "ERR no room");
  EXPECT_EQ(rows(), "a:ok;");
  EXPECT_EQ(seen_at, (std::vector<std::string>{"running running@0 [a:running]", "running running@0 [a:ok]"}));
}

// A run-time entry of the turn's table steps by its own traits, as a built-in does: a
// server's search loses its site operators, a script's command line gets its values
// quoted for the shell, and an entry that steers the mission is no step at all.
TEST_F(FlowRunLoop, RunTimeEntriesStepByTheirOwnTraits) {
  auto table = std::make_shared<protocol::ToolTable>(tool_table);
  protocol::ToolEntry search, script, steer;
  search.name = "mcp__docs__search";
  search.traits.kind = protocol::ToolKind::Runtime;
  search.traits.mcp = true;
  search.traits.reference = protocol::Reference::Search;
  script.name = "rt_script";
  script.traits.kind = protocol::ToolKind::Runtime;
  script.traits.time_class = protocol::TimeClass::Shell;
  script.traits.command_arg = "script";
  steer.name = "rt_steer";
  steer.traits.kind = protocol::ToolKind::Control;
  for (const auto& e : {search, script, steer}) ASSERT_TRUE(table->add(e)) << e.name;

  std::vector<json> seen;
  // Keeps the arguments as the tool receives them, after templates are filled, and answers with
  // shell syntax so that missing quotes would show in the next step.
  tool = [&seen](const std::string&, const json& args, const std::string&, const std::string&) -> Result<std::string> {
    seen.push_back(args);
    return std::string("x; rm -rf ~");
  };
  run_table = table;
  VrFlow f;
  f.id = "f";
  f.name = "F";
  f.steps = {mk("a", "mcp__docs__search", {{"query", "alpha site:docs.example"}}),
             mk("b", "rt_script", {{"script", "echo {{vars.a_out}}"}, {"note", "{{vars.a_out}}"}})};
  EXPECT_EQ(run(f), "completed");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], json({{"query", "alpha"}}));
  // Only the argument named by command_arg is quoted: a_out arrives in single quotes inside script
  // and unchanged in note.
  EXPECT_EQ(seen[1], json({{"script", "echo 'x; rm -rf ~'"}, {"note", "x; rm -rf ~"}}));

  f.steps.push_back(mk("c", "rt_steer"));
  // The set of names is empty, so the two other steps pass through their table entries alone;
  // step[2] counts from zero.
  EXPECT_EQ(validate_flow(f, FlowTools(std::set<std::string>{}, table)),
            (std::vector<std::string>{
                "step[2]: tool 'rt_steer' is an orchestration primitive and cannot be used in a flow"}));
}
