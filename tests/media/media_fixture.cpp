/*
 * Makes the input files of the media tests and reads results back through programs other than the
 * tools under test. Nearly all program calls go through run_out, which turns any failure into
 * nullopt; the readers then map that to a value no good file would give. The makers assert
 * instead, which is why they return void. Such an assertion ends only the helper, so the calling
 * test goes on and may report follow-up failures.
 */
#include "media_fixture.hpp"

#include <fmt/format.h>

#include <fstream>

#include "assets/documents_fixtures.hpp"
#include "media/image_codec.hpp"
#include "platform/process.hpp"

namespace varnel::testing {

// Failing to start and ending with a non-zero status look the same to the caller, and stderr is
// dropped.
std::optional<std::string> run_out(std::vector<std::string> argv) {
  auto r = platform::run_process(platform::Command::program(std::move(argv)));
  if (!r || !r->status.success()) return std::nullopt;
  return r->stdout_text;
}

// The file is complete before rotation is considered, so without angles qpdf is not needed. Entry
// i of rotate belongs to page i + 1.
void write_pdf(const fs::path& p, int pages, const std::vector<int>& rotate) {
  std::vector<std::string> contents;
  for (int i = 0; i < pages; ++i) contents.push_back(fmt::format("BT /F1 24 Tf 50 150 Td (Page {}) Tj ET", i + 1));
  fs::create_directories(p.parent_path());
  assets::testing_docs::write_file(p, assets::testing_docs::pdf_of_pages(contents));
  if (rotate.empty()) return;
  // Each page's own /Rotate, set by qpdf (absolute angles).
  std::vector<std::string> argv = {"qpdf", p.string(), "--replace-input"};
  // qpdf counts pages from 1, so {90, 0} becomes --rotate=90:1 and --rotate=0:2.
  for (std::size_t i = 0; i < rotate.size(); ++i) argv.push_back(fmt::format("--rotate={}:{}", rotate[i], i + 1));
  ASSERT_TRUE(run_out(argv));
}

int pdf_pages(const fs::path& p) {
  auto out = run_out({"qpdf", "--show-npages", p.string()});
  // stoi stops at the newline that follows the number.
  return out ? std::stoi(*out) : -1;
}

// The marker keeps a failed run apart from a page that has no text.
std::string pdf_text(const fs::path& p) { return run_out({"pdftotext", p.string(), "-"}).value_or("<unreadable>"); }

double media_seconds(const fs::path& p) {
  auto out = run_out({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", p.string()});
  return out ? std::stod(*out) : -1;
}

std::pair<int, int> media_size(const fs::path& p) {
  // The csv writer is told to use x as separator, so the output reads like 320x240 and is split at
  // that letter below.
  auto out = run_out({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "stream=width,height", "-of",
                      "csv=p=0:s=x", p.string()});
  if (!out) return {-1, -1};
  auto x = out->find('x');
  return {std::stoi(out->substr(0, x)), std::stoi(out->substr(x + 1))};
}

void make_tone(const fs::path& p, double seconds) {
  ASSERT_TRUE(run_out({"ffmpeg", "-hide_banner", "-nostdin", "-y", "-f", "lavfi", "-i",
                       fmt::format("sine=frequency=440:duration={}", seconds), p.string()}));
}

void make_clip(const fs::path& p, double seconds) {
  // Two generated inputs, picture and sound, make a clip with both streams. The yuv420p format is
  // set because testsrc delivers RGB, which many players and encoders do not take.
  ASSERT_TRUE(run_out({"ffmpeg", "-hide_banner", "-nostdin", "-y", "-f", "lavfi", "-i",
                       fmt::format("testsrc=size=320x240:rate=10:duration={}", seconds), "-f", "lavfi", "-i",
                       fmt::format("sine=duration={}", seconds), "-shortest", "-pix_fmt", "yuv420p", p.string()}));
}

void write_image(const fs::path& p, std::uint32_t w, std::uint32_t h,
                 const std::function<std::array<std::uint8_t, 4>(std::uint32_t, std::uint32_t)>& pixel) {
  media::Image img;
  img.width = w;
  img.height = h;
  img.channels = 4;
  // Widened before multiplying, so that large sizes do not wrap in 32 bits.
  img.pixels.resize(std::size_t(w) * h * 4);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      auto px = pixel(x, y);
      // Rows are stored top to bottom without padding: pixel (x, y) starts at byte (y * w + x) *
      // 4.
      std::copy(px.begin(), px.end(), img.pixels.begin() + static_cast<std::ptrdiff_t>((std::size_t(y) * w + x) * 4));
    }
  fs::create_directories(p.parent_path());
  ASSERT_TRUE(media::write_image(img, p));
}

void write_script(const fs::path& dir, const std::string& name, const std::string& body) {
  fs::create_directories(dir);
  const fs::path p = dir / name;
  // The temporary stream closes here, before the script can be run; Linux refuses to execute a
  // file that is still open for writing.
  std::ofstream(p) << "#!/bin/sh\n" << body;
  fs::permissions(p, fs::perms::owner_all);
}

}  // namespace varnel::testing
