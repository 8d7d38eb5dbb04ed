#include <gtest/gtest.h>
#include <sys/stat.h>

#include "sandbox/repository_files.hpp"
#include "sandbox/sandbox_branch.hpp"
#include "sandbox/tool_process.hpp"
#include "sandbox_fixture.hpp"

namespace varnel::sandbox {
namespace {

namespace fs = std::filesystem;

class RepositoryFiles : public testfx::SandboxFixture {};

// A FIFO or a device at a file git opens as it starts is refused before git runs, which
// would wait on it until the limit or read it without end; the repository's plain files,
// and whatever else stands in the workspace, leave git to run.
TEST_F(RepositoryFiles, GitIsNotRunOnAFileItWouldWaitOnOrReadWithoutEnd) {
  enum class Put { Plain, Fifo, Zero };
  struct Case {
    const char* name;  // below the workspace
    Put put;
    bool refused;
  } cases[] = {
      {".git/HEAD", Put::Plain, false},
      {".git/HEAD", Put::Fifo, true},
      {".git/HEAD", Put::Zero, true},
      {".git/config", Put::Fifo, true},
      {".git/config", Put::Zero, true},
      {".git/index", Put::Fifo, true},
      {".git/packed-refs", Put::Plain, false},
      {".git/packed-refs", Put::Fifo, true},
      {".git/packed-refs", Put::Zero, true},
      {".git/refs/heads/main", Put::Plain, false},
      {".git/refs/heads/main", Put::Fifo, true},
      {".git/refs/heads/main", Put::Zero, true},
      {".git/refs/heads/other", Put::Fifo, false},  // a branch HEAD does not name is git's to meet
      {"pipe.txt", Put::Fifo, false},
      {"zero.bin", Put::Zero, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(static_cast<int>(c.put)));
    fs::remove_all(ws());
    fs::create_directories(ws());
    init_repo();
    git({"branch", "-M", "main"});
    if (std::string_view(c.name) == ".git/packed-refs") git({"pack-refs", "--all"});
    const fs::path at = ws() / c.name;
    if (c.put != Put::Plain) {
      fs::remove(at);
      if (c.put == Put::Fifo)
        ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
      else
        fs::create_symlink("/dev/zero", at);
    }
    const auto found = repository_file_git_waits_on(w());
    auto run = run_workspace_git({"rev-parse", "--is-inside-work-tree"}, w(), std::chrono::seconds(30));
    if (c.refused) {
      EXPECT_EQ(found, at);
      ASSERT_FALSE(run);
      EXPECT_EQ(run.error(), "git not run: " + at.string() + " is not a regular file");
      // The sandbox says so too, not that git is missing.
      auto sandbox = prepare_sandbox(w(), "t1");
      ASSERT_FALSE(sandbox);
      EXPECT_EQ(sandbox.error(), run.error());
    } else {
      EXPECT_FALSE(found);
      ASSERT_TRUE(run) << run.error();
      EXPECT_TRUE(run->status.success()) << run->stderr_text;
    }
  }
}

}  // namespace
}  // namespace varnel::sandbox
