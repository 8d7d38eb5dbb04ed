#include <gtest/gtest.h>

#include "core/failure.hpp"
#include "core/result.hpp"

using namespace varnel;

// The one cancel keeps its kind wherever a failure has one, and reads as the cancel's
// shown text where an operation's error is a text alone.
TEST(Cancel, FailCancelledIsTheKindInAnOutcomeAndTheTextInAResult) {
  auto outcome = []() -> Outcome<int> { return fail_cancelled(); }();
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().cancelled());
  EXPECT_EQ(outcome.error().message, kCancelledText);

  auto done = []() -> Outcome<void> { return fail_cancelled(); }();
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().cancelled());

  auto result = []() -> Result<std::string> { return fail_cancelled(); }();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), kCancelledText);

  auto status = []() -> Status { return fail_cancelled(); }();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), kCancelledText);

  const Failure f = cancelled_failure();
  EXPECT_TRUE(f.cancelled());
  EXPECT_EQ(f.message, kCancelledText);
}
