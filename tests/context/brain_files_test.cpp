// The brain folder's one writer: which files are flushed before the write returns, and a
// file written whole, in its folder, with a forced mode, read back; a link is not followed.
#include <gtest/gtest.h>

#include <filesystem>

#include "context/brain_files.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

using namespace varnel;
namespace fs = std::filesystem;

// A file a stored message names, or the one copy of what it holds, is a record; a file made
// again from the workspace or the store, or a copy of a stored reply, is not.
TEST(BrainFiles, RecordsAreTheFilesACrashMustNotLose) {
  struct Case {
    const char* file;
    bool record;
  };
  for (const auto& c : std::vector<Case>{{"checkpoint_3.md", true},
                                         {"checkpoint_followup_2.md", true},
                                         {"history_4.md", true},
                                         {"step_history_node-1.json", true},
                                         {"explore_summary.md", true},
                                         {"repo_map.md", false},
                                         {"repo_map_coding.md", false},
                                         {"file_index.json", false},
                                         {"task.md", false},
                                         {"artifact_7.md", false},
                                         {"walkthrough.md", false},
                                         {"turn-3.json", false},
                                         {"retrospective_tree.json", false},
                                         {"my_history_4.md", false}})
    EXPECT_EQ(context::brain_file_is_record(c.file), c.record) << c.file;
}

TEST(BrainFiles, WrittenWholeInTheFolderAndReadBack) {
  varnel::testing::TempDir ws;
  const std::string root = ws.path().string();
  EXPECT_EQ(context::brain_folder(root), root + "/.varnel/brain");
  ASSERT_TRUE(context::write_brain_file(root, "step_history_n1.json", "[1]"));
  EXPECT_EQ(varnel::testing::slurp(ws.path() / ".varnel/brain/step_history_n1.json"), "[1]");
  ASSERT_TRUE(context::write_brain_file(root, "task.md", "# Task", fs::perms::owner_read | fs::perms::owner_write));
  EXPECT_EQ(fs::status(ws.path() / ".varnel/brain/task.md").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(context::read_brain_file(root, "task.md"), std::optional<std::string>("# Task"));
  EXPECT_EQ(context::read_brain_file(root, "none.md"), std::optional<std::string>());
  // A brain folder that is a link out of the workspace is not written through.
  varnel::testing::TempDir outside;
  fs::remove_all(ws.path() / ".varnel/brain");
  fs::create_directory_symlink(outside.path(), ws.path() / ".varnel/brain");
  (void)context::write_brain_file(root, "checkpoint_1.md", "x");
  EXPECT_FALSE(fs::exists(outside.path() / "checkpoint_1.md"));
}
