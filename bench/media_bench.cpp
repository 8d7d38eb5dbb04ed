// The media tools: image_compress of a 12-megapixel JPEG to max_width 1600 beside ffmpeg's
// lanczos scaling of the same file (and the peak memory the call adds, against the
// decoded bitmap), color_extract of it, text_stats of 5 MiB (MB/s), pdf_split of 100
// pages through the library.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "media/image_codec.hpp"
#include "media/media_tools.hpp"
#include "bench_dir.hpp"
#include "peak_memory.hpp"
#include "platform/process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace varnel;

// Made on first use and shared by all the media benchmarks, so their file names must differ from
// one another.
const fs::path& bench_dir() {
  static bench::BenchDir d("media");
  return d.path();
}

// 4000 x 3000, a photograph-like gradient with noise, encoded once.
const fs::path& photo() {
  static fs::path p = [] {
    media::Image img;
    img.width = 4000;
    img.height = 3000;
    img.channels = 3;
    img.pixels.resize(std::size_t(img.width) * img.height * 3);
    std::uint32_t seed = 1;
    // The seed is fixed and its unsigned arithmetic wraps, so each run gets the same picture. It
    // advances per byte, giving each channel its own noise.
    for (std::size_t i = 0; i < img.pixels.size(); ++i) {
      seed = seed * 1664525u + 1013904223u;
      const std::size_t px = i / 3;
      // Column and row each add 0 to 249 and the noise 0 to 15, so the sum can pass 255, and the
      // cast keeps it modulo 256. At column 2000, row 1500 it is 125 + 125 = 250; with noise 10
      // that makes 260, stored as 4. The gradient therefore has sharp edges as well as smooth
      // parts.
      img.pixels[i] = static_cast<std::uint8_t>((px % 4000) / 16 + (px / 4000) / 12 + (seed >> 28));
    }
    auto path = bench_dir() / "photo.jpg";
    auto bytes = media::encode_image(img, "jpg", 90);
    // The temporary stream closes at the end of this statement, so the file is complete before its
    // path is handed out.
    std::ofstream(path, std::ios::binary) << *bytes;
    return path;
  }();
  return p;
}

void BM_ImageCompress12MP(benchmark::State& state) {
  const auto& in = photo();
  const auto out = bench_dir() / "small.jpg";
  for (auto _ : state) {
    auto r = media::image_compress(in, out, 80, 1600, true);
    if (!r) state.SkipWithError(r.error().c_str());
  }
  // 36,000,000 bytes, about 34.3 MiB. The second counter divides the added peak by this, so 2.0
  // would mean the call needed twice the decoded picture.
  const double bitmap_mib = 4000.0 * 3000 * 3 / (1 << 20);
  // Measured on a separate call after the loop, to keep the measuring out of the timings.
  const double peak = bench::peak_added_mib([&] { return media::image_compress(in, out, 80, 1600, true).has_value(); });
  state.counters["peak_MiB"] = peak;
  state.counters["peak_x_bitmap"] = peak / bitmap_mib;
}
BENCHMARK(BM_ImageCompress12MP)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(false);

void BM_FfmpegLanczos12MP(benchmark::State& state) {
  const auto& in = photo();
  const auto out = bench_dir() / "ff.jpg";
  for (auto _ : state) {
    // The time includes starting the ffmpeg process. The -1 derives the height from the aspect
    // ratio, 1600 x 3000 / 4000 = 1200, and -y lets later iterations overwrite the output, where
    // ffmpeg would otherwise refuse.
    auto r = platform::run_process(
        platform::Command::program({"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-y", "-i", in.string(),
                                    "-vf", "scale=1600:-1:flags=lanczos", "-q:v", "4", out.string()}));
    if (!r || !r->status.success()) state.SkipWithError("ffmpeg failed");
  }
}
// Wall-clock time is needed here, as the work happens in a child process whose CPU time is not
// counted as this one's.
BENCHMARK(BM_FfmpegLanczos12MP)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(false);

void BM_ColorExtract12MP(benchmark::State& state) {
  const auto& in = photo();
  for (auto _ : state) {
    auto r = media::color_extract(in, 5);
    if (!r) state.SkipWithError(r.error().c_str());
  }
}
BENCHMARK(BM_ColorExtract12MP)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(false);

void BM_TextStats5MiB(benchmark::State& state) {
  const auto path = bench_dir() / "text.txt";
  {
    // Only whole lines are added, so no character is cut. A line has 58 bytes, less than the 64
    // held back, so the text ends just under 5 MiB. The block frees the string before memory is
    // measured.
    std::string text;
    while (text.size() + 64 < 5u << 20) text += "The quick brown fox 跳过 the lazy dog, again and again.\n";
    std::ofstream(path, std::ios::binary) << text;
  }
  // The rate uses the file's real size, which is a little below 5 MiB.
  const auto bytes = fs::file_size(path);
  for (auto _ : state) {
    auto r = media::text_stats(path);
    if (!r) state.SkipWithError(r.error().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["peak_MiB"] = bench::peak_added_mib([&] { return media::text_stats(path).has_value(); });
}
BENCHMARK(BM_TextStats5MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(false);

void BM_PdfSplit100(benchmark::State& state) {
  // 100 pages through qpdf's own writer: one PDF of one page, repeated by qpdf.
  const auto one = bench_dir() / "one.pdf";
  const auto doc = bench_dir() / "doc100.pdf";
  {
    std::string content = "BT /F1 24 Tf 50 150 Td (Page) Tj ET";
    std::string pdf = "%PDF-1.4\n";
    // Object numbers are positions in this list plus one, and the references such as 2 0 R rely on
    // that, so the order must not change.
    std::vector<std::string> objs = {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                                     "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 300] /Contents 4 0 R >>",
                                     fmt::format("<< /Length {} >>\nstream\n{}\nendstream", content.size(), content)};
    std::vector<std::size_t> off;
    for (std::size_t i = 0; i < objs.size(); ++i) {
      // The offset is taken before the object is appended, since the cross-reference table needs
      // the byte where each one begins. The first is 9, the length of the header line.
      off.push_back(pdf.size());
      pdf += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objs[i]);
    }
    const auto xref = pdf.size();
    // Five entries: the free entry 0 and the four objects. Each must be exactly 20 bytes, which is
    // why a space stands before the newline. Adding an object means changing the 5 here and in the
    // trailer.
    pdf += "xref\n0 5\n0000000000 65535 f \n";
    for (auto o : off) pdf += fmt::format("{:010} 00000 n \n", o);
    pdf += fmt::format("trailer\n<< /Size 5 /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", xref);
    std::ofstream(one, std::ios::binary) << pdf;
    std::vector<std::string> argv = {"qpdf", "--empty", "--pages"};
    // Each pair is an input file and a page range, so the same single page is taken 100 times; the
    // -- that follows ends the list before the output name.
    for (int i = 0; i < 100; ++i) argv.insert(argv.end(), {one.string(), "1"});
    argv.insert(argv.end(), {"--", doc.string()});
    auto r = platform::run_process(platform::Command::program(argv));
    if (!r || !r->status.success()) state.SkipWithError("qpdf could not make the fixture");
  }
  for (auto _ : state) {
    auto r = media::pdf_split(doc, bench_dir() / "pages", std::nullopt, true);
    if (!r) state.SkipWithError(r.error().c_str());
  }
}
BENCHMARK(BM_PdfSplit100)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3)->ReportAggregatesOnly(false);

}  // namespace
