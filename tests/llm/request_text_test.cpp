// The request body written from the caller's list and the kept texts of the tools and
// of the system message is the straightforward serialisation of the same request.
#include <gtest/gtest.h>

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
      // The opening message's kept text follows its prompt and is used only for a plain
      // system message.
      {json::array({json{{"role", "system"}, {"content", "other prompt"}}}), false, tools, "m", true, std::nullopt},
      {json::array({json{{"role", "system"}, {"content", "other prompt"}, {"name", "n"}}}), false, tools, "m", true, std::nullopt},
      {json::array({json{{"role", "user"}, {"content", "other prompt"}}}), false, tools, "m", true, std::nullopt},
      {json::array({json{{"role", "system"}, {"content", json::array({json{{"type", "text"}, {"text", "p"}}})}}}), false,
       tools, "m", true, std::nullopt},
      {messages, false, tools, "m-1", true, std::nullopt},
  };
  llm::SystemText system;  // one for the whole table, as a mission keeps it across rounds
  for (const auto& c : cases) {
    const std::string expected = plain(c.messages, c.vision, c.tools, c.model, c.stream, c.forced);
    EXPECT_EQ(llm::chat_request_text(c.messages, c.vision, c.tools, c.model, c.stream, c.forced), expected);
    const auto kept = llm::ToolsText::of(c.tools);
    const llm::ToolsText* t = c.tools.is_null() ? nullptr : &kept;
    EXPECT_EQ(llm::chat_request_text(c.messages, c.vision, t, c.model, c.stream, c.forced), expected);
    EXPECT_EQ(llm::chat_request_text(c.messages, c.vision, t, c.model, c.stream, c.forced, &system), expected);
  }
}
