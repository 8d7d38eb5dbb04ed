/*
 * Checks the two halves of repairing a flow: finding or opening its repair session, and wording
 * the goal text for the handoff. Sessions are looked up by the flow's path and count only while
 * their task has a row. The goal is put together from the flow file, the run's row and its step
 * row, so those must be stored before it is asked for.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "flow/repair.hpp"
#include "flow/sop_home.hpp"
#include "flow_fixture.hpp"
#include "store/vrflow_tables.hpp"

using namespace varnel;

namespace {

class FlowRepair : public varnel::testing::FlowTest {
 public:
  // Fills in name, version, label, ask and needs because the handoff goal quotes each of them.
  std::string write_flow() {
    std::filesystem::create_directories(flows_dir());
    auto p = (flows_dir() / "fix.vrflow.json").string();
    std::ofstream(p, std::ios::binary)
        << R"({"id":"fix","name":"Fix me","version":3,"steps":[{"id":"s","label":"Fetch","tool":"read_url","args":{"url":"u"},)"
        << R"("output":{"key":"s_out"},"ask":"Log in","needs":["A_KEY","B_URL"]}]})";
    return p;
  }
};

}  // namespace

TEST_F(FlowRepair, SessionFollowsItsTask) {
  auto path = write_flow();
  auto first = flow::flow_repair_session(*db, path);
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->is_new);
  EXPECT_TRUE(first->task_id.starts_with("sop_repair_")) << first->task_id;
  EXPECT_EQ(first->conversation_id, "mission_convo_" + first->task_id);
  EXPECT_FALSE(first->last_run_id);
  // Without its task the session does not count.
  auto again = flow::flow_repair_session(*db, path);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->is_new);
  exec("PRAGMA foreign_keys=OFF; INSERT INTO tasks (id, conversation_id, goal, status) VALUES ('" + again->task_id +
       "', 'c', 'g', 'running'); PRAGMA foreign_keys=ON;");
  // The extra "." spells the same file differently: the session is still found, and the stored
  // flow_path takes the new spelling.
  auto found = flow::flow_repair_session(*db, (flows_dir() / "." / "fix.vrflow.json").string());
  ASSERT_TRUE(found) << found.error();
  EXPECT_FALSE(found->is_new);
  EXPECT_EQ(found->task_id, again->task_id);
  EXPECT_EQ(text("SELECT flow_path FROM flow_repair_sessions"), (flows_dir() / "." / "fix.vrflow.json").string());
}

TEST_F(FlowRepair, HandoffGoal) {
  auto path = write_flow();
  ASSERT_TRUE(store::insert_flow_run(*db, {"flw_1", "fix", path, flow::flow_workspace_key(), "running", {}, "h"}));
  auto row = store::insert_flow_run_step(*db, "flw_1", "s", "read_url", 0, std::nullopt, "running");
  ASSERT_TRUE(row);
  // The output has 1600 characters, so the summary in the goal must be cut to 1500 and an
  // ellipsis.
  ASSERT_TRUE(store::update_flow_run_step(*db, *row, "failed", std::string(1600, 'o'), std::string("HTTP 401"), 3));
  ASSERT_TRUE(store::update_flow_run(*db, "flw_1", "waiting_error", 0, {}, std::string("HTTP 401")));
  // No step id is passed, so the blocked step has to come from the run.
  auto g = flow::flow_handoff_goal(*db, flow::user_secret_protector(), path, std::string("flw_1"), std::nullopt,
                                   *tool_table);
  ASSERT_TRUE(g) << g.error();
  EXPECT_EQ(g->step_id, "s");
  const std::string ws = flow::to_slash_path(flow::path_text(flow::sop_home_dir() / "workspaces" / "fix"));
  EXPECT_EQ(g->sop_workspace, ws);
  const std::string head =
      "[SOP_HANDOFF]\nYou are helping the user **repair this existing SOP**. Do not create a new SOP "
      "and do not call present_flow.\nSOP: Fix me (fix), current version=3\nSOP definition file (edit "
      "only this file): " +
      path + "\nSOP workspace (deliverables directory): " + ws +
      "\nDo not open or modify any of the user's other project directories.\nThe user is blocked at "
      "step \"Fetch\" (tool=read_url).\nStep prompt: Log in\nRequired environment variables: A_KEY, "
      "B_URL\nStep argument template: {\"url\":\"u\"}\nCurrent status waiting_error: HTTP 401\nStep "
      "error: HTTP 401\nStep output summary: " +
      std::string(1500, 'o') + "\u2026\n\nGoal: work with";
  EXPECT_TRUE(g->goal.starts_with(head)) << g->goal;
  EXPECT_TRUE(g->goal.ends_with("do not write deliverables into any other user project."));
  EXPECT_EQ(g->tools_hint.size(), 8u);

  // Without a run and with an unknown step id the goal is still built, just without the passage on
  // a blocked step.
  auto plain =
      flow::flow_handoff_goal(*db, flow::user_secret_protector(), path, std::nullopt, std::string("nope"), *tool_table);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->step_id);
  EXPECT_EQ(plain->goal.find("blocked at step"), std::string::npos);
}
