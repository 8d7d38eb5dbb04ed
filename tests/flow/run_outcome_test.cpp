/*
 * Pins the small rules that decide what follows a step's tool call: clipping, error policy, the
 * search circuit, the wait after a failed login and the value taken from an output. The functions
 * are called directly, with no flow run behind them. Only the circuit carries state between calls,
 * in FlowRunContext; the extraction test records its prompts in local vectors.
 */
#include <gtest/gtest.h>

#include "flow/step_outcome.hpp"
#include "flow_fixture.hpp"

using namespace varnel;
using namespace varnel::flow;
using varnel::testing::traits_of;

TEST(FlowStepOutcome, ClipText) {
  EXPECT_EQ(clip_text("abc", 3), "abc");
  EXPECT_EQ(clip_text("abcd", 3), "abc\u2026");
  // The limit counts bytes: é takes two, so the text is 3 long, and a cut at 2 would split it.
  EXPECT_EQ(clip_text("a\u00e9", 2), "a\u2026");  // never half a character
  std::string big(100000, 'x');
  EXPECT_EQ(clip_text(big, kValueClip), std::string(80000, 'x') + "\u2026");
}

TEST(FlowStepOutcome, Policies) {
  struct Case {
    std::string on_error;
    ErrorPolicy want;
  } cases[] = {{"continue", ErrorPolicy::Continue}, {"Continue", ErrorPolicy::Abort}, {"ask", ErrorPolicy::Ask},
               {"abort", ErrorPolicy::Abort},       {"", ErrorPolicy::Abort},         {"x", ErrorPolicy::Abort}};
  // Matching is case-sensitive, and text that is neither continue nor ask aborts, the empty text
  // included.
  for (const auto& c : cases) EXPECT_EQ(error_policy(c.on_error), c.want) << c.on_error;
  EXPECT_EQ(continue_value("boom"), "ERROR: boom");
  EXPECT_EQ(final_status(true), "completed_with_warnings");
  EXPECT_EQ(final_status(false), "completed");
}

TEST(FlowStepOutcome, SearchCircuit) {
  struct Case {
    std::string tool, err;
    bool miss;
  } cases[] = {{"web_search", "HTTP 429 too many", true},
               {"web_search", "SEARCH_UNAVAILABLE: all", true},
               {"web_search", "no parseable results", true},
               {"web_search", "timeout", false},
               {"read_url", "429", false},
               {"web_search", "search_unavailable", false}};
  // A miss needs both a search tool and a known error text, case included: "429" from read_url and
  // a lowercase search_unavailable do not count.
  for (const auto& c : cases) EXPECT_EQ(is_search_miss(traits_of(c.tool), c.err), c.miss) << c.err;
  FlowRunContext ctx;
  EXPECT_FALSE(search_circuit_open(traits_of("web_search"), ctx));
  count_search_miss(ctx);
  EXPECT_TRUE(search_circuit_open(traits_of("web_search"), ctx));
  EXPECT_FALSE(search_circuit_open(traits_of("read_url"), ctx));
  // The count stops at 255; wrapping round to 0 would make the open circuit look closed.
  ctx.search_miss_count = 255;
  count_search_miss(ctx);
  EXPECT_EQ(ctx.search_miss_count, 255);
}

TEST(FlowStepOutcome, AuthWait) {
  FlowStep plain;
  plain.args = json{{"url", "http://x"}};
  EXPECT_EQ(auth_wait_text(plain), "");  // an ordinary failure
  FlowStep needs = plain;
  needs.needs = {"TOKEN"};
  EXPECT_EQ(auth_wait_text(needs), std::string(kAuthDefaultAsk) + std::string(kAuthWaitSuffix));
  // An {{env.K}} in the arguments counts like an entry in needs, and the step's own ask replaces
  // the default text.
  FlowStep templ = plain;
  templ.args = json{{"h", "{{env.K}}"}};
  templ.ask = "Sign in again";
  EXPECT_EQ(auth_wait_text(templ), "Sign in again" + std::string(kAuthWaitSuffix));
}

TEST(FlowStepOutcome, ExtractionValue) {
  std::vector<std::string> users, systems;
  auto llm = [&](const std::string& reply) -> LlmAsk {
    // reply is captured by value because the returned function outlives the argument it was built
    // from. An empty reply stands for a failed call.
    return [&, reply](const std::string& u, const std::string& s) -> Result<std::string> {
      users.push_back(u);
      systems.push_back(s);
      if (reply.empty()) return fail("down");
      return reply;
    };
  };
  FlowOutput raw;
  raw.extract = "LLM";
  EXPECT_EQ(step_value(raw, "out", llm("x"), {}), "out");
  EXPECT_TRUE(users.empty());

  FlowOutput ex;
  ex.extract = " llm ";
  EXPECT_EQ(step_value(ex, "key=abcd1234 said hi", llm("  {\"a\":1}\n"), {"abcd1234"}), "{\"a\":1}");
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(systems[0], std::string(kExtractSystemText));
  EXPECT_EQ(users[0], "Extract from this tool output.\nSchema: " + std::string(kExtractDefaultSchema) +
                          "\n\n---\nkey=\u2022\u2022\u2022\u2022 said hi\n---\nReply with JSON only.");
  ex.schema = "list";
  std::string big(30000, 'y');
  // Only the prompt is clipped, to 24000 characters; the fallback returns all 30000.
  EXPECT_EQ(step_value(ex, big, llm(""), {}), big);  // failed extraction keeps the raw output
  EXPECT_EQ(users[1], "Extract from this tool output.\nSchema: list\n\n---\n" + std::string(24000, 'y') +
                          "\u2026\n---\nReply with JSON only.");
}
