/*
 * Runs the file-browser calls on real temporary folders: listing, data URLs, creating, renaming,
 * deleting and copying. The tests build small trees, pass paths as strings, and check both the
 * returned result and what is left on disk. Expected failures are compared with the exact system
 * error text, so that wording is part of what callers get.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "assets/explorer.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

namespace varnel::assets {
namespace {

namespace fs = std::filesystem;

// Creates missing parent folders first, because an ofstream does not. The stream closes at the end
// of its statement, so the bytes are on disk when put returns.
void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A link to a folder counts as a folder. Within each group names compare by byte, so "." (2E)
// comes before "Z" (5A) and "Z" before "b" (62), with no folding of case.
TEST(Explorer, ReadDirOrdersFoldersFirstThenByBytes) {
  testing::TempHome home;
  fs::create_directories(home.path() / "zeta");
  fs::create_directories(home.path() / "Alpha");
  put(home.path() / "beta.txt", "b");
  put(home.path() / "Zed.md", "z");
  put(home.path() / ".env", "e");
  fs::create_directory_symlink(home.path() / "zeta", home.path() / "link_dir");
  std::vector<std::string> names;
  for (const auto& e : read_dir(home.path().string())) names.push_back(e.name + (e.is_dir ? "/" : ""));
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha/", "link_dir/", "zeta/", ".env", "Zed.md", "beta.txt"}));
  auto listed = read_dir(home.path().string());
  EXPECT_EQ(listed[0].path, (home.path() / "Alpha").string());
  EXPECT_EQ(read_dir("").size(), listed.size());  // the home folder
  // A path that cannot be listed, whether missing or a plain file, gives an empty list rather than
  // an error.
  EXPECT_TRUE(read_dir((home.path() / "missing").string()).empty());
  EXPECT_TRUE(read_dir((home.path() / "beta.txt").string()).empty());
}

// Case does not matter in the extension. For release.2/notes the last dot is in the folder name,
// which leaves "2/notes", no known extension, so the general binary type is used.
TEST(Explorer, DataUrlsByTheLastDotOfThePath) {
  testing::TempDir dir;
  const std::pair<std::string, std::string> cases[] = {{"photo.JPG", "image/jpeg"},
                                                       {"archive.tar.gz", "application/octet-stream"},
                                                       {"release.2/notes", "application/octet-stream"},
                                                       {"a.svg", "image/svg+xml"},
                                                       {"b.MOV", "video/quicktime"},
                                                       {"c.ico", "image/x-icon"},
                                                       {"d.ogg", "audio/ogg"},
                                                       {"e.pdf", "application/pdf"}};
  for (const auto& [rel, type] : cases) {
    put(dir.path() / rel, "hi");
    auto url = read_file_base64((dir.path() / rel).string());
    ASSERT_TRUE(url) << rel;
    // The two bytes of "hi" fill three base64 digits, and one "=" pads them to four.
    EXPECT_EQ(*url, "data:" + type + ";base64,aGk=") << rel;
  }
  put(dir.path() / "empty.png", "");
  // An empty file is no failure: the header comes back with nothing after the comma.
  EXPECT_EQ(read_file_base64((dir.path() / "empty.png").string()).value(), "data:image/png;base64,");
  EXPECT_EQ(read_file_raw_base64((dir.path() / "empty.png").string()).value(), "");
  EXPECT_EQ(read_file_raw_base64((dir.path() / "photo.JPG").string()).value(), "aGk=");
  EXPECT_EQ(read_file_base64((dir.path() / "none").string()).error(), "No such file or directory (os error 2)");
}

TEST(Explorer, CreateAndRenameNeverClobber) {
  testing::TempDir dir;
  const fs::path c = dir.path() / "a/b/c.txt";
  // Neither a nor a/b exists yet, so create_file has to make the parent folders itself.
  ASSERT_TRUE(create_file(c.string()));
  EXPECT_TRUE(fs::is_regular_file(c));
  put(c, "precious");
  EXPECT_EQ(create_file(c.string()).error(), "File exists (os error 17)");
  EXPECT_EQ(testing::slurp(c), "precious");

  put(dir.path() / "other.txt", "other");
  // A plain POSIX rename would silently replace the target; this call has to refuse and leave both
  // files alone.
  EXPECT_EQ(rename_entry((dir.path() / "other.txt").string(), c.string()).error(), "File exists (os error 17)");
  EXPECT_EQ(testing::slurp(c), "precious");
  ASSERT_TRUE(rename_entry((dir.path() / "other.txt").string(), (dir.path() / "a/moved.txt").string()));
  EXPECT_EQ(testing::slurp(dir.path() / "a/moved.txt"), "other");
  ASSERT_TRUE(rename_entry((dir.path() / "a/b").string(), (dir.path() / "b2").string()));
  EXPECT_TRUE(fs::exists(dir.path() / "b2/c.txt"));
  EXPECT_EQ(rename_entry((dir.path() / "gone").string(), (dir.path() / "x").string()).error(),
            "No such file or directory (os error 2)");
  // Unlike create_file, a rename does not make missing parent folders.
  EXPECT_EQ(rename_entry((dir.path() / "b2").string(), (dir.path() / "no/such/b2").string()).error(),
            "No such file or directory (os error 2)");

  ASSERT_TRUE(create_directory((dir.path() / "x/y/z").string()));
  // Creating a folder that is already there succeeds; only something other than a folder in the
  // way is an error, as the next check shows.
  ASSERT_TRUE(create_directory((dir.path() / "x/y/z").string()));
  EXPECT_EQ(create_directory((dir.path() / "a/moved.txt").string()).error(), "Not a directory (os error 20)");
}

TEST(Explorer, DeleteRemovesALinkNotItsTarget) {
  testing::TempDir dir;
  put(dir.path() / "keep/inside.txt", "kept");
  fs::create_directory_symlink(dir.path() / "keep", dir.path() / "dir_link");
  fs::create_symlink(dir.path() / "keep/inside.txt", dir.path() / "file_link");
  put(dir.path() / "tree/sub/f.txt", "f");
  // A link inside the tree tests the recursive case: deleting tree must remove the link without
  // walking into keep.
  fs::create_directory_symlink(dir.path() / "keep", dir.path() / "tree/inner_link");

  ASSERT_TRUE(delete_entry((dir.path() / "dir_link").string()));
  ASSERT_TRUE(delete_entry((dir.path() / "file_link").string()));
  ASSERT_TRUE(delete_entry((dir.path() / "tree").string()));
  EXPECT_FALSE(fs::exists(dir.path() / "tree"));
  // is_symlink looks at the link itself and does not follow it.
  EXPECT_FALSE(fs::is_symlink(dir.path() / "dir_link"));
  EXPECT_EQ(testing::slurp(dir.path() / "keep/inside.txt"), "kept");
  EXPECT_EQ(delete_entry((dir.path() / "missing").string()).error(), "No such file or directory (os error 2)");
}

// Copying differs from creating and renaming: an existing target is overwritten, while a missing
// target folder is an error and is not created.
TEST(Explorer, CopyReplacesButNeedsTheFolder) {
  testing::TempDir dir;
  put(dir.path() / "src.txt", "new content");
  put(dir.path() / "dest.txt", "old");
  ASSERT_TRUE(copy_file((dir.path() / "src.txt").string(), (dir.path() / "dest.txt").string()));
  EXPECT_EQ(testing::slurp(dir.path() / "dest.txt"), "new content");
  EXPECT_EQ(copy_file((dir.path() / "src.txt").string(), (dir.path() / "no/dest.txt").string()).error(),
            "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace varnel::assets
