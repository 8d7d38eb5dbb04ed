#include <gtest/gtest.h>

#include "store/sqlite.hpp"

using namespace varnel::store;

TEST(Sqlite, ExecuteRefusesRows) {
  auto c = Connection::open(":memory:");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->execute("SELECT 1").error(), "Execute returned results - did you mean to call query?");
}

TEST(Sqlite, ExecuteCountsOnlyItsOwnChanges) {
  auto c = Connection::open(":memory:");
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->execute("CREATE TABLE t (x)"));
  EXPECT_EQ(c->execute("INSERT INTO t VALUES (1), (2), (3)").value(), 3);
  // Neither a schema statement nor an update that matches nothing reports the insert's 3.
  EXPECT_EQ(c->execute("CREATE TABLE u (y)").value(), 0);
  EXPECT_EQ(c->execute("UPDATE t SET x = 0 WHERE x > 10").value(), 0);
  EXPECT_EQ(c->execute("UPDATE t SET x = 0 WHERE x > 1").value(), 2);
}
