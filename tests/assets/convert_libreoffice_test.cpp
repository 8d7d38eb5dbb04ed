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

// A workbook of formula cells with their cached results, as a spreadsheet program saves
// it; calc keeps the results when it saves the sheet again as xls or ods.
testing_docs::Entries formula_book(const std::string& cells) {
  const std::string ns = "http://schemas.openxmlformats.org/";
  return {{"[Content_Types].xml",
           "<?xml version=\"1.0\"?><Types xmlns=\"" + ns + "package/2006/content-types\"><Default Extension=\"rels\" "
           "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/><Default Extension=\"xml\" "
           "ContentType=\"application/xml\"/><Override PartName=\"/xl/workbook.xml\" ContentType=\"application/"
           "vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/><Override PartName=\"/xl/worksheets/"
           "sheet1.xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>"
           "<Override PartName=\"/xl/styles.xml\" ContentType=\"application/"
           "vnd.openxmlformats-officedocument.spreadsheetml.styles+xml\"/></Types>"},
          {"_rels/.rels", "<?xml version=\"1.0\"?><Relationships xmlns=\"" + ns + "package/2006/relationships\">"
           "<Relationship Id=\"rId1\" Type=\"" + ns + "officeDocument/2006/relationships/officeDocument\" "
           "Target=\"xl/workbook.xml\"/></Relationships>"},
          {"xl/workbook.xml", "<?xml version=\"1.0\"?><workbook xmlns=\"" + ns + "spreadsheetml/2006/main\" xmlns:r=\"" +
           ns + "officeDocument/2006/relationships\"><sheets><sheet name=\"calc\" sheetId=\"1\" r:id=\"rId1\"/>"
           "</sheets></workbook>"},
          {"xl/_rels/workbook.xml.rels", "<?xml version=\"1.0\"?><Relationships xmlns=\"" + ns +
           "package/2006/relationships\"><Relationship Id=\"rId1\" Type=\"" + ns +
           "officeDocument/2006/relationships/worksheet\" Target=\"worksheets/sheet1.xml\"/><Relationship Id=\"rId2\" "
           "Type=\"" + ns + "officeDocument/2006/relationships/styles\" Target=\"styles.xml\"/></Relationships>"},
          {"xl/styles.xml", "<?xml version=\"1.0\"?><styleSheet xmlns=\"" + ns + "spreadsheetml/2006/main\">"
           "<fonts count=\"1\"><font><sz val=\"10\"/><name val=\"Arial\"/></font></fonts><fills count=\"1\"><fill>"
           "<patternFill patternType=\"none\"/></fill></fills><borders count=\"1\"><border/></borders><cellStyleXfs "
           "count=\"1\"><xf/></cellStyleXfs><cellXfs count=\"2\"><xf numFmtId=\"0\"/><xf numFmtId=\"14\" "
           "applyNumberFormat=\"1\"/></cellXfs></styleSheet>"},
          {"xl/worksheets/sheet1.xml", "<?xml version=\"1.0\"?><worksheet xmlns=\"" + ns +
           "spreadsheetml/2006/main\"><sheetData>" + cells + "</sheetData></worksheet>"}};
}

TEST_F(RealLibreOffice, XlsFormulaCellsGiveTheirResultsAsXlsxAndOdsDo) {
  // A text result past one record's room goes on in CONTINUE records.
  std::string long_text;
  for (int i = 0; i < 5000; ++i) long_text += "\u0436";
  const auto xlsx = home.path() / "calc.xlsx";
  ASSERT_TRUE(testing_docs::write_zip(
      xlsx, formula_book("<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>a</t></is></c><c r=\"B1\"><f>1+2</f><v>3</v></c>"
                         "<c r=\"C1\" t=\"e\"><f>1/0</f><v>#DIV/0!</v></c><c r=\"D1\" t=\"str\"><f>\"tx\"&amp;\"t\"</f>"
                         "<v>txt</v></c></row><row r=\"2\"><c r=\"A2\" t=\"b\"><f>2&gt;1</f><v>1</v></c>"
                         "<c r=\"B2\" t=\"e\"><f>NA()</f><v>#N/A</v></c><c r=\"C2\" t=\"str\"><f>\"\"</f><v></v></c>"
                         "<c r=\"D2\" t=\"str\"><f>REPT(\"\u0436\",5000)</f><v>" + long_text + "</v></c></row><row r=\"3\"><c r=\"A3\" s=\"1\"><f>DATE(2024,1,1)</f><v>45292</v>"
                         "</c></row>")));
  auto expected = workbook_file_text(xlsx.string());
  ASSERT_TRUE(expected) << expected.error();
  EXPECT_EQ(*expected, "Sheet: calc\na | 3 | Error(Div0) | txt\ntrue | Error(NA) | Empty | " + long_text +
                           "\nDateTime(45292.0) | Empty | Empty | Empty\n\n---\n");
  const auto xls_file = convert(xlsx, "xls", "xls");
  auto xls = workbook_file_text(xls_file.string());
  ASSERT_TRUE(xls) << xls.error();
  EXPECT_EQ(*xls, *expected);
  // Damaged copies (sector links, sizes, record lengths) read or fail, and never past the file.
  const std::string bytes = testing::slurp(xls_file);
  const auto damaged = home.path() / "damaged.xls";
  for (std::size_t at = 0; at < bytes.size(); at += 61) {
    std::string copy = bytes;
    copy[at] = static_cast<char>(copy[at] ^ 0xA5);
    write_file(damaged, copy);
    (void)workbook_file_text(damaged.string());
  }
  // Calc saves the comparison's result in ods as the number 1; ods dates are ISO texts.
  auto ods = workbook_file_text(convert(xlsx, "ods", "ods").string());
  ASSERT_TRUE(ods) << ods.error();
  std::string as_ods = *expected;
  as_ods.replace(as_ods.find("\ntrue |"), 7, "\n1 |");
  as_ods.replace(as_ods.find("DateTime(45292.0)"), 17, "DateTimeIso(\"2024-01-01\")");
  EXPECT_EQ(*ods, as_ods);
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
