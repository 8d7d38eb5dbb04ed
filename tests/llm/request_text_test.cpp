// The request body written from the caller's list and the kept texts of the tools and
// of the messages is the straightforward serialisation of the same request.
#include <gtest/gtest.h>

#include <functional>

#include "core/kept_messages.hpp"
#include "llm/content.hpp"
#include "llm/wire.hpp"

using namespace varnel;

namespace {

std::string plain(const json& messages, bool vision, const json& tools, const std::optional<std::string>& model,
                  bool stream, const std::optional<std::string>& forced) {
  return llm::chat_request(llm::messages_for_key(messages, vision), tools, model, stream, forced)
      .dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

TEST(RequestText, KeptToolsTextWritesTheSameBytes) {
  const json messages = json::array(
      {json{{"role", "system"}, {"content", "be brief \"quoted\" \u00e9"}},
       json{{"role", "user"},
            {"content", json::array({json{{"type", "text"}, {"text", "look"}},
                                     json{{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64,AA"}}}}})}},
       json{{"role", "assistant"},
            {"content", ""},
            {"tool_calls", json::array({json{{"id", "c1"}, {"type", "function"},
                                             {"function", {{"name", "read_file"}, {"arguments", "{\"path\":\"a\"}"}}}}})}},
       json{{"role", "tool"}, {"tool_call_id", "c1"}, {"name", "read_file"}, {"content", "x\ny"}}});
  const json tools = json::array({json{{"type", "function"},
                                       {"function", {{"name", "read_file"},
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
      {json::array({json{{"role", "system"}, {"content", "other prompt"}, {"name", "n"}}}), false, tools, "m", true, std::nullopt},
      {json::array({json{{"role", "user"}, {"content", "other prompt"}}}), false, tools, "m", true, std::nullopt},
      {json::array({json{{"role", "system"}, {"content", json::array({json{{"type", "text"}, {"text", "p"}}})}}}), false,
       tools, "m", true, std::nullopt},
      {messages, false, tools, "m-1", true, std::nullopt},
  };
  KeptMessages texts;  // one for the whole table, as a mission keeps it across rounds
  for (const auto& c : cases) {
    const std::string expected = plain(c.messages, c.vision, c.tools, c.model, c.stream, c.forced);
    EXPECT_EQ(llm::chat_request_text(c.messages, c.vision, c.tools, c.model, c.stream, c.forced), expected);
    const auto kept = llm::ToolsText::of(c.tools);
    const llm::ToolsText* t = c.tools.is_null() ? nullptr : &kept;
    EXPECT_EQ(llm::chat_request_text(c.messages, c.vision, t, c.model, c.stream, c.forced), expected);
    EXPECT_EQ(llm::chat_request_text(c.messages, c.vision, t, c.model, c.stream, c.forced, &texts), expected);
  }
}

// A message changed in place between two requests is written anew: in its texts, in the
// kind of a number (1 against 1.0, 0.0 against -0.0, which json's == takes as equal), in
// a member added or dropped, or in parts whose images a key without vision leaves out.
TEST(RequestText, KeptTextsFollowMessagesChangedInPlace) {
  json messages = json::array({json{{"role", "system"}, {"content", "prompt"}},
                               json{{"role", "user"}, {"content", "go"}, {"n", 1}},
                               json{{"role", "tool"}, {"tool_call_id", "c1"}, {"content", "out"}, {"x", 0.0}},
                               json{{"role", "user"},
                                    {"content", json::array({json{{"type", "text"}, {"text", "see"}},
                                                             json{{"type", "image_url"}, {"image_url", {{"url", "u"}}}}})}}});
  const std::vector<std::function<void(json&)>> changes = {
      [](json& m) { m[0]["content"] = "prompt, longer"; },
      [](json& m) { m[1]["n"] = 1.0; },
      [](json& m) { m[1]["n"] = 1u; },
      [](json& m) { m[2]["x"] = -0.0; },
      [](json& m) { m[2]["content"] = std::string("bad \xff byte"); },
      [](json& m) { m[2].erase("x"); },
      [](json& m) { m[1]["name"] = "n"; },
      [](json& m) { m[1]["content"] = std::string(KeptMessages::kMaxBytes + 1, 'x'); },  // too large to keep
      [](json& m) { m[1]["content"] = "short again"; },
      [](json& m) { m[3]["content"][0]["text"] = "look"; },
      [](json& m) { m.erase(m.begin() + 1); },
      [](json& m) { m.push_back(json{{"role", "assistant"}, {"content", nullptr}}); },
      [](json& m) { m = json::array({m[0]}); },
  };
  KeptMessages kept;
  for (std::size_t i = 0; i <= changes.size(); ++i) {
    for (bool vision : {false, true})
      EXPECT_EQ(llm::chat_request_text(messages, vision, nullptr, "m", true, std::nullopt, &kept),
                plain(messages, vision, nullptr, "m", true, std::nullopt))
          << "after change " << i << " vision " << vision;
    if (i < changes.size()) changes[i](messages);
  }
}
