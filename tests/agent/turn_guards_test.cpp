// The turn guards on a real chats database: what one model call gets to see.
#include "agent/turn_guards.hpp"

#include <gtest/gtest.h>

#include "turn/turn_services.hpp"
#include "platform/events.hpp"
#include "store/database.hpp"
#include "store/db_state.hpp"
#include "support/conversation_json.hpp"
#include "support/temp_home.hpp"
#include "tools/builtin_tools.hpp"

using namespace varnel;
using namespace varnel::agent;

namespace {

json schema(const std::string& name) { return json{{"type", "function"}, {"function", {{"name", name}}}}; }

std::vector<std::string> names(const json& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) out.push_back(t["function"].value("name", "<unnamed>"));
  return out;
}

class Guards : public ::testing::Test {
 protected:
  void SetUp() override {
    auto conn = store::init_database(home.data_dir());
    ASSERT_TRUE(conn) << conn.error();
    db = std::make_shared<store::DbState>(std::move(*conn));
    services = turn::new_turn_services(bus, *db, std::make_shared<llm::LlmSettings>());
    services->tool_table = tools::builtin_tool_table();
    s.task_id = "t1";
    s.iteration = 1;
    s.system_prompt = "BASE";
    s.goal = "Refactor the whole platform into modules";
    s.workspace = home.path().string();
    s.tools = json::array();
    for (const char* n : {"read_file", "write_file", "edit_file", "apply_patch", "multi_edit_file", "run_shell",
                          "present_deconstruction", "complete_node", "list_directory"})
      s.tools.push_back(schema(n));
    s.tools.push_back(json{{"type", "function"}, {"function", json::object()}});
    s.messages = varnel::testing::as_conversation(json::array({json{{"role", "system"}, {"content", "old"}}}));
  }
  std::string prompt() const { return s.messages[0].to_json()["content"]; }

  varnel::testing::TempHome home;
  std::shared_ptr<store::DbState> db;
  std::shared_ptr<platform::EventBus> bus = std::make_shared<platform::EventBus>();
  std::optional<turn::TurnServices> services;
  LoopState s;
};

}  // namespace

TEST_F(Guards, TaskTreeIsForcedOnlyWhenOfferedAndStillMissing) {
  apply_turn_guards(s, *services, std::nullopt);
  EXPECT_EQ(s.forced_tool, "present_deconstruction");
  EXPECT_TRUE(prompt().starts_with("BASE\n\nTASK STRUCTURE (REQUIRED):"));

  // A call that does not offer the tool is never told to call it.
  s.tools = json::array({schema("read_file"), schema("write_file")});
  apply_turn_guards(s, *services, std::nullopt);
  EXPECT_FALSE(s.forced_tool);
  EXPECT_EQ(prompt(), "BASE");

  s.tools.push_back(schema("present_deconstruction"));
  s.iteration = 2;
  apply_turn_guards(s, *services, std::nullopt);
  EXPECT_FALSE(s.forced_tool);
  s.iteration = 1;
  {
    auto g = db->lock();
    auto r = g->conn().execute_batch(
        "INSERT INTO conversations (id, title) VALUES ('c1', 't');"
        "INSERT INTO tasks (id, conversation_id, goal, status) VALUES ('t1', 'c1', 'g', 'idle');"
        "INSERT INTO task_nodes (id, task_id, label, node_type) VALUES ('n1', 't1', 'Step', 'execution')");
    ASSERT_TRUE(r) << r.error();
  }
  apply_turn_guards(s, *services, std::nullopt);
  EXPECT_FALSE(s.forced_tool);
}

TEST_F(Guards, AskModeReadsOnlyAndNeverRequiresATree) {
  s.ask_mode = true;
  apply_turn_guards(s, *services, std::nullopt);
  EXPECT_FALSE(s.forced_tool);
  EXPECT_TRUE(prompt().starts_with("BASE\n\nASK MODE (read-only):\n"));
  EXPECT_TRUE(prompt().ends_with("Prefer short, concrete findings.\n"));
}

TEST_F(Guards, FrozenWritesAreWithdrawnAndTheAlertIsNotRepeated) {
  s.freeze_paths = {"src/a.rs", "say \"hi\".txt"};
  apply_turn_guards(s, *services, std::nullopt);
  EXPECT_EQ(names(s.call_tools), (std::vector<std::string>{"read_file", "run_shell", "present_deconstruction",
                                                           "complete_node", "list_directory", "<unnamed>"}));
  EXPECT_FALSE(s.forced_tool);  // frozen writes come first
  EXPECT_NE(prompt().find(R"(to unlock writing capability: {"say \"hi\".txt", "src/a.rs"}. You cannot)"),
            std::string::npos);
  ASSERT_EQ(s.messages.size(), 2u);
  EXPECT_EQ(s.messages[1].to_json()["content"],
            "[SYSTEM ALERT] The write_file and edit_file tools are temporarily disabled for ALL paths until you call "
            "read_file to inspect the following modified/unread paths first: {\n    \"say \\\"hi\\\".txt\",\n    "
            "\"src/a.rs\",\n}. You MUST run read_file first on these files.");
  apply_turn_guards(s, *services, std::nullopt);
  EXPECT_EQ(s.messages.size(), 2u);
  s.messages.push_back(varnel::testing::message(json{{"role", "user"}, {"content", "[ENVIRONMENT_ANCHOR]"}}));
  apply_turn_guards(s, *services, std::nullopt);
  EXPECT_EQ(s.messages.size(), 4u);
  // The additions never pile up: each call starts from the base prompt.
  s.freeze_paths.clear();
  s.iteration = 3;
  apply_turn_guards(s, *services, std::nullopt);
  EXPECT_EQ(prompt(), "BASE");
  EXPECT_EQ(s.call_tools, s.tools);
}

TEST_F(Guards, MemoryArchivalAndCleanupSteps) {
  s.iteration = 4;
  GuardNode node{"n7", "Archive memory and clean up", ""};
  apply_turn_guards(s, *services, node);
  EXPECT_EQ(names(s.call_tools), (std::vector<std::string>{"read_file", "complete_node", "list_directory"}));
  EXPECT_NE(prompt().find("call `complete_node` with the ID 'n7' to finish this step."), std::string::npos);
  ASSERT_EQ(s.messages.size(), 2u);
  const std::string summary = s.messages[1].to_json()["content"];
  EXPECT_TRUE(summary.starts_with("[SYSTEM INFO - ACTIVE SESSION SUMMARY]\n")) << summary;
  EXPECT_TRUE(summary.ends_with("call `complete_node` with node_id 'n7' to complete this task.")) << summary;
  apply_turn_guards(s, *services, node);
  EXPECT_EQ(s.messages.size(), 2u);  // once per conversation

  apply_turn_guards(s, *services, GuardNode{"n8", "Tidy", "drop the old tables"});
  EXPECT_EQ(names(s.call_tools),
            (std::vector<std::string>{"read_file", "run_shell", "complete_node", "list_directory"}));
}
