/*
 * Checks the rows that hang off a task: planned nodes, retrospective nodes, decision points and
 * delegation subtasks. Most tests insert rows by SQL, including some that cannot be mapped, then
 * read them through the store's functions or listing queries. They fix three things: which node is
 * current or gets activated, the order of rows and JSON keys, and the skipping of unreadable rows
 * without failing the list. The delegation test also goes through the dispatcher, whose command
 * takes the lock itself and so is called outside locked().
 */
#include <gtest/gtest.h>

#include "store/decision_points.hpp"
#include "store/delegation_subtasks.hpp"
#include "store/retrospective_nodes.hpp"
#include "store/task_nodes.hpp"
#include "store_fixture.hpp"

using namespace varnel;
using namespace varnel::store;

namespace {

// Returns the keys in the order the object holds them. Comparing this vector catches a reordered
// field, which comparing objects key by key would miss.
std::vector<std::string> keys(const ojson& o) {
  std::vector<std::string> k;
  for (auto& [key, v] : o.items()) k.push_back(key);
  return k;
}

// Seeds the task 't' that node, decision and subtask rows refer to; without it their foreign keys
// would refuse the inserts.
class TaskTree : public varnel::testing::StoreTest {
 public:
  TaskTree() {
    exec(
        "INSERT INTO conversations (id, title) VALUES ('c', 't');"
        "INSERT INTO tasks (id, conversation_id, goal, status) VALUES ('t', 'c', 'g', 'idle')");
  }
  // (id, node_type, status, sequence)
  void nodes(const std::vector<std::tuple<std::string, std::string, std::string, int>>& rows) {
    // Clears earlier rows first, so that each table case sees just its own nodes and ids can be
    // used again. Calling it with an empty list simply empties the table.
    exec("DELETE FROM task_nodes");
    for (auto& [id, type, status, seq] : rows)
      exec("INSERT INTO task_nodes (id, task_id, label, node_type, status, sequence) VALUES ('" + id + "', 't', 'L" +
           id + "', '" + type + "', '" + status + "', " + std::to_string(seq) + ")");
  }
  std::string status_of(const std::string& id) { return text("SELECT status FROM task_nodes WHERE id = '" + id + "'"); }
  // The guard lives until f has returned, so several store calls made in f run under one lock.
  template <class F>
  auto locked(F f) {
    auto g = db->lock();
    return f(g->conn());
  }
};

TEST_F(TaskTree, ProgressAndActivationTable) {
  using Rows = std::vector<std::tuple<std::string, std::string, std::string, int>>;
  struct Case {
    const char* name;
    Rows rows;
    std::int64_t total, completed;
    std::optional<std::string> current;          // id of the current node
    // The list is complete: the test compares its size with the number of active rows and then
    // looks up each id, so an extra activated node fails the case too.
    std::vector<std::string> active_after_next;  // ids active after activate_next_pending_node
  } cases[] = {
      {"empty", {}, 0, 0, std::nullopt, {}},
      {"only choices", {{"c1", "choice", "pending", 0}}, 0, 0, std::nullopt, {}},
      {"active beats earlier pending",
       {{"a", "execution", "pending", 1}, {"b", "execution", "active", 9}},
       2,
       0,
       "b",
       {"b"}},
      {"skipped counts but is never chosen",
       {{"s", "execution", "skipped", 0},
        {"d", "execution", "completed", 1},
        {"p", "execution", "pending", 2},
        {"q", "choice", "pending", 0}},
       3,
       1,
       "p",
       {"p"}},
      {"all done", {{"d", "hub", "completed", 0}}, 1, 1, std::nullopt, {}},
  };
  // In the skipped case the total is 3, from s, d and p, because the choice q does not count. Only
  // d is completed, and p is current although s and q have lower sequences. In the active case b
  // stays current in spite of its sequence 9, and a is not started beside it.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    nodes(c.rows);
    auto p = locked([](Connection& conn) { return task_tree_progress(conn, "t"); });
    EXPECT_EQ(p.total, c.total);
    EXPECT_EQ(p.completed, c.completed);
    // Labels are made by nodes() as "L" plus the id, so the case can name a node by id alone.
    EXPECT_EQ(p.current_label, c.current ? std::optional<std::string>("L" + *c.current) : std::nullopt);
    locked([](Connection& conn) {
      activate_next_pending_node(conn, "t");
      return 0;
    });
    EXPECT_EQ(count("SELECT COUNT(*) FROM task_nodes WHERE status = 'active'"),
              std::int64_t(c.active_after_next.size()));
    for (auto& id : c.active_after_next) EXPECT_EQ(status_of(id), "active");
  }
}

TEST_F(TaskTree, ActivateMarksPendingOnce) {
  // b is inserted second but has the lower sequence, so it is the one to be activated.
  nodes({{"a", "execution", "pending", 2}, {"b", "execution", "pending", 1}});
  exec("UPDATE task_nodes SET files_json = '[\"x\"]' WHERE id = 'b'");
  auto first = locked([](Connection& conn) { return activate_task_node(conn, "t"); });
  ASSERT_TRUE(first);
  EXPECT_EQ(first->id, "b");
  EXPECT_EQ(first->description, "");  // NULL description
  EXPECT_EQ(first->files_json, "[\"x\"]");
  EXPECT_EQ(status_of("b"), "active");
  // A second call hands back the node that is already active instead of moving on to a.
  auto again = locked([](Connection& conn) { return activate_task_node(conn, "t"); });
  EXPECT_EQ(again->id, "b");
  EXPECT_EQ(status_of("a"), "pending");
  nodes({});
  // With no nodes left the result is empty rather than an error to unwrap.
  EXPECT_FALSE(locked([](Connection& conn) { return activate_task_node(conn, "t"); }));
}

TEST_F(TaskTree, NodeRecordOrderAndSkippedRows) {
  // The last two rows cannot be mapped: bad1 has a NULL status, and the sequence of bad2 is 2^32,
  // one more than 32 unsigned bits can hold. The listing has to drop them and still return the
  // other two.
  exec(
      "INSERT INTO task_nodes (id, task_id, label, node_type, status, choices_json, chosen_option, chosen_by, "
      "sequence, created_at) "
      "VALUES ('n1', 't', 'L', 'choice', 'completed', '[\"a\",\"b\"]', 'a', 'user', 2, '2024-01-01 00:00:00'),"
      "('n0', 't', 'L0', 'execution', 'pending', NULL, NULL, NULL, 1, '2024-01-01 00:00:00'),"
      "('bad1', 't', 'L', 'execution', NULL, NULL, NULL, NULL, 0, 'x'),"
      "('bad2', 't', 'L', 'execution', 'pending', NULL, NULL, NULL, 4294967296, 'x')");
  auto list = locked(
      [](Connection& conn) { return conn.query_list(kTaskNodeListing, {std::string("t")}, row_as<TaskNodeRecord>); });
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  // n1 was inserted first but has sequence 2, so it comes after n0.
  ojson j = (*list)[1];
  EXPECT_EQ(keys(j), (std::vector<std::string>{"id", "task_id", "parent_id", "label", "description", "node_type",
                                               "status", "choices_json", "chosen_option", "recommendation",
                                               "files_json", "verify_command", "user_preference", "chosen_by",
                                               "rationale", "result", "sequence", "created_at"}));
  EXPECT_EQ(j["chosen_by"], "user");
  EXPECT_EQ(j["choices_json"], "[\"a\",\"b\"]");  // text, not an array
  // The record keeps a NULL description as null, whereas activate_task_node turns it into an empty
  // string.
  EXPECT_EQ(ojson((*list)[0])["description"], nullptr);
}

TEST_F(TaskTree, RetrospectiveKeyOrderAndOmission) {
  // r2 is inserted before r1 with the same sequence, so the order has to come from created_at. The
  // row bad has the lowest sequence but a NULL created_at, and is skipped instead of leading the
  // list.
  exec(
      "INSERT INTO task_retrospective_nodes (id, task_id, label, node_type, chosen_by, sequence, maps_to_planned_id, "
      "created_at) "
      "VALUES ('r2', 't', 'B', 'execution', 'agent', 1, 'n1', '2024-01-01 00:00:02'),"
      "('r1', 't', 'A', 'root', NULL, 1, NULL, '2024-01-01 00:00:01'),"
      "('bad', 't', 'C', 'execution', NULL, 0, NULL, NULL)");
  exec("UPDATE task_retrospective_nodes SET source_tool = 'write_file' WHERE id = 'r2'");
  auto list = locked([](Connection& conn) {
    return conn.query_list(kRetrospectiveNodeListing, {std::string("t")}, row_as<RetrospectiveNode>);
  });
  ASSERT_EQ(list->size(), 2u);
  ojson a = (*list)[0], b = (*list)[1];
  EXPECT_EQ(a["id"], "r1");  // same sequence: created_at order
  // The insert gave no status, so this is the column's default.
  EXPECT_EQ(a["status"], "completed");
  EXPECT_EQ(keys(b), (std::vector<std::string>{"id",
                                               "task_id",
                                               "parent_id",
                                               "label",
                                               "description",
                                               "node_type",
                                               "status",
                                               "choices_json",
                                               "chosen_option",
                                               "chosen_by",
                                               "recommendation",
                                               "files_json",
                                               "verify_command",
                                               "user_preference",
                                               "rationale",
                                               "result",
                                               "sequence",
                                               "created_at",
                                               "maps_to_planned_id",
                                               "source_tool"}));
  // These two keys are left out when NULL, while other empty fields such as chosen_by stay in the
  // object as null.
  EXPECT_FALSE(a.contains("maps_to_planned_id"));
  EXPECT_FALSE(a.contains("source_tool"));
  EXPECT_EQ(a["chosen_by"], nullptr);
  auto compact = retrospective_nodes_compact(*list);
  // The compact text must stay on one line, while the pretty one is indented by two spaces.
  EXPECT_EQ(compact.find_first_of('\n'), std::string::npos);
  EXPECT_TRUE(compact.starts_with(R"([{"id":"r1","task_id":"t",)")) << compact;
  auto pretty = retrospective_nodes_pretty(*list);
  EXPECT_TRUE(pretty.starts_with("[\n  {\n    \"id\": \"r1\",\n")) << pretty;
  EXPECT_EQ(retrospective_nodes_pretty({}), "[]");
}

TEST_F(TaskTree, DecisionPointRows) {
  // d2 is inserted before d1, so the expected order follows created_at. d3 has NULL options and is
  // dropped from the list.
  exec(
      "INSERT INTO decision_points (id, task_id, phase, question, options_json, created_at) VALUES "
      "('d2', 't', 'plan', 'Q2', '[1]', '2024-01-02'), ('d1', 't', 'plan', 'Q1', '[\"x\"]', '2024-01-01'),"
      "('d3', 't', 'plan', 'Q3', NULL, '2024-01-03')");
  auto list = locked([](Connection& conn) { return list_decision_points(conn, "t"); });
  ASSERT_EQ(list->size(), 2u);
  // chosen_by and status were not inserted, so both show their default, 'pending'. options_json
  // stays a string holding JSON, hence the escaped quotes.
  EXPECT_EQ(
      ojson((*list)[0]).dump(),
      R"({"id":"d1","task_id":"t","parent_id":null,"phase":"plan","question":"Q1","context":null,"options_json":"[\"x\"]",)"
      R"("recommendation":null,"chosen_option":null,"chosen_by":"pending","rationale":null,"status":"pending","created_at":"2024-01-01"})");
  // A task without decision points gives a successful, empty list.
  EXPECT_TRUE(locked([](Connection& conn) { return list_decision_points(conn, "none"); })->empty());
}

TEST_F(TaskTree, DelegationSubtasks) {
  EXPECT_EQ(dispatcher.call("get_delegation_subtasks", {{"taskId", "t"}})->dump(), "[]");
  locked([](Connection& conn) {
    EXPECT_TRUE(insert_delegation_subtask(conn, "dsub_t_1", "t", std::nullopt, "Tovak", "Writer", "draft",
                                          "[\"document_file\"]"));
    // Both refusals reach the caller as SQLite's own message. The unique one is compared by its
    // start because SQLite adds the table and column names.
    EXPECT_TRUE(insert_delegation_subtask(conn, "dsub_none", "none", "call", "a", "b", "d", "[]").error() ==
                "FOREIGN KEY constraint failed");
    EXPECT_TRUE(insert_delegation_subtask(conn, "dsub_t_1", "t", "x", "a", "b", "d", "[]")
                    .error()
                    .starts_with("UNIQUE constraint failed"));
    return 0;
  });
  // auto copies the element, which matters because the reply holding it is gone at the end of the
  // statement.
  auto fresh = (*dispatcher.call("get_delegation_subtasks", {{"taskId", "t"}}))[0];
  EXPECT_EQ(keys(fresh),
            (std::vector<std::string>{"id", "task_id", "tool_call_id", "from_agent", "owner_agent", "description",
                                      "status", "required_artifacts_json", "action_trail_json", "result",
                                      "failure_reason", "created_at", "updated_at"}));
  EXPECT_EQ(fresh["status"], "running");
  EXPECT_EQ(fresh["action_trail_json"], "[]");
  EXPECT_EQ(fresh["tool_call_id"], nullptr);
  // A new subtask gets the same time in both columns.
  EXPECT_EQ(fresh["created_at"], fresh["updated_at"]);
  locked([](Connection& conn) {
    // The first update stores a result and a trail. The second gives neither and treats them
    // differently: the result is overwritten with NULL, the trail is kept. The third names an id
    // that does not exist and still succeeds.
    EXPECT_TRUE(update_delegation_subtask(conn, "dsub_t_1", "completed", "answer", std::nullopt, "[\"read\"]"));
    EXPECT_TRUE(update_delegation_subtask(conn, "dsub_t_1", "running", std::nullopt, std::nullopt, std::nullopt));
    EXPECT_TRUE(update_delegation_subtask(conn, "missing", "x", std::nullopt, std::nullopt, std::nullopt));
    return 0;
  });
  auto after = (*dispatcher.call("get_delegation_subtasks", {{"taskId", "t"}}))[0];
  EXPECT_EQ(after["action_trail_json"], "[\"read\"]");  // kept when no trail is given
  EXPECT_EQ(after["result"], nullptr);                  // cleared by the running update
  db->poison_for_test();
  EXPECT_EQ(dispatcher.call("get_delegation_subtasks", {{"taskId", "t"}}).error(), "Failed to lock db");
}

}  // namespace
