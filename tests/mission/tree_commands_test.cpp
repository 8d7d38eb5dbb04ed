/*
 * Exercises the task tree from two sides: through the dispatcher commands, and through the
 * functions that take an open connection. Rows are mostly inserted directly with chosen sequences
 * and parents, then a command changes them and the result is read back from the database or from
 * get_task_nodes. The flat order follows the sequence numbers, while parent links form the tree,
 * so a command can affect one without the other. The last test also stores a loop of parents,
 * which the tree functions must survive.
 */
#include <gtest/gtest.h>

#include <thread>

#include "mission/task_tree.hpp"
#include "mission_fixture.hpp"
#include "store/sqlite.hpp"

using namespace varnel;
using namespace varnel::mission;

class TreeCommands : public varnel::testing::MissionTest {
 public:
  // An empty parent is stored as NULL, which makes the node a top-level one. The label is the id
  // with an l in front.
  void node(const std::string& id, const std::string& parent, int seq, const std::string& task = "t") {
    exec("INSERT INTO task_nodes (id, task_id, parent_id, label, node_type, sequence) VALUES ('" + id + "', '" + task +
         "', " + (parent.empty() ? "NULL" : "'" + parent + "'") + ", 'l" + id + "', 'execution', " +
         std::to_string(seq) + ")");
  }
  // Puts a comma after every id, the last included, so two nodes read as "a,b,". The result is
  // dereferenced unchecked, so the command must succeed.
  std::string order() {
    auto r = dispatcher.call("get_task_nodes", {{"taskId", "t"}});
    std::string out;
    for (const auto& n : *r) out += n["id"].get<std::string>() + ",";
    return out;
  }
  // A top-level node reads as "-", since its parent is NULL.
  std::string parent_of(const std::string& id) {
    return text("SELECT COALESCE(parent_id, '-') FROM task_nodes WHERE task_id = 't' AND id = '" + id + "'");
  }
};

TEST_F(TreeCommands, AddPrioritizeAndMoveKeepTheFlatOrder) {
  task("t");
  auto first = dispatcher.call("add_task_node", {{"taskId", "t"}, {"label", "a"}});
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->get<std::string>().starts_with("user_"));
  // The first node added to an empty tree gets sequence 1, which leaves 2 and 3 for the rows
  // inserted below.
  EXPECT_EQ(count("SELECT sequence FROM task_nodes WHERE task_id = 't'"), 1);
  EXPECT_EQ(text("SELECT node_type FROM task_nodes WHERE task_id = 't'"), "execution");
  EXPECT_EQ(wait_event("task-tree-updated").dump(), R"({"task_id":"t"})");
  node("n2", "", 2);
  node("n3", "", 3);
  ASSERT_TRUE(dispatcher.call("prioritize_node", {{"taskId", "t"}, {"nodeId", "n3"}}));
  // Moved ahead of the lowest sequence, from 3 to 0, so the order is now n3, the first node, n2.
  EXPECT_EQ(count("SELECT sequence FROM task_nodes WHERE id = 'n3'"), 0);
  // The direction is accepted in any case. n3 already leads the list, so it must change places
  // with its neighbour for the order below to hold.
  ASSERT_TRUE(dispatcher.call("move_task_node", {{"taskId", "t"}, {"nodeId", "n3"}, {"direction", "Up"}}));
  // The expected order puts the first node ahead of n3 again.
  EXPECT_EQ(order(), first->get<std::string>() + ",n3,n2,");
  ASSERT_TRUE(dispatcher.call("move_task_node", {{"taskId", "t"}, {"nodeId", "n2"}, {"direction", "down"}}));
  EXPECT_EQ(order(), first->get<std::string>() + ",n3,n2,");  // already last: nothing moves
  EXPECT_FALSE(dispatcher.call("move_task_node", {{"taskId", "t"}, {"nodeId", "none"}, {"direction", "up"}}));
}

TEST_F(TreeCommands, DeleteLiftsOnlyDirectChildren) {
  task("t");
  node("root", "", 1);
  node("mid", "root", 2);
  node("leaf", "mid", 3);
  node("other", "", 4);
  ASSERT_TRUE(dispatcher.call("delete_task_node", {{"taskId", "t"}, {"nodeId", "mid"}}));
  // A deleted node's child moves up to the grandparent, so no parent link is left pointing at a
  // missing row.
  EXPECT_EQ(parent_of("leaf"), "root");
  ASSERT_TRUE(dispatcher.call("delete_task_node", {{"taskId", "t"}, {"nodeId", "root"}}));
  // When the deleted node had no parent, its child becomes top-level itself.
  EXPECT_EQ(parent_of("leaf"), "-");
  EXPECT_EQ(order(), "leaf,other,");
  EXPECT_FALSE(dispatcher.call("delete_task_node", {{"taskId", "t"}, {"nodeId", "root"}}));
}

TEST_F(TreeCommands, ResolveChoiceRecordsItAndAnnouncesBothEvents) {
  task("t", "g", (home.path() / "ws").string());
  // The folder must exist before the choice is resolved, because ARCHITECTURE.md is written into
  // it.
  std::filesystem::create_directories(home.path() / "ws");
  node("c", "", 1);
  ASSERT_TRUE(dispatcher.call("resolve_node_choice", {{"taskId", "t"}, {"nodeId", "c"}, {"option", "B"}}));
  // In SQL, joining with NULL gives NULL, so this text proves that all three columns were filled.
  EXPECT_EQ(text("SELECT status || chosen_option || chosen_by FROM task_nodes WHERE id = 'c'"), "completedBuser");
  // Comparing the dumped text fixes the order of the keys too, and requires rationale to be
  // present as null.
  EXPECT_EQ(wait_event("decision-resolved").dump(),
            R"({"task_id":"t","id":"c","chosen_option":"B","chosen_by":"user","rationale":null})");
  EXPECT_TRUE(std::filesystem::exists(home.path() / "ws" / "ARCHITECTURE.md"));
  EXPECT_FALSE(dispatcher.call("resolve_node_choice", {{"taskId", "t"}, {"nodeId", "x"}, {"option", "B"}}));
}

TEST_F(TreeCommands, AgentTreeFunctions) {
  task("t");
  node("a", "", -1);
  node("b", "a", 4);
  node("c", "b", 5);
  // x and y are each other's parent, a loop that a careless walk would never leave.
  node("x", "y", 6);
  node("y", "x", 7);
  task("other");
  // The same id under a second task shows that lookups must go by task as well as id.
  node("a", "", 1, "other");
  // All rows are in place before the lock is taken, which is then held to the end of the test.
  auto g = db->lock();
  ASSERT_TRUE(g);
  auto& conn = g->conn();
  EXPECT_TRUE(task_node_exists(conn, "t", "b"));
  EXPECT_FALSE(task_node_exists(conn, "other", "b"));
  EXPECT_EQ(count_task_nodes(conn, "t"), 5);
  // The subtree starts with the node itself and goes down from there.
  EXPECT_EQ(collect_task_subtree(conn, "t", "a"), (std::vector<std::string>{"a", "b", "c"}));
  // Each node of the loop is listed once and the walk ends.
  EXPECT_EQ(collect_task_subtree(conn, "t", "x"), (std::vector<std::string>{"x", "y"}));
  // An unknown id comes back as the only element, so a non-empty result does not prove the node
  // exists.
  EXPECT_EQ(collect_task_subtree(conn, "t", "none"), std::vector<std::string>{"none"});
  EXPECT_TRUE(reparent_creates_cycle(conn, "t", "a", "a"));
  // The last argument is the new parent. c lies below a, so hanging a under c closes a circle; the
  // reverse below is fine.
  EXPECT_TRUE(reparent_creates_cycle(conn, "t", "a", "c"));
  EXPECT_FALSE(reparent_creates_cycle(conn, "t", "c", "a"));
  EXPECT_FALSE(reparent_creates_cycle(conn, "t", "a", "none"));
  EXPECT_TRUE(reparent_creates_cycle(conn, "t", "a", "x"));  // a loop in stored data counts as a cycle
  // One above the highest sequence, 7; a task without nodes starts at 0.
  EXPECT_EQ(*next_task_node_sequence(conn, "t"), 8);
  EXPECT_EQ(*next_task_node_sequence(conn, "empty"), 0);
  // The character sits in the name of an option, so the search has to reach into the choices.
  EXPECT_TRUE(tree_has_cjk_text(json::parse(R"([{"label":"a","choices":{"options":[{"name":"选"}]}}])")));
  // Neither kana in the label nor Chinese text in the description makes this true.
  EXPECT_FALSE(tree_has_cjk_text(json::parse(R"([{"label":"かな","description":"中文"}])")));
  // Surrounding blanks and case are ignored, but the underscore is required: the hyphenated form
  // below is not recognised.
  EXPECT_EQ(parse_deconstruction_mode(" Spawn_Cluster "), DeconstructionMode::SpawnCluster);
  EXPECT_EQ(parse_deconstruction_mode("REPLACE"), DeconstructionMode::ReplaceSubtree);
  EXPECT_EQ(parse_deconstruction_mode("spawn-cluster"), std::nullopt);
  EXPECT_EQ(parse_deconstruction_mode(""), std::nullopt);
}
