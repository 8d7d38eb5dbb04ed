// A headless mission of R rounds of a trivial shell call against a scripted model on
// loopback, the real binary end to end: T(R) per run, start-up T(0), and the process's
// peak resident set. Per-round overhead = (T(R) - T(0)) / R from the reported times; its
// growth per earlier round from two lengths, and within one run of 148 rounds from the
// times between the model's requests; beside it a read_file round and the cost of
// `bash -c true` alone.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/json.hpp"
#include "store/database.hpp"
#include "support/loopback_model.hpp"

extern char** environ;

namespace {

using varnel::json;
using varnel::bench::LoopbackModel;
using varnel::bench::sse_tool_call;
namespace fs = std::filesystem;

// Answers a shell call until the conversation holds `rounds` tool answers, then completes.
class ScriptedModel {
 public:
  ScriptedModel()
      : server_([this](std::string_view head, std::string_view body) { return answer(head, body); },
                [this](std::chrono::steady_clock::time_point arrived) { sent(arrived); }) {}
  int port() const { return server_.port(); }
  std::atomic<int> rounds{0};
  bool read_file = false;  // each round reads a small file instead of running `true`

  // The requests' arrival times and the model's own time on each, from the last clear().
  void clear() {
    std::lock_guard lk(mu_);
    arrivals_.clear();
    handling_.clear();
  }
  std::pair<std::vector<std::chrono::steady_clock::time_point>, std::vector<double>> timings() {
    std::lock_guard lk(mu_);
    return {arrivals_, handling_};
  }

 private:
  static constexpr std::string_view kToolRole = R"("role":"tool")";

  LoopbackModel::Reply answer(std::string_view head, std::string_view body) {
    if (!head.starts_with("post /v1/chat/completions ")) return LoopbackModel::not_found();
    // Counted in the text: a parse of the whole request would make the model's own side
    // grow with the conversation and hide the agent's growth.
    int answered = 0;
    for (auto at = body.find(kToolRole); at != std::string::npos; at = body.find(kToolRole, at + 1)) ++answered;
    const std::string id = "call_" + std::to_string(answered);
    const json step = read_file ? json{{"path", "notes.txt"}} : json{{"command", "true"}};
    thread_local std::string events;
    events = answered < rounds.load() ? sse_tool_call(id, read_file ? "read_file" : "run_shell", step.dump())
                                      : sse_tool_call(id, "task_complete", json{{"summary", "done"}}.dump());
    return LoopbackModel::ok("text/event-stream", events);
  }
  void sent(std::chrono::steady_clock::time_point arrived) {
    std::lock_guard lk(mu_);
    arrivals_.push_back(arrived);
    handling_.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - arrived).count());
  }

  std::mutex mu_;
  std::vector<std::chrono::steady_clock::time_point> arrivals_;
  std::vector<double> handling_;
  LoopbackModel server_;  // last: its threads stop before what they use goes
};

struct Home {
  fs::path dir;
  // "m" is a name of no known model: its context window is the small default, which a
  // conversation of this bench reaches at about round 110, so later rounds compact.
  explicit Home(int port, const char* model = "m") {
    dir = fs::temp_directory_path() / ("varnel-bench-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "ws");
    auto conn = varnel::store::init_database(dir / ".varnel");
    if (!conn) throw std::runtime_error(conn.error());
    (void)conn->execute(
        "INSERT INTO api_keys (provider, key_value, label, base_url, model, capability) VALUES ('p', 'sk', 'bench', "
        "?1, "
        "?2, 'chat')",
        {"http://127.0.0.1:" + std::to_string(port) + "/v1", std::string(model)});
    std::ofstream(dir / "goal.txt") << "Run the command true a few times, then finish.";
  }
  ~Home() { fs::remove_all(dir); }
};

// One headless run; its wall time and the child's peak RSS in KiB.
std::pair<double, long> run_once(const Home& h) {
  for (const auto& e : fs::directory_iterator(h.dir / "ws")) fs::remove_all(e.path());
  std::ofstream(h.dir / "ws" / "notes.txt") << "a short file\nof three\nlines\n";
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (!std::string_view(*e).starts_with("HOME=") && !std::string_view(*e).starts_with("VR_")) env.emplace_back(*e);
  env.push_back("HOME=" + h.dir.string());
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args{VARNEL_BINARY, "--headless",
                                "--mode",      "fast",
                                "--workspace", (h.dir / "ws").string(),
                                "--goal-file", (h.dir / "goal.txt").string()};
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = -1;
  if (posix_spawn(&pid, VARNEL_BINARY, &fa, nullptr, argv.data(), envp.data()) != 0) throw std::runtime_error("spawn");
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  auto t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("headless run failed");
  return {t, ru.ru_maxrss};
}

void BM_HeadlessMission(benchmark::State& state) {
  ScriptedModel model;
  model.rounds = static_cast<int>(state.range(0));
  Home home(model.port());
  long peak = 0;
  for (auto _ : state) {
    auto [t, rss] = run_once(home);
    state.SetIterationTime(t);
    peak = std::max(peak, rss);
  }
  state.counters["rounds"] = static_cast<double>(state.range(0));
  state.counters["peak_rss_MiB"] = static_cast<double>(peak) / 1024.0;
}
BENCHMARK(BM_HeadlessMission)
    ->Arg(0)
    ->Arg(10)
    ->Arg(40)
    ->Arg(100)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

// The same mission whose rounds each read a small file. A round costs a fifth of a shell
// round, so only many rounds put its cost well above the start-up's spread between runs.
void BM_HeadlessReadFile(benchmark::State& state) {
  ScriptedModel model;
  model.rounds = static_cast<int>(state.range(0));
  model.read_file = true;
  Home home(model.port());
  for (auto _ : state) state.SetIterationTime(run_once(home).first);
  state.counters["rounds"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_HeadlessReadFile)
    ->Arg(0)
    ->Arg(40)
    ->Arg(148)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

// Slope of ys against their index: the median of the slopes between pairs of points, so a
// few rounds slowed by other work on the machine do not tilt it.
double slope(const std::vector<double>& ys) {
  std::vector<double> pairs;
  for (std::size_t i = 0; i < ys.size(); ++i)
    for (std::size_t j = i + 1; j < ys.size(); ++j) pairs.push_back((ys[j] - ys[i]) / static_cast<double>(j - i));
  return median(std::move(pairs));
}

// Runs of 148 shell rounds (the loop's hard cap pauses a run past 150 iterations). A
// round is the time from one model request to the next, and a run's growth per earlier
// round the slope of its rounds' times (`agent_` the same without the model's own
// handling); the figure is the median of the runs' slopes, since this machine's speed
// drifts between runs by more than the growth. `best_` is the slope of each round's best
// time over the runs, for comparison. The second argument makes each round a read_file
// call instead of a shell call, the third names a model with a large window, so that no
// round reaches compaction.
void BM_HeadlessGrowth(benchmark::State& state) {
  ScriptedModel model;
  model.rounds = static_cast<int>(state.range(0));
  model.read_file = state.range(1) != 0;
  Home home(model.port(), state.range(2) != 0 ? "gpt-4o" : "m");
  std::vector<double> round_ms, agent_ms, run_slopes, agent_slopes;
  double model_ms = 1e9;
  for (auto _ : state) {
    model.clear();
    state.SetIterationTime(run_once(home).first);
    auto [at, handling] = model.timings();
    if (at.size() < 12) return state.SkipWithError("too few rounds");
    const std::size_t n = at.size() - 2;  // the first round carries the start
    if (round_ms.empty()) round_ms.assign(n, 1e9), agent_ms.assign(n, 1e9);
    std::vector<double> run(n), agent(n);
    double handled = 0;
    for (std::size_t i = 0; i < n; ++i) {
      run[i] = std::chrono::duration<double, std::milli>(at[i + 2] - at[i + 1]).count();
      agent[i] = run[i] - 1000 * handling[i + 1];
      handled += 1000 * handling[i + 1] / static_cast<double>(n);
      if (i < round_ms.size())
        round_ms[i] = std::min(round_ms[i], run[i]), agent_ms[i] = std::min(agent_ms[i], agent[i]);
    }
    run_slopes.push_back(slope(run));
    agent_slopes.push_back(slope(agent));
    model_ms = std::min(model_ms, handled);
  }
  double mean = 0;
  for (double d : round_ms) mean += d / static_cast<double>(round_ms.size());
  state.counters["rounds"] = static_cast<double>(state.range(0));
  state.counters["read_file"] = static_cast<double>(state.range(1));
  state.counters["large_window"] = static_cast<double>(state.range(2));
  state.counters["round_ms"] = mean;
  state.counters["growth_ms"] = median(run_slopes);
  state.counters["agent_growth_ms"] = median(agent_slopes);
  state.counters["best_growth_ms"] = slope(round_ms);
  state.counters["model_ms"] = model_ms;
}
// A shell round's time varies with the spawn by far more than a read_file round's, so its
// slope takes more runs to settle.
BENCHMARK(BM_HeadlessGrowth)
    ->Args({148, 0, 0})
    ->Args({148, 0, 1})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(24);
BENCHMARK(BM_HeadlessGrowth)
    ->Args({148, 1, 0})
    ->Args({148, 1, 1})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(8);

// The yardstick of a shell round: `bash -c true` spawned and waited for alone.
void BM_BashAlone(benchmark::State& state) {
  char bash[] = "/bin/bash", c[] = "-c", cmd[] = "true";
  char* argv[] = {bash, c, cmd, nullptr};
  for (auto _ : state) {
    pid_t pid = -1;
    if (posix_spawn(&pid, bash, nullptr, nullptr, argv, environ) != 0) throw std::runtime_error("spawn");
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
}
BENCHMARK(BM_BashAlone)->Unit(benchmark::kMillisecond);

}  // namespace
