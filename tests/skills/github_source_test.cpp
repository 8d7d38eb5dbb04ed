/*
 * Checks three functions that work on text alone, with no server or store: splitting a GitHub URL
 * into owner, repository, branch and folder, reading the front matter of a SKILL.md, and picking
 * trigger words from a description. The first two run through tables of inputs, and each failure
 * prints the input concerned.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "skills/github_source.hpp"

namespace varnel::skills {
namespace {

const std::string kWeb = "https://github.com";
const std::string kRaw = "https://raw.githubusercontent.com";
const std::string kRawRefusal =
    "Only GitHub skill repos are supported. Paste a github.com URL that contains SKILL.md (not a normal website).";
const std::string kWebRefusal =
    "Only GitHub is supported for skill install. Use https://github.com/owner/repo (with SKILL.md), not a normal "
    "website URL.";
const std::string kTooFew = "Invalid GitHub URL. Expected https://github.com/owner/repo or …/tree/branch/path/to/skill";
const std::string kNoBranch = "Invalid GitHub tree/blob URL (missing branch)";

TEST(GithubSkillUrl, Forms) {
  struct Case {
    std::string url;
    GithubSkillLocation loc;
  };
  // A trailing SKILL.md or SKILL.yaml is cut off to leave the folder. Case matters in part:
  // pdf/skill.md is cut but pdf/Skill.md stays, while a file directly under the branch is cut even
  // as Skill.MD. In /tree/skills the owner is itself called tree, so the part after it serves as
  // both repository and branch.
  const std::vector<Case> accepted = {
      {kWeb + "/acme/skills", {"acme", "skills", "", ""}},
      {"  http://www.github.com/acme/skills.git/ ", {"acme", "skills", "", ""}},
      {"https://www.github.com/acme/skills", {"acme", "skills", "", ""}},
      {kWeb + "/acme/skills.git/tree/main/pdf", {"acme", "skills", "main", "pdf"}},
      {kWeb + "/acme/skills/blob/dev/tools/pdf/SKILL.md", {"acme", "skills", "dev", "tools/pdf"}},
      {kWeb + "/acme/skills/tree/main/SKILL.md", {"acme", "skills", "main", ""}},
      {kWeb + "/acme/skills/tree/main/Skill.MD", {"acme", "skills", "main", ""}},
      {kWeb + "/acme/skills/tree/main/pdf/skill.md", {"acme", "skills", "main", "pdf"}},
      {kWeb + "/acme/skills/tree/main/pdf/Skill.md", {"acme", "skills", "main", "pdf/Skill.md"}},
      {kWeb + "/acme/skills/tree/main/pdf/skill.yaml", {"acme", "skills", "main", "pdf/skill.yaml"}},
      {kWeb + "/acme/skills/tree/main/pdf/SKILL.yaml", {"acme", "skills", "main", "pdf"}},
      {kWeb + "/acme/skills?tab=readme#top", {"acme", "skills", "", ""}},
      {kWeb + "/tree/skills", {"tree", "skills", "skills", ""}},
      {kRaw + "/acme/skills/main/pdf/SKILL.md", {"acme", "skills", "main", "pdf"}},
      {kRaw + "/acme/skills/main", {"acme", "skills", "main", ""}},
  };
  for (const auto& c : accepted) {
    auto r = parse_github_skill_url(c.url);
    ASSERT_TRUE(r) << c.url << ": " << r.error();
    EXPECT_EQ(*r, c.loc) << c.url;
  }
  // Scheme and host must match exactly, so a bare acme/skills and GitHub.com are both refused. The
  // last case shows that the raw host's name anywhere in the URL, even in the path, selects the
  // raw wording.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {kWeb + "/acme/skills/tree", kNoBranch},
      {kWeb + "/acme", kTooFew},
      {"acme/skills", kWebRefusal},
      {"https://example.com/acme/skills", kWebRefusal},
      {"https://GitHub.com/acme/skills", kWebRefusal},
      {kRaw + "/acme/skills", kRawRefusal},
      {"https://example.com/raw.githubusercontent.com/a/b/c", kRawRefusal},
  };
  for (const auto& [url, text] : refused) {
    auto r = parse_github_skill_url(url);
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error(), text) << url;
  }
}

TEST(ImportedSkillMd, Reader) {
  struct Case {
    std::string text, name, description, paths, body;
  };
  // Front matter that is never closed counts as body, and the name is then "unknown"; closed front
  // matter without a usable name gives an empty one. The block ends at the next three dashes even
  // in mid-line, so "a --- b" leaves "a" as description and starts the body at "b". Only the outer
  // brackets and quotes of paths are removed, which is why two entries keep the quotes between
  // them.
  const std::vector<Case> cases = {
      {"plain body\n", "unknown", "", "", "plain body\n"},
      {"---\nname: x\nnever closed", "unknown", "", "", "---\nname: x\nnever closed"},
      {"---\nname: \"pdf-tools\"\ndescription: 'Fill PDF forms'\npaths: [\"src/**\"]\n---\n\nBody here\n", "pdf-tools",
       "Fill PDF forms", "src/**", "Body here"},
      {"---\ndescription: a --- b\n---\nrest", "", "a", "", "b\n---\nrest"},
      {"---\nname : spaced\nname:\r\nabc\n---\nB", "", "", "", "B"},
      {"---\npaths: [\"a\", \"b\"]\n---\n", "", "", "a\", \"b", ""},
  };
  for (const auto& c : cases) {
    auto m = parse_imported_skill_md(c.text);
    EXPECT_EQ(m.name, c.name) << c.text;
    EXPECT_EQ(m.description, c.description) << c.text;
    EXPECT_EQ(m.paths, c.paths) << c.text;
    EXPECT_EQ(m.body, c.body) << c.text;
  }
}

TEST(TriggerKeywords, Extraction) {
  // Lets the checks ignore the order in which the keywords are returned.
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  // Words come back in lower case and once each. The three-letter "PDF" and "and" are dropped, and
  // so is "from" despite its four letters.
  EXPECT_EQ(sorted(extract_trigger_keywords("Fill PDF forms and extract tables from PDF files")),
            (std::vector<std::string>{"extract", "files", "fill", "forms", "tables"}));
  // Hyphen and underscore both split words, and Ü is lowered too. It sorts last because its UTF-8
  // bytes are higher than ASCII letters.
  EXPECT_EQ(sorted(extract_trigger_keywords("Über-große_Dateien with THIS")),
            (std::vector<std::string>{"dateien", "große", "über"}));
  EXPECT_TRUE(extract_trigger_keywords("").empty());
  std::string twenty;
  // Builds twenty different four-letter words, aaaa to tttt, so that only the limit of 15 can
  // shorten the result.
  for (char c = 'a'; c < 'a' + 20; ++c) twenty += std::string(4, c) + " ";
  EXPECT_EQ(extract_trigger_keywords(twenty).size(), 15u);
}

}  // namespace
}  // namespace varnel::skills
