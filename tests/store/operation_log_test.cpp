#include <gtest/gtest.h>

#include "store/db_state.hpp"
#include "store/operation_log.hpp"
#include "store/retrospective_store.hpp"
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
  exec(
      "INSERT INTO operation_log (id, task_id, tool_name, file_path, args_json, created_at, reverted) VALUES "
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

// The retrospective's read: oldest first, undone rows left out, and of the arguments only
// the named members that are texts (a repeated key keeps its last value, as the JSON
// parser does); a row whose arguments are no text is left out, as an unreadable one.
TEST_F(OperationLogRows, RetrospectiveReadKeepsNamedTextMembers) {
  exec(
      "INSERT INTO operation_log (id, task_id, tool_name, file_path, args_json, created_at, reverted) VALUES "
      "(1, 't', 'write_file', 'a.txt', '{\"content\":\"x\\ny\",\"path\":\"a\\u002etxt\"}', '2024-01-01 00:00:03', 0),"
      "(2, 't', 'run_shell', NULL, '{\"command\":\"ls\",\"command\":7,\"node_id\":\"n1\"}', '2024-01-01 00:00:01', 0),"
      "(3, 't', 'read_file', NULL, '[\"path\"]', '2024-01-01 00:00:02', 0),"
      "(4, 't', 'edit_file', 'b.txt', NULL, '2024-01-01 00:00:04', 0),"
      "(5, 't', 'edit_file', 'c.txt', X'7b7d', '2024-01-01 00:00:05', 0),"
      "(6, 't', 'edit_file', 'd.txt', '{}', '2024-01-01 00:00:00', 1),"
      "(7, 't', 'grep', NULL, 'not json', '2024-01-01 00:00:06', 0)");
  constexpr std::string_view kMembers[] = {"path", "command", "node_id"};
  const auto ops = load_operation_log(*db, "t", kMembers);
  struct Want {
    std::string tool;
    std::optional<std::string> args;
  };
  const std::vector<Want> want = {{"run_shell", R"({"node_id":"n1"})"},
                                  {"read_file", "{}"},
                                  {"write_file", R"({"path":"a.txt"})"},
                                  {"edit_file", std::nullopt},
                                  {"grep", "{}"}};
  ASSERT_EQ(ops.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(ops[i].tool_name, want[i].tool) << i;
    EXPECT_EQ(ops[i].args_json, want[i].args) << i;
  }
  EXPECT_EQ(ops[2].file_path, "a.txt");
  EXPECT_EQ(ops[0].file_path, std::nullopt);
  EXPECT_EQ(ops[2].created_at, "2024-01-01 00:00:03");
}

// A late content is written over its stand-in before the row's transaction ends: the row
// reads as if inserted whole; a content of another length leaves no row at all.
TEST_F(OperationLogRows, LateContentReplacesItsStandIn) {
  auto g = db->lock();
  ASSERT_TRUE(g);
  OperationRow row;
  row.task_id = "t";
  row.tool_name = "write_file";
  row.file_path = "a.txt";
  row.original_content = "";
  row.args_json = R"({"content":"h\u00e9llo","path":"a.txt"})";
  const std::string content = "h\xc3\xa9llo";
  std::string stand_in(content.size(), '?');
  row.new_content = stand_in;
  row.late_new_content = [&] { return std::string_view(content); };
  auto id = insert_operation_row(g->conn(), row, std::nullopt);
  ASSERT_TRUE(id) << id.error();
  row.before_hash = "b";
  row.after_hash = "c";
  row.existed_before = false;
  ASSERT_TRUE(complete_operation_row(g->conn(), *id, row));
  const std::string where = " FROM operation_log WHERE id = " + std::to_string(*id);
  auto read = [&](const std::string& sql) {
    return g->conn().query_one(sql, {}, [](const Row& r) { return r.text(0); }).value_or("?");
  };
  EXPECT_EQ(read("SELECT typeof(new_content) || ':' || new_content || ':' || args_json || ':' || action" + where),
            "text:" + content + ":" + std::string(row.args_json) + ":add");
  row.late_new_content = [] { return std::string_view("longer than the stand-in"); };
  EXPECT_FALSE(insert_operation_row(g->conn(), row, std::nullopt));
  EXPECT_FALSE(complete_operation_row(g->conn(), *id, row));
  EXPECT_EQ(read("SELECT COUNT(*) || new_content FROM operation_log"), "1" + content);
}

}  // namespace

// The asset indexing's read: file-producing tools only, reverted rows left out, a missing
// task leaves its fields absent, and a row that is not valid UTF-8 is skipped alone.
TEST_F(OperationLogRows, MissionFileOperationsForTheAssetIndex) {
  auto read = [&] {
    auto g = db->lock();
    EXPECT_TRUE(g);
    auto r = mission_file_operations(g->conn());
    EXPECT_TRUE(r) << r.error();
    return r ? *r : std::vector<MissionFileOperation>{};
  };
  EXPECT_TRUE(read().empty());
  exec(
      "INSERT INTO conversations (id, title) VALUES ('c1', 'c');"
      "INSERT INTO tasks (id, conversation_id, goal, status, workspace_dir) VALUES ('t1', 'c1', 'Build', 'idle', "
      "'/ws');"
      "INSERT INTO operation_log (id, task_id, tool_name, file_path, args_json, action, reverted) VALUES "
      "(1, 't1', 'write_file', 'a.txt', '{}', NULL, 0),"
      "(2, 't1', 'download_file', NULL, CAST(X'7bff7d' AS TEXT), '', 0),"
      "(3, 'gone', 'generate_image', NULL, NULL, 'create', 0),"
      "(4, 't1', 'write_file', 'b.txt', '{}', '', 1),"
      "(5, 't1', 'read_file', 'c.txt', '{}', '', 0),"
      "(6, 't1', 'apply_patch', 'd.txt', '{}', 'delete', 0)");
  const auto rows = read();
  ASSERT_EQ(rows.size(), 3u);
  struct Want {
    const char* task;
    const char* tool;
    const char* file;
    const char* args;
    const char* action;
    std::optional<std::string> goal, workspace;
  };
  const Want want[] = {
      {"t1", "write_file", "a.txt", "{}", "", "Build", "/ws"},
      {"gone", "generate_image", "", "", "create", std::nullopt, std::nullopt},
      {"t1", "apply_patch", "d.txt", "{}", "delete", "Build", "/ws"},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].task_id, want[i].task) << i;
    EXPECT_EQ(rows[i].tool_name, want[i].tool) << i;
    EXPECT_EQ(rows[i].file_path, want[i].file) << i;
    EXPECT_EQ(rows[i].args_json, want[i].args) << i;
    EXPECT_EQ(rows[i].action, std::optional<std::string>(want[i].action)) << i;
    EXPECT_EQ(rows[i].goal, want[i].goal) << i;
    EXPECT_EQ(rows[i].workspace_dir, want[i].workspace) << i;
  }
}
