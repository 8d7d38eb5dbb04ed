// A strict mission whose model sends tool arguments nested 100,000 deep: the call fails
// as unreadable arguments, the history carries them as "{}", and the mission goes on to
// its end instead of the process dying while it writes the value out.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "support/mission_harness.hpp"
#include "support/mission_script.hpp"
#include "support/scoped_env.hpp"

using namespace varnel;
using namespace varnel::testing;
namespace fs = std::filesystem;

namespace {

TEST(DeepArguments, AMissionSurvivesArgumentsNestedPastTheBound) {
  ScopedEnv env;
  isolate_git(env);
  // Both are declared before the harness, so they outlive the server whose handler writes to them.
  std::mutex mu;
  std::vector<json> bodies;
  MissionHarness h;
  h.server.set_strict(true);
  h.seed_chat_model();
  const fs::path ws = h.home.path() / "ws";
  fs::create_directories(ws);
  h.exec(
      "INSERT INTO conversations (id, title) VALUES ('c-t1', 't');"
      "INSERT INTO tasks (id, conversation_id, goal, status) VALUES ('t1', 'c-t1', 'List the folder.', 'pending')");
  // The brackets balance, 100,000 of each, so the text is well-formed JSON and fails on its depth,
  // not on its syntax. The path is usable, which lets the missing a.txt at the end show that the
  // write did not run.
  const std::string deep =
      "{\"path\": \"a.txt\", \"content\": " + std::string(100000, '[') + std::string(100000, ']') + "}";
  h.server.respond(kChat, [&](const RecordedRequest& req) -> std::optional<FakeReply> {
    auto body = req.json_body();
    // Requests that do not offer completion are answered and left out of `bodies`, so its indexes
    // are the mission's turns: n = 0 gets the deep arguments, and n = 1 onwards ends the task.
    if (!offers_completion(body)) return json_reply(chat_reply(R"({"reusable_rules": [], "architecture_note": ""})"));
    std::lock_guard lk(mu);
    const int n = static_cast<int>(bodies.size());
    bodies.push_back(body);
    if (n == 0) return raw_tool_turn("t0_0", "write_file", deep);
    return calls_turn({{"task_complete", {{"summary", "Listed."}}}}, turn_ids(n));
  });
  auto r = h.call("start_mission", {{"taskId", "t1"}, {"workspaceDir", ws.string()}, {"interactionMode", "agent"}});
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(h.events->wait_for(
      "mission-status", [](const ojson& p) { return p.value("status", "") != "running"; }, std::chrono::seconds(90)));
  (void)h.call("cancel_mission", {{"taskId", "t1"}});

  std::lock_guard lk(mu);
  ASSERT_GE(bodies.size(), 2u);
  // Both halves of the pair are checked in the second request: the call t0_0 must still be there
  // with "{}" as its arguments, and a tool message must answer that id.
  bool answered = false, carried_empty = false;
  for (const auto& m : bodies[1]["messages"]) {
    if (m.value("role", "") == "tool" && m.value("tool_call_id", "") == "t0_0") answered = true;
    if (m.value("role", "") == "assistant" && m.contains("tool_calls"))
      for (const auto& c : m["tool_calls"])
        if (c.value("id", "") == "t0_0") carried_empty = c["function"]["arguments"] == "{}";
  }
  EXPECT_TRUE(answered);
  EXPECT_TRUE(carried_empty);
  EXPECT_FALSE(fs::exists(ws / "a.txt"));
}

}  // namespace
