// Task listing and creation on a real chats.db holding 10,000 tasks with three steps
// each. BM_GetTasksPerTaskQuery times the literal one-step-query-per-task listing for
// comparison with the single pass get_tasks makes. BM_GetTasksReplyBody times the whole
// command, from the dispatcher to the reply body in the pieces the bridge sends;
// BM_GetTasksRecordsReplyBody the same body through the records and a JSON document, as
// the command once built it.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "ipc/dispatcher.hpp"
#include "mission/commands.hpp"
#include "platform/shell/bridge.hpp"
#include "store/database.hpp"
#include "store/db_state.hpp"
#include "store/tasks.hpp"

namespace fs = std::filesystem;
using namespace varnel::store;

namespace {

constexpr int kTasks = 10000;
constexpr int kStepsPerTask = 3;

struct Fixture {
  fs::path dir;
  std::unique_ptr<DbState> db;
};

Fixture& fixture() {
  static Fixture f = [] {
    std::string tmpl = (fs::temp_directory_path() / "varnel-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    Fixture out{tmpl, nullptr};
    int saved = ::dup(1), null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    auto conn = init_database(out.dir);
    ::dup2(saved, 1);
    ::close(null);
    ::close(saved);
    if (!conn) std::abort();
    // One transaction for the bulk rows; the timed calls below commit one by one.
    if (!conn->execute_batch("BEGIN")) std::abort();
    for (int i = 0; i < kTasks; ++i) {
      std::string id = "task_" + std::to_string(1700000000000LL + i);
      (void)conn->execute("INSERT INTO conversations (id, title) VALUES (?1, 't')", {"c_" + id});
      (void)conn->execute(
          "INSERT INTO tasks (id, conversation_id, goal, status, mode) VALUES (?1, ?2, 'a goal of some length', "
          "'idle', 'standard')",
          {id, "c_" + id});
      for (int s = 0; s < kStepsPerTask; ++s)
        (void)conn->execute("INSERT INTO task_steps (task_id, description, status, result) VALUES (?1, 'step', 'completed', 'ok')",
                            {id});
    }
    if (!conn->execute_batch("COMMIT")) std::abort();
    out.db = std::make_unique<DbState>(std::move(*conn));
    return out;
  }();
  return f;
}

long minor_faults() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

// Page faults per iteration: fresh pages for the reply are a large share of its time.
struct FaultCounter {
  benchmark::State& state;
  long start = minor_faults();
  ~FaultCounter() {
    state.counters["faults"] = benchmark::Counter(static_cast<double>(minor_faults() - start), benchmark::Counter::kAvgIterations);
  }
};

void BM_GetTasks(benchmark::State& state) {
  auto& db = *fixture().db;
  for (auto _ : state) {
    auto r = get_tasks(db);
    if (!r || r->size() < static_cast<std::size_t>(kTasks)) state.SkipWithError("listing failed");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_GetTasks)->Unit(benchmark::kMillisecond);

void BM_GetTasksReplyBody(benchmark::State& state) {
  auto st = std::make_shared<varnel::ipc::StateRegistry>();
  st->put(std::shared_ptr<DbState>(fixture().db.get(), [](DbState*) {}));
  varnel::ipc::Dispatcher d(st, [](std::function<void()> f) { f(); });
  varnel::mission::register_commands(d);
  FaultCounter faults{state};
  for (auto _ : state) {
    varnel::platform::shell::ReplyBody body;
    d.invoke({"get_tasks"}, [&](varnel::Result<varnel::ojson> r) { body = varnel::platform::shell::reply_parts(std::move(r)); });
    if (body.size() < 100) state.SkipWithError("listing failed");
    benchmark::DoNotOptimize(body);
  }
}
BENCHMARK(BM_GetTasksReplyBody)->Unit(benchmark::kMillisecond);

// The listing's JSON text alone, without the reply around it.
void BM_GetTasksJson(benchmark::State& state) {
  auto& db = *fixture().db;
  FaultCounter faults{state};
  for (auto _ : state) {
    auto r = get_tasks_json(db);
    if (!r || r->size() < 100) state.SkipWithError("listing failed");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_GetTasksJson)->Unit(benchmark::kMillisecond);

void BM_GetTasksRecordsReplyBody(benchmark::State& state) {
  auto& db = *fixture().db;
  for (auto _ : state) {
    auto r = get_tasks(db);
    std::string body = varnel::platform::shell::reply_body(varnel::ojson(std::move(*r)));
    benchmark::DoNotOptimize(body);
  }
}
BENCHMARK(BM_GetTasksRecordsReplyBody)->Unit(benchmark::kMillisecond);

void BM_GetTasksPerTaskQuery(benchmark::State& state) {
  auto& db = *fixture().db;
  for (auto _ : state) {
    auto g = db.lock();
    auto ids = g->conn().query_list("SELECT id FROM tasks ORDER BY id DESC", {}, [](const Row& r) { return r.text(0); });
    std::size_t steps = 0;
    for (const auto& id : *ids) {
      auto s = g->conn().query_list("SELECT id, description, status, result, reasoning FROM task_steps WHERE task_id = ?1",
                                    {id}, [](const Row& r) { return r.i64(0); });
      steps += s->size();
    }
    benchmark::DoNotOptimize(steps);
  }
}
BENCHMARK(BM_GetTasksPerTaskQuery)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_CreateTask(benchmark::State& state) {
  auto& db = *fixture().db;
  static int n = 0;
  for (auto _ : state) {
    std::string id = "task_9" + std::to_string(n++);
    state.PauseTiming();
    {
      auto g = db.lock();
      (void)g->conn().execute("INSERT INTO conversations (id, title) VALUES (?1, 't')", {"c_" + id});
    }
    state.ResumeTiming();
    if (!create_task(db, id, "c_" + id, "goal", std::nullopt, std::nullopt)) state.SkipWithError("create failed");
  }
}
BENCHMARK(BM_CreateTask)->Unit(benchmark::kMicrosecond);

}  // namespace
