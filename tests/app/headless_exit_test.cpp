// The real binary in headless mode against the strict fake model, sent SIGTERMs from
// each moment of a mission's end on, one every millisecond until it ends: whenever the
// result file is there, the exit status is its code, never the signal.
#include <gtest/gtest.h>
#include <signal.h>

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

}  // namespace headless_exit
