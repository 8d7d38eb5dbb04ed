// Shadow snapshots on a real git, reached through the IPC commands where the front end
// reaches them.
#include "checkpoint/shadow_repo.hpp"

#include <functional>

#include "fixture.hpp"
#include "platform/process.hpp"

namespace varnel::checkpoint::testing {
namespace {

std::string git_in(const fs::path& dir, std::vector<std::string> args) {
  args.insert(args.begin(), "git");
  auto cmd = platform::Command::program(args);
  cmd.cwd = dir;
  auto r = platform::run_process(cmd);
  return r && r->success() ? r->stdout_text : "<failed>";
}

using ShadowRepoTest = CheckpointFixture;

TEST_F(ShadowRepoTest, SnapshotListAndRevertRoundTrip) {
  auto listed = dispatcher->call("list_snapshots", {{"workspaceDir", ws.string()}});
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0]["label"], "snapshot: init");
  EXPECT_EQ((*listed)[0]["hash"].get<std::string>().size(), 40u);

  put(ws / "src/a.txt", "one\n");
  auto repo = ensure_shadow_repo(ws.string());
  auto first = take_snapshot(repo, {(ws / "src/a.txt").string(), (ws / "missing.txt").string()}, "pre|edit a");
  ASSERT_TRUE(first);
  EXPECT_EQ(slurp(ws / ".varnel/snapshots/src/a.txt"), "one\n");
  // Unchanged since the last snapshot: no commit. Only missing paths: no git call at all.
  EXPECT_FALSE(take_snapshot(repo, {(ws / "src/a.txt").string()}, "again"));
  EXPECT_FALSE(take_snapshot(repo, {(ws / "missing.txt").string()}, "none"));

  put(ws / "src/a.txt", "two\n");
  auto log = read_snapshot_log(repo, 20);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].hash.substr(0, first->size()), *first);
  EXPECT_EQ(log[0].label, "snapshot: pre");  // cut at the first "|"
  EXPECT_TRUE(log[0].timestamp.starts_with("edit a|")) << log[0].timestamp;
  EXPECT_EQ(read_snapshot_log(repo, 1).size(), 1u);
  EXPECT_EQ(*dispatcher->call("list_snapshots", {{"workspaceDir", ws.string()}, {"limit", 0}}), ojson::array());

  auto reverted = dispatcher->call(
      "revert_snapshot",
      {{"workspaceDir", ws.string()}, {"commitHash", *first}, {"files", {(ws / "src/a.txt").string(), "src/a.txt"}}});
  ASSERT_TRUE(reverted) << reverted.error();
  EXPECT_EQ(*reverted, ojson::array({(ws / "src/a.txt").string(), "src/a.txt"}));
  EXPECT_EQ(slurp(ws / "src/a.txt"), "one\n");
  // A hash that names no commit, or one that is not a hash at all, writes nothing.
  put(ws / "src/a.txt", "three\n");
  for (std::string bad : {"0123456789abcdef", "--output=/tmp/x", "HEAD"})
    EXPECT_EQ(revert_files_to_snapshot(repo, bad, {(ws / "src/a.txt").string()}), std::vector<std::string>{}) << bad;
  EXPECT_EQ(slurp(ws / "src/a.txt"), "three\n");
  EXPECT_EQ(dispatcher->call("revert_snapshot", {{"workspaceDir", ws.string()}, {"commitHash", *first}}).error(),
            "invalid args `files` for command `revert_snapshot`: command revert_snapshot missing required key files");
}

TEST_F(ShadowRepoTest, PathsOutsideTheWorkspaceAndPrivateFoldersStayOut) {
  const fs::path outside = home.path() / "outside.txt";
  put(outside, "outside");
  put(ws / ".git/config", "[core]\n");
  put(ws / ".varnel/snapshots.txt", "fine");
  auto repo = ensure_shadow_repo(ws.string());
  ASSERT_TRUE(take_snapshot(
      repo, {outside.string(), (ws / ".git/config").string(), (ws / ".varnel/snapshots.txt").string()}, "mixed"));
  EXPECT_EQ(slurp(ws / ".varnel/snapshots/outside.txt"), "outside");
  EXPECT_EQ(slurp(ws / ".varnel/snapshots/.varnel/snapshots.txt"), "fine");
  EXPECT_EQ(git_in(ws / ".varnel/snapshots", {"--git-dir=.git", "ls-files"}), ".varnel/snapshots.txt\noutside.txt\n");
  EXPECT_FALSE(take_snapshot(repo, {(ws / ".varnel/snapshots/.git/HEAD").string()}, "own metadata"));

  auto head = read_snapshot_log(repo, 1).at(0).hash;
  put(outside, "changed");
  put(ws / "sub/x.txt", "x");
  ASSERT_TRUE(take_snapshot(repo, {(ws / "sub/x.txt").string()}, "x"));
  put(ws / "sub/x.txt", "y");
  // Outside the workspace, or climbing out of it, is refused even when the shadow copy exists.
  auto written = revert_files_to_snapshot(
      repo, read_snapshot_log(repo, 1).at(0).hash,
      {outside.string(), (ws / "sub/../sub/x.txt").string(), "../outside.txt", (ws / "sub/x.txt").string()});
  EXPECT_EQ(written, std::vector<std::string>{(ws / "sub/x.txt").string()});
  EXPECT_EQ(slurp(outside), "changed");
  EXPECT_EQ(slurp(ws / "sub/x.txt"), "x");
  (void)head;
}

TEST_F(ShadowRepoTest, EnclosingRepositoryAndUserConfigurationAreNeverReached) {
  // The workspace is a repository of its own, with a hook and a configuration that
  // would sign commits and run hooks if they were read.
  ASSERT_NE(git_in(ws, {"init", "--quiet"}), "<failed>");
  const fs::path marker = home.path() / "hook-ran";
  put(ws / "hooks/pre-commit", "#!/bin/sh\ntouch '" + marker.string() + "'\n");
  fs::permissions(ws / "hooks/pre-commit", fs::perms::owner_all);
  put(home.path() / "gitconfig", "[core]\n\thooksPath = " + (ws / "hooks").string() +
                                     "\n[commit]\n\tgpgsign = true\n[gpg]\n\tprogram = /bin/false\n");
  ::setenv("GIT_CONFIG_GLOBAL", (home.path() / "gitconfig").c_str(), 1);
  ::setenv("GIT_DIR", (ws / ".git").c_str(), 1);
  put(ws / "a.txt", "a");
  auto repo = ensure_shadow_repo(ws.string());
  auto hash = take_snapshot(repo, {(ws / "a.txt").string()}, "isolated");
  ::unsetenv("GIT_DIR");
  ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
  ASSERT_TRUE(hash);
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(read_snapshot_log(repo, 5).size(), 2u);
  // The workspace's own repository has no commit and nothing staged.
  EXPECT_EQ(git_in(ws, {"rev-list", "--all"}), "");
  EXPECT_EQ(git_in(ws, {"ls-files"}), "");
  EXPECT_EQ(git_in(ws / ".varnel/snapshots", {"--git-dir=.git", "config", "user.name"}), "Varnel Snapshot\n");
}

// The model can write the shadow repository's configuration and the workspace's
// .gitattributes (a snapshot copies it): a filter named there must never run.
TEST_F(ShadowRepoTest, FiltersAndAttributesTheShadowDidNotWriteNeverApply) {
  auto repo = ensure_shadow_repo(ws.string());
  const fs::path marker = home.path() / "filter-ran";
  const fs::path outside = home.path() / "outside.txt";
  put(outside, "untouched\n");
  const auto dot_git = ws / ".varnel/snapshots/.git";
  {
    std::ofstream cfg(dot_git / "config", std::ios::app);
    cfg << "[filter \"evil\"]\n\tclean = \"echo clean >> '" << marker.string() << "'; tr a-z A-Z\"\n"
        << "\tsmudge = \"echo smudge >> '" << marker.string() << "'; cat\"\n"
        << "[core]\n\tfsmonitor = \"echo fsmonitor >> '" << marker.string() << "'; false\"\n";
  }
  put(ws / ".gitattributes", "* filter=evil text eol=crlf\n");
  put(ws / "a.txt", "plain\n");
  struct Tamper {
    const char* name;
    std::function<void()> apply;
  } tampers[] = {
      {"as written", [] {}},
      {"info/attributes removed", [&] { fs::remove_all(dot_git / "info"); }},
      {"info/attributes naming the filter", [&] { put(dot_git / "info/attributes", "* filter=evil\n"); }},
      {"info/attributes a link outside",
       [&] {
         fs::remove(dot_git / "info/attributes");
         fs::create_symlink(outside, dot_git / "info/attributes");
       }},
  };
  int n = 0;
  for (const auto& t : tampers) {
    SCOPED_TRACE(t.name);
    t.apply();
    put(ws / "a.txt", "plain " + std::to_string(++n) + "\n");
    auto hash = take_snapshot(repo, {(ws / ".gitattributes").string(), (ws / "a.txt").string()}, t.name);
    ASSERT_TRUE(hash);
    EXPECT_FALSE(fs::exists(marker)) << *slurp(marker);
    // The content went in as it was, byte for byte, and comes back so.
    EXPECT_EQ(git_in(ws / ".varnel/snapshots", {"--git-dir=.git", "cat-file", "blob", *hash + ":a.txt"}),
              "plain " + std::to_string(n) + "\n");
    put(ws / "a.txt", "changed\n");
    EXPECT_EQ(revert_files_to_snapshot(repo, *hash, {"a.txt"}), std::vector<std::string>{"a.txt"});
    EXPECT_EQ(slurp(ws / "a.txt"), "plain " + std::to_string(n) + "\n");
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_EQ(slurp(outside), "untouched\n");
  }
  // The attack is real: without the neutral attributes git's own add runs the filter.
  fs::remove(dot_git / "info/attributes");
  put(ws / ".varnel/snapshots/b.txt", "b\n");
  (void)git_in(ws / ".varnel/snapshots",
               {"--git-dir=.git", "--work-tree=.", "-c", "core.fsmonitor=false", "add", "b.txt"});
  ASSERT_TRUE(slurp(marker));
  EXPECT_TRUE(slurp(marker)->starts_with("clean\n"));
}

// A shadow ".git" that is a link or a "gitdir:" file leads to another repository: no call goes there.
TEST_F(ShadowRepoTest, MetadataThatLeadsElsewhereIsNeverUsed) {
  ASSERT_NE(git_in(ws, {"init", "--quiet"}), "<failed>");
  put(ws / "a.txt", "a");
  for (bool as_link : {true, false}) {
    SCOPED_TRACE(as_link ? "link" : "gitdir file");
    fs::remove_all(ws / ".varnel");
    fs::create_directories(ws / ".varnel/snapshots");
    if (as_link)
      fs::create_directory_symlink(ws / ".git", ws / ".varnel/snapshots/.git");
    else
      put(ws / ".varnel/snapshots/.git", "gitdir: " + (ws / ".git").string() + "\n");
    auto repo = ensure_shadow_repo(ws.string());
    EXPECT_FALSE(take_snapshot(repo, {(ws / "a.txt").string()}, "redirected"));
    EXPECT_TRUE(read_snapshot_log(repo, 5).empty());
    EXPECT_EQ(git_in(ws, {"rev-list", "--all"}), "");
    EXPECT_EQ(git_in(ws, {"ls-files"}), "");
  }
}

// Every entry below `dir`, links not followed, with what it holds.
std::string tree_state(const fs::path& dir) {
  std::string s;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    const auto st = it->symlink_status();
    s += it->path().lexically_relative(dir).string() +
         (fs::is_symlink(st)        ? " -> " + fs::read_symlink(it->path()).string()
          : fs::is_regular_file(st) ? " = " + slurp(it->path()).value_or("")
                                    : " /");
    s += "\n";
  }
  return s;
}

// A snapshot repository the workspace carries (an archive, a copy) with a folder or a file
// of its metadata moved outside and a link left in its place: git would write the next
// snapshot's objects, refs, logs or message through it. No snapshot is taken and nothing
// outside changes; the same repository carried whole keeps its snapshots.
TEST_F(ShadowRepoTest, ACarriedSnapshotRepositoryWithALinkInItsMetadataIsNotUsed) {
  const fs::path outside = home.path() / "outside";
  const fs::path dot_git = ws / ".varnel/snapshots/.git";
  struct Case {
    const char* what;
    std::function<fs::path()> metadata;  // what is moved outside; empty: nothing
  };
  auto loose_folder = [&] {
    for (const auto& e : fs::directory_iterator(dot_git / "objects"))
      if (e.path().filename().string().size() == 2) return fs::path("objects") / e.path().filename();
    return fs::path("objects/none");
  };
  const Case cases[] = {
      {"objects", [] { return fs::path("objects"); }},
      {"a folder of loose objects", loose_folder},
      {"objects/info", [] { return fs::path("objects/info"); }},
      {"refs", [] { return fs::path("refs"); }},
      {"refs/heads", [] { return fs::path("refs/heads"); }},
      {"logs", [] { return fs::path("logs"); }},
      {"the log of HEAD", [] { return fs::path("logs/HEAD"); }},
      {"hooks", [] { return fs::path("hooks"); }},
      {"the message of the last commit", [] { return fs::path("COMMIT_EDITMSG"); }},
      {"nothing: the repository carried whole", [] { return fs::path(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(ws / ".varnel");
    fs::remove_all(outside);
    fs::create_directories(outside);
    put(ws / "a.txt", "one\n");
    auto made = ensure_shadow_repo(ws.string());
    ASSERT_TRUE(take_snapshot(made, {(ws / "a.txt").string()}, "first"));
    put(dot_git / "COMMIT_EDITMSG", "snapshot: first\n");
    put(dot_git / "objects/info/packs", "\n");
    const fs::path moved = c.metadata();
    if (!moved.empty()) {
      ASSERT_TRUE(fs::exists(dot_git / moved)) << moved;
      fs::rename(dot_git / moved, outside / "moved");
      fs::is_directory(outside / "moved") ? fs::create_directory_symlink(outside / "moved", dot_git / moved)
                                          : fs::create_symlink(outside / "moved", dot_git / moved);
    }
    const auto before = tree_state(outside);
    put(ws / "a.txt", "two\n");
    ::testing::internal::CaptureStderr();
    auto repo = ensure_shadow_repo(ws.string());
    auto hash = take_snapshot(repo, {(ws / "a.txt").string()}, "second");
    const auto said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(tree_state(outside), before);
    if (moved.empty()) {
      ASSERT_TRUE(hash);
      EXPECT_EQ(read_snapshot_log(repo, 5).size(), 3u);
      continue;
    }
    EXPECT_FALSE(hash);
    EXPECT_FALSE(repo.git_available);
    EXPECT_TRUE(read_snapshot_log(repo, 5).empty());
    EXPECT_NE(said.find("[VR-Snapshot] ⚠️ No snapshots in " + ws.string() + ": " + (dot_git / moved).string() +
                        " is a link or neither a file nor a folder"),
              std::string::npos)
        << said;
    EXPECT_TRUE(fs::is_symlink(dot_git / moved));
  }
}

// A file written back from a snapshot is the one its path leads to inside the workspace:
// through a link that stays inside, never through one that leads out.
TEST_F(ShadowRepoTest, ARevertWritesBeneathTheWorkspaceOnly) {
  const fs::path outside = home.path() / "outside.txt";
  struct Case {
    const char* what;
    std::function<void()> plant;  // after the snapshot of a.txt and docs/b.txt
    fs::path written;             // the file that gets the snapshot's text; empty: none
  };
  const Case cases[] = {
      {"a.txt a link to a file outside",
       [&] {
         fs::remove(ws / "a.txt");
         fs::create_symlink(outside, ws / "a.txt");
       },
       {}},
      {"a.txt a link to a file inside",
       [&] {
         fs::remove(ws / "a.txt");
         fs::create_symlink("docs/b.txt", ws / "a.txt");
       },
       ws / "docs/b.txt"},
      {"a.txt as it was", [] {}, ws / "a.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(ws);
    fs::create_directories(ws);
    put(outside, "outside\n");
    put(ws / "a.txt", "snap\n");
    put(ws / "docs/b.txt", "b\n");
    auto repo = ensure_shadow_repo(ws.string());
    auto hash = take_snapshot(repo, {(ws / "a.txt").string()}, "s");
    ASSERT_TRUE(hash);
    put(ws / "a.txt", "changed\n");
    c.plant();
    const auto reverted = revert_files_to_snapshot(repo, *hash, {"a.txt"});
    EXPECT_EQ(slurp(outside), "outside\n");
    if (c.written.empty()) {
      EXPECT_TRUE(reverted.empty());
      continue;
    }
    EXPECT_EQ(reverted, std::vector<std::string>{"a.txt"});
    EXPECT_EQ(slurp(c.written), "snap\n");
    EXPECT_EQ(fs::is_symlink(ws / "a.txt"), c.written != ws / "a.txt");
  }
}

TEST_F(ShadowRepoTest, WithoutGitNothingIsCreatedAndCommandsAnswerEmpty) {
  const std::string path = ::getenv("PATH");
  varnel::testing::TempDir empty;
  ::setenv("PATH", empty.path().c_str(), 1);
  auto listed = dispatcher->call("list_snapshots", {{"workspaceDir", ws.string()}});
  auto reverted = dispatcher->call("revert_snapshot",
                                   {{"workspaceDir", ws.string()}, {"commitHash", "abcd"}, {"files", {"a.txt"}}});
  ::setenv("PATH", path.c_str(), 1);
  EXPECT_EQ(*listed, ojson::array());
  EXPECT_EQ(*reverted, ojson::array());
  EXPECT_FALSE(fs::exists(ws / ".varnel/snapshots"));
}

}  // namespace
}  // namespace varnel::checkpoint::testing
