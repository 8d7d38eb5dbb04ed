// The store under a mixed load over the bridge, as the program serves it (its shell,
// dispatcher, main executor and worker pool on a real chats.db): 64 clients, each on
// its own kept-alive connection, create, list, update and delete tasks. Argument 0 is
// the tasks already in the file; argument 1 adds one client that lists the tool
// catalogue over and over, with a check command that takes 2 s. The figures: writes
// per second and the writes' p50/p99, and the same percentiles for the listings.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/run_app.hpp"
#include "ipc/dispatcher.hpp"
#include "store/db_state.hpp"
#include "quiet.hpp"

namespace fs = std::filesystem;
using namespace varnel;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// Times a fixed script of task commands from many threads against one running shell. A throwaway
// home directory is made first, the shell and its bridge start on it, and the seed rows go
// straight in through the store's connection rather than over HTTP. Each thread then owns one
// connection and its own timing vectors, merged under a mutex once its rounds are over. The
// figures are worked out after all the threads are joined, and the shell is torn down before its
// directory is removed.
constexpr int kClients = 64;
constexpr int kRoundsPerClient = 12;  // one round: create, list, update, list, mode, delete

using bench::Quiet;

class Client {
 public:
  Client(std::uint16_t port, std::string token) : s_(io_), port_(port), token_(std::move(token)) {
    s_.connect(net::ip::tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), port_));
    s_.socket().set_option(net::ip::tcp::no_delay(true));
  }
  // True for an {"ok":…} answer.
  bool call(const std::string& command, const std::string& body) {
    // Version 11 is HTTP/1.1, where connections persist by default, so the next call can reuse
    // this one.
    http::request<http::string_body> req(http::verb::post, "/ipc/" + command, 11);
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port_));
    req.set(http::field::authorization, "Bearer " + token_);
    req.body() = body;
    // Sets Content-Length from the body, so it has to follow the body's assignment.
    req.prepare_payload();
    beast::error_code ec;
    http::write(s_, req, ec);
    if (ec) return false;
    http::response<http::string_body> res;
    // Bytes read past the end of one reply stay in `buf_`, which is why it is a member and not a
    // local.
    http::read(s_, buf_, res, ec);
    return !ec && res.body().starts_with("{\"ok\"");
  }

 private:
  // Declared before `s_`, which is built from it: members are initialised in declaration order and
  // destroyed in reverse.
  net::io_context io_;
  beast::tcp_stream s_;
  beast::flat_buffer buf_;
  std::uint16_t port_;
  std::string token_;
};

// Sorts the caller's vector in place. The index is size * p / 100 in whole numbers: 2688 samples
// at p 99 give index 2661. The cap matters at p 100, and the empty check keeps size - 1 from
// wrapping.
double percentile(std::vector<double>& v, int p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, v.size() * static_cast<std::size_t>(p) / 100)];
}

void BM_MixedStoreLoad(benchmark::State& state) {
  std::string tmpl = (fs::temp_directory_path() / "varnel-bench-XXXXXX").string();
  // mkdtemp overwrites the X's in place, so from here on `tmpl` holds the real path.
  if (!mkdtemp(tmpl.data())) std::abort();
  ::setenv("HOME", tmpl.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (tmpl + "/.config").c_str(), 1);
  std::unique_ptr<app::Shell> shell;
  {
    Quiet quiet;
    auto built = app::build_shell();
    if (!built) std::abort();
    shell = std::move(*built);
    platform::shell::BridgeOptions opt;
    opt.handle_signals = false;
    if (!app::listen(*shell, opt)) std::abort();
  }
  auto& d = *shell->dispatcher;
  // The seeded tasks and the clients' creates all name conversation `c`, so it must exist first.
  if (!d.call("create_conversation", {{"id", "c"}, {"title", "t"}})) std::abort();
  {
    auto g = shell->state->find<store::DbState>()->lock();
    if (!g) std::abort();
    auto& c = g->conn();
    (void)c.execute_batch("BEGIN");
    // One transaction spans the loop, so the rows share a single commit: 2000 tasks bring 6000
    // steps.
    for (std::int64_t i = 0; i < state.range(0); ++i) {
      std::string id = "seed_" + std::to_string(i);
      (void)c.execute("INSERT INTO tasks (id, conversation_id, goal, status) VALUES (?1, 'c', 'a seeded goal', 'idle')",
                      {id});
      for (int s = 0; s < 3; ++s)
        (void)c.execute("INSERT INTO task_steps (task_id, description, status) VALUES (?1, 'a step', 'pending')", {id});
    }
    (void)c.execute_batch("COMMIT");
    if (state.range(1))
      (void)c.execute(
          "INSERT INTO tool_catalog (name, category, description, check_command) "
          "VALUES ('slow', 'zz', 'a slow check', 'sleep 2; echo yes')");
  }
  const auto port = shell->bridge->port();
  const auto token = shell->bridge->token();

  std::mutex mu;
  std::vector<double> writes, reads;
  std::atomic<int> failures{0};
  std::atomic<bool> done{false};
  double seconds = 0;
  for (auto _ : state) {
    std::thread catalogue;
    if (state.range(1))
      catalogue = std::thread([&] {
        Client c(port, token);
        while (!done) (void)c.call("get_tool_catalog", "{}");
      });
    // The clock starts before the threads do, so connecting counts towards writes per second but
    // not towards the percentiles.
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    threads.reserve(kClients);
    for (int t = 0; t < kClients; ++t) {
      threads.emplace_back([&, t] {
        Client c(port, token);
        std::vector<double> w, r;
        auto timed = [&](std::vector<double>& into, const std::string& cmd, const std::string& body) {
          auto a = std::chrono::steady_clock::now();
          // A failed call is still timed and kept, so read the percentiles beside the `failures`
          // counter.
          if (!c.call(cmd, body)) ++failures;
          into.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count());
        };
        for (int i = 0; i < kRoundsPerClient; ++i) {
          std::string id = "t" + std::to_string(t) + "_" + std::to_string(i);
          std::string idarg = "\"id\":\"" + id + "\"";
          timed(w, "create_task", "{" + idarg + ",\"conversationId\":\"c\",\"goal\":\"a goal\"}");
          timed(r, "get_tasks", "{}");
          timed(w, "update_task_status", "{" + idarg + ",\"status\":\"idle\"}");
          timed(r, "get_tasks", "{}");
          timed(w, "set_task_mode", "{" + idarg + ",\"mode\":\"standard\"}");
          // Only odd rounds delete, so a client makes 12 * 3 + 6 = 42 writes and leaves six tasks
          // behind; 64 clients make 2688 writes.
          if (i % 2) timed(w, "delete_task", "{" + idarg + "}");
        }
        std::lock_guard lk(mu);
        writes.insert(writes.end(), w.begin(), w.end());
        reads.insert(reads.end(), r.begin(), r.end());
      });
    }
    for (auto& th : threads) th.join();
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(seconds);
    // Set after the time is taken, so waiting for the catalogue call in flight stays out of the
    // figures.
    done = true;
    if (catalogue.joinable()) catalogue.join();
  }
  state.counters["writes_per_s"] = static_cast<double>(writes.size()) / seconds;
  state.counters["write_p50_ms"] = percentile(writes, 50);
  state.counters["write_p99_ms"] = percentile(writes, 99);
  state.counters["read_p50_ms"] = percentile(reads, 50);
  state.counters["read_p99_ms"] = percentile(reads, 99);
  state.counters["failures"] = failures.load();
  {
    Quiet quiet;
    shell->bridge->request_exit(0);
    shell->bridge->wait();
    shell.reset();
  }
  fs::remove_all(tmpl);
}
// The single iteration matters: another would reuse the task ids, find `done` already set and
// divide accumulated writes by the last run's seconds.
BENCHMARK(BM_MixedStoreLoad)
    ->Args({0, 0})
    ->Args({2000, 0})
    ->Args({2000, 1})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
