#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "fake_web.hpp"
#include "support/temp_home.hpp"
#include "web/download.hpp"
#include "web/web_services.hpp"

namespace varnel::web {
namespace {

using testing::Answer;
using testing::FakeWeb;
namespace fs = std::filesystem;

std::string png(std::size_t size) {
  std::string d = "\x89PNG\r\n\x1A\n";
  d.resize(size, 'x');
  return d;
}

TEST(Download, SniffTable) {
  struct Case {
    std::string data;
    const char* ext;
    bool fits;
  } cases[] = {
      {png(20), "png", true},           {png(11), "png", false},
      {"GIF89a......", "gif", true},    {"RIFF....WEBPVP8 ", "webp", true},
      {"RIFF....WAVEfmt ", "avi", false}, {"....ftypisom", "mp4", true},
      {"ID3.........", "mp3", true},    {"<svg>.......", "svg", true},
      {"<html>error.", "jpg", false},
  };
  for (const auto& c : cases) EXPECT_EQ(sniff_media_kind(c.data, c.ext), c.fits) << c.ext;
}

TEST(Download, SavesChecksAndRefuses) {
  FakeWeb fake;
  testing::TempDir ws;
  WebToolServices services;
  struct Case {
    Answer answer;
    std::string file;
    std::string outcome;  // prefix of the success or failure text
    bool ok;
  } cases[] = {
      {{200, "image/png", png(1500)}, "img/a.png", "✅ Downloaded " + fake.base() + "/f → ", true},
      {{200, "application/octet-stream", std::string(3, 'z')}, "notes.txt", "✅ Downloaded", true},
      {{200, "text/html", "<html>denied</html>"}, "b.png", "Download returned text/html instead of media file. Body: <html>denied</html>", false},
      {{200, "image/png", "not an image at all"}, "c.PNG", "Downloaded file (19 bytes) does not appear to be a valid png file. Content: not an image at all", false},
      {{200, "video/mp4", "....ftypisom...."}, "d.mp4", "Downloaded video is suspiciously small (16 bytes). Likely an error response: ", false},
      {{200, "image/png", ""}, "e.png", "Downloaded file is empty.", false},
      {{404, "text/plain", "x"}, "f.png", "Download failed: HTTP 404 Not Found for " + fake.base() + "/f", false},
  };
  for (const auto& c : cases) {
    fake.on("GET", "/f", c.answer);
    auto path = (ws.path() / c.file).string();
    auto out = services.download_file(fake.base() + "/f", path);
    ASSERT_EQ(out.has_value(), c.ok) << c.file << ": " << (out ? *out : out.error());
    EXPECT_TRUE((out ? *out : out.error()).starts_with(c.outcome)) << (out ? *out : out.error());
    EXPECT_EQ(fs::exists(path), c.ok) << "nothing is written on a refusal: " << c.file;
  }
  std::ifstream saved(ws.path() / "img" / "a.png", std::ios::binary);
  std::stringstream ss;
  ss << saved.rdbuf();
  EXPECT_EQ(ss.str(), png(1500));
  EXPECT_EQ(fake.seen("/f").at(0).header("Referer"), fake.base() + "/f");
  auto first = services.download_file(fake.base() + "/f", (ws.path() / "img" / "a.png").string());
  EXPECT_FALSE(first);
  fake.on("GET", "/f", Answer{200, "image/png", png(1500)});
  EXPECT_TRUE(services.download_file(fake.base() + "/f", (ws.path() / "g.png").string())->ends_with("(1.5KB, image/png)"));
}

}  // namespace
}  // namespace varnel::web
