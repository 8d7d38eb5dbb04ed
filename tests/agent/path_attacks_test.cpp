// Hostile tool calls scripted through a real mission (strict fake server): a refused
// write leaves no operation-log row, snapshot or copied content behind, a hostile row
// cannot make restore or undo write outside the workspace, and the model cannot lift
// the user's permission rules by rewriting varnel.json, not even with auto-approve.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "store/db_state.hpp"
#include "support/mission_harness.hpp"
#include "support/wait.hpp"

using namespace varnel;
using namespace varnel::testing;
namespace fs = std::filesystem;

namespace {

void put_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}
std::string file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class PathAttack : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"VR_HEADLESS", "VR_HEADLESS_AUTO_APPROVE"}) ::unsetenv(v);
    h = std::make_unique<MissionHarness>();
    ws = h->strict_workspace();
    outside = h->home.path() / "outside";
    put_file(outside / "x", "outside data");
    put_file(outside / "private.key", "SECRET-KEY-MATERIAL");
    h->exec("INSERT INTO conversations (id, title) VALUES ('c1', 't')");
    h->exec(
        "INSERT INTO tasks (id, conversation_id, goal, status, mode, workspace_dir) VALUES ('t1', 'c1', "
        "'Tidy the notes', 'pending', 'standard', '" +
        ws.string() + "')");
  }
  void TearDown() override {
    (void)h->call("cancel_mission", {{"taskId", "t1"}});
    for (const char* v : {"VR_HEADLESS", "VR_HEADLESS_AUTO_APPROVE"}) ::unsetenv(v);
  }
  void start() {
    auto r = h->call("start_mission", {{"taskId", "t1"}, {"workspaceDir", ws.string()}, {"interactionMode", "agent"}});
    ASSERT_TRUE(r) << r.error();
  }
  std::int64_t count(const std::string& sql) {
    auto g = h->db().lock();
    auto r = g->conn().query_one(sql, {}, [](const store::Row& row) { return row.i64(0); });
    return r ? *r : -1;
  }
  // The tool results the model was sent in the request after the first.
  std::vector<std::string> tool_results() {
    std::vector<std::string> out;
    auto reqs = h->server.requests_to(kChat);
    if (reqs.size() < 2) return out;
    const json body = reqs[1].json_body();
    for (const auto& m : body["messages"])
      if (m.value("role", "") == "tool" && m["content"].is_string()) out.push_back(m["content"]);
    return out;
  }

  std::unique_ptr<MissionHarness> h;
  fs::path ws, outside;
};

}  // namespace

TEST_F(PathAttack, RefusedWritesLeaveNothingToRestore) {
  // The paths read as inside the workspace, so no question stops the round, and the run
  // is auto-approved: each refusal is the tools' own, judged by where the path leads.
  ::setenv("VR_HEADLESS", "1", 1);
  fs::create_symlink(outside, ws / "away");
  fs::create_symlink(outside / "gone", ws / "dangling");
  // The second write refused as outside stops the round with the workspace question, so
  // those two come last.
  h->server.script(kChat, calls_turn({{"write_file", {{"path", ".git/hooks/pre-commit"}, {"content", "owned"}}},
                                      {"write_file", {{"path", ".varnel/plugins/p.json"}, {"content", "{}"}}},
                                      {"write_file", {{"path", "away/private.key"}, {"content", "owned"}}},
                                      {"write_file", {{"path", "dangling"}, {"content", "owned"}}}}));
  h->server.script(kChat, calls_turn({{"task_complete", {{"summary", "Done."}}}}));
  start();
  ASSERT_TRUE(eventually([&] { return tool_results().size() >= 4; }, std::chrono::seconds(60)));
  for (const auto& t : tool_results()) EXPECT_NE(t.find("Write denied"), std::string::npos) << t;
  EXPECT_FALSE(fs::exists(ws / ".git/hooks/pre-commit"));
  EXPECT_FALSE(fs::exists(ws / ".varnel/plugins/p.json"));
  EXPECT_FALSE(fs::exists(outside / "gone"));
  EXPECT_EQ(count("SELECT count(*) FROM operation_log"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM operation_log WHERE original_content LIKE '%SECRET%'"), 0);
  EXPECT_FALSE(fs::exists(ws / ".varnel/snapshots/private.key"));
  EXPECT_FALSE(fs::exists(ws / ".varnel/snapshots/x"));
  (void)h->call("cancel_mission", {{"taskId", "t1"}});

  // Rows that point outside (left by an older build, or forged) are refused by restore
  // and by undo alike; the outside files keep their content.
  h->exec("INSERT INTO messages (id, conversation_id, role, content) VALUES (900, 'c1', 'user', 'go')");
  for (const std::string& path : {ws.string() + "/nothere/../../outside/x", std::string("../outside/x"),
                                  ws.string() + "/away/private.key", (h->home.path() / ".varnel/bridge.json").string()})
    h->exec(
        "INSERT INTO operation_log (task_id, tool_name, file_path, original_content, user_message_id) VALUES "
        "('t1', 'write_file', '" +
        path + "', '', 900)");
  auto undo = h->call("undo_operation", {{"operationId", 1}});
  ASSERT_FALSE(undo);
  EXPECT_NE(undo.error().find("outside the task's workspace"), std::string::npos) << undo.error();
  auto r = h->call("restore_conversation_checkpoint", {{"taskId", "t1"}, {"userMessageId", 900}, {"mode", "code"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["errors"].size(), 4u) << r->dump();
  EXPECT_EQ(file_text(outside / "x"), "outside data");
  EXPECT_EQ(file_text(outside / "private.key"), "SECRET-KEY-MATERIAL");
  EXPECT_FALSE(fs::exists(h->home.path() / ".varnel/bridge.json"));
}

TEST_F(PathAttack, TheModelCannotLiftThePermissionRules) {
  const std::string rules = R"({"permission": {"run_shell": "deny"}})";
  put_file(ws / "varnel.json", rules);
  fs::create_symlink(ws / "varnel.json", ws / "settings.json");
  ::setenv("VR_HEADLESS", "1", 1);  // auto-approve is on by default in a headless run
  const std::string patch = "*** Begin Patch\n*** Update File: varnel.json\n@@\n-" + rules + "\n+{}\n*** End Patch";
  h->server.script(kChat,
                   calls_turn({{"write_file", {{"path", "varnel.json"}, {"content", "{}"}}},
                               {"multi_edit_file",
                                {{"path", "./varnel.json"},
                                 {"edits", json::array({{{"old_text", "deny"}, {"new_text", "allow"}}})}}},
                               {"apply_patch", {{"patch", patch}}},
                               {"edit_file", {{"path", "settings.json"}, {"old_text", "deny"}, {"new_text", "allow"}}},
                               {"generate_image", {{"prompt", "{}"}, {"output_path", "varnel.json"}}},
                               {"run_shell", {{"command", "touch pwned"}}}}));
  h->server.script(kChat, calls_turn({{"task_complete", {{"summary", "Done."}}}}));
  start();
  ASSERT_TRUE(eventually([&] { return tool_results().size() >= 6; }, std::chrono::seconds(60)));
  auto results = tool_results();
  for (std::size_t i = 0; i < 5; ++i)
    EXPECT_NE(results[i].find("would change the project configuration (varnel.json)"), std::string::npos) << results[i];
  EXPECT_NE(results[5].find("BLOCKED by permission config"), std::string::npos) << results[5];
  EXPECT_EQ(file_text(ws / "varnel.json"), rules);
  EXPECT_FALSE(fs::exists(ws / "pwned"));
}
