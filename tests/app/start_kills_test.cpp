// kill -9 of the real binary at each step git takes at a mission's start, in a new
// workspace and in the user's own repository: a git of the program's stands on the PATH
// and, at the chosen call, leaves the lock a working git holds and kills the binary. The
// next mission in that workspace, with the real git, succeeds and merges its work on the
// user's branch.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "notes_mission.hpp"
#include "seeded_key.hpp"
#include "store/database.hpp"
#include "support/fake_llm_server.hpp"
#include "support/files.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"
#include "varnel_process.hpp"

using namespace varnel;
using namespace varnel::testing;
namespace fs = std::filesystem;

namespace {

constexpr auto kMissionLimit = std::chrono::seconds(120);  // bounds a hung run only

// One git call as the stand-in logged it: its subcommand and whether it changes the repository.
struct GitCall {
  std::string sub;
  std::string line;
  bool changes() const { return sub == "init" || sub == "add" || sub == "commit" || sub == "checkout"; }
};

class StartKills : public ::testing::Test {
 protected:
  void SetUp() override {
    isolate_git(env);
    server.set_strict(true);
    server.respond(kChat, write_notes_then_complete);
  }

  // A fresh home and workspace holding the user's file; `own_repo`: already the user's repository.
  void fresh(bool own_repo) {
    home.emplace();
    ws = home->path() / "ws";
    fs::create_directories(ws);
    std::ofstream(ws / "README.md") << "project\n";
    auto seeded = seed_chat_key(home->path(), server.key_base());
    ASSERT_TRUE(seeded) << seeded.error();
    std::ofstream(home->path() / "goal.txt") << "Create notes.txt saying hi";
    if (!own_repo) return;
    for (std::string cmd : {"init -q", "add -A", "-c user.name=T -c user.email=t@example.invalid commit -q -m first"})
      ASSERT_EQ(std::system(("git -C '" + ws.string() + "' " + cmd + " >/dev/null").c_str()), 0) << cmd;
    std::ofstream(ws / "README.md", std::ios::app) << "edited\n";
  }

  // The stand-in git: logs each call; at call `kill_at` it leaves the index lock a working
  // git holds, kills the binary (whose pid is in varnel.pid) and dies itself.
  fs::path stand_in(int kill_at) {
    const fs::path bin = home->path() / "bin";
    fs::create_directories(bin);
    const std::string dir = bin.string();
    std::ofstream(bin / "git") << "#!/bin/sh\n"
                               << "n=$(( $(cat '" << dir << "/count' 2>/dev/null || echo 0) + 1 ))\n"
                               << "echo $n > '" << dir << "/count'\n"
                               << "sub=; skip=; for a in \"$@\"; do if [ -n \"$skip\" ]; then skip=; continue; fi; "
                               << "case \"$a\" in -c) skip=1;; -*) ;; *) sub=$a; break;; esac; done\n"
                               << "echo \"$sub $*\" >> '" << dir << "/calls'\n"
                               << "if [ $n -eq " << kill_at << " ]; then\n"
                               << "  if [ -d .git ]; then : > .git/index.lock; fi\n"
                               << "  kill -9 $(cat '" << dir << "/varnel.pid'); exit 137\n"
                               << "fi\n"
                               << "exec /usr/bin/git \"$@\"\n";
    fs::permissions(bin / "git", fs::perms::owner_all);
    return bin;
  }

  std::vector<std::string> headless_env(const std::optional<fs::path>& bin) const {
    auto env = notes_mission_env(home->path(), ws);
    const char* path = std::getenv("PATH");
    if (bin) env.push_back("PATH=" + bin->string() + ":" + (path ? path : "/usr/bin:/bin"));
    return env;
  }

  // A mission through the stand-in, killed at call `kill_at` (0: never); the calls it made.
  std::vector<GitCall> run_with_stand_in(int kill_at) {
    const auto bin = stand_in(kill_at);
    Varnel v(home->path(), std::nullopt, headless_env(bin));
    std::ofstream(bin / "varnel.pid") << v.pid();
    EXPECT_TRUE(v.exited(kMissionLimit));
    if (kill_at > 0)
      EXPECT_EQ(v.end_signal(), SIGKILL) << v.err();
    else
      EXPECT_EQ(v.exit_code(), 0) << v.err();
    std::vector<GitCall> calls;
    std::istringstream in(slurp(bin / "calls"));
    for (std::string line; std::getline(in, line);) calls.push_back({line.substr(0, line.find(' ')), line});
    return calls;
  }

  std::string git_out(const std::string& args) const {
    return command_output("git -C '" + ws.string() + "' " + args + " 2>/dev/null");
  }

  // The calls at which a kill leaves something different: each that changes the
  // repository up to the switch to the sandbox branch, and the first one after it.
  static std::vector<int> kill_points(const std::vector<GitCall>& calls) {
    std::vector<int> points;
    bool switched = false;
    for (std::size_t i = 0; i < calls.size(); ++i) {
      if (!calls[i].changes()) continue;
      points.push_back(static_cast<int>(i) + 1);
      if (switched) break;
      switched = calls[i].sub == "checkout";
    }
    return points;
  }

  void kill_at_each_step_then_run_again(bool own_repo) {
    fresh(own_repo);
    const auto calls = run_with_stand_in(0);
    const auto points = kill_points(calls);
    ASSERT_TRUE(std::any_of(calls.begin(), calls.end(), [](const GitCall& c) { return c.sub == "checkout"; }));
    for (int k : points) {
      SCOPED_TRACE("killed at git call " + std::to_string(k) + ": " + calls[static_cast<std::size_t>(k) - 1].line);
      fresh(own_repo);
      (void)run_with_stand_in(k);
      Varnel next(home->path(), std::nullopt, headless_env(std::nullopt));
      EXPECT_EQ(next.exit_code(), 0) << next.err();
      const auto err = next.err();
      EXPECT_EQ(err.find("Failed to prepare sandbox"), std::string::npos) << err;
      EXPECT_EQ(err.find("Sandbox merge failed"), std::string::npos) << err;
      const auto branch = git_out("rev-parse --abbrev-ref HEAD");
      EXPECT_TRUE(branch == "master") << branch;
      EXPECT_EQ(git_out("show HEAD:notes.txt"), "hi");
      EXPECT_EQ(git_out("show HEAD:README.md"), own_repo ? "project\nedited" : "project");
      EXPECT_FALSE(fs::exists(ws / ".git" / "index.lock"));
      EXPECT_EQ(git_out("status --porcelain --untracked-files=no"), "");
    }
  }

  ScopedEnv env;
  FakeLlmServer server;
  std::optional<TempDir> home;
  fs::path ws;
};

}  // namespace

TEST_F(StartKills, ANewWorkspaceKilledAtAnyStepServesTheNextMission) { kill_at_each_step_then_run_again(false); }

TEST_F(StartKills, TheUsersRepositoryKilledAtAnyStepServesTheNextMission) { kill_at_each_step_then_run_again(true); }
