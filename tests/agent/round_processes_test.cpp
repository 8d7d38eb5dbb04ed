// A mission's tool round at its edges, driven through the dispatcher against the strict
// fake server: a reply with far more tool calls than a round runs, and a cancel while a
// shell command with background children (one deaf to SIGTERM) runs.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "dispatch/tool_executor.hpp"
#include "store/db_state.hpp"
#include "support/mission_harness.hpp"
#include "support/processes.hpp"
#include "support/wait.hpp"

using namespace varnel;
using namespace varnel::testing;
namespace fs = std::filesystem;

namespace {

class RoundEdges : public ::testing::Test {
 protected:
  void SetUp() override {
    ws = h.strict_workspace();
    h.exec("INSERT INTO conversations (id, title) VALUES ('c1', 't')");
    h.exec(
        "INSERT INTO tasks (id, conversation_id, goal, status, mode, workspace_dir) VALUES ('t1', 'c1', "
        "'List the folder', 'pending', 'standard', '" +
        ws.string() + "')");
  }
  void TearDown() override { (void)h.call("cancel_mission", {{"taskId", "t1"}}); }
  void start() {
    auto r = h.call("start_mission", {{"taskId", "t1"}, {"workspaceDir", ws.string()}, {"interactionMode", "agent"}});
    ASSERT_TRUE(r) << r.error();
  }
  std::string task_status() {
    auto g = h.db().lock();
    auto r = g->conn().query_one("SELECT status FROM tasks WHERE id = 't1'", {},
                                 [](const store::Row& row) { return row.text(0); });
    return r ? *r : "";
  }

  MissionHarness h;
  fs::path ws;
};

}  // namespace

TEST_F(RoundEdges, CallsPastTheRoundLimitAreAnsweredNotRun) {
  constexpr std::size_t kCalls = 2000;
  std::vector<Call> calls(kCalls, {"list_directory", {{"path", "."}}});
  h.server.script(kChat, calls_turn(calls));
  h.server.script(kChat, calls_turn({{"task_complete", {{"summary", "Listed."}}}}));
  start();
  ASSERT_TRUE(eventually([&] { return h.server.requests_to(kChat).size() >= 2; }, std::chrono::seconds(120)));

  // The strict server accepted the next request: every one of the 2,000 ids is answered.
  const json body = h.server.requests_to(kChat)[1].json_body();
  std::map<std::string, std::string> answers;
  for (const auto& m : body["messages"])
    if (m.value("role", "") == "tool") answers[m.value("tool_call_id", "")] = m.value("content", "");
  ASSERT_EQ(answers.size(), kCalls);
  const std::string not_run =
      "Not run: a reply may hold at most 256 tool calls; only the first 256 were run. Send the remaining calls again "
      "in your next reply.";
  std::size_t ran = 0, refused = 0;
  for (std::size_t i = 0; i < kCalls; ++i) {
    const auto& text = answers["call" + std::to_string(i)];
    if (i < dispatch::kMaxCallsPerRound)
      ran += text != not_run;
    else
      refused += text == not_run;
  }
  EXPECT_EQ(ran, dispatch::kMaxCallsPerRound);
  EXPECT_EQ(refused, kCalls - dispatch::kMaxCallsPerRound);
  EXPECT_EQ(h.server.rejections(), std::vector<std::string>{});
}

TEST_F(RoundEdges, CancelLeavesNoProcessOfTheRunningCommand) {
  const auto pids_file = ws / "pids";
  const std::string command =
      "{ sleep 1000 & echo $!; (trap '' TERM; exec sleep 1000) & echo $!; echo $$; } > pids.tmp; "
      "mv pids.tmp pids; wait";
  h.server.script(kChat, calls_turn({{"run_shell", {{"command", command}}}}));
  start();
  ASSERT_TRUE(eventually([&] { return fs::exists(pids_file); }, std::chrono::seconds(60)));
  std::vector<pid_t> pids;
  {
    std::ifstream in(pids_file);
    for (pid_t p; in >> p;) pids.push_back(p);
  }
  ASSERT_EQ(pids.size(), 3u);
  auto r = h.call("cancel_mission", {{"taskId", "t1"}});
  ASSERT_TRUE(r) << r.error();
  // Once the turn has ended, nothing it started is left (the grace of SIGTERM, then SIGKILL).
  ASSERT_TRUE(eventually([&] { return task_status() != "running"; }, std::chrono::seconds(30))) << task_status();
  EXPECT_TRUE(eventually([&] { return std::ranges::all_of(pids, process_gone); }, std::chrono::seconds(2)));
  for (pid_t p : pids)
    if (!process_gone(p)) ::kill(p, SIGKILL);
}
