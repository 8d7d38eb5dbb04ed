// What a killed git leaves in a repository: locks nobody holds are cleared (git works
// again), locks a live process holds stay, and a sandbox record of a branch never made is
// dropped, while one whose branch exists stays.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "sandbox/git_recovery.hpp"
#include "sandbox/sandbox_branch.hpp"
#include "sandbox_fixture.hpp"
#include "support/wait.hpp"

namespace varnel::sandbox {
namespace {

namespace fs = std::filesystem;
using testfx::read_file;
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

// A repository whose `.git` holds links to the user's folders and files (as some tools make
// them, or an archive carries them): the sweep enters no linked folder and removes through
// no link, whether the link is live or dangling, and still clears a lock of git's own.
TEST_F(GitRecovery, TheSweepFollowsNoLinkBelowGit) {
  // The user's files, one of them as empty as a lock git has just taken.
  const std::vector<std::pair<std::string, std::string>> users_locks = {{"Cargo.lock", "# Cargo\n"},
                                                                        {"yarn.lock", "# yarn\n"},
                                                                        {"poetry.lock", "# poetry\n"},
                                                                        {"flake.lock", "{}\n"},
                                                                        {"vr-done-a.lock", ""}};
  struct Case {
    const char* name;
    std::function<void(const fs::path& git, const fs::path& user)> plant;
  };
  const Case cases[] = {
      {"refs/tags a link to the user's folder",
       [](const fs::path& git, const fs::path& user) {
         fs::remove_all(git / "refs/tags");
         fs::create_directory_symlink(user, git / "refs/tags");
       }},
      {"refs a link to a folder holding tags",
       [](const fs::path& git, const fs::path& user) {
         fs::rename(git / "refs", user.parent_path() / "refs");
         fs::rename(user, user.parent_path() / "refs/tags");
         fs::create_directory_symlink(user.parent_path() / "refs", git / "refs");
       }},
      {"a folder of refs/heads a link",
       [](const fs::path& git, const fs::path& user) {
         fs::create_directory_symlink(user, git / "refs/heads/feature");
       }},
      {"lock names that are links to the user's files",
       [](const fs::path& git, const fs::path& user) {
         fs::create_symlink(user / "Cargo.lock", git / "refs/tags/v1.lock");
         fs::create_symlink(user / "yarn.lock", git / "refs/heads/master.lock");
         fs::create_symlink(user / "poetry.lock", git / "HEAD.lock");
       }},
      {"dangling links at lock names and a folder's name",
       [](const fs::path& git, const fs::path& user) {
         fs::create_symlink(user / "gone" / "x.lock", git / "refs/tags/x.lock");
         fs::create_symlink(user / "gone", git / "refs/heads/topic");
         fs::create_symlink(user / "gone.lock", git / "config.lock");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(ws());
    fs::remove_all(root_.path() / "user");
    fs::remove_all(root_.path() / "refs");
    fs::create_directories(ws());
    init_repo();
    const fs::path user = root_.path() / "user";
    fs::create_directories(user);
    for (const auto& [n, text] : users_locks) write_file(user / n, text);
    c.plant(ws() / ".git", user);
    // git's own lock beside them goes as before.
    write_file(ws() / ".git/index.lock", "");
    EXPECT_EQ(clear_stale_git_locks(w()), 1u);
    EXPECT_FALSE(fs::exists(ws() / ".git/index.lock"));
    const fs::path user_now = fs::exists(user) ? user : root_.path() / "refs/tags";
    for (const auto& [n, text] : users_locks) {
      EXPECT_TRUE(fs::is_regular_file(user_now / n)) << n;
      EXPECT_EQ(read_file(user_now / n), text) << n;
    }
    EXPECT_FALSE(fs::exists(user / "gone"));
    EXPECT_FALSE(fs::exists(user / "gone.lock"));
  }
}

// In the repository's own folders only the files git names its locks are removed: the
// branch's or tag's name git takes, holding what git writes into one.
TEST_F(GitRecovery, OnlyTheLocksGitNamesAreRemoved) {
  init_repo();
  const std::string id = git({"rev-parse", "HEAD"});
  const fs::path refs = ws() / ".git/refs";
  struct Case {
    fs::path path;
    std::string text;
    bool removed;
  };
  const Case cases[] = {
      {refs / "tags/vr-done-b.lock", id + "\n", true},
      {refs / "heads/sub/topic.lock", "", true},
      {refs / "heads/HEAD.lock", "ref: refs/heads/master\n", true},
      {refs / "tags/Cargo.lock", "[[package]]\nname = \"x\"\n", false},
      {refs / "tags/flake.lock", "{\"nodes\": {}}\n", false},
      {refs / "tags/.hidden.lock", "", false},
      {refs / "tags/twice.lock.lock", "", false},
      {refs / "tags/no-line-end.lock", id, false},
      {ws() / ".git/notes.lock", "", false},
      {ws() / ".git/objects/info.lock", "", false},
  };
  for (const auto& c : cases) write_file(c.path, c.text);
  ASSERT_EQ(::mkfifo((refs / "tags/pipe.lock").c_str(), 0600), 0);
  fs::create_directories(refs / "tags/folder.lock");
  EXPECT_EQ(clear_stale_git_locks(w()), 3u);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(c.path), !c.removed) << c.path;
  EXPECT_TRUE(fs::exists(fs::symlink_status(refs / "tags/pipe.lock")));
  EXPECT_TRUE(fs::is_directory(refs / "tags/folder.lock"));
}

// The mark of a repository being made stands for the `.git` folder this program made and
// nothing else: a marker file a workspace carries, a folder or a `.git` file put in its
// place and a repository already there mean nothing.
TEST_F(GitRecovery, OnlyTheRepositoryThisProgramMadeIsMarked) {
  const fs::path other = root_.path() / "other";
  struct Case {
    const char* name;
    std::function<void()> after_mark;  // null: not marked by this program at all
    bool marked;
  };
  auto reinit = [&] {
    fs::remove_all(ws() / ".git");
    git({"init", "-q"});
  };
  auto git_file = [&] {
    fs::remove_all(ws() / ".git");
    fs::create_directories(other);
    git({"init", "-q"}, other);
    write_file(ws() / ".git", "gitdir: " + (other / ".git").string() + "\n");
  };
  const Case cases[] = {
      {"a carried marker beside a repository with no commit", nullptr, false},
      {"the folder this program made, filled by git init",
       [&] {
         git({"init", "-q"});
       },
       true},
      {"another repository in its place", reinit, false},
      {"a .git file naming another repository in its place", git_file, false},
      {"a link to another repository in its place",
       [&] {
         fs::remove_all(ws() / ".git");
         fs::create_directories(other);
         git({"init", "-q"}, other);
         fs::create_directory_symlink(other / ".git", ws() / ".git");
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(ws());
    fs::remove_all(other);
    fs::create_directories(ws());
    write_file(ws() / ".varnel/git-init.pending", "");
    if (c.after_mark) {
      ASSERT_TRUE(mark_repository_making(w()));
      EXPECT_TRUE(fs::is_directory(fs::symlink_status(ws() / ".git")));
      c.after_mark();
    } else {
      git({"init", "-q"});
    }
    EXPECT_EQ(repository_making_marked(w()), c.marked);
    clear_repository_making(w());
    EXPECT_FALSE(repository_making_marked(w()));
  }
}

// A repository that is there already is not the program's to make: no mark, and its
// `.git` is left as it was. An empty `.git` folder holds nothing and is taken.
TEST_F(GitRecovery, AnExistingRepositoryIsNotMarkedAndAnEmptyFolderIs) {
  init_repo();
  EXPECT_FALSE(mark_repository_making(w()));
  EXPECT_FALSE(repository_making_marked(w()));
  EXPECT_EQ(git({"log", "--format=%s"}), "first");
  fs::remove_all(ws() / ".git");
  write_file(ws() / ".git", "gitdir: /nowhere\n");
  EXPECT_FALSE(mark_repository_making(w()));
  EXPECT_EQ(read_file(ws() / ".git"), "gitdir: /nowhere\n");
  fs::remove(ws() / ".git");
  fs::create_directory(ws() / ".git");
  EXPECT_TRUE(mark_repository_making(w()));
  // Marked again, it stays marked; reached through a link, it is the same workspace.
  EXPECT_TRUE(mark_repository_making(w()));
  fs::create_directory_symlink(ws(), root_.path() / "via");
  EXPECT_TRUE(repository_making_marked((root_.path() / "via").string()));
  // The record lives in the data folder, not in the workspace.
  EXPECT_FALSE(fs::exists(ws() / ".varnel"));
  EXPECT_TRUE(fs::is_directory(home_.data_dir() / "git-making"));
}

// A workspace's name need not be UTF-8: its mark is kept and known all the same.
TEST_F(GitRecovery, AWorkspaceNamedInNoUtf8IsMarkedToo) {
  const fs::path odd = root_.path() / std::string("ws-\xff\xfe");
  fs::create_directories(odd);
  ASSERT_TRUE(mark_repository_making(odd.string()));
  EXPECT_TRUE(repository_making_marked(odd.string()));
  EXPECT_FALSE(repository_making_marked(w()));
  clear_repository_making(odd.string());
  EXPECT_FALSE(repository_making_marked(odd.string()));
}

}  // namespace
}  // namespace varnel::sandbox
