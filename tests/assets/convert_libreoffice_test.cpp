/*
 * Checks the workbook readers and the document conversions against a real soffice. The fixture's
 * convert runs a plain soffice conversion, which makes input files for the code under test and, in
 * the two network tests, serves as the control that does reach the server. Workbook tests read
 * converted files back and compare them with a fixed text or with the same sheet in another
 * format. The network tests watch a local server, so there the project's own conversions have to
 * run before the plain one.
 */
#include <gtest/gtest.h>
#include <httplib.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include <filesystem>
#include <thread>

#include "assets/preview.hpp"
#include "assets/workbook.hpp"
#include "core/base64.hpp"
#include "assets/convert.hpp"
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
  // A skip in SetUp keeps the test body from running, which is why convert can dereference
  // find_soffice() without a check.
  void SetUp() override {
    if (!platform::find_soffice()) GTEST_SKIP() << "LibreOffice (soffice) is not installed";
  }
  // soffice --convert-to with a profile of the test's own; the converted file's path.
  fs::path convert(const fs::path& input, const std::string& format, const std::string& ext) {
    // The output directory is shared by the conversions of one test, and soffice names the result
    // after the input's stem. Two inputs with the same stem and target format would overwrite each
    // other.
    const auto out = home.path() / "lo-out";
    auto r = platform::run_process(platform::Command::program(
        {*platform::find_soffice(), "-env:UserInstallation=file://" + (home.path() / "lo-profile").string(),
         "--headless", "--norestore", "--convert-to", format, "--outdir", out.string(), input.string()}));
    // EXPECT rather than ASSERT, because ASSERT macros need a function that returns void. The path
    // is therefore returned after a failed run too, and the caller notices when it reads the file.
    EXPECT_TRUE(r && r->success()) << (r ? r->stderr_text : r.error());
    return out / (input.stem().string() + "." + ext);
  }
  testing::TempHome home;
};

// The two formats store the date differently: xls holds the serial day number 45292, while ods
// holds the ISO text 2024-01-01. The expected texts differ in that cell only. The sheet is called
// book after the CSV file's stem.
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
  // The cells are pasted into sheetData as they are, so callers must pass well-formed, escaped
  // XML. A cell with s="1" picks the second cellXfs entry, whose number format 14 is a date;
  // without it 45292 would be a plain number.
  const std::string ns = "http://schemas.openxmlformats.org/";
  return {
      {"[Content_Types].xml",
       "<?xml version=\"1.0\"?><Types xmlns=\"" + ns +
           "package/2006/content-types\"><Default Extension=\"rels\" "
           "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/><Default Extension=\"xml\" "
           "ContentType=\"application/xml\"/><Override PartName=\"/xl/workbook.xml\" ContentType=\"application/"
           "vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/><Override PartName=\"/xl/worksheets/"
           "sheet1.xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>"
           "<Override PartName=\"/xl/styles.xml\" ContentType=\"application/"
           "vnd.openxmlformats-officedocument.spreadsheetml.styles+xml\"/></Types>"},
      {"_rels/.rels", "<?xml version=\"1.0\"?><Relationships xmlns=\"" + ns +
                          "package/2006/relationships\">"
                          "<Relationship Id=\"rId1\" Type=\"" +
                          ns +
                          "officeDocument/2006/relationships/officeDocument\" "
                          "Target=\"xl/workbook.xml\"/></Relationships>"},
      {"xl/workbook.xml",
       "<?xml version=\"1.0\"?><workbook xmlns=\"" + ns + "spreadsheetml/2006/main\" xmlns:r=\"" + ns +
           "officeDocument/2006/relationships\"><sheets><sheet name=\"calc\" sheetId=\"1\" r:id=\"rId1\"/>"
           "</sheets></workbook>"},
      {"xl/_rels/workbook.xml.rels",
       "<?xml version=\"1.0\"?><Relationships xmlns=\"" + ns +
           "package/2006/relationships\"><Relationship Id=\"rId1\" Type=\"" + ns +
           "officeDocument/2006/relationships/worksheet\" Target=\"worksheets/sheet1.xml\"/><Relationship Id=\"rId2\" "
           "Type=\"" +
           ns + "officeDocument/2006/relationships/styles\" Target=\"styles.xml\"/></Relationships>"},
      {"xl/styles.xml",
       "<?xml version=\"1.0\"?><styleSheet xmlns=\"" + ns +
           "spreadsheetml/2006/main\">"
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
  // The letter lies outside Latin-1, so xls has to store it in two bytes. That makes 5000 * 2 =
  // 10000 bytes, more than the 8224 a BIFF8 record can hold, whereas 5000 ASCII letters would fit
  // into one.
  for (int i = 0; i < 5000; ++i) long_text += "\u0436";
  const auto xlsx = home.path() / "calc.xlsx";
  ASSERT_TRUE(testing_docs::write_zip(
      xlsx,
      formula_book("<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>a</t></is></c><c r=\"B1\"><f>1+2</f><v>3</v></c>"
                   "<c r=\"C1\" t=\"e\"><f>1/0</f><v>#DIV/0!</v></c><c r=\"D1\" t=\"str\"><f>\"tx\"&amp;\"t\"</f>"
                   "<v>txt</v></c></row><row r=\"2\"><c r=\"A2\" t=\"b\"><f>2&gt;1</f><v>1</v></c>"
                   "<c r=\"B2\" t=\"e\"><f>NA()</f><v>#N/A</v></c><c r=\"C2\" t=\"str\"><f>\"\"</f><v></v></c>"
                   "<c r=\"D2\" t=\"str\"><f>REPT(\"\u0436\",5000)</f><v>" +
                   long_text +
                   "</v></c></row><row r=\"3\"><c r=\"A3\" s=\"1\"><f>DATE(2024,1,1)</f><v>45292</v>"
                   "</c></row>")));
  auto expected = workbook_file_text(xlsx.string());
  ASSERT_TRUE(expected) << expected.error();
  // Rows are padded to the widest one, so the third row, with a single cell, ends in three Empty
  // entries. The formula in C2 whose result is an empty string also reads as Empty.
  EXPECT_EQ(*expected, "Sheet: calc\na | 3 | Error(Div0) | txt\ntrue | Error(NA) | Empty | " + long_text +
                           "\nDateTime(45292.0) | Empty | Empty | Empty\n\n---\n");
  const auto xls_file = convert(xlsx, "xls", "xls");
  auto xls = workbook_file_text(xls_file.string());
  ASSERT_TRUE(xls) << xls.error();
  EXPECT_EQ(*xls, *expected);
  // Damaged copies (sector links, sizes, record lengths) read or fail, and never past the file.
  const std::string bytes = testing::slurp(xls_file);
  const auto damaged = home.path() / "damaged.xls";
  // Each round damages one byte of a fresh copy. XOR with a non-zero mask always changes the byte,
  // and since 61 shares no factor with 512, the offsets drift through different positions within
  // the file's sectors. The read result is dropped because either outcome is accepted; the call
  // only has to return.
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
  // The leading newline ties the match to the start of a row, and the counts 7 and 17 are the
  // lengths of the texts searched for. If a text is not found, replace throws std::out_of_range,
  // so these lines must follow any change to the expected text above.
  as_ods.replace(as_ods.find("\ntrue |"), 7, "\n1 |");
  as_ods.replace(as_ods.find("DateTime(45292.0)"), 17, "DateTimeIso(\"2024-01-01\")");
  EXPECT_EQ(*ods, as_ods);
}

// The project's reader is not called here. The test pins down what LibreOffice itself sees in the
// committed file, so that expectations about that file elsewhere rest on a second program. soffice
// gets a copy and never opens the original.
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
  // Both results start as failures, so a value that was never assigned shows up as "not run". Each
  // thread writes only its own result, and the joins come before the first read, so no lock is
  // needed.
  Result<std::string> pa = fail("not run"), pb = fail("not run");
  // A soffice started on a profile already in use hands its work to the running instance, so
  // overlapping conversions succeed only if they keep their profiles apart or take turns.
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
  // Flat ODF is one plain XML file, so the deck can be written without a ZIP. Impress then turns
  // it into the pptx that the conversion under test receives.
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
  // JVBER is how base64 begins for data starting with %PDF: four characters cover %PD, and the R
  // holds the first six bits of F.
  ASSERT_TRUE(url->starts_with("data:application/pdf;base64,JVBER")) << url->substr(0, 60);
}

// A docx whose picture is a link to `url` (TargetMode="External"), not a part of its own.
testing_docs::Entries docx_linking_image(const std::string& url) {
  auto entries = testing_docs::minimal_docx("");
  // Replaces the document part by position, so minimal_docx must keep it as its last entry, and
  // this has to happen before the relationships are appended below. The empty text passed in is
  // thrown away with the old body.
  entries.back().second =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><w:document "
      "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\" "
      "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\" "
      "xmlns:wp=\"http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing\" "
      "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
      "xmlns:pic=\"http://schemas.openxmlformats.org/drawingml/2006/picture\"><w:body><w:p><w:r><w:t>Linked "
      "picture</w:t></w:r></w:p><w:p><w:r><w:drawing><wp:inline><wp:extent cx=\"952500\" cy=\"952500\"/><wp:docPr "
      "id=\"1\" name=\"Picture 1\"/><a:graphic><a:graphicData "
      "uri=\"http://schemas.openxmlformats.org/drawingml/2006/picture\"><pic:pic><pic:nvPicPr><pic:cNvPr id=\"1\" "
      "name=\"p.png\"/><pic:cNvPicPr/></pic:nvPicPr><pic:blipFill><a:blip r:link=\"rId5\"/></pic:blipFill><pic:spPr>"
      "<a:xfrm><a:off x=\"0\" y=\"0\"/><a:ext cx=\"952500\" cy=\"952500\"/></a:xfrm><a:prstGeom prst=\"rect\"/>"
      "</pic:spPr></pic:pic></a:graphicData></a:graphic></wp:inline></w:drawing></w:r></w:p></w:body></w:document>";
  // The id rId5 has to match the r:link in the body; r:link, unlike r:embed, names a picture kept
  // outside the package.
  entries.emplace_back(
      "word/_rels/document.xml.rels",
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships "
      "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship Id=\"rId5\" "
      "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/image\" Target=\"" +
          url + "\" TargetMode=\"External\"/></Relationships>");
  return entries;
}

// A received document's linked picture is not fetched by the conversions, and the page
// shown does not fetch it either. The same file converted with a plain profile does reach
// the server, so the fixture is a real attempt.
TEST_F(RealLibreOffice, LinkedContentIsNeverFetched) {
  httplib::Server server;
  std::atomic<int> requests{0};
  // Runs before any routing, so a request for any path is counted. The counter is atomic because
  // the handler runs on the server's threads while the test reads it.
  server.set_pre_routing_handler([&](const httplib::Request&, httplib::Response& res) {
    ++requests;
    res.status = 404;
    return httplib::Server::HandlerResponse::Handled;
  });
  // Binding comes before the thread starts, so the port is known for the URL and early connections
  // can wait in the socket's queue. A failed bind gives a negative port.
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread listener([&] { server.listen_after_bind(); });
  const std::string url = fmt::format("http://127.0.0.1:{}/pixel.png", port);
  const auto docx = home.path() / "linked.docx";
  ASSERT_TRUE(testing_docs::write_zip(docx, docx_linking_image(url)));

  auto html = convert_doc_to_html(docx.string());
  auto pdf = convert_slides_to_pdf(docx.string());
  // Has to be read before the plain conversion, which adds to the same counter. If the server has
  // seen 0 requests here and 2 afterwards, ours is 0 and plain is 2.
  const int ours = requests.load();
  convert(docx, "pdf", "pdf");
  const int plain = requests.load() - ours;
  // Stopping the server makes listen_after_bind return, without which the join would wait forever.
  server.stop();
  listener.join();

  ASSERT_TRUE(html) << html.error();
  ASSERT_TRUE(pdf) << pdf.error();
  EXPECT_EQ(ours, 0);
  EXPECT_GT(plain, 0);
  EXPECT_NE(html->find("Linked picture"), std::string::npos);
  // The address must be gone from the page as well, or the viewer that shows it would fetch the
  // picture itself.
  EXPECT_EQ(html->find(fmt::format("127.0.0.1:{}", port)), std::string::npos) << *html;
  EXPECT_TRUE(pdf->starts_with("data:application/pdf;base64,JVBER"));
}

// A sheet calc saves with one cell at A1 and one at IV65536, a few KiB as xls: read from
// its records, it gives what the same sheet as xlsx gives, and its cells beside a shared
// string, a number and a formula's result.
TEST_F(RealLibreOffice, SparseXlsOverTheWholeRangeReadsItsCells) {
  const auto csv = home.path() / "sparse.csv";
  // The first line ends row 1, the 65534 newlines are empty rows 2 to 65535, and 255 commas put z
  // in column 256 of row 65536. That is IV65536, the last cell of an xls sheet, or 65535:255
  // counted from zero.
  write_file(csv, "a,2.5,=1+2\n" + std::string(65534, '\n') + std::string(255, ',') + "z\n");
  const auto xls = convert(csv, "xls", "xls");
  // A small file shows that calc stored just the cells in use; the full range would be 65536 * 256
  // = 16777216 cells.
  EXPECT_LT(fs::file_size(xls), 64u << 10);
  auto wb = open_workbook(xls.string());
  ASSERT_TRUE(wb) << wb.error();
  ASSERT_EQ(wb->sheets.size(), 1u);
  ASSERT_TRUE(wb->sheets[0]);
  std::vector<std::string> cells;
  for (const auto& c : wb->sheets[0]->cells)
    cells.push_back(fmt::format("{}:{}={}", c.row, c.col, render_cell_text(c.value)));
  // Sorting the rendered strings makes the comparison independent of the order in which the reader
  // lists its cells.
  std::sort(cells.begin(), cells.end());
  EXPECT_EQ(cells, (std::vector<std::string>{"0:0=a", "0:1=2.5", "0:2=3", "65535:255=z"}));
  auto as_xlsx = workbook_file_text(convert(csv, "xlsx", "xlsx").string());
  auto as_xls = workbook_file_text(xls.string());
  ASSERT_TRUE(as_xls) << as_xls.error();
  ASSERT_TRUE(as_xlsx) << as_xlsx.error();
  EXPECT_EQ(*as_xls, *as_xlsx);
}

// A received .doc or .rtf that holds HTML (LibreOffice opens it by its content) loads a
// style sheet, a CSS background, a font and a picture from a server that records every
// request: neither conversion makes one, while a plain conversion of the same file does.
TEST_F(RealLibreOffice, HtmlInsideADocumentLoadsNothing) {
  httplib::Server server;
  std::mutex mu;
  std::vector<std::string> seen;
  server.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
    // The handler appends on the server's threads while the test thread reads the list, so both
    // sides take the mutex.
    std::lock_guard lk(mu);
    seen.push_back(req.method + " " + req.path);
    res.set_content("", "text/css");
    return httplib::Server::HandlerResponse::Handled;
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread listener([&] { server.listen_after_bind(); });
  const std::string at = fmt::format("http://127.0.0.1:{}", port);
  // Each of the four references has its own path, so the recorded list tells which kind of content
  // was loaded. The body uses the font Far, which gives the font file a reason to be fetched.
  const std::string page = "<html><head><link rel=stylesheet href=\"" + at + "/h.css\"><style>body{background:url(" +
                           at + "/bg.png)} @font-face{font-family:Far;src:url(" + at +
                           "/f.ttf)}</style></head>"
                           "<body style=\"font-family:Far\"><p>Received</p><img src=\"" +
                           at + "/i.png\"></body></html>";
  // Returns a copy made under the lock, so callers can compare and print it while the server is
  // still running.
  auto requests = [&] {
    std::lock_guard lk(mu);
    return seen;
  };
  for (const char* name : {"page.doc", "page.rtf"}) {
    SCOPED_TRACE(name);
    const auto doc = home.path() / name;
    write_file(doc, page);
    auto html = convert_doc_to_html(doc.string());
    auto pdf = convert_slides_to_pdf(doc.string());
    ASSERT_TRUE(html) << html.error();
    ASSERT_TRUE(pdf) << pdf.error();
    // Shows that the HTML was really opened and converted; otherwise an empty request list would
    // prove nothing.
    EXPECT_NE(html->find("Received"), std::string::npos) << *html;
    EXPECT_TRUE(pdf->starts_with("data:application/pdf;base64,JVBER"));
    // The list is never cleared, so the second round also covers anything that arrived late from
    // the first. This is why the plain conversion has to stay after the loop.
    EXPECT_EQ(requests(), std::vector<std::string>{});
  }
  convert(home.path() / "page.doc", "pdf", "pdf");
  const auto plain = requests();
  server.stop();
  listener.join();
  // Only the style sheet is required of the plain conversion; that one request is enough to show
  // that the page can reach the server. On failure the message lists what did arrive.
  EXPECT_NE(std::find(plain.begin(), plain.end(), "GET /h.css"), plain.end())
      << fmt::format("{}", fmt::join(plain, ", "));
}

}  // namespace
}  // namespace varnel::assets
