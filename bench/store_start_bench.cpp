// Start-up cost of chats.db: a cold start creates and seeds a new file, a warm start
// re-runs every step on an up-to-date one.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "store/database.hpp"

namespace fs = std::filesystem;
using varnel::store::init_database;

namespace {

fs::path make_dir() {
  std::string tmpl = (fs::temp_directory_path() / "varnel-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) std::abort();
  return tmpl;
}

// The start-up log lines would drown the report; they go to /dev/null while timing.
struct QuietStdout {
  QuietStdout() : saved(::dup(1)) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::close(null);
  }
  ~QuietStdout() {
    ::dup2(saved, 1);
    ::close(saved);
  }
  int saved;
};

void BM_ColdStart(benchmark::State& state) {
  QuietStdout quiet;
  for (auto _ : state) {
    state.PauseTiming();
    fs::path dir = make_dir();
    state.ResumeTiming();
    auto c = init_database(dir / ".varnel");
    if (!c) state.SkipWithError(c.error().c_str());
    state.PauseTiming();
    c = varnel::Result<varnel::store::Connection>{};
    fs::remove_all(dir);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ColdStart)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WarmStart(benchmark::State& state) {
  QuietStdout quiet;
  fs::path dir = make_dir();
  if (!init_database(dir / ".varnel")) state.SkipWithError("first start failed");
  for (auto _ : state) {
    auto c = init_database(dir / ".varnel");
    if (!c) state.SkipWithError(c.error().c_str());
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_WarmStart)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
