// run_mission_loop in process against the fake chat-completions server in strict mode,
// on the real start-up schema in a temporary home.
#include <mutex>

#include "agent/mission_end.hpp"
#include "mission/ledger.hpp"
#include "mission/regression_checks.hpp"
#include "loop_fixture.hpp"
#include "checkpoint/conversation_checkpoint.hpp"
#include "checkpoint/restore.hpp"
#include "checkpoint/shadow_repo.hpp"
#include "tools/file_reads.hpp"

using namespace varnel;
using namespace varnel::testing;
using namespace varnel::testing::loop;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST_F(Loop, ToolRoundsThenCompletionLeaveTheWorkspaceAndMemory) {
  add_task("Create notes.txt with a greeting");
  server.script(kChat, tool_turn("a", "write_file", {{"path", "notes.txt"}, {"content", "hello"}}));
  // An unknown tool and a path that leaves the workspace are answered, not dropped.
  server.script(kChat, sse(steps({{tool_call_delta(0, "b", "no_such_tool", "{}")},
                                  {tool_call_delta(1, "c", "write_file", R"({"path":"../escape.txt","content":"x"})")},
                                  {finish("tool_calls")},
                                  {done()}})));
  server.script(kChat, tool_turn("d", "task_complete", {{"summary", "Created notes.txt."}}));
  // The failed calls make the end distil memory with one plain model call.
  server.always(kChat,
                json_reply(chat_reply(R"(Here: {"reusable_rules": ["Keep notes short"], "architecture_note": ""})")));
  auto r = run();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(slurp(ws / "notes.txt"), "hello");
  EXPECT_FALSE(fs::exists(home.path() / "escape.txt"));
  EXPECT_EQ(task_status(), "idle");
  EXPECT_TRUE(fs::exists(ws / ".git"));
  EXPECT_EQ(slurp(ws / ".gitignore"), ".varnel/\nnode_modules/\n.DS_Store\n__pycache__/\n*.pyc\n.env\n");
  EXPECT_NE(slurp(ws / "MEMORY.md").find("Create notes.txt with a greeting -> Created notes.txt."), std::string::npos);
  EXPECT_NE(slurp(ws / ".varnel/brain/task.md").find("## Result\n- `[x]` Completed in 3 turns"), std::string::npos);
  EXPECT_EQ(slurp(ws / ".varnel/brain/turn-1.json"), R"({"iteration":1,"modified_files":["notes.txt"]})");
  EXPECT_NE(slurp(ws / "MEMORY.md").find("## Conventions & Reusable Rules\n- Keep notes short"), std::string::npos);
  // The retrospective's narrative asks the model on its own, after the mission: it is not counted here.
  auto reqs = server.requests_to(kChat);
  std::erase_if(reqs, [](const auto& q) {
    return q.json_body()["messages"][0].value("content", "") == "You output valid JSON arrays only.";
  });
  ASSERT_EQ(reqs.size(), 4u);
  auto last = reqs[2].json_body();
  EXPECT_EQ(last["messages"][0]["role"], "system");
  EXPECT_NE(last.dump().find("Error: Custom tool 'no_such_tool' not found"), std::string::npos);
  EXPECT_NE(last.dump().find("path '../escape.txt' is outside workspace"), std::string::npos);
  EXPECT_EQ(server.violations(), std::vector<std::string>{});
}

// A "running" status that cannot be written ends the run with the database's text before
// anything else of the start: no goal, workspace or agent message, no tracker file, no
// request to the model.
TEST_F(Loop, AFailedRunningStatusEndsTheRunBeforeTheGoalIsSaved) {
  add_task("Create notes.txt with a greeting");
  exec(
      "CREATE TRIGGER frozen BEFORE UPDATE OF status ON tasks WHEN NEW.status = 'running' "
      "BEGIN SELECT RAISE(ABORT, 'status is frozen'); END");
  auto r = run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "status is frozen");
  EXPECT_EQ(messages_of("user"), std::vector<std::string>{});
  EXPECT_EQ(messages_of("Orchestrator"), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(ws / ".varnel/brain/task.md"));
  EXPECT_EQ(server.requests_to(kChat).size(), 0u);
  auto g = db->lock();
  ASSERT_TRUE(g);
  auto dir = g->conn().query_one("SELECT workspace_dir FROM tasks WHERE id = 't1'", {},
                                 [](const store::Row& row) { return row.text(0); });
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(*dir, ws.string());  // written beside the status, as the failure does not undo it
}

TEST_F(Loop, QuestionPausesAndProseIsNudged) {
  add_task("Tell me about the weather");
  server.script(kChat, text_turn("I will look into it."));
  server.script(kChat, text_turn("Which option would you like: sunny or rainy?"));
  auto r = run();
  ASSERT_TRUE(r) << r.error();
  auto reqs = server.requests_to(kChat);
  ASSERT_EQ(reqs.size(), 2u);
  auto second = reqs[1].json_body()["messages"];
  bool nudged = false;
  for (const auto& m : second) {
    if (m.value("role", "") == "assistant") {
      EXPECT_FALSE(m.contains("tool_calls"));
    }
    if (m.value("content", json()).is_string() &&
        m["content"].get<std::string>().starts_with("You responded with text but haven't completed the task yet."))
      nudged = true;
  }
  EXPECT_TRUE(nudged);
  auto sys = messages_of("system");
  EXPECT_EQ(sys.back(), "📋 Agent is waiting for your input. Reply to continue.");
  EXPECT_EQ(task_status(), "idle");
}

// Cancelling during a stalled model call or a long command ends the run at once.
TEST_F(Loop, CancelDuringModelCallOrToolEndsTheRun) {
  add_task("Wait for things");
  server.script(kChat, stall_headers());
  auto r = run([&](platform::CancelToken& t) {
    ASSERT_TRUE(server.wait_for_requests(1, kRunLimit));
    t.cancel();
  });
  server.release_stalls();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "CANCELLED");
  EXPECT_TRUE(outcome.cancelled());
  EXPECT_EQ(outcome.text, "");

  exec("UPDATE tasks SET status = 'pending'");
  server.script(kChat, tool_turn("s", "run_shell", {{"command", "sleep 60"}}));
  auto started = std::chrono::steady_clock::now();
  r = run([&](platform::CancelToken& t) {
    ASSERT_TRUE(server.wait_for_requests(2, kRunLimit));
    std::this_thread::sleep_for(300ms);  // the command is running by now
    t.cancel();
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "CANCELLED");
  EXPECT_TRUE(outcome.cancelled());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 50s);  // not the command's minute
}

// The check file is workspace content: only commands a task recorded run, each with the
// workspace as its working folder (a quote in the path changes nothing).
TEST_F(Loop, RegressionChecksRunOnlyRecordedCommandsInTheWorkspace) {
  add_task("Keep the checks green and tell me when done, with a long enough summary of the work.");
  exec(
      "INSERT INTO task_nodes (id, task_id, label, node_type, status, verify_command, sequence) VALUES "
      "('n1', 't1', 'check', 'step', 'completed', 'pwd > where.txt', 0)");
  fs::create_directories(ws / ".varnel");
  std::ofstream(ws / ".varnel/regression_checks.json")
      << R"([{"command":"touch planted.txt","description":"d","added_at":"2020-01-01","last_passed_at":null,"source_task":"x"}])";
  server.script(kChat, tool_turn("d", "task_complete", {{"summary", "done"}}));
  auto r = run();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(slurp(ws / "where.txt"), fs::canonical(ws).string() + "\n");
  EXPECT_FALSE(fs::exists(ws / "planted.txt"));
  auto checks = mission::load_regression_checks(ws.string());
  ASSERT_EQ(checks.size(), 2u);
  EXPECT_FALSE(checks[1].last_passed_at.empty());
  EXPECT_TRUE(checks[0].last_passed_at.empty());
}

// A check that runs screencapture gets the shell's own refusal; one that only names the
// word runs.
TEST_F(Loop, RegressionChecksRefuseScreencaptureAsTheShellDoes) {
  add_task("Keep the checks green and tell me when done, with a long enough summary of the work.");
  exec(
      "INSERT INTO task_nodes (id, task_id, label, node_type, status, verify_command, sequence) VALUES "
      "('n1', 't1', 'shot', 'step', 'completed', 'screencapture -x shot.png', 0),"
      "('n2', 't1', 'word', 'step', 'completed', 'echo screencapture-free > ok.txt', 1)");
  server.script(kChat, tool_turn("d", "task_complete", {{"summary", "done"}}));
  server.always(kChat, json_reply(chat_reply(R"({"reusable_rules": [], "architecture_note": ""})")));
  auto r = run();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(slurp(ws / "ok.txt"), "screencapture-free\n");
  auto ledger = mission::load_task_ledger(ws.string(), "t1");
  ASSERT_TRUE(ledger);
  ASSERT_EQ(ledger->failed_directions.size(), 1u);
  EXPECT_TRUE(ledger->failed_directions[0].starts_with(
      "regression failing: `screencapture -x shot.png` -> Blocked: `screencapture` is disabled (it triggers macOS "
      "Screen Recording)."))
      << ledger->failed_directions[0];
}

// The completed mission's ledger is the one ledger record: evidence with its call, signal
// and iteration, and the regression check its client's hooks refused among the failed
// directions.
TEST_F(Loop, CompletionWritesTheLedgerRecordWithEvidenceAndRefusedChecks) {
  struct DatabaseDown final : dispatch::ToolBackend {
    std::shared_ptr<dispatch::ToolBackend> rest;
    protocol::ToolOutcome execute_tool(const std::string& name, const json& args, const std::string& workspace,
                                       const std::string& task_id, const platform::CancelToken& token) override {
      if (name == "get_db_status")
        return protocol::ToolOutcome::success("❌ Could not connect to postgres at localhost:5432");
      return rest->execute_tool(name, args, workspace, task_id, token);
    }
  };
  auto down = std::make_shared<DatabaseDown>();
  down->rest = services->tools;
  services->tools = down;
  add_task("Find out why the app cannot reach its database and tell me when done, with a summary.");
  exec(
      "INSERT INTO task_nodes (id, task_id, label, node_type, status, verify_command, sequence) VALUES "
      "('n1', 't1', 'check', 'step', 'completed', 'sudo touch root.txt', 0)");
  server.script(kChat, tool_turn("a", "get_db_status", json::object()));
  server.script(kChat, tool_turn("b", "task_complete", {{"summary", "The database is down."}}));
  server.always(kChat,
                json_reply(chat_reply(R"({"reusable_rules": ["Start postgres first"], "architecture_note": ""})")));
  auto r = run();
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(fs::exists(ws / "root.txt"));

  const auto raw = slurp(ws / ".varnel/ledger/t1.json");
  EXPECT_EQ(raw.find("\"iteration\""), std::string::npos);
  EXPECT_NE(raw.find("\"architecture_note\": \"\""), std::string::npos);
  auto ledger = mission::load_task_ledger(ws.string(), "t1");
  ASSERT_TRUE(ledger);
  ASSERT_EQ(ledger->evidence.size(), 1u);
  const auto& e = ledger->evidence[0];
  EXPECT_EQ(e.id, "E001");
  EXPECT_EQ(e.source_tool, "get_db_status");
  EXPECT_EQ(e.source_call, "a");
  EXPECT_EQ(e.signal, "db:issue");
  EXPECT_EQ(e.summary, "❌ Could not connect to postgres at localhost:5432");
  EXPECT_EQ(e.confidence, 0.75f);
  EXPECT_EQ(e.at_iter, 1u);
  ASSERT_EQ(ledger->failed_directions.size(), 1u);
  EXPECT_TRUE(ledger->failed_directions[0].starts_with(
      "regression failing: `sudo touch root.txt` -> 🛑 BLOCKED: Command contains forbidden pattern 'sudo '"));
  EXPECT_EQ(ledger->regression_checks, std::vector<std::string>{"sudo touch root.txt"});
  EXPECT_EQ(ledger->reusable_rules, std::vector<std::string>{"Start postgres first"});
  EXPECT_EQ(ledger->architecture_note, "");
}

TEST_F(Loop, PatchReceiptsBecomeTheTurnDiffAndTheCheckpointRestoresTheFiles) {
  ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  add_task("Add a notes file");
  fs::create_directories(ws);
  std::ofstream(ws / "varnel.json") << R"({"features": {"mutation_receipts_v2": true, "turn_diff_v2": true}})";
  {
    auto g = db->lock();
    ASSERT_TRUE(g->conn().execute("UPDATE tasks SET workspace_dir = ?1", {ws.string()}));
  }
  exec("INSERT INTO messages (conversation_id, role, content) VALUES ('c1', 'user', 'Add a notes file')");
  std::int64_t msg = 0;
  {
    auto g = db->lock();
    msg = g->conn().last_insert_rowid();
    ASSERT_TRUE(checkpoint::create_conversation_checkpoint(g->conn(), "t1", "c1", msg, ws.string()));
  }
  std::vector<ojson> diffs;
  std::mutex mu;
  auto sub = bus->subscribe([&](const std::string& name, const ojson& p) {
    std::lock_guard lk(mu);
    if (name == "turn-diff" && p.contains("iteration")) diffs.push_back(p);
  });
  server.script(kChat, tool_turn("p", "apply_patch",
                                 {{"patch", "*** Begin Patch\n*** Add File: notes.txt\n+hello\n*** End Patch"}}));
  server.script(kChat, tool_turn("d", "task_complete", {{"summary", "Added notes.txt."}}));
  server.always(kChat, json_reply(chat_reply(R"({"reusable_rules": [], "architecture_note": ""})")));
  auto r = run();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(slurp(ws / "notes.txt"), "hello\n");
  auto reqs = server.requests_to(kChat);
  ASSERT_GE(reqs.size(), 2u);
  const std::string second = reqs[1].json_body()["messages"].dump();
  EXPECT_NE(second.find("[TURN DIFF]\\nTurn 1 attributed file changes (from mutation receipts only):\\n\\n--- " +
                        (ws / "notes.txt").string() + " (add) group=mgr_"),
            std::string::npos)
      << second;
  {
    std::lock_guard lk(mu);
    ASSERT_EQ(diffs.size(), 1u);
    EXPECT_EQ(diffs[0]["iteration"], 1);
    EXPECT_NE(diffs[0]["summary"].get<std::string>().find("+++ notes.txt\n+hello\n"), std::string::npos);
  }
  auto labels = checkpoint::read_snapshot_log(checkpoint::ensure_shadow_repo(ws.string()), 5);
  ASSERT_FALSE(labels.empty());
  EXPECT_TRUE(labels[0].label.starts_with("snapshot: post-apply_patch mgr_")) << labels[0].label;

  auto g = db->lock();
  auto restored = checkpoint::restore_checkpoint(g->conn(), "t1", msg, "code");
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_GE(restored->ops_reverted, 1);
  EXPECT_FALSE(fs::exists(ws / "notes.txt"));
  EXPECT_EQ(restored->errors, std::vector<std::string>{});
}

// Read marks belong to one run: a later run on the same task must read a file again
// before it may overwrite it.
TEST_F(Loop, ASecondRunDoesNotInheritTheFirstRunsReadMarks) {
  add_task("Tell me what notes.txt says");
  fs::create_directories(ws);
  std::ofstream(ws / "notes.txt") << "old";
  const std::string notes = (ws / "notes.txt").string();
  server.script(kChat, tool_turn("a", "read_file", {{"path", notes}}));
  server.script(kChat, tool_turn("b", "task_complete", {{"summary", "It says old."}}));
  auto r = run();
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(tools::was_file_read(std::string("t1"), notes));

  exec("UPDATE tasks SET status = 'pending'");
  server.script(kChat, tool_turn("c", "write_file", {{"path", notes}, {"content", "new"}}));
  server.script(kChat, tool_turn("d", "task_complete", {{"summary", "Tried to change it."}}));
  server.always(kChat, json_reply(chat_reply(R"({"reusable_rules": [], "architecture_note": ""})")));
  r = run();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(slurp(ws / "notes.txt"), "old");
  auto reqs = server.requests_to(kChat);
  bool refused = false;
  for (std::size_t i = 2; i < reqs.size(); ++i)
    refused =
        refused || reqs[i].json_body().dump().find("first using read_file before overwriting it") != std::string::npos;
  EXPECT_TRUE(refused);
}

// Each artifact records what it came from, and the loop's re-injected graph and the
// completion text show the same tree.
TEST_F(Loop, TheArtifactGraphShowsWhatEachFileCameFrom) {
  add_task("Summarise data.csv into report.md");
  fs::create_directories(ws);
  std::ofstream(ws / "data.csv") << "a,b\n1,2\n";
  server.script(kChat, tool_turn("a", "read_file", {{"path", "data.csv"}}));
  server.script(kChat, tool_turn("b", "write_file", {{"path", "report.md"}, {"content", "Totals of data.csv: 3"}}));
  // Two more readings of new ranges bring the run to its fifth call, where the working
  // memory and the graph are re-injected.
  server.script(kChat, tool_turn("c", "read_file", {{"path", "data.csv"}, {"start_line", 1}}));
  server.script(kChat, tool_turn("d", "read_file", {{"path", "data.csv"}, {"start_line", 2}}));
  server.script(kChat, tool_turn("e", "task_complete", {{"summary", "Wrote report.md from the data."}}));
  server.always(kChat, json_reply(chat_reply(R"({"reusable_rules": [], "architecture_note": ""})")));
  auto r = run();
  ASSERT_TRUE(r) << r.error();
  const std::string graph =
      "[ARTIFACT GRAPH — files involved in this task]:\n📖 `data.csv` [csv] — read (iter 1)\n"
      "└─ 🆕 `report.md` [markdown] — created (iter 2) ← data.csv";
  auto reqs = server.requests_to(kChat);
  ASSERT_GE(reqs.size(), 5u);
  bool reinjected = false;
  const json fifth = reqs[4].json_body();
  for (const auto& m : fifth["messages"])
    if (m.value("role", "") == "user" && m.value("content", json()) == graph) reinjected = true;
  EXPECT_TRUE(reinjected);
  EXPECT_NE(slurp(ws / ".varnel/brain/task.md").find(graph), std::string::npos);
}

// A completion accepted in the round that trips a circuit ends the mission: the model
// was told the loop stops, so the round does not end as a pause instead.
TEST_F(Loop, AnAcceptedCompletionIsNotLostToACircuitOfTheSameRound) {
  add_task("Tell me what notes.txt says");
  fs::create_directories(ws);
  std::ofstream(ws / "notes.txt") << "hello\n";
  // The first read gains; the next ones re-read the same range and gain nothing.
  for (const char* id : {"r1", "r2", "r3", "r4"})
    server.script(kChat, tool_turn(id, "read_file", {{"path", "notes.txt"}}));
  server.script(kChat, calls_turn({{"read_file", {{"path", "notes.txt"}}, "r5"},
                                   {"task_complete", {{"summary", "It says hello."}}, "done"}}));
  server.always(kChat, json_reply(chat_reply(R"({"reusable_rules": [], "architecture_note": ""})")));
  auto r = run();
  ASSERT_TRUE(r) << r.error();
  for (const auto& m : messages_of("system")) EXPECT_FALSE(m.starts_with("⏸️ Paused")) << m;
  EXPECT_EQ(server.violations(), std::vector<std::string>{});
}

// The rows a round reads of its task, plan and key pool are kept between rounds; a write
// from another thread (here the model server's, as a request arrives) is in the next
// request, and not in the one it arrived with.
TEST_F(Loop, EachRoundSeesWhatAnotherThreadWroteToTheRowsItKeeps) {
  add_task("Write the notes");
  exec(
      "INSERT INTO task_nodes (id, task_id, label, node_type, status, sequence) VALUES "
      "('n1', 't1', 'First step', 'step', 'active', 0), ('n2', 't1', 'Second step', 'step', 'pending', 1)");
  const std::vector<std::string> writes = {
      "",
      "UPDATE tasks SET goal = 'Write the notes twice' WHERE id = 't1'",
      "UPDATE task_nodes SET user_preference = 'Use short lines' WHERE id = 'n2'",
      "UPDATE task_nodes SET status = 'completed' WHERE id = 'n1'",
      "UPDATE api_keys SET model = 'fake-model-2'",
  };
  std::mutex mu;
  std::size_t seen = 0;
  server.respond(kChat, [&](const RecordedRequest& req) -> std::optional<FakeReply> {
    if (auto r = narrative_reply(req)) return r;
    if (!req.json_body().contains("tools")) return std::nullopt;
    std::lock_guard lk(mu);
    const std::size_t n = seen++;
    if (n < writes.size() && !writes[n].empty()) {
      auto done = db->write([&](store::Connection& c) { return c.execute_batch(writes[n]); });
      EXPECT_TRUE(done) << done.error();
    }
    return std::nullopt;
  });
  for (std::size_t i = 0; i < writes.size(); ++i)
    server.script(kChat, tool_turn("w" + std::to_string(i), "write_file",
                                   {{"path", "n" + std::to_string(i) + ".txt"}, {"content", "x"}}));
  server.script(kChat, tool_turn("end", "task_complete", {{"summary", "Wrote the notes."}}));
  server.always(kChat, json_reply(chat_reply(R"({"reusable_rules": [], "architecture_note": ""})")));
  auto r = run();
  ASSERT_TRUE(r) << r.error();
  std::vector<json> sent;
  for (const auto& q : server.requests_to(kChat))
    if (q.json_body().contains("tools")) sent.push_back(q.json_body());
  ASSERT_GE(sent.size(), writes.size() + 1);
  auto has = [&](std::size_t i, const std::string& text) {
    return sent[i]["messages"].dump().find(text) != std::string::npos;
  };
  EXPECT_FALSE(has(1, "GOAL: Write the notes twice"));
  EXPECT_TRUE(has(2, "GOAL: Write the notes twice"));
  EXPECT_FALSE(has(2, "Use short lines"));
  EXPECT_TRUE(has(3, "For step/choice 'Second step'"));
  EXPECT_TRUE(has(3, "Use short lines"));
  EXPECT_TRUE(has(3, "ACTIVE STEP: First step"));
  EXPECT_TRUE(has(4, "ACTIVE STEP: Second step"));
  EXPECT_EQ(sent[4]["model"], "fake-model");
  EXPECT_EQ(sent[5]["model"], "fake-model-2");
  EXPECT_EQ(server.violations(), std::vector<std::string>{});
}
