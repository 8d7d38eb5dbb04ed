/*
 * Runs the retrospective store, the synthesis and the two dispatcher commands against the library
 * fixture's database and a temporary workspace. A test seeds rows through SQL, calls the code,
 * then checks the tables, the files under .varnel/brain and the events sent. The fixture's
 * constructor inserts conversation c1 and task t1 first, because the seeded operations, nodes and
 * messages refer to them. Events arrive as text in a shared list guarded by a mutex, and
 * taken_events empties it between steps.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/json.hpp"
#include "learning/retrospective.hpp"
#include "library_fixture.hpp"
#include "mission/ledger.hpp"
#include "platform/events.hpp"
#include "store/retrospective_store.hpp"
#include "support/files.hpp"
#include "tools/definitions.hpp"

using namespace varnel;
using store::RetrospectiveNode;

namespace {

// The creation time is fixed so that a test can compare a node's whole JSON text.
RetrospectiveNode stored_node(std::string id, std::int32_t seq, std::string task = "t1") {
  RetrospectiveNode n;
  n.id = std::move(id);
  n.task_id = std::move(task);
  n.label = "L";
  n.node_type = "execution";
  n.status = "completed";
  n.sequence = seq;
  n.created_at = "2026-01-01 10:00:00";
  return n;
}

class Retrospective : public varnel::testing::LibraryTest {
 public:
  // The dispatcher commands are given no bus by the tests, so the bus goes into the registry;
  // synthesize_retrospective gets the same one as an argument. Both routes therefore end in the
  // one events list.
  Retrospective() {
    registry->put(bus);
    sub = bus->subscribe([this](const std::string& name, const ojson& payload) {
      std::lock_guard lk(mu);
      events.push_back(name + " " + payload.dump());
    });
    // The conversation goes in before the task, whose row names it.
    exec("INSERT INTO conversations (id, title) VALUES ('c1', 'C')");
    task("t1", ws.path().string());
  }
  // Values are pasted into the SQL as they are, so a single quote in one would end the literal
  // early. Each task made here has the goal "Fix the parser", which the rebuild later shows in its
  // journal title.
  void task(const std::string& id, const std::string& workspace, const std::string& status = "idle") {
    exec("INSERT INTO tasks (id, conversation_id, goal, status, workspace_dir) VALUES ('" + id +
         "', 'c1', 'Fix the parser', '" + status + "', '" + workspace + "')");
  }
  // Logs to t1 whatever other tasks exist. Passing 1 for reverted records an operation that was
  // undone, which the tree and the refusal check both leave out.
  void operation(const std::string& tool, const std::string& path, const std::string& args, int reverted = 0) {
    exec("INSERT INTO operation_log (task_id, tool_name, file_path, args_json, reverted) VALUES ('t1', '" + tool +
         "', '" + path + "', '" + args + "', " + std::to_string(reverted) + ")");
  }
  // Swaps in an empty list under the lock, so each call returns just the events since the previous
  // call.
  std::vector<std::string> taken_events() {
    std::lock_guard lk(mu);
    return std::exchange(events, {});
  }

  varnel::testing::TempDir ws;
  std::shared_ptr<platform::EventBus> bus = std::make_shared<platform::EventBus>();
  std::shared_ptr<void> sub;
  std::mutex mu;
  std::vector<std::string> events;
};

}  // namespace

TEST_F(Retrospective, StoreReplacesNodesWholeOrNotAtAll) {
  // The store functions take a bare connection, so the test holds the database lock for its whole
  // length.
  auto g = db->lock();
  ASSERT_TRUE(g);
  ASSERT_TRUE(store::store_retrospective_nodes(g->conn(), "t1", {stored_node("a", 0), stored_node("b", -1)}));
  // Storing the same two ids again must succeed, which works only if the task's old nodes are
  // removed first; otherwise the ids would collide as in the failing case below.
  ASSERT_TRUE(store::store_retrospective_nodes(g->conn(), "t1", {stored_node("a", 0), stored_node("b", -1)}));
  auto listed = store::list_retrospective_nodes(g->conn(), "t1");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].id, "b");  // sequence -1 first
  // A repeated id fails the second insert: the earlier nodes stay as they were.
  auto r = store::store_retrospective_nodes(g->conn(), "t1", {stored_node("x", 0), stored_node("x", 1)});
  EXPECT_FALSE(r);
  listed = store::list_retrospective_nodes(g->conn(), "t1");
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[1].id, "a");
  // So does a node of a task that has no row.
  EXPECT_FALSE(store::store_retrospective_nodes(g->conn(), "t1", {stored_node("y", 0), stored_node("z", 1, "ghost")}));
  // Node y was acceptable and came ahead of the failing one. A count still at 2 shows that it was
  // not left behind beside a and b.
  EXPECT_EQ(store::list_retrospective_nodes(g->conn(), "t1")->size(), 2u);
  // An empty list is a valid replacement and clears the task's nodes.
  ASSERT_TRUE(store::store_retrospective_nodes(g->conn(), "t1", {}));
  EXPECT_TRUE(store::list_retrospective_nodes(g->conn(), "t1")->empty());
}

TEST_F(Retrospective, NodesCommandShapesAndSkipsUnreadableRows) {
  {
    // The inner block ends the lock's life before exec and the dispatcher turn to the database.
    auto g = db->lock();
    auto mapped = stored_node("m", 1);
    mapped.maps_to_planned_id = "s1";
    mapped.source_tool = "edit_file";
    mapped.parent_id = "r";
    ASSERT_TRUE(
        store::store_retrospective_nodes(g->conn(), "t1", {stored_node("r", 0), mapped, stored_node("bad", 2)}));
  }
  // A status is a plain string in the node type, so a NULL has to be forced in by SQL. That row is
  // dropped from the answer without an error: three stored, two returned.
  exec("UPDATE task_retrospective_nodes SET status = NULL WHERE id = 'bad'");
  auto r = dispatcher.call("get_retrospective_nodes", {{"taskId", "t1"}});
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 2u);
  // Comparing the text pins the key order too. Most unset fields appear as null, but
  // maps_to_planned_id and source_tool are left out altogether, which gives 18 keys.
  EXPECT_EQ((*r)[0].dump(),
            R"({"id":"r","task_id":"t1","parent_id":null,"label":"L","description":null,"node_type":"execution",)"
            R"("status":"completed","choices_json":null,"chosen_option":null,"chosen_by":null,"recommendation":null,)"
            R"("files_json":null,"verify_command":null,"user_preference":null,"rationale":null,"result":null,)"
            R"("sequence":0,"created_at":"2026-01-01 10:00:00"})");
  EXPECT_EQ((*r)[1]["maps_to_planned_id"], "s1");
  // The 18 keys of the plain node plus maps_to_planned_id and source_tool, both set on this one.
  EXPECT_EQ((*r)[1].size(), 20u);
  // A task without nodes, even one without a row, gives an empty array and not an error.
  EXPECT_EQ(dispatcher.call("get_retrospective_nodes", {{"taskId", "other"}})->dump(), "[]");
}

TEST_F(Retrospective, TaskTreeRowsSkipUnreadable) {
  task("t9", "/elsewhere");
  exec(
      "INSERT INTO task_nodes (id, task_id, label, node_type, status, sequence) VALUES ('a', 't1', 'A', 'execution', "
      "'pending', 1), ('b', 't1', 'B', 'execution', 'pending', 0), ('x', 't9', 'X', 'execution', 'pending', 0)");
  exec("INSERT INTO task_nodes (id, task_id, label, node_type, status) VALUES ('n', 't1', 'N', 'execution', NULL)");
  // Of the four rows, x belongs to t9 and n has a NULL status, so a and b remain. They come back
  // by sequence, b at 0 before a at 1, not in insertion order.
  auto rows = store::load_task_tree_rows(*db, "t1");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].id, "b");
}

// Follows one synthesis through its effects on the node table, the plan row, the files, the
// journal and the events, then repeats it without and with a refresh of the journal entry.
TEST_F(Retrospective, SynthesisStoresWritesAndTells) {
  exec(
      "INSERT INTO task_nodes (id, task_id, label, node_type, status, result, files_json) VALUES "
      "('s1', 't1', 'Edit the parser', 'execution', 'pending', 'old', '[\"src/parser.rs\"]')");
  // One operation for each path through the builder: the read feeds the explore stage, the edit
  // matches the plan step although its path is longer than the listed src/parser.rs, and the
  // undone edit must not count. Had it counted, an unplanned node would raise the total above 6.
  operation("read_file", "src/lib.rs", "{}");
  operation("edit_file", "/x/src/parser.rs", "{}");
  operation("edit_file", "gone.rs", "{}", 1);
  auto n = learning::synthesize_retrospective(*db, bus.get(), "t1", ws.path().string(), std::string(100, 'g'), 2,
                                              "Parser fixed.", false, tools::definitions_shared());
  EXPECT_EQ(n, 6u);  // root, explore, detail, implement, plan step, outcome
  EXPECT_EQ(count("SELECT COUNT(*) FROM task_retrospective_nodes WHERE task_id = 't1'"), 6);
  // The outcome is written back to the plan itself: pending becomes completed and the earlier
  // result "old" is replaced.
  EXPECT_EQ(text("SELECT status || '|' || result FROM task_nodes WHERE id = 's1'"),
            "completed|Executed 1 matching tool op(s); files: /x/src/parser.rs");
  const auto brain = ws.path() / ".varnel/brain";
  // The same document is written under two names.
  EXPECT_EQ(varnel::testing::slurp(brain / "retrospective_tree.md"), varnel::testing::slurp(brain / "walkthrough.md"));
  // The goal appears here at its full 100 characters, while the journal title below is cut to 80.
  EXPECT_EQ(varnel::testing::slurp(brain / "task.md"),
            "# Task Tracker\n\n## Goal\n" + std::string(100, 'g') +
                "\n\n## Result\n- `[x]` Completed in 2 turns\n\n## Summary\nParser fixed.\n");
  auto tree = json::parse(varnel::testing::slurp(brain / "retrospective_tree.json"));
  EXPECT_EQ(tree.size(), 6u);
  EXPECT_EQ(text("SELECT title FROM learning_journal WHERE category = 'path_review'"),
            "Mission path: " + std::string(80, 'g'));
  // The journal reference is sent before the tree update, and the comparison depends on that
  // order.
  EXPECT_EQ(taken_events(),
            (std::vector<std::string>{R"(learning-reference {"category":"path_review","task_id":"t1"})",
                                      R"(retrospective-tree-updated {"node_count":6,"task_id":"t1"})"}));

  // A second synthesis without refresh keeps the entry and sends no reference.
  learning::synthesize_retrospective(*db, bus.get(), "t1", ws.path().string(), "Other", 1, "s", false,
                                     tools::definitions_shared());
  // The goal passed this time was "Other", so an unchanged title proves that the entry was left
  // alone and not rewritten with equal text.
  EXPECT_EQ(count("SELECT COUNT(*) FROM learning_journal WHERE category = 'path_review'"), 1);
  EXPECT_EQ(text("SELECT title FROM learning_journal WHERE category = 'path_review'"),
            "Mission path: " + std::string(80, 'g'));
  // The one event is the tree update, which is sent on each run.
  EXPECT_EQ(taken_events().size(), 1u);

  // The rebuild refreshes it.
  auto r = dispatcher.call("regenerate_retrospective_tree", {{"taskId", "t1"}});
  ASSERT_TRUE(r) << r.error();
  // Six nodes again, since the recorded operations and the plan step are the same.
  EXPECT_EQ(r->dump(), R"({"node_count":6,"status":"ok","task_id":"t1"})");
  // The goal now comes from the task row, not from the text given to the earlier synthesis calls.
  EXPECT_EQ(text("SELECT title FROM learning_journal WHERE category = 'path_review'"), "Mission path: Fix the parser");
  EXPECT_EQ(taken_events().size(), 2u);
}

// Each é takes two bytes in UTF-8, so the goal is 100 characters but 200 bytes. The title keeps 80
// characters, or 160 bytes; a cut at 80 bytes would leave only 40 of them.
TEST_F(Retrospective, MultiByteGoalIsCutAtCharacters) {
  std::string goal;
  for (int i = 0; i < 100; ++i) goal += "é";
  // A null bus is accepted: the journal entry is still written, with no one to tell.
  learning::synthesize_retrospective(*db, nullptr, "t1", ws.path().string(), goal, 1, "s", false,
                                     tools::definitions_shared());
  std::string want = "Mission path: ";
  for (int i = 0; i < 80; ++i) want += "é";
  EXPECT_EQ(text("SELECT title FROM learning_journal WHERE category = 'path_review'"), want);
}

// The nows task has no operations either, yet its error is about the workspace, so that check
// comes before the one for operations.
TEST_F(Retrospective, RegenerateRefusals) {
  task("nows", "");
  struct Case {
    const char* id;
    const char* error;
  } cases[] = {{"missing", "Task not found"},
               {"nows", "Task has no workspace directory."},
               {"t1",
                "No tool operations recorded yet — run the agent or wait for tool calls before generating a "
                "retrospective tree."}};
  operation("edit_file", "a.rs", "{}", 1);  // undone: it does not count
  for (const auto& c : cases) {
    auto r = dispatcher.call("regenerate_retrospective_tree", {{"taskId", c.id}});
    ASSERT_FALSE(r) << c.id;
    EXPECT_EQ(r.error(), c.error);
  }
}

// Walks the sources from weakest to strongest: a generated sentence, then the last assistant
// message, then the ledger's result. Each step adds a stronger source and expects it to win.
TEST_F(Retrospective, RegenerationSummarySources) {
  const std::string w = ws.path().string();
  // The first half of the pair is the turn count, taken from the number of operations: 3 gives 3,
  // and 0 is raised to 1 further down.
  EXPECT_EQ(learning::regeneration_summary(*db, w, "t1", "idle", 3),
            (std::pair<std::uint32_t, std::string>{3, "Retrospective regenerated from 3 recorded operation(s)."}));
  // With nothing better to quote, a running task gets the snapshot wording in place of the
  // finished one.
  EXPECT_EQ(learning::regeneration_summary(*db, w, "t1", "running", 0).second,
            "In-progress snapshot from 0 recorded operation(s). Regenerate again after more work or at mission "
            "complete.");
  EXPECT_EQ(learning::regeneration_summary(*db, w, "t1", "idle", 0).first, 1u);
  // The text is trimmed before it is cut. Cutting first would spend two of the 2000 characters on
  // the leading spaces and leave 1998. The system message after it must be passed over.
  exec("INSERT INTO messages (conversation_id, role, content) VALUES ('c1', 'assistant', '  " + std::string(2100, 'm') +
       " '), ('c1', 'system', 'sys')");
  EXPECT_EQ(learning::regeneration_summary(*db, w, "t1", "idle", 1).second, std::string(2000, 'm'));
  mission::TaskLedger ledger;
  ledger.task_id = "t1";
  ledger.workspace = w;
  // A result of blanks counts as none, so the assistant message is still used.
  ledger.result = "   ";
  mission::serialize_task_ledger(ledger);
  EXPECT_EQ(learning::regeneration_summary(*db, w, "t1", "idle", 1).second, std::string(2000, 'm'));
  ledger.result = " From the ledger ";
  // The summary function is given the workspace and not this object, so a change to the ledger has
  // to be written out before it can be seen.
  mission::serialize_task_ledger(ledger);
  // Blanks decide whether the ledger result is used, but the text itself comes back untrimmed.
  EXPECT_EQ(learning::regeneration_summary(*db, w, "t1", "idle", 1).second, " From the ledger ");
}

TEST_F(Retrospective, PoisonedLockStillWritesFilesAndTells) {
  // Must be logged before the lock is poisoned. The edit is then missing from the tree, which
  // shows that the reads failed and were treated as empty.
  operation("edit_file", "a.rs", "{}");
  db->poison_for_test();
  auto n = learning::synthesize_retrospective(*db, bus.get(), "t1", ws.path().string(), "Goal", 1, "s", false,
                                              tools::definitions_shared());
  EXPECT_EQ(n, 2u);  // nothing read: the root and the outcome
  EXPECT_TRUE(std::filesystem::exists(ws.path() / ".varnel/brain/walkthrough.md"));
  // No learning-reference is sent, as no journal entry could be written; the tree update still
  // goes out.
  EXPECT_EQ(taken_events(),
            (std::vector<std::string>{R"(retrospective-tree-updated {"node_count":2,"task_id":"t1"})"}));
}
