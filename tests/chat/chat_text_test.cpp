// The chat turn's pure parts: the prompts against golden files, the time text, the
// workspace block, the reply reader's line rules and the request messages.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "chat/chat_engine.hpp"
#include "chat/chat_prompt.hpp"
#include "chat/chat_turn.hpp"
#include "llm/stream_reader.hpp"
#include "support/defined_tools.hpp"
#include "tools/builtin_tools.hpp"

namespace varnel::chat {
namespace {

// Checks the parts of a chat turn that need no server or database: prompt texts, the choice of
// mode and tools, the reading of a streamed reply and the building of request messages. Each test
// feeds fixed input to these functions and compares the whole result, mostly from small tables of
// cases. The golden files are read in binary, so the prompts must match them byte for byte, line
// ends included.
std::string golden(const std::string& name) {
  std::ifstream in(std::string(CHAT_GOLDEN_DIR) + "/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(ChatPrompt, TemplatesMatchTheirGoldenTexts) {
  const std::string time = "2025-03-02 14:05 +08:00";
  const std::string ws = workspace_block("/w", "a.txt\n");
  const std::string sk = skill_block("### Skill: s");
  EXPECT_EQ(persona_prompt(time, ws, sk), golden("persona_prompt.txt"));
  EXPECT_EQ(light_coding_prompt(time, ws, sk), golden("light_coding_prompt.txt"));
  // Without skills the block is wholly empty, so no stray heading ends up in the prompt.
  EXPECT_EQ(skill_block(""), "");
}

TEST(ChatPrompt, TimeTextCarriesTheLocalOffset) {
  struct Case {
    const char* tz;
    // POSIX TZ strings count westward, so their sign is the reverse of the printed offset: UTC-8
    // lies east and gives 06:05 + 8:00 = 14:05, and UTC+5:30 gives 06:05 - 5:30 = 00:35.
    const char* text;
  } cases[] = {{"UTC-8", "2025-03-02 14:05 +08:00"},
               {"UTC+5:30", "2025-03-02 00:35 -05:30"},
               {"UTC0", "2025-03-02 06:05 +00:00"}};
  const std::time_t at = 1740895500;  // 2025-03-02 06:05:00 UTC
  const char* old = std::getenv("TZ");
  // The value is copied because setenv may invalidate the pointer getenv returned. After the loop
  // the pointer only tells whether TZ was set at all.
  const std::string saved = old ? old : "";
  for (const auto& c : cases) {
    setenv("TZ", c.tz, 1);
    // Makes the C library take up the changed TZ before the time is formatted.
    tzset();
    EXPECT_EQ(chat_time_text(at), c.text) << c.tz;
  }
  // TZ belongs to the whole process, so it is put back for later tests. An unset variable is unset
  // again, since an empty TZ is not the same as none.
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

TEST(ChatPrompt, WorkspaceBlockKeepsThirtyLines) {
  std::string listing;
  for (int i = 0; i < 100; ++i) listing += "f" + std::to_string(i) + "\r\n";
  std::string want = "\n\nWORKSPACE: /w\nFILE LISTING:\n";
  // The newline goes before each name but the first, so the block ends without one. The carriage
  // returns of the listing are gone too, and f29 is the last name kept.
  for (int i = 0; i < 30; ++i) want += (i ? "\n" : "") + ("f" + std::to_string(i));
  EXPECT_EQ(workspace_block("/w", listing), want);
  EXPECT_EQ(workspace_block("/w", ""), "\n\nWORKSPACE: /w\nFILE LISTING:\n");
}

TEST(ChatPrompt, ModeFollowsTheKindOfRequest) {
  EXPECT_EQ(chat_mode_for("Fix the parser crash please"), ChatMode::LightCoding);
  // The word "fix" alone does not choose the light mode, and an empty message falls back to the
  // full one.
  EXPECT_EQ(chat_mode_for("please review and fix this"), ChatMode::Full);
  EXPECT_EQ(chat_mode_for(""), ChatMode::Full);
  EXPECT_EQ(light_chat_tools(*varnel::testing::defined_tool_table()).size(), 21u);
}

// The light set is the turn's table's: a run-time entry (here an MCP server's) that
// changes code is offered beside the built-ins, after them; one that does not is not.
TEST(ChatPrompt, LightToolsComeFromTheTurnsTable) {
  auto table = std::make_shared<protocol::ToolTable>(varnel::testing::defined_tool_table());
  auto runtime = [](std::string name, bool code_change) {
    protocol::ToolEntry e;
    e.name = std::move(name);
    e.schema = {{"type", "function"}, {"function", {{"name", e.name}}}};
    e.traits.kind = protocol::ToolKind::Runtime;
    e.traits.mcp = true;
    // Apart from their names, the two entries added below differ only in this trait, so it alone
    // decides which of them is offered.
    e.traits.code_change = code_change;
    e.handler = [](const protocol::ToolCall&, const protocol::ToolContext&) {
      return protocol::ToolOutcome::success("ok");
    };
    return e;
  };
  ASSERT_TRUE(table->add(runtime("mcp__fmt__rewrite", true)));
  ASSERT_TRUE(table->add(runtime("mcp__fmt__lint", false)));
  // Taken from a table without the two added entries, so the expected list is the built-ins
  // followed by the one new name.
  const auto builtin = light_chat_tools(*varnel::testing::defined_tool_table());
  auto want = builtin;
  want.push_back("mcp__fmt__rewrite");
  EXPECT_EQ(light_chat_tools(*table), want);
}

TEST(ChatReply, LineRules) {
  // The innermost extra braces make choices an array holding one object, the shape of a streamed
  // chunk. Each chunk ends in a single newline, so cases can be joined into one body.
  auto chunk = [](const json& delta) { return "data: " + json{{"choices", {{{"delta", delta}}}}}.dump() + "\n"; };
  struct Case {
    const char* name;
    std::string body;
    std::string text;
    std::vector<std::string> tokens;
    std::size_t calls;
  } cases[] = {
      {"pieces", chunk({{"content", "a"}}) + "\n" + chunk({{"content", "b"}}), "ab", {"a", "b"}, 0},
      {"no space after data", "data:" + chunk({{"content", "x"}}).substr(6), "", {}, 0},
      {"after [DONE]", "data: [DONE]\n" + chunk({{"content", "late"}}), "late", {"late"}, 0},
      {"empty piece", chunk({{"content", ""}}), "", {""}, 0},
      {"plain document", R"({"choices":[{"message":{"content":"hi"}}]})", "", {}, 0},
      {"not json and CRLF", "data: {oops\r\n" + chunk({{"content", "z"}}), "z", {"z"}, 0},
      {"blank name dropped",
       chunk({{"tool_calls", {{{"index", 0}, {"id", "c"}, {"function", {{"name", "  "}}}}}}}),
       "",
       {},
       0},
      {"named call",
       chunk({{"tool_calls", {{{"index", 0}, {"id", "c"}, {"function", {{"name", "read_file"}}}}}}}),
       "",
       {},
       1},
  };
  for (const auto& c : cases) {
    std::vector<std::string> tokens;
    // The pieces arrive as views, so they are copied into strings to outlive the callback.
    auto r = llm::read_whole_stream(c.body, [&](std::string_view t) { tokens.emplace_back(t); });
    EXPECT_EQ(r.text, c.text) << c.name;
    EXPECT_EQ(tokens, c.tokens) << c.name;
    EXPECT_EQ(r.tool_calls.size(), c.calls) << c.name;
  }
  auto r = llm::read_whole_stream(
      "data: " +
          json{{"choices",
                {{{"delta",
                   {{"tool_calls",
                     {{{"index", 0}, {"id", "c"}, {"function", {{"name", "x"}, {"arguments", " "}}}}}}}}}}}}
              .dump() +
          "\n",
      nullptr);
  // Blank arguments become an empty object, so whoever parses them gets valid JSON. This call also
  // shows that the reader works without a token callback.
  EXPECT_EQ(r.tool_calls[0].arguments, "{}");
}

TEST(ChatRequest, HistoryRowsBecomeMessages) {
  std::vector<store::ChatHistoryRow> rows = {
      {"user", "q", std::nullopt},
      {"assistant", "", R"([{"id":"c","type":"function","function":{"name":"x","arguments":"{}"}}])"},
      {"tool", "out", std::nullopt},
      {"user", "look", std::nullopt}};
  // The tool row is dropped and the assistant row keeps its text but not its calls, so four rows
  // and the system prompt give four messages.
  json m = chat_request_messages("S", rows, std::vector<std::string>{"AAA"}).to_json();
  const json want = json::array(
      {{{"role", "system"}, {"content", "S"}},
       {{"role", "user"}, {"content", "q"}},
       {{"role", "assistant"}, {"content", ""}},
       {{"role", "user"},
        {"content", json::array({{{"type", "text"}, {"text", "look"}},
                                 {{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64,AAA"}}}}})}}});
  EXPECT_EQ(m, want);
  // With an assistant row at the end, the user's "look" is no longer last. It stays plain text at
  // index 3, and the image is not sent at all.
  rows.push_back({"assistant", "later", std::nullopt});
  json plain = chat_request_messages("S", rows, std::vector<std::string>{"AAA"}).to_json();
  EXPECT_EQ(plain[3], json({{"role", "user"}, {"content", "look"}})) << "images only go with a last user row";
  EXPECT_EQ(chat_request_messages("S", {}, std::nullopt).size(), 1u);
}

TEST(ChatTurn, UserRowNotesAttachedImages) {
  using V = std::vector<std::string>;
  EXPECT_EQ(user_row_content("look", V{"a", "b", "c"}), "look\n\n[📎 3 image(s) attached]");
  EXPECT_EQ(user_row_content("look", V{}), "look");
  EXPECT_EQ(user_row_content("look", std::nullopt), "look");
  // Empty text still gets the note with its two leading newlines, while an empty list of images
  // counts the same as none.
  EXPECT_EQ(user_row_content("", V{"a"}), "\n\n[📎 1 image(s) attached]");
}

}  // namespace
}  // namespace varnel::chat
