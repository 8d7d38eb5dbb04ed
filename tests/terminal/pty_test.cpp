#include "terminal/pty_manager.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "event_log.hpp"
#include "platform/events.hpp"
#include "platform/process.hpp"
#include "platform/pty.hpp"
#include "support/processes.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

namespace varnel::terminal {
namespace {

using testing::EventLog;
using varnel::testing::eventually;

struct Terminals : ::testing::Test {
  void SetUp() override { env.set("SHELL", "/bin/bash"); }
  // The shells keep their history in HOME: the lines typed here stay out of the user's.
  varnel::testing::TempHome home;
  varnel::testing::ScopedEnv env;
  std::shared_ptr<platform::EventBus> bus = std::make_shared<platform::EventBus>();
  EventLog log{*bus};
  PtyManager pty{bus};

  void start(const std::string& id, const std::optional<std::string>& command = std::nullopt) {
    auto s = pty.spawn_pty_session(id, "", 120, 30, command);
    ASSERT_TRUE(s) << s.error();
  }
  bool output_has(const std::string& id, const std::string& text) {
    return eventually([&] { return log.output(id).find(text) != std::string::npos; });
  }
  std::optional<ojson> exit_of(const std::string& id) {
    auto pred = [&](const testing::Event& e) { return e.name == "pty-exit" && e.payload["session_id"] == id; };
    if (!log.wait_for(pred)) return std::nullopt;
    return log.matching(pred).front().payload["exit_code"];
  }
};

TEST_F(Terminals, TypedLineRunsAndSizeAndExitCodeArrive) {
  start("t1");
  ASSERT_TRUE(pty.write_pty_session("t1", "echo $((40+2))\n"));
  EXPECT_TRUE(output_has("t1", "42"));
  ASSERT_TRUE(pty.resize_pty_session("t1", 100, 40));
  ASSERT_TRUE(pty.write_pty_session("t1", "stty size\n"));
  EXPECT_TRUE(output_has("t1", "40 100"));
  ASSERT_TRUE(pty.write_pty_session("t1", "exit 3\n"));
  EXPECT_EQ(exit_of("t1"), ojson(3));
  // A shell that ended keeps its entry until it is killed.
  EXPECT_TRUE(pty.has_pty_session("t1"));
  EXPECT_TRUE(pty.kill_pty_session("t1"));
  EXPECT_FALSE(pty.has_pty_session("t1"));
}

TEST_F(Terminals, CommandRunsInTheFolderWithTheTerminalSettings) {
  start("c", "pwd; echo \"$TERM $COLORTERM\"; exit 0");
  EXPECT_EQ(exit_of("c"), ojson(0));
  auto out = log.output("c");
  EXPECT_NE(out.find("xterm-256color truecolor"), std::string::npos) << out;
  EXPECT_NE(out.find(getenv("HOME")), std::string::npos) << "an empty folder starts in HOME: " << out;
}

TEST_F(Terminals, KillEndsTheWholeTreeAlsoWhatLeftTheSession) {
  start("k", "sleep 1000 & setsid sleep 1001 & echo started; wait");
  ASSERT_TRUE(output_has("k", "started"));
  auto shell = pty.pty_session_pid("k");
  ASSERT_TRUE(shell);
  std::vector<pid_t> tree;
  ASSERT_TRUE(eventually([&] {
    tree = platform::process_descendants(static_cast<pid_t>(*shell));
    return tree.size() >= 2;
  }));
  ASSERT_TRUE(pty.kill_pty_session("k"));
  tree.push_back(static_cast<pid_t>(*shell));
  for (pid_t p : tree) EXPECT_TRUE(eventually([&] { return varnel::testing::process_gone(p); })) << p;
  EXPECT_TRUE(exit_of("k"));
}

// The running processes whose command line is `sleep <seconds>`: jobs that keep nothing
// else that would lead back to their terminal.
std::vector<pid_t> sleepers(const std::string& seconds) {
  std::vector<pid_t> out;
  for (const auto& d : std::filesystem::directory_iterator("/proc")) {
    const std::string name = d.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmd;
    try {
      std::ifstream f(d.path() / "cmdline", std::ios::binary);
      cmd.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    } catch (const std::ios_base::failure&) {
      continue;  // it ended between the listing and the read (libstdc++ throws on ESRCH)
    }
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (cmd == "sleep" + std::string(1, '\0') + seconds + std::string(1, '\0') && !varnel::testing::process_gone(pid))
      out.push_back(pid);
  }
  return out;
}

// Jobs that clear the terminal's mark, leave its session and lose their parent, by every
// road: while the shell lives, after a program the shell became turned off its
// subreaper mark, and in flight in a loop while the terminal is killed. pty_kill ends
// them all.
TEST_F(Terminals, KillEndsJobsThatLeftEverythingBehind) {
  const std::string secs = std::to_string(3000 + ::getpid() % 1000);
  struct Case {
    const char* how;
    std::string command;
    std::size_t started;  // how many are running before the kill, at least
  };
  const std::vector<Case> cases = {
      {"unmarked",
       "env -u VARNEL_SESSION setsid -f sleep " + secs + "; env -i setsid -f sleep " + secs + "; exec sleep 1000", 2},
      {"unreaped",
       "exec python3 -c 'import ctypes, os; ctypes.CDLL(None).prctl(36, 0, 0, 0, 0); "
       "os.system(\"env -i setsid -f sleep " +
           secs + "\"); os.execvp(\"sleep\", [\"sleep\", \"1000\"])'",
       1},
      {"in flight", "while :; do env -i setsid -f sleep " + secs + "; done", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    start(c.how, c.command);
    ASSERT_TRUE(eventually([&] { return sleepers(secs).size() >= c.started; }));
    ASSERT_TRUE(pty.kill_pty_session(c.how));
    EXPECT_TRUE(eventually([&] { return sleepers(secs).empty(); })) << sleepers(secs).size();
    for (pid_t p : sleepers(secs)) ::kill(p, SIGKILL);
  }
}

// An interactive shell with job control: each job leads a group of its own, and the
// second one leaves the session altogether (setsid forks, so its parent is gone at once).
constexpr const char* kJobs = "sleep 1000 & echo \"J=$!\"; setsid sh -c 'echo \"E=$$\"; exec sleep 2000' & echo up\n";

// The number a shell printed after `name=` (the echoed command line shows none).
std::optional<pid_t> printed(const std::string& out, const std::string& name) {
  for (std::size_t at = out.find(name + "="); at != std::string::npos; at = out.find(name + "=", at + 1)) {
    std::size_t digits = at + name.size() + 1;
    if (digits < out.size() && std::isdigit(static_cast<unsigned char>(out[digits])))
      return static_cast<pid_t>(std::stol(out.substr(digits)));
  }
  return std::nullopt;
}

struct Job {
  pid_t pid = 0;
  pid_t session = 0;
};
std::optional<Job> job_of(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(f, line)) return std::nullopt;
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string state;
  long ppid = 0, pgrp = 0, sid = 0;
  rest >> state >> ppid >> pgrp >> sid;
  return Job{pid, static_cast<pid_t>(sid)};
}

struct InteractiveJobs : Terminals {
  pid_t shell = 0;
  std::vector<pid_t> jobs;

  void start_jobs(const std::string& id) {
    start(id);
    ASSERT_TRUE(pty.write_pty_session(id, kJobs));
    std::optional<pid_t> j, e;
    ASSERT_TRUE(eventually([&] {
      auto out = log.output(id);
      j = printed(out, "J");
      e = printed(out, "E");
      return j && e;
    })) << log.output(id);
    shell = static_cast<pid_t>(*pty.pty_session_pid(id));
    jobs = {*j, *e};
    auto escaped = job_of(*e);
    ASSERT_TRUE(escaped);
    // The fixture shows the fault only if the second job really left the shell's session.
    EXPECT_NE(escaped->session, shell);
    for (pid_t p : jobs) EXPECT_FALSE(varnel::testing::process_gone(p)) << p;
  }
  void expect_all_gone() {
    for (pid_t p : jobs) EXPECT_TRUE(eventually([&] { return varnel::testing::process_gone(p); })) << p;
    EXPECT_TRUE(eventually([&] { return varnel::testing::process_gone(shell); }));
  }
};

TEST_F(InteractiveJobs, EveryJobEndsWithTheSession) {
  struct Case {
    const char* how;
    std::function<void(PtyManager&, const std::string&)> end;
  } cases[] = {
      {"pty_kill", [](PtyManager& m, const std::string& id) { ASSERT_TRUE(m.kill_pty_session(id)); }},
      {"shutdown", [](PtyManager& m, const std::string&) { m.kill_all(); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.how);
    const std::string id = std::string("jobs-") + c.how;
    start_jobs(id);
    if (HasFatalFailure()) return;
    c.end(pty, id);
    expect_all_gone();
    EXPECT_TRUE(exit_of(id));
  }
}

TEST_F(InteractiveJobs, TheEndOfTheShellIsReportedWhileAJobHoldsTheTerminal) {
  start_jobs("held");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(pty.write_pty_session("held", "echo last-$((6*7)); exit 4\n"));
  // Both jobs still hold the terminal open; the shell's end comes all the same, after
  // what the shell wrote last, and it is the reader's last word.
  EXPECT_EQ(exit_of("held"), ojson(4));
  EXPECT_NE(log.output("held").find("last-42"), std::string::npos) << log.output("held");
  for (pid_t p : jobs) EXPECT_FALSE(varnel::testing::process_gone(p)) << p;
  // What the ended shell left behind still goes with its session.
  ASSERT_TRUE(pty.kill_pty_session("held"));
  expect_all_gone();
  auto exits = log.matching([](const testing::Event& e) { return e.name == "pty-exit"; });
  EXPECT_EQ(exits.size(), 1u);
}

TEST_F(Terminals, CharacterCutBetweenReadsArrivesWhole) {
  start("u", "printf 'A\\360\\237'; sleep 0.3; printf '\\230\\200B'; exit 0");
  ASSERT_TRUE(exit_of("u"));
  EXPECT_NE(log.output("u").find("A\xF0\x9F\x98\x80"
                                 "B"),
            std::string::npos)
      << log.output("u");
  for (auto& e : log.all())
    if (e.name == "pty-output") {
      EXPECT_EQ(e.payload["data"].get<std::string>().find("\xEF\xBF\xBD"), std::string::npos);
    }
}

TEST_F(Terminals, AShellThatReadsNothingBlocksNeitherOthersNorItsKill) {
  // Raw mode: its input queue fills and then holds the writer.
  start("stuck", "stty raw -echo; echo ready; sleep 1000");
  ASSERT_TRUE(output_has("stuck", "ready"));
  std::string flood(1 << 20, 'x');
  std::optional<Status> written;
  std::thread writer([&] { written = pty.write_pty_session("stuck", flood); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(written.has_value()) << "the flood should still be waiting";
  start("other");
  ASSERT_TRUE(pty.write_pty_session("other", "echo $((6*7))\n"));
  EXPECT_TRUE(output_has("other", "42"));
  ASSERT_TRUE(pty.kill_pty_session("stuck"));
  writer.join();
  ASSERT_TRUE(written);
  EXPECT_FALSE(*written);
  EXPECT_TRUE(pty.kill_pty_session("other"));
}

TEST_F(Terminals, UnknownSessionsAndAPoisonedLock) {
  EXPECT_EQ(pty.write_pty_session("nope", "x").error(), "No PTY session: nope");
  EXPECT_EQ(pty.resize_pty_session("nope", 1, 1).error(), "No PTY session: nope");
  EXPECT_TRUE(pty.kill_pty_session("nope"));
  pty.poison();
  auto s = pty.spawn_pty_session("p", "", 80, 24, "sleep 1000");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "Lock failed");
  // The shell it started is not left running unseen.
  EXPECT_EQ(exit_of("p"), ojson(137));
  EXPECT_FALSE(pty.has_pty_session("p"));
  EXPECT_FALSE(pty.pty_session_pid("p"));
}

TEST_F(Terminals, ANewStartUnderTheSameIdEndsTheOldShell) {
  start("same", "sleep 1000");
  auto first = pty.pty_session_pid("same");
  start("same", "sleep 1000");
  ASSERT_TRUE(first);
  EXPECT_TRUE(eventually([&] { return varnel::testing::process_gone(static_cast<pid_t>(*first)); }));
  EXPECT_NE(pty.pty_session_pid("same"), first);
}

TEST(Utf8Carry, KeepsOnlyAnUnfinishedCharacter) {
  struct Case {
    std::string carry_in, bytes, text, carry_out;
  } cases[] = {
      {"", "abc", "abc", ""},
      {"", "a\xF0\x9F", "a", "\xF0\x9F"},
      {"\xF0\x9F", "\x98\x80z", "\xF0\x9F\x98\x80z", ""},
      {"", "\xE2\x82", "", "\xE2\x82"},
      {"", "\xC3", "", "\xC3"},
      {"", "x\xFFy", "x\xEF\xBF\xBDy", ""},      // invalid byte: replaced, not carried
      {"", "\xE2\x82\xAC", "\xE2\x82\xAC", ""},  // complete: nothing carried
  };
  for (auto& c : cases) {
    std::string carry = c.carry_in;
    EXPECT_EQ(platform::take_utf8_text(carry, c.bytes), c.text);
    EXPECT_EQ(carry, c.carry_out);
  }
}

TEST(ShellTable, ArgumentsPerRow) {
  auto pwsh = windows_shell_row(true);
  EXPECT_EQ(pwsh.program, "pwsh.exe");
  EXPECT_EQ(windows_shell_row(false).program, "powershell.exe");
  EXPECT_EQ(interactive_shell_args(pwsh), (std::vector<std::string>{"-NoLogo"}));
  EXPECT_EQ(command_shell_args(pwsh, "npm run dev"),
            (std::vector<std::string>{"-NoLogo", "-NoProfile", "-Command", "npm run dev"}));
  varnel::testing::ScopedEnv env;
  env.set("SHELL", "/nonexistent/shell");
  auto ours = detect_shell();
  EXPECT_TRUE(ours.program == "bash" || ours.program == "sh");
  EXPECT_TRUE(interactive_shell_args(ours).empty());
  EXPECT_EQ(command_shell_args(ours, "a b"), (std::vector<std::string>{"-c", "a b"}));
}

}  // namespace
}  // namespace varnel::terminal
