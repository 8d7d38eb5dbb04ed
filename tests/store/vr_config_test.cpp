/*
 * Checks the `vr_config` key-value helpers on in-memory SQLite databases. The plain getter turns a
 * missing table or row into an empty string, while the query form keeps those errors apart from a
 * stored empty value.
 */
#include <gtest/gtest.h>

#include "store/sqlite.hpp"
#include "store/vr_config.hpp"

using namespace varnel;
using namespace varnel::store;

namespace {
// Each call opens a separate, empty database, so the tests share no rows.
Connection memory() {
  auto c = Connection::open(":memory:");
  EXPECT_TRUE(c);
  return std::move(*c);
}
}  // namespace

TEST(VrConfig, MissingTableReadsAsNotSetAndWritesAreDiscarded) {
  auto c = memory();
  EXPECT_EQ(get_vr_config_value(c, "token"), "");
  EXPECT_EQ(query_vr_config_value(c, "token").error(), "no such table: vr_config");
  set_vr_config_value(c, "token", "t");  // no table: silently dropped
  create_vr_config_table(c);
  // The table now exists but has no row: the earlier write was not kept for later.
  EXPECT_EQ(query_vr_config_value(c, "token").error(), "Query returned no rows");
}

TEST(VrConfig, WritesReplaceWholeRowsAndEmptyReadsLikeAbsent) {
  auto c = memory();
  ASSERT_TRUE(ensure_vr_config_table(c));
  ASSERT_TRUE(ensure_vr_config_table(c));  // idempotent
  set_vr_config_value(c, "relay_url", "ws://a");
  set_vr_config_value(c, "relay_url", "ws://b");
  EXPECT_EQ(get_vr_config_value(c, "relay_url"), "ws://b");
  EXPECT_EQ(query_vr_config_value(c, "relay_url").value(), "ws://b");
  auto rows = c.query_one("SELECT COUNT(*) FROM vr_config", {}, [](const Row& r) { return r.i64(0); });
  EXPECT_EQ(rows.value(), 1);

  // An empty value is still a row, which only the query form reveals.
  set_vr_config_value(c, "bind_id", "");
  EXPECT_EQ(get_vr_config_value(c, "bind_id"), get_vr_config_value(c, "never_written"));
  EXPECT_EQ(query_vr_config_value(c, "bind_id").value(), "");
}
