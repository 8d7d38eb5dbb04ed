// The real binary given a relative workspace: `--workspace shapes` run from HOME stores
// the full path of HOME/shapes with the task, and resuming the task from an app started
// in another folder works in the project itself. A relative workspace an older build
// stored is refused at resume, naming it, and nothing is made in the app's own folder.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "bridge_client.hpp"
#include "core/json.hpp"
#include "seeded_key.hpp"
#include "store/sqlite.hpp"
#include "support/fake_llm_server.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"
#include "varnel_process.hpp"

using namespace varnel;
using namespace varnel::testing;
namespace fs = std::filesystem;

namespace relative_workspace {
namespace {

constexpr auto kMissionLimit = std::chrono::seconds(120);  // bounds a hung run only

// The model writes notes.txt in the first run and more.txt once resumed, then completes.
std::optional<FakeReply> writes_then_completes(const RecordedRequest& req) {
  const auto body = req.json_body();
  if (!body.value("stream", false)) return json_reply(chat_reply(R"({"reusable_rules": [], "architecture_note": ""})"));
  const bool resumed = req.body.find("Continue from the last checkpoint.") != std::string::npos;
  const std::string id = resumed ? "w2" : "w";
  for (const auto& m : body["messages"])
    if (m.value("role", "") == "tool" && m.value("tool_call_id", "") == id)
      return tool_turn(resumed ? "d2" : "d", "task_complete", {{"summary", "Wrote the file."}});
  return tool_turn(id, "write_file", {{"path", resumed ? "more.txt" : "notes.txt"}, {"content", "hi\n"}});
}

std::optional<std::string> stored_workspace(const fs::path& home, const std::string& task_id) {
  auto conn = store::Connection::open((home / ".varnel" / "chats.db").string());
  if (!conn) return std::nullopt;
  auto w = conn->query_one("SELECT workspace_dir FROM tasks WHERE id = ?1", {task_id},
                           [](const store::Row& r) { return r.text(0); });
  return w ? std::optional(*w) : std::nullopt;
}

std::string headless_task(const fs::path& home) {
  auto conn = store::Connection::open((home / ".varnel" / "chats.db").string());
  if (!conn) return "";
  auto id = conn->query_one("SELECT id FROM tasks WHERE id LIKE 'headless_%'", {},
                            [](const store::Row& r) { return r.text(0); });
  return id ? *id : "";
}

}  // namespace

TEST(RelativeWorkspace, AWorkspaceNamedFromHomeIsResumedInTheProjectFromAnotherFolder) {
  TempDir home;
  FakeLlmServer server;
  server.set_strict(true);
  server.respond(kChat, writes_then_completes);
  ASSERT_TRUE(seed_chat_key(home.path(), server.key_base()));
  const fs::path project = home.path() / "shapes";
  const fs::path other = home.path() / "other";
  fs::create_directories(project);
  fs::create_directories(other);
  std::ofstream(project / "README.md") << "shapes\n";
  std::ofstream(home.path() / "goal.txt") << "Create notes.txt saying hi";

  Varnel run(home.path(), std::nullopt, {}, {"--headless", "--workspace", "shapes", "--goal-file", "goal.txt"}, "run",
             home.path());
  auto ran = finish_headless(run);
  ASSERT_EQ(ran.code, 0) << ran.err;
  EXPECT_EQ(slurp(project / "notes.txt"), "hi\n");
  const std::string task_id = headless_task(home.path());
  ASSERT_FALSE(task_id.empty());
  EXPECT_EQ(stored_workspace(home.path(), task_id), project.string());

  Varnel app(home.path(), std::nullopt, {}, {}, "app", other);
  ASSERT_TRUE(app.wait_listening()) << app.err();
  auto r = json::parse(post_ipc(app.port, app.token, "resume_mission", json{{"taskId", task_id}}.dump()).body);
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  ASSERT_TRUE(eventually([&] { return fs::exists(project / "more.txt"); }, kMissionLimit)) << app.err();
  EXPECT_EQ(slurp(project / "more.txt"), "hi\n");
  EXPECT_FALSE(fs::exists(other / "shapes"));
  EXPECT_TRUE(fs::is_empty(other));
  EXPECT_TRUE(server.rejections().empty()) << server.rejections().front();
}

// A task an older build stored with a relative workspace: resuming it or sending it a
// message is refused with the text that names it, before any model call or message,
// and no folder of that name appears where the app runs.
TEST(RelativeWorkspace, AStoredRelativeWorkspaceIsRefusedAtResume) {
  TempDir home;
  FakeLlmServer server;
  server.set_strict(true);
  ASSERT_TRUE(seed_chat_key(home.path(), server.key_base()));
  {
    auto conn = store::Connection::open((home.path() / ".varnel" / "chats.db").string());
    ASSERT_TRUE(conn) << conn.error();
    ASSERT_TRUE(conn->execute("INSERT INTO conversations (id, title) VALUES ('c1', 't')"));
    ASSERT_TRUE(conn->execute(
        "INSERT INTO tasks (id, conversation_id, goal, status, workspace_dir) VALUES ('t1', 'c1', 'g', 'idle', "
        "'shapes')"));
  }
  const fs::path other = home.path() / "other";
  fs::create_directories(other);
  Varnel app(home.path(), std::nullopt, {}, {}, "app", other);
  ASSERT_TRUE(app.wait_listening()) << app.err();
  const std::string refusal =
      "The task's workspace \"shapes\" is not a full path; start the mission again with its full path";
  for (const auto& [command, args] :
       {std::pair<std::string, json>{"resume_mission", {{"taskId", "t1"}}},
        {"send_mission_message", {{"taskId", "t1"}, {"content", "go on"}, {"mode", "agent"}}}}) {
    auto r = json::parse(post_ipc(app.port, app.token, command, args.dump()).body);
    EXPECT_EQ(r, json({{"error", refusal}})) << command;
  }
  auto conn = store::Connection::open((home.path() / ".varnel" / "chats.db").string());
  ASSERT_TRUE(conn) << conn.error();
  auto messages = conn->query_one("SELECT COUNT(*) FROM messages WHERE conversation_id = 'c1'", {},
                                  [](const store::Row& row) { return row.i64(0); });
  EXPECT_EQ(messages.value_or(-1), 0);
  EXPECT_TRUE(server.requests_to(kChat).empty());
  EXPECT_FALSE(fs::exists(other / "shapes"));
  EXPECT_FALSE(fs::exists(home.path() / "shapes"));
}

}  // namespace relative_workspace
