// Archives and the explorer: unzip_archive and zip_directory of a 200 MB tree beside
// tar with gzip -6 and gunzip over the same tree, with the peak memory each call adds
// (measured in a forked child, so the figure is the call's own), and read_dir of a
// folder of 10,000 entries.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "assets/archive.hpp"
#include "assets/explorer.hpp"
#include "bench_dir.hpp"
#include "peak_memory.hpp"
#include "platform/process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace varnel;
using bench::peak_added_mib;

// The tree, both archives, the unpacked output and the wide folder all lie under this one folder,
// so removing it at exit clears them together.
const fs::path& bench_dir() {
  static bench::BenchDir d("assets");
  return d.path();
}

constexpr std::size_t kTreeBytes = 200u << 20;

// Text that compresses about as source and logs do (3-4x), in files of 64 KiB to 4 MiB
// spread over nested folders.
const fs::path& tree() {
  static fs::path root = [] {
    fs::path r = bench_dir() / "tree";
    // The fixed seed makes the word sequence, and so the archive size, repeatable.
    std::mt19937 rng(7);
    const char* words[] = {"alpha", "beta", "gamma", "delta", "report", "mission", "asset", "flow", "value", "table",
                           "=",     "{",    "}",     "(",     ")",      ";",       "\n",    "42",   "0x7f",  "name"};
    std::size_t written = 0;
    // The loop ends on bytes written, not on a file count: 25 rounds of seven sizes and five more
    // files, 180 files and about 200.4 MiB.
    for (int i = 0; written < kTreeBytes; ++i) {
      fs::path dir = r / fmt::format("d{}", i % 16) / fmt::format("s{}", i % 5);
      fs::create_directories(dir);
      // The shift by i % 7 doubles the size through 64 KiB, 128 KiB and so on to 4 MiB, then
      // starts over; one round of seven adds up to 8,128 KiB.
      std::size_t size = std::size_t{64} << 10 << (i % 7);
      std::string text;
      // The longest word and its space are 8 bytes, so the text ends at most 7 bytes past size and
      // never outgrows the reserve.
      text.reserve(size + 16);
      while (text.size() < size) {
        // The 20 must match the number of entries in words.
        text += words[rng() % 20];
        text += ' ';
      }
      std::ofstream(dir / fmt::format("f{}.txt", i), std::ios::binary) << text;
      written += text.size();
    }
    return r;
  }();
  return root;
}

// The archive lies beside the tree, not in it, so zip_directory does not meet its own output.
std::string zip_path() { return (bench_dir() / "tree.zip").string(); }

void BM_ZipDirectory200MB(benchmark::State& state) {
  // Calling tree() here builds the fixture before the timed loop starts.
  const std::string src = tree().string();
  for (auto _ : state) {
    fs::remove(zip_path());
    auto r = assets::zip_directory(src, zip_path());
    if (!r) state.SkipWithError(r.error().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTreeBytes));
  // Taken from the archive the loop left, before the memory run below deletes and rewrites it.
  // This is decimal megabytes, while the memory counter is in MiB.
  state.counters["archive_MB"] = static_cast<double>(fs::file_size(zip_path())) / 1e6;
  // Runs the call once more, outside the timing, for its memory alone. The lambda's result tells
  // whether the call succeeded.
  state.counters["rss_added_MiB"] = peak_added_mib([&] {
    fs::remove(zip_path());
    return static_cast<bool>(assets::zip_directory(src, zip_path()));
  });
}
BENCHMARK(BM_ZipDirectory200MB)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_UnzipArchive200MB(benchmark::State& state) {
  if (!fs::exists(zip_path())) (void)assets::zip_directory(tree().string(), zip_path());
  const std::string dest = (bench_dir() / "out").string();
  for (auto _ : state) {
    fs::remove_all(dest);
    auto r = assets::unzip_archive(zip_path(), dest);
    if (!r) state.SkipWithError(r.error().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTreeBytes));
  state.counters["rss_added_MiB"] = peak_added_mib([&] {
    fs::remove_all(dest);
    return static_cast<bool>(assets::unzip_archive(zip_path(), dest));
  });
  // Frees the unpacked copy of some 200 MB before the next benchmark writes its own.
  fs::remove_all(dest);
}
BENCHMARK(BM_UnzipArchive200MB)->Unit(benchmark::kMillisecond)->Iterations(1);

// Hands the script to the shell as one argument, so pipes and redirections work. Failure comes
// back as false, which lets the timed loops mark the benchmark as skipped.
bool sh(const std::string& script) {
  platform::RunOptions o;
  o.time_limit = std::chrono::minutes(5);
  auto r = platform::run_process(platform::Command::program({"/bin/sh", "-c", script}), o);
  return r && r->success();
}

std::string tgz_path() { return (bench_dir() / "tree.tar.gz").string(); }

void BM_TarGzip6_200MB(benchmark::State& state) {
  const std::string script = fmt::format("tar -C '{}' -cf - . | gzip -6 > '{}'", tree().string(), tgz_path());
  for (auto _ : state)
    if (!sh(script)) state.SkipWithError("tar or gzip failed");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTreeBytes));
  state.counters["archive_MB"] = static_cast<double>(fs::file_size(tgz_path())) / 1e6;
}
BENCHMARK(BM_TarGzip6_200MB)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_GunzipTar200MB(benchmark::State& state) {
  if (!fs::exists(tgz_path()))
    (void)sh(fmt::format("tar -C '{}' -cf - . | gzip -6 > '{}'", tree().string(), tgz_path()));
  const fs::path dest = bench_dir() / "out-gz";
  // mkdir is part of the script because every iteration removes the folder and tar -C needs it; &&
  // stops the unpacking if it cannot be made.
  const std::string script =
      fmt::format("mkdir -p '{0}' && gunzip -c '{1}' | tar -C '{0}' -xf -", dest.string(), tgz_path());
  for (auto _ : state) {
    fs::remove_all(dest);
    if (!sh(script)) state.SkipWithError("gunzip or tar failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTreeBytes));
  fs::remove_all(dest);
}
BENCHMARK(BM_GunzipTar200MB)->Unit(benchmark::kMillisecond)->Iterations(1);

const fs::path& wide_folder() {
  static fs::path dir = [] {
    fs::path d = bench_dir() / "wide";
    for (int i = 0; i < 1000; ++i) fs::create_directories(d / fmt::format("folder{:04}", i));
    // 7919 shares no factor with 9000, so the product modulo 9000 gives each number from 0 to 8999
    // once, out of order: 0, 7919, 6838 and so on. A multiplier with a common factor would repeat
    // names and leave fewer files.
    for (int i = 0; i < 9000; ++i) std::ofstream(d / fmt::format("File {:05}.txt", (i * 7919) % 9000));
    return d;
  }();
  return dir;
}

void BM_ReadDir10kEntries(benchmark::State& state) {
  const std::string dir = wide_folder().string();
  for (auto _ : state) {
    auto entries = assets::read_dir(dir);
    // 1,000 folders and 9,000 files; the item count below relies on this total.
    if (entries.size() != 10000) state.SkipWithError("unexpected entry count");
    benchmark::DoNotOptimize(entries);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * 10000));
}
BENCHMARK(BM_ReadDir10kEntries)->Unit(benchmark::kMillisecond);

}  // namespace
