// The document readers' peak memory on packages whose one part inflates far past the
// file (an xlsx sheet and a docx body of 256 MiB, beside pptx, xlsb and ods parts of the
// same size): markup that gives no text, and text that passes the 20 MiB cap. Each call
// runs in a forked child that does nothing else; the figure is the peak the call adds,
// against the bound of 4 times the file plus 96 MiB. The kinds are interleaved in every
// round; the counters are medians with the range over the rounds. Beside them, an xls that
// calc saves from a sheet with one cell at A1 and one at IV65536 (when LibreOffice is
// installed): 5.5 KiB whose grid spans the whole range.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "assets/bomb_fixture.hpp"
#include "assets/documents.hpp"
#include "assets/workbook.hpp"
#include "bench_dir.hpp"
#include "peak_memory.hpp"
#include "platform/process.hpp"
#include "platform/program_path.hpp"

namespace {

namespace fs = std::filesystem;
using namespace varnel;
using assets::testing_bombs::Filler;

constexpr double kMiB = 1024.0 * 1024.0;
constexpr std::size_t kInflated = 256u << 20;

struct Kind {
  const char* name;
  std::vector<assets::testing_bombs::Part> (*parts)(Filler, std::size_t);
  Result<std::string> (*read)(const std::string&);
};

Result<std::string> excel(const std::string& path) { return assets::workbook_file_text(path); }

const Kind kKinds[] = {
    {"xlsx", assets::testing_bombs::xlsx_bomb, excel},
    {"docx", assets::testing_bombs::docx_bomb, assets::parse_word},
    {"pptx", assets::testing_bombs::pptx_bomb, assets::parse_pptx},
    {"xlsb", assets::testing_bombs::xlsb_bomb, excel},
    {"ods", assets::testing_bombs::ods_bomb, excel},
};

struct Spread {
  double median = 0, low = 0, high = 0;
};
Spread spread(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? Spread{} : Spread{v[v.size() / 2], v.front(), v.back()};
}

void BM_ReaderBombPeak(benchmark::State& state) {
  const Filler filler = state.range(0) == 0 ? Filler::silent : Filler::text;
  bench::BenchDir dir("reader-bombs");
  struct Run {
    fs::path path;
    double file_mib = 0;
    std::vector<double> peaks, seconds;
  };
  std::vector<Run> runs;
  for (const auto& k : kKinds) {
    Run r;
    r.path = dir.path() / (std::string("bomb.") + k.name);
    if (!assets::testing_bombs::write_package(r.path, k.parts(filler, kInflated)))
      return state.SkipWithError("could not write the package");
    r.file_mib = static_cast<double>(fs::file_size(r.path)) / kMiB;
    runs.push_back(std::move(r));
  }
  for (auto _ : state) {
    for (std::size_t i = 0; i < runs.size(); ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      const double peak =
          bench::peak_added_mib([&] { return static_cast<bool>(kKinds[i].read(runs[i].path.string())); });
      if (peak < 0) return state.SkipWithError("a reader failed");
      runs[i].peaks.push_back(peak);
      runs[i].seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
  }
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const std::string n = kKinds[i].name;
    const Spread p = spread(runs[i].peaks), s = spread(runs[i].seconds);
    state.counters[n + "_file_MiB"] = runs[i].file_mib;
    state.counters[n + "_peak_MiB"] = p.median;
    state.counters[n + "_peak_low"] = p.low;
    state.counters[n + "_peak_high"] = p.high;
    state.counters[n + "_bound_MiB"] = 4 * runs[i].file_mib + 96;
    state.counters[n + "_s"] = s.median;
  }
}
BENCHMARK(BM_ReaderBombPeak)->ArgName("text")->Arg(0)->Arg(1)->Iterations(5)->Unit(benchmark::kSecond);

void BM_SparseXlsPeak(benchmark::State& state) {
  auto soffice = platform::find_soffice();
  if (!soffice) return state.SkipWithError("LibreOffice (soffice) is not installed");
  bench::BenchDir dir("sparse-xls");
  const fs::path csv = dir.path() / "sparse.csv", xls = dir.path() / "sparse.xls";
  std::ofstream(csv) << "a\n" << std::string(65534, '\n') << std::string(255, ',') << "z\n";
  auto made = platform::run_process(platform::Command::program(
      {*soffice, "-env:UserInstallation=file://" + (dir.path() / "profile").string(), "--headless", "--norestore",
       "--convert-to", "xls", "--outdir", dir.path().string(), csv.string()}));
  if (!made || !made->success() || !fs::exists(xls)) return state.SkipWithError("calc could not save the xls");
  const double file_mib = static_cast<double>(fs::file_size(xls)) / kMiB;
  std::vector<double> peaks;
  for (auto _ : state) {
    const double peak = bench::peak_added_mib([&] { return static_cast<bool>(excel(xls.string())); });
    if (peak < 0) return state.SkipWithError("the reader failed");
    peaks.push_back(peak);
  }
  const Spread p = spread(peaks);
  state.counters["xls_file_KiB"] = file_mib * 1024;
  state.counters["xls_peak_MiB"] = p.median;
  state.counters["xls_peak_high"] = p.high;
  state.counters["xls_bound_MiB"] = 4 * file_mib + 96;
}
BENCHMARK(BM_SparseXlsPeak)->Iterations(5)->Unit(benchmark::kSecond);

}  // namespace
