/*
 * Runs the text scans for failed checks, failed builds and refusals over whole messages, and
 * checks the word given for a refusal without a reason. The three answers are independent: a
 * failed build may come without the marker, and BLOCKED sets the marker alone.
 */
#include <gtest/gtest.h>

#include "protocol/tool_hook.hpp"
#include "protocol/tool_outcome.hpp"

using namespace varnel::protocol;

// The reports a message carries whatever its own status: the sandbox stage's notes, the
// failure counter's, a command's own output.
TEST(OutcomeReports, FailedChecksBuildsAndRefusalsAreFoundAnywhereInAText) {
  // Loose wording is not enough: "nothing failed" and "Verification Failed" must set none of the
  // three.
  struct Case {
    const char* text;
    bool check, build, marker;
  } cases[] = {
      {"⚠️ Sandbox verification failed (attempt 1): compilation/test error found.", true, false, true},
      {"🚨 Sandbox build/test failed:\nerror: x", false, true, true},
      {"Error: make\n\n⚠️ Tool 'run_shell' failed 2 times. Try a DIFFERENT approach.", false, true, false},
      {"all 3 tests passed; nothing failed", false, false, false},
      {"ok, then BLOCKED by a rule", false, false, true},
      {"Verification Failed", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reports_failed_check(c.text), c.check) << c.text;
    EXPECT_EQ(reports_failed_build(c.text), c.build) << c.text;
    EXPECT_EQ(shows_refusal_or_failed_check(c.text), c.marker) << c.text;
  }
}

TEST(OutcomeReports, ARefusalWithoutAReasonReadsAsTheBareWord) {
  EXPECT_EQ(refusal_reason(HookDecision::block("not here")), "not here");
  EXPECT_EQ(refusal_reason(HookDecision::block("")), "BLOCKED");
}
