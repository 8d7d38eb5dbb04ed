/*
 * Checks what a round adds to the bare output of its calls: diagnostics after edits, an
 * environment report after a shell command, journal rows and events for web lookups, and a system
 * message when sandbox preparation fails. Apart from the path test, each one scripts its tools and
 * helpers, drives a round through `run`, and looks the answer up by call id. The language server
 * goes into `agent` and the controls into `deps` before the round, because both are handed to the
 * dispatch at that point.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "dispatch/round.hpp"
#include "round_fixture.hpp"
#include "support/defined_tools.hpp"

namespace varnel::dispatch::testing {
namespace {

// The files an edit call of `tool` touches, by the traits of the process table's entry.
std::vector<std::string> touched_paths(const std::string& workspace, std::string_view tool, const json& args) {
  return dispatch::touched_paths(workspace, traits_of(varnel::testing::defined_tool_table()->find(tool)), args);
}

// A language server that reports what the test scripted for a file name; nullopt: it
// reports nothing in time.
class ScriptedLsp final : public turn::LspSession {
 public:
  std::map<std::string, std::optional<std::vector<turn::LspDiagnostic>>> by_file;
  std::vector<std::string> synced;
  // Scripts are keyed by bare file name, so a test need not spell the workspace path. A name
  // without a script yields an empty list, meaning checked with nothing to report, which is a
  // different answer from nullopt.
  std::optional<std::vector<turn::LspDiagnostic>> sync_document(const std::string& path, const std::string&) override {
    synced.push_back(path);
    auto name = std::filesystem::path(path).filename().string();
    return by_file.contains(name) ? by_file[name] : std::vector<turn::LspDiagnostic>{};
  }
};

class Enrich : public RoundTest {
 public:
  Enrich() {
    tools->add("apply_patch", [](const json&, const auto&) -> Result<std::string> { return "Patched"; });
    tools->add("edit_file", [](const json&, const auto&) -> Result<std::string> { return "Edited"; });
    tools->add("web_search", [](const json&, const auto&) -> Result<std::string> { return "results"; });
    tools->add("read_url", [](const json&, const auto&) -> Result<std::string> {
      // Blank lines and a marker line come ahead of the title, so a journal title of "The Real
      // Title" shows that they were skipped and not taken as the first line.
      return "\n   \n__BROWSE_URL__:x\nThe Real Title\nbody";
    });
    tools->add("get_db_status", [](const json&, const auto&) -> Result<std::string> { return "postgres: up"; });
    tools->add("run_shell", [](const json&, const auto&) -> Result<std::string> { return fail("exit 1"); });
  }
};

TEST_F(Enrich, TouchedPathsOfEditCalls) {
  auto patch = json{{"patch",
                     "*** Begin Patch\n*** Add File: a.py\n*** Update File: /abs/b.rs\n*** Delete File: c.md\n"
                     "*** End Patch"}};
  // The deleted c.md is left out, the absolute path stays as it is, and the workspace's trailing
  // slashes collapse: "/ws//" with a.py gives "/ws/a.py".
  EXPECT_EQ(touched_paths("/ws//", "apply_patch", patch), (std::vector<std::string>{"/ws/a.py", "/abs/b.rs"}));
  EXPECT_EQ(touched_paths("", "apply_patch", patch), (std::vector<std::string>{"a.py", "/abs/b.rs"}));
  // A `path` that is not a string is passed over in favour of `file_path`; an empty path, as in
  // the next check, touches nothing.
  EXPECT_EQ(touched_paths("/ws", "edit_file", {{"path", 3}, {"file_path", "x.ts"}}), std::vector<std::string>{"x.ts"});
  EXPECT_TRUE(touched_paths("/ws", "write_file", {{"path", ""}}).empty());
}

TEST_F(Enrich, DiagnosticsFollowEveryTouchedFile) {
  auto lsp = std::make_shared<ScriptedLsp>();
  lsp->by_file["a.md"] = {{"warning", "Heading level", 3, "MD001"}};
  // Without a code the line ends after the severity, so b.py's entries carry no bracket such as
  // a.md's [MD001].
  lsp->by_file["b.py"] = {{"error", "undefined name 'x'", 7, std::nullopt}, {"hint", "unused", 9, std::nullopt}};
  agent->lsp = lsp;
  auto out = run({call("p", "apply_patch", {{"patch", "*** Add File: a.md\n*** Update File: b.py\n"}})});
  auto ws = workspace.string();
  EXPECT_EQ(content(out, "p"),
            "Patched\n\n⚠️ LSP Diagnostics for " + ws +
                "/a.md (1 issues):\n  L3: Heading level "
                "(warning) [MD001]\nFix these issues before moving on.\n\n⚠️ LSP Diagnostics for " +
                ws +
                "/b.py (2 issues):\n  L7: undefined name 'x' (error)\n  L9: unused (hint)\nFix "
                "these issues before moving on.");
  EXPECT_EQ(lsp->synced.size(), 2u);
}

// A file whose server reported nothing in time is said to be unchecked, not passed over
// as clean.
TEST_F(Enrich, AFileWithoutDiagnosticsInTimeIsSaidUnchecked) {
  auto lsp = std::make_shared<ScriptedLsp>();
  lsp->by_file["slow.md"] = std::nullopt;
  agent->lsp = lsp;
  auto out = run({call("p", "apply_patch", {{"patch", "*** Add File: slow.md\n*** Update File: clean.md\n"}})});
  EXPECT_EQ(content(out, "p"), "Patched\n\n⏳ No LSP diagnostics for " + workspace.string() +
                                   "/slow.md came in time: the language server has not checked it yet, so it may "
                                   "still have errors.");
  // Both files were sent to the server, yet clean.md adds no text because its list came back
  // empty.
  EXPECT_EQ(lsp->synced.size(), 2u);
}

TEST_F(Enrich, EnvironmentReportAndLearningReferences) {
  // The scripted `run_shell` fails, so this also covers the report for a migration that did not
  // succeed. Its last line, "postgres: up", is the output of the scripted `get_db_status`.
  auto out =
      run({call("s", "run_shell", {{"command", "python manage.py migrate"}}),
           call("w", "web_search", {{"query", "sqlite wal mode"}}), call("u", "read_url", {{"url", "https://e.x/p"}})});
  // The report follows the failure hint of a failed command.
  EXPECT_TRUE(
      content(out, "s").ends_with("HINT: Check file/path exists and arguments are correct.\n\n[POST-ACTION "
                                  "ENVIRONMENT REPORT]\n- Updated Database Status:\npostgres: up"));
  EXPECT_EQ(text("SELECT url FROM learning_journal WHERE title = '🔍 sqlite wal mode'"),
            "https://www.google.com/search?q=sqlite+wal+mode");
  EXPECT_EQ(text("SELECT title FROM learning_journal WHERE url = 'https://e.x/p'"), "The Real Title");
  auto refs = events_named("learning-reference");
  // One event for the search and one for the page, in call order; `ASSERT_EQ` stops the test
  // before the indexing below could run past the end.
  ASSERT_EQ(refs.size(), 2u);
  EXPECT_EQ(refs[0]["category"], "extended_reading");
  EXPECT_EQ(refs[1]["summary"], "URL visited by agent during task execution");
}

TEST_F(Enrich, SandboxPreparationFailureIsReportedAndTheTurnGoesOn) {
  auto services = std::make_shared<ScriptedControls>();
  int prepared = 0;
  services->on.prepare_sandbox = [&](const std::string&, const std::string&) -> Status {
    ++prepared;
    return fail("not a git repository");
  };
  deps.services = services;
  // Two edits follow the shell command, so a count of one shows that the failed preparation is not
  // tried again for the second edit.
  auto out = run({call("r", "run_shell", {{"command", "ls"}}), call("e", "edit_file", {{"path", "a.txt"}}),
                  call("e2", "edit_file", {{"path", "b.txt"}})});
  EXPECT_EQ(prepared, 1);
  EXPECT_EQ(content(out, "e"), "Edited");
  bool noted = false;
  for (const auto& [role, c] : messages())
    noted =
        noted || (role == "system" && c == "⚠️ Sandbox preparation failed: not a git repository. Modifying main "
                                           "branch directly.");
  EXPECT_TRUE(noted);
  // An edit call in ask mode must not add a preparation attempt, so the count stays at one.
  ctx.ask_mode = true;
  run({call("e3", "edit_file", {{"path", "a.txt"}})});
  EXPECT_EQ(prepared, 1);
}

}  // namespace
}  // namespace varnel::dispatch::testing
