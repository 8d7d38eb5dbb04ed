/*
 * Checks the listing of data grants through the dispatcher: its order, its exact JSON shape and
 * its error when the lock is poisoned. The rows are inserted with SQL.
 */
#include <gtest/gtest.h>

#include "store/data_grants.hpp"
#include "library_fixture.hpp"

using namespace varnel;

namespace {

class Grants : public varnel::testing::LibraryTest {};

TEST_F(Grants, PendingGrantListsEmptyTextsNewestFirst) {
  EXPECT_EQ(dispatcher.call("get_tm_grants")->dump(), "[]");
  exec(
      "INSERT INTO tm_data_grants (grant_id, device_id, scope, status, access_token, expires_at, tm_host, created_at) "
      "VALUES ('g1', 'd', 'health', 'approved', 'tok', '2030', 'https://tm', '2024-01-01 00:00:00')");
  // The columns left out here stay unset or take the schema's defaults. The listing has to show
  // the status as "pending" and the missing texts as "" instead of null.
  exec(
      "INSERT INTO tm_data_grants (device_id, scope, tm_host, created_at) "
      "VALUES ('d', 'health', 'https://tm', '2024-02-01 00:00:00')");
  auto list = dispatcher.call("get_tm_grants");
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 2u);
  // The February row comes before the January one although it was inserted second.
  EXPECT_EQ((*list)[0].dump(),
            "{\"id\":2,\"grant_id\":\"\",\"device_id\":\"d\",\"scope\":\"health\",\"reason\":\"\","
            "\"status\":\"pending\",\"access_token\":\"\",\"expires_at\":\"\",\"tm_host\":"
            "\"https://tm\",\"created_at\":\"2024-02-01 00:00:00\"}");
  EXPECT_EQ((*list)[1]["access_token"], "tok");
}

TEST_F(Grants, PoisonedLockText) {
  db->poison_for_test();
  EXPECT_EQ(dispatcher.call("get_tm_grants").error(), "DB lock failed");
}

}  // namespace
