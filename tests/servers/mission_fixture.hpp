// A mission against the fake model in strict mode, in a workspace of its own, with the
// installed language and MCP servers first on the process's PATH. The model's turns are
// scripted one call per turn; the answers the mission sent back are kept by call id.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "platform/process.hpp"
#include "support/mission_harness.hpp"
#include "support/processes.hpp"
#include "support/scoped_env.hpp"

namespace varnel::testing {

struct Turn {
  std::string id, name;
  json args;
  std::vector<Turn> with = {};  // more calls of the same reply
  // While the answer is this text the call is made again under the next id ("d", "d_1",
  // ...), kTries times at most: a real server answers so until its project has loaded.
  std::string again_while = {};
};
inline constexpr int kTries = 3;
inline std::string try_id(const std::string& id, int n) { return n == 0 ? id : id + "_" + std::to_string(n); }

class ServerMission : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("PATH", std::string(TEST_NODE_BIN) + ":" + std::getenv("PATH"));
    isolate_git(env);
    h.server.set_strict(true);
    h.seed_chat_model();
    ws = h.home.path() / "ws";
    std::filesystem::create_directories(ws);
    h.exec(
        "INSERT INTO conversations (id, title) VALUES ('c1', 'a');"
        "INSERT INTO tasks (id, conversation_id, goal, status) VALUES ('t1', 'c1', 'Use the tools', 'pending')");
    h.server.always(kChat, json_reply(chat_reply(R"({"reusable_rules": [], "architecture_note": ""})")));
  }
  // Plays `turns` one per model request, then completes (or gives `last`, a chat turn's
  // closing answer); keeps the first request's tools.
  void script(std::vector<Turn> turns, std::optional<FakeReply> last = std::nullopt) {
    h.server.respond(kChat, [this, turns, last](const RecordedRequest& req) -> std::optional<FakeReply> {
      const auto body = req.json_body();
      if (!body.value("stream", false)) return std::nullopt;
      std::lock_guard g(mu);
      if (first_tools.is_null()) first_tools = body.value("tools", json::array());
      for (const auto& m : body["messages"])
        if (m.value("role", "") == "tool" && m["content"].is_string())
          answers[m.value("tool_call_id", "")] = m["content"].get<std::string>();
      if (on_request) on_request();
      for (const auto& t : turns)
        for (int n = 0; n < (t.again_while.empty() ? 1 : kTries); ++n) {
          auto id = try_id(t.id, n);
          if (!answers.contains(id)) {
            auto asked = t;
            asked.id = id;
            return calls(asked);
          }
          if (answers[id] != t.again_while) break;
        }
      if (last) return last;
      return calls({"done", "task_complete", {{"summary", "Done."}}});
    });
  }
  static FakeReply calls(const Turn& t) {
    std::vector<Call> all{{t.name, t.args, t.id}};
    for (const auto& w : t.with) all.push_back({w.name, w.args, w.id});
    return calls_turn(all);
  }
  void start(const std::string& mode = "agent") {
    auto r = h.call("start_mission", {{"taskId", "t1"}, {"workspaceDir", ws.string()}, {"interactionMode", mode}});
    ASSERT_TRUE(r) << r.error();
  }
  std::optional<ojson> ended(std::chrono::milliseconds limit = std::chrono::seconds(120)) {
    auto done = [](const ojson& p) { return p.value("task_id", "") == "t1" && p.value("status", "") != "running"; };
    if (!h.events->wait_for("mission-status", done, limit)) return std::nullopt;
    for (const auto& p : h.events->named("mission-status"))
      if (done(p)) return p;
    return std::nullopt;
  }
  std::vector<std::string> offered() {
    std::lock_guard g(mu);
    std::vector<std::string> out;
    for (const auto& t : first_tools) out.push_back(t["function"]["name"]);
    return out;
  }
  // The answer to the call's last try.
  std::string answer(const std::string& id) {
    std::lock_guard g(mu);
    std::string last = "(none)";
    for (int n = 0; n < kTries && answers.contains(try_id(id, n)); ++n) last = answers[try_id(id, n)];
    return last;
  }
  // True once the process has ended (it is stopped when the run's client goes).
  static bool wait_gone(pid_t p, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
      if (process_gone(p)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return process_gone(p);
  }
  // The server processes this test process has started that are alive now.
  static std::vector<pid_t> children_named(const std::string& part) {
    std::vector<pid_t> out;
    for (auto p : platform::process_descendants(::getpid())) {
      std::ifstream f("/proc/" + std::to_string(p) + "/cmdline");
      std::string cmd((std::istreambuf_iterator<char>(f)), {});
      if (cmd.find(part) != std::string::npos && !process_gone(p)) out.push_back(p);
    }
    return out;
  }

  ScopedEnv env;
  // What the fake model's threads write: declared before the harness, so they outlive
  // its server.
  std::mutex mu;
  json first_tools;
  std::map<std::string, std::string> answers;
  std::function<void()> on_request;
  MissionHarness h;
  std::filesystem::path ws;
};

}  // namespace varnel::testing
