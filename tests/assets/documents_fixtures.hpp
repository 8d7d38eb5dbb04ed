// Office packages for the document tests, written by Python's zipfile (a reader other
// than ours, so a package that reads here reads elsewhere too), minimal text PDFs, and
// the LibreOffice probe.
#pragma once
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/process.hpp"

namespace varnel::assets::testing_docs {

using Entries = std::vector<std::pair<std::string, std::string>>;

// Writes the entries in the order given (Deflate), through the system Python's zipfile.
inline bool write_zip(const std::filesystem::path& zip, const Entries& entries) {
  // Entry names contain slashes, so the contents are staged in files named by index, and the real
  // names travel only as arguments.
  std::filesystem::path parts = zip.string() + ".parts";
  std::filesystem::create_directories(parts);
  std::vector<std::string> argv = {
      "/usr/bin/python3", "-c",
      "import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED)\n"
      "for i in range(2, len(sys.argv), 2): z.write(sys.argv[i + 1], arcname=sys.argv[i])\n"
      "z.close()\n",
      zip.string()};
  // Arguments go in pairs after the archive path: sys.argv[1] is the archive, [2] and [3] are the
  // first entry's name and staged file, [4] and [5] the second's. The script's loop steps by two
  // to match, so both pushes must stay together and in this order.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    auto file = parts / std::to_string(i);
    // The temporary stream closes at the end of the statement, so the bytes are on disk before
    // Python opens the file.
    std::ofstream(file, std::ios::binary) << entries[i].second;
    argv.push_back(entries[i].first);
    argv.push_back(file.string());
  }
  auto r = platform::run_process(platform::Command::program(std::move(argv)));
  // With an error code, a failed cleanup neither throws nor changes the result.
  std::error_code ec;
  std::filesystem::remove_all(parts, ec);
  // False both when Python could not be run and when it ended with an error.
  return r && r->success();
}

// A Word package of one paragraph holding `text`.
inline Entries minimal_docx(const std::string& text) {
  // The text goes into the XML unescaped, so a caller must escape characters such as & and <
  // itself.
  return {
      {"[Content_Types].xml",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Types "
       "xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"><Default Extension=\"rels\" "
       "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/><Default Extension=\"xml\" "
       "ContentType=\"application/xml\"/><Override PartName=\"/word/document.xml\" "
       "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/></Types>"},
      {"_rels/.rels",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships "
       "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship Id=\"rId1\" "
       "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
       "Target=\"word/document.xml\"/></Relationships>"},
      {"word/document.xml",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?><w:document "
       "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body><w:p><w:r><w:t>" +
           text + "</w:t></w:r></w:p></w:body></w:document>"}};
}

// A PDF whose pages draw the given content streams in Helvetica (/F1), with a correct
// cross-reference table.
inline std::string pdf_of_pages(const std::vector<std::string>& contents) {
  // An object's number is its position in this list plus one: 1 is the catalog, 2 the page tree, 3
  // the font. Page i is then 4 + 2i and its content 5 + 2i, so two pages take 4, 5, 6 and 7. The
  // references are computed from this layout, so adding or reordering an object means changing
  // those formulas.
  std::vector<std::string> objs;
  std::string kids;
  const std::size_t n = contents.size();
  for (std::size_t i = 0; i < n; ++i) kids += fmt::format("{} 0 R ", 4 + 2 * i);
  objs.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  objs.push_back(fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, n));
  objs.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  for (std::size_t i = 0; i < n; ++i) {
    objs.push_back(
        fmt::format("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R "
                    ">> >> /Contents {} 0 R >>",
                    5 + 2 * i));
    // Length counts only the content bytes, not the line breaks that set them off from the stream
    // keywords.
    objs.push_back(fmt::format("<< /Length {} >>\nstream\n{}\nendstream", contents[i].size(), contents[i]));
  }
  std::string out = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objs.size(); ++i) {
    // Taken before the object is appended, so the offset points at the first digit of its "N 0
    // obj" line.
    offsets.push_back(out.size());
    out += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objs[i]);
  }
  const std::size_t xref = out.size();
  // Entry 0 is the reserved head of the free list, which makes the table one longer than the
  // object list.
  out += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objs.size() + 1);
  // A cross-reference entry must be exactly 20 bytes: ten offset digits, a space, five generation
  // digits, a space, the letter, then a space and newline. Dropping the trailing space would break
  // readers that seek by entry.
  for (auto o : offsets) out += fmt::format("{:010} 00000 n \n", o);
  out += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", objs.size() + 1, xref);
  return out;
}

inline void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

}  // namespace varnel::assets::testing_docs
