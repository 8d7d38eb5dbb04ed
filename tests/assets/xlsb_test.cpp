/*
 * Builds BIFF12 records by hand and feeds them to the xlsb readers, from single record headers up
 * to a sheet rendered as text. The small helpers produce the field encodings that record bodies
 * are made of. The main test follows the order a workbook needs: sheet list, then shared strings
 * and styles, and last the cells, which refer to both tables by index.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "assets/xlsb.hpp"
#include "bomb_fixture.hpp"

namespace varnel::assets::xlsb {
namespace {

// A BIFF12 record: type and size as 7-bit groups, then the body.
std::string record(std::uint32_t type, const std::string& body) { return testing_bombs::biff_record(type, body); }

// Copies the value's bytes as they lie in memory, so the result is little-endian on a
// little-endian host. Callers name T where the field width matters.
template <class T>
std::string le(T v) {
  std::string s(sizeof(T), '\0');
  std::memcpy(s.data(), &v, sizeof(T));
  return s;
}

// The leading count is in UTF-16 units, not bytes: "Data" gives 4 followed by 8 bytes.
std::string wide(std::u16string_view s) {
  std::string out = le<std::uint32_t>(static_cast<std::uint32_t>(s.size()));
  for (char16_t c : s) out += le<std::uint16_t>(c);
  return out;
}

// These eight bytes open each cell record; the row is not among them, as it comes from the row
// record before.
std::string cell(std::uint32_t col, std::uint32_t style) { return le(col) + le(style); }

TEST(Xlsb, RecordHeadersOfOneAndMoreBytes) {
  // Type 617 and size 200 do not fit in 7 bits, so their headers need a second byte.
  std::string bytes = record(0, "abc") + record(617, "") + record(156, std::string(200, 'x'));
  RecordReader rd(bytes);
  std::vector<std::pair<std::uint32_t, std::size_t>> seen;
  for (;;) {
    auto r = rd.next();
    ASSERT_TRUE(r);
    // An empty optional inside a successful result marks the end of input; damage is reported as
    // an error instead.
    if (!*r) break;
    seen.emplace_back((*r)->type, (*r)->data.size());
  }
  EXPECT_EQ(seen, (std::vector<std::pair<std::uint32_t, std::size_t>>{{0, 3}, {617, 0}, {156, 200}}));
  // The header takes two bytes, so six bytes leave 4 of the 8 the record declares.
  std::string cut = record(5, "12345678").substr(0, 6);
  RecordReader bad(cut);
  auto r = bad.next();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "xlsb: truncated record");
}

TEST(Xlsb, RkNumbers) {
  // The two low bits are flags: 2 marks an integer in the upper 30 bits, 1 a division by 100. So
  // 1234 with both set is 12.34.
  EXPECT_EQ(rk_number((5u << 2) | 2), 5.0);
  EXPECT_EQ(rk_number((static_cast<std::uint32_t>(-3) << 2) | 2), -3.0);
  EXPECT_EQ(rk_number((1234u << 2) | 3), 12.34);
  std::uint64_t bits;
  double one = 1.0;
  std::memcpy(&bits, &one, 8);
  // Without the integer flag the value is the upper half of a double. For 1.0 the lower half is
  // zero, so nothing is lost.
  EXPECT_EQ(rk_number(static_cast<std::uint32_t>(bits >> 32)), 1.0);
}

TEST(Xlsb, WorkbookSharedStringsAndCells) {
  auto book = record(156, le<std::uint32_t>(0) + le<std::uint32_t>(1) + wide(u"rId1") + wide(u"Data")) +
              record(156, le<std::uint32_t>(0) + le<std::uint32_t>(2) + wide(u"rId2") + wide(u"Zw\u00F6lf"));
  auto sheets = read_workbook_part(book);
  ASSERT_TRUE(sheets) << sheets.error();
  ASSERT_EQ(sheets->size(), 2u);
  EXPECT_EQ((*sheets)[1].name, "Zw\xC3\xB6lf");
  EXPECT_EQ((*sheets)[0].rel_id, "rId1");

  auto sst = read_shared_strings(record(159, "") + record(19, std::string(1, '\0') + wide(u"Name")));
  ASSERT_TRUE(sst);
  ASSERT_EQ(*sst, std::vector<std::string>{"Name"});

  // Style 1 is a date format (id 14).
  auto styles = read_styles(record(617, "") + record(47, le<std::uint16_t>(0) + le<std::uint16_t>(0) + "xxxx") +
                            record(47, le<std::uint16_t>(0) + le<std::uint16_t>(14) + "xxxx") + record(618, ""));
  ASSERT_TRUE(styles);
  // Record 0 sets the row for the cells after it, here rows 2 and 3. The number 45292 becomes a
  // date only through its style 1, and the bytes after the formula's cached 2.5 do not reach the
  // text.
  std::string data = record(0, le<std::uint32_t>(2)) + record(7, cell(2, 0) + le<std::uint32_t>(0)) +
                     record(2, cell(3, 0) + le<std::uint32_t>((3u << 2) | 2)) + record(1, cell(4, 0)) +
                     record(0, le<std::uint32_t>(3)) + record(4, cell(2, 0) + std::string(1, '\1')) +
                     record(3, cell(3, 0) + std::string(1, '\x2A')) + record(5, cell(4, 1) + le(45292.0)) +
                     record(6, cell(5, 0) + wide(u"inline")) + record(9, cell(6, 0) + le(2.5) + "formula");
  auto cells = read_sheet_cells(data, *sst, *styles);
  ASSERT_TRUE(cells);
  Workbook wb{{"Data"}, {Sheet{"Data", *cells}}};
  // The used range is columns 2 to 6, so the first row is filled with Empty up to column 6.
  EXPECT_EQ(
      workbook_text(wb),
      "Sheet: Data\nName | 3 | Empty | Empty | Empty\ntrue | Error(NA) | DateTime(45292.0) | inline | 2.5\n\n---\n");
  // A string index past the table makes the sheet unreadable.
  EXPECT_FALSE(read_sheet_cells(record(7, cell(0, 0) + le<std::uint32_t>(9)), *sst, *styles));
}

}  // namespace
}  // namespace varnel::assets::xlsb
