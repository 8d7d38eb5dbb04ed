// The real binary in headless mode against the strict fake model, sent SIGTERMs from
// each moment of a mission's end on, one every millisecond until it ends: whenever the
// result file is there, the exit status is its code, never the signal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "core/json.hpp"
#include "seeded_key.hpp"
#include "support/fake_llm_server.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

extern char** environ;

using namespace varnel;
using namespace varnel::testing;
namespace fs = std::filesystem;

namespace headless_exit {
namespace {

// Bounds a hung run of the sanitizer build only.
constexpr auto kHungRunLimit = std::chrono::seconds(120);

pid_t spawn_headless(const fs::path& home, const fs::path& ws) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view v(*e);
    if (!v.starts_with("HOME=") && !v.starts_with("VR_") && !v.starts_with("XDG_CONFIG_HOME=")) env.emplace_back(v);
  }
  env.push_back("HOME=" + home.string());
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_s{VARNEL_BINARY, "--headless",  "--workspace",
                                  ws.string(),   "--goal-file", (home / "goal.txt").string()};
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, (home / "out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, (home / "err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, VARNEL_BINARY, &fa, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

FakeReply complete_turn() {
  return sse(steps({{tool_call_delta(0, "call_d", "task_complete", json{{"summary", "Said hello."}}.dump())},
                    {finish("tool_calls")},
                    {done()}}));
}

}  // namespace

TEST(HeadlessExit, SigtermsAtTheMissionsEndNeverOutrunTheResultFilesCode) {
  struct Case {
    const char* moment;
    std::chrono::milliseconds after;  // past the moment
    std::function<bool(const fs::path& home, const fs::path& ws, bool answered)> reached;
  } cases[] = {
      {"the completion answered", std::chrono::milliseconds(0),
       [](const fs::path&, const fs::path&, bool answered) { return answered; }},
      {"the completion answered, a little later", std::chrono::milliseconds(9),
       [](const fs::path&, const fs::path&, bool answered) { return answered; }},
      {"the transcript written", std::chrono::milliseconds(0),
       [](const fs::path&, const fs::path& ws, bool) { return fs::exists(ws / "HEADLESS_TRANSCRIPT.md"); }},
      {"the result file written", std::chrono::milliseconds(0),
       [](const fs::path&, const fs::path& ws, bool) { return fs::exists(ws / "HEADLESS_RESULT.json"); }},
      {"the verdict logged", std::chrono::milliseconds(0),
       [](const fs::path& home, const fs::path&, bool) {
         return slurp(home / "err.txt").find("[headless] mission finished ok") != std::string::npos;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.moment);
    TempDir home;
    FakeLlmServer server;
    server.set_strict(true);
    std::atomic<bool> answered{false};
    server.respond(kChat, [&](const RecordedRequest& req) -> std::optional<FakeReply> {
      if (auto n = narrative_reply(req)) return n;
      if (req.body.find("\"task_complete\"") == std::string::npos) return std::nullopt;
      answered = true;
      return complete_turn();
    });
    const fs::path ws = home.path() / "ws";
    fs::create_directories(ws);
    ASSERT_TRUE(seed_chat_key(home.path(), server.key_base()));
    std::ofstream(home.path() / "goal.txt") << "Say hello.";
    const pid_t pid = spawn_headless(home.path(), ws);
    ASSERT_GT(pid, 0);
    int st = 0;
    bool ended = false;
    const auto limit = std::chrono::steady_clock::now() + kHungRunLimit;
    while (!(ended = ::waitpid(pid, &st, WNOHANG) == pid) && !c.reached(home.path(), ws, answered) &&
           std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    std::this_thread::sleep_for(c.after);
    while (!ended && std::chrono::steady_clock::now() < limit) {
      ::kill(pid, SIGTERM);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ended = ::waitpid(pid, &st, WNOHANG) == pid;
    }
    if (!ended) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &st, 0);
      FAIL() << "the runner did not end";
    }
    const std::string err = slurp(home.path() / "err.txt");
    ASSERT_TRUE(WIFEXITED(st)) << "ended by signal " << (WIFSIGNALED(st) ? WTERMSIG(st) : 0) << "\n" << err;
    const fs::path result = ws / "HEADLESS_RESULT.json";
    if (!fs::exists(result)) continue;
    auto verdict = json::parse(slurp(result), nullptr, false);
    ASSERT_TRUE(verdict.is_object()) << slurp(result);
    EXPECT_EQ(verdict["exit_code"], WEXITSTATUS(st)) << err;
  }
}

}  // namespace headless_exit
