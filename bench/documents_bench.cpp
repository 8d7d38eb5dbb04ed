// Document text: parse_word of a 20 MB document.xml (MB/s of XML, and the peak memory the
// call adds as a multiple of the XML, measured in a forked child), parse_excel of 100,000
// cells, parse_pdf of 200 pages beside pdftotext.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "assets/documents.hpp"
#include "assets/documents_fixtures.hpp"
#include "assets/pdf_text.hpp"
#include "assets/workbook.hpp"
#include "peak_memory.hpp"
#include "platform/process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace varnel;

fs::path bench_dir() {
  static fs::path dir = [] {
    auto d = fs::temp_directory_path() / fmt::format("varnel-docs-bench-{}", ::getpid());
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

// Paragraphs as Word writes them: properties, attributes, several runs.
std::string document_xml(std::size_t bytes) {
  std::string x =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><w:document "
      "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>";
  // Length is tested before each paragraph, so the last one may pass the target, and the closing
  // tags come on top. A paragraph is under 300 bytes, so 20 MiB takes more than 65,536 of them:
  // the mask then wraps the rsidR counter to 0000 and holds it at four hex digits, while the
  // number in the text keeps counting.
  for (std::size_t i = 0; x.size() < bytes; ++i)
    x += fmt::format(
        "<w:p w:rsidR=\"00A1{:04X}\" w:rsidRDefault=\"00D4E5F6\"><w:pPr><w:pStyle "
        "w:val=\"Normal\"/></w:pPr><w:r><w:rPr>"
        "<w:b/></w:rPr><w:t>Paragraph {} holds a sentence of ordinary length for a report.</w:t></w:r><w:r><w:t "
        "xml:space=\"preserve\"> And a second run follows it.</w:t></w:r></w:p>",
        i & 0xFFFF, i);
  return x + "</w:body></w:document>";
}

const std::size_t kXmlBytes = 20u << 20;

// Written once, on first use. The benchmark takes the path before its timed loop, so building the
// XML and the archive stays out of the figures.
const fs::path& docx() {
  static fs::path p = [] {
    auto path = bench_dir() / "big.docx";
    assets::testing_docs::write_zip(path, {{"word/document.xml", document_xml(kXmlBytes)}});
    return path;
  }();
  return p;
}

void BM_ParseWord20MB(benchmark::State& state) {
  const auto& path = docx();
  for (auto _ : state) {
    auto r = assets::parse_word(path.string());
    if (!r) state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
  // The rate is taken over the nominal size of the XML, 20,971,520 bytes per iteration, and not
  // over the size of the archive on disk.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kXmlBytes));
  // Runs after the timed loop, so this extra parse adds nothing to the time. The file exists by
  // then, so building it is not in the peak either.
  const double added = bench::peak_added_mib([&] { return static_cast<bool>(assets::parse_word(path.string())); });
  state.counters["peak_added_MB"] = added;
  // Added MiB over the 20 MiB of XML: 60 added gives 3.
  state.counters["peak_x_xml"] = added / (static_cast<double>(kXmlBytes) / (1 << 20));
}
BENCHMARK(BM_ParseWord20MB)->Unit(benchmark::kMillisecond)->Iterations(5);

const fs::path& workbook() {
  static fs::path p = [] {
    std::string sheet = "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><sheetData>";
    std::string sst = "<sst xmlns=\"x\">";
    for (int s = 0; s < 1000; ++s) sst += fmt::format("<si><t>label {}</t></si>", s);
    sst += "</sst>";
    for (int r = 1; r <= 10000; ++r) {
      sheet += fmt::format("<row r=\"{}\">", r);
      for (int c = 0; c < 10; ++c) {
        std::string ref = fmt::format("{}{}", static_cast<char>('A' + c), r);
        // Columns A, D, G and J hold indexes into the shared strings, the rest plain numbers. The
        // modulus keeps each index inside the 1,000 labels: row 200, column D gives (1400 + 3) %
        // 1000 = 403, which is label 403. Row 5, column C gives 10.2.
        if (c % 3 == 0)
          sheet += fmt::format("<c r=\"{}\" t=\"s\"><v>{}</v></c>", ref, (r * 7 + c) % 1000);
        else
          sheet += fmt::format("<c r=\"{}\"><v>{}.{}</v></c>", ref, r * c, c);
      }
      sheet += "</row>";
    }
    sheet += "</sheetData></worksheet>";
    auto path = bench_dir() / "cells.xlsx";
    assets::testing_docs::write_zip(
        path,
        {{"xl/workbook.xml",
          "<workbook xmlns=\"x\" xmlns:r=\"r\"><sheets><sheet name=\"Data\" sheetId=\"1\" r:id=\"rId1\"/></sheets>"
          "</workbook>"},
         {"xl/sharedStrings.xml", sst},
         {"xl/worksheets/sheet1.xml", sheet}});
    return path;
  }();
  return p;
}

void BM_ParseExcel100kCells(benchmark::State& state) {
  const auto& path = workbook();
  for (auto _ : state) {
    auto r = assets::workbook_file_text(path.string());
    if (!r) state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.counters["cells"] = 100000;
}
BENCHMARK(BM_ParseExcel100kCells)->Unit(benchmark::kMillisecond);

std::string text_pdf(int pages) {
  std::vector<std::string> contents;
  for (int i = 0; i < pages; ++i) {
    // The leading is 14 and the ' operator moves down one line before it shows its text, so the
    // first line sits at y 726 and the 45th at 740 - 45 * 14 = 110, still above the bottom edge of
    // the page.
    std::string content = "BT /F1 11 Tf 14 TL 72 740 Td";
    for (int l = 0; l < 45; ++l)
      content += fmt::format(" (Page {} line {}: the quick brown fox jumps over the lazy dog again.) '", i + 1, l);
    contents.push_back(content + " ET");
  }
  return assets::testing_docs::pdf_of_pages(contents);
}

// One file for both PDF benchmarks, so the parser and pdftotext read the same 9,000 lines.
const fs::path& pdf() {
  static fs::path p = [] {
    auto path = bench_dir() / "pages.pdf";
    assets::testing_docs::write_file(path, text_pdf(200));
    return path;
  }();
  return p;
}

void BM_ParsePdf200Pages(benchmark::State& state) {
  const auto& path = pdf();
  for (auto _ : state) {
    auto r = assets::parse_pdf(path.string());
    if (!r) state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ParsePdf200Pages)->Unit(benchmark::kMillisecond);

void BM_Pdftotext200Pages(benchmark::State& state) {
  const auto& path = pdf();
  for (auto _ : state) {
    // The dash sends the text to standard output. The measured time includes starting the program.
    auto r = platform::run_process(platform::Command::program({"pdftotext", path.string(), "-"}));
    if (!r || !r->success()) state.SkipWithError("pdftotext is not installed");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_Pdftotext200Pages)->Unit(benchmark::kMillisecond);

}  // namespace
