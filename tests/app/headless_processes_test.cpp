// The real binary in headless mode while the model has a long shell command running,
// with background children (one deaf to SIGTERM): whether the runner stops at its time
// limit or is killed with SIGKILL, no process of the command is left.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/json.hpp"
#include "seeded_key.hpp"
#include "store/database.hpp"
#include "support/fake_llm_server.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"
#include "support/processes.hpp"
#include "support/wait.hpp"

extern char** environ;

using namespace varnel;
using namespace varnel::testing;
namespace fs = std::filesystem;

namespace {

// Bounds a hung run of the sanitizer build; the checks themselves are far tighter.
constexpr auto kHungRunLimit = std::chrono::seconds(120);

class HeadlessProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    server.set_strict(true);
    ws = home.path() / "ws";
    fs::create_directories(ws);
    auto seeded = seed_chat_key(home.path(), server.key_base());
    ASSERT_TRUE(seeded) << seeded.error();
    // The command writes its tree's pids, then waits on its children.
    const std::string command =
        "{ sleep 1000 & echo $!; (trap '' TERM; exec sleep 1000) & echo $!; echo $$; } > pids.tmp; mv pids.tmp pids; "
        "wait";
    server.script(kChat, tool_turn("call_s", "run_shell", {{"command", command}}));
    server.always(kChat, stall_headers());
    std::ofstream(home.path() / "goal.txt") << "Run the long command.";
  }
  void TearDown() override {
    server.release_stalls();
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    for (pid_t p : pids)
      if (!process_gone(p)) ::kill(p, SIGKILL);
  }

  void start(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string_view v(*e);
      if (!names_user_folder(v) && !v.starts_with("VR_")) env.emplace_back(v);
    }
    env.push_back("HOME=" + home.path().string());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_s{VARNEL_BINARY, "--headless",  "--workspace",
                                    ws.string(),   "--goal-file", (home.path() / "goal.txt").string()};
    argv_s.insert(argv_s.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, (home.path() / "out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, (home.path() / "err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_EQ(posix_spawn(&pid, VARNEL_BINARY, &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
  }
  // The pids the command wrote; empty when it never ran.
  void read_pids() {
    ASSERT_TRUE(eventually([&] { return fs::exists(ws / "pids"); }, kHungRunLimit)) << slurp(home.path() / "err.txt");
    std::ifstream in(ws / "pids");
    for (pid_t p; in >> p;) pids.push_back(p);
    ASSERT_EQ(pids.size(), 3u);
  }
  // The exit status once the runner has ended by itself.
  int wait_exit() {
    int st = 0;
    bool ended = eventually([&] { return ::waitpid(pid, &st, WNOHANG) == pid; }, kHungRunLimit);
    EXPECT_TRUE(ended) << "the runner did not end";
    if (ended) pid = -1;
    return st;
  }
  bool all_gone(std::chrono::milliseconds within) {
    return eventually([&] { return std::ranges::all_of(pids, process_gone); }, within);
  }

  TempDir home;
  FakeLlmServer server;
  fs::path ws;
  pid_t pid = -1;
  std::vector<pid_t> pids;
};

}  // namespace

TEST_F(HeadlessProcesses, TimeLimitStopsTheRunningCommandBeforeTheRunnerEnds) {
  start({"--timeout-secs", "6"});
  read_pids();
  int st = wait_exit();
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << slurp(home.path() / "err.txt");
  EXPECT_NE(slurp(home.path() / "err.txt").find("headless timeout (6s)"), std::string::npos);
  // Gone when the runner has ended: not left to whoever reaps them later.
  EXPECT_TRUE(all_gone(std::chrono::milliseconds(500)));
}

TEST_F(HeadlessProcesses, KillNineOfTheRunnerTakesTheCommandWithIt) {
  start();
  read_pids();
  EXPECT_FALSE(all_gone(std::chrono::milliseconds(200)));  // running while the runner is
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
  EXPECT_TRUE(all_gone(std::chrono::seconds(2)));
}

// A SIGTERM ends the mission cancelled: the process exits with the code its result file
// holds, not the signal handler's 0.
TEST_F(HeadlessProcesses, SigtermExitsWithTheCodeTheResultFileHolds) {
  start();
  read_pids();
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int st = wait_exit();
  const std::string err = slurp(home.path() / "err.txt");
  ASSERT_TRUE(WIFEXITED(st)) << err;
  EXPECT_EQ(WEXITSTATUS(st), 1) << err;
  EXPECT_NE(err.find("[headless] mission failed (exit 1): "), std::string::npos) << err;
  auto result = json::parse(slurp(ws / "HEADLESS_RESULT.json"), nullptr, false);
  ASSERT_TRUE(result.is_object()) << err;
  EXPECT_EQ(result["exit_code"], WEXITSTATUS(st));
  EXPECT_TRUE(all_gone(std::chrono::seconds(2)));
}
