/*
 * Checks where private temporary folders go and how programs are found on PATH. Every test points
 * the environment at folders of its own through ScopedEnv before it calls the function, as the
 * answers depend on TMPDIR, XDG_RUNTIME_DIR and PATH at the time of the call. The first two tests
 * settle the choice of root, the third the folders made in it, and the last the program search.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "platform/program_path.hpp"
#include "platform/temp_dir.hpp"
#include "support/files.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace varnel::platform {
namespace {

namespace fs = std::filesystem;

TEST(PrivateTemp, UsesAPrivateRuntimeFolderElseItsOwn) {
  testing::TempDir runtime, system;
  testing::ScopedEnv env;
  env.set("TMPDIR", system.path().string());
  // Set outright, as only a folder closed to others is accepted as the runtime folder.
  fs::permissions(runtime.path(), fs::perms::owner_all);
  env.set("XDG_RUNTIME_DIR", runtime.path().string());
  EXPECT_EQ(private_temp_root().value(), runtime.path());

  // For effective user id 1000 this is varnel-1000 under TMPDIR.
  const fs::path own = system.path() / ("varnel-" + std::to_string(::geteuid()));
  // A runtime folder others may enter, a relative one, or none: the user's own folder.
  for (const char* kind : {"open", "relative", "unset"}) {
    if (std::string_view(kind) == "open") {
      // Mode 0750: access for the group alone is enough to turn it down.
      fs::permissions(runtime.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
      env.set("XDG_RUNTIME_DIR", runtime.path().string());
    } else if (std::string_view(kind) == "relative") {
      env.set("XDG_RUNTIME_DIR", "relative/dir");
    } else {
      env.unset("XDG_RUNTIME_DIR");
    }
    auto root = private_temp_root();
    ASSERT_TRUE(root) << root.error();
    EXPECT_EQ(*root, own) << kind;
    EXPECT_EQ(testing::mode_of(own), 0700u) << kind;
  }
  // Opened up since: closed again.
  fs::permissions(own, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  // The folder is at 0705 here; the call has to put it back to 0700 and not just accept it because
  // it exists.
  ASSERT_TRUE(private_temp_root());
  EXPECT_EQ(testing::mode_of(own), 0700u);
}

TEST(PrivateTemp, RefusesALinkInPlaceOfItsFolder) {
  testing::TempDir system, elsewhere;
  testing::ScopedEnv env;
  env.set("TMPDIR", system.path().string());
  env.unset("XDG_RUNTIME_DIR");
  // The link sits at the exact path the function would use. Its target belongs to the same user,
  // so checking only the target's owner would let it pass.
  fs::create_directory_symlink(elsewhere.path(), system.path() / ("varnel-" + std::to_string(::geteuid())));
  auto root = private_temp_root();
  ASSERT_FALSE(root);
  EXPECT_NE(root.error().find("is not this user's own folder"), std::string::npos) << root.error();
}

TEST(PrivateTemp, EachCallGetsAFreshPrivateFolder) {
  testing::TempDir runtime;
  fs::permissions(runtime.path(), fs::perms::owner_all);
  testing::ScopedEnv env;
  env.set("XDG_RUNTIME_DIR", runtime.path().string());
  auto a = make_private_temp_dir("varnel_convert_lo");
  auto b = make_private_temp_dir("varnel_convert_lo");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->parent_path(), runtime.path());
  EXPECT_TRUE(a->filename().string().starts_with("varnel_convert_lo-"));
  EXPECT_EQ(testing::mode_of(*a), 0700u);
}

TEST(ProgramPath, FindsExecutablesOnPathInOrder) {
  testing::TempDir one, two;
  auto make = [](const fs::path& p, fs::perms mode) {
    std::ofstream(p) << "#!/bin/sh\n";
    fs::permissions(p, mode);
  };
  make(one.path() / "tool", fs::perms::owner_read);  // not executable: passed over
  make(two.path() / "tool", fs::perms::owner_all);
  // A directory with its execute bit set passes a plain permission check, so the search must also
  // tell files from directories.
  fs::create_directories(one.path() / "dirtool");
  fs::permissions(one.path() / "dirtool", fs::perms::owner_all);
  testing::ScopedEnv env;
  env.set("PATH", one.path().string() + ":" + two.path().string());
  EXPECT_EQ(locate_program("tool"), (two.path() / "tool").string());
  EXPECT_EQ(locate_program("dirtool"), std::nullopt);
  EXPECT_EQ(locate_program("absent"), std::nullopt);
  EXPECT_EQ(locate_program(""), std::nullopt);
  // A name that is already a full path comes back as it is.
  EXPECT_EQ(locate_program((two.path() / "tool").string()), (two.path() / "tool").string());

  make(two.path() / "libreoffice", fs::perms::owner_all);
  EXPECT_EQ(find_soffice(), "libreoffice");  // a bare name found on PATH stays bare
}

}  // namespace
}  // namespace varnel::platform
