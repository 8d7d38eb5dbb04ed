// Archive commands over a 200 MB tree (mixed text and incompressible bytes) beside
// tar | gzip -6 and gunzip | tar, with the peak resident memory each adds (streamed: it
// must not follow the tree's or the largest file's size); and read_dir of 10,000 entries.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "assets/archive.hpp"
#include "assets/explorer.hpp"
#include "platform/process.hpp"

namespace fs = std::filesystem;
using namespace varnel;

namespace {

// The tree is built by the lambda on the first call and kept in a function static, so later calls
// return the same folder, and a benchmark finds the out.zip or out.tgz an earlier one left there.
const fs::path& root() {
  static const fs::path r = [] {
    fs::path p = fs::temp_directory_path() / ("varnel-archive-bench-" + std::to_string(::getpid()));
    fs::create_directories(p / "src");
    // A fixed seed gives the same contents on every run, so figures from two runs compare.
    std::mt19937_64 rng(7);
    std::string text;
    while (text.size() < (1u << 20)) text += "line " + std::to_string(rng() % 100000) + " of some project text\n";
    std::string noise(1u << 20, '\0');
    for (auto& c : noise) c = static_cast<char>(rng());
    // 200 files of 1 MiB in 10 folders, every fourth one incompressible.
    for (int i = 0; i < 200; ++i) {
      // With i % 10 for the folder and i % 4 for the contents, 50 of the 200 files are noise, ten
      // in each even-numbered folder.
      fs::path d = p / "src" / ("dir" + std::to_string(i % 10));
      fs::create_directories(d);
      std::ofstream(d / ("f" + std::to_string(i) + ".dat"), std::ios::binary) << (i % 4 == 0 ? noise : text);
    }
    fs::create_directories(p / "many");
    for (int i = 0; i < 10000; ++i) std::ofstream(p / "many" / ("entry" + std::to_string(i) + ".txt")) << "x";
    return p;
  }();
  return r;
}

// A high-water mark for the whole process, in KiB on Linux. It never falls, so the difference of
// two readings is how far the peak rose, not what is in use now.
long peak_rss_kib() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

void run_sh(const std::string& script) {
  platform::RunOptions o;
  auto r = platform::run_process(platform::Command::shell(script), o);
  if (!r || !r->success()) throw std::runtime_error("shell step failed: " + script);
}

void BM_ZipDirectory(benchmark::State& state) {
  const fs::path zip = root() / "out.zip";
  // Read after root() has built the tree, so the fixture's own memory is already in the baseline.
  const long before = peak_rss_kib();
  for (auto _ : state) {
    auto r = assets::zip_directory((root() / "src").string(), zip.string());
    if (!r) state.SkipWithError(r.error().c_str());
  }
  state.counters["rss_added_MiB"] = static_cast<double>(peak_rss_kib() - before) / 1024.0;
  // Throughput counts unpacked bytes, 200 files of 1 MiB or 209,715,200 per iteration, so packing
  // and unpacking share one scale with the tar pipelines.
  state.SetBytesProcessed(state.iterations() * 200LL * (1 << 20));
}
BENCHMARK(BM_ZipDirectory)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_UnzipArchive(benchmark::State& state) {
  const fs::path zip = root() / "out.zip";
  // Under a filter that leaves out BM_ZipDirectory there is no archive yet; it is made here,
  // before the baseline and the timing.
  if (!fs::exists(zip)) (void)assets::zip_directory((root() / "src").string(), zip.string());
  const long before = peak_rss_kib();
  for (auto _ : state) {
    // Deleting the previous output is not timed, and each iteration unpacks into a folder that
    // does not exist.
    state.PauseTiming();
    fs::remove_all(root() / "unz");
    state.ResumeTiming();
    auto r = assets::unzip_archive(zip.string(), (root() / "unz").string());
    if (!r) state.SkipWithError(r.error().c_str());
  }
  state.counters["rss_added_MiB"] = static_cast<double>(peak_rss_kib() - before) / 1024.0;
  state.SetBytesProcessed(state.iterations() * 200LL * (1 << 20));
}
BENCHMARK(BM_UnzipArchive)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_TarGzip6(benchmark::State& state) {
  // The time includes starting the shell, tar and gzip. The quotes keep a temporary path with
  // spaces in one piece.
  for (auto _ : state) run_sh("tar -cf - -C '" + (root() / "src").string() + "' . | gzip -6 > '" + (root() / "out.tgz").string() + "'");
  state.SetBytesProcessed(state.iterations() * 200LL * (1 << 20));
}
BENCHMARK(BM_TarGzip6)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_GunzipTar(benchmark::State& state) {
  if (!fs::exists(root() / "out.tgz")) run_sh("tar -cf - -C '" + (root() / "src").string() + "' . | gzip -6 > '" + (root() / "out.tgz").string() + "'");
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(root() / "untar");
    // tar -C needs its folder to exist, so it is made again after the removal, still untimed.
    fs::create_directories(root() / "untar");
    state.ResumeTiming();
    run_sh("gunzip -c '" + (root() / "out.tgz").string() + "' | tar -xf - -C '" + (root() / "untar").string() + "'");
  }
  state.SetBytesProcessed(state.iterations() * 200LL * (1 << 20));
}
BENCHMARK(BM_GunzipTar)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ReadDir10k(benchmark::State& state) {
  const std::string dir = (root() / "many").string();
  for (auto _ : state) benchmark::DoNotOptimize(assets::read_dir(dir));
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_ReadDir10k)->Unit(benchmark::kMillisecond);

}  // namespace
