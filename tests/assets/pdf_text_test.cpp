#include <gtest/gtest.h>

#include <fmt/format.h>

#include "assets/pdf_text.hpp"
#include "documents_fixtures.hpp"
#include "support/temp_home.hpp"

namespace varnel::assets {
namespace {

// A minimal PDF of one Helvetica text line per page, with a correct cross-reference table.
std::string text_pdf(const std::vector<std::string>& pages) {
  std::vector<std::string> objs;
  std::string kids;
  const std::size_t n = pages.size();
  for (std::size_t i = 0; i < n; ++i) kids += fmt::format("{} 0 R ", 4 + 2 * i);
  objs.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  objs.push_back(fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, n));
  objs.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  for (std::size_t i = 0; i < n; ++i) {
    objs.push_back(fmt::format("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R "
                               ">> >> /Contents {} 0 R >>",
                               5 + 2 * i));
    std::string content = fmt::format("BT /F1 24 Tf 72 700 Td ({}) Tj ET", pages[i]);
    objs.push_back(fmt::format("<< /Length {} >>\nstream\n{}\nendstream", content.size(), content));
  }
  std::string out = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objs.size(); ++i) {
    offsets.push_back(out.size());
    out += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objs[i]);
  }
  const std::size_t xref = out.size();
  out += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objs.size() + 1);
  for (auto o : offsets) out += fmt::format("{:010} 00000 n \n", o);
  out += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", objs.size() + 1, xref);
  return out;
}

TEST(PdfText, PagesInOrderAsPdftotextReadsThem) {
  testing::TempDir dir;
  const auto pdf = dir.path() / "two.pdf";
  testing_docs::write_file(pdf, text_pdf({"Hello PDF", "Second page"}));
  auto r = parse_pdf(pdf.string());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "Hello PDF\n\n\fSecond page\n\n\f");
  // The same text as poppler's own command-line reader.
  auto ref = platform::run_process(platform::Command::program({"pdftotext", pdf.string(), "-"}));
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
