// The request body of a mission call as every round sends it: a conversation of R tool
// rounds with the full built-in tool list, written for one key.
#include <benchmark/benchmark.h>

#include "tools/builtin_tools.hpp"
#include "core/json.hpp"
#include "core/same_document.hpp"
#include "llm/wire.hpp"
#include "protocol/conversation.hpp"

namespace {

using varnel::json;

json conversation(int rounds) {
  json m = json::array({json{{"role", "system"}, {"content", std::string(4700, 's')}},
                        json{{"role", "user"}, {"content", "Run the command true a few times, then finish."}}});
  for (int i = 0; i < rounds; ++i) {
    const std::string id = "call_" + std::to_string(i);
    m.push_back(
        json{{"role", "assistant"},
             {"content", ""},
             {"tool_calls",
              json::array({json{{"id", id},
                                {"type", "function"},
                                {"function", {{"name", "run_shell"}, {"arguments", R"({"command":"true"})"}}}}})}});
    m.push_back(json{{"role", "tool"}, {"tool_call_id", id}, {"name", "run_shell"}, {"content", "(no output)"}});
  }
  return m;
}

// The round as it was: the loop's two copies of its tool list (the turn guards' and the
// call's), then the body from the list, written afresh.
void BM_RequestFromToolsJson(benchmark::State& state) {
  const json tools = varnel::tools::builtin_tool_schemas();
  const json messages = conversation(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    json guarded = tools;       // NOLINT(performance-unnecessary-copy-initialization): the copies are what is timed
    json call_tools = guarded;  // NOLINT(performance-unnecessary-copy-initialization): the copies are what is timed
    const auto text = varnel::llm::ToolsText::of(call_tools);
    auto fresh = varnel::protocol::Conversation::from_json(messages).value();
    auto body = varnel::llm::chat_request_text(fresh, false, &text, std::string("m"), true);
    benchmark::DoNotOptimize(body);
  }
  state.counters["tools_bytes"] = static_cast<double>(tools.dump().size());
}
BENCHMARK(BM_RequestFromToolsJson)->Arg(10)->Arg(150)->Unit(benchmark::kMicrosecond);

// The round with the kept texts: the loop's two checks that its list is unchanged (the
// turn guards' and the call's), then the body from the kept tools and message texts.
void BM_RequestFromKeptToolsText(benchmark::State& state) {
  const json tools = varnel::tools::builtin_tool_schemas();
  const json sent = varnel::tools::builtin_tool_schemas();
  const auto kept = varnel::llm::ToolsText::of(tools);
  auto messages = varnel::protocol::Conversation::from_json(conversation(static_cast<int>(state.range(0)))).value();
  for (auto _ : state) {
    bool same = varnel::same_document(sent, tools) && varnel::same_document(tools, sent);
    benchmark::DoNotOptimize(same);
    auto body = varnel::llm::chat_request_text(messages, false, &kept, std::string("m"), true, std::nullopt);
    benchmark::DoNotOptimize(body);
  }
}
BENCHMARK(BM_RequestFromKeptToolsText)->Arg(10)->Arg(150)->Unit(benchmark::kMicrosecond);

}  // namespace

namespace {

// The loop's check alone: one comparison of the offered list with the one last sent.
void BM_ToolsListCompare(benchmark::State& state) {
  const json tools = varnel::tools::builtin_tool_schemas();
  const json sent = varnel::tools::builtin_tool_schemas();
  for (auto _ : state) {
    bool same = sent == tools;
    benchmark::DoNotOptimize(same);
  }
}
BENCHMARK(BM_ToolsListCompare)->Unit(benchmark::kMicrosecond);

}  // namespace
