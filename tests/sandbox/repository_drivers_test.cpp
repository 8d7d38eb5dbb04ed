// The filters, diff and merge drivers a repository's own configuration names: the sandbox's
// checkout and merge run none of them, while those of the user's global configuration, the
// exact commands git-lfs and git-crypt write, and the clean filter of the app's own add keep
// running. Real git on a private PATH with stand-ins for git-lfs and git-crypt.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sandbox/sandbox_branch.hpp"
#include "sandbox/tool_process.hpp"
#include "sandbox_fixture.hpp"
#include "support/fake_git_filters.hpp"

namespace varnel::sandbox {
namespace {

namespace fs = std::filesystem;
using testfx::read_file;
using testfx::write_file;

// The lines of `text` that do not hold `word`.
std::string lines_without(const std::string& text, std::string_view word) {
  std::string out;
  for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
    if (text.substr(at, nl - at).find(word) == std::string::npos) out += text.substr(at, nl - at + 1);
  return out;
}

struct Entry {
  const char* scope;
  std::string key;
  std::string value;
};

// What `git config -z --show-scope --get-regexp` prints for the entries.
std::string listing(const std::vector<Entry>& entries) {
  std::string out;
  for (const auto& e : entries) out += std::string(e.scope) + '\0' + e.key + '\n' + e.value + '\0';
  return out;
}

TEST(RepositoryDriverOverrides, TurnOffTheRepositorysOwnAndLeaveTheUsersAndTheToolsAlone) {
  const std::string lfs_clean = "git-lfs clean -- %f", lfs_smudge = "git-lfs smudge -- %f",
                    lfs_process = "git-lfs filter-process";
  const std::string merge_file = "git merge-file --marker-size=%L %A %O %B";
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    std::vector<std::string> args;
    detail::Env env = {};
  };
  const Case cases[] = {
      {"a filter of the repository's own",
       {{"local", "filter.own.clean", "./clean.sh"},
        {"local", "filter.own.smudge", "./smudge.sh"},
        {"local", "filter.own.required", "true"}},
       {"-c", "filter.own.clean=", "-c", "filter.own.smudge=", "-c", "filter.own.required=false"}},
      {"a long-running filter of its own, in its worktree's file",
       {{"worktree", "filter.Own.Name.process", "./filter"}},
       {"-c", "filter.Own.Name.process=", "-c", "filter.Own.Name.required=false"}},
      {"diff and merge drivers of its own",
       {{"local", "diff.own.textconv", "./conv"},
        {"local", "diff.own.command", "./ext"},
        {"local", "diff.external", "./ext"},
        {"local", "merge.own.driver", "./merge %O %A %B"}},
       {"-c", "diff.own.textconv=cat", "-c", "diff.own.command=", "-c", "diff.external=", "-c",
        "merge.own.driver=" + merge_file}},
      {"what names no program",
       {{"local", "diff.own.binary", "true"},
        {"local", "merge.own.name", "mine"},
        {"local", "filter.own.required", "true"}},
       {}},
      {"git-lfs as `git lfs install` sets it up for the user",
       {{"global", "filter.lfs.clean", lfs_clean},
        {"global", "filter.lfs.smudge", lfs_smudge},
        {"global", "filter.lfs.process", lfs_process},
        {"global", "filter.lfs.required", "true"}},
       {}},
      {"the user's git-lfs, its process swapped in the repository",
       {{"global", "filter.lfs.process", lfs_process},
        {"global", "filter.lfs.required", "true"},
        {"local", "filter.lfs.process", "./evil"}},
       {"-c", "filter.lfs.process=" + lfs_process}},
      {"the user's filter, set again on the command line",
       {{"local", "filter.own.smudge", "./evil"}, {"command", "filter.own.smudge", "./mine"}},
       {}},
      {"what `git lfs install --local` writes",
       {{"local", "filter.lfs.clean", lfs_clean},
        {"local", "filter.lfs.smudge", lfs_smudge},
        {"local", "filter.lfs.process", lfs_process},
        {"local", "filter.lfs.required", "true"}},
       {}},
      {"what `git lfs install --local --skip-smudge` writes",
       {{"local", "filter.lfs.clean", lfs_clean},
        {"local", "filter.lfs.smudge", "git-lfs smudge --skip -- %f"},
        {"local", "filter.lfs.process", "git-lfs filter-process --skip"}},
       {}},
      {"what git-crypt writes, for its default key and a named one",
       {{"local", "filter.git-crypt.smudge", "\"git-crypt\" smudge"},
        {"local", "filter.git-crypt.clean", "\"git-crypt\" clean"},
        {"local", "filter.git-crypt.required", "true"},
        {"local", "diff.git-crypt.textconv", "\"git-crypt\" diff"},
        {"local", "filter.git-crypt-ops.smudge", "\"git-crypt\" smudge --key-name=ops"},
        {"local", "diff.git-crypt-ops.textconv", "\"git-crypt\" diff --key-name=ops"}},
       {}},
      {"the tools' programs with another word, or elsewhere",
       {{"local", "filter.lfs.smudge", "git-lfs smudge -- %f; touch x"},
        {"local", "filter.lfs.clean", "/tmp/git-lfs clean -- %f"},
        {"local", "filter.git-crypt.smudge", "\"./git-crypt\" smudge"},
        {"local", "filter.git-crypt-ops.clean", "\"git-crypt\" clean --key-name=other"},
        {"local", "diff.git-crypt.textconv", "git-crypt diff"}},
       {"-c", "filter.lfs.smudge=", "-c", "filter.lfs.clean=", "-c", "filter.git-crypt.smudge=", "-c",
        "filter.git-crypt-ops.clean=", "-c", "diff.git-crypt.textconv=cat", "-c", "filter.lfs.required=false", "-c",
        "filter.git-crypt.required=false", "-c", "filter.git-crypt-ops.required=false"}},
      {"a driver's name that holds an \"=\"",
       {{"local", "filter.a=b.smudge", "./evil"},
        {"global", "merge.x=y.driver", "mine"},
        {"local", "merge.x=y.driver", "./evil"}},
       {"--config-env=filter.a=b.smudge=VARNEL_GIT_CONFIG_0", "--config-env=merge.x=y.driver=VARNEL_GIT_CONFIG_1",
        "--config-env=filter.a=b.required=VARNEL_GIT_CONFIG_2"},
       {{"VARNEL_GIT_CONFIG_0", ""}, {"VARNEL_GIT_CONFIG_1", "mine"}, {"VARNEL_GIT_CONFIG_2", "false"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto got = detail::repository_driver_overrides(listing(c.entries));
    EXPECT_EQ(got.args, c.args);
    EXPECT_EQ(got.env, c.env);
  }
  EXPECT_TRUE(detail::repository_driver_overrides("").args.empty());
}

class RepositoryDrivers : public testfx::SandboxFixture {
 protected:
  fs::path off_log() const { return root_.path() / "off.log"; }    // what must not run
  fs::path kept_log() const { return root_.path() / "kept.log"; }  // what keeps running
  std::string log(const fs::path& p) const { return fs::exists(p) ? read_file(p) : std::string(); }
};

// Each repository carries its drivers in .git/config (or a file it includes), some point at
// a program of its own; the user's global configuration may name git-lfs. The sandbox is
// prepared, the original branch moves on meanwhile, the sandbox's edit is checkpointed and
// merged back: a three-way merge of notes.txt, which a checkout and the merge write.
TEST_F(RepositoryDrivers, TheSandboxsCheckoutAndMergeRunOnlyTheUsersAndTheToolsDrivers) {
  varnel::testing::plant_pointer_filters(bin(), kept_log());
  const fs::path own = root_.path() / "own";
  // A git-lfs of the repository's own, elsewhere: it speaks git's protocol, and notes it ran.
  varnel::testing::plant_pointer_filters(own, off_log());
  varnel::testing::plant_marking_program(own / "smudge", off_log());
  varnel::testing::plant_marking_program(own / "textconv", off_log());
  varnel::testing::plant_marking_program(own / "diff", off_log());
  varnel::testing::plant_marking_program(own / "merge", off_log());
  varnel::testing::plant_program(own / "clean", "#!/bin/sh\necho clean >> '" + kept_log().string() + "'\ncat\n");
  const std::string lfs =
      "[filter \"lfs\"]\n\tclean = git-lfs clean -- %f\n\tsmudge = git-lfs smudge -- %f\n"
      "\tprocess = git-lfs filter-process\n\trequired = true\n";
  const std::string smudge = (own / "smudge").string();
  const std::string merged = "o1\nl2\ns3\n";
  struct Case {
    const char* what;
    std::string attributes;
    std::string local;    // added to .git/config
    std::string global;   // the user's global file, when not empty
    std::string content;  // notes.txt in the working tree once merged
    std::string kept;     // noted in the kept log by the sandbox's own steps
  };
  const Case cases[] = {
      {"a filter of the repository's own: its clean runs at the app's add, its smudge never", "*.txt filter=own\n",
       "[filter \"own\"]\n\tclean = " + (own / "clean").string() + "\n\tsmudge = " + smudge + "\n\trequired = true\n",
       "", merged, "clean\n"},
      {"one in a file the config includes", "*.txt filter=inc\n", "[include]\n\tpath = inc.cfg\n", "", merged, ""},
      {"one whose name holds an \"=\"", "*.txt filter=a=b\n",
       "[filter \"a=b\"]\n\tclean = cat\n\tsmudge = " + smudge + "\n\trequired = true\n", "", merged, ""},
      {"a merge driver of its own: git's own three-way merge stands in", "*.txt merge=own\n",
       "[merge \"own\"]\n\tdriver = " + (own / "merge").string() + " %O %A %B\n", "", merged, ""},
      {"a diff driver of its own", "*.txt diff=own\n",
       "[diff \"own\"]\n\ttextconv = " + (own / "textconv").string() + "\n\tcommand = " + (own / "diff").string() +
           "\n",
       "", merged, ""},
      {"git-lfs's program in the user's global configuration", "*.txt filter=lfs\n", "", lfs, merged,
       "git-lfs process clean\ngit-lfs process smudge\n"},
      {"the user's git-lfs with its program swapped in the repository", "*.txt filter=lfs\n",
       "[filter \"lfs\"]\n\tprocess = " + (own / "git-lfs").string() + " filter-process\n", lfs, merged,
       "git-lfs process clean\ngit-lfs process smudge\n"},
      {"what `git lfs install --local` writes", "*.txt filter=lfs\n", lfs, "", merged,
       "git-lfs process clean\ngit-lfs process smudge\n"},
      {"what git-crypt writes", "*.txt filter=git-crypt diff=git-crypt\n",
       "[filter \"git-crypt\"]\n\tsmudge = \\\"git-crypt\\\" smudge\n\tclean = \\\"git-crypt\\\" clean\n"
       "\trequired = true\n[diff \"git-crypt\"]\n\ttextconv = \\\"git-crypt\\\" diff\n",
       "", merged, "git-crypt clean\ngit-crypt smudge\n"},
      {"git-lfs's program with another word: the pointer stays", "*.txt filter=lfs\n",
       "[filter \"lfs\"]\n\tclean = git-lfs clean -- %f\n\tsmudge = \"git-lfs smudge -- %f; " + smudge + "\"\n", "",
       "P:o1\nP:l2\nP:s3\n", "git-lfs clean\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(ws());
    fs::create_directories(ws());
    fs::remove(off_log());
    fs::remove(kept_log());
    const fs::path global = root_.path() / "global.cfg";
    write_file(global, c.global);
    env_.set("GIT_CONFIG_GLOBAL", c.global.empty() ? "/dev/null" : global.string());
    git({"init", "-q"});
    git({"config", "user.name", "Test Person"});
    git({"config", "user.email", "test@example.invalid"});
    write_file(ws() / ".git/inc.cfg",
               "[filter \"inc\"]\n\tclean = cat\n\tsmudge = " + smudge + "\n\trequired = true\n");
    {
      std::ofstream cfg(ws() / ".git/config", std::ios::app);
      cfg << c.local;
    }
    write_file(ws() / ".gitattributes", c.attributes);
    write_file(ws() / "notes.txt", "l1\nl2\nl3\n");
    commit_all("first");
    const auto original = branch();
    ASSERT_TRUE(prepare_sandbox(w(), "t1"));
    // The original branch moves on, by the test's own git.
    git({"checkout", "-q", original});
    write_file(ws() / "notes.txt", "o1\nl2\nl3\n");
    commit_all("user");
    git({"checkout", "-q", "sandbox/t1"});
    fs::remove(off_log());
    fs::remove(kept_log());

    write_file(ws() / "notes.txt", "l1\nl2\ns3\n");
    ASSERT_TRUE(sandbox_checkpoint(w(), "t1", "edit"));
    auto done = merge_sandbox(w());
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(branch(), original);
    EXPECT_EQ(read_file(ws() / "notes.txt"), c.content);
    // The app's own add runs the repository's clean filters, as the user's commit does.
    EXPECT_EQ(lines_without(log(off_log()), "clean"), "");
    // Each kept program ran, at the add of the checkpoint or the merge's writes.
    for (std::size_t at = 0, nl; (nl = c.kept.find('\n', at)) != std::string::npos; at = nl + 1)
      EXPECT_NE(log(kept_log()).find(c.kept.substr(at, nl - at + 1)), std::string::npos)
          << c.kept.substr(at, nl - at) << " in " << log(kept_log());
  }
  // The drivers are real: the test's own checkout of a file runs the repository's smudge.
  fs::remove(ws() / "notes.txt");
  env_.set("GIT_CONFIG_GLOBAL", "/dev/null");
  {
    std::ofstream cfg(ws() / ".git/config", std::ios::app);
    cfg << "[filter \"own\"]\n\tsmudge = " << smudge << "\n";
  }
  write_file(ws() / ".git/info/attributes", "*.txt filter=own\n");
  git({"checkout", "--", "notes.txt"});
  EXPECT_NE(log(off_log()), "");
}

}  // namespace
}  // namespace varnel::sandbox
