/*
 * Runs whole flows through the flow_run, flow_resume and flow_skip commands with the real tools,
 * and checks what each run leaves in the database, the event bus and its workspace folder. A test
 * first calls sop_home, then names a flow file, starts it and calls settle(), because the steps
 * run on background tasks after the command has returned. Only then are the run's status, step
 * rows and journal entries final or parked at a wait. A few start-up helpers are tested directly,
 * without a runner.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "flow/run_commands.hpp"
#include "flow/run_store.hpp"
#include "flow/runs.hpp"
#include "flow/sop_home.hpp"
#include "flow_fixture.hpp"
#include "platform/runtime.hpp"
#include "store/vrflow_tables.hpp"

using namespace varnel;

namespace {

class FlowRunCommands : public varnel::testing::FlowTest {
 public:
  // Waits until every runner task has ended.
  void settle() { platform::background_tasks().wait_all(); }
  // A load failure comes back as its error text, so it shows up in the failed comparison instead
  // of ending the test.
  std::string status_of(const std::string& run) {
    auto r = store::load_flow_run(*db, run);
    return r ? r->status : r.error();
  }
  // Reads in binary so that line ends compare exactly. A file that can't be opened gives "", which
  // fails the content checks.
  std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
};

}  // namespace

TEST_F(FlowRunCommands, SeededExampleRunsToCompletion) {
  // Prepares the flows folder and puts the example flow in it. The tests that write their own flow
  // file need this call too, as an ofstream doesn't create directories.
  ASSERT_TRUE(call("sop_home"));
  const auto path = (flows_dir() / "workspace-snapshot.vrflow.json").string();
  auto started = call("flow_run", json{{"flowPath", path}, {"inputs", json{{"title", "Weekly <b>"}}}});
  ASSERT_TRUE(started) << started.error();
  const std::string run = (*started)["id"];
  EXPECT_TRUE(run.starts_with("flw_"));
  settle();
  EXPECT_EQ(status_of(run), "completed");

  // The workspace folder is named after the flow with the hyphen turned into an underscore:
  // workspace-snapshot runs in workspace_snapshot.
  auto html = slurp(home.data_dir() / "sop" / "workspaces" / "workspace_snapshot" / "sop-snapshot.html");
  EXPECT_NE(html.find("<title>Weekly <b></title>"), std::string::npos) << html;
  EXPECT_EQ(text("SELECT CAST(count(*) AS TEXT) FROM flow_run_steps WHERE run_id='" + run + "' AND status='ok'"), "2");

  auto first = text("SELECT message FROM flow_event_log WHERE run_id='" + run + "' ORDER BY id LIMIT 1");
  EXPECT_TRUE(first.starts_with("run started \u00b7 2 steps \u00b7 workspace ")) << first;
  // OFFSET 1 skips the "run started" entry, leaving the first step's success line. Its duration
  // varies, so only the two ends of the message are compared.
  auto ok = text("SELECT message FROM flow_event_log WHERE run_id='" + run +
                 "' AND level='info' ORDER BY id LIMIT 1 OFFSET 1");
  EXPECT_TRUE(ok.starts_with("ok list_directory (") && ok.ends_with("ms)")) << ok;

  std::vector<std::string> statuses;
  for (const auto& [name, payload] : events())
    if (name == "flow-progress") statuses.push_back(payload["status"]);
  // Ends the test here if no progress event arrived, since front() and back() on an empty vector
  // are undefined.
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.front(), "running");
  EXPECT_EQ(statuses.back(), "completed");
  EXPECT_TRUE(flow::flow_passed_test_run(*db, path));
  EXPECT_EQ((*call("flow_quality", json{{"flowPath", path}}))["status"], "runnable");
}

// Takes one run through each kind of stop. Step a fails on a missing file but says "continue", so
// the run moves on to the gate of step b. Resuming runs b and then c, which fails on the same
// missing file and says "ask", so the run waits again.
TEST_F(FlowRunCommands, GateErrorSkipAndOneWinner) {
  ASSERT_TRUE(call("sop_home"));
  const auto path = (flows_dir() / "three.vrflow.json").string();
  {
    // The inner block closes the stream, and so flushes the file, before flow_run reads it.
    std::ofstream out(path, std::ios::binary);
    out << R"({"id":"three","name":"Three","version":1,"steps":[
      {"id":"a","tool":"read_file","args":{"path":"{{inputs.workspace}}/missing.txt"},"output":{"key":"a_out"},"on_error":"continue"},
      {"id":"b","tool":"list_directory","args":{"path":"{{inputs.workspace}}"},"output":{"key":"b_out"},"gate":true},
      {"id":"c","tool":"read_file","args":{"path":"{{inputs.workspace}}/missing.txt"},"output":{"key":"c_out"},"on_error":"ask"}]})";
  }
  auto started = call("flow_run", json{{"flowPath", path}, {"inputs", json::object()}});
  ASSERT_TRUE(started) << started.error();
  const std::string run = (*started)["id"];
  settle();
  ASSERT_EQ(status_of(run), "waiting_gate");

  auto resumed = call("flow_resume", json{{"runId", run}});
  ASSERT_TRUE(resumed) << resumed.error();
  settle();
  ASSERT_EQ(status_of(run), "waiting_error");

  // Two continues of one waiting run: only the first claims it.
  EXPECT_EQ(flow::claim_waiting_run(*db, run, "waiting_error").value(), true);
  // The claim moves the run from waiting_error to running, so the second attempt finds no waiting
  // run and returns false instead of an error. This is what keeps two runners off one run.
  EXPECT_EQ(flow::claim_waiting_run(*db, run, "waiting_error").value(), false);
  EXPECT_EQ(call("flow_skip", json{{"runId", run}}).error(), "run is 'running', not waiting");
  // The claims above left the run marked as running with no runner behind it. This puts it back to
  // waiting at index 2, step c, so that flow_skip has something to claim.
  ASSERT_TRUE(store::update_flow_run(*db, run, "waiting_error", 2, {}, std::string("boom")));

  // There is no settle() before the status is read: c is the last step, so the run must already
  // have its final status when flow_skip returns.
  auto skipped = call("flow_skip", json{{"runId", run}});
  ASSERT_TRUE(skipped) << skipped.error();
  // The failed row of step a under "continue" still counts at the end of the order.
  EXPECT_EQ(status_of(run), "completed_with_warnings");
  // Step c may have an older row from its failed attempt, so the newest row is put first. The skip
  // is also stored as c's output variable, which the next check reads.
  EXPECT_EQ(
      text("SELECT status || ':' || output FROM flow_run_steps WHERE run_id='" + run + "' AND seq=2 ORDER BY id DESC"),
      "skipped:SKIPPED");
  EXPECT_EQ(text("SELECT json_extract(vars_json, '$.c_out') FROM flow_runs WHERE id='" + run + "'"), "SKIPPED");
  // A run that ended with warnings doesn't count as a passed test run of the flow.
  EXPECT_FALSE(flow::flow_passed_test_run(*db, path));
  EXPECT_EQ(call("flow_resume", json{{"runId", run}}).error(), "run is 'completed_with_warnings', not waiting");
}

TEST_F(FlowRunCommands, StartChecks) {
  flow::VrFlow f;
  // The members are key, label, required and default. Both a and d are required and missing in the
  // first call, and the error names the first in list order.
  f.inputs = {{"a", "A", true, std::nullopt},
              {"b", "B", false, "x"},
              {"c", "C", false, std::nullopt},
              {"d", "D", true, std::nullopt}};
  EXPECT_EQ(flow::resolve_flow_inputs(f, {}, "/w").error(), "Missing required input 'a'");
  // A given value is kept as typed, spaces included, but a blank one counts as not given, so b
  // falls back to "x". The optional c without a default becomes "". The undeclared zz is dropped,
  // and the caller's workspace "z" is replaced by the real path "/w".
  auto r = flow::resolve_flow_inputs(f, {{"a", " v "}, {"b", "  "}, {"d", "y"}, {"workspace", "z"}, {"zz", "q"}}, "/w");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (flow::TextMap{{"a", " v "}, {"b", "x"}, {"c", ""}, {"d", "y"}, {"workspace", "/w"}}));

  int n = 0;
  // Reports the first two candidates as taken and the third as free. The tries are the plain id,
  // then _2, then _3, hence the expected ending.
  auto taken = [&](const std::string&) { return ++n < 3; };
  auto id = flow::unique_time_id("flw_", taken);
  EXPECT_TRUE(id.starts_with("flw_") && id.ends_with("_3")) << id;

  store::FlowRunRecord row{"", "f", "p", "w", "running", {}, "h"};
  EXPECT_EQ(flow::insert_new_flow_run(*db, row, "flw_1").value(), "flw_1");
  // The same rule against the real table: flw_1 is already stored, so the second insert gets
  // flw_1_2.
  EXPECT_EQ(flow::insert_new_flow_run(*db, row, "flw_1").value(), "flw_1_2");
}

// The row, the repair session's pointer and the "run started" entry are written
// together; when the row cannot be written, neither is the rest, and no runner starts.
TEST_F(FlowRunCommands, StartRowsTogetherOrNotAtAll) {
  ASSERT_TRUE(call("sop_home"));
  const auto path = (flows_dir() / "workspace-snapshot.vrflow.json").string();
  // Foreign keys are off for the one insert because its task and conversation don't exist. The
  // trigger then makes each insert into flow_runs fail with a known message, which the command
  // must hand back as it is.
  exec(
      "PRAGMA foreign_keys=OFF; INSERT INTO flow_repair_sessions (flow_id, flow_path, task_id, conversation_id, "
      "last_run_id, created_at, updated_at) VALUES ('workspace-snapshot', 'p', 't', 'c', NULL, 'x', 'x'); "
      "PRAGMA foreign_keys=ON; CREATE TRIGGER no_runs BEFORE INSERT ON flow_runs BEGIN SELECT RAISE(ABORT, 'disk says "
      "no'); END;");
  auto refused = call("flow_run", json{{"flowPath", path}, {"inputs", json::object()}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "disk says no");
  // If a runner had been started by mistake, its rows would be written by the end of this wait, so
  // the zero counts below mean something.
  settle();
  EXPECT_EQ(text("SELECT CAST(count(*) AS TEXT) FROM flow_event_log WHERE kind='runtime'"), "0");
  EXPECT_EQ(text("SELECT CAST(count(*) AS TEXT) FROM flow_run_steps"), "0");
  EXPECT_EQ(text("SELECT IFNULL(last_run_id, '<null>') FROM flow_repair_sessions"), "<null>");

  // With the trigger gone the same start succeeds, which shows that the refused attempt left
  // nothing in the way.
  exec("DROP TRIGGER no_runs;");
  auto started = call("flow_run", json{{"flowPath", path}, {"inputs", json::object()}});
  ASSERT_TRUE(started) << started.error();
  settle();
  const std::string run = (*started)["id"];
  EXPECT_EQ(text("SELECT last_run_id FROM flow_repair_sessions"), run);
  EXPECT_EQ(text("SELECT CAST(count(*) AS TEXT) FROM flow_event_log WHERE run_id='" + run +
                 "' AND message LIKE 'run started%'"),
            "1");
  EXPECT_EQ(status_of(run), "completed");
}

// Edges that put the second-listed step first: a new run starts with it, so both steps
// run in edge order and the reader finds what the writer left.
TEST_F(FlowRunCommands, ANewRunStartsAtTheFirstStepOfTheEdgeOrder) {
  ASSERT_TRUE(call("sop_home"));
  const auto path = (flows_dir() / "reordered.vrflow.json").string();
  {
    std::ofstream out(path, std::ios::binary);
    // The reader is listed first but depends on the writer through the edge. If it ran first,
    // made.txt would be missing and the default on_error, "abort", would end the run.
    out << R"({"id":"reordered","name":"Reordered","steps":[
      {"id":"read","tool":"read_file","args":{"path":"{{inputs.workspace}}/made.txt"},"output":{"key":"read_out"}},
      {"id":"make","tool":"write_file","args":{"path":"{{inputs.workspace}}/made.txt","content":"made first"},
       "output":{"key":"make_out"}}],
      "edges":[{"from":"make","to":"read"}]})";
  }
  auto started = call("flow_run", json{{"flowPath", path}, {"inputs", json::object()}});
  ASSERT_TRUE(started) << started.error();
  const std::string run = (*started)["id"];
  settle();
  EXPECT_EQ(status_of(run), "completed");
  // Rows are ordered by id, the order they were written in, while seq is the step's place in the
  // file. "make:1" before "read:0" therefore shows that edge order was followed and list positions
  // were kept.
  EXPECT_EQ(text("SELECT group_concat(r, ';') FROM (SELECT step_id || ':' || seq || ':' || status AS r FROM "
                 "flow_run_steps WHERE run_id='" +
                 run + "' ORDER BY id)"),
            "make:1:ok;read:0:ok");
  EXPECT_NE(text("SELECT output FROM flow_run_steps WHERE run_id='" + run + "' AND step_id='read'").find("made first"),
            std::string::npos);
  EXPECT_TRUE(flow::flow_passed_test_run(*db, path));
}

// A value one step printed reaches a later step's shell command as text, never as
// commands: nothing the value names runs, and the command sees the value unchanged.
TEST_F(FlowRunCommands, StepValuesCannotInjectShellCommands) {
  ASSERT_TRUE(call("sop_home"));
  const auto path = (flows_dir() / "inject.vrflow.json").string();
  {
    std::ofstream out(path, std::ios::binary);
    // The first two steps print shell syntax as plain text, and the third uses it bare, in double
    // quotes and in single quotes. Pasted in unchanged, the first value would make `echo harmless;
    // touch M #`, which creates M and turns the redirect into a comment.
    out << R"({"id":"inject","name":"Inject","steps":[
      {"id":"read","tool":"run_shell","args":{"command":"printf '%s' 'harmless; touch M #'"},"output":{"key":"page"}},
      {"id":"sub","tool":"run_shell","args":{"command":"printf '%s' '$(touch N)`touch O`'"},"output":{"key":"sub"}},
      {"id":"use","tool":"run_shell","args":{"command":"echo {{vars.page}} > a.txt; echo \"{{vars.sub}}\" > b.txt; echo '{{vars.page}}' > c.txt"},
       "output":{"key":"used"}}]})";
  }
  auto started = call("flow_run", json{{"flowPath", path}, {"inputs", json::object()}});
  ASSERT_TRUE(started) << started.error();
  const std::string run = (*started)["id"];
  settle();
  EXPECT_EQ(status_of(run), "completed");
  const auto ws = home.data_dir() / "sop" / "workspaces" / "inject";
  // The markers are looked for in the workspace, the same folder where the commands' relative
  // output files land.
  for (const char* marker : {"M", "N", "O"}) EXPECT_FALSE(std::filesystem::exists(ws / marker)) << marker;
  // The newline at the end of each file comes from echo, not from the value.
  EXPECT_EQ(slurp(ws / "a.txt"), "harmless; touch M #\n");
  EXPECT_EQ(slurp(ws / "b.txt"), "$(touch N)`touch O`\n");
  EXPECT_EQ(slurp(ws / "c.txt"), "harmless; touch M #\n");
}

// A stored secret that a step prints stays out of every record of the run (the vars, the
// step rows, the journal) and out of the spilled output, which only the user can read.
TEST_F(FlowRunCommands, ASecretAStepPrintsIsMaskedWhereverTheRunWritesIt) {
  ASSERT_TRUE(call("sop_home"));
  const std::string secret = "sk-live-7f3a9c2e";
  // The flow id here must match the "id" in the file below, as the value is stored per flow.
  ASSERT_TRUE(call("flow_env_set", json{{"flowId", "leaky"}, {"key", "API_KEY"}, {"value", secret}}));
  const auto path = (flows_dir() / "leaky.vrflow.json").string();
  {
    std::ofstream out(path, std::ios::binary);
    // seq 1 4000 prints 18,893 bytes, enough for the output to be moved to a file. The key is
    // printed before and after the numbers, so masking is checked at both ends of the long text.
    // The third step writes an earlier step's variable to a file to show what the runner itself
    // still holds.
    out << R"({"id":"leaky","name":"Leaky","steps":[
      {"id":"short","tool":"run_shell","args":{"command":"echo key={{env.API_KEY}}"},"output":{"key":"short_out"}},
      {"id":"long","tool":"run_shell","args":{"command":"echo key={{env.API_KEY}}; seq 1 4000; echo {{env.API_KEY}}"},
       "output":{"key":"long_out"}},
      {"id":"again","tool":"run_shell","args":{"command":"printf '%s' {{vars.short_out}} > seen.txt"},"output":{"key":"again_out"}}]})";
  }
  auto started = call("flow_run", json{{"flowPath", path}, {"inputs", json::object()}});
  ASSERT_TRUE(started) << started.error();
  const std::string run = (*started)["id"];
  settle();
  ASSERT_EQ(status_of(run), "completed");
  // The later step of the same runner still had the value as the tool printed it.
  EXPECT_EQ(slurp(home.data_dir() / "sop" / "workspaces" / "leaky" / "seen.txt"), "key=" + secret + "\n");

  const std::string vars = text("SELECT vars_json FROM flow_runs WHERE id='" + run + "'");
  EXPECT_EQ(vars.find(secret), std::string::npos) << vars;
  EXPECT_NE(vars.find("key=\u2022\u2022\u2022\u2022"), std::string::npos) << vars;
  // In SQL, joining a NULL with || makes the whole result NULL, and group_concat skips such rows.
  // Without the IFNULL calls a row with one empty column would drop out, and a leak in its other
  // columns would go unseen.
  for (const char* sql :
       {"SELECT group_concat(IFNULL(output,'') || IFNULL(args_json,'') || IFNULL(error,''), '|') FROM "
        "flow_run_steps WHERE run_id='",
        "SELECT group_concat(message || IFNULL(detail,''), '|') FROM flow_event_log WHERE run_id='"}) {
    const std::string stored = text(sql + run + "'");
    EXPECT_EQ(stored.find(secret), std::string::npos) << stored;
  }

  // The long output was spilled: the pointer names the file, which holds the masked text.
  const std::string long_out = text("SELECT output FROM flow_run_steps WHERE run_id='" + run + "' AND step_id='long'");
  constexpr std::string_view kSaved = "saved to: ";
  auto at = long_out.find(kSaved);
  ASSERT_NE(at, std::string::npos) << long_out.substr(0, 200);
  // The path runs from just after the "saved to: " marker to the end of that line, so the length
  // is the newline's position minus the path's start.
  const std::filesystem::path spilled =
      long_out.substr(at + kSaved.size(), long_out.find('\n', at) - at - kSaved.size());
  const std::string kept = slurp(spilled);
  EXPECT_EQ(kept.find(secret), std::string::npos);
  EXPECT_TRUE(kept.starts_with("key=\u2022\u2022\u2022\u2022\n1\n2\n")) << kept.substr(0, 40);
  EXPECT_TRUE(kept.ends_with("4000\n\u2022\u2022\u2022\u2022\n")) << kept.substr(kept.size() - 40);
  // Masking with perms::all leaves the permission and special bits, and the result must be exactly
  // read and write for the owner, 0600.
  EXPECT_EQ(std::filesystem::status(spilled).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}
