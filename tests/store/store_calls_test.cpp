// The statements other folders reach through the store: the batch write of a proposed
// tree (numbering, the kept subtree), the node moves, and the message reads that the
// mission loop and the tool host wait on.
#include <gtest/gtest.h>

#include "store/messages.hpp"
#include "store/task_node_edits.hpp"
#include "store_fixture.hpp"

using namespace varnel;
using namespace varnel::store;

namespace {

// Seeds one conversation and the task 't' that the rows in these tests belong to. locked() holds
// the lock just for its call; sequences() and text() take the lock themselves, so they are called
// outside it.
class StoreCalls : public varnel::testing::StoreTest {
 public:
  StoreCalls() {
    exec(
        "INSERT INTO conversations (id, title) VALUES ('c', 't');"
        "INSERT INTO tasks (id, conversation_id, goal, status) VALUES ('t', 'c', 'g', 'idle')");
  }
  template <class F>
  auto locked(F f) {
    auto g = db->lock();
    return f(g->conn());
  }
  std::string sequences() {
    return text(
        "SELECT group_concat(id || '=' || sequence, ' ') FROM (SELECT id, sequence FROM task_nodes "
        "WHERE task_id = 't' ORDER BY sequence, id)");
  }
  static TaskNodeFields node(std::string id, std::optional<std::string> parent = std::nullopt) {
    TaskNodeFields f;
    f.id = std::move(id);
    // The label reads f.id because id has been moved from by now.
    f.label = "L" + f.id;
    f.parent = std::move(parent);
    return f;
  }
};

TEST_F(StoreCalls, ABatchNumbersItsNodesAndSkipsThoseWithoutAnId) {
  TaskNodeBatch first;
  // The node without an id is not stored but still uses up its place: a takes 0, 1 stays a gap, b
  // takes 2 and the closing node follows with 3.
  first.nodes = {node("a"), node(""), node("b", "a")};
  first.closing = node("z");
  EXPECT_EQ(locked([&](Connection& c) { return write_task_node_batch(c, "t", first); }), BatchOutcome::Committed);
  EXPECT_EQ(sequences(), "a=0 b=2 z=3");
  TaskNodeBatch more;
  more.nodes = {node("c")};
  // Numbering goes on after the highest stored sequence, 3. The row count is 3 as well, so
  // numbering from the count would give c the number z already has.
  more.continue_sequence = true;
  (void)locked([&](Connection& c) { return write_task_node_batch(c, "t", more); });
  EXPECT_EQ(sequences(), "a=0 b=2 z=3 c=4");
}

TEST_F(StoreCalls, AReplacementThatStoresNothingKeepsTheOldSubtree) {
  TaskNodeBatch first;
  first.nodes = {node("a"), node("b", "a"), node("x")};
  (void)locked([&](Connection& c) { return write_task_node_batch(c, "t", first); });
  TaskNodeBatch empty;
  // With no id to store, this batch would only delete a and its child b. It is turned down as a
  // whole and says so by its outcome.
  empty.nodes = {node("")};
  empty.replace_root = "a";
  EXPECT_EQ(locked([&](Connection& c) { return write_task_node_batch(c, "t", empty); }), BatchOutcome::KeptOldSubtree);
  EXPECT_EQ(sequences(), "a=0 b=1 x=2");
  TaskNodeBatch fresh;
  fresh.nodes = {node("n")};
  fresh.replace_root = "a";
  // Now a goes together with b, x keeps its 2, and n continues at 3.
  fresh.continue_sequence = true;
  EXPECT_EQ(locked([&](Connection& c) { return write_task_node_batch(c, "t", fresh); }), BatchOutcome::Committed);
  EXPECT_EQ(sequences(), "x=2 n=3");
}

TEST_F(StoreCalls, MovingSwapsWithTheNeighbourAndRemovingLiftsTheChildren) {
  TaskNodeBatch first;
  first.nodes = {node("a"), node("b", "a"), node("c", "b")};
  (void)locked([&](Connection& c) { return write_task_node_batch(c, "t", first); });
  // c trades numbers with b, its neighbour by sequence, although b is also its parent.
  ASSERT_TRUE(locked([](Connection& c) { return move_task_node_step(c, "t", "c", "up"); }));
  EXPECT_EQ(sequences(), "a=0 c=1 b=2");
  ASSERT_TRUE(locked([](Connection& c) { return move_task_node_step(c, "t", "a", "up"); }));  // already first
  EXPECT_EQ(sequences(), "a=0 c=1 b=2");
  // b sits under a and c under b, so c has to end up under a instead of pointing at a removed row.
  ASSERT_TRUE(locked([](Connection& c) { return remove_task_node(c, "t", "b"); }));
  EXPECT_EQ(text("SELECT parent_id FROM task_nodes WHERE id = 'c'"), "a");
  EXPECT_FALSE(locked([](Connection& c) { return remove_task_node(c, "t", "gone"); }));
}

TEST_F(StoreCalls, RepliesAfterAPointAreReadInTheirOrder) {
  auto add = [&](std::string_view role, std::string_view text) {
    return locked([&](Connection& c) { return insert_message(c, "c", role, text); }).value();
  };
  // The four messages are inserted one after another, so the later ids are asked + 1 to asked + 3.
  const auto asked = add("assistant", "question?");
  EXPECT_EQ(text("SELECT COALESCE(tool_calls, 'null') FROM messages WHERE id = " + std::to_string(asked)), "null");
  add("user", "first");
  add("user", "second");
  add("assistant", "noted");
  EXPECT_EQ(locked([](Connection& c) { return newest_non_user_message_id(c, "c"); }).value(), asked + 3);
  EXPECT_EQ(locked([&](Connection& c) { return first_user_reply_after(c, "c", asked); }).value(), "first");
  EXPECT_EQ(locked([&](Connection& c) { return newest_user_reply_after(c, "c", asked); }).value(), "second");
  // Finding no reply is a success that holds an empty optional, not an error.
  EXPECT_EQ(locked([&](Connection& c) { return newest_user_reply_after(c, "c", asked + 3); }).value(), std::nullopt);
  EXPECT_EQ(locked([](Connection& c) { return newest_message_id(c, "nobody"); }).value(), 0);
  // The given id itself stays: "second" and "noted" go, the question and "first" remain.
  EXPECT_EQ(locked([&](Connection& c) { return delete_messages_after(c, "c", asked + 1); }).value(), 2);
}

}  // namespace
