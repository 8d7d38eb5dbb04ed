// The model client's one call against the fake server: routes, fallback, budget, errors,
// cancellation and token accounting.
#include <gtest/gtest.h>

#include <thread>

#include "llm/client.hpp"
#include "llm/key_pool.hpp"
#include "llm/senders.hpp"
#include "llm/wire.hpp"
#include "llm_fixture.hpp"
#include "model_calls.hpp"
#include "protocol/conversation.hpp"
#include "support/request_body.hpp"

namespace varnel::testing {
namespace {

// Sends conversations and single prompts through the model client, then checks both what comes
// back and what the fake server received. A test adds pool keys or signs in, scripts a reply under
// a path, makes the call, and reads the recorded requests and the tokens charged to a key. The
// preferred id picks the route: none leaves the choice to the client, -1 and -2 pin the hosted
// paths /llm/text and /llm/pro, and 77 or an id from add_key names a pool key. Two groups need no
// server: they hand reply documents and failures straight to the functions that interpret them.
const std::string kBudgetExhausted = "AWAITING_FOLLOWUP: transient request budget exhausted";

json convo() {
  return json::array({{{"role", "system"}, {"content", "be brief"}}, {{"role", "user"}, {"content", "hi"}}});
}
json tools() {
  return json::array({{{"type", "function"},
                       {"function", {{"name", "read_file"}, {"description", "d"}, {"parameters", json::object()}}}}});
}

class Senders : public LlmTest {};

TEST_F(Senders, ToolRequestReturnsTheWholeReplyAndCountsItsTokens) {
  // The slashes and blanks after the base URL must be stripped before the route is appended, or
  // the request would miss the path scripted below.
  auto k = add_key("main", server.key_base() + "//  ", "m-1", "sk-a");
  json calls =
      json::array({{{"id", "c1"}, {"type", "function"}, {"function", {{"name", "read_file"}, {"arguments", "{}"}}}}});
  // The usage given here has no total, so the 150 charged to the key is 120 prompt tokens plus 30
  // completion tokens.
  server.script("/v1/chat/completions",
                json_reply(chat_reply("", calls, {{"prompt_tokens", 120}, {"completion_tokens", 30}})));
  auto r = ask_whole(std::nullopt, client, convo(), tools());
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->tool_calls.size(), 1u);
  EXPECT_EQ(r->tool_calls[0].id, "c1");
  EXPECT_EQ(tokens_of(k), 150);
  auto req = server.requests().at(0);
  EXPECT_EQ(req.header("Authorization"), "Bearer sk-a");
  // Members in ascending order on the wire; no tool_choice without a forced tool.
  EXPECT_EQ(req.body.substr(0, 17), R"({"max_tokens":819)");
  auto body = req.json_body();
  EXPECT_EQ(body["model"], "m-1");
  EXPECT_EQ(body["stream"], false);
  EXPECT_EQ(body["tools"], tools());
  EXPECT_FALSE(body.contains("tool_choice"));
}

// A loop's conversation goes out as the plain serialisation of its JSON form: on a key
// without vision (its images left out), on one with vision, with and without tools, and
// on the hosted route.
TEST_F(Senders, AConversationIsSentAsItsJsonFormIs) {
  // The arguments are JSON inside a string, so their quotes are escaped a second time when the
  // whole body is serialised.
  const json call = {
      {"id", "c1"}, {"type", "function"}, {"function", {{"name", "read_file"}, {"arguments", "{\"p\":1}"}}}};
  // Each message strains the serialiser differently: a content made of parts with an image, a null
  // content beside calls, a member the message type does not name ("extra"), and a text with a
  // non-ASCII letter, a line feed and quotes.
  const json list = json::array(
      {{{"role", "system"}, {"content", "be brief"}},
       {{"role", "user"},
        {"content", json::array({{{"type", "text"}, {"text", "look"}},
                                 {{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64,AA"}}}}})}},
       {{"role", "assistant"}, {"content", nullptr}, {"tool_calls", json::array({call})}, {"extra", 1.5}},
       {{"role", "tool"}, {"tool_call_id", "c1"}, {"name", "read_file"}, {"content", "ok \u00e9\n\"q\""}}});
  const auto plain = add_key("plain", server.key_base(), "m-1", "sk-a", "chat");
  const auto seeing = add_key("seeing", server.key_base(), "m-2", "sk-b", "vision");
  sign_in();
  server.always("/v1/chat/completions", json_reply(chat_reply("ok")));
  server.always("/llm/pro", json_reply(chat_reply("ok")));
  struct Case {
    const char* name;
    std::optional<std::int64_t> preferred;
    json tools;
  };
  for (const Case& c : {Case{"no vision", plain, tools()}, Case{"vision", seeing, tools()},
                        Case{"no tools", plain, json(nullptr)}, Case{"hosted", -2, tools()}}) {
    const bool hosted = c.preferred == -2;
    // The expected body is built from the raw JSON, without the conversation type. Images stay for
    // the hosted route and the vision key, and the hosted body names no model because the service
    // picks one.
    const std::string from_json =
        request_body(messages_for_key(list, hosted || c.preferred == seeing), c.tools,
                     hosted ? std::nullopt : std::optional<std::string>(c.preferred == seeing ? "m-2" : "m-1"), false);
    auto conversation = protocol::Conversation::from_json(list).value();
    // Null tools give an empty result here, which becomes a null pointer in the call below. That
    // is how a call offers no tools at all.
    const auto offered = llm::ToolsText::offered(c.tools);
    for (int round = 0; round < 2; ++round) {  // the second from the messages' kept texts
      ASSERT_TRUE(llm::ask_model(client, conversation, offered ? &*offered : nullptr, llm::WholeReply{},
                                 {.preferred = c.preferred}))
          << c.name;
      // Whole bodies are compared as text, so a changed member order, number format or escape
      // fails even where the parsed JSON would be equal.
      EXPECT_EQ(server.requests().back().body, from_json) << c.name << " " << round;
    }
  }
}

// One call may spend three requests over its candidates. When the candidates run out together with
// the budget, the last key's own error is returned; when a candidate is still left, the budget
// text takes its place.
TEST_F(Senders, KeysFailInTurnUntilTheBudgetEnds) {
  // The last argument ranks the keys, lower first, so k0, k1 and k2 are tried in that order.
  for (int i = 0; i < 3; ++i) add_key("k" + std::to_string(i), server.key_base(), "m", "sk", "chat", i);
  server.always("/v1/chat/completions", error_status(500, std::string(1000, 'x')));
  auto r = ask_whole(std::nullopt, client, convo(), nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(server.requests().size(), 3u);
  EXPECT_TRUE(r.error().message.starts_with("LLM API error 500 via k2 model=m POST " + server.key_base() +
                                            "/chat/completions: "))
      << r.error().message;
  // The error quotes 400 characters of the 1000 the server sent. The ": " in front pins the
  // length: a longer quote would put an x there.
  EXPECT_TRUE(r.error().message.ends_with(": " + std::string(400, 'x')));
  EXPECT_FALSE(server.requests()[0].json_body().contains("tools"));

  // Signed in: the hosted failure spends one request, so the third key is never tried.
  sign_in();
  server.script("/llm/text", error_status(503, "down"));
  auto r2 = ask_whole(std::nullopt, client, convo(), nullptr);
  // Hosted, k0 and k1 use up the three requests while k2 is still waiting, so the error is the
  // budget text and not k1's status 500.
  EXPECT_EQ(r2.error().message, kBudgetExhausted);
  EXPECT_EQ(server.requests().size(), 6u);
  // Index 3 is the first request after the three of the earlier call, which shows the hosted route
  // goes before the pool.
  EXPECT_EQ(server.requests()[3].path, "/llm/text");
}

TEST_F(Senders, HostedRoutePinnedAndAutomatic) {
  add_key("k", server.key_base(), "m");
  server.always("/v1/chat/completions", json_reply(chat_reply("from key")));
  // Pinned without sign-in: nothing is sent.
  auto r = ask_whole(-2, client, convo(), nullptr);
  EXPECT_EQ(r.error().message, "VR Cloud not logged in");
  EXPECT_TRUE(server.requests().empty());

  // The blanks around the token must not reach the wire; the Authorization header checked below
  // carries "tok-9" alone.
  sign_in("  tok-9 ");
  server.script("/llm/pro", error_status(502, "bad"));
  // A pinned hosted route has no fallback. The pool key would have answered, yet the 502 is
  // returned after a single request.
  r = ask_whole(-2, client, convo(), nullptr);
  EXPECT_EQ(r.error().message,
            "VR Free LLM 502 Bad Gateway via VR Default POST " + server.base_url() + "/llm/pro: bad");
  ASSERT_EQ(server.requests().size(), 1u);
  auto hosted = server.requests()[0];
  EXPECT_EQ(hosted.header("Authorization"), "Bearer tok-9");
  EXPECT_FALSE(hosted.json_body().contains("model"));
  EXPECT_EQ(hosted.headers[0].first, "Host");

  // Automatic: a hosted failure falls back to the key pool; the hosted reply is not counted.
  server.script("/llm/text", json_reply(chat_reply("hosted")));
  auto ok = ask_prompt(client, "s", "u", "text", 5, std::nullopt);
  EXPECT_EQ(ok.value(), "hosted");
  // The purpose argument chooses the hosted path, here /llm/compress, and with no preferred id its
  // failure moves on to the pool key.
  server.script("/llm/compress", error_status(500, "no"));
  EXPECT_EQ(ask_prompt(client, "s", "u", "compress", 5, std::nullopt).value(), "from key");
  // A well-formed reply with no choices is not a failure for a single prompt: the call succeeds
  // with the text "No response".
  server.script("/llm/text", json_reply({{"x", 1}}, 200));
  EXPECT_EQ(ask_prompt(client, "s", "u", "text", 5, -1).value(), "No response");
}

TEST_F(Senders, DecodeFailuresMoveToTheNextKey) {
  auto a = add_key("a", server.base_url() + "/a", "m", "sk", "chat", 0);
  auto b = add_key("b", server.base_url() + "/b", "m", "sk", "chat", 1);
  // Status 200 with an empty body. The status alone does not make a success: a body that cannot be
  // decoded counts as this key's failure and the next key is asked.
  server.script("/a/chat/completions", error_status(200, ""));
  server.script("/b/chat/completions", json_reply(chat_reply("ok", nullptr, {{"total_tokens", 7}})));
  auto r = ask_whole(std::nullopt, client, convo(), nullptr);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(tokens_of(b), 1 + 7);
  EXPECT_EQ(tokens_of(a), 0);  // only the serving key is charged

  // Valid JSON followed by other text is refused as a whole; the leading object is not taken as
  // the reply.
  server.script("/a/chat/completions", error_status(200, "{\"a\":1} trailing"));
  server.script("/b/chat/completions", error_status(200, ""));
  // Both keys fail, each in its own way, and the text returned is that of b, the last one tried.
  EXPECT_EQ(ask_prompt(client, "s", "u", "text", 5, std::nullopt).error().message,
            "error decoding response body: empty response");
  server.script("/b/chat/completions", error_status(200, "{\"a\":1} trailing"));
  // Pinned to b, so no other key can hide the decode error. The reported length is that of the
  // body: 7 characters of JSON, a blank and 8 of "trailing" make 16.
  auto bad = ask_whole(b, client, convo(), nullptr);
  EXPECT_TRUE(bad.error().message.starts_with("error decoding response body: ")) << bad.error().message;
  EXPECT_TRUE(bad.error().message.ends_with("(body_len=16)")) << bad.error().message;

  // A reply without a text: "No response", and the fixed estimate of 50 tokens is charged.
  server.script("/a/chat/completions", json_reply({{"choices", json::array({{{"message", {{"content", nullptr}}}}})}}));
  EXPECT_EQ(ask_prompt(client, "s", "u", "text", 5, a).value(), "No response");
  // Key a had been charged nothing by its failures above, so the whole 50 comes from this one
  // reply.
  EXPECT_EQ(tokens_of(a), 50);
}

TEST_F(Senders, SinglePromptTimeOutsAndTexts) {
  add_key("slow", server.key_base(), "m");
  server.script("/v1/chat/completions", stall_headers());
  // A limit of 0 seconds means the call ends at once, not that it may wait for ever.
  auto r = ask_prompt(client, "s", "u", "text", 0, std::nullopt);
  EXPECT_EQ(r.error().message,
            "LLM request timed out after 0 seconds via slow model=m POST " + server.key_base() + "/chat/completions.");
  EXPECT_EQ(r.error().kind, FailureKind::TimedOut);
  // The request had already reached the server when the wait ended, so its body can still be
  // checked.
  auto body = server.requests().at(0).json_body();
  EXPECT_EQ(body["messages"],
            json::array({{{"role", "system"}, {"content", "s"}}, {{"role", "user"}, {"content", "u"}}}));
  EXPECT_FALSE(body.contains("tools"));
  // An id that is not in the pool fails the call with its own text; the client does not quietly
  // choose the "slow" key instead.
  auto unknown = ask_prompt(client, "s", "u", "text", 5, 77);
  EXPECT_EQ(unknown.error().message, "Key id 77 not found in Key Pool.");
  EXPECT_EQ(unknown.error().kind, FailureKind::Failed);

  // Frees the reply still held back from the first call before another stalled one is scripted.
  server.release_stalls();
  sign_in();
  server.script("/llm/text", stall_headers());
  // Pinned to the hosted route, so its time-out is the result even though a pool key exists.
  auto hosted = ask_prompt(client, "s", "u", "text", 0, -1);
  EXPECT_EQ(hosted.error().message, "VR hosted LLM timed out after 0 seconds");
  EXPECT_EQ(hosted.error().kind, FailureKind::TimedOut);
}

TEST_F(Senders, CancelledMissionStopsBeforeSending) {
  add_key("k", server.key_base(), "m");
  platform::CancelToken tok;
  tok.cancel();
  // The first two calls below take no token argument and can see the cancel only through this
  // guard. It is declared after the token, so it is destroyed first and never outlives what it
  // refers to.
  platform::CurrentTokenGuard guard(tok);
  const Failure failures[] = {ask_whole(std::nullopt, client, convo(), nullptr).error(),
                              ask_prompt(client, "s", "u", "text", 5, std::nullopt).error(),
                              ask_streamed(std::nullopt, client, convo(), nullptr, to("t1"), tok).error()};
  for (const auto& f : failures) {
    EXPECT_EQ(f.message, "CANCELLED");
    EXPECT_EQ(f.kind, FailureKind::Cancelled);
  }
  // The token is checked before the first send, so a call cancelled beforehand costs no request on
  // either the plain or the streamed path.
  EXPECT_TRUE(server.requests().empty());
}

// A plain reply as a loop reads it: the message as it came (what the type does not name
// too), its text only when the content is one, and one call per element of its list.
TEST(PlainReply, TakesTheMessageAsItCameAndOneCallPerElement) {
  // The second call has a number for its name and its id, and the third element is not an object.
  // Neither may be skipped or throw, as the list must keep one call per element.
  const json message =
      json::parse(R"({"content":"look","reasoning_content":"r","role":"assistant","tool_calls":[)"
                  R"({"function":{"arguments":"{\"p\":1}","name":"read_file"},"id":"c1","type":"function"},)"
                  R"({"function":{"name":3},"id":7},"odd"]})");
  json doc = {{"choices", json::array({{{"message", message}, {"finish_reason", "tool_calls"}}})},
              {"usage", {{"prompt_tokens", 3}, {"completion_tokens", 4}, {"total_tokens", 7}}}};
  auto r = llm::plain_reply(doc);
  ASSERT_TRUE(r.message);
  // Comparing the dumps shows that nothing was lost or normalised, including reasoning_content and
  // the malformed list elements.
  EXPECT_EQ(r.message->to_json().dump(), message.dump());
  EXPECT_EQ(r.text, "look");
  EXPECT_TRUE(r.tool_calls_listed);
  ASSERT_EQ(r.tool_calls.size(), 3u);
  EXPECT_EQ(r.tool_calls[0].id, "c1");
  EXPECT_EQ(r.tool_calls[0].name, "read_file");
  EXPECT_EQ(r.tool_calls[0].arguments, R"({"p":1})");
  // A member of the wrong type reads as missing: the id 7 becomes an empty text, and absent
  // arguments become an empty object.
  EXPECT_EQ(r.tool_calls[1].id, "");
  EXPECT_EQ(r.tool_calls[1].arguments, "{}");
  EXPECT_EQ(r.tool_calls[2].name, "");
  EXPECT_EQ(r.finish_reason, "tool_calls");
  EXPECT_EQ(r.usage.total_tokens, 7);

  // The two flags are separate facts. An empty tool_calls array counts as listed, a null one does
  // not, and a message that is a bare string counts as no message.
  struct Case {
    json doc;
    bool message, listed;
    std::string text;
  } cases[] = {
      {json::object(), false, false, ""},
      {{{"choices", json::array()}}, false, false, ""},
      {{{"choices", json::array({{{"message", "hi"}}})}}, false, false, ""},
      {{{"choices", json::array({{{"message", {{"content", 5}}}}})}}, true, false, ""},
      {{{"choices", json::array({{{"message", {{"content", "t"}, {"tool_calls", json::array()}}}}})}}, true, true, "t"},
      {{{"choices", json::array({{{"message", {{"content", "t"}, {"tool_calls", nullptr}}}}})}}, true, false, "t"},
  };
  for (auto& c : cases) {
    // Taken before the call, which gets the document as a modifiable object, so a failure prints
    // the input as it was.
    const std::string shown = c.doc.dump();
    auto got = llm::plain_reply(c.doc);
    EXPECT_EQ(got.message.has_value(), c.message) << shown;
    EXPECT_EQ(got.tool_calls_listed, c.listed) << shown;
    EXPECT_EQ(got.text, c.text) << shown;
    EXPECT_TRUE(got.tool_calls.empty()) << shown;
  }
}

// The chat turn's sink: its one key even when signed in (no hosted route, no pool key),
// a stream read whole whose pieces are handed on once it is in; a refusal ends the call
// with no other route tried.
TEST_F(Senders, TheChatTurnsSinkTakesItsOneKeyAndHandsOnItsPiecesAfter) {
  add_key("pool", server.key_base(), "m-0");
  sign_in();
  const llm::ResolvedKey key{"sk-c", "m-c", server.base_url() + "/c", std::nullopt};
  std::vector<std::string> pieces;
  std::size_t requests_at_first_piece = 0;
  // The callback holds references to the locals above, so they must outlive the sink. At the first
  // piece it notes how many requests the server has seen.
  const llm::ChatReplyPieces sink{key, [&](std::string_view p) {
                                    if (pieces.empty()) requests_at_first_piece = server.requests().size();
                                    pieces.emplace_back(p);
                                  }};
  server.script("/c/chat/completions", sse({text_delta("a"), text_delta("b"), finish("stop"), done()}));
  auto conversation = as_conversation(convo());
  const platform::CancelToken token;
  auto r = llm::ask_model(client, conversation, nullptr, sink, {.cancel = &token});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->text, "ab");
  EXPECT_EQ(pieces, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(requests_at_first_piece, 1u);
  // One request in total: neither the hosted route, though signed in, nor the pool key was asked.
  ASSERT_EQ(server.requests().size(), 1u);
  const auto sent = server.requests()[0];
  EXPECT_EQ(sent.path, "/c/chat/completions");
  EXPECT_EQ(sent.header("Authorization"), "Bearer sk-c");
  EXPECT_EQ(sent.body, request_body(convo(), nullptr, "m-c", true));

  server.script("/c/chat/completions", error_status(500, "no"));
  auto refused = llm::ask_model(client, conversation, nullptr, sink, {.cancel = &token});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "LLM API error 500 via chat model=m-c POST " + server.base_url() + "/c/chat/completions: no");
  // One request from each of the two calls. The refusal was not retried and no other route was
  // tried.
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(Senders, NoKeyText) {
  // With no pool key and no sign-in there is no route left, so the call ends with advice on
  // configuration before anything is sent.
  auto r = ask_whole(std::nullopt, client, convo(), nullptr);
  EXPECT_TRUE(r.error().message.starts_with("LLM API Key not configured. ")) << r.error().message;
  EXPECT_TRUE(r.error().message.ends_with(
      "Each chat key needs its own base URL and model — they are not inherited from another key."));
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace varnel::testing

namespace varnel::testing {
namespace {

// A model call's error that reads as a cancel (a server's or a client library's text) is
// a cancel whatever kind it came with; any other keeps its kind and its text unchanged.
TEST(ModelErrors, ACancelArrivingAsTextGetsTheCancelledKind) {
  // The wording decides, not the mere presence of a word: "HTTP 500: stopped working" stays
  // Failed, while "Stopped." alone, or a text that begins with blanks and "cancelled", becomes a
  // cancel.
  struct Case {
    Failure in;
    FailureKind want;
  } cases[] = {
      {Failure{"Stopped."}, FailureKind::Cancelled},
      {Failure{"  cancelled by the server"}, FailureKind::Cancelled},
      {Failure{FailureKind::TimedOut, "task cancelled while waiting"}, FailureKind::Cancelled},
      {Failure{"HTTP 500: stopped working"}, FailureKind::Failed},
      {Failure{FailureKind::TimedOut, "stream idle for 120s"}, FailureKind::TimedOut},
      {Failure{FailureKind::Cancelled, "anything"}, FailureKind::Cancelled},
  };
  for (const auto& c : cases) {
    const Failure out = llm::failure_of_error(c.in);
    EXPECT_EQ(out.kind, c.want) << c.in.message;
    // Only the kind may change. The text comes back exactly as given, leading blanks included.
    EXPECT_EQ(out.message, c.in.message);
  }
}

}  // namespace
}  // namespace varnel::testing
