// Concurrent create_task from 16 threads through the dispatcher on a real chats.db, in
// the rollback-journal mode (argument 0, the file switched back after start-up) and in
// the write-ahead-log mode the store opens with (argument 1). Each create commits on
// its own, so the figure is commits per second as the disk syncs them.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "chat/commands.hpp"
#include "ipc/dispatcher.hpp"
#include "mission/commands.hpp"
#include "store/database.hpp"
#include "store/db_state.hpp"

namespace fs = std::filesystem;
using namespace varnel;
using namespace varnel::store;

namespace {

constexpr int kThreads = 16;
constexpr int kPerThread = 50;

void BM_ConcurrentCreateTask(benchmark::State& state) {
  std::string tmpl = (fs::temp_directory_path() / "varnel-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) std::abort();
  int saved = ::dup(1), null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, 1);
  auto conn = init_database(fs::path(tmpl));
  ::dup2(saved, 1);
  ::close(null);
  ::close(saved);
  if (!conn) std::abort();
  if (state.range(0) == 0 &&
      !conn->query_one("PRAGMA journal_mode = DELETE", {}, [](const Row& r) { return r.text(0); }))
    std::abort();
  auto registry = std::make_shared<ipc::StateRegistry>();
  registry->put(std::make_shared<DbState>(std::move(*conn)));
  ipc::Dispatcher d(registry, [](const std::function<void()>& f) { f(); });
  varnel::chat::register_commands(d);
  varnel::mission::register_commands(d);
  if (!d.call("create_conversation", {{"id", "c"}, {"title", "t"}})) std::abort();

  std::atomic<int> next{0}, failures{0};
  for (auto _ : state) {
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kPerThread; ++i) {
          std::string id = "task_" + std::to_string(next++);
          if (!d.call("create_task", {{"id", id}, {"conversationId", "c"}, {"goal", "a goal"}})) ++failures;
        }
      });
    }
    for (auto& th : threads) th.join();
  }
  if (failures) state.SkipWithError("a create failed");
  state.SetItemsProcessed(state.iterations() * kThreads * kPerThread);
  registry.reset();
  fs::remove_all(tmpl);
}
BENCHMARK(BM_ConcurrentCreateTask)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
