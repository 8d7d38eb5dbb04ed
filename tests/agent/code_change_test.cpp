// Code-change missions through the shell's start_mission against the fake chat-completions
// server in strict mode, on a workspace with a real failing test. A failed call on the
// way (the failing test run itself, a mistyped tool name) must not keep the mission from
// editing the source and completing.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "store/db_state.hpp"
#include "support/files.hpp"
#include "support/mission_harness.hpp"
#include "support/scoped_env.hpp"
#include "support/wait.hpp"

using namespace varnel;
using namespace varnel::testing;
namespace fs = std::filesystem;

namespace code_change_mission {
namespace {

constexpr auto kLimit = std::chrono::seconds(60);  // bounds a hung run only

std::vector<std::string> tool_names(const json& body) {
  std::vector<std::string> out;
  if (body.contains("tools") && body["tools"].is_array())
    for (const auto& t : body["tools"]) out.push_back(t["function"].value("name", ""));
  return out;
}

bool has(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

class CodeChangeMission : public ::testing::Test {
 protected:
  void SetUp() override {
    isolate_git(env);
    h.server.set_strict(true);
    h.seed_chat_model();
    ws = h.home.path() / "ws";
    fs::create_directories(ws);
    std::ofstream(ws / "calc.py") << "def add(a, b):\n    return a - b\n";
    std::ofstream(ws / "test_calc.py") << "import sys\nfrom calc import add\n"
                                          "if add(2, 3) != 5:\n"
                                          "    sys.exit('FAILED test_add: add(2, 3) gave %r, expected 5' % add(2, 3))\n"
                                          "print('1 passed')\n";
    h.exec(
        "INSERT INTO conversations (id, title) VALUES ('c1', 't');"
        "INSERT INTO tasks (id, conversation_id, goal, status) VALUES "
        "('t1', 'c1', 'Fix the bug in calc.py so that python3 test_calc.py passes', 'pending')");
  }
  void TearDown() override { (void)h.call("cancel_mission", {{"taskId", "t1"}}); }

  // The mission's own calls (those offering task_complete) get the script turn by turn
  // in arrival order, its last turn again past the end; every other call (memory extraction) a reply
  // with nothing to keep.
  void script(std::vector<std::vector<Call>> turns) {
    h.server.respond(kChat, [this, turns = std::move(turns)](const RecordedRequest& req) -> std::optional<FakeReply> {
      auto body = req.json_body();
      auto names = tool_names(body);
      if (!has(names, "task_complete"))
        return json_reply(chat_reply(R"({"reusable_rules": [], "architecture_note": ""})"));
      std::lock_guard lk(mu);
      const std::size_t n = offered.size();  // the mission's calls come one after another
      offered.push_back(names);
      for (const auto& m : body["messages"])
        if (m.value("role", "") == "tool") tool_answers.push_back(m.value("content", ""));
      auto i = std::min(n, turns.size() - 1);
      return calls_turn(turns[i], turn_ids(static_cast<int>(n)));
    });
  }
  void run_mission() {
    auto r = h.call("start_mission", {{"taskId", "t1"}, {"workspaceDir", ws.string()}, {"interactionMode", "agent"}});
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(h.events->wait_for(
        "mission-status", [](const ojson& p) { return p.value("status", "") != "running"; }, kLimit));
  }
  // The closing mission-status of the run.
  ojson closing_status() {
    ojson last;
    for (const auto& p : h.events->named("mission-status"))
      if (p.value("status", "") != "running") last = p;
    return last;
  }
  std::size_t mission_calls() {
    std::lock_guard lk(mu);
    return offered.size();
  }
  void expect_fixed_and_completed(std::size_t calls) {
    EXPECT_EQ(slurp(ws / "calc.py"), "def add(a, b):\n    return a + b\n");
    auto end = closing_status();
    EXPECT_EQ(end.value("status", ""), "idle") << end.dump();
    EXPECT_EQ(end.value("message", ""), "Mission completed. Continue iterating.") << end.dump();
    EXPECT_EQ(mission_calls(), calls);
    std::lock_guard lk(mu);
    for (const auto& a : tool_answers) {
      EXPECT_EQ(a.find("Code change blocked"), std::string::npos) << a;
      EXPECT_EQ(a.find("No code file changes recorded"), std::string::npos) << a;
    }
    // The slim coding profile: none of the environment probes that feed the evidence ledger.
    for (const auto& names : offered) {
      EXPECT_TRUE(has(names, "edit_file"));
      EXPECT_FALSE(has(names, "get_db_status") || has(names, "fetch_api_response") || has(names, "inspect_webpage") ||
                   has(names, "check_network_routing"));
    }
    EXPECT_TRUE(h.server.rejections().empty()) << h.server.rejections().front();
  }

  ScopedEnv env;
  // What the fake model's threads write: declared before the harness, so they outlive
  // its server.
  std::mutex mu;
  std::vector<std::vector<std::string>> offered;
  std::vector<std::string> tool_answers;
  MissionHarness h;
  fs::path ws;
};

const Call kRunTests{"run_shell", {{"command", "python3 test_calc.py"}}};
const Call kRead{"read_file", {{"path", "calc.py"}}};
const Call kEdit{"edit_file", {{"path", "calc.py"}, {"old_text", "return a - b"}, {"new_text", "return a + b"}}};
const Call kComplete{"task_complete", {{"summary", "Fixed add() in calc.py: it subtracted; test_calc.py passes."}}};

TEST_F(CodeChangeMission, TestFirstFlowFixesAndCompletes) {
  script({{kRunTests}, {kRead}, {kEdit}, {kRunTests}, {kComplete}});
  run_mission();
  expect_fixed_and_completed(5);
  std::lock_guard lk(mu);
  // The first run failed for real, the rerun passed.
  bool failed = false, passed = false;
  for (const auto& a : tool_answers) {
    failed = failed || (a.starts_with("Error:") && a.find("FAILED test_add") != std::string::npos);
    passed = passed || a.starts_with("1 passed");
  }
  EXPECT_TRUE(failed);
  EXPECT_TRUE(passed);
}

TEST_F(CodeChangeMission, MistypedToolNameThenTheRightOneCompletes) {
  Call typo{"edit_fille", kEdit.args};
  script({{kRead}, {typo}, {kEdit}, {kComplete}});
  run_mission();
  expect_fixed_and_completed(4);
  std::lock_guard lk(mu);
  EXPECT_TRUE(std::any_of(tool_answers.begin(), tool_answers.end(), [](const std::string& a) {
    return a.starts_with("Error:") && a.find("edit_fille") != std::string::npos;
  }));
}

}  // namespace
}  // namespace code_change_mission
