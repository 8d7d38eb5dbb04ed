#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/json.hpp"
#include "skills/custom_skills.hpp"
#include "support/temp_home.hpp"

using namespace varnel;
using varnel::testing::TempHome;
namespace fs = std::filesystem;

namespace {
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
json manifest() { return json::parse(slurp(skills::custom_skills_dir() / "manifest.json")); }
}  // namespace

TEST(AddCustomSkill, FreshMachineGetsFolderFileAndManifest) {
  TempHome home;
  EXPECT_EQ(skills::custom_skills_dir(), home.path() / ".config" / "varnel" / "custom_skills");
  ASSERT_TRUE(skills::add_custom_skill("pdf-tools", "PDF Tools", "Work with PDFs", {"pdf", "merge"}, "# PDF\n"));
  EXPECT_EQ(slurp(skills::custom_skills_dir() / "pdf-tools.md"), "# PDF\n");
  EXPECT_EQ(slurp(skills::custom_skills_dir() / "manifest.json"),
            "{\n  \"skills\": [\n    {\n      \"description\": \"Work with PDFs\",\n      \"id\": \"pdf-tools\",\n"
            "      \"name\": \"PDF Tools\",\n      \"source\": \"custom\",\n      \"triggers\": [\n        \"pdf\",\n"
            "        \"merge\"\n      ]\n    }\n  ]\n}");
}

TEST(AddCustomSkill, SameIdReplacesFileAndMovesEntryLast) {
  TempHome home;
  ASSERT_TRUE(skills::add_custom_skill("pdf-tools", "A", "", {}, "one"));
  ASSERT_TRUE(skills::add_custom_skill("other", "B", "", {}, "x"));
  ASSERT_TRUE(skills::add_custom_skill("pdf-tools", "C", "", {}, "two"));
  auto m = manifest();
  ASSERT_EQ(m["skills"].size(), 2u);
  EXPECT_EQ(m["skills"][0]["id"], "other");
  EXPECT_EQ(m["skills"][1]["name"], "C");
  EXPECT_EQ(slurp(skills::custom_skills_dir() / "pdf-tools.md"), "two");
}

TEST(AddCustomSkill, IdsThatAreNotOneFileNameAreRefused) {
  TempHome home;
  for (const char* id : {"", ".", "..", "../evil", "a\\b", "a/b", "c:d"}) {
    auto r = skills::add_custom_skill(id, "n", "d", {}, "c");
    EXPECT_FALSE(r) << id;
  }
  EXPECT_FALSE(fs::exists(skills::custom_skills_dir()));
  EXPECT_FALSE(fs::exists(home.path() / ".config" / "varnel" / "evil.md"));
}

TEST(AddCustomSkill, ManifestShapesAreKept) {
  TempHome home;
  fs::create_directories(skills::custom_skills_dir());
  auto path = skills::custom_skills_dir() / "manifest.json";

  // Other members pass through; entries without a string id stay.
  std::ofstream(path) << R"({"version": 2, "skills": [{"id": 7}, {"name": "no id"}, {"id": "x"}]})";
  ASSERT_TRUE(skills::add_custom_skill("x", "X", "", {}, ""));
  auto m = manifest();
  EXPECT_EQ(m["version"], 2);
  ASSERT_EQ(m["skills"].size(), 3u);
  EXPECT_EQ(m["skills"][2]["name"], "X");

  // A missing list adds no entry and is written back as null.
  std::ofstream(path, std::ios::trunc) << R"({"other": true})";
  ASSERT_TRUE(skills::add_custom_skill("y", "Y", "", {}, "body"));
  EXPECT_TRUE(manifest()["skills"].is_null());
  EXPECT_EQ(slurp(skills::custom_skills_dir() / "y.md"), "body");

  // A manifest that is not a JSON object is reported and left untouched.
  for (const char* bad : {"{not json", "[1, 2]"}) {
    std::ofstream(path, std::ios::trunc) << bad;
    EXPECT_FALSE(skills::add_custom_skill("z", "Z", "", {}, ""));
    EXPECT_EQ(slurp(path), bad);
  }
}
