// Tools registered at run time, as MCP servers and plugins register theirs, called by a
// headless mission against the strict fake server: the round reads each entry's traits
// (Ask mode, the concurrent read-only batch, path arguments kept in the workspace) and
// runs the entry through its handler.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>

#include "app/run_app.hpp"
#include "protocol/tool_entry.hpp"
#include "support/mission_harness.hpp"
#include "support/wait.hpp"

using namespace varnel;
using namespace varnel::testing;
namespace fs = std::filesystem;

namespace {

using protocol::ToolOutcome;

// What the handlers saw; the entries live as long as the process's table, so they
// reach the state of the running test through here.
struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;  // handlers of the meeting pair that have started
  std::vector<std::string> ran;
  void reset() {
    std::lock_guard lk(mu);
    arrived = 0;
    ran.clear();
  }
  std::vector<std::string> runs() {
    std::lock_guard lk(mu);
    return ran;
  }
};
Seen& seen() {
  static Seen s;
  return s;
}

ToolOutcome record(const protocol::ToolCall& call) {
  std::lock_guard lk(seen().mu);
  seen().ran.push_back(call.name);
  return ToolOutcome::success(call.name + " ran with " + call.args.dump());
}

// Each of the pair waits for the other: only calls that run at the same time both meet.
ToolOutcome meet(const protocol::ToolCall& call) {
  std::unique_lock lk(seen().mu);
  seen().ran.push_back(call.name);
  ++seen().arrived;
  seen().cv.notify_all();
  bool met = seen().cv.wait_for(lk, std::chrono::seconds(30), [] { return seen().arrived >= 2; });
  return met ? ToolOutcome::success(call.name + " met its pair")
             : ToolOutcome::error("Error: " + call.name + " ran alone");
}

protocol::ToolEntry entry(std::string name, protocol::ToolTraits traits, protocol::ToolHandler handler) {
  protocol::ToolEntry e;
  e.name = std::move(name);
  e.schema = json{{"type", "function"}, {"function", {{"name", e.name}, {"parameters", {{"type", "object"}}}}}};
  e.traits = std::move(traits);
  e.handler = std::move(handler);
  return e;
}

// Into the run-time layer every turn of the harness's shell reads.
void register_tools(protocol::ToolTable& table) {
  protocol::ToolTraits writes;
  writes.kind = protocol::ToolKind::Runtime;
  writes.path_args = {"target"};
  protocol::ToolTraits looks;
  looks.kind = protocol::ToolKind::Runtime;
  looks.ask_mode = true;
  protocol::ToolTraits batch = looks;
  batch.read_only = true;
  auto rec = [](const protocol::ToolCall& c, const protocol::ToolContext&) { return record(c); };
  auto pair = [](const protocol::ToolCall& c, const protocol::ToolContext&) { return meet(c); };
  ASSERT_TRUE(table.add(entry("rt_save_note", writes, rec)));
  ASSERT_TRUE(table.add(entry("rt_look_up", looks, rec)));
  ASSERT_TRUE(table.add(entry("rt_meet_a", batch, pair)));
  ASSERT_TRUE(table.add(entry("rt_meet_b", batch, pair)));
  // A built-in's name stays the built-in's.
  EXPECT_FALSE(table.add(entry("read_file", looks, rec)));
}

class RuntimeTools : public ::testing::Test {
 protected:
  void SetUp() override {
    register_tools(*h.shell->tool_table);
    seen().reset();
    ws = h.strict_workspace();
    h.exec("INSERT INTO conversations (id, title) VALUES ('c1', 't')");
    h.exec(
        "INSERT INTO tasks (id, conversation_id, goal, status, mode, workspace_dir) VALUES ('t1', 'c1', "
        "'Look up the notes', 'pending', 'standard', '" +
        ws.string() + "')");
  }
  void TearDown() override { (void)h.call("cancel_mission", {{"taskId", "t1"}}); }
  void start(const std::string& mode) {
    auto r = h.call("start_mission", {{"taskId", "t1"}, {"workspaceDir", ws.string()}, {"interactionMode", mode}});
    ASSERT_TRUE(r) << r.error();
  }
  // The tool messages of the second request, by call id.
  std::map<std::string, std::string> answers() {
    EXPECT_TRUE(eventually([&] { return h.server.requests_to(kChat).size() >= 2; }, std::chrono::seconds(60)));
    std::map<std::string, std::string> out;
    auto reqs = h.server.requests_to(kChat);
    if (reqs.size() < 2) return out;
    const json body = reqs[1].json_body();
    for (const auto& m : body["messages"])
      if (m.value("role", "") == "tool") out[m.value("tool_call_id", "")] = m.value("content", "");
    return out;
  }

  MissionHarness h;
  fs::path ws;
};

}  // namespace

TEST_F(RuntimeTools, AskModeRefusesOnlyTheEntriesNotAllowedThere) {
  h.server.script(kChat, calls_turn({{"rt_save_note", {{"target", "notes.txt"}}}, {"rt_look_up", {{"q", "notes"}}}}));
  h.server.script(kChat, text_turn("The notes are in notes.txt."));
  start("ask");
  auto got = answers();
  EXPECT_EQ(got["call0"],
            "Error: Ask mode is read-only. `rt_save_note` is blocked. Switch to Agent to modify files, run shell, or "
            "complete the task.");
  EXPECT_EQ(got["call1"], "rt_look_up ran with {\"q\":\"notes\"}");
  EXPECT_EQ(seen().runs(), std::vector<std::string>{"rt_look_up"});
}

TEST_F(RuntimeTools, ReadOnlyEntriesOfOneReplyRunConcurrently) {
  h.server.script(kChat, calls_turn({{"rt_meet_a", json::object()}, {"rt_meet_b", json::object()}}));
  h.server.script(kChat, calls_turn({{"task_complete", {{"summary", "Looked up."}}}}));
  start("agent");
  auto got = answers();
  EXPECT_EQ(got["call0"], "rt_meet_a met its pair");
  EXPECT_EQ(got["call1"], "rt_meet_b met its pair");
}

TEST_F(RuntimeTools, PathArgumentsOutsideTheWorkspaceAreRefusedBeforeTheHandler) {
  h.server.script(kChat, calls_turn({{"rt_save_note", {{"target", "../outside/notes.txt"}}},
                                     {"rt_save_note", {{"target", "inside/notes.txt"}}}}));
  h.server.script(kChat, calls_turn({{"task_complete", {{"summary", "Saved."}}}}));
  start("agent");
  auto got = answers();
  EXPECT_EQ(got["call0"], "Error: 🛡️ Write denied: path '../outside/notes.txt' is outside workspace '" +
                              ws.string() +
                              "'. Use a relative path.\n\nHINT: Check file/path exists and arguments are correct.");
  EXPECT_EQ(got["call1"], "rt_save_note ran with {\"target\":\"inside/notes.txt\"}");
  EXPECT_EQ(seen().runs(), std::vector<std::string>{"rt_save_note"});
}
