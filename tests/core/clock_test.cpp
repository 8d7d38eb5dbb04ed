#include <gtest/gtest.h>

#include "core/clock.hpp"

using namespace varnel;

// A stamp follows the clock while it moves on, and steps past the last one while the
// clock stands still or goes back.
TEST(Clock, IncreasingStampsStayDistinctWhenTheClockStallsOrStepsBack) {
  std::atomic<std::int64_t> last{0};
  struct Case {
    std::int64_t now, stamp;
  } cases[] = {{1000, 1000}, {1000, 1001}, {1000, 1002}, {990, 1003}, {2000, 2000}, {2000, 2001}};
  for (const auto& c : cases) EXPECT_EQ(clock::increasing_stamp(last, c.now), c.stamp) << c.now;
  EXPECT_EQ(last.load(), 2001);
}
