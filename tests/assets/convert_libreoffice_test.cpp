#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "assets/preview.hpp"
#include "assets/workbook.hpp"
#include "core/base64.hpp"
#include "documents_fixtures.hpp"
#include "platform/program_path.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

namespace varnel::assets {
namespace {

namespace fs = std::filesystem;
using testing_docs::write_file;

// Real LibreOffice, when it is installed: fixtures made by calc and impress at test time,
// and the conversions of the preview commands.
class RealLibreOffice : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!platform::find_soffice()) GTEST_SKIP() << "LibreOffice (soffice) is not installed";
  }
  // soffice --convert-to with a profile of the test's own; the converted file's path.
  fs::path convert(const fs::path& input, const std::string& format, const std::string& ext) {
    const auto out = home.path() / "lo-out";
    auto r = platform::run_process(platform::Command::program(
        {*platform::find_soffice(), "-env:UserInstallation=file://" + (home.path() / "lo-profile").string(),
         "--headless", "--norestore", "--convert-to", format, "--outdir", out.string(), input.string()}));
    EXPECT_TRUE(r && r->success()) << (r ? r->stderr_text : r.error());
    return out / (input.stem().string() + "." + ext);
  }
  testing::TempHome home;
};

TEST_F(RealLibreOffice, CalcWritesXlsAndOds) {
  const auto csv = home.path() / "book.csv";
  write_file(csv, "Name,Value\nAlpha,3\nWhen,2024-01-01\nHalf,2.5\n");
  const auto xls = convert(csv, "xls", "xls");
  auto x = workbook_file_text(xls.string());
  ASSERT_TRUE(x) << x.error();
  EXPECT_EQ(*x, "Sheet: book\nName | Value\nAlpha | 3\nWhen | DateTime(45292.0)\nHalf | 2.5\n\n---\n");
  const auto ods = convert(csv, "ods", "ods");
  auto o = workbook_file_text(ods.string());
  ASSERT_TRUE(o) << o.error();
  EXPECT_EQ(*o, "Sheet: book\nName | Value\nAlpha | 3\nWhen | DateTimeIso(\"2024-01-01\")\nHalf | 2.5\n\n---\n");
}

TEST_F(RealLibreOffice, ReadsTheCommittedXlsbAsWeDo) {
  const auto copy = home.path() / "sample.xlsb";
  fs::copy_file(VARNEL_TEST_DATA "/sample.xlsb", copy);
  const auto csv = convert(copy, "csv", "csv");
  EXPECT_EQ(testing::slurp(csv), "Name,3,2.5\nTRUE,#N/A,45292\ninline,,\n");
}

TEST_F(RealLibreOffice, DocumentPreviewPagesTwoAtOnce) {
  const auto a = home.path() / "first.docx", b = home.path() / "second.docx";
  ASSERT_TRUE(testing_docs::write_zip(a, testing_docs::minimal_docx("Quarterly figures")));
  ASSERT_TRUE(testing_docs::write_zip(b, testing_docs::minimal_docx("Second letter")));
  Result<std::string> pa = fail("not run"), pb = fail("not run");
  std::thread t1([&] { pa = convert_doc_to_html(a.string()); });
  std::thread t2([&] { pb = convert_doc_to_html(b.string()); });
  t1.join();
  t2.join();
  ASSERT_TRUE(pa) << pa.error();
  ASSERT_TRUE(pb) << pb.error();
  EXPECT_TRUE(pa->starts_with("<!DOCTYPE html><html><head><meta charset='utf-8'><style>"));
  EXPECT_TRUE(pa->ends_with("</body></html>"));
  EXPECT_NE(pa->find("Quarterly figures"), std::string::npos);
  EXPECT_NE(pb->find("Second letter"), std::string::npos);
}

TEST_F(RealLibreOffice, SlideDeckAsPdfDataUrl) {
  const auto fodp = home.path() / "deck.fodp";
  write_file(fodp,
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?><office:document "
             "xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
             "xmlns:draw=\"urn:oasis:names:tc:opendocument:xmlns:drawing:1.0\" "
             "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" "
             "xmlns:svg=\"urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0\" office:version=\"1.2\" "
             "office:mimetype=\"application/vnd.oasis.opendocument.presentation\"><office:body><office:presentation>"
             "<draw:page draw:name=\"page1\"><draw:frame svg:x=\"2cm\" svg:y=\"2cm\" svg:width=\"20cm\" "
             "svg:height=\"3cm\"><draw:text-box><text:p>Launch plan</text:p></draw:text-box></draw:frame></draw:page>"
             "</office:presentation></office:body></office:document>");
  const auto pptx = convert(fodp, "pptx", "pptx");
  ASSERT_TRUE(fs::exists(pptx));
  auto url = convert_slides_to_pdf(pptx.string());
  ASSERT_TRUE(url) << url.error();
  ASSERT_TRUE(url->starts_with("data:application/pdf;base64,JVBER")) << url->substr(0, 60);
}

}  // namespace
}  // namespace varnel::assets
