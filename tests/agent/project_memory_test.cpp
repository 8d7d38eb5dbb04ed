// MEMORY.md and ARCHITECTURE.md as the end of a mission leaves them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "agent/mission_end.hpp"
#include "agent/project_memory.hpp"
#include "mission/regression_checks.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

using namespace varnel;
using namespace varnel::agent;
namespace fs = std::filesystem;

using varnel::testing::slurp;

namespace {

// Replaces the file with the exact bytes of the string. Binary mode matters for the Latin-1 test,
// which later compares the whole file with the string it wrote.
void spit(const fs::path& p, const std::string& s) {
  std::ofstream f(p, std::ios::binary);
  f << s;
}

}  // namespace

TEST(ProjectMemory, MergeSectionRules) {
  std::string doc = "# M\n\n## Conventions & Reusable Rules\n- Use Tabs\nnote line\n\n## Task History";
  // Already present in another case, a double hyphen, and a new one.
  auto out = merge_section(doc, "Conventions & Reusable Rules", {"use tabs", "--  run make first", "  "}, 50);
  // The new rule goes directly under the heading, above the older ones. Its leading hyphens and
  // spaces are stripped before a single "- " is put in front, and the blank entry adds nothing.
  // The plain note line and the next section must survive the merge.
  EXPECT_EQ(out, "# M\n\n## Conventions & Reusable Rules\n- run make first\n- Use Tabs\nnote line\n\n## Task History");
  // When there is nothing to add, the document comes back unchanged, even without a final newline.
  EXPECT_EQ(merge_section(doc, "Conventions & Reusable Rules", {"USE TABS"}, 50), doc);
  // A missing section is appended; the cap drops the oldest entries only.
  auto capped = merge_section("# M", "Pitfalls", {"x1", "y2", "z3"}, 2);
  // The first entry in the list counts as the newest, so a cap of 2 keeps x1 and y2 and cuts z3.
  EXPECT_EQ(capped, "# M\n\n## Pitfalls\n- x1\n- y2");
  // The test is a substring one: "a" occurs in the heading itself.
  EXPECT_EQ(merge_section("# M\n## Pitfalls", "Pitfalls", {"a"}, 2), "# M\n## Pitfalls");
}

TEST(ProjectMemory, HistoryCapTemplateAndLayout) {
  varnel::testing::TempDir ws;
  // A file holding only whitespace counts as empty, so the template is still written.
  spit(ws.path() / "MEMORY.md", "  \n\t");
  fs::create_directories(ws.path() / "src");
  fs::create_directories(ws.path() / "node_modules");
  fs::create_directories(ws.path() / ".git");
  spit(ws.path() / "README.md", "r");
  // Eleven runs are one more than the history holds: goal 0 must fall out while goal 1 stays.
  for (int i = 0; i < 11; ++i)
    update_project_memory(ws.path().string(), "goal " + std::to_string(i), "done\nok", {"run_shell: Error: x"},
                          {"always run tests"});
  auto mem = slurp(ws.path() / "MEMORY.md");
  EXPECT_TRUE(mem.starts_with("# Project Memory\n\n> Auto-maintained by Varnel."));
  // The newest entry stands first, and the line break in "done\nok" is removed so that the entry
  // stays on one line.
  EXPECT_NE(mem.find("## Task History\n- [" + today_date() + "] goal 10 -> doneok"), std::string::npos);
  EXPECT_EQ(mem.find("goal 0 ->"), std::string::npos);
  EXPECT_NE(mem.find("goal 1 ->"), std::string::npos);
  EXPECT_NE(mem.find("## Conventions & Reusable Rules\n- always run tests\n"), std::string::npos);
  EXPECT_NE(mem.find("## Pitfalls & Failed Directions\n- run_shell: Error: x\n"), std::string::npos);

  // Only the whole word NONE means that there is no note; a note that merely begins with it is
  // kept.
  update_project_spec(ws.path().string(), std::string("none of note"));
  auto arch = slurp(ws.path() / "ARCHITECTURE.md");
  EXPECT_TRUE(arch.starts_with("# Project Specification\n\n> Overarching architecture blueprint.")) << arch;
  // The entry must follow the heading directly, so neither .git nor node_modules may be listed
  // ahead of src.
  EXPECT_NE(arch.find("## Layout & Folder Structure\n\n- `/src/`\n"), std::string::npos);
  EXPECT_NE(arch.find("## Notable Changes & Decisions\n- [" + today_date() + "] none of note"), std::string::npos);
}

// Files a person keeps in another encoding are never replaced by the template.
TEST(ProjectMemory, DocumentsThatAreNotUtf8AreLeftUntouched) {
  varnel::testing::TempDir ws;
  // The literal is split because a \x escape takes in every hex digit that follows, and the "e"
  // after \xdf is one.
  const std::string latin1 =
      "# Notizen\n- Gr\xfc\xdf"
      "e\n";
  spit(ws.path() / "MEMORY.md", latin1);
  spit(ws.path() / "ARCHITECTURE.md", latin1);
  update_project_memory(ws.path().string(), "g", "s", {"x: y"}, {"r"});
  update_project_spec(ws.path().string(), std::string("note"));
  EXPECT_EQ(slurp(ws.path() / "MEMORY.md"), latin1);
  EXPECT_EQ(slurp(ws.path() / "ARCHITECTURE.md"), latin1);
}

TEST(ProjectMemory, ExtractionReplyAndChecks) {
  auto m = parse_memory_extraction(
      "Sure: {\"reusable_rules\": [\" a \", \"\", \"b\", \"c\", \"d\", \"e\", \"f\"], \"architecture_note\": \"NONE\"} "
      "thanks");
  // Entries are trimmed, empty ones are dropped and four are kept at most, so "e" and "f" are cut.
  EXPECT_EQ(m.rules, (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(m.note, std::nullopt);
  EXPECT_TRUE(parse_memory_extraction("no json here").rules.empty());

  varnel::testing::TempDir ws;
  std::vector<std::pair<std::string, std::string>> twelve;
  for (int i = 0; i < 12; ++i) twelve.emplace_back("echo " + std::to_string(i), "d");
  twelve.emplace_back("  ", "d");
  // The result counts what was added before the cap of 10 applies: twelve, as the blank command is
  // skipped. Loading then gives ten, oldest first, with "echo 0" and "echo 1" gone.
  EXPECT_EQ(mission::add_regression_check(ws.path().string(), twelve, "t1", 10), 12u);
  auto kept = mission::load_regression_checks(ws.path().string());
  ASSERT_EQ(kept.size(), 10u);
  EXPECT_EQ(kept.front().command, "echo 2");
  // A command already kept is not added again, even under another task.
  EXPECT_EQ(mission::add_regression_check(ws.path().string(), {{"echo 11", "d"}}, "t2", 10), 0u);
}
