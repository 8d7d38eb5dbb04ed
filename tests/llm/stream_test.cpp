// Tool-call assembly, the server-sent-event parser and the reply reader's limits, on
// scripted bodies and against the fake server.
#include <gtest/gtest.h>

#include <deque>
#include <thread>

#include "llm/client.hpp"
#include "llm/senders.hpp"
#include "protocol/conversation.hpp"
#include "llm/stream_reader.hpp"
#include "llm/tool_calls.hpp"
#include "llm_fixture.hpp"
#include "model_calls.hpp"

namespace varnel::testing {
namespace {

using namespace std::chrono_literals;
using platform::BodyPiece;

// Checks how a streamed reply is put together, from single tool-call pieces up to whole calls
// against the fake server. The lowest tests merge deltas or feed text to the parser directly; the
// middle ones give the reply reader a scripted body, so that broken pieces, idle time and the
// deadline can be set exactly. The last group sends real requests and covers fallback,
// cancellation, cut bodies and the size and depth bounds. Across these layers the same rules are
// tested: pieces are joined in order, missing usage is filled from the number of pieces, and an
// incomplete body is not a reply.
json delta(const json& index, const json& id, const json& name, const json& args) {
  json d = json::object();
  if (!index.is_null()) d["index"] = index;
  if (!id.is_null()) d["id"] = id;
  json fn = json::object();
  if (!name.is_null()) fn["name"] = name;
  if (!args.is_null()) fn["arguments"] = args;
  d["function"] = fn;
  return d;
}

// Merges the deltas in arrival order and then finishes the list. The order matters, since a delta
// without an index continues whatever call came before it.
json assemble(const std::vector<json>& deltas) {
  json calls = json::array();
  for (const auto& d : deltas) llm::merge_tool_call_delta(calls, d);
  return llm::finish_tool_calls(std::move(calls));
}

TEST(ToolCalls, AssemblyCases) {
  struct Case {
    const char* what;
    std::vector<json> deltas;
    std::vector<std::pair<std::string, std::string>> want;  // (name, arguments)
  };
  // Stands for a member left out: the delta builder omits a null rather than sending it.
  const json none = nullptr;
  // A name piece that starts with the name so far replaces it, any other is appended: "read",
  // "read_fi", "read_file" ends as "read_file", and "read_" plus "file" gives the same. Testing
  // for containment instead would lose the second "_" of "multi_edit_file". Finishing drops
  // entries with a blank name, such as the two that index 2 leaves before it, and turns blank
  // arguments into "{}".
  std::vector<Case> cases = {
      {"pieces in order",
       {delta(0, "c1", "read_file", "{\"pa"), delta(0, none, none, "th\":"), delta(0, none, none, "1}")},
       {{"read_file", "{\"path\":1}"}}},
      {"two calls interleaved",
       {delta(0, "a", "x", "1"), delta(1, "b", "y", "2"), delta(0, none, none, "3"), delta(1, none, none, "4")},
       {{"x", "13"}, {"y", "24"}}},
      {"skipped positions dropped", {delta(2, "c", "z", "{}")}, {{"z", "{}"}}},
      {"repeated whole name",
       {delta(0, none, "read_file", none), delta(0, none, "read_file", "{}")},
       {{"read_file", "{}"}}},
      {"growing name",
       {delta(0, none, "read", none), delta(0, none, "read_fi", none), delta(0, none, "read_file", none)},
       {{"read_file", "{}"}}},
      {"fragments", {delta(0, none, "read_", none), delta(0, none, "file", none)}, {{"read_file", "{}"}}},
      {"a piece the name already contains is still appended",
       {delta(0, none, "multi", none), delta(0, none, "_", none), delta(0, none, "edit", none),
        delta(0, none, "_", none), delta(0, none, "file", none)},
       {{"multi_edit_file", "{}"}}},
      {"a resent name grown past the name so far replaces it",
       {delta(0, none, "get", none), delta(0, none, "t", none), delta(0, none, "gett", none)},
       {{"gett", "{}"}}},
      {"no index: new id starts a call",
       {delta(none, "a", "x", none), delta(none, "b", "y", none), delta(none, none, none, "9")},
       {{"x", "{}"}, {"y", "9"}}},
      {"blank arguments and blank name", {delta(0, none, "x", "  "), delta(1, none, "  ", "{}")}, {{"x", "{}"}}},
      {"bad json arguments kept", {delta(0, none, "x", "{oops")}, {{"x", "{oops"}}},
      {"negative, fractional or text index counts as absent",
       {delta(-1, none, "x", none), delta(1.5, none, none, "a"), delta("0", none, none, "b")},
       {{"x", "ab"}}},
      {"absurd index ignored", {delta(0, none, "x", none), delta(100000000, "evil", "y", "{}")}, {{"x", "{}"}}},
  };
  for (const auto& c : cases) {
    json got = assemble(c.deltas);
    // The sizes have to match before the loop below may index both lists.
    ASSERT_EQ(got.size(), c.want.size()) << c.what << ": " << got.dump();
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(got[i]["function"]["name"], c.want[i].first) << c.what;
      EXPECT_EQ(got[i]["function"]["arguments"], c.want[i].second) << c.what;
      // No delta here carries a type, so "function" is filled in during assembly.
      EXPECT_EQ(got[i]["type"], "function") << c.what;
    }
  }
  // The list never grows past the bound, whatever the server sends.
  json calls = json::array();
  // An index of 2^30 has to be ignored. Filling the list up to that position would let one short
  // delta claim a huge amount of memory.
  llm::merge_tool_call_delta(calls, delta(1u << 30, none, "x", none));
  EXPECT_TRUE(calls.empty());
  // A later non-empty id replaces, an empty one does not.
  calls = json::array();
  llm::merge_tool_call_delta(calls, delta(0, "a", "x", none));
  // Servers may repeat the id as an empty text in later pieces; taking it would wipe the id that
  // the tool's answer has to refer to.
  llm::merge_tool_call_delta(calls, delta(0, "", none, none));
  EXPECT_EQ(calls[0]["id"], "a");
  llm::merge_tool_call_delta(calls, delta(0, "b", none, none));
  EXPECT_EQ(calls[0]["id"], "b");
}

TEST(SseParser, LinesAndPayloads) {
  std::vector<std::string> tokens;
  llm::SseReplyParser p([&](std::string_view t) { tokens.emplace_back(t); });
  // Lines that carry no usable chunk (the comment, the event name, the text that is not JSON) are
  // passed over. [DONE] does not stop the reading either, as the chunks after it are still taken.
  std::string stream =
      ": comment\n"
      "event: message\n"
      "data:{\"choices\":[{\"delta\":{\"content\":\"nospace\"}}]}\n"
      "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\r\n"
      "data: [DONE]\n"
      "data: not json\n"
      "data: {\"choices\":[{\"delta\":{\"content\":\"\"},\"finish_reason\":\"stop\"}]}\n"
      "data: {\"choices\":[{\"delta\":{\"content\":\"\xE4\xBD\xA0\"}}]}\n"
      "data: {\"usage\":{\"prompt_tokens\":5,\"completion_tokens\":-1}}\n"
      "data: {\"choices\":[{\"delta\":{\"content\":\"unterminated\"}}]}";
  // Byte by byte, so a character and every line are split across pieces.
  for (char ch : stream) p.feed(std::string_view(&ch, 1));
  // "data:" without the space is the same field.
  EXPECT_EQ(tokens, (std::vector<std::string>{"nospace", "a", "", "你"}));
  // The end holds because a finish reason and [DONE] were both seen. The last line never got its
  // line feed, so its text is missing from the tokens above and from the content below.
  EXPECT_TRUE(p.end());
  json doc = llm::reply_document(p.finish());
  EXPECT_EQ(doc["choices"][0]["message"]["content"], "nospacea你");
  EXPECT_EQ(doc["choices"][0]["finish_reason"], "stop");
  EXPECT_FALSE(doc["choices"][0]["message"].contains("tool_calls"));
  EXPECT_EQ(doc["usage"]["prompt_tokens"], 5);
  EXPECT_EQ(doc["usage"]["completion_tokens"], 4);  // none usable: the piece count
  // The negative count is unusable, so the four pieces stand in for it, the empty one included: 5
  // + 4 = 9.
  EXPECT_EQ(doc["usage"]["total_tokens"], 9);
}

// Long arguments sent in one piece arrive as sent, whatever their place in the line: the
// last call's, the one before it, one that continues a call, beside a text and the ids
// and names of the same line; the line fed in pieces or whole.
TEST(SseParser, LongArgumentsInOnePieceArriveWhole) {
  // A little over a mebibyte of text with escaped quotes, an escaped line feed and a two-byte
  // letter, so unescaping is needed all the way through and not just at the ends.
  std::string big;
  while (big.size() < (std::size_t{1} << 20) + 7) big += "{\"line\":\"q\\\"é\\n\"}";
  // Each text differs from the others at its start or its end, so arguments stored under the wrong
  // call would be noticed.
  const std::string other = big + "x", more = "tail" + big;
  const json calls = json::array({delta(0, "a", "write_file", big), delta(1, "b", "edit_file", other)});
  // Three lines: a text with two calls, a continuation of call 1 alone, and a third call together
  // with the finish reason.
  const std::string body =
      "data: " + json{{"choices", {{{"delta", {{"content", "on it"}, {"tool_calls", calls}}}}}}}.dump() + "\n" +
      "data: " + json{{"choices", {{{"delta", {{"tool_calls", {delta(1, nullptr, nullptr, more)}}}}}}}}.dump() + "\n" +
      "data: " +
      json{{"choices", {{{"delta", {{"tool_calls", {delta(2, "c", "ls", big)}}}}, {"finish_reason", "tool_calls"}}}}}
          .dump() +
      "\n";
  // First everything in one feed, then 64 KiB at a time, where each line is spread over many feeds
  // and has to be buffered.
  for (std::size_t piece : {body.size(), std::size_t{65536}}) {
    llm::SseReplyParser p([](std::string_view) {});
    for (std::size_t at = 0; at < body.size(); at += piece) p.feed(std::string_view(body).substr(at, piece));
    ASSERT_TRUE(p.end());
    protocol::LlmReply r = p.finish();
    EXPECT_EQ(r.text, "on it");
    ASSERT_EQ(r.tool_calls.size(), 3u);
    EXPECT_EQ(r.tool_calls[0].id, "a");
    EXPECT_EQ(r.tool_calls[0].name, "write_file");
    // Compared inside EXPECT_TRUE so that a failure does not print megabytes of arguments.
    EXPECT_TRUE(r.tool_calls[0].arguments == big);
    EXPECT_EQ(r.tool_calls[1].id, "b");
    EXPECT_EQ(r.tool_calls[1].name, "edit_file");
    // The second line had no id and no name. Its arguments join call 1 by index, and the id and
    // name set earlier remain.
    EXPECT_TRUE(r.tool_calls[1].arguments == other + more);
    EXPECT_EQ(r.tool_calls[2].id, "c");
    EXPECT_EQ(r.tool_calls[2].name, "ls");
    EXPECT_TRUE(r.tool_calls[2].arguments == big);
  }
}

// The reply as the loop reads it: calls finished in order, their wire type kept, usage
// with the same fallbacks as the document.
TEST(SseParser, TypedReply) {
  llm::SseReplyParser p([](std::string_view) {});
  // Call 0 is spread over both lines. Call 1 has a blank name, and call 2 comes without arguments.
  p.feed(
      "data: {\"choices\":[{\"delta\":{\"content\":\"Look\",\"tool_calls\":[{\"index\":0,\"id\":\"a\","
      "\"type\":\"custom\",\"function\":{\"name\":\"read_file\",\"arguments\":\"{\\\"path\\\":\"}}]}}]}\n"
      "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"function\":{\"arguments\":\"1}\"}},"
      "{\"index\":1,\"function\":{\"name\":\"  \"}},{\"index\":2,\"id\":\"c\",\"function\":{\"name\":\"ls\"}}]},"
      "\"finish_reason\":\"tool_calls\"}],\"usage\":{\"prompt_tokens\":7}}\n");
  ASSERT_TRUE(p.end());
  protocol::LlmReply r = p.finish();
  EXPECT_EQ(r.text, "Look");
  EXPECT_EQ(r.finish_reason, "tool_calls");
  ASSERT_EQ(r.tool_calls.size(), 2u);  // the nameless call is dropped
  EXPECT_EQ(r.tool_calls[0].id, "a");
  EXPECT_EQ(r.tool_calls[0].type, "custom");
  EXPECT_EQ(r.tool_calls[0].name, "read_file");
  EXPECT_EQ(r.tool_calls[0].arguments, "{\"path\":1}");
  // The call sent with index 2 is now element 1, because dropping the nameless one closes the gap.
  // Positions in the reply are not the indexes on the wire.
  EXPECT_EQ(r.tool_calls[1].name, "ls");
  EXPECT_EQ(r.tool_calls[1].arguments, "{}");
  // Asked after finishing, the count is that of the calls kept, not of the three positions the
  // stream used.
  EXPECT_EQ(p.tool_call_count(), 2u);
  EXPECT_EQ(r.usage.prompt_tokens, 7);
  EXPECT_EQ(r.usage.completion_tokens, 1);  // none sent: the piece count
  // The 7 prompt tokens sent plus the single text piece counted as completion.
  EXPECT_EQ(r.usage.total_tokens, 8);
  EXPECT_EQ(r.usage.cost, 0);
  // The history form of the calls takes the texts over.
  json calls = llm::tool_calls_json(std::move(r.tool_calls));
  EXPECT_EQ(
      calls[0],
      json({{"id", "a"}, {"type", "custom"}, {"function", {{"name", "read_file"}, {"arguments", "{\"path\":1}"}}}}));
  EXPECT_TRUE(r.tool_calls.empty());
}

// A body scripted piece by piece.
class ScriptedBody : public platform::BodyStream {
 public:
  // The gap is waited before every piece, which lets a test place the arrival of a piece on either
  // side of a time limit.
  explicit ScriptedBody(std::deque<BodyPiece> p, std::chrono::milliseconds gap = {})
      : pieces_(std::move(p)), gap_(gap) {}
  // Once the script is used up, each further call reports the end of the body. The token is
  // ignored, so cancellation cannot be tested with this class.
  BodyPiece next(std::chrono::milliseconds limit, const platform::CancelToken&) override {
    std::this_thread::sleep_for(gap_);
    if (pieces_.empty()) return {BodyPiece::End, {}, {}};
    auto p = pieces_.front();
    pieces_.pop_front();
    // A real stream reports a time-out only after the limit has passed, so the wait is reproduced
    // here as well.
    if (p.kind == BodyPiece::Timeout) std::this_thread::sleep_for(limit);
    return p;
  }

 private:
  std::deque<BodyPiece> pieces_;
  std::chrono::milliseconds gap_;
};

BodyPiece data(std::string s) { return {BodyPiece::Data, std::move(s), {}}; }
BodyPiece broken() { return {BodyPiece::Error, {}, "error decoding response body"}; }
// The text is put into the JSON unescaped, so it must hold no quotes, backslashes or control
// characters.
std::string text_line(const std::string& t) {
  return "data: {\"choices\":[{\"delta\":{\"content\":\"" + t + "\"}}]}\n";
}
// A chunk that carries no text, only the finish reason that makes a scripted reply complete.
const std::string kStop = "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\n";

class Reader : public LlmTest {};

TEST_F(Reader, BrokenChunksEndTheCallOnlyWhenEightInARow) {
  // Fourteen broken pieces in all, but never eight in a row. The good piece between the two runs
  // must set the count back to zero.
  std::deque<BodyPiece> ps;
  for (int i = 0; i < 7; ++i) ps.push_back(broken());
  ps.push_back(data(text_line("ok")));
  for (int i = 0; i < 7; ++i) ps.push_back(broken());
  ps.push_back(data(kStop));
  ScriptedBody seven(ps);
  // No key id is given in this call, so no pool key is there to be charged.
  auto r = llm::read_streamed_reply(seven, client, to("t1"), platform::CancelToken(), std::nullopt);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(llm::reply_document(*r)["choices"][0]["message"]["content"], "ok");

  // Swapping the final line for one more broken piece makes the second run eight long, and the
  // call fails although "ok" was already received.
  ps.pop_back();
  ps.push_back(broken());
  ScriptedBody eight(ps);
  auto bad = llm::read_streamed_reply(eight, client, to("t1"), platform::CancelToken(), std::nullopt);
  EXPECT_EQ(bad.error().message, "LLM stream chunk error (8 consecutive): error decoding response body");
}

TEST_F(Reader, IdleAndWallClockLimits) {
  settings->timeouts.stream_idle = 50ms;
  // One text arrives first and then silence. The idle limit applies to the wait for each piece, so
  // text already received does not turn the time-out into a success.
  ScriptedBody idle({data(text_line("a")), {BodyPiece::Timeout, {}, {}}});
  auto idled = llm::read_streamed_reply(idle, client, to("t1"), platform::CancelToken(), std::nullopt);
  // The limit is shown in whole seconds, so 50 ms reads as 0s.
  EXPECT_EQ(idled.error().message, "LLM stream timeout: no response for 0s. The model may be overloaded.");
  EXPECT_EQ(idled.error().kind, FailureKind::TimedOut);

  // Past the wall clock: a partial reply is a success, no text at all is an error.
  settings->timeouts.stream_wall_clock = 0ms;
  auto before = events().size();
  // A tool call with no text. Past the deadline this does not count as a partial reply, as its
  // arguments may still be incomplete.
  std::string calls_only =
      "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"function\":{\"name\":\"x\"}}]}}]}\n";
  ScriptedBody none({data(calls_only), data(calls_only)});
  EXPECT_TRUE(llm::read_streamed_reply(none, client, to("t1"), platform::CancelToken(), std::nullopt)
                  .error()
                  .message.starts_with("LLM stream deadline: 5 minutes elapsed with no content generated."));
  EXPECT_EQ(events().size(), before);  // a failed reading sends no closing event
  settings->timeouts.stream_wall_clock = 30ms;
  // The first piece arrives after 40 ms, past the 30 ms limit, and is still taken in before the
  // reading stops. The result is "p", and "q" is never asked for.
  ScriptedBody partial({data(text_line("p")), data(text_line("q"))}, 40ms);
  auto cut = llm::read_streamed_reply(partial, client, to("t1"), platform::CancelToken(), std::nullopt);
  ASSERT_TRUE(cut) << cut.error().message;
  EXPECT_EQ(llm::reply_document(*cut).at("choices")[0]["message"]["content"], "p");
  // A reply cut off by the deadline still gets its closing event, as it counts as a success.
  EXPECT_EQ(events().back()["done"], true);
  settings->timeouts.stream_wall_clock = 3s;
}

TEST_F(Reader, EventsCarryTheTaskAndRun) {
  run_id = "run-1-1";
  auto k = add_key("k", server.key_base(), "m");
  // Three lines in a single piece: events follow the chunks, not the pieces the body happens to
  // arrive in.
  ScriptedBody body({data(text_line("he") + text_line("llo") + kStop)});
  auto r = llm::read_streamed_reply(body, client, to("task-9"), platform::CancelToken(), k);
  ASSERT_TRUE(r);
  auto ev = events();
  // Two token events and the closing one. The finish line has no text and adds neither an event
  // nor to the token count.
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0].dump(), R"({"task_id":"task-9","run_id":"run-1-1","token":"he","done":false})");
  EXPECT_EQ(ev[2].dump(), R"({"task_id":"task-9","run_id":"run-1-1","done":true,"token_count":2})");
  EXPECT_EQ(tokens_of(k), 2);  // no usage sent: completion and total are the piece count
}

class Streaming : public LlmTest {};

// The second step sends one event in three parts, and the arguments come in two halves with a
// pause between them. Joined they are {"path":"a.txt"}, which is not valid JSON until the second
// half is in.
std::vector<SseStep> tool_call_stream() {
  return steps({{text_delta("Let me look.")},
                split(tool_call_delta(0, "call_1", "read_file", std::nullopt), 3),
                {tool_call_delta(0, std::nullopt, std::nullopt, "{\"path\":")},
                {delay(50ms)},
                {tool_call_delta(0, std::nullopt, std::nullopt, "\"a.txt\"}")},
                {finish("tool_calls"), usage(10, 5, 15), done()}});
}

TEST_F(Streaming, StreamedReplyWithToolCalls) {
  auto k = add_key("k", server.key_base(), "m");
  server.script("/v1/chat/completions", sse(tool_call_stream()));
  json msgs = json::array({{{"role", "user"},
                            {"content", json::array({{{"type", "text"}, {"text", "see"}},
                                                     {{"type", "image_url"}, {"image_url", {{"url", "data:x"}}}}})}}});
  // An empty tools array is not the same as null: it is sent as [], and the last argument forces
  // the named tool through tool_choice.
  auto r = ask_streamed(std::nullopt, client, msgs, json::array(), to("t1"), platform::CancelToken(), "read_file");
  ASSERT_TRUE(r) << r.error().message;
  const json doc = llm::reply_document(*r);
  const json& m = doc["choices"][0]["message"];
  EXPECT_EQ(m["content"], "Let me look.");
  EXPECT_EQ(m["tool_calls"][0]["id"], "call_1");
  EXPECT_EQ(m["tool_calls"][0]["function"]["arguments"], "{\"path\":\"a.txt\"}");
  EXPECT_EQ(doc["choices"][0]["finish_reason"], "tool_calls");
  EXPECT_EQ(doc["usage"]["total_tokens"], 15);
  EXPECT_FALSE(doc.contains("cost"));
  EXPECT_EQ(tokens_of(k), 15);
  auto req = server.requests().at(0);
  // Collects the headers of interest in the order sent. Accept is in the filter to show that the
  // key route leaves it out, while the hosted stream sends it.
  std::vector<std::string> names;
  for (const auto& [h, v] : req.headers)
    if (h == "Content-Type" || h == "Authorization" || h == "HTTP-Referer" || h == "X-Title" || h == "Accept")
      names.push_back(h);
  EXPECT_EQ(names, (std::vector<std::string>{"Content-Type", "Authorization", "HTTP-Referer", "X-Title"}));
  auto body = req.json_body();
  EXPECT_EQ(body["stream"], true);
  EXPECT_EQ(body["tool_choice"], json({{"type", "function"}, {"function", {{"name", "read_file"}}}}));
  EXPECT_EQ(body["tools"], json::array());
  // The key is not vision-capable: its copy of the conversation has the notice.
  EXPECT_EQ(body["messages"][0]["content"], "see\n[Image omitted: current model key is not marked vision-capable.]");
  // The first candidate answered, so there was no switch to tell the user about.
  EXPECT_TRUE(saved->saved.empty());
}

TEST_F(Streaming, FallbackStoresTheSwitchNoticeAndRefusedBodiesAreBounded) {
  // Both keys differ in path and model, so the notice and the requests show which one answered.
  add_key("first", server.base_url() + "/a", "m1", "sk", "chat", 0);
  add_key("second", server.base_url() + "/b", "m2", "sk", "chat", 1);
  // The refused reply stalls after its headers: its body read ends at the limit.
  server.script("/a/chat/completions", [] {
    // A refusal whose body never ends: the status comes at once, part of the error text follows,
    // then nothing. Reading that text for the message must not hold up the move to the next key.
    FakeReply r = sse({raw("partial error"), stall()});
    r.status = 401;
    return r;
  }());
  server.script("/b/chat/completions", sse({text_delta("hi"), done()}));
  auto start = std::chrono::steady_clock::now();
  auto r = ask_streamed(std::nullopt, client, json::array(), nullptr, to("t1"), platform::CancelToken());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);  // the stall itself never ends
  // One switch stores one notice. It names the key now in use and its model, not the one that
  // failed.
  ASSERT_EQ(saved->saved.size(), 1u);
  EXPECT_EQ(saved->saved[0].content, "已切换备用模型：second (m2)");
  EXPECT_EQ(saved->saved[0].role, "system");
}

TEST_F(Streaming, HostedRouteAndErrorTexts) {
  add_key("k", server.key_base(), "m");
  sign_in();
  server.script("/llm/text", error_status(503, "busy"));
  server.script("/v1/chat/completions", error_status(429, "slow down"));
  auto r = ask_streamed(std::nullopt, client, json::array(), nullptr, to("t1"), platform::CancelToken());
  // The hosted 503 is followed by the pool key's 429, and the error is that of the last candidate
  // tried.
  EXPECT_EQ(r.error().message,
            "LLM API error 429 via k model=m POST " + server.key_base() + "/chat/completions: slow down");
  auto hosted = server.requests_to("/llm/text").at(0);
  EXPECT_EQ(hosted.header("Accept"), "text/event-stream");
  EXPECT_FALSE(hosted.json_body().contains("model"));

  server.script("/llm/pro", stall_headers());
  // Pinned to -2, so the time-out is returned and the pool key is not asked. The wait here is for
  // the reply's headers, which has its own text, distinct from that of an idle stream.
  EXPECT_EQ(ask_streamed(-2, client, json::array(), nullptr, to("t1"), platform::CancelToken()).error().message,
            "VR hosted stream timeout: no response in 3 minutes");
  // Lets go of the stalled reply before the next hosted request is made.
  server.release_stalls();
  server.script("/llm/text", sse({text_delta("hosted"), done()}));
  auto ok = ask_streamed(-1, client, json::array(), nullptr, to("t1"), platform::CancelToken());
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(llm::reply_document(*ok).at("choices")[0]["message"]["content"], "hosted");
}

TEST_F(Streaming, CancelWhileWaitingForHeadersAndMidStream) {
  add_key("k", server.key_base(), "m");
  // Two places where a call can be waiting: before any header has come, and in the middle of a
  // body after the first text.
  for (const auto& reply : {stall_headers(), sse({text_delta("a"), stall()})}) {
    server.script("/v1/chat/completions", reply);
    // A new token for each round, since the one from the round before is already cancelled.
    platform::CancelToken tok;
    // The server keeps the requests of earlier rounds, so the count to wait for is relative to
    // those.
    const auto expected = server.requests().size() + 1;
    // Waits until the request has reached the server and then a little longer, so that the cancel
    // lands while the call is waiting. Cancelling sooner could stop it before anything is sent and
    // test another path.
    std::thread stopper([&] {
      server.wait_for_requests(expected, 5s);
      std::this_thread::sleep_for(100ms);
      tok.cancel();
    });
    // A cancel that reached the wait ends it as a cancel, not as the header or idle limit.
    auto r = ask_streamed(std::nullopt, client, json::array(), nullptr, to("t1"), tok);
    EXPECT_EQ(r.error().message, "CANCELLED");
    // The kind matters beside the text: TimedOut here would mean the wait ran to its limit instead
    // of being broken off.
    EXPECT_EQ(r.error().kind, FailureKind::Cancelled);
    // The checks above are EXPECTs, which do not return early. Leaving the loop with the thread
    // not yet joined would terminate the program.
    stopper.join();
  }
  server.mark_cancelled();  // nothing more may reach the server
  // Leaves time for a late retry to show itself before the test ends.
  std::this_thread::sleep_for(100ms);
}

TEST_F(Streaming, ServerFaults) {
  add_key("k", server.key_base(), "m");
  // A stalled stream hits the idle limit; no other candidate is tried.
  add_key("k2", server.key_base(), "m", "sk", "chat", 99);
  // Some text comes before the silence, so a second candidate would stream its answer on top of
  // words already passed on.
  server.script("/v1/chat/completions", sse({text_delta("x"), stall()}));
  auto before = server.requests().size();
  auto r = ask_streamed(std::nullopt, client, json::array(), nullptr, to("t1"), platform::CancelToken());
  EXPECT_EQ(r.error().message, "LLM stream timeout: no response for 1s. The model may be overloaded.");
  EXPECT_EQ(r.error().kind, FailureKind::TimedOut);
  // One request: once a stream has begun, running idle ends the call, and key k2 stays unused.
  EXPECT_EQ(server.requests().size(), before + 1);
  server.release_stalls();
}

// How a body ends decides whether its reply counts: only a whole reply does, and a cut
// one fails with a text the loop retries.
TEST_F(Streaming, OnlyAWholeReplyCounts) {
  add_key("k", server.key_base(), "m");
  const std::string interrupted = "LLM stream interrupted: ";
  // Exactly one of content and error has a value in each case; an empty error is what marks the
  // case as a success.
  struct Case {
    const char* what;
    FakeReply reply;
    std::string content;  // on success
    std::string error;    // the start of the error text, else success
  };
  // Valid JSON without a line feed. In the two cases that use it the letter "b" must never reach
  // the reply.
  const std::string unterminated = "data: {\"choices\":[{\"delta\":{\"content\":\"b\"}}]}";
  json calls =
      json::array({{{"id", "c1"}, {"type", "function"}, {"function", {{"name", "read_file"}, {"arguments", "{}"}}}}});
  std::vector<Case> cases;
  // The finish reason alone completes the reply. The unfinished line after it is dropped without
  // spoiling the result, so the content is "a" and not "ab".
  cases.push_back({"finish_reason without [DONE], last line without its line feed",
                   sse({text_delta("a"), finish("stop"), raw(unterminated)}), "a", ""});
  // The other sign of completeness: some servers send [DONE] and no finish reason.
  cases.push_back({"[DONE] without finish_reason", sse({text_delta("a"), done()}), "a", ""});
  // Neither sign is present, so even an orderly end of the body is an interruption; a server that
  // closes early would otherwise pass for one that had finished.
  cases.push_back({"neither finish_reason nor [DONE]", sse({text_delta("a"), raw(unterminated)}), "",
                   interrupted + "the body ended before the reply was complete"});
  cases.push_back({"reset in the middle of a text", sse({text_delta("half a sen"), reset()}), "", interrupted});
  // The arguments are complete JSON, yet the call must not be run: with no finish reason, nothing
  // says that further pieces were not on their way.
  cases.push_back({"reset after a whole tool call, before finish_reason",
                   sse({tool_call_delta(0, "c1", "write_file", R"({"path":"x","content":"y"})"), reset()}), "",
                   interrupted});
  cases.push_back({"a broken chunk ends the body", sse({text_delta("x"), broken_chunk()}), "", interrupted});
  cases.push_back({"a plain JSON body", json_reply(chat_reply("plain", calls)), "plain", ""});
  // The body opens with "{" and is therefore read as one plain reply. It breaks off inside a
  // string, which is reported as an interruption and so can be retried.
  cases.push_back(
      {"a plain JSON body cut short", sse({raw(R"({"choices":[{"message":{"content":"pla)")}), "", interrupted});
  // The status is 200 and the JSON is whole, but it holds an error object. Its message must come
  // through instead of an empty reply.
  cases.push_back({"a plain JSON error body", json_reply({{"error", {{"message", "model overloaded"}}}}), "",
                   "LLM API error in the reply body: model overloaded"});
  cases.push_back({"data: without the space",
                   sse({raw("data:{\"choices\":[{\"delta\":{\"content\":\"tight\"}}]}\n\n"), raw("data:[DONE]\n\n")}),
                   "tight", ""});
  for (auto& c : cases) {
    // The reply is moved out of the case, which is why the loop takes its cases by non-const
    // reference.
    server.script("/v1/chat/completions", std::move(c.reply));
    auto got = ask_streamed(std::nullopt, client, json::array(), nullptr, to("t1"), platform::CancelToken());
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.what << ": " << got.error().message;
      EXPECT_EQ(llm::reply_document(*got)["choices"][0]["message"]["content"], c.content) << c.what;
    } else {
      ASSERT_FALSE(got) << c.what << ": " << llm::reply_document(*got).dump();
      // Only the beginning is compared, which leaves the cause given after "interrupted" open.
      EXPECT_TRUE(got.error().message.starts_with(c.error)) << c.what << ": " << got.error().message;
    }
  }
  // The plain body's calls are read as the stream's would be.
  server.script("/v1/chat/completions", json_reply(chat_reply("", calls)));
  auto plain = ask_streamed(std::nullopt, client, json::array(), nullptr, to("t1"), platform::CancelToken());
  ASSERT_TRUE(plain) << plain.error().message;
  const json plain_doc = llm::reply_document(*plain);
  EXPECT_EQ(plain_doc["choices"][0]["message"]["tool_calls"], calls);
  EXPECT_EQ(plain_doc["choices"][0]["finish_reason"], "stop");
}

TEST_F(Streaming, ALineOrAReplyPastItsLimitIsRefusedNamingTheLimit) {
  add_key("k", server.key_base(), "m");
  // The two limits are set far apart so that each request below exceeds the one it is meant for
  // first.
  settings->max_stream_line_bytes = 4096;
  settings->max_reply_bytes = 10000;
  // No line feed ever comes. The first part alone, 5000 bytes and the opening of the chunk, is
  // over 4096, so the line is refused while still being buffered and not once it is complete.
  server.script("/v1/chat/completions",
                sse({raw("data: {\"choices\":[{\"delta\":{\"content\":\"" + std::string(5000, 'x')),
                     raw(std::string(5000, 'y'))}));
  auto r = ask_streamed(std::nullopt, client, json::array(), nullptr, to("t1"), platform::CancelToken());
  EXPECT_EQ(r.error().message, "LLM reply rejected: a line of the event stream exceeds the limit of 4096 bytes");
  std::vector<SseStep> many;
  // Each line carries 3000 argument bytes and stays under the line limit. Three make 9000 and the
  // fourth 12000, so it is the sum collected for one call that passes 10000.
  for (int i = 0; i < 4; ++i) many.push_back(tool_call_delta(0, "c", "write_file", std::string(3000, 'a')));
  many.push_back(done());
  server.script("/v1/chat/completions", sse(many));
  r = ask_streamed(std::nullopt, client, json::array(), nullptr, to("t1"), platform::CancelToken());
  EXPECT_EQ(r.error().message, "LLM reply rejected: the reply exceeds the limit of 10000 bytes");
  server.script("/v1/chat/completions", json_reply(chat_reply(std::string(20000, 'z'))));
  r = ask_streamed(std::nullopt, client, json::array(), nullptr, to("t1"), platform::CancelToken());
  // A plain body has no event lines, so the line limit does not apply to it. It is held to the
  // total, and the text says "reply body" to tell it from a collected stream.
  EXPECT_EQ(r.error().message, "LLM reply rejected: the reply body exceeds the limit of 10000 bytes");
}

// A reply nested 100,000 deep is refused where it is parsed: the chunk is a broken one,
// the plain body a failed reply, and a call's deep arguments stay a text.
TEST_F(Streaming, AReplyNestedPastTheDepthBoundIsRefusedNotWalked) {
  add_key("k", server.key_base(), "m");
  // Balanced, so it is well-formed JSON. Depth is the only reason to refuse it, and walking it
  // recursively could exhaust the stack.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // The deep chunk is passed over like any unreadable one, and the stream goes on to the text
  // after it.
  server.script("/v1/chat/completions", sse({raw("data: {\"choices\":[{\"delta\":{\"content\":" + deep + "}}]}\n\n"),
                                             text_delta("ok"), done()}));
  auto r = ask_streamed(std::nullopt, client, json::array(), nullptr, to("t1"), platform::CancelToken());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(llm::reply_document(*r)["choices"][0]["message"]["content"], "ok");

  // The same nesting in a plain body, where no later chunk can make up for it, so the call fails
  // as a whole.
  server.script("/v1/chat/completions", sse({raw("{\"choices\":" + deep + "}")}));
  r = ask_streamed(std::nullopt, client, json::array(), nullptr, to("t1"), platform::CancelToken());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("LLM stream interrupted: ")) << r.error().message;

  // Here the brackets sit inside a JSON string, so the chunk itself is shallow. The arguments are
  // kept as text and not parsed, and must arrive unchanged.
  server.script("/v1/chat/completions", sse({tool_call_delta(0, "c1", "write_file", deep), done()}));
  r = ask_streamed(std::nullopt, client, json::array(), nullptr, to("t1"), platform::CancelToken());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(llm::reply_document(*r)["choices"][0]["message"]["tool_calls"][0]["function"]["arguments"], deep);
}

}  // namespace
}  // namespace varnel::testing
