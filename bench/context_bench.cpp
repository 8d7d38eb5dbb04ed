// Context management on the mission loop's hot path: the token estimate and budget
// check of a 200-message conversation (run before every model call), its character
// measure, and the repository map of a 20,000-file tree, cold (cache removed before each
// build) and served from its five-minute cache.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <span>
#include <string>

#include "context/repo_map.hpp"
#include "context/token_budget.hpp"
#include "protocol/conversation.hpp"

namespace fs = std::filesystem;
using varnel::json;

namespace {

// A coding conversation: tool calls with arguments, tool results of a few kilobytes,
// some prose and a little CJK text.
json conversation() {
  json m = json::array({{{"role", "system"}, {"content", std::string(6000, 's')}}});
  const std::string code = "fn main() {\n    let x = compute(42);\n    println!(\"{}\", x);\n}\n";
  for (int i = 1; i < 200; ++i) {
    switch (i % 4) {
      case 0:
        m.push_back({{"role", "user"}, {"content", "Please continue with step " + std::to_string(i) + " 你好"}});
        break;
      case 1:
        m.push_back({{"role", "assistant"},
                     {"content", "Reading the next file."},
                     {"tool_calls",
                      {{{"id", "c" + std::to_string(i)},
                        {"type", "function"},
                        {"function", {{"name", "read_file"}, {"arguments", R"({"path":"src/main.rs"})"}}}}}}});
        break;
      case 2: {
        std::string out;
        while (out.size() < 2400) out += code;
        m.push_back(
            {{"role", "tool"}, {"tool_call_id", "c" + std::to_string(i - 1)}, {"name", "read_file"}, {"content", out}});
        break;
      }
      default:
        m.push_back({{"role", "assistant"}, {"content", std::string(300, 'r') + " reasoning about the change."}});
    }
  }
  return m;
}

void BM_TokenEstimateAndBudget(benchmark::State& state) {
  const auto m = varnel::protocol::Conversation::from_json(conversation()).value();
  for (auto _ : state) {
    const auto tokens = varnel::context::estimate_message_tokens(std::span(m.messages()));
    benchmark::DoNotOptimize(varnel::context::tokens_need_compaction("gpt-4o", tokens));
  }
}
BENCHMARK(BM_TokenEstimateAndBudget)->Unit(benchmark::kMicrosecond);

// Both counts of the whole list, every message's facts dropped first.
void BM_TotalMessageChars(benchmark::State& state) {
  auto m = varnel::protocol::Conversation::from_json(conversation()).value();
  for (auto _ : state) {
    m.edit_all([](varnel::protocol::Conversation::Messages&) {});
    benchmark::DoNotOptimize(varnel::context::message_totals(m));
  }
  state.counters["chars"] = static_cast<double>(varnel::context::message_totals(m).chars);
}
BENCHMARK(BM_TotalMessageChars)->Unit(benchmark::kMicrosecond);

// 20,000 source files: 20 packages of 10 modules of 100 files each.
const fs::path& tree() {
  static const fs::path root = [] {
    std::string tmpl = (fs::temp_directory_path() / "varnel-bench-map-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    fs::path r(tmpl);
    const std::string body =
        "def handler(event):\n    return event\n\nclass Model:\n    pass\n" + std::string(2000, '#') + "\n";
    for (int p = 0; p < 20; ++p)
      for (int d = 0; d < 10; ++d) {
        fs::path dir = r / ("pkg" + std::to_string(p)) / ("mod" + std::to_string(d));
        fs::create_directories(dir);
        for (int f = 0; f < 100; ++f) std::ofstream(dir / ("file" + std::to_string(f) + ".py")) << body;
      }
    return r;
  }();
  return root;
}

void BM_RepoMapCold(benchmark::State& state) {
  const fs::path& root = tree();
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(root / ".varnel");
    state.ResumeTiming();
    benchmark::DoNotOptimize(
        varnel::context::build_repo_map(root.string(), varnel::context::kRepoMapCodingBudget, "m.md"));
  }
}
BENCHMARK(BM_RepoMapCold)->Unit(benchmark::kMillisecond);

void BM_RepoMapCached(benchmark::State& state) {
  const fs::path& root = tree();
  fs::remove_all(root / ".varnel");
  (void)varnel::context::build_repo_map(root.string(), varnel::context::kRepoMapCodingBudget, "m.md");
  for (auto _ : state)
    benchmark::DoNotOptimize(
        varnel::context::build_repo_map(root.string(), varnel::context::kRepoMapCodingBudget, "m.md"));
}
BENCHMARK(BM_RepoMapCached)->Unit(benchmark::kMicrosecond);

}  // namespace
