/*
 * Runs the workspace file calls against folders made for the purpose and checks that they touch
 * nothing but what they should, whatever links, second names or odd spellings stand in the way.
 * The link tests plant an obstacle, take a snapshot of the tree as text, make the call and compare
 * a second snapshot with the first. Table-driven tests build a new layout for every pair of case
 * and operation, since a write may replace the very link that was planted. The way paths are
 * resolved is the one setting that outlives a layout, so the fixture sets it before each test and
 * resets it after.
 */
#include "platform/workspace_files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <optional>

#include "support/files.hpp"
#include "support/temp_home.hpp"

using namespace varnel;
namespace fs = std::filesystem;
using varnel::testing::slurp;

namespace {

// Replaces whatever the file held. The stream is a temporary, so it is flushed and closed before
// the next statement runs and a read straight after sees the bytes. The parent folder has to exist
// already: a failed open is not reported here.
void spit(const fs::path& p, std::string_view bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// A workspace beside a folder outside it, which every case checks is left as it was.
struct Layout {
  // Declared first because the two paths below are built from it, and members are initialised in
  // the order they are declared.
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
    // Entries carry their full path, for example "<top>/outside/keep.txt=outside\n" and a newline,
    // so a snapshot can only be compared with another of the same Layout.
    std::string s;
    for (auto& e : fs::recursive_directory_iterator(out))
      s += e.path().string() + "=" + (e.is_regular_file() ? slurp(e.path()) : std::string("dir")) + "\n";
    return s;
  }
};

// The target is stored as given and need not exist, which is how the dangling cases are made. A
// relative target is resolved from the folder of `at`, not from the workspace. Missing parents of
// `at` become real folders, so a link planted at .varnel/brain stands inside a genuine .varnel.
void link(const fs::path& target, const fs::path& at) {
  fs::create_directories(at.parent_path());
  fs::create_symlink(target, at);
}

// Looks at the entry itself without following it, so a dangling link still counts and a missing
// name gives false.
bool is_link(const fs::path& p) { return fs::is_symlink(fs::symlink_status(p)); }

// Each case runs with openat2 and again resolving one step at a time.
class WorkspaceFiles : public ::testing::TestWithParam<bool> {
 protected:
  // The setting lives outside the fixture, so it has to be made before the body runs its first
  // call.
  void SetUp() override { platform::detail::resolve_by_steps(GetParam()); }
  // Also runs after a failed ASSERT, so a failing by-steps run does not leave its mode to the
  // tests that follow.
  void TearDown() override { platform::detail::resolve_by_steps(false); }
};

// The lambda names the two runs, so a failure reads as .../by_steps or .../openat2 rather than as
// an index.
INSTANTIATE_TEST_SUITE_P(Resolve, WorkspaceFiles, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "by_steps" : "openat2"; });

}  // namespace

TEST_P(WorkspaceFiles, WritesBeneathAndKeepsMode) {
  Layout l;
  // Neither .varnel nor brain exists yet: the write has to make the folders on the way.
  ASSERT_TRUE(platform::write_workspace_file(l.ws, ".varnel/brain/task.md", "one\n"));
  EXPECT_EQ(slurp(l.ws / ".varnel/brain/task.md"), "one\n");
  ::chmod((l.ws / ".varnel/brain/task.md").c_str(), 0750);
  // A whole write over a file whose mode was just set to 0750. No mode is passed, so the 0750
  // checked below can only have been carried over from the file being replaced.
  ASSERT_TRUE(platform::write_workspace_file(l.ws, ".varnel/brain/task.md", "two\n", {.durable = true}));
  EXPECT_EQ(slurp(l.ws / ".varnel/brain/task.md"), "two\n");
  struct stat st {};
  ::stat((l.ws / ".varnel/brain/task.md").c_str(), &st);
  // The mask drops the file type bits, which st_mode holds beside the permissions.
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  // The file is new here, so there is no mode to keep and the one asked for applies.
  ASSERT_TRUE(platform::write_workspace_file(l.ws, "x.json", "{}", {.mode = fs::perms(0600)}));
  ::stat((l.ws / "x.json").c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The first append makes both the folder and the file; the second has to add to it, giving "ab"
  // and not "b".
  ASSERT_TRUE(platform::append_workspace_file(l.ws, ".varnel/logs/a.log", "a"));
  ASSERT_TRUE(platform::append_workspace_file(l.ws, ".varnel/logs/a.log", "b"));
  EXPECT_EQ(slurp(l.ws / ".varnel/logs/a.log"), "ab");
  // Moves between two folders; brain already exists from the first write.
  ASSERT_TRUE(platform::rename_workspace_file(l.ws, ".varnel/logs/a.log", ".varnel/brain/b.log"));
  EXPECT_EQ(slurp(l.ws / ".varnel/brain/b.log"), "ab");
  ASSERT_TRUE(platform::make_workspace_dirs(l.ws, ".varnel/url_cache"));
  EXPECT_TRUE(platform::workspace_dir_exists(l.ws, ".varnel/url_cache"));
  EXPECT_TRUE(platform::workspace_file_exists(l.ws, ".varnel/brain/b.log"));
  auto read = platform::read_workspace_file(l.ws, ".varnel/brain/task.md");
  // Two layers: the outer one is false when the read failed, the inner one when there is no such
  // file. Both must hold before the text is taken with **.
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, "two\n");
  // A limit shortens the result and is no error: of the four bytes "two\n" the first two come
  // back.
  auto capped = platform::read_workspace_file(l.ws, ".varnel/brain/task.md", 2);
  ASSERT_TRUE(capped && *capped);
  EXPECT_EQ(**capped, "tw");
  ASSERT_TRUE(platform::remove_workspace_file(l.ws, ".varnel/brain/task.md"));
  EXPECT_FALSE(fs::exists(l.ws / ".varnel/brain/task.md"));
  // Both writes of task.md went through this folder, so a temporary file left by either would show
  // up here.
  for (auto& e : fs::directory_iterator(l.ws / ".varnel/brain"))
    EXPECT_FALSE(e.path().string().ends_with(".varnel-tmp")) << e.path();
}

TEST_P(WorkspaceFiles, NamesThatLeaveTheWorkspaceAreRefused) {
  Layout l;
  const auto before = l.outside_state();
  // The empty name, the absolute one and the two that climb out are refused, and so are "./x",
  // "a//b" and "a/", which would stay inside: a name has to be spelt plainly, step by step.
  for (std::string_view name : {"", "/etc/x", "../outside/x", ".varnel/../../outside/x", "./x", "a//b", "a/"})
    EXPECT_FALSE(platform::write_workspace_file(l.ws, name, "P")) << name;
  EXPECT_EQ(l.outside_state(), before);
  // Where "../outside/x" and ".varnel/../../outside/x" would both land if their dots were
  // followed.
  EXPECT_FALSE(fs::exists(l.out / "x"));
}

// Nothing is written through a link at a name wholly the app's, nor through one that leads
// out at a name the project may own too. At the app's name the link (at the file or at a
// folder of it, leading in or out) is replaced by the app's own file or folder; at the
// project's the link is left and the write refused, naming it. Whatever the link named
// stays as it was.
TEST_P(WorkspaceFiles, LinksAreNeverWrittenThrough) {
  using platform::AtLink;
  // One obstacle and the answer expected of every writer. `name` is relative to the workspace, and
  // `plant` runs on a new Layout each time.
  struct Case {
    const char* what;
    std::function<void(const Layout&)> plant;
    const char* name;
    AtLink at_link;
    const char* refused_for;  // the step the refusal names; none: written, no link left on the way
  };
  // The targets made.txt, gone and new do not exist outside. A writer that followed such a link
  // would create them, which the checks in the loop look for by name.
  const Case cases[] = {
      {"file link to a file outside", [](const Layout& l) { link(l.out / "keep.txt", l.ws / "HEADLESS_RESULT.json"); },
       "HEADLESS_RESULT.json", AtLink::Replace, nullptr},
      {"dangling file link", [](const Layout& l) { link(l.out / "made.txt", l.ws / ".varnel/run.json"); },
       ".varnel/run.json", AtLink::Replace, nullptr},
      {"hard link to a file outside",
       [](const Layout& l) {
         // Unlike link(), creating a hard link makes no parent folders, so .varnel has to be made
         // first.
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
      {".varnel/brain to a folder inside",
       [](const Layout& l) {
         fs::create_directories(l.ws / "docs");
         // Resolved from .varnel, so it leads to the workspace's own docs. Even a link that stays
         // inside is replaced at a name of the app's.
         link("../docs", l.ws / ".varnel/brain");
       },
       ".varnel/brain/task.md", AtLink::Replace, nullptr},
      {"HEADLESS_META.json to a file inside",
       [](const Layout& l) {
         fs::create_directories(l.ws / "docs");
         spit(l.ws / "docs/meta.json", "kept\n");
         link("docs/meta.json", l.ws / "HEADLESS_META.json");
       },
       "HEADLESS_META.json", AtLink::Replace, nullptr},
      {".git/info to a folder outside", [](const Layout& l) { link(l.out, l.ws / ".git/info"); }, ".git/info/exclude",
       AtLink::Skip, ".git/info"},
      {"a file where a folder goes",
       [](const Layout& l) {
         fs::create_directories(l.ws / ".varnel");
         // An ordinary file, not a link. Replace gives way only to links, so the write is refused
         // at this step, though at_link is Replace.
         spit(l.ws / ".varnel/logs", "x");
       },
       ".varnel/logs/v.log", AtLink::Replace, ".varnel/logs"},
  };
  using Write = std::function<Status(const fs::path&, std::string_view, AtLink)>;
  // The three ways of writing brought to one signature, so that each case runs through all of them
  // and has to give the same result.
  const std::pair<const char*, Write> writers[] = {
      {"write", [](const fs::path& ws, std::string_view n,
                   AtLink a) { return platform::write_workspace_file(ws, n, "P", {.at_link = a}); }},
      {"append",
       [](const fs::path& ws, std::string_view n, AtLink a) { return platform::append_workspace_file(ws, n, "P", a); }},
      {"open", [](const fs::path& ws, std::string_view n, AtLink a) -> Status {
         // No O_TRUNC and no O_APPEND: the byte goes in at offset 0 and whatever the opened file
         // already held would remain behind it.
         auto fd = platform::open_workspace_file(ws, n, O_RDWR | O_CREAT, 0666, a);
         if (!fd) return fail(fd.error());
         return ::write(fd->get(), "P", 1) == 1 ? Status{} : fail("short write");
       }}};
  for (const auto& c : cases)
    for (const auto& [how, write] : writers) {
      SCOPED_TRACE(std::string(c.what) + " / " + how);
      Layout l;
      c.plant(l);
      // Taken after planting, so that only what the writer does can make a difference.
      const auto before = l.outside_state();
      auto done = write(l.ws, c.name, c.at_link);
      EXPECT_EQ(l.outside_state(), before);
      EXPECT_FALSE(fs::exists(l.out / "made.txt"));
      EXPECT_FALSE(fs::exists(l.out / "gone"));
      EXPECT_FALSE(fs::exists(l.out / "new"));
      EXPECT_EQ(slurp(l.out / "keep.txt"), "outside\n");
      if (!c.refused_for) {
        ASSERT_TRUE(done) << done.error();
        // Climbs from the name to its top folder: .varnel/brain/task.md, .varnel/brain, .varnel,
        // then the empty path ends the loop. A link left at any step would mean the write went
        // through it.
        for (fs::path at = c.name; !at.empty(); at = at.parent_path()) EXPECT_FALSE(is_link(l.ws / at)) << at;
        // Exactly "P" shows that a new file stands here. Had the planted file "kept\n" been
        // written in place, the open would have left "Pept\n" and the append "kept\nP".
        EXPECT_EQ(slurp(l.ws / c.name), "P");
        continue;
      }
      ASSERT_FALSE(done);
      // The error must hold the full path of the step that stopped the write, which for
      // .git/info/exclude is the folder .git/info and not the file.
      EXPECT_NE(done.error().find((l.ws / c.refused_for).string()), std::string::npos) << done.error();
      // When a folder on the way was the obstacle, making just the folders with the same choice
      // has to be refused too. When it was the name itself, the link must still be standing.
      if (std::string_view(c.refused_for) != c.name) {
        EXPECT_FALSE(platform::make_workspace_dirs(l.ws, fs::path(c.name).parent_path().string(), c.at_link));
      } else {
        EXPECT_TRUE(is_link(l.ws / c.name));
      }
      if (fs::exists(l.ws / "docs/meta.json")) {
        EXPECT_EQ(slurp(l.ws / "docs/meta.json"), "kept\n");
      }
    }
}

// A read finds nothing where a link leads out, at any step, nor at the app's own names where
// a link stands or the file has other hard links, even one that stays inside.
TEST_P(WorkspaceFiles, ReadsFindNothingThroughALinkOutNorAtTheAppsNamesThroughAny) {
  Layout l;
  spit(l.out / "AGENTS.md", "secret rules\n");
  // Reached through the planted .varnel link this would be .varnel/skills, a real folder, so
  // finding it would prove that the link was followed.
  fs::create_directories(l.out / "skills");
  spit(l.out / "run.json", "{}");
  link(l.out / "AGENTS.md", l.ws / "AGENTS.md");
  link(l.out, l.ws / ".varnel");
  fs::create_directories(l.ws / "docs");
  spit(l.ws / "docs/state.json", "{}");
  link("../outside", l.ws / "sub");
  // Leads to a file inside that can be read, yet nothing is found: at this name of the app's any
  // link counts as no file.
  link("docs/state.json", l.ws / "HEADLESS_RESULT.json");
  ::mkfifo((l.ws / "fifo").c_str(), 0600);
  // "none" is simply absent and sets the answer the others must match. The fifo has no writer, so
  // a plain blocking open for reading would hang on it rather than fail.
  for (std::string_view name :
       {"AGENTS.md", ".varnel/AGENTS.md", ".varnel/run.json", "sub/keep.txt", "fifo", "none", "HEADLESS_RESULT.json"}) {
    auto read = platform::read_workspace_file(l.ws, name);
    // A blocked name is not an error: the call succeeds and the inner value is empty, just as for
    // a missing file.
    ASSERT_TRUE(read) << name;
    EXPECT_FALSE(*read) << name;
    EXPECT_FALSE(platform::workspace_file_exists(l.ws, name)) << name;
  }
  EXPECT_FALSE(platform::workspace_dir_exists(l.ws, ".varnel/skills"));
  EXPECT_FALSE(platform::workspace_dir_exists(l.ws, ".varnel"));
  EXPECT_FALSE(platform::workspace_dir_exists(l.ws, "sub"));
  // Removing through the linked folder removes nothing.
  ASSERT_TRUE(platform::remove_workspace_file(l.ws, ".varnel/run.json"));
  // The removal above reported success, yet the file behind the linked folder is still there.
  EXPECT_TRUE(fs::exists(l.out / "run.json"));

  // The app's folder of its own, with a file of two names and a link that stays inside.
  fs::remove(l.ws / ".varnel");
  // The link had to go first: while it stood, this call would have followed it and made brain in
  // the outside folder.
  fs::create_directories(l.ws / ".varnel/brain");
  // Gives docs/state.json a second name, so its link count is 2. That alone makes the app's name
  // read as no file, with no symbolic link involved.
  fs::create_hard_link(l.ws / "docs/state.json", l.ws / ".varnel/brain/hard.json");
  // Two steps up from .varnel/brain is the workspace, so this link stays inside, as does the
  // folder link below.
  link("../../docs/state.json", l.ws / ".varnel/brain/soft.json");
  link("../docs", l.ws / ".varnel/docs");
  for (std::string_view name : {".varnel/brain/hard.json", ".varnel/brain/soft.json", ".varnel/docs/state.json"}) {
    auto read = platform::read_workspace_file(l.ws, name);
    ASSERT_TRUE(read) << name;
    EXPECT_FALSE(*read) << name;
    EXPECT_FALSE(platform::workspace_file_exists(l.ws, name)) << name;
  }
  EXPECT_FALSE(platform::workspace_dir_exists(l.ws, ".varnel/docs"));
}

namespace {

// Every entry below `dir` but `skip`, links not followed, with what it holds.
std::string tree_state(const fs::path& dir, const fs::path& skip = {}) {
  // One line per entry, its path relative to `dir`: "docs/memory.md = doc" for a file, "MEMORY.md
  // -> docs/memory.md" for a link, "docs /" for a folder. A retargeted link shows up as well as
  // changed bytes.
  std::string s;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    // Leaves out that one entry only; if it were a folder, its contents would still be listed.
    if (!skip.empty() && it->path() == skip) continue;
    // The type of the entry itself. Asking for the followed status would report a link as its
    // target and fail to tell the two apart.
    const auto st = it->symlink_status();
    s += it->path().lexically_relative(dir).string() + " ";
    if (fs::is_symlink(st))
      s += "-> " + fs::read_symlink(it->path()).string();
    else if (fs::is_regular_file(st))
      s += "= " + slurp(it->path());
    else
      s += "/";
    s += "\n";
  }
  return s;
}

// A workspace that is the home folder, so the app's private files (.varnel/chats.db,
// .varnel/secret.key) lie beneath it, and a folder outside it.
struct Project {
  varnel::testing::TempHome home;
  varnel::testing::TempDir top;
  fs::path ws = home.path();
  fs::path out = top.path() / "outside";
  Project() {
    fs::create_directories(ws / "docs");
    fs::create_directories(ws / ".varnel");
    fs::create_directories(out);
    spit(out / "keep.txt", "outside\n");
    spit(ws / "docs/memory.md", "doc\n");
    // This file and the next are the targets of the private-file cases, and their bytes are
    // compared again after every operation.
    spit(ws / ".varnel/chats.db", "chats\n");
    spit(ws / ".varnel/secret.key", "key\n");
  }
};

}  // namespace

// At a name the project may own too, a link whose every step stays beneath the workspace is
// followed: a read finds its target, a whole write replaces the target (the link stays a
// link), an append adds to it. A link that leads out, however spelt, is refused as before;
// a file of several names is read and replaced by a whole write, never written in place;
// one of the app's private files is neither read nor written under any name.
TEST_P(WorkspaceFiles, ProjectNamesFollowLinksThatStayBeneath) {
  using platform::AtLink;
  // One planted link with the results of three operations. `written` and `appended` are separate
  // because a file with several names may be replaced but not added to; `refusal` serves whichever
  // of them is null.
  struct Case {
    const char* what;
    std::function<void(const Project&)> plant;
    const char* name;
    std::optional<std::string> reads;  // what a read finds; none: no file
    const char* written;               // where a whole write lands; none: refused with `refusal`
    const char* appended;              // where an append lands; none: refused with `refusal`
    const char* refusal;               // the error, after the workspace's path and a slash
  };
  // Shared by the cases named MEMORY.md. It names the link first met, even where a later link in
  // the chain is the one that leads out.
  const char* const link_out = "MEMORY.md is a link; nothing is written through it";
  const Case cases[] = {
      {"a link to a file inside", [](const Project& p) { link("docs/memory.md", p.ws / "MEMORY.md"); }, "MEMORY.md",
       "doc\n", "docs/memory.md", "docs/memory.md", nullptr},
      {"a nested link up and back down",
       [](const Project& p) {
         fs::create_directories(p.ws / "src");
         spit(p.ws / "docs/target.md", "rules\n");
         // Climbs from src to the workspace and down into docs, so the dots alone do not make a
         // link refusable: it never rises above the workspace.
         link("../docs/target.md", p.ws / "src/AGENTS.md");
       },
       "src/AGENTS.md", "rules\n", "docs/target.md", "docs/target.md", nullptr},
      {"a chain of relative links",
       [](const Project& p) {
         // Four hops in all: ARCHITECTURE.md to a.md, then docs/../docs/arch.md, which is
         // docs/arch.md, then memory.md beside it. The file reached is docs/memory.md, where both
         // the write and the append must land.
         link("a.md", p.ws / "ARCHITECTURE.md");
         link("docs/../docs/arch.md", p.ws / "a.md");
         link("memory.md", p.ws / "docs/arch.md");
       },
       "ARCHITECTURE.md", "doc\n", "docs/memory.md", "docs/memory.md", nullptr},
      {"a link to a folder inside",
       [](const Project& p) {
         fs::create_directories(p.ws / "gitmeta");
         spit(p.ws / "gitmeta/exclude", "*.log\n");
         fs::create_directories(p.ws / ".git");
         // Here a folder on the way is the link and the file is an ordinary one, so writing
         // .git/info/exclude changes gitmeta/exclude.
         link("../gitmeta", p.ws / ".git/info");
       },
       ".git/info/exclude", "*.log\n", "gitmeta/exclude", "gitmeta/exclude", nullptr},
      {"a link to a file not there yet, in a folder inside",
       [](const Project& p) { link("docs/new.md", p.ws / "MEMORY.md"); }, "MEMORY.md", std::nullopt, "docs/new.md",
       "docs/new.md", nullptr},
      {"a link into a folder not there", [](const Project& p) { link("notes/new.md", p.ws / "MEMORY.md"); },
       "MEMORY.md", std::nullopt, nullptr, nullptr, "MEMORY.md: No such file or directory (os error 2)"},
      {"a link to a folder at a file's name", [](const Project& p) { link("docs", p.ws / "MEMORY.md"); }, "MEMORY.md",
       std::nullopt, nullptr, nullptr, "MEMORY.md: Is a directory (os error 21)"},
      {"a link to itself", [](const Project& p) { link("MEMORY.md", p.ws / "MEMORY.md"); }, "MEMORY.md", std::nullopt,
       nullptr, nullptr, "MEMORY.md: Too many levels of symbolic links (os error 40)"},
      {"a second name of a file inside",
       [](const Project& p) { fs::create_hard_link(p.ws / "docs/memory.md", p.ws / "MEMORY.md"); }, "MEMORY.md",
       "doc\n", "MEMORY.md", nullptr, link_out},
      {"a second name of a file outside",
       [](const Project& p) { fs::create_hard_link(p.out / "keep.txt", p.ws / "MEMORY.md"); }, "MEMORY.md", "outside\n",
       "MEMORY.md", nullptr, link_out},
      {"an absolute link, even to a file inside",
       [](const Project& p) { link(p.ws / "docs/memory.md", p.ws / "MEMORY.md"); }, "MEMORY.md", std::nullopt, nullptr,
       nullptr, link_out},
      {"an absolute link outside", [](const Project& p) { link(p.out / "keep.txt", p.ws / "MEMORY.md"); }, "MEMORY.md",
       std::nullopt, nullptr, nullptr, link_out},
      {"a .. that leaves",
       [](const Project& p) {
         // One step up already leaves the workspace, whatever the rest of the path names.
         link("../" + p.top.path().filename().string() + "/outside/keep.txt", p.ws / "MEMORY.md");
       },
       "MEMORY.md", std::nullopt, nullptr, nullptr, link_out},
      {"a nested .. that leaves",
       [](const Project& p) {
         fs::create_directories(p.ws / "src");
         // From src the first .. reaches the workspace and the second leaves it. The same link
         // with a single .. would be followed.
         link("../../x.md", p.ws / "src/AGENTS.md");
       },
       "src/AGENTS.md", std::nullopt, nullptr, nullptr, "src/AGENTS.md is a link; nothing is written through it"},
      {"a dangling link out", [](const Project& p) { link("../made.txt", p.ws / "ARCHITECTURE.md"); },
       "ARCHITECTURE.md", std::nullopt, nullptr, nullptr, "ARCHITECTURE.md is a link; nothing is written through it"},
      {"a chain that leaves",
       [](const Project& p) {
         link("docs/hop.md", p.ws / "MEMORY.md");
         // The first link stays inside and only this second one leaves, so the check has to cover
         // each hop and not just the link at the name.
         link(p.out / "keep.txt", p.ws / "docs/hop.md");
       },
       "MEMORY.md", std::nullopt, nullptr, nullptr, link_out},
      {"a folder link that leaves",
       [](const Project& p) {
         fs::create_directories(p.ws / ".git");
         // From .git one .. is the workspace and two are its parent. The refusal names .git/info,
         // the step that is the link, not the exclude file asked for.
         link("../../outside", p.ws / ".git/info");
       },
       ".git/info/exclude", std::nullopt, nullptr, nullptr, ".git/info is a link; nothing is written through it"},
      {"a link to a private file inside", [](const Project& p) { link(".varnel/secret.key", p.ws / "MEMORY.md"); },
       "MEMORY.md", std::nullopt, nullptr, nullptr,
       "MEMORY.md is one of the app's private files; nothing is written through it"},
      {"a second name of a private file",
       [](const Project& p) { fs::create_hard_link(p.ws / ".varnel/chats.db", p.ws / "MEMORY.md"); }, "MEMORY.md",
       std::nullopt, nullptr, nullptr, "MEMORY.md is one of the app's private files; nothing is written through it"},
  };
  for (const auto& c : cases)
    for (const char* how : {"read", "write", "append"}) {
      SCOPED_TRACE(std::string(c.what) + " / " + how);
      Project p;
      c.plant(p);
      // The link's own text, or an empty string where the name is no link, as for the hard links
      // and for the file inside a linked folder.
      const std::string what_stood = is_link(p.ws / c.name) ? fs::read_symlink(p.ws / c.name).string() : "";
      const auto outside = tree_state(p.out);
      const std::string_view op = how;
      // Null for a read and for a refused operation, where nothing at all may change.
      const char* lands = op == "read" ? nullptr : op == "write" ? c.written : c.appended;
      // Leaves out the file due to change, so that everything else, links and stray temporary
      // files included, can be compared exactly.
      const auto inside = tree_state(p.ws, lands ? p.ws / lands : fs::path());
      const std::string before = lands ? slurp(p.ws / lands) : "";
      if (op == "read") {
        auto read = platform::read_workspace_file(p.ws, c.name);
        ASSERT_TRUE(read) << read.error();
        // Compares two optionals: a missing file has to come back as nullopt, and an empty string
        // would not match it.
        EXPECT_EQ(*read, c.reads);
        EXPECT_EQ(platform::workspace_file_exists(p.ws, c.name), c.reads.has_value());
        EXPECT_EQ(tree_state(p.ws), inside);
      } else {
        auto done = op == "write" ? platform::write_workspace_file(p.ws, c.name, "P", {.at_link = AtLink::Skip})
                                  : platform::append_workspace_file(p.ws, c.name, "P", AtLink::Skip);
        if (lands) {
          ASSERT_TRUE(done) << done.error();
          // For docs/memory.md, which held "doc\n", a whole write leaves "P" and an append
          // "doc\nP".
          EXPECT_EQ(slurp(p.ws / lands), (op == "write" ? "" : before) + "P");
          // Reading by the original name has to give what now stands at the landing place, so
          // reader and writer agree on where the link leads.
          auto again = platform::read_workspace_file(p.ws, c.name);
          ASSERT_TRUE(again && *again);
          EXPECT_EQ(**again, slurp(p.ws / lands));
        } else {
          ASSERT_FALSE(done);
          // The whole text must match, for example "<ws>/MEMORY.md: Is a directory (os error 21)",
          // so a change of wording in the library has to be made in the table too.
          EXPECT_EQ(done.error(), p.ws.string() + "/" + c.refusal);
        }
        // After a refusal `lands` is null, so this compares the full tree, the link's target
        // included.
        EXPECT_EQ(tree_state(p.ws, lands ? p.ws / lands : fs::path()), inside);
      }
      EXPECT_EQ(tree_state(p.out), outside);
      if (!what_stood.empty()) {
        // The link must be the same link after the operation. Had a write put a plain file in its
        // place, read_symlink would throw here.
        EXPECT_EQ(fs::read_symlink(p.ws / c.name).string(), what_stood);
      }
      EXPECT_EQ(slurp(p.ws / ".varnel/chats.db"), "chats\n");
      EXPECT_EQ(slurp(p.ws / ".varnel/secret.key"), "key\n");
    }
}

// A write makes no workspace: on a folder that is not there every writer answers the
// system's error naming it, and makes nothing; on one that is there it writes.
TEST_P(WorkspaceFiles, AWriteMakesNoWorkspace) {
  using platform::AtLink;
  using Write = std::function<Status(const fs::path&)>;
  // Every entry takes only the workspace, with a valid name fixed inside, so a failure on the
  // missing folder can come from nothing but that folder.
  const std::pair<const char*, Write> writers[] = {
      {"write",
       [](const fs::path& ws) {
         return platform::write_workspace_file(ws, "MEMORY.md", "P", {.at_link = AtLink::Skip});
       }},
      {"write of the app's",
       [](const fs::path& ws) { return platform::write_workspace_file(ws, ".varnel/run.json", "P"); }},
      {"append", [](const fs::path& ws) { return platform::append_workspace_file(ws, ".varnel/logs/a.log", "P"); }},
      {"open",
       [](const fs::path& ws) -> Status {
         // O_CREAT covers the file and not the workspace: with the workspace missing this has to
         // fail like the rest.
         auto fd = platform::open_workspace_file(ws, ".varnel/sandbox.lock", O_RDWR | O_CREAT, 0600);
         if (!fd) return fail(fd.error());
         return {};
       }},
      {"folders", [](const fs::path& ws) { return platform::make_workspace_dirs(ws, ".varnel/brain"); }},
      {"folders of the project's",
       [](const fs::path& ws) { return platform::make_workspace_dirs(ws, ".git/info", AtLink::Skip); }},
  };
  for (const auto& [how, write] : writers)
    for (bool there : {false, true}) {
      SCOPED_TRACE(std::string(how) + (there ? " / there" : " / missing"));
      Layout l;
      // Two levels are missing, not one, so a writer that made even the parent and then failed
      // would be caught by the check on "new".
      const fs::path ws = l.top.path() / "new" / "ws";
      if (there) fs::create_directories(ws);
      auto done = write(ws);
      if (there) {
        // The same call on an existing folder has to succeed, which shows that the failure in the
        // other run is due to the missing workspace alone.
        EXPECT_TRUE(done) << done.error();
        continue;
      }
      ASSERT_FALSE(done);
      // The error names the workspace itself and not the file or folder asked for beneath it, and
      // it is the same for every writer.
      EXPECT_EQ(done.error(), ws.string() + ": No such file or directory (os error 2)");
      EXPECT_FALSE(fs::exists(l.top.path() / "new"));
    }
}
