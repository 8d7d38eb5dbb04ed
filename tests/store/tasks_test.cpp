/*
 * Checks tasks, their steps, settings, goals and token usage, mostly through the dispatcher
 * commands. The task listing exists in two forms, records from get_tasks and ready-made text from
 * get_tasks_json, and several tests demand that the text equals the records written out, whatever
 * the order or state of the rows. Other tests fix which writes refuse an unknown id, which ones
 * quietly do nothing, and what the error texts are. The goal and settings reads are called
 * directly on the connection, through a guard that has to be released before a command or SQL
 * helper runs.
 */
#include <gtest/gtest.h>

#include <future>

#include "store/task_goals.hpp"
#include "store/task_steps.hpp"
#include "store/tasks.hpp"
#include "store/token_usage.hpp"
#include "store_fixture.hpp"

using namespace varnel;
using namespace varnel::store;

namespace {

// task() creates a task through the command together with the conversation it needs; tasks()
// returns the listing as the command gives it.
class Tasks : public varnel::testing::StoreTest {
 public:
  void task(const std::string& id, const json& extra = json::object()) {
    // OR IGNORE lets a test create the same task id again after deleting only the tasks, since the
    // conversation row is still there.
    exec("INSERT OR IGNORE INTO conversations (id, title) VALUES ('c-" + id + "', 't')");
    json args = {{"id", id}, {"conversationId", "c-" + id}, {"goal", "goal " + id}};
    // Entries in extra replace the defaults of the same name, so a test can also pass its own
    // goal.
    args.update(extra);
    auto r = dispatcher.call("create_task", args);
    ASSERT_TRUE(r) << r.error();
  }
  ojson tasks() {
    auto r = dispatcher.call("get_tasks");
    EXPECT_TRUE(r) << r.error();
    return r ? *r : ojson();
  }
};

TEST_F(Tasks, CreateAndListShapes) {
  EXPECT_EQ(tasks().dump(), "[]");
  task("task_100");
  // An empty mode and a negative key are values and are stored as given; the nulls in the next
  // call count as absent, so that task gets mode 'standard' and no key.
  task("task_200", {{"mode", ""}, {"preferredKeyId", -1}});
  task("task_150", {{"mode", nullptr}, {"preferredKeyId", nullptr}});
  auto step = dispatcher.call("add_task_step", {{"taskId", "task_100"}, {"description", "first"}});
  ASSERT_TRUE(step) << step.error();
  ASSERT_TRUE(dispatcher.call("add_task_step", {{"taskId", "task_100"}, {"description", "second"}}));

  auto list = tasks();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["id"], "task_200");  // ids descending
  EXPECT_EQ(list[0]["mode"], "");
  EXPECT_EQ(list[0]["preferred_key_id"], -1);
  EXPECT_EQ(list[1]["mode"], "standard");
  // task_100 has the lowest id and comes last. The whole text is compared, which fixes the key
  // order and shows the steps nested in the order they were added.
  EXPECT_EQ(
      list[2].dump(),
      R"({"id":"task_100","conversation_id":"c-task_100","goal":"goal task_100","status":"pending",)"
      R"("workspace_dir":null,"mode":"standard","preferred_key_id":null,"interaction_mode":"agent","steps":[)"
      R"({"id":1,"task_id":"task_100","assigned_agent_id":null,"description":"first","status":"pending","result":null,"reasoning":null},)"
      R"({"id":2,"task_id":"task_100","assigned_agent_id":null,"description":"second","status":"pending","result":null,"reasoning":null}]})");
}

TEST_F(Tasks, ListingSkipsOnlyUnreadableRows) {
  task("a");
  // goal must be text, so a BLOB there makes the whole row unreadable and task b is missing from
  // the list.
  exec("INSERT INTO tasks (id, conversation_id, goal, status) VALUES ('b', 'c-a', X'00', 'idle')");  // BLOB goal
  // Nullable columns are more lenient: a value of the wrong type reads as null and the task stays
  // listed.
  exec(
      "UPDATE tasks SET workspace_dir = X'07', mode = NULL, interaction_mode = X'35', preferred_key_id = 'x' WHERE id "
      "= 'a'");
  // The step with a BLOB description is dropped alone; its task and the readable step beside it
  // remain.
  exec("INSERT INTO task_steps (task_id, description, status) VALUES ('a', 'ok', 'pending'), ('a', X'01', 'pending')");
  auto list = tasks();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["workspace_dir"], nullptr);
  EXPECT_EQ(list[0]["mode"], nullptr);
  EXPECT_EQ(list[0]["interaction_mode"], nullptr);
  EXPECT_EQ(list[0]["preferred_key_id"], nullptr);
  ASSERT_EQ(list[0]["steps"].size(), 1u);
  EXPECT_EQ(list[0]["steps"][0]["description"], "ok");
}

TEST_F(Tasks, ListingTextIsTheRecordsWrittenOut) {
  // Texts that need every kind of escape the writer knows, and some that need none.
  const std::string odd = "q\"b\\s/\b\f\n\r\t\x01\x1f\x7f é 你 😀";
  // INT64_MIN is the lowest value the key can take, so its sign and full length are written out
  // too.
  task("task_1", {{"goal", odd}, {"preferredKeyId", INT64_MIN}});
  task("task_2", {{"mode", odd}, {"preferredKeyId", 42}});
  exec("UPDATE tasks SET workspace_dir = 'w\"s', interaction_mode = NULL WHERE id = 'task_2'");
  // Foreign keys are off for this insert because the task 'orphan' does not exist. The steps of
  // task_1 are also split by rows of other tasks, so they have to be gathered by task id.
  exec(
      "PRAGMA foreign_keys = OFF; INSERT INTO task_steps (task_id, description, status, result, reasoning) VALUES "
      "('task_1', 'd1', 'done', 'r', NULL), ('orphan', 'x', 'y', NULL, NULL), ('task_2', 'd2', 's', NULL, 'why'), "
      "('task_1', 'd3', 'pending', '', ''); PRAGMA foreign_keys = ON;");
  ASSERT_TRUE(dispatcher.call("add_task_step", {{"taskId", "task_2"}, {"description", odd}}));
  // Steps side by side, with a refused row between two of them, and a task with none.
  exec(
      "INSERT INTO task_steps (task_id, description, status) VALUES ('task_2', 'd4', 's'), ('task_2', X'01', 's'), "
      "('task_2', 'd5', 's'), ('task_1', 'd6', 's')");
  task("task_3");
  auto records = get_tasks(*db);
  auto text = get_tasks_json(*db);
  ASSERT_TRUE(records && text);
  // The records serve as the reference: the text built straight from the database must match their
  // serialisation byte for byte, including key order and escapes.
  EXPECT_EQ(*text, ojson(*records).dump());
  EXPECT_EQ(tasks(), ojson(*records));
}

TEST_F(Tasks, ListingTextOfManyTasksWithStepsInTurn) {
  // Enough tasks that the listing's id index grows several times; the steps go round
  // the tasks, so no two side by side belong to one task.
  constexpr int kMany = 3000;
  // Rows made by SQLite in order: t0 … t2999, then a step for each, then one for every other.
  const auto numbers = [](int step) {
    // Yields 0, step, 2 * step and so on below kMany. Step 1 gives 3000 numbers, and step 2 gives
    // 0 to 2998, which is 1500.
    return "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + " + std::to_string(step) + " FROM n WHERE i + " +
           std::to_string(step) + " < " + std::to_string(kMany) + ") ";
  };
  std::string sql = "PRAGMA foreign_keys = OFF; BEGIN;";
  sql += numbers(1) +
         "INSERT INTO tasks (id, conversation_id, goal, status) SELECT 't' || i, 'c', 'g', 's' FROM n ORDER BY i;";
  // Round 0 gives each task a step, round 1 a second one to the even-numbered tasks.
  for (int round = 0; round < 2; ++round)
    sql += numbers(1 + round) +
           "INSERT INTO task_steps (task_id, description, status) SELECT 't' || i, 'd', 's' FROM n ORDER BY i;";
  exec(sql + "COMMIT; PRAGMA foreign_keys = ON;");
  auto records = get_tasks(*db);
  auto text = get_tasks_json(*db);
  ASSERT_TRUE(records && text);
  ASSERT_EQ(records->size(), std::size_t(kMany));
  // Ids are listed in descending order, so the last record is t0, which is even and has two steps.
  EXPECT_EQ(records->back().steps.size(), 2u);
  // Comparing inside EXPECT_TRUE keeps a failure from printing two very long texts.
  EXPECT_TRUE(*text == ojson(*records).dump());
}

TEST_F(Tasks, ListingTextOfStepLayouts) {
  // Steps a mission writes side by side, and what breaks that order: the text is the
  // records written out in every layout.
  struct Layout {
    const char* name;
    // An empty description is stored as a BLOB, which the listing refuses, so a layout can put
    // unreadable rows anywhere between good ones.
    std::vector<std::pair<std::string, std::string>> steps;  // task id, description ("" refused)
    // t2 is left out by default, which lets a layout place orphan steps between existing tasks.
    std::vector<const char*> made = {"t1", "t3", "t4"};      // the tasks, in the order they are made
  };
  const Layout layouts[] = {
      {"side by side, newest task last", {{"t1", "a"}, {"t1", "b"}, {"t3", "c"}, {"t4", "d"}, {"t4", "e"}}},
      {"refused rows within a task's run", {{"t1", "a"}, {"t3", ""}, {"t3", "b"}, {"t3", ""}, {"t4", "c"}}},
      {"orphans below the last task", {{"t0", "x"}, {"t1", "a"}, {"t4", "b"}}},
      {"orphans between tasks", {{"t1", "a"}, {"t2", "x"}, {"t3", "b"}}},
      {"orphans above the first task", {{"t1", "a"}, {"t9", "x"}, {"t4", "b"}}},
      {"a task's steps apart", {{"t1", "a"}, {"t3", "b"}, {"t1", "c"}}},
      {"an older task's steps last", {{"t3", "a"}, {"t4", "b"}, {"t1", "c"}}},
      {"the newest task's steps apart", {{"t4", "a"}, {"t3", "b"}, {"t4", "c"}}},
      {"no steps", {}},
      // Made out of their ids' order, the task without steps between the others.
      {"tasks made out of order", {{"t1", "a"}, {"t4", "b"}}, {"t3", "t1", "t4"}},
  };
  for (const auto& l : layouts) {
    // Clearing sqlite_sequence restarts the automatic step ids at 1 for each layout. Foreign keys
    // stay off until the steps are in, because some layouts name tasks that were not made.
    exec("PRAGMA foreign_keys = OFF; DELETE FROM task_steps; DELETE FROM tasks; DELETE FROM sqlite_sequence;");
    for (const char* id : l.made) task(id);
    std::string sql = "BEGIN;";
    for (const auto& [id, d] : l.steps)
      sql += "INSERT INTO task_steps (task_id, description, status) VALUES ('" + id + "', " +
             (d.empty() ? std::string("X'00'") : "'" + d + "'") + ", 's');";
    exec(sql + "COMMIT; PRAGMA foreign_keys = ON;");
    auto records = get_tasks(*db);
    auto text = get_tasks_json(*db);
    ASSERT_TRUE(records && text) << l.name;
    // The text is checked against the records, and the command's parsed reply below against the
    // same records, so both ways to the listing are covered for each layout.
    EXPECT_EQ(*text, ojson(*records).dump()) << l.name;
    EXPECT_EQ(tasks(), ojson(*records)) << l.name;
  }
}

TEST_F(Tasks, ListingKeepsEmptyTexts) {
  // An empty text is a text: the listing shows the row as its record reads it, whether
  // the steps sit side by side or apart.
  for (const char* steps :
       {"('t1', '', ''), ('t1', 'b', 's'), ('t2', '', 's')", "('t1', '', ''), ('t2', '', 's'), ('t1', 'b', 's')"}) {
    exec("PRAGMA foreign_keys = OFF; DELETE FROM task_steps; DELETE FROM tasks;");
    // The empty conversation id and 'c' have no rows, so this insert relies on foreign keys being
    // off.
    exec("INSERT INTO tasks (id, conversation_id, goal, status) VALUES ('t1', '', '', ''), ('t2', 'c', 'g', '')");
    exec(std::string("INSERT INTO task_steps (task_id, description, status) VALUES ") + steps +
         "; PRAGMA foreign_keys = ON;");
    auto records = get_tasks(*db);
    auto text = get_tasks_json(*db);
    ASSERT_TRUE(records && text) << steps;
    ASSERT_EQ(records->size(), 2u) << steps;
    // t1 comes last in descending order. Its count of two shows that the step with the empty
    // description was kept, unlike one holding a BLOB.
    EXPECT_EQ(records->back().steps.size(), 2u) << steps;
    EXPECT_EQ(*text, ojson(*records).dump()) << steps;
  }
}

TEST_F(Tasks, ListingNeedsNotTheWritersLock) {
  task("a");
  // The guard is kept to the end of the test, so the listing has to finish while the lock is
  // taken.
  auto held = db->lock();  // a writer busy with the connection
  ASSERT_TRUE(held);
  // launch::async forces a second thread; a deferred call would not start by itself and wait_for
  // would report it as deferred. The dispatcher runs the command inline, on that thread.
  auto listing = std::async(std::launch::async, [&] { return dispatcher.call("get_tasks"); });
  ASSERT_EQ(listing.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto r = listing.get();
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0]["id"], "a");
}

TEST_F(Tasks, CreateFailures) {
  task("t");
  auto dup = dispatcher.call("create_task", {{"id", "t"}, {"conversationId", "c-t"}, {"goal", "g"}});
  EXPECT_TRUE(dup.error().starts_with("UNIQUE constraint failed: tasks.id")) << dup.error();
  auto orphan = dispatcher.call("create_task", {{"id", "u"}, {"conversationId", "nope"}, {"goal", "g"}});
  EXPECT_EQ(orphan.error(), "FOREIGN KEY constraint failed");
  // Neither refused insert left a row behind.
  EXPECT_EQ(tasks().size(), 1u);
}

TEST_F(Tasks, ModeAndStatusWrites) {
  task("t");
  ASSERT_TRUE(dispatcher.call("set_task_mode", {{"id", "t"}, {"mode", "fast"}}));
  ASSERT_TRUE(dispatcher.call("update_task_status", {{"id", "t"}, {"status", "completed"}}));
  // Writes to an unknown id succeed and change nothing; the count at the end shows that they do
  // not create a task either.
  ASSERT_TRUE(dispatcher.call("set_task_mode", {{"id", "missing"}, {"mode", "x"}}));
  ASSERT_TRUE(dispatcher.call("update_task_status", {{"id", "missing"}, {"status", "x"}}));
  auto t = tasks()[0];
  EXPECT_EQ(t["mode"], "fast");
  EXPECT_EQ(t["status"], "completed");
  EXPECT_EQ(count("SELECT COUNT(*) FROM tasks"), 1);
}

TEST_F(Tasks, PoisonedLockTexts) {
  // A poisoned lock fails get_tasks as well, although the listing does not wait for a lock that is
  // merely held. The token usage command words its error differently from the others.
  db->poison_for_test();
  EXPECT_EQ(dispatcher.call("get_tasks").error(), "Failed to lock db");
  EXPECT_EQ(dispatcher.call("create_task", {{"id", "t"}, {"conversationId", "c"}, {"goal", "g"}}).error(),
            "Failed to lock db");
  EXPECT_EQ(dispatcher.call("get_task_steps", {{"taskId", "t"}}).error(), "Failed to lock db");
  EXPECT_EQ(dispatcher.call("get_task_token_usage", {{"taskId", "t"}}).error(), "DB Lock failed");
  EXPECT_EQ(dispatcher.call("set_task_preferred_key", {{"id", "t"}}).error(), "Failed to lock db");
}

TEST_F(Tasks, Steps) {
  task("t");
  // Unlike an update, adding a step for an unknown task is an error, because the new row would
  // break the foreign key.
  EXPECT_EQ(dispatcher.call("add_task_step", {{"taskId", "none"}, {"description", "d"}}).error(),
            "FOREIGN KEY constraint failed");
  // The command replies with the new row's id, which is passed back unchanged as the id argument
  // below.
  auto a = *dispatcher.call("add_task_step", {{"taskId", "t"}, {"description", "a"}});
  auto b = *dispatcher.call("add_task_step", {{"taskId", "t"}, {"description", "b"}});
  EXPECT_GT(b.get<int>(), a.get<int>());
  ASSERT_TRUE(
      dispatcher.call("update_task_step", {{"id", a}, {"status", "completed"}, {"result", "r"}, {"reasoning", "why"}}));
  ASSERT_TRUE(dispatcher.call("update_task_step", {{"id", b}, {"status", "failed"}, {"result", "r"}}));
  // An update writes result and reasoning each time, so leaving one out clears what was stored
  // before.
  ASSERT_TRUE(dispatcher.call("update_task_step", {{"id", b}, {"status", "failed"}}));  // result back to NULL
  ASSERT_TRUE(dispatcher.call("update_task_step", {{"id", 999}, {"status", "x"}}));
  exec("UPDATE task_steps SET assigned_agent_id = NULL");
  auto steps = dispatcher.call("get_task_steps", {{"taskId", "t"}});
  ASSERT_TRUE(steps) << steps.error();
  EXPECT_EQ(
      steps->dump(),
      R"([{"id":1,"task_id":"t","assigned_agent_id":null,"description":"a","status":"completed","result":"r","reasoning":"why"},)"
      R"({"id":2,"task_id":"t","assigned_agent_id":null,"description":"b","status":"failed","result":null,"reasoning":null}])");
  // An unknown task has an empty list of steps, not an error.
  EXPECT_EQ(dispatcher.call("get_task_steps", {{"taskId", "none"}})->dump(), "[]");
  // Ids are never reused.
  exec("DELETE FROM task_steps WHERE id = 2");
  // The highest id left is 1, so numbering from the remaining rows would give 2; SQLite's stored
  // sequence gives 3.
  EXPECT_EQ(*dispatcher.call("add_task_step", {{"taskId", "t"}, {"description", "c"}}), 3);
}

TEST_F(Tasks, TokenUsageReport) {
  auto empty = dispatcher.call("get_task_token_usage", {{"taskId", "none"}});
  ASSERT_TRUE(empty) << empty.error();
  // A task without usage still gets a full report, with zero totals and an empty list of turns.
  EXPECT_EQ(
      empty->dump(),
      R"({"totals":{"completion_tokens":0,"cost_usd":0.0,"prompt_tokens":0,"total_tokens":0,"turn_count":0},"turns":[]})");
  // The turns are inserted as 3, 1, 2, so the ascending order in the reply has to come from the
  // query. The row of the task 'other' must not reach the totals.
  exec(
      "INSERT INTO token_usage (task_id, turn, prompt_tokens, completion_tokens, total_tokens, cost_usd, model, "
      "created_at) VALUES "
      "('t', 3, 1200, 300, 1500, 0.01, 'm', '2024-01-01 00:00:03'),"
      "('t', 1, 800, 200, 1000, 0.02, 'm', '2024-01-01 00:00:01'),"
      "('t', 2, 5, 5, 10, 1, NULL, '2024-01-01 00:00:02'),"  // NULL model: left out
      "('other', 1, 9, 9, 9, 9, 'm', 'x')");
  auto r = dispatcher.call("get_task_token_usage", {{"taskId", "t"}});
  ASSERT_TRUE(r) << r.error();
  // Totals cover turns 1 and 3 only: 800 + 1200 = 2000 prompt tokens, 200 + 300 = 500 completion
  // tokens, 2500 together. The turn with the NULL model is missing from the sums as well as from
  // the list. The cost is added here as doubles too, so both sides round alike.
  EXPECT_EQ(
      r->dump(),
      R"({"totals":{"completion_tokens":500,"cost_usd":)" + json(0.02 + 0.01).dump() +
          R"(,"prompt_tokens":2000,"total_tokens":2500,"turn_count":2},"turns":[)"
          R"({"completion_tokens":200,"cost_usd":0.02,"created_at":"2024-01-01 00:00:01","model":"m","prompt_tokens":800,"total_tokens":1000,"turn":1},)"
          R"({"completion_tokens":300,"cost_usd":0.01,"created_at":"2024-01-01 00:00:03","model":"m","prompt_tokens":1200,"total_tokens":1500,"turn":3}]})");
}

// Adds direct access to the connection for reads that take one. conn() locks on first use and
// keeps the lock across calls; release() gives it back, which has to happen before exec, text or a
// dispatcher call, as these lock for themselves.
class TaskGoals : public Tasks {
 public:
  Connection& conn() {
    if (!guard) guard.emplace(std::move(*db->lock()));
    return guard->conn();
  }
  void release() { guard.reset(); }
  // The one read of the row gives each field as its own read does.
  void expect_settings_as_each(const std::string& id) {
    auto t = get_task_settings(conn(), id);
    // Each single read is the reference for one part of the combined read, including the defaults
    // for a missing task.
    EXPECT_EQ(std::pair(t.goal, t.original_goal), get_task_goals(conn(), id)) << id;
    EXPECT_EQ(t.mode, get_task_mode(conn(), id)) << id;
    EXPECT_EQ(t.interaction_mode, get_task_interaction_mode(conn(), id)) << id;
    EXPECT_EQ(t.preferred_key, get_task_preferred_key(conn(), id)) << id;
    // Releasing here lets the caller go straight on to exec.
    release();
  }
  // Empty while no lock is held. As a member of the derived class it is destroyed before the
  // fixture's db.
  std::optional<DbGuard> guard;
};

TEST_F(TaskGoals, ReadsFallBackToDefaults) {
  task("t");
  struct Case {
    const char* stored;  // SQL literal
    const char* mode;
  } cases[] = {
      {"NULL", "standard"}, {"''", "standard"}, {"'  '", "standard"}, {"' fast '", " fast "}, {"X'35'", "standard"}};
  for (const auto& c : cases) {
    // The same literal goes into both columns, so one table covers both reads.
    exec(std::string("UPDATE tasks SET mode = ") + c.stored + ", interaction_mode = " + c.stored + " WHERE id = 't'");
    // Blank text, NULL and a BLOB fall back to the default, but ' fast ' comes back with its
    // spaces: trimming decides whether the value is blank and does not change it.
    EXPECT_EQ(get_task_mode(conn(), "t"), c.mode) << c.stored;
    // The defaults differ, so a case that expects 'standard' for the mode expects 'agent' here.
    EXPECT_EQ(get_task_interaction_mode(conn(), "t"), std::string(c.mode) == "standard" ? "agent" : c.mode);
    expect_settings_as_each("t");
    release();
  }
  EXPECT_EQ(get_task_mode(conn(), "none"), "standard");
  EXPECT_EQ(get_task_interaction_mode(conn(), "none"), "agent");
  EXPECT_EQ(get_task_goals(conn(), "none"), (std::pair<std::string, std::string>{}));
  // original_goal is empty until a first revision, so the pair has just the current goal.
  EXPECT_EQ(get_task_goals(conn(), "t"), (std::pair<std::string, std::string>{"goal t", ""}));
  EXPECT_EQ(get_task_preferred_key(conn(), "none"), std::nullopt);
  expect_settings_as_each("none");
  exec("UPDATE tasks SET original_goal = 'first', preferred_key_id = 7 WHERE id = 't'");
  expect_settings_as_each("t");
  // A key holding text has no expected value of its own here; the combined read just has to agree
  // with the single one.
  exec("UPDATE tasks SET preferred_key_id = 'seven' WHERE id = 't'");
  expect_settings_as_each("t");
}

TEST_F(TaskGoals, InteractionModeNormalisesAndKeyIsStored) {
  task("t");
  // Case is folded but spaces are not trimmed, so "ASK" becomes "ask" while "ask " is not
  // recognised and becomes "agent", as do unknown and empty modes.
  for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{{"ASK", "ask"},
                                                                         {"Ask", "ask"},
                                                                         {"ask ", "agent"},
                                                                         {"read-only", "agent"},
                                                                         {"", "agent"},
                                                                         {"agent", "agent"}}) {
    ASSERT_TRUE(dispatcher.call("set_task_interaction_mode", {{"id", "t"}, {"mode", in}}));
    EXPECT_EQ(text("SELECT interaction_mode FROM tasks"), out) << in;
  }
  ASSERT_TRUE(dispatcher.call("set_task_preferred_key", {{"id", "t"}, {"preferredKeyId", -2}}));
  EXPECT_EQ(get_task_preferred_key(conn(), "t"), -2);
  // The next command takes the lock itself, so the one held by conn() has to go first.
  release();
  // Passing null clears the stored key, and the read then finds none.
  ASSERT_TRUE(dispatcher.call("set_task_preferred_key", {{"id", "t"}, {"preferredKeyId", nullptr}}));
  EXPECT_EQ(get_task_preferred_key(conn(), "t"), std::nullopt);
}

TEST_F(TaskGoals, RevisionsAppendAndKeepTheFirstGoal) {
  task("t");
  // The revision text is trimmed before it is appended. A blank one is still appended, as a marker
  // with nothing after it.
  ASSERT_TRUE(revise_task_goal(conn(), "t", "  R1  "));
  ASSERT_TRUE(revise_task_goal(conn(), "t", "R2"));
  ASSERT_TRUE(revise_task_goal(conn(), "t", " \t "));
  // The second half of the pair is the goal from before the first revision; later revisions leave
  // it alone.
  EXPECT_EQ(get_task_goals(conn(), "t"),
            (std::pair<std::string, std::string>{
                "goal t\n\n[User revision]: R1\n\n[User revision]: R2\n\n[User revision]: ", "goal t"}));
  // Revising needs the existing goal, so an unknown task is an error here, unlike the plain reads,
  // which give defaults.
  EXPECT_EQ(revise_task_goal(conn(), "none", "x").error(), "Query returned no rows");
}

TEST_F(TaskGoals, RevisionKeepsTheLast4000Characters) {
  task("t");
  std::string goal;
  // The repeating alphabet makes a cut that is off by one character show up in the comparison.
  for (int i = 0; i < 3990; ++i) goal += static_cast<char>('a' + i % 26);
  exec("UPDATE tasks SET goal = '" + goal + "'");
  ASSERT_TRUE(revise_task_goal(conn(), "t", std::string(30, 'z')));
  auto [g, original] = get_task_goals(conn(), "t");
  EXPECT_EQ(g.size(), 4000u);
  // The marker with its two line breaks has 19 characters, so the full text is 3990 + 19 + 30 =
  // 4039 long. The first 39 are dropped, and the newest revision survives whole.
  EXPECT_EQ(g, (goal + "\n\n[User revision]: " + std::string(30, 'z')).substr(39));
  // conn() still holds the lock from the read above, and exec needs it.
  release();

  std::string wide;
  for (int i = 0; i < 4000; ++i) wide += "\xe4\xb8\xad";  // one CJK character each
  exec("UPDATE tasks SET goal = '" + wide + "'");
  ASSERT_TRUE(revise_task_goal(conn(), "t", "more"));
  auto after = get_task_goals(conn(), "t").first;
  // The limit counts characters, not bytes. The tail is 19 + 4 = 23 characters, which leaves 3977
  // wide ones at 3 bytes each: 11931 + 23 = 11954 bytes. A limit in bytes would keep far less and
  // could cut a character in two.
  EXPECT_EQ(after.size(), 3 * (4000 - 23) + 23u);  // 3977 wide characters + the 23-character tail
  EXPECT_TRUE(after.ends_with("[User revision]: more"));
}

}  // namespace
