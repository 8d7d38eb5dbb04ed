// The mission loop's test fixture: run_mission_loop in process against the fake
// chat-completions server in strict mode, on the real start-up schema in a temporary
// home, with helpers for scripted turns and the task's rows.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "agent/mission_loop.hpp"
#include "dispatch/tool_backend.hpp"
#include "llm/client.hpp"
#include "mission/run_control.hpp"
#include "platform/channel.hpp"
#include "platform/events.hpp"
#include "sandbox/tool_hooks.hpp"
#include "store/database.hpp"
#include "store/db_state.hpp"
#include "tools/tool_registry.hpp"
#include "turn/turn_services.hpp"
#include "support/defined_tools.hpp"
#include "support/fake_llm_server.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"
#include "tools/builtin_tools.hpp"

namespace varnel::testing::loop {

using namespace varnel;
using namespace varnel::testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Bounds a hung run only; the sanitizers make everything slow.
inline constexpr auto kRunLimit = std::chrono::seconds(60);

class Loop : public ::testing::Test {
 protected:
  void SetUp() override {
    server.set_strict(true);
    server.respond(kChat, narrative_reply);
    ::unsetenv("VR_HEADLESS");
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
    services.emplace(turn::new_turn_services(bus, *db, settings));
    services->tool_table = varnel::testing::defined_tool_table();
    services->hooks = turn::ordered_hooks(sandbox::build_hook_list());
    services->tools = dispatch::registry_backend(std::make_shared<tools::ToolRegistry>());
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
        "INSERT INTO tasks (id, conversation_id, goal, status, mode) VALUES ('t1', 'c1', ?1, 'pending', ?2)",
        {goal, mode});
    ASSERT_TRUE(r) << r.error();
  }
  std::string task_status() {
    auto g = db->lock();
    auto r = g->conn().query_one("SELECT status FROM tasks WHERE id = 't1'", {},
                                 [](const store::Row& row) { return row.text(0); });
    return r ? *r : "";
  }
  std::vector<std::string> messages_of(const std::string& role) {
    auto g = db->lock();
    auto r = g->conn().query_list("SELECT content FROM messages WHERE conversation_id = 'c1' AND role = ?1 ORDER BY id",
                                  {role}, [](const store::Row& row) { return row.text(0); });
    return r ? *r : std::vector<std::string>{};
  }
  // Runs the loop on its own thread; `during` acts while it runs. The outcome comes back
  // as the headless runner receives it: success or the outcome's text.
  Status run(const std::function<void(platform::CancelToken&)>& during = {}) {
    platform::CancelToken token;
    platform::OneShot<Status> result;
    std::thread t([&] {
      outcome = agent::run_mission_loop("t1", ws.string(), std::nullopt, *services, token);
      result.send(mission::outcome_result(outcome));
    });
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
  std::optional<turn::TurnServices> services;  // the turn's model connection, tools and hooks
  fs::path ws;
  protocol::TurnOutcome outcome;  // the last run's, as the loop returned it
};

}  // namespace varnel::testing::loop
