// The embedded browser over a real headless Chromium: an inspection of an open tab (the
// evaluate that asks the page to report, to the report's arrival), and this process's
// own resident memory with five tabs open beside none (Chromium's processes are its own).
// Skipped with one line when chromium is not installed.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "bench_dir.hpp"
#include "browser/browser.hpp"
#include "platform/events.hpp"
#include "platform/process.hpp"
#include "platform/shell/chromium_host.hpp"
#include "platform/shell/windows.hpp"

namespace {

namespace fs = std::filesystem;
using namespace varnel;
using clk = std::chrono::steady_clock;

const fs::path& bench_dir() {
  static bench::BenchDir d("browser");
  return d.path();
}

bool chromium_found() { return std::system("command -v chromium >/dev/null 2>&1") == 0; }

std::string page_url(int n) {
  const fs::path p = bench_dir() / ("page" + std::to_string(n) + ".html");
  std::ofstream(p) << "<!DOCTYPE html><html><head><title>Page " << n
                   << "</title></head><body><h1>Hello</h1><script>console.log('loaded " << n
                   << "');</script></body></html>";
  return "file://" + p.string();
}

long rss_kb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  return -1;
}

struct Host {
  Host() {
    platform::shell::ChromiumOptions o;
    o.extra_args = {"--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1"};
    host = std::make_shared<platform::shell::ChromiumHost>(windows, o);
    browser::InspectTimeouts t;
    t.active_tab = std::chrono::milliseconds(0);
    b = std::make_unique<browser::Browser>(host, bus, t);
  }
  // The first inspection that answers, once the page has loaded.
  bool wait_report() {
    auto end = clk::now() + std::chrono::seconds(30);
    while (clk::now() < end) {
      if (b->inspect_webpage("insp_warm", std::nullopt)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  std::shared_ptr<platform::shell::WindowRegistry> windows = std::make_shared<platform::shell::WindowRegistry>();
  std::shared_ptr<platform::EventBus> bus = std::make_shared<platform::EventBus>();
  std::shared_ptr<platform::shell::ChromiumHost> host;
  std::unique_ptr<browser::Browser> b;
};

void BM_EvaluateToReport(benchmark::State& state) {
  if (!chromium_found()) return state.SkipWithError("chromium not found");
  Host h;
  if (h.b->browser_navigate("t", page_url(0), 0, 0, 800, 600).value_or("ERR") != "OK")
    return state.SkipWithError("browser_navigate failed");
  if (!h.wait_report()) return state.SkipWithError("no report from the page");
  int n = 0;
  for (auto _ : state) {
    auto r = h.b->inspect_webpage("insp_" + std::to_string(n++), std::nullopt);
    if (!r) return state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_EvaluateToReport)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(50)->Repetitions(5);

void BM_FiveTabsOwnRss(benchmark::State& state) {
  if (!chromium_found()) return state.SkipWithError("chromium not found");
  double added = 0;
  for (auto _ : state) {
    Host h;
    // The browser started with one tab, so "none" is the host running with its pipe read.
    if (h.b->browser_navigate("t0", page_url(0), 0, 0, 800, 600).value_or("ERR") != "OK")
      return state.SkipWithError("browser_navigate failed");
    if (!h.wait_report()) return state.SkipWithError("no report from the page");
    (void)h.b->browser_close("t0");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const long none = rss_kb();
    for (int i = 1; i <= 5; ++i)
      if (h.b->browser_navigate("t" + std::to_string(i), page_url(i), 0, 0, 800, 600).value_or("ERR") != "OK")
        return state.SkipWithError("browser_navigate failed");
    if (!h.wait_report()) return state.SkipWithError("no report from the pages");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    added = static_cast<double>(rss_kb() - none) / 1024.0;
  }
  state.counters["rss_added_MiB"] = added;
}
BENCHMARK(BM_FiveTabsOwnRss)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3);

}  // namespace
