/*
 * Runs the delete_task command against a real database and checks which rows go, which stay, and
 * what happens when the delete cannot finish. Each test seeds tasks with full_task(), calls the
 * command through the dispatcher and counts the remaining rows. The mission registry is shared
 * with the command, so a test can also see a running mission being stopped. Failures come from a
 * trigger, a poisoned lock and a second connection, and in the trigger and second-connection cases
 * the task's rows must all still be there.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "mission/commands.hpp"
#include "mission/mission_registry.hpp"
#include "store/database.hpp"
#include "store_fixture.hpp"

using namespace varnel;
using namespace std::chrono_literals;

namespace {

class DeleteTask : public varnel::testing::StoreTest {
 public:
  // `missions` is declared last but already initialised when this body runs. The registry handed
  // over is the one the tests keep, so what the command removes is visible to them.
  DeleteTask() {
    registry->put(missions);
    mission::register_run_commands(dispatcher);
  }
  // A task with a row in every table that names it, plus its conversation's messages.
  void full_task(const std::string& id, const std::string& conversation) {
    // OR IGNORE lets two tasks name the same conversation, while the message is inserted on each
    // call, so a shared conversation ends up with one message per task. The node ids n1 and r1
    // repeat from task to task; the subtask and decision ids carry the task id.
    exec("INSERT OR IGNORE INTO conversations (id, title) VALUES ('" + conversation +
         "', 't');"
         "INSERT INTO messages (conversation_id, role, content) VALUES ('" +
         conversation +
         "', 'user', 'hi');"
         "INSERT INTO tasks (id, conversation_id, goal, status) VALUES ('" +
         id + "', '" + conversation +
         "', 'g', 'idle');"
         "INSERT INTO task_steps (task_id, description, status) VALUES ('" +
         id +
         "', 'd', 'pending');"
         "INSERT INTO delegation_subtasks (id, task_id, from_agent, owner_agent, description) VALUES ('s-" +
         id + "', '" + id +
         "', 'a', 'b', 'd');"
         "INSERT INTO task_nodes (id, task_id, label, node_type) VALUES ('n1', '" +
         id +
         "', 'l', 'execution');"
         "INSERT INTO task_retrospective_nodes (id, task_id, label, node_type) VALUES ('r1', '" +
         id +
         "', 'l', 'execution');"
         "INSERT INTO token_usage (task_id, turn) VALUES ('" +
         id +
         "', 1);"
         "INSERT INTO decision_points (id, task_id, phase, question) VALUES ('d-" +
         id + "', '" + id + "', 'p', 'q');");
  }
  // A task made by full_task() counts 5: one row in each of four child tables plus the task
  // itself. The log tables are left out because their rows outlive the task.
  std::int64_t rows_naming(const std::string& id) {
    std::int64_t n = 0;
    for (const char* table : {"task_steps", "delegation_subtasks", "task_nodes", "task_retrospective_nodes"})
      n += count(std::string("SELECT COUNT(*) FROM ") + table + " WHERE task_id = '" + id + "'");
    return n + count("SELECT COUNT(*) FROM tasks WHERE id = '" + id + "'");
  }
  std::shared_ptr<mission::MissionRegistry> missions = std::make_shared<mission::MissionRegistry>();
};

TEST_F(DeleteTask, RemovesEverythingNamingTheTaskAndLeavesTheLogs) {
  full_task("t", "c");
  // A second complete task shows that the delete is limited to the given id.
  full_task("other", "c2");
  auto r = dispatcher.call("delete_task", {{"id", "t"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, nullptr);
  EXPECT_EQ(rows_naming("t"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM conversations WHERE id = 'c'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE conversation_id = 'c'"), 0);
  // Tables without a foreign key keep their rows.
  EXPECT_EQ(count("SELECT COUNT(*) FROM token_usage WHERE task_id = 't'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM decision_points WHERE task_id = 't'"), 1);
  EXPECT_EQ(rows_naming("other"), 5);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE conversation_id = 'c2'"), 1);
  // An id that names nothing succeeds.
  EXPECT_TRUE(dispatcher.call("delete_task", {{"id", "t"}}));
}

// Task b still needs the conversation, so both messages stay, including the one inserted along
// with task a.
TEST_F(DeleteTask, SharedConversationStaysWithItsMessages) {
  full_task("a", "shared");
  full_task("b", "shared");
  ASSERT_TRUE(dispatcher.call("delete_task", {{"id", "a"}}));
  EXPECT_EQ(rows_naming("a"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM conversations WHERE id = 'shared'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE conversation_id = 'shared'"), 2);
}

TEST_F(DeleteTask, FailedTaskDeleteIsReportedAndUndone) {
  full_task("t", "c");
  // Only the delete on `tasks` is blocked. Child rows or messages the command removed before
  // reaching it must therefore come back, and the trigger's own text becomes the command's error.
  exec("CREATE TRIGGER keep_tasks BEFORE DELETE ON tasks BEGIN SELECT RAISE(ABORT, 'task is locked'); END");
  EXPECT_EQ(dispatcher.call("delete_task", {{"id", "t"}}).error(), "task is locked");
  EXPECT_EQ(rows_naming("t"), 5);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE conversation_id = 'c'"), 1);
}

TEST_F(DeleteTask, StopsTheMissionEvenWhenTheDatabaseStaysBusy) {
  full_task("t", "c");
  platform::CancelToken token;
  // The entry holds a copy of the token, and copies share one state, so cancelling through the
  // registry shows up in the local `token` below.
  missions->insert("t", mission::MissionEntry{"run-1", token, {}});
  db->poison_for_test();  // the retrying lock counts a poisoned state as busy
  EXPECT_EQ(dispatcher.call("delete_task", {{"id", "t"}}).error(), "Database is busy, please try again");
  // The mission is stopped although the delete itself failed, so stopping must not depend on
  // getting the database.
  EXPECT_TRUE(token.cancelled());
  EXPECT_FALSE(missions->contains("t"));
}

TEST_F(DeleteTask, AnotherConnectionHoldingTheFileIsBusyAfterTheShortWait) {
  full_task("t", "c");
  // As another process on the same chats.db: its write transaction holds the file.
  auto other = store::Connection::open((home.data_dir() / store::kDatabaseFile).string());
  ASSERT_TRUE(other) << other.error();
  // IMMEDIATE takes the write lock at once, without any row being changed, so a writer on the
  // first connection is kept out until the ROLLBACK.
  ASSERT_TRUE(other->execute_batch("BEGIN IMMEDIATE"));
  EXPECT_EQ(dispatcher.call("delete_task", {{"id", "t"}}).error(), "Database is busy, please try again");
  ASSERT_TRUE(other->execute_batch("ROLLBACK"));
  EXPECT_EQ(rows_naming("t"), 5);  // nothing went
  // Once the other lets go, the delete goes through.
  EXPECT_TRUE(dispatcher.call("delete_task", {{"id", "t"}}));
  EXPECT_EQ(rows_naming("t"), 0);
}

// A missing key and a wrong type give different reasons behind the same prefix, and both texts are
// compared in full.
TEST_F(DeleteTask, Arguments) {
  EXPECT_EQ(dispatcher.call("delete_task", json::object()).error(),
            "invalid args `id` for command `delete_task`: command delete_task missing required key id");
  EXPECT_EQ(dispatcher.call("delete_task", {{"id", 5}}).error(),
            "invalid args `id` for command `delete_task`: invalid type: integer `5`, expected a string");
}

}  // namespace
