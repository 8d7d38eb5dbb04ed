// The task-tree forest block: clusters, the suggested cluster, the current node and the
// user's notes, rendered from rows; and the query behind it.
#include <gtest/gtest.h>

#include "chat/forest_block.hpp"
#include "store/database.hpp"
#include "support/temp_home.hpp"

namespace varnel::chat {
namespace {

using Row = store::ForestNodeRow;

// The parameters are not in the order of the row's fields: type comes before description and
// preference here, so that the shorter calls can leave those two out. The initialiser puts them
// back in the row's order.
Row node(std::string id, std::optional<std::string> parent, std::string label, std::string status,
         std::string type = "execution", std::string description = "", std::string preference = "") {
  return Row{std::move(id),         std::move(parent), std::move(label), std::move(description),
             std::move(preference), std::move(type),   std::move(status)};
}

// The expected texts are compared character by character, so a change to the wording of the block
// has to be made here as well.
const std::string kHeader =
    "[TASK TREE FOREST] Same mission, same free canvas — multiple root clusters may coexist.\nDecide from the user's "
    "message (do NOT ask them to pick a mode):\n- Same topic / extend current work → present_deconstruction mode=graft "
    "with anchor_id\n- Unrelated new topic → mode=spawn_cluster (new root, parent_id null); never DELETE old "
    "clusters\n- Cross-cutting join → link_task_nodes (reparent or hub)\n- Rebuild one cluster only → "
    "mode=replace_subtree with that cluster's root as anchor_id\n- Empty-canvas bootstrap is NOT allowed here (forest "
    "already exists)\n- Short clarifications: answer in chat; do not invent a tree\n\nClusters (roots):\n";
// Closes the block when a pending node exists. A forest with no pending node ends with a different
// sentence.
const std::string kResume =
    "\nIf resuming the plan: execute the CURRENT node (complete_node), then continue. If the user's latest message is "
    "new work, choose graft/spawn/link as above.";

// An empty list gives no value at all, which differs from a block with a header and no clusters.
TEST(ForestBlock, NoNodesNoBlock) { EXPECT_FALSE(render_forest_block({})); }

TEST(ForestBlock, AllCompleted) {
  auto text = render_forest_block(
      {node("a", std::nullopt, "A", "completed"), node("b", "a", "B", "completed"), node("c", "", "C", "completed")});
  ASSERT_TRUE(text);
  // Node c has an empty string as its parent and still counts as a root, just like a with no
  // parent. The count includes the root itself, so a and its child b make 2. With nothing pending,
  // there is neither a suggested cluster nor a current node.
  EXPECT_EQ(*text,
            kHeader + "  • root id='a' \"A\" — 2 node(s), 0 pending\n  • root id='c' \"C\" — 1 node(s), 0 pending\n" +
                "\nNo pending nodes — forest may be complete. For new user requests use graft/spawn/link as above.");
}

TEST(ForestBlock, SuggestedClusterCurrentNodeAndNotes) {
  // Both clusters have pending work: the first root is suggested, and the current node
  // is the first pending one in sequence order. A parent no node of the task holds
  // makes a root; the cycle x <-> y belongs to no cluster, yet its pending node counts.
  auto text = render_forest_block({
      node("r2", std::nullopt, "R2", "completed"),
      node("q", "r2", "Q", "pending", "choice", "pick one", "the cheap one"),
      node("r1", "gone", "R1", "pending"),
      node("x", "y", "X", "completed"),
      node("y", "x", "Y", "pending", "execution", "", "keep it"),
      node("z", "r1", "Z", "pending"),
  });
  ASSERT_TRUE(text);
  // Cluster r2 holds r2 and q, so 2 nodes with 1 pending. Cluster r1 holds r1 and z, both pending.
  // The current node q shows its own note and is not repeated in the list of other notes. Node y
  // appears there despite its cycle, while r1 and z have no note and are left out. The type
  // "choice" is what brings in the decision line.
  EXPECT_EQ(*text,
            kHeader +
                "  • root id='r2' \"R2\" — 2 node(s), 1 pending\n  • root id='r1' \"R1\" — 2 node(s), 2 pending\n" +
                "\nSuggested active cluster: root 'r2' (\"R2\") — has pending work.\n" +
                "\n▶ CURRENT pending node (id: 'q'): \"Q\" [choice]\n  Description: pick one\n" +
                "  ⭐ USER INSTRUCTION FOR THIS NODE: \"the cheap one\"\n" +
                "  This is a DECISION node. Resolve it before continuing execution.\n" +
                "\nOther pending nodes the user annotated:\n  - \"Y\": user instruction: \"keep it\"\n" + kResume);
}

TEST(ForestBlock, NoOtherNotesGoesStraightToTheResumeSentence) {
  auto text = render_forest_block(
      {node("a", std::nullopt, "A", "completed"), node("b", "a", "B", "pending"), node("c", "a", "C", "pending")});
  ASSERT_TRUE(text);
  // Node c is pending too but has no note, so the heading for other notes is dropped along with
  // its list. Node b has no description, note or choice type, so nothing stands between its line
  // and the closing sentence.
  EXPECT_TRUE(text->ends_with("(id: 'b'): \"B\" [execution]\n" + kResume)) << *text;
}

TEST(ForestBlock, ReadsTheTaskNodesAndGivesNothingOnAPoisonedLock) {
  testing::TempHome home;
  auto conn = store::init_database(home.data_dir());
  ASSERT_TRUE(conn) << conn.error();
  store::DbState db(std::move(*conn));
  {
    // The guard must be released before the block is built, because the builder gets the same
    // database and locks it itself.
    auto g = db.lock();
    // Node b is inserted first but has the higher sequence, so the output shows that sequence
    // decides the order. Node a has a NULL description and the status 'done', which must be
    // readable and must not count as pending.
    ASSERT_TRUE(
        g->conn().execute_batch("INSERT INTO conversations (id, title) VALUES ('c', 't');"
                                "INSERT INTO tasks (id, conversation_id, goal, status) VALUES ('t', 'c', 'g', 'idle');"
                                "INSERT INTO task_nodes (id, task_id, label, node_type, status, sequence) VALUES ('b', "
                                "'t', 'B', 'execution', 'pending', 2);"
                                "INSERT INTO task_nodes (id, task_id, label, node_type, status, description, sequence) "
                                "VALUES ('a', 't', 'A', 'execution', 'done', NULL, 1);"));
  }
  auto text = build_forest_block(db, "t");
  ASSERT_TRUE(text);
  // Neither row names a parent, so each becomes a root of its own.
  EXPECT_NE(text->find("  • root id='a' \"A\" — 1 node(s), 0 pending\n  • root id='b' \"B\""), std::string::npos);
  EXPECT_FALSE(build_forest_block(db, "other"));
  // This has to come last, since the poisoned lock stays that way for the rest of the test. The
  // same call gave a block above, so the empty result now comes from the lock alone.
  db.poison_for_test();
  EXPECT_FALSE(build_forest_block(db, "t"));
}

}  // namespace
}  // namespace varnel::chat
