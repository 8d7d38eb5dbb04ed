#include <gtest/gtest.h>
#include <sys/stat.h>

#include "sandbox/git_tag.hpp"
#include "sandbox_fixture.hpp"

namespace varnel::sandbox {
namespace {

namespace fs = std::filesystem;
using testfx::read_file;
using testfx::write_file;

class GitTag : public testfx::SandboxFixture {};

// Whatever way the tag is written, git reads the same tag it would have made itself.
TEST_F(GitTag, WritesTheRefGitWouldAndStepsAsideWhereItCannot) {
  init_repo();
  const auto head = git({"rev-parse", "HEAD"});
  EXPECT_EQ(tag_head_in_place(ws(), "vr-done-a"), TagWrite::Written);
  EXPECT_EQ(git({"rev-parse", "vr-done-a^{commit}"}), head);
  EXPECT_EQ(git({"fsck", "--no-dangling"}), "");

  // An existing tag, loose or packed, stays where it pointed.
  write_file(ws() / "b.txt", "b\n");
  commit_all("b");
  EXPECT_EQ(tag_head_in_place(ws(), "vr-done-a"), TagWrite::Exists);
  EXPECT_EQ(git({"rev-parse", "vr-done-a^{commit}"}), head);
  git({"pack-refs", "--all"});
  EXPECT_EQ(tag_head_in_place(ws(), "vr-done-a"), TagWrite::Exists);
  // With the branch packed too, HEAD is read from packed-refs.
  EXPECT_EQ(tag_head_in_place(ws(), "vr-done-b"), TagWrite::Written);
  EXPECT_EQ(git({"rev-parse", "vr-done-b^{commit}"}), git({"rev-parse", "HEAD"}));
  // A detached HEAD names its commit itself.
  git({"checkout", "--detach", "HEAD~1"});
  EXPECT_EQ(tag_head_in_place(ws(), "vr-done-c"), TagWrite::Written);
  EXPECT_EQ(git({"rev-parse", "vr-done-c^{commit}"}), head);

  // A ref another writer holds, a hook that sees ref updates, a linked worktree: git's.
  write_file(ws() / ".git/refs/tags/vr-done-d.lock", "");
  EXPECT_EQ(tag_head_in_place(ws(), "vr-done-d"), TagWrite::AskGit);
  fs::remove(ws() / ".git/refs/tags/vr-done-d.lock");
  write_file(ws() / ".git/hooks/reference-transaction", "#!/bin/sh\n");
  EXPECT_EQ(tag_head_in_place(ws(), "vr-done-d"), TagWrite::AskGit);
  fs::remove(ws() / ".git/hooks/reference-transaction");
  const auto linked = ws().parent_path() / "linked";
  git({"worktree", "add", "--detach", linked.string()});
  EXPECT_EQ(tag_head_in_place(linked, "vr-done-e"), TagWrite::AskGit);
  EXPECT_FALSE(fs::exists(ws() / ".git/refs/tags/vr-done-d"));
}

// git's files as an archive may carry them: a FIFO or a link to /dev/zero at HEAD, the
// config, packed-refs or the branch's loose ref is read at once as no file (HEAD or the
// branch then left to git), a packed-refs past its cap is git's, and the plain files are
// read as ever.
TEST_F(GitTag, GitsFilesAreReadAtOnceAsRegularFilesOnly) {
  enum class Put { Plain, Fifo, Zero, Huge };
  struct Case {
    const char* name;
    Put put;
    TagWrite want;
  } cases[] = {
      {"HEAD", Put::Plain, TagWrite::Written},
      {"HEAD", Put::Fifo, TagWrite::AskGit},
      {"HEAD", Put::Zero, TagWrite::AskGit},
      {"config", Put::Plain, TagWrite::Written},
      {"config", Put::Fifo, TagWrite::Written},
      {"config", Put::Zero, TagWrite::Written},
      {"packed-refs", Put::Plain, TagWrite::Written},
      {"packed-refs", Put::Fifo, TagWrite::Written},
      {"packed-refs", Put::Zero, TagWrite::Written},
      {"packed-refs", Put::Huge, TagWrite::AskGit},
      {"refs/heads/main", Put::Plain, TagWrite::Written},
      {"refs/heads/main", Put::Fifo, TagWrite::AskGit},
      {"refs/heads/main", Put::Zero, TagWrite::AskGit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(static_cast<int>(c.put)));
    fs::remove_all(ws());
    fs::create_directories(ws());
    init_repo();
    git({"branch", "-M", "main"});
    const auto head = git({"rev-parse", "HEAD"});
    const fs::path at = ws() / ".git" / c.name;
    if (c.name == std::string("packed-refs")) git({"pack-refs"});
    switch (c.put) {
      case Put::Plain:
        break;
      case Put::Fifo:
        fs::remove(at);
        ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
        break;
      case Put::Zero:
        fs::remove(at);
        fs::create_symlink("/dev/zero", at);
        break;
      case Put::Huge:
        fs::resize_file(at, std::uintmax_t{1} << 40);
        break;
    }
    EXPECT_EQ(tag_head_in_place(ws(), "vr-done-a"), c.want);
    if (c.want == TagWrite::Written) {
      EXPECT_EQ(read_file(ws() / ".git/refs/tags/vr-done-a"), head + "\n");
    } else {
      EXPECT_FALSE(fs::exists(ws() / ".git/refs/tags/vr-done-a"));
    }
  }
}

TEST_F(GitTag, AnUnbornHeadOrNoRepositoryIsGits) {
  EXPECT_EQ(tag_head_in_place(ws(), "vr-done-a"), TagWrite::AskGit);
  git({"init", "--quiet"});
  EXPECT_EQ(tag_head_in_place(ws(), "vr-done-a"), TagWrite::AskGit);
  EXPECT_FALSE(fs::exists(ws() / ".git/refs/tags/vr-done-a"));
}

// refs/ or refs/tags/ linked to a folder of the user's: no tag is written into it, by hand
// or by git (which would follow the link).
TEST_F(GitTag, ALinkedRefsFolderIsNeverTagged) {
  for (const char* linked : {"refs/tags", "refs"}) {
    SCOPED_TRACE(linked);
    fs::remove_all(ws());
    fs::create_directories(ws());
    init_repo();
    const auto outside = ws().parent_path() / "outside";
    fs::remove_all(outside);
    fs::rename(ws() / ".git" / linked, outside);
    fs::create_directory_symlink(outside, ws() / ".git" / linked);
    EXPECT_EQ(tag_head_in_place(ws(), "vr-done-a"), TagWrite::Declined);
    EXPECT_FALSE(fs::exists(outside / "vr-done-a"));
    EXPECT_FALSE(fs::exists(outside / "tags" / "vr-done-a"));
  }
}

// Task ids git cannot name: the check agrees with git's own, and such a tag is never
// written by hand (git, asked instead, refuses it).
TEST_F(GitTag, ANameGitRefusesIsNeverWrittenByHand) {
  init_repo();
  const std::vector<std::string> names = {"refs/tags/vr-done-abc12345",
                                          "refs/tags/vr-done-a b",
                                          "refs/tags/vr-done-a:b",
                                          "refs/tags/vr-done-a~b",
                                          "refs/tags/vr-done-a..b",
                                          "refs/tags/vr-done-a^b",
                                          "refs/tags/vr-done-a?b",
                                          "refs/tags/vr-done-a*b",
                                          "refs/tags/vr-done-a[b",
                                          "refs/tags/vr-done-a\\b",
                                          "refs/tags/vr-done-a\tb",
                                          "refs/tags/vr-done-a@{b",
                                          "refs/tags/vr-done-a.",
                                          "refs/tags/vr-done-.lock",
                                          "refs/tags/vr-done-a/.b",
                                          "refs/tags/vr-done-a//b",
                                          "refs/tags/vr-done-a/",
                                          "refs/tags/vr-done-a.lock",
                                          "refs/tags/vr-done-a@b",
                                          "refs/tags/vr-done-\xc3\xa9",
                                          "refs/tags/vr-done-a.b",
                                          "refs/tags/vr-done-a/b",
                                          "@",
                                          "refs/tags/\x7f",
                                          "/refs/tags/a",
                                          "refs"};
  for (const auto& ref : names) {
    auto r = run_git(ws(), {"check-ref-format", ref});
    EXPECT_EQ(git_accepts_ref_name(ref), r.success()) << ref;
  }
  for (const std::string task : {"a b", "a:b", "a~b", "a..b"}) {
    const std::string tag = "vr-done-" + task;
    EXPECT_EQ(tag_head_in_place(ws(), tag), TagWrite::AskGit) << tag;
    EXPECT_FALSE(fs::exists(ws() / ".git/refs/tags" / tag)) << tag;
  }
  EXPECT_EQ(git({"fsck", "--no-dangling"}), "");
}

}  // namespace
}  // namespace varnel::sandbox
