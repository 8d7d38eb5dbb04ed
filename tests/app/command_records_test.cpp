/*
 * Checks what the query for decided decisions and its row reader yield together over an in-memory
 * SQLite table, and how a map of server settings becomes a status list. The first test goes
 * through one helper that prepares, binds and reads, so a row counts as skipped whether the SQL or
 * the reader dropped it.
 */
#include <gtest/gtest.h>

#include <map>

#include "app/command_records.hpp"

namespace varnel::app {
namespace {

std::vector<DecidedDecisionPoint> decided(store::Connection& db, const std::string& task) {
  auto stmt = db.prepare(kDecidedDecisionPointsSql);
  EXPECT_TRUE(stmt) << stmt.error();
  EXPECT_TRUE(stmt->bind_text(task));
  auto rows = stmt->rows();
  return read_decided_decision_points(rows);
}

TEST(DecidedDecisionPoints, OldestFirstSkippingUnreadableRows) {
  auto db = store::Connection::open(":memory:");
  ASSERT_TRUE(db) << db.error();
  // chosen_option has no declared type, so SQLite keeps 42 as an integer; a TEXT column would turn
  // it into '42' and row 6 would no longer test a wrong type. Row 8's question is the lone byte
  // ff, which is not valid UTF-8.
  ASSERT_TRUE(db->execute_batch(
      "CREATE TABLE decision_points (id TEXT, task_id TEXT, question TEXT, chosen_option, rationale TEXT,"
      " status TEXT, created_at TEXT);"
      "INSERT INTO decision_points VALUES"
      " ('1','t','late?','b','because','decided','2024-01-03'),"
      " ('2','t','early?','a',NULL,'decided','2024-01-01'),"
      " ('3','t','no option?',NULL,'x','decided','2024-01-02'),"
      " ('4','t','pending?','c','x','pending','2024-01-02'),"
      " ('5','t','case?','c','x','Decided','2024-01-02'),"
      " ('6','t','number?',42,'x','decided','2024-01-02'),"
      " ('7','u','other task?','c','x','decided','2024-01-02'),"
      " ('8','t',CAST(x'ff' AS TEXT),'c','x','decided','2024-01-02');"));
  auto list = decided(*db, "t");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].question, "early?");
  EXPECT_FALSE(list[0].rationale);
  EXPECT_EQ(list[1].question, "late?");
  EXPECT_EQ(list[1].rationale, "because");
  // The keys keep this order, and a missing rationale is written as null, not left out.
  ojson j = list[0];
  EXPECT_EQ(j.dump(), R"({"question":"early?","chosen_option":"a","rationale":null})");
  EXPECT_TRUE(decided(*db, "nobody").empty());
}

struct Server {
  std::string type;
  std::vector<std::string> command;
  std::string url;
  bool enabled = true;
};

// The exact type "local" joins the command words with spaces; another type, "Local" included,
// shows the url and ignores the command.
TEST(McpStatusList, CommandByTypeAndStatusByEnabled) {
  std::map<std::string, Server> servers = {
      {"fs", {"local", {"npx", "-y", "server-fs"}, "", true}},
      {"empty", {"local", {}, "", false}},
      {"remote", {"remote", {"ignored"}, "https://mcp.example.test/sse", true}},
      {"capital", {"Local", {"x"}, "https://cap.example.test", false}},
  };
  json list = mcp_status_list(servers);
  ASSERT_EQ(list.size(), 4u);
  std::map<std::string, json> by_name;
  // Looked up by name, so the order of the list is not checked.
  for (const auto& e : list) by_name[e["name"]] = e;
  EXPECT_EQ(by_name["fs"].dump(),
            R"({"command":"npx -y server-fs","enabled":true,"name":"fs","status":"configured","type":"local"})");
  EXPECT_EQ(by_name["empty"]["command"], "");
  EXPECT_EQ(by_name["empty"]["status"], "disabled");
  EXPECT_EQ(by_name["remote"]["command"], "https://mcp.example.test/sse");
  EXPECT_EQ(by_name["capital"]["command"], "https://cap.example.test");
  EXPECT_TRUE(mcp_status_list(std::map<std::string, Server>{}).empty());
}

}  // namespace
}  // namespace varnel::app
