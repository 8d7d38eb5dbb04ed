/*
 * Downloads files from a loopback server and checks what is kept and what is refused, then probes
 * network addresses and compares the report. The download tests register one answer at a time for
 * the same route, call download_file and look at both the returned text and the folder. First the
 * recognition of media kinds is checked alone, then the refusals, then the size limit and the
 * cleaning up. The probe test takes its targets from an .env file, an argument or the defaults.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/fake_web.hpp"
#include "support/temp_home.hpp"
#include "web/download.hpp"
#include "web/network_probe.hpp"
#include "web/web_services.hpp"

namespace varnel::web {
namespace {

using testing::Answer;
using testing::FakeWeb;
namespace fs = std::filesystem;

// The eight bytes of the PNG signature, filled up with "x" to the wanted size. A size below 8
// would cut the signature itself.
std::string png(std::size_t size) {
  std::string d = "\x89PNG\r\n\x1A\n";
  d.resize(size, 'x');
  return d;
}

// The 11-byte PNG has its whole signature and is still refused, while rows of 12 bytes pass. In
// RIFF files the tag at offset 8 decides, so WEBP fits "webp" but WAVE does not fit "avi"; for mp4
// the mark "ftyp" stands at offset 4.
TEST(Download, SniffTable) {
  struct Case {
    std::string data;
    const char* ext;
    bool fits;
  } cases[] = {
      {png(20), "png", true},
      {png(11), "png", false},
      {"GIF89a......", "gif", true},
      {"RIFF....WEBPVP8 ", "webp", true},
      {"RIFF....WAVEfmt ", "avi", false},
      {"....ftypisom", "mp4", true},
      {"ID3.........", "mp3", true},
      {"<svg>.......", "svg", true},
      {"<html>error.", "jpg", false},
  };
  for (const auto& c : cases) EXPECT_EQ(sniff_media_kind(c.data, c.ext), c.fits) << c.ext;
}

TEST(Download, SavesChecksAndRefuses) {
  FakeWeb fake;
  testing::TempDir ws;
  WebCalls services;
  // Each row trips a different check. The html answer is refused for its content type, the 19-byte
  // text for its signature, and the 16-byte video has a good signature but is too small. The three
  // bytes for notes.txt pass, because that extension is not a media kind to be checked.
  struct Case {
    Answer answer;
    std::string file;
    std::string outcome;  // prefix of the success or failure text
    bool ok;
  } cases[] = {
      {{200, "image/png", png(1500)}, "img/a.png", "✅ Downloaded " + fake.base() + "/f → ", true},
      {{200, "application/octet-stream", std::string(3, 'z')}, "notes.txt", "✅ Downloaded", true},
      {{200, "text/html", "<html>denied</html>"},
       "b.png",
       "Download returned text/html instead of media file. Body: <html>denied</html>",
       false},
      {{200, "image/png", "not an image at all"},
       "c.PNG",
       "Downloaded file (19 bytes) does not appear to be a valid png file. Content: not an image at all",
       false},
      {{200, "video/mp4", "....ftypisom...."},
       "d.mp4",
       "Downloaded video is suspiciously small (16 bytes). Likely an error response: ",
       false},
      {{200, "image/png", ""}, "e.png", "Downloaded file is empty.", false},
      {{404, "text/plain", "x"}, "f.png", "Download failed: HTTP 404 Not Found for " + fake.base() + "/f", false},
  };
  for (const auto& c : cases) {
    // Registering the route again replaces its answer, so each download gets the one of its own
    // row.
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
  // The route still gives the 404 of the last row, so this download fails even though its target
  // file already exists from the first row.
  auto first = services.download_file(fake.base() + "/f", (ws.path() / "img" / "a.png").string());
  EXPECT_FALSE(first);
  fake.on("GET", "/f", Answer{200, "image/png", png(1500)});
  EXPECT_TRUE(
      services.download_file(fake.base() + "/f", (ws.path() / "g.png").string())->ends_with("(1.5KB, image/png)"));
}

// The body is streamed to a temporary file beside the target: a refused or oversized
// download leaves no file, no temporary file and no folder it made.
TEST(Download, StreamsWithALimitAndLeavesNothingOnFailure) {
  FakeWeb fake;
  testing::TempDir ws;
  WebSettings settings;
  // The limit itself is allowed: 1500 bytes are saved, 1501 are refused.
  settings.download_max_bytes = 1500;
  WebCalls services(settings);
  struct Case {
    Answer answer;
    bool ok;
  } cases[] = {
      {{200, "image/png", png(1501)}, false},
      {{200, "text/html", "<html>denied</html>"}, false},
      {{200, "image/png", ""}, false},
      {{200, "image/png", png(1500)}, true},
  };
  for (const auto& c : cases) {
    fake.on("GET", "/f", c.answer);
    // Both folders are missing and have to be made for the download. The case that succeeds stands
    // last, so each refusal before it starts from an empty workspace and must leave it empty.
    auto out = services.download_file(fake.base() + "/f", (ws.path() / "new/deeper/a.png").string());
    ASSERT_EQ(out.has_value(), c.ok) << (out ? *out : out.error());
    if (!c.ok) {
      EXPECT_FALSE(fs::exists(ws.path() / "new")) << (out ? *out : out.error());
      EXPECT_TRUE(fs::is_empty(ws.path()));
    }
  }
  // The comma makes sure that the new answer is registered before the download starts; the value
  // kept is that of the download.
  auto over = (fake.on("GET", "/f", Answer{200, "image/png", png(1501)}),
               services.download_file(fake.base() + "/f", (ws.path() / "b.png").string()));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "Download failed: the file is larger than the download limit of 1500 bytes");
  std::vector<std::string> left;
  for (const auto& e : fs::recursive_directory_iterator(ws.path()))
    left.push_back(e.path().lexically_relative(ws.path()).string());
  // A directory is listed in no fixed order, so the names are sorted before they are compared.
  // Only the file of the successful case and its folders may be left, and no trace of b.png.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"new", "new/deeper", "new/deeper/a.png"}));
}

}  // namespace
}  // namespace varnel::web

namespace varnel::web {
namespace {

TEST(NetworkProbe, TargetsFromEnvAndEachReportForm) {
  testing::FakeWeb fake;
  fake.on("GET", "/", testing::Answer{404, "text/plain", "none"});
  testing::TempDir ws;
  // Gets a port with nobody behind it: the server is destroyed when the lambda returns, and only
  // its number is kept.
  int closed = [] {
    testing::FakeWeb gone;
    return gone.port();
  }();
  // The commented line counts too, and its quoted list is split at the comma. The first server is
  // named twice, once with /v1, but reported once by its base. OTHER is not among the names looked
  // at.
  std::ofstream(ws.path() / ".env") << "API_URL=" << fake.base() << "/v1\n# CORS_ORIGINS=\"" << fake.base()
                                    << ",http://127.0.0.1:" << closed << "\"\nOTHER=http://skip.example\n";
  auto report = check_network_routing_tool(std::nullopt, ws.path().string());
  std::string a = "127.0.0.1:" + std::to_string(fake.port());
  std::string b = "127.0.0.1:" + std::to_string(closed);
  // Any answer makes a target reachable, even a 404. The exact comparison also shows that there
  // are two entries and no more.
  EXPECT_EQ(report, "[Network Connectivity Probe]\n\n✅ " + fake.base() + " (" + a +
                        ") is reachable.\n  HTTP Status: 404 Not Found\n  Server: None\n\n❌ http://127.0.0.1:" +
                        std::to_string(closed) + " (" + b + ") is unreachable: Timeout or blocked.");
  // The quotes around the address are taken off before it is parsed. An address that cannot be
  // parsed becomes a line of the report.
  EXPECT_EQ(check_network_routing_tool(std::string("'http://[::1'"), std::nullopt),
            "[Network Connectivity Probe]\n\n❌ Failed to parse URL 'http://[::1': Bad IPv6 address");
  // With neither an address nor a workspace two local defaults are probed. Only their names are
  // looked for, since whether something listens there depends on the machine.
  auto defaults = check_network_routing_tool(std::nullopt, std::nullopt);
  EXPECT_NE(defaults.find("http://localhost:8000 (localhost:8000)"), std::string::npos) << defaults;
  EXPECT_NE(defaults.find("http://localhost:3000 (localhost:3000)"), std::string::npos) << defaults;
}

}  // namespace
}  // namespace varnel::web
