/*
 * Drives the sandbox's whole life cycle through real git in the fixture's workspace and checks the
 * commits, branches and files it leaves. prepare_sandbox commits pending work, cuts a branch and
 * writes the state file; sandbox_checkpoint adds commits and records their hashes there;
 * merge_sandbox reads the same file to find its way back to the original branch. That file is the
 * link between the calls, so the tests also feed them a missing, truncated or rewritten one. The
 * later cases check that the workspace's own configuration cannot steer the sandbox, and that the
 * application's files stay out of the history.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "sandbox/sandbox_branch.hpp"
#include "sandbox/verification.hpp"
#include "sandbox/workspace_lock.hpp"
#include "sandbox_fixture.hpp"
#include "support/wait.hpp"

namespace varnel::sandbox {
namespace {

namespace fs = std::filesystem;
using testfx::read_file;
using testfx::write_file;

// The encoding is compared byte for byte, so key order and the lack of spaces are fixed. Decoding
// is looser: keys may come in another order, an unknown one is skipped, and absent checkpoints
// mean an empty list.
TEST(SandboxState, EncodesOneLineAndDecodesStrictly) {
  EXPECT_EQ(encode_sandbox_state({"main", "sandbox/t", 0, {}}),
            R"({"original_branch":"main","sandbox_branch":"sandbox/t","consecutive_failures":0,"checkpoints":[]})");
  auto ok =
      decode_sandbox_state(R"({"sandbox_branch":"s","x":1,"original_branch":"o","consecutive_failures":4294967295})");
  ASSERT_TRUE(ok) << ok.error();
  // 4294967295 is the largest 32-bit unsigned value. The list below holds the next number up,
  // which has to be refused, since wrapping would turn it into a count of 0.
  EXPECT_EQ(*ok, (SandboxState{"o", "s", 4294967295u, {}}));
  // One rule is broken per entry: a repeated key, a missing branch, a count too large, negative or
  // fractional, a branch or checkpoint that is no string, an array at the top, and a cut-off
  // object.
  const char* bad[] = {
      R"({"original_branch":"o","original_branch":"p","sandbox_branch":"s","consecutive_failures":0})",
      R"({"sandbox_branch":"s","consecutive_failures":0})",
      R"({"original_branch":"o","sandbox_branch":"s","consecutive_failures":4294967296})",
      R"({"original_branch":"o","sandbox_branch":"s","consecutive_failures":-1})",
      R"({"original_branch":"o","sandbox_branch":"s","consecutive_failures":1.5})",
      R"({"original_branch":"o","sandbox_branch":1,"consecutive_failures":0})",
      R"({"original_branch":"o","sandbox_branch":"s","consecutive_failures":0,"checkpoints":[1]})",
      R"(["o","s",0])",
      "{",
  };
  for (const char* text : bad) EXPECT_FALSE(decode_sandbox_state(text)) << text;
  // Slashes in the task id become dashes, so the branch sits directly below sandbox/. Git cannot
  // hold both a branch sandbox/a and one named sandbox/a/b.
  EXPECT_EQ(sandbox_branch_name("a/b/c"), "sandbox/a-b-c");
  EXPECT_EQ(sandbox_branch_name("plain"), "sandbox/plain");
}

class SandboxBranch : public testfx::SandboxFixture {};

TEST_F(SandboxBranch, PrepareEditCheckpointVerifyMerge) {
  init_repo();
  const auto original = branch();
  // Left uncommitted on purpose, so that prepare_sandbox has pending work to put into a commit.
  write_file(ws() / "wip.txt", "work in progress\n");

  auto b = prepare_sandbox(w(), "task/1");
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(*b, "sandbox/task-1");
  EXPECT_EQ(branch(), "sandbox/task-1");
  // The log is read on the original branch, not on HEAD: the user's pending work is committed
  // there first, and the sandbox branch starts from that commit.
  EXPECT_EQ(git({"log", "-1", "--format=%s", original}), "Pre-sandbox checkpoint");
  EXPECT_EQ(read_file(sandbox_state_path(w())), encode_sandbox_state({original, "sandbox/task-1", 0, {}}));
  // Git reads info/exclude but does not version it, so the data folder is ignored without touching
  // a .gitignore of the user's.
  EXPECT_NE(read_file(ws() / ".git/info/exclude").find("/.varnel/"), std::string::npos);
  // Already on a sandbox branch: nothing changes.
  auto again = prepare_sandbox(w(), "other");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, "sandbox/task-1");
  EXPECT_FALSE(has_branch("sandbox/other"));

  write_file(ws() / "app.py", "def f():\n    return 1\n");
  auto h1 = sandbox_checkpoint(w(), "task/1", "first");
  auto h2 = sandbox_checkpoint(w(), "task/1", "nothing changed");
  ASSERT_TRUE(h1 && h2);
  // The second checkpoint has no change to record and still gives a new hash, so a commit is made
  // even for an unchanged tree. The state then lists both, oldest first.
  EXPECT_NE(*h1, *h2);
  // The message keeps the task id as given, task/1, while the branch name uses task-1.
  EXPECT_EQ(git({"log", "-1", "--format=%s", *h1}), "Sandbox checkpoint (Task task/1): first");
  auto state = read_sandbox_state(w());
  ASSERT_TRUE(state);
  EXPECT_EQ(state->checkpoints, (std::vector<std::string>{*h1, *h2}));

  // Two calls in a row give 1 and then 2, so repeating the call is not neutral: it advances a
  // count that outlives the call.
  EXPECT_EQ(save_sandbox_state(w()), 1u);
  EXPECT_EQ(save_sandbox_state(w()), 2u);
  auto v = verify_sandbox(w());
  EXPECT_TRUE(v.passed) << v.text;

  // No checkpoint follows this write. The merge has to commit the file itself before it leaves the
  // branch, or late.txt would be missing from the merged history and the status below would not be
  // empty.
  write_file(ws() / "late.txt", "after the last checkpoint\n");
  auto merged = merge_sandbox(w());
  ASSERT_TRUE(merged) << merged.error();
  EXPECT_EQ(branch(), original);
  EXPECT_EQ(git({"log", "-1", "--format=%s"}), "Merge verified sandbox branch: sandbox/task-1");
  // The original branch has not moved since the sandbox branch was cut, so git could fast-forward.
  // A space between the hashes of %P shows that a merge commit was made instead.
  EXPECT_EQ(git({"log", "-1", "--format=%P"}).find(' ') != std::string::npos, true);  // two parents
  EXPECT_TRUE(fs::exists(ws() / "late.txt"));
  EXPECT_EQ(git({"status", "--porcelain"}), "");
  EXPECT_FALSE(has_branch("sandbox/task-1"));
  EXPECT_FALSE(fs::exists(sandbox_state_path(w())));
  // The workspace's own data never entered the history.
  EXPECT_EQ(git({"log", "--all", "--format=", "--name-only", "--", ".varnel"}), "");
}

TEST_F(SandboxBranch, ConflictAbortsKeepsBranchAndStateThenNextPrepareKeepsTheCommits) {
  init_repo();
  const auto original = branch();
  ASSERT_TRUE(prepare_sandbox(w(), "t1"));
  write_file(ws() / "README.md", "sandbox edit\n");
  auto cp = sandbox_checkpoint(w(), "t1", "edit");
  ASSERT_TRUE(cp);
  // The same line is changed on both sides of one base commit, which makes the conflict certain.
  // The workspace then goes back to the sandbox branch, where a merge normally starts.
  git({"checkout", "-q", original});
  write_file(ws() / "README.md", "user edit\n");
  commit_all("user");
  git({"checkout", "-q", "sandbox/t1"});

  auto merged = merge_sandbox(w());
  ASSERT_FALSE(merged);
  EXPECT_EQ(merged.error(), "Git merge failed. Merge aborted.");
  EXPECT_EQ(branch(), original);
  EXPECT_TRUE(has_branch("sandbox/t1"));
  EXPECT_TRUE(fs::exists(sandbox_state_path(w())));
  // MERGE_HEAD exists only while a merge is unfinished. Its absence, with the user's text back in
  // README.md, shows that the abort went through.
  EXPECT_FALSE(fs::exists(ws() / ".git/MERGE_HEAD"));
  EXPECT_EQ(read_file(ws() / "README.md"), "user edit\n");

  // The unmerged branch is set aside under a new name, never deleted.
  auto b = prepare_sandbox(w(), "t1");
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(branch(), "sandbox/t1");
  ASSERT_TRUE(has_branch("sandbox/t1-kept-1"));
  // The kept branch ends exactly at the checkpoint, so no commit was lost, and the failed merge
  // added none to a tree that had nothing pending.
  EXPECT_EQ(git({"rev-parse", "sandbox/t1-kept-1"}), *cp);
  EXPECT_EQ(read_sandbox_state(w())->consecutive_failures, 0u);
}

// A leftover branch whose commits the original already contains holds nothing worth keeping, so it
// is replaced without a kept copy, unlike the unmerged one in the test before.
TEST_F(SandboxBranch, MergedStaleBranchIsCutAfresh) {
  init_repo();
  git({"branch", "sandbox/t2"});
  write_file(ws() / "new.txt", "x\n");
  auto b = prepare_sandbox(w(), "t2");
  ASSERT_TRUE(b) << b.error();
  EXPECT_FALSE(has_branch("sandbox/t2-kept-1"));
  // Preparing commits new.txt to the original branch first. Reusing the old sandbox/t2 would leave
  // HEAD one commit behind, so equal hashes prove that the branch was cut again.
  EXPECT_EQ(git({"rev-parse", "HEAD"}), git({"rev-parse", read_sandbox_state(w())->original_branch}));
}

// A detached HEAD offers no branch to merge back into, so preparation stops before it creates a
// branch or a state file.
TEST_F(SandboxBranch, DetachedHeadIsRefused) {
  init_repo();
  git({"checkout", "-q", "--detach"});
  auto b = prepare_sandbox(w(), "t3");
  ASSERT_FALSE(b);
  EXPECT_NE(b.error().find("detached HEAD"), std::string::npos);
  EXPECT_FALSE(has_branch("sandbox/t3"));
  EXPECT_FALSE(fs::exists(sandbox_state_path(w())));

  // A state recorded on a detached HEAD (by an older build) is not merged into it.
  write_file(sandbox_state_path(w()), encode_sandbox_state({"HEAD", "sandbox/t3", 0, {}}));
  // Git prints the word HEAD in place of a branch name when detached. A merge made there would
  // belong to no branch, so this state is refused as well.
  auto m = merge_sandbox(w());
  ASSERT_FALSE(m);
  EXPECT_NE(m.error().find("detached HEAD"), std::string::npos);
}

TEST_F(SandboxBranch, RepositoryWithoutIdentityCommitsAsTheSandbox) {
  init_repo(false);
  // Checks the precondition: git config exits with an error for an unset key. If the machine
  // supplied a name, the assertions below would not exercise the fallback.
  ASSERT_NE(run_git(ws(), {"config", "user.name"}).status.code, 0);
  write_file(ws() / "wip.txt", "x\n");
  ASSERT_TRUE(prepare_sandbox(w(), "t4"));
  EXPECT_EQ(git({"log", "-1", "--format=%an <%ae>", "HEAD"}), "Varnel Sandbox <sandbox@varnel.invalid>");
  write_file(ws() / "a.txt", "a\n");
  auto cp = sandbox_checkpoint(w(), "t4", "edit");
  ASSERT_TRUE(cp) << cp.error();
  EXPECT_EQ(git({"log", "-1", "--format=%an", *cp}), "Varnel Sandbox");
  auto m = merge_sandbox(w());
  ASSERT_TRUE(m) << m.error();
  // %cn is the committer of the merge commit, so the fallback identity has to reach the merge
  // command too, not only the checkpoints.
  EXPECT_EQ(git({"log", "-1", "--format=%s %cn"}), "Merge verified sandbox branch: sandbox/t4 Varnel Sandbox");
}

// Each key of the identity is read as `git config --get` gives it: its last value, a
// blank one counting as none.
TEST_F(SandboxBranch, FallbackIdentityFillsOnlyTheMissingKeys) {
  init_repo(false);
  // The result is a list of -c options for the git command line. Such options override the
  // configuration, so passing a key the user has set would replace the user's own value.
  const std::vector<std::string> name = {"-c", "user.name=Varnel Sandbox"};
  const std::vector<std::string> email = {"-c", "user.email=sandbox@varnel.invalid"};
  auto both = name;
  both.insert(both.end(), email.begin(), email.end());
  struct Case {
    std::vector<std::vector<std::string>> config;  // `git config` calls before the read
    std::vector<std::string> expected;
  };
  // The pair with --add differs only in order: Ann followed by a blank needs the fallback name, a
  // blank followed by Ann does not. The last row guards against taking user.names for user.name by
  // its prefix.
  const std::vector<Case> cases = {
      {{}, both},
      {{{"user.name", "Ann"}}, email},
      {{{"user.email", "ann@example.invalid"}}, name},
      {{{"user.name", "Ann"}, {"user.email", "ann@example.invalid"}}, {}},
      {{{"user.name", "  "}, {"user.email", "ann@example.invalid"}}, name},
      {{{"user.name", "Ann"}, {"--add", "user.name", ""}, {"user.email", "a@example.invalid"}}, name},
      {{{"user.name", ""}, {"--add", "user.name", "Ann"}, {"user.email", "a@example.invalid"}}, {}},
      {{{"user.names", "Ann"}, {"user.email", "a@example.invalid"}}, name},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Each case starts without either key. --unset-all is needed because the --add rows leave two
    // values, which a plain --unset refuses; its failure on an absent key is expected and ignored.
    for (auto key : {"user.name", "user.email", "user.names"}) (void)run_git(ws(), {"config", "--unset-all", key});
    // Copied rather than referenced, because the subcommand is inserted in front and the table is
    // const.
    for (auto args : cases[i].config) {
      args.insert(args.begin(), "config");
      ASSERT_EQ(run_git(ws(), args).status.code, 0) << i;
    }
    EXPECT_EQ(fallback_identity(w()), cases[i].expected) << "case " << i;
  }
  // An identity the environment gives whole needs none; one blank key leaves it to the config.
  for (auto key : {"user.name", "user.email"}) (void)run_git(ws(), {"config", "--unset-all", key});
  testing::ScopedEnv env;
  for (const char* k : {"GIT_AUTHOR_NAME", "GIT_AUTHOR_EMAIL", "GIT_COMMITTER_NAME", "GIT_COMMITTER_EMAIL"})
    env.set(k, "Ann");
  EXPECT_EQ(fallback_identity(w()), std::vector<std::string>{});
  env.set("GIT_COMMITTER_EMAIL", " ");
  // Only one of the four variables is blank, yet both options come back: an incomplete environment
  // is passed over as a whole, and the configuration was emptied above.
  EXPECT_EQ(fallback_identity(w()), both);
}

TEST_F(SandboxBranch, FolderWithoutRepository) {
  write_file(ws() / "notes.txt", "n\n");
  auto b = prepare_sandbox(w(), "t5");
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(branch(), "sandbox/t5");
  // No commit limit is given, so the log prints the subject of every commit on the branch.
  // Equality means that there is exactly one.
  EXPECT_EQ(git({"log", "--format=%s", read_sandbox_state(w())->original_branch}), "Initial commit (Varnel Sandbox)");
  // A repository created here has the identity in its configuration, while an existing one gets it
  // through options on single commands.
  EXPECT_EQ(git({"config", "user.name"}), "Varnel Sandbox");

  // With no file to commit, the new repository's HEAD names a branch that has no commit yet, and
  // looking up the branch name fails. The .git folder made on the way is not rolled back.
  testing::TempDir empty;
  auto e = prepare_sandbox(empty.path().string(), "t5");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), "Failed to get current branch name");
  EXPECT_TRUE(fs::exists(empty.path() / ".git"));
}

TEST_F(SandboxBranch, OperationsWithoutOrWithBrokenState) {
  init_repo();
  EXPECT_EQ(sandbox_checkpoint(w(), "t", "d").error(), "No sandbox state found to checkpoint");
  EXPECT_EQ(merge_sandbox(w()).error(), "No sandbox state found to merge");
  // 0 stands for no usable state, and no file is created. The broken file below gives 0 too, so
  // the result does not tell the two apart.
  EXPECT_EQ(save_sandbox_state(w()), 0u);
  EXPECT_FALSE(fs::exists(sandbox_state_path(w())));
  write_file(sandbox_state_path(w()), "{\"original_branch\":");
  EXPECT_TRUE(sandbox_checkpoint(w(), "t", "d").error().starts_with("Failed to parse sandbox state JSON: "));
  EXPECT_TRUE(merge_sandbox(w()).error().starts_with("Failed to parse sandbox state JSON: "));
  EXPECT_EQ(save_sandbox_state(w()), 0u);
}

TEST_F(SandboxBranch, GitPastItsTimeLimitIsReportedNotAwaited) {
  fs::create_directories(ws() / ".git");
  // The runner's options come before the subcommand.
  write_file(bin() / "git",
             "#!/bin/sh\nfor a; do [ \"$a\" = --version ] && { echo git version 0; exit 0; }; done\nexec sleep 60\n");
  fs::permissions(bin() / "git", fs::perms::owner_all);
  SandboxOptions o;
  o.git_limit = std::chrono::seconds(1);
  auto b = prepare_sandbox(w(), "t", o);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error(), "Failed to run git rev-parse: timed out after 1 seconds");
  fs::remove(bin() / "git");
  env_.set("PATH", bin().string());
  EXPECT_EQ(prepare_sandbox(w(), "t").error(), "Git is not installed or not in PATH");
}

}  // namespace
}  // namespace varnel::sandbox

namespace varnel::sandbox {
namespace {

TEST_F(SandboxBranch, OperationsOnOneWorkspaceWaitForEachOther) {
  init_repo();
  // The lock is taken under another spelling of the same folder. The queue length read through w()
  // counts this holder, so both spellings must lead to one lock.
  auto held = workspace_command_locks().acquire(w() + "/.");
  // Starts as a failure, so a thread that never ran cannot pass for a success.
  Result<std::string> got = fail("not run");
  std::thread t([&] { got = prepare_sandbox(w(), "t6"); });
  // 2 is the holder plus one waiter. Waiting for it ensures that the next check runs while the
  // thread is queued, not before it has started.
  ASSERT_TRUE(varnel::testing::eventually([&] { return workspace_command_locks().queued(w()) == 2; }));
  EXPECT_NE(branch(), "sandbox/t6");
  // Must come before the join: the thread is waiting for this lock and would never finish.
  held.release();
  t.join();
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(branch(), "sandbox/t6");
}

}  // namespace
}  // namespace varnel::sandbox

namespace varnel::sandbox {
namespace {

namespace fs = std::filesystem;
using testfx::read_file;
using testfx::write_file;

// Adds a file outside the workspace that must stay untouched, and a view of the history across all
// branches.
class SandboxSafety : public testfx::SandboxFixture {
 protected:
  fs::path victim() const { return root_.path() / "victim.txt"; }
  // The log of every commit on every branch, with the names of the files each touched.
  std::string history() const { return git({"log", "--all", "--format=%s", "--name-only"}); }
};

// A state file the model rewrote: names that would reach git as options or shorthands.
TEST_F(SandboxSafety, BranchNamesFromTheStateFileNeverReachGitAsOptions) {
  // The first two would make git write to a file, @{-1} means the branch checked out before, a..b
  // is a range, and the empty string names nothing.
  const std::string hostile[] = {"--output=" + victim().string(), "-o" + victim().string(), "@{-1}", "a..b", ""};
  for (const auto& name : hostile) {
    SCOPED_TRACE(name);
    for (bool as_original : {true, false}) {
      if (as_original && name.empty()) continue;  // read as a detached HEAD, refused as such
      // Rebuilt for each name and role, because the previous round ends on a sandbox branch with
      // its state file still in place.
      fs::remove_all(ws());
      fs::create_directories(ws());
      init_repo();
      const auto original = branch();
      ASSERT_TRUE(prepare_sandbox(w(), "t1"));
      write_file(ws() / "app.py", "x = 1\n");
      write_file(victim(), "keep me\n");
      // Only one of the two names is bad at a time, for example a..b with sandbox/t1, so the error
      // shows that each field is checked by itself.
      SandboxState s{as_original ? name : original, as_original ? "sandbox/t1" : name, 0, {}};
      write_file(sandbox_state_path(w()), encode_sandbox_state(s));

      // The verification compares with the named branch only when git accepts the name.
      auto v = verify_sandbox(w());
      EXPECT_TRUE(v.passed) << v.text;
      auto merged = merge_sandbox(w());
      ASSERT_FALSE(merged);
      EXPECT_EQ(merged.error(), fmt::format("The sandbox state names an invalid branch '{}'", name));
      EXPECT_EQ(read_file(victim()), "keep me\n");
      // The refusal comes before any checkout, and the branch and state file stay as they were.
      EXPECT_EQ(branch(), "sandbox/t1");
      EXPECT_TRUE(fs::exists(sandbox_state_path(w())));
    }
  }
  // An ordinary name with a slash and a dash passes, so the check does not simply refuse
  // everything.
  EXPECT_TRUE(check_state_branch(w(), "feature/x-1"));
}

// A model that can write .git/config and .git/hooks makes every git command of the sandbox
// run its program, unless the sandbox turns both off.
TEST_F(SandboxSafety, WorkspaceFsmonitorAndHooksNeverRun) {
  init_repo();
  const auto marker = root_.path() / "ran";
  {
    // Opened for appending to keep what init_repo wrote. Git runs the fsmonitor value as a
    // command; the closing false makes it report failure, so git scans the files itself and still
    // completes.
    std::ofstream cfg(ws() / ".git/config", std::ios::app);
    cfg << "[core]\n\tfsmonitor = \"echo fsmonitor >> '" << marker.string() << "'; false\"\n";
  }
  for (const char* hook :
       {"pre-commit", "commit-msg", "post-commit", "post-checkout", "post-merge", "pre-merge-commit"}) {
    write_file(ws() / ".git/hooks" / hook, "#!/bin/sh\necho " + std::string(hook) + " >> '" + marker.string() + "'\n");
    // Git skips a hook that is not executable, so without this the hooks would stay silent
    // whatever the sandbox did.
    fs::permissions(ws() / ".git/hooks" / hook, fs::perms::owner_all);
  }
  // The attack is real: a plain git status runs the configured program.
  (void)run_git(ws(), {"status", "--porcelain"});
  ASSERT_TRUE(fs::exists(marker));
  // From here to the last check only sandbox calls may run: a plain git status, as above, would
  // create the marker again.
  fs::remove(marker);

  write_file(ws() / "wip.txt", "x\n");
  ASSERT_TRUE(prepare_sandbox(w(), "t1"));
  write_file(ws() / "app.py", "x = 1\n");
  ASSERT_TRUE(sandbox_checkpoint(w(), "t1", "edit"));
  EXPECT_TRUE(verify_sandbox(w()).passed);
  auto merged = merge_sandbox(w());
  ASSERT_TRUE(merged) << merged.error();
  EXPECT_FALSE(fs::exists(marker)) << read_file(marker);
}

// What the application itself leaves in a workspace never enters a commit: the headless
// runner's files, and a temporary file of a writer killed mid-write.
TEST_F(SandboxSafety, ApplicationFilesAndStaleTempFilesStayOutOfEveryCommit) {
  init_repo();
  const std::string own[] = {"HEADLESS_META.json", "HEADLESS_TRANSCRIPT.md", "HEADLESS_RESULT.json"};
  for (const auto& f : own) write_file(ws() / f, "{}\n");
  write_file(ws() / "wip.txt", "x\n");
  ASSERT_TRUE(prepare_sandbox(w(), "t1"));
  // The whole output is compared, so wip.txt is the only file in the commit although the three
  // application files lay beside it.
  EXPECT_EQ(git({"show", "--format=%s", "--name-only", "HEAD"}), "Pre-sandbox checkpoint\n\nwip.txt");

  // A kill left the writer's temporary file beside its target: 4 MiB, another process's id.
  const auto stale = ws() / "f_x.txt.999999999-0123456789abcdef.varnel-tmp";
  // The number after the target's name is a process id. 999999999 is above the largest id Linux
  // gives out, 4194304, so no running process can own this file.
  write_file(stale, std::string(4u << 20, 'x'));
  // Carries the id of this test process, which is running, so the file counts as a write in
  // progress.
  const auto live = ws() / ("sub/g.txt." + std::to_string(::getpid()) + "-00000000aaaaaaaa.varnel-tmp");
  write_file(live, "in progress\n");
  write_file(ws() / "f_x.txt", "done\n");
  ASSERT_TRUE(sandbox_checkpoint(w(), "t1", "edit"));
  ASSERT_TRUE(merge_sandbox(w()));
  const auto log = history();
  // Shows that the checkpoint is in the log at all; without it the absence checks below would
  // prove nothing.
  EXPECT_NE(log.find("f_x.txt"), std::string::npos);
  EXPECT_EQ(log.find(".varnel-tmp"), std::string::npos) << log;
  for (const auto& f : own) EXPECT_EQ(log.find(f), std::string::npos) << log;

  // The next start removes the stale one and leaves a write that may be in progress.
  EXPECT_EQ(remove_stale_temp_files(w()), 1u);
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(live));
}

// The sweep of a workspace whose repository is being made walks the folder itself: it
// removes the stale files git would have listed there, and no other.
TEST_F(SandboxSafety, TheSweepByNameRemovesWhatGitWouldList) {
  const std::string stale = ".999999999-0123456789abcdef.varnel-tmp";
  const std::string live = "." + std::to_string(::getpid()) + "-00000000aaaaaaaa.varnel-tmp";
  write_file(ws() / "kept.txt", "x\n");
  write_file(ws() / ("a.txt" + stale), "old\n");
  write_file(ws() / ("deep/er/b.txt" + stale), "old\n");
  write_file(ws() / (".varnel/brain/task.md" + stale), "old\n");
  write_file(ws() / ("node_modules/c.txt" + stale), "old\n");
  write_file(ws() / ("sub/g.txt" + live), "in progress\n");
  write_file(ws() / ("nested/d.txt" + stale), "inside another repository\n");
  // Turns the folder into a repository of its own, whose contents git does not list for the outer
  // one.
  git({"init", "-q"}, ws() / "nested");
  write_file(root_.path() / ("outside/e.txt" + stale), "behind a link\n");
  // Git records a link to a folder as a link and does not enter it, so the sweep must not follow
  // it either.
  fs::create_directory_symlink(root_.path() / "outside", ws() / "linked");
  git({"init", "-q", "--template="});
  write_file(ws() / (".git/f.txt" + stale), "the repository's own\n");
  // Git's own list of untracked files matching the pattern is the yardstick for the sweep by name.
  const auto listed = git({"ls-files", "--others", "--ignored", "--exclude=*.varnel-tmp"});

  // The four are those at the top, in deep/er, in .varnel and in node_modules; being a hidden or
  // commonly ignored folder spares nothing.
  EXPECT_EQ(remove_stale_temp_files_by_name(w()), 4u);
  for (const auto* gone : {"a.txt", "deep/er/b.txt", ".varnel/brain/task.md", "node_modules/c.txt"}) {
    EXPECT_NE(listed.find(gone + stale), std::string::npos) << listed;
    EXPECT_FALSE(fs::exists(ws() / (gone + stale))) << gone;
  }
  // Git lists the live file too, so the name pattern alone does not decide: the process id in the
  // name is what keeps it.
  EXPECT_NE(listed.find("sub/g.txt" + live), std::string::npos) << listed;
  for (const auto& kept : {ws() / ("sub/g.txt" + live), ws() / ("nested/d.txt" + stale),
                           root_.path() / ("outside/e.txt" + stale), ws() / (".git/f.txt" + stale), ws() / "kept.txt"})
    EXPECT_TRUE(fs::exists(kept)) << kept;
  EXPECT_EQ(remove_stale_temp_files_by_name(w()), 0u);
}

// A repository made by an earlier build has only the data folder excluded; the rest is added once.
TEST_F(SandboxSafety, ExcludeFileGainsEachLineOnce) {
  init_repo();
  // The last line has no newline, so one must be added first, or the rules would run together as
  // *.log/HEADLESS_META.json. The user's .varnel already covers the data folder, so /.varnel/ is
  // not added.
  write_file(ws() / ".git/info/exclude", "# mine\n.varnel\n*.log");
  exclude_private_files(w());
  exclude_private_files(w());
  EXPECT_EQ(read_file(ws() / ".git/info/exclude"),
            "# mine\n.varnel\n*.log\n/HEADLESS_META.json\n/HEADLESS_TRANSCRIPT.md\n/HEADLESS_RESULT.json\n"
            "*.varnel-tmp\n");
}

// A file of the application's own lines alone, as a repository made here has, gains the rest.
TEST_F(SandboxSafety, AnExcludeFileOfOurLinesAloneGainsTheRest) {
  init_repo();
  // The lines already present keep their places, blank line included, and only the three missing
  // ones are appended, so the order may differ from that of a new file.
  write_file(ws() / ".git/info/exclude", "/.varnel/\n\n*.varnel-tmp\n");
  exclude_private_files(w());
  EXPECT_EQ(read_file(ws() / ".git/info/exclude"),
            "/.varnel/\n\n*.varnel-tmp\n/HEADLESS_META.json\n/HEADLESS_TRANSCRIPT.md\n/HEADLESS_RESULT.json\n");
}

// Where git names the exclude file elsewhere (a .git file, a linked worktree), the lines go
// into the repository's own folder; one whose info folder is a link to a folder outside gets
// nothing written there, and says so.
TEST_F(SandboxSafety, TheExcludeIsWrittenBeneathTheRepositorysFolderOnly) {
  const auto outside = root_.path() / "outside";
  const auto elsewhere = root_.path() / "elsewhere.git";
  const std::string lines =
      "/.varnel/\n/HEADLESS_META.json\n/HEADLESS_TRANSCRIPT.md\n/HEADLESS_RESULT.json\n*.varnel-tmp\n";
  // Moves the workspace's repository to `dir` and leaves a .git file naming it as `named`.
  auto move_repository = [&](const fs::path& dir, const std::string& named) {
    // The folder has to move away before a file can take the name .git. Git resolves a relative
    // gitdir path from the folder that holds this file.
    fs::rename(ws() / ".git", dir);
    write_file(ws() / ".git", "gitdir: " + named + "\n");
  };
  auto link_info = [](const fs::path& git_dir, const fs::path& to) {
    // Creating the link fails if info already exists, so the old folder goes first.
    fs::remove_all(git_dir / "info");
    fs::create_directory_symlink(to, git_dir / "info");
  };
  struct Case {
    const char* what;
    // Run inside the loop after the workspace has been rebuilt, not when the table is made.
    std::function<void()> plant;
    fs::path exclude;  // where the lines go; empty: nowhere
  };
  const Case cases[] = {
      {"a .git file naming a folder beside it, whose info is a link out",
       [&] {
         move_repository(ws() / ".realgit", ".realgit");
         link_info(ws() / ".realgit", outside);
       },
       {}},
      {"a .git file naming a repository elsewhere, whose info is a link out",
       [&] {
         move_repository(elsewhere, elsewhere.string());
         link_info(elsewhere, outside);
       },
       {}},
      {"a .git folder whose info is a link out", [&] { link_info(ws() / ".git", outside); }, {}},
      {"a .git file naming a folder beside it", [&] { move_repository(ws() / ".realgit", ".realgit"); },
       ws() / ".realgit/info/exclude"},
      {"a .git file naming a repository elsewhere", [&] { move_repository(elsewhere, elsewhere.string()); },
       elsewhere / "info/exclude"},
      {"a .git folder", [] {}, ws() / ".git/info/exclude"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(ws());
    // A repository left here by an earlier case would make the next rename onto this path fail.
    fs::remove_all(elsewhere);
    fs::remove_all(outside);
    fs::create_directories(ws());
    fs::create_directories(outside);
    write_file(outside / "keep.txt", "keep\n");
    init_repo();
    // Without the info folder, the code under test has to create both it and the file, and the
    // result can be compared with the exact lines, free of git's template text.
    fs::remove_all(ws() / ".git/info");
    c.plant();
    ::testing::internal::CaptureStderr();
    exclude_private_files(w());
    const auto said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(fs::exists(outside / "exclude"), false);
    EXPECT_EQ(read_file(outside / "keep.txt"), "keep\n");
    // Counting the entries also catches a file written under another name, such as a temporary one
    // left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
    // With the link leading outside, the lines have no place to go; the call must say so on
    // standard error, and the commit check below does not apply.
    if (c.exclude.empty()) {
      EXPECT_NE(said.find("Could not add the application's files to"), std::string::npos) << said;
      continue;
    }
    EXPECT_EQ(read_file(c.exclude), lines);
    // The sandbox works on as before, its own files kept out of the commits.
    write_file(ws() / "HEADLESS_META.json", "{}\n");
    ASSERT_TRUE(prepare_sandbox(w(), "t1"));
    // ls-files names tracked files only, so empty output shows that git really reads the exclude
    // file at the place where the lines were written.
    EXPECT_EQ(git({"ls-files", "HEADLESS_META.json"}), "");
  }
}

}  // namespace
}  // namespace varnel::sandbox
