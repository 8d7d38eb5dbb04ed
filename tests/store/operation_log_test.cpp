#include <gtest/gtest.h>

#include "store/db_state.hpp"
#include "store/operation_log.hpp"
#include "store_fixture.hpp"

using namespace varnel;
using namespace varnel::store;

namespace {

class OperationLogRows : public varnel::testing::StoreTest {
 public:
  std::vector<OperationLogEntry> list() {
    auto g = db->lock();
    EXPECT_TRUE(g);
    auto r = list_operation_log(g->conn(), "t");
    EXPECT_TRUE(r) << r.error();
    return r ? *r : std::vector<OperationLogEntry>{};
  }
};

// The listing reads what older or hand-edited rows hold: an unreadable tool name leaves
// the row out, other unreadable columns read as "" and only a 1 marks a row reverted.
TEST_F(OperationLogRows, LenientColumns) {
  exec("INSERT INTO operation_log (id, task_id, tool_name, file_path, args_json, created_at, reverted) VALUES "
       "(1, 't', 'write_file', 'a.txt', '{}', '2024-01-01 00:00:03', 1),"
       "(2, 't', 'edit_file', X'00ff', NULL, 12, 2),"
       "(3, 't', X'ff', 'b.txt', '{}', '2024-01-01 00:00:01', 0),"
       "(4, 't', 'delete_file', NULL, '[]', '2024-01-01 00:00:02', 'yes'),"
       "(5, 'u', 'write_file', 'c.txt', '{}', '2024-01-01 00:00:09', 0)");
  auto rows = list();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].id, 1);
  EXPECT_EQ(rows[0].tool_name, "write_file");
  EXPECT_EQ(rows[0].file_path, "a.txt");
  EXPECT_EQ(rows[0].created_at, "2024-01-01 00:00:03");
  EXPECT_TRUE(rows[0].reverted);
  EXPECT_EQ(rows[0].args_json, "{}");
  EXPECT_EQ(rows[1].id, 4);
  EXPECT_EQ(rows[1].file_path, "");
  EXPECT_FALSE(rows[1].reverted);
  EXPECT_EQ(rows[1].args_json, "[]");
  // An integer sorts before every text in SQLite's order, so this row comes last.
  EXPECT_EQ(rows[2].id, 2);
  EXPECT_EQ(rows[2].file_path, "");
  EXPECT_EQ(rows[2].created_at, "");
  EXPECT_FALSE(rows[2].reverted);
  EXPECT_EQ(rows[2].args_json, "");
}

}  // namespace
