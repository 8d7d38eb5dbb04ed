#include "platform/process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "support/processes.hpp"
#include "support/temp_home.hpp"

using varnel::testing::process_gone;
using varnel::testing::TempDir;

namespace varnel::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kPromptly = 10s;  // generous bound: the waits under test are 30 s

ProcessTimeouts quick() {
  ProcessTimeouts t;
  t.term_grace = 50ms;
  t.exit_drain = 100ms;
  return t;
}

RunOptions opts() {
  RunOptions o;
  o.timeouts = quick();
  return o;
}

RunResult run_ok(const Command& c, const RunOptions& o = opts()) {
  auto r = run_process(c, o);
  EXPECT_TRUE(r.has_value()) << r.error();
  return r ? *r : RunResult{};
}

std::vector<pid_t> pids_in(const std::string& text) {
  std::vector<pid_t> out;
  std::istringstream in(text);
  for (pid_t p; in >> p;) out.push_back(p);
  return out;
}

TEST(RunProcess, ExitCodesAndSignals) {
  struct Case {
    const char* script;
    std::optional<int> code, signal;
  } cases[] = {
      {"exit 0", 0, std::nullopt},
      {"exit 3", 3, std::nullopt},
      {"kill -KILL $$", std::nullopt, SIGKILL},
  };
  for (auto& c : cases) {
    RunResult r = run_ok(Command::shell(c.script));
    EXPECT_EQ(r.status.code, c.code) << c.script;
    EXPECT_EQ(r.status.signal, c.signal) << c.script;
    EXPECT_EQ(r.success(), c.code == 0) << c.script;
    EXPECT_FALSE(r.timed_out || r.cancelled);
  }
}

TEST(RunProcess, CapturesBothStreamsWithoutAShellForArgv) {
  RunResult r = run_ok(Command::program({"printf", "%s|%s", "a b", "$HOME;"}));
  EXPECT_EQ(r.stdout_text, "a b|$HOME;");  // arguments reach the program untouched
  r = run_ok(Command::shell("printf out; printf err >&2; exit 1"));
  EXPECT_EQ(r.stdout_text, "out");
  EXPECT_EQ(r.stderr_text, "err");
  EXPECT_EQ(r.status.code, 1);
}

TEST(RunProcess, CapsKeepTheHeadAndStillReadTheRest) {
  RunOptions o = opts();
  o.stdout_cap = 1000;
  o.stderr_cap = 10;
  // Far more than a pipe holds: a child blocked on a full pipe would never exit.
  RunResult r = run_ok(Command::shell("head -c 3000000 /dev/zero; printf 'hello world' >&2"), o);
  EXPECT_EQ(r.status.code, 0);
  EXPECT_EQ(r.stdout_text, std::string(1000, '\0'));
  EXPECT_TRUE(r.stdout_truncated);
  EXPECT_EQ(r.stderr_text, "hello worl");
  EXPECT_TRUE(r.stderr_truncated);
  r = run_ok(Command::shell("head -c 300000 /dev/zero"));
  EXPECT_EQ(r.stdout_text.size(), 300000u);
  EXPECT_FALSE(r.stdout_truncated);
}

TEST(RunProcess, StdinTextNullDeviceAndAChildThatReadsNothing) {
  RunOptions o = opts();
  o.stdin_text = std::string(1 << 20, 'x') + "end";
  RunResult r = run_ok(Command::program({"cat"}), o);
  EXPECT_EQ(r.stdout_text, *o.stdin_text);  // written while the output is read: no deadlock
  r = run_ok(Command::program({"cat"}));    // no stdin text: the null device, not our stdin
  EXPECT_EQ(r.stdout_text, "");
  // The child exits without reading: the broken pipe must not raise SIGPIPE here.
  r = run_ok(Command::shell("exit 0"), o);
  EXPECT_EQ(r.status.code, 0);
}

TEST(RunProcess, EnvironmentAndWorkingFolder) {
  testing::TempHome home;
  testing::TempDir dir;
  setenv("VARNEL_TEST_DROP", "present", 1);
  Command c = Command::shell("printf '%s|%s|%s|' \"$ADDED\" \"${VARNEL_TEST_DROP-unset}\" \"$HOME\"; pwd -P");
  c.env = {{"ADDED", "first"}, {"ADDED", "second"}};
  c.env_remove = {"VARNEL_TEST_DROP"};
  c.cwd = dir.path();
  RunResult r = run_ok(c);
  unsetenv("VARNEL_TEST_DROP");
  auto real = std::filesystem::canonical(dir.path()).string();
  EXPECT_EQ(r.stdout_text, "second|unset|" + home.path().string() + "|" + real + "\n");
}

TEST(RunProcess, StartFailuresNameWhatIsMissing) {
  auto r = run_process(Command::program({"varnel-no-such-program", "x"}), opts());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "varnel-no-such-program: No such file or directory (os error 2)");
  Command c = Command::program({"true"});
  c.cwd = "/nonexistent/varnel-folder";
  r = run_process(c, opts());
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("/nonexistent/varnel-folder"), std::string::npos) << r.error();
  EXPECT_NE(r.error().find("No such file or directory"), std::string::npos) << r.error();
  EXPECT_FALSE(run_process(Command::program({}), opts()).has_value());
  // A program found on a PATH given to the child, not only on ours.
  Command via_path = Command::program({"sh", "-c", "exit 4"});
  via_path.env = {{"PATH", "/bin"}};
  EXPECT_EQ(run_ok(via_path).status.code, 4);
}

// A name found on a PATH is tried first the next time, and the whole search still follows:
// a program that moved is found where it went, and a relative PATH entry is the child's.
TEST(RunProcess, ProgramsOnThePathAreFoundWhereTheyAreEachTime) {
  TempDir tmp;
  auto tool = [](const std::filesystem::path& dir, const std::string& says) {
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "vr-tool") << "#!/bin/sh\necho " << says << "\n";
    std::filesystem::permissions(dir / "vr-tool", std::filesystem::perms::owner_all);
  };
  const auto a = tmp.path() / "a", b = tmp.path() / "b";
  std::filesystem::create_directories(a);
  tool(b, "b");
  Command c = Command::program({"vr-tool"});
  c.env = {{"PATH", a.string() + ":" + b.string() + ":/usr/bin:/bin"}};
  EXPECT_EQ(run_ok(c).stdout_text, "b\n");
  EXPECT_EQ(run_ok(c).stdout_text, "b\n");
  std::filesystem::remove(b / "vr-tool");
  tool(a, "a");
  EXPECT_EQ(run_ok(c).stdout_text, "a\n");
  std::filesystem::remove(a / "vr-tool");
  EXPECT_FALSE(run_process(c, opts()).has_value());

  Command here = Command::program({"vr-tool"});
  here.env = {{"PATH", ".:/usr/bin:/bin"}};
  for (const char* name : {"x", "y"}) {
    tool(tmp.path() / name, name);
    here.cwd = tmp.path() / name;
    EXPECT_EQ(run_ok(here).stdout_text, std::string(name) + "\n");
  }
}

TEST(RunProcess, TimeLimitKillsTheWholeGroup) {
  // The second child ignores SIGTERM, so only the SIGKILL after the grace stops it.
  for (const char* script : {"sleep 30 & echo $!; sleep 30 & echo $!; wait",
                             "(trap '' TERM; exec sleep 30) & echo $!; sleep 30 & echo $!; wait"}) {
    RunOptions o = opts();
    o.time_limit = 300ms;
    auto start = Clock::now();
    RunResult r = run_ok(Command::shell(script), o);
    EXPECT_LT(Clock::now() - start, kPromptly);
    EXPECT_TRUE(r.timed_out);
    EXPECT_FALSE(r.success());
    auto pids = pids_in(r.stdout_text);  // partial output is kept
    ASSERT_EQ(pids.size(), 2u) << r.stdout_text;
    for (pid_t p : pids) {
      for (int i = 0; i < 200 && !process_gone(p); ++i) std::this_thread::sleep_for(5ms);
      EXPECT_TRUE(process_gone(p)) << p;
    }
  }
}

// Waits (bounded) for every pid to be gone; the ones still running.
std::vector<pid_t> still_running(const std::vector<pid_t>& pids, std::chrono::milliseconds limit = 5s) {
  auto end = Clock::now() + limit;
  std::vector<pid_t> left = pids;
  while (true) {
    std::erase_if(left, process_gone);
    if (left.empty() || Clock::now() >= end) return left;
    std::this_thread::sleep_for(5ms);
  }
}

// A shell with a plain background child and one that ignores SIGTERM, both in its group.
constexpr const char* kTwoSleepers = "sleep 30 & echo $!; (trap '' TERM; exec sleep 30) & echo $!; ";

TEST(RunProcess, CancellationStopsTheRunPromptly) {
  CancelToken t;
  RunOptions o = opts();
  o.token = t.child();
  std::thread canceller([t] {
    std::this_thread::sleep_for(1s);  // time for the shell to start its children
    t.cancel();
  });
  auto start = Clock::now();
  RunResult r = run_ok(Command::shell(std::string(kTwoSleepers) + "sleep 30"), o);
  canceller.join();
  EXPECT_TRUE(r.cancelled);
  EXPECT_FALSE(r.timed_out);
  EXPECT_LT(Clock::now() - start, kPromptly);
  auto pids = pids_in(r.stdout_text);
  ASSERT_EQ(pids.size(), 2u) << r.stdout_text;
  EXPECT_EQ(still_running(pids), std::vector<pid_t>{});
  // The default token is the current one: a run inside a cancelled task does not start waiting.
  CurrentTokenGuard g(t);
  RunOptions inherited;
  inherited.timeouts = quick();
  EXPECT_TRUE(run_ok(Command::shell("sleep 30"), inherited).cancelled);
}

TEST(RunProcess, LeftoverBackgroundChildrenDoNotHoldTheRunNorOutliveIt) {
  auto start = Clock::now();
  RunResult r = run_ok(Command::shell(kTwoSleepers));
  EXPECT_LT(Clock::now() - start, kPromptly);
  EXPECT_EQ(r.status.code, 0);
  auto pids = pids_in(r.stdout_text);
  ASSERT_EQ(pids.size(), 2u);
  EXPECT_EQ(still_running(pids), std::vector<pid_t>{});

  // Asked for (an opener's browser), they are left to run.
  RunOptions keep = opts();
  keep.leave_descendants = true;
  r = run_ok(Command::shell("sleep 30 & echo $!"), keep);
  pids = pids_in(r.stdout_text);
  ASSERT_EQ(pids.size(), 1u);
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(process_gone(pids[0]));
  ::kill(pids[0], SIGKILL);
}

TEST(SpawnProcess, ChildOutlivesTheThreadThatStartedIt) {
  // A death signal tied to the forking thread would end the child with a pool thread.
  std::optional<Child> child;
  std::thread([&] {
    auto c = spawn_process(Command::shell("sleep 30"));
    ASSERT_TRUE(c.has_value()) << c.error();
    child.emplace(std::move(*c));
  }).join();
  ASSERT_TRUE(child.has_value());
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(child->try_wait(), std::nullopt);
  child->kill_group(SIGKILL);
  EXPECT_EQ(child->wait().signal, SIGKILL);
}

// Run by ProcessKeeper below in a child copy of this test binary: starts a long command
// (from a thread that then waits on) and writes the pids of its tree to the named file.
TEST(KeeperHelper, RunsALongCommand) {
  const char* file = std::getenv("VARNEL_TEST_PIDS_FILE");
  if (!file) GTEST_SKIP() << "only run by ProcessKeeper.GroupsDieWithTheProcessEvenOnKill9";
  std::string script =
      std::string("{ ") + kTwoSleepers + "echo $$; } > '" + file + ".tmp'; mv '" + file + ".tmp' '" + file + "'; wait";
  std::thread([script] { (void)run_process(Command::shell(script)); }).detach();
  std::this_thread::sleep_for(600s);
}

TEST(ProcessKeeper, GroupsDieWithTheProcessEvenOnKill9) {
  TempDir dir;
  const auto pids_file = dir.path() / "pids";
  Command self = Command::program({"/proc/self/exe", "--gtest_filter=KeeperHelper.RunsALongCommand"});
  self.env = {{"VARNEL_TEST_PIDS_FILE", pids_file.string()}};
  SpawnOptions so;
  so.in = so.out = so.err = Stdio::null;
  auto helper = spawn_process(self, so);
  ASSERT_TRUE(helper.has_value()) << helper.error();
  auto end = Clock::now() + 60s;  // a sanitizer build starts slowly
  while (!std::filesystem::exists(pids_file) && Clock::now() < end) std::this_thread::sleep_for(10ms);
  std::ifstream in(pids_file);
  std::stringstream ss;
  ss << in.rdbuf();
  auto pids = pids_in(ss.str());
  ASSERT_EQ(pids.size(), 3u) << ss.str();       // two sleepers and their shell
  EXPECT_EQ(still_running(pids, 300ms), pids);  // alive while the helper is
  helper->kill_group(SIGKILL);                  // the helper only: each command leads its own group
  EXPECT_EQ(helper->wait().signal, SIGKILL);
  EXPECT_EQ(still_running(pids), std::vector<pid_t>{});
}

// A child started with no network cannot reach a server on this machine's loopback, yet
// runs as this user (its files are ours); the same child without the flag reaches it.
TEST(RunProcess, NoNetworkReachesNothingAndRunsAsThisUser) {
  int lst = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(lst, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lst, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(lst, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(lst, reinterpret_cast<sockaddr*>(&addr), &len);
  TempDir dir;
  const std::string script = fmt::format("id -u; : > '{}/made'; exec 3<>/dev/tcp/127.0.0.1/{} && echo reached",
                                         dir.path().string(), ntohs(addr.sin_port));
  Command cmd = Command::program({"/bin/bash", "-c", script});
  auto plain = run_ok(cmd);
  EXPECT_EQ(plain.stdout_text, fmt::format("{}\nreached\n", ::geteuid()));
  cmd.no_network = true;
  auto offline = run_ok(cmd);
  ::close(lst);
  EXPECT_EQ(offline.stdout_text, fmt::format("{}\n", ::geteuid()));
  EXPECT_FALSE(offline.status.success());
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "made").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid());
}

TEST(RunProcess, OtherDescriptorsDoNotReachTheChild) {
  int fd = ::open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::dup2(fd, 97), 97);
  RunResult r = run_ok(Command::shell("test -e /proc/$$/fd/97 && echo leaked || echo clean"));
  ::close(97);
  ::close(fd);
  EXPECT_EQ(r.stdout_text, "clean\n");
}

// A descriptor handed to a program reaches it under its number, and no other does; here
// it stays closed on exec for every other child.
TEST(RunProcess, KeptDescriptorsAloneReachTheChild) {
  TempDir dir;
  std::ofstream(dir.path() / "handed.txt") << "handed";
  std::ofstream(dir.path() / "other.txt") << "other";
  UniqueFd handed(::open((dir.path() / "handed.txt").c_str(), O_RDONLY | O_CLOEXEC));
  UniqueFd other(::open((dir.path() / "other.txt").c_str(), O_RDONLY));  // deliberately without close-on-exec
  ASSERT_TRUE(handed && other);
  const std::string script = fmt::format(
      "for n in {} {}; do if [ -e /proc/self/fd/$n ]; then printf '%s:' $n; cat /proc/self/fd/$n; echo; else echo "
      "$n:closed; fi; done",
      handed.get(), other.get());
  auto cmd = Command::shell(script);
  cmd.keep_fds = {handed.get()};
  RunResult r = run_ok(cmd);
  EXPECT_EQ(r.stdout_text, fmt::format("{}:handed\n{}:closed\n", handed.get(), other.get()));
  EXPECT_EQ(::fcntl(handed.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  EXPECT_EQ(run_ok(Command::shell(script)).stdout_text,
            fmt::format("{}:closed\n{}:closed\n", handed.get(), other.get()));
}

TEST(RunProcess, SignalsIgnoredOrBlockedHereStartAtTheirDefaultInTheChild) {
  const int ignored[] = {SIGPIPE, SIGHUP, SIGUSR1};
  struct sigaction ign {
  }, before[3]{};
  ign.sa_handler = SIG_IGN;
  for (int i = 0; i < 3; ++i) ::sigaction(ignored[i], &ign, &before[i]);
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &term, &old);
  RunResult r = run_ok(Command::shell("grep -E '^Sig(Ign|Blk)' /proc/self/status"));
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  for (int i = 0; i < 3; ++i) ::sigaction(ignored[i], &before[i], nullptr);
  EXPECT_EQ(r.stdout_text, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

TEST(SpawnProcess, PipesWaitAndKillGroup) {
  auto c = spawn_process(Command::program({"cat"}));
  ASSERT_TRUE(c.has_value()) << c.error();
  EXPECT_GT(c->pid(), 0);
  ASSERT_TRUE(c->write_stdin("hello\n"));
  std::string got;
  while (got.size() < 6) ASSERT_EQ(read_some(c->stdout_pipe().get(), got, kPromptly), ReadOutcome::data);
  EXPECT_EQ(got, "hello\n");
  EXPECT_EQ(c->wait_for(10ms), std::nullopt);
  c->close_stdin();
  EXPECT_EQ(read_some(c->stdout_pipe().get(), got, kPromptly), ReadOutcome::eof);
  EXPECT_EQ(c->wait().code, 0);
  EXPECT_EQ(c->try_wait()->code, 0);
  EXPECT_FALSE(c->write_stdin("late"));

  SpawnOptions so;
  so.timeouts = quick();
  auto sleeper = spawn_process(Command::shell("sleep 30"), so);
  ASSERT_TRUE(sleeper.has_value());
  EXPECT_EQ(sleeper->try_wait(), std::nullopt);
  sleeper->kill_group();
  auto st = sleeper->wait_for(kPromptly);
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->signal.has_value());
  sleeper->kill_group(SIGKILL);  // after reaping: a no-op, never a stray signal
}

TEST(SpawnProcess, WaitsAndReadsWakeOnCancel) {
  auto c = spawn_process(Command::shell("sleep 30"));
  ASSERT_TRUE(c.has_value());
  CancelToken t;
  std::thread canceller([t] {
    std::this_thread::sleep_for(30ms);
    t.cancel();
  });
  auto start = Clock::now();
  EXPECT_EQ(c->wait_for(30s, t), std::nullopt);
  std::string buf;
  EXPECT_EQ(read_some(c->stdout_pipe().get(), buf, 30s, t), ReadOutcome::cancelled);
  EXPECT_LT(Clock::now() - start, kPromptly);
  canceller.join();
  EXPECT_EQ(read_some(c->stdout_pipe().get(), buf, 1ms, CancelToken()), ReadOutcome::timed_out);
  c->kill_group(SIGKILL);
  EXPECT_EQ(c->wait().signal, SIGKILL);
}

TEST(SpawnProcess, DroppedChildIsLeftToEndAndReaped) {
  pid_t pid;
  {
    auto c = spawn_process(Command::program({"cat"}));
    ASSERT_TRUE(c.has_value());
    pid = c->pid();
  }  // stdin closes, so cat ends by itself
  for (int i = 0; i < 1000 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_NE(::kill(pid, 0), 0);  // not even a zombie
}

}  // namespace
}  // namespace varnel::platform
