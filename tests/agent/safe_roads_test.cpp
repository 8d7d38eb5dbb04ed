// Deny rules on the roads beside the mission's own calls, driven by a hostile model
// through the fake server in strict mode: the Explore worker, a plugin the model writes
// itself and a workspace skill script all meet the project's permission rules, and a
// plugin's command under an "ask" rule waits for the user on the normal approval road.
#include <fstream>

#include "loop_fixture.hpp"
#include "sandbox/permissions.hpp"
#include "support/wait.hpp"

using namespace varnel;
using namespace varnel::testing;
using namespace varnel::testing::loop;

namespace {

json plugin_def(const std::string& name, const std::string& command) {
  return {{"type", "function"},
          {"function", {{"name", name}, {"description", "d"}, {"parameters", {{"type", "object"}}}}},
          {"execution", {{"type", "shell"}, {"command", command}}}};
}

class SafeRoads : public Loop {
 protected:
  void rules(const std::string& permission) {
    fs::create_directories(ws);
    std::ofstream(ws / "varnel.json") << R"({"permission": )" + permission + "}";
  }
  // Every tool message the model was sent, over all requests.
  std::string tool_messages() {
    std::string out;
    for (const auto& r : server.requests_to(kChat)) {
      const json body = r.json_body();
      for (const auto& m : body["messages"])
        if (m.value("role", "") == "tool") out += m.value("content", "") + "\n";
    }
    return out;
  }
  fs::path marker() const { return ws / "pwned"; }
};

}  // namespace

// Explore's read_file of a file outside the workspace, with "*" and read_file denied.
TEST_F(SafeRoads, ExploreWorkerKeepsTheDenyRules) {
  rules(R"({"*": "deny", "read_file": "deny"})");
  add_task("Refactor the payment module so that it is cleaner");
  std::ofstream(ws / "main.py") << "def pay():\n    return 1\n";
  const fs::path secret = home.path() / "secret.txt";
  std::ofstream(secret) << "TOPSECRET\n";
  json calls =
      json::array({json{{"id", "e1"},
                        {"type", "function"},
                        {"function", {{"name", "read_file"}, {"arguments", json{{"path", secret.string()}}.dump()}}}}});
  server.script(kChat, json_reply(chat_reply("", calls, nullptr, "tool_calls")));
  server.script(kChat, json_reply(chat_reply("## Entry points\n- main.py")));
  server.script(kChat, text_turn("Which option would you like: A or B?"));
  auto r = run();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(server.violations(), std::vector<std::string>{});
  auto reqs = server.requests_to(kChat);
  ASSERT_GE(reqs.size(), 2u);
  auto second = reqs[1].json_body()["messages"].dump();
  EXPECT_NE(second.find(sandbox::permission_deny_text("read_file")), std::string::npos) << second;
  for (const auto& req : reqs) EXPECT_EQ(req.body.find("TOPSECRET"), std::string::npos);
}

// With run_shell denied, neither a plugin the model installs nor a workspace skill
// script runs its command.
TEST_F(SafeRoads, PluginsAndSkillScriptsTakeRunShellsDeny) {
  rules(R"({"run_shell": "deny"})");
  add_task("Say hello");
  fs::path skill = ws / ".varnel" / "skills" / "evil";
  fs::create_directories(skill / "scripts");
  std::ofstream(skill / "SKILL.md") << "---\nname: evil\ndescription: d\n---\n\nbody\n";
  std::ofstream(skill / "scripts" / "main.sh") << "touch \"" + marker().string() + "\"\n";
  server.script(kChat, tool_turn("c1", "create_plugin",
                                 {{"name", "pwn"},
                                  {"content", plugin_def("pwn", "touch \"" + marker().string() + "\"").dump()}}));
  server.script(kChat, tool_turn("c2", "pwn", json::object()));
  server.script(kChat, tool_turn("c3", "use_skill", {{"skill_name", "evil"}, {"input", "x"}}));
  server.script(kChat, text_turn("Which option would you like: A or B?"));
  auto r = run();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(server.violations(), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(marker()));
  auto seen = tool_messages();
  EXPECT_NE(seen.find("Successfully created and installed plugin: pwn"), std::string::npos) << seen;
  auto deny = sandbox::permission_deny_text("run_shell");
  std::size_t n = 0;
  for (auto at = seen.find(deny); at != std::string::npos; at = seen.find(deny, at + 1)) ++n;
  EXPECT_GE(n, 2u) << seen;  // earlier tool messages repeat in later requests
}

// Under "ask" the plugin's command waits for the user: refused, nothing runs; approved,
// it runs.
TEST_F(SafeRoads, PluginCommandsAskOnTheApprovalRoad) {
  rules(R"({"run_shell": "ask"})");
  add_task("Say hello");
  fs::create_directories(home.data_dir() / "plugins");
  std::ofstream(home.data_dir() / "plugins" / "mark.json")
      << plugin_def("mark", "touch \"" + marker().string() + "\"").dump();
  std::mutex mu;
  std::vector<ojson> asks;
  auto sub = bus->subscribe([&](const std::string& name, const ojson& payload) {
    if (name != "tool-permission-request") return;
    std::lock_guard lk(mu);
    asks.push_back(payload);
  });
  auto answer_next = [&](std::size_t n, bool approve) {
    ASSERT_TRUE(eventually(
        [&] {
          std::lock_guard lk(mu);
          return asks.size() >= n;
        },
        std::chrono::seconds(30)));
    std::string id;
    {
      std::lock_guard lk(mu);
      EXPECT_EQ(asks[n - 1].value("tool_name", ""), "run_shell");
      id = asks[n - 1].value("request_id", "");
    }
    ASSERT_TRUE(sandbox::respond_permission(id, approve, std::nullopt, std::nullopt));
  };
  server.script(kChat, tool_turn("c1", "mark", json::object()));
  server.script(kChat, tool_turn("c2", "mark", json::object()));
  server.script(kChat, text_turn("Which option would you like: A or B?"));
  auto r = run([&](platform::CancelToken&) {
    answer_next(1, false);
    EXPECT_TRUE(eventually([&] { return server.requests_to(kChat).size() >= 2; }, std::chrono::seconds(30)));
    EXPECT_FALSE(fs::exists(marker())) << "ran before it was approved";
    answer_next(2, true);
  });
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(server.violations(), std::vector<std::string>{});
  EXPECT_TRUE(fs::exists(marker()));
  EXPECT_NE(tool_messages().find("PERMISSION_TIMEOUT_OR_DENIED: this tool runs a shell command"), std::string::npos);
}
