/*
 * Checks how the skill manifest is merged from the built-in manifest.json, the custom skills and
 * the SKILL.md files in the data folder, in that order. The ids_of helper reduces the result to
 * its ids, so one comparison covers what is kept and where it stands.
 */
#include <gtest/gtest.h>

#include "skill_fixtures.hpp"
#include "skills/custom_skills.hpp"
#include "skills/skill_discovery.hpp"
#include "skills/skill_manifest.hpp"

namespace varnel::skills {
namespace {

using varnel::testing::put_file;

std::vector<std::string> ids_of(const json& m) {
  std::vector<std::string> out;
  // An entry without an id shows as a question mark, so the comparison fails visibly instead of
  // throwing.
  for (const auto& e : m["skills"]) out.push_back(e.value("id", std::string("?")));
  return out;
}

TEST(SkillManifest, MergesBuiltinCustomAndFileEntries) {
  varnel::testing::TempHome home;
  const auto& root = varnel::testing::builtin_skills_fixture();
  const std::string here(builtin_platform_name());
  // A platforms array without the current platform drops the entry, as for other. The entry str
  // stays because its platforms value is a string and not an array.
  put_file(root / "manifest.json",
           R"({"version": 3, "skills": [{"id": "all"}, {"id": "other", "platforms": ["elsewhere"]},
               {"id": "both", "platforms": ["elsewhere", ")" +
               here + R"("]}, {"id": "str", "platforms": "elsewhere"},
               {"id": "named", "name": "Taken Name"}]})");
  ASSERT_TRUE(add_custom_skill("mine", "Mine", "d", {"t"}, "body"));
  put_file(home.data_dir() / "skills" / "dc" / "SKILL.md",
           "---\nname: Data Cleaner\ndescription: cleans\ntriggers: csv\n---\n");
  // Adds nothing, since a built-in entry already has this name.
  put_file(home.data_dir() / "skills" / "dc" / "x" / "SKILL.md", "---\nname: Taken Name\n---\n");
  json m = get_skill_manifest();
  EXPECT_EQ(m["version"], 3);
  EXPECT_EQ(ids_of(m), (std::vector<std::string>{"all", "both", "str", "named", "mine", "data_cleaner"}));
  // The id is made from the name: Data Cleaner becomes data_cleaner.
  const json& file = m["skills"][5];
  EXPECT_EQ(file, (json{{"id", "data_cleaner"},
                        {"name", "Data Cleaner"},
                        {"description", "cleans"},
                        {"triggers", {"csv"}},
                        {"source", "file"},
                        {"location", (home.data_dir() / "skills" / "dc" / "SKILL.md").string()}}));
  EXPECT_EQ(m["skills"][4]["source"], "custom");
}

TEST(SkillManifest, WithoutBuiltinOrCustomManifestsOnlyFileEntries) {
  varnel::testing::TempHome home;
  varnel::testing::builtin_skills_fixture();
  put_file(home.data_dir() / "skills" / "a" / "SKILL.md", "---\nname: A\n---\n");
  EXPECT_EQ(ids_of(get_skill_manifest()), (std::vector<std::string>{"a"}));
  // The fixture call empties only the built-in folder, so the home skill is still there. A
  // manifest that cannot be parsed counts as none.
  put_file(varnel::testing::builtin_skills_fixture() / "manifest.json", "{broken");
  EXPECT_EQ(ids_of(get_skill_manifest()), (std::vector<std::string>{"a"}));
}

}  // namespace
}  // namespace varnel::skills
