/*
 * Checks how skills are found on disk and read: the front matter parser, the scripts folder beside
 * a skill, the walk through a tree, the precedence of the roots and the built-in files of the
 * current platform. Two tests feed texts from a table straight to the parsers, and the others
 * write real files into temporary folders. Lists of names are compared whole, so the order of
 * results is pinned as well.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "skill_fixtures.hpp"
#include "skills/skill_discovery.hpp"
#include "support/temp_home.hpp"

namespace varnel::skills {
namespace {

namespace fs = std::filesystem;

void put(const fs::path& p, const std::string& text) {
  // An ofstream does not create folders, so the parents have to exist first. Binary mode keeps
  // line ends as given.
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::vector<std::string> names_of(const std::vector<DiscoveredSkill>& v) {
  std::vector<std::string> out;
  for (const auto& s : v) out.push_back(s.name);
  return out;
}

struct FrontMatterCase {
  std::string text, name, description, content;
  std::vector<std::string> triggers;
};

TEST(SkillDiscovery, FrontMatterRules) {
  // Without a closing marker, or with a byte order mark in front, the whole text is content and
  // the name falls back to the folder, pack. Line feeds after the closing marker are cut, but a
  // carriage return stops the cut, hence the \r\nbody. The last of two equal keys wins, key names
  // are case-sensitive, and a name key with no value gives an empty name, not the folder's.
  // Triggers are split at commas with empty ones dropped, and brackets are ordinary text.
  const std::vector<FrontMatterCase> cases = {
      {"no front matter\n", "pack", "", "no front matter\n", {}},
      {"---\nname: a\n---\nbody", "a", "", "body", {}},
      {"---\r\nname: a\r\n---\r\nbody", "a", "", "\r\nbody", {}},
      {"---name: x\n---\nbody", "x", "", "body", {}},
      {"---\nname: x\nnever closed", "pack", "", "---\nname: x\nnever closed", {}},
      {"---\nname: \"My Skill\"\n---\n", "My Skill", "", "", {}},
      {"---\nname: 'My Skill'\n---\n", "My Skill", "", "", {}},
      {"---\nname: \"'x'\"\n---\n", "x", "", "", {}},
      {"---\ntriggers: pdf, , merge,\n---\n", "pack", "", "", {"pdf", "merge"}},
      {"---\ntriggers: [pdf, merge]\n---\n", "pack", "", "", {"[pdf", "merge]"}},
      {"---\n# description: hidden\ndescription\n- item\n---\n", "pack", "", "", {}},
      {"---\nname: a\nname: b\nother: c\ndescription:  d \n---\n\n\nDo.\n", "b", "d", "Do.\n", {}},
      {"---\nName: a\n---\nx", "pack", "", "x", {}},
      {"---\nname:\n---\nx", "", "", "x", {}},
      {"---\n---   rest\nx", "pack", "", "   rest\nx", {}},
      {"\xEF\xBB\xBF---\nname: a\n---\n", "pack", "", "\xEF\xBB\xBF---\nname: a\n---\n", {}},
  };
  for (const auto& c : cases) {
    // The text is passed in, so this path need not exist; it only supplies the fallback name.
    auto s = parse_skill_text(c.text, fs::path("/skills/pack/SKILL.md"));
    EXPECT_EQ(s.name, c.name) << c.text;
    EXPECT_EQ(s.description, c.description) << c.text;
    EXPECT_EQ(s.content, c.content) << c.text;
    EXPECT_EQ(s.triggers, c.triggers) << c.text;
  }
}

TEST(SkillDiscovery, FileReadingAndScripts) {
  varnel::testing::TempDir d;
  put(d.path() / "a" / "SKILL.md", "x");
  // A plain file with the folder's name, so testing for mere existence would wrongly report
  // scripts.
  put(d.path() / "a" / "scripts", "not a folder");
  put(d.path() / "b" / "SKILL.md", "x");
  fs::create_directories(d.path() / "b" / "scripts");
  // The byte 0xFF cannot occur in UTF-8, and such a file is refused as a whole rather than
  // repaired.
  put(d.path() / "c" / "SKILL.md", std::string("bad \xff utf8"));
  auto a = parse_skill_front_matter(d.path() / "a" / "SKILL.md");
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->has_scripts);
  EXPECT_FALSE(a->scripts_dir);
  auto b = parse_skill_front_matter(d.path() / "b" / "SKILL.md");
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->has_scripts);
  EXPECT_EQ(*b->scripts_dir, d.path() / "b" / "scripts");
  EXPECT_EQ(b->path, d.path() / "b" / "SKILL.md");
  EXPECT_FALSE(parse_skill_front_matter(d.path() / "c" / "SKILL.md"));
  EXPECT_FALSE(parse_skill_front_matter(d.path() / "missing" / "SKILL.md"));
}

TEST(SkillDiscovery, WalkFindsRootFileFirstAndSurvivesLinkLoops) {
  varnel::testing::TempDir d;
  put(d.path() / "SKILL.md", "root");
  put(d.path() / "x" / "y" / "SKILL.md", "deep");
  // Leads from x/back to the root again, so a walk that followed it would list the same files
  // repeatedly.
  fs::create_directory_symlink(d.path(), d.path() / "x" / "back");
  auto files = find_skill_files(d.path());
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0], d.path() / "SKILL.md");
  EXPECT_EQ(files[1], d.path() / "x" / "y" / "SKILL.md");
  // A file given as the root yields nothing even when it is a SKILL.md, and a missing folder gives
  // an empty list too.
  EXPECT_TRUE(find_skill_files(d.path() / "SKILL.md").empty());
  EXPECT_TRUE(find_skill_files(d.path() / "none").empty());
  // A root file without a name key is named after the root folder.
  EXPECT_EQ(parse_skill_front_matter(files[0])->name, d.path().filename().string());
}

TEST(SkillDiscovery, RootsAndWhichSkillWins) {
  varnel::testing::TempHome home;
  varnel::testing::TempDir ws;
  varnel::testing::TempDir abs;
  auto user = home.data_dir() / "skills";
  auto wsk = ws.path() / ".varnel" / "skills";
  put(user / "a" / "SKILL.md", "---\nname: shared\n---\nfrom home");
  // Two files of one root share a name, and the one in the upper folder wins, as the user-only
  // call below shows.
  put(user / "a" / "b" / "SKILL.md", "---\nname: shared\n---\nsecond home");
  put(user / "a" / "b" / "c" / "SKILL.md", "---\nname: only-home\n---\n");
  // The workspace beats the home folder. The home entry disappears, which is why shared comes
  // after only-home in the result.
  put(wsk / "s" / "SKILL.md", "---\nname: shared\n---\nfrom ws");
  put(wsk / "s" / "t" / "SKILL.md", "---\nname: cfg\n---\nfrom ws");
  put(home.path() / "team-skills" / "x" / "SKILL.md", "---\nname: tilde\n---\n");
  put(abs.path() / "SKILL.md", "---\nname: absolute\n---\n");
  // Loses to the workspace's own cfg, so a configured folder adds names but does not replace
  // those.
  put(ws.path() / "shared" / "SKILL.md", "---\nname: cfg\n---\nfrom config");
  put(ws.path() / "~\\shared" / "SKILL.md", "---\nname: backslash\n---\n");

  // The form with a slash after the tilde resolves to the home folder and a bare relative path to
  // the workspace. A tilde followed by a backslash is not expanded and names a workspace folder
  // literally.
  auto found = discover_skills(ws.path().string(), {"~/team-skills", abs.path().string(), "shared", "~\\shared"});
  EXPECT_EQ(names_of(found),
            (std::vector<std::string>{"only-home", "shared", "cfg", "tilde", "absolute", "backslash"}));
  EXPECT_EQ(found[1].content, "from ws");
  EXPECT_EQ(found[2].content, "from ws");

  // With no workspace the relative entry has nothing to resolve against and adds no skill.
  auto user_only = discover_skills(std::nullopt, {"shared"});
  ASSERT_EQ(user_only.size(), 2u);
  EXPECT_EQ(user_only[0].content, "from home");
}

struct BuiltinCase {
  std::string stem, text, name, description;
  std::vector<std::string> triggers;
};

TEST(SkillDiscovery, BuiltinSkillFiles) {
  // The name is the first single-hash heading, wherever it stands, or else the stem. The
  // description is the first line that is neither a heading nor a fence, cut at 160 characters,
  // with a stock sentence if there is none. Triggers are the stem followed by its parts of three
  // or more characters: pdf-tools_v2 adds pdf and tools but not v2, and a stem of one part appears
  // twice.
  const std::vector<BuiltinCase> cases = {
      {"pdf", "# PDF Tools\n\nMerge and split PDF files.\n", "PDF Tools", "Merge and split PDF files.", {"pdf", "pdf"}},
      {"pdf-tools_v2", "```\ncode\n```\n## Heading\n", "pdf-tools_v2", "code", {"pdf-tools_v2", "pdf", "tools"}},
      {"only", "## Heading\n```\n", "only", "Bundled only skill", {"only", "only"}},
      {"only", "first line\n# Late Title\nsecond\n", "Late Title", "first line", {"only", "only"}},
      {"ab_cd", std::string(200, 'z') + "\n", "ab_cd", std::string(160, 'z'), {"ab_cd"}},
  };
  for (const auto& c : cases) {
    auto s = parse_builtin_skill(c.stem, c.text);
    ASSERT_TRUE(s) << c.text;
    EXPECT_EQ(s->name, c.name) << c.text;
    EXPECT_EQ(s->description, c.description) << c.text;
    EXPECT_EQ(s->triggers, c.triggers) << c.text;
    EXPECT_EQ(s->content, c.text);
    EXPECT_FALSE(s->has_scripts);
  }
  EXPECT_FALSE(parse_builtin_skill("blank", " \n\t\n"));
}

TEST(SkillDiscovery, BuiltinFolderSkipsReadmesAndOtherExtensions) {
  const fs::path& root = varnel::testing::builtin_skills_fixture();
  auto dir = root / std::string(builtin_platform_name());
  // Both readme spellings are skipped, notes.MD and tool.txt lack the exact .md ending, and the
  // subfolder is not entered, so merge.md alone remains.
  put(dir / "README.md", "# Readme\nx");
  put(dir / "Readme.md", "# Readme\nx");
  put(dir / "notes.MD", "# Notes\nx");
  put(dir / "tool.txt", "# Text\nx");
  put(dir / "merge.md", "# Merge\nJoin files.");
  put(dir / "sub" / "deep.md", "# Deep\nx");
  auto skills = load_builtin_skills();
  ASSERT_EQ(names_of(skills), (std::vector<std::string>{"Merge"}));
  EXPECT_EQ(skills[0].path, dir / "merge.md");
  EXPECT_EQ(builtin_skills_dir(), root);
}

}  // namespace
}  // namespace varnel::skills
