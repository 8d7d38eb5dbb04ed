// What a late round of a long mission walks: the conversation of a headless mission after
// R shell rounds (system prompt and project context, then one call and its answer per
// round, the environment anchor last), and the passes the loop makes over it before each
// model call.
#include <benchmark/benchmark.h>

#include <span>
#include <string>
#include <type_traits>

#include "agent/loop_support.hpp"
#include "agent/model_step.hpp"
#include "context/read_pruning.hpp"
#include "context/token_budget.hpp"
#include "llm/wire.hpp"
#include "protocol/pairing.hpp"
#include "tools/definitions.hpp"

namespace {

using varnel::json;

json conversation(int rounds, bool read_file) {
  json m = json::array(
      {{{"role", "system"}, {"content", std::string(4700, 's')}},
       {{"role", "user"}, {"content", "GOAL: run the command true a few times.\n" + std::string(9000, 'c')}}});
  for (int i = 0; i < rounds; ++i) {
    const std::string id = "call_" + std::to_string(i);
    const json fn = read_file ? json{{"name", "read_file"}, {"arguments", R"({"path":"notes.txt"})"}}
                              : json{{"name", "run_shell"}, {"arguments", R"({"command":"true"})"}};
    m.push_back({{"role", "assistant"},
                 {"content", ""},
                 {"tool_calls", json::array({{{"id", id}, {"type", "function"}, {"function", fn}}})}});
    m.push_back({{"role", "tool"},
                 {"tool_call_id", id},
                 {"name", fn["name"]},
                 {"content", read_file ? "1\ta short file\n2\tof three\n3\tlines\n" : "(exit code 0, no output)"}});
  }
  m.push_back({{"role", "user"}, {"content", "[ENVIRONMENT_ANCHOR]\nWORKSPACE: /w\nGOAL: run\nACTIVE STEP: (none)"}});
  return m;
}

template <class List>
List list_of(json m) {
  if constexpr (std::is_same_v<List, json>)
    return m;
  else
    return List::from_json(std::move(m)).value();
}

template <class List = json, class F>
void walk(benchmark::State& state, F f) {
  List m = list_of<List>(conversation(static_cast<int>(state.range(0)), state.range(1) != 0));
  for (auto _ : state) f(m);
  state.counters["messages"] = static_cast<double>(m.size());
}

void BM_PruneReads(benchmark::State& s) {
  walk<varnel::protocol::Conversation>(s, [](varnel::protocol::Conversation& m) {
    // A scan of its own each time: the whole list is walked, as on a round after a rebuild.
    varnel::context::ReadScan scan;
    benchmark::DoNotOptimize(
        varnel::context::prune_read_file_results(m, std::nullopt, scan, varnel::tools::definitions()));
  });
}
void BM_FlattenMultimodal(benchmark::State& s) {
  walk<varnel::protocol::Conversation>(s, [](varnel::protocol::Conversation& m) {
    varnel::protocol::Conversation::Mark none;
    varnel::agent::flatten_older_multimodal(m, none);
  });
}
// The check read whole, as the loops without a kept scan make it.
void BM_RepairPairing(benchmark::State& s) {
  walk<varnel::protocol::Conversation>(
      s, [](varnel::protocol::Conversation& m) { varnel::protocol::repair_tool_pairing(m); });
}
// The mission's check of its typed conversation, read whole (a fresh scan each time).
void BM_RepairPairingOfAConversation(benchmark::State& s) {
  walk<varnel::protocol::Conversation>(s, [](varnel::protocol::Conversation& m) {
    varnel::protocol::PairingScan scan;
    varnel::protocol::repair_tool_pairing(m, scan);
  });
}
void BM_TokenEstimateOfAConversation(benchmark::State& s) {
  walk<varnel::protocol::Conversation>(s, [](varnel::protocol::Conversation& m) {
    benchmark::DoNotOptimize(varnel::context::estimate_message_tokens(std::span(m.messages())));
  });
}
// Both counts of the whole list, every message's facts dropped first, as after a rebuild.
void BM_MessageTotals(benchmark::State& s) {
  walk<varnel::protocol::Conversation>(s, [](varnel::protocol::Conversation& m) {
    m.edit_all([](varnel::protocol::Conversation::Messages&) {});
    benchmark::DoNotOptimize(varnel::context::message_totals(m));
  });
}
void BM_RequestText(benchmark::State& s) {
  walk<varnel::protocol::Conversation>(s, [](varnel::protocol::Conversation& m) {
    benchmark::DoNotOptimize(varnel::llm::chat_request_text(m, false, nullptr, "m", true));
  });
}

#define ROUNDS ->Args({10, 0})->Args({148, 0})->Args({148, 1})->Unit(benchmark::kMicrosecond)
BENCHMARK(BM_PruneReads) ROUNDS;
BENCHMARK(BM_FlattenMultimodal) ROUNDS;
BENCHMARK(BM_RepairPairing) ROUNDS;
BENCHMARK(BM_RepairPairingOfAConversation) ROUNDS;
BENCHMARK(BM_TokenEstimateOfAConversation) ROUNDS;
BENCHMARK(BM_MessageTotals) ROUNDS;
BENCHMARK(BM_RequestText) ROUNDS;

}  // namespace
