// The process's start-up to the bridge listening (warm: existing files; cold: an empty
// HOME; and the real binary's exec to its bridge file beside a program that only writes
// that file), an in-process dispatch of a trivial synchronous command, and a loopback round
// trip through the bridge on one kept-alive connection (alone, with 1,000 half-open
// connections held open, and through the main executor as the program runs commands).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/run_app.hpp"
#include "appctx/context.hpp"
#include "ipc/dispatcher.hpp"
#include "platform/events.hpp"
#include "platform/paths.hpp"
#include "platform/shell/bridge.hpp"
#include "platform/shell/windows.hpp"
#include "quiet.hpp"

namespace fs = std::filesystem;
using namespace varnel;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

fs::path make_home() {
  std::string tmpl = (fs::temp_directory_path() / "varnel-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) std::abort();
  ::setenv("HOME", tmpl.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (tmpl + "/.config").c_str(), 1);
  return tmpl;
}

using bench::Quiet;

// Everything run_app does before it waits: stores, shell, context, bridge listening.
void start_to_listening() {
  appctx::PendingContext context;
  auto shell = app::build_shell();
  if (!shell) std::abort();
  (*shell)->context = context.get();
  platform::shell::BridgeOptions opt;
  opt.handle_signals = false;
  if (!app::listen(**shell, opt)) std::abort();
  benchmark::DoNotOptimize((*shell)->bridge->port());
  (*shell)->bridge->request_exit(0);
  (*shell)->bridge->wait();
}

void BM_WarmStart(benchmark::State& state) {
  Quiet quiet;
  auto home = make_home();
  start_to_listening();
  for (auto _ : state) start_to_listening();
  fs::remove_all(home);
}
BENCHMARK(BM_WarmStart)->Unit(benchmark::kMillisecond);

void BM_ColdStart(benchmark::State& state) {
  Quiet quiet;
  for (auto _ : state) {
    state.PauseTiming();
    auto home = make_home();
    state.ResumeTiming();
    start_to_listening();
    state.PauseTiming();
    fs::remove_all(home);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ColdStart)->Unit(benchmark::kMillisecond);

// Wall time in ms from exec of `exe` to `info` existing, then ends the program; none when
// it ended first.
std::optional<double> exec_to_file(const fs::path& exe, const fs::path& info) {
  std::error_code ec;
  fs::remove(info, ec);
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  while (!fs::exists(info, ec)) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return std::nullopt;
    ::usleep(50);
  }
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  return ms;
}

fs::path varnel_binary() { return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "varnel"; }

// Wall time from exec of the built program to its bridge.json, on a warm HOME.
void BM_ExecToBridgeFile(benchmark::State& state) {
  fs::path exe = varnel_binary();
  if (!fs::exists(exe)) return state.SkipWithError("the varnel program is not built");
  auto home = make_home();
  const fs::path info = platform::data_dir() / platform::shell::kBridgeFile;
  if (!exec_to_file(exe, info)) return state.SkipWithError("the program ended before writing bridge.json");
  for (auto _ : state)
    if (!exec_to_file(exe, info)) return state.SkipWithError("the program ended before writing bridge.json");
  fs::remove_all(home);
}
BENCHMARK(BM_ExecToBridgeFile)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same warm start beside its floor on this machine: a program that only writes the
// bridge file (bench/support/empty_writer.cpp), one run of each per iteration, so both see
// the same load. Counters: medians [min, max] of each in ms, and of the ratio within a pair.
void BM_WarmStartVsEmptyProgram(benchmark::State& state) {
  const fs::path exe = varnel_binary(), empty = EMPTY_WRITER_BINARY;
  if (!fs::exists(exe)) return state.SkipWithError("the varnel program is not built");
  auto home = make_home();
  const fs::path info = platform::data_dir() / platform::shell::kBridgeFile;
  // The first run makes the stores; each program runs once before timing.
  if (!exec_to_file(exe, info) || !exec_to_file(exe, info) || !exec_to_file(empty, info))
    return state.SkipWithError("a program ended before writing bridge.json");
  std::vector<double> app, floor, ratio;
  for (auto _ : state) {
    auto a = exec_to_file(exe, info);
    auto e = exec_to_file(empty, info);
    if (!a || !e) return state.SkipWithError("a program ended before writing bridge.json");
    app.push_back(*a);
    floor.push_back(*e);
    ratio.push_back(*a / *e);
    state.SetIterationTime(*a / 1000);
  }
  auto put = [&](const char* name, std::vector<double> xs) {
    std::sort(xs.begin(), xs.end());
    state.counters[std::string(name) + "_med"] = xs[xs.size() / 2];
    state.counters[std::string(name) + "_min"] = xs.front();
    state.counters[std::string(name) + "_max"] = xs.back();
  };
  put("app_ms", app);
  put("empty_ms", floor);
  put("ratio", ratio);
  fs::remove_all(home);
}
BENCHMARK(BM_WarmStartVsEmptyProgram)->Iterations(21)->UseManualTime()->Unit(benchmark::kMillisecond);

ipc::Dispatcher trivial_dispatcher() {
  ipc::Dispatcher d(std::make_shared<ipc::StateRegistry>(), [](const std::function<void()>& f) { f(); });
  d.sync("get_home_dir", [](ipc::Call&) -> Result<ojson> { return ojson("/home/user"); });
  return d;
}

void BM_Dispatch(benchmark::State& state) {
  auto d = trivial_dispatcher();
  for (auto _ : state) {
    Result<ojson> out;
    d.invoke(ipc::Invocation{"get_home_dir"}, [&](Result<ojson> r) { out = std::move(r); });
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_Dispatch);

// One request and its reply per iteration on a kept-alive connection, after `pause`
// (untimed) when one is given; the round trips' p50 and p99 as counters.
void exchanges(benchmark::State& state, beast::tcp_stream& s, const http::request<http::string_body>& req,
               std::chrono::microseconds pause) {
  beast::flat_buffer buf;
  std::vector<double> micros;
  for (auto _ : state) {
    if (pause.count()) {
      state.PauseTiming();
      std::this_thread::sleep_for(pause);
      state.ResumeTiming();
    }
    auto t0 = std::chrono::steady_clock::now();
    http::write(s, req);
    http::response<http::string_body> res;
    http::read(s, buf, res);
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    benchmark::DoNotOptimize(res);
  }
  std::sort(micros.begin(), micros.end());
  if (!micros.empty()) {
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[micros.size() * 99 / 100];
  }
}

// Low load as a front end makes it.
constexpr std::chrono::microseconds kPace{2000};

void round_trips(benchmark::State& state, bool via_main, std::chrono::microseconds pause = {}) {
  auto d = trivial_dispatcher();
  // As the program runs it: synchronous commands on the serial main executor.
  if (via_main) d.set_main_executor(std::make_shared<platform::SerialExecutor>());
  platform::EventBus events;
  platform::shell::WindowRegistry windows;
  platform::shell::BridgeOptions opt;
  opt.handle_signals = false;
  platform::shell::Bridge bridge(
      opt,
      [&d](platform::shell::BridgeCall c, platform::shell::BridgeReply r) {
        return d.invoke(ipc::Invocation{std::move(c.command), std::move(c.args), c.raw_bytes, c.window}, std::move(r));
      },
      events, windows);
  if (!bridge.start()) std::abort();

  net::io_context io;
  // Idle connections that sent half a header and hold on (beyond its cap the bridge
  // closes the longest waiting for each new one, the rest after the header time limit).
  std::vector<std::unique_ptr<net::ip::tcp::socket>> idle;
  for (std::int64_t i = 0; i < state.range(0); ++i) {
    auto h = std::make_unique<net::ip::tcp::socket>(io);
    beast::error_code ec;
    h->connect(net::ip::tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), bridge.port()), ec);
    if (!ec)
      net::write(*h, net::buffer(std::string_view("POST /ipc/get_home_dir HTTP/1.1\r\nHost: 127.0.0.1\r\n")), ec);
    idle.push_back(std::move(h));
  }
  // Connected after the idle ones: at the cap the longest waiting goes, and between two
  // requests this one waits for a header too.
  beast::tcp_stream s(io);
  s.connect(net::ip::tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), bridge.port()));
  s.socket().set_option(net::ip::tcp::no_delay(true));
  http::request<http::string_body> req(http::verb::post, "/ipc/get_home_dir", 11);
  req.set(http::field::host, "127.0.0.1:" + std::to_string(bridge.port()));
  req.set(http::field::authorization, "Bearer " + bridge.token());
  req.body() = "{}";
  req.prepare_payload();
  exchanges(state, s, req, pause);
  bridge.request_exit(0);
  bridge.wait();
}
void BM_BridgeRoundTrip(benchmark::State& state) { round_trips(state, false); }
// 0, then with 1,000 half-open connections held open.
BENCHMARK(BM_BridgeRoundTrip)->Arg(0)->Arg(1000);

// The command's hop to the main executor and back included.
void BM_BridgeRoundTripViaMain(benchmark::State& state) { round_trips(state, true); }
BENCHMARK(BM_BridgeRoundTripViaMain)->Arg(0);

// Low load as a front end makes it: one request every couple of milliseconds, so the
// bridge's threads have gone to sleep before each one.
void BM_BridgeRoundTripPaced(benchmark::State& state) { round_trips(state, true, kPace); }
BENCHMARK(BM_BridgeRoundTripPaced)->Arg(0)->Iterations(3000)->UseRealTime();

// The floor of the paced figure on this machine: the same client and pacing against a
// server that answers each request with a canned reply from a blocking read, so what is
// left is the loopback and the wake-up of two idle threads.
void BM_LoopbackEchoPaced(benchmark::State& state) {
  net::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), 0));
  std::thread server([&] {
    beast::error_code ec;
    tcp::socket peer = acceptor.accept(ec);
    if (ec) return;
    peer.set_option(tcp::no_delay(true));
    const std::string_view reply =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 12\r\n\r\n\"/home/user\"";
    char buf[4096];
    std::string got;
    for (;;) {
      std::size_t n = peer.read_some(net::buffer(buf), ec);
      if (ec) return;
      got.append(buf, n);
      // One request at a time, its body the two bytes after the header.
      if (auto end = got.find("\r\n\r\n"); end != std::string::npos && got.size() >= end + 6) {
        got.clear();
        net::write(peer, net::buffer(reply), ec);
        if (ec) return;
      }
    }
  });
  beast::tcp_stream s(io);
  s.connect(acceptor.local_endpoint());
  s.socket().set_option(tcp::no_delay(true));
  http::request<http::string_body> req(http::verb::post, "/ipc/get_home_dir", 11);
  req.set(http::field::host, "127.0.0.1");
  req.body() = "{}";
  req.prepare_payload();
  exchanges(state, s, req, kPace);
  beast::error_code ec;
  s.socket().shutdown(tcp::socket::shutdown_both, ec);
  server.join();
}
BENCHMARK(BM_LoopbackEchoPaced)->Iterations(3000)->UseRealTime();

}  // namespace
