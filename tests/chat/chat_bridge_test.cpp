// Chat turns over the loopback bridge against the strict fake model: the command's
// answer, the turn's events in order, the stored rows, the two modes, the error paths.
#include <fstream>

#include "catalogue/tool_catalogue.hpp"
#include "chat/chat_prompt.hpp"
#include "chat/chat_turn.hpp"
#include "mission/mission_services.hpp"
#include "chat/chat_turn_tools.hpp"
#include "chat_fixture.hpp"
#include "llm/settings.hpp"
#include "media/media_entries.hpp"
#include "store/db_state.hpp"
#include "support/defined_tools.hpp"
#include "tools/builtin_tools.hpp"

namespace varnel::testing {
namespace {

// Drives chat turns from the outside and checks what they leave behind: the bridge's answer, the
// chat-stream events, the message rows and the requests the fake model recorded. A typical test
// seeds a conversation, scripts the model's replies in the order they will be asked for, posts
// handle_chat and waits with ended() before it reads the results, because the turn runs on after
// the command has answered. A few tests call the turn's functions directly, where they need a
// cancel token, captured stderr or a single tool call. The token count reads -1 for a key with no
// row, so a missing key cannot pass for an unused one.
std::int64_t tokens_used(MissionHarness& h, std::int64_t key_id) {
  auto g = h.db().lock();
  auto n = g->conn().query_one("SELECT tokens_used FROM api_keys WHERE id = ?1", {key_id},
                               [](const store::Row& r) { return r.i64(0); });
  return n ? *n : -1;
}

std::vector<std::string> tool_names(const json& body) {
  std::vector<std::string> out;
  for (const auto& t : body["tools"]) out.push_back(t["function"]["name"]);
  return out;
}

TEST_F(ChatBridge, TurnStreamsInOrderRunsItsToolAndStoresTheReply) {
  auto ws = h.home.path() / "ws";
  std::filesystem::create_directories(ws);
  std::ofstream(ws / "notes.txt") << "hi";
  conversation("c1");
  // The two scripted replies are used up in order: the first asks for a tool, which makes the
  // engine send a second request, and the second answers in text and ends the turn.
  h.server.script(kChat, calls_turn({{"list_directory", {{"path", ws.string()}}}}));
  h.server.script(kChat, sse({text_delta("Hel"), text_delta("lo"), finish("stop"), done()}));

  auto r = chat({{"conversationId", "c1"}, {"message", "what is here?"}, {"workspaceDir", ws.string()}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(json::parse(r.body), json({{"ok", "Streaming..."}}));
  ASSERT_TRUE(ended("c1"));

  // Turn 0 brings only a tool call, so it shows a start and a done event but no token. Turn 1
  // streams its two pieces, and the closing event repeats them joined. The whole list is compared,
  // so an extra, lost or swapped event fails.
  const std::vector<ojson> expected = {
      {{"conversation_id", "c1"}, {"status", "thinking"}, {"turn", 0}},
      {{"conversation_id", "c1"}, {"tool_name", "list_directory"}, {"tool_status", "start"}},
      {{"conversation_id", "c1"}, {"tool_name", "list_directory"}, {"tool_status", "done"}},
      {{"conversation_id", "c1"}, {"status", "thinking"}, {"turn", 1}},
      {{"conversation_id", "c1"}, {"token", "Hel"}, {"done", false}},
      {{"conversation_id", "c1"}, {"token", "lo"}, {"done", false}},
      {{"conversation_id", "c1"}, {"done", true}, {"content", "Hello"}},
  };
  EXPECT_EQ(stream("c1"), expected);
  using Rows = std::vector<std::pair<std::string, std::string>>;
  // The closing event does not promise that the reply row is already stored, so the rows are
  // polled before they are compared.
  ASSERT_TRUE(eventually([&] { return rows("c1").size() == 2; }));
  EXPECT_EQ(rows("c1"), (Rows{{"user", "what is here?"}, {"assistant", "Hello"}}));
  // The reply "Hello" has 5 characters, and 5 / 4 is 1 in integer division, so the key is charged
  // 1 + 100 = 101 tokens for the whole turn, although it took two requests.
  EXPECT_EQ(tokens_used(h, key.key_id), 5 / 4 + 100);

  auto sent = h.server.requests_to(kChat);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].header("X-Title"), "Varnel");
  EXPECT_EQ(sent[0].header("HTTP-Referer"), "http://localhost:1420");
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer sk-test");
  json first = sent[0].json_body();
  // Iterating a json object gives its members in alphabetical order, so this list pins which
  // members are sent, not the order they had on the wire. A new request member has to be added
  // here in its sorted place.
  std::vector<std::string> members;
  for (auto& [k, v] : first.items()) members.push_back(k);
  EXPECT_EQ(members, (std::vector<std::string>{"max_tokens", "messages", "model", "stream", "tools"}));
  EXPECT_EQ(first["max_tokens"], 8192);
  EXPECT_EQ(first["stream"], true);
  const std::string system = first["messages"][0]["content"];
  EXPECT_NE(system.find("\n\nWORKSPACE: " + ws.string() + "\nFILE LISTING:\n"), std::string::npos) << system;
  EXPECT_NE(system.find("notes.txt"), std::string::npos) << system;
  // The whole catalogue, and behind it the media tools of the turn's table.
  auto whole =
      tool_names({{"tools", catalogue::tool_schemas_allowed(std::nullopt, *varnel::testing::defined_tool_table())}});
  // The comparison is on ordered lists, so the media tools must be appended after the catalogue's,
  // just as the request has them.
  for (const auto& m : media::media_definitions()) whole.push_back(m.name);
  EXPECT_EQ(tool_names(first), whole) << "the persona mode offers the whole catalogue";

  json second = sent[1].json_body();
  // Four messages: the system prompt, the user's text, the assistant's tool call and the tool's
  // result. The result must carry the id of the call it answers, here call0 on both sides.
  ASSERT_EQ(second["messages"].size(), 4u);
  EXPECT_EQ(second["messages"][2]["tool_calls"][0]["id"], "call0");
  EXPECT_EQ(second["messages"][3]["role"], "tool");
  EXPECT_EQ(second["messages"][3]["tool_call_id"], "call0");
  EXPECT_NE(second["messages"][3]["content"].get<std::string>().find("notes.txt"), std::string::npos);
}

TEST_F(ChatBridge, CodeChangeRequestGetsTheLightToolsAndTwentyFiveIterations) {
  conversation("c2");
  // Every request gets another tool call and never a closing text, so nothing but the engine's own
  // limit can stop the loop. That makes the request count below equal to the iteration limit.
  h.server.always(kChat, calls_turn({{"delete_everything", json::object()}}));
  ASSERT_EQ(chat({{"conversationId", "c2"}, {"message", "Fix the parser crash please"}}).status, 200);
  ASSERT_TRUE(ended("c2"));

  auto sent = h.server.requests_to(kChat);
  EXPECT_EQ(sent.size(), 25u);
  std::vector<std::string> light;
  const auto wanted =
      chat::light_chat_tools(*mission::services_of(h.state())->make_turn(h.shell->events, h.db()).tool_table);
  // Walks the catalogue and keeps the wanted names, so the expected list takes the catalogue's
  // order. A light tool the catalogue lacks would drop out here, and the count of 21 would catch
  // it.
  for (const auto& n : tool_names({{"tools", catalogue::get_tool_schemas(*varnel::testing::defined_tool_table())}}))
    if (std::find(wanted.begin(), wanted.end(), n) != wanted.end()) light.push_back(n);
  EXPECT_EQ(light.size(), 21u);
  EXPECT_EQ(tool_names(sent.at(0).json_body()), light);
  const std::string system = sent[0].json_body()["messages"][0]["content"];
  EXPECT_TRUE(system.starts_with("You are Tovak — a coding craftsman inside this machine.\n")) << system;
  // A name it was not offered runs nothing and is told so.
  const json last = sent.back().json_body()["messages"].back();
  EXPECT_EQ(last["content"], chat::not_offered_text("delete_everything"));
  // Reaching the limit closes the turn as done with empty content, not as an error. The charge
  // below is then 0 / 4 + 100 = 100.
  EXPECT_EQ(stream("c2").back(), ojson({{"conversation_id", "c2"}, {"done", true}, {"content", ""}}));
  EXPECT_EQ(tokens_used(h, key.key_id), 100);
}

TEST_F(ChatBridge, EngineErrorGivesExactlyOneErrorEventAndNoReplyRow) {
  conversation("c3");
  // The body is longer than the error text may quote: of the 1000 characters sent, the message
  // keeps the first 400.
  h.server.script(kChat, error_status(500, std::string(1000, 'x')));
  ASSERT_EQ(chat({{"conversationId", "c3"}, {"message", "hello"}}).status, 200);
  ASSERT_TRUE(ended("c3"));
  const std::string error = "LLM API error 500 via chat model=test-model POST " + h.server.key_base() +
                            "/chat/completions: " + std::string(400, 'x');
  const std::vector<ojson> expected = {{{"conversation_id", "c3"}, {"status", "thinking"}, {"turn", 0}},
                                       {{"conversation_id", "c3"}, {"done", true}, {"error", error}}};
  EXPECT_EQ(stream("c3"), expected);
  // The one row is the user's own message, stored before the model was asked. A failed turn adds
  // no assistant row and charges the key nothing.
  EXPECT_EQ(rows("c3").size(), 1u);
  EXPECT_EQ(tokens_used(h, key.key_id), 0);
}

// A long refused body is read only as far as its message needs: the turn ends on its
// first part, without waiting for the rest.
TEST_F(ChatBridge, ALongRefusedBodyEndsTheTurnOnItsFirstPart) {
  conversation("c5");
  // The first part is larger than the limit on refused bodies, so the reader has enough before the
  // 120 s pause begins. A reader that waited for the rest would also outlast the 60 s that ended()
  // allows.
  FakeReply refused = sse({raw(std::string(llm::kRefusedBodyBytes + 4096, 'y')), delay(120s), raw("rest")});
  // The reply is built as a stream to get the pause between its parts; the status set here turns
  // it into a refusal.
  refused.status = 500;
  h.server.script(kChat, refused);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(chat({{"conversationId", "c5"}, {"message", "hello"}}).status, 200);
  ASSERT_TRUE(ended("c5"));
  // The bound sits far below the 120 s pause but leaves room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  const std::string error = "LLM API error 500 via chat model=test-model POST " + h.server.key_base() +
                            "/chat/completions: " + std::string(400, 'y');
  EXPECT_EQ(stream("c5").back(), ojson({{"conversation_id", "c5"}, {"done", true}, {"error", error}}));
}

TEST_F(ChatBridge, HistoryWithToolCallsReplaysWithoutARefusal) {
  conversation("c4");
  // The rows go in by SQL because they include states a plain chat post would not create: a
  // finished tool exchange, an empty call list and a tool_calls value that is not JSON.
  h.exec(R"(INSERT INTO messages (conversation_id, role, content, tool_calls) VALUES
    ('c4', 'user', 'list it', NULL),
    ('c4', 'assistant', '', '[{"id":"call_9","type":"function","function":{"name":"list_directory","arguments":"{}"}}]'),
    ('c4', 'tool', 'a.txt', NULL),
    ('c4', 'assistant', 'There is a.txt.', '[]'),
    ('c4', 'assistant', 'Odd row.', 'not json'))");
  h.server.script(kChat, text_turn("ok"));
  ASSERT_EQ(chat({{"conversationId", "c4"}, {"message", "thanks"}}).status, 200);
  ASSERT_TRUE(ended("c4"));
  // The fixture puts the fake model in strict mode, so a request it finds malformed is recorded as
  // a rejection. An empty list shows that the replayed history was accepted.
  EXPECT_TRUE(h.server.rejections().empty());
  const json messages = h.server.requests_to(kChat).at(0).json_body()["messages"];
  const json expected = json::array({{{"role", "user"}, {"content", "list it"}},
                                     {{"role", "assistant"}, {"content", ""}},
                                     {{"role", "assistant"}, {"content", "There is a.txt."}},
                                     {{"role", "assistant"}, {"content", "Odd row."}},
                                     {{"role", "user"}, {"content", "thanks"}}});
  // Skips the system prompt at index 0. Of the five stored rows the tool row is left out and the
  // assistant rows lose their tool_calls, so four old messages and the new one remain.
  EXPECT_EQ(json(std::vector<json>(messages.begin() + 1, messages.end())), expected);
  EXPECT_EQ(stream("c4").back()["content"], "ok");
}

TEST_F(ChatBridge, StalledModelEndsTheTurnWithAnErrorEvent) {
  auto settings = std::make_shared<llm::LlmSettings>();
  settings->timeouts.stream_headers = 1s;
  settings->timeouts.stream_idle = 1s;
  // The short timeouts must be in the shared state before the first turn is posted, so that both
  // cases stall for about a second each.
  h.state().put(settings);
  struct Case {
    const char* id;
    FakeReply reply;
    std::string error_start;
  } cases[] = {
      {"head", stall_headers(),
       "LLM request failed via chat model=test-model POST " + h.server.key_base() + "/chat/completions: "},
      {"body", sse({text_delta("par"), stall()}), "LLM stream timeout: no response for 1s."},
  };
  for (auto& c : cases) {
    conversation(c.id);
    h.server.script(kChat, c.reply);
    ASSERT_EQ(chat({{"conversationId", c.id}, {"message", "hello"}}).status, 200);
    ASSERT_TRUE(ended(c.id)) << c.id;
    auto s = stream(c.id);
    // Both cases expect the thinking event and the error and nothing else, so the piece "par" that
    // arrived before the stall is not announced as a token.
    ASSERT_EQ(s.size(), 2u) << c.id;
    EXPECT_TRUE(s[1]["error"].get<std::string>().starts_with(c.error_start)) << s[1].dump();
    EXPECT_EQ(rows(c.id).size(), 1u);
    // Lets go of the reply the fake model is still holding before the next case scripts its own.
    h.server.release_stalls();
  }
}

TEST_F(ChatBridge, ProjectRulesRefuseDeniedAndAskTools) {
  auto ws = h.home.path() / "ruled";
  std::filesystem::create_directories(ws);
  // The rules are read from varnel.json in the turn's workspace folder, so the file has to exist
  // before the message is posted.
  std::ofstream(ws / "varnel.json") << R"({"permission": {"list_directory": "deny", "read_file": "ask"}})";
  std::ofstream(ws / "a.txt") << "secret";
  conversation("c5");
  h.server.script(
      kChat,
      calls_turn({{"list_directory", {{"path", "."}}}, {"read_file", {{"path", "a.txt"}}}, {"", json::object()}}));
  h.server.script(kChat, text_turn("done"));
  ASSERT_EQ(chat({{"conversationId", "c5"}, {"message", "look"}, {"workspaceDir", ws.string()}}).status, 200);
  ASSERT_TRUE(ended("c5"));
  // Request 0 asked for the tools, so request 1 is the one that carries their results. Counted
  // from the end, n - 3 is the assistant's message, and n - 2 and n - 1 are the results in the
  // order of the calls.
  const json messages = h.server.requests_to(kChat).at(1).json_body()["messages"];
  const auto n = messages.size();
  ASSERT_GE(n, 3u);
  EXPECT_EQ(messages[n - 3]["tool_calls"].size(), 2u) << "a nameless call is neither run nor echoed";
  EXPECT_TRUE(
      messages[n - 2]["content"].get<std::string>().starts_with("BLOCKED by permission config: tool 'list_directory'"));
  // An "ask" rule ends in a refusal as well, with its own text, so the model can tell it from a
  // denied tool.
  EXPECT_EQ(messages[n - 1]["content"], chat::needs_approval_text("read_file"));
}

TEST_F(ChatBridge, UnknownConversationIsRefusedAndNothingFollows) {
  // No conversation row is seeded, so storing the user's message breaks the foreign key. The
  // command answers with that error, and no model request or event follows.
  auto r = chat({{"conversationId", "nope"}, {"message", "hello"}, {"imageData", json::array({"AAAA"})}});
  EXPECT_EQ(json::parse(r.body), json({{"error", "FOREIGN KEY constraint failed"}}));
  EXPECT_TRUE(h.server.requests_to(kChat).empty());
  EXPECT_TRUE(stream("nope").empty());
}

TEST_F(ChatBridge, ImagesGoWithTheLastUserRowAndTheRowNotesTheirCount) {
  conversation("c6");
  h.server.script(kChat, text_turn("a cat"));
  ASSERT_EQ(chat({{"conversationId", "c6"},
                  {"message", "look"},
                  {"imageData", json::array({"data:image/jpeg;base64,/9j/", "iVBOR"})}})
                .status,
            200);
  ASSERT_TRUE(ended("c6"));
  // The stored row keeps only a note of how many images came with the message, not their data. The
  // model's text part below has the same note.
  EXPECT_EQ(rows("c6").at(0).second, "look\n\n[📎 2 image(s) attached]");
  const json user = h.server.requests_to(kChat).at(0).json_body()["messages"].back();
  // An image that already is a data URL passes unchanged, while bare base64 gets a PNG data URL
  // prefix.
  const json parts = json::array({{{"type", "text"}, {"text", "look\n\n[📎 2 image(s) attached]"}},
                                  {{"type", "image_url"}, {"image_url", {{"url", "data:image/jpeg;base64,/9j/"}}}},
                                  {{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64,iVBOR"}}}}});
  EXPECT_EQ(user["content"], parts);
}

TEST_F(ChatBridge, MissionMessageInChatModeRunsTheEngineAndStoresItsReply) {
  h.exec(
      "INSERT INTO conversations (id, title) VALUES ('c-t', 't');"
      "INSERT INTO tasks (id, conversation_id, goal, status) VALUES ('t', 'c-t', 'say hello', 'idle')");
  // The message enters through the mission command, not handle_chat, yet its turn ends with the
  // same chat-stream event and its reply lands in the task's conversation.
  h.server.script(kChat, text_turn("Hi there."));
  auto r = h.call("send_mission_message", {{"taskId", "t"}, {"content", "how are you?"}, {"mode", "standard"}});
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(ended("c-t"));
  ASSERT_TRUE(eventually([&] { return !rows("c-t").empty() && rows("c-t").back().first == "assistant"; }));
  EXPECT_EQ(rows("c-t").back().second, "Hi there.");
  EXPECT_EQ(h.server.requests_to(kChat).at(0).json_body()["messages"].back()["content"], "how are you?");
}

// The reply was streamed, so a row the store refuses must leave a trace.
TEST_F(ChatBridge, AFailedReplyInsertIsLogged) {
  conversation("gone");
  h.exec("INSERT INTO messages (conversation_id, role, content) VALUES ('gone', 'user', 'hello')");
  // The callback runs while the model is being asked, after the history was read and before the
  // reply is stored. Deleting the conversation at that moment makes the reply's insert fail. The
  // messages go first because they refer to the conversation.
  h.server.respond(kChat, [&](const RecordedRequest&) -> std::optional<FakeReply> {
    h.exec("DELETE FROM messages WHERE conversation_id = 'gone'; DELETE FROM conversations WHERE id = 'gone'");
    return text_turn("late");
  });
  auto services = mission::services_of(h.state())->make_turn(h.shell->events, h.db());
  ::testing::internal::CaptureStderr();
  // Called directly, so the turn is over when it returns and its log line is already in the
  // captured stderr.
  chat::chat_turn_task(services, "gone", std::nullopt, std::nullopt, platform::CancelToken());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[handle_chat] Error: FOREIGN KEY constraint failed"), std::string::npos) << err;
  EXPECT_EQ(stream("gone").back()["content"], "late");
}

TEST_F(ChatBridge, OnlyOfferedNamedToolsRun) {
  auto services = mission::services_of(h.state())->make_turn(h.shell->events, h.db());
  const std::set<std::string> offered = {"list_directory"};
  for (const std::string name : {"", "run_shell"}) {
    // The command would leave a file named ran in the working folder, so the missing file below
    // proves that the refusal came before any run and not just in the text.
    auto out = chat::run_offered_tool(services, offered, name, json{{"command", "touch ran"}}, h.home.path().string(),
                                      "", platform::CancelToken());
    EXPECT_EQ(out.text, chat::not_offered_text(name));
  }
  EXPECT_FALSE(std::filesystem::exists(h.home.path() / "ran"));
}

TEST_F(ChatBridge, EarlyEndsSendNothing) {
  conversation("e");
  h.exec("INSERT INTO messages (conversation_id, role, content) VALUES ('e', 'user', 'hello')");
  auto services = mission::services_of(h.state())->make_turn(h.shell->events, h.db());
  platform::CancelToken cancelled;
  // The token is cancelled before the call, so the turn has to notice it before its first request
  // and its first event.
  cancelled.cancel();
  auto stopped = chat::run_chat_turn(services, "e", std::nullopt, std::nullopt, cancelled);
  EXPECT_EQ(stopped.error(), "Stopped.");
  // A keyless key on the loopback address is no local server to the chat turn.
  h.exec("UPDATE api_keys SET key_value = ''");
  auto keyless = chat::run_chat_turn(services, "e", std::nullopt, std::nullopt, platform::CancelToken());
  EXPECT_EQ(keyless.error(), chat::kNoChatKey);
  // Checked once for both calls: neither the cancelled turn nor the one without a key reached the
  // model or sent an event.
  EXPECT_TRUE(h.server.requests_to(kChat).empty());
  EXPECT_TRUE(stream("e").empty());
}

TEST_F(ChatBridge, OnlyTheThirtyNewestRowsAreSent) {
  conversation("long");
  for (int i = 0; i < 40; ++i)
    h.exec("INSERT INTO messages (conversation_id, role, content) VALUES ('long', '" +
           std::string(i % 2 ? "assistant" : "user") + "', 'm" + std::to_string(i) + "')");
  h.server.script(kChat, text_turn("ok"));
  ASSERT_EQ(chat({{"conversationId", "long"}, {"message", "m40"}}).status, 200);
  ASSERT_TRUE(ended("long"));
  const json messages = h.server.requests_to(kChat).at(0).json_body()["messages"];
  // With the posted m40 there are 41 rows, m0 to m40. The newest 30 are m11 to m40, and the system
  // prompt in front makes 31 messages.
  ASSERT_EQ(messages.size(), 31u);
  EXPECT_EQ(messages[1]["content"], "m11");
  EXPECT_EQ(messages[30]["content"], "m40");
}

}  // namespace
}  // namespace varnel::testing
