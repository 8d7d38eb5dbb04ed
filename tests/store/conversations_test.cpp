/*
 * Checks the conversation, message and user memory commands through the dispatcher, against a
 * schema with foreign keys enforced. Conversations are created first because a message must refer
 * to an existing one. Rows the commands would not write themselves, such as old dates or blob
 * content, are inserted with SQL. Failures are compared by their exact text, or by its start.
 */
#include <gtest/gtest.h>

#include "store/conversations.hpp"
#include "store_fixture.hpp"

using namespace varnel;

namespace {

class Conversations : public varnel::testing::StoreTest {
 public:
  void create(const std::string& id) {
    ASSERT_TRUE(dispatcher.call("create_conversation", {{"id", id}, {"title", "T " + id}}));
  }
  // The id and created_at sent here are deliberately wrong: saving has to ignore both and let the
  // database assign its own, which the listing test checks.
  void say(const std::string& conversation, const std::string& content, json tool_calls = nullptr) {
    auto r = dispatcher.call("save_message", {{"msg",
                                               {{"id", "99"},
                                                {"conversation_id", conversation},
                                                {"role", "user"},
                                                {"content", content},
                                                {"tool_calls", tool_calls},
                                                {"created_at", "2000-01-01 00:00:00"}}}});
    ASSERT_TRUE(r) << r.error();
  }
};

TEST_F(Conversations, ListingsAndShapes) {
  EXPECT_EQ(dispatcher.call("get_conversations")->dump(), "[]");
  EXPECT_EQ(dispatcher.call("get_messages", {{"conversationId", "x"}})->dump(), "[]");
  create("a");
  // The fixed old date settles the newest-first order without waiting for the clock to move.
  exec("INSERT INTO conversations (id, title, created_at) VALUES ('old', 'O', '2000-01-01 00:00:00')");
  say("a", "hello");
  say("a", "tools", "[{}]");
  exec("INSERT INTO messages (conversation_id, role, content) VALUES ('a', 'user', X'00')");  // unreadable
  say("a", "last");

  auto convs = dispatcher.call("get_conversations");
  ASSERT_EQ(convs->size(), 2u);
  EXPECT_EQ((*convs)[0]["id"], "a");  // newest first
  EXPECT_EQ((*convs)[1].dump(), R"({"id":"old","title":"O","created_at":"2000-01-01 00:00:00"})");

  auto msgs = dispatcher.call("get_messages", {{"conversationId", "a"}});
  ASSERT_TRUE(msgs) << msgs.error();
  // Four rows were inserted, but the one with blob content cannot be read and is left out without
  // failing the listing.
  ASSERT_EQ(msgs->size(), 3u);
  auto first = (*msgs)[0];
  EXPECT_EQ(first["id"], "1");  // a string of digits, from the autoincrement
  EXPECT_NE(first["created_at"], "2000-01-01 00:00:00");
  // The lambda gathers the keys in the order they appear in the answer, so the comparison covers
  // their order too.
  EXPECT_EQ(std::vector<std::string>({"id", "conversation_id", "role", "content", "tool_calls", "created_at"}), [&] {
    std::vector<std::string> k;
    for (auto& [key, v] : first.items()) k.push_back(key);
    return k;
  }());
  EXPECT_EQ(first["tool_calls"], nullptr);
  EXPECT_EQ((*msgs)[1]["tool_calls"], "[{}]");
  EXPECT_EQ((*msgs)[2]["content"], "last");
}

TEST_F(Conversations, WriteFailures) {
  create("a");
  auto dup = dispatcher.call("create_conversation", {{"id", "a"}, {"title", "again"}});
  EXPECT_TRUE(dup.error().starts_with("UNIQUE constraint failed: conversations.id")) << dup.error();
  // No conversation "none" exists, so the refusal comes from the database's foreign key and not
  // from the argument check, which this message passes.
  auto orphan =
      dispatcher.call("save_message", {{"msg", {{"conversation_id", "none"}, {"role", "user"}, {"content", "x"}}}});
  EXPECT_EQ(orphan.error(), "FOREIGN KEY constraint failed");
  // A missing field is refused while the arguments are read, and the text names both the argument
  // and the command.
  auto bad = dispatcher.call("save_message", {{"msg", {{"conversation_id", "a"}, {"role", "user"}}}});
  EXPECT_EQ(bad.error(), "invalid args `msg` for command `save_message`: missing field `content`");
  EXPECT_EQ(dispatcher.call("save_message", {{"msg", "text"}}).error(),
            "invalid args `msg` for command `save_message`: invalid type: string \"text\", expected struct Message");
  // Poisoning comes last because the state stays poisoned, and the commands after it fail at the
  // lock.
  db->poison_for_test();
  EXPECT_EQ(dispatcher.call("get_conversations").error(), "Failed to lock db");
  EXPECT_EQ(dispatcher.call("update_user_memory", {{"key", "k"}, {"value", "v"}}).error(), "Failed to lock db");
}

TEST_F(Conversations, DeleteTakesMessagesAlong) {
  create("chat");
  say("chat", "m");
  ASSERT_TRUE(dispatcher.call("delete_conversation", {{"id", "chat"}}));
  // Deleting a conversation that is already gone succeeds, so the call can be repeated.
  ASSERT_TRUE(dispatcher.call("delete_conversation", {{"id", "chat"}}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM conversations"), 0);
}

TEST_F(Conversations, RefusedDeleteKeepsTheMessages) {
  create("mission");
  say("mission", "m1");
  say("mission", "m2");
  // The task refers to the conversation and blocks its deletion. The messages are not blocked by
  // it, so they survive only if the whole delete is undone together.
  exec("INSERT INTO tasks (id, conversation_id, goal, status) VALUES ('t', 'mission', 'g', 'idle')");
  EXPECT_EQ(dispatcher.call("delete_conversation", {{"id", "mission"}}).error(), "FOREIGN KEY constraint failed");
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE conversation_id = 'mission'"), 2);
  EXPECT_EQ(dispatcher.call("get_conversations")->size(), 1u);
}

TEST_F(Conversations, UserMemoriesUpsertInPlace) {
  EXPECT_EQ(dispatcher.call("get_user_memories")->dump(), "[]");
  // Keys are case-sensitive and an empty key is allowed. The second "lang" replaces "en" with "fr"
  // in the existing row, which keeps its first place in the listing.
  for (auto [k, v] : {std::pair{"lang", "en"}, {"Lang", "de"}, {"lang", "fr"}, {"", ""}})
    ASSERT_TRUE(dispatcher.call("update_user_memory", {{"key", k}, {"value", v}}));
  EXPECT_EQ(dispatcher.call("get_user_memories")->dump(), R"([["lang","fr"],["Lang","de"],["",""]])");
  // Backdating the rows makes a new timestamp visible at once. The value written next is the one
  // already stored, and updated_at must still change.
  exec("UPDATE user_memories SET updated_at = '2000-01-01 00:00:00'");
  ASSERT_TRUE(dispatcher.call("update_user_memory", {{"key", "lang"}, {"value", "fr"}}));
  EXPECT_NE(text("SELECT updated_at FROM user_memories WHERE key = 'lang'"), "2000-01-01 00:00:00");
}

}  // namespace
