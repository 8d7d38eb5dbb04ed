/*
 * Checks how a mission's choices and finished steps are written into Markdown files of a workspace
 * folder. The text functions run over tables of input and exact expected output, so one character
 * too many fails a row. The file functions then run in a temporary folder, which slurp reads back
 * and spit fills, to show the same edits on disk and the cases where nothing may be written. The
 * steps of a file test build on what the earlier ones left there, so their order matters.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "mission/architecture_doc.hpp"
#include "mission/task_checklist.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

using varnel::mission::architecture_doc_with_choice;
using varnel::mission::kArchitectureDocStart;
using varnel::mission::mark_checklist_line_done;
using varnel::mission::mark_task_checklist_done;
using varnel::mission::record_choice_in_architecture_doc;
namespace fs = std::filesystem;

using varnel::testing::slurp;

namespace {

// Makes the parent folders first, because an output stream does not create them. The stream is a
// temporary that closes at the end of its statement, so the bytes are in the file before the next
// call reads it. Binary mode keeps "\r\n" as given.
void spit(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A bullet with the same label inside the section is rewritten in place. Otherwise the new one
// goes just before the next heading, even after loose text such as "note". With no heading after
// the section it follows the last bullet, or the section's own heading if there is none, which is
// why "trailing" ends up below it.
TEST(ArchitectureDoc, StartingTextAndBulletPlacement) {
  // The first row's expected text without its bullet line has 150 characters, one fewer than this.
  // The "no heading" row shows the same effect: a final line break is not written back.
  EXPECT_EQ(kArchitectureDocStart.size(), 151u);
  struct Case {
    const char* name;
    std::string doc;
    std::string label, option;
    std::optional<std::string> rationale;
    std::string expected;
  } cases[] = {
      {"new document", std::string(kArchitectureDocStart), "Database", "SQLite", std::nullopt,
       "# Project Specification\n\n> Overarching architecture blueprint. Auto-maintained and user-editable.\n\n"
       "## Global Constraints\n\n- **Database**: Chosen option: `SQLite`\n## Layout & Folder Structure"},
      {"second label after the first", "## Global Constraints\n- **A**: Chosen option: `x`\n## Next", "B", "y", "why",
       "## Global Constraints\n- **A**: Chosen option: `x`\n- **B**: Chosen option: `y` (why)\n## Next"},
      {"same label replaced in place", "## Global Constraints\n- **A**: Chosen option: `x`\n- **B**: b\n## N", "A", "z",
       std::nullopt, "## Global Constraints\n- **A**: Chosen option: `z`\n- **B**: b\n## N"},
      {"bullet outside the section is not replaced", "## Global Constraints\n## Other\n- **A**: old", "A", "z",
       std::nullopt, "## Global Constraints\n- **A**: Chosen option: `z`\n## Other\n- **A**: old"},
      {"text after the last bullet", "## Global Constraints\n- **A**: a\nnote\n## N", "B", "b", std::nullopt,
       "## Global Constraints\n- **A**: a\nnote\n- **B**: Chosen option: `b`\n## N"},
      {"last section", "# T\n## Global Constraints\n- **A**: a\ntrailing", "B", "b", std::nullopt,
       "# T\n## Global Constraints\n- **A**: a\n- **B**: Chosen option: `b`\ntrailing"},
      {"no heading", "# T\r\nbody\r\n", "A", "a", std::nullopt,
       "# T\nbody\n\n## Global Constraints\n- **A**: Chosen option: `a`"},
      {"deeper heading counts", "### Global Constraints and more\nx", "A", "a", std::nullopt,
       "### Global Constraints and more\n- **A**: Chosen option: `a`\nx"},
  };
  // The whole document is compared, so a row also fails when lines outside the section change.
  for (auto& c : cases)
    EXPECT_EQ(architecture_doc_with_choice(c.doc, c.label, c.option, c.rationale), c.expected) << c.name;
}

TEST(ArchitectureDoc, FileHandling) {
  varnel::testing::TempDir ws;
  auto doc = ws.path() / "ARCHITECTURE.md";
  // The folder holds no document yet, so this call has to create it from the starting text as well
  // as add the bullet.
  record_choice_in_architecture_doc(ws.path().string(), "Database", "SQLite", std::nullopt);
  EXPECT_TRUE(slurp(doc).starts_with("# Project Specification\n\n> Overarching architecture blueprint.")) << slurp(doc);
  EXPECT_NE(slurp(doc).find("- **Database**: Chosen option: `SQLite`\n## Layout"), std::string::npos);
  record_choice_in_architecture_doc((ws.path() / "missing").string(), "A", "a", std::nullopt);  // dropped quietly

  // An existing document that cannot be read as text is never replaced by the starting text.
  std::string binary = "keep\xff\xfe";
  // The bytes 0xff and 0xfe occur in no valid UTF-8 text, so the file exists but cannot be taken
  // as text.
  spit(doc, binary);
  record_choice_in_architecture_doc(ws.path().string(), "A", "a", std::nullopt);
  EXPECT_EQ(slurp(doc), binary);
  // A dangling link is not a missing document either.
  fs::remove(doc);
  // The link's target does not exist. fs::exists follows links and would answer false for this
  // path, so a check by it alone would start a new document through the link.
  fs::create_symlink(ws.path() / "elsewhere.md", doc);
  record_choice_in_architecture_doc(ws.path().string(), "A", "a", std::nullopt);
  EXPECT_FALSE(fs::exists(ws.path() / "elsewhere.md"));
  EXPECT_TRUE(fs::is_symlink(doc));
  // No temporary files stay behind.
  for (auto& e : fs::directory_iterator(ws.path())) EXPECT_EQ(e.path().string().find(".tmp-"), std::string::npos);
}

// Both "[ ]" and "[/]" in backticks become "[x]", provided the id stands on the line as a token of
// its own. The first marker of each kind changes: two "[ ]" leave the second open, while one "[ ]"
// and one "[/]" are both ticked. Spaces at either end of the line are kept.
TEST(Checklist, LineTable) {
  struct Case {
    const char* line;
    const char* id;
    const char* expected;
  } cases[] = {
      {"- `[ ]` Set up DB (node-3)", "NODE-3", "- `[x]` Set up DB (node-3)"},
      {"- `[/]` step 2: build", "2", "- `[x]` step 2: build"},
      {"  - `[ ]` 5 indented  ", "5", "  - `[x]` 5 indented  "},
      {"- `[ ]` a - `[ ]` b 7", "7", "- `[x]` a - `[ ]` b 7"},
      {"- `[ ]` a - `[/]` b 7", "7", "- `[x]` a - `[x]` b 7"},
      {"mentions 4 without marker", "4", "mentions 4 without marker"},
      {"- `[x]` 4 already", "4", "- `[x]` 4 already"},
      {"- [ ] 4 no backticks", "4", "- [ ] 4 no backticks"},
      // Whole tokens only: "1" must not tick node 12 or 1.2, and an empty id ticks nothing.
      {"- `[ ]` 12 other node", "1", "- `[ ]` 12 other node"},
      {"- `[ ]` 1.2 sub step", "1", "- `[ ]` 1.2 sub step"},
      {"- `[ ]` step-1b", "1", "- `[ ]` step-1b"},
      {"- `[ ]` Node 1.", "1", "- `[x]` Node 1."},
      {"- `[ ]` (1) first", "1", "- `[x]` (1) first"},
      {"- `[ ]` anything", "", "- `[ ]` anything"},
      {"- `[ ]` Ärger ÜBER 1", "über", "- `[x]` Ärger ÜBER 1"},
      // Full lower case: "İ" is "i" with a combining dot on both sides of the match.
      {"- `[ ]` i\u0307stanbul trip", "İSTANBUL", "- `[x]` i\u0307stanbul trip"},
      {"- `[ ]` İSTANBUL trip", "i\u0307stanbul", "- `[x]` İSTANBUL trip"},
  };
  for (auto& c : cases) EXPECT_EQ(mark_checklist_line_done(c.line, c.id), c.expected) << c.line << " / " << c.id;
}

TEST(Checklist, TrackerRewrite) {
  varnel::testing::TempDir ws;
  auto tracker = ws.path() / ".varnel/brain/task.md";
  mark_task_checklist_done(ws.path().string(), "1");
  EXPECT_FALSE(fs::exists(tracker));  // nothing is created
  // The "\r\n" line ends and the id 12 are both deliberate input: the first must be read as plain
  // line breaks, the second must not match the id 1.
  spit(tracker, "# Tasks\r\n- `[ ]` 1 first\r\n- `[ ]` 12 second\r\n");
  mark_task_checklist_done(ws.path().string(), "1");
  // The rewritten file has "\n" between lines and no line break after the last one.
  EXPECT_EQ(slurp(tracker), "# Tasks\n- `[x]` 1 first\n- `[ ]` 12 second");
}

}  // namespace
