// Peak memory of the real binary in headless mode when the model writes one very long
// tool argument: the reply's text may be held a few times, not once per copy of the
// conversation, parse tree and log row. Measured on the child process alone (see Launch).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>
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

// Named: the unity build shares one translation unit with the other headless tests.
namespace reply_memory {

constexpr auto kRunLimit = std::chrono::seconds(180);  // bounds a hung run only

struct ChildRun {
  int code = -1;
  long peak_kib = 0;      // the child's maximum resident set
  std::string err;
};

// A process started by posix_spawn shares this process's memory until it execs, and the
// kernel keeps that memory's peak as the child's starting maximum: the figure would be
// this process's (the sanitizer build of the tests alone is a few hundred MiB). So a
// shell starts the binary in the background, when told to, and leaves it to this
// process (a subreaper) to wait for: the binary starts from the shell's few pages.
struct Launch {
  pid_t shell = -1;
  int go = -1;   // a line written here starts the binary
  int pid = -1;  // the binary's pid, as the shell reports it
};

Launch launch_headless(const fs::path& home, const std::vector<std::string>& args) {
  EXPECT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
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
  std::vector<std::string> argv_s{"/bin/sh", "-c", "read -r _ && { \"$0\" \"$@\" </dev/null 3>&- & } && echo $! >&3",
                                  VARNEL_BINARY, "--headless"};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  int go[2], told[2];
  EXPECT_EQ(::pipe2(go, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(told, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, go[0], 0);
  posix_spawn_file_actions_adddup2(&fa, told[1], 3);
  posix_spawn_file_actions_addopen(&fa, 1, (home / "out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, (home / "err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  Launch l;
  EXPECT_EQ(posix_spawn(&l.shell, "/bin/sh", &fa, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(go[0]);
  ::close(told[1]);
  l.go = go[1];
  l.pid = told[0];  // read once the binary runs
  return l;
}

ChildRun run_headless(const fs::path& home, Launch& l) {
  ChildRun r;
  EXPECT_EQ(::write(l.go, "\n", 1), 1);
  ::close(l.go);
  std::string told;
  char buf[32];
  for (ssize_t n; (n = ::read(l.pid, buf, sizeof buf)) > 0;) told.append(buf, static_cast<std::size_t>(n));
  ::close(l.pid);
  int st = 0;
  ::waitpid(l.shell, &st, 0);
  const pid_t pid = static_cast<pid_t>(std::atol(told.c_str()));
  EXPECT_GT(pid, 0) << "the shell did not start the binary";
  if (pid <= 0) return r;
  auto end = std::chrono::steady_clock::now() + kRunLimit;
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
ChildRun write_mission(std::size_t bytes) {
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
  const fs::path goal = home.path() / "goal.txt";
  std::ofstream(goal) << "Write big.txt.";
  Launch launch = launch_headless(home.path(), {"--workspace", ws.string(), "--goal-file", goal.string()});
  std::string content;
  content.reserve(bytes);
  while (content.size() < bytes) content += "line of generated data, long enough to look like a file\n";
  content.resize(bytes);
  server.script(kChat, tool_turn("call_w", "write_file", {{"path", "big.txt"}, {"content", content}}));
  server.script(kChat, tool_turn("call_d", "task_complete", {{"summary", "Wrote big.txt."}}));
  server.always(kChat, json_reply(chat_reply(R"({"reusable_rules": [], "architecture_note": ""})")));
  content.clear();
  content.shrink_to_fit();
  ChildRun r = run_headless(home.path(), launch);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(fs::file_size(ws / "big.txt"), bytes);
  return r;
}

}  // namespace reply_memory

using reply_memory::ChildRun;
using reply_memory::write_mission;

// The argument's text stays with the conversation and the call holds its content; the
// operation-log row (content and arguments, built whole by SQLite) is written while the
// call's copy is let go, and the tool's copies of the arguments are handed on, not made.
TEST(ReplyMemory, ATwentyMegabyteArgumentCostsAFewTimesItsSize) {
  constexpr std::size_t kBig = 20u << 20;
  // The binary's own footprint (under the sanitizers too) is measured on the same
  // mission with a small argument; the long reply may add at most four times its size.
  const ChildRun small = write_mission(1024);
  const ChildRun big = write_mission(kBig);
  const long added_mib = (big.peak_kib - small.peak_kib) / 1024;
  RecordProperty("added_peak_mib", static_cast<int>(added_mib));
  EXPECT_LT(big.peak_kib - small.peak_kib, static_cast<long>(4 * kBig / 1024))
      << "peak " << big.peak_kib / 1024 << " MiB against " << small.peak_kib / 1024 << " MiB";
}
