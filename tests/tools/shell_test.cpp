#include <signal.h>

#include <chrono>
#include <thread>

#include "platform/runtime.hpp"
#include "tool_fixture.hpp"
#include "tools/shell.hpp"
#include "tools/tool_paths.hpp"

namespace varnel::tools::test {
namespace {

TEST(ScreencaptureGuard, TableOfCommandLines) {
  struct Case {
    const char* line;
    bool refused;
  } cases[] = {
      {"screencapture -x shot.png", true}, {"ls; /usr/sbin/screencapture", true},
      {"echo 'screencapture'", true},      {"a&&screencapture", true},
      {"(screencapture)", true},           {"screencapture.exe", false},
      {"myscreencapture", false},          {"screencapture2", false},
      {"C:\\tools\\screencapture", false}, {"x>screencapture", false},
      {"open screencapture.png", false},
  };
  for (const auto& c : cases) EXPECT_EQ(mentions_screencapture(c.line), c.refused) << c.line;
}

TEST_F(ToolTest, ShellRunsInTheWorkspaceAndMapsExitCodes) {
  EXPECT_EQ(ok("run_shell", {{"command", "pwd"}}), fs::canonical(ws).string() + "\n");
  // stdout alone on success, stderr dropped; stderr when stdout is empty (a passing
  // `python3 -m unittest` reports there)
  EXPECT_EQ(ok("run_shell", {{"command", "echo out; echo err >&2"}}), "out\n");
  EXPECT_EQ(ok("run_shell", {{"command", "echo only-err >&2"}}), "only-err\n");
  EXPECT_EQ(ok("run_shell", {{"command", "true"}}), "");
  EXPECT_EQ(err("run_shell", {{"command", "echo done; exit 1"}}), "done\n");
  EXPECT_EQ(err("run_shell", {{"command", "echo e >&2; echo o; exit 3"}}), "e\n");
  EXPECT_EQ(err("run_shell", {{"command", "exit 1"}}), "");
  EXPECT_EQ(err("run_shell", {{"command", "screencapture -x a.png"}}), kScreencaptureRefusal);
  EXPECT_EQ(err("run_shell", json::object()), "Missing 'command' argument");
  EXPECT_EQ(ok("run_shell", {{"command", "printf '\\377ok'"}}), "\xEF\xBF\xBDok");
}

TEST_F(ToolTest, ShellWorkspaceWithQuoteIsQuotedSafely) {
  fs::path odd = wsdir.path() / "O'Neil $(touch pwned)";
  fs::create_directories(odd);
  auto r = reg.call_tool_for("run_shell", {{"command", "pwd"}}, odd.string(), task);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, fs::canonical(odd).string() + "\n");
  EXPECT_FALSE(fs::exists(wsdir.path() / "pwned"));
  // A missing workspace stops the command instead of running it elsewhere.
  auto gone = reg.call_tool_for("run_shell", {{"command", "echo ran"}}, (wsdir.path() / "nope").string(), task);
  ASSERT_FALSE(gone);
  EXPECT_NE(gone.error().find("No such file"), std::string::npos) << gone.error();
}

TEST_F(ToolTest, LongSuccessOutputIsCappedAndSpilled) {
  auto r = run_shell_command("head -c 3145728 /dev/zero | tr '\\0' 'a'");
  ASSERT_TRUE(r) << r.error();
  EXPECT_NE(r->find("[Full output (2097152 chars) saved to: "), std::string::npos);
  auto dir = home.data_dir() / "tool_outputs";
  ASSERT_TRUE(fs::exists(dir));
  EXPECT_EQ(fs::file_size(fs::directory_iterator(dir)->path()), 2097152u);
}

// A spilled output is the user's alone, and keeps none of the values the caller's
// SpillMask names (the secrets of a flow step) in clear; outside the scope nothing is masked.
TEST_F(ToolTest, SpilledOutputIsPrivateAndMasksTheScopesSecrets) {
  const std::string secret = "tok-9c1d77e2";
  auto spilled = [](const std::string& out) {
    constexpr std::string_view kSaved = "saved to: ";
    auto at = out.find(kSaved);
    EXPECT_NE(at, std::string::npos);
    if (at == std::string::npos) return fs::path();
    at += kSaved.size();
    return fs::path(out.substr(at, out.find('\n', at) - at));
  };
  const std::string command = "echo " + secret + "; head -c 20000 /dev/zero | tr '\\0' 'z'";
  fs::path masked_file, plain_file;
  {
    SpillMask outer({"unrelated-value"});
    SpillMask mask({secret});
    auto r = run_shell_command(command);
    ASSERT_TRUE(r) << r.error();
    masked_file = spilled(*r);
  }
  auto again = run_shell_command(command);
  ASSERT_TRUE(again) << again.error();
  plain_file = spilled(*again);
  EXPECT_EQ(get(masked_file.string()).substr(0, 15), "\u2022\u2022\u2022\u2022\nzz");
  EXPECT_EQ(get(plain_file.string()).substr(0, secret.size() + 1), secret + "\n");
  for (const auto& f : {masked_file, plain_file})
    EXPECT_EQ(fs::status(f).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write) << f;
}

TEST_F(ToolTest, PassingUnittestRunShowsItsReport) {
  if (!on_search_path("python3")) GTEST_SKIP() << "no python3";
  put(wsdir.path() / "test_sum.py",
      "import unittest\n\nclass T(unittest.TestCase):\n    def test_sum(self):\n        "
      "self.assertEqual(1 + 1, 2)\n");
  std::string r = ok("run_shell", {{"command", "python3 -m unittest test_sum"}});
  EXPECT_NE(r.find("Ran 1 test"), std::string::npos) << r;
  EXPECT_NE(r.find("OK"), std::string::npos) << r;
}

TEST_F(ToolTest, LongFailureOutputIsCappedAndSpilled) {
  // Far past the runner's 2 MiB cap, on stderr, with a failing exit: the model gets the
  // head and the spill note, the file holds what the runner kept.
  std::string e = err("run_shell", {{"command", "head -c 8388608 /dev/zero | tr '\\0' 'e' >&2; exit 1"}});
  EXPECT_LT(e.size(), 12000u + 300u);
  EXPECT_TRUE(e.starts_with(std::string(100, 'e'))) << e.substr(0, 100);
  auto note = e.find("\n\n[Full output (2097152 chars) saved to: ");
  ASSERT_NE(note, std::string::npos) << e.substr(e.size() - 300);
  auto dir = home.data_dir() / "tool_outputs";
  ASSERT_TRUE(fs::exists(dir));
  EXPECT_EQ(fs::file_size(fs::directory_iterator(dir)->path()), 2097152u);
  // Stdout of a failure when stderr is empty follows the same rule; short texts stay whole.
  e = err("run_shell", {{"command", "head -c 20000 /dev/zero | tr '\\0' 'o'; exit 2"}});
  EXPECT_NE(e.find("[Full output (20000 chars) saved to: "), std::string::npos);
  EXPECT_EQ(err("run_shell", {{"command", "echo short >&2; exit 1"}}), "short\n");
}

TEST(ShellRunner, TimeLimitKillsTheTreeAndShowsPartialOutput) {
  ToolLimits limits;
  limits.shell = std::chrono::seconds(1);
  varnel::testing::TempDir d;
  auto pidfile = (d.path() / "child.pid").string();
  // A grandchild that leaves the process group must die with the call as well.
  auto r = run_shell_command("echo partial; setsid sleep 60 & echo $! > " + pidfile + "; sleep 60", limits);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "Command timed out after 1s and was killed (process group terminated). Partial output:\npartial\n");
  pid_t child = std::stoi(get(pidfile));
  for (int i = 0; i < 100 && ::kill(child, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_NE(::kill(child, 0), 0) << "grandchild still running";
}

TEST(ShellRunner, CancellationStopsTheCommand) {
  platform::CancelToken token;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    token.cancel();
  });
  platform::CurrentTokenGuard guard(token);
  auto r = run_shell_command("sleep 60");
  stopper.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Task join error: CANCELLED");
}

TEST(ShellRunner, BackgroundedChildHoldingThePipeDoesNotHoldTheCall) {
  // The shell exits at once; its background child keeps stdout open for a minute.
  auto started = std::chrono::steady_clock::now();
  auto r = run_shell_command("echo first; sleep 60 &");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "first\n");
}

}  // namespace
}  // namespace varnel::tools::test
