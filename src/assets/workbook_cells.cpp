/*
 * Turns cell values into text and a whole workbook into one capped text. workbook_text lays each
 * readable sheet out as a grid over its used range and asks render_cell_text for each value, which
 * hands plain numbers to plain_number and date or duration serials to tagged_number. date_serial
 * goes the other way, from calendar fields to the day count a workbook stores, and does not touch
 * the text path. The functions share no state, so the one order that matters is inside
 * workbook_text, where cells are sorted before the grid is walked.
 */
#include <algorithm>
#include <charconv>
#include <cmath>
#include <fmt/format.h>

#include "assets/documents.hpp"
#include "assets/workbook.hpp"
#include "core/utf8.hpp"

namespace varnel::assets {

namespace {

// Without a precision, to_chars gives the shortest digits that read back as the same double. The
// buffer must hold the fixed form at both extremes: over 300 digits for the largest doubles, and
// over 300 zeros after the point for the smallest.
std::string chars(double v, std::chars_format f) {
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, f);
  return std::string(buf, r.ptr);
}

std::string_view error_name(CellError e) {
  switch (e) {
    case CellError::Div0:
      return "Div0";
    case CellError::NA:
      return "NA";
    case CellError::Name:
      return "Name";
    case CellError::Null:
      return "Null";
    case CellError::Num:
      return "Num";
    case CellError::Ref:
      return "Ref";
    case CellError::Value:
      return "Value";
    case CellError::GettingData:
      return "GettingData";
  }
  return "Value";
}

// Counts days from 1970-01-01, negative before it. The year is taken to begin in March, so a leap
// day falls at its end and January and February belong to the year before. For 1970-01-01, y
// becomes 1969, era 4, yoe 369, doy 306 and doe 135080, and 584388 + 135080 - 719468 is 0.
std::int64_t days_from_civil(int y, int m, int d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * static_cast<unsigned>(m + (m > 2 ? -3 : 9)) + 2) / 5 + static_cast<unsigned>(d) - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// A used range past this many cells (two far corners of the grid) would make a text of
// gigabytes.
constexpr std::uint64_t kMaxRangeCells = 50'000'000;

}  // namespace

// Fixed notation at any size: 3.0 gives "3" and 1e20 gives all 21 digits.
std::string plain_number(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  return chars(v, std::chars_format::fixed);
}

std::string tagged_number(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  const double a = std::fabs(v);
  // Zero is tested by itself because it lies below the lower bound and would otherwise take the
  // exponent form.
  if (a == 0 || (a >= 1e-4 && a < 1e16)) {
    std::string s = chars(v, std::chars_format::fixed);
    // A whole value has no point in its shortest fixed form, so 45000 becomes "45000.0" and still
    // reads as a floating number.
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
  }
  // "1.5e-05" becomes "1.5e-5", "1e+16" becomes "1e16".
  std::string s = chars(v, std::chars_format::scientific);
  auto e = s.find('e');
  std::string mant = s.substr(0, e);
  std::string_view exp = std::string_view(s).substr(e + 1);
  bool neg = exp.starts_with('-');
  if (neg || exp.starts_with('+')) exp.remove_prefix(1);
  while (exp.size() > 1 && exp.front() == '0') exp.remove_prefix(1);
  return mant + "e" + (neg ? "-" : "") + std::string(exp);
}

std::string quoted_text(std::string_view text) { return utf8::debug_quoted(text); }

double date_serial(int year, int month, int day, int hour, int minute, double second) {
  // Day 0 is 1899-12-30 from March 1900 on; before it the serials count the 29 February
  // that 1900 did not have, so they sit one lower.
  auto days = static_cast<double>(days_from_civil(year, month, day) - days_from_civil(1899, 12, 30));
  // 1900-03-01 lies 61 days after the base and keeps 61, while 1900-02-28 lies 60 days after it
  // and becomes 59. Serial 60 is therefore not produced for a whole date.
  if (days < 61) days -= 1;
  return days + (hour * 3600.0 + minute * 60.0 + second) / 86400.0;
}

// std::visit picks the overload by the stored type, so bool needs its own next to the integer and
// double ones. The style changes nothing but the text of an empty cell.
std::string render_cell_text(const CellValue& v, CellStyle style) {
  struct Visit {
    CellStyle style;
    std::string operator()(std::monostate) const { return style == CellStyle::viewer ? "Empty" : ""; }
    std::string operator()(std::int64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const { return plain_number(d); }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(CellDateTime d) const { return "DateTime(" + tagged_number(d.serial) + ")"; }
    std::string operator()(CellDuration d) const { return "Duration(" + tagged_number(d.value) + ")"; }
    std::string operator()(const CellDateTimeIso& d) const { return "DateTimeIso(" + quoted_text(d.text) + ")"; }
    std::string operator()(const CellDurationIso& d) const { return "DurationIso(" + quoted_text(d.text) + ")"; }
    std::string operator()(CellError e) const { return "Error(" + std::string(error_name(e)) + ")"; }
  };
  return std::visit(Visit{style}, v);
}

std::string workbook_text(const Workbook& wb, CellStyle style) {
  CappedText out;
  const std::string empty = render_cell_text(std::monostate{}, style);
  for (const auto& maybe : wb.sheets) {
    if (!maybe) continue;
    const Sheet& sheet = *maybe;
    // Remembered so that the header can be taken back if the sheet's range proves too large below.
    const std::size_t header_at = out.size();
    if (!out.append("Sheet: ") || !out.append(sheet.name) || !out.append('\n')) break;
    if (!sheet.cells.empty()) {
      std::vector<const Cell*> cells;
      cells.reserve(sheet.cells.size());
      // The range runs from the first used row and column, not from A1: cells at B3 and D4 make a
      // grid of two rows by three columns.
      std::uint32_t r0 = UINT32_MAX, r1 = 0, c0 = UINT32_MAX, c1 = 0;
      for (const auto& c : sheet.cells) {
        cells.push_back(&c);
        r0 = std::min(r0, c.row), r1 = std::max(r1, c.row);
        c0 = std::min(c0, c.col), c1 = std::max(c1, c.col);
      }
      // A cell given twice keeps its last value, as a dense grid filled in order would.
      if (static_cast<std::uint64_t>(r1 - r0 + 1) * (c1 - c0 + 1) > kMaxRangeCells) {
        out.truncate(header_at);  // a range no text could hold is one the reader cannot give
        continue;
      }
      // The sort must be stable: cells at the same place stay in reading order, which lets the
      // walk below take the last of them. Pointers are sorted so that the values are not moved or
      // copied.
      std::stable_sort(cells.begin(), cells.end(), [](const Cell* a, const Cell* b) {
        return a->row != b->row ? a->row < b->row : a->col < b->col;
      });
      std::size_t i = 0;
      bool full = false;
      // One cursor, i, moves through the sorted cells while r and c visit each grid position, and
      // positions without a cell get the empty text. Both loops leave at their last index before
      // incrementing. Values 1 at A1 and 2 at B2 give "1 | Empty" and "Empty | 2" in viewer style.
      for (std::uint32_t r = r0; !full; ++r) {
        for (std::uint32_t c = c0;; ++c) {
          while (i + 1 < cells.size() && cells[i]->row == r && cells[i]->col == c && cells[i + 1]->row == r &&
                 cells[i + 1]->col == c)
            ++i;
          if (i < cells.size() && cells[i]->row == r && cells[i]->col == c)
            full = !out.append(render_cell_text(cells[i++]->value, style));
          else
            full = !out.append(empty);
          if (full || c == c1) break;
          full = !out.append(" | ");
        }
        if (full || !out.append('\n') || r == r1) break;
      }
    }
    if (!out.append("\n---\n")) break;
  }
  if (wb.cut) out.cut();
  return std::move(out).take();
}

}  // namespace varnel::assets
