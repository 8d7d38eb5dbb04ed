// Task listing and creation on a real chats.db holding 10,000 (and, for the listing,
// 50,000) tasks with three steps each: the listing should grow linearly with the rows.
// BM_GetTasksPerTaskQuery times the literal one-step-query-per-task listing for
// comparison with the single pass get_tasks makes. BM_GetTasksReplyBody times the whole
// command, from the dispatcher to the reply body in the pieces the bridge sends, and
// BM_GetTasksReplyBodyGrowth the two sizes in turn; BM_GetTasksRecordsReplyBody the same
// body through the records and a JSON document, as the command once built it. BM_GetTasksOverBridge is a loopback
// client's whole call (beast's parser reading the reply, or a lean reader beside it), and BM_PythonSelectDumps
// (bench/tasks_python.py on the same file) the yardstick beside it.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "core/json_text.hpp"
#include "ipc/dispatcher.hpp"
#include "platform/events.hpp"
#include "platform/shell/windows.hpp"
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

Fixture make_fixture(int task_count) {
  {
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
    for (int i = 0; i < task_count; ++i) {
      std::string id = "task_" + std::to_string(1700000000000LL + i);
      (void)conn->execute("INSERT INTO conversations (id, title) VALUES (?1, 't')", {"c_" + id});
      (void)conn->execute(
          "INSERT INTO tasks (id, conversation_id, goal, status, mode) VALUES (?1, ?2, 'a goal of some length', "
          "'idle', 'standard')",
          {id, "c_" + id});
      for (int s = 0; s < kStepsPerTask; ++s)
        (void)conn->execute(
            "INSERT INTO task_steps (task_id, description, status, result) VALUES (?1, 'step', 'completed', 'ok')",
            {id});
    }
    if (!conn->execute_batch("COMMIT")) std::abort();
    out.db = std::make_unique<DbState>(std::move(*conn));
    return out;
  }
}

// One database per task count, made on first use, kept for the run and removed after it.
Fixture& fixture(int task_count = kTasks) {
  static std::map<int, Fixture> made;
  static struct Removal {
    ~Removal() {
      for (auto& [n, f] : made) {
        f.db.reset();
        std::error_code ec;
        fs::remove_all(f.dir, ec);
      }
    }
  } removal;
  auto it = made.find(task_count);
  if (it == made.end()) it = made.emplace(task_count, make_fixture(task_count)).first;
  return it->second;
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
    state.counters["faults"] =
        benchmark::Counter(static_cast<double>(minor_faults() - start), benchmark::Counter::kAvgIterations);
  }
};

void BM_GetTasks(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  auto& db = *fixture(n).db;
  FaultCounter faults{state};
  for (auto _ : state) {
    auto r = get_tasks(db);
    if (!r || r->size() < static_cast<std::size_t>(n)) state.SkipWithError("listing failed");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_GetTasks)->Arg(kTasks)->Arg(5 * kTasks)->Unit(benchmark::kMillisecond);

// The program's commands over the fixture of `tasks` tasks, called in place.
struct Commands {
  explicit Commands(int tasks) {
    st->put(std::shared_ptr<DbState>(fixture(tasks).db.get(), [](DbState*) {}));
    varnel::mission::register_commands(d);
  }
  // get_tasks to the reply body the bridge sends, handed back as the bridge does once the
  // reply is written; false when the listing failed.
  bool list() {
    varnel::platform::shell::ReplyBody body;
    d.invoke({"get_tasks"},
             [&](varnel::Result<varnel::ojson> r) { body = varnel::platform::shell::reply_parts(std::move(r)); });
    benchmark::DoNotOptimize(body);
    const bool listed = body.size() >= 100;
    varnel::json_text::keep_spare(std::move(body.bytes));
    return listed;
  }
  std::shared_ptr<varnel::ipc::StateRegistry> st = std::make_shared<varnel::ipc::StateRegistry>();
  varnel::ipc::Dispatcher d{st, [](const std::function<void()>& f) { f(); }};
};

void BM_GetTasksReplyBody(benchmark::State& state) {
  Commands c(static_cast<int>(state.range(0)));
  FaultCounter faults{state};
  for (auto _ : state)
    if (!c.list()) state.SkipWithError("listing failed");
}
BENCHMARK(BM_GetTasksReplyBody)->Arg(kTasks)->Arg(5 * kTasks)->Unit(benchmark::kMillisecond);

// The same command's growth from 10,000 to 50,000 tasks with the two sizes called in
// turn, so that a change in the machine's speed while it runs falls on both alike:
// `ratio` is the time at 50,000 over the time at 10,000 (5 when linear).
void BM_GetTasksReplyBodyGrowth(benchmark::State& state) {
  Commands sizes[2] = {Commands(kTasks), Commands(5 * kTasks)};
  double seconds[2] = {0, 0};
  for (auto _ : state) {
    double both = 0;
    for (int i = 0; i < 2; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      if (!sizes[i].list()) state.SkipWithError("listing failed");
      const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      seconds[i] += s;
      both += s;
    }
    state.SetIterationTime(both);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ms_10k"] = 1e3 * seconds[0] / n;
  state.counters["ms_50k"] = 1e3 * seconds[1] / n;
  state.counters["ratio"] = seconds[1] / seconds[0];
}
BENCHMARK(BM_GetTasksReplyBodyGrowth)->UseManualTime()->MinTime(3)->Unit(benchmark::kMillisecond);

// The listing's JSON text alone, without the reply around it.
void BM_GetTasksJson(benchmark::State& state) {
  auto& db = *fixture(static_cast<int>(state.range(0))).db;
  FaultCounter faults{state};
  for (auto _ : state) {
    auto r = get_tasks_json(db);
    if (!r || r->size() < 100) state.SkipWithError("listing failed");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_GetTasksJson)->Arg(kTasks)->Arg(5 * kTasks)->Unit(benchmark::kMillisecond);

// The client reads the reply with beast's parser (`lean` 0) or takes the header alone
// from it and the body straight from the socket into one buffer (`lean` 1), so that
// little of the figure is the client's own.
void get_tasks_over_bridge(benchmark::State& state, bool lean) {
  namespace net = boost::asio;
  namespace beast = boost::beast;
  namespace http = beast::http;
  Commands c(static_cast<int>(state.range(0)));
  varnel::ipc::Dispatcher& d = c.d;
  varnel::platform::EventBus events;
  varnel::platform::shell::WindowRegistry windows;
  varnel::platform::shell::BridgeOptions opt;
  opt.handle_signals = false;
  varnel::platform::shell::Bridge bridge(
      opt,
      [&d](varnel::platform::shell::BridgeCall c, varnel::platform::shell::BridgeReply r) {
        return d.invoke(varnel::ipc::Invocation{std::move(c.command), std::move(c.args), c.raw_bytes, c.window},
                        std::move(r));
      },
      events, windows);
  if (!bridge.start()) return state.SkipWithError("bridge did not start");
  net::io_context io;
  beast::tcp_stream s(io);
  s.connect(net::ip::tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), bridge.port()));
  s.socket().set_option(net::ip::tcp::no_delay(true));
  http::request<http::string_body> req(http::verb::post, "/ipc/get_tasks", 11);
  req.set(http::field::host, "127.0.0.1:" + std::to_string(bridge.port()));
  req.set(http::field::authorization, "Bearer " + bridge.token());
  req.body() = "{}";
  req.prepare_payload();
  beast::flat_buffer buf;
  std::string body, raw;
  for (auto _ : state) {
    http::write(s, req);
    http::response_parser<http::string_body> res;
    res.body_limit(boost::none);
    if (!lean) {
      http::read(s, buf, res);
      if (res.get().body().size() < 100) state.SkipWithError("listing failed");
      benchmark::DoNotOptimize(res);
      continue;
    }
    const std::size_t head = net::read_until(s.socket(), net::dynamic_buffer(raw), "\r\n\r\n");
    const auto at = raw.find("Content-Length: ");
    const std::size_t length = at < head ? std::stoull(raw.substr(at + 16)) : 0;
    body.assign(raw, head, std::string::npos);
    raw.clear();
    const std::size_t have = body.size();
    body.resize(length);
    if (length > have) net::read(s.socket(), net::buffer(body.data() + have, length - have));
    if (body.size() < 100) state.SkipWithError("listing failed");
    benchmark::DoNotOptimize(body);
  }
  bridge.request_exit(0);
  bridge.wait();
}
void BM_GetTasksOverBridge(benchmark::State& state) { get_tasks_over_bridge(state, state.range(1) != 0); }
BENCHMARK(BM_GetTasksOverBridge)
    ->ArgsProduct({{kTasks, 5 * kTasks}, {0, 1}})
    ->ArgNames({"tasks", "lean"})
    ->Unit(benchmark::kMillisecond);

// python3's sqlite3 and json on the same file, timed by the script itself.
void BM_PythonSelectDumps(benchmark::State& state) {
  const auto& f = fixture(static_cast<int>(state.range(0)));
  const std::string cmd =
      "python3 " VARNEL_SOURCE_DIR "/bench/tasks_python.py '" + (f.dir / "chats.db").string() + "' 10";
  for (auto _ : state) {
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return state.SkipWithError("python3 did not start");
    double seconds = 0;
    const bool read = std::fscanf(p, "%lf", &seconds) == 1;
    if (::pclose(p) != 0 || !read) return state.SkipWithError("the script failed");
    state.SetIterationTime(seconds);
  }
}
BENCHMARK(BM_PythonSelectDumps)
    ->Arg(kTasks)
    ->Arg(5 * kTasks)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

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
    auto ids =
        g->conn().query_list("SELECT id FROM tasks ORDER BY id DESC", {}, [](const Row& r) { return r.text(0); });
    std::size_t steps = 0;
    for (const auto& id : *ids) {
      auto s =
          g->conn().query_list("SELECT id, description, status, result, reasoning FROM task_steps WHERE task_id = ?1",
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
