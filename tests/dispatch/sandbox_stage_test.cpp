#include <gtest/gtest.h>

#include <fstream>

#include "platform/process.hpp"
#include "round_fixture.hpp"
#include "sandbox/sandbox_branch.hpp"

namespace varnel::dispatch::testing {
namespace {

namespace fs = std::filesystem;

// An id without a result gives "(none)", so a failed comparison shows readable text; if an id came
// twice, the first result would be returned.
std::string content(const ToolRoundOutcome& o, const std::string& id) {
  for (const auto& m : o.results)
    if (m.call_id == id) return m.text;
  return "(none)";
}

class SandboxRound : public RoundTest {
 public:
  SandboxRound() {
    ctx.goal = "Fix the parser bug";
    // Writes a real file under the workspace, since git and the project check must find the change
    // on disk. The parent folders are made first because paths such as src/app.py name folders
    // that do not exist yet.
    tools->add("write_file", [this](const json& a, const auto&) -> Result<std::string> {
      auto p = workspace / a["path"].get<std::string>();
      fs::create_directories(p.parent_path());
      std::ofstream(p) << a["content"].get<std::string>();
      return "Wrote " + a["path"].get<std::string>();
    });
    tools->add("run_shell", [](const json& a, const auto&) -> Result<std::string> {
      // No shell is started: the command text "false" gives the failing result and every other
      // command gives "ran".
      if (a["command"] == "false") return fail("exit status 1");
      return "ran";
    });
  }
  // Runs git inside the workspace and drops trailing newlines, so a branch name can be compared as
  // it is. A failed command is recorded as a test failure but does not stop the test, and the
  // caller still gets a string, empty if the process could not be run.
  std::string git(std::vector<std::string> args) {
    args.insert(args.begin(), "git");
    auto cmd = platform::Command::program(std::move(args));
    cmd.cwd = workspace;
    auto r = platform::run_process(cmd);
    EXPECT_TRUE(r && r->success()) << (r ? r->stderr_text : r.error());
    auto s = r ? r->stdout_text : "";
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  // Leaves one commit on the starting branch, so there is something to branch from and merge into.
  // The identity is set in the repository itself because git commit refuses to work without one
  // and the machine may have none.
  void init_repo() {
    git({"init", "-q"});
    git({"config", "user.name", "Test Person"});
    git({"config", "user.email", "test@example.invalid"});
    std::ofstream(workspace / "README.md") << "hi\n";
    git({"add", "-A"});
    git({"commit", "-q", "-m", "first"});
  }
  json write(const std::string& id, const std::string& path, const std::string& text) {
    return call(id, "write_file", json{{"path", path}, {"content", text}});
  }
  // Looks through the messages stored so far in the test, not just those of the last round, so a
  // match may come from an earlier run.
  bool has_system(const std::string& prefix) {
    for (const auto& [role, text] : messages())
      if (role == "system" && text.starts_with(prefix)) return true;
    return false;
  }
};

TEST_F(SandboxRound, EditsGoToTheSandboxWhichIsMergedAfterAPassingCheck) {
  init_repo();
  // The starting branch is read, not assumed, because its name depends on the git configuration of
  // the machine.
  const auto original = git({"symbolic-ref", "--short", "HEAD"});
  auto first = run({write("w1", "src/app.py", "def f():\n    return 1\n")});
  EXPECT_EQ(content(first, "w1"), "Wrote src/app.py");
  EXPECT_EQ(git({"symbolic-ref", "--short", "HEAD"}), "sandbox/t1");

  auto done = run({call("c1", "task_complete", json{{"summary", "fixed"}})});
  EXPECT_TRUE(done.completed);
  EXPECT_EQ(done.stop_code, RoundStop::VerifyAccepted);
  EXPECT_TRUE(has_system("✅ Sandbox verification passed. Changes merged to main branch."));
  // A merge has three traces: HEAD is back on the starting branch, its newest commit is the merge,
  // and the state file is gone.
  EXPECT_EQ(git({"symbolic-ref", "--short", "HEAD"}), original);
  EXPECT_EQ(git({"log", "-1", "--format=%s"}), "Merge verified sandbox branch: sandbox/t1");
  EXPECT_FALSE(fs::exists(sandbox::sandbox_state_path(ctx.workspace)));
}

TEST_F(SandboxRound, FailingBuildWithdrawsTheCompletionThenAcceptsWithAWarning) {
  init_repo();
  // The node is stored as completed before the round, so the active status read afterwards shows
  // that the failed check reopened it.
  exec(
      "INSERT INTO task_nodes (id, task_id, label, node_type, status, sequence) VALUES "
      "('n1', 't1', 'Parser', 'task', 'completed', 1)");
  // The text is not valid Python. The write itself still succeeds, and the check's report is
  // appended to its result.
  auto edit = run({write("w1", "parser.py", "def (:\n")});
  EXPECT_TRUE(content(edit, "w1").starts_with("Wrote parser.py\n\n⚠️ PROJECT CHECK FAILED after write_file:\n"))
      << content(edit, "w1");

  auto first = run({call("n", "complete_node", json{{"node_id", "n1"}}), call("c1", "task_complete", json::object())});
  EXPECT_FALSE(first.completed);
  EXPECT_EQ(first.stop_code, RoundStop::VerifyFailed);
  const auto first_messages = messages_of(first);
  ASSERT_FALSE(first_messages.empty());
  const auto& last = first_messages.back();
  EXPECT_EQ(last["role"], "user");
  EXPECT_TRUE(
      last["content"].get<std::string>().starts_with("🚨 Sandbox build/test failed:\nPython compilation failed:"));
  EXPECT_TRUE(has_system("⚠️ Sandbox verification failed (attempt 1): compilation/test error found."));
  auto status = text("SELECT status FROM task_nodes WHERE id = 'n1'");
  EXPECT_EQ(status, "active");

  // Nothing was repaired in between, so the same error is met a second time. This attempt accepts
  // the completion with a warning instead of withdrawing it again.
  auto second = run({call("c2", "task_complete", json::object())});
  EXPECT_TRUE(second.completed);
  EXPECT_EQ(second.stop_code, RoundStop::VerifyAccepted);
  EXPECT_TRUE(messages_of(second).back()["content"].get<std::string>().starts_with(
      "⚠️ Sandbox build/test still failing after 2 attempts. Accepting completion with this warning."));
  // Acceptance with a warning does not merge: the work stays on sandbox/t1 and the state file is
  // kept.
  EXPECT_EQ(git({"symbolic-ref", "--short", "HEAD"}), "sandbox/t1");
  EXPECT_TRUE(fs::exists(sandbox::sandbox_state_path(ctx.workspace)));
}

TEST_F(SandboxRound, PreparationFailureIsReportedAndTheTurnGoesOn) {
  init_repo();
  // With a detached HEAD there is no current branch to return to, so preparation fails, yet the
  // write still has to reach the workspace.
  git({"checkout", "-q", "--detach"});
  auto out = run({write("w1", "notes.md", "n")});
  EXPECT_EQ(content(out, "w1"), "Wrote notes.md");
  EXPECT_TRUE(has_system("⚠️ Sandbox preparation failed: The workspace is on a detached HEAD"));
  // Ask mode never prepares.
  git({"checkout", "-q", "-"});
  // Set only after HEAD is back on a branch, so the absent state file is due to ask mode and not
  // to the detached HEAD.
  ctx.ask_mode = true;
  run({write("w2", "x.md", "x")});
  EXPECT_FALSE(fs::exists(sandbox::sandbox_state_path(ctx.workspace)));
}

TEST_F(SandboxRound, SeatbeltReportFollowsShellResultsWhenSwitchedOn) {
  // Baseline before any config is written: the result is the tool's bare text.
  auto plain = run({call("s0", "run_shell", json{{"command", "cargo build"}})});
  EXPECT_EQ(content(plain, "s0"), "ran");
  write_config(R"({"features":{"seatbelt_shadow":true}})");
  auto on = run(
      {call("s1", "run_shell", json{{"command", "cargo build"}}), call("s2", "run_shell", json{{"command", "false"}})});
  EXPECT_EQ(content(on, "s1"),
            "ran\n\n[SEATBELT_SHADOW]\nprofile: offline_build\nenforceable: true\ncapabilities: offline_build, "
            "cache_write\nreasons: offline_build ← compile / test toolchain; cache_write ← toolchain caches");
  // A failed command gets the report too, placed after its error text.
  EXPECT_TRUE(content(on, "s2").starts_with("Error: exit status 1\n\n[SEATBELT_SHADOW]\nprofile: readonly\n"));
  write_config(R"({"features":{"seatbelt_shell_enforce":true}})");
  EXPECT_NE(content(run({call("s3", "run_shell", json{{"command", "ls"}})}), "s3").find("[SEATBELT_SHADOW]"),
            std::string::npos);
}

TEST_F(SandboxRound, AgentsRulesNoteBeforeAndAfterAMutation) {
  ctx.goal = "Write the notes";
  std::ofstream(workspace / "AGENTS.md") << "Keep notes short.";
  auto off = run({write("w0", "docs/a.md", "a")});
  EXPECT_EQ(content(off, "w0").find("AGENTS.md applicable"), std::string::npos);

  write_config(R"({"features":{"agents_hierarchy_v2":true}})");
  auto on = run({write("w1", "docs/b.md", "b")});
  // The heading names the target by its file name, b.md, without its folder, while the rules file
  // is shown by its path from the workspace.
  const std::string rules =
      "[AGENTS.md applicable to b.md]\nNearer overrides win. Priority still: platform safety > user request > these "
      "rules > soul > MEMORY.\n\n── ./AGENTS.md ──\nKeep notes short.";
  EXPECT_EQ(content(on, "w1"), "Wrote docs/b.md\n\n" + rules);
  EXPECT_TRUE(has_system("📋 AGENTS.md for mutation target(s):\n" + rules));

  // Adding the same name again takes the place of the constructor's handler, so the next write
  // fails.
  tools->add("write_file", [](const json&, const auto&) -> Result<std::string> { return fail("disk full"); });
  auto failed = run({write("w2", "docs/c.md", "c")});
  EXPECT_TRUE(content(failed, "w2").starts_with("Error: disk full"));
  // The note is added to the result only when the write succeeds, but the system message appears
  // even for a failed one.
  EXPECT_EQ(content(failed, "w2").find("AGENTS.md applicable"), std::string::npos);
  EXPECT_TRUE(has_system("📋 AGENTS.md for mutation target(s):\n[AGENTS.md applicable to c.md]"));
}

}  // namespace
}  // namespace varnel::dispatch::testing
