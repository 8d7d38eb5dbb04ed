// The real binary in headless mode against the strict fake model, sent SIGTERMs from
// each moment of a mission's end on, one every millisecond until it ends: whenever the
// result file is there, the exit status is its code, never the signal. And the result
// file is the run's own from its start: a run ended by SIGHUP, SIGTERM or SIGINT at any
// moment writes its code there, and one killed outright leaves it saying it was running,
// never an older run's outcome.
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>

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
#include "varnel_process.hpp"

using namespace varnel;
using namespace varnel::testing;
namespace fs = std::filesystem;

namespace headless_exit {
namespace {

FakeReply complete_turn() { return tool_turn("call_d", "task_complete", {{"summary", "Said hello."}}); }

// What an earlier run in the same folder left: a success.
const json kOlderResult = {
    {"exit_code", 0}, {"missing", json::array()}, {"outcome", "Ok(())"}, {"outcome_ok", true}, {"older_run", true}};

// The process catches `sig` (its mask in /proc); false once it is gone.
bool catches(pid_t pid, int sig) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("SigCgt:")) return (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1u;
  return false;
}

json result_of(const fs::path& ws) { return json::parse(slurp(ws / "HEADLESS_RESULT.json"), nullptr, false); }

bool says_running(const json& result) { return result.is_object() && result.value("status", "") == "running"; }

// A fresh home with a chat key, a goal and a workspace holding an older run's success.
struct RunFolder {
  TempDir home;
  fs::path ws = home.path() / "ws";
  explicit RunFolder(const FakeLlmServer& server) {
    fs::create_directories(ws);
    EXPECT_TRUE(seed_chat_key(home.path(), server.key_base()));
    std::ofstream(home.path() / "goal.txt") << "Say hello.";
    std::ofstream(ws / "HEADLESS_RESULT.json") << kOlderResult.dump(2);
  }
  std::vector<std::string> args() const {
    return {"--headless", "--workspace", ws.string(), "--goal-file", (home.path() / "goal.txt").string()};
  }
};

}  // namespace

TEST(HeadlessExit, AnEndingSignalAtAnyMomentLeavesTheRunsOwnResultAndCode) {
  struct Moment {
    const char* name;
    std::function<bool(pid_t pid, const fs::path& ws, bool asked, bool answered)> reached;
  } moments[] = {
      {"its signals are caught", [](pid_t pid, const fs::path&, bool, bool) { return catches(pid, SIGHUP); }},
      {"the meta file written",
       [](pid_t, const fs::path& ws, bool, bool) { return fs::exists(ws / "HEADLESS_META.json"); }},
      {"the result file says running",
       [](pid_t, const fs::path& ws, bool, bool) { return says_running(result_of(ws)); }},
      {"the model asked", [](pid_t, const fs::path&, bool asked, bool) { return asked; }},
      {"the completion answered", [](pid_t, const fs::path&, bool, bool answered) { return answered; }},
      {"the transcript written",
       [](pid_t, const fs::path& ws, bool, bool) { return fs::exists(ws / "HEADLESS_TRANSCRIPT.md"); }},
      {"the result written",
       [](pid_t, const fs::path& ws, bool, bool) {
         return result_of(ws).contains("exit_code") && !result_of(ws).contains("older_run");
       }},
  };
  for (int sig : {SIGHUP, SIGTERM, SIGINT})
    for (const auto& m : moments) {
      SCOPED_TRACE(std::string(strsignal(sig)) + " from the moment " + m.name);
      FakeLlmServer server;
      server.set_strict(true);
      std::atomic<bool> asked{false}, answered{false};
      server.respond(kChat, [&](const RecordedRequest& req) -> std::optional<FakeReply> {
        if (auto n = narrative_reply(req)) return n;
        asked = true;
        if (req.body.find("\"task_complete\"") == std::string::npos) return std::nullopt;
        answered = true;
        return complete_turn();
      });
      RunFolder run(server);
      Varnel v(run.home.path(), std::nullopt, {}, run.args());
      ASSERT_GT(v.pid(), 0);
      const auto at_once = std::chrono::milliseconds(0);
      bool ended = false;
      const auto limit = std::chrono::steady_clock::now() + kHeadlessRunLimit;
      while (!(ended = v.exited(at_once)) && !m.reached(v.pid(), run.ws, asked, answered) &&
             std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      while (!ended && std::chrono::steady_clock::now() < limit) {
        v.signal(sig);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ended = v.exited(at_once);
      }
      if (!ended) FAIL() << "the runner did not end";  // killed as `v` goes
      const std::string err = v.err();
      ASSERT_EQ(v.end_signal(), 0) << "ended by signal " << v.end_signal() << "\n" << err;
      const json result = result_of(run.ws);
      ASSERT_TRUE(result.is_object()) << slurp(run.ws / "HEADLESS_RESULT.json");
      EXPECT_FALSE(result.contains("older_run")) << result.dump() << "\n" << err;
      EXPECT_EQ(result.value("exit_code", -1), v.exit_code()) << result.dump() << "\n" << err;
    }
}

// Killed outright while its mission runs (the model holds its answer), the run leaves a
// result file that says this process was running, with no code and nothing ok.
TEST(HeadlessExit, AKilledRunsResultFileSaysItWasRunning) {
  FakeLlmServer server;
  server.set_strict(true);
  std::atomic<bool> asked{false};
  server.respond(kChat, [&](const RecordedRequest& req) -> std::optional<FakeReply> {
    if (auto n = narrative_reply(req)) return n;
    asked = true;
    return stall_headers();
  });
  RunFolder run(server);
  Varnel v(run.home.path(), std::nullopt, {}, run.args());
  ASSERT_GT(v.pid(), 0);
  ASSERT_TRUE(eventually([&] { return asked.load() || v.exited(std::chrono::milliseconds(0)); }, kHeadlessRunLimit));
  ASSERT_TRUE(asked) << v.err();
  v.signal(SIGKILL);
  ASSERT_TRUE(v.exited(kStartLimit));
  server.release_stalls();
  EXPECT_EQ(v.end_signal(), SIGKILL);
  const json result = result_of(run.ws);
  ASSERT_TRUE(result.is_object()) << slurp(run.ws / "HEADLESS_RESULT.json");
  EXPECT_EQ(result.value("status", ""), "running") << result.dump();
  EXPECT_EQ(result.value("pid", 0), v.pid()) << result.dump();
  EXPECT_FALSE(result.value("started_at", "").empty()) << result.dump();
  EXPECT_FALSE(result.contains("exit_code")) << result.dump();
  EXPECT_EQ(result.value("outcome_ok", true), false) << result.dump();
  EXPECT_FALSE(result.contains("older_run")) << result.dump();
}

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
    Varnel v(home.path(), std::nullopt, {},
             {"--headless", "--workspace", ws.string(), "--goal-file", (home.path() / "goal.txt").string()});
    ASSERT_GT(v.pid(), 0);
    const auto at_once = std::chrono::milliseconds(0);
    bool ended = false;
    const auto limit = std::chrono::steady_clock::now() + kHeadlessRunLimit;
    while (!(ended = v.exited(at_once)) && !c.reached(home.path(), ws, answered) &&
           std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    std::this_thread::sleep_for(c.after);
    while (!ended && std::chrono::steady_clock::now() < limit) {
      v.signal(SIGTERM);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ended = v.exited(at_once);
    }
    if (!ended) FAIL() << "the runner did not end";  // killed as `v` goes
    const std::string err = v.err();
    ASSERT_EQ(v.end_signal(), 0) << "ended by signal " << v.end_signal() << "\n" << err;
    const fs::path result = ws / "HEADLESS_RESULT.json";
    if (!fs::exists(result)) continue;
    auto verdict = json::parse(slurp(result), nullptr, false);
    ASSERT_TRUE(verdict.is_object()) << slurp(result);
    EXPECT_EQ(verdict["exit_code"], v.exit_code()) << err;
  }
}

// Started to survive a hangup (nohup: SIGHUP ignored), the run goes on through one and
// ends done.
TEST(HeadlessExit, ARunStartedIgnoringHangupsOutlivesOne) {
  FakeLlmServer server;
  server.set_strict(true);
  std::atomic<bool> asked{false}, hung_up{false};
  server.respond(kChat, [&](const RecordedRequest& req) -> std::optional<FakeReply> {
    if (auto n = narrative_reply(req)) return n;
    asked = true;
    (void)eventually([&] { return hung_up.load(); }, kHeadlessRunLimit);
    return complete_turn();
  });
  RunFolder run(server);
  struct sigaction ignore {
  }, was{};
  ignore.sa_handler = SIG_IGN;
  ::sigemptyset(&ignore.sa_mask);
  ASSERT_EQ(::sigaction(SIGHUP, &ignore, &was), 0);
  Varnel v(run.home.path(), std::nullopt, {}, run.args());
  ::sigaction(SIGHUP, &was, nullptr);
  ASSERT_GT(v.pid(), 0);
  ASSERT_TRUE(eventually([&] { return asked.load() || v.exited(std::chrono::milliseconds(0)); }, kHeadlessRunLimit));
  v.signal(SIGHUP);
  hung_up = true;
  auto ended = finish_headless(v);
  EXPECT_EQ(v.end_signal(), 0);
  EXPECT_EQ(ended.code, 0) << ended.err;
  const json result = result_of(run.ws);
  EXPECT_EQ(result.value("exit_code", -1), 0) << result.dump();
  EXPECT_EQ(result.value("outcome_ok", false), true) << result.dump();
}

}  // namespace headless_exit
