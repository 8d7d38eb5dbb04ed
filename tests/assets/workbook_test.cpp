/*
 * Covers the path from cell values to the text of a workbook: how one value is written, how a
 * sheet's cells are laid out as rows, and the helpers that readers of the formats need for dates,
 * number formats and cell references. Workbooks are built in memory here, so no file parsing is
 * involved. Rows and columns are zero-based in cells, while references such as C3 count from one.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "assets/workbook.hpp"
#include "assets/workbook_formats.hpp"

namespace varnel::assets {
namespace {

// Plain numbers are written out without an exponent, as 1.5e-7 becomes 0.00000015, and whole ones
// lose their fraction. Inside DateTime and Duration a whole number keeps its .0, and very large or
// small ones take an exponent: 0.0001 stays, 0.000015 becomes 1.5e-5. ISO texts are quoted and
// escaped, with é left as it is. The sample with a NUL inside needs its explicit length of 13
// bytes, or it would end at the NUL.
TEST(CellText, EachKindHasItsForm) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    CellValue value;
    const char* text;
  } cases[] = {
      {std::int64_t{-42}, "-42"},
      {std::int64_t{7}, "7"},
      {3.0, "3"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {1e21, "1000000000000000000000"},
      {1.5e-7, "0.00000015"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {inf, "inf"},
      {std::string("line\nbreak"), "line\nbreak"},
      {true, "true"},
      {false, "false"},
      {CellDateTime{45123.5}, "DateTime(45123.5)"},
      {CellDateTime{45123}, "DateTime(45123.0)"},
      {CellDateTime{45292.0}, "DateTime(45292.0)"},
      {CellDuration{1e16}, "Duration(1e16)"},
      {CellDuration{0.000015}, "Duration(1.5e-5)"},
      {CellDuration{0.0001}, "Duration(0.0001)"},
      {CellDuration{0}, "Duration(0.0)"},
      {CellDuration{-1.25e20}, "Duration(-1.25e20)"},
      {CellDuration{-inf}, "Duration(-inf)"},
      {CellDateTimeIso{"2024-01-01T10:00:00"}, "DateTimeIso(\"2024-01-01T10:00:00\")"},
      {CellDurationIso{"PT1H\"\\\n\r\t"}, "DurationIso(\"PT1H\\\"\\\\\\n\\r\\t\")"},
      {CellDateTimeIso{std::string("a\0b\x01\xC2\xA0\xE2\x80\x8B"
                                   "c\xC3\xA9 ",
                                   13)},
       "DateTimeIso(\"a\\0b\\u{1}\\u{a0}\\u{200b}c\xC3\xA9 \")"},
      {CellError::Div0, "Error(Div0)"},
      {CellError::NA, "Error(NA)"},
      {CellError::GettingData, "Error(GettingData)"},
      {std::monostate{}, "Empty"},
  };
  for (const auto& c : cases) EXPECT_EQ(render_cell_text(c.value), c.text) << c.text;
  // Preview leaves an empty cell blank where the default style writes Empty.
  EXPECT_EQ(render_cell_text(std::monostate{}, CellStyle::preview), "");
}

Sheet sheet(std::string name, std::vector<Cell> cells) { return Sheet{std::move(name), std::move(cells)}; }

TEST(WorkbookText, RowsOfTheUsedRange) {
  Workbook wb;
  // Names and sheets pair up by index, so the unreadable sheet needs its nullopt to keep Offset
  // under its own name.
  wb.sheet_names = {"Data", "Blank", "Unreadable", "Offset"};
  wb.sheets.push_back(sheet("Data", {{0, 0, std::string("Name")}, {0, 1, 3.0}, {1, 0, true}}));
  wb.sheets.push_back(sheet("Blank", {}));
  wb.sheets.push_back(std::nullopt);
  // Data from C3: rows start at 3, columns at C; a row with nothing in it is still written.
  wb.sheets.push_back(sheet("Offset", {{2, 2, std::int64_t{1}}, {4, 3, std::string("x")}}));
  // A sheet without cells keeps its heading, while an unreadable one is left out entirely. Offset
  // spans rows 2 to 4 and columns 2 to 3, hence three lines of two cells.
  EXPECT_EQ(workbook_text(wb),
            "Sheet: Data\nName | 3\ntrue | Empty\n\n---\n"
            "Sheet: Blank\n\n---\n"
            "Sheet: Offset\n1 | Empty\nEmpty | Empty\nEmpty | x\n\n---\n");
  EXPECT_EQ(workbook_text(wb, CellStyle::preview).substr(0, 30), "Sheet: Data\nName | 3\ntrue | \n\n");
}

TEST(WorkbookText, ARangeNoTextCouldHoldIsSkipped) {
  Workbook wb;
  wb.sheet_names = {"Far", "Near"};
  // Two cells in opposite corners stretch the used range to kMaxRows by kMaxCols. The sheet is
  // dropped with its heading and the next one is still written.
  wb.sheets.push_back(sheet("Far", {{0, 0, 1.0}, {kMaxRows - 1, kMaxCols - 1, 2.0}}));
  wb.sheets.push_back(sheet("Near", {{0, 0, 1.0}}));
  EXPECT_EQ(workbook_text(wb), "Sheet: Near\n1\n\n---\n");
}

TEST(WorkbookText, SerialDaysOfDates) {
  EXPECT_EQ(date_serial(2024, 1, 1), 45292.0);
  EXPECT_EQ(date_serial(1900, 1, 1), 1.0);
  // Serial 60 is left unused between these two days: the 1900 date system gives it to a 29
  // February that did not exist.
  EXPECT_EQ(date_serial(1900, 2, 28), 59.0);
  EXPECT_EQ(date_serial(1900, 3, 1), 61.0);
  // The time of day is the fraction, so noon adds 0.5.
  EXPECT_EQ(date_serial(2023, 7, 15, 12, 0, 0), 45122.5);
}

TEST(NumberFormats, DatesAndDurations) {
  struct Case {
    const char* code;
    NumberKind kind;
  } cases[] = {
      {"General", NumberKind::plain},
      {"0.00", NumberKind::plain},
      {"yyyy-mm-dd", NumberKind::date_time},
      {"[h]:mm:ss", NumberKind::duration},
      {"[Red]0.00", NumberKind::plain},
      {"\"day\" 0", NumberKind::plain},
      {"d/m/yy h:mm", NumberKind::date_time},
      {"0.00;[Red]-0.00", NumberKind::plain},
      {"\\d0", NumberKind::plain},
      {"[$-409]mmmm d, yyyy", NumberKind::date_time},
  };
  // Letters count as date parts only outside quotes, backslash escapes and colour brackets: the d
  // in [Red], "day" and \d0 does not make a date. The bracketed [h] is elapsed time and gives a
  // duration.
  for (const auto& c : cases) EXPECT_EQ(format_code_kind(c.code), c.kind) << c.code;
  EXPECT_EQ(builtin_format_kind(14), NumberKind::date_time);
  EXPECT_EQ(builtin_format_kind(46), NumberKind::duration);
  EXPECT_EQ(builtin_format_kind(2), NumberKind::plain);
}

TEST(NumberFormats, CellReferences) {
  std::uint32_t r = 0, c = 0;
  ASSERT_TRUE(parse_cell_ref("C3", r, c));
  EXPECT_EQ(std::make_pair(r, c), std::make_pair(2u, 2u));
  ASSERT_TRUE(parse_cell_ref("AA10", r, c));
  // Letters are base-26 digits with A as 1: AA is 1 * 26 + 1 = 27, which is column 26 from zero.
  EXPECT_EQ(std::make_pair(r, c), std::make_pair(9u, 26u));
  ASSERT_TRUE(parse_cell_ref("XFD1048576", r, c));
  // XFE1 and A1048577 lie one column and one row past the last valid cell, XFD1048576. A0 fails
  // because rows in references start at 1.
  for (const char* bad : {"", "A", "1", "A0", "XFE1", "A1048577", "A1B"})
    EXPECT_FALSE(parse_cell_ref(bad, r, c)) << bad;
}

}  // namespace
}  // namespace varnel::assets
