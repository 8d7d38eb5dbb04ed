#include <gtest/gtest.h>
#include <sys/stat.h>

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
  struct stat st{};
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
  EXPECT_EQ(mode_bits(file), 0755u);  // the exec bit survives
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
