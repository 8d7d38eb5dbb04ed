/*
 * Exercises what happens when a round calls `task_complete`: the claim is either refused with a
 * text the model can act on, or accepted with a completion text. A test sets the goal and, where
 * it matters, recorded artifacts and real workspace files, then runs rounds against the same ctx
 * and state. The count in state.verify_attempts carries over between rounds, so call order matters
 * and several tests reset it by hand. Project checks, test-run records and language servers are
 * scripted, so their verdicts are fixed by the test.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "dispatch/round.hpp"
#include "round_fixture.hpp"

namespace varnel::dispatch::testing {
namespace {

class Gate : public RoundTest {
 public:
  // Parent folders are created first because an ofstream does not make them. Binary mode keeps the
  // byte count equal to the text length, which the image size test relies on, and the temporary
  // stream closes at the end of the statement, so the content is on disk before a round reads it.
  void file(const std::string& rel, const std::string& text) {
    auto p = workspace / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  // Each call is a fresh round with the fixed call id "tc"; what carries over from one to the next
  // is held in ctx, state and the store.
  ToolRoundOutcome complete(const json& args = json::object()) { return run({call("tc", "task_complete", args)}); }
  // Matches the whole text and ignores the role, so it shows that a message was stored but not who
  // it is attributed to.
  bool saved(const std::string& text) {
    for (const auto& [role, c] : messages())
      if (c == text) return true;
    return false;
  }
};

TEST_F(Gate, ChecksRunInOrderAndTheFirstFailureAnswers) {
  // `starts` is a prefix, so a row pins the heading that identifies the check and leaves the
  // advice after it free to change.
  struct Case {
    std::string goal;
    json args;
    std::string starts;
  } cases[] = {
      {"Review the onboarding flow",
       {{"summary", std::string(150, 'a') + "."}},
       "Error: Delivery summary too vague for this review/audit mission\n\nYour task_complete summary is too vague."},
      // The named-file check comes before the code and document checks.
      {"Fix the parser and write notes.md",
       {{"summary", "done"}},
       "Error: Named deliverable file missing\n\nGoal names deliverable file(s) that are not in the workspace: "
       "notes.md."},
      {"Fix the parser bug", {{"summary", "Patched it."}}, "Error: No code file changes recorded for this CodeChange"},
      {"Write a report on the market", {}, "Error: No deliverable file found in workspace.\n\nGoal requires"},
      {"Patch the flow [SOP_HANDOFF]\nSOP definition file (edit only this file): flows/a.vrflow.json",
       {},
       "WAITING_FOR_TEST: the current SOP definition has not passed a full test run."},
  };
  // The rows share one workspace and no row writes a file or records an artifact, so the goal and
  // summary alone decide which check answers.
  for (const auto& c : cases) {
    ctx.goal = c.goal;
    auto out = complete(c.args);
    EXPECT_TRUE(content(out, "tc").starts_with(c.starts)) << c.goal << " -> " << content(out, "tc");
    EXPECT_FALSE(out.completed) << c.goal;
  }
  // These two notices come from the second and the last row; they are stored messages, separate
  // from the tool replies compared in the loop.
  EXPECT_TRUE(saved("⚠️ task_complete rejected — missing: notes.md"));
  EXPECT_TRUE(saved("SOP patch ready — waiting for explicit Test run."));

  // The same review summary with a line break is substantive; "already fixed" needs no source edit.
  ctx.goal = "Review the onboarding flow";
  EXPECT_TRUE(complete({{"summary", std::string(150, 'a') + "\nfine"}}).completed);
  ctx.goal = "Fix the parser bug";
  // No artifact is recorded here either, so the summary wording is what separates this from the
  // refused "Patched it." row with the same goal.
  auto out = complete({{"summary", "Already fixed upstream."}});
  EXPECT_TRUE(out.completed);
  EXPECT_EQ(out.completion_text, "Already fixed upstream.");
}

// Both completions sit in one round. The first ends it, so the second gets a "Not run:" reply and
// its summary "again" must not replace the default text used for empty arguments.
TEST_F(Gate, DefaultSummaryAndASecondCompletionIsNotRun) {
  ctx.goal = "Tidy up";
  auto out = run({call("a", "task_complete", json::object()), call("b", "task_complete", {{"summary", "again"}})});
  EXPECT_EQ(content(out, "a"), "Acknowledged. Task loop will now stop.");
  EXPECT_TRUE(content(out, "b").starts_with("Not run:"));
  EXPECT_EQ(out.completion_text, "Task completed.");
}

TEST_F(Gate, CarefulProjectCheckRefusesTwiceThenWarns) {
  auto services = std::make_shared<ScriptedControls>();
  int checks = 0;
  // The callback captures `checks` by reference, so the test can tell a check that ran from a
  // refusal made without one.
  services->on.verify_sandbox = [&](const std::string&) {
    ++checks;
    return SandboxCheck{true, "error[E0308]: mismatched types"};
  };
  deps.services = services;
  ctx.goal = "Fix the parser bug";
  ctx.careful = true;
  // With this goal and no recorded source change, the answer would be the "No code file changes
  // recorded" refusal, and the project check would not be what is tested.
  state.artifacts.push_back({"src/parser.rs", "modified", "rust", std::nullopt, 0, 1});
  EXPECT_TRUE(
      content(complete(), "tc").starts_with("⚠️ VERIFICATION FAILED (Careful mode, attempt 1):\nerror[E0308]"));
  EXPECT_TRUE(content(complete(), "tc").starts_with("⚠️ VERIFICATION FAILED (Careful mode, attempt 2):"));
  // Third call: two refusals have been used up, so the still failing check turns into a warning in
  // front of the summary instead of another refusal.
  auto out = complete({{"summary", "Fixed"}});
  EXPECT_TRUE(out.completed);
  EXPECT_TRUE(out.completion_text->starts_with("⚠️ Completed (verification inconclusive after 2 checks): Fixed"));
  EXPECT_TRUE(saved("⚠️ Careful mode still failing project check — completing with warning."));
  // Three, not two: the check runs again on the call that completes, so a repair made after the
  // second refusal could still be noticed.
  EXPECT_EQ(checks, 3);

  // A port conflict is the environment, not the code.
  state.verify_attempts = 0;
  // The flag is true here as in the failing stub above, so the different verdict comes from the
  // output text. The attempt count was reset first; otherwise the completion could be put down to
  // exhausted attempts.
  services->on.verify_sandbox = [](const std::string&) { return SandboxCheck{true, "Error: listen EADDRINUSE :3000"}; };
  deps.services = services;
  // Comparing the first two characters rules out a warning prefix while allowing text after the
  // summary; value_or keeps a refused completion from dereferencing an empty optional.
  EXPECT_EQ(complete({{"summary", "ok"}}).completion_text.value_or("").substr(0, 2), "ok");
}

// The hand-off's definition file, as the goal names it, is what the test-run gate asks about.
TEST_F(Gate, AnSopHandoffCompletesOnceItsDefinitionPassed) {
  auto services = std::make_shared<ScriptedControls>();
  std::vector<std::string> asked;
  bool passed = false;
  // `passed` is captured by reference, so flipping it below changes the answer without installing
  // a new callback.
  services->on.flow_passed_test_run = [&](const std::string& path) {
    asked.push_back(path);
    return passed;
  };
  deps.services = services;
  // The path has two spaces before it and one after; the list compared at the end holds it
  // trimmed.
  ctx.goal =
      "[SOP_HANDOFF]\nSOP definition file (edit only this file):  /sop/flows/a.vrflow.json \nGoal: make it runnable";
  EXPECT_TRUE(content(complete(), "tc").starts_with("WAITING_FOR_TEST: "));
  passed = true;
  auto out = complete({{"summary", "Repaired the SOP."}});
  EXPECT_EQ(content(out, "tc"), "Acknowledged. Task loop will now stop.");
  EXPECT_EQ(out.completion_text, "Repaired the SOP.");
  // One query for each completion attempt: the first "not passed" answer is not remembered, so a
  // test run made in between counts.
  EXPECT_EQ(asked, (std::vector<std::string>{"/sop/flows/a.vrflow.json", "/sop/flows/a.vrflow.json"}));
}

TEST_F(Gate, SmallImageIsRefusedUntilAttemptsRunOut) {
  ctx.goal = "Make a logo";
  // The 500 bytes reappear as "500B" in the refusal text, so the two must be changed together.
  file("logo.png", std::string(500, 'x'));
  state.artifacts.push_back({"logo.png", "created", "image", std::nullopt, 0, 1});
  // Each refusal raises the count by one, giving 1 and then 2; at 2 the next call completes with a
  // warning although the file is unchanged.
  for (int attempt = 1; attempt <= 2; ++attempt) {
    auto out = complete();
    EXPECT_EQ(content(out, "tc"), "Generated image logo.png is suspiciously small (500B) — likely corrupted or empty.");
    EXPECT_EQ(state.verify_attempts, static_cast<std::uint32_t>(attempt));
  }
  auto out = complete({{"summary", "Logo done"}});
  ASSERT_TRUE(out.completed);
  EXPECT_TRUE(
      out.completion_text->starts_with("⚠️ Completed (verification inconclusive after 2 checks): Logo done"));

  // A readable image is shown to the model after the tool message.
  state.verify_attempts = 0;
  // These bytes are no decodable picture, yet 2000 of them get past the size check, so the test
  // needs no real image.
  file("logo.png", std::string(2000, 'x'));
  out = complete();
  EXPECT_TRUE(
      content(out, "tc").starts_with("⚠️ VERIFICATION REQUIRED — Review the generated image.\nCheck this image"));
  const auto messages = messages_of(out);
  // An assertion that stops the test, because the next line indexes the second message.
  ASSERT_EQ(messages.size(), 2u);
  // "eHh4" is the base64 form of "xxx", the first three bytes written above, so the bytes sent are
  // those of the file.
  EXPECT_TRUE(
      messages[1]["content"][1]["image_url"]["url"].get<std::string>().starts_with("data:image/png;base64,eHh4"));
  // One refusal, then a passing check: the verified form.
  state.artifacts.clear();
  // With the artifact list cleared there is no image left to show, and the one refusal already
  // counted earns the "Verified" prefix; a completion without a refusal keeps its bare summary.
  out = complete({{"summary", "Logo done"}});
  EXPECT_TRUE(out.completion_text->starts_with("✅ Verified and completed: Logo done"));
}

// Language servers that report what the test scripted for each file name (nullopt: nothing
// came in time), asked for all files at once.
class BatchLsp final : public turn::LspSession {
 public:
  // An empty list and nullopt differ: the first means checked with nothing to report, the second
  // means no answer.
  std::map<std::string, std::optional<std::vector<turn::LspDiagnostic>>> by_file;
  std::vector<std::vector<std::string>> asked;  // the files of each call
  std::vector<std::optional<std::vector<turn::LspDiagnostic>>> sync_documents(
      const std::vector<turn::LspText>& docs) override {
    // The reference into `asked` stays valid because nothing else is appended to that vector
    // during this call.
    auto& names = asked.emplace_back();
    std::vector<std::optional<std::vector<turn::LspDiagnostic>>> out;
    for (const auto& d : docs) {
      // Reduced to the file name because the workspace folder in front of it is not part of what
      // the tests script.
      names.push_back(std::filesystem::path(d.path).filename().string());
      // at() throws for a file the test did not script, so an unexpected document cannot pass as
      // clean. Results are pushed in the order of `docs`, which is how they are matched to files.
      out.push_back(by_file.at(names.back()));
    }
    return out;
  }
};

// The written source files are checked at once; a file with an error or one its server
// did not check in time stops the completion, each named; clean files let it through.
TEST_F(Gate, WrittenFilesAreCheckedAtOnceAndUncheckedOnesAreNamed) {
  ctx.goal = "Fix the parser bug";
  // Each file is both written and recorded as modified, and the recording order a, b, c is the
  // order expected in the request below.
  for (const char* f : {"a.py", "b.py", "c.py"}) {
    file(f, "x = 1\n");
    state.artifacts.push_back({f, "modified", "py", std::nullopt, 0, 1});
  }
  const std::vector<turn::LspDiagnostic> clean, error = {{"error", "bad", 3, std::nullopt}},
                                                warning = {{"warning", "meh", 1, std::nullopt}};
  const auto unchecked = [](const char* f) { return turn::unchecked_file_text(f); };
  using Report = std::optional<std::vector<turn::LspDiagnostic>>;
  // The rows cover a warning, which does not block; one and two unchecked files, named in order;
  // and an error together with an unchecked file, where the error report comes first.
  struct Case {
    Report a, b, c;
    std::string answer;
  } cases[] = {
      {clean, warning, clean, "Acknowledged. Task loop will now stop."},
      {clean, std::nullopt, clean, unchecked("b.py") + "\n\nCheck these files, then call task_complete again."},
      {std::nullopt, clean, std::nullopt,
       unchecked("a.py") + "\n" + unchecked("c.py") + "\n\nCheck these files, then call task_complete again."},
      {error, std::nullopt, clean,
       "⚠️ VERIFICATION FAILED — 1 code error(s) found:\n  a.py:L3 — bad\n\nFix these errors before completing "
       "the "
       "task.\n\n" +
           unchecked("b.py")},
  };
  for (const auto& c : cases) {
    auto lsp = std::make_shared<BatchLsp>();
    lsp->by_file = {{"a.py", c.a}, {"b.py", c.b}, {"c.py", c.c}};
    agent->lsp = lsp;
    // Without this reset, refusals from earlier rows would add up and a later row could complete
    // with the inconclusive warning.
    state.verify_attempts = 0;
    auto out = complete({{"summary", "Fixed"}});
    EXPECT_EQ(content(out, "tc"), c.answer);
    EXPECT_EQ(out.completed, c.answer == "Acknowledged. Task loop will now stop.") << c.answer;
    // The single inner list proves one request carrying three files; three requests of one file
    // would give three lists.
    EXPECT_EQ(lsp->asked, (std::vector<std::vector<std::string>>{{"a.py", "b.py", "c.py"}})) << c.answer;
  }
}

TEST_F(Gate, MissingFiguresCompareWithoutCaseAndRespectFolderDepth) {
  ctx.goal = "Write report.md from the notes";
  // Three figures to look for. The report has $1.2M, equal once case is ignored, and 4.5%, so 35%
  // is the one reported missing.
  file("notes/q3.md", "Revenue $1.2m, margin 35%, churn 4.5%.");
  file("report.md", "Revenue reached $1.2M. Churn was 4.5%.");
  state.artifacts.push_back({"report.md", "created", "markdown", std::nullopt, 0, 1});
  auto out = complete();
  EXPECT_EQ(content(out, "tc"),
            "Error: Deliverable is missing figures that appear in the source materials: 35%.\nRead "
            "the sources, add those figures (or say the source disagrees), then call task_complete "
            "again. Do not invent numbers that are not in the folder.");
  EXPECT_TRUE(saved("⚠️ task_complete rejected — deliverable missing figures: 35%"));

  // Source notes five folder levels down are not read; a named deliverable that deep is.
  std::filesystem::remove_all(workspace);
  // Five folders deep, so its 99% must not be demanded; four.md sits at four and its $3k must be.
  file("a/b/c/d/e/deep.md", "Growth 99%");
  file("a/b/c/d/four.md", "Costs $3k");
  file("a/b/c/d/e/report.md", "nothing");
  EXPECT_EQ(missing_source_figures(workspace.string(), ctx.goal), std::vector<std::string>{"$3k"});
  EXPECT_TRUE(missing_source_figures(workspace.string(), "Summarise the notes").empty());  // nothing named
}

}  // namespace
}  // namespace varnel::dispatch::testing
