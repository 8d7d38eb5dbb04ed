// What the media tests share: a workspace folder, fixture files made with the real
// programs or written by hand, outside checks (ffprobe, qpdf, pdftotext) and a stand-in
// program folder put first on PATH.
#pragma once
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "media/media_tools.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace varnel::testing {

namespace fs = std::filesystem;

// Skips the test with one line when the program is not installed.
#define VR_NEED(program)                                                            \
  do {                                                                              \
    if (!media::find_program(program)) GTEST_SKIP() << program " is not installed"; \
  } while (0)

// The output of a program run to its end (stdout), or nullopt when it failed.
std::optional<std::string> run_out(std::vector<std::string> argv);

// A PDF of `pages` pages, page N showing the text "Page N".
void write_pdf(const fs::path& p, int pages, const std::vector<int>& rotate = {});
int pdf_pages(const fs::path& p);                   // qpdf --show-npages
std::string pdf_text(const fs::path& p);            // pdftotext
double media_seconds(const fs::path& p);            // ffprobe duration
std::pair<int, int> media_size(const fs::path& p);  // ffprobe width x height of the first video stream
// A test tone (ffmpeg lavfi sine) or a test picture clip (testsrc).
void make_tone(const fs::path& p, double seconds);
void make_clip(const fs::path& p, double seconds);
// Writes an image of w x h pixels filled by `pixel(x, y)` (RGBA) in the format of the extension.
void write_image(const fs::path& p, std::uint32_t w, std::uint32_t h,
                 const std::function<std::array<std::uint8_t, 4>(std::uint32_t, std::uint32_t)>& pixel);

// Writes an executable shell script into `dir`.
void write_script(const fs::path& dir, const std::string& name, const std::string& body);

class MediaTest : public ::testing::Test {
 protected:
  TempHome home;
  TempDir ws_dir;
  std::string ws() const { return ws_dir.path().string(); }
  fs::path at(const std::string& rel) const { return ws_dir.path() / rel; }
  // The tool through the dispatcher; `ok` says which text is expected.
  Result<std::string> run(std::string_view name, const json& args) const {
    return media::execute_media_tool(name, args, ws());
  }
  json ok(std::string_view name, const json& args) const {
    auto r = run(name, args);
    EXPECT_TRUE(r.has_value()) << name << ": " << r.error();
    return r ? json::parse(*r) : json();
  }
  std::string err(std::string_view name, const json& args) const {
    auto r = run(name, args);
    EXPECT_FALSE(r.has_value()) << name << " succeeded: " << *r;
    return r ? "" : r.error();
  }
};

}  // namespace varnel::testing
