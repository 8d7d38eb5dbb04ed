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
  std::string status_of(const std::string& run) {
    auto r = store::load_flow_run(*db, run);
    return r ? r->status : r.error();
  }
  std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
};

}  // namespace

TEST_F(FlowRunCommands, SeededExampleRunsToCompletion) {
  ASSERT_TRUE(call("sop_home"));
  const auto path = (flows_dir() / "workspace-snapshot.vrflow.json").string();
  auto started = call("flow_run", json{{"flowPath", path}, {"inputs", json{{"title", "Weekly <b>"}}}});
  ASSERT_TRUE(started) << started.error();
  const std::string run = (*started)["id"];
  EXPECT_TRUE(run.starts_with("flw_"));
  settle();
  EXPECT_EQ(status_of(run), "completed");

  auto html = slurp(home.data_dir() / "sop" / "workspaces" / "workspace_snapshot" / "sop-snapshot.html");
  EXPECT_NE(html.find("<title>Weekly <b></title>"), std::string::npos) << html;
  EXPECT_EQ(text("SELECT CAST(count(*) AS TEXT) FROM flow_run_steps WHERE run_id='" + run + "' AND status='ok'"), "2");

  auto first = text("SELECT message FROM flow_event_log WHERE run_id='" + run + "' ORDER BY id LIMIT 1");
  EXPECT_TRUE(first.starts_with("run started \u00b7 2 steps \u00b7 workspace ")) << first;
  auto ok = text("SELECT message FROM flow_event_log WHERE run_id='" + run + "' AND level='info' ORDER BY id LIMIT 1 OFFSET 1");
  EXPECT_TRUE(ok.starts_with("ok list_directory (") && ok.ends_with("ms)")) << ok;

  std::vector<std::string> statuses;
  for (const auto& [name, payload] : events())
    if (name == "flow-progress") statuses.push_back(payload["status"]);
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.front(), "running");
  EXPECT_EQ(statuses.back(), "completed");
  EXPECT_TRUE(flow::flow_passed_test_run(*db, path));
  EXPECT_EQ((*call("flow_quality", json{{"flowPath", path}}))["status"], "runnable");
}

TEST_F(FlowRunCommands, GateErrorSkipAndOneWinner) {
  ASSERT_TRUE(call("sop_home"));
  const auto path = (flows_dir() / "three.vrflow.json").string();
  {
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
  EXPECT_EQ(flow::claim_waiting_run(*db, run, "waiting_error").value(), false);
  EXPECT_EQ(call("flow_skip", json{{"runId", run}}).error(), "run is 'running', not waiting");
  ASSERT_TRUE(store::update_flow_run(*db, run, "waiting_error", 2, {}, std::string("boom")));

  auto skipped = call("flow_skip", json{{"runId", run}});
  ASSERT_TRUE(skipped) << skipped.error();
  // The failed row of step a under "continue" still counts at the end of the order.
  EXPECT_EQ(status_of(run), "completed_with_warnings");
  EXPECT_EQ(text("SELECT status || ':' || output FROM flow_run_steps WHERE run_id='" + run + "' AND seq=2 ORDER BY id DESC"),
            "skipped:SKIPPED");
  EXPECT_EQ(text("SELECT json_extract(vars_json, '$.c_out') FROM flow_runs WHERE id='" + run + "'"), "SKIPPED");
  EXPECT_FALSE(flow::flow_passed_test_run(*db, path));
  EXPECT_EQ(call("flow_resume", json{{"runId", run}}).error(), "run is 'completed_with_warnings', not waiting");
}

TEST_F(FlowRunCommands, StartChecks) {
  flow::VrFlow f;
  f.inputs = {{"a", "A", true, std::nullopt}, {"b", "B", false, "x"}, {"c", "C", false, std::nullopt},
              {"d", "D", true, std::nullopt}};
  EXPECT_EQ(flow::resolve_flow_inputs(f, {}, "/w").error(), "Missing required input 'a'");
  auto r = flow::resolve_flow_inputs(f, {{"a", " v "}, {"b", "  "}, {"d", "y"}, {"workspace", "z"}, {"zz", "q"}}, "/w");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (flow::TextMap{{"a", " v "}, {"b", "x"}, {"c", ""}, {"d", "y"}, {"workspace", "/w"}}));

  int n = 0;
  auto taken = [&](const std::string&) { return ++n < 3; };
  auto id = flow::unique_time_id("flw_", taken);
  EXPECT_TRUE(id.starts_with("flw_") && id.ends_with("_3")) << id;

  store::FlowRunRecord row{"", "f", "p", "w", "running", {}, "h"};
  EXPECT_EQ(flow::insert_new_flow_run(*db, row, "flw_1").value(), "flw_1");
  EXPECT_EQ(flow::insert_new_flow_run(*db, row, "flw_1").value(), "flw_1_2");
}

// The row, the repair session's pointer and the "run started" entry are written
// together; when the row cannot be written, neither is the rest, and no runner starts.
TEST_F(FlowRunCommands, StartRowsTogetherOrNotAtAll) {
  ASSERT_TRUE(call("sop_home"));
  const auto path = (flows_dir() / "workspace-snapshot.vrflow.json").string();
  exec("PRAGMA foreign_keys=OFF; INSERT INTO flow_repair_sessions (flow_id, flow_path, task_id, conversation_id, "
       "last_run_id, created_at, updated_at) VALUES ('workspace-snapshot', 'p', 't', 'c', NULL, 'x', 'x'); "
       "PRAGMA foreign_keys=ON; CREATE TRIGGER no_runs BEFORE INSERT ON flow_runs BEGIN SELECT RAISE(ABORT, 'disk says no'); END;");
  auto refused = call("flow_run", json{{"flowPath", path}, {"inputs", json::object()}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "disk says no");
  settle();
  EXPECT_EQ(text("SELECT CAST(count(*) AS TEXT) FROM flow_event_log WHERE kind='runtime'"), "0");
  EXPECT_EQ(text("SELECT CAST(count(*) AS TEXT) FROM flow_run_steps"), "0");
  EXPECT_EQ(text("SELECT IFNULL(last_run_id, '<null>') FROM flow_repair_sessions"), "<null>");

  exec("DROP TRIGGER no_runs;");
  auto started = call("flow_run", json{{"flowPath", path}, {"inputs", json::object()}});
  ASSERT_TRUE(started) << started.error();
  settle();
  const std::string run = (*started)["id"];
  EXPECT_EQ(text("SELECT last_run_id FROM flow_repair_sessions"), run);
  EXPECT_EQ(text("SELECT CAST(count(*) AS TEXT) FROM flow_event_log WHERE run_id='" + run + "' AND message LIKE 'run started%'"), "1");
  EXPECT_EQ(status_of(run), "completed");
}
