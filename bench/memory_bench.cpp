// The real binary's resident set on the roads with large inputs, each against its
// bound: a headless mission whose model writes one write_file argument of 20 or 40 MiB
// (the process's peak, a 1 KiB argument beside it), one whose model refuses every request
// with a 200 MiB body (the peak, a 1 KiB body beside it), an 18 MB flat JSON array sent as one IPC
// argument over the bridge (the peak above the idle process), and 32 concurrent
// get_tasks over 500,000 tasks (the peak, and what stays once they have ended), alone and
// beside 32 writers at 264,000 and 544,000 tasks, and once more on a fresh program whose
// 382,000 tasks 64 bridge clients wrote, measured from before any listing (the listings
// above measure from after one, whose kept pages are then already counted). Runs are
// interleaved with their small counterparts; the counters are medians with the range.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <array>
#include <memory>
#include <cstdlib>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "store/database.hpp"
#include "support/child_peak.hpp"
#include "support/loopback_model.hpp"

namespace {

using varnel::json;
using varnel::bench::LoopbackModel;
using varnel::bench::sse_tool_call;
namespace fs = std::filesystem;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

constexpr double kMiB = 1024.0 * 1024.0;

// The binary measured: this build's, or another named by VARNEL_BENCH_BINARY (an
// earlier build, for a figure before a change).
const char* binary() {
  const char* other = std::getenv("VARNEL_BENCH_BINARY");
  return other && *other ? other : VARNEL_BINARY;
}

struct Spread {
  double median = 0, low = 0, high = 0;
};
Spread spread(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.front(), v.back()};
}
void report(benchmark::State& state, const std::string& name, const std::vector<double>& v) {
  const Spread s = spread(v);
  state.counters[name + "_MiB"] = s.median;
  state.counters[name + "_low"] = s.low;
  state.counters[name + "_high"] = s.high;
}

struct Home {
  fs::path dir;
  Home() {
    std::string tmpl = (fs::temp_directory_path() / "varnel-membench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("no temp dir");
    dir = tmpl;
  }
  ~Home() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  varnel::store::Connection db() const {
    auto conn = varnel::store::init_database(dir / ".varnel");
    if (!conn) throw std::runtime_error(conn.error());
    return std::move(*conn);
  }
};

// ---- the 20 MiB write_file mission ------------------------------------------------

// A chat-completions server on loopback: the first streamed request is answered with one
// write_file call of `content`, later streamed ones with task_complete, and a request
// that does not stream (the mission's closing reflection) with an empty lesson.
class WritingModel {
 public:
  explicit WritingModel(std::string content)
      : write_(
            sse_tool_call("call_w", "write_file", json{{"path", "big.txt"}, {"content", std::move(content)}}.dump())),
        done_(sse_tool_call("call_d", "task_complete", json{{"summary", "Wrote big.txt."}}.dump())),
        plain_(json{
            {"choices",
             json::array({{{"index", 0},
                           {"message",
                            {{"role", "assistant"}, {"content", R"({"reusable_rules": [], "architecture_note": ""})"}}},
                           {"finish_reason", "stop"}}})}}
                   .dump()),
        server_([this](std::string_view, std::string_view body) {
          if (body.find(R"("stream":true)") == std::string_view::npos)
            return LoopbackModel::ok("application/json", plain_);
          return LoopbackModel::ok("text/event-stream",
                                   body.find(R"("role":"tool")") == std::string_view::npos ? write_ : done_);
        }) {}
  int port() const { return server_.port(); }

 private:
  const std::string write_, done_, plain_;
  LoopbackModel server_;  // last: its threads stop before the replies go
};

// One headless mission in `home` (its workspace home/ws) against the model on `port`.
varnel::testing::PeakRun run_headless(const Home& home, int port, std::string_view goal) {
  const fs::path ws = home.dir / "ws";
  fs::create_directories(ws);
  {
    auto conn = home.db();
    (void)conn.execute(
        "INSERT INTO api_keys (provider, key_value, label, base_url, model, capability) VALUES ('p', 'sk', 'bench', "
        "?1, "
        "'fake-model', 'chat')",
        {"http://127.0.0.1:" + std::to_string(port) + "/v1"});
  }
  std::ofstream(home.dir / "goal.txt") << goal;
  auto launch = varnel::testing::prepare_peak_run(
      {binary(), "--headless", "--workspace", ws.string(), "--goal-file", (home.dir / "goal.txt").string()},
      {"HOME=" + home.dir.string()}, home.dir / "out.txt", home.dir / "err.txt");
  return varnel::testing::finish_peak_run(launch, std::chrono::seconds(180));
}

// The peak of one headless mission writing `bytes` bytes, in MiB; -1 when it failed.
double mission_peak(std::size_t bytes) {
  std::string content;
  content.reserve(bytes);
  while (content.size() < bytes) content += "line of generated data, long enough to look like a file\n";
  content.resize(bytes);
  WritingModel model(std::move(content));
  Home home;
  const auto run = run_headless(home, model.port(), "Write big.txt.");
  std::error_code ec;
  if (run.code != 0 || fs::file_size(home.dir / "ws" / "big.txt", ec) != bytes) return -1;
  return static_cast<double>(run.peak_kib) / 1024.0;
}

// Each iteration measures a small and a large input in turn; both are reported.
void small_beside_large(benchmark::State& state, double (*peak)(std::size_t), std::size_t large,
                        const std::string& large_name, const std::string& small_name, const char* failed) {
  std::vector<double> big, small;
  for (auto _ : state) {
    const double s = peak(1024), b = peak(large);
    if (s < 0 || b < 0) return state.SkipWithError(failed);
    small.push_back(s);
    big.push_back(b);
  }
  report(state, large_name, big);
  report(state, small_name, small);
}

// The argument's size in MiB is the benchmark's argument.
void BM_WriteMissionPeak(benchmark::State& state) {
  const auto mib = static_cast<std::size_t>(state.range(0));
  small_beside_large(state, mission_peak, mib << 20, "peak_big", "peak_1KiB", "the headless mission failed");
  state.counters["bound_MiB"] = 4.0 * static_cast<double>(mib) + 32;
}
BENCHMARK(BM_WriteMissionPeak)->Arg(20)->Arg(40)->Iterations(5)->Unit(benchmark::kMillisecond);

// ---- a refused reply with a long body ----------------------------------------------------

// The peak of one headless mission whose model answers every request with 500 and a body
// of `bytes` bytes, in MiB; -1 when the mission did not fail.
double refused_mission_peak(std::size_t bytes) {
  std::string body = "model overloaded: ";
  body.resize(bytes, 'x');
  const std::string head = "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n";
  LoopbackModel model([&](std::string_view, std::string_view) { return LoopbackModel::Reply{head, body}; });
  Home home;
  const auto run = run_headless(home, model.port(), "Say hello.");
  if (run.code == 0) return -1;
  return static_cast<double>(run.peak_kib) / 1024.0;
}

void BM_RefusedReplyPeak(benchmark::State& state) {
  small_beside_large(state, refused_mission_peak, 200u << 20, "peak_200MiB_body", "peak_1KiB_body",
                     "the headless mission did not fail as refused");
}
BENCHMARK(BM_RefusedReplyPeak)->Iterations(3)->Unit(benchmark::kMillisecond);

// ---- the program serving the bridge --------------------------------------------------

long status_kib(pid_t pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(field)) return std::atol(line.c_str() + field.size());
  return -1;
}

// The binary serving its bridge on a HOME of the caller's.
class Program {
 public:
  explicit Program(const fs::path& home) {
    const fs::path info = home / ".varnel" / "bridge.json";
    std::error_code ec;
    fs::remove(info, ec);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setenv("HOME", home.c_str(), 1);
      ::unsetenv("XDG_CONFIG_HOME");
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execl(binary(), binary(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 3000 && !fs::exists(info, ec); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the file is written whole after a rename
    auto j = json::parse(std::ifstream(info), nullptr, false);
    if (!j.is_object()) throw std::runtime_error("the program wrote no bridge.json");
    port_ = j["port"].get<int>();
    token_ = j["token"].get<std::string>();
  }
  ~Program() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  double rss_mib() const { return static_cast<double>(status_kib(pid_, "VmRSS:")) / 1024.0; }
  double peak_mib() const { return static_cast<double>(status_kib(pid_, "VmHWM:")) / 1024.0; }
  // The peak from now on (the kernel's high-water mark set back to the current size).
  void reset_peak() const { std::ofstream("/proc/" + std::to_string(pid_) + "/clear_refs") << "5"; }

  // One call's reply body; empty on a transport failure.
  std::string call(const std::string& command, const std::string& body) const {
    net::io_context io;
    beast::tcp_stream s(io);
    beast::error_code ec;
    s.connect(net::ip::tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port_)), ec);
    if (ec) return {};
    http::request<http::string_body> req(http::verb::post, "/ipc/" + command, 11);
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port_));
    req.set(http::field::authorization, "Bearer " + token_);
    req.set(http::field::content_type, "application/json");
    req.body() = body;
    req.prepare_payload();
    http::write(s, req, ec);
    if (ec) return {};
    beast::flat_buffer buf;
    http::response_parser<http::string_body> res;
    res.body_limit(boost::none);
    http::read(s, buf, res, ec);
    if (ec) return {};
    return std::move(res.get().body());
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string token_;
};

// An IPC argument of about `bytes` bytes: a flat array of small integers (a byte
// array, 0 to 255 in turn) or of rising ones (0, 1, 2, …).
std::string array_body(std::size_t bytes, bool rising) {
  std::string body = R"({"data":[)";
  body.reserve(bytes + 32);
  for (std::uint64_t i = 0; body.size() < bytes; ++i) {
    if (i) body += ',';
    body += std::to_string(rising ? i : i % 256);
  }
  body += "]}";
  return body;
}

// get_tasks of an empty store, carrying the array as an argument it does not read.
void BM_IpcArrayPeak(benchmark::State& state) {
  constexpr std::size_t kBytes = 18'000'000;
  const bool rising = state.range(0) != 0;
  Home home;
  (void)home.db();
  Program p(home.dir);
  const std::string big = array_body(kBytes, rising), small = array_body(1000, rising);
  std::vector<double> added, small_added;
  for (auto _ : state) {
    for (const std::string* body : {&small, &big}) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      const double idle = p.rss_mib();
      p.reset_peak();
      if (p.call("get_tasks", *body).find("\"ok\"") == std::string::npos) return state.SkipWithError("the call failed");
      (body == &big ? added : small_added).push_back(p.peak_mib() - idle);
    }
  }
  report(state, "above_idle", added);
  report(state, "small_above_idle", small_added);
  state.counters["input_MiB"] = static_cast<double>(big.size()) / kMiB;
  state.counters["bound_MiB"] = 4.0 * static_cast<double>(big.size()) / kMiB + 32;
}
BENCHMARK(BM_IpcArrayPeak)->Arg(0)->Arg(1)->Iterations(5)->Unit(benchmark::kMillisecond);

// ---- 32 concurrent listings of 500,000 tasks -----------------------------------------

void fill_tasks(const Home& home, int tasks) {
  auto conn = home.db();
  if (!conn.execute_batch("BEGIN")) throw std::runtime_error("begin");
  for (int i = 0; i < tasks; ++i) {
    std::string id = "task_" + std::to_string(1700000000000LL + i);
    (void)conn.execute("INSERT INTO conversations (id, title) VALUES (?1, 't')", {"c_" + id});
    (void)conn.execute(
        "INSERT INTO tasks (id, conversation_id, goal, status, mode) VALUES (?1, ?2, 'a goal of some length', 'idle', "
        "'standard')",
        {id, "c_" + id});
    for (int s = 0; s < 3; ++s)
      (void)conn.execute(
          "INSERT INTO task_steps (task_id, description, status, result) VALUES (?1, 'step', 'completed', 'ok')", {id});
  }
  if (!conn.execute_batch("COMMIT")) throw std::runtime_error("commit");
}

// `n` whole-table listings at once; false when one of them failed.
bool concurrent_listings(Program& p, int n) {
  std::atomic<int> failed{0};
  std::vector<std::thread> callers;
  callers.reserve(n);
  for (int i = 0; i < n; ++i)
    callers.emplace_back([&] {
      if (p.call("get_tasks", "{}").size() < 1000) ++failed;
    });
  for (auto& t : callers) t.join();
  return failed == 0;
}

void BM_ConcurrentListings(benchmark::State& state) {
  constexpr int kTasks = 500'000, kCallers = 32;
  Home home;
  fill_tasks(home, kTasks);
  Program p(home.dir);
  (void)p.call("get_tasks", "{}");  // the idle state: one listing's pages warm
  std::vector<double> peak, stays;
  for (auto _ : state) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const double before = p.rss_mib();
    p.reset_peak();
    const bool listed = concurrent_listings(p, kCallers);
    if (!listed) return state.SkipWithError("a listing failed");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    peak.push_back(p.peak_mib() - before);
    stays.push_back(p.rss_mib() - before);
  }
  report(state, "peak_above_before", peak);
  report(state, "stays_after", stays);
  state.counters["bound_stays_MiB"] = 64;
}
BENCHMARK(BM_ConcurrentListings)->Iterations(5)->Unit(benchmark::kMillisecond);

// ---- the same listings beside 32 writers ----------------------------------------------

// Task writes of the kind a mission makes, through the bridge, from `count` threads
// until stopped: a new step of a task, its result, the task's status.
class Writers {
 public:
  Writers(const Program& p, int tasks, int count) {
    for (int w = 0; w < count; ++w)
      threads_.emplace_back([this, &p, tasks, w] {
        for (std::uint64_t n = 0; !stop_; ++n) {
          const std::string id = "task_" + std::to_string(1700000000000LL + (w * 7919 + n * 104729) % tasks);
          auto added =
              json::parse(p.call("add_task_step", json{{"taskId", id}, {"description", "a step of the plan"}}.dump()),
                          nullptr, false);
          if (!added.is_object() || !added.contains("ok")) {
            ++failed_;
            continue;
          }
          (void)p.call(
              "update_task_step",
              json{{"id", added["ok"]}, {"status", "completed"}, {"result", "the step's result, a line or two of text"}}
                  .dump());
          (void)p.call("update_task_status", json{{"id", id}, {"status", n % 2 ? "running" : "idle"}}.dump());
          ++rounds_;
        }
      });
  }
  ~Writers() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  std::uint64_t rounds() const { return rounds_; }
  std::uint64_t failed() const { return failed_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> rounds_{0}, failed_{0};
  std::vector<std::thread> threads_;
};

struct MixedRun {
  double before = 0, peak = 0, after = 0;
  std::uint64_t writes = 0;
  bool ok = false;
};

// One program on `home`: its state after one listing with the writers going (before),
// then 32 concurrent listings beside them; its peak, and what it holds once they ended
// and the allocator had its chance (after), the writers still going.
MixedRun listings_with_writers(const Home& home, int tasks) {
  constexpr int kCallers = 32, kWriters = 32;
  MixedRun run;
  Program p(home.dir);
  (void)p.call("get_tasks", "{}");
  Writers writers(p, tasks, kWriters);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  (void)p.call("get_tasks", "{}");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  run.before = p.rss_mib();
  const std::uint64_t rounds = writers.rounds();
  p.reset_peak();
  const bool listed = concurrent_listings(p, kCallers);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  run.peak = p.peak_mib();
  run.after = p.rss_mib();
  run.writes = writers.rounds() - rounds;
  run.ok = listed && !writers.failed() && run.writes > 0;
  return run;
}

// The two sizes in turn, each repeat on a fresh program over its own filled store.
void BM_ListingsWithWriters(benchmark::State& state) {
  constexpr std::array<int, 2> kSizes{264'000, 544'000};
  std::vector<std::unique_ptr<Home>> homes;
  for (int n : kSizes) {
    homes.push_back(std::make_unique<Home>());
    fill_tasks(*homes.back(), n);
  }
  std::array<std::vector<double>, 2> before, peak, after, stays, writes;
  for (auto _ : state) {
    for (std::size_t k = 0; k < kSizes.size(); ++k) {
      const MixedRun r = listings_with_writers(*homes[k], kSizes[k]);
      if (!r.ok) return state.SkipWithError("a listing or a write failed");
      before[k].push_back(r.before);
      peak[k].push_back(r.peak);
      after[k].push_back(r.after);
      stays[k].push_back(r.after - r.before);
      writes[k].push_back(static_cast<double>(r.writes));
    }
  }
  for (std::size_t k = 0; k < kSizes.size(); ++k) {
    const std::string n = std::to_string(kSizes[k] / 1000) + "k_";
    report(state, n + "before", before[k]);
    report(state, n + "peak", peak[k]);
    report(state, n + "after", after[k]);
    report(state, n + "stays", stays[k]);
    state.counters[n + "write_rounds"] = spread(writes[k]).median;
  }
  state.counters["bound_stays_MiB"] = 64;
}
BENCHMARK(BM_ListingsWithWriters)->Iterations(5)->Unit(benchmark::kMillisecond);

// ---- whole-table reads of a store the bridge's clients filled -------------------------

// As a user meets it: a fresh program, 64 clients creating 382,000 tasks through the
// bridge, then 32 whole-table reads at once; what the process keeps a few seconds after
// them above what it held before the first.
void BM_ListingsAfterBridgeWrites(benchmark::State& state) {
  constexpr int kTasks = 382'000, kClients = 64, kReads = 32;
  std::vector<double> before, peak, stays;
  for (auto _ : state) {
    Home home;
    (void)home.db();
    Program p(home.dir);
    std::atomic<int> failed{0};
    std::vector<std::thread> clients;
    clients.reserve(kClients);
    for (int c = 0; c < kClients; ++c)
      clients.emplace_back([&, c] {
        const std::string conversation = "c_" + std::to_string(c);
        if (p.call("create_conversation", json{{"id", conversation}, {"title", "t"}}.dump()).find("\"ok\"") ==
            std::string::npos)
          ++failed;
        for (int i = c; i < kTasks; i += kClients) {
          const json args{{"id", "task_" + std::to_string(1700000000000LL + i)},
                          {"conversationId", conversation},
                          {"goal", "a goal of some length"}};
          if (p.call("create_task", args.dump()).find("\"ok\"") == std::string::npos) ++failed;
        }
      });
    for (auto& t : clients) t.join();
    if (failed) return state.SkipWithError("a write failed");
    std::this_thread::sleep_for(std::chrono::seconds(3));
    before.push_back(p.rss_mib());
    p.reset_peak();
    if (!concurrent_listings(p, kReads)) return state.SkipWithError("a listing failed");
    std::this_thread::sleep_for(std::chrono::seconds(4));
    peak.push_back(p.peak_mib());
    stays.push_back(p.rss_mib() - before.back());
  }
  report(state, "before", before);
  report(state, "peak", peak);
  report(state, "stays", stays);
  state.counters["bound_stays_MiB"] = 64;
}
BENCHMARK(BM_ListingsAfterBridgeWrites)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
