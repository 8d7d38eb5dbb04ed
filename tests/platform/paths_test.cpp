/*
 * Checks that ensure_private_dir leaves a folder with mode 0700, whether it has to create the
 * folder or finds one with another mode, and that a folder reached through a symbolic link keeps
 * its own.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/paths.hpp"
#include "support/temp_home.hpp"

using namespace varnel;

namespace {
// lstat looks at the name itself, so a link would not be followed. The mask drops the file type
// bits.
unsigned own_mode_of(const std::filesystem::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 0777;
}
}  // namespace

TEST(PrivateDir, NewAndLooseFoldersEndUpOwnerOnly) {
  varnel::testing::TempDir dir;
  // The parent `a` does not exist yet either.
  auto fresh = dir.path() / "a" / ".varnel";
  platform::ensure_private_dir(fresh);
  EXPECT_EQ(own_mode_of(fresh), 0700u);
  // 0500 is too tight rather than too loose, and must gain the owner's write bit. The chmod below
  // sets each mode exactly, whatever the umask took away at creation.
  for (unsigned loose : {0755u, 0777u, 0750u, 0500u}) {
    auto existing = dir.path() / ("loose" + std::to_string(loose));
    std::filesystem::create_directory(existing);
    ::chmod(existing.c_str(), loose);
    platform::ensure_private_dir(existing);
    EXPECT_EQ(own_mode_of(existing), 0700u) << std::oct << loose;
  }
  // What a symbolic link points at is left alone.
  auto target = dir.path() / "shared";
  std::filesystem::create_directory(target);
  ::chmod(target.c_str(), 0755);
  std::filesystem::create_directory_symlink(target, dir.path() / "link");
  platform::ensure_private_dir(dir.path() / "link");
  EXPECT_EQ(own_mode_of(target), 0755u);
}
