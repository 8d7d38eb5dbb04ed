// Terminals and runs: `cat` of 200 MB through a bare 4 KiB PTY read loop, through the PTY
// manager in-process and through the bridge's /events; a keystroke's round trip from
// pty_write to its echo on /events beside a bare PTY echo (p50, p99); a printed URL to
// run-port-detected; and the peak memory while a client of /events that never reads is
// cut off during the 200 MB stream.
// Run with --benchmark_enable_random_interleaving=true so the repeats interleave.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/bridge_client.hpp"
#include "app/run_app.hpp"
#include "appctx/context.hpp"
#include "bench_dir.hpp"
#include "core/json.hpp"
#include "platform/events.hpp"
#include "platform/shell/bridge.hpp"
#include "terminal/pty_manager.hpp"
#include "terminal/run_manager.hpp"
#include "terminal/run_profiles.hpp"

namespace {

namespace fs = std::filesystem;
using namespace varnel;
using clk = std::chrono::steady_clock;
namespace tc = varnel::testing;
namespace bnet = boost::asio;
namespace bbeast = boost::beast;
namespace bhttp = bbeast::http;

// 200 MiB, or 209,715,200 bytes. Throughput is computed from this constant; the file itself may be
// a few kilobytes larger, because it is written in whole blocks.
constexpr std::size_t kCatBytes = 200u << 20;

// The static keeps one BenchDir alive until the process ends, so the benchmarks share a directory
// and the returned reference stays valid.
const fs::path& bench_dir() {
  static bench::BenchDir d("terminal");
  return d.path();
}

// Lines of text, as a build log would print them.
const fs::path& big_file() {
  // The lambda runs on the first call and later calls get the stored path. Callers fetch it before
  // their timing loop, so writing the file is not measured.
  static fs::path p = [] {
    fs::path f = bench_dir() / "big.txt";
    std::ofstream out(f, std::ios::binary);
    std::string line;
    // The size is tested before a line is appended, so the block ends on a whole line at or just
    // past 1 MiB and its copies join at line boundaries.
    for (int i = 0; line.size() < (1u << 20); ++i) line += "compiling unit " + std::to_string(i) + " of the tree ok\n";
    for (std::size_t w = 0; w < kCatBytes; w += line.size())
      out.write(line.data(), static_cast<std::streamsize>(line.size()));
    // Returning destroys out, which flushes and closes the file before a child reads it.
    return f;
  }();
  return p;
}

// A child on a fresh PTY running argv; the master's fd.
pid_t fork_on_pty(int& master, const std::vector<std::string>& argv) {
  // winsize takes rows before columns: 30 rows by 120 columns, as in the pty_spawn call below.
  winsize ws{30, 120, 0, 0};
  pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
  // forkpty returns 0 in the child, whose standard streams are already the terminal. If execvp
  // comes back it has failed, and _exit ends the child without running exit handlers copied from
  // the benchmark process.
  if (pid == 0) {
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    // execvp wants mutable pointers but leaves the text alone; argv owns the strings until the
    // exec replaces the process.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  // The caller owns both results: it has to close master and reap pid, or repeated iterations
  // would pile up descriptors and zombies.
  return pid;
}

void BM_BarePtyRead4KiB(benchmark::State& state) {
  const auto& file = big_file();
  std::vector<char> buf(4096);
  std::size_t total = 0;
  for (auto _ : state) {
    int master = -1;
    pid_t pid = fork_on_pty(master, {"cat", file.string()});
    for (;;) {
      ssize_t n = ::read(master, buf.data(), buf.size());
      if (n > 0) {
        // Counts what the terminal delivers, which exceeds the file: default output processing
        // turns a newline into CR LF, so a 36-byte line arrives as 37 bytes.
        total += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      break;  // EIO: the child closed its side
    }
    ::close(master);
    ::waitpid(pid, nullptr, 0);
  }
  // Uses the nominal file size rather than total, so the added carriage returns do not raise the
  // rate and the cat benchmarks stay comparable.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kCatBytes));
  state.counters["pty_bytes"] = static_cast<double>(total) / static_cast<double>(state.iterations());
}
// Real time, because cat runs in another process and this thread's CPU time would leave its work
// out.
BENCHMARK(BM_BarePtyRead4KiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);

// Counts pty-output bytes and waits for pty-exit of one session.
struct Watch {
  // Guards bytes and exited, which the bus subscriber changes while the benchmark waits.
  std::mutex mu;
  std::condition_variable cv;
  std::size_t bytes = 0;
  bool exited = false;
  // Has to run before the next spawn: an exited flag left from the previous session would make
  // wait_exit return at once.
  void reset() {
    std::lock_guard lk(mu);
    bytes = 0;
    exited = false;
  }
  void wait_exit() {
    std::unique_lock lk(mu);
    // The predicate is checked before sleeping, so an exit that arrives ahead of this call is not
    // lost.
    cv.wait(lk, [&] { return exited; });
  }
};

void BM_PtyManagerCat200MB(benchmark::State& state) {
  const auto& file = big_file();
  auto bus = std::make_shared<platform::EventBus>();
  Watch w;
  auto sub = bus->subscribe([&](const std::string& name, const ojson& payload) {
    if (name == "pty-output") {
      std::lock_guard lk(w.mu);
      w.bytes += payload.value("data", std::string()).size();
    } else if (name == "pty-exit") {
      std::lock_guard lk(w.mu);
      w.exited = true;
      w.cv.notify_all();
    }
  });
  // Declared after w and sub, so it is destroyed before them and the state the handler captures
  // outlives the manager.
  terminal::PtyManager pty(bus);
  int n = 0;
  for (auto _ : state) {
    w.reset();
    auto started = pty.spawn_pty_session("cat-" + std::to_string(n++), bench_dir().string(), 120, 30,
                                         "cat '" + file.string() + "'");
    if (!started) return state.SkipWithError(started.error().c_str());
    started->release();
    w.wait_exit();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kCatBytes));
  // The last iteration's count, since reset zeroes it at the start of each one.
  state.counters["event_bytes"] = static_cast<double>(w.bytes);
}
BENCHMARK(BM_PtyManagerCat200MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);

// The process's shell with its bridge listening, in a throwaway HOME.
struct App {
  App() {
    std::string tmpl = (bench_dir() / "home-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    // mkdtemp replaced the X's in place, so tmpl now names the directory it created.
    home = tmpl;
    ::setenv("HOME", tmpl.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (tmpl + "/.config").c_str(), 1);
    auto built = app::build_shell();
    if (!built) std::abort();
    shell = std::move(*built);
    shell->context = context.get();
    platform::shell::BridgeOptions opt;
    opt.handle_signals = false;
    if (!app::listen(*shell, opt)) std::abort();
    // Read after listen has succeeded; the port and token in this file are what the HTTP and
    // /events clients connect with.
    auto info = json::parse(std::ifstream(home / ".varnel" / "bridge.json"));
    port = info["port"];
    token = info["token"];
  }
  ~App() {
    shell->bridge->request_exit(0);
    shell->bridge->wait();
  }
  fs::path home;
  // Declared before shell, which is handed a pointer from it: members are destroyed in reverse
  // order, so the context goes last of the two.
  appctx::PendingContext context;
  std::unique_ptr<app::Shell> shell;
  std::uint16_t port = 0;
  std::string token;
};

// The program's log lines go to standard error: run with 2>/dev/null.
App& the_app() {
  static App* a = new App;  // left to the process's end: its threads outlive the benchmarks
  return *a;
}

// One kept-alive HTTP connection to the bridge.
class Ipc {
 public:
  // stream_ is built on io_, so io_ must stay declared before it. A failed connect throws out of
  // the constructor.
  Ipc(std::uint16_t port, std::string token) : stream_(io_), port_(port), token_(std::move(token)) {
    stream_.connect(bnet::ip::tcp::endpoint(bnet::ip::make_address_v4("127.0.0.1"), port_));
  }
  // Blocks until the whole response has been read, which leaves the connection ready for the next
  // request; one request is in flight at a time.
  json call(const std::string& command, const json& args) {
    bhttp::request<bhttp::string_body> req(bhttp::verb::post, "/ipc/" + command, 11);
    req.set("Host", "127.0.0.1:" + std::to_string(port_));
    req.set("Authorization", "Bearer " + token_);
    req.keep_alive(true);
    req.body() = args.dump();
    // Derives Content-Length from the body, so it has to follow the assignment above.
    req.prepare_payload();
    bhttp::write(stream_, req);
    bbeast::flat_buffer buf;
    bhttp::response<bhttp::string_body> res;
    bhttp::read(stream_, buf, res);
    // With exceptions off, a body that is not JSON gives a discarded value instead of a throw.
    return json::parse(res.body(), nullptr, false);
  }

 private:
  bnet::io_context io_;
  bbeast::tcp_stream stream_;
  std::uint16_t port_;
  std::string token_;
};

// Reads /events on a thread: bytes of one session's output, its exit, and the time the
// output first held a marker.
class EventsReader {
 public:
  EventsReader(std::uint16_t port, const std::string& token) : socket_(port, token) {
    // Started in the constructor body rather than the initialiser list: mu_, cv_ and the strings
    // are declared after thread_ and must exist before the thread touches them.
    thread_ = std::thread([this] {
      while (auto m = socket_.next()) {
        auto j = json::parse(*m, nullptr, false);
        if (!j.is_object()) continue;
        const std::string name = j.value("event", "");
        const json p = j.value("payload", json::object());
        // Taken after parsing, so waiters are not held up while a large event is decoded.
        std::lock_guard lk(mu_);
        if (p.value("session_id", "") != session_) continue;
        if (name == "pty-output") {
          const std::string data = p.value("data", "");
          bytes_ += data.size();
          // A large chunk adds just its last 255 bytes, which keeps the search short during bulk
          // output: a 1000-byte chunk is copied from offset 745.
          seen_ += data.size() < 256 ? data : data.substr(data.size() - 255);
          // Searching the joined tail finds a marker split over two events, such as "k1" then
          // "2|". Testing marked_ keeps the time of the first sighting.
          if (!marker_.empty() && seen_.find(marker_) != std::string::npos && !marked_) marked_ = clk::now();
          // Keeps the last 512 bytes, so a marker that has begun to arrive survives the trim: at
          // 4100 bytes, 3588 are erased.
          if (seen_.size() > 4096) seen_.erase(0, seen_.size() - 512);
        } else if (name == "pty-exit") {
          exited_ = true;
        }
        cv_.notify_all();
      }
      // The stream has ended; closed_ wakes waiters that would otherwise sit out their full limit.
      std::lock_guard lk(mu_);
      closed_ = true;
      cv_.notify_all();
    });
  }
  ~EventsReader() {
    // Interrupting comes first so that a blocked next() returns; otherwise the join could wait
    // forever.
    socket_.interrupt();
    thread_.join();
  }
  // Call before spawning the session, since events of a session not yet followed are dropped.
  // closed_ is left alone because an ended connection stays ended.
  void follow(const std::string& session) {
    std::lock_guard lk(mu_);
    session_ = session;
    bytes_ = 0;
    exited_ = false;
    seen_.clear();
    marker_.clear();
    marked_.reset();
  }
  // Call before the write that causes the marker. Clearing seen_ stops earlier output from
  // satisfying the new wait.
  void expect(const std::string& marker) {
    std::lock_guard lk(mu_);
    marker_ = marker;
    marked_.reset();
    seen_.clear();
  }
  // False when the connection ended first or the limit passed.
  bool wait_exit(std::chrono::seconds limit = std::chrono::seconds(120)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return exited_ || closed_; }) && exited_;
  }
  std::optional<clk::time_point> wait_marker(std::chrono::seconds limit = std::chrono::seconds(10)) {
    std::unique_lock lk(mu_);
    // The result is not needed: after a timeout or a closed connection marked_ is still empty, and
    // that tells the caller.
    cv_.wait_for(lk, limit, [&] { return marked_.has_value() || closed_; });
    return marked_;
  }
  bool wait_output(std::chrono::seconds limit = std::chrono::seconds(10)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return bytes_ > 0 || closed_; }) && bytes_ > 0;
  }
  std::size_t bytes() {
    std::lock_guard lk(mu_);
    return bytes_;
  }

 private:
  tc::EventSocket socket_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string session_, seen_, marker_;
  std::size_t bytes_ = 0;
  bool exited_ = false, closed_ = false;
  std::optional<clk::time_point> marked_;
};

// Shared by the benchmarks because they use one App, so session ids (b0, b1, ...) do not repeat
// within the process.
int g_session = 0;

// An interactive shell over the bridge, waited for until it printed its prompt.
std::string spawn_shell(Ipc& ipc, EventsReader& events) {
  const std::string id = "b" + std::to_string(g_session++);
  events.follow(id);
  ipc.call("pty_spawn", {{"sessionId", id}, {"cwd", bench_dir().string()}, {"cols", 120}, {"rows", 30}});
  events.wait_output();
  // wait_output returns at the first byte; the pause gives the rest of the prompt time to arrive
  // before a caller types.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return id;
}

void BM_EventsCat200MB(benchmark::State& state) {
  auto& a = the_app();
  const auto& file = big_file();
  Ipc ipc(a.port, a.token);
  EventsReader events(a.port, a.token);
  std::size_t bytes = 0;
  for (auto _ : state) {
    // Starting the shell and waiting for its prompt are kept out of the measured time.
    state.PauseTiming();
    const std::string id = spawn_shell(ipc, events);
    state.ResumeTiming();
    // exec replaces the shell with cat, so the end of the file ends the session and brings
    // pty-exit.
    ipc.call("pty_write", {{"sessionId", id}, {"data", "exec cat '" + file.string() + "'\n"}});
    if (!events.wait_exit()) return state.SkipWithError("the /events connection ended before pty-exit");
    // Includes the prompt and the echoed command line, as counting began before the spawn.
    bytes = events.bytes();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kCatBytes));
  state.counters["event_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EventsCat200MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);

// Takes a copy because it sorts. With 500 samples p50 is index 250 and p99 index 495; the integer
// division keeps both indexes below the size.
void percentiles(benchmark::State& state, std::vector<double> us) {
  std::sort(us.begin(), us.end());
  if (us.empty()) return;
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[us.size() * 99 / 100];
}

constexpr int kKeys = 500;

void BM_BarePtyEcho(benchmark::State& state) {
  std::vector<double> us;
  for (auto _ : state) {
    int master = -1;
    // No newline is sent, so cat receives no line to repeat; the byte read back is the line
    // discipline's echo.
    pid_t pid = fork_on_pty(master, {"cat"});
    char c = 0;
    for (int i = 0; i < kKeys; ++i) {
      // Neighbouring keys differ, so the echo of the previous key cannot be taken for this one.
      const char k = static_cast<char>('a' + i % 26);
      auto t0 = clk::now();
      (void)!::write(master, &k, 1);
      while (::read(master, &c, 1) == 1 && c != k) {
      }
      us.push_back(std::chrono::duration<double, std::micro>(clk::now() - t0).count());
    }
    ::kill(pid, SIGKILL);
    ::close(master);
    ::waitpid(pid, nullptr, 0);
  }
  percentiles(state, us);
}
// One iteration already yields 500 samples, and the percentiles are taken over those.
BENCHMARK(BM_BarePtyEcho)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(5);

void BM_KeystrokeToEventsEcho(benchmark::State& state) {
  auto& a = the_app();
  Ipc ipc(a.port, a.token);
  EventsReader events(a.port, a.token);
  std::vector<double> us;
  for (auto _ : state) {
    const std::string id = spawn_shell(ipc, events);
    // cat in the terminal's cooked mode: each key is echoed by the line discipline.
    events.expect("READY");
    // The split quotes keep READY out of the echoed command line, so the marker matches just what
    // echo prints. Without icanon, cat gets keys at once and writes them back too; the first copy
    // is the one timed.
    ipc.call("pty_write", {{"sessionId", id}, {"data", "stty -icanon; echo RE''ADY; exec cat\n"}});
    if (!events.wait_marker()) return state.SkipWithError("the shell did not start cat");
    // READY is printed before the exec, so this leaves cat time to take over.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (int i = 0; i < kKeys; ++i) {
      // The closing bar makes keys distinct: "k1|" does not occur in "k10|", nor in a late second
      // copy of "k0|".
      const std::string key = "k" + std::to_string(i) + "|";
      events.expect(key);
      auto t0 = clk::now();
      ipc.call("pty_write", {{"sessionId", id}, {"data", key}});
      auto t1 = events.wait_marker();
      if (!t1) return state.SkipWithError("no echo on /events");
      // t1 was stamped by the reader thread on arrival, so neither the rest of the HTTP reply nor
      // this thread's wake-up is counted.
      us.push_back(std::chrono::duration<double, std::micro>(*t1 - t0).count());
    }
    ipc.call("pty_kill", {{"sessionId", id}});
  }
  percentiles(state, us);
}
BENCHMARK(BM_KeystrokeToEventsEcho)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(5);

// A server profile whose command prints what is written into a FIFO: the time from that
// line's write to run-port-detected on the bus.
void BM_PrintedUrlToPortDetected(benchmark::State& state) {
  const fs::path ws = bench_dir() / "run-ws";
  fs::create_directories(ws);
  const fs::path fifo = bench_dir() / "run.fifo";
  ::mkfifo(fifo.c_str(), 0600);
  terminal::RunFile file;
  file.profiles.push_back({"web", "web", "server", "exec cat '" + fifo.string() + "'", ".", std::nullopt});
  // The profile must be on disk before run_profile_start is asked for "web" in this workspace.
  if (auto st = terminal::save_run_profiles(ws.string(), file); !st) return state.SkipWithError(st.error().c_str());
  auto bus = std::make_shared<platform::EventBus>();
  std::mutex mu;
  std::condition_variable cv;
  std::optional<clk::time_point> detected;
  auto sub = bus->subscribe([&](const std::string& name, const ojson&) {
    if (name != "run-port-detected") return;
    std::lock_guard lk(mu);
    detected = clk::now();
    cv.notify_all();
  });
  auto runs = std::make_shared<terminal::RunManager>(bus);
  terminal::PtyManager pty(bus, runs);
  for (auto _ : state) {
    {
      // Cleared before the start, or the wait below would accept the previous iteration's time.
      std::lock_guard lk(mu);
      detected.reset();
    }
    auto started = runs->run_profile_start(pty, ws.string(), "web");
    if (!started) return state.SkipWithError(started.error().c_str());
    // Opening a FIFO for writing blocks until a reader opens it, so this line waits for the
    // profile's cat to be running.
    int w = ::open(fifo.c_str(), O_WRONLY);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::string line = "  Local:   http://127.0.0.1:5173/\n";
    auto t0 = clk::now();
    (void)!::write(w, line.data(), line.size());
    std::unique_lock lk(mu);
    if (!cv.wait_for(lk, std::chrono::seconds(10), [&] { return detected.has_value(); }))
      return state.SkipWithError("no run-port-detected");
    // Manual time in seconds, from just before the write to the handler's stamp; starting, pausing
    // and stopping the run stay out.
    state.SetIterationTime(std::chrono::duration<double>(*detected - t0).count());
    // Released before stopping the run, so a handler that needs mu is not blocked meanwhile.
    lk.unlock();
    ::close(w);
    (void)runs->run_profile_stop(pty, ws.string(), "web");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}
// The count is fixed because the pauses are outside manual time: automatic sizing would see very
// short iterations and run a great many.
BENCHMARK(BM_PrintedUrlToPortDetected)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20)->Repetitions(5);

// key includes the colon. For "VmRSS:   1234 kB" atol skips the blanks and stops after the digits,
// giving 1234; a missing key gives -1.
long status_kb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(key)) return std::atol(line.c_str() + std::strlen(key));
  return -1;
}

// 200 MB through /events with a second client that never reads: the peak resident memory
// the stream adds (the high-water mark is reset first), and whether that client was cut.
void BM_SlowEventsClientPeak(benchmark::State& state) {
  auto& a = the_app();
  const auto& file = big_file();
  Ipc ipc(a.port, a.token);
  EventsReader events(a.port, a.token);
  double added = 0;
  double cut = 0;
  for (auto _ : state) {
    // Connected before the session starts, and left unread until the stream is over.
    tc::EventSocket slow(a.port, a.token);
    const std::string id = spawn_shell(ipc, events);
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    const long before = status_kb("VmRSS:");
    ipc.call("pty_write", {{"sessionId", id}, {"data", "exec cat '" + file.string() + "'\n"}});
    if (!events.wait_exit()) return state.SkipWithError("the reading client was cut too");
    // Taken before the drain, so reading the backlog adds nothing. A peak of 150000 kB over a
    // start of 98800 gives 50 MiB, including what the reading client in this same process used.
    added = static_cast<double>(status_kb("VmHWM:") - before) / 1024.0;
    // Drain what the slow client was sent: a cut client's stream ends.
    std::atomic<bool> ended = false;
    // On its own thread because next() may block for good if the client was not cut.
    std::thread drain([&] {
      while (slow.next()) {
      }
      ended = true;
    });
    std::this_thread::sleep_for(std::chrono::seconds(2));
    // Must be read before the interrupt, which ends the drain loop as well and would make any
    // client look cut.
    cut = ended ? 1 : 0;
    slow.interrupt();
    drain.join();
  }
  state.counters["peak_added_MiB"] = added;
  state.counters["slow_client_cut"] = cut;
}
BENCHMARK(BM_SlowEventsClientPeak)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3);

}  // namespace
