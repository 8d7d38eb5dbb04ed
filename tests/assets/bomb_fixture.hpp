// Office packages whose one large part inflates far past the file: a head, a unit
// repeated many times, a tail, written through the project's streaming ZIP writer so
// neither the test nor the bench holds the inflated part. Shared by tests and benches.
#pragma once
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "assets/zip.hpp"

namespace varnel::assets::testing_bombs {

// Describes Office packages as lists of parts and expands them into a ZIP only while writing. Each
// format's builder returns Part values whose large part has a head, a repeat count, a tail and
// either a fixed repeat or a function of the index; write_package turns them into bytes, about one
// block at a time. A part with neither form of repeat must keep its count at zero, because an
// empty std::function throws when called.
struct Part {
  std::string name;
  std::string head;
  std::function<std::string(std::size_t)> unit = {};  // the i-th repeat
  std::size_t repeats = 0;
  std::string tail = {};
  std::string each = {};  // the repeat where it is the same every time and `unit` is unset
};

// Parts go out in list order. The first failed call returns false and can leave a partial file at
// path; the result of finish counts too.
inline bool write_package(const std::filesystem::path& path, const std::vector<Part>& parts) {
  auto w = zip::create(path);
  if (!w) return false;
  for (const auto& p : parts) {
    if (!w->start_file(p.name) || !w->write(p.head)) return false;
    std::string batch;
    std::size_t i = 0;
    if (!p.unit && !p.each.empty()) {  // whole blocks of it, not millions of calls
      // The + 1 takes a block just past 1 MiB and keeps per_block above zero for a longer repeat.
      // An 11-byte repeat gives 1048576 / 11 + 1 = 95326 copies, or 1048586 bytes. The remainder
      // goes into batch, so i reaches repeats and the unit loop below does not run.
      const std::size_t per_block = (1u << 20) / p.each.size() + 1;
      std::string block;
      block.reserve(per_block * p.each.size());
      for (std::size_t k = 0; k < per_block; ++k) block += p.each;
      for (; i + per_block <= p.repeats; i += per_block)
        if (!w->write(block)) return false;
      for (; i < p.repeats; ++i) batch += p.each;
    }
    for (; i < p.repeats; ++i) {
      batch += p.unit(i);
      if (batch.size() >= (1u << 20)) {
        if (!w->write(batch)) return false;
        batch.clear();
      }
    }
    if (!w->write(batch) || !w->write(p.tail)) return false;
  }
  return static_cast<bool>(w->finish());
}

// The filler of the large part: markup that gives no text, or text of its own.
enum class Filler { silent, text };

inline std::string a_run(std::size_t n = 1000) { return std::string(n, 'a'); }

// Repeats that make about `bytes` of the large part.
inline std::size_t repeats_for(std::size_t bytes, std::size_t unit) { return bytes / unit + 1; }

// A text unit is 15 + 1000 + 18 = 1033 bytes, so 1 MiB asks for 1048576 / 1033 + 1 = 1016 repeats,
// or 1049528 bytes. The unit goes into each with the function left empty, which sends
// write_package down its block path.
inline std::vector<Part> docx_bomb(Filler f, std::size_t bytes) {
  const std::string unit = f == Filler::silent ? "<w:r></w:r>" : "<w:p><w:r><w:t>" + a_run() + "</w:t></w:r></w:p>";
  return {{"word/document.xml",
           "<w:document xmlns:w=\"w\"><w:body><w:p><w:r><w:t>start</w:t></w:r></w:p>",
           {},
           repeats_for(bytes, unit.size()),
           "</w:body></w:document>",
           unit}};
}

inline std::vector<Part> pptx_bomb(Filler f, std::size_t bytes) {
  const std::string unit = f == Filler::silent ? "<a:r></a:r>" : "<a:t>" + a_run() + "</a:t>";
  return {{"ppt/slides/slide1.xml",
           "<p:sld xmlns:a=\"a\" xmlns:p=\"p\"><a:t>start</a:t>",
           {},
           repeats_for(bytes, unit.size()),
           "</p:sld>",
           unit}};
}

// Silent cells belong inside row 1, so the head leaves that row open and the tail closes it. Text
// units bring their own rows, so there the head closes row 1. Both ends must change together or
// the XML is malformed.
inline std::vector<Part> xlsx_bomb(Filler f, std::size_t bytes) {
  const std::string R = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
  const std::string unit =
      f == Filler::silent ? "<c r=\"B1\"/>" : "<row><c t=\"inlineStr\"><is><t>" + a_run() + "</t></is></c></row>";
  return {
      {"xl/workbook.xml",
       "<workbook xmlns:r=\"" + R + "\"><sheets><sheet name=\"Data\" r:id=\"rId1\"/></sheets></workbook>"},
      {"xl/_rels/workbook.xml.rels", "<Relationships><Relationship Id=\"rId1\" Type=\"" + R +
                                         "/worksheet\" Target=\"worksheets/sheet1.xml\"/>"
                                         "</Relationships>"},
      {"xl/worksheets/sheet1.xml",
       "<worksheet><sheetData><row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>start</t></is></c>" +
           std::string(f == Filler::silent ? "" : "</row>"),
       {},
       repeats_for(bytes, unit.size()),
       std::string(f == Filler::silent ? "</row>" : "") + "</sheetData></worksheet>",
       unit},
  };
}

inline std::vector<Part> ods_bomb(Filler f, std::size_t bytes) {
  const std::string unit = f == Filler::silent
                               ? "<table:table-column/>"
                               : "<table:table-row><table:table-cell office:value-type=\"string\"><text:p>" + a_run() +
                                     "</text:p></table:table-cell></table:table-row>";
  return {{"content.xml",
           "<office:document-content xmlns:office=\"o\" xmlns:table=\"t\" xmlns:text=\"x\"><office:body>"
           "<office:spreadsheet><table:table table:name=\"Data\"><table:table-row><table:table-cell "
           "office:value-type=\"string\"><text:p>start</text:p></table:table-cell></table:table-row>",
           {},
           repeats_for(bytes, unit.size()),
           "</table:table></office:spreadsheet></office:body></office:document-content>",
           unit}};
}

// BIFF12 records for the binary workbook.
inline std::string biff_record(std::uint32_t type, const std::string& body) {
  // Type and size are written seven bits at a time, low bits first, with the high bit set while
  // more bytes follow: type 156 becomes 0x9C 0x01, and size 2012 becomes 0xDC 0x0F. The do loops
  // give zero its one byte, which row headers need.
  std::string out;
  do {
    unsigned char b = type & 0x7F;
    type >>= 7;
    out += static_cast<char>(b | (type ? 0x80 : 0));
  } while (type);
  auto size = static_cast<std::uint32_t>(body.size());
  do {
    unsigned char b = size & 0x7F;
    size >>= 7;
    out += static_cast<char>(b | (size ? 0x80 : 0));
  } while (size);
  return out + body;
}
inline std::string u32le(std::uint32_t v) {
  std::string s(4, '\0');
  std::memcpy(s.data(), &v, 4);
  return s;
}
// The prefix counts characters, not bytes, and each character gets a zero high byte, which is
// UTF-16LE only for ASCII input. "Data" gives 4 + 8 = 12 bytes.
inline std::string wide_ascii(const std::string& s) {
  std::string out = u32le(static_cast<std::uint32_t>(s.size()));
  for (char c : s) out += std::string{c, '\0'};
  return out;
}

inline std::vector<Part> xlsb_bomb(Filler f, std::size_t bytes) {
  const std::string R = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
  // Row headers (type 0) and string cells (type 6: column, style, text); a blank cell is type 1.
  const std::string blank = biff_record(1, u32le(1) + u32le(0));
  const std::string text = wide_ascii(a_run());
  // Has to match what one repeat writes: 10 bytes for a blank, or a 2015-byte string cell plus 6
  // for the row header (type, size, four-byte row number).
  const std::size_t unit_size =
      f == Filler::silent ? blank.size() : biff_record(6, u32le(0) + u32le(0) + text).size() + 6;
  return {
      {"xl/workbook.bin", biff_record(156, u32le(0) + u32le(1) + wide_ascii("rId1") + wide_ascii("Data"))},
      {"xl/_rels/workbook.bin.rels",
       "<Relationships><Relationship Id=\"rId1\" Type=\"" + R + "/worksheet\" Target=\"worksheets/sheet1.bin\"/>"
       "</Relationships>"},
      {"xl/worksheets/sheet1.bin", biff_record(0, u32le(0)) + biff_record(6, u32le(0) + u32le(0) + wide_ascii("start")),
       f == Filler::silent ? std::function<std::string(std::size_t)>{}
                           : [=](std::size_t i) {
                               // The row number changes with each repeat, so a fixed string would
                               // not do. Row 0 is in the head, hence i + 1. The capture is by copy
                               // because the Part outlives the local text.
                               return biff_record(0, u32le(static_cast<std::uint32_t>(i + 1))) +
                                      biff_record(6, u32le(0) + u32le(0) + text);
                             },
       repeats_for(bytes, unit_size), biff_record(0, u32le(0)), f == Filler::silent ? blank : std::string()},
  };
}

}  // namespace varnel::assets::testing_bombs
