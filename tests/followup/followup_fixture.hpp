// The follow-up's and the resumed steps' fixture: the bodies run in process against the
// fake chat-completions server in strict mode, on the real start-up schema in a
// temporary home with a fixed time zone, with helpers for the task's rows.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "chat/followup.hpp"
#include "chat/resume_steps.hpp"
#include "dispatch/tool_backend.hpp"
#include "llm/client.hpp"
#include "platform/channel.hpp"
#include "platform/events.hpp"
#include "platform/runtime.hpp"
#include "sandbox/tool_hooks.hpp"
#include "store/database.hpp"
#include "store/db_state.hpp"
#include "tools/tool_registry.hpp"
#include "turn/turn_services.hpp"
#include "support/fake_llm_server.hpp"
#include "support/files.hpp"
#include "support/defined_tools.hpp"
#include "support/mission_harness.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"
#include "tools/builtin_tools.hpp"

namespace varnel::testing::followup {

using namespace varnel;
using namespace varnel::testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline constexpr auto kRunLimit = std::chrono::seconds(60);  // bounds a hung run only

inline void put_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}
class Followup : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    ::unsetenv("VR_HEADLESS");
    server.set_strict(true);
    server.respond(kChat, narrative_reply);
    auto conn = store::init_database(home.data_dir());
    ASSERT_TRUE(conn) << conn.error();
    db = std::make_shared<store::DbState>(std::move(*conn));
    auto settings = std::make_shared<llm::LlmSettings>();
    settings->hosted_base = server.base_url() + "/";
    settings->local_server = server.base_url();
    settings->timeouts.stream_headers = 30s;
    exec("INSERT INTO api_keys (provider, key_value, label, base_url, model, capability) VALUES ('p', 'sk', 'k', '" +
         server.key_base() + "', 'fake-model', 'chat')");
    // No roster and no stored skills: the orchestrator carries no soul, the prompts no skills block.
    exec("DELETE FROM agents; DELETE FROM skills");
    exec("INSERT INTO conversations (id, title) VALUES ('c1', 't')");
    services.emplace(turn::new_turn_services(bus, *db, settings));
    services->tool_table = varnel::testing::defined_tool_table();
    services->hooks = turn::ordered_hooks(sandbox::build_hook_list());
    services->tools = dispatch::registry_backend(std::make_shared<tools::ToolRegistry>());
    ws = home.path() / "ws";
    fs::create_directories(ws);
  }
  // The narrative runs a completion starts in the background end before the server and
  // the home they use go.
  void TearDown() override { EXPECT_TRUE(platform::background_tasks().wait_all_for(kRunLimit)); }
  void exec(const std::string& sql) {
    auto g = db->lock();
    ASSERT_TRUE(g);
    auto r = g->conn().execute_batch(sql);
    ASSERT_TRUE(r) << r.error();
  }
  void add_task(const std::string& goal, const std::string& original = "", const std::string& interaction = "agent") {
    auto g = db->lock();
    ASSERT_TRUE(g);
    auto r = g->conn().execute(
        "INSERT INTO tasks (id, conversation_id, goal, original_goal, status, mode, interaction_mode, workspace_dir) "
        "VALUES ('t1', 'c1', ?1, ?2, 'completed', 'standard', ?3, ?4)",
        {goal, original, interaction, ws.string()});
    ASSERT_TRUE(r) << r.error();
  }
  // Between the cases of a table: the task and its rows go, the conversation stays.
  void reset_task() {
    exec(
        "DELETE FROM task_steps; DELETE FROM task_nodes; DELETE FROM task_retrospective_nodes; DELETE FROM messages; "
        "DELETE FROM tasks");
  }
  void add_message(const std::string& role, const std::string& content) {
    auto g = db->lock();
    ASSERT_TRUE(g);
    auto r = g->conn().execute("INSERT INTO messages (conversation_id, role, content) VALUES ('c1', ?1, ?2)",
                               {role, content});
    ASSERT_TRUE(r) << r.error();
  }
  std::string one_text(const std::string& sql) {
    auto g = db->lock();
    auto r = g->conn().query_one(sql, {}, [](const store::Row& row) { return row.text(0); });
    return r ? *r : std::string("<none>");
  }
  std::vector<std::string> messages_of(const std::string& role) {
    auto g = db->lock();
    auto r = g->conn().query_list("SELECT content FROM messages WHERE conversation_id = 'c1' AND role = ?1 ORDER BY id",
                                  {role}, [](const store::Row& row) { return row.text(0); });
    return r ? *r : std::vector<std::string>{};
  }
  // Runs `body` on its own thread as a mission turn does; `during` acts while it runs.
  Status run_turn(const std::function<Status(turn::TurnServices&, const platform::CancelToken&)>& body,
                  const std::function<void(platform::CancelToken&)>& during = {}) {
    platform::CancelToken token;
    platform::OneShot<Status> result;
    std::thread t([&] { result.send(body(*services, token)); });
    if (during) during(token);
    auto r = result.wait(kRunLimit, platform::CancelToken::never());
    if (!r) {
      token.cancel();
      server.release_stalls();
    }
    t.join();
    return r ? *r : fail("turn did not end");
  }
  Status followup(const std::string& message, const std::function<void(platform::CancelToken&)>& during = {}) {
    add_message("user", message);  // every caller stores it first
    return run_turn(
        [&](turn::TurnServices& s, const platform::CancelToken& c) {
          return chat::continue_mission_followup(s, "t1", message, ws.string(), c, std::nullopt);
        },
        during);
  }
  std::vector<json> chat_bodies() {
    std::vector<json> out;
    // The retrospective's narrative request runs on its own after a follow-up; it is not the loop's.
    for (const auto& r : server.requests_to(kChat))
      if (!narrative_reply(r)) out.push_back(r.json_body());
    return out;
  }

  TempHome home;
  FakeLlmServer server;
  std::shared_ptr<store::DbState> db;
  std::shared_ptr<platform::EventBus> bus = std::make_shared<platform::EventBus>();
  EventRecorder events{*bus};
  std::optional<turn::TurnServices> services;
  fs::path ws;
};

}  // namespace varnel::testing::followup
