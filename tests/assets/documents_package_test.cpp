/*
 * Feeds small hand-written packages to the slide, Word and workbook readers and compares the
 * extracted text or error message. Most tests build XML strings, have write_zip pack them into a
 * temporary folder and then parse the result by path; the binary workbook is read from a stored
 * sample instead. Workbook text has one shape for the formats checked here: a "Sheet:" line, rows
 * with cells joined by " | ", then a "---" line. A change to that shape therefore shows up in
 * several tests at once.
 */
#include <gtest/gtest.h>

#include "assets/documents.hpp"
#include "assets/workbook.hpp"
#include "documents_fixtures.hpp"
#include "support/temp_home.hpp"

namespace varnel::assets {
namespace {

using testing_docs::write_file;
using testing_docs::write_zip;

// The prefixes are bound to short made-up namespaces, so the reader has to find the text without
// relying on the real namespace addresses.
std::string slide(const std::string& runs) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><p:sld xmlns:a=\"a\" xmlns:p=\"p\"><p:cSld><p:spTree>" + runs +
         "</p:spTree></p:cSld></p:sld>";
}

// GoogleTest builds a new fixture object for each test, so each one gets its own folder and file
// names may repeat between tests.
class Packages : public ::testing::Test {
 protected:
  std::string path(const char* name) { return (dir.path() / name).string(); }
  testing::TempDir dir;
};

TEST_F(Packages, DeckSlidesInNumberOrderWithTheirEntryNames) {
  // Slide 10 is stored first and slide 1 last, and sorting by name would put slide10 before
  // slide2, so only ordering by number gives 1, 2, 10. The layout, notes and relationship entries
  // have similar names but must not count as slides.
  ASSERT_TRUE(write_zip(path("deck.pptx"), {{"ppt/slides/slide10.xml", slide("<a:t>ten</a:t>")},
                                            {"ppt/slides/slide2.xml", slide("<a:t>Hello</a:t><a:t>World</a:t>")},
                                            {"ppt/slideLayouts/slideLayout1.xml", slide("<a:t>layout</a:t>")},
                                            {"ppt/notesSlides/notesSlide1.xml", slide("<a:t>notes</a:t>")},
                                            {"ppt/slides/_rels/slide1.xml.rels", "<Relationships/>"},
                                            {"ppt/slides/slide1.xml", slide("")}}));
  auto r = parse_pptx(path("deck.pptx"));
  ASSERT_TRUE(r) << r.error();
  // Each text run is followed by a space, hence "Hello World " with one at the end. Slide 1 has no
  // text and still gets its heading.
  EXPECT_EQ(*r,
            "\n--- Slide ppt/slides/slide1.xml ---\n\n"
            "\n--- Slide ppt/slides/slide2.xml ---\nHello World \n"
            "\n--- Slide ppt/slides/slide10.xml ---\nten \n");
}

TEST_F(Packages, DeckFailures) {
  ASSERT_TRUE(write_zip(path("none.pptx"), {{"ppt/presentation.xml", "<p/>"}}));
  EXPECT_EQ(parse_pptx(path("none.pptx")).error(), "No text found in PPTX or invalid format");
  // One bad slide fails the whole deck: the readable text of slide 1 is not returned as a partial
  // result.
  ASSERT_TRUE(write_zip(path("dtd.pptx"), {{"ppt/slides/slide1.xml", slide("<a:t>fine</a:t>")},
                                           {"ppt/slides/slide2.xml", "<!DOCTYPE x><x/>"}}));
  EXPECT_EQ(parse_pptx(path("dtd.pptx")).error(), "document type declarations are not allowed");
  // Byte E9 opens a multi-byte sequence in UTF-8, but "<" follows, so decoding fails.
  ASSERT_TRUE(write_zip(path("latin.pptx"), {{"ppt/slides/slide1.xml", "<x>\xE9</x>"}}));
  EXPECT_EQ(parse_pptx(path("latin.pptx")).error(), "stream did not contain valid UTF-8");
  EXPECT_EQ(parse_pptx(path("missing.pptx")).error(), "No such file or directory (os error 2)");
}

TEST_F(Packages, WordDocumentText) {
  ASSERT_TRUE(write_zip(path("two.docx"),
                        {{"word/document.xml",
                          "<w:document xmlns:w=\"w\"><w:body><w:p><w:r><w:t>Hello</w:t></w:r></w:p><w:p><w:r><w:t>"
                          "World</w:t></w:r></w:p></w:body></w:document>"},
                         {"word/footer1.xml", "<w:ftr xmlns:w=\"w\"><w:p><w:r><w:t>foot</w:t></w:r></w:p></w:ftr>"}}));
  // Each paragraph starts with a line break, so the text begins with one too. The footer part is
  // left out.
  EXPECT_EQ(*parse_word(path("two.docx")), "\nHello\nWorld");
  ASSERT_TRUE(write_zip(path("nodoc.docx"), {{"word/styles.xml", "<x/>"}}));
  EXPECT_EQ(parse_word(path("nodoc.docx")).error(), "Not a valid DOCX file (missing word/document.xml)");
  // A legacy .doc is no ZIP archive: the ZIP reader's own text.
  write_file(path("old.doc"), std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + std::string(600, '\0'));
  auto legacy = parse_word(path("old.doc"));
  ASSERT_FALSE(legacy);
  EXPECT_TRUE(legacy.error().starts_with("invalid Zip archive: ")) << legacy.error();
}

std::string xlsx_sheet(const std::string& rows) {
  return "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><sheetData>" + rows +
         "</sheetData></worksheet>";
}

// Builds a workbook of three sheets whose relationships take different forms: "Data" has a target
// relative to xl/, "Offset" one from the package root, and "Gone" names a part that is not packed.
// A cell's style number is a zero-based index into cellXfs, so s="1" means format 14, a date, and
// s="2" means the custom [h]:mm, a duration. The second shared string joins its runs into "rich"
// and must leave out the phonetic text.
testing_docs::Entries xlsx_parts(const std::string& sheet1, const std::string& sheet2) {
  const std::string rels = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
  return {
      {"xl/workbook.xml",
       "<workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" xmlns:r=\"" + rels +
           "\"><sheets><sheet name=\"Data\" sheetId=\"1\" r:id=\"rId1\"/><sheet name=\"Offset\" sheetId=\"2\" "
           "r:id=\"rId2\"/><sheet name=\"Gone\" sheetId=\"3\" r:id=\"rId9\"/></sheets></workbook>"},
      {"xl/_rels/workbook.xml.rels",
       "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
       "<Relationship Id=\"rId1\" Type=\"" +
           rels +
           "/worksheet\" Target=\"worksheets/sheet1.xml\"/>"
           "<Relationship Id=\"rId2\" Type=\"" +
           rels +
           "/worksheet\" Target=\"/xl/worksheets/sheet2.xml\"/>"
           "<Relationship Id=\"rId9\" Type=\"" +
           rels +
           "/worksheet\" Target=\"worksheets/missing.xml\"/>"
           "<Relationship Id=\"rId3\" Type=\"" +
           rels +
           "/sharedStrings\" Target=\"sharedStrings.xml\"/>"
           "<Relationship Id=\"rId4\" Type=\"" +
           rels + "/styles\" Target=\"styles.xml\"/></Relationships>"},
      {"xl/sharedStrings.xml",
       "<sst xmlns=\"x\"><si><t>Name</t></si><si><r><t>ri</t></r><r><t>ch</t></r><rPh><t>phon</t></rPh></si></sst>"},
      {"xl/styles.xml",
       "<styleSheet xmlns=\"x\"><numFmts><numFmt numFmtId=\"164\" formatCode=\"[h]:mm\"/></numFmts>"
       "<cellXfs><xf numFmtId=\"0\"/><xf numFmtId=\"14\"/><xf numFmtId=\"164\"/></cellXfs></styleSheet>"},
      {"xl/worksheets/sheet1.xml", xlsx_sheet(sheet1)},
      {"xl/worksheets/sheet2.xml", xlsx_sheet(sheet2)},
  };
}

TEST_F(Packages, OoxmlWorkbookCells) {
  // The first sheet covers the cell types: shared, inline and formula strings, numbers, a boolean,
  // an error, a styled date and duration, and a cell with no value. The second starts at C3 and
  // skips row 4, to test where the printed range begins and how gaps are filled.
  auto parts = xlsx_parts(
      "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\"><v>3</v></c></row>"
      "<row r=\"2\"><c r=\"A2\" t=\"b\"><v>1</v></c><c r=\"B2\"/></row>"
      "<row r=\"3\"><c r=\"A3\" s=\"1\"><v>45292</v></c><c r=\"B3\" t=\"e\"><v>#N/A</v></c></row>"
      "<row r=\"4\"><c r=\"A4\" t=\"inlineStr\"><is><t>in</t></is></c><c r=\"B4\" t=\"str\"><f>A1</f><v>Name</v></c>"
      "</row><row r=\"5\"><c r=\"A5\" s=\"2\"><v>1.5</v></c><c r=\"B5\" t=\"s\"><v>1</v></c></row>",
      "<row r=\"3\"><c r=\"C3\"><v>0.1</v></c><c r=\"D3\" t=\"d\"><v>2024-01-01T00:00:00</v></c></row>"
      "<row r=\"5\"><c r=\"D5\" t=\"e\"><v>#DIV/0!</v></c></row>");
  ASSERT_TRUE(write_zip(path("book.xlsx"), parts));
  // Output starts at the first used cell, so "Offset" has no columns A and B and no rows 1 and 2.
  // Inside the range gaps do count: missing row 4 prints as "Empty | Empty", and C5 as "Empty"
  // before the error in D5. Styled numbers keep their raw value, so the date stays 45292.0. "Gone"
  // is skipped without failing the workbook.
  const std::string expected =
      "Sheet: Data\nName | 3\ntrue | Empty\nDateTime(45292.0) | Error(NA)\nin | Name\nDuration(1.5) | rich\n\n---\n"
      "Sheet: Offset\n0.1 | DateTimeIso(\"2024-01-01T00:00:00\")\nEmpty | Empty\nEmpty | Error(Div0)\n\n---\n";
  auto r = workbook_file_text(path("book.xlsx"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, expected);
  // An upper-case extension names no format: the formats are tried in turn.
  ASSERT_TRUE(write_zip(path("REPORT.XLSX"), parts));
  EXPECT_EQ(*workbook_file_text(path("REPORT.XLSX")), expected);
}

TEST_F(Packages, WorkbookFormatFailures) {
  write_file(path("plain.xlsx"), "just some text\n");
  write_file(path("plain.dat"), "just some text\n");
  auto named = workbook_file_text(path("plain.xlsx"));
  ASSERT_FALSE(named);
  // The .xlsx extension selects one format, so the error is that reader's own. The test only
  // requires that it is not the detection message, which belongs to names without a known
  // extension.
  EXPECT_NE(named.error(), "Cannot detect file format");
  EXPECT_EQ(workbook_file_text(path("plain.dat")).error(), "Cannot detect file format");
  EXPECT_EQ(workbook_file_text(path("missing.xls")).error(), "No such file or directory (os error 2)");
  // With no format to go by, even a missing file ends in the detection message, unlike missing.xls
  // above, which reports the system error.
  EXPECT_EQ(workbook_file_text(path("missing.dat")).error(), "Cannot detect file format");
}

TEST_F(Packages, OpenDocumentSpreadsheet) {
  // The repeat counts fill a sheet of 16384 columns (2 + 1 + 1 + 16380) and 1048576 rows (2 + 1 +
  // 2 + 1 + 1048570), nearly all of it blank. The reader must drop the blank edges and not write
  // them out, yet still repeat rows that hold values.
  std::string content =
      "<office:document-content xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
      "xmlns:table=\"urn:oasis:names:tc:opendocument:xmlns:table:1.0\" "
      "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" xmlns:calcext=\"c\"><office:body>"
      "<office:spreadsheet><table:table table:name=\"Data\">"
      "<table:table-row table:number-rows-repeated=\"2\"><table:table-cell table:number-columns-repeated=\"3\"/>"
      "</table:table-row>"
      "<table:table-row><table:table-cell table:number-columns-repeated=\"2\"/>"
      "<table:table-cell office:value-type=\"float\" office:value=\"3\"><text:p>3</text:p></table:table-cell>"
      "<table:table-cell office:value-type=\"string\"><text:p>a<text:s text:c=\"2\"/>b</text:p><text:p>c</text:p>"
      "</table:table-cell><table:table-cell table:number-columns-repeated=\"16380\"/></table:table-row>"
      "<table:table-row table:number-rows-repeated=\"2\"><table:table-cell table:number-columns-repeated=\"2\"/>"
      "<table:table-cell office:value-type=\"boolean\" office:boolean-value=\"true\"/>"
      "<table:table-cell office:value-type=\"date\" office:date-value=\"2024-01-01\"/></table:table-row>"
      "<table:table-row><table:table-cell table:number-columns-repeated=\"2\"/>"
      "<table:table-cell office:value-type=\"time\" office:time-value=\"PT01H30M00S\"/>"
      "<table:table-cell office:value-type=\"string\" calcext:value-type=\"error\"><text:p>#DIV/0!</text:p>"
      "</table:table-cell></table:table-row>"
      "<table:table-row table:number-rows-repeated=\"1048570\"><table:table-cell "
      "table:number-columns-repeated=\"1024\"/></table:table-row></table:table>"
      "<table:table table:name=\"Blank\"><table:table-row><table:table-cell/></table:table-row></table:table>"
      "</office:spreadsheet></office:body></office:document-content>";
  // The mimetype entry comes first, as is usual in OpenDocument packages; write_zip keeps the
  // order of this list.
  ASSERT_TRUE(write_zip(path("book.ods"),
                        {{"mimetype", "application/vnd.oasis.opendocument.spreadsheet"}, {"content.xml", content}}));
  auto r = workbook_file_text(path("book.ods"));
  ASSERT_TRUE(r) << r.error();
  // The two blank rows and columns at the start are gone, and the boolean and date row appears
  // twice, as its repeat count says. The space element with count 2 gives two spaces in "a  b",
  // and the cell's second paragraph follows after a line break, so that one row spans two lines. A
  // sheet with only a blank cell keeps its heading and separator.
  EXPECT_EQ(*r,
            "Sheet: Data\n3 | a  b\nc\ntrue | DateTimeIso(\"2024-01-01\")\ntrue | DateTimeIso(\"2024-01-01\")\n"
            "DurationIso(\"PT01H30M00S\") | Error(Div0)\n\n---\nSheet: Blank\n\n---\n");
}

// VARNEL_TEST_DATA must expand to a string literal, because it is joined to the file name by
// placing the two side by side.
TEST_F(Packages, BinaryWorkbookCommittedFixture) {
  // tests/assets/data/sample.xlsb was written by tests/assets/xlsb_fixture.py (record by
  // record: LibreOffice reads xlsb but cannot write it) and is read by LibreOffice as the
  // same cells (see the LibreOffice test).
  auto r = workbook_file_text(VARNEL_TEST_DATA "/sample.xlsb");
  ASSERT_TRUE(r) << r.error();
  // Rows print at the full width of the sheet, so the last one has a single value and two "Empty"
  // cells. The date appears as the same raw number, 45292.0, as in the OOXML test.
  EXPECT_EQ(*r,
            "Sheet: Data\nName | 3 | 2.5\ntrue | Error(NA) | DateTime(45292.0)\ninline | Empty | Empty\n\n---\n"
            "Sheet: Empty\n\n---\n");
}

}  // namespace
}  // namespace varnel::assets
