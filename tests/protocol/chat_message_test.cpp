// The rendered forms of a chat message, as the wire and the stored conversations hold them.
#include "protocol/chat_message.hpp"
#include "protocol/tool_result.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>

namespace varnel::protocol {
namespace {

// Messages as peers send them: members the type does not name, forms its fields do not
// hold, members left out.
const char* const kFromOutside[] = {
    R"({"content":"hi","role":"assistant"})",
    R"({"content":null,"reasoning_content":"because","refusal":null,"role":"assistant","tool_calls":[{"function":{"arguments":"{}","name":"read_file"},"id":"c1","index":0,"type":"function"}]})",
    R"({"role":"assistant","tool_calls":[]})",
    R"({"content":"x","role":"assistant","tool_calls":[{"function":{"arguments":"{\"a\":\"\u00e9\\n\"}","name":"write_file"},"id":"c1","type":"function"},{"function":{"arguments":"","name":""},"id":"","type":"custom"}]})",
    R"({"role":"assistant","tool_calls":[{"id":"c"}]})",
    R"({"role":"assistant","tool_calls":[{"function":{"arguments":{"a":1},"name":"f"},"id":"c","type":"function"}]})",
    R"({"role":"assistant","tool_calls":[{"function":{"arguments":"{}","name":"f"},"id":7,"type":"function"}]})",
    R"({"role":"assistant","tool_calls":[{"function":{"arguments":"{}","name":"f"},"id":"c","type":"function"},3]})",
    R"({"content":"x"})",
    R"({"content":"x","role":7})",
    R"({"content":42,"role":"assistant"})",
    R"({"content":[],"role":"user"})",
    R"({"content":[{"text":"a","type":"text"},{"image_url":{"url":"data:x"},"type":"image_url"}],"role":"user"})",
    R"({"content":[{"cache_control":{"type":"ephemeral"},"text":"a","type":"text"}],"role":"user"})",
    R"({"content":[{"text":"a","type":"text"},{"input_audio":{"data":"QQ=="},"type":"input_audio"}],"role":"user"})",
    R"({"content":[{"image_url":{"detail":"low","url":"u"},"type":"image_url"}],"role":"user"})",
    R"({"content":"ok","role":"assistant","tool_calls":null})",
    R"({"content":"ok","role":"assistant","tool_calls":{"odd":true}})",
    R"({"content":"out","name":null,"role":"tool","tool_call_id":9})",
    R"({"content":"out","name":"read_file","role":"tool","tool_call_id":"c1"})",
    R"({"content":"t","n":1.0,"m":-0.0,"role":"user"})",
    R"({})",
};

TEST(ChatMessage, RendersEachFormAsTheWireCarriesIt) {
  ChatMessage calls = ChatMessage::assistant(std::nullopt);
  calls.set_calls({{.id = "c1", .name = "read_file", .arguments = R"({"path":"a"})", .args = json{{"path", "a"}}}});
  const std::vector<std::pair<ChatMessage, std::string>> cases = {
      {ChatMessage::system("be brief"), R"({"content":"be brief","role":"system"})"},
      {ChatMessage::user(""), R"({"content":"","role":"user"})"},
      {ChatMessage::assistant(std::nullopt), R"({"content":null,"role":"assistant"})"},
      {calls,
       R"({"content":null,"role":"assistant","tool_calls":[{"function":{"arguments":"{\"path\":\"a\"}","name":"read_file"},"id":"c1","type":"function"}]})"},
      {ChatMessage::tool_result("c1", "out"), R"({"content":"out","role":"tool","tool_call_id":"c1"})"},
      {ChatMessage::tool_result("c1", "out", "read_file"),
       R"({"content":"out","name":"read_file","role":"tool","tool_call_id":"c1"})"},
      {ToolResult{"c1", "read_file", ToolStatus::Error, "Error: gone", {}}.message(),
       R"({"content":"Error: gone","name":"read_file","role":"tool","tool_call_id":"c1"})"},
      {ToolResult{"c2", "screenshot", ToolStatus::Ok, "", {{ContentPart::Kind::ImageUrl, "data:x"}}}.message(),
       R"({"content":[{"image_url":{"url":"data:x"},"type":"image_url"}],"name":"screenshot","role":"tool","tool_call_id":"c2"})"},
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

// A message read from outside goes back byte for byte, whatever of it the type names: the
// members it does not name, forms its fields do not hold, and members it came without.
TEST(ChatMessage, AMessageReadFromOutsideRendersAsItCame) {
  for (const char* text : kFromOutside) {
    const json in = json::parse(text);
    auto m = ChatMessage::from_json(in);
    ASSERT_TRUE(m) << text;
    EXPECT_EQ(m->to_json().dump(), in.dump()) << text;
  }
  EXPECT_FALSE(ChatMessage::from_json(json("a text")));
  EXPECT_FALSE(ChatMessage::from_json(json(nullptr)));

  // What the type holds is typed; a role it came without can be given.
  auto m = ChatMessage::from_json(json::parse(
      R"({"content":[{"text":"a","type":"text"}],"tool_calls":[{"function":{"arguments":"{}","name":"f"},"id":"c","type":"function"}],"tool_call_id":"c0","x":1})"));
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->text);
  ASSERT_EQ(m->parts.size(), 1u);
  EXPECT_EQ(m->parts[0].value, "a");
  ASSERT_TRUE(m->calls());
  ASSERT_EQ(m->calls()->size(), 1u);
  EXPECT_EQ((*m->calls())[0].id, "c");
  EXPECT_EQ((*m->calls())[0].name, "f");
  EXPECT_EQ((*m->calls())[0].arguments, "{}");
  EXPECT_EQ(m->tool_call_id, "c0");
  EXPECT_EQ(m->rest, json({{"x", 1}}));
  m->default_role("assistant");
  EXPECT_EQ(m->to_json()["role"], "assistant");
  auto numbered = ChatMessage::from_json(json{{"role", 7}});
  numbered->default_role("assistant");
  EXPECT_EQ(numbered->to_json()["role"], 7);

  // Content of another kind moves with take_content; without content it is null.
  auto odd = ChatMessage::from_json(json{{"content", 42}, {"role", "assistant"}, {"extra", true}});
  auto echoed = ChatMessage::assistant(std::nullopt);
  echoed.take_content(*odd);
  EXPECT_EQ(echoed.to_json().dump(), R"({"content":42,"role":"assistant"})");
  auto none = ChatMessage::from_json(json{{"role", "assistant"}});
  auto empty = ChatMessage::assistant("was");
  empty.take_content(*none);
  EXPECT_EQ(empty.to_json().dump(), R"({"content":null,"role":"assistant"})");
}

// The passes over a typed conversation read and change a message as a JSON reader that
// wants text reads and changes its wire form, whatever forms its members came in.
TEST(ChatMessage, ReadersAndChangesAgreeWithTheWireForm) {
  const auto text_of = [](const json& j, const char* key) -> std::optional<std::string> {
    auto v = j.find(key);
    if (v == j.end() || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
  };
  const auto optional_of = [](const std::string* s) { return s ? std::optional<std::string>(*s) : std::nullopt; };
  for (const char* text : kFromOutside) {
    const json in = json::parse(text);
    const ChatMessage m = *ChatMessage::from_json(in);
    EXPECT_EQ(m.role_or("?"), role_of(in, "?")) << text;
    EXPECT_EQ(m.has_role("assistant"), has_role(in, "assistant")) << text;
    EXPECT_EQ(optional_of(m.content_text()), text_of(in, "content")) << text;
    EXPECT_EQ(m.has_parts(), in.contains("content") && in["content"].is_array()) << text;
    EXPECT_EQ(std::string(m.call_id_or("-")), text_of(in, "tool_call_id").value_or("-")) << text;
    EXPECT_EQ(optional_of(m.name_text()), text_of(in, "name")) << text;
    const bool live = in.contains("tool_calls") && !in["tool_calls"].is_null();
    ASSERT_EQ(m.has_calls(), live) << text;
    // Typed or as it came, never both.
    ASSERT_FALSE(m.calls() && m.odd_calls()) << text;
    if (const auto* typed = m.calls()) {
      ASSERT_EQ(typed->size(), in["tool_calls"].size()) << text;
      for (std::size_t i = 0; i < typed->size(); ++i) {
        const json& c = in["tool_calls"][i];
        EXPECT_EQ(json((*typed)[i].id), c["id"]) << text;
        EXPECT_EQ(json((*typed)[i].type), c["type"]) << text;
        EXPECT_EQ(json((*typed)[i].name), c["function"]["name"]) << text;
        EXPECT_EQ(json((*typed)[i].arguments), c["function"]["arguments"]) << text;
      }
    } else if (live) {
      EXPECT_EQ(*m.odd_calls(), in["tool_calls"]) << text;
    }
    EXPECT_EQ(m.names_calls(), in.contains("tool_calls")) << text;

    // Each change replaces its member, of whatever form it was, and leaves the rest.
    json want = in;
    ChatMessage changed = m;
    changed.set_text("new");
    want["content"] = "new";
    changed.set_role("user");
    want["role"] = "user";
    changed.set_calls({{.id = "c9", .name = "f", .arguments = "{}"}});
    want["tool_calls"] = json::parse(R"([{"function":{"arguments":"{}","name":"f"},"id":"c9","type":"function"}])");
    EXPECT_EQ(changed.to_json().dump(), want.dump()) << text;
    changed.drop_calls();
    want.erase("tool_calls");
    EXPECT_EQ(changed.to_json().dump(), want.dump()) << text;

    // A replacement keeps the role as it came (null for none) and what ties it to its turn.
    json tied = {{"content", "short"}, {"role", in.contains("role") ? in["role"] : json(nullptr)}};
    for (const char* k : {"tool_call_id", "name", "tool_calls"})
      if (in.contains(k)) tied[k] = in[k];
    EXPECT_EQ(m.tied("short").to_json().dump(), tied.dump()) << text;
  }
}

// What the passes read of the parts, the calls and the answered id is what the wire form
// holds, whatever form each came in; taking calls or setting an id renders as it came.
TEST(ChatMessage, ViewsAgreeWithTheWireForm) {
  const auto text_at = [](const json& o, const char* key) -> std::optional<std::string> {
    if (!o.is_object() || !o.contains(key) || !o[key].is_string()) return std::nullopt;
    return o[key].get<std::string>();
  };
  const auto optional_of = [](const std::string* s) { return s ? std::optional<std::string>(*s) : std::nullopt; };
  for (const char* text : kFromOutside) {
    const json in = json::parse(text);
    ChatMessage m = *ChatMessage::from_json(in);
    const json content = in.value("content", json(nullptr));
    std::vector<json> parts;
    if (content.is_array())
      for (const auto& p : content)
        if (p.is_object()) parts.push_back(p);
    const auto views = m.part_views();
    ASSERT_EQ(views.size(), parts.size()) << text;
    for (std::size_t i = 0; i < views.size(); ++i) {
      EXPECT_EQ(std::string(views[i].type), text_at(parts[i], "type").value_or("")) << text;
      EXPECT_EQ(optional_of(views[i].text), text_at(parts[i], "text")) << text;
    }

    const json calls = in.value("tool_calls", json(nullptr));
    EXPECT_EQ(m.lists_calls(), calls.is_array()) << text;
    const auto listed = m.listed_calls();
    ASSERT_EQ(listed.size(), calls.is_array() ? calls.size() : 0u) << text;
    json taken = calls;
    const auto run = m.calls_to_run();
    const auto wire = take_wire_calls(taken);
    ASSERT_EQ(run.size(), wire.size()) << text;
    for (std::size_t i = 0; i < listed.size(); ++i) {
      const json& c = calls[i];
      EXPECT_EQ(listed[i].id_json(), wire_call_id(c)) << text;
      EXPECT_EQ(optional_of(listed[i].id), text_at(c, "id")) << text;
      EXPECT_EQ(std::string(listed[i].name), wire[i].name) << text;
      const json* args = wire_arguments(c);
      EXPECT_EQ(optional_of(listed[i].arguments),
                args && args->is_string() ? args->get<std::string>() : std::optional<std::string>())
          << text;
      EXPECT_EQ(run[i].id, wire[i].id) << text;
      EXPECT_EQ(run[i].name, wire[i].name) << text;
      EXPECT_EQ(run[i].arguments, wire[i].arguments) << text;
    }

    EXPECT_EQ(m.call_id_json(), in.value("tool_call_id", json(nullptr))) << text;
    EXPECT_EQ(optional_of(m.call_id_text()), text_at(in, "tool_call_id")) << text;
    for (const json& id : {json("c2"), json(5), json(nullptr)}) {
      ChatMessage answered = m;
      answered.set_call_id(id);
      json want = in;
      want["tool_call_id"] = id;
      EXPECT_EQ(answered.to_json().dump(), want.dump()) << text << " " << id;
    }

    ChatMessage echoed = ChatMessage::assistant(std::nullopt);
    echoed.take_calls(m);
    json want = {{"content", nullptr}, {"role", "assistant"}};
    if (in.contains("tool_calls")) want["tool_calls"] = in["tool_calls"];
    EXPECT_EQ(echoed.to_json().dump(), want.dump()) << text;
  }
}

// The wire text written from the fields is the compact text of the message's JSON form,
// byte for byte, and its size that text's; a text that is not UTF-8 or a kept float is
// left to the JSON form.
TEST(ChatMessage, TheWireTextIsTheJsonFormsText) {
  std::vector<ChatMessage> messages;
  for (const char* text : kFromOutside) messages.push_back(*ChatMessage::from_json(json::parse(text)));
  auto calls = ChatMessage::assistant("on it");
  calls.set_calls({{.id = "a", .name = "write_file", .arguments = "{\"content\":\"\\\"q\\\"\\t\u0001\"}"},
                   {.id = "b", .name = "ls", .arguments = "{}", .type = "custom"}});
  messages.push_back(calls);
  messages.push_back(ChatMessage::tool_result("a", "line\n\"quoted\" \u00e9", "write_file"));
  messages.push_back(ChatMessage::user_with_images("look", {"QUJD"}));
  auto kept = ChatMessage::user("u");
  kept.rest = {{"a", 1}, {"role", "x"}, {"zz", {true, nullptr}}};  // a kept role stands in for the field's
  messages.push_back(kept);
  for (const auto& m : messages) {
    const std::string want = m.to_json().dump();
    // A kept float is the JSON form's to write.
    const bool quick = want.find('.') == std::string::npos;
    std::string got = "[";
    ASSERT_EQ(append_wire(got, m), quick) << want;
    if (!quick) continue;
    EXPECT_EQ(got, "[" + want) << want;
    EXPECT_EQ(wire_size(m), want.size()) << want;
  }
  std::string out;
  EXPECT_FALSE(append_wire(out, ChatMessage::user("\xff")));
  EXPECT_FALSE(wire_size(ChatMessage::user("\xff")));
  auto odd = ChatMessage::assistant("x");
  odd.set_calls({{.id = "c", .name = "f", .arguments = "\xc3"}});
  EXPECT_FALSE(wire_size(odd));
}

// The messages of a golden request body read as typed messages and render back as they
// stand there, so a conversation held typed sends the same bytes.
TEST(ChatMessage, AGoldenRequestsMessagesRenderBackAsTheyStand) {
  std::ifstream in(VR_REQUEST_GOLDEN);
  std::stringstream text;
  text << in.rdbuf();
  const json messages = json::parse(text.str());
  ASSERT_TRUE(messages.is_array());
  ASSERT_FALSE(messages.empty());
  for (const auto& m : messages) {
    auto typed = ChatMessage::from_json(m);
    ASSERT_TRUE(typed);
    EXPECT_TRUE(typed->rest.is_null()) << m.dump();  // the type names all of it
    EXPECT_EQ(typed->to_json().dump(), m.dump());
  }
}

}  // namespace
}  // namespace varnel::protocol
