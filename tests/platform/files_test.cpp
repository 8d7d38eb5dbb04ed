#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "platform/files.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

using namespace varnel;
namespace fs = std::filesystem;

using varnel::testing::slurp;

namespace {

mode_t mode_bits(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

std::size_t entries(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

}  // namespace

TEST(Files, AtomicWriteReplacesAndKeepsMode) {
  varnel::testing::TempDir dir;
  auto file = dir.path() / "run.sh";
  ASSERT_TRUE(platform::write_file_atomic(file, "echo one\n"));
  EXPECT_EQ(slurp(file), "echo one\n");
  ::chmod(file.c_str(), 0755);
  ASSERT_TRUE(platform::write_file_atomic(file, std::string("echo two\n\0x", 11)));
  EXPECT_EQ(slurp(file), std::string("echo two\n\0x", 11));
  EXPECT_EQ(mode_bits(file), 0755u);   // the exec bit survives
  EXPECT_EQ(entries(dir.path()), 1u);  // no temporary left behind

  ASSERT_TRUE(platform::write_file_atomic(file, "secret", fs::perms::owner_read | fs::perms::owner_write));
  EXPECT_EQ(mode_bits(file), 0600u);

  // The unflushed form replaces the same way.
  ::chmod(file.c_str(), 0644);
  ASSERT_TRUE(platform::write_transient_file(file, "{\"port\":1}", fs::perms::owner_read | fs::perms::owner_write));
  EXPECT_EQ(slurp(file), "{\"port\":1}");
  EXPECT_EQ(mode_bits(file), 0600u);
  EXPECT_EQ(entries(dir.path()), 1u);
}

TEST(Files, AtomicWriteGoesThroughSymlinkAndFailsCleanly) {
  varnel::testing::TempDir dir;
  auto real = dir.path() / "real.md";
  ASSERT_TRUE(platform::write_file_atomic(real, "old"));
  fs::create_symlink(real, dir.path() / "link.md");
  ASSERT_TRUE(platform::write_file_atomic(dir.path() / "link.md", "new"));
  EXPECT_TRUE(fs::is_symlink(dir.path() / "link.md"));
  EXPECT_EQ(slurp(real), "new");

  auto missing = platform::write_file_atomic(dir.path() / "no" / "such" / "f.txt", "x");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("cannot write"), std::string::npos) << missing.error();

  // A folder in the way of the rename: the old state stays, the temporary goes.
  fs::create_directory(dir.path() / "taken");
  fs::create_directory(dir.path() / "taken" / "inner");
  auto blocked = platform::write_file_atomic(dir.path() / "taken", "x");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(entries(dir.path()), 3u);
  EXPECT_TRUE(fs::is_directory(dir.path() / "taken" / "inner"));
}

// The writer's own temporary name is the one used, a link is replaced unless asked
// through, and a new file's mode is exact while an existing one keeps its own.
TEST(Files, ReplaceFileTakesTheWritersNameLinkAndModeRules) {
  varnel::testing::TempDir dir;
  const auto named = [](const fs::path& t) { return t.filename().string() + ".tmp-own"; };
  // A folder standing at the temporary name: the open fails and names that file.
  fs::create_directory(dir.path() / "cfg.json.tmp-own");
  auto taken = platform::replace_file(dir.path() / "cfg.json", "{}", {.temp_name = named});
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().step, platform::ReplaceFault::Step::Write);
  EXPECT_EQ(taken.error().file, dir.path() / "cfg.json.tmp-own");
  EXPECT_EQ(taken.error().text().rfind("cannot write " + (dir.path() / "cfg.json.tmp-own").string() + ": ", 0), 0u)
      << taken.error().text();
  EXPECT_FALSE(fs::exists(dir.path() / "cfg.json"));
  fs::remove(dir.path() / "cfg.json.tmp-own");

  // A new file gets the exact mode asked, whatever the umask; an existing one keeps its own.
  const mode_t old_mask = ::umask(077);
  ASSERT_TRUE(platform::replace_file(dir.path() / "cfg.json", "{}", {.temp_name = named, .new_mode = fs::perms(0644)}));
  ::umask(old_mask);
  EXPECT_EQ(mode_bits(dir.path() / "cfg.json"), 0644u);
  ::chmod((dir.path() / "cfg.json").c_str(), 0600);
  ASSERT_TRUE(platform::replace_file(dir.path() / "cfg.json", "{\"a\":1}", {.new_mode = fs::perms(0644)}));
  EXPECT_EQ(mode_bits(dir.path() / "cfg.json"), 0600u);
  EXPECT_EQ(slurp(dir.path() / "cfg.json"), "{\"a\":1}");

  // A link at the target is replaced by the file; the file it named stays as it was.
  std::ofstream(dir.path() / "elsewhere.json") << "kept";
  fs::create_symlink(dir.path() / "elsewhere.json", dir.path() / "link.json");
  ASSERT_TRUE(platform::replace_file(dir.path() / "link.json", "new"));
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(dir.path() / "link.json")));
  EXPECT_EQ(slurp(dir.path() / "link.json"), "new");
  EXPECT_EQ(slurp(dir.path() / "elsewhere.json"), "kept");
  EXPECT_EQ(entries(dir.path()), 3u);  // no temporary left behind
}

// A temporary file is stale only when no write can still finish it.
TEST(Files, StaleTempFilesAreThoseOfGoneWritersOrOld) {
  varnel::testing::TempDir dir;
  const auto me = std::to_string(::getpid());
  struct Case {
    std::string name;
    bool old;
    bool stale;
  } cases[] = {
      {"a.txt.999999999-0123456789abcdef.varnel-tmp", false, true},    // no such process
      {"a.txt." + me + "-0123456789abcdef.varnel-tmp", false, false},  // this process: may be in progress
      {"a.txt." + me + "-0123456789abcdef.varnel-tmp", true, true},    // ... unless an hour old
      {"a.txt.1-0123456789abcdef.varnel-tmp", false, false},           // a running process
      {"a.txt.999999999-0123456789abcdef.tmp", true, false},           // not the writer's name
      {"a.txt.x9-0123456789abcdef.varnel-tmp", true, false},          {"plain.varnel-tmp", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + (c.old ? " (old)" : ""));
    const auto p = dir.path() / c.name;
    std::ofstream(p) << "x";
    if (c.old) fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(2));
    EXPECT_EQ(platform::is_stale_temp_file(p), c.stale);
    fs::remove(p);
  }
}
