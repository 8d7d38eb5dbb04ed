// The request body written from the caller's list and the kept texts of the tools and
// of the messages is the straightforward serialisation of the same request.
#include <gtest/gtest.h>

#include <functional>

#include "llm/wire.hpp"
#include "protocol/conversation.hpp"
#include "support/conversation_json.hpp"
#include "support/request_body.hpp"

using namespace varnel;
using varnel::protocol::Conversation;
using varnel::protocol::KeptMessages;
using varnel::testing::as_conversation;
using varnel::testing::edit_json;

namespace {

std::string plain(const json& messages, bool vision, const json& tools, const std::optional<std::string>& model,
                  bool stream, const std::optional<std::string>& forced) {
  return varnel::testing::request_body(varnel::testing::messages_for_key(messages, vision), tools, model, stream,
                                       forced);
}

}  // namespace

TEST(RequestText, KeptToolsTextWritesTheSameBytes) {
  const json messages = json::array(
      {json{{"role", "system"}, {"content", "be brief \"quoted\" \u00e9"}},
       json{{"role", "user"},
            {"content",
             json::array({json{{"type", "text"}, {"text", "look"}},
                          json{{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64,AA"}}}}})}},
       json{{"role", "assistant"},
            {"content", ""},
            {"tool_calls",
             json::array({json{{"id", "c1"},
                               {"type", "function"},
                               {"function", {{"name", "read_file"}, {"arguments", "{\"path\":\"a\"}"}}}}})}},
       json{{"role", "tool"}, {"tool_call_id", "c1"}, {"name", "read_file"}, {"content", "x\ny"}}});
  const json tools = json::array({json{{"type", "function"},
                                       {"function",
                                        {{"name", "read_file"},
                                         {"description", "Reads a file"},
                                         {"parameters", {{"type", "object"}, {"required", {"path"}}}}}}}});
  struct Case {
    json messages;
    bool vision;
    json tools;
    std::optional<std::string> model;
    bool stream;
    std::optional<std::string> forced;
  } cases[] = {
      {messages, false, tools, "m-1", true, std::nullopt},
      {messages, true, tools, "m \"odd\" \u00fc", true, "read_file"},
      {messages, false, nullptr, "m", false, "read_file"},  // no tools: no tool_choice either
      {messages, true, json::array(), std::nullopt, true, std::nullopt},
      {json::array(), false, tools, std::nullopt, false, "read_file"},
      // Kept texts follow the list they are asked for, place by place.
      {json::array({json{{"role", "system"}, {"content", "other prompt"}}}), false, tools, "m", true, std::nullopt},
      {json::array({json{{"role", "system"}, {"content", "other prompt"}, {"name", "n"}}}), false, tools, "m", true,
       std::nullopt},
      {json::array({json{{"role", "user"}, {"content", "other prompt"}}}), false, tools, "m", true, std::nullopt},
      {json::array({json{{"role", "system"}, {"content", json::array({json{{"type", "text"}, {"text", "p"}}})}}}),
       false, tools, "m", true, std::nullopt},
      {messages, false, tools, "m-1", true, std::nullopt},
  };
  Conversation texts;  // one for the whole table, as a mission keeps it across rounds
  for (const auto& c : cases) {
    const std::string expected = plain(c.messages, c.vision, c.tools, c.model, c.stream, c.forced);
    const auto kept = llm::ToolsText::of(c.tools);
    const llm::ToolsText* t = c.tools.is_null() ? nullptr : &kept;
    Conversation fresh = as_conversation(c.messages);
    EXPECT_EQ(llm::chat_request_text(fresh, c.vision, t, c.model, c.stream, c.forced), expected);
    // A conversation that still holds the last case's list writes its own, whatever the
    // facts of the list before hold.
    EXPECT_EQ(llm::chat_request_text(texts, c.vision, t, c.model, c.stream, c.forced),
              plain(texts.to_json(), c.vision, c.tools, c.model, c.stream, c.forced));
    texts = as_conversation(c.messages);
    for (int round = 0; round < 2; ++round)
      EXPECT_EQ(llm::chat_request_text(texts, c.vision, t, c.model, c.stream, c.forced), expected);
  }
}

// A message changed through the conversation between two requests is written anew: in
// its texts, in the kind of a number (1 against 1.0, 0.0 against -0.0, which json's ==
// takes as equal), in a member added or dropped, or in parts whose images a key without
// vision leaves out; the others keep their texts.
TEST(RequestText, KeptTextsFollowMessagesChangedInPlace) {
  json messages =
      json::array({json{{"role", "system"}, {"content", "prompt"}}, json{{"role", "user"}, {"content", "go"}, {"n", 1}},
                   json{{"role", "tool"}, {"tool_call_id", "c1"}, {"content", "out"}, {"x", 0.0}},
                   json{{"role", "user"},
                        {"content", json::array({json{{"type", "text"}, {"text", "see"}},
                                                 json{{"type", "image_url"}, {"image_url", {{"url", "u"}}}}})}}});
  const std::vector<std::function<void(Conversation&)>> changes = {
      [](Conversation& c) { edit_json(c, 0, [](json& m) { m["content"] = "prompt, longer"; }); },
      [](Conversation& c) { edit_json(c, 1, [](json& m) { m["n"] = 1.0; }); },
      [](Conversation& c) { edit_json(c, 1, [](json& m) { m["n"] = 1u; }); },
      [](Conversation& c) { edit_json(c, 2, [](json& m) { m["x"] = -0.0; }); },
      [](Conversation& c) { edit_json(c, 2, [](json& m) { m["content"] = std::string("bad \xff byte"); }); },
      [](Conversation& c) { edit_json(c, 2, [](json& m) { m.erase("x"); }); },
      [](Conversation& c) { edit_json(c, 1, [](json& m) { m["name"] = "n"; }); },
      [](Conversation& c) {  // too large to keep
        edit_json(c, 1, [](json& m) { m["content"] = std::string(KeptMessages::kMaxBytes + 1, 'x'); });
      },
      [](Conversation& c) { edit_json(c, 1, [](json& m) { m["content"] = "short again"; }); },
      [](Conversation& c) { edit_json(c, 3, [](json& m) { m["content"][0]["text"] = "look"; }); },
      [](Conversation& c) {
        varnel::testing::erase_if_json(c, [](const json& m) { return m.value("n", 0.0) != 0.0; });
      },
      [](Conversation& c) { c.push_back(protocol::ChatMessage::assistant(std::nullopt)); },
      [](Conversation& c) { varnel::testing::edit_all_json(c, [](json& m) { m.erase(m.begin()); }); },
      [](Conversation& c) { c = as_conversation(json::array({c[0].to_json()})); },
  };
  Conversation list = as_conversation(std::move(messages));
  for (std::size_t i = 0; i <= changes.size(); ++i) {
    for (bool vision : {false, true})
      EXPECT_EQ(llm::chat_request_text(list, vision, nullptr, "m", true, std::nullopt),
                plain(list.to_json(), vision, nullptr, "m", true, std::nullopt))
          << "after change " << i << " vision " << vision;
    if (i < changes.size()) changes[i](list);
  }
}
