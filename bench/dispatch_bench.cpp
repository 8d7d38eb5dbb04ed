// Dispatch overhead of one tool round, without the tools' own work: tools answer at
// once and the task host records nothing, so the figures are the pipeline itself
// (admission, hooks, permission lookup with the project file read, batch threads,
// result stage).
#include <benchmark/benchmark.h>

#include "dispatch/task_host.hpp"
#include "dispatch/tool_backend.hpp"
#include "dispatch/tool_executor.hpp"
#include "llm/client.hpp"
#include "platform/events.hpp"
#include "sandbox/tool_hooks.hpp"
#include "store/sqlite.hpp"
#include "turn/turn_services.hpp"
#include "tools/builtin_tools.hpp"
#include <cstdlib>
#include <filesystem>

namespace {
using namespace varnel;

class QuietHost final : public dispatch::TaskHost {
 public:
  Status set_task_status(const std::string&, const std::string&) override { return {}; }
  void emit(const std::string&, const ojson&) override {}
  std::optional<std::string> wait_for_user_reply(const std::string&, std::chrono::milliseconds,
                                                 const platform::CancelToken&) override {
    return std::nullopt;
  }
  std::optional<dispatch::TaskNodeRef> activate_task_node(const std::string&) override { return std::nullopt; }
  std::optional<std::int64_t> active_user_message_id(const std::string&) override { return std::nullopt; }
  Status insert_operation_row(const dispatch::OperationRow&) override { return {}; }
  std::int64_t last_operation_row() const override { return 0; }
  Status complete_operation_row(std::int64_t, const dispatch::OperationRow&) override { return {}; }
  void insert_mission_tool_log(const std::string&, const std::string&, const std::string&) override {}
};

class InstantTools final : public dispatch::ToolBackend {
 public:
  protocol::ToolOutcome execute_tool(const std::string&, const json&, const std::string&, const std::string&,
                                     const platform::CancelToken&) override {
    return protocol::ToolOutcome::success("ok");
  }
};

void run_calls(benchmark::State& st, const std::vector<protocol::ToolCall>& calls,
               std::shared_ptr<const protocol::ToolTable> table = nullptr) {
  // No project file anywhere: the per-call configuration read finds nothing, as in a fresh home.
  auto home = std::filesystem::temp_directory_path() / "vr-dispatch-bench";
  std::filesystem::create_directories(home);
  setenv("HOME", home.c_str(), 1);
  auto conn = store::Connection::open(":memory:");
  turn::TurnServices agent =
      turn::new_turn_services(std::make_shared<platform::EventBus>(), store::DbState(std::move(*conn)));
  agent.tool_table = tools::builtin_tool_table();
  dispatch::DispatchDeps deps{std::make_shared<InstantTools>(), std::make_shared<QuietHost>(), {}};
  deps.hooks = sandbox::build_hook_list();
  deps.table = std::move(table);
  for (auto _ : st) {
    dispatch::MissionToolState state;
    dispatch::ToolExecContext ctx;
    ctx.task_id = "bench";
    ctx.state = &state;
    dispatch::FailureCounts failures;
    platform::CancelToken cancel;
    auto round = calls;  // the round takes its calls to fill in
    auto out = dispatch::execute_tool_calls(round, agent, ctx, cancel, failures, deps);
    benchmark::DoNotOptimize(out);
  }
}

void run_round(benchmark::State& st, const char* tool, const char* key) {
  std::vector<protocol::ToolCall> calls;
  calls.reserve(10);
  for (int i = 0; i < 10; ++i)
    calls.push_back({"c" + std::to_string(i), tool, json{{key, "item" + std::to_string(i)}}.dump(), {}});
  run_calls(st, calls);
}

// A round of one call whose handler answers at once: on a thread of its own (0), which
// the round wakes and waits for, or on the round's thread (1), as a handler that keeps
// its limits runs.
void BM_LoneCallRound(benchmark::State& st) {
  auto table = std::make_shared<protocol::ToolTable>(tools::builtin_tool_table());
  protocol::ToolEntry e;
  e.name = "rt_instant";
  e.traits.kind = protocol::ToolKind::Runtime;
  e.handler = [](const protocol::ToolCall&, const protocol::ToolContext&) {
    return protocol::ToolOutcome::success("ok");
  };
  e.keeps_limits = st.range(0) != 0;
  table->add(std::move(e));
  run_calls(st, {{"c0", "rt_instant", "{}", {}}}, table);
}
BENCHMARK(BM_LoneCallRound)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_ReadOnlyRoundOf10(benchmark::State& st) { run_round(st, "glob_files", "pattern"); }
void BM_SequentialRoundOf10(benchmark::State& st) { run_round(st, "get_db_status", "query"); }
BENCHMARK(BM_ReadOnlyRoundOf10)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SequentialRoundOf10)->Unit(benchmark::kMicrosecond);

}  // namespace
