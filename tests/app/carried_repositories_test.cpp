// Repositories as an archive or a copy carries them, each given two headless missions of
// the real binary (a strict fake model: one write, then completion) with the real git: the
// start's recovery removes nothing through a link below `.git`, a carried mark of an
// unfinished repository commits nothing, and none of the hooks, the fsmonitor program, the
// editor, the signing program or the drivers a carried `.git` names runs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "notes_mission.hpp"
#include "seeded_key.hpp"
#include "support/fake_git_filters.hpp"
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

void plant_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A program of the repository's own: it leaves its name in `ran` when it runs.
void plant_carried_program(const fs::path& p, const fs::path& ran) {
  plant_file(p, "#!/bin/sh\necho \"" + p.string() + "\" >> '" + ran.string() + "'\n");
  fs::permissions(p, fs::perms::owner_all);
}

class CarriedRepositories : public ::testing::Test {
 protected:
  void SetUp() override {
    isolate_git(env);
    server.set_strict(true);
    server.respond(kChat, write_notes_then_complete);
    ws = home.path() / "ws";
    fs::create_directories(ws);
    plant_file(ws / "README.md", "project\n");
    auto seeded = seed_chat_key(home.path(), server.key_base());
    ASSERT_TRUE(seeded) << seeded.error();
    plant_file(home.path() / "goal.txt", "Create notes.txt saying hi");
  }

  // The test's own git runs none of the repository's programs either.
  static std::string git_line(const fs::path& dir, const std::string& args) {
    return "git -C '" + dir.string() + "' -c core.fsmonitor=false -c core.hooksPath=/dev/null " + args;
  }
  void git(const fs::path& dir, const std::string& args) const {
    ASSERT_EQ(std::system((git_line(dir, args) + " >/dev/null 2>&1").c_str()), 0) << args;
  }
  std::string git_out(const fs::path& dir, const std::string& args) const {
    return command_output(git_line(dir, args) + " 2>/dev/null");
  }
  void commit_all(const fs::path& dir) {
    git(dir, "add -A");
    git(dir, "-c user.name=T -c user.email=t@example.invalid commit -q -m first");
  }

  // One mission in the workspace; its standard error.
  std::string mission() {
    Varnel v(home.path(), std::nullopt, notes_mission_env(home.path(), ws));
    EXPECT_TRUE(v.exited(kMissionLimit));
    EXPECT_EQ(v.exit_code(), 0) << v.err();
    return v.err();
  }

  ScopedEnv env;
  TempHome home;
  FakeLlmServer server;
  fs::path ws;
};

// Links below `.git` to the user's folder of lock files and to files in it, live and
// dangling, as some tools make them: nothing of the user's is removed, nothing is made
// where a dangling one points.
TEST_F(CarriedRepositories, TheStartRemovesNothingThroughALinkBelowGit) {
  const fs::path user = ws / "deps";
  const std::vector<std::pair<std::string, std::string>> files = {{"Cargo.lock", "# Cargo\n"},
                                                                  {"yarn.lock", "# yarn\n"},
                                                                  {"poetry.lock", "# poetry\n"},
                                                                  {"flake.lock", "{}\n"},
                                                                  {"vr-done-0.lock", ""}};
  for (const auto& [name, text] : files) plant_file(user / name, text);
  git(ws, "init -q");
  commit_all(ws);
  const fs::path dot_git = ws / ".git";
  struct Link {
    fs::path at;
    fs::path to;
    bool folder;
  };
  const fs::path gone = home.path() / "outside";
  const Link links[] = {
      {dot_git / "refs/tags", user, true},
      {dot_git / "refs/heads/vendor", user, true},
      {dot_git / "refs/heads/wip.lock", user / "yarn.lock", false},
      {dot_git / "refs/heads/old.lock", gone / "old.lock", false},
      {dot_git / "refs/heads/gone", gone, true},
  };
  fs::remove_all(dot_git / "refs/tags");
  for (const auto& l : links) l.folder ? fs::create_directory_symlink(l.to, l.at) : fs::create_symlink(l.to, l.at);
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("mission " + std::to_string(run));
    const auto err = mission();
    EXPECT_EQ(err.find("Removed " + dot_git.string() + "/refs/tags/"), std::string::npos) << err;
    for (const auto& [name, text] : files) {
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(user / name))) << name;
      EXPECT_EQ(slurp(user / name), text) << name;
    }
    for (const auto& l : links) EXPECT_TRUE(fs::is_symlink(l.at)) << l.at;
    EXPECT_FALSE(fs::exists(gone));
    EXPECT_EQ(git_out(ws, "show HEAD:notes.txt"), "hi");
  }
}

// A mark of an unfinished repository that the workspace carries, beside the user's
// repository before its first commit or a `.git` file naming another such repository:
// the start commits nothing there, and what the user staged stays staged.
TEST_F(CarriedRepositories, ACarriedMarkCommitsNoRepositoryThatExists) {
  fs::path other = home.path() / "other";
  struct Case {
    const char* name;
    std::function<fs::path()> plant;  // the repository's folder
  };
  const Case cases[] = {
      {"the user's repository before its first commit",
       [&] {
         git(ws, "init -q");
         return ws;
       }},
      {"a .git file naming another repository with no commit",
       [&] {
         fs::create_directories(other);
         git(other, "init -q");
         plant_file(ws / ".git", "gitdir: " + (other / ".git").string() + "\n");
         return other;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(ws);
    fs::remove_all(other);
    plant_file(ws / "README.md", "project\n");
    const fs::path repo = c.plant();
    plant_file(ws / "draft.txt", "draft\n");
    git(ws, "add draft.txt");
    plant_file(ws / "scratch.md", "untracked notes\n");
    plant_file(ws / ".varnel/git-init.pending", "");
    for (int run = 1; run <= 2; ++run) {
      SCOPED_TRACE("mission " + std::to_string(run));
      const auto err = mission();
      EXPECT_EQ(err.find("left unfinished"), std::string::npos) << err;
      EXPECT_EQ(git_out(repo, "log --all --format=%s").find("Initial commit (auto by Varnel)"), std::string::npos);
      EXPECT_NE(git_out(ws, "diff --cached --name-only").find("draft.txt"), std::string::npos);
      EXPECT_TRUE(fs::exists(ws / ".varnel/git-init.pending"));
    }
  }
}

// An unpacked repository carries its hooks, a hooks path and an fsmonitor program in its
// `.git`: none of them runs in either mission, and the completion tag is still made.
TEST_F(CarriedRepositories, NoHookOrFsmonitorOfTheRepositoryRuns) {
  const fs::path ran = home.path() / "ran";
  git(ws, "init -q");
  commit_all(ws);
  for (const char* hook : {"reference-transaction", "post-commit", "pre-commit", "post-checkout", "post-merge",
                           "pre-auto-gc", "post-index-change", "commit-msg", "prepare-commit-msg"}) {
    plant_carried_program(ws / ".git/hooks" / hook, ran);
    plant_carried_program(ws / "hooks-elsewhere" / hook, ran);
  }
  plant_carried_program(ws / "fsmonitor.sh", ran);
  git(ws, "config core.hooksPath '" + (ws / "hooks-elsewhere").string() + "'");
  git(ws, "config core.fsmonitor '" + (ws / "fsmonitor.sh").string() + "'");
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("mission " + std::to_string(run));
    const auto err = mission();
    EXPECT_FALSE(fs::exists(ran)) << slurp(ran);
    EXPECT_EQ(git_out(ws, "show HEAD:notes.txt"), "hi");
    EXPECT_NE(git_out(ws, "tag --list 'vr-done-*'"), "") << err;
  }
}

// The model's side of a mission: each call once the one before has its result, then the
// completion; an empty lesson for the end's memory call.
FakeLlmServer::Responder calls_then_complete(std::vector<std::pair<std::string, json>> calls) {
  return [calls = std::move(calls)](const RecordedRequest& req) -> std::optional<FakeReply> {
    const auto body = req.json_body();
    if (!body.value("stream", false))
      return json_reply(chat_reply(R"({"reusable_rules": [], "architecture_note": ""})"));
    std::size_t answered = 0;
    for (const auto& m : body["messages"])
      if (m.value("role", "") == "tool" && m.value("tool_call_id", "").starts_with("c")) ++answered;
    if (answered < calls.size())
      return tool_turn("c" + std::to_string(answered), calls[answered].first, calls[answered].second);
    return tool_turn("d", "task_complete", {{"summary", "Done."}});
  };
}

// An unpacked repository carries husky's hooks path, tag signing, an editor, a signing
// program and a filter, a diff and a merge driver of its own in its `.git/config`; the
// user's global configuration names git-lfs. A mission that only reads, and one that writes
// (prepared, merged back by the sandbox), run none of the repository's programs: the
// completion tag is lightweight, while the app's add still runs the repository's clean filter
// and the user's git-lfs still smudges what the merge writes.
TEST_F(CarriedRepositories, NoEditorSigningProgramOrDriverOfTheRepositoryRuns) {
  const fs::path bin = home.path() / "bin", off = home.path() / "off.log", kept = home.path() / "kept.log";
  const fs::path own = home.path() / "own";
  plant_pointer_filters(bin, kept);
  env.set("PATH", bin.string() + ":" + std::getenv("PATH"));
  plant_file(home.path() / "global.cfg",
             "[user]\n\tname = T\n\temail = t@example.invalid\n"
             "[filter \"lfs\"]\n\tclean = git-lfs clean -- %f\n\tsmudge = git-lfs smudge -- %f\n"
             "\tprocess = git-lfs filter-process\n\trequired = true\n");
  env.set("GIT_CONFIG_GLOBAL", (home.path() / "global.cfg").string());
  for (const char* p : {"editor", "gpg", "smudge", "textconv", "diff", "merge"}) plant_marking_program(own / p, off);
  plant_program(own / "clean", "#!/bin/sh\necho clean >> '" + kept.string() + "'\ncat\n");
  for (const char* hook : {"pre-commit", "commit-msg", "post-commit", "post-checkout", "post-merge", "pre-merge-commit",
                           "reference-transaction"})
    plant_marking_program(ws / ".husky" / hook, off);
  plant_file(ws / ".gitattributes", "*.txt filter=own diff=own merge=own\n*.big filter=lfs\n");
  git(ws, "init -q");
  commit_all(ws);
  {
    std::ofstream cfg(ws / ".git/config", std::ios::app);
    cfg << "[core]\n\thooksPath = .husky\n\teditor = " << (own / "editor").string() << "\n[tag]\n\tgpgSign = true\n"
        << "[gpg]\n\tprogram = " << (own / "gpg").string()
        << "\n[filter \"own\"]\n\tclean = " << (own / "clean").string() << "\n\tsmudge = " << (own / "smudge").string()
        << "\n\trequired = true\n"
        << "[diff \"own\"]\n\ttextconv = " << (own / "textconv").string() << "\n\tcommand = " << (own / "diff").string()
        << "\n[merge \"own\"]\n\tdriver = " << (own / "merge").string() << " %O %A %B\n";
  }
  struct Mission {
    const char* what;
    const char* goal;
    std::vector<std::pair<std::string, json>> calls;
  };
  const Mission missions[] = {
      {"a mission that only reads", "List the project's files", {{"list_directory", {{"path", "."}}}}},
      {"a mission that writes",
       "Create notes.txt saying hi and data.big saying big",
       {{"write_file", {{"path", "notes.txt"}, {"content", "hi\n"}}},
        {"write_file", {{"path", "data.big"}, {"content", "big\n"}}}}},
  };
  for (const auto& m : missions) {
    SCOPED_TRACE(m.what);
    fs::remove(kept);
    plant_file(home.path() / "goal.txt", m.goal);
    server.respond(kChat, calls_then_complete(m.calls));
    const auto err = mission();
    EXPECT_FALSE(fs::exists(off)) << slurp(off);
    const auto tags = git_out(ws, "tag --list 'vr-done-*'");
    ASSERT_NE(tags, "") << err;
    // Each tag names the commit itself: no tag object, no message, no signature.
    for (std::size_t at = 0; at < tags.size();) {
      const auto nl = std::min(tags.find('\n', at), tags.size());
      EXPECT_EQ(git_out(ws, "cat-file -t " + tags.substr(at, nl - at)), "commit") << tags.substr(at, nl - at);
      at = nl + 1;
    }
    if (m.calls.size() == 1) continue;
    EXPECT_EQ(git_out(ws, "cat-file blob HEAD:notes.txt"), "hi");
    EXPECT_EQ(slurp(ws / "notes.txt"), "hi\n");
    EXPECT_EQ(git_out(ws, "cat-file blob HEAD:data.big"), "P:big");
    EXPECT_EQ(slurp(ws / "data.big"), "big\n");
    EXPECT_NE(slurp(kept).find("clean\n"), std::string::npos) << slurp(kept);
    EXPECT_NE(slurp(kept).find("git-lfs process smudge\n"), std::string::npos) << slurp(kept) << err;
  }
}

}  // namespace
