// The flow runner's own cost per step, tool time excluded: 200 steps of a tool that
// answers at once, on the real chats.db in a temporary HOME; and the time from flow_run
// to the start of its first step.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "flow/env.hpp"
#include "flow/run_commands.hpp"
#include "flow/run_steps.hpp"
#include "flow/sop_home.hpp"
#include "platform/files.hpp"
#include "store/database.hpp"
#include "store/vrflow_tables.hpp"

namespace fs = std::filesystem;
using namespace varnel;
using namespace varnel::flow;

namespace {

constexpr int kSteps = 200;

// The library may call a benchmark function several times while it settles the iteration count;
// each call makes its own Env and so starts on a new home and database.
struct Env {
  fs::path home;
  std::shared_ptr<store::DbState> db;
  Env() {
    char tmpl[] = "/tmp/flowrun-bench-XXXXXX";
    home = mkdtemp(tmpl);
    setenv("HOME", home.c_str(), 1);
    fs::create_directories(home / ".varnel");
    db = std::make_shared<store::DbState>(std::move(*store::init_database(home / ".varnel")));
  }
  ~Env() { fs::remove_all(home); }
};

// Every step but the first has a template to fill from the output before it; with n = 1 the only
// text is start.
VrFlow trivial_flow(int n) {
  VrFlow f;
  f.id = "bench";
  f.name = "Bench";
  for (int i = 0; i < n; ++i) {
    FlowStep s;
    s.id = "s" + std::to_string(i);
    s.tool = "echo";
    s.output.key = "k" + std::to_string(i);
    s.args = json{{"text", i ? "{{vars.k" + std::to_string(i - 1) + "}}" : std::string("start")}};
    f.steps.push_back(std::move(s));
  }
  return f;
}

FlowRunServices services(Env& e, StepTool tool) {
  return {*e.db, nullptr, std::make_shared<FileKeyProtector>(user_secret_protector()), std::move(tool), nullptr};
}

// range(0): secret environment values stored for the flow, which every step reloads.
void BM_RunnerPerStep(benchmark::State& st) {
  Env e;
  auto s =
      services(e, [](const std::string&, const json&, const std::string&, const std::string&) -> Result<std::string> {
        return std::string("ok");
      });
  // Stored under bench, the id trivial_flow gives its flow. An argument of 2 stores API_KEY_0 and
  // API_KEY_1.
  for (int i = 0; i < st.range(0); ++i)
    (void)flow_env_set(*e.db, *s.box, "bench", "API_KEY_" + std::to_string(i), "sk-bench-value-" + std::to_string(i),
                       std::nullopt, std::nullopt);
  int n = 0;
  for (auto _ : st) {
    // A new id per iteration (flw_b0, flw_b1) keeps the run rows apart. The row is written and the
    // flow built on the clock, so a two-hundredth of both is in the per-step figure.
    std::string id = "flw_b" + std::to_string(n++);
    (void)store::insert_flow_run(*e.db, {id, "bench", "p", flow_workspace_key(), "running", {}, "h"});
    RunnerStart r{trivial_flow(kSteps), id, flow_workspace_key(), {}, 0};
    auto res = run_flow_steps(s, r, platform::CancelToken());
    if (!res || *res != "completed") st.SkipWithError("run did not complete");
  }
  // Wall time per step, shown with its unit (e.g. 650us).
  st.counters["per_step"] =
      benchmark::Counter(kSteps, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_RunnerPerStep)->Arg(0)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FlowRunToFirstStep(benchmark::State& st) {
  Env e;
  (void)ensure_sop_dirs();
  auto path = (*sop_flows_dir() / "bench.vrflow.json").string();
  (void)platform::write_file_atomic(path, flow_to_pretty_json(trivial_flow(1)));
  std::atomic<bool> started{false};
  auto s =
      services(e, [&](const std::string&, const json&, const std::string&, const std::string&) -> Result<std::string> {
        // Set before the notify: the waiter rechecks the value when woken, and a wait that begins
        // after the store returns at once.
        started = true;
        started.notify_all();
        return std::string("ok");
      });
  const KnownTools tools = [] { return std::set<std::string>{"echo"}; };
  for (auto _ : st) {
    // Cleared before the run starts; clearing it afterwards could wipe out a quick step's true and
    // leave the wait below blocked.
    started = false;
    auto v = flow_run(s, path, {}, tools);
    if (!v) st.SkipWithError(v.error().c_str());
    started.wait(false);
    st.PauseTiming();
    // The rest of the run is drained off the clock, so it neither counts in the figure nor
    // overlaps the next iteration.
    platform::background_tasks().wait_all();
    st.ResumeTiming();
  }
}
BENCHMARK(BM_FlowRunToFirstStep)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
