// The request's two repairs over a typed conversation: calls of either form, ids of
// another type, and arguments a strict provider refuses.
#include <gtest/gtest.h>

#include "protocol/pairing.hpp"

namespace varnel::protocol {
namespace {

// A JSON value that is no message makes value() throw, so a mistake in a case ends the test.
ChatMessage message(json m) { return ChatMessage::from_json(std::move(m)).value(); }

// The id is JSON rather than text so that a case can build a call with an id of another type, as
// call(9) does.
json call(json id, std::string arguments = "{}") {
  return {{"id", std::move(id)}, {"type", "function"}, {"function", {{"name", "x"}, {"arguments", arguments}}}};
}

TEST(Pairing, CallsOfEitherFormAreAnsweredAndOddIdsReadAsEmpty) {
  struct Case {
    const char* name;
    json in;
    // A null here means the list must come out exactly as it went in.
    json want;
  };
  const json sys = {{"role", "system"}, {"content", "s"}};
  // The answer the repair adds for a call that has none. In the mixed list below it carries the
  // name "tool", although the call itself is named "x".
  const json unexecuted = {{"role", "tool"},
                           {"tool_call_id", "a"},
                           {"name", "tool"},
                           {"content", "Error: this tool call was not executed."}};
  // In the mixed list the 7 has no id, so it is answered under an empty one and two messages
  // become four. The numeric id 9 reads as empty on both the call and its answer, so the two pair
  // up, nothing is added and the 9 stays a number.
  const std::vector<Case> cases = {
      {"a sound list stays",
       json::array({sys,
                    {{"role", "assistant"}, {"content", nullptr}, {"tool_calls", json::array({call("a")})}},
                    {{"role", "tool"}, {"tool_call_id", "a"}, {"content", "ok"}}}),
       json()},
      {"a kept list of another form is answered",
       json::array({sys, {{"role", "assistant"}, {"content", nullptr}, {"tool_calls", json::array({call("a"), 7})}}}),
       json::array({sys,
                    {{"role", "assistant"}, {"content", nullptr}, {"tool_calls", json::array({call("a"), 7})}},
                    unexecuted,
                    {{"role", "tool"},
                     {"tool_call_id", ""},
                     {"name", "tool"},
                     {"content", "Error: this tool call was not executed."}}})},
      {"ids of another type pair as empty ones",
       json::array({sys,
                    {{"role", "assistant"}, {"content", nullptr}, {"tool_calls", json::array({call(9)})}},
                    {{"role", "tool"}, {"tool_call_id", 9}, {"content", "late"}}}),
       json::array({sys,
                    {{"role", "assistant"}, {"content", nullptr}, {"tool_calls", json::array({call(9)})}},
                    {{"role", "tool"}, {"tool_call_id", 9}, {"content", "late"}}})},
      {"an empty list goes",
       json::array({sys, {{"role", "assistant"}, {"content", "x"}, {"tool_calls", json::array()}}}),
       json::array({sys, {{"role", "assistant"}, {"content", "x"}}})},
  };
  for (const auto& c : cases) {
    auto whole = Conversation::from_json(c.in).value();
    repair_tool_pairing(whole);
    const json want = c.want.is_null() ? c.in : c.want;
    EXPECT_EQ(whole.to_json(), want) << c.name;
    auto scanned = Conversation::from_json(c.in).value();
    // Both forms of the repair must give the same list. The scan is new for each case, so nothing
    // noted about one conversation reaches the next.
    PairingScan scan;
    repair_tool_pairing(scanned, scan);
    EXPECT_EQ(scanned.to_json(), want) << c.name;
  }
}

TEST(Pairing, HistoryArgumentsThatDoNotParseBecomeAnEmptyObject) {
  // Well-formed JSON, yet nested 600 deep: it must be replaced like broken text, so parsing alone
  // does not decide what is kept.
  const std::string deep = std::string(600, '[') + std::string(600, ']');
  for (const auto& [arguments, kept] : std::vector<std::pair<std::string, std::string>>{
           {R"({"p":1})", R"({"p":1})"}, {"{broken", "{}"}, {deep, "{}"}, {"", "{}"}}) {
    std::vector<ToolCall> calls{ToolCall{"c", "x", arguments, json(), "function"}};
    valid_history_arguments(calls);
    EXPECT_EQ(calls[0].arguments, kept) << arguments.substr(0, 20);
    // The same of a message's calls, whether typed or kept as they came (beside a call of
    // another form).
    auto typed = message({{"role", "assistant"}, {"tool_calls", json::array({call("c", arguments)})}});
    valid_history_arguments(typed);
    EXPECT_EQ(typed.to_json()["tool_calls"][0]["function"]["arguments"], kept);
    // The stray text keeps this list from being typed, so the arguments are rewritten inside the
    // kept JSON, and the stray entry must stay in its place.
    auto odd = message({{"role", "assistant"}, {"tool_calls", json::array({call("c", arguments), "odd"})}});
    valid_history_arguments(odd);
    EXPECT_EQ(odd.to_json()["tool_calls"], json::array({call("c", kept), "odd"}));
  }
}

}  // namespace
}  // namespace varnel::protocol
