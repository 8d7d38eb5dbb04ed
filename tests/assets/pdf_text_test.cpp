/*
 * Writes small PDFs to a temporary directory and compares the text read from them with fixed
 * strings and, where it is installed, with the output of pdftotext. Unreadable input is expected
 * to come back as an error text.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "assets/pdf_text.hpp"
#include "documents_fixtures.hpp"
#include "support/temp_home.hpp"

namespace varnel::assets {
namespace {

// A minimal PDF of one Helvetica text line per page.
std::string text_pdf(const std::vector<std::string>& pages) {
  std::vector<std::string> contents;
  // The text goes unescaped into a PDF literal string, so a backslash or an unbalanced parenthesis
  // in it would change the page.
  for (const auto& text : pages) contents.push_back(fmt::format("BT /F1 24 Tf 72 700 Td ({}) Tj ET", text));
  return testing_docs::pdf_of_pages(contents);
}

TEST(PdfText, PagesInOrderAsPdftotextReadsThem) {
  testing::TempDir dir;
  const auto pdf = dir.path() / "two.pdf";
  testing_docs::write_file(pdf, text_pdf({"Hello PDF", "Second page"}));
  auto r = parse_pdf(pdf.string());
  ASSERT_TRUE(r) << r.error();
  // A form feed closes each page, the last one included.
  EXPECT_EQ(*r, "Hello PDF\n\n\fSecond page\n\n\f");
  // The same text as poppler's own command-line reader.
  auto ref = platform::run_process(platform::Command::program({"pdftotext", pdf.string(), "-"}));
  // The skip comes after the fixed comparison, which therefore counts on machines without the
  // tool.
  if (!ref || !ref->success()) GTEST_SKIP() << "pdftotext (poppler-utils) is not installed";
  EXPECT_EQ(*r, ref->stdout_text);
}

TEST(PdfText, Failures) {
  testing::TempDir dir;
  EXPECT_EQ(parse_pdf((dir.path() / "missing.pdf").string()).error(), "No such file or directory (os error 2)");
  testing_docs::write_file(dir.path() / "junk.pdf", "not a pdf at all");
  EXPECT_EQ(parse_pdf((dir.path() / "junk.pdf").string()).error(),
            "PDF document could not be read (damaged or not a PDF)");
}

}  // namespace
}  // namespace varnel::assets
