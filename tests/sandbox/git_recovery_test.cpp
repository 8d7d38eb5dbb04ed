// What a killed git leaves in a repository: locks nobody holds are cleared (git works
// again), locks a live process holds stay, and a sandbox record of a branch never made is
// dropped, while one whose branch exists stays.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "sandbox/git_recovery.hpp"
#include "sandbox/sandbox_branch.hpp"
#include "sandbox_fixture.hpp"
#include "support/wait.hpp"

namespace varnel::sandbox {
namespace {

namespace fs = std::filesystem;
using testfx::write_file;

class GitRecovery : public testfx::SandboxFixture {
 protected:
  // A child that runs `program` with `args` in `cwd`; killed at the end of the test.
  pid_t spawn(const fs::path& program, std::vector<std::string> args, const fs::path& cwd) {
    pid_t pid = ::fork();
    if (pid == 0) {
      if (::chdir(cwd.c_str()) != 0) ::_exit(127);
      std::vector<char*> argv{const_cast<char*>(program.c_str())};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
    children_.push_back(pid);
    return pid;
  }
  void stop_children() {
    for (pid_t p : children_) {
      ::kill(p, SIGKILL);
      ::waitpid(p, nullptr, 0);
    }
    children_.clear();
  }
  ~GitRecovery() override { stop_children(); }
  std::vector<pid_t> children_;
};

TEST_F(GitRecovery, LocksNoLiveGitHoldsAreClearedAndGitWorksAgain) {
  init_repo();
  const fs::path locks[] = {ws() / ".git/index.lock", ws() / ".git/HEAD.lock", ws() / ".git/config.lock",
                            ws() / ".git/refs/heads/master.lock", ws() / ".git/refs/tags/vr-done-a.lock"};
  for (const auto& l : locks) write_file(l, "");
  EXPECT_FALSE(run_git(ws(), {"add", "-A"}).success());
  EXPECT_EQ(clear_stale_git_locks(w()), std::size(locks));
  for (const auto& l : locks) EXPECT_FALSE(fs::exists(l)) << l;
  write_file(ws() / "b.txt", "b\n");
  commit_all("b");
  EXPECT_EQ(clear_stale_git_locks(w()), 0u);
}

TEST_F(GitRecovery, ALockALiveProcessHoldsStays) {
  init_repo();
  const fs::path lock = ws() / ".git/index.lock";
  write_file(lock, "");
  const fs::path worktree = fs::canonical(ws());
  EXPECT_FALSE(git_lock_held(lock, worktree));
  // Open in a live process, wherever it runs.
  pid_t holder = spawn(
      "/bin/sh",
      {"-c", "exec 3>>'" + lock.string() + "'; echo > '" + (root_.path() / "open").string() + "'; exec sleep 30"}, "/");
  ASSERT_TRUE(varnel::testing::eventually([&] { return fs::exists(root_.path() / "open"); }));
  EXPECT_TRUE(git_lock_held(lock, worktree));
  ASSERT_EQ(children_, std::vector<pid_t>{holder});
  stop_children();
  EXPECT_FALSE(git_lock_held(lock, worktree));
  // A git at work in the workspace holds its locks while they are closed (between its writes).
  fs::copy_file("/bin/sleep", bin() / "git");
  spawn(bin() / "git", {"30"}, ws());
  ASSERT_TRUE(varnel::testing::eventually([&] { return git_lock_held(lock, worktree); }));
  // One elsewhere does not.
  stop_children();
  spawn(bin() / "git", {"30"}, root_.path());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(git_lock_held(lock, worktree));
  EXPECT_EQ(clear_stale_git_locks(w()), 1u);
}

TEST_F(GitRecovery, ARecordOfABranchNeverMadeIsDroppedAndAMadeOneStays) {
  init_repo();
  write_file(sandbox_state_path(w()), encode_sandbox_state({"master", "sandbox/t1", 0, {}}));
  drop_unmade_sandbox_state(w());
  EXPECT_FALSE(fs::exists(sandbox_state_path(w())));
  ASSERT_TRUE(prepare_sandbox(w(), "t2"));
  drop_unmade_sandbox_state(w());
  auto state = read_sandbox_state(w());
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(state->sandbox_branch, "sandbox/t2");
}

TEST_F(GitRecovery, TheMarkOfARepositoryBeingMadeLastsUntilCleared) {
  EXPECT_FALSE(repository_making_marked(w()));
  EXPECT_TRUE(mark_repository_making(w()));
  EXPECT_TRUE(repository_making_marked(w()));
  clear_repository_making(w());
  EXPECT_FALSE(repository_making_marked(w()));
}

}  // namespace
}  // namespace varnel::sandbox
