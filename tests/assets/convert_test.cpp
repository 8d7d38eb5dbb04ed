/*
 * Runs the converters end to end against a shell script standing in for soffice, then checks the
 * HTML filter and the fixed preview messages on their own. The fixture places the script first on
 * PATH and steers it through STUB_MODE. Each run leaves a log in the temporary home, which runs()
 * reads back so that tests can check the arguments passed as well as the result. STUB_MODE must be
 * set before the conversion it is meant to affect, since the script reads it on starting.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "assets/convert.hpp"
#include "assets/preview.hpp"
#include "core/base64.hpp"
#include "support/files.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace varnel::assets {
namespace {

namespace fs = std::filesystem;

// A soffice first on PATH that logs its arguments and the state of its profile folder,
// then behaves as STUB_MODE says: "ok" writes the output LibreOffice would, "fail" exits
// 3, "silent" exits 0 having written nothing.
class StubSoffice : public ::testing::Test {
 protected:
  void SetUp() override {
    bin = home.path() / "bin";
    fs::create_directories(bin);
    const auto script = bin / "soffice";
    // The shell's process id ($$) gives each run its own log, so parallel runs do not mix lines.
    // The log holds one argument per line, then a profile line only if the profile folder exists
    // at that moment. The closing sleep keeps a run alive long enough for two conversions to
    // overlap.
    std::ofstream(script) << R"(#!/bin/sh
log="$STUB_LOG.$$"
for a in "$@"; do printf '%s\n' "$a" >> "$log"; done
profile=$(printf '%s' "$1" | sed 's|^-env:UserInstallation=file://||')
[ -d "$profile" ] && stat -c 'profile %a' "$profile" >> "$log"
case "$STUB_MODE" in
  fail) echo "stub failure" >&2; exit 3 ;;
  silent) exit 0 ;;
esac
while [ $# -gt 0 ]; do
  case "$1" in
    --convert-to) fmt="$2"; shift ;;
    --outdir) out="$2"; shift ;;
    *) in="$1" ;;
  esac
  shift
done
name=$(basename "$in"); stem="${name%.*}"
case "$fmt" in
  html*) printf '<html><body><p>%s</p></body></html>' "$stem" > "$out/$stem.html" ;;
  pdf) printf '%%PDF-1.4 stub %s' "$stem" > "$out/$stem.pdf" ;;
esac
sleep 0.3
exit 0
)";
    ::chmod(script.c_str(), 0755);
    // The system folders stay on PATH because the script itself needs sed, stat, basename and
    // sleep.
    env.set("PATH", bin.string() + ":/usr/bin:/bin");
    env.set("STUB_LOG", (home.path() / "log").string());
    env.set("STUB_MODE", "ok");
    // The space in the name checks that the path travels as one argument. The content does not
    // matter, as the script only uses the name.
    input = home.path() / "My Doc.docx";
    std::ofstream(input) << "not really a document";
  }
  // Every run's log, each as its lines.
  std::vector<std::vector<std::string>> runs() {
    std::vector<std::vector<std::string>> out;
    // Directory order is unspecified, so with several runs a test must not assume which log comes
    // first.
    for (const auto& e : fs::directory_iterator(home.path()))
      if (e.path().filename().string().starts_with("log.")) {
        std::vector<std::string> lines;
        std::ifstream in(e.path());
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        out.push_back(lines);
      }
    return out;
  }
  testing::TempHome home;
  testing::ScopedEnv env;
  fs::path bin, input;
};

TEST_F(StubSoffice, HtmlConversionArgumentContract) {
  // SetUp does not create the "out" folder, so the conversion has to make it before soffice writes
  // there.
  const auto out = home.path() / "out" / "page.html";
  auto r = convert_doc_to_html_file(input.string(), out.string());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(testing::slurp(out), "<html><body><p>My Doc</p></body></html>");
  EXPECT_FALSE(fs::exists(home.path() / "out" / "My Doc.html"));  // moved into place
  auto logs = runs();
  ASSERT_EQ(logs.size(), 1u);
  const auto& a = logs[0];
  // Eight arguments plus the profile line. A ninth line also proves that the profile folder
  // already existed when soffice started.
  ASSERT_EQ(a.size(), 9u);
  EXPECT_TRUE(a[0].starts_with("-env:UserInstallation=file:///")) << a[0];
  EXPECT_EQ(std::vector<std::string>(a.begin() + 1, a.begin() + 8),
            (std::vector<std::string>{"--headless", "--norestore", "--convert-to", "html:HTML", "--outdir",
                                      (home.path() / "out").string(), input.string()}));
  // Mode 700 keeps the profile closed to other users.
  EXPECT_EQ(a[8], "profile 700");
  // The profile folder lived for the run only.
  std::string profile = a[0].substr(std::string("-env:UserInstallation=file://").size());
  EXPECT_FALSE(fs::exists(profile)) << profile;
}

TEST_F(StubSoffice, FailureTexts) {
  const auto html = (home.path() / "o" / "x.html").string(), pdf = (home.path() / "o" / "x.pdf").string();
  // The script is still in "ok" mode and would write output even for a missing input, so this text
  // has to come from the converter's own check.
  EXPECT_EQ(convert_doc_to_html_file((home.path() / "nope.docx").string(), html).error(),
            "Input file not found: " + (home.path() / "nope.docx").string());
  EXPECT_EQ(convert_to_pdf_file((home.path() / "nope.pptx").string(), pdf).error(),
            "Input file not found: " + (home.path() / "nope.pptx").string());
  env.set("STUB_MODE", "fail");
  EXPECT_EQ(convert_doc_to_html_file(input.string(), html).error(), "soffice HTML convert exited with exit code: 3");
  // LibreOffice's own failure, not the Office stage's (which cannot start here).
  EXPECT_EQ(convert_to_pdf_file(input.string(), pdf).error(), "soffice exited with exit code: 3");
  // The outer functions put their own sentence in front and keep the soffice reason at the end, so
  // the cause still reaches the user.
  EXPECT_EQ(convert_slides_to_pdf(input.string()).error(),
            "No converter available. Install LibreOffice (or Microsoft Office on Windows). soffice exited with exit "
            "code: 3");
  EXPECT_EQ(convert_doc_to_html(input.string()).error(),
            "Document-to-HTML failed: soffice HTML convert exited with exit code: 3");
  // Exit status 0 alone is not success: the output file must exist too. The failed runs above
  // wrote nothing, so no earlier file can satisfy that check.
  env.set("STUB_MODE", "silent");
  EXPECT_EQ(convert_doc_to_html_file(input.string(), html).error(), "LibreOffice HTML output missing");
  EXPECT_EQ(convert_to_pdf_file(input.string(), pdf).error(),
            "LibreOffice reported success but PDF missing (expected " + pdf + ")");
}

TEST_F(StubSoffice, PreviewPageAndPdfDataUrl) {
  auto page = convert_doc_to_html(input.string());
  ASSERT_TRUE(page) << page.error();
  EXPECT_TRUE(page->starts_with("<!DOCTYPE html><html><head><meta charset='utf-8'><style>body{font-family:"));
  // The converted page is inserted whole into the preview's body, which is why the html and body
  // tags appear twice.
  EXPECT_TRUE(page->ends_with("<body><html><body><p>My Doc</p></body></html></body></html>")) << *page;
  auto url = convert_slides_to_pdf(input.string());
  ASSERT_TRUE(url) << url.error();
  // printf turns %% into one percent sign, so the file holds exactly the text encoded here.
  EXPECT_EQ(*url, "data:application/pdf;base64," + base64_encode("%PDF-1.4 stub My Doc"));
}

TEST_F(StubSoffice, TwoConversionsAtOnceKeepApart) {
  // Both start as failures, so a thread that never assigned its result would be caught. Each
  // thread writes only its own variable and the joins come before the reads, so no lock is needed.
  Result<std::string> a = fail("not run"), b = fail("not run");
  // Both threads convert the same input, so both runs produce "My Doc.html" and would collide in a
  // shared output folder.
  std::thread t1([&] { a = convert_doc_to_html(input.string()); });
  std::thread t2([&] { b = convert_doc_to_html(input.string()); });
  t1.join();
  t2.join();
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  auto logs = runs();
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_NE(logs[0][0], logs[1][0]);  // profiles
  // Index 6 is the value after --outdir: profile, --headless, --norestore, --convert-to, format,
  // --outdir, folder.
  EXPECT_NE(logs[0][6], logs[1][6]);  // output folders
}

// What a browser would fetch as it shows the page goes; what stays local, and links one
// clicks, stay as they were.
TEST(RemoteLoads, DroppedFromConvertedHtml) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"(<img src="http://127.0.0.1:9/p.png" name="P" width="10"/>)", R"(<img name="P" width="10"/>)"},
      {R"(<IMG SRC='HTTPS://x.test/a' alt=a>)", R"(<IMG alt=a>)"},
      {R"(<img src=//x.test/a>)", R"(<img>)"},
      {R"(<img src=http://x.test/a alt=b>)", R"(<img alt=b>)"},
      {R"(<input disabled src="http://x.test">)", R"(<input disabled>)"},
      {R"(<svg><image xlink:href="https://x.test/i.svg"/></svg>)", R"(<svg><image/></svg>)"},
      {R"(<p>cut <img src="http://x.test/a)", R"(<p>cut <img)"},
      {R"(<img src="\\x.test\a">)", R"(<img>)"},
      {R"(<img src="  ht&#x09;tp&colon;//x.test/a">)", R"(<img>)"},
      {R"(<img src="&#104;ttps://x.test/a">)", R"(<img>)"},
      {R"(<iframe src="ftp://x.test/f"></iframe><frame src="http://x.test">)", R"(<iframe></iframe><frame>)"},
      {R"(<link rel="stylesheet" href="https://x.test/s.css"><base href="//x.test/">)",
       R"(<link rel="stylesheet"><base>)"},
      {R"(<body background="http://x.test/bg.png" text="#000">)", R"(<body text="#000">)"},
      {R"(<img srcset="a.png 1x, http://x.test/b.png 2x">)", R"(<img>)"},
      {R"(<p style="background: url(&quot;http://x.test/bg&quot;) no-repeat; color: red">)",
       R"(<p style="background: none no-repeat; color: red">)"},
      {"<style>@import url(\"https://x.test/i.css\");\np{background:URL(//x.test/b)}</style>",
       "<style>\np{background:none}</style>"},
      // Local and embedded content, and links, are not loads from the network.
      {R"(<img src="output_html_m1.png"><img src="data:image/png;base64,AAAA">)",
       R"(<img src="output_html_m1.png"><img src="data:image/png;base64,AAAA">)"},
      {R"(<a href="https://x.test/page">more</a><p>http://x.test in text</p>)",
       R"(<a href="https://x.test/page">more</a><p>http://x.test in text</p>)"},
      {R"(<!-- <img src="http://x.test"> --><p style="color:red">)",
       R"(<!-- <img src="http://x.test"> --><p style="color:red">)"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(drop_remote_loads(in), want) << in;
}

TEST(FixedPreviews, AnswerTheirTexts) {
  // The file does not exist, yet the platform message is expected and not a file error.
  EXPECT_EQ(quicklook_preview("/no/such/file").error(),
            "File preview via Quick Look is only available on macOS. Open the file externally or use a text/PDF "
            "viewer.");
  EXPECT_EQ(export_slides_as_images("/x.key").error(),
            "Slide image export requires macOS Keynote. On Windows/Linux convert the deck to PDF (LibreOffice / "
            "Office COM) and open the PDF for review.");
}

}  // namespace
}  // namespace varnel::assets
