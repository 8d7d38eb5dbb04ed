#include "mission/workspace_path.hpp"

#include <gtest/gtest.h>

#include <filesystem>

using namespace varnel;
namespace fs = std::filesystem;

// What a caller names is stored as a full path from the caller's folder, with "." and
// ".." resolved in the text; a full path and no folder at all are left as they are.
TEST(WorkspacePath, ANamedFolderIsStoredAsAFullPath) {
  const fs::path here = fs::current_path();
  const std::string parent = here.parent_path().string();
  struct Case {
    std::string given, stored;
  } cases[] = {
      {"shapes", (here / "shapes").string()},
      {"./shapes/", (here / "shapes").string()},
      {"elsewhere/../shapes", (here / "shapes").string()},
      {"..", parent},
      {".", here.string()},
      {"/srv/projects/shapes", "/srv/projects/shapes"},
      {"/srv/projects/./x/../shapes/", "/srv/projects/shapes"},
      {"/srv//shapes", "/srv/shapes"},
      {"/", "/"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(mission::full_workspace_path(c.given), c.stored) << c.given;
}

// A stored folder that is no full path is refused, naming it; a full one and none pass.
TEST(WorkspacePath, AStoredRelativeFolderIsRefusedAndAFullOneUsed) {
  struct Case {
    std::string stored;
    bool refused;
  } cases[] = {
      {"shapes", true},   {"./shapes", true},        {"../shapes", true},
      {"~/shapes", true}, {"/home/u/shapes", false}, {"/home/u/my shapes/", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto r = mission::stored_workspace_usable(c.stored);
    EXPECT_EQ(!r, c.refused) << c.stored;
    if (!r) {
      EXPECT_EQ(r.error(), "The task's workspace \"" + c.stored +
                               "\" is not a full path; start the mission again with its full path");
    }
  }
}
