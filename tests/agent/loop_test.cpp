// run_mission_loop in process against the fake chat-completions server in strict mode,
// on the real start-up schema in a temporary home.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "agent/mission_end.hpp"
#include "agent/mission_loop.hpp"
#include "dispatch/tool_backend.hpp"
#include "llm/client.hpp"
#include "platform/channel.hpp"
#include "platform/events.hpp"
#include "store/database.hpp"
#include "store/db_state.hpp"
#include "support/files.hpp"
#include "tools/tool_registry.hpp"
#include "support/fake_llm_server.hpp"
#include "support/temp_home.hpp"

using namespace varnel;
using namespace varnel::testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kChat = "/v1/chat/completions";
// Bounds a hung run only; the sanitizers make everything slow.
constexpr auto kRunLimit = std::chrono::seconds(60);

FakeReply tool_turn(const std::string& id, const std::string& name, const json& args) {
  return sse(steps({{tool_call_delta(0, id, name, args.dump())}, {finish("tool_calls")}, {done()}}));
}
FakeReply text_turn(const std::string& text) { return sse(steps({{text_delta(text)}, {finish("stop")}, {done()}})); }

class Loop : public ::testing::Test {
 protected:
  void SetUp() override {
    server.set_strict(true);
    ::unsetenv("VR_HEADLESS");
    dispatch::set_default_tool_backend(dispatch::registry_backend(std::make_shared<tools::ToolRegistry>()));
    auto conn = store::init_database(home.data_dir());
    ASSERT_TRUE(conn) << conn.error();
    db = std::make_shared<store::DbState>(std::move(*conn));
    auto settings = std::make_shared<llm::LlmSettings>();
    settings->hosted_base = server.base_url() + "/";
    settings->local_server = server.base_url();
    settings->timeouts.stream_headers = 30s;
    exec("INSERT INTO api_keys (provider, key_value, label, base_url, model, capability) VALUES ('p', 'sk', 'k', '" +
         server.key_base() + "', 'fake-model', 'chat')");
    exec("INSERT INTO conversations (id, title) VALUES ('c1', 't')");
    client = llm::new_llm_client(bus, *db, {}, settings);
    ws = home.path() / "it's a workspace";
  }
  void exec(const std::string& sql) {
    auto g = db->lock();
    ASSERT_TRUE(g);
    auto r = g->conn().execute_batch(sql);
    ASSERT_TRUE(r) << r.error();
  }
  void add_task(const std::string& goal, const std::string& mode = "standard") {
    auto g = db->lock();
    ASSERT_TRUE(g);
    auto r = g->conn().execute(
        "INSERT INTO tasks (id, conversation_id, goal, status, mode) VALUES ('t1', 'c1', ?1, 'pending', ?2)", {goal, mode});
    ASSERT_TRUE(r) << r.error();
  }
  std::string task_status() {
    auto g = db->lock();
    auto r = g->conn().query_one("SELECT status FROM tasks WHERE id = 't1'", {}, [](const store::Row& row) { return row.text(0); });
    return r ? *r : "";
  }
  std::vector<std::string> messages_of(const std::string& role) {
    auto g = db->lock();
    auto r = g->conn().query_list("SELECT content FROM messages WHERE conversation_id = 'c1' AND role = ?1 ORDER BY id",
                                  {role}, [](const store::Row& row) { return row.text(0); });
    return r ? *r : std::vector<std::string>{};
  }
  // Runs the loop on its own thread; `during` acts while it runs.
  Status run(const std::function<void(platform::CancelToken&)>& during = {}) {
    platform::CancelToken token;
    platform::OneShot<Status> result;
    std::thread t([&] { result.send(agent::run_mission_loop("t1", ws.string(), std::nullopt, *client, token)); });
    if (during) during(token);
    auto r = result.wait(kRunLimit, platform::CancelToken::never());
    if (!r) {
      token.cancel();
      server.release_stalls();
    }
    t.join();
    return r ? *r : fail("loop did not end");
  }

  TempHome home;
  FakeLlmServer server;
  std::shared_ptr<store::DbState> db;
  std::shared_ptr<platform::EventBus> bus = std::make_shared<platform::EventBus>();
  std::optional<llm::LlmClient> client;
  fs::path ws;
};

}  // namespace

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
  server.always(kChat, json_reply(chat_reply(R"(Here: {"reusable_rules": ["Keep notes short"], "architecture_note": ""})")));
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
  auto reqs = server.requests_to(kChat);
  ASSERT_EQ(reqs.size(), 4u);
  auto last = reqs[2].json_body();
  EXPECT_EQ(last["messages"][0]["role"], "system");
  EXPECT_NE(last.dump().find("Error: Custom tool 'no_such_tool' not found"), std::string::npos);
  EXPECT_NE(last.dump().find("path '../escape.txt' is outside workspace"), std::string::npos);
  EXPECT_EQ(server.violations(), std::vector<std::string>{});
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
  EXPECT_LT(std::chrono::steady_clock::now() - started, 50s);  // not the command's minute
}

// The check file is workspace content: only commands a task recorded run, each with the
// workspace as its working folder (a quote in the path changes nothing).
TEST_F(Loop, RegressionChecksRunOnlyRecordedCommandsInTheWorkspace) {
  add_task("Keep the build green and tell me when done, with a long enough summary of the work.");
  exec("INSERT INTO task_nodes (id, task_id, label, node_type, status, verify_command, sequence) VALUES "
       "('n1', 't1', 'check', 'step', 'completed', 'pwd > where.txt', 0)");
  fs::create_directories(ws / ".varnel");
  std::ofstream(ws / ".varnel/regression_checks.json")
      << R"([{"command":"touch planted.txt","description":"d","added_at":"2020-01-01","last_passed_at":null,"source_task":"x"}])";
  server.script(kChat, tool_turn("d", "task_complete", {{"summary", "done"}}));
  auto r = run();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(slurp(ws / "where.txt"), fs::canonical(ws).string() + "\n");
  EXPECT_FALSE(fs::exists(ws / "planted.txt"));
  auto checks = agent::load_regression_checks(ws.string());
  ASSERT_EQ(checks.size(), 2u);
  EXPECT_TRUE(checks[1].last_passed_at.has_value());
  EXPECT_FALSE(checks[0].last_passed_at.has_value());
}
