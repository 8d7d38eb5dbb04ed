/*
 * Checks how text and messages are turned into token and character counts, and how those counts
 * are held against a model's limits. Most message tests write a list as JSON, read it as a
 * Conversation and compare its estimate with a number worked out by hand. Two tests compare
 * results with a second way of counting instead: totals kept across changes against a fresh count,
 * and the block-wise estimate against a plain loop over the scalars.
 */
#include <gtest/gtest.h>

#include <functional>
#include <span>

#include "context/token_budget.hpp"
#include "support/conversation_json.hpp"
#include "core/utf8.hpp"
#include "protocol/conversation.hpp"

using namespace varnel;
using namespace varnel::context;
using varnel::protocol::Conversation;
using varnel::testing::as_conversation;

namespace {

// The estimate of a list read as a conversation.
std::uint64_t tokens_of(json list) {
  // The span only views the messages inside c, so the conversation needs a name that outlives the
  // call.
  const Conversation c = as_conversation(std::move(list));
  return estimate_message_tokens(std::span(c.messages()));
}

}  // namespace

// A run of ASCII letters, digits and underscores costs a quarter of its length, rounded up, and
// other visible characters cost one each. So "hello_world" has 11 characters and costs 3, and
// "résumé" costs 4 because each é breaks the run. Spaces cost nothing, but text that is not empty
// costs at least 1. The ideographic space U+3000 is counted like a CJK character.
TEST(TokenBudget, EstimateTokensTable) {
  struct Case {
    const char* text;
    std::uint64_t tokens;
  } cases[] = {
      {"", 0},     {"   ", 1},  {"hello_world", 3}, {"a b", 2},   {"The quick brown fox", 6}, {"fn main() {}", 6},
      {"x=1;", 4}, {"你好", 2}, {"résumé", 4},      {"\u3000", 1}};
  for (const auto& c : cases) EXPECT_EQ(estimate_tokens(c.text), c.tokens) << c.text;
}

// Each message costs 4 on top of its content, and each call costs 10 on top of its arguments. Two
// calls with "{}" therefore give 4 + 2 * (10 + 2) = 28. The image part adds nothing, so only "a b"
// raises the last message from 4 to 6.
TEST(TokenBudget, MessageEstimatesReadOnlyContentAndToolArguments) {
  json null_content = {{"role", "user"}, {"content", nullptr}};
  json two_calls = {
      {"role", "assistant"},
      {"tool_calls",
       {{{"function", {{"name", "a"}, {"arguments", "{}"}}}}, {{"function", {{"name", "b"}, {"arguments", "{}"}}}}}}};
  json parts = {
      {"role", "user"},
      {"content", {{{"type", "image_url"}, {"image_url", {{"url", "data:x"}}}}, {{"type", "text"}, {"text", "a b"}}}}};
  EXPECT_EQ(tokens_of(json::array({null_content})), 4u);
  EXPECT_EQ(tokens_of(json::array({two_calls})), 28u);
  EXPECT_EQ(tokens_of(json::array({parts})), 6u);
  EXPECT_EQ(tokens_of(json::array()), 0u);
}

// A message of the plain forms and one of forms kept as they came count alike: the texts
// of the parts and the calls' argument texts, whatever else the message holds.
TEST(TokenBudget, KeptFormsCountAsThePlainOnes) {
  const json call = {{"id", "c"}, {"type", "function"}, {"function", {{"name", "a"}, {"arguments", "a b"}}}};
  json odd_call = call;
  odd_call["x"] = 1;
  // An object in place of the arguments' text adds nothing, but the call itself still costs its
  // 10: 4 + 10 = 14.
  json no_text_arguments = call;
  no_text_arguments["function"]["arguments"] = json::object();
  const json text_part = {{"type", "text"}, {"text", "a b"}};
  json odd_part = text_part;
  odd_part["cache_control"] = {{"type", "ephemeral"}};
  struct Case {
    const char* name;
    json message;
    std::uint64_t tokens;
  } cases[] = {
      {"plain call", {{"role", "assistant"}, {"content", nullptr}, {"tool_calls", {call}}}, 16},
      {"call of another form", {{"role", "assistant"}, {"content", nullptr}, {"tool_calls", {odd_call}}}, 16},
      {"arguments that are no text",
       {{"role", "assistant"}, {"content", nullptr}, {"tool_calls", {no_text_arguments}}},
       14},
      {"no call list", {{"role", "assistant"}, {"content", nullptr}, {"tool_calls", "a b"}}, 4},
      {"plain parts", {{"role", "user"}, {"content", {text_part}}}, 6},
      {"a part of another form", {{"role", "user"}, {"content", {odd_part}}}, 6},
      {"parts beside no part", {{"role", "user"}, {"content", {odd_part, "a b", {{"text", 7}}}}}, 6},
      {"content of another form", {{"role", "user"}, {"content", {{"text", "a b"}}}}, 4},
  };
  for (const auto& c : cases) EXPECT_EQ(tokens_of(json::array({c.message})), c.tokens) << c.name;
}

// The character window is four times the token window in these rows except for claude-opus-4 and
// gpt-4, so neither can be worked out from the other. The empty name shows the values for an
// unknown model, and GPT-4o-mini shows that capitals do not matter.
TEST(TokenBudget, ModelTables) {
  struct Case {
    const char* model;
    std::uint64_t reserve, tokens;
    std::uint32_t chars;
  } cases[] = {
      {"GPT-4o-mini", 65536, 128000, 512000},
      {"", 16384, 32000, 128000},
      {"claude-opus-4", 32768, 32000, 400000},
      {"claude-3.5-sonnet", 32768, 200000, 800000},
      {"gpt-4", 16384, 32000, 32768},
      {"deepseek-chat", 32768, 64000, 256000},
      {"gemini-1.5-pro", 16384, 1000000, 4000000},
      {"pro3", 65536, 128000, 512000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(model_output_reserve(c.model), c.reserve) << c.model;
    EXPECT_EQ(model_token_window(c.model), c.tokens) << c.model;
    EXPECT_EQ(model_context_window(c.model), c.chars) << c.model;
  }
}

// A single message is sized to hit the limit exactly. The lambda subtracts the message's own 4
// tokens from an unsigned number, so it must be given at least 4.
TEST(TokenBudget, TriggersAreStrictlyAboveTheirThresholds) {
  // Unknown model: (32000 - 16384 / 4) * 80 / 100 = 22323 tokens.
  auto conversation = [](std::uint64_t tokens) {
    // One message of 4 + n tokens made of n punctuation characters.
    return json::array({{{"role", "user"}, {"content", std::string(tokens - 4, '.')}}});
  };
  // The exact value is 22323.2 and the division drops the fraction, so 22323 still passes and
  // 22324 is the first count that triggers.
  EXPECT_FALSE(tokens_need_compaction("", tokens_of(conversation(22323))));
  EXPECT_TRUE(tokens_need_compaction("", tokens_of(conversation(22324))));
  // Unknown model: (128000 - 16384) * 80 / 100 = 89292 characters.
  EXPECT_FALSE(char_budget_exceeded("", 89292));
  // Here the reserve is taken off whole, not divided by 4: 111616 * 80 / 100 is 89292.8, cut to
  // 89292.
  EXPECT_TRUE(char_budget_exceeded("", 89293));
  Conversation hi = as_conversation(json::array({{{"role", "user"}, {"content", "hi"}}}));
  // Characters are those of the whole message as compact JSON with sorted keys, 30 here, not the
  // two of "hi".
  EXPECT_EQ(message_totals(hi).chars, std::string(R"({"content":"hi","role":"user"})").size());
}

// Counts kept from round to round stay those of the list as it is now, whatever the
// conversation changed between two counts.
TEST(TokenBudget, KeptCountsFollowTheList) {
  Conversation messages = as_conversation(
      json::array({json{{"role", "system"}, {"content", "a prompt of words"}},
                   json{{"role", "user"}, {"content", "go on"}, {"n", 1}},
                   json{{"role", "assistant"},
                        {"content", nullptr},
                        {"tool_calls", json::array({json{{"id", "c"}, {"function", {{"arguments", "{}"}}}}})}}}));
  // The order matters: the edits by index come first, while all three messages are still in place,
  // and only then is the system message erased. Near the end the first key of each message goes,
  // which is content, as keys are sorted.
  const std::function<void(Conversation&)> changes[] = {
      [](Conversation& c) {
        varnel::testing::edit_json(c, 0, [](json& m) { m["content"] = "a longer prompt of more words"; });
      },
      [](Conversation& c) {
        varnel::testing::edit_json(c, 1, [](json& m) { m["n"] = 1.5; });
      },  // the library's count of a float
      [](Conversation& c) {
        varnel::testing::edit_json(c, 2,
                                   [](json& m) { m["tool_calls"][0]["function"]["arguments"] = R"({"path":"x"})"; });
      },
      [](Conversation& c) {
        c.push_back(varnel::testing::message(json{{"role", "tool"}, {"content", "out put"}}));
      },
      [](Conversation& c) { varnel::testing::erase_if_json(c, [](const json& m) { return m["role"] == "system"; }); },
      [](Conversation& c) { varnel::testing::edit_all_json(c, [](json& m) { m.erase(m.begin()); }); },
      [](Conversation& c) { c = as_conversation(json::array()); },
  };
  // Runs once more than there are changes, so the totals are checked before the first change and
  // after the last. The check comes before the change in each round, so a count is already kept
  // when the list is altered.
  for (std::size_t i = 0; i <= std::size(changes); ++i) {
    const auto totals = message_totals(messages);
    std::uint64_t chars = 0;  // the compact JSON of what the list now holds
    for (const auto& m : messages.to_json()) chars += m.dump().size();
    EXPECT_EQ(totals.chars, chars) << "after change " << i;
    // Reading the JSON into a new conversation gives an estimate that no earlier count can have
    // influenced.
    EXPECT_EQ(totals.tokens, tokens_of(messages.to_json())) << "after change " << i;
    if (i < std::size(changes)) changes[i](messages);
  }
  // The library's dump throws on a string that is not valid UTF-8.
  messages = as_conversation(json::array({json{{"content", std::string("\xff")}}}));
  EXPECT_THROW(message_totals(messages), json::exception);  // refused, as without kept counts
}

// 999 of 1000 is 99.9 and is cut to 99, so 100 appears only once the window is full. 5000 of 1000
// would be 500 and is held at 100.
TEST(TokenBudget, UsagePercentIsClampedAndTruncated) {
  EXPECT_EQ(context_usage_percent(0, 1000), 0u);
  EXPECT_EQ(context_usage_percent(999, 1000), 99u);
  EXPECT_EQ(context_usage_percent(5000, 1000), 100u);
}

namespace {

// The estimate's rules read one scalar at a time, for comparing the block-wise count.
std::uint64_t reference_tokens(std::string_view text) {
  // Needed because the last line raises every result to at least 1.
  if (text.empty()) return 0;
  std::uint64_t total = 0, run = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    // Decoding moves pos past the scalar; the loop has no other step.
    const char32_t c = varnel::utf8::decode(text, pos);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') {
      ++run;
      continue;
    }
    // Closes the run before this scalar, rounding up: 5 characters give (5 + 3) / 4 = 2, and no
    // run gives 0.
    total += (run + 3) / 4;
    run = 0;
    if ((c >= 0x2E81 && c <= 0xFFFE) || !varnel::utf8::is_whitespace(c)) ++total;
  }
  return std::max<std::uint64_t>(total + (run + 3) / 4, 1);
}

}  // namespace

// Runs and scalars that straddle the 64-byte blocks count as they do one by one.
TEST(TokenBudget, BlockwiseEstimateMatchesTheRules) {
  // The 63 letters end just short of a block, so neighbours fall across its edge. The 130 letters
  // cover at least one whole block wherever they start.
  const std::vector<std::string> pieces = {"a",
                                           "word_",
                                           "x",
                                           " ",
                                           "\t",
                                           "(",
                                           "{}",
                                           "你好",
                                           "é",
                                           "\u3000",
                                           "\u00a0",
                                           "\n",
                                           "9",
                                           std::string(63, 'q'),
                                           std::string(130, 'z'),
                                           "\xff",
                                           "—"};
  // The fixed seed gives the same 300 texts on each run, so a failure can be repeated.
  std::uint64_t seed = 7;
  for (int round = 0; round < 300; ++round) {
    std::string text;
    const int parts = 1 + round % 60;
    for (int i = 0; i < parts; ++i) {
      seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
      // Uses the high bits, since the low bits of such a generator repeat after few steps.
      text += pieces[(seed >> 33) % pieces.size()];
    }
    EXPECT_EQ(varnel::context::estimate_tokens(text), reference_tokens(text)) << text;
  }
}
