// The rendered forms of a chat message, as the wire and the stored conversations hold them.
#include "protocol/chat_message.hpp"

#include <gtest/gtest.h>

namespace varnel::protocol {
namespace {

TEST(ChatMessage, RendersEachFormAsTheWireCarriesIt) {
  ChatMessage calls = ChatMessage::assistant(std::nullopt);
  calls.tool_calls = json::array({{{"id", "c1"}, {"type", "function"}}});
  const std::vector<std::pair<ChatMessage, std::string>> cases = {
      {ChatMessage::system("be brief"), R"({"content":"be brief","role":"system"})"},
      {ChatMessage::user(""), R"({"content":"","role":"user"})"},
      {ChatMessage::assistant(std::nullopt), R"({"content":null,"role":"assistant"})"},
      {calls, R"({"content":null,"role":"assistant","tool_calls":[{"id":"c1","type":"function"}]})"},
      {ChatMessage::tool_result("c1", "out"), R"({"content":"out","role":"tool","tool_call_id":"c1"})"},
      {ChatMessage::tool_result("c1", "out", "read_file"),
       R"({"content":"out","name":"read_file","role":"tool","tool_call_id":"c1"})"},
      {ChatMessage::user_with_images("look", {}), R"({"content":"look","role":"user"})"},
      {ChatMessage::user_with_images("look", {"QUJD", "data:image/jpeg;base64,eA=="}),
       R"({"content":[{"text":"look","type":"text"},)"
       R"({"image_url":{"url":"data:image/png;base64,QUJD"},"type":"image_url"},)"
       R"({"image_url":{"url":"data:image/jpeg;base64,eA=="},"type":"image_url"}],"role":"user"})"},
  };
  for (const auto& [m, want] : cases) EXPECT_EQ(m.to_json().dump(), want);
}

// A peer's message may name no role or one of another type: a read falls back, and a
// copy passes the member on as it came.
TEST(ChatMessage, RolesOfJsonMessagesFallBackAndCopyAsTheyCame) {
  const json tool = {{"role", "tool"}}, numbered = {{"role", 7}}, none = json::object(), text = "user";
  EXPECT_EQ(role_of(tool, "?"), "tool");
  EXPECT_EQ(role_of(numbered, "?"), "?");
  EXPECT_EQ(role_of(text, "?"), "?");
  EXPECT_TRUE(has_role(tool, "tool"));
  EXPECT_FALSE(has_role(numbered, "7"));
  EXPECT_FALSE(has_role(text, "user"));
  json to = ChatMessage::user("x").to_json();
  copy_role(numbered, to);
  EXPECT_EQ(to["role"], 7);
  copy_role(none, to);
  EXPECT_TRUE(to["role"].is_null());
  json named = {{"role", "user"}};
  default_role(named, "assistant");
  default_role(to, "assistant");
  EXPECT_EQ(named["role"], "user");
  EXPECT_TRUE(to["role"].is_null());  // present, though null: left alone
  to.erase("role");
  default_role(to, "assistant");
  EXPECT_EQ(to["role"], "assistant");
}

}  // namespace
}  // namespace varnel::protocol
