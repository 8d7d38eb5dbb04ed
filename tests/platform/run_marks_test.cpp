/*
 * Checks run marks with real files and real processes. Each case of the table prepares a fresh
 * marks folder through its make function, then one held_run_marks call asks for t1 and t3, and
 * only after that are the files counted, as that call is what clears the leavings of a killed
 * holder. Marks that must outlive make go into kept, since a dropped mark is released.
 * child_holding provides a holder in another process that can die without cleaning up.
 */
#include "platform/run_marks.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "support/temp_home.hpp"

using namespace varnel;
namespace fs = std::filesystem;

namespace {

// A missing folder sets ec and counts as 0 files instead of throwing.
std::size_t files_in(const fs::path& dir) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++n;
  return n;
}

// A child process that holds a mark of `name` until it is killed.
pid_t child_holding(const fs::path& dir, const std::string& name) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    auto mark = platform::hold_run_mark(dir, name);
    const char byte = mark ? 1 : 0;
    (void)::write(ready[1], &byte, 1);
    // pause returns after a handled signal, so the loop keeps the child from ever running on into
    // the test code.
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char byte = 0;
  // Blocks until the child reports, so a returned pid means the mark is already held. After a
  // failed fork no writer is left and read returns 0, which makes held false.
  const bool held = ::read(ready[0], &byte, 1) == 1 && byte == 1;
  ::close(ready[0]);
  // kill with pid -1 would signal every process the user may signal, hence the pid > 0 test.
  if (!held && pid > 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
  }
  return pid;
}

}  // namespace

// A mark is held exactly while its holder holds it: released, or its process killed,
// it tells nobody the name is running, and what a gone holder left is cleared. A live
// mark is never taken for a gone one.
TEST(RunMarks, AMarkIsHeldExactlyWhileItsHolderLives) {
  struct Case {
    const char* label;
    std::function<void(const fs::path& dir, std::vector<platform::RunMark>& kept)> make;
    bool held;
    std::size_t files_left;  // in the folder once tested
  } cases[] = {
      {"a mark held", [](const fs::path& d, auto& kept) { kept.push_back(platform::hold_run_mark(d, "t1").value()); },
       true, 1},
      {"a mark released",
       [](const fs::path& d, auto&) {
         auto m = platform::hold_run_mark(d, "t1");
         ASSERT_TRUE(m) << m.error();
         m->release();
         EXPECT_FALSE(m->held());
       },
       false, 0},
      {"two turns' marks, one released",
       [](const fs::path& d, auto& kept) {
         kept.push_back(platform::hold_run_mark(d, "t1").value());
         (void)platform::hold_run_mark(d, "t1");  // dropped at once
       },
       true, 1},
      {"another name's mark",
       [](const fs::path& d, auto& kept) { kept.push_back(platform::hold_run_mark(d, "t2").value()); }, false, 1},
      {"a name with a path in it",
       [](const fs::path& d, auto& kept) { kept.push_back(platform::hold_run_mark(d, "../../t1").value()); }, false, 1},
      {"a holder killed outright",
       [](const fs::path& d, auto&) {
         const pid_t pid = child_holding(d, "t1");
         ASSERT_GT(pid, 0);
         // Shows the mark was seen across processes before the kill; otherwise the later false
         // would mean little.
         EXPECT_EQ(platform::held_run_marks(d, {"t1"}), std::set<std::string>{"t1"});
         ::kill(pid, SIGKILL);
         ::waitpid(pid, nullptr, 0);
       },
       false, 0},
      {"a program the holder started outlives the mark",
       [](const fs::path& d, auto&) {
         auto m = platform::hold_run_mark(d, "t1");
         ASSERT_TRUE(m) << m.error();
         // The fork copies the parent's open descriptors, yet release must end the mark while
         // sleep is still running.
         const pid_t pid = ::fork();
         if (pid == 0) {
           ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
           ::_exit(127);
         }
         ASSERT_GT(pid, 0);
         m->release();
         EXPECT_TRUE(platform::held_run_marks(d, {"t1"}).empty());
         ::kill(pid, SIGKILL);
         ::waitpid(pid, nullptr, 0);
       },
       false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    varnel::testing::TempDir tmp;
    const fs::path dir = tmp.path() / "marks";
    std::vector<platform::RunMark> kept;
    c.make(dir, kept);
    const auto held = platform::held_run_marks(dir, {"t1", "t3"});
    EXPECT_EQ(held.contains("t1"), c.held);
    EXPECT_FALSE(held.contains("t3"));
    // For ../../t1 the expected 1 shows the mark stayed inside the folder.
    EXPECT_EQ(files_in(dir), c.files_left);
    for (const auto& entry : fs::directory_iterator(tmp.path())) EXPECT_EQ(entry.path(), dir);
  }
}

TEST(RunMarks, NoFolderHoldsNoMarkAndAFolderIsMadePrivate) {
  varnel::testing::TempDir tmp;
  EXPECT_TRUE(platform::held_run_marks(tmp.path() / "none", {"t1"}).empty());
  auto m = platform::hold_run_mark(tmp.path() / "made", "t1");
  ASSERT_TRUE(m) << m.error();
  // The mask leaves out set-id and sticky bits, so exactly 0700 is compared.
  EXPECT_EQ(fs::status(tmp.path() / "made").permissions() & fs::perms::all, fs::perms::owner_all);
}
