#include <gtest/gtest.h>

#include <fstream>

#include "skills/skill_discovery.hpp"
#include "support/temp_home.hpp"

namespace varnel::skills {
namespace {

namespace fs = std::filesystem;

void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

TEST(SkillDiscovery, FrontMatterAndBody) {
  auto s = parse_skill_file("---\nname: \"tidy\"\ndescription: cleans up\n---\n\n\nDo it.\n");
  EXPECT_EQ(s.name, "tidy");
  EXPECT_EQ(s.description, "cleans up");
  EXPECT_EQ(s.body, "Do it.\n");
  auto bare = parse_skill_file("just text\n---\n");
  EXPECT_EQ(bare.name, "unnamed");
  EXPECT_EQ(bare.body, "just text\n---\n");
  EXPECT_EQ(parse_skill_file("---\nname: x\nno end").body, "---\nname: x\nno end");
}

TEST(SkillDiscovery, SearchOrderFirstNameWins) {
  varnel::testing::TempHome home;
  varnel::testing::TempDir ws;
  varnel::testing::TempDir abs;
  put(home.data_dir() / "skills" / "a" / "SKILL.md", "---\nname: one\n---\nfrom home");
  put(ws.path() / ".varnel" / "skills" / "deep" / "er" / "SKILL.md", "---\nname: one\n---\nfrom ws");
  put(ws.path() / ".varnel" / "skills" / "two" / "SKILL.md", "---\nname: two\n---\nws two");
  fs::create_directories(ws.path() / ".varnel" / "skills" / "two" / "scripts");
  put(home.path() / "mine" / "x" / "SKILL.md", "---\nname: tilde\n---\n");
  put(abs.path() / "SKILL.md", "---\nname: absolute\n---\n");
  put(ws.path() / "rel" / "SKILL.md", "---\nname: relative\n---\n");
  auto found = discover_skills(ws.path().string(), {"~/mine", abs.path().string(), "rel"});
  std::vector<std::string> names;
  for (const auto& s : found) names.push_back(s.name);
  EXPECT_EQ(names, (std::vector<std::string>{"one", "two", "tilde", "absolute", "relative"}));
  EXPECT_EQ(found[0].body, "from home");
  EXPECT_FALSE(found[0].scripts);
  ASSERT_TRUE(found[1].scripts);
  EXPECT_EQ(*found[1].scripts, ws.path() / ".varnel" / "skills" / "two" / "scripts");
  // Without a workspace, relative entries and the workspace folder are skipped.
  EXPECT_EQ(discover_skills(std::nullopt, {"rel"}).size(), 1u);
}

}  // namespace
}  // namespace varnel::skills
