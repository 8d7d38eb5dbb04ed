// Publishing: the deliverable scan over 20,000 files, the commerce-hook pass over 200
// pages of 100 KB, and extract_zip_bytes of a 100 MB pack beside `unzip -q` of the same
// file, with the peak memory the extraction adds beyond the pack's bytes (forked child).
// Run with --benchmark_enable_random_interleaving=true so the repeats interleave.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "assets/zip.hpp"
#include "bench_dir.hpp"
#include "peak_memory.hpp"
#include "platform/process.hpp"
#include "publish/commerce.hpp"
#include "publish/deliverables.hpp"
#include "publish/files.hpp"
#include "publish/workspace.hpp"

namespace {

namespace fs = std::filesystem;
using namespace varnel;
using bench::peak_added_mib;

const fs::path& bench_dir() {
  static bench::BenchDir d("publish");
  return d.path();
}

// 20,000 small files over 4 levels of folders, a tenth of them images.
const fs::path& workspace() {
  static fs::path ws = [] {
    fs::path w = bench_dir() / "ws";
    for (int i = 0; i < 20000; ++i) {
      fs::path dir = w / fmt::format("a{}", i % 10) / fmt::format("b{}", i % 7) / fmt::format("c{}", i % 5);
      fs::create_directories(dir);
      std::ofstream(dir / fmt::format("f{}.{}", i, i % 10 == 0 ? "png" : "txt")) << "x";
    }
    return w;
  }();
  return ws;
}

void BM_ScanDeliverables20kFiles(benchmark::State& state) {
  publish::ScanArgs a;
  a.workspace_path = workspace().string();
  a.deliverable_key = "core_identity:logo";
  for (auto _ : state) {
    auto r = publish::scan_deliverables(a, "https://api.example/api/v1");
    // The tree holds 2,000 images, yet exactly 20 results are expected, so a scan that returns
    // nothing or returns every image is reported as an error instead of a time.
    if (!r || r->size() != 20) state.SkipWithError("unexpected scan");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ScanDeliverables20kFiles)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);

// The fixed seed yields the same pages on every run, which keeps timings comparable. The four
// fragments mix a buy button, an empty productId, an unrelated button and a placeholder id.
std::vector<std::string> pages() {
  std::vector<std::string> out;
  std::mt19937 rng(3);
  for (int p = 0; p < 200; ++p) {
    std::string page = "<html><body>";
    // The size is tested before each fragment is added, so a page ends slightly above 102,400
    // bytes and never cuts a fragment in half.
    while (page.size() < 100 * 1024) {
      switch (rng() % 4) {
        case 0:
          page += "<button class=\"cta\">Buy now</button>\n";
          break;
        case 1:
          page += "<p>Some copy about the product, productId: '' and more words.</p>\n";
          break;
        case 2:
          page += "<button>Learn more</button><div class=\"x\">text</div>\n";
          break;
        default:
          page += "<section><h2>Title</h2><span>YOUR_PRODUCT_ID</span></section>\n";
      }
    }
    out.push_back(page + "</body></html>");
  }
  return out;
}

void BM_HookPass200PagesOf100KB(benchmark::State& state) {
  // Static, so repetitions reuse one set of pages, and generating them stays outside the timed
  // loop.
  static const auto all = pages();
  for (auto _ : state)
    for (const auto& p : all)
      benchmark::DoNotOptimize(publish::hook_page_text(p, "prod_123", "https://api.example/api/v1"));
}
BENCHMARK(BM_HookPass200PagesOf100KB)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);

constexpr std::size_t kPackBytes = 100u << 20;

const fs::path& pack() {
  // Each text stops at 262,144 bytes or at most five more, so the loop ends after exactly 400
  // files, 50 in each of d0 to d7. The total only just reaches kPackBytes, which lets the
  // benchmarks use that constant as the extracted size.
  static fs::path p = [] {
    fs::path z = bench_dir() / "pack.zip";
    auto w = assets::zip::create(z);
    std::mt19937 rng(9);
    const char* words[] = {"brand", "logo", "color", "#ff0", "type", "grid", "\n", "42", "photo", "story"};
    std::size_t written = 0;
    for (int i = 0; written < kPackBytes; ++i) {
      (void)w->start_file(fmt::format("d{}/f{}.txt", i % 8, i));
      std::string text;
      while (text.size() < (std::size_t{256} << 10)) {
        text += words[rng() % 10];
        text += ' ';
      }
      (void)w->write(text);
      written += text.size();
    }
    (void)w->finish();
    return z;
  }();
  return p;
}

void BM_ExtractZipBytes100MB(benchmark::State& state) {
  // The archive is loaded before timing starts, so the loop measures extraction from memory,
  // whereas unzip opens the file itself.
  auto bytes = publish::read_bytes(pack());
  const fs::path dest = bench_dir() / "out";
  for (auto _ : state) {
    // Clearing the previous output is timed here and in the unzip benchmark alike, so both carry
    // the same kind of overhead.
    fs::remove_all(dest);
    if (auto r = publish::extract_zip_bytes(*bytes, dest); !r) state.SkipWithError(r.error().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPackBytes));
  // Measured once after the timed loop, with the pack's bytes already in memory when the child
  // takes its baseline. A failed extraction shows as -1.
  state.counters["rss_added_MiB"] = peak_added_mib([&] {
    fs::remove_all(dest);
    return static_cast<bool>(publish::extract_zip_bytes(*bytes, dest));
  });
}
BENCHMARK(BM_ExtractZipBytes100MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);

void BM_UnzipQ100MB(benchmark::State& state) {
  const fs::path dest = bench_dir() / "out-unzip";
  for (auto _ : state) {
    fs::remove_all(dest);
    platform::RunOptions o;
    o.time_limit = std::chrono::minutes(5);
    // -o makes unzip overwrite without asking, so it cannot stall on a prompt. Failing to start
    // and exiting unsuccessfully are both reported as errors.
    auto r = platform::run_process(
        platform::Command::program({"unzip", "-q", "-o", pack().string(), "-d", dest.string()}), o);
    if (!r || !r->success()) state.SkipWithError("unzip failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPackBytes));
}
// The work happens in a child process, which this process's CPU time would miss, so wall-clock
// time is the figure to compare.
BENCHMARK(BM_UnzipQ100MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);

}  // namespace
