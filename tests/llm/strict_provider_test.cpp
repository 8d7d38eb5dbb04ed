// The fake server's strict mode, as the mission tests rely on it: what a strict provider
// refuses, and the 400 it answers instead of the scripted reply.
#include <gtest/gtest.h>

#include "llm/senders.hpp"
#include "llm_fixture.hpp"
#include "model_calls.hpp"

namespace varnel::testing {
namespace {

// "arguments" is a string that holds JSON text, not a nested object. Only the id varies, since the
// cases differ in which ids get an answer.
json call(const std::string& id) {
  return {{"id", id}, {"type", "function"}, {"function", {{"name", "read_file"}, {"arguments", "{}"}}}};
}
json assistant(json calls) { return {{"role", "assistant"}, {"content", ""}, {"tool_calls", std::move(calls)}}; }
json tool(const std::string& id) { return {{"role", "tool"}, {"tool_call_id", id}, {"content", "ok"}}; }
json user(const std::string& text) { return {{"role", "user"}, {"content", text}}; }

// Each case runs one conversation through the check and compares the whole fault list, so an extra
// fault fails as surely as a missing one. Order among answers is free: b may be answered before a.
// Ids count only against the latest assistant message: with a already answered, a second answer to
// a after the call of b is refused, while b itself still counts as answered.
TEST(StrictProvider, RefusesWhatStrictProvidersRefuse) {
  struct Case {
    const char* name;
    json messages;
    // The exact texts expected, in order; empty means the conversation is accepted.
    std::vector<std::string> faults;
  } cases[] = {
      {"answered calls", {user("go"), assistant({call("a"), call("b")}), tool("b"), tool("a"), user("next")}, {}},
      {"no tool calls at all", {user("go"), {{"role", "assistant"}, {"content", "hi"}}}, {}},
      {"unanswered id before the next message",
       {user("go"), assistant({call("a"), call("b")}), tool("a"), user("next")},
       {"tool call id b has no tool message answering it"}},
      {"unanswered id at the end",
       {user("go"), assistant({call("a")})},
       {"tool call id a has no tool message answering it"}},
      {"orphan tool message",
       {user("go"), tool("x")},
       {"tool message x answers no tool call of the assistant message before it"}},
      {"answer to an older assistant message",
       {user("go"), assistant({call("a")}), tool("a"), assistant({call("b")}), tool("a"), tool("b")},
       {"tool message a answers no tool call of the assistant message before it"}},
      {"empty tool_calls", {user("go"), assistant(json::array())}, {"empty tool_calls array on an assistant message"}},
  };
  for (const auto& c : cases) EXPECT_EQ(strict_violations(json{{"messages", c.messages}}), c.faults) << c.name;
}

class StrictServer : public LlmTest {};

TEST_F(StrictServer, AnswersFourHundredInsteadOfTheScriptedReply) {
  add_key("k", server.key_base(), "m");
  // The scripted reply below would fit this path too, so the failure that follows shows that the
  // strict check comes before it.
  server.set_strict();
  server.always("/v1/chat/completions", json_reply(chat_reply("fine")));
  auto bad = ask_whole(std::nullopt, client, json::array({user("go"), tool("x")}), nullptr);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, FailureKind::Failed);
  // Only the start is compared, because the request's address follows POST.
  EXPECT_TRUE(bad.error().message.starts_with("LLM API error 400 via k model=m POST ")) << bad.error().message;
  EXPECT_NE(bad.error().message.find("answers no tool call"), std::string::npos) << bad.error().message;
  // Taking the list must also empty it, or the last check of this test would still find this
  // refusal.
  EXPECT_EQ(server.take_rejections(),
            std::vector<std::string>{"tool message x answers no tool call of the assistant message before it"});

  // A well-formed conversation still gets the scripted reply.
  auto ok = ask_whole(std::nullopt, client, json::array({user("go")}), nullptr);
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->text, "fine");
  EXPECT_TRUE(server.rejections().empty());
}

}  // namespace
}  // namespace varnel::testing
