#include <gtest/gtest.h>

#include "protocol/conversation.hpp"
#include "protocol/kept_messages.hpp"
#include "support/conversation_json.hpp"

using namespace varnel;
using varnel::protocol::Conversation;
using varnel::protocol::KeptMessages;
using varnel::testing::as_conversation;
using varnel::testing::edit_json;
using varnel::testing::erase_if_json;
using varnel::testing::message;

// Facts stay with their message while the conversation leaves it alone, move with it
// when messages before it go, and go when it may change.
TEST(KeptMessages, FactsLastUntilTheirMessageMayChange) {
  Conversation c = as_conversation(
      json::array({json{{"role", "system"}, {"content", "p"}}, json{{"role", "user"}, {"content", "hi"}},
                   json{{"role", "user"}, {"content", "anchor"}}}));
  const auto facts = [&](std::size_t i) { return c.kept().of(i, c[i]); };
  for (std::size_t i = 0; i < 3; ++i) facts(i)->tokens = i + 10;
  c.push_back(message(json{{"role", "tool"}, {"content", "out"}}));
  EXPECT_FALSE(facts(3)->tokens);
  facts(3)->tokens = 13;
  EXPECT_EQ(facts(1)->tokens, 11u);

  edit_json(c, 1, [](json& m) { m["content"] = "hi!"; });
  EXPECT_FALSE(facts(1)->tokens);
  EXPECT_EQ(facts(0)->tokens, 10u);
  facts(1)->tokens = 21;

  EXPECT_EQ(erase_if_json(c, [](const json& m) { return m["content"] == "anchor"; }), 1u);
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(facts(1)->tokens, 21u);
  EXPECT_EQ(facts(2)->tokens, 13u);  // the tool answer, one place down
  c.push_back(message(json{{"role", "user"}, {"content", "new"}}));
  EXPECT_FALSE(facts(3)->tokens);  // what stood at the place before is gone
  facts(3)->tokens = 23;
  // Removing from a place on leaves a match before it, and the facts of what stays.
  EXPECT_EQ(erase_if_json(
                c, [](const json& m) { return m["role"] == "user"; }, 2),
            1u);
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[1].to_json()["content"], "hi!");
  EXPECT_EQ(facts(1)->tokens, 21u);
  EXPECT_EQ(facts(2)->tokens, 13u);

  varnel::testing::edit_all_json(c, [](json& l) { l.erase(l.begin()); });
  for (std::size_t i = 0; i < c.size(); ++i) EXPECT_FALSE(facts(i)->tokens) << i;
  facts(0)->tokens = 1;
  c = as_conversation(json::array({json{{"role", "user"}, {"content", "hi!"}}}));
  EXPECT_FALSE(facts(0)->tokens);

  Conversation moved(std::move(c));
  EXPECT_FALSE(moved.kept().of(0, moved[0])->tokens);
}

// Facts are handed out only for the message at the place in the conversation: an equal
// copy, or a place past the end, gets none.
TEST(KeptMessages, AnswersOnlyForTheMessageAtThePlace) {
  Conversation c = as_conversation(json::array({json{{"role", "user"}, {"content", "hi"}}}));
  c.kept().of(0, c[0])->tokens = 5;
  const protocol::ChatMessage copy = c[0];
  EXPECT_EQ(c.kept().of(0, copy), nullptr);
  EXPECT_EQ(c.kept().of(1, c[0]), nullptr);
  EXPECT_EQ(c.kept().of(0, c[0])->tokens, 5u);
}

// A message past the size kept gets no entry, wherever its bytes lie.
TEST(KeptMessages, KeepsNothingOfAMessageTooLargeToKeep) {
  const std::string big(KeptMessages::kMaxBytes + 1, 'x');
  Conversation c = as_conversation(
      json::array({json{{"content", big}}, json{{"tool_calls", {{{"arguments", big.substr(1)}, {"id", "c"}}}}},
                   json{{big, 1}}, json{{"content", big.substr(300)}}}));
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(c.kept().of(i, c[i]), nullptr) << i;
  EXPECT_NE(c.kept().of(3, c[3]), nullptr);
  edit_json(c, 0, [](json& m) { m["content"] = "small now"; });
  EXPECT_NE(c.kept().of(0, c[0]), nullptr);
}

// A mark tells how many of the messages there were then still stand: appends change none
// of them, an edit or removal the ones from its place on, a whole change all.
TEST(Conversation, MarksTellHowMuchStillStands) {
  using protocol::ChatMessage;
  const auto n = [](int v) { return ChatMessage::user(std::to_string(v)); };
  const auto is = [](int v) { return [v](const ChatMessage& m) { return m.text == std::to_string(v); }; };
  Conversation c(Conversation::Messages{n(1), n(2), n(3), n(4)});
  auto m = c.mark();
  c.push_back(n(5));
  EXPECT_EQ(c.unchanged_before(m), 4u);
  c.edit(2, [&](ChatMessage& v) { v = n(30); });
  EXPECT_EQ(c.unchanged_before(m), 2u);
  m = c.mark();
  EXPECT_EQ(c.erase_if(is(9)), 0u);  // removed nothing: no change
  EXPECT_EQ(c.unchanged_before(m), 5u);
  c.erase_if(is(2));
  EXPECT_EQ(c.unchanged_before(m), 1u);
  m = c.mark();
  c.edit_all([](Conversation::Messages&) {});
  EXPECT_EQ(c.unchanged_before(m), 0u);
  m = c.mark();
  for (std::size_t i = 0; i < 40; ++i) c.edit(3, [](ChatMessage&) {});  // more changes than are kept
  EXPECT_EQ(c.unchanged_before(m), 0u);
  m = c.mark();
  c = Conversation(Conversation::Messages{n(1)});
  EXPECT_EQ(c.unchanged_before(m), 0u);
}

// A message the loop built joins as it is and renders as ChatMessage renders it, as an
// append: the messages before it keep their facts.
TEST(Conversation, APushedMessageJoinsInItsWireForm) {
  using protocol::ChatMessage;
  Conversation c = as_conversation(json::array({json{{"role", "system"}, {"content", "p"}}}));
  c.kept().of(0, c[0])->tokens = 7;
  const auto m = c.mark();
  const ChatMessage answer = ChatMessage::tool_result("call_1", "out", "read_file");
  const ChatMessage pushed[] = {ChatMessage::user("hi"), answer, ChatMessage::assistant(std::nullopt),
                                ChatMessage::user_with_images("look", {"AAAA"})};
  c.push_back(answer);  // a copy: the loop's message stays as it was
  EXPECT_EQ(answer.tool_call_id, "call_1");
  for (std::size_t i = 0; i < std::size(pushed); ++i) c.push_back(ChatMessage(pushed[i]));
  c.push_back(message({{"role", "user"}, {"content", "braced"}}));  // one read from its JSON form
  ASSERT_EQ(c.size(), 7u);
  EXPECT_EQ(c[1].to_json().dump(), answer.to_json().dump());
  for (std::size_t i = 0; i < std::size(pushed); ++i) EXPECT_EQ(c[i + 2].to_json().dump(), pushed[i].to_json().dump());
  EXPECT_EQ(c.back().to_json().dump(), R"({"content":"braced","role":"user"})");
  EXPECT_EQ(c.unchanged_before(m), 1u);
  EXPECT_EQ(c.kept().of(0, c[0])->tokens, 7u);
}
