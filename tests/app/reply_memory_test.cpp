// Peak memory of the real binary in headless mode when the model writes one very long
// tool argument: the reply's text may be held a few times, not once per copy of the
// conversation, parse tree and log row. Measured on the child process alone.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <fstream>
#include <thread>

#include "core/json.hpp"
#include "store/database.hpp"
#include "support/fake_llm_server.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

extern char** environ;

using namespace varnel;
using namespace varnel::testing;
namespace fs = std::filesystem;

namespace {

constexpr auto kRunLimit = std::chrono::seconds(180);  // bounds a hung run only

struct Run {
  int code = -1;
  long peak_kib = 0;  // the child's maximum resident set
  std::string err;
};

Run run_headless(const fs::path& home, const std::vector<std::string>& args) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view v(*e);
    if (!v.starts_with("HOME=") && !v.starts_with("VR_") && !v.starts_with("XDG_CONFIG_HOME=") &&
        !v.starts_with("ASAN_OPTIONS="))
      env.emplace_back(v);
  }
  env.push_back("HOME=" + home.string());
  // Freed blocks held back by the sanitizer would count as live memory.
  env.push_back("ASAN_OPTIONS=quarantine_size_mb=0:detect_leaks=0");
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_s{VARNEL_BINARY, "--headless"};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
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
  Run r;
  auto end = std::chrono::steady_clock::now() + kRunLimit;
  int st = 0;
  rusage ru{};
  while (::wait4(pid, &st, WNOHANG, &ru) != pid) {
    if (std::chrono::steady_clock::now() > end) {
      ::kill(pid, SIGKILL);
      ::wait4(pid, &st, 0, &ru);
      ADD_FAILURE() << "headless run did not end";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (WIFEXITED(st)) r.code = WEXITSTATUS(st);
  r.peak_kib = ru.ru_maxrss;
  r.err = slurp(home / "err.txt");
  return r;
}

FakeReply tool_turn(const std::string& id, const std::string& name, const json& args) {
  return sse(steps({{tool_call_delta(0, id, name, args.dump())}, {finish("tool_calls")}, {done()}}));
}

// One mission whose first reply writes `bytes` bytes through write_file.
Run write_mission(std::size_t bytes) {
  TempDir home;
  FakeLlmServer server;
  server.set_strict(true);
  const fs::path ws = home.path() / "ws";
  fs::create_directories(ws);
  {
    auto conn = store::init_database(home.path() / ".varnel");
    EXPECT_TRUE(conn) << conn.error();
    auto r = conn->execute(
        "INSERT INTO api_keys (provider, key_value, label, base_url, model, capability) VALUES ('p', 'sk-test', 'fake', "
        "?1, 'fake-model', 'chat')",
        {server.key_base()});
    EXPECT_TRUE(r) << r.error();
  }
  std::string content;
  content.reserve(bytes);
  while (content.size() < bytes) content += "line of generated data, long enough to look like a file\n";
  content.resize(bytes);
  server.script(kChat, tool_turn("call_w", "write_file", {{"path", "big.txt"}, {"content", content}}));
  server.script(kChat, tool_turn("call_d", "task_complete", {{"summary", "Wrote big.txt."}}));
  server.always(kChat, json_reply(chat_reply(R"({"reusable_rules": [], "architecture_note": ""})")));
  content.clear();
  content.shrink_to_fit();
  const fs::path goal = home.path() / "goal.txt";
  std::ofstream(goal) << "Write big.txt.";
  Run r = run_headless(home.path(), {"--workspace", ws.string(), "--goal-file", goal.string()});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(fs::file_size(ws / "big.txt"), bytes);
  return r;
}

}  // namespace

TEST(ReplyMemory, ATwentyMegabyteArgumentCostsAFewTimesItsSize) {
  constexpr std::size_t kBig = 20u << 20;
  // The binary's own footprint (under the sanitizers too) is measured on the same
  // mission with a small argument; the long reply may add at most four times its size.
  const Run small = write_mission(1024);
  const Run big = write_mission(kBig);
  const long added_mib = (big.peak_kib - small.peak_kib) / 1024;
  RecordProperty("added_peak_mib", static_cast<int>(added_mib));
  EXPECT_LT(big.peak_kib - small.peak_kib, static_cast<long>(4 * kBig / 1024))
      << "peak " << big.peak_kib / 1024 << " MiB against " << small.peak_kib / 1024 << " MiB";
}
