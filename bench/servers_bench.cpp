// MCP and language-server clients: one tools/call through route_tool_call and one LSP
// request/reply, each to a scripted peer that answers at once (p50/p99, and the same
// exchange written and read on raw pipes as the peer's own share); the framed reader on
// 1 MB bodies; the start-up of a pyright set; the checks of a clean file by
// typescript-language-server and pyright, a check again against the first, and three
// files checked at once against one after another (rounds interleave the two servers; the
// counters are medians with the range); a round with a server that stopped reading (these
// need tests/node_modules, see install-deps).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "bench_dir.hpp"
#include "lsp/startup.hpp"
#include "mcp/servers.hpp"

using namespace varnel;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kRoot = VARNEL_SOURCE_DIR;

void report(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[micros.size() * 99 / 100];
}

// The peer's own round trip: the same line written and its answer read on raw pipes.
double raw_round_trip_us(platform::Child& child, const std::string& bytes, char until, int n) {
  std::vector<double> v;
  std::string buf;
  for (int i = 0; i < n; ++i) {
    buf.clear();
    auto t0 = Clock::now();
    (void)child.write_stdin(bytes);
    while (buf.find(until) == std::string::npos)
      if (platform::read_some(child.stdout_pipe().get(), buf, std::chrono::seconds(5)) != platform::ReadOutcome::data)
        return -1;
    v.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_McpToolsCall(benchmark::State& state) {
  mission::ProjectConfig cfg;
  cfg.mcp["peer"] = {.type = "local", .command = {kRoot + "/tests/mcp/mcp_peer.py", "answer"}};
  turn::McpServers set;
  mcp::start_mcp_servers(set, cfg);
  platform::CancelToken tok;
  auto builtin = [](const std::string&, const json&) { return protocol::ToolOutcome::success(""); };
  std::vector<double> micros;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto o = mcp::route_tool_call("mcp_peer_mixed", json::object(), set, tok, builtin);
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    benchmark::DoNotOptimize(o);
  }
  report(state, micros);
  auto peer = platform::spawn_process(platform::Command::program({kRoot + "/tests/mcp/mcp_peer.py", "answer"}),
                                      {.err = platform::Stdio::null});
  std::string line = R"({"id":9,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{},"name":"mixed"}})"
                     "\n";
  // Skip the peer's banner before timing.
  std::string banner;
  while (std::count(banner.begin(), banner.end(), '\n') < 2)
    if (platform::read_some(peer->stdout_pipe().get(), banner, std::chrono::seconds(5)) != platform::ReadOutcome::data)
      break;
  state.counters["peer_p50_us"] = raw_round_trip_us(*peer, line, '\n', 2000);
}
BENCHMARK(BM_McpToolsCall)->Iterations(5000)->Unit(benchmark::kMicrosecond);

void BM_LspRequest(benchmark::State& state) {
  char tmpl[] = "/tmp/lsp-bench-XXXXXX";
  std::string ws = mkdtemp(tmpl);
  std::ofstream(ws + "/marker") << "";
  std::vector<lsp::DetectionRow> table = {
      {{"python", kRoot + "/tests/lsp/lsp_peer.py", {"answer"}, {".py"}}, {"marker"}}};
  auto set = lsp::start_language_server(ws, {}, table);
  json args = {{"path", ws + "/x.py"}, {"line", 2}, {"column", 3}};
  (void)set->tool("lsp_definition", args);  // the document is opened once
  std::vector<double> micros;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto text = set->tool("lsp_definition", args);
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    benchmark::DoNotOptimize(text);
  }
  report(state, micros);
  set->release();
  auto peer = platform::spawn_process(platform::Command::program({kRoot + "/tests/lsp/lsp_peer.py", "answer"}),
                                      {.err = platform::Stdio::null});
  auto body =
      lsp::request_body(5, "textDocument/definition",
                        {{"position", {{"character", 2}, {"line", 1}}}, {"textDocument", {{"uri", "file:///x.py"}}}});
  state.counters["peer_p50_us"] = raw_round_trip_us(*peer, lsp::frame(body), '}', 2000);
  std::filesystem::remove_all(ws);
}
BENCHMARK(BM_LspRequest)->Iterations(5000)->Unit(benchmark::kMicrosecond);

void BM_FramedReader1MB(benchmark::State& state) {
  std::string body = "{\"text\":\"" + std::string(1 << 20, 'x') + "\"}";
  std::string frames;
  for (int i = 0; i < 8; ++i) frames += lsp::frame(body);
  for (auto _ : state) {
    std::size_t at = 0;
    lsp::FramedReader r([&](std::string& buf, std::string&) {
      if (at >= frames.size()) return false;
      auto n = std::min<std::size_t>(65536, frames.size() - at);  // a pipe's worth at a time
      buf.append(frames, at, n);
      at += n;
      return true;
    });
    for (int i = 0; i < 8; ++i) benchmark::DoNotOptimize(r.read_message());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frames.size()));
}
BENCHMARK(BM_FramedReader1MB)->Unit(benchmark::kMillisecond);

// The JSON parse alone on the same bodies: the reader's floor.
void BM_JsonParse1MB(benchmark::State& state) {
  std::string body = "{\"text\":\"" + std::string(1 << 20, 'x') + "\"}";
  for (auto _ : state)
    for (int i = 0; i < 8; ++i) benchmark::DoNotOptimize(json::parse(body));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 8 * body.size()));
}
BENCHMARK(BM_JsonParse1MB)->Unit(benchmark::kMillisecond);

void BM_PyrightSetStart(benchmark::State& state) {
  setenv("PATH", (kRoot + "/tests/node_modules/.bin:" + std::getenv("PATH")).c_str(), 1);
  char tmpl[] = "/tmp/lsp-bench-XXXXXX";
  std::string ws = mkdtemp(tmpl);
  std::ofstream(ws + "/requirements.txt") << "";
  for (auto _ : state) {
    auto set = lsp::start_language_server(ws);
    if (set->empty()) state.SkipWithError("pyright-langserver did not start");
    state.PauseTiming();
    set->release();
    state.ResumeTiming();
  }
  std::filesystem::remove_all(ws);
}
BENCHMARK(BM_PyrightSetStart)->Iterations(5)->Unit(benchmark::kMillisecond);

struct Spread {
  double median = 0, low = 0, high = 0;
};
Spread spread(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? Spread{} : Spread{v[v.size() / 2], v.front(), v.back()};
}
void put(benchmark::State& state, const std::string& name, const std::vector<double>& v) {
  const Spread s = spread(v);
  state.counters[name + "_s"] = s.median;
  state.counters[name + "_low"] = s.low;
  state.counters[name + "_high"] = s.high;
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// One server's files: a clean text, another clean text, one with an error.
struct CheckedServer {
  std::string name, marker, ext, clean, also_clean, broken;
};
const CheckedServer kCheckedServers[] = {
    {"ts", "package.json", ".ts", "export const a: number = 1;\n", "export const a: number = 2;\n",
     "export const a: number = 'x';\n"},
    {"py", "requirements.txt", ".py", "a: int = 1\n", "a: int = 2\n", "a: int = 'x'\n"},
};

// The answers the product waits for with its own limits: the first check of a clean file,
// the same text checked again, a clean edit, an error, its fix; then three files of which
// one changed, checked at once and one after another.
void BM_CleanRecheck(benchmark::State& state) {
  setenv("PATH", (kRoot + "/tests/node_modules/.bin:" + std::getenv("PATH")).c_str(), 1);
  bench::BenchDir dir("lsp-recheck");
  const char* steps[] = {"first", "again", "edit", "broken", "fixed", "three_at_once", "three_in_turn"};
  std::map<std::string, std::vector<double>> took;
  std::string wrong;  // the first answer that was not the expected one
  int round = 0;
  for (auto _ : state) {
    for (const auto& srv : kCheckedServers) {
      const auto ws = dir.path() / (srv.name + std::to_string(round));
      std::filesystem::create_directories(ws);
      std::ofstream(ws / srv.marker) << (srv.marker == "package.json" ? R"({"name":"b","version":"1.0.0"})" : "");
      auto set = lsp::start_language_server(ws.string());
      if (set->empty()) return state.SkipWithError((srv.name + " did not start").c_str());
      std::vector<std::string> files;
      for (const char* n : {"a", "b", "c"}) files.push_back((ws / (n + srv.ext)).string());
      auto check = [&](const std::string& step, const std::string& text, bool clean) {
        const auto t0 = Clock::now();
        auto d = set->sync(files[0], text);
        took[srv.name + "_" + step].push_back(seconds_since(t0));
        if ((!d || d->empty() != clean) && wrong.empty()) wrong = srv.name + " " + step + ": not the expected report";
      };
      check("first", srv.clean, true);
      check("again", srv.clean, true);
      check("edit", srv.also_clean, true);
      check("broken", srv.broken, false);
      check("fixed", srv.clean, true);
      for (std::size_t i = 1; i < files.size(); ++i) (void)set->sync(files[i], srv.clean);
      std::vector<lsp::LspDocument> docs = {{files[0], srv.also_clean}, {files[1], srv.clean}, {files[2], srv.clean}};
      auto t0 = Clock::now();
      auto all = set->sync_all(docs);
      took[srv.name + "_three_at_once"].push_back(seconds_since(t0));
      for (const auto& r : all)
        if ((!r || !r->empty()) && wrong.empty()) wrong = srv.name + " three at once: not clean";
      docs[0].text = srv.clean;
      t0 = Clock::now();
      for (const auto& d : docs) (void)set->sync(d.path, d.text);
      took[srv.name + "_three_in_turn"].push_back(seconds_since(t0));
      set->release();
    }
    ++round;
  }
  for (const auto& srv : kCheckedServers)
    for (const char* step : steps) put(state, srv.name + "_" + step, took[srv.name + "_" + step]);
  state.counters["cap_s"] = std::chrono::duration<double>(lsp::LspLimits{}.diagnostics).count();
  if (!wrong.empty()) state.SkipWithError(wrong.c_str());
}
BENCHMARK(BM_CleanRecheck)->Iterations(5)->Unit(benchmark::kSecond)->UseRealTime();

// A server that reads nothing after its handshake, handed a text larger than its pipe: the
// round's answer (a set of its own each round; its start and release are not timed).
void BM_ServerThatStopsReading(benchmark::State& state) {
  bench::BenchDir dir("lsp-deaf");
  std::ofstream(dir.path() / "marker") << "";
  std::vector<lsp::DetectionRow> table = {
      {{"python", kRoot + "/tests/lsp/lsp_peer.py", {"deaf"}, {".py"}}, {"marker"}}};
  const std::string big(1 << 20, '#');
  std::vector<double> round;
  for (auto _ : state) {
    state.PauseTiming();
    auto set = lsp::start_language_server(dir.path().string(), {}, table);
    state.ResumeTiming();
    auto t0 = Clock::now();
    if (set->sync((dir.path() / "a.py").string(), big)) state.SkipWithError("a report came");
    round.push_back(seconds_since(t0));
    state.PauseTiming();
    set->release();
    state.ResumeTiming();
  }
  put(state, "round", round);
}
BENCHMARK(BM_ServerThatStopsReading)->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
