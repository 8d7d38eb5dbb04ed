#include <gtest/gtest.h>

#include "store/sqlite.hpp"

using namespace varnel::store;

TEST(Sqlite, ExecuteRefusesRows) {
  auto c = Connection::open(":memory:");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->execute("SELECT 1").error(), "Execute returned results - did you mean to call query?");
}
