// Flow documents at the size a large SOP reaches: the strict reader, the validator and the
// step order on a 300-step flow with edges and templates, and flow_list over a flows
// folder of 500 files (reading, checking and registering each).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "assets/asset_state.hpp"
#include "flow/checks.hpp"
#include "flow/library.hpp"
#include "flow/sop_home.hpp"
#include "platform/files.hpp"

namespace fs = std::filesystem;
using namespace varnel;
using namespace varnel::flow;

namespace {

constexpr int kSteps = 300;
constexpr int kFiles = 500;

// A straight chain: each step after the first reads the output key of the step before it and is
// joined to it by an edge. Step 5 is write_file, takes {{vars.k4}} and has the edge s4 to s5; step
// 0 takes the word start.
VrFlow big_flow(const std::string& id) {
  VrFlow f;
  f.id = id;
  f.name = "Bench " + id;
  f.inputs.push_back({"topic", "Topic", true, std::nullopt});
  // Makes the optional list exist, empty, before the loop pushes through it.
  f.edges.emplace();
  for (int i = 0; i < kSteps; ++i) {
    FlowStep s;
    s.id = "s" + std::to_string(i);
    s.tool = i % 2 ? "write_file" : "web_search";
    s.output.key = "k" + std::to_string(i);
    s.args = json{{"query", "{{inputs.topic}} part " + std::to_string(i)},
                  {"prev", i ? "{{vars.k" + std::to_string(i - 1) + "}}" : std::string("start")},
                  {"path", "{{inputs.workspace}}/out/" + std::to_string(i) + ".txt"}};
    s.x = i * 120.0;
    s.y = 0.5;
    f.steps.push_back(std::move(s));
    if (i) f.edges->push_back({"s" + std::to_string(i - 1), "s" + std::to_string(i)});
  }
  return f;
}

// Must name both tools big_flow uses, as validate_flow and flow_list are given this set to check
// against.
const FlowTools kTools(std::set<std::string>{"web_search", "write_file"});

void BM_ParseFlow300(benchmark::State& st) {
  const std::string text = flow_to_pretty_json(big_flow("bench"));
  for (auto _ : st) benchmark::DoNotOptimize(parse_flow_json(text));
  st.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_ParseFlow300)->Unit(benchmark::kMillisecond);

void BM_ValidateFlow300(benchmark::State& st) {
  const VrFlow f = big_flow("bench");
  for (auto _ : st) benchmark::DoNotOptimize(validate_flow(f, kTools));
}
BENCHMARK(BM_ValidateFlow300)->Unit(benchmark::kMillisecond);

void BM_OrderFlow300(benchmark::State& st) {
  const VrFlow f = big_flow("bench");
  for (auto _ : st) benchmark::DoNotOptimize(order_flow_steps(f));
}
BENCHMARK(BM_OrderFlow300)->Unit(benchmark::kMillisecond);

// flow_list over 500 ten-step flows in a temporary HOME, with the real assets.db.
void BM_FlowList500(benchmark::State& st) {
  // mkdtemp writes the final name over the X's, so this has to be a writable array.
  char tmpl[] = "/tmp/vr-flow-bench-XXXXXX";
  fs::path home = mkdtemp(tmpl);
  // Set before the flows folder is looked up, so that the folder falls inside the temporary home.
  setenv("HOME", home.c_str(), 1);
  auto dir = sop_flows_dir();
  for (int i = 0; i < kFiles; ++i) {
    VrFlow f = big_flow("f" + std::to_string(i));
    // The first nine edges join s0 to s9; a tenth would name s10, which is cut off here.
    f.steps.resize(10);
    f.edges->resize(9);
    (void)platform::write_file_atomic(*dir / ("f" + std::to_string(i) + ".vrflow.json"), flow_to_pretty_json(f));
  }
  fs::create_directories(home / ".varnel");
  auto conn = assets::open_assets_database(home / ".varnel");
  auto assets = std::make_shared<assets::AssetState>(std::move(*conn));
  const KnownTools tools = [] { return kTools; };
  for (auto _ : st) {
    auto r = flow_list(*assets, tools);
    // Fewer than 500 flows is an error too, so a list cut short cannot pass as a fast run. The 0u
    // makes the comparison unsigned on both sides.
    if (!r || r->size() != kFiles + 0u) st.SkipWithError("flow_list failed");
  }
  fs::remove_all(home);
}
BENCHMARK(BM_FlowList500)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
