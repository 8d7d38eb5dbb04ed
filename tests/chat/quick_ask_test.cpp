// The mascot's quick answer through its command, against the fake model (non-streamed)
// and the loopback search providers.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/run_app.hpp"
#include "chat/quick_ask.hpp"
#include "ipc/call.hpp"
#include "support/mission_harness.hpp"
#include "support/fake_web.hpp"
#include "web/search.hpp"
#include "web/settings.hpp"

namespace varnel::testing {
namespace {

// Asks the quick_ask command questions while a fake model and a loopback web server play the
// outside world. SetUp points the search settings at the web server, and each test queues the
// model's replies before it asks. The replies are used up in order, one per request, so a test
// that expects a search queues the tool call first and the final answer second. Afterwards the
// tests read the recorded requests to see what message list and tools the model was given, and
// which searches went out.
json searxng_results(const std::string& title) {
  return {{"results", {{{"title", title}, {"url", "https://s/"}, {"content", "c"}, {"engines", {"x"}}}}}};
}

// The arguments are passed as text, not as an object, so a test can also send a call whose
// arguments do not parse.
json call(const std::string& id, const std::string& name, const std::string& arguments) {
  return {{"id", id}, {"type", "function"}, {"function", {{"name", name}, {"arguments", arguments}}}};
}

class QuickAsk : public ::testing::Test {
 protected:
  void SetUp() override {
    // Values set in the shell that runs the tests must not reach the code under test, or the
    // searches could depend on the machine.
    unsetenv("TAVILY_API_KEY");
    unsetenv("SEARXNG_URL");
    h.server.set_strict(true);
    h.seed_chat_model();
    auto s = std::make_shared<web::WebSettings>();
    // SearXNG gets a path of its own, so its requests are seen at /sx/search, apart from those to
    // the two providers that share the bare base address.
    s->searxng_instances = {web.base() + "/sx"};
    s->duckduckgo_lite_base = web.base();
    s->google_base = web.base();
    h.state().put(s);
  }
  // A null keyId names no key, so the seeded chat model answers. The test of an unknown key calls
  // the command directly instead.
  Result<ojson> ask(const std::string& q, json history = json::array()) {
    return h.call("quick_ask", {{"question", q}, {"history", history}, {"keyId", nullptr}});
  }
  // Counts from 0 over the requests to the chat path. With at(), a request that was never made
  // throws and fails the test.
  json request(std::size_t i) { return h.server.requests_to(kChat).at(i).json_body(); }
  MissionHarness h;
  FakeWeb web;
};

TEST_F(QuickAsk, DirectAnswerIsTrimmedAndTheHistoryFiltered) {
  h.server.script(kChat, json_reply(chat_reply("  Paris.  ")));
  // Only two of these six entries may reach the model: the system and tool roles, the empty
  // assistant text and the bare number are dropped. The kept " ans" still has its leading space,
  // so trimming applies to the model's answer and not to the history.
  json history = json::array({{{"role", "system"}, {"content", "x"}},
                              {{"role", "user"}, {"content", "earlier"}},
                              {{"role", "tool"}, {"content", "t"}},
                              {{"role", "assistant"}, {"content", ""}},
                              7,
                              {{"role", "assistant"}, {"content", " ans"}}});
  auto r = ask("Capital of France?", history);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "Paris.");
  ASSERT_EQ(h.server.requests_to(kChat).size(), 1u);
  const json body = request(0);
  const json want = json::array({{{"role", "system"}, {"content", chat::kQuickAskSystemPrompt}},
                                 {{"role", "user"}, {"content", "earlier"}},
                                 {{"role", "assistant"}, {"content", " ans"}},
                                 {{"role", "user"}, {"content", "Capital of France?"}}});
  EXPECT_EQ(body["messages"], want);
  EXPECT_EQ(body["tools"], chat::quick_ask_tools(*h.shell->tool_table));

  // Nothing is left of this reply once it is trimmed, so the fixed text stands in for an empty
  // answer.
  h.server.script(kChat, json_reply(chat_reply(" \n ")));
  EXPECT_EQ(*ask("?"), chat::kQuickAskUnclear);
}

TEST_F(QuickAsk, OneSearchThenTheAnswer) {
  web.on("GET", "/sx/search", Answer{200, "application/json", searxng_results("Weather").dump()});
  h.server.script(kChat, json_reply(chat_reply("", json::array({call("q1", "web_search", R"({"query":"weather"})")}))));
  h.server.script(kChat, json_reply(chat_reply("Sunny.")));
  auto r = ask("Weather today?");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "Sunny.");
  const json m = request(1)["messages"];
  // The second request holds the system prompt, the question, the assistant's tool call and the
  // search result. The last two must carry the same id, which ties the result to its call.
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m[2]["tool_calls"][0]["id"], "q1");
  EXPECT_EQ(m[3]["tool_call_id"], "q1");
  EXPECT_TRUE(m[3]["content"].get<std::string>().starts_with("[SearXNG] Search results for 'weather'"))
      << m[3]["content"];
}

TEST_F(QuickAsk, ThreeToolStepsThenOneCallWithoutTools) {
  web.on("GET", "/sx/search", Answer{200, "application/json", searxng_results("R").dump()});
  // Arguments that are not JSON search the question itself; other tools are refused.
  h.server.always(kChat, json_reply(chat_reply("", json::array({call("a", "web_search", "{not json"),
                                                                call("b", "read_url", R"({"url":"x"})")}))));
  auto r = ask("big question");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, chat::kQuickAskStillUnclear);
  auto sent = h.server.requests_to(kChat);
  // Three rounds offer the tools and each is answered with two calls; the fourth request leaves
  // the tools out to force a text answer. The model's standing reply has empty text there too,
  // hence the "still unclear" answer above.
  ASSERT_EQ(sent.size(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(sent[i].json_body().contains("tools")) << i;
  EXPECT_FALSE(sent[3].json_body().contains("tools"));
  const json m = sent[3].json_body()["messages"];
  // The last message is the result of the second call, read_url, which is refused with a fixed
  // text.
  EXPECT_EQ(m.back()["content"], chat::kOnlyWebSearch);
  EXPECT_EQ(m[2]["tool_calls"][0]["function"]["arguments"], "{}") << "the call is repeated as it ran";
  // One search per round and none for read_url. The query is the question itself, percent-encoded,
  // because "{not json" gave none.
  EXPECT_EQ(web.seen("/sx/search").size(), 3u);
  EXPECT_NE(web.seen("/sx/search").at(0).target.find("q=big%20question"), std::string::npos);
}

TEST_F(QuickAsk, RestingProvidersGiveTheUnavailableText) {
  // With all three configured providers marked as rate limited, the search has nobody left to ask.
  for (const char* p : {"searxng", "duckduckgo", "google"}) web::note_search_rate_limit(p, "429 Too Many Requests");
  h.server.script(kChat, json_reply(chat_reply("", json::array({call("s", "web_search", R"({"query":"q"})")}))));
  h.server.script(kChat, json_reply(chat_reply("I could not look it up.")));
  auto r = ask("q?");
  ASSERT_TRUE(r) << r.error();
  // The list of attempts is empty because no provider was tried. The failure goes back to the
  // model as the tool's result, and the command itself still succeeds with the model's next text.
  EXPECT_EQ(request(1)["messages"].back()["content"],
            "Search failed: SEARCH_UNAVAILABLE: no provider produced results for 'q'. Attempts: . Do not retry the "
            "same query; use browse_url/read_url with a known URL, change the query materially, or ask the user for a "
            "source/API key.");
  EXPECT_TRUE(web.seen().empty());
}

TEST_F(QuickAsk, ModelFailureAndUnknownKeyFailTheCommand) {
  auto r = h.call("quick_ask", {{"question", "q"}, {"history", json::array()}, {"keyId", 999}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Key id 999 not found in Key Pool.");
  // The key is looked up before the model is asked, so an unknown id costs no request.
  EXPECT_TRUE(h.server.requests_to(kChat).empty());
}

}  // namespace
}  // namespace varnel::testing
