#include "platform/workspace_files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "support/files.hpp"
#include "support/temp_home.hpp"

using namespace varnel;
namespace fs = std::filesystem;
using varnel::testing::slurp;

namespace {

void spit(const fs::path& p, std::string_view bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// A workspace beside a folder outside it, which every case checks is left as it was.
struct Layout {
  varnel::testing::TempDir top;
  fs::path ws = top.path() / "ws";
  fs::path out = top.path() / "outside";
  Layout() {
    fs::create_directories(ws);
    fs::create_directories(out);
    spit(out / "keep.txt", "outside\n");
  }
  // Every entry outside, with its bytes: nothing may appear or change there.
  std::string outside_state() const {
    std::string s;
    for (auto& e : fs::recursive_directory_iterator(out))
      s += e.path().string() + "=" + (e.is_regular_file() ? slurp(e.path()) : std::string("dir")) + "\n";
    return s;
  }
};

void link(const fs::path& target, const fs::path& at) {
  fs::create_directories(at.parent_path());
  fs::create_symlink(target, at);
}

bool is_link(const fs::path& p) { return fs::is_symlink(fs::symlink_status(p)); }

// Each case runs with openat2 and again resolving one step at a time.
class WorkspaceFiles : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { platform::detail::resolve_by_steps(GetParam()); }
  void TearDown() override { platform::detail::resolve_by_steps(false); }
};

INSTANTIATE_TEST_SUITE_P(Resolve, WorkspaceFiles, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "by_steps" : "openat2"; });

}  // namespace

TEST_P(WorkspaceFiles, WritesBeneathAndKeepsMode) {
  Layout l;
  ASSERT_TRUE(platform::write_workspace_file(l.ws, ".varnel/brain/task.md", "one\n"));
  EXPECT_EQ(slurp(l.ws / ".varnel/brain/task.md"), "one\n");
  ::chmod((l.ws / ".varnel/brain/task.md").c_str(), 0750);
  ASSERT_TRUE(platform::write_workspace_file(l.ws, ".varnel/brain/task.md", "two\n", {.durable = true}));
  EXPECT_EQ(slurp(l.ws / ".varnel/brain/task.md"), "two\n");
  struct stat st {};
  ::stat((l.ws / ".varnel/brain/task.md").c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  ASSERT_TRUE(platform::write_workspace_file(l.ws, "x.json", "{}", {.mode = fs::perms(0600)}));
  ::stat((l.ws / "x.json").c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_TRUE(platform::append_workspace_file(l.ws, ".varnel/logs/a.log", "a"));
  ASSERT_TRUE(platform::append_workspace_file(l.ws, ".varnel/logs/a.log", "b"));
  EXPECT_EQ(slurp(l.ws / ".varnel/logs/a.log"), "ab");
  ASSERT_TRUE(platform::rename_workspace_file(l.ws, ".varnel/logs/a.log", ".varnel/brain/b.log"));
  EXPECT_EQ(slurp(l.ws / ".varnel/brain/b.log"), "ab");
  ASSERT_TRUE(platform::make_workspace_dirs(l.ws, ".varnel/url_cache"));
  EXPECT_TRUE(platform::workspace_dir_exists(l.ws, ".varnel/url_cache"));
  EXPECT_TRUE(platform::workspace_file_exists(l.ws, ".varnel/brain/b.log"));
  auto read = platform::read_workspace_file(l.ws, ".varnel/brain/task.md");
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, "two\n");
  auto capped = platform::read_workspace_file(l.ws, ".varnel/brain/task.md", 2);
  ASSERT_TRUE(capped && *capped);
  EXPECT_EQ(**capped, "tw");
  ASSERT_TRUE(platform::remove_workspace_file(l.ws, ".varnel/brain/task.md"));
  EXPECT_FALSE(fs::exists(l.ws / ".varnel/brain/task.md"));
  for (auto& e : fs::directory_iterator(l.ws / ".varnel/brain"))
    EXPECT_FALSE(e.path().string().ends_with(".varnel-tmp")) << e.path();
}

TEST_P(WorkspaceFiles, NamesThatLeaveTheWorkspaceAreRefused) {
  Layout l;
  const auto before = l.outside_state();
  for (std::string_view name : {"", "/etc/x", "../outside/x", ".varnel/../../outside/x", "./x", "a//b", "a/"})
    EXPECT_FALSE(platform::write_workspace_file(l.ws, name, "P")) << name;
  EXPECT_EQ(l.outside_state(), before);
  EXPECT_FALSE(fs::exists(l.out / "x"));
}

// Nothing is written through a link. At a name wholly the app's the link (at the file or at a
// folder of it) is replaced by the app's own file or folder; at a name the project may own
// too it is left and the write refused, naming it. Whatever the link named stays as it was.
TEST_P(WorkspaceFiles, LinksAreNeverWrittenThrough) {
  using platform::AtLink;
  struct Case {
    const char* what;
    std::function<void(const Layout&)> plant;
    const char* name;
    AtLink at_link;
    const char* refused_for;  // the step the refusal names; none: written, no link left on the way
  };
  const Case cases[] = {
      {"file link to a file outside", [](const Layout& l) { link(l.out / "keep.txt", l.ws / "HEADLESS_RESULT.json"); },
       "HEADLESS_RESULT.json", AtLink::Replace, nullptr},
      {"dangling file link", [](const Layout& l) { link(l.out / "made.txt", l.ws / ".varnel/run.json"); },
       ".varnel/run.json", AtLink::Replace, nullptr},
      {"hard link to a file outside",
       [](const Layout& l) {
         fs::create_directories(l.ws / ".varnel");
         fs::create_hard_link(l.out / "keep.txt", l.ws / ".varnel/sandbox.lock");
       },
       ".varnel/sandbox.lock", AtLink::Replace, nullptr},
      {".varnel to a folder outside", [](const Layout& l) { link(l.out, l.ws / ".varnel"); }, ".varnel/brain/task.md",
       AtLink::Replace, nullptr},
      {"dangling .varnel", [](const Layout& l) { link(l.out / "gone", l.ws / ".varnel"); }, ".varnel/sandbox.lock",
       AtLink::Replace, nullptr},
      {".varnel/brain to a folder outside", [](const Layout& l) { link(l.out, l.ws / ".varnel/brain"); },
       ".varnel/brain/task.md", AtLink::Replace, nullptr},
      {"dangling .varnel/ledger", [](const Layout& l) { link(l.out / "new", l.ws / ".varnel/ledger"); },
       ".varnel/ledger/t.json", AtLink::Replace, nullptr},
      {"MEMORY.md to a file outside", [](const Layout& l) { link(l.out / "keep.txt", l.ws / "MEMORY.md"); },
       "MEMORY.md", AtLink::Skip, "MEMORY.md"},
      {"dangling ARCHITECTURE.md", [](const Layout& l) { link(l.out / "made.txt", l.ws / "ARCHITECTURE.md"); },
       "ARCHITECTURE.md", AtLink::Skip, "ARCHITECTURE.md"},
      {"MEMORY.md hard link", [](const Layout& l) { fs::create_hard_link(l.out / "keep.txt", l.ws / "MEMORY.md"); },
       "MEMORY.md", AtLink::Skip, "MEMORY.md"},
      {".git/info to a folder outside", [](const Layout& l) { link(l.out, l.ws / ".git/info"); }, ".git/info/exclude",
       AtLink::Skip, ".git/info"},
      {"a file where a folder goes",
       [](const Layout& l) {
         fs::create_directories(l.ws / ".varnel");
         spit(l.ws / ".varnel/logs", "x");
       },
       ".varnel/logs/v.log", AtLink::Replace, ".varnel/logs"},
  };
  using Write = std::function<Status(const fs::path&, std::string_view, AtLink)>;
  const std::pair<const char*, Write> writers[] = {
      {"write", [](const fs::path& ws, std::string_view n,
                   AtLink a) { return platform::write_workspace_file(ws, n, "P", {.at_link = a}); }},
      {"append",
       [](const fs::path& ws, std::string_view n, AtLink a) { return platform::append_workspace_file(ws, n, "P", a); }},
      {"open", [](const fs::path& ws, std::string_view n, AtLink a) -> Status {
         auto fd = platform::open_workspace_file(ws, n, O_RDWR | O_CREAT, 0666, a);
         if (!fd) return fail(fd.error());
         return ::write(fd->get(), "P", 1) == 1 ? Status{} : fail("short write");
       }}};
  for (const auto& c : cases)
    for (const auto& [how, write] : writers) {
      SCOPED_TRACE(std::string(c.what) + " / " + how);
      Layout l;
      c.plant(l);
      const auto before = l.outside_state();
      auto done = write(l.ws, c.name, c.at_link);
      EXPECT_EQ(l.outside_state(), before);
      EXPECT_FALSE(fs::exists(l.out / "made.txt"));
      EXPECT_FALSE(fs::exists(l.out / "gone"));
      EXPECT_FALSE(fs::exists(l.out / "new"));
      EXPECT_EQ(slurp(l.out / "keep.txt"), "outside\n");
      if (!c.refused_for) {
        ASSERT_TRUE(done) << done.error();
        for (fs::path at = c.name; !at.empty(); at = at.parent_path()) EXPECT_FALSE(is_link(l.ws / at)) << at;
        EXPECT_EQ(slurp(l.ws / c.name), "P");
        continue;
      }
      ASSERT_FALSE(done);
      EXPECT_NE(done.error().find((l.ws / c.refused_for).string()), std::string::npos) << done.error();
      if (std::string_view(c.refused_for) != c.name) {
        EXPECT_FALSE(platform::make_workspace_dirs(l.ws, fs::path(c.name).parent_path().string(), c.at_link));
      } else {
        EXPECT_TRUE(is_link(l.ws / c.name) || fs::hard_link_count(l.ws / c.name) > 1);
      }
    }
}

// A read finds nothing where a link stands, at any step, or where the file has other hard links.
TEST_P(WorkspaceFiles, ReadsDoNotFollowLinks) {
  Layout l;
  spit(l.out / "AGENTS.md", "secret rules\n");
  fs::create_directories(l.out / "skills");
  spit(l.out / "run.json", "{}");
  link(l.out / "AGENTS.md", l.ws / "AGENTS.md");
  link(l.out, l.ws / ".varnel");
  fs::create_directories(l.ws / "sub");
  fs::create_hard_link(l.out / "keep.txt", l.ws / "sub/MEMORY.md");
  ::mkfifo((l.ws / "fifo").c_str(), 0600);
  for (std::string_view name :
       {"AGENTS.md", ".varnel/AGENTS.md", ".varnel/run.json", "sub/MEMORY.md", "fifo", "none"}) {
    auto read = platform::read_workspace_file(l.ws, name);
    ASSERT_TRUE(read) << name;
    EXPECT_FALSE(*read) << name;
    EXPECT_FALSE(platform::workspace_file_exists(l.ws, name)) << name;
  }
  EXPECT_FALSE(platform::workspace_dir_exists(l.ws, ".varnel/skills"));
  EXPECT_FALSE(platform::workspace_dir_exists(l.ws, ".varnel"));
  // Removing through the linked folder removes nothing.
  ASSERT_TRUE(platform::remove_workspace_file(l.ws, ".varnel/run.json"));
  EXPECT_TRUE(fs::exists(l.out / "run.json"));
}
